// The small layout operations buffer layout inspection is built on:
// expressions built through the host's operator functions, static values
// and equality proofs with "buffer:"-prefixed messages, the canonical text
// of a layout (its signature), and accessors of axes and coordinate maps.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_OPS_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_OPS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/any.h"
#include "ffi/map.h"
#include "frontend/analyze/base/failure.h"
#include "support/checked_int.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze {

// The host operator function "prim." + `name` ("_OpAdd", "_OpSub", "_OpMul",
// "_OpLE", ...; looked up at every call) of two operands, expressions or
// plain integers the host converts. A result that is no primitive
// expression is the conversion TypeError; a name without the "_Op" prefix
// is a programming error (RuntimeError "primitive constructor prefix").
// `expr` simplified by the host's analyzer; its error is a Host failure.
Result<tvm::ir::PrimExpr> simplified(const tvm::analysis::Analyzer& analyzer,
                                     const tvm::ir::Expr& expr);
Result<tvm::ir::PrimExpr> op_binary(std::string_view name, tvm_ffi::Any lhs, tvm_ffi::Any rhs);

// The 64-bit value `expr` simplifies to. A literal beyond 64 bits is the
// Host ValueError "integer literal does not fit the frontend's signed
// 64-bit contract"; anything else that is no literal is Unsupported
// "buffer:<label>:requires a static integer, got <simplified expr>".
Result<int64_t> static_buffer_int(const tvm::analysis::Analyzer& analyzer,
                                  const tvm::ir::Expr& expr, std::string_view label);

// Succeeds when a - b simplifies to the literal 0; otherwise Unsupported
// "buffer:<label>:cannot prove <a> == <b>" (the operands as given).
std::optional<Failure> prove_equal(const tvm::analysis::Analyzer& analyzer,
                                   const tvm::ir::PrimExpr& a, const tvm::ir::PrimExpr& b,
                                   std::string_view label);

// "TileLayout(shard=[...],replica=[...])" of a tile layout's canonical form,
// "ComposeLayout(<printed layout>)" of a composed one; NotCovered "layout
// kind without a native binding" for any other kind.
Result<std::string> layout_signature(const tvm::vura::Layout& layout);
// "<extent>:<stride>@<axis>" of each iterator, joined by ",".
Result<std::string> iter_signature(const tvm_ffi::TypedArray<tvm::vura::Iter>& iterators);

Result<std::string> axis_name(const tvm::vura::Axis& axis);
// The canonical form of `layout` as a tile layout; the conversion
// TypeError to "vura.TileLayout" for any other kind.
Result<tvm::vura::TileLayout> canonical_tile(const tvm::vura::Layout& layout);

// The "vura.TileLayoutIsTrivial" answer of the host (looked up once; a host
// without it is the RuntimeError of a missing function); a result that is
// neither integer nor boolean is the conversion TypeError to "bool".
Result<bool> tile_layout_is_trivial(const tvm::vura::TileLayout& layout);

// Coordinates of one element, by physical axis name, sorted by name.
using AxisCoordinates = std::vector<std::pair<std::string, tvm::ir::PrimExpr>>;

// The "m" coordinate of a coordinate map, none when it has none.
std::optional<tvm::ir::PrimExpr> map_get(const tvm::vura::AxisValues& coordinates);
// Replaces the coordinate of "m", or adds it in name order.
void set_axis(AxisCoordinates& coordinates, tvm::ir::PrimExpr value);

// Unsupported "buffer:<name>:<what> exceeds the signed 64-bit range".
Failure size_overflow(std::string_view name, std::string_view what);

// `compute()`, a size in the exact arithmetic of support::checked, or the
// size_overflow failure when that overflows.
template <class Compute>
Result<int64_t> checked_size(std::string_view name, std::string_view what, Compute&& compute) {
  try {
    return std::forward<Compute>(compute)();
  } catch (const support::checked::IntegerOverflow&) {
    return size_overflow(name, what);
  }
}

// "buffer:<name><detail>": the unsupported failure of one buffer, `detail`
// starting with its own colon.
Failure buffer_failure(std::string_view name, std::string_view detail);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_LAYOUT_OPS_H_
