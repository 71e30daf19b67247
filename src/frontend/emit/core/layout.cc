// Host expressions of one buffer access, from the buffer's layout.
#include "frontend/emit/core/layout.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout.h"
#include "frontend/quote.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"

namespace frontend::emit {
namespace {

using analyze::AxisCoordinates;
using tvm::ir::PrimExpr;

std::string buffer_name(const tvm::vura::BufferVar& buffer) { return buffer.get()->name.str(); }

// An axis is an owner axis when the schema lists it among its lane index names. Every other axis
// but "m" is refused by the functions below.
bool is_owner_axis(const Emitter& e, std::string_view axis) { return e.ctx.schema.lane_index_names.contains(axis); }

// "buffer:<name>:layout maps to unsupported <what><names>: <signature>".
Failure unsupported_axes(const tvm::vura::BufferVar& buffer, std::string_view what,
                         const std::vector<std::string>& names) {
  // The layout is fetched again only to put its signature into the message. If that fails, its own
  // failure is returned instead.
  Result<tvm::vura::Layout> layout = analyze::buffer_layout(buffer);
  if (!layout.ok()) return std::move(layout).failure();
  Result<std::string> signature = analyze::layout_signature(layout.value());
  if (!signature.ok()) return std::move(signature).failure();
  return Failure::unsupported("buffer:" + buffer_name(buffer) + ":layout maps to unsupported " + std::string(what) +
                              frontend::quoted_list(names) + ": " + signature.value());
}

// A layout places one element per scalar integer coordinate: an index of
// any other type (a vector Ramp outside the vector load forms, a float)
// names no element the engine can address.
std::optional<Failure> check_scalar_index(const tvm::vura::BufferVar& buffer, const tvm::ir::Expr& index,
                                          size_t position) {
  const std::optional<tvm_ffi::DataType> dtype = analyze::prim_expr_dtype(index);
  if (!dtype) return std::nullopt;  // not a primitive expression: prim() says so
  // Signed and unsigned integers of any width pass; an int32 with four lanes fails on the lane
  // count, a float on its code.
  const bool integer = dtype->code() == kDLInt || dtype->code() == kDLUInt;
  if (integer && dtype->lanes() == 1) return std::nullopt;
  // The runtime kind is needed for the message alone, so it is looked up only once the index is
  // known to be refused.
  Result<std::string_view> kind = analyze::runtime_kind_view(index);
  if (!kind.ok()) return std::move(kind).failure();
  return Failure::unsupported("buffer:" + buffer_name(buffer) + ":index " + std::to_string(position) +
                              " must be a scalar integer, got " + std::string(kind.value()) + " of dtype " +
                              dtype->str());
}

// The starting value for sums, also used as the whole offset when a layout has no "m" axis.
Result<PrimExpr> integer_zero(std::string_view dtype) {
  return analyze::catch_host([&] { return PrimExpr::unchecked(tvm::ir::IntImm::new_(dtype, 0)); });
}

// Hands a failed left side straight back, so callers can chain additions and check the result once
// at the end.
Result<PrimExpr> add(const Result<PrimExpr>& lhs, tvm_ffi::Any rhs) {
  if (!lhs.ok()) return lhs;
  return analyze::op_binary("_OpAdd", tvm_ffi::Any(lhs.value()), std::move(rhs));
}

// Sums index times stride. Strides {8, 1} with indices i and j build 0 + i * 8 + j * 1, starting
// from an int64 zero.
Result<PrimExpr> strided_offset(std::span<const int64_t> strides, std::span<const tvm::ir::Expr> indices) {
  Result<PrimExpr> offset = integer_zero("int64");
  const size_t count = std::min(strides.size(), indices.size());
  // A failed addition ends the loop, and the failure is what gets returned.
  for (size_t i = 0; i < count && offset.ok(); ++i) {
    Result<PrimExpr> term = analyze::op_binary("_OpMul", tvm_ffi::Any(indices[i]), tvm_ffi::Any(strides[i]));
    if (!term.ok()) return term;
    offset = add(offset, tvm_ffi::Any(term.value()));
  }
  return offset;
}

// Takes the "m" coordinate as the offset and adds the remainder: m = i with remainder 2 gives i +
// 2. Owner axes are accepted but left out of the offset; physical_owner_coordinates returns those.
Result<PrimExpr> layout_offset(const Emitter& e, const tvm::vura::BufferVar& buffer,
                               std::span<const tvm::ir::Expr> indices, int64_t remainder) {
  Result<const AxisCoordinates*> mapped = mapped_axes(e, buffer, indices);
  if (!mapped.ok()) return std::move(mapped).failure();
  const AxisCoordinates& axes = *mapped.value();
  for (const auto& pair : axes) {
    if (pair.first == "m" || is_owner_axis(e, pair.first)) continue;
    std::vector<std::string> names;
    // The message lists all axes of the layout, not just the one refused, unlike the owner form,
    // which names only the offending ones.
    for (const auto& named : axes) names.push_back(named.first);
    return unsupported_axes(buffer, "axes ", names);
  }
  const auto m = std::find_if(axes.begin(), axes.end(), [](const auto& pair) { return pair.first == "m"; });
  // Without an "m" axis every index maps to offset zero, here an int32 where the strided form
  // starts from int64.
  Result<PrimExpr> offset = m != axes.end() ? Result<PrimExpr>(m->second) : integer_zero("int32");
  if (remainder != 0) offset = add(offset, tvm_ffi::Any(remainder));
  return offset;
}

}  // namespace

// An empty result means the count matches the rank of the inspected shape. Three indices on a
// buffer of rank 2 give "expected 2 indices, got 3". A failure to inspect the layout comes back
// the same way.
std::optional<Failure> check_index_count(const Emitter& e, const tvm::vura::BufferVar& buffer, size_t count) {
  Result<const analyze::LayoutInfo*> info = e.ctx.inspected_layout(buffer, e.layout_bindings);
  if (!info.ok()) return std::move(info).failure();
  const size_t rank = info.value()->shape.size();
  if (count == rank) return std::nullopt;
  return Failure::unsupported("buffer:" + buffer_name(buffer) + ":expected " + std::to_string(rank) +
                              " indices, got " + std::to_string(count));
}

// Gives the axis coordinates of one access, sorted by axis name. The pointer leads into the
// context's access cache, so callers borrow it and copy what they keep.
Result<const AxisCoordinates*> mapped_axes(const Emitter& e, const tvm::vura::BufferVar& buffer,
                                           std::span<const tvm::ir::Expr> indices) {
  // Every access of a buffer maps through the same canonical layout: the
  // host makes it once per buffer and call, and applies it once per access
  // and call (what fails on the way fails again at every access, so only
  // made ones are kept).
  const tvm_ffi::ObjectRef key = analyze::buffer_ref(buffer);
  // The lookup result is kept even on a miss, because the insert at the end takes it along with
  // the key.
  const analyze::AccessCoordinates::Found found = e.ctx.access_coordinates.find(key, indices);
  if (found.coordinates != nullptr) return found.coordinates;
  const tvm::vura::Layout* canonical = e.ctx.canonical_layouts.get(key);
  std::optional<tvm::vura::Layout> declared;
  // The declared layout is needed only when no canonical one is cached yet; `declared` stays empty
  // otherwise, and the lambda below reads it under the same condition.
  if (canonical == nullptr) {
    Result<tvm::vura::Layout> layout = analyze::buffer_layout(buffer);
    if (!layout.ok()) return std::move(layout).failure();
    declared = std::move(layout).value();
  }
  std::vector<PrimExpr> coordinates;
  coordinates.reserve(indices.size());
  for (const tvm::ir::Expr& index : indices) {
    // Runs before `prim`, so that a vector or float index is reported with its position. The
    // position is the number of coordinates collected so far.
    if (std::optional<Failure> failure = check_scalar_index(buffer, index, coordinates.size())) {
      return std::move(*failure);
    }
    Result<PrimExpr> coordinate = analyze::prim(index);
    if (!coordinate.ok()) return std::move(coordinate).failure();
    coordinates.push_back(std::move(coordinate).value());
  }
  return analyze::catch_host([&] {
    if (canonical == nullptr) {
      // Cached before it is applied, so a mapping that fails below still leaves the canonical
      // layout for the next access. The pointer is then read back from the cache and does not
      // refer to a temporary.
      e.ctx.canonical_layouts.insert(key, declared->canonicalize());
      canonical = e.ctx.canonical_layouts.get(key);
    }
    tvm::vura::AxisValues mapped =
        canonical->apply_with_shape(tvm::ir::typed_array(std::move(coordinates)), buffer.ty_in_place().shape);
    AxisCoordinates pairs;
    for (const auto& [name, value] : mapped.items()) {
      pairs.emplace_back(name.as<tvm_ffi::String>().str(), value.as<PrimExpr>());
    }
    // Sorting by name makes the order of owner coordinates and of axes in failure messages
    // independent of the order in which the host map yields its items.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return &e.ctx.access_coordinates.insert(found, key, indices, std::move(pairs));
  });
}

// Builds the element offset in one of two ways. Explicit strides multiply the indices directly and
// never consult the layout's axes; otherwise the layout's "m" coordinate is used. Strides {4, 1},
// indices i and j and a runtime offset s give 0 + i * 4 + j * 1 + s.
Result<PrimExpr> physical_element_offset(const Emitter& e, const tvm::vura::BufferVar& buffer,
                                         std::span<const tvm::ir::Expr> indices) {
  Result<const analyze::LayoutInfo*> inspected = e.ctx.inspected_layout(buffer, e.layout_bindings);
  if (!inspected.ok()) return std::move(inspected).failure();
  const analyze::LayoutInfo& info = *inspected.value();
  // Must come before strided_offset, which stops at the shorter of strides and indices and would
  // silently ignore a surplus index.
  if (auto failure = check_index_count(e, buffer, indices.size())) return std::move(*failure);
  // The remainder of a packed float4 start belongs to the layout form only:
  // explicit strides already count storage units.
  Result<PrimExpr> offset = info.explicit_strides ? strided_offset(*info.explicit_strides, indices)
                                                  : layout_offset(e, buffer, indices, info.float4_odd_start);
  // Applies to both forms. If the offset already failed, `add` passes that failure through.
  if (info.runtime_elem_offset) offset = add(offset, tvm_ffi::Any(*info.runtime_elem_offset));
  return offset;
}

// The counterpart of the layout form of the offset: keeps the owner axes and drops "m". The result
// follows the name order of mapped_axes and is empty when the layout has no owner axis.
Result<AxisCoordinates> physical_owner_coordinates(const Emitter& e, const tvm::vura::BufferVar& buffer,
                                                   std::span<const tvm::ir::Expr> indices) {
  if (auto failure = check_index_count(e, buffer, indices.size())) return std::move(*failure);
  Result<const AxisCoordinates*> mapped = mapped_axes(e, buffer, indices);
  if (!mapped.ok()) return std::move(mapped).failure();
  std::vector<std::string> offending;
  AxisCoordinates owners;
  // The pairs are copied out, since the mapped list belongs to the cache and serves later accesses
  // too.
  for (const auto& [name, coordinate] : *mapped.value()) {
    if (is_owner_axis(e, name)) {
      owners.emplace_back(name, coordinate);
    } else if (name != "m") {
      offending.push_back(name);
    }
  }
  // Checked after the loop so that the message names every unsupported axis at once.
  if (!offending.empty()) return unsupported_axes(buffer, "owner axes ", offending);
  return owners;
}

}  // namespace frontend::emit
