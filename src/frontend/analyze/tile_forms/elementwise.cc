// The elementwise arithmetic forms add, sub, mul (integer or float) and
// maximum, fdiv, fma (float only), with their rounding mode.
#include <algorithm>

#include "frontend/analyze/tile_forms/numeric.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/dtypes.h"
#include "frontend/quote.h"

namespace frontend::analyze::tile_forms::numeric {
namespace {

using namespace parse;

// Config keys outside this list are refused in resolve_elementwise before an operand is parsed, so
// a new option has to be added here as well as read.
constexpr std::string_view kRoundingKeys[] = {"rounding_mode"};
// "rn" is the default and the only mode accepted once float64 is involved; the other three are the
// directed modes that rounding_mode() limits to narrower types.
constexpr std::string_view kRoundingModes[] = {"rn", "rm", "rp", "rz"};

// Works for a region and a scalar alike, since both carry a dtype. The lambda spells out its
// reference return type: with a deduced type it would return a copy, and this function a dangling
// reference. The result lives only as long as the operand.
const std::string& dtype_of_operand(const TileOperand& operand) {
  return std::visit([](const auto& o) -> const std::string& { return o.dtype; }, operand);
}

// True means that integers are allowed, not that the operands are integers: a float32 add also
// answers true.
bool is_integer_arithmetic(TileOpKind kind) {
  return kind == TileOpKind::kAdd || kind == TileOpKind::kSub || kind == TileOpKind::kMul;
}

// add, sub, mul: one integer dtype throughout, or floats only.
std::optional<Failure> integer_or_float_dtypes(const std::string& op, const TileRegion& dst,
                                               const std::vector<TileOperand>& sources) {
  // The destination is judged together with the sources, and scalars count too, so an int32
  // destination with float32 sources is seen as a mix.
  std::vector<std::string> dtypes = {dst.dtype};
  for (const TileOperand& source : sources) dtypes.push_back(dtype_of_operand(source));
  std::vector<std::string> refused;
  std::vector<std::string> ints;
  bool any_float = false;
  for (const std::string& dtype : dtypes) {
    // The order of the tests matters: a dtype is taken for an integer only because it passed
    // is_arithmetic_dtype and is not a float.
    if (!is_arithmetic_dtype(dtype)) {
      refused.push_back(dtype);
    } else if (is_float_dtype(dtype)) {
      any_float = true;
    } else {
      ints.push_back(dtype);
    }
  }
  if (!refused.empty()) {
    return unmodeled_tile_form(op, "TilePrimitiveCall(" + op + "): arithmetic dtype is not implemented, got " +
                                       quoted_list(refused));
  }
  // The test below expects one entry for each distinct dtype: three int32 operands must reach it
  // as a single "int32" to pass, while int32 beside int64 leaves two and is refused.
  ints = sorted_strings(std::move(ints));
  if (!any_float && ints.size() != 1) {
    return unmodeled_tile_form(op, "TilePrimitiveCall(" + op +
                                       "): integer operands and destination must have one dtype, got " +
                                       quoted_list(ints));
  }
  // Only the mix with integers is refused here. Floats of different widths, such as float16
  // sources with a float32 destination, leave `ints` empty and pass this function.
  if (any_float && !ints.empty()) {
    return unmodeled_tile_form(op, "TilePrimitiveCall(" + op + "): mixed integer/float arithmetic is not implemented");
  }
  return std::nullopt;
}

// maximum, fdiv, fma: float regions of a native width.
std::optional<Failure> float_region_dtypes(const std::string& op,
                                           std::span<const TileRegion* const> regions) {
  std::vector<std::string> refused;
  for (const TileRegion* region : regions) {
    // Neither "int32" nor "bfloat16" starts with "float", so both pass this loop and are left to
    // require_float_regions; the loop catches float names outside the native set, with a message
    // that lists them all.
    if (region->dtype.starts_with("float") && !is_one_of(region->dtype, kNativeFloatNames)) {
      refused.push_back(region->dtype);
    }
  }
  if (!refused.empty()) {
    return unmodeled_tile_form(op, "TilePrimitiveCall(" + op +
                                       "): native tile numeric lowering requires float16/bfloat16/float32/float64, got " +
                                       quoted_list(refused));
  }
  return require_float_regions(op, regions);
}

Result<std::string> rounding_mode(const std::string& op, const CommonFacts& common, const TileRegion& dst,
                                  const std::vector<TileOperand>& sources) {
  const tvm_ffi::Any* value = common.get("rounding_mode");
  // Returns before the float64 test, which is harmless because "rn" is accepted for every dtype.
  if (value == nullptr) return std::string("rn");
  Result<std::string> mode = literal_string(*value, op + ".rounding_mode");
  if (!mode.ok()) return mode;
  // An unknown name is a plain refusal, while a known mode that cannot be combined with float64 is
  // reported below as an unmodeled form.
  if (!is_one_of(mode.value(), kRoundingModes)) {
    return tile_refusal(op, "unsupported rounding mode " + frontend::quoted(mode.value()));
  }
  bool float64 = dst.dtype == "float64";
  // One float64 anywhere is enough, scalars included: a float32 destination with a float64 scalar
  // and "rz" is refused, the same call with "rn" is not.
  for (const TileOperand& source : sources) float64 = float64 || dtype_of_operand(source) == "float64";
  if (mode.value() != "rn" && float64) {
    return unmodeled_tile_form(op, "TilePrimitiveCall(" + op + "): directed float64 rounding is not implemented");
  }
  return mode;
}

}  // namespace

// Compares exact names: the four floats listed here, or an entry of the shared integer table.
bool is_arithmetic_dtype(std::string_view dtype) {
  if (dtype == "bfloat16" || dtype == "float16" || dtype == "float32" || dtype == "float64") return true;
  const std::vector<std::string>& ints = dtypes::integer_dtypes();
  return std::find(ints.begin(), ints.end(), dtype) != ints.end();
}

// The checks run in a fixed order and the first failure is returned, so moving one changes which
// message a call with several problems gets.
Result<ParsedTileCall> resolve_elementwise(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                           TileOpKind kind) {
  const std::string op(tile_op_value(kind));
  const bool fma = kind == TileOpKind::kFma;
  // The destination plus two sources, or three for fma.
  const int64_t args = fma ? 4 : 3;
  if (auto failure = require_arg_count(op, call, args)) return *std::move(failure);
  Result<CommonFacts> common = check_common(call, op, kAllScopes);
  if (!common.ok()) return std::move(common).failure();
  if (auto failure = refuse_config_keys(op, common.value().unknown_keys(kRoundingKeys))) {
    return *std::move(failure);
  }
  Result<tvm_ffi::Any> dst_arg = argument(call, 0);
  if (!dst_arg.ok()) return std::move(dst_arg).failure();
  Result<TileRegion> dst = destination(ctx.analyzer, dst_arg.value(), op);
  if (!dst.ok()) return std::move(dst).failure();
  std::vector<TileOperand> sources;
  for (int64_t i = 1; i < args; ++i) {
    Result<tvm_ffi::Any> arg = argument(call, i);
    if (!arg.ok()) return std::move(arg).failure();
    // Sources are numbered from 1 in messages because argument 0 is the destination: the second
    // factor of a mul is "mul.src2".
    Result<TileOperand> source = operand(ctx.analyzer, arg.value(), op + ".src" + std::to_string(i));
    if (!source.ok()) return std::move(source).failure();
    sources.push_back(std::move(source).value());
  }
  // Holds pointers into `sources`, so that vector must not grow or be moved from until the last
  // check that uses them is done.
  std::vector<const TileRegion*> region_sources;
  for (const TileOperand& source : sources) {
    if (const TileRegion* region = std::get_if<TileRegion>(&source)) region_sources.push_back(region);
  }
  if (auto failure = require_broadcastable_to(op, dst.value(), region_sources)) return *std::move(failure);
  if (!fma) {
    // Operand order matters for sub and fdiv, so a scalar may stand only on the right: region - 1
    // passes, 1 - region is refused. add, mul and maximum take the scalar on either side, and fma
    // skips this whole block.
    const bool left_region_required = kind == TileOpKind::kSub || kind == TileOpKind::kFdiv;
    if (left_region_required && !std::holds_alternative<TileRegion>(sources[0])) {
      return tile_refusal(op, "the left operand must be a buffer region");
    }
    if (region_sources.empty()) return tile_refusal(op, "both source operands cannot be scalars");
  }
  // The destination comes first, so the list is never empty, even when no source is a region.
  std::vector<const TileRegion*> regions = {&dst.value()};
  regions.insert(regions.end(), region_sources.begin(), region_sources.end());
  // The two branches see different operands: the first takes all sources, scalars included, the
  // second only regions. That is why scalars of maximum, fdiv and fma get their own dtype check
  // further down.
  if (is_integer_arithmetic(kind)) {
    if (auto failure = integer_or_float_dtypes(op, dst.value(), sources)) return *std::move(failure);
  } else if (auto failure = float_region_dtypes(op, regions)) {
    return *std::move(failure);
  }
  Result<std::string> storage = validate_elementwise_storage(op, regions);
  if (!storage.ok()) return std::move(storage).failure();
  if (!is_integer_arithmetic(kind)) {
    for (const TileOperand& source : sources) {
      const TileScalar* scalar = std::get_if<TileScalar>(&source);
      // An int32 scalar in a maximum over float32 regions passes the region checks and is stopped
      // here.
      if (scalar && !is_float_dtype(scalar->dtype)) {
        return tile_refusal(op, "scalar dtype " + scalar->dtype + " is not implemented");
      }
    }
  }
  Result<std::string> mode = rounding_mode(op, common.value(), dst.value(), sources);
  if (!mode.ok()) return std::move(mode).failure();
  // The moves come last because rounding_mode() still reads the common facts, the destination and
  // the sources.
  return ParsedTileCall(kind, std::move(common.value().scope), std::move(dst).value(), std::move(sources),
                        {{"storage_scope", std::move(storage).value()},
                         {"rounding_mode", std::move(mode).value()}});
}

}  // namespace frontend::analyze::tile_forms::numeric
