// gemm_async: an asynchronous tcgen05 multiply-accumulate into a float32
// accumulator in tensor memory, dense or block-scaled. The arguments and
// the configuration are checked against each other and the form of A and C
// recognised (plain, weight-stationary batched, CTA2 bank-batched A); the
// operand layouts are proven, the instruction chosen and encoded, and all of
// it recorded as the facts the gemm_async emitter reads.
#include <algorithm>

#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/dtypes.h"
#include "frontend/quote.h"
#include "support/checked_int.h"

namespace frontend::analyze::tile_forms::gemm {
namespace {

using namespace parse;

// Control enters at resolve_gemm_async, and the helpers above it each turn one kind of argument
// into typed facts. Every step hands back a Result, and the first refusal ends the resolution, so
// the order of the checks decides which message a user sees. The configuration is read early,
// except cta_group, which is filled in just before recognise_form because the expected width of C
// depends on it. The geometry that recognise_form returns is then shared by the layout proofs, the
// instruction choice and the final record.
constexpr std::string_view kGemmAsyncScopes[] = {"thread", "warp", "warpgroup"};
// The keys are read in different places: mma_m and mma_n are compared only once an instruction is
// chosen, cta_group is read after the operands, and read_config takes the rest. A new key needs an
// entry here as well as code that reads it, or refuse_config_keys receives it as unknown.
constexpr std::string_view kConfigKeys[] = {"cta_group", "descI",    "is_AB_tf32", "mma_m",
                                            "mma_n",     "pred",     "smem_desc",  "weight_stationary"};
constexpr std::string_view kSmemDescModes[] = {"encode", "hoist", "recompute", "local_hoist"};

struct GemmAsyncConfig {
  // The instruction choice is told only whether this is present; the scalar itself travels on into
  // the facts.
  std::optional<TileScalar> desc_i;
  std::optional<TileScalar> pred;
  bool is_ab_tf32 = false;
  // The three states matter: an explicit false refuses a packed C in recognise_form, while none
  // lets the packed layout switch the flag on.
  std::optional<bool> weight_stationary;  // none when not configured
  // Holds the default until resolve_gemm_async overwrites it with 1 or 2, so it must not be relied
  // on straight after read_config.
  int64_t cta_group = 1;
};

// A config scalar read as an operand that must be a scalar of an accepted
// dtype.
Result<std::optional<TileScalar>> config_scalar(const Ctx& ctx, const CommonFacts& facts, std::string_view key,
                                                bool (*accepts)(std::string_view), std::string_view refusal) {
  const tvm_ffi::Any* value = facts.get(key);
  // An absent key is a success holding an empty optional, which keeps "not configured" apart from
  // a refusal.
  if (!value) return std::optional<TileScalar>();
  Result<TileOperand> read = operand(ctx.analyzer, *value, "gemm_async." + std::string(key));
  if (!read.ok()) return std::move(read).failure();
  const TileScalar* scalar = std::get_if<TileScalar>(&read.value());
  // The null test has to come first: a region operand leaves `scalar` null, and the dtype test
  // would dereference it.
  if (!scalar || !accepts(scalar->dtype)) return tile_refusal(kGemmAsyncOp, refusal);
  return std::optional<TileScalar>(*scalar);
}

bool is_uint32(std::string_view dtype) { return dtype == "uint32"; }

// Unlike descI and pred, which are kept as scalar operands, these flags must be literals, because
// their values steer the choices made during this analysis.
Result<std::optional<bool>> config_bool(const CommonFacts& facts, std::string_view key) {
  const tvm_ffi::Any* value = facts.get(key);
  if (!value) return std::optional<bool>();
  Result<bool> flag = literal_bool(*value, "gemm_async." + std::string(key));
  if (!flag.ok()) return std::move(flag).failure();
  return std::optional<bool>(flag.value());
}

Result<GemmAsyncConfig> read_config(const Ctx& ctx, const CommonFacts& facts) {
  GemmAsyncConfig config;
  Result<std::optional<TileScalar>> desc_i =
      config_scalar(ctx, facts, "descI", &is_uint32, "descI must be a uint32 scalar");
  if (!desc_i.ok()) return std::move(desc_i).failure();
  config.desc_i = std::move(desc_i).value();
  Result<std::optional<TileScalar>> pred =
      config_scalar(ctx, facts, "pred", &is_predicate_dtype, "pred must be a bool or integer scalar");
  if (!pred.ok()) return std::move(pred).failure();
  config.pred = std::move(pred).value();
  Result<std::optional<bool>> tf32 = config_bool(facts, "is_AB_tf32");
  if (!tf32.ok()) return std::move(tf32).failure();
  // Unset and false mean the same for this flag, so the optional collapses here; weight_stationary
  // below keeps it.
  config.is_ab_tf32 = tf32.value().value_or(false);
  Result<std::optional<bool>> stationary = config_bool(facts, "weight_stationary");
  if (!stationary.ok()) return std::move(stationary).failure();
  config.weight_stationary = stationary.value();
  // The mode is checked against the accepted names and goes no further: the returned config has no
  // field for it.
  if (const tvm_ffi::Any* mode = facts.get("smem_desc")) {
    Result<std::string> text = literal_string(*mode, "gemm_async.smem_desc");
    if (!text.ok()) return std::move(text).failure();
    if (!is_one_of(text.value(), kSmemDescModes)) {
      return tile_refusal(kGemmAsyncOp, "unsupported smem_desc " + frontend::quoted(text.value()));
    }
  }
  return config;
}

// An operand that is not a region is no failure here: `is_region` becomes false and the caller
// decides. This lets resolve_gemm_async read a pair of operands first and then refuse them with
// one message. `is_region` is not written when a failure is returned.
Result<TileRegion> region_argument(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call, int64_t index,
                                   std::string_view label, bool* is_region) {
  Result<tvm_ffi::Any> arg = argument(call, index);
  if (!arg.ok()) return std::move(arg).failure();
  Result<TileOperand> read = operand(ctx.analyzer, arg.value(), label);
  if (!read.ok()) return std::move(read).failure();
  const TileRegion* region = std::get_if<TileRegion>(&read.value());
  *is_region = region != nullptr;
  // The success path needs some TileRegion to return, so this one wraps an empty reference.
  // Callers must test `is_region` before they use it.
  if (!region) return TileRegion{tvm::vura::BufferVar::unchecked(tvm_ffi::ObjectRef()), {}, {}, "", ""};
  return *region;
}

Result<TileScalar> accumulate_flag(const Ctx& ctx, const tvm_ffi::Any& value) {
  TileScalar flag{"bool", value};
  // A plain bool is already the flag, wrapped above with dtype "bool"; other values go through
  // operand() to learn their dtype.
  if (value.type_index() != kTVMFFIBool) {
    Result<TileOperand> read = operand(ctx.analyzer, value, "gemm_async.accum");
    if (!read.ok()) return std::move(read).failure();
    const TileScalar* scalar = std::get_if<TileScalar>(&read.value());
    if (!scalar) return tile_refusal(kGemmAsyncOp, "accum must be a bool or integer scalar");
    flag = *scalar;
  }
  // The bool shortcut passes this trivially; it is here for scalars such as a float32 one, which
  // operand() may accept but a flag cannot be.
  if (!is_predicate_dtype(flag.dtype)) return tile_refusal(kGemmAsyncOp, "accum must be a bool or integer scalar");
  return flag;
}

std::string shapes_text(const std::vector<int64_t>& c, const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  return "C=" + int_list(c) + ", A=" + int_list(a) + ", B=" + int_list(b);
}

// B's (K, N) as stored.
std::pair<int64_t, int64_t> b_kn(const std::vector<int64_t>& b, bool trans_b) {
  // Untransposed B is stored as (N, K): [256, 32] gives K=32 and N=256, and with trans_b the same
  // K and N come from [32, 256]. The caller must have checked that B has rank 2.
  return trans_b ? std::pair{b[0], b[1]} : std::pair{b[1], b[0]};
}

// N columns times `copies`: the accumulator's width, on the user's extents.
Result<int64_t> accumulator_width(int64_t n, int64_t copies) {
  try {
    // The checked product throws instead of wrapping, for example at 2^62 columns times 2, and the
    // handler turns that into an ordinary refusal.
    return support::checked::mul(n, copies);
  } catch (const support::checked::IntegerOverflow&) {
    return tile_refusal(kGemmAsyncOp, "tile extents exceed the signed 64-bit range");
  }
}

// The form of A and C and the shape the instruction must tile, with B's K.
struct Form {
  GemmAsyncGeometry geometry;
  // Kept apart from geometry.k, which comes from A, so that resolve_gemm_async can compare the
  // two.
  int64_t b_k = 0;
};

// The forms are tried from the most specific to the plain one, told apart by the rank of C, the
// leading 2 of A and cta_group. Extents of A give M and K, and B gives N and its own K. The K
// values are not compared here, and M is limited only in the batched form; the caller checks both
// afterwards.
Result<Form> recognise_form(const TileRegion& c, const TileRegion& a, const TileRegion& b,
                            const GemmAsyncConfig& config, bool trans_a, bool trans_b) {
  const std::vector<int64_t> cs = c.logical_shape(), as = a.logical_shape(), bs = b.logical_shape();
  Form form;
  GemmAsyncGeometry& g = form.geometry;
  g.cta_group = config.cta_group;
  // An unset flag starts as false; the batched form and a packed C can still raise it to true.
  g.weight_stationary = config.weight_stationary.value_or(false);
  // B's rank is part of the test because both batched branches pass its shape to b_kn, which reads
  // two extents.
  const bool batched_a = as.size() == 3 && as[0] == 2 && bs.size() == 2;
  if (cs.size() == 3 && cs[0] == 2 && batched_a) {
    if (config.cta_group != 1 || a.scope != "tmem" || trans_a) {
      return tile_refusal(kGemmAsyncOp, "the batched [2,M,*] form requires cta_group=1, TMEM A, and transA=False");
    }
    g.a_mapping = &kWsBatchedAMapping;
    g.m = as[1];
    g.k = as[2];
    std::tie(form.b_k, g.n) = b_kn(bs, trans_b);
    if (g.m != 64) return tile_refusal(kGemmAsyncOp, "batched weight-stationary M must be 64, got " + std::to_string(g.m));
    // Parity is tested first because N/2 truncates: N=257 would otherwise accept a C of [2, 64,
    // 128]. With B=[256, 32] and no transpose, N is 256 and C must be [2, 64, 128].
    if (g.n % 2 != 0 || cs != std::vector<int64_t>{2, 64, g.n / 2}) {
      return tile_refusal(kGemmAsyncOp, "batched weight-stationary C must be [2,M,N/2], got " + shapes_text(cs, as, bs));
    }
    g.weight_stationary = true;
    // The total is the full N although C's last extent is N/2, since its leading 2 holds the other
    // half.
    g.n_total = g.n;
    return form;
  }
  if (cs.size() == 2 && config.cta_group == 2 && batched_a) {
    if (a.scope != "tmem" || trans_a) {
      return tile_refusal(kGemmAsyncOp, "the CTA2 bank-batched A form requires TMEM A and transA=False");
    }
    g.a_mapping = &kCta2BankedAMapping;
    g.m = as[1];
    g.k = as[2];
    std::tie(form.b_k, g.n) = b_kn(bs, trans_b);
    // With A=[2, 128, 32] and untransposed B=[256, 32], C must be [128, 512]: n stays 256 while
    // n_total becomes 512.
    Result<int64_t> width = accumulator_width(g.n, 2);
    if (!width.ok()) return std::move(width).failure();
    if (cs != std::vector<int64_t>{g.m, width.value()}) {
      return tile_refusal(kGemmAsyncOp, "CTA2 bank-batched A requires C=[M,2N], got " + shapes_text(cs, as, bs));
    }
    g.n_total = width.value();
    return form;
  }
  // Whatever matched neither batched form must be plain; the indexing below relies on all three
  // ranks being 2.
  if (cs.size() != 2 || as.size() != 2 || bs.size() != 2) {
    return tile_refusal(kGemmAsyncOp, "C, A, and B must be logical rank-2 regions, except for the supported "
                             "weight-stationary [2,M,*] fold");
  }
  // A stored as [32, 128] with trans_a yields M=128 and K=32.
  g.m = trans_a ? as[1] : as[0];
  g.k = trans_a ? as[0] : as[1];
  std::tie(form.b_k, g.n) = b_kn(bs, trans_b);
  Result<int64_t> accumulator = accumulator_width(g.n, config.cta_group);
  if (!accumulator.ok()) return std::move(accumulator).failure();
  const int64_t width = accumulator.value();
  const std::vector<int64_t> expected = {g.m, width};
  if (cs != expected) {
    return tile_refusal(kGemmAsyncOp, "C shape " + int_list(cs) + " does not match " + int_list(expected) +
                                 " for cta_group=" + std::to_string(config.cta_group));
  }
  // The packed layout implies weight-stationary, which the caller refuses for cta_group=2, so C is
  // probed for it only when cta_group is 1.
  if (config.cta_group == 1) {
    Result<bool> packed = tcgen_layout::matches_ws_packed_tmem_layout(c, g.m, g.n);
    if (!packed.ok()) return std::move(packed).failure();
    if (packed.value()) {
      // Comparing with an optional holding false matches only an explicit false. Writing
      // `!config.weight_stationary` would instead test for an absent setting.
      if (config.weight_stationary == std::optional<bool>(false)) {
        return tile_refusal(kGemmAsyncOp, "packed Layout-E C implies weight_stationary=True, but the config explicitly "
                                 "disables it");
      }
      g.weight_stationary = true;
    }
  }
  g.n_total = width;
  return form;
}

}  // namespace

bool is_predicate_dtype(std::string_view dtype) {
  if (dtype == "bool") return true;
  const std::vector<std::string>& ints = dtypes::integer_dtypes();
  // The binary search relies on integer_dtypes() being sorted; std::less<> compares its strings
  // with the string_view without building a temporary string.
  return std::binary_search(ints.begin(), ints.end(), dtype, std::less<>());
}

// The argument order is C, A, B, then SFA and SFB in the block-scaled call only, then transA,
// transB and accum. The literals, shapes and scopes are settled before the layout proofs, which
// need a complete geometry.
Result<ParsedTileCall> resolve_gemm_async(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call) {
  const int64_t count = call->args.size();
  if (count != 6 && count != 8) {
    return tile_refusal(kGemmAsyncOp, "expected 6 dense or 8 block-scaled args, got " + std::to_string(count));
  }
  const bool block_scaled = count == 8;
  Result<CommonFacts> common = check_common(call, kGemmAsyncOp, kGemmAsyncScopes);
  if (!common.ok()) return std::move(common).failure();
  const CommonFacts& facts = common.value();
  // kGemmAsyncScopes also lists warpgroup, so this narrower test is what keeps that scope out.
  if (facts.scope != "warp" && facts.scope != "thread") {
    return tile_refusal(kGemmAsyncOp, "requires thread or warp scope, got " + facts.scope);
  }
  if (facts.dispatch && *facts.dispatch != "tcgen05") {
    return tile_refusal(kGemmAsyncOp, "unknown dispatch " + frontend::quoted(*facts.dispatch));
  }
  if (auto failure = refuse_config_keys(kGemmAsyncOp, facts.unknown_keys(kConfigKeys))) return *std::move(failure);
  Result<GemmAsyncConfig> config = read_config(ctx, facts);
  if (!config.ok()) return std::move(config).failure();

  Result<tvm_ffi::Any> c_arg = argument(call, 0);
  if (!c_arg.ok()) return std::move(c_arg).failure();
  Result<TileRegion> c = destination(ctx.analyzer, c_arg.value(), kGemmAsyncOp);
  if (!c.ok()) return std::move(c).failure();
  bool a_is_region = false, b_is_region = false;
  Result<TileRegion> a = region_argument(ctx, call, 1, "gemm_async.A", &a_is_region);
  if (!a.ok()) return std::move(a).failure();
  Result<TileRegion> b = region_argument(ctx, call, 2, "gemm_async.B", &b_is_region);
  if (!b.ok()) return std::move(b).failure();
  if (!a_is_region || !b_is_region) return tile_refusal(kGemmAsyncOp, "A and B must be buffer regions");
  if (c.value().dtype != "float32" || c.value().scope != "tmem") return tile_refusal(kGemmAsyncOp, "C must be float32 TMEM");
  if (a.value().dtype != b.value().dtype) {
    return tile_refusal(kGemmAsyncOp, "A/B dtype mismatch " + a.value().dtype + " != " + b.value().dtype);
  }
  // B must be in shared memory, whereas A may be in either place; the batched forms later narrow A
  // to tmem.
  if (b.value().scope != "shared" || (a.value().scope != "shared" && a.value().scope != "tmem")) {
    return tile_refusal(kGemmAsyncOp, "expected A in SMEM/TMEM and B in SMEM, got " + a.value().scope + "/" +
                                 b.value().scope);
  }
  std::optional<GemmAsyncScaleFactors> scales;
  if (block_scaled) {
    bool sfa_is_region = false, sfb_is_region = false;
    Result<TileRegion> sfa = region_argument(ctx, call, 3, "gemm_async.SFA", &sfa_is_region);
    if (!sfa.ok()) return std::move(sfa).failure();
    Result<TileRegion> sfb = region_argument(ctx, call, 4, "gemm_async.SFB", &sfb_is_region);
    if (!sfb.ok()) return std::move(sfb).failure();
    if (!sfa_is_region || !sfb_is_region) return tile_refusal(kGemmAsyncOp, "scale factors must be buffer regions");
    // The last member, `numbers`, stays empty until the instruction is chosen, because the choice
    // yields it.
    scales = GemmAsyncScaleFactors{std::move(sfa).value(), std::move(sfb).value(), {}};
  }
  // The two scale factors push the flags back: transA and transB sit at 3 and 4 of six arguments,
  // or at 5 and 6 of eight, which leaves accum last in both cases.
  const int64_t flags_at = block_scaled ? 5 : 3;
  bool transposed[2] = {false, false};
  for (int64_t i = 0; i < 2; ++i) {
    Result<tvm_ffi::Any> arg = argument(call, flags_at + i);
    if (!arg.ok()) return std::move(arg).failure();
    Result<bool> flag = literal_bool(arg.value(), i == 0 ? "gemm_async.transA" : "gemm_async.transB");
    if (!flag.ok()) return std::move(flag).failure();
    transposed[i] = flag.value();
  }
  const bool trans_a = transposed[0], trans_b = transposed[1];
  Result<tvm_ffi::Any> accum_arg = argument(call, count - 1);
  if (!accum_arg.ok()) return std::move(accum_arg).failure();
  Result<TileScalar> accumulate = accumulate_flag(ctx, accum_arg.value());
  if (!accumulate.ok()) return std::move(accumulate).failure();
  if (const tvm_ffi::Any* value = facts.get("cta_group")) {
    Result<int64_t> cta_group = literal_int(*value, "gemm_async.cta_group");
    if (!cta_group.ok()) return std::move(cta_group).failure();
    if (cta_group.value() != 1 && cta_group.value() != 2) {
      return tile_refusal(kGemmAsyncOp, "cta_group must be 1 or 2, got " + std::to_string(cta_group.value()));
    }
    // This must happen before recognise_form, which would otherwise size C for a single CTA.
    config.value().cta_group = cta_group.value();
  }

  Result<Form> form = recognise_form(c.value(), a.value(), b.value(), config.value(), trans_a, trans_b);
  if (!form.ok()) return std::move(form).failure();
  const GemmAsyncGeometry& geometry = form.value().geometry;
  // A=[128, 32] with untransposed B=[256, 64] is refused here, as 32 != 64.
  if (geometry.k != form.value().b_k) {
    return tile_refusal(kGemmAsyncOp, "K mismatch " + std::to_string(geometry.k) + " != " + std::to_string(form.value().b_k));
  }
  // With cta_group=2 the flag can be true only because the config asked for it: both paths that
  // infer it require cta_group=1.
  if (geometry.weight_stationary && geometry.cta_group == 2) {
    return tile_refusal(kGemmAsyncOp, "tcgen05.mma.ws requires cta_group=1");
  }
  if (geometry.m != 64 && geometry.m != 128) {
    return tile_refusal(kGemmAsyncOp, "typed TCGEN ABI supports M=64 or M=128, got " + std::to_string(geometry.m));
  }
  // The batched forms have already refused this; the test covers a plain rank-2 A in tmem.
  if (a.value().scope == "tmem" && trans_a) return tile_refusal(kGemmAsyncOp, "transA must be False when A resides in TMEM");

  // The scale-factor pointers point into `scales`, so it must not be moved or reset until the
  // instruction has been chosen. A null pointer marks the dense call.
  const GemmAsyncOperands operands{c.value(), a.value(), b.value(), scales ? &scales->sfa : nullptr,
                                   scales ? &scales->sfb : nullptr, trans_a, trans_b};
  if (auto failure = prove_gemm_async_operand_layouts(ctx, operands, geometry)) return *std::move(failure);
  // This follows the layout proof, so a batched A with scale factors and a bad layout reports the
  // layout first.
  if (geometry.a_mapping != &kPlainAMapping && scales) {
    return tile_refusal(kGemmAsyncOp, "batched TMEM-A block scaling is unsupported");
  }
  Result<GemmAsyncInstruction> instruction = GemmAsyncInstruction{};
  if (scales) {
    if (config.value().is_ab_tf32) return tile_refusal(kGemmAsyncOp, "is_AB_tf32 is incompatible with block scaling");
    instruction = block_scaled_gemm_async_instruction(ctx, config.value().desc_i.has_value(), operands, geometry);
  } else {
    instruction = dense_gemm_async_instruction(config.value().is_ab_tf32, operands, geometry);
  }
  if (!instruction.ok()) return std::move(instruction).failure();
  const GemmAsyncInstruction& chosen = instruction.value();
  // mma_m and mma_n never steer the choice; they only assert it. If the operands lead to
  // mma_m=128, a configured 64 is refused and a missing key is skipped.
  for (const auto& [key, selected] : {std::pair<std::string_view, int64_t>{"mma_m", chosen.mma_m}, {"mma_n", chosen.mma_n}}) {
    const tvm_ffi::Any* value = facts.get(key);
    if (!value) continue;
    Result<int64_t> configured = literal_int(*value, "gemm_async." + std::string(key));
    if (!configured.ok()) return std::move(configured).failure();
    if (configured.value() != selected) {
      return tile_refusal(kGemmAsyncOp, std::string(key) + "=" + std::to_string(configured.value()) +
                                   " disagrees with the descriptor geometry inferred from the operands (" +
                                   std::to_string(selected) + ")");
    }
  }

  // The numbers must be stored before `scales` is moved into the result two lines below.
  if (scales) scales->numbers = chosen.scale_numbers;
  GemmAsyncFacts result{a.value(), b.value(), std::move(accumulate).value()};
  result.scale_factors = std::move(scales);
  result.desc_i = config.value().desc_i;
  result.pred = config.value().pred;
  result.a_mapping = geometry.a_mapping;
  result.mma_m = chosen.mma_m;
  result.mma_n = chosen.mma_n;
  result.mma_k = chosen.mma_k;
  result.instr_desc = chosen.instr_desc;
  result.cta_group = geometry.cta_group;
  result.m = geometry.m;
  // n_total is the accumulator's whole width and n is B's own column count; they differ when
  // cta_group is 2, as in 512 against 256.
  result.n_total = geometry.n_total;
  result.n = geometry.n;
  result.k = geometry.k;
  result.is_ab_tf32 = config.value().is_ab_tf32;
  result.trans_a = trans_a;
  result.trans_b = trans_b;
  result.weight_stationary = geometry.weight_stationary;
  // The operand list is taken while `result` is still intact, since the next statement moves it
  // into the parsed call. C is not among the facts' constructor arguments and is handed over
  // separately as the destination.
  std::vector<TileOperand> call_operands = result.operands();
  return ParsedTileCall(TileOpKind::kGemmAsync, facts.scope, std::move(c).value(), std::move(call_operands), {})
      .with_gemm_async(std::move(result));
}

}  // namespace frontend::analyze::tile_forms::gemm
