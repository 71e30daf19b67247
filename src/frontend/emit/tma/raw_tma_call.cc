// Decoding of the tensor forms of TMA calls (bulk tensor loads, stores and
// reductions, tensor prefetch and apply-priority hints) into `RawTmaCall`,
// and the readers the TMA handlers share. Decoding accepts exactly the forms
// the engine models and names the op and the offending slot otherwise; it
// writes nothing.
#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/memory/atomic_bulk.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/emit/tma/raw_tma_statement.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::raw_tma {
namespace {

namespace ms = memory_support;

// Ties a variant op to the plain op whose decoding it shares. The flag separates the override
// forms, which carry extra operands to check, from variants that only share the base.
struct BaseRow {
  std::string_view name;
  std::string_view base;
  bool override_form;
};

// These plain ops have no row of their own in the table below; tma_base returns them unchanged,
// which lets ptx_tma_call compare its result with these constants.
constexpr std::string_view kG2sCluster = "vura.ptx.cp_async_bulk_tensor_g2s_cluster";
constexpr std::string_view kG2sCta = "vura.ptx.cp_async_bulk_tensor_g2s_cta";
constexpr std::string_view kS2g = "vura.ptx.cp_async_bulk_tensor_s2g";
constexpr std::string_view kReduce = "vura.ptx.cp_reduce_async_bulk_tensor";
constexpr std::string_view kPrefetch = "vura.ptx.cp_async_bulk_tensor_prefetch";
constexpr std::string_view kPrefetchEvictLast = "vura.ptx.cp_async_bulk_tensor_prefetch_evict_last";
constexpr std::string_view kApplyPriority = "vura.ptx.applypriority_async_bulk_tensor";

// The override forms first (searched first), then the im2col and report
// forms that are not overrides.
constexpr BaseRow kBases[] = {
    {"vura.ptx.cp_async_bulk_tensor_g2s_cluster_override_address", kG2sCluster, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cluster_override_global_dim_b8", kG2sCluster, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cluster_override_global_dim_b16", kG2sCluster, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cluster_override_global_dim_stride_b8", kG2sCluster, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cluster_override_global_dim_stride_b16", kG2sCluster, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cluster_override_address_im2col", kG2sCluster, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cta_override_address", kG2sCta, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cta_override_global_dim_b8", kG2sCta, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cta_override_global_dim_b16", kG2sCta, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cta_override_global_dim_stride_b8", kG2sCta, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cta_override_global_dim_stride_b16", kG2sCta, true},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cta_override_address_im2col", kG2sCta, true},
    {"vura.ptx.cp_async_bulk_tensor_s2g_override_address", kS2g, true},
    {"vura.ptx.cp_async_bulk_tensor_s2g_override_global_dim_b8", kS2g, true},
    {"vura.ptx.cp_async_bulk_tensor_s2g_override_global_dim_b16", kS2g, true},
    {"vura.ptx.cp_async_bulk_tensor_s2g_override_global_dim_stride_b8", kS2g, true},
    {"vura.ptx.cp_async_bulk_tensor_s2g_override_global_dim_stride_b16", kS2g, true},
    {"vura.ptx.cp_async_bulk_tensor_s2g_override_address_im2col_no_offs_w", kS2g, true},
    {"vura.ptx.cp_reduce_async_bulk_tensor_override_address", kReduce, true},
    {"vura.ptx.cp_reduce_async_bulk_tensor_override_global_dim_b8", kReduce, true},
    {"vura.ptx.cp_reduce_async_bulk_tensor_override_global_dim_b16", kReduce, true},
    {"vura.ptx.cp_reduce_async_bulk_tensor_override_global_dim_stride_b8", kReduce, true},
    {"vura.ptx.cp_reduce_async_bulk_tensor_override_global_dim_stride_b16", kReduce, true},
    {"vura.ptx.cp_reduce_async_bulk_tensor_override_address_im2col_no_offs_w", kReduce, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_address", kPrefetch, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_global_dim_b8", kPrefetch, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_global_dim_b16", kPrefetch, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_global_dim_stride_b8", kPrefetch, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_global_dim_stride_b16", kPrefetch, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_address_im2col", kPrefetch, true},
    {"vura.ptx.applypriority_async_bulk_tensor_override_address", kApplyPriority, true},
    {"vura.ptx.applypriority_async_bulk_tensor_override_global_dim_b8", kApplyPriority, true},
    {"vura.ptx.applypriority_async_bulk_tensor_override_global_dim_b16", kApplyPriority, true},
    {"vura.ptx.applypriority_async_bulk_tensor_override_global_dim_stride_b8", kApplyPriority, true},
    {"vura.ptx.applypriority_async_bulk_tensor_override_global_dim_stride_b16", kApplyPriority, true},
    {"vura.ptx.applypriority_async_bulk_tensor_override_address_im2col", kApplyPriority, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_address_evict_last", kPrefetchEvictLast, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_global_dim_evict_last_b8", kPrefetchEvictLast, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_global_dim_evict_last_b16", kPrefetchEvictLast, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_global_dim_stride_evict_last_b8", kPrefetchEvictLast, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_global_dim_stride_evict_last_b16", kPrefetchEvictLast, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_override_address_im2col_evict_last", kPrefetchEvictLast, true},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_im2col", kPrefetch, false},
    {"vura.ptx.cp_async_bulk_tensor_prefetch_im2col_evict_last", kPrefetchEvictLast, false},
    {"vura.ptx.applypriority_async_bulk_tensor_im2col", kApplyPriority, false},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cluster_im2col", kG2sCluster, false},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cluster_report", kG2sCluster, false},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cta_im2col", kG2sCta, false},
    {"vura.ptx.cp_async_bulk_tensor_g2s_cta_report", kG2sCta, false},
    {"vura.ptx.cp_async_bulk_tensor_s2g_im2col_no_offs_w", kS2g, false},
    {"vura.ptx.cp_reduce_async_bulk_tensor_im2col_no_offs_w", kReduce, false},
};

// The hint ops whose im2col_info is checked. For hints this choice follows the op name, while for
// loads and stores it follows the load mode.
constexpr std::string_view kIm2colHints[] = {
    "vura.ptx.cp_async_bulk_tensor_prefetch_im2col",
    "vura.ptx.applypriority_async_bulk_tensor_im2col",
    "vura.ptx.cp_async_bulk_tensor_prefetch_im2col_evict_last",
    "vura.ptx.cp_async_bulk_tensor_prefetch_override_address_im2col",
    "vura.ptx.applypriority_async_bulk_tensor_override_address_im2col",
    "vura.ptx.cp_async_bulk_tensor_prefetch_override_address_im2col_evict_last",
};
// Holds the same five modes as the load list below. The lists are used for membership only, so
// their order has no effect.
constexpr std::string_view kHintLoadModes[] = {"tile", "im2col", "im2col::w", "tile::gather4", "im2col::w::128"};
constexpr std::string_view kLoadModes[] = {"tile", "tile::gather4", "im2col", "im2col::w", "im2col::w::128"};
// Stores have no gather mode here, so a store with tile::gather4 is refused as not modeled before
// its rank is looked at.
constexpr std::string_view kStoreLoadModes[] = {"tile", "im2col_no_offs", "im2col_no_offs::w"};
constexpr std::string_view kImmediateReplaceFields[] = {"elemtype", "fill_mode", "swizzle_mode", "interleave_layout"};

// Returns the first row of that exact name, or null for an op without one, which includes the base
// ops. The row lives in a constant table, so the pointer stays valid.
const BaseRow* base_row(std::string_view op) {
  for (const BaseRow& row : kBases) {
    if (row.name == op) return &row;
  }
  return nullptr;
}

Failure not_modeled(const DecodedPtx& ptx, std::string_view mode) {
  return op_failure(ptx, " load mode " + frontend::quoted(mode) + " is not modeled");
}

// Every present value of "im2col_info" must be an integer.
Done require_integer_im2col(const DecodedPtx& ptx, std::string_view message) {
  // An absent operand passes, since this function checks only values that are there. A sunk lane
  // still fails, through present_operands.
  if (!ptx.has_operand("im2col_info")) return done();
  Result<std::vector<Expr>> values = present_operands(ptx, "im2col_info");
  if (!values.ok()) return std::move(values).failure();
  for (const Expr& value : values.value()) {
    Result<std::string> dtype = analyze::dtype_of(value);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (!tables::is_integer_dtype(dtype.value())) return op_failure(ptx, std::string(message));
  }
  return done();
}

// The rank, load mode, coordinates and map parameters every tensor form
// reads. A load checks its im2col operands before the coordinates, a hint
// after them.
Result<TensorOperands> tensor_operands(const analyze::Ctx& ctx, const DecodedPtx& ptx,
                                       std::span<const tvm::ir::Var> params, std::span<const std::string_view> modes,
                                       bool hint, std::string_view im2col_message) {
  // The steps below run in a fixed order and stop at the first failure, so the order decides which
  // message a call with several faults gets.
  Result<uint64_t> r = rank(ptx);
  if (!r.ok()) return std::move(r).failure();
  // The two empty members are filled in further down, once the coordinates and the map parameters
  // have been read.
  TensorOperands operands{load_mode(ptx), {}, {}, r.value()};
  if (!among(modes, operands.load_mode)) return not_modeled(ptx, operands.load_mode);
  // A gather passes with rank 2 although coordinates() then asks for five values, because the
  // gather modes have their own coordinate count.
  if (operands.load_mode == "tile::gather4" && operands.rank != 2) return op_failure(ptx, " tile::gather4 requires dim=2d");
  // The prefix test takes in every im2col variant of the mode lists, including the no_offs modes
  // of stores.
  if (!hint && operands.load_mode.starts_with("im2col")) {
    if (Done ok = require_integer_im2col(ptx, im2col_message); !ok.ok()) return std::move(ok).failure();
  }
  Result<std::vector<Expr>> coords = coordinates(ptx);
  if (!coords.ok()) return std::move(coords).failure();
  operands.coordinates = std::move(coords).value();
  if (hint && is_im2col_hint_call(ptx.op_name)) {
    if (Done ok = require_integer_im2col(ptx, im2col_message); !ok.ok()) return std::move(ok).failure();
  }
  // Raw descriptors are allowed here, so an empty parameter list is a valid outcome: it means the
  // operand is a handle that names no parameter.
  Result<Vars> maps = tensor_map_transport(ctx, ptx, params, true);
  if (!maps.ok()) return std::move(maps).failure();
  operands.parameters = std::move(maps).value();
  return operands;
}

// Resolves a shared-memory operand to its pointer under the common TMA rules, with uint32 as the
// only dtype passed. The leader flag is written on success only and may be null when the caller
// does not allow a leader address.
Result<Expr> shared_source(const DecodedPtx& ptx, std::string_view name, bool allow_leader, bool* leader) {
  Result<Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return std::move(operand).failure();
  // The second argument labels the operand as op name, dot, operand name, for instance ending in
  // ".src_mem".
  Result<ms::SharedPointerSource> source = ms::shared_pointer_source(
      operand.value(), ptx.op_name + "." + std::string(name), tma_shared_rules(std::vector<std::string>{"uint32"},
                                                                               allow_leader));
  if (!source.ok()) return std::move(source).failure();
  if (leader != nullptr) *leader = source.value().leader_address;
  return source.value().pointer;
}

Result<RawTmaCall> store_call(const analyze::Ctx& ctx, const DecodedPtx& ptx, std::span<const tvm::ir::Var> params) {
  Result<TensorOperands> operands = tensor_operands(ctx, ptx, params, kStoreLoadModes, false, "");
  if (!operands.ok()) return std::move(operands).failure();
  Result<Expr> source = shared_source(ptx, "src_mem", false, nullptr);
  if (!source.ok()) return std::move(source).failure();
  // Called for its checks alone; the flag it returns is not stored in the call.
  Result<bool> hinted = cache_hint(ptx);
  if (!hinted.ok()) return std::move(hinted).failure();
  return RawTmaCall(Store{std::move(operands).value(), source.value()});
}

// The multicast flag of a cluster load, checked against its CTA mask.
Result<bool> multicast_flag(const DecodedPtx& ptx) {
  // The modifier and the mask must come together. The modifier with one mask gives true and
  // neither gives false; a mask without the modifier, the modifier without a mask, or two masks is
  // refused.
  const bool multicast = !ptx.modifier_or_empty("multicast").empty();
  Result<std::vector<Expr>> masks = present_operands(ptx, "cta_mask");
  if (!masks.ok()) return std::move(masks).failure();
  if (masks.value().size() != (multicast ? 1u : 0u)) return op_failure(ptx, ".multicast modifier and cta_mask operand disagree");
  for (const Expr& mask : masks.value()) {
    Result<std::string> dtype = analyze::dtype_of(mask);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (!tables::is_integer_dtype(dtype.value())) {
      return op_failure(ptx, ".cta_mask must be integer, got " + frontend::quoted(dtype.value()));
    }
  }
  return multicast;
}

// Reads the common tensor operands, then the destination and the barrier, then the modifiers that
// must agree with them. Only the barrier may be a leader address.
Result<RawTmaCall> load_call(const analyze::Ctx& ctx, const DecodedPtx& ptx, std::span<const tvm::ir::Var> params,
                             std::string_view base) {
  Result<TensorOperands> operands = tensor_operands(ctx, ptx, params, kLoadModes, false, " im2col operands must be integer");
  if (!operands.ok()) return std::move(operands).failure();
  Result<Expr> destination = shared_source(ptx, "dst_mem", false, nullptr);
  if (!destination.ok()) return std::move(destination).failure();
  // Starts false and is filled in by shared_source, and is read only after that call has
  // succeeded.
  bool leader = false;
  Result<Expr> mbarrier = shared_source(ptx, "mbar", true, &leader);
  if (!mbarrier.ok()) return std::move(mbarrier).failure();
  Result<int64_t> group = ptx.cta_group(true, 1);
  if (!group.ok()) return std::move(group).failure();
  // The leader form of the barrier address is accepted only with a group of two; the default group
  // of 1 is refused.
  if (leader && group.value() != 2) return op_failure(ptx, " SM100 two-SM mbarrier address requires cta_group::2");
  bool multicast = false;
  // For the CTA form neither the multicast modifier nor the mask is looked at and the flag stays
  // false. Other bases, including the multicast16 and multicast32 ops, go through the check.
  if (base != kG2sCta) {
    Result<bool> flag = multicast_flag(ptx);
    if (!flag.ok()) return std::move(flag).failure();
    multicast = flag.value();
  }
  Result<bool> hinted = cache_hint(ptx);
  if (!hinted.ok()) return std::move(hinted).failure();
  Result<int64_t> report = atomic_bulk::copy_report_pattern(ptx);
  if (!report.ok()) return std::move(report).failure();
  return RawTmaCall(Load{std::move(operands).value(), destination.value(), mbarrier.value(), group.value(),
                         report.value(), multicast});
}

// Hints have no shared-memory side, so the tensor operands are all that the result keeps.
Result<RawTmaCall> hint_call(const analyze::Ctx& ctx, const DecodedPtx& ptx, std::span<const tvm::ir::Var> params,
                             std::string_view base) {
  Result<TensorOperands> operands = tensor_operands(ctx, ptx, params, kHintLoadModes, true, " im2col operand must be integer");
  if (!operands.ok()) return std::move(operands).failure();
  // Only the plain prefetch and its variants have their cache hint checked; the evict_last and
  // apply-priority bases skip this step.
  if (base == kPrefetch) {
    Result<bool> hinted = cache_hint(ptx);
    if (!hinted.ok()) return std::move(hinted).failure();
  }
  return RawTmaCall(TensorHint{std::move(operands).value()});
}

// The override operands the record does not keep, checked.
Done check_override(const DecodedPtx& ptx) {
  // The replacement address has to be an exact uint64; a pointer of dtype "handle" is refused.
  Result<Expr> address = ptx.scalar_operand("global_address");
  if (!address.ok()) return std::move(address).failure();
  Result<std::string> dtype = analyze::dtype_of(address.value());
  if (!dtype.ok()) return std::move(dtype).failure();
  if (dtype.value() != "uint64") return op_failure(ptx, " global address must be uint64");
  // load_mode gives "tile" when no mode is written, so an attribute override without an explicit
  // mode passes.
  if (!ptx.modifier_or_empty("override_attribute").empty() && load_mode(ptx) != "tile") {
    return op_failure(ptx, " attribute override requires tile mode");
  }
  // The engine takes one upper stride; a second value would be dropped.
  if (ptx.has_operand("upper_stride")) {
    // A missing operand, or one with zero or one value, passes; two values fail with "got 2".
    Result<std::vector<Expr>> upper = present_operands(ptx, "upper_stride");
    if (!upper.ok()) return std::move(upper).failure();
    if (upper.value().size() > 1) {
      return op_failure(ptx, " override upper_stride takes one value, got " + std::to_string(upper.value().size()));
    }
  }
  return done();
}

}  // namespace

// The result views either the constant table or the text passed in, so it must not be kept longer
// than that text.
std::string_view tma_base(std::string_view op) {
  const BaseRow* row = base_row(op);
  return row ? row->base : op;
}

// Stricter than tma_base: the op ending in s2g_override_address gives the s2g base, while
// s2g_im2col_no_offs_w has a row but gives none here. ptx_tma_call uses this to decide whether
// check_override applies.
std::optional<std::string_view> override_base(std::string_view op) {
  const BaseRow* row = base_row(op);
  if (row == nullptr || !row->override_form) return std::nullopt;
  return row->base;
}

bool is_im2col_hint_call(std::string_view op) { return among(kIm2colHints, op); }
// Covers the modes of loads and hints, but not the no_offs modes of stores.
bool is_load_mode(std::string_view mode) { return among(kHintLoadModes, mode); }
bool is_immediate_replace_field(std::string_view field) { return among(kImmediateReplaceFields, field); }

// Only the dtypes and the leader permission differ between callers; the other rules are fixed here
// so that the TMA handlers agree on them.
ms::SharedSourceRules tma_shared_rules(std::optional<std::vector<std::string>> dtypes, bool allow_leader) {
  return ms::SharedSourceRules{std::move(dtypes), nullptr, true, true, allow_leader};
}

// The checks common to the TMA forms decoded here: an empty result type stands for void, and a
// call without a predicate passes at once.
Done validate(const DecodedPtx& ptx) {
  if (!ptx.result_type.empty()) return op_failure(ptx, " must return void");
  if (!ptx.predicate) return done();
  Result<std::string> dtype = analyze::dtype_of(*ptx.predicate);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (dtype.value() != "bool" && !tables::is_integer_dtype(dtype.value())) {
    return op_failure(ptx, " predicate must lower to bool or integer");
  }
  return done();
}

// Turns the dim modifier into a number: "2d" becomes 2. "10d" and an empty text fail on their
// length, while "0d" and "6d" have the right shape and fail the range test.
Result<uint64_t> rank(const DecodedPtx& ptx) {
  Result<std::string> dim = ptx.modifier("dim");
  if (!dim.ok()) return std::move(dim).failure();
  const std::string& text = dim.value();
  // The length is tested first, so the two character reads after it stay within the text.
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] != 'd') {
    return op_failure(ptx, ".dim has malformed token " + frontend::quoted(text));
  }
  const int digit = text[0] - '0';
  if (digit < 1 || digit > 5) return op_failure(ptx, ".dim must be in 1d..5d, got " + frontend::quoted(text));
  return static_cast<uint64_t>(digit);
}

// A missing mode and an explicit "tile" are the same to callers, which therefore never see an
// empty mode.
std::string load_mode(const DecodedPtx& ptx) {
  std::string mode = ptx.modifier_or_empty("load_mode");
  return mode.empty() ? "tile" : mode;
}

// Reads all lanes of an operand and insists that each holds a value, so entry i of the result is
// lane i.
Result<std::vector<Expr>> present_operands(const DecodedPtx& ptx, std::string_view name) {
  Result<std::span<const decode::Lane>> lanes = ptx.operand(name);
  if (!lanes.ok()) return std::move(lanes).failure();
  std::vector<Expr> values;
  for (const decode::Lane& lane : lanes.value()) {
    // An empty lane is reported as a host ValueError and not through op_failure. Skipping it would
    // shift later values to wrong positions, for instance a y coordinate into the x slot.
    if (!lane) {
      return Failure::host("ValueError", ptx.op_name + " operand " + frontend::quoted(name) + " has a sunk lane");
    }
    values.push_back(*lane);
  }
  return values;
}

Result<std::vector<Expr>> coordinates(const DecodedPtx& ptx) {
  Result<std::vector<Expr>> coords = present_operands(ptx, "coords");
  if (!coords.ok()) return coords;
  Result<uint64_t> r = rank(ptx);
  if (!r.ok()) return std::move(r).failure();
  const std::string mode = load_mode(ptx);
  // The four-texel modes take five values whatever the rank; otherwise the count equals the rank,
  // so "3d" with "tile" needs three.
  const uint64_t expected = mode == "tile::gather4" || mode == "tile::scatter4" ? 5 : r.value();
  if (coords.value().size() != expected) {
    return op_failure(ptx, " " + mode + " expects " + std::to_string(expected) + " coordinates, got " +
                         std::to_string(coords.value().size()));
  }
  const std::string_view base = tma_base(ptx.op_name);
  // Judged on the base, so an override form follows its plain op. The apply-priority and
  // evict_last prefetch families need exactly int32, while the plain prefetch takes any integer
  // dtype.
  const bool int32_only = base == kApplyPriority || base == kPrefetchEvictLast;
  for (size_t i = 0; i < coords.value().size(); ++i) {
    Result<std::string> dtype = analyze::dtype_of(coords.value()[i]);
    if (!dtype.ok()) return std::move(dtype).failure();
    const std::string slot = ".coords[" + std::to_string(i) + "] must be ";
    if (int32_only && dtype.value() != "int32") return op_failure(ptx, slot + "int32, got " + frontend::quoted(dtype.value()));
    if (!int32_only && !tables::is_integer_dtype(dtype.value())) {
      return op_failure(ptx, slot + "integer, got " + frontend::quoted(dtype.value()));
    }
  }
  return coords;
}

// Says whether the call carries a cache policy, after checking that modifier and operand agree: a
// modifier with one uint64 policy gives true, neither gives false, and one without the other
// fails.
Result<bool> cache_hint(const DecodedPtx& ptx) {
  Result<std::string> cache = ptx.modifier("cache");
  if (!cache.ok()) return std::move(cache).failure();
  Result<std::vector<Expr>> policy = present_operands(ptx, "cache_policy");
  if (!policy.ok()) return std::move(policy).failure();
  const bool hinted = !cache.value().empty();
  if (policy.value().size() != (hinted ? 1u : 0u)) return op_failure(ptx, ".cache modifier and cache_policy operand disagree");
  for (const Expr& value : policy.value()) {
    Result<std::string> dtype = analyze::dtype_of(value);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (dtype.value() != "uint64") return op_failure(ptx, ".cache_policy must be uint64, got " + frontend::quoted(dtype.value()));
  }
  return hinted;
}

Result<Expr> cache_hint_pointer_source(const DecodedPtx& ptx, std::string_view name) {
  Result<Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return operand;
  Result<std::string> dtype = analyze::dtype_of(operand.value());
  if (!dtype.ok()) return std::move(dtype).failure();
  // An address already turned into an integer is refused, because the caller needs the pointer
  // expression itself.
  if (dtype.value() != "handle") return op_failure(ptx, "." + std::string(name) + " must retain a concrete source pointer");
  return operand;
}

// Gives the size only when it was written as a literal. The first operand named "size" decides: if
// it holds values there is no literal, and later operands are not searched.
std::optional<std::string> literal_operand(const DecodedPtx& ptx) {
  for (const decode::PtxOperand& operand : ptx.operands) {
    if (operand.name != "size") continue;
    if (operand.values.empty() && operand.literal) return operand.literal;
    return std::nullopt;
  }
  return std::nullopt;
}

// Three outcomes: the parameters the operand names, an empty list for a raw descriptor pointer
// when the caller allows one, or a failure. A caller that allows raw pointers must treat the empty
// list as that second case.
Result<Vars> tensor_map_transport(const analyze::Ctx& ctx, const DecodedPtx& ptx, std::span<const tvm::ir::Var> params,
                                  bool allow_raw) {
  Result<Vars> found = decoded_tensor_map_parameters(ctx, ptx, params);
  // Leaves on a failure as well as on a match; only an operand that was read but names no
  // parameter goes on to the raw check.
  if (!found.ok() || !found.value().empty()) return found;
  Result<Expr> operand = tensor_map_expression(ptx);
  if (!operand.ok()) return std::move(operand).failure();
  Result<std::string> dtype = analyze::dtype_of(operand.value());
  if (!dtype.ok()) return std::move(dtype).failure();
  if (allow_raw && dtype.value() == "handle") return Vars();
  // The text of the operand is needed only for the message, so it is built after the raw case has
  // returned.
  Result<std::string> text = analyze::repr_text(operand.value());
  if (!text.ok()) return std::move(text).failure();
  return op_failure(ptx, std::string(" TensorMap operand must retain typed PrimFunc parameter identity") +
                       (allow_raw ? " or a physical descriptor pointer" : "") + ", got " + text.value());
}

// Checks the call as a whole, then the override operands, then dispatches on the base op. For
// cp_reduce_async_bulk_tensor_override_global_dim_b8 check_override runs first, then the base is
// the plain reduction and store_call decodes it.
Result<RawTmaCall> ptx_tma_call(const analyze::Ctx& ctx, const DecodedPtx& ptx, std::span<const tvm::ir::Var> params) {
  if (Done ok = validate(ptx); !ok.ok()) return std::move(ok).failure();
  if (override_base(ptx.op_name)) {
    if (Done ok = check_override(ptx); !ok.ok()) return std::move(ok).failure();
  }
  const std::string_view base = tma_base(ptx.op_name);
  // A reduction is decoded as a store, since both read a shared source and write through the map.
  if (base == kS2g || base == kReduce) return store_call(ctx, ptx, params);
  // The two multicast ops have no table row, so tma_base returns their own names and they have to
  // be listed here.
  if (base == kG2sCta || base == kG2sCluster || base == "vura.ptx.cp_async_bulk_tensor_g2s_cluster_multicast16" ||
      base == "vura.ptx.cp_async_bulk_tensor_g2s_cluster_multicast32") {
    return load_call(ctx, ptx, params, base);
  }
  if (base == kPrefetch || base == kPrefetchEvictLast || base == kApplyPriority) return hint_call(ctx, ptx, params, base);
  // Reaching this line means the caller passed an op outside the tensor families, so it is
  // reported as a ValueError and not as an unsupported form.
  return Failure::host("ValueError", "raw TMA resolution received " + ptx.op_name);
}

}  // namespace frontend::emit::raw_tma
