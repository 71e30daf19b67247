// The warp MMA gemm: an mma.sync.m16n8k16 or m16n8k8 multiply of float16 or
// bfloat16 register fragments into float32 accumulators. Each operand's
// register layout is proven to be the instruction's fixed fragment layout
// element by element, so the emitter may treat every buffer as an array of
// instruction fragments.
#include "frontend/analyze/tile_forms/gemm.h"

#include <algorithm>
#include <map>

#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/coordinates.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/quote.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze::tile_forms::gemm {
namespace {

using namespace parse;
using coordinates::Val;

constexpr std::string_view kOp = "gemm";
constexpr std::string_view kGemmScopes[] = {"thread", "warp", "warpgroup", "cta"};
constexpr std::string_view kMmaScopes[] = {"warp", "warpgroup", "cta"};
constexpr int64_t kKSteps[] = {16, 8};

// Where the fixed fragment ABI puts one element of a role's matrix.
struct FragmentSlot {
  int64_t lane;
  int64_t slot;
  int64_t tile_row;
  int64_t tile_col;
};
using FragmentAbi = FragmentSlot (*)(int64_t r, int64_t c, int64_t kstep);

FragmentSlot accumulator_slot(int64_t r, int64_t c, int64_t) {
  return {(r % 8) * 4 + (c % 8) / 2, c % 2 + 2 * ((r % 16) / 8), r / 16, c / 8};
}
FragmentSlot a_slot(int64_t r, int64_t c, int64_t kstep) {
  return {(r % 8) * 4 + (c % 8) / 2, c % 2 + 2 * ((r % 16) / 8) + 4 * ((c % kstep) / 8), r / 16, c / kstep};
}
FragmentSlot b_slot(int64_t r, int64_t c, int64_t kstep) {
  return {(c % 8) * 4 + (r % 8) / 2, r % 2 + 2 * ((r % kstep) / 8), r / kstep, c / 8};
}

// Per role: its ABI and its registers per lane, S = kstep / divisor (C and
// D: always 4).
struct RoleRow {
  std::string_view role;
  FragmentAbi abi;
  int64_t kstep_divisor;  // 0: a fixed 4 registers
};
constexpr RoleRow kRoles[] = {
    {"D", &accumulator_slot, 0},
    {"C", &accumulator_slot, 0},
    {"A", &a_slot, 2},
    {"B", &b_slot, 4},
};

std::string mma_name(int64_t kstep) { return "mma.sync.m16n8k" + std::to_string(kstep); }

std::string shape_list(const std::vector<std::vector<int64_t>>& shapes) {
  std::string text = "[";
  for (size_t i = 0; i < shapes.size(); ++i) text += (i > 0 ? ", " : "") + int_list(shapes[i]);
  return text + "]";
}

// The literal value of an expression, none for anything else.
Result<std::optional<int64_t>> literal_value(const tvm::ir::PrimExpr& expr) {
  if (expr.type_index() != tvm::ir::type_index(tvm::ir::Kind::IntImm)) return std::optional<int64_t>();
  return catch_host([&] { return std::optional<int64_t>(tvm_compat::int_value(tvm::ir::IntImm::unchecked(expr))); });
}

struct TileBase {
  int64_t tile_row;
  int64_t tile_col;
  tvm::ir::PrimExpr base;
  std::optional<int64_t> literal;
};

// Whether [lo, lo + S) lies wholly below `hi`, by the analyzer unless both
// bases are literals.
Result<bool> proves_below(const tvm::analysis::Analyzer& analyzer, const TileBase& lo, const TileBase& hi,
                          int64_t registers) {
  if (lo.literal && hi.literal) return *lo.literal + registers <= *hi.literal;
  Result<tvm::ir::PrimExpr> end = op_binary("_OpAdd", tvm_ffi::Any(lo.base), tvm_ffi::Any(registers));
  if (!end.ok()) return std::move(end).failure();
  Result<tvm::ir::PrimExpr> below = op_binary("_OpLE", tvm_ffi::Any(end.value()), tvm_ffi::Any(hi.base));
  if (!below.ok()) return std::move(below).failure();
  return catch_host([&] { return analyzer.can_prove(below.value()); });
}

// Literal bases that, sorted, lie at least S apart cannot alias; this
// settles the usual case without comparing every pair.
bool literal_bases_disjoint(const std::vector<TileBase>& bases, int64_t registers) {
  std::vector<int64_t> values;
  for (const TileBase& base : bases) {
    if (!base.literal) return false;
    values.push_back(*base.literal);
  }
  std::sort(values.begin(), values.end());
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] - values[i - 1] < registers) return false;
  }
  return true;
}

std::optional<Failure> check_aliasing(const tvm::analysis::Analyzer& analyzer, std::string_view role,
                                      const std::vector<TileBase>& bases, int64_t registers, int64_t kstep) {
  if (literal_bases_disjoint(bases, registers)) return std::nullopt;
  for (size_t i = 0; i < bases.size(); ++i) {
    for (size_t j = i + 1; j < bases.size(); ++j) {
      Result<bool> before = proves_below(analyzer, bases[i], bases[j], registers);
      if (!before.ok()) return std::move(before).failure();
      if (before.value()) continue;
      Result<bool> after = proves_below(analyzer, bases[j], bases[i], registers);
      if (!after.ok()) return std::move(after).failure();
      if (after.value()) continue;
      auto tile = [](const TileBase& b) {
        return "(" + std::to_string(b.tile_row) + ", " + std::to_string(b.tile_col) + ")";
      };
      return tile_refusal(kOp, std::string(role) + " instruction tiles " + tile(bases[i]) + " and " +
                                   tile(bases[j]) + " may alias the same physical registers for " +
                                   mma_name(kstep));
    }
  }
  return std::nullopt;
}

// The canonical tile layout of the region's buffer; the host's own
// ValueErrors for a buffer without one.
Result<tvm::vura::TileLayout> fragment_tile_layout(const TileRegion& region) {
  const tvm_ffi::ObjectRef& layout = region.buffer.ty_in_place().layout;
  if (!layout) return Failure::host("ValueError", "'NoneType' object has no attribute 'canonicalize'");
  Result<tvm::vura::Layout> canonical =
      catch_host([&] { return tvm::vura::Layout::unchecked(layout).canonicalize(); });
  if (!canonical.ok()) return std::move(canonical).failure();
  if (canonical.value().type_index() != tvm::ir::type_index(tvm::ir::Kind::TileLayout)) {
    return Failure::host("ValueError", "'ComposeLayout' object has no attribute 'replica'");
  }
  return tvm::vura::TileLayout::unchecked(canonical.value());
}

std::string at_logical(int64_t r, int64_t c) {
  return " ABI at logical (" + std::to_string(r) + ", " + std::to_string(c) + "): ";
}

}  // namespace

std::optional<Failure> validate_m16n8_fragment_layout(const TileRegion& region, std::string_view role, int64_t rows,
                                                      int64_t cols, int64_t kstep, bool transposed) {
  const RoleRow* row = std::find_if(std::begin(kRoles), std::end(kRoles),
                                    [&](const RoleRow& r) { return r.role == role; });
  if (row == std::end(kRoles)) {
    return Failure::host("RuntimeError", "internal error: entered unreachable code: unknown m16n8 fragment role " +
                                             std::string(role));
  }
  const int64_t registers = row->kstep_divisor == 0 ? 4 : kstep / row->kstep_divisor;
  const std::string mma = mma_name(kstep);
  const std::string prefix = std::string(role) + " fragment layout ";
  Result<tvm::analysis::Analyzer> made = catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!made.ok()) return std::move(made).failure();
  const tvm::analysis::Analyzer& analyzer = made.value();

  Result<tvm::vura::TileLayout> layout = fragment_tile_layout(region);
  if (!layout.ok()) return std::move(layout).failure();
  Result<bool> replicated = catch_host([&] { return layout.value().replica().size() > 0; });
  if (!replicated.ok()) return std::move(replicated).failure();
  if (replicated.value()) return tile_refusal(kOp, prefix + "has replica axes, which " + mma + " does not support");

  std::vector<TileBase> bases;
  std::map<std::pair<int64_t, int64_t>, size_t> base_of_tile;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      Result<coordinates::PhysicalCoordinates> physical = coordinates::physical_layout_coordinates(
          region, Val{transposed ? c : r}, Val{transposed ? r : c}, kOp);
      if (!physical.ok()) return std::move(physical).failure();
      if (!coordinates::axes_are(physical.value(), {"laneid", "m"})) {
        return tile_refusal(kOp, prefix + "must map exactly to laneid and m for " + mma + ", got " +
                                     quoted_list(coordinates::physical_axes(physical.value())));
      }
      const FragmentSlot expected = row->abi(r, c, kstep);
      const tvm::ir::PrimExpr lane = *coordinates::physical_get(physical.value(), "laneid");
      const tvm::ir::PrimExpr m = *coordinates::physical_get(physical.value(), "m");
      Result<bool> lane_matches = coordinates::prove_equal(analyzer, Val{lane}, Val{expected.lane});
      if (!lane_matches.ok()) return std::move(lane_matches).failure();
      if (!lane_matches.value()) {
        Result<std::string> text = repr_text(lane);
        if (!text.ok()) return std::move(text).failure();
        return tile_refusal(kOp, prefix + "does not match fixed " + mma + at_logical(r, c) +
                                     "expected laneid=" + std::to_string(expected.lane) + ", got " + text.value());
      }
      Result<Val> offset = coordinates::val_op("_OpSub", Val{m}, Val{expected.slot});
      if (!offset.ok()) return std::move(offset).failure();
      Result<tvm::ir::PrimExpr> base = coordinates::simplify_val(analyzer, offset.value());
      if (!base.ok()) return std::move(base).failure();
      auto [entry, first] = base_of_tile.try_emplace({expected.tile_row, expected.tile_col}, bases.size());
      if (first) {
        Result<std::optional<int64_t>> literal = literal_value(base.value());
        if (!literal.ok()) return std::move(literal).failure();
        bases.push_back({expected.tile_row, expected.tile_col, base.value(), literal.value()});
      }
      const tvm::ir::PrimExpr& stored = bases[entry->second].base;
      Result<bool> same = catch_host([&] { return analyzer.can_prove_equal(base.value(), stored); });
      if (!same.ok()) return std::move(same).failure();
      if (!same.value()) {
        Result<std::string> text = repr_text(m);
        if (!text.ok()) return std::move(text).failure();
        return tile_refusal(kOp, prefix + "does not match fixed " + mma + at_logical(r, c) + "register slot " +
                                     text.value() + " is not ABI slot " + std::to_string(expected.slot) +
                                     " relative to one fragment base");
      }
    }
  }
  return check_aliasing(analyzer, role, bases, registers, kstep);
}

Result<ParsedTileCall> resolve_gemm(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call) {
  if (auto failure = require_arg_count(kOp, call, 8)) return *std::move(failure);
  Result<CommonFacts> common = check_common(call, kOp, kGemmScopes);
  if (!common.ok()) return std::move(common).failure();
  const CommonFacts& facts = common.value();
  if (!is_one_of(facts.scope, kMmaScopes)) {
    return tile_refusal(kOp, "requires warp, warpgroup, or CTA scope, got " + facts.scope);
  }
  if (facts.dispatch && *facts.dispatch != "mma.m16n8k*") {
    return tile_refusal(kOp, "unknown dispatch " + frontend::quoted(*facts.dispatch));
  }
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
    Result<TileOperand> source = operand(ctx.analyzer, args[i], std::string("gemm.") + "ABC"[i - 1]);
    if (!source.ok()) return std::move(source).failure();
    sources.push_back(std::move(source).value());
  }
  if (!std::all_of(sources.begin(), sources.end(),
                   [](const TileOperand& o) { return std::holds_alternative<TileRegion>(o); })) {
    return tile_refusal(kOp, "A, B, and C must be buffer regions");
  }
  const TileRegion& a = std::get<TileRegion>(sources[0]);
  const TileRegion& b = std::get<TileRegion>(sources[1]);
  const TileRegion& c = std::get<TileRegion>(sources[2]);
  const TileRegion* all[] = {&d.value(), &a, &b, &c};
  if (!std::all_of(std::begin(all), std::end(all), [](const TileRegion* r) { return r->scope == "local"; })) {
    return tile_refusal(kOp, "mma.m16n8k* requires local D, A, B, and C");
  }
  const std::vector<std::string> dtypes = {d.value().dtype, a.dtype, b.dtype, c.dtype};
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
  if (alpha.value() != 1.0) return tile_refusal(kOp, "mma.m16n8k* requires alpha=1, got " + float_text(alpha.value()));
  if (beta.value() != 0.0 && beta.value() != 1.0) {
    return tile_refusal(kOp, "mma.m16n8k* requires beta in {0, 1}, got " + float_text(beta.value()));
  }

  const std::vector<std::vector<int64_t>> shapes = {d.value().logical_shape(), a.logical_shape(), b.logical_shape(),
                                                    c.logical_shape()};
  if (!std::all_of(shapes.begin(), shapes.end(), [](const std::vector<int64_t>& s) { return s.size() == 2; })) {
    return tile_refusal(kOp, "mma.m16n8k* requires rank-2 D/A/B/C regions, got " + shape_list(shapes));
  }
  const std::vector<int64_t>& d_shape = shapes[0];
  const std::vector<int64_t>& a_shape = shapes[1];
  const std::vector<int64_t>& b_shape = shapes[2];
  const std::vector<int64_t>& c_shape = shapes[3];
  const int64_t m = trans_a.value() ? a_shape[1] : a_shape[0];
  const int64_t k = trans_a.value() ? a_shape[0] : a_shape[1];
  const int64_t b_inner = trans_b.value() ? b_shape[1] : b_shape[0];
  const int64_t n = trans_b.value() ? b_shape[0] : b_shape[1];
  const std::vector<int64_t> mn = {m, n};
  if (b_inner != k || d_shape != mn || c_shape != mn) {
    auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    return tile_refusal(kOp, "inconsistent logical matrix shapes after transpose normalization: D=" +
                                 int_list(d_shape) + ", A=" + int_list(a_shape) + ", B=" + int_list(b_shape) +
                                 ", C=" + int_list(c_shape) + ", transpose_A=" + flag(trans_a.value()) +
                                 ", transpose_B=" + flag(trans_b.value()));
  }
  if (m % 16 != 0 || n % 8 != 0) {
    return tile_refusal(kOp, "mma.m16n8k* requires M divisible by 16 and N divisible by 8, got M=" +
                                 std::to_string(m) + ", N=" + std::to_string(n));
  }

  struct RoleCheck {
    std::string_view role;
    const TileRegion* region;
    int64_t rows, cols;
    bool transposed;
  };
  const RoleCheck checks[] = {
      {"D", &d.value(), m, n, false},
      {"A", &a, m, k, trans_a.value()},
      {"B", &b, k, n, trans_b.value()},
      {"C", &c, m, n, false},
  };
  // The fragment proofs visit every element; mma.sync operands live in the
  // registers of one warp.
  for (const RoleCheck& check : checks) {
    const std::vector<int64_t> extents = {check.rows, check.cols};
    Result<std::optional<std::string>> refused = limits::bytes_over_limit(
        std::string(check.role) + " fragment of " + int_list(extents) + " " + check.region->dtype + " elements", extents,
        check.region->dtype, limits::kWarpRegisters);
    if (!refused.ok()) return std::move(refused).failure();
    if (refused.value()) return tile_refusal(kOp, *refused.value());
  }
  // Each k-step tried proves the fragment elements of the four operands
  // (each inside one warp's registers, so the sum cannot overflow).
  int64_t elements = 0;
  for (const RoleCheck& check : checks) elements += check.rows * check.cols;
  std::optional<int64_t> chosen;
  std::optional<std::string> first_rejection;
  for (int64_t kstep : kKSteps) {
    if (k % kstep != 0) continue;
    if (auto refused = spend_tile_work(ctx.budget, kOp,
                                       "m16n8k" + std::to_string(kstep) + " fragment proofs of " +
                                           std::to_string(elements) + " elements",
                                       limits::Work::kFragmentElement, {elements})) {
      return *std::move(refused);
    }
    std::optional<Failure> rejected;
    for (const RoleCheck& check : checks) {
      rejected = validate_m16n8_fragment_layout(*check.region, check.role, check.rows, check.cols, kstep,
                                                check.transposed);
      if (rejected) break;
    }
    if (!rejected) {
      chosen = kstep;
      break;
    }
    const Failure::Unsupported* unsupported = rejected->get_if<Failure::Unsupported>();
    if (!unsupported) return *std::move(rejected);
    if (!first_rejection) first_rejection = unsupported->message;
  }
  if (!chosen) {
    std::string message = "no mma.sync.m16n8k{16,8} instruction matches M=" + std::to_string(m) +
                          ", N=" + std::to_string(n) + ", K=" + std::to_string(k) +
                          ", D/A/B/C=" + quoted_list(dtypes);
    if (first_rejection) message += "; first rejected candidate: " + *first_rejection;
    return tile_refusal(kOp, message);
  }
  std::string input_dtype = a.dtype;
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
