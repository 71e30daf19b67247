// The small vocabulary the synchronous tile writers share: generated scalar
// types of dtypes, zero literals and reduction identities, the f32 rounding
// marker, the narrow-integer reduction atom, the expression kinds an owner
// computation may hold, and queries over regions, buffers and tile layouts.
// Nothing here writes lines.
#ifndef TALVEX_FRONTEND_EMIT_TILE_TILE_VOCABULARY_H_
#define TALVEX_FRONTEND_EMIT_TILE_TILE_VOCABULARY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/tile_forms/records.h"
#include "frontend/schema.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/vura/layout.h"

namespace frontend::emit::tile {

using analyze::Failure;
using analyze::Result;
using analyze::tile_forms::TileRegion;

// "f32" for every float of at most 32 bits, "f64", the integer types and
// "bool"; none for any other dtype.
std::optional<std::string_view> rust_scalar_by_dtype(std::string_view dtype);
// Host ValueError "no tile zero literal for Rust type <t>" for another type.
Result<std::string> zero_literal_by_rust_type(std::string_view rust_type);
// Kind 0 sum, 1 max, anything else min. Host ValueError "KeyError: <quoted
// dtype>" for a dtype without a scalar type or a float without a largest
// finite value.
Result<std::string> reduction_identity(uint8_t reduce_kind, std::string_view dtype);
// Unsupported "Unknown normalized rounding mode <mode>" outside rn/rz/rm/rp.
Result<std::string> f32_arithmetic_variant(std::string_view rounding_mode, bool ftz);
// "(<left>).<op>(<right>)" for int8 and uint8 only.
Result<std::string> narrow_integer_reduction_atom(std::string_view op, std::string_view dtype,
                                                  std::string_view left, std::string_view right);

bool is_owner_scalar_expr_node(const schema::Schema& schema, std::string_view kind);
// Pre-order walk of the owner-scalar part of `expr`: a node of another kind
// is visited but its children are not. The visitor's failure ends the walk.
using ValueVisitor = std::function<std::optional<Failure>(const tvm_ffi::ObjectRef&)>;
std::optional<Failure> visit_value_expression(const schema::Schema& schema, const tvm_ffi::ObjectRef& expr,
                                              const ValueVisitor& visitor);
// Integer arithmetic over variables, casts and literals.
Result<bool> is_owner_region_min_expression(const schema::Schema& schema, const tvm_ffi::ObjectRef& expr);
// The same, also admitting loads of register ("local", "local_scalar")
// buffers.
Result<bool> is_owner_register_copy_min_expression(const schema::Schema& schema, const tvm_ffi::ObjectRef& expr);

// The value of `expr` after the analyzer simplified it, when a literal.
Result<std::optional<int64_t>> static_int(const tvm::analysis::Analyzer& analyzer, const tvm::ir::PrimExpr& expr);
std::optional<int64_t> int_literal(const tvm_ffi::ObjectRef& expr);
// Same buffer, dtype and extents, and minima the analyzer proves equal.
Result<bool> same_region(const tvm::analysis::Analyzer& analyzer, const TileRegion& a, const TileRegion& b);
Result<tvm::ir::PrimExpr> cast_to(std::string_view dtype, const tvm::ir::PrimExpr& expr);
// The IR object a scalar operand carries; none for a plain value.
Result<std::optional<tvm_ffi::ObjectRef>> scalar_node(const analyze::tile_forms::TileScalar& scalar);
std::vector<tvm::ir::PrimExpr> buffer_shape(const tvm::vura::BufferVar& buffer);
std::optional<tvm::vura::TileLayout> tile_layout_of(const tvm::vura::BufferVar& buffer);
Result<std::optional<tvm::vura::TileLayout>> canonical_tile_layout(const tvm::vura::Layout& layout);
Result<bool> layout_is_swizzle(const tvm::vura::Layout& layout);
Result<bool> tile_layout_is_pure_shard(const tvm::vura::TileLayout& layout);
// "[a, b]": sorted by bytes, unquoted.
std::string py_str_sorted_list(std::vector<std::string> texts);
// The owner axes ("laneid", "wid_in_wg", "tid_in_wg") of `axes`, in order.
std::vector<std::string> distributed_owner_axes(const std::vector<std::string>& axes);
// Host ValueError "KeyError: <quoted key>".
Failure key_error(std::string_view key);

}  // namespace frontend::emit::tile

#endif  // TALVEX_FRONTEND_EMIT_TILE_TILE_VOCABULARY_H_
