#include "frontend/analyze/layout/physical_span.h"

#include <algorithm>
#include <string>

#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/ir_queries.h"
#include "support/checked_int.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;
namespace checked = support::checked;

Result<int64_t> static_of(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Expr& expr,
                          std::string_view name, const std::string& what) {
  return static_buffer_int(analyzer, expr, std::string(name) + ":" + what);
}

// Size, span and repeat stride of the atom a layout repeats, and the tile
// layout that describes it.
struct Atom {
  int64_t size;
  int64_t span;
  int64_t repeat_stride;
  tvm::vura::TileLayout tile;
};

Result<Atom> atom_of(const tvm::analysis::Analyzer& analyzer, const tvm::vura::Layout& layout,
                     int64_t count, std::string_view name) {
  const int32_t kind = layout.type_index();
  const bool composed = tvm::ir::is_kind(kind, Kind::ComposeLayout);
  if (!composed && !tvm::ir::is_kind(kind, Kind::TileLayout)) {
    Result<std::string> signature = layout_signature(layout);
    if (!signature.ok()) return std::move(signature).failure();
    return buffer_failure(name, ":cannot derive a physical span for " + signature.value());
  }
  Result<tvm::vura::TileLayout> tile = tvm::vura::TileLayout::unchecked(layout);
  if (composed) {
    tile = catch_host([&] { return tvm::vura::ComposeLayout::unchecked(layout).tile_layout(); });
    if (tile.ok()) tile = canonical_tile(tile.value());
    if (!tile.ok()) return std::move(tile).failure();
  }
  Result<tvm::ir::PrimExpr> size = catch_host([&] { return tile.value().get_size(std::nullopt); });
  if (!size.ok()) return std::move(size).failure();
  Result<int64_t> atom_size = static_of(analyzer, size.value(), name, "layout atom size");
  if (!atom_size.ok()) return std::move(atom_size).failure();
  std::optional<std::string_view> span_axis;
  if (!composed) span_axis = "m";
  Result<tvm::ir::PrimExpr> span = catch_host([&] { return layout.get_span(span_axis); });
  if (!span.ok()) return std::move(span).failure();
  Result<int64_t> atom_span = static_of(analyzer, span.value(), name, "layout atom span");
  if (!atom_span.ok()) return std::move(atom_span).failure();
  Result<int64_t> repeat = tile_repeat_stride(analyzer, tile.value(), name);
  if (!repeat.ok()) return std::move(repeat).failure();
  if (composed && atom_size.value() < count) {
    const auto compose = tvm::vura::ComposeLayout::unchecked(layout);
    Result<int64_t> swizzle_len = catch_host([&] { return int64_t{compose.swizzle_len()}; });
    if (!swizzle_len.ok()) return std::move(swizzle_len).failure();
    if (swizzle_len.value() != 0) {
      Result<int64_t> bits = catch_host(
          [&] { return int64_t{compose.per_element()} + swizzle_len.value() + compose.atom_len(); });
      if (!bits.ok()) return std::move(bits).failure();
      if (bits.value() < 0 || bits.value() > 62) return size_overflow(name, "swizzle period");
      const int64_t period = int64_t{1} << bits.value();
      if (repeat.value() % period != 0) {
        return buffer_failure(name, ":repeated ComposeLayout stride " + std::to_string(repeat.value()) +
                                        " is not aligned to swizzle period " + std::to_string(period));
      }
    }
  }
  return Atom{atom_size.value(), atom_span.value(), repeat.value(), tile.value()};
}

// The largest physical offset of the first `count` logical elements.
Result<int64_t> partial_atom_end(const tvm::analysis::Analyzer& analyzer,
                                 const tvm::vura::Layout& layout, int64_t count,
                                 std::string_view name) {
  Result<tvm_ffi::Array> offsets = catch_host([&] { return layout_linear_offsets(layout, count); });
  if (!offsets.ok()) return std::move(offsets).failure();
  int64_t largest = 0;
  for (const tvm_ffi::AnyView entry : offsets.value()) {
    Result<tvm::ir::PrimExpr> offset = prim(tvm_ffi::ObjectRef::borrow(entry.object()));
    if (!offset.ok()) return std::move(offset).failure();
    Result<int64_t> value = static_of(analyzer, offset.value(), name, "layout m offset");
    if (!value.ok()) return std::move(value).failure();
    if (value.value() < 0) {
      return buffer_failure(name, ":layout maps a logical element to a negative physical offset");
    }
    largest = std::max(largest, value.value());
  }
  return largest;
}

}  // namespace

Result<int64_t> tile_repeat_stride(const tvm::analysis::Analyzer& analyzer,
                                   const tvm::vura::TileLayout& tile, std::string_view name) {
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> shard = catch_host([&] { return tile.shard(); });
  if (!shard.ok()) return std::move(shard).failure();
  if (shard.value().size() == 0) return int64_t{0};
  const tvm::vura::Iter outer = shard.value()[0];
  Result<std::string> axis = axis_name(outer->axis);
  if (!axis.ok()) return std::move(axis).failure();
  if (axis.value() != "m") return int64_t{0};
  Result<int64_t> extent = static_of(analyzer, outer->extent, name, "layout extent[0]");
  if (!extent.ok()) return extent;
  Result<int64_t> stride = static_of(analyzer, outer->stride, name, "layout stride[0]");
  if (!stride.ok()) return stride;
  if (extent.value() <= 0 || stride.value() < 0) {
    return buffer_failure(name, ":layout repeat extent/stride must be non-negative and nonzero");
  }
  return checked_size(name, "layout repeat stride", [&] { return checked::mul(extent.value(), stride.value()); });
}

std::optional<Failure> validate_static_tile_mapping(const tvm::analysis::Analyzer& analyzer,
                                                    const tvm::vura::TileLayout& tile,
                                                    std::string_view name) {
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> shard = catch_host([&] { return tile.shard(); });
  if (!shard.ok()) return std::move(shard).failure();
  const int64_t n = shard.value().size();
  for (int64_t j = n - 1; j >= 1; --j) {
    const std::string label = "layout extent[" + std::to_string(j) + "]";
    Result<int64_t> extent = static_of(analyzer, shard.value()[j]->extent, name, label);
    if (!extent.ok()) return std::move(extent).failure();
    if (extent.value() < 1) {
      return buffer_failure(name, ":" + label + " must be positive, got " + std::to_string(extent.value()));
    }
  }
  for (int64_t j = 0; j < n; ++j) {
    const tvm::vura::Iter iter = shard.value()[j];
    Result<std::string> axis = axis_name(iter->axis);
    if (!axis.ok()) return std::move(axis).failure();
    if (axis.value() != "m") continue;
    Result<int64_t> stride = static_of(analyzer, iter->stride, name, "layout stride[" + std::to_string(j) + "]");
    if (!stride.ok()) return std::move(stride).failure();
    if (stride.value() < 0) {
      return buffer_failure(name, ":negative physical layout stride " + std::to_string(stride.value()) +
                                      " is unsupported");
    }
  }
  Result<tvm::vura::AxisOffsets> offsets = catch_host([&] { return tile.offset(); });
  if (!offsets.ok()) return std::move(offsets).failure();
  for (const auto& [key, value] : offsets.value().items()) {
    Result<std::string> axis = axis_name(key.as<tvm::vura::Axis>());
    if (!axis.ok()) return std::move(axis).failure();
    if (axis.value() != "m") continue;
    Result<int64_t> offset = static_of(analyzer, value.as<tvm::ir::PrimExpr>(), name, "layout m offset");
    if (!offset.ok()) return std::move(offset).failure();
  }
  return std::nullopt;
}

Result<int64_t> full_domain_physical_span(const tvm::analysis::Analyzer& analyzer, CallBudget& budget,
                                          const tvm::vura::Layout& layout, int64_t count,
                                          std::string_view name) {
  if (count == 0) return int64_t{0};
  if (count < 0) {
    return buffer_failure(name, ":logical element count cannot be negative (" + std::to_string(count) + ")");
  }
  Result<Atom> atom = atom_of(analyzer, layout, count, name);
  if (!atom.ok()) return std::move(atom).failure();
  const auto& [size, span, repeat, tile] = atom.value();
  if (size < 1 || span < 1 || repeat < 0) {
    return buffer_failure(name, ":layout atom size/span/repeat stride must be positive");
  }
  const int64_t full_atoms = count / size;
  const int64_t rest = count % size;
  // The last slot the full atoms reach; -1 without any.
  // The bindings are captured by copy: clang 14 cannot capture them by reference.
  Result<int64_t> full_end = checked_size(name, "physical span", [&, span = span, repeat = repeat] {
    return full_atoms >= 1 ? checked::add(span - 1, checked::mul(full_atoms - 1, repeat)) : int64_t{-1};
  });
  if (!full_end.ok()) return full_end;
  if (rest == 0) return checked_size(name, "physical span", [&] { return checked::add(full_end.value(), 1); });
  if (rest > limits::kPartialAtomElements) {
    return buffer_failure(name, ":partial layout atom has " + std::to_string(rest) +
                                    " elements, exceeding the compile-time limit " +
                                    std::to_string(limits::kPartialAtomElements));
  }
  if (std::optional<Failure> failure = validate_static_tile_mapping(analyzer, tile, name)) {
    return std::move(*failure);
  }
  if (std::optional<std::string> refused = budget.spend(
          "partial layout atom of " + std::to_string(rest) + " elements", limits::Work::kPartialAtomElement, rest)) {
    return buffer_failure(name, ":" + *refused);
  }
  Result<int64_t> partial = partial_atom_end(analyzer, layout, rest, name);
  if (!partial.ok()) return partial;
  return checked_size(name, "physical span", [&, repeat = repeat] {
    const int64_t partial_last = checked::add(partial.value(), checked::mul(repeat, full_atoms));
    return checked::add(std::max(full_end.value(), partial_last), 1);
  });
}

}  // namespace frontend::analyze
