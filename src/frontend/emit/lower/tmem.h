// Tensor-memory buffers in generated code. A buffer in tensor memory is a
// view whose layout maps its indices onto the two physical axes "TLane"
// (row) and "TCol" (32-bit column) of an allocation at `allocated_addr`;
// generated code addresses it by three "i64" lane values: lane, column and
// the allocation's base. Loads and stores become one engine
// "tmem::read"/"tmem::write" call each.
#ifndef TALVEX_FRONTEND_EMIT_LOWER_TMEM_H_
#define TALVEX_FRONTEND_EMIT_LOWER_TMEM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "frontend/emit/core/emitter.h"
#include "frontend/emit/lower/tile_lanes.h"

namespace frontend::emit {

// The ("TLane", "TCol") expressions of one access; an axis the layout does
// not reach stands as the int32 0.
Result<std::pair<tvm::ir::PrimExpr, tvm::ir::PrimExpr>> physical_tmem_coordinates(
    const Emitter& e, const tvm::vura::BufferVar& buffer, std::span<const tvm::ir::Expr> indices);
// The access's lane, column and base as warp values; loads inside the
// allocated address are attributed to `source_op_id`.
Result<TmemCoordinates> tmem_coordinates(Emitter& e, const tvm::vura::BufferVar& buffer,
                                         std::span<const tvm::ir::Expr> indices,
                                         std::optional<uint64_t> source_op_id);
// "(<named>, lane, column, base[, value])" as register operands.
std::string tmem_reference(std::string_view named, const TmemCoordinates& at, std::optional<std::string_view> value);
// "v2::tmem::variant::Access<<carrier>, <marker>>".
std::string access_variant(std::string_view carrier, std::string_view marker);
// "v2::tcgen05::variant::StaticTmem" for a view at a compile-time address,
// else "v2::tcgen05::variant::DynamicTmem".
Result<std::string> tmem_access_marker(const Emitter& e, const tvm::vura::BufferVar& buffer);
// `expr` lowered with its loads attributed to `source_op_id` (to no source
// when none).
Result<RustValue> emit_expr_with_load_site(Emitter& e, const tvm::ir::Expr& expr,
                                           std::optional<uint64_t> source_op_id);

// One read of a tensor-memory element into `result` (a bits variable first
// for the float8 formats, converted to f32 per lane); a lane set for
// "bool". Without `source_op_id` the site is a fresh synthetic number.
struct TmemLoad {
  std::string result;
  std::string buffer_code;
  std::string mask;  // the lanes that read
  std::string dtype;
  std::string rust_type;  // of the result
  std::optional<uint64_t> source_op_id;
};
Result<RustValue> emit_tmem_buffer_load(Emitter& e, const tvm::vura::BufferVar& buffer,
                                        std::span<const tvm::ir::Expr> indices, const TmemLoad& load);
// One write of `value` (a warp value of the element type; f32 for the
// float8 formats, written as their bits) at the store's indices.
Done emit_tmem_store(Emitter& e, const tvm::vura::BufferStore& store, uint64_t site, std::string_view dtype,
                     std::string_view value, std::string_view buffer_code);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_LOWER_TMEM_H_
