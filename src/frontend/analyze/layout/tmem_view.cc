/*
 * Checks that a buffer can be treated as a tensor-memory view and fills in the tensor-memory
 * fields of its LayoutInfo. Inspection takes over a draft, rejects unsupported forms first, and
 * then reads the bases, the allocated address and the spans in that order, because the span step
 * relies on what the two earlier ones recorded. A column base or an allocated address may be known
 * only at runtime and is then recorded as an empty optional, whereas the lane base and lane span
 * must be static. The first failing check ends the inspection, and its failure is returned.
 */
#include "frontend/analyze/layout/tmem_view.h"

#include <algorithm>
#include <string>

#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/quote.h"
#include "support/bounds.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;

using support::bounds::kTmemCellBytes;
using support::bounds::kTmemColumns;
using support::bounds::kTmemLanes;

bool is_tmem_axis(std::string_view axis) { return axis == "TCol" || axis == "TLane"; }

// The result points into `coordinates` and is valid only as long as that list is. Null means the
// axis has no coordinate, which read_bases() treats as base 0.
const tvm::ir::PrimExpr* coordinate_of(const AxisCoordinates& coordinates, std::string_view axis) {
  for (const auto& [name, coordinate] : coordinates) {
    if (name == axis) return &coordinate;
  }
  return nullptr;
}

// A static value, none for a value that is not static (the unsupported
// failure of static_buffer_int); every other failure is returned.
Result<std::optional<int64_t>> static_or_runtime(const tvm::analysis::Analyzer& analyzer,
                                                 const tvm::ir::Expr& expr, const std::string& label) {
  Result<int64_t> value = static_buffer_int(analyzer, expr, label);
  if (value.ok()) return std::optional<int64_t>(value.value());
  if (value.failure().get_if<Failure::Unsupported>()) return std::optional<int64_t>();
  return std::move(value).failure();
}

// The axes of the layout's iterators other than "TCol" and "TLane", sorted.
Result<std::vector<std::string>> foreign_iterator_axes(const tvm::vura::TileLayout& tile) {
  Result<std::pair<tvm_ffi::TypedArray<tvm::vura::Iter>, tvm_ffi::TypedArray<tvm::vura::Iter>>> iters =
      catch_host([&] { return std::make_pair(tile.shard(), tile.replica()); });
  if (!iters.ok()) return std::move(iters).failure();
  std::vector<std::string> axes;
  // Replica iterators are checked along with shard ones, so an axis that is used only for
  // replication is reported too.
  for (const auto* list : {&iters.value().first, &iters.value().second}) {
    for (int64_t i = 0; i < list->size(); ++i) {
      Result<std::string> axis = axis_name((*list)[i]->axis);
      if (!axis.ok()) return std::move(axis).failure();
      if (!is_tmem_axis(axis.value())) axes.push_back(std::move(axis).value());
    }
  }
  // Sorting and removing duplicates names an axis once in the error message, whatever the iterator
  // order.
  return sorted_unique(std::move(axes));
}

// Good for a single run: run() moves the finished info out of the draft, so the object must not be
// used again afterwards.
class TmemInspection {
 public:
  TmemInspection(const tvm::analysis::Analyzer& analyzer, const tvm::vura::BufferVar& buffer,
                 LayoutDraft draft)
      : analyzer_(analyzer), type_(buffer.ty_in_place()), d_(std::move(draft)) {}

  Result<LayoutInfo> run() {
    if (d_.info.runtime_elem_offset) return fail(":dynamic TMEM elem_offset is not implemented");
    if (d_.packed_float4) return fail(":float4 TMEM views are not implemented");
    // read_allocated_addr() takes element 0 without a check of its own and depends on this test.
    if (type_.allocated_addr.size() != 1) {
      Result<std::string> text = repr_text(type_.allocated_addr);
      if (!text.ok()) return std::move(text).failure();
      return fail(":TMEM requires exactly one allocated_addr, got " + text.value());
    }
    if (!tvm::ir::is_kind(d_.layout.type_index(), Kind::TileLayout)) {
      return fail(":TMEM requires a TileLayout, got " + d_.info.signature);
    }
    // An empty axis list passes this test, as all_of is true for an empty range.
    if (!std::all_of(d_.axis_names.begin(), d_.axis_names.end(), is_tmem_axis)) {
      return fail(":TMEM layout must map only to TLane/TCol, got " + quoted_list(d_.axis_names) + ": " +
                  d_.info.signature);
    }
    // The kind test above looked at the declared layout; the iterators are read from the canonical
    // one, which needs its own conversion and can fail separately.
    Result<tvm::vura::TileLayout> canonical = catch_host(
        [&] { return tvm_ffi::convert<tvm::vura::TileLayout>(tvm_ffi::AnyView(d_.canonical)); });
    if (!canonical.ok()) return std::move(canonical).failure();
    Result<std::vector<std::string>> foreign = foreign_iterator_axes(canonical.value());
    if (!foreign.ok()) return std::move(foreign).failure();
    if (!foreign.value().empty()) {
      return fail(":TMEM layout uses unsupported axes " + quoted_list(foreign.value()) + ": " +
                  d_.info.signature);
    }
    // Order matters here: read_spans() consults the column base to decide whether a runtime span
    // is acceptable, and the allocated address to work out the remaining capacity.
    if (std::optional<Failure> failure = read_bases()) return std::move(*failure);
    if (std::optional<Failure> failure = read_allocated_addr()) return std::move(*failure);
    if (std::optional<Failure> failure = read_spans()) return std::move(*failure);
    LayoutInfo& info = d_.info;
    // Holds the logical element count, and is empty when the shape is not static.
    info.physical_span = d_.count;
    info.axes = {"TCol", "TLane"};
    info.explicit_strides.reset();
    info.runtime_elem_offset.reset();
    info.float4_odd_start = 0;
    // `info` is a reference to a member, so without the explicit move the return would copy it.
    return std::move(info);
  }

 private:
  Failure fail(std::string_view detail) const { return buffer_failure(d_.name, detail); }
  std::string label(std::string_view what) const { return d_.name + ":" + std::string(what); }

  // A lane base that is not static fails here, while a column base that is not static becomes an
  // empty optional and inspection goes on.
  std::optional<Failure> read_bases() {
    int64_t lane = 0;
    if (const tvm::ir::PrimExpr* coordinate = coordinate_of(d_.coordinates, "TLane")) {
      Result<int64_t> value = static_buffer_int(analyzer_, *coordinate, label("TLane base"));
      if (!value.ok()) return std::move(value).failure();
      lane = value.value();
    }
    std::optional<int64_t> column = 0;
    if (const tvm::ir::PrimExpr* coordinate = coordinate_of(d_.coordinates, "TCol")) {
      Result<std::optional<int64_t>> value = static_or_runtime(analyzer_, *coordinate, label("TCol base"));
      if (!value.ok()) return std::move(value).failure();
      column = value.value();
    }
    // A runtime column counts as 0 in this test, so only a known negative value is refused. Lane 0
    // with column -4 is reported as (lane=0, tcol=-4); a negative lane with a runtime column
    // prints None for the column.
    if (lane < 0 || column.value_or(0) < 0) {
      return fail(":negative TMEM layout base (lane=" + std::to_string(lane) +
                  ", tcol=" + (column ? std::to_string(*column) : "None") + ") is unsupported");
    }
    d_.info.tmem_column_base = column;
    return std::nullopt;
  }

  std::optional<Failure> read_allocated_addr() {
    const tvm::ir::PrimExpr addr = type_.allocated_addr[0];
    Result<std::optional<int64_t>> value = static_or_runtime(analyzer_, addr, label("allocated_addr"));
    if (!value.ok()) return std::move(value).failure();
    // The dereference in the message is valid because an empty value reads as 0 and never enters
    // this branch.
    if (value.value().value_or(0) < 0) {
      return fail(":negative TMEM allocated_addr " + std::to_string(*value.value()));
    }
    // The number is empty for a runtime address, but the expression is stored in both cases, so
    // the address stays available symbolically.
    d_.info.tmem_allocated_addr = value.value();
    d_.info.tmem_allocated_addr_expr = addr;
    return std::nullopt;
  }

  Result<tvm::ir::PrimExpr> span_along(std::string_view axis) const {
    return catch_host([&] { return d_.canonical.get_span(axis); });
  }

  std::optional<Failure> read_spans() {
    Result<tvm::ir::PrimExpr> lanes = span_along("TLane");
    if (!lanes.ok()) return std::move(lanes).failure();
    Result<int64_t> lane_span = static_buffer_int(analyzer_, lanes.value(), label("TLane span"));
    if (!lane_span.ok()) return std::move(lane_span).failure();
    if (lane_span.value() < 1 || lane_span.value() > kTmemLanes) {
      return fail(":TMEM TLane span " + std::to_string(lane_span.value()) + " is outside 1..128");
    }
    Result<tvm::ir::PrimExpr> columns = span_along("TCol");
    if (!columns.ok()) return std::move(columns).failure();
    Result<int64_t> column_span = static_buffer_int(analyzer_, columns.value(), label("TCol span"));
    if (!column_span.ok()) {
      // Unsupported is how static_buffer_int reports a value that is not static. The fallback
      // needs both that and a runtime column base; with a static base, or after a different
      // failure, the original failure is returned.
      const bool runtime = column_span.failure().get_if<Failure::Unsupported>() != nullptr;
      if (!runtime || d_.info.tmem_column_base) return std::move(column_span).failure();
      column_span = free_column_elements();
      if (!column_span.ok()) return std::move(column_span).failure();
    }
    // This also covers the fallback result, which rounds down to 0 when the space left is smaller
    // than one element: one free column of 4 bytes cannot hold an 8-byte element.
    if (column_span.value() < 1) {
      return fail(":TMEM TCol span must be positive, got " + std::to_string(column_span.value()));
    }
    d_.info.tmem_lane_span = lane_span.value();
    d_.info.tmem_column_span = column_span.value();
    return std::nullopt;
  }

  // A view at a runtime column covers what fits in the lane's columns from
  // its allocated address on.
  Result<int64_t> free_column_elements() const {
    // Of the 512 columns, an address of 500 leaves 12, which is 48 bytes per lane or 24 two-byte
    // elements. An address of 512 leaves none and fails below. A runtime address counts as 0,
    // giving the full 512 columns.
    const int64_t capacity = kTmemColumns - d_.info.tmem_allocated_addr.value_or(0);
    if (capacity < 1) {
      // The address is known to be present here: an empty one would have left the full capacity
      // and skipped this branch.
      return fail(":TMEM allocated_addr " + std::to_string(*d_.info.tmem_allocated_addr) +
                  " leaves no TCol capacity");
    }
    return capacity * kTmemCellBytes / d_.info.element_bytes;
  }

  // The analyzer and the buffer type are held by reference and must outlive this object; the draft
  // is owned.
  const tvm::analysis::Analyzer& analyzer_;
  const tvm::vura::BufferTypeObj& type_;
  LayoutDraft d_;
};

}  // namespace

// The dot is part of the prefix, so a longer word that merely begins with "tmem" is not in scope.
bool is_tmem_scope(std::string_view scope) { return scope == "tmem" || scope.starts_with("tmem."); }

Result<LayoutInfo> inspect_tmem(const tvm::analysis::Analyzer& analyzer,
                                const tvm::vura::BufferVar& buffer, LayoutDraft draft) {
  return TmemInspection(analyzer, buffer, std::move(draft)).run();
}

}  // namespace frontend::analyze
