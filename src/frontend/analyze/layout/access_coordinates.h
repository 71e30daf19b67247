// The physical coordinates the host gave for the buffer accesses of one
// export call: the buffer's canonical layout applied to the access's
// indices with the buffer's shape, by the identity of the buffer and of
// each index expression. The answer depends on nothing else (the buffer's
// type and the index expressions never change), so an access asks the host
// once and its offset, owners and mask, and every later lowering of the
// same access, are derived from that one answer. Entries hold their keys,
// so no address is reused while the cache lives; it lives in the call's
// analysis context and dies with it.
//
// An access is looked up once: the lookup's hash goes with a miss to the
// insertion of the host's answer. The table is open-addressed over the
// entries, which stay where they were made, so a kept answer is never
// moved.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_ACCESS_COORDINATES_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_ACCESS_COORDINATES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "ffi/object.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "tvm/ir/typed.h"
#include "support/large_block.h"

namespace frontend::analyze {

class AccessCoordinates {
 public:
  AccessCoordinates() = default;
  // The table points into the entries, which a move keeps in place.
  AccessCoordinates(const AccessCoordinates&) = delete;
  AccessCoordinates& operator=(const AccessCoordinates&) = delete;
  AccessCoordinates(AccessCoordinates&&) noexcept = default;
  AccessCoordinates& operator=(AccessCoordinates&&) noexcept = default;

  // A lookup's answer: the kept coordinates, or nullptr and the access's
  // hash for `insert`.
  struct Found {
    const AxisCoordinates* coordinates;
    size_t hash;
  };

  Found find(const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices) const;
  // Keeps `coordinates` for the access that `miss` (a lookup of it that
  // found nothing) was for, and returns the kept answer.
  const AxisCoordinates& insert(const Found& miss, const tvm_ffi::ObjectRef& buffer,
                                std::span<const tvm::ir::Expr> indices, AxisCoordinates coordinates);

 private:
  struct Entry {
    size_t hash;
    size_t first_key;  // the buffer's place in keys_; the indices follow it
    size_t index_count;
    AxisCoordinates coordinates;
  };

  static size_t hash(const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices);
  bool is(const Entry& entry, const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices) const;
  void grow();

  support::LargeVector<tvm_ffi::ObjectRef> keys_;  // each entry's buffer and indices, held
  std::deque<Entry> entries_;
  // The entries by hash (null: empty); empty or a power of two, at most
  // half full.
  support::LargeVector<const Entry*> slots_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_ACCESS_COORDINATES_H_
