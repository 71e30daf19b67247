// Cast and the unary and nullary elementwise forms (zero, fill and the
// float ops sqrt, reciprocal, silu, exp, exp2, log2).
#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/tile_forms/numeric.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/quote.h"
#include "tvm/prim/cast_select_let.h"

namespace frontend::analyze::tile_forms::numeric {
namespace {

using namespace parse;
using tvm::ir::Kind;

// Dtypes cast accepts, checked for the destination and the source alike. The list is kFillDtypes
// plus float8_e8m0fnu, so a region that cast can write may still be refused as the destination of
// a unary op.
constexpr std::string_view kCastDtypes[] = {
    "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
    "uint64", "float16", "float32", "float64", "bfloat16", "float8_e4m3fn", "float8_e8m0fnu",
};
// The destination dtypes of fill (all fourteen) and of the other unary ops
// (the first thirteen); also fill's value dtypes and zero's source dtypes.
constexpr std::string_view kFillDtypes[] = {
    "float16", "bfloat16", "float32", "float64", "int8", "int16", "int32",
    "int64", "uint8", "uint16", "uint32", "uint64", "bool", "float8_e4m3fn",
};
// The count relies on float8_e4m3fn standing last in kFillDtypes, since the first thirteen leave
// out just that one. A dtype meant for the other ops too must go before it, and the count must
// grow with the list.
constexpr std::span<const std::string_view> kUnaryDtypes(kFillDtypes, 13);
// Dtypes of a constant scale or bias. Being listed here is not enough: float_operands also wants
// the scalar's dtype equal to the compute dtype.
constexpr std::string_view kScalarFloatDtypes[] = {"bfloat16", "float16", "float32", "float64"};

// Decides what ends up in the operand list: nothing for zero, the converted scalar for fill, and
// the source followed by any scale and bias for a float op.
enum class Family { kZero, kFill, kFloat };
// `args` is the count that common_steps requires. Rows with `scale_bias` set have 4, because
// float_operands then reads args[2] and args[3].
struct UnaryRow {
  TileOpKind kind;
  int64_t args;
  Family family;
  bool scale_bias;  // args[2] is the bias, args[3] the scale
};
// resolve_unary_elementwise looks its kind up here; a kind without a row ends in its ValueError.
constexpr UnaryRow kUnaryRows[] = {
    {TileOpKind::kZero, 2, Family::kZero, false},
    {TileOpKind::kSqrt, 4, Family::kFloat, true},
    {TileOpKind::kFill, 2, Family::kFill, false},
    {TileOpKind::kReciprocal, 2, Family::kFloat, false},
    {TileOpKind::kSilu, 2, Family::kFloat, false},
    {TileOpKind::kExp, 4, Family::kFloat, true},
    {TileOpKind::kExp2, 4, Family::kFloat, true},
    {TileOpKind::kLog2, 4, Family::kFloat, true},
};

// The argument at `index` parsed as an operand.
Result<TileOperand> operand_at(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call, int64_t index,
                               const std::string& label) {
  Result<tvm_ffi::Any> arg = argument(call, index);
  // The two Result types differ, so the failure alone is carried over. The same pattern recurs in
  // the functions below.
  if (!arg.ok()) return std::move(arg).failure();
  return operand(ctx.analyzer, arg.value(), label);
}

// The source region at args[1]; a scalar is refused.
Result<TileRegion> source_at(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                             const std::string& op) {
  Result<TileOperand> source = operand_at(ctx, call, 1, op + ".src");
  if (!source.ok()) return std::move(source).failure();
  // The region is moved out of the local variant, so the caller owns it and holds no pointer into
  // a value that ends with this function.
  if (TileRegion* region = std::get_if<TileRegion>(&source.value())) return std::move(*region);
  return tile_refusal(op, "source must be a buffer");
}

// args[0] goes through `destination` rather than `operand`, which yields a region directly and
// leaves no scalar case to refuse here.
Result<TileRegion> destination_at(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                  const std::string& op) {
  Result<tvm_ffi::Any> arg = argument(call, 0);
  if (!arg.ok()) return std::move(arg).failure();
  return destination(ctx.analyzer, arg.value(), op);
}

// The argument count, the scope and the absence of config, in that order.
Result<CommonFacts> common_steps(const tvm::vura::TilePrimitiveCall& call, const std::string& op,
                                 int64_t args) {
  // The order of these steps fixes which failure a call with several faults reports. The count
  // comes first also because the callers index the arguments, up to args[3], once this has
  // succeeded.
  if (auto failure = require_arg_count(op, call, args)) return *std::move(failure);
  Result<CommonFacts> common = check_common(call, op, kAllScopes);
  if (!common.ok()) return common;
  if (auto failure = refuse_config_keys(op, common.value().keys())) return *std::move(failure);
  return common;
}

// fill's value, converted to the destination's dtype when it has another.
Result<TileScalar> fill_value(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                              const TileRegion& dst) {
  Result<TileOperand> value = operand_at(ctx, call, 1, "fill.value");
  if (!value.ok()) return std::move(value).failure();
  TileScalar* scalar = std::get_if<TileScalar>(&value.value());
  if (scalar == nullptr) return tile_refusal("fill", "value must be a typed scalar");
  // The dtype is checked before the conversion below, so a value of an unlisted dtype is refused
  // even though a Cast could be written for it.
  if (!is_one_of(scalar->dtype, kFillDtypes)) {
    return unmodeled_tile_form("fill", "TilePrimitiveCall(fill): scalar dtype " + scalar->dtype +
                                           " is not implemented");
  }
  // With equal dtypes the value is passed on as it stands, with no Cast around it.
  if (scalar->dtype == dst.dtype) return std::move(*scalar);
  Result<tvm::ir::PrimExpr> expr = prim(scalar->value.as<tvm_ffi::ObjectRef>());
  if (!expr.ok()) return std::move(expr).failure();
  return catch_host([&] {
    // A float32 value for an int32 destination becomes a Cast to int32, and the returned scalar is
    // labelled int32 as well. The two must agree, since later readers go by the scalar's dtype.
    // The Cast carries no span.
    tvm::ir::Expr cast = tvm::prim::Cast::with_span(tvm::ir::PrimType::new_(dst.dtype), expr.value(),
                                                    tvm::ir::OptionalRef<tvm::ir::Span>());
    return TileScalar{dst.dtype, tvm_ffi::Any(std::move(cast))};
  });
}

// One optional argument of a float op: None, or an object of one of
// `kinds` parsed under `label`.
Result<std::optional<TileOperand>> optional_operand(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                                    int64_t index, std::span<const Kind> kinds,
                                                    const std::string& op, std::string_view what,
                                                    std::string_view reason) {
  Result<tvm_ffi::Any> arg = argument(call, index);
  if (!arg.ok()) return std::move(arg).failure();
  Result<AnyValue> value = any_value(arg.value());
  if (!value.ok()) return std::move(value).failure();
  // None is a success holding an empty optional, which callers must tell apart from a failed
  // Result.
  if (value.value().is_none()) return std::optional<TileOperand>();
  const tvm_ffi::ObjectRef* object = value.value().object();
  // The type index must equal that of a listed kind. A plain number is no object and is refused
  // too, before `operand` sees it, so that the op's own `reason` is what gets reported.
  const bool accepted = object != nullptr && std::any_of(kinds.begin(), kinds.end(), [&](Kind k) {
    return object->type_index() == tvm::ir::type_index(k);
  });
  if (!accepted) return tile_refusal(op, reason);
  Result<TileOperand> parsed = operand(ctx.analyzer, arg.value(), op + "." + std::string(what));
  if (!parsed.ok()) return std::move(parsed).failure();
  return std::optional<TileOperand>(std::move(parsed).value());
}

// The float ops after the storage check: scale and bias, float regions,
// scalar dtypes and the compute dtype.
std::optional<Failure> float_operands(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                      const std::string& op, const UnaryRow& row, const TileRegion& dst,
                                      std::vector<TileOperand>& operands, bool& has_scale,
                                      bool& has_bias, std::string& storage) {
  // On entry `operands` holds the source region and nothing else. This function appends the scale
  // and then the bias, when given, and the positions used further down depend on that order.
  std::optional<TileOperand> scale;
  std::optional<TileOperand> bias;
  // Rows without scale and bias have two arguments, so args[2] and args[3] must not be read for
  // them.
  if (row.scale_bias) {
    constexpr Kind kScaleKinds[] = {Kind::FloatImm};
    constexpr Kind kBiasKinds[] = {Kind::TensorRegion, Kind::FloatImm};
    // The scale at args[3] is parsed before the bias at args[2], so when both are wrong the scale
    // is the one reported.
    Result<std::optional<TileOperand>> s =
        optional_operand(ctx, call, 3, kScaleKinds, op, "scale", "scale must be a static FloatImm");
    if (!s.ok()) return std::move(s).failure();
    Result<std::optional<TileOperand>> b = optional_operand(
        ctx, call, 2, kBiasKinds, op, "bias", "bias must be a buffer region or static FloatImm");
    if (!b.ok()) return std::move(b).failure();
    scale = std::move(s).value();
    bias = std::move(b).value();
  }
  has_scale = scale.has_value();
  has_bias = bias.has_value();
  if (scale) operands.push_back(std::move(*scale));
  if (bias) {
    operands.push_back(std::move(*bias));
    // A scalar bias needs no shape check; a region must broadcast to the destination, as the
    // source had to.
    if (const TileRegion* bias_region = std::get_if<TileRegion>(&operands.back())) {
      const TileRegion* sources[] = {bias_region};
      if (auto failure = require_broadcastable_to(op, dst, sources)) return failure;
    }
  }
  // Pointers into `operands` are taken from here on, after the last push_back, because growing the
  // vector could move its elements and leave earlier pointers dangling.
  std::vector<const TileRegion*> regions = {&dst, &std::get<TileRegion>(operands[0])};
  // A scale sits right after the source, at index 1. std::get relies on a FloatImm, the one kind
  // accepted for it, having parsed to a TileScalar.
  const TileScalar* scale_scalar = has_scale ? &std::get<TileScalar>(operands[1]) : nullptr;
  // The bias is last: index 1 without a scale, index 2 with one.
  const TileOperand* bias_operand = has_bias ? &operands.back() : nullptr;
  const TileScalar* bias_scalar = bias_operand ? std::get_if<TileScalar>(bias_operand) : nullptr;
  if (bias_operand && !bias_scalar) regions.push_back(&std::get<TileRegion>(*bias_operand));
  if (auto failure = require_float_regions(op, regions)) return failure;

  std::vector<std::string> refused;
  // Both scalars are looked at before refusing, so one message names both dtypes, scale first. A
  // null pointer stands for an argument that is absent or, for the bias, a region.
  for (const TileScalar* scalar : {scale_scalar, bias_scalar}) {
    if (scalar && !is_one_of(scalar->dtype, kScalarFloatDtypes)) refused.push_back(scalar->dtype);
  }
  if (!refused.empty()) {
    return unmodeled_tile_form(op, "TilePrimitiveCall(" + op + "): scalar dtype is not implemented, got " +
                                       quoted_list(refused));
  }
  // The compute dtype comes from the destination, the source and the bias, in that order. The
  // scale is left out, so it has to match the others and cannot widen them.
  std::vector<const TileOperand*> widest = {&operands[0]};
  TileOperand dst_operand(dst);
  widest.insert(widest.begin(), &dst_operand);
  if (bias_operand) widest.push_back(bias_operand);
  Result<std::string> compute = widest_float_dtype(widest);
  if (!compute.ok()) return std::move(compute).failure();
  // With float16 regions and a float32 scalar bias the compute dtype is float32: the bias passes,
  // but a float16 scale is refused. With float32 regions a float16 bias is refused in turn.
  for (auto [which, scalar] : {std::pair<std::string_view, const TileScalar*>{"scale", scale_scalar},
                               {"bias", bias_scalar}}) {
    if (scalar && scalar->dtype != compute.value()) {
      return tile_refusal(op, std::string(which) + " dtype " + scalar->dtype +
                                  " does not match compute dtype " + compute.value());
    }
  }
  // The caller has checked the destination and source already. This run adds a bias region when
  // there is one, and its scope replaces the one in `storage`.
  Result<std::string> scope = validate_elementwise_storage(op, regions);
  if (!scope.ok()) return std::move(scope).failure();
  storage = std::move(scope).value();
  return std::nullopt;
}

}  // namespace

// Checks run from the call's general shape to its regions, then broadcasting, dtypes and storage,
// and the first failure is returned. The parsed call has the source as its one operand.
Result<ParsedTileCall> resolve_cast(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call) {
  const std::string op = "cast";
  Result<CommonFacts> common = common_steps(call, op, 2);
  if (!common.ok()) return std::move(common).failure();
  Result<TileRegion> dst = destination_at(ctx, call, op);
  if (!dst.ok()) return std::move(dst).failure();
  Result<TileRegion> src = source_at(ctx, call, op);
  if (!src.ok()) return std::move(src).failure();
  const TileRegion* sources[] = {&src.value()};
  if (auto failure = require_broadcastable_to(op, dst.value(), sources)) return *std::move(failure);
  std::vector<std::string> refused;
  // The destination is listed before the source, and both are collected so that a single message
  // can name the two.
  for (const TileRegion* region : {&dst.value(), &src.value()}) {
    if (!is_one_of(region->dtype, kCastDtypes)) refused.push_back(region->dtype);
  }
  if (!refused.empty()) {
    return unmodeled_tile_form(op, "TilePrimitiveCall(cast): dtype is not implemented for " +
                                       quoted_list(refused));
  }
  const TileRegion* regions[] = {&dst.value(), &src.value()};
  Result<std::string> storage = validate_elementwise_storage(op, regions);
  if (!storage.ok()) return std::move(storage).failure();
  std::vector<TileOperand> operands;
  // `sources` and `regions` still point at `src`, which is moved from here, so nothing may read
  // through them after this.
  operands.emplace_back(std::move(src).value());
  return ParsedTileCall(TileOpKind::kCast, std::move(common.value().scope), std::move(dst).value(),
                        std::move(operands), {{"storage_scope", std::move(storage).value()}});
}

// Every op shares the call checks and the destination check; the row's family then picks the
// operand path. Fill takes a scalar, the others take a source region, and float ops go on to
// float_operands once the source is stored.
Result<ParsedTileCall> resolve_unary_elementwise(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                                 TileOpKind kind) {
  const UnaryRow* row = std::find_if(std::begin(kUnaryRows), std::end(kUnaryRows),
                                     [&](const UnaryRow& r) { return r.kind == kind; });
  if (row == std::end(kUnaryRows)) {
    return Failure::host("ValueError", "resolve_unary_elementwise expects a unary tile op");
  }
  const std::string op(tile_op_value(kind));
  Result<CommonFacts> common = common_steps(call, op, row->args);
  if (!common.ok()) return std::move(common).failure();
  Result<TileRegion> dst = destination_at(ctx, call, op);
  if (!dst.ok()) return std::move(dst).failure();
  // Fill alone may write float8_e4m3fn.
  const std::span<const std::string_view> dst_dtypes =
      row->family == Family::kFill ? std::span<const std::string_view>(kFillDtypes) : kUnaryDtypes;
  if (!is_one_of(dst.value().dtype, dst_dtypes)) {
    return unmodeled_tile_form(op, "TilePrimitiveCall(" + op + "): destination dtype " +
                                       dst.value().dtype + " is not implemented");
  }
  std::vector<TileOperand> operands;
  std::string storage;
  std::vector<TileAttrRow> attributes;
  if (row->family == Family::kFill) {
    // The destination has to be parsed by now, because the value is converted to its dtype.
    Result<TileScalar> value = fill_value(ctx, call, dst.value());
    if (!value.ok()) return std::move(value).failure();
    // Fill has no source region, so the destination alone decides the storage scope.
    const TileRegion* regions[] = {&dst.value()};
    Result<std::string> scope = validate_elementwise_storage(op, regions);
    if (!scope.ok()) return std::move(scope).failure();
    storage = std::move(scope).value();
    operands.emplace_back(std::move(value).value());
  } else {
    Result<TileRegion> src = source_at(ctx, call, op);
    if (!src.ok()) return std::move(src).failure();
    const TileRegion* sources[] = {&src.value()};
    if (auto failure = require_broadcastable_to(op, dst.value(), sources)) return *std::move(failure);
    const TileRegion* regions[] = {&dst.value(), &src.value()};
    Result<std::string> scope = validate_elementwise_storage(op, regions);
    if (!scope.ok()) return std::move(scope).failure();
    storage = std::move(scope).value();
    // Zero's source is parsed and checked for shape, storage and dtype but not stored, so its
    // parsed call has an empty operand list.
    if (row->family == Family::kZero) {
      if (!is_one_of(src.value().dtype, kUnaryDtypes)) {
        return unmodeled_tile_form(op, "TilePrimitiveCall(zero): source dtype " + src.value().dtype +
                                           " is not implemented");
      }
    } else {
      // The source's dtype is not checked on this path; float_operands does it through
      // require_float_regions. It also expects the source at operands[0], so this must come before
      // that call.
      operands.emplace_back(std::move(src).value());
    }
  }
  bool has_scale = false;
  bool has_bias = false;
  if (row->family == Family::kFloat) {
    if (auto failure = float_operands(ctx, call, op, *row, dst.value(), operands, has_scale, has_bias,
                                      storage)) {
      return *std::move(failure);
    }
  }
  attributes.emplace_back("storage_scope", std::move(storage));
  attributes.emplace_back("rounding_mode", std::string("rn"));
  // The flags are needed to read the operand list: two operands may be source and scale or source
  // and bias.
  if (row->family == Family::kFloat) {
    attributes.emplace_back("has_scale", has_scale);
    attributes.emplace_back("has_bias", has_bias);
  }
  return ParsedTileCall(kind, std::move(common.value().scope), std::move(dst).value(), std::move(operands),
                        std::move(attributes));
}

// Compares bit widths alone, so an int64 would beat a float32; float_operands refuses non-float
// regions and scalars before it calls this. An empty list gives an empty string.
Result<std::string> widest_float_dtype(std::span<const TileOperand* const> operands) {
  std::string widest;
  int bits = -1;
  for (const TileOperand* operand : operands) {
    const std::string& dtype = std::visit([](const auto& o) -> const std::string& { return o.dtype; }, *operand);
    Result<tvm_ffi::DataType> parsed = catch_host([&] { return tvm_ffi::DataType::parse(dtype); });
    if (!parsed.ok()) return std::move(parsed).failure();
    // The comparison is strict, so the first of equally wide dtypes wins. For a float16
    // destination and a bfloat16 source, passed in that order, the result is float16.
    if (static_cast<int>(parsed.value().bits()) > bits) {
      bits = parsed.value().bits();
      widest = dtype;
    }
  }
  return widest;
}

}  // namespace frontend::analyze::tile_forms::numeric
