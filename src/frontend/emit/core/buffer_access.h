// How generated warp code reaches a buffer element and raw addresses: the
// runtime storage of a buffer, its logical name, the physical element index
// and owner mask of one access, the pointer behind a buffer-data projection,
// and engine pointers resolved from raw shared and generic addresses.
#ifndef TALVEX_FRONTEND_EMIT_CORE_BUFFER_ACCESS_H_
#define TALVEX_FRONTEND_EMIT_CORE_BUFFER_ACCESS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// The generated reference of the buffer's runtime storage: the latest view
// binding declared for it (which each open capture that began with it in
// scope then passes to its helper), else "buffers.buffers[<storage
// index>]". Unsupported for a pointer-derived view before its declaration.
Result<std::string> buffer_ref(Emitter& e, const tvm::vura::BufferVar& buffer);
// "buffers.buffers[<storage index>]" without looking at view bindings; the
// same refusal for a pointer-derived view.
Result<std::string> buffer_storage_field(Emitter& e, const tvm::vura::BufferVar& buffer);
// The buffer's name in generated labels and messages, cached per buffer:
// the logical name of the root of its view chain (a view that only
// reshapes the bytes of the buffer it projects, or an unnamed one, takes
// that buffer's name); a tensor-memory view the name of the first earlier
// named view whose region holds it; "anonymous_" + its code name when the
// name found is empty.
Result<std::string> logical_buffer_name(Emitter& e, const tvm::vura::BufferVar& buffer);
// The linear physical element index of an access, a varying "i64".
Result<RustValue> physical_index(Emitter& e, const tvm::vura::BufferVar& buffer,
                                 std::span<const tvm::ir::Expr> indices);
// The mask of the lanes within `base` that own the accessed element; `base`
// itself for a buffer without owner axes.
Result<std::string> physical_access_mask(Emitter& e, const tvm::vura::BufferVar& buffer,
                                         std::span<const tvm::ir::Expr> indices, std::string_view base);
// The own coordinate of the lane `lane` (a generated lane index) on an
// owner axis ("laneid", "wid_in_wg", "tid_in_wg"); none for another axis.
std::optional<std::string> owner_lane_coordinate(const Emitter& e, std::string_view axis, std::string_view lane);
// "PhysicalPtr::new(<storage>.clone(), WarpValue::splat(0_i64), 1)" of the
// storage a buffer-data projection (or a buffer's data variable) names.
Result<RustValue> emit_buffer_data_pointer(Emitter& e, const tvm::ir::Expr& data);
// The storage indices a raw shared address is resolved against: one per
// distinct region of the shared buffers, by backing, offset and size.
// Unsupported when the kernel has none.
Result<std::vector<uint64_t>> raw_shared_candidate_storage_indices(const Emitter& e);
// The same for raw generic addresses: one per global parameter backing,
// then the on-chip regions. Unsupported when there is none and the kernel
// has no pointer or tensor-map parameter to resolve against either.
Result<std::vector<uint64_t>> raw_generic_candidate_storage_indices(const Emitter& e);
// A raw 32- or 64-bit shared address resolved against the kernel's shared
// buffers; a physical pointer passes unchanged.
Result<RustValue> emit_raw_shared_pointer(Emitter& e, const tvm::ir::Expr& address,
                                          std::optional<RustValue> lowered, std::string_view mask);
// A raw 64-bit generic address resolved by `resolver` against the kernel's
// global and on-chip buffers; a physical pointer passes unchanged.
Result<RustValue> emit_raw_address_pointer(Emitter& e, RustValue value, std::string_view mask,
                                           std::string_view resolver);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_BUFFER_ACCESS_H_
