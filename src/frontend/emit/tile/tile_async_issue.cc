// copy_async issue: the engine copy a call's dispatch and scopes select
// (TMA tensor load, store or reduction, cluster bulk copy, cp.async), the
// issuing lane's snapshots of single-issuer copies, the two views and the
// one engine tile call.
#include <array>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/copy.h"
#include "frontend/analyze/tile_forms/values.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_async_copy.h"
#include "frontend/emit/tile/tile_common.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace tile_async_issue_detail {

using analyze::tile_forms::ParsedTileCall;
using analyze::tile_forms::TileAttr;
using analyze::tile_forms::TileRegion;

// One entry of the lookup behind v2_reduction: a reduction name as the call spells it, and the
// Rust type path written into the variant.
struct ReductionRow {
  std::string_view name;
  std::string_view marker;
};
// Names are matched exactly. In emit only the shared to global TMA branch looks a name up, and a
// name without a row ends there in a refusal.
constexpr std::array<ReductionRow, 8> kReductions = {{
    {"add", "v2::tile::variant::ReduceAdd"},
    {"min", "v2::tile::variant::ReduceMin"},
    {"max", "v2::tile::variant::ReduceMax"},
    {"inc", "v2::tile::variant::ReduceInc"},
    {"dec", "v2::tile::variant::ReduceDec"},
    {"and", "v2::tile::variant::ReduceAnd"},
    {"or", "v2::tile::variant::ReduceOr"},
    {"xor", "v2::tile::variant::ReduceXor"},
}};

// The dtypes a tensor copy may move. emit tests the destination dtype against this list; the
// source is tied to it by the later comparison of element sizes.
constexpr std::array<std::string_view, 12> kTmaDtypes = {"int8",    "int32",   "int64",   "uint8",
                                                          "uint16",  "uint32",  "uint64",  "float16",
                                                          "float32", "float64", "bfloat16", "float8_e4m3fn"};

bool is_tma_dtype(std::string_view dtype) {
  for (std::string_view name : kTmaDtypes) {
    if (name == dtype) return true;
  }
  return false;
}

// The value an "Any" row holds, none when it holds nothing.
std::optional<tvm_ffi::Any> held_value(const ParsedTileCall& call, std::string_view key) {
  // A missing row, a row holding another alternative of the variant and a held None all come out
  // as none, so callers need only one test.
  const TileAttr* row = call.attribute(key);
  if (row == nullptr) return std::nullopt;
  const tvm_ffi::Any* value = std::get_if<tvm_ffi::Any>(row);
  if (value == nullptr || value->is_none()) return std::nullopt;
  return *value;
}

// Without a gather4 list the result is empty, and emptiness is what the rest of the copy reads as
// "no gather". The first coordinate that does not convert to a PrimExpr fails the whole call.
Result<std::vector<tvm::ir::PrimExpr>> gather_coordinates(const ParsedTileCall& call) {
  std::vector<tvm::ir::PrimExpr> out;
  const TileAttr* row = call.attribute("gather4");
  const std::vector<tvm_ffi::Any>* list = row ? std::get_if<std::vector<tvm_ffi::Any>>(row) : nullptr;
  if (list == nullptr) return out;
  for (const tvm_ffi::Any& value : *list) {
    Result<tvm::ir::PrimExpr> prim =
        analyze::catch_host([&] { return tvm_ffi::convert<tvm::ir::PrimExpr>(value.view()); });
    if (!prim.ok()) return std::move(prim).failure();
    out.push_back(std::move(prim).value());
  }
  return out;
}

// The size comes from the buffer's layout under the kernel's layout bindings and not from the
// dtype name, so the two sides are compared by what an element occupies.
Result<int64_t> element_bytes(Emitter& e, const TileRegion& region) {
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  return layout.value().element_bytes;
}

}  // namespace tile_async_issue_detail

namespace tile_async_copy {

Result<tvm_ffi::ObjectRef> attr_node(std::span<const analyze::tile_forms::TileAttrRow> attributes) {
  const tvm_ffi::Any* value = nullptr;
  // The scan stops at the first mbar row, even when that row holds no Any; value is then null, and
  // the error below covers both cases.
  for (const analyze::tile_forms::TileAttrRow& row : attributes) {
    if (row.first != "mbar") continue;
    value = std::get_if<tvm_ffi::Any>(&row.second);
    break;
  }
  if (value == nullptr) return Failure::host("ValueError", "copy_async has no mbar attribute");
  Result<analyze::tile_forms::parse::AnyValue> converted = analyze::tile_forms::parse::any_value(value->view());
  if (!converted.ok()) return std::move(converted).failure();
  // Only an object can go on to shared_address as a pointer expression; any other value is
  // reported with its type name.
  if (const tvm_ffi::ObjectRef* node = converted.value().object()) return *node;
  return Failure::host("ValueError",
                       "copy_async mbar is a " + converted.value().type_name() + ", not a TIR node");
}

// The marker is a view of a string literal, so it stays valid after the call.
std::optional<std::string_view> v2_reduction(std::string_view name) {
  for (const tile_async_issue_detail::ReductionRow& row : tile_async_issue_detail::kReductions) {
    if (row.name == name) return row.marker;
  }
  return std::nullopt;
}

}  // namespace tile_async_copy

// The TMA load and the cluster copy both get their mbarrier through here. The line binding the
// pointer is written at once, so this must run before the line that uses the returned text.
Result<std::string> AsyncCopyEmitter::shared_address(Emitter& e, const tvm_ffi::ObjectRef& node) {
  Result<RustValue> pointer = e.pointer(tvm::ir::Expr::unchecked(node), "copy_async mbarrier");
  if (!pointer.ok()) return std::move(pointer).failure();
  const std::string address = e.control_name("async_copy_shared_address");
  e.emit_line("let " + address + " = (" + pointer.value().code + ").clone();");
  return abi::address("v2::Shared", abi::cloned(address), std::nullopt);
}

// The order is fixed because later steps name what earlier ones wrote: the issuing lane's
// snapshots, the remote rank, the source and destination views, the mbarrier address or CTA mask,
// and last the tile call. Moving a step below its user would put a Rust name ahead of its let.
Done AsyncCopyEmitter::emit(const analyze::tile_forms::ParsedTileCall& call) {
  namespace detail = tile_async_issue_detail;
  if (call.kind != analyze::tile_forms::TileOpKind::kCopyAsync) {
    return Failure::unsupported("async-copy emitter received another tile operation");
  }
  const TileRegion* first = call.operands.empty() ? nullptr : std::get_if<TileRegion>(&call.operands.front());
  if (first == nullptr) return Failure::unsupported("copy_async source must be a buffer region");
  // Local copies, since the snapshots below replace minima while the parsed call stays const.
  TileRegion source = *first;
  TileRegion destination = call.destination;

  Result<std::vector<tvm::ir::PrimExpr>> coordinates = detail::gather_coordinates(call);
  if (!coordinates.ok()) return std::move(coordinates).failure();
  // Kept in the member because snapshot_gather_coordinates replaces it there.
  gather = std::move(coordinates).value();
  const std::string dispatch(call.attr_str("dispatch").value_or(""));

  // Tested before emit writes its first line; the other dispatches have no such list.
  if (dispatch == "tma" && !detail::is_tma_dtype(destination.dtype)) {
    return Failure::unsupported(analyze::tile_forms::copy::typed_tma_dtype_rejection(destination.dtype));
  }
  Result<int64_t> source_bytes = detail::element_bytes(e, source);
  if (!source_bytes.ok()) return std::move(source_bytes).failure();
  Result<int64_t> destination_bytes = detail::element_bytes(e, destination);
  if (!destination_bytes.ok()) return std::move(destination_bytes).failure();
  // The views pair elements one to one, so an element must take the same number of bytes on each
  // side: float32 to int32 passes with 4 and 4, float32 to float16 is refused with 4 != 2.
  if (source_bytes.value() != destination_bytes.value()) {
    return Failure::unsupported("copy_async source and destination physical item sizes differ: " +
                                std::to_string(source_bytes.value()) + " != " +
                                std::to_string(destination_bytes.value()));
  }

  // These copies are issued once for the warp, while the element maps are evaluated per lane.
  // Fixing minima and gather coordinates at one lane first makes every lane's map describe the
  // same region. The cp.async dispatch skips this and keeps per-lane minima.
  if (dispatch == "tma" || dispatch == "dsmem") {
    const std::string issuer = e.control_name("async_copy_issuer_lane");
    // An empty active mask has no lane to read the minima from, so the generated code returns an
    // error at run time.
    e.emit_line("let " + issuer +
                " = ctx.active_mask().first_active().ok_or_else(|| EngineError::message(\"copy_async has no active "
                "issuing lane\"))?;");
    Result<TileRegion> fixed_source = snapshot_region_mins(source, issuer, "source");
    if (!fixed_source.ok()) return std::move(fixed_source).failure();
    source = std::move(fixed_source).value();
    Result<TileRegion> fixed_destination = snapshot_region_mins(destination, issuer, "destination");
    if (!fixed_destination.ok()) return std::move(fixed_destination).failure();
    destination = std::move(fixed_destination).value();
    if (!gather.empty()) {
      if (Done fixed = snapshot_gather_coordinates(issuer); !fixed.ok()) return fixed;
    }
  }

  // A CTA group is one CTA or a pair; any other count is refused before it
  // could reach a marker.
  const int64_t cta_group = call.attr_int("cta_group").value_or(1);
  if (cta_group != 1 && cta_group != 2) {
    return Failure::unsupported("copy_async cta_group must be 1 or 2, got " + std::to_string(cta_group));
  }
  const int64_t cluster = e.plan.topology.ctas_per_cluster;
  // A pair in a cluster of 1 stops here. In a cluster of 3 it passes this test and fails the next
  // one, because one CTA would have no partner; clusters of 2 and 4 are accepted.
  if (cta_group > cluster) {
    return Failure::unsupported("copy_async cta_group=" + std::to_string(cta_group) +
                                " exceeds launch cluster size");
  }
  if (cta_group == 2 && cluster % 2 != 0) {
    return Failure::unsupported("copy_async cta_group=2 requires complete CTA pairs");
  }

  // This text is pasted into the element references of the destination view, which carry None when
  // no remote CTA is named.
  std::string remote = "None";
  if (std::optional<tvm_ffi::Any> rank = detail::held_value(call, "remote_cta_id")) {
    Result<std::string> value = uniform_i64_operand(e, rank->view(), "copy_async remote CTA id");
    if (!value.ok()) return std::move(value).failure();
    const std::string name = e.control_name("async_copy_remote_cta_rank");
    // The operand is a signed 64-bit value, so the checked conversion turns -1 or 4294967296 into
    // a run-time error instead of wrapping to some other rank.
    e.emit_line("let " + name + " = u32::try_from(" + value.value() +
                ").map_err(|_| EngineError::message(\"copy_async remote CTA rank is negative or too large\"))?;");
    remote = "Some(" + name + ")";
  }

  // The destination's logical shape indexes both views, so one logical coordinate means the same
  // element on each side. Outside a gather the source may have other extents as long as its
  // element count agrees, which mapped_view checks.
  const std::vector<int64_t> shape = destination.logical_shape();
  const std::vector<tvm::ir::PrimExpr> source_gather = gather;
  // Only the source view gets the gather coordinates, and only the destination view gets the
  // remote rank.
  Result<std::string> source_view = mapped_view(source, "source", shape, "None", source_gather);
  if (!source_view.ok()) return std::move(source_view).failure();
  Result<std::string> destination_view = mapped_view(destination, "destination", shape, remote, {});
  if (!destination_view.ok()) return std::move(destination_view).failure();

  Result<std::string> shape_marker = shape_variant(shape);
  if (!shape_marker.ok()) return std::move(shape_marker).failure();
  std::optional<std::string_view> scope = tile_common::v2_tile_scope(call.exec_scope);
  if (!scope) return Failure::unsupported("copy_async has no v2 scope marker for " + frontend::quoted(call.exec_scope));
  const std::optional<std::string_view> reduction = call.attr_str("reduction");
  // The reduction matters here as well as in the operation: and, or and xor can change the element
  // marker to a bit type.
  Result<std::string> element = element_variant(destination.dtype, reduction);
  if (!element.ok()) return std::move(element).failure();
  // These three arguments open the variant of every dispatch below, in this order; arguments
  // particular to one copy follow them.
  const std::string common = shape_marker.value() + ", " + element.value() + ", " + std::string(*scope);

  std::string operation;
  std::string variant;
  std::string last;
  if (dispatch == "tma") {
    // A tensor copy goes from global to shared (a load) or from shared to global (a store); any
    // other pairing reaches the refusal that closes this branch.
    if (source.scope == "global" && destination.scope == "shared") {
      Result<tvm_ffi::ObjectRef> node = tile_async_copy::attr_node(call.attributes);
      if (!node.ok()) return std::move(node).failure();
      Result<std::string> address = shared_address(e, node.value());
      if (!address.ok()) return std::move(address).failure();
      const bool multicast = call.attr_bool("multicast");
      // Only "nan" selects the NaN fill; a missing or different value means zero fill. The
      // conversion below follows the same pattern with "tf32".
      const std::string oob =
          call.attr_str("oob") == "nan" ? "v2::tile::variant::OobNan" : "v2::tile::variant::ZeroFill";
      const std::string conversion = call.attr_str("tma_dtype") == "tf32" ? "v2::tile::variant::TensorTf32"
                                                                           : "v2::tile::variant::NoTensorConversion";
      variant = std::string("v2::tile::variant::") + (multicast ? "TensorG2sMulticast" : "TensorG2s") + "<" + common +
                ", " + std::to_string(cta_group) + ", " + oob + ", " + conversion + ">";
      last = address.value();
      // The multicast form takes the address and the CTA mask as a pair, with the mask splatted
      // over the lanes. The mask has no default, so its absence is a host error.
      if (multicast) {
        std::optional<tvm_ffi::Any> mask_value = detail::held_value(call, "cta_mask");
        if (!mask_value) return Failure::host("ValueError", "copy_async multicast without cta_mask");
        Result<std::string> mask = uniform_i64_operand(e, mask_value->view(), "copy_async CTA mask");
        if (!mask.ok()) return std::move(mask).failure();
        last = "(" + address.value() + ", " + abi::splat(mask.value()) + ")";
      }
      operation = "cp_async_bulk_tensor";
    } else if (source.scope == "shared" && destination.scope == "global") {
      // A plain store shares the load's operation name and differs in its variant; a reduction
      // changes both.
      if (!reduction) {
        variant = "v2::tile::variant::TensorS2g<" + common + ">";
        operation = "cp_async_bulk_tensor";
      } else {
        std::optional<std::string_view> reduce = tile_async_copy::v2_reduction(*reduction);
        if (!reduce) {
          return Failure::unsupported("copy_async TMA reduction " + frontend::quoted(*reduction) +
                                      " has no v2 specialization");
        }
        variant = "v2::tile::variant::TensorS2gReduce<" + common + ", " + std::string(*reduce) + ">";
        operation = "cp_reduce_async_bulk_tensor";
      }
      // A store passes no mbarrier, so the unit value fills the last argument.
      last = "()";
    } else {
      return Failure::unsupported("typed TMA copy direction " + source.scope + "->" + destination.scope +
                                  " is invalid");
    }
  } else if (dispatch == "dsmem") {
    // The mbarrier is required as for a TMA load. The receiving CTA is not part of the variant; it
    // travels in the remote rank of the destination view.
    Result<tvm_ffi::ObjectRef> node = tile_async_copy::attr_node(call.attributes);
    if (!node.ok()) return std::move(node).failure();
    Result<std::string> address = shared_address(e, node.value());
    if (!address.ok()) return std::move(address).failure();
    variant = "v2::tile::variant::BulkS2sCluster<" + common + ">";
    operation = "cp_async_bulk";
    last = address.value();
  } else if (dispatch == "ldgsts") {
    // The width argument is at least 4 bytes, so 1- and 2-byte elements give 4, while 8 and 16
    // stand as they are; an element of 32 bytes would be refused.
    const int64_t width = std::max<int64_t>(source_bytes.value(), 4);
    if (width != 4 && width != 8 && width != 16) {
      return Failure::unsupported("copy_async cp.async has unsupported vector width " + std::to_string(width));
    }
    variant = "v2::tile::variant::CpAsync<" + common + ", " + std::to_string(width) + ", v2::tile::variant::ZeroFill>";
    operation = "cp_async";
    // In this position cp.async takes a constant true for the lanes, not an mbarrier.
    last = "v2::R::splat(true)";
  } else {
    return Failure::unsupported("copy_async dispatch " + frontend::quoted(dispatch) + " has no v2 ABI");
  }
  // The destination goes before the source, the reverse of the order in which the views were
  // written. Both are passed by reference, followed by the last argument chosen above.
  e.emit_line(abi::warp_call("tile::" + operation, abi::site(op_id),
                             {"&" + destination_view.value(), "&" + source_view.value(), last}, variant,
                             abi::context("ctx"), false, true) +
              ";");
  return done();
}

}  // namespace frontend::emit
