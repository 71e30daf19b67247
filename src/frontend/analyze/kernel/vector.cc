/*
 * Decides which vector expressions have a supported form: a shuffle is read as the extraction of
 * one lane or as a construction from scalars, and a buffer load as a vector load judged by its
 * dtype and indices. Each classifier tests its conditions in sequence and returns either a
 * description built from the node's operands or the failure of a condition. Lane counts and
 * element dtypes come from the schema's vector ABI, while indices, strides and ramp lanes must
 * reduce to integers through the context's analyzer. Vector loads from scalar buffers pass their
 * index on to the ramp classifier.
 */
#include "frontend/analyze/kernel/vector.h"

#include <algorithm>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/quote.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;

constexpr std::string_view kStaticInteger = "must be a static integer";
// Being listed here is not enough, as `construct` also needs a schema ABI for the dtype. Its
// failure text spells these names out and must change with the list.
constexpr std::string_view kConstructibleDtypes[] = {"bfloat16x2", "uint32x2"};

// The failure is a host ValueError and not Unsupported: the schema calls the dtype extractable yet
// gives it no ABI, which is not a matter of the kernel.
Result<schema::VectorDtypeAbi> extractable_abi(const Ctx& ctx, const std::string& dtype) {
  std::optional<schema::VectorDtypeAbi> abi = ctx.schema.vector_dtype_abi(dtype);
  if (!abi) {
    return Failure::host("ValueError", "extractable vector dtype " + dtype +
                                           " has no vector ABI in the compile schema");
  }
  return *abi;
}

// Expects exactly one vector and one index, which `classify_vector_extract` has checked; both are
// read at position 0 without a size test.
Result<VectorForm> extract(const Ctx& ctx, const tvm::prim::Shuffle& shuffle) {
  tvm::ir::PrimExpr source = shuffle->vectors[0];
  Result<std::string> source_dtype = dtype_of(source);
  if (!source_dtype.ok()) return std::move(source_dtype).failure();
  const std::string& dtype = source_dtype.value();
  if (!ctx.schema.extractable_vector_dtypes.contains(dtype)) {
    return Failure::unsupported("Shuffle source dtype " + frontend::quoted(dtype) +
                                " has only a packed storage ABI");
  }
  Result<schema::VectorDtypeAbi> abi = extractable_abi(ctx, dtype);
  if (!abi.ok()) return std::move(abi).failure();
  Result<std::string> result_dtype = dtype_of(shuffle);
  if (!result_dtype.ok()) return std::move(result_dtype).failure();
  const std::string& element = abi.value().element_dtype;
  if (result_dtype.value() != element) {
    return Failure::unsupported("Shuffle from " + dtype + " must return " + element + ", got " +
                                result_dtype.value());
  }
  Result<int64_t> lane =
      static_int(ctx.analyzer, shuffle->indices[0], "Shuffle index", kStaticInteger);
  if (!lane.ok()) return std::move(lane).failure();
  int64_t lanes = abi.value().lanes;
  // The range is half open and negative indices do not count from the end: with 2 lanes, 0 and 1
  // pass while 2 and -1 fail.
  if (lane.value() < 0 || lane.value() >= lanes) {
    return Failure::unsupported("Shuffle index " + std::to_string(lane.value()) + " is outside " +
                                dtype + " lane range [0, " + std::to_string(lanes) + ")");
  }
  return VectorForm(VectorExtract{source, dtype, element, lane.value()});
}

// Accepts only the plain gathering of scalars into a vector. A dtype of 2 lanes needs 2 sources
// with indices 0 and 1; the order 1, 0 is refused, as it would permute the lanes.
Result<VectorForm> construct(const Ctx& ctx, const tvm::prim::Shuffle& shuffle) {
  Result<std::string> result_dtype = dtype_of(shuffle);
  if (!result_dtype.ok()) return std::move(result_dtype).failure();
  const std::string& dtype = result_dtype.value();
  std::optional<schema::VectorDtypeAbi> abi = ctx.schema.vector_dtype_abi(dtype);
  bool constructible = std::find(std::begin(kConstructibleDtypes), std::end(kConstructibleDtypes),
                                 dtype) != std::end(kConstructibleDtypes);
  if (!abi || !constructible) {
    return Failure::unsupported(
        "Shuffle construction is implemented only for bfloat16x2 and uint32x2 forms");
  }
  const auto& indices = shuffle->indices;
  const auto& vectors = shuffle->vectors;
  std::vector<std::string> index_texts;
  // A mismatch is remembered and not returned at once, so that the failure can list every index.
  // An index that is not static still returns immediately.
  bool in_order = vectors.size() == abi->lanes && indices.size() == abi->lanes;
  for (int64_t i = 0; i < indices.size(); ++i) {
    Result<int64_t> index = static_int(ctx.analyzer, indices[i], "Shuffle index", kStaticInteger);
    if (!index.ok()) return std::move(index).failure();
    in_order = in_order && index.value() == i;
    index_texts.push_back(std::to_string(index.value()));
  }
  if (!in_order) {
    return Failure::unsupported("Shuffle construction of " + dtype + " requires " +
                                std::to_string(abi->lanes) +
                                " scalar sources selected in order, got " +
                                std::to_string(vectors.size()) + " sources and indices " +
                                quoted_list(index_texts));
  }
  std::vector<tvm::ir::PrimExpr> sources;
  std::vector<std::string> source_dtypes;
  // Collected in the same way as the order, so the failure names the dtypes of all sources and not
  // just the first wrong one.
  bool all_elements = true;
  for (int64_t i = 0; i < vectors.size(); ++i) {
    sources.push_back(vectors[i]);
    Result<std::string> source_dtype = dtype_of(vectors[i]);
    if (!source_dtype.ok()) return std::move(source_dtype).failure();
    all_elements = all_elements && source_dtype.value() == abi->element_dtype;
    source_dtypes.push_back(std::move(source_dtype).value());
  }
  if (!all_elements) {
    return Failure::unsupported("Shuffle construction of " + dtype + " requires " +
                                abi->element_dtype + " sources, got " + quoted_list(source_dtypes));
  }
  return VectorForm(VectorConstruct{std::move(sources), dtype, abi->element_dtype});
}

}  // namespace

// Accepts a ramp that covers consecutive elements: base i, stride 1 and 4 lanes stand for i to i +
// 3. The base itself may be any int32 expression and is returned unevaluated.
Result<ContiguousRamp> classify_contiguous_ramp(const Ctx& ctx, const tvm::prim::Ramp& ramp,
                                                std::optional<int64_t> expected_lanes) {
  Result<int64_t> lanes = static_int(ctx.analyzer, ramp->lanes, "Ramp.lanes", kStaticInteger);
  if (!lanes.ok()) return std::move(lanes).failure();
  std::string lanes_text = std::to_string(lanes.value());
  if (lanes.value() != 2 && lanes.value() != 4) {
    return Failure::unsupported("Ramp lane count must be 2 or 4, got " + lanes_text);
  }
  // Without an expected width, either lane count is accepted.
  if (expected_lanes && *expected_lanes != lanes.value()) {
    return Failure::unsupported("Ramp lane count " + lanes_text + " does not match vector width " +
                                std::to_string(*expected_lanes));
  }
  Result<int64_t> stride = static_int(ctx.analyzer, ramp->stride, "Ramp.stride", kStaticInteger);
  if (!stride.ok()) return std::move(stride).failure();
  if (stride.value() != 1) {
    return Failure::unsupported("Ramp stride must be contiguous 1, got " +
                                std::to_string(stride.value()));
  }
  // The stride is known to be 1 by now, but its dtype must still be int32, like that of the base.
  for (const tvm::ir::PrimExpr& operand : {ramp->base, ramp->stride}) {
    Result<std::string> dtype = dtype_of(operand);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (dtype.value() != "int32") {
      return Failure::unsupported("Ramp base and stride must both use int32");
    }
  }
  Result<std::string> dtype = dtype_of(ramp);
  if (!dtype.ok()) return std::move(dtype).failure();
  // The result dtype must agree with the lane count: 4 lanes require "int32x4".
  if (dtype.value() != "int32x" + lanes_text) {
    return Failure::unsupported("Ramp result must be int32x" + lanes_text + ", got " +
                                frontend::quoted(dtype.value()));
  }
  return ContiguousRamp{ramp->base, lanes.value()};
}

// Has three outcomes: an empty optional for a load whose dtype is not a vector, the dtype for a
// supported vector load, and a failure for a vector load of another shape.
Result<std::optional<std::string>> classify_vector_buffer_load(const Ctx& ctx,
                                                               const tvm::ir::TensorLoad& load,
                                                               const tvm::vura::BufferVar& buffer) {
  std::string scratch;
  Result<std::string_view> load_dtype = dtype_view(load, scratch);
  if (!load_dtype.ok()) return std::move(load_dtype).failure();
  std::optional<schema::VectorDtypeAbi> abi = ctx.schema.vector_dtype_abi(load_dtype.value());
  // Scalar loads leave here, before the buffer and the indices are looked at.
  if (!abi) return std::optional<std::string>();
  const std::string dtype(load_dtype.value());
  std::string element = buffer_dtype(buffer);
  const auto& indices = load->indices;
  std::vector<int64_t> ramps;
  for (int64_t i = 0; i < indices.size(); ++i) {
    if (indices[i].type_index() == tvm::ir::type_index(Kind::Ramp)) ramps.push_back(i);
  }
  // The buffer already stores whole vectors, so a scalar index selects one complete vector and a
  // Ramp would select several.
  if (element == dtype) {
    if (!ramps.empty()) {
      return Failure::unsupported("vector buffer " + dtype + " must use a scalar element index");
    }
    return std::optional<std::string>(dtype);
  }
  if (element != abi->element_dtype) {
    return Failure::unsupported(dtype + " vload requires " + abi->element_dtype +
                                " elements, got " + element);
  }
  // The buffer stores scalars, so the lanes must be neighbours on the last axis: indices (i, Ramp)
  // pass and (Ramp, i) fail. The size is tested first because `front()` needs a non-empty vector.
  if (ramps.size() != 1 || ramps.front() != indices.size() - 1) {
    return Failure::unsupported(dtype + " vload requires exactly one Ramp on the final axis");
  }
  tvm::prim::Ramp ramp = tvm::prim::Ramp::unchecked(indices[ramps.front()]);
  // Called only for its checks, with the ABI's lane count as the expected width; the resulting
  // base and lanes are not used.
  Result<ContiguousRamp> contiguous = classify_contiguous_ramp(ctx, ramp, abi->lanes);
  if (!contiguous.ok()) return std::move(contiguous).failure();
  return std::optional<std::string>(dtype);
}

Result<VectorForm> classify_vector_extract(const Ctx& ctx, const tvm::prim::Shuffle& shuffle) {
  // Any other shape goes to `construct`, so one vector with two indices is reported as an
  // unsupported construction and not as a bad extraction.
  if (shuffle->vectors.size() == 1 && shuffle->indices.size() == 1) return extract(ctx, shuffle);
  return construct(ctx, shuffle);
}

}  // namespace frontend::analyze
