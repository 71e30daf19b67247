// Tensor-memory views compared for naming. A view's region is the bit
// range its columns cover from its allocated address; one view holds
// another when the analyzer, told the ranges of the enclosing loops, proves
// both ends of the inner range inside the outer one.
#include "frontend/emit/core/tmem_naming.h"

#include <utility>

#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/core/emitter.h"
#include "support/checked_int.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/vura/loops.h"

namespace frontend::emit {
namespace tmem_naming_detail {

using analyze::Failure;
using analyze::Result;
using tvm::ir::PrimExpr;

// One column of tensor memory is 32 bits wide.
constexpr int64_t kColumnBits = 32;

// The static parts of a view's bit interval; none when they do not fit 64
// bits (such a view is never proved to hold or lie in another).
struct StaticBits {
  // Both ends are relative to the allocated address, which interval_bits() adds later as an
  // expression.
  int64_t low;
  int64_t high;
  int64_t width;
};

std::optional<StaticBits> static_bits(const analyze::LayoutInfo& info, int64_t first, int64_t end) {
  namespace checked = support::checked;
  try {
    // With 4-byte elements, a static offset of 2 and columns 0 to 8, an element has 32 bits, so
    // low is 64, high is 320 and width is 256.
    const int64_t element_bits = checked::mul(info.element_bytes, 8);
    const int64_t low = checked::mul(checked::add(info.static_elem_offset, first), element_bits);
    const int64_t high = checked::mul(checked::add(info.static_elem_offset, end), element_bits);
    return StaticBits{low, high, checked::mul(checked::sub(end, first), element_bits)};
  } catch (const checked::IntegerOverflow&) {
    // Overflow is an answer rather than a failure: the view just has no interval, and the
    // comparison ends in false.
    return std::nullopt;
  }
}

// Whether the analyzer proves `lhs` <= `rhs`.
Result<bool> proves_at_most(const tvm::analysis::Analyzer& analyzer, const PrimExpr& lhs, const PrimExpr& rhs) {
  // A false result means only that the relation was not proved, not that `lhs` is greater.
  Result<PrimExpr> condition = analyze::op_binary("_OpLE", tvm_ffi::Any(lhs), tvm_ffi::Any(rhs));
  if (!condition.ok()) return std::move(condition).failure();
  return analyze::catch_host([&] { return analyzer.can_prove(condition.value()); });
}

}  // namespace tmem_naming_detail

using tmem_naming_detail::Failure;
using tmem_naming_detail::Result;

// The result keeps a pointer to the emitter's expression bindings, so they must outlive it.
Result<TmemNaming> TmemNaming::build(const Emitter& e) {
  if (e.expression_bindings == nullptr) return Failure::not_covered("kernel analysis has no expression bindings");
  const analyze::ExpressionBindings& bindings = *e.expression_bindings;
  // Taken once and kept in the result, so the loop bounds here and the view addresses in
  // interval_bits() are resolved with the same substitutions.
  Result<tvm_ffi::Map> substitutions = bindings.shapes().substitutions();
  if (!substitutions.ok()) return std::move(substitutions).failure();
  std::vector<Row> rows;
  for (const tvm::vura::Stmt& stmt : e.enclosing_stmts) {
    // This kind test is what makes the unchecked conversion below valid; other enclosing
    // statements add no row.
    if (!tvm::ir::is_kind(stmt.type_index(), tvm::ir::Kind::For)) continue;
    const tvm::vura::For loop = tvm::vura::For::unchecked(stmt);
    Result<tvm::ir::PrimExpr> min = bindings.resolve_expression_with(loop->min, substitutions.value());
    if (!min.ok()) return std::move(min).failure();
    Result<tvm::ir::PrimExpr> extent = bindings.resolve_expression_with(loop->extent, substitutions.value());
    if (!extent.ok()) return std::move(extent).failure();
    rows.push_back(Row{loop->loop_var, std::move(min).value(), std::move(extent).value()});
  }
  return TmemNaming(std::move(rows), bindings, std::move(substitutions).value());
}

Result<std::optional<TmemNaming::BitInterval>> TmemNaming::interval_bits(const analyze::BufferPlan& view) const {
  const analyze::LayoutInfo& info = view.layout;
  if (!info.tmem_allocated_addr_expr || !info.tmem_column_base || !info.tmem_column_span) {
    return std::optional<BitInterval>();
  }
  const int64_t first = *info.tmem_column_base;
  int64_t end = 0;
  // The end is exclusive, the base column plus the span; a sum beyond 64 bits gives no interval.
  if (__builtin_add_overflow(first, *info.tmem_column_span, &end)) return std::optional<BitInterval>();
  const std::optional<tmem_naming_detail::StaticBits> bits = tmem_naming_detail::static_bits(info, first, end);
  // Equal ends pass, so an empty span still yields an interval of width 0.
  if (!bits || bits->low > bits->high) return std::optional<BitInterval>();
  Result<tvm::ir::PrimExpr> addr = bindings_->resolve_expression_with(*info.tmem_allocated_addr_expr, substitutions_);
  if (!addr.ok()) return std::move(addr).failure();
  // The address counts columns, so it is scaled to bits before the static offsets are added. An
  // address of 10 gives an origin of 320; static ends 64 and 320 then become 384 and 640.
  Result<tvm::ir::PrimExpr> origin = analyze::op_binary("_OpMul", tvm_ffi::Any(addr.value()),
                                                        tvm_ffi::Any(tmem_naming_detail::kColumnBits));
  if (!origin.ok()) return std::move(origin).failure();
  Result<tvm::ir::PrimExpr> low = analyze::op_binary("_OpAdd", tvm_ffi::Any(origin.value()), tvm_ffi::Any(bits->low));
  if (!low.ok()) return std::move(low).failure();
  Result<tvm::ir::PrimExpr> high =
      analyze::op_binary("_OpAdd", tvm_ffi::Any(origin.value()), tvm_ffi::Any(bits->high));
  if (!high.ok()) return std::move(high).failure();
  return std::optional<BitInterval>(BitInterval{std::move(low).value(), std::move(high).value(), bits->width});
}

// The tests that need no analyzer come first: both views must have an interval, and the outer lane
// span must be at least the inner one.
Result<bool> TmemNaming::prove_contains(const analyze::BufferPlan& outer, const analyze::BufferPlan& inner) const {
  Result<std::optional<BitInterval>> holder = interval_bits(outer);
  if (!holder.ok()) return std::move(holder).failure();
  Result<std::optional<BitInterval>> held = interval_bits(inner);
  if (!held.ok()) return std::move(held).failure();
  if (!holder.value() || !held.value()) return false;
  // A missing lane span counts as 0, so an inner view without one passes here, while an outer view
  // without one cannot hold an inner view with a positive span.
  if (outer.layout.tmem_lane_span.value_or(0) < inner.layout.tmem_lane_span.value_or(0)) return false;
  // A new analyzer for each query keeps loop ranges bound for one comparison from reaching
  // another.
  Result<tvm::analysis::Analyzer> analyzer = analyze::catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!analyzer.ok()) return std::move(analyzer).failure();
  // Rows are bound outermost first, so a loop's variable already has its range when the bounds of
  // a loop inside it mention that variable.
  for (const Row& row : rows_) {
    Result<bool> bound = analyze::catch_host([&] {
      analyzer.value().bind(row.var, tvm::ir::Range::from_complete_fields(row.min, row.extent, {}));
      return true;
    });
    // Unlike the other failures here, a failed binding is not passed on: without the range nothing
    // is claimed, and the answer is false.
    if (!bound.ok()) return false;
  }
  // Containment needs both ends: an outer [320, 640) holds an inner [384, 512) because 320 <= 384
  // and 512 <= 640.
  Result<bool> starts_inside = tmem_naming_detail::proves_at_most(analyzer.value(), holder.value()->low, held.value()->low);
  // Returns either the failure or the false answer as it is; the upper ends are compared only once
  // the lower ends are proved.
  if (!starts_inside.ok() || !starts_inside.value()) return starts_inside;
  return tmem_naming_detail::proves_at_most(analyzer.value(), held.value()->high, holder.value()->high);
}

}  // namespace frontend::emit
