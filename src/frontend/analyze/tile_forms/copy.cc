/*
 * Turns the synchronous tile calls copy and permute_layout into ParsedTileCall records, or into a
 * Failure that says why the call was refused. Both resolvers run in the same order: argument
 * count, common facts, config, destination region, source region, then check_pair, which ends in
 * the owner-axis test. The first failure is returned at once, so this order decides which message
 * the user sees. No state is shared between calls; the parsed regions are locals that move into
 * the record once the checks have passed.
 */
#include "frontend/analyze/tile_forms/copy.h"

#include <algorithm>

#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/quote.h"

namespace frontend::analyze::tile_forms::copy {
namespace {

using namespace parse;

// Config keys that copy accepts. A new hint must be added here as well as in check_pair, because
// resolve_copy refuses unknown keys before any value is read.
constexpr std::string_view kCopyKeys[] = {"cache", "l1_evict", "l2_evict", "prefetch_size", "vec_len"};
constexpr std::string_view kPermuteScopes[] = {"thread", "warp", "warpgroup"};
constexpr std::string_view kMemoryScopes[] = {"global", "shared", "local"};
// Compared with the source dtype alone, which is enough because check_pair has by then shown both
// dtypes equal. A dtype outside the list is reported through unmodeled_tile_form, not as a plain
// refusal.
constexpr std::string_view kSnapshotDtypes[] = {
    "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
    "uint64", "float16", "bfloat16", "float32", "float64", "float8_e4m3fn", "float8_e8m0fnu",
    "float4_e2m1fn",
};

// A load cache hint: its key and accepted values, in bytewise order.
struct HintRow {
  std::string_view key;
  std::vector<std::string_view> accepted;
};
// Rows are tried in this order, so when several hints are bad the earliest row is the one
// reported.
const HintRow kEvictionHints[] = {
    {"l1_evict", {"L1::evict_normal", "L1::no_allocate"}},
    {"l2_evict", {"L2::evict_first", "L2::evict_normal"}},
    {"prefetch_size", {"L2::256B"}},
};

// The source of a copy, which must be a region (refused with `scalar_reason`).
Result<TileRegion> source_region(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                 const std::string& op, std::string_view label,
                                 std::string_view scalar_reason) {
  // Argument 1 is the source and argument 0 the destination; the callers have already checked that
  // there are two.
  Result<tvm_ffi::Any> arg = argument(call, 1);
  if (!arg.ok()) return std::move(arg).failure();
  Result<TileOperand> source = operand(ctx.analyzer, arg.value(), label);
  if (!source.ok()) return std::move(source).failure();
  // The region is moved out of the local variant, which is not used again. An operand that holds
  // no region falls through to the refusal worded by the caller.
  if (TileRegion* region = std::get_if<TileRegion>(&source.value())) return std::move(*region);
  return tile_refusal(op, scalar_reason);
}

// The checks both copies share once their regions are parsed, from the
// logical shapes to the owner transport, with the load cache hints of copy
// in between.
std::optional<Failure> check_pair(const Ctx& ctx, const std::string& op, const TileRegion& dst,
                                  const TileRegion& src, const CommonFacts* hints) {
  const TileRegion* sources[] = {&src};
  if (auto failure = same_logical_shape(op, dst, sources)) return failure;
  // Must stay ahead of the kSnapshotDtypes test, which looks at src.dtype only and relies on the
  // two being equal.
  if (dst.dtype != src.dtype) {
    return tile_refusal(op, "dtype mismatch " + dst.dtype + " != " + src.dtype);
  }
  // permute_layout passes null here, having already refused a config that is not empty.
  if (hints != nullptr) {
    // Remembers that some hint was given, so the source scope is tested once after all the values.
    // A bad value is therefore reported before a wrong scope.
    bool hinted = false;
    if (const tvm_ffi::Any* cache = hints->get("cache")) {
      Result<std::string> text = literal_string(*cache, "copy.cache");
      if (!text.ok()) return std::move(text).failure();
      if (text.value() != "nc") return tile_refusal(op, "cache must be 'nc', got " + frontend::quoted(text.value()));
      hinted = true;
    }
    for (const HintRow& row : kEvictionHints) {
      const tvm_ffi::Any* value = hints->get(row.key);
      if (value == nullptr) continue;
      Result<std::string> text = literal_string(*value, "copy." + std::string(row.key));
      if (!text.ok()) return std::move(text).failure();
      if (!is_one_of(text.value(), row.accepted)) {
        std::vector<std::string> accepted(row.accepted.begin(), row.accepted.end());
        return tile_refusal(op, "unsupported " + std::string(row.key) + " " + frontend::quoted(text.value()) +
                                    "; expected one of " + quoted_list(accepted));
      }
      hinted = true;
    }
    // For example, l1_evict "L1::no_allocate" is an accepted value, but with a "shared" source it
    // sets hinted and the copy is refused here.
    if (hinted && src.scope != "global") {
      return tile_refusal(op, "load cache hints require a global-memory source");
    }
  }
  if (!is_one_of(src.dtype, kSnapshotDtypes)) {
    return unmodeled_tile_form(op, "Snapshot copy lowering is not implemented for " + src.dtype);
  }
  // Both ends are tested separately, so mixed and equal pairs of the three scopes pass, while
  // "tmem" on either side is refused.
  if (!is_one_of(dst.scope, kMemoryScopes) || !is_one_of(src.scope, kMemoryScopes)) {
    return tile_refusal(op, "unsupported memory pair " + src.scope + "->" + dst.scope);
  }
  return validate_copy_owner_transport(ctx, dst, src);
}

}  // namespace

// The parsed regions are needed by check_pair and then by the record, so they are moved only at
// the end.
Result<ParsedTileCall> resolve_copy(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call) {
  const std::string op = "copy";
  if (auto failure = require_arg_count(op, call, 2)) return *std::move(failure);
  Result<CommonFacts> common = check_common(call, op, kAllScopes);
  if (!common.ok()) return std::move(common).failure();
  if (auto failure = refuse_config_keys(op, common.value().unknown_keys(kCopyKeys))) {
    return *std::move(failure);
  }
  Result<tvm_ffi::Any> arg = argument(call, 0);
  if (!arg.ok()) return std::move(arg).failure();
  Result<TileRegion> dst = destination(ctx.analyzer, arg.value(), op);
  if (!dst.ok()) return std::move(dst).failure();
  Result<TileRegion> src = source_region(ctx, call, op, "copy.src", "source must be a buffer");
  if (!src.ok()) return std::move(src).failure();
  // Passing the common facts turns on the cache hint checks inside check_pair.
  if (auto failure = check_pair(ctx, op, dst.value(), src.value(), &common.value())) {
    return *std::move(failure);
  }
  std::vector<TileOperand> operands;
  operands.emplace_back(std::move(src).value());
  return ParsedTileCall(TileOpKind::kCopy, std::move(common.value().scope), std::move(dst).value(),
                        std::move(operands), {{"snapshot_source", true}});
}

// Shares its region checks with resolve_copy but narrows the call first: warp scope, empty config
// and a buffer region as source.
Result<ParsedTileCall> resolve_permute_layout(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call) {
  const std::string op = "permute_layout";
  if (auto failure = require_arg_count(op, call, 2)) return *std::move(failure);
  Result<CommonFacts> common = check_common(call, op, kPermuteScopes);
  if (!common.ok()) return std::move(common).failure();
  // A thread or warpgroup scope that gets through check_common is stopped here with its name in
  // the message.
  if (common.value().scope != "warp") {
    return tile_refusal(op, "requires warp scope, got " + common.value().scope);
  }
  if (!common.value().config.empty()) return tile_refusal(op, "config is not implemented");
  Result<tvm_ffi::Any> arg = argument(call, 0);
  if (!arg.ok()) return std::move(arg).failure();
  Result<TileRegion> dst = destination(ctx.analyzer, arg.value(), op);
  if (!dst.ok()) return std::move(dst).failure();
  Result<TileRegion> src = source_region(ctx, call, op, op + ".src", "source must be a buffer region");
  if (!src.ok()) return std::move(src).failure();
  if (auto failure = check_pair(ctx, op, dst.value(), src.value(), nullptr)) {
    return *std::move(failure);
  }
  // Must be read before the source region is moved into operands on the next lines. It is true
  // only for a "shared" source; "global" and "local" give false.
  const bool zero_fill = src.value().scope == "shared";
  std::vector<TileOperand> operands;
  operands.emplace_back(std::move(src).value());
  return ParsedTileCall(TileOpKind::kPermuteLayout, "warp", std::move(dst).value(), std::move(operands),
                        {{"snapshot_source", true}, {"zero_fill_invalid_source", zero_fill}});
}

// Keeps the layout's axes whose names are in the schema's lane_index_names, in the order the
// layout lists them.
Result<std::vector<std::string>> copy_owner_axes(const Ctx& ctx, const TileRegion& region) {
  Result<LayoutInfo> info = ctx.inspect_layout(region.buffer, tvm_ffi::Map());
  if (!info.ok()) return std::move(info).failure();
  std::vector<std::string> owners;
  for (const std::string& axis : info.value().axes) {
    if (ctx.schema.lane_index_names.contains(axis)) owners.push_back(axis);
  }
  return owners;
}

std::optional<Failure> validate_copy_owner_transport(const Ctx& ctx, const TileRegion& destination,
                                                     const TileRegion& source) {
  // Both layouts are inspected whatever the scopes are, so a layout that cannot be inspected
  // refuses the copy even between global and shared memory.
  Result<std::vector<std::string>> dst_owners = copy_owner_axes(ctx, destination);
  if (!dst_owners.ok()) return std::move(dst_owners).failure();
  Result<std::vector<std::string>> src_owners = copy_owner_axes(ctx, source);
  if (!src_owners.ok()) return std::move(src_owners).failure();
  // Compares only whether owner axes exist, not which they are. Owners {} against {"laneid"}
  // differ in emptiness and are refused; {"laneid"} against {"wid_in_wg"} are both non-empty and
  // pass this test.
  if (destination.scope == "local" && source.scope == "local" &&
      dst_owners.value().empty() != src_owners.value().empty()) {
    return Failure::unsupported(
        "TilePrimitiveCall(copy): canonical copy between a per-lane local buffer and a distributed "
        "local layout is not implemented");
  }
  return std::nullopt;
}

}  // namespace frontend::analyze::tile_forms::copy
