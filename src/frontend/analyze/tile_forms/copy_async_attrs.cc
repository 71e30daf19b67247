// The TMA and cache options of copy_async: each option checked against the
// transfer it belongs to and turned into an attribute row for the
// asynchronous transfer emitters; and the wording of every typed-TMA dtype
// refusal.
#include <algorithm>

#include "frontend/analyze/tile_forms/copy.h"
#include "frontend/quote.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/literal.h"

namespace frontend::analyze::tile_forms::copy {
namespace {

using namespace parse;

// A TMA reduction and the destination dtypes it allows.
struct ReductionRow {
  // Matched exactly against the use_tma_reduce text.
  std::string_view name;
  std::vector<std::string> dtypes;
};
// Looked up by name, then by destination dtype. A dtype missing from a row is refused for that
// reduction alone: int64 is accepted for "min" but not for "add". The order of rows and dtypes
// does not reach the messages, which sort their lists.
const ReductionRow kReductions[] = {
    {"add", {"uint32", "int32", "uint64", "float32", "float16", "bfloat16"}},
    {"min", {"uint32", "int32", "uint64", "int64", "float16", "bfloat16"}},
    {"max", {"uint32", "int32", "uint64", "int64", "float16", "bfloat16"}},
    {"inc", {"uint32"}},
    {"dec", {"uint32"}},
    {"and", {"uint32", "int32", "float32", "uint64", "int64", "float64"}},
    {"or", {"uint32", "int32", "float32", "uint64", "int64", "float64"}},
    {"xor", {"uint32", "int32", "float32", "uint64", "int64", "float64"}},
};

// Applies to text hints only; read_cache_hint takes integers without consulting this list.
constexpr std::string_view kCacheHints[] = {"", "evict_first", "evict_last", "evict_last_use", "evict_normal"};

struct PromotionRow {
  std::string_view text;
  int64_t value;
};
// Text forms of the levels that may also be given as integers 0 to 3. Two texts share level 0, and
// "L2::128B" becomes 2.
constexpr PromotionRow kTensormapPromotions[] = {
    {"none", 0}, {"L2::none", 0}, {"L2::64B", 1}, {"L2::128B", 2}, {"L2::256B", 3},
};

struct DtypeReason {
  std::string_view dtype;
  std::string_view reason;
};
// Changes only the wording of a refusal. Whether a dtype is refused is decided by kTypedTmaDtypes
// in check_dtypes, so deleting a row here does not enable its dtype; it only brings back the
// general reason.
constexpr DtypeReason kTypedTmaRefusals[] = {
    {"bool", "the production TensorMap encoder has no bool element ABI"},
    {"int16", "the production TensorMap encoder has no signed int16 element ABI"},
    {"uint32x2", "the production TensorMap encoder requires a scalar dtype with lanes=1"},
    {"float4_e2m1fn",
     "typed TMA lowering has no exact CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B shared-layout model; use the "
     "packed-uint8 idiom instead: declare the global and SMEM buffers as uint8 with K//2 columns, TMA the "
     "bytes, and reinterpret the SMEM view as float4_e2m1fn via decl_buffer (elem_offset*2), as the "
     "canonical NVFP4 GEMM does"},
    {"float8_e8m0fnu", "the production TensorMap encoder has no float8_e8m0fnu element ABI"},
};

// TMA options depend on direction as well as transfer: oob and tma_dtype belong to loads,
// reductions to stores.
bool tma_pair(std::string_view dispatch, ScopePair scopes, std::string_view source, std::string_view destination) {
  return dispatch == "tma" && scopes.first == source && scopes.second == destination;
}

// The texts sorted bytewise, quoted, as a list.
std::string sorted_list(std::vector<std::string> texts) { return quoted_list(sorted_strings(std::move(texts))); }

// Returns the accepted mode text unchanged. The pair is tested before the value is read, so oob on
// the wrong transfer is reported even if its value is also bad.
Result<std::string> read_oob(const tvm_ffi::Any& value, std::string_view dispatch, ScopePair scopes,
                             std::string_view source_dtype) {
  if (!tma_pair(dispatch, scopes, "global", "shared")) {
    return tile_refusal(kCopyAsyncOp, "oob is only valid for global->shared TMA");
  }
  Result<std::string> mode = literal_string(value, "copy_async.oob");
  if (!mode.ok()) return mode;
  if (mode.value() == "zero") return mode;
  // "zero" fits any dtype, but "nan" needs one that can represent it: float32 passes and int32 is
  // refused.
  if (mode.value() == "nan") {
    if (is_float_dtype(source_dtype)) return mode;
    return tile_refusal(kCopyAsyncOp, "TMA oob='nan' requires a floating-point dtype");
  }
  return tile_refusal(kCopyAsyncOp, "unsupported TMA oob mode " + frontend::quoted(mode.value()));
}

// Checks the pair, then the name, then the dtype, so the message names the first thing that has to
// change.
Result<std::string> read_reduction(const tvm_ffi::Any& value, std::string_view dispatch, ScopePair scopes,
                                   const TileRegion& destination) {
  if (!tma_pair(dispatch, scopes, "shared", "global")) {
    return tile_refusal(kCopyAsyncOp, "use_tma_reduce is only valid for shared->global TMA stores");
  }
  Result<std::string> name = literal_string(value, "copy_async.use_tma_reduce");
  if (!name.ok()) return name;
  // The table is a plain array, so the iterators are pointers and the end pointer means no
  // reduction has this name.
  const ReductionRow* row = std::find_if(std::begin(kReductions), std::end(kReductions),
                                         [&](const ReductionRow& r) { return r.name == name.value(); });
  if (row == std::end(kReductions)) {
    std::vector<std::string> names;
    for (const ReductionRow& r : kReductions) names.emplace_back(r.name);
    return tile_refusal(kCopyAsyncOp, "unsupported TMA reduction " + frontend::quoted(name.value()) + "; expected one of " +
                                 sorted_list(std::move(names)));
  }
  // The destination's dtype decides, since the reduction combines into that memory. For an
  // int64->uint64 store it is uint64 that has to be in the row.
  if (std::find(row->dtypes.begin(), row->dtypes.end(), destination.dtype) == row->dtypes.end()) {
    // sorted_list takes its argument by value, so sorting works on a copy and the shared table
    // keeps its order.
    return tile_refusal(kCopyAsyncOp, "TMA reduction " + frontend::quoted(name.value()) + " is invalid for dtype " +
                                 frontend::quoted(destination.dtype) + "; expected one of " + sorted_list(row->dtypes));
  }
  return name;
}

// Accepts a single combination, "tf32" on a float32 TMA load. Everything else that is a string
// literal gets the same refusal, whether the pair, a dtype or the text is at fault.
std::optional<Failure> check_tma_dtype(const tvm_ffi::Any& value, std::string_view dispatch, ScopePair scopes,
                                       std::string_view source_dtype, const TileRegion& destination) {
  Result<std::string> text = literal_string(value, "copy_async.tma_dtype");
  if (!text.ok()) return std::move(text).failure();
  if (tma_pair(dispatch, scopes, "global", "shared") && source_dtype == "float32" &&
      destination.dtype == "float32" && text.value() == "tf32") {
    return std::nullopt;
  }
  return tile_refusal(kCopyAsyncOp, "tma_dtype is only implemented as 'tf32' for float32 TMA global->shared copies");
}

// Keeps the kind of the value: an integer hint becomes an integer attribute and a text hint a
// string attribute.
Result<TileAttr> read_cache_hint(const tvm_ffi::Any& value) {
  // Decides which literal reader to use, so a value that is not int-like is reported by the string
  // reader.
  Result<bool> int_like = is_int_like(value);
  if (!int_like.ok()) return std::move(int_like).failure();
  if (int_like.value()) {
    Result<int64_t> hint = literal_int(value, "copy_async.cache_hint");
    if (!hint.ok()) return std::move(hint).failure();
    // The value arrives as int64, so being non-negative is all it takes to fit uint64. Zero is
    // accepted and -1 is refused.
    if (hint.value() < 0) return tile_refusal(kCopyAsyncOp, "integer cache_hint must fit uint64");
    return TileAttr(hint.value());
  }
  Result<std::string> text = literal_string(value, "copy_async.cache_hint");
  if (!text.ok()) return std::move(text).failure();
  if (!is_one_of(text.value(), kCacheHints)) {
    return tile_refusal(kCopyAsyncOp, "unsupported TMA cache_hint " + frontend::quoted(text.value()) + "; expected one of " +
                                 sorted_list(std::vector<std::string>(std::begin(kCacheHints), std::end(kCacheHints))));
  }
  return TileAttr(std::move(text).value());
}

Result<int64_t> read_l2_promotion(const tvm_ffi::Any& value, std::string_view dispatch) {
  if (dispatch != "tma") return tile_refusal(kCopyAsyncOp, "l2_promotion is only valid for TMA copies");
  Result<int64_t> bytes = literal_int(value, "copy_async.l2_promotion");
  if (!bytes.ok()) return bytes;
  // The result stays in bytes, unlike tensormap_l2_promotion, which is stored as a level: 128
  // stays 128 here, while "L2::128B" becomes 2 there.
  if (bytes.value() != 64 && bytes.value() != 128 && bytes.value() != 256) {
    return tile_refusal(kCopyAsyncOp, "l2_promotion must be 64, 128, or 256 bytes, got " + std::to_string(bytes.value()));
  }
  return bytes;
}

// Brings both spellings to one integer level, so the row written by copy_async_cache_attrs has the
// same type whether the caller wrote 3 or "L2::256B".
Result<int64_t> read_tensormap_promotion(const tvm_ffi::Any& value, std::string_view dispatch) {
  if (dispatch != "tma") return tile_refusal(kCopyAsyncOp, "tensormap_l2_promotion is only valid for TMA copies");
  constexpr std::string_view label = "copy_async.tensormap_l2_promotion";
  Result<bool> int_like = is_int_like(value);
  if (!int_like.ok()) return std::move(int_like).failure();
  if (int_like.value()) {
    Result<int64_t> level = literal_int(value, label);
    if (!level.ok()) return level;
    // The bounds match the levels in kTensormapPromotions; a level added there needs a wider range
    // here.
    if (level.value() < 0 || level.value() > 3) {
      return tile_refusal(kCopyAsyncOp, "tensormap_l2_promotion integer must be in [0, 3], got " +
                                   std::to_string(level.value()));
    }
    return level;
  }
  Result<std::string> text = literal_string(value, label);
  if (!text.ok()) return std::move(text).failure();
  for (const PromotionRow& row : kTensormapPromotions) {
    if (row.text == text.value()) return row.value;
  }
  return tile_refusal(kCopyAsyncOp, "unsupported tensormap_l2_promotion " + frontend::quoted(text.value()));
}

}  // namespace

// Reads and checks the options first and writes rows only when all have passed, so a failure
// leaves no partial result.
Result<std::vector<TileAttrRow>> copy_async_tma_attrs(const CommonFacts& facts, std::string_view dispatch,
                                                      ScopePair scopes, std::string_view source_dtype,
                                                      const TileRegion& destination) {
  std::vector<TileAttrRow> rows;
  if (facts.config.empty()) return rows;
  // At most one of these is set when the checks succeed: oob needs global->shared and a reduction
  // needs shared->global, so giving both always fails in one of the two readers.
  std::optional<std::string> oob, reduction;
  if (const tvm_ffi::Any* value = facts.get("oob")) {
    Result<std::string> mode = read_oob(*value, dispatch, scopes, source_dtype);
    if (!mode.ok()) return std::move(mode).failure();
    oob = std::move(mode).value();
  }
  if (const tvm_ffi::Any* value = facts.get("use_tma_reduce")) {
    Result<std::string> name = read_reduction(*value, dispatch, scopes, destination);
    if (!name.ok()) return std::move(name).failure();
    reduction = std::move(name).value();
  }
  const tvm_ffi::Any* tma_dtype = facts.get("tma_dtype");
  if (tma_dtype != nullptr) {
    if (auto failure = check_tma_dtype(*tma_dtype, dispatch, scopes, source_dtype, destination)) {
      return *std::move(failure);
    }
  }
  // Rows go out as reduction, oob, tma_dtype, which differs from the order of the checks above.
  // Moving a check changes which error is reported first; moving a row changes the output.
  if (reduction) rows.emplace_back("reduction", std::move(*reduction));
  if (oob) rows.emplace_back("oob", std::move(*oob));
  // The text can be written as a constant because check_tma_dtype lets no other value through.
  if (tma_dtype != nullptr) rows.emplace_back("tma_dtype", std::string("tf32"));
  return rows;
}

// Handles the three options independently, in a fixed order. An absent key adds no row, so whoever
// reads the rows can tell "not given" from an explicit level 0.
Result<std::vector<TileAttrRow>> copy_async_cache_attrs(const CommonFacts& facts, std::string_view dispatch) {
  std::vector<TileAttrRow> rows;
  if (facts.config.empty()) return rows;
  if (const tvm_ffi::Any* value = facts.get("cache_hint")) {
    // Held as a TileAttr because the hint may be an integer or a string; the other two options are
    // plain integers.
    Result<TileAttr> hint = read_cache_hint(*value);
    if (!hint.ok()) return std::move(hint).failure();
    rows.emplace_back("cache_hint", std::move(hint).value());
  }
  if (const tvm_ffi::Any* value = facts.get("l2_promotion")) {
    Result<int64_t> bytes = read_l2_promotion(*value, dispatch);
    if (!bytes.ok()) return std::move(bytes).failure();
    rows.emplace_back("l2_promotion", bytes.value());
  }
  if (const tvm_ffi::Any* value = facts.get("tensormap_l2_promotion")) {
    Result<int64_t> level = read_tensormap_promotion(*value, dispatch);
    if (!level.ok()) return std::move(level).failure();
    rows.emplace_back("tensormap_l2_promotion", level.value());
  }
  return rows;
}

// Always returns a message, and does not itself test whether the dtype is supported. Callers must
// have decided on the refusal already.
std::string typed_tma_dtype_rejection(std::string_view dtype) {
  // The fallback for dtypes without a row of their own. "int16" replaces it with its specific
  // reason; a dtype not in the table keeps it.
  std::string_view reason = "there is no reviewed production TensorMap element ABI";
  for (const DtypeReason& row : kTypedTmaRefusals) {
    if (row.dtype == dtype) reason = row.reason;
  }
  return "TilePrimitiveCall(copy_async, dispatch=tma): unsupported dtype " + frontend::quoted(dtype) + ": " +
         std::string(reason);
}

// Lets the option readers choose between integer and text forms without causing a failure for
// text. A failure comes back only when the value itself cannot be read.
Result<bool> is_int_like(tvm_ffi::AnyView value) {
  Result<AnyValue> read = any_value(value);
  if (!read.ok()) return std::move(read).failure();
  if (std::holds_alternative<int64_t>(read.value().value)) return true;
  const tvm_ffi::ObjectRef* object = read.value().object();
  // The pointer and the reference it points to are both tested before type_index is called, so an
  // absent or null object gives false.
  return object != nullptr && *object && object->type_index() == tvm::ir::type_index(tvm::ir::Kind::IntImm);
}

}  // namespace frontend::analyze::tile_forms::copy
