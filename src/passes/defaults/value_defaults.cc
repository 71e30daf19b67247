// The defaults of values held inside nodes: tile-primitive arguments,
// optional expression arrays, ranges and buffer regions, and the identity
// test of arrays that decides every rebuild.
#include <utility>
#include <vector>

#include "extra/mutate_result.h"
#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "support/stack_guard.h"
#include "tvm/ir/arrays.h"

namespace passes::defaults {
namespace {

namespace ir = tvm::ir;
using ir::Kind;
using ir::PrimExpr;
using tvm_ffi::TypedArray;

Any ask(Mutator& mutator, AnyView value, uint32_t kind) {
  return frame::value_or_throw(frame::mutate(mutator, value, kind));
}

// The mutator's `answer` for the tile value `value`, which must convert to H.
template <class H>
Rewritten<Any> answer_for(Any answer, AnyView value) {
  tvm_ffi::convert<H>(answer.view());
  const bool changed = answer.object() != value.object();
  return {std::move(answer), changed};
}

void require(bool holds, const char* message) {
  if (!holds) throw tvm_ffi::Error("ValueError", message);
}

}  // namespace

Rewritten<Any> mutate_tile_value(Mutator& mutator, AnyView value, uint32_t kind) {
  const int32_t index = value.type_index();
  if (index == ir::type_index(Kind::TensorRegion)) {
    Any answer = ask(mutator, value, kind);
    require(answer.type_index() == index, "mutating a TensorRegion must return a TensorRegion");
    return answer_for<ir::TensorRegion>(std::move(answer), value);
  }
  if (tvm_ffi::TypeTraits<tvm::vura::BufferVar>::check_any_strict(value)) {
    Any answer = ask(mutator, value, kind);
    require(ir::is_kind(answer.type_index(), Kind::Var), "mutating a buffer variable must return a Var");
    return answer_for<tvm::vura::BufferVar>(std::move(answer), value);
  }
  if (tvm_ffi::TypeTraits<PrimExpr>::check_any_strict(value)) {
    return answer_for<PrimExpr>(ask(mutator, value, kind), value);
  }
  if (ir::is_kind(index, Kind::Stmt)) {
    return answer_for<tvm::vura::Stmt>(ask(mutator, value, kind), value);
  }
  if (index == kTVMFFIArray) {
    // Arrays nest to any depth outside the mutator's own dispatch.
    try {
      Rewritten<tvm_ffi::Array> nested = support::guard_recursion(
          [&] { return mutate_tile_values(mutator, tvm_ffi::convert<tvm_ffi::Array>(value), kind); });
      return {Any(std::move(nested.value)), nested.changed};
    } catch (const support::DepthLimitError& e) {
      throw tvm_ffi::Error("RuntimeError", e.what());
    }
  }
  return {Any(value), false};
}

Rewritten<tvm_ffi::Array> mutate_tile_values(Mutator& mutator, const tvm_ffi::Array& values,
                                             uint32_t kind) {
  std::vector<Any> out;
  out.reserve(static_cast<size_t>(values.size()));
  bool changed = false;
  for (AnyView value : values) {
    Rewritten<Any> element = mutate_tile_value(mutator, value, kind);
    changed = changed || element.changed;
    out.push_back(std::move(element.value));
  }
  if (!changed) return {values, false};
  return {tvm_ffi::Array::from(std::move(out)), true};
}

std::optional<TypedArray<PrimExpr>> mutate_optional_prim_exprs(
    Mutator& mutator, const std::optional<TypedArray<PrimExpr>>& exprs, uint32_t kind) {
  if (!exprs) return std::nullopt;
  return frame::mutate_to<TypedArray<PrimExpr>>(mutator, AnyView(*exprs), kind);
}

ir::Range mutate_range(Mutator& mutator, const ir::Range& range, uint32_t kind) {
  PrimExpr min = frame::mutate_to<PrimExpr>(mutator, AnyView(range->min), kind);
  PrimExpr extent = frame::mutate_to<PrimExpr>(mutator, AnyView(range->extent), kind);
  if (min.same_as(range->min) && extent.same_as(range->extent)) return range;
  return ir::Range::from_complete_fields(std::move(min), std::move(extent), range->span);
}

ir::TensorRegion mutate_buffer_region_with_buffer(Mutator& mutator, ir::TensorRegion region,
                                                  tvm::vura::BufferVar buffer, uint32_t kind) {
  TypedArray<ir::Range> ranges = ir::typed_array(try_map_array(
      region->region, [&](const ir::Range& range) { return mutate_range(mutator, range, kind); }));
  tvm_ffi::convert<tvm::vura::BufferVar>(AnyView(region->buffer));
  if (buffer.same_as(region->buffer) && array_same_as(ranges, region->region)) return region;
  return ir::make_node<ir::TensorRegion>(region->span, region->ty, std::move(buffer),
                                         std::move(ranges));
}

bool array_same_as(const tvm_ffi::Array& a, const tvm_ffi::Array& b) noexcept {
  const int64_t size = a.size();
  if (size != b.size()) return false;
  for (int64_t i = 0; i < size; ++i) {
    if (!tvm_ffi::extra::identical(a[i].raw(), b[i].raw())) return false;
  }
  return true;
}

}  // namespace passes::defaults
