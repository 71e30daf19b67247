// OpIds: the op id of each node of a kernel's post-order list (its position
// in the list), keyed by the node's address. One flat open-addressing table
// of 16-byte slots, at most three quarters full, rather than an identity
// map's index, entry list and value cells: a kernel of a million nodes
// holds 32 MB instead of about 140 MB. It holds no references: the nodes
// must outlive it (the emitter's come from its plan's node list).
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_OP_IDS_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_OP_IDS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffi/object.h"
#include "support/large_block.h"

namespace frontend::analyze {

class OpIds {
 public:
  // Room for `count` nodes without growing.
  void reserve(size_t count);
  // A node set again keeps the later op id.
  void set(const tvm_ffi::ObjectRef& node, int64_t op_id);
  // The node's op id, or nullptr.
  const int64_t* get(const tvm_ffi::ObjectRef& node) const noexcept;
  bool contains(const tvm_ffi::ObjectRef& node) const noexcept { return get(node) != nullptr; }
  size_t size() const noexcept { return size_; }

 private:
  struct Slot {
    const TVMFFIObject* key;  // null: empty
    int64_t op_id;
  };
  size_t slot_of(const TVMFFIObject* key) const noexcept;
  void rehash(size_t slot_count);

  support::LargeVector<Slot> slots_;  // empty, or a power of two
  size_t size_ = 0;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_OP_IDS_H_
