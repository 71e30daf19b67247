// The TMA statement writer: one decoded TMA call becomes lines of the warp
// program, each arm inside the predicated region of the call. This file
// holds the dispatch and the two copy arms: bulk tensor loads into shared
// memory and bulk tensor stores or reductions into global memory, each
// issued once per TensorMap selection and region.
#include <variant>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/tma/raw_tma_statement.h"
#include "frontend/quote.h"

namespace frontend::emit::raw_tma {
namespace {

namespace ms = memory_support;

// Prefix of every generic argument built here: a marker such as TensorG2sCta<2, 1> is emitted as
// v2::async_copy::variant::TensorG2sCta<2, 1>.
constexpr std::string_view kVariant = "v2::async_copy::variant::";

// Expects the name already reduced by tma_base and compares it whole, so a spelling that tma_base
// leaves longer counts as CTA scope.
bool is_cluster_scope(std::string_view base) {
  return base == "vura.ptx.cp_async_bulk_tensor_g2s_cluster" ||
         base == "vura.ptx.cp_async_bulk_tensor_g2s_cluster_multicast16" ||
         base == "vura.ptx.cp_async_bulk_tensor_g2s_cluster_multicast32";
}

// The engine marker of a load, after the "v2::async_copy::variant::" prefix.
Result<std::string> load_marker(const DecodedPtx& ptx, const Load& load) {
  const std::string& mode = load.operands.load_mode;
  const std::string group = std::to_string(load.cta_group);
  // Pattern 0 drops the argument from the gather4 and plain markers, while the im2col marker
  // writes the number even when it is 0.
  const std::string report = load.report_pattern == 0 ? "" : ", " + std::to_string(load.report_pattern);
  if (mode.starts_with("im2col")) {
    // Any im2col mode other than the first two spellings gets index 2. With rank 3, mode
    // im2col::w, group 1, no multicast and pattern 0, the marker is TensorIm2col<3, 1, 1, false,
    // 0>.
    const int index = mode == "im2col" ? 0 : mode == "im2col::w" ? 1 : 2;
    return "TensorIm2col<" + std::to_string(load.operands.rank) + ", " + std::to_string(index) + ", " + group + ", " +
           (load.multicast ? "true" : "false") + ", " + std::to_string(load.report_pattern) + ">";
  }
  // Multicast is tested first, so the op name decides between Cluster and Cta just for loads
  // without a mask.
  const std::string scope =
      load.multicast ? "ClusterMulticast" : is_cluster_scope(tma_base(ptx.op_name)) ? "Cluster" : "Cta";
  if (mode == "tile::gather4") {
    // The gather4 marker carries no rank, so the coordinate count is checked here: one column plus
    // four rows.
    if (load.operands.coordinates.size() != 5) {
      return Failure::unsupported(ptx.op_name + " lowering requires one column and four row coordinates");
    }
    return "TensorGather4" + scope + "<" + group + report + ">";
  }
  // Rank 2, group 2, multicast and pattern 0 give TensorG2sClusterMulticast<2, 2>; pattern 3 gives
  // TensorG2sClusterMulticast<2, 2, 3>.
  return "TensorG2s" + scope + "<" + std::to_string(load.operands.rank) + ", " + group + report + ">";
}

// Any group other than 2 passes without looking at the topology. For group 2, a cluster of 1 fails
// the first test, 3 fails the remainder test, and 2 or 4 pass. The first test also stops 0, which
// the remainder test would let through.
Done check_cta_pairs(const Emitter& e, const DecodedPtx& ptx, const Load& load) {
  if (load.cta_group != 2) return done();
  const int64_t ctas = e.plan.topology.ctas_per_cluster;
  if (ctas < 2) return Failure::unsupported(ptx.op_name + " cta_group=2 requires a two-CTA cluster");
  if (ctas % 2 != 0) return Failure::unsupported(ptx.op_name + " cta_group=2 requires complete CTA pairs");
  return done();
}

// ", [info, ...]" and the mask part of an im2col load.
Result<std::string> im2col_suffix(Emitter& e, const DecodedPtx& ptx, const std::string& multicast) {
  Result<std::span<const decode::Lane>> lanes = ptx.operand("im2col_info");
  if (!lanes.ok()) return std::move(lanes).failure();
  std::vector<std::string> entries;
  for (const decode::Lane& lane : lanes.value()) {
    // Empty lanes are skipped and the later ones move up, so an entry's position in the list
    // counts the present lanes alone.
    if (!lane) continue;
    Result<std::string> text = raw_tma_lane_i64(e, *lane);
    if (!text.ok()) return text;
    entries.push_back(std::move(text).value());
  }
  // Short lists are padded at the end to three entries; a longer list is not cut.
  const std::string zero = abi::splat("0_i64");
  while (entries.size() < 3) entries.push_back(zero);
  std::string list;
  for (size_t i = 0; i < entries.size(); ++i) list += (i == 0 ? "" : ", ") + entries[i];
  // The multicast text already starts with a comma and space. Without a mask a zero takes its
  // place, so the emitted call has the same number of arguments either way. Entries a and b
  // without a mask give ", [a, b, 0], 0", each 0 being the splat text.
  return ", [" + list + "]" + (multicast.empty() ? ", " + zero : multicast);
}

// Resolves the operands and builds the argument text up front, then lets
// raw_tma_tensor_map_regions call back with a context and a map text. The callback just joins
// head, map and tail, so it has nothing left that can fail part way through the selections.
Done load_body(Emitter& e, const DecodedPtx& ptx, const Load& load, int64_t site, const ms::PredicatedRegion& region) {
  Result<RustValue> destination = raw_tma_shared_data_pointer(e, ptx, load.destination);
  if (!destination.ok()) return std::move(destination).failure();
  Result<std::string> dtype = analyze::dtype_of(load.mbarrier);
  if (!dtype.ok()) return std::move(dtype).failure();
  // A uint32 mbarrier is a raw shared address and takes the path that is given the active mask;
  // any other dtype is resolved as a shared pointer under a label used to name the operand.
  Result<RustValue> pointer = dtype.value() == "uint32"
                                  ? emit_raw_shared_pointer(e, load.mbarrier, std::nullopt, kActiveMask)
                                  : ms::shared_pointer(e, load.mbarrier, ptx.op_name + " mbarrier pointer");
  if (!pointer.ok()) return std::move(pointer).failure();
  const RustValue mbarrier = RustValue::new_(bind_pointer(e, "raw_tma_mbarrier_pointer", pointer.value().code),
                                             "PhysicalPtr", pointer.value().varying);
  // Stays empty without multicast. For im2col loads it is passed to im2col_suffix, which puts the
  // info list in front of the mask and returns the whole tail.
  std::string suffix;
  if (load.multicast) {
    Result<Expr> mask = ptx.scalar_operand("cta_mask");
    if (!mask.ok()) return std::move(mask).failure();
    Result<std::string> text = raw_tma_lane_i64(e, mask.value());
    if (!text.ok()) return std::move(text).failure();
    suffix = ", " + text.value();
  }
  // Checked before the marker is built, so a group of 2 never reaches the engine text on a cluster
  // that lacks whole pairs.
  if (Done ok = check_cta_pairs(e, ptx, load); !ok.ok()) return ok;
  Result<std::string> marker = load_marker(ptx, load);
  if (!marker.ok()) return std::move(marker).failure();
  Result<std::string> coordinates = raw_tma_coordinate_code(e, load.operands.coordinates);
  if (!coordinates.ok()) return std::move(coordinates).failure();
  if (load.operands.load_mode.starts_with("im2col")) {
    Result<std::string> extra = im2col_suffix(e, ptx, suffix);
    if (!extra.ok()) return std::move(extra).failure();
    suffix = std::move(extra).value();
  }
  const std::string generic = std::string(kVariant) + marker.value();
  const std::string head = "(" + shared_address(destination.value()) + ", ";
  // The argument order is destination, map, coordinates, mbarrier, then the optional suffix; the
  // map is the one part that changes between selections.
  const std::string tail = ", " + coordinates.value() + ", " + shared_address(mbarrier) + suffix + ")";
  return raw_tma_tensor_map_regions(e, ptx, load.operands.parameters, load.operands.rank, region.context, region.mask,
                                    site, [&](std::string_view context, std::string_view map) {
                                      emit_raw_tma_stateful(e, "async_copy::cp_async_bulk_tensor", site,
                                                            head + std::string(map) + tail, generic, context);
                                    });
}

// The suffix is spliced in just before the closing bracket of the marker, so it must be empty or
// start with a comma. Rank 3 with ", 1" gives TensorS2g<3, 1>, and the reducing form puts its
// operator between the two numbers.
Done store_body(Emitter& e, const DecodedPtx& ptx, const Store& store, int64_t site, std::string_view suffix,
                const ms::PredicatedRegion& region) {
  Result<RustValue> source = raw_tma_shared_data_pointer(e, ptx, store.source);
  if (!source.ok()) return std::move(source).failure();
  const std::string rank = std::to_string(store.operands.rank);
  std::string marker = "TensorS2g<" + rank + std::string(suffix) + ">";
  std::string engine = "cp_async_bulk_tensor";
  // A reduction replaces both the marker and the engine name chosen above. An operator without a
  // marker is refused here, before the block is opened.
  if (tma_base(ptx.op_name) == "vura.ptx.cp_reduce_async_bulk_tensor") {
    Result<std::string> redop = ptx.modifier("redop");
    if (!redop.ok()) return std::move(redop).failure();
    std::optional<std::string_view> reduction = reduction_marker(redop.value());
    if (!reduction) {
      return Failure::unsupported(ptx.op_name + " reduction " + frontend::quoted(redop.value()) +
                                  " has no TalVex engine ABI");
    }
    marker = "TensorS2gReduce<" + rank + ", " + std::string(*reduction) + std::string(suffix) + ">";
    engine = "cp_reduce_async_bulk_tensor";
  }
  Result<std::string> coordinates = raw_tma_coordinate_code(e, store.operands.coordinates);
  if (!coordinates.ok()) return std::move(coordinates).failure();
  // The block opens after the source, marker and coordinates have succeeded, so their early
  // returns need no closing brace.
  e.emit_line("{");
  ++e.indent;
  const unsigned indent = e.indent;
  const std::string generic = std::string(kVariant) + marker;
  const std::string head = "(" + shared_address(source.value()) + ", ";
  const std::string tail = ", " + coordinates.value() + ")";
  const std::string name = "async_copy::" + engine;
  // The lambda turns its early returns into a value, so the indent is restored and the brace
  // closed below on failure as well as success.
  Done issued = [&]() -> Done {
    // Taken once inside the block and ahead of the selections, so they all receive the same
    // snapshot.
    Result<std::optional<TensorMapOverride>> snapshot = raw_tma_snapshot_tensor_map_override(e, ptx);
    if (!snapshot.ok()) return std::move(snapshot).failure();
    return issue_selections(e, ptx, store.operands.parameters, store.operands.rank, region.context, region.mask,
                            snapshot.value(), site, [&](std::string_view context, std::string_view map) {
                              emit_raw_tma_stateful(e, name, site, head + std::string(map) + tail, generic, context);
                            });
  }();
  // Restored from the saved value instead of being decremented, so nested emission cannot shift
  // the closing brace. Entered at indent 3, the block saves 4 and closes at 3.
  e.indent = indent - 1;
  e.emit_line("}");
  return issued;
}

Done emit_raw_g2s(Emitter& e, const DecodedPtx& ptx, const Load& load, int64_t site) {
  return in_region(e, ptx, "raw_tma_g2s_issue",
                   [&](const ms::PredicatedRegion& region) { return load_body(e, ptx, load, site, region); });
}

Done emit_raw_s2g(Emitter& e, const DecodedPtx& ptx, const Store& store, int64_t site) {
  const std::string& mode = store.operands.load_mode;
  // Every other mode, including the empty one, leaves the marker without an offset argument.
  const std::string_view suffix = mode == "im2col_no_offs" ? ", 1" : mode == "im2col_no_offs::w" ? ", 2" : "";
  Done body = in_region(e, ptx, "raw_tma_s2g_issue", [&](const ms::PredicatedRegion& region) {
    return store_body(e, ptx, store, site, suffix, region);
  });
  if (!body.ok()) return body;
  // Reached after the body has succeeded, so a refused store leaves the counter alone. A store
  // without TensorMap parameters, or one whose op has an override base, does not advance it
  // either.
  if (!store.operands.parameters.empty() && !override_base(ptx.op_name)) ++e.write_counter;
  return done();
}

}  // namespace

Done emit_raw_tma_statement(Emitter& e, const DecodedPtx& ptx, const RawTmaCall& call, int64_t site) {
  // Each alternative is matched by its exact type and its branch returns. A new alternative of
  // RawTmaCall needs a branch here, since the lambda has no return after the last test.
  return std::visit(
      [&](const auto& c) -> Done {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Load>) return emit_raw_g2s(e, ptx, c, site);
        if constexpr (std::is_same_v<T, Store>) return emit_raw_s2g(e, ptx, c, site);
        if constexpr (std::is_same_v<T, TensorHint>) return emit_tensor_hint(e, ptx, c, site);
        if constexpr (std::is_same_v<T, BulkHint>) return emit_bulk_hint(e, ptx, c, site);
        if constexpr (std::is_same_v<T, AddressHint>) return emit_address_hint(e, ptx, c, site);
        if constexpr (std::is_same_v<T, TensorMapPrefetch>) return emit_tensor_map_prefetch(e, ptx, c, site);
        if constexpr (std::is_same_v<T, Replace>) return emit_replace_statement(e, ptx, c, site);
        if constexpr (std::is_same_v<T, Fence>) return emit_fence_statement(e, ptx, c, site);
      },
      call);
}

}  // namespace frontend::emit::raw_tma
