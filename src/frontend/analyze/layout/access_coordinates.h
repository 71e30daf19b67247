// The physical coordinates the host gave for the buffer accesses of one
// export call: the buffer's canonical layout applied to the access's
// indices with the buffer's shape, by the identity of the buffer and of
// each index expression. The answer depends on nothing else (the buffer's
// type and the index expressions never change), so an access asks the host
// once and its offset, owners and mask, and every later lowering of the
// same access, are derived from that one answer. Entries hold their keys,
// so no address is reused while the cache lives; it lives in the call's
// analysis context and dies with it.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_ACCESS_COORDINATES_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_ACCESS_COORDINATES_H_

#include <cstddef>
#include <span>
#include <unordered_map>
#include <vector>

#include "ffi/object.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "tvm/ir/typed.h"

namespace frontend::analyze {

class AccessCoordinates {
 public:
  // The answer kept for the access, or nullptr.
  const AxisCoordinates* find(const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices) const;
  // Keeps `coordinates` for the access (which must not be kept yet) and
  // returns the kept answer.
  const AxisCoordinates& insert(const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices,
                                AxisCoordinates coordinates);

 private:
  struct Entry {
    tvm_ffi::ObjectRef buffer;
    std::vector<tvm::ir::Expr> indices;
    AxisCoordinates coordinates;

    bool is(const tvm_ffi::ObjectRef& other_buffer, std::span<const tvm::ir::Expr> other_indices) const;
  };

  static size_t hash(const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices);

  // By the hash of the key addresses; node addresses stay put.
  std::unordered_multimap<size_t, Entry> entries_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_ACCESS_COORDINATES_H_
