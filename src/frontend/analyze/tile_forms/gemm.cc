// The warp MMA gemm: an mma.sync.m16n8k16 or m16n8k8 multiply of float16 or
// bfloat16 register fragments into float32 accumulators. Each operand's
// register layout is proven to be the instruction's fixed fragment layout
// (gemm_fragments.cc), so the emitter may treat every buffer as an array of
// instruction fragments.
#include "frontend/analyze/tile_forms/gemm.h"

#include <algorithm>

#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/quote.h"

namespace frontend::analyze::tile_forms::gemm {
namespace {

using namespace parse;

constexpr std::string_view kOp = "gemm";
constexpr std::string_view kGemmScopes[] = {"thread", "warp", "warpgroup", "cta"};
// Narrower than kGemmScopes by "thread": that scope passes check_common and is then refused with a
// message that names the scopes the instruction needs.
constexpr std::string_view kMmaScopes[] = {"warp", "warpgroup", "cta"};
// Tried in this order, so 16 wins whenever its proof holds. K=32 tries 16 and then 8, K=24 only 8,
// and K=12 neither.
constexpr int64_t kKSteps[] = {16, 8};

std::string shape_list(const std::vector<std::vector<int64_t>>& shapes) {
  std::string text = "[";
  for (size_t i = 0; i < shapes.size(); ++i) text += (i > 0 ? ", " : "") + int_list(shapes[i]);
  return text + "]";
}

}  // namespace

Result<ParsedTileCall> resolve_gemm(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call) {
  // The eight arguments are D, A, B, C, transpose_A, transpose_B, alpha and beta, in that order.
  if (auto failure = require_arg_count(kOp, call, 8)) return *std::move(failure);
  Result<CommonFacts> common = check_common(call, kOp, kGemmScopes);
  if (!common.ok()) return std::move(common).failure();
  const CommonFacts& facts = common.value();
  if (!is_one_of(facts.scope, kMmaScopes)) {
    return tile_refusal(kOp, "requires warp, warpgroup, or CTA scope, got " + facts.scope);
  }
  // The dispatch is optional; when given, it must be exactly this text, in which the star is a
  // literal character and not a pattern.
  if (facts.dispatch && *facts.dispatch != "mma.m16n8k*") {
    return tile_refusal(kOp, "unknown dispatch " + frontend::quoted(*facts.dispatch));
  }
  // No list of accepted keys is passed, unlike in the elementwise forms: whatever keys() reports
  // is refused.
  if (auto failure = refuse_config_keys(kOp, facts.keys())) return *std::move(failure);

  std::vector<tvm_ffi::Any> args;
  for (int64_t i = 0; i < 8; ++i) {
    Result<tvm_ffi::Any> arg = argument(call, i);
    if (!arg.ok()) return std::move(arg).failure();
    args.push_back(std::move(arg).value());
  }
  Result<TileRegion> d = destination(ctx.analyzer, args[0], kOp);
  if (!d.ok()) return std::move(d).failure();
  std::vector<TileOperand> sources;
  for (int64_t i = 1; i <= 3; ++i) {
    // Indexes the literal to name the operand: i=1 gives "gemm.A", i=3 gives "gemm.C".
    Result<TileOperand> source = operand(ctx.analyzer, args[i], std::string("gemm.") + "ABC"[i - 1]);
    if (!source.ok()) return std::move(source).failure();
    sources.push_back(std::move(source).value());
  }
  // Has to come before the std::get calls below, which throw on a scalar.
  if (!std::all_of(sources.begin(), sources.end(),
                   [](const TileOperand& o) { return std::holds_alternative<TileRegion>(o); })) {
    return tile_refusal(kOp, "A, B, and C must be buffer regions");
  }
  // These references point into `sources`, so the vector must stay unchanged until the parsed call
  // is built.
  const TileRegion& a = std::get<TileRegion>(sources[0]);
  const TileRegion& b = std::get<TileRegion>(sources[1]);
  const TileRegion& c = std::get<TileRegion>(sources[2]);
  const TileRegion* all[] = {&d.value(), &a, &b, &c};
  if (!std::all_of(std::begin(all), std::end(all), [](const TileRegion* r) { return r->scope == "local"; })) {
    return tile_refusal(kOp, "mma.m16n8k* requires local D, A, B, and C");
  }
  const std::vector<std::string> dtypes = {d.value().dtype, a.dtype, b.dtype, c.dtype};
  // The indices follow the D, A, B, C order of `dtypes`: accumulators at 0 and 3, factors at 1 and
  // 2.
  const bool typed = dtypes[0] == "float32" && dtypes[3] == "float32" && dtypes[1] == dtypes[2] &&
                     (dtypes[1] == "float16" || dtypes[1] == "bfloat16");
  if (!typed) {
    return tile_refusal(kOp, "mma.m16n8k* requires matching float16 or bfloat16 A/B with float32 C/D, got D/A/B/C=" +
                                 quoted_list(dtypes));
  }
  Result<bool> trans_a = literal_bool(args[4], "gemm.transpose_A");
  if (!trans_a.ok()) return std::move(trans_a).failure();
  Result<bool> trans_b = literal_bool(args[5], "gemm.transpose_B");
  if (!trans_b.ok()) return std::move(trans_b).failure();
  Result<double> alpha = literal_float(args[6], "gemm.alpha");
  if (!alpha.ok()) return std::move(alpha).failure();
  Result<double> beta = literal_float(args[7], "gemm.beta");
  if (!beta.ok()) return std::move(beta).failure();
  // The comparison is exact, with no tolerance, and a NaN is refused as well.
  if (alpha.value() != 1.0) return tile_refusal(kOp, "mma.m16n8k* requires alpha=1, got " + float_text(alpha.value()));
  // Limiting beta to 0 and 1 also makes its later cast to an integer attribute lossless.
  if (beta.value() != 0.0 && beta.value() != 1.0) {
    return tile_refusal(kOp, "mma.m16n8k* requires beta in {0, 1}, got " + float_text(beta.value()));
  }

  const std::vector<std::vector<int64_t>> shapes = {d.value().logical_shape(), a.logical_shape(), b.logical_shape(),
                                                    c.logical_shape()};
  // The shape arithmetic below reads elements 0 and 1 of each shape, so rank 2 must be settled
  // first.
  if (!std::all_of(shapes.begin(), shapes.end(), [](const std::vector<int64_t>& s) { return s.size() == 2; })) {
    return tile_refusal(kOp, "mma.m16n8k* requires rank-2 D/A/B/C regions, got " + shape_list(shapes));
  }
  const std::vector<int64_t>& d_shape = shapes[0];
  const std::vector<int64_t>& a_shape = shapes[1];
  const std::vector<int64_t>& b_shape = shapes[2];
  const std::vector<int64_t>& c_shape = shapes[3];
  // Reads M, K and N as they are after transposition. An A stored as 16 x 32 with transpose_A set
  // gives M=32 and K=16, so B must then have an inner extent of 16.
  const int64_t m = trans_a.value() ? a_shape[1] : a_shape[0];
  const int64_t k = trans_a.value() ? a_shape[0] : a_shape[1];
  const int64_t b_inner = trans_b.value() ? b_shape[1] : b_shape[0];
  const int64_t n = trans_b.value() ? b_shape[0] : b_shape[1];
  const std::vector<int64_t> mn = {m, n};
  // A and B fix M, K and N; D and C are then compared with M x N separately, because they may be
  // different regions.
  if (b_inner != k || d_shape != mn || c_shape != mn) {
    auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    return tile_refusal(kOp, "inconsistent logical matrix shapes after transpose normalization: D=" +
                                 int_list(d_shape) + ", A=" + int_list(a_shape) + ", B=" + int_list(b_shape) +
                                 ", C=" + int_list(c_shape) + ", transpose_A=" + flag(trans_a.value()) +
                                 ", transpose_B=" + flag(trans_b.value()));
  }
  // One instruction yields a 16 x 8 tile, so M=32, N=24 divides into whole tiles while M=24 does
  // not. K is not tested here, since its divisor depends on the k-step tried below.
  if (m % 16 != 0 || n % 8 != 0) {
    return tile_refusal(kOp, "mma.m16n8k* requires M divisible by 16 and N divisible by 8, got M=" +
                                 std::to_string(m) + ", N=" + std::to_string(n));
  }

  struct RoleCheck {
    std::string_view role;
    const TileRegion* region;
    int64_t rows, cols;
  };
  // Extents are given after transposition; a transposed operand has the same number of elements,
  // so its size in bytes does not change.
  const RoleCheck checks[] = {{"D", &d.value(), m, n}, {"A", &a, m, k}, {"B", &b, k, n}, {"C", &c, m, n}};
  // The fragment proofs may visit every element; mma.sync operands live in
  // the registers of one warp.
  for (const RoleCheck& check : checks) {
    const std::vector<int64_t> extents = {check.rows, check.cols};
    // Has three outcomes: a failure is passed on, a message becomes a refusal, and an empty
    // optional means the fragment fits. A 16 x 16 float16 A, for example, counts 512 bytes.
    Result<std::optional<std::string>> refused = limits::bytes_over_limit(
        std::string(check.role) + " fragment of " + int_list(extents) + " " + check.region->dtype + " elements", extents,
        check.region->dtype, limits::kWarpRegisters);
    if (!refused.ok()) return std::move(refused).failure();
    if (refused.value()) return tile_refusal(kOp, *refused.value());
  }
  // Rows and columns are the logical ones, and the flag tells the proof that A or B is stored the
  // other way round. D and C have no transpose argument, so theirs is always false.
  const std::vector<FragmentOperand> operands = {
      {"D", &d.value(), m, n, false},
      {"A", &a, m, k, trans_a.value()},
      {"B", &b, k, n, trans_b.value()},
      {"C", &c, m, n, false},
  };
  std::optional<int64_t> chosen;
  std::optional<std::string> first_rejection;
  for (int64_t kstep : kKSteps) {
    // A k-step that does not divide K is skipped without being recorded as a rejection.
    if (k % kstep != 0) continue;
    // A failure ends the whole search, even if a smaller k-step is left to try; only a rejection
    // message moves on to the next one.
    Result<std::optional<std::string>> rejected = prove_fragment_layouts(ctx, operands, kstep);
    if (!rejected.ok()) return std::move(rejected).failure();
    if (!rejected.value()) {
      chosen = kstep;
      break;
    }
    // Keeps the reason for the largest k-step that was tried: if K=32 fails with both 16 and 8,
    // the message explains the failure with 16.
    if (!first_rejection) first_rejection = *std::move(rejected).value();
  }
  // Reached with no recorded rejection when neither k-step divides K, as with K=12; the message
  // then gives only the extents and dtypes.
  if (!chosen) {
    std::string message = "no mma.sync.m16n8k{16,8} instruction matches M=" + std::to_string(m) +
                          ", N=" + std::to_string(n) + ", K=" + std::to_string(k) +
                          ", D/A/B/C=" + quoted_list(dtypes);
    if (first_rejection) message += "; first rejected candidate: " + *first_rejection;
    return tile_refusal(kOp, message);
  }
  // Copied out beforehand because `a` refers into `sources`, which is moved from in the same
  // expression that builds the attributes, with no guaranteed order between the two.
  std::string input_dtype = a.dtype;
  // `k` is the full inner extent and `mma_k` the step whose layouts were proven, so K=32 can be
  // recorded with an mma_k of 16. The scope is copied, as `facts` is a const reference.
  return ParsedTileCall(TileOpKind::kGemm, facts.scope, std::move(d).value(), std::move(sources),
                        {{"m", m},
                         {"n", n},
                         {"k", k},
                         {"mma_k", *chosen},
                         {"input_dtype", std::move(input_dtype)},
                         {"trans_a", trans_a.value()},
                         {"trans_b", trans_b.value()},
                         {"beta", static_cast<int64_t>(beta.value())}});
}

}  // namespace frontend::analyze::tile_forms::gemm
