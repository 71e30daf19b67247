/*
 * Turns the arguments of a tile primitive call into typed operands and applies the checks that
 * come before any form-specific work. A resolver's usual material is the label, which prefixes
 * refusals, and the CommonFacts copied out by check_common; arguments then pass through operand or
 * destination, which yield a TileRegion or a TileScalar. The shape, dtype and storage rules work
 * on those parsed regions, so they come after parsing. Nothing is kept between calls. Checks that
 * return an optional Failure mean acceptance by nullopt, and host exceptions caught on the way
 * come back as Failure values.
 */
#include "frontend/analyze/tile_forms/parse.h"

#include <algorithm>
#include <limits>

#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/util.h"
#include "frontend/quote.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::analyze::tile_forms::parse {
namespace {

using tvm::ir::Kind;

constexpr std::string_view kFloatDtypes[] = {"float16", "float32", "float64", "bfloat16"};

// The literal is stored beside its dtype text, so the caller has to pass the same dtype it built
// the literal with.
Result<TileOperand> scalar(tvm::ir::Expr literal, std::string dtype) {
  return TileOperand(TileScalar{std::move(dtype), tvm_ffi::Any(std::move(literal))});
}

// Extents have to resolve to constants because the later shape rules compare plain integers, while
// the starts may stay symbolic.
Result<TileOperand> region_operand(const tvm::analysis::Analyzer& analyzer,
                                   const tvm::ir::TensorRegion& region, std::string_view label) {
  const auto& ranges = region->region;
  std::vector<int64_t> extents;
  extents.reserve(static_cast<size_t>(ranges.size()));
  for (int64_t i = 0; i < ranges.size(); ++i) {
    // The axis goes into the name handed to the evaluation, for example "add.dst.extent[1]" for
    // the second axis of a destination.
    Result<int64_t> extent = static_int_expr(analyzer, ranges[i]->extent,
                                             std::string(label) + ".extent[" + std::to_string(i) + "]");
    if (!extent.ok()) return std::move(extent).failure();
    extents.push_back(extent.value());
  }
  // Tested only after every extent is read, so that the message shows the full shape: [4, 0] is
  // refused as a whole. An empty extent list passes.
  if (std::any_of(extents.begin(), extents.end(), [](int64_t e) { return e < 1; })) {
    return tile_refusal(label, "region extents must be positive, got " + int_list(extents));
  }
  const tvm_ffi::ObjectRef& var = region->buffer;
  std::optional<tvm::vura::BufferVar> buffer = as_buffer(var);
  if (!buffer) {
    return Failure::host("TypeError", "Cannot convert from type `" + tvm_ffi::AnyView(var).type_name() +
                                          "` to `TypedVar<vura.BufferType>`");
  }
  // The local extents are moved from here, so the code below reads out.extents. The starts are
  // left empty until the size check has passed.
  TileRegion out{*buffer, {}, std::move(extents), buffer_dtype(*buffer), memory_scope(*buffer)};
  // The tcgen05 layout proofs visit a tensor-memory tile element by element.
  if (out.scope == "tmem") {
    // There are two layers to the answer: a failed Result means the size could not be judged,
    // while a text inside a good Result means the region is over the limit. Both have to stop the
    // region here, before a proof starts to walk its elements.
    Result<std::optional<std::string>> refused = limits::bytes_over_limit(
        "a tensor-memory region of " + int_list(out.extents) + " " + out.dtype + " elements", out.extents, out.dtype,
        limits::kCtaPairTensorMemory);
    if (!refused.ok()) return std::move(refused).failure();
    if (refused.value()) return tile_refusal(label, *refused.value());
  }
  out.mins.reserve(out.extents.size());
  for (int64_t i = 0; i < ranges.size(); ++i) out.mins.push_back(ranges[i]->min);
  return TileOperand(std::move(out));
}

}  // namespace

// "cluster" is absent, so a resolver that passes this list to check_common refuses cluster-scoped
// calls.
const std::string_view kAllScopes[4] = {"thread", "warp", "warpgroup", "cta"};

// The pointer refers into `config` and is good only while that vector is neither changed nor
// destroyed. A key that is present with a None value still gives a non-null pointer, so `has`
// reports presence, not content.
const tvm_ffi::Any* CommonFacts::get(std::string_view key) const {
  for (const auto& [name, value] : config) {
    if (name == key) return &value;
  }
  return nullptr;
}

// With an empty `allowed` no key matches, so all of them are returned; keys() relies on this.
std::vector<std::string> CommonFacts::unknown_keys(std::span<const std::string_view> allowed) const {
  std::vector<std::string> unknown;
  for (const auto& entry : config) {
    if (!is_one_of(entry.first, allowed)) unknown.push_back(entry.first);
  }
  return sorted_strings(std::move(unknown));
}

std::optional<Failure> require_arg_count(std::string_view label,
                                         const tvm::vura::TilePrimitiveCall& call, int64_t expected) {
  const int64_t actual = call->args.size();
  if (actual == expected) return std::nullopt;
  return tile_refusal(label, "expected " + std::to_string(expected) + " args, got " +
                                 std::to_string(actual));
}

// The order of the steps decides which refusal a call with several problems gets: scope first,
// then workspace, and config entries are only copied, not judged. Resolvers judge them later
// through unknown_keys and refuse_config_keys.
Result<CommonFacts> check_common(const tvm::vura::TilePrimitiveCall& call, std::string_view label,
                                 Scopes allowed) {
  Result<std::string> scope =
      catch_host([&] { return std::string(call->exec_scope.name()); });
  if (!scope.ok()) return std::move(scope).failure();
  if (!is_one_of(scope.value(), allowed)) {
    return tile_refusal(label, "exec scope " + frontend::quoted(scope.value()) + " is not implemented");
  }
  Result<int64_t> workspace = catch_host([&] { return call->workspace_count(); });
  if (!workspace.ok()) return std::move(workspace).failure();
  if (workspace.value() > 0) return tile_refusal(label, "non-empty workspace is not implemented");

  CommonFacts facts{std::move(scope).value(), {}, std::nullopt};
  // The conversions to String and the walk over the map run inside one catch_host, so an exception
  // halfway drops the partly filled facts and returns the failure. The `true` only gives the
  // Result a value to carry.
  Result<bool> copied = catch_host([&] {
    // A dispatch of None stays nullopt, which keeps it distinct from a dispatch given as a string.
    if (!call->dispatch.is_none()) facts.dispatch = call->dispatch.as<tvm_ffi::String>().str();
    for (auto& [key, value] : call->config.items()) {
      facts.config.emplace_back(key.as<tvm_ffi::String>().str(), std::move(value));
    }
    return true;
  });
  if (!copied.ok()) return std::move(copied).failure();
  return facts;
}

std::optional<Failure> refuse_config_keys(std::string_view label, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  return tile_refusal(label, "unsupported config keys " + quoted_list(keys));
}

Result<tvm_ffi::Any> argument(const tvm::vura::TilePrimitiveCall& call, int64_t index) {
  return catch_host([&] { return tvm_ffi::Any(call->args.at(index)); });
}

// Plain host values become literals with a dtype chosen here, tensor regions go to region_operand,
// and other objects are accepted as scalars when they carry a dtype.
Result<TileOperand> operand(const tvm::analysis::Analyzer& analyzer, tvm_ffi::AnyView argument,
                            std::string_view label) {
  Result<AnyValue> read = any_value(argument);
  if (!read.ok()) return std::move(read).failure();
  AnyValue& value = read.value();
  try {
    if (const bool* b = std::get_if<bool>(&value.value)) {
      return scalar(tvm::ir::IntImm::new_("bool", *b ? 1 : 0), "bool");
    }
    if (const int64_t* i = std::get_if<int64_t>(&value.value)) {
      // Both ends of the int32 range are included: 2147483647 becomes int32 and 2147483648 becomes
      // int64.
      const bool narrow = *i >= std::numeric_limits<int32_t>::min() &&
                          *i <= std::numeric_limits<int32_t>::max();
      const char* dtype = narrow ? "int32" : "int64";
      return scalar(tvm::ir::IntImm::new_(dtype, *i), dtype);
    }
    if (const double* f = std::get_if<double>(&value.value)) {
      // A host float is a float64 literal whatever its value; no narrowing is tried as it is for
      // integers.
      return scalar(tvm::ir::FloatImm::new_("float64", *f), "float64");
    }
    const tvm_ffi::ObjectRef* object = value.object();
    if (object == nullptr) {
      return Failure::host("ValueError", "'" + value.type_name() + "' object has no attribute 'ty'");
    }
    // This test has to precede the dtype lookup, since whatever passes that lookup is returned as
    // a scalar. It also establishes the type that the unchecked cast relies on.
    if (object->type_index() == tvm::ir::type_index(Kind::TensorRegion)) {
      return region_operand(analyzer, tvm::ir::TensorRegion::unchecked(*object), label);
    }
    Result<std::string> dtype = dtype_of(*object);
    if (!dtype.ok()) return std::move(dtype).failure();
    // An empty dtype is a good Result that means the object has no scalar type; a failed lookup
    // was already returned above.
    if (dtype.value().empty()) {
      return tile_refusal(label, "expected a buffer region or typed scalar, got " + value.type_name());
    }
    // The original object is kept as the value, so a symbolic scalar is not folded or copied into
    // a literal here.
    return TileOperand(TileScalar{std::move(dtype).value(), tvm_ffi::Any(*object)});
  } catch (tvm_ffi::Error& e) {  // the literal constructors
    return Failure::host(std::move(e));
  }
}

// Problems met while parsing are reported under label + ".dst", but a well-formed scalar in this
// position is refused under the plain label.
Result<TileRegion> destination(const tvm::analysis::Analyzer& analyzer, tvm_ffi::AnyView argument,
                               std::string_view label) {
  Result<TileOperand> parsed = operand(analyzer, argument, std::string(label) + ".dst");
  if (!parsed.ok()) return std::move(parsed).failure();
  if (TileRegion* region = std::get_if<TileRegion>(&parsed.value())) return std::move(*region);
  return tile_refusal(label, "destination must be a buffer");
}

std::string memory_scope(const tvm::vura::BufferVar& buffer) {
  std::string scope = buffer_scope(buffer);
  // For example "shared.dyn" becomes "shared". The storage rule compares against this short name;
  // other scopes pass through whole, including the "tmem" that region_operand tests for.
  if (scope.size() > 5 && scope.starts_with("shared")) return "shared";
  return scope;
}

// Compares logical_shape(), not the raw extents that the broadcast rule uses. The first region
// that differs ends the check, and an empty `others` passes.
std::optional<Failure> same_logical_shape(std::string_view label, const TileRegion& reference,
                                          std::span<const TileRegion* const> others) {
  const std::vector<int64_t> shape = reference.logical_shape();
  for (const TileRegion* other : others) {
    std::vector<int64_t> other_shape = other->logical_shape();
    if (other_shape != shape) {
      return tile_refusal(label, "logical shape mismatch " + int_list(shape) + " != " +
                                     int_list(other_shape));
    }
  }
  return std::nullopt;
}

// With destination [4, 8], source [8] passes because its axis meets the 8, and [4, 1] passes
// because 1 stretches. Source [4] is refused: it also lines up with the last axis, where 4 is
// neither 1 nor 8.
std::optional<Failure> require_broadcastable_to(std::string_view label, const TileRegion& destination,
                                                std::span<const TileRegion* const> sources) {
  const std::vector<int64_t>& dst = destination.extents;
  for (const TileRegion* source : sources) {
    const std::vector<int64_t>& src = source->extents;
    if (src.size() > dst.size()) {
      return tile_refusal(label, "source rank " + std::to_string(src.size()) +
                                     " exceeds destination rank " + std::to_string(dst.size()) +
                                     " for broadcast: " + int_list(src) + " -> " + int_list(dst));
    }
    // The rank test above keeps this unsigned subtraction from wrapping. For ranks 1 and 3 the
    // shift is 2, so source axis 0 meets destination axis 2.
    const size_t shift = dst.size() - src.size();
    for (size_t j = 0; j < src.size(); ++j) {
      const int64_t s = src[j];
      const int64_t d = dst[j + shift];
      // Only the source may stretch: extent 8 against a destination extent of 1 is refused.
      if (s != 1 && s != d) {
        return tile_refusal(label, "source shape " + int_list(src) + " cannot right-align broadcast to " +
                                       int_list(dst) + "; source axis " + std::to_string(j) +
                                       " has extent " + std::to_string(s) + ", expected 1 or " +
                                       std::to_string(d));
      }
    }
  }
  return std::nullopt;
}

// Goes through all the regions before refusing, so one message names the dtype of each offending
// region.
std::optional<Failure> require_float_regions(std::string_view label,
                                             std::span<const TileRegion* const> regions) {
  std::vector<std::string> refused;
  for (const TileRegion* region : regions) {
    if (!is_float_dtype(region->dtype)) refused.push_back(region->dtype);
  }
  if (refused.empty()) return std::nullopt;
  return tile_refusal(label, "native tile numeric lowering requires float16/bfloat16/float32, got " +
                                 quoted_list(refused));
}

Result<std::string> validate_elementwise_storage(std::string_view label,
                                                 std::span<const TileRegion* const> regions) {
  std::vector<std::string> scopes;
  for (const TileRegion* region : regions) scopes.push_back(region->scope);
  scopes = sorted_strings(std::move(scopes));
  // Sorting also drops repeats, so a single entry means that the regions agree. Local mixed with
  // shared leaves two entries and an empty region list leaves none; both are refused.
  if (scopes.size() == 1 && (scopes[0] == "local" || scopes[0] == "shared")) return scopes[0];
  return tile_refusal(label,
                      "elementwise operands must all reside in local or all reside in shared memory, got " +
                          quoted_list(scopes));
}

bool is_float_dtype(std::string_view dtype) { return is_one_of(dtype, kFloatDtypes); }

// A short name of "cast" gives the target "tile:vura.tile.cast".
Failure unmodeled_tile_form(std::string_view short_name, std::string_view message) {
  return unmodeled("tile:vura.tile." + std::string(short_name), message);
}

// An empty list gives "[]". proof_memo.cc also builds its lookup keys from this text, so different
// lists must keep giving different texts.
std::string int_list(const std::vector<int64_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// Exact, case-sensitive comparison; an empty `names` gives false.
bool is_one_of(std::string_view text, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

}  // namespace frontend::analyze::tile_forms::parse
