// The reductions sum, max and min: axes, the reduced (possibly replicated)
// destination shape, and whether the reduction runs within each thread,
// across the warp or as a narrower local warp collective.
#include <algorithm>
#include <cstdlib>

#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/numeric.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/quote.h"
#include "support/checked_int.h"

namespace frontend::analyze::tile_forms::numeric {
namespace {

using namespace parse;
namespace checked = support::checked;

// The only config key a reduction accepts; resolve_reduction refuses a call that carries others.
constexpr std::string_view kReductionKeys[] = {"thread_reduce"};
constexpr int64_t kCollectiveWidths[] = {1, 2, 4, 8, 16, 32};

// The layouts' sizes and products run on user extents: an overflow is the
// op's refusal, not a wrapped number.
template <class Compute>
Result<int64_t> checked_product(const std::string& op, Compute&& compute) {
  // The checked arithmetic reports overflow by throwing, while the resolvers report failures
  // through Result, so the exception is turned into a refusal here and goes no further.
  try {
    return std::forward<Compute>(compute)();
  } catch (const checked::IntegerOverflow&) {
    return tile_refusal(op, "tile extents exceed the signed 64-bit range");
  }
}

// Returns nothing when the pair is accepted. Differing dtypes are refused even if each would be
// fine alone, since no conversion is done as part of a reduction.
std::optional<Failure> check_dtypes(const std::string& op, const TileRegion& src, const TileRegion& dst) {
  if (src.dtype == dst.dtype && is_arithmetic_dtype(src.dtype)) return std::nullopt;
  const std::string message = "TilePrimitiveCall(" + op +
                              "): source/destination must have the same supported numeric dtype, got " +
                              src.dtype + "/" + dst.dtype;
  // Separates two kinds of rejection that share one message: a matching pair of bool, or of a
  // float type outside the native names, counts as an unmodeled form, and the rest, including
  // every mismatch, is plainly unsupported.
  const bool unmodeled = src.dtype == dst.dtype &&
                         (src.dtype == "bool" ||
                          (src.dtype.starts_with("float") && !is_one_of(src.dtype, kNativeFloatNames)));
  if (unmodeled) return unmodeled_tile_form(op, message);
  return Failure::unsupported(message);
}

// Reads argument 2 as the axis list and returns distinct axes in [0, rank), in the order first
// written. An empty list is accepted and reduces nothing. The rank counts unit extents too, so
// axes refer to the source region as written, not to its logical shape.
Result<std::vector<int64_t>> reduction_axes(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                            const std::string& op, int64_t rank) {
  Result<tvm_ffi::Any> arg = argument(call, 2);
  if (!arg.ok()) return std::move(arg).failure();
  Result<tvm_ffi::Array> list = catch_host([&] { return arg.value().as<tvm_ffi::Array>(); });
  if (!list.ok()) return std::move(list).failure();
  std::vector<int64_t> axes;
  for (const tvm_ffi::AnyView element : list.value()) {
    Result<int64_t> axis = static_int_any(ctx.analyzer, element, op + ".axes");
    if (!axis.ok()) return std::move(axis).failure();
    const int64_t written = axis.value();
    // At rank 3, axis -1 becomes 2, while -4 becomes -1 and is refused, as is 3. The message
    // quotes the axis as written.
    const int64_t normal = written < 0 ? written + rank : written;
    if (normal < 0 || normal >= rank) {
      return tile_refusal(op, "axis " + std::to_string(written) + " is outside rank " + std::to_string(rank));
    }
    // Duplicates are dropped after normalising, so at rank 2 the list [1, -1] yields just [1].
    if (std::find(axes.begin(), axes.end(), normal) == axes.end()) axes.push_back(normal);
  }
  return axes;
}

// What is left of the source once the reduced axes are gone: shape holds the kept extents other
// than 1, or [1] when there are none, and kept_product is the number of elements they span.
struct ReducedShape {
  std::vector<int64_t> shape;
  int64_t kept_product = 1;
};

// Source extents [4, 1, 8, 16] with axis 2 reduced give shape [4, 16] and kept_product 64.
Result<ReducedShape> reduced_shape(const std::string& op, const TileRegion& src,
                                   const std::vector<int64_t>& axes) {
  ReducedShape reduced;
  for (size_t i = 0; i < src.extents.size(); ++i) {
    if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(i)) != axes.end()) continue;
    const int64_t extent = src.extents[i];
    Result<int64_t> product = checked_product(op, [&] { return checked::mul(reduced.kept_product, extent); });
    if (!product.ok()) return std::move(product).failure();
    reduced.kept_product = product.value();
    if (extent != 1) reduced.shape.push_back(extent);
  }
  // Mirrors TileRegion::logical_shape, which also gives [1] for an all-unit region, so the two
  // shapes can be compared directly in output_replication.
  if (reduced.shape.empty()) reduced.shape.push_back(1);
  return reduced;
}

// The destination's elements over the kept ones, once the destination is
// the reduced shape, possibly replicated.
Result<int64_t> output_replication(const std::string& op, const TileRegion& dst, const ReducedShape& reduced) {
  Result<int64_t> elements = checked_product(op, [&] {
    int64_t product = 1;
    for (int64_t extent : dst.extents) product = checked::mul(product, extent);
    return product;
  });
  if (!elements.ok()) return elements;
  // Unit extents are dropped from the destination as well, so a kept dimension of size 1 may be
  // written or left out freely.
  const std::vector<int64_t> logical = dst.logical_shape();
  // Replication may only add trailing dimensions. With a reduced shape of [8], a destination of
  // [8, 4] passes and [4, 8] does not. After a full reduction the shape is [1], so a destination
  // of [4] is refused because it does not begin with 1.
  const bool prefix = logical.size() >= reduced.shape.size() &&
                      std::equal(reduced.shape.begin(), reduced.shape.end(), logical.begin());
  if (logical != reduced.shape && (!prefix || elements.value() % reduced.kept_product != 0)) {
    return tile_refusal(op, "destination logical shape " + int_list(logical) + " does not match reduced shape " +
                                int_list(reduced.shape));
  }
  // The destination [8, 4] over 8 kept elements gives 4; an exact match gives 1. The divisor is at
  // least 1 because each region extent is.
  return elements.value() / reduced.kept_product;
}

// The storage and scope rules; the common storage scope.
Result<std::string> reduction_storage(const std::string& op, const TileRegion& src, const TileRegion& dst,
                                      const std::string& exec_scope, bool thread_reduce) {
  // The size test relies on equal scopes collapsing into a single entry, so one entry means source
  // and destination agree.
  std::vector<std::string> scopes = sorted_strings({src.scope, dst.scope});
  if (scopes.size() != 1) {
    return tile_refusal(op, "reduction source/destination scopes must match, got " + quoted_list(scopes));
  }
  const std::string& scope = scopes[0];
  const std::string_view misplaced = "thread_reduce=True requires warp-scope local buffers";
  if (scope == "shared") {
    // Shared buffers are accepted at whatever exec scope the call has, but never together with
    // thread_reduce.
    if (thread_reduce) return tile_refusal(op, misplaced);
  } else if (scope == "local") {
    // Local storage is refused at CTA scope first, so that message wins even when thread_reduce is
    // set too.
    if (exec_scope == "cta") return tile_refusal(op, "local reduction does not support CTA scope");
    if (thread_reduce && exec_scope != "warp") return tile_refusal(op, misplaced);
  } else {
    return tile_refusal(op, "unsupported storage scope " + frontend::quoted(scope));
  }
  return scope;
}

// The canonical tile layout of a collective operand.
Result<tvm::vura::TileLayout> collective_layout(const std::string& op, const TileRegion& region) {
  const tvm_ffi::ObjectRef& layout = region.buffer.ty_in_place().layout;
  // The null test has to come before the type query. A buffer without a tile layout has no shard
  // or replica lists from which lanes could be read.
  if (!layout || layout.type_index() != tvm::ir::type_index(tvm::ir::Kind::TileLayout)) {
    return tile_refusal(op, "warp collective requires TileLayout operands");
  }
  return canonical_tile(tvm::vura::Layout::unchecked(layout));
}

// The "laneid" iterators of a layout's shard or replica list.
Result<std::vector<tvm::vura::Iter>> lane_iters(const tvm_ffi::TypedArray<tvm::vura::Iter>& iters) {
  // Keeps the iterators themselves, in list order, because collective_width needs their extents
  // and strides. A layout may split the lanes over several iterators, so more than one can be
  // returned.
  std::vector<tvm::vura::Iter> lanes;
  for (int64_t i = 0; i < iters.size(); ++i) {
    tvm::vura::Iter iter = iters[i];
    Result<std::string> name = axis_name(iter->axis);
    if (!name.ok()) return std::move(name).failure();
    if (name.value() == "laneid") lanes.push_back(std::move(iter));
  }
  return lanes;
}

// The width of a local warp collective: the source's lanes must span the
// warp, the destination replicates them over a power of two.
Result<int64_t> collective_width(const Ctx& ctx, const std::string& op, const TileRegion& src,
                                 const TileRegion& dst) {
  Result<tvm::vura::TileLayout> src_layout = collective_layout(op, src);
  if (!src_layout.ok()) return std::move(src_layout).failure();
  Result<tvm::vura::TileLayout> dst_layout = collective_layout(op, dst);
  if (!dst_layout.ok()) return std::move(dst_layout).failure();
  // The shard list comes from the source and the replica list from the destination: lanes that
  // each held their own part of the input end up holding copies of the result.
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> shard = catch_host([&] { return src_layout.value().shard(); });
  if (!shard.ok()) return std::move(shard).failure();
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> replica = catch_host([&] { return dst_layout.value().replica(); });
  if (!replica.ok()) return std::move(replica).failure();
  Result<std::vector<tvm::vura::Iter>> source_lanes = lane_iters(shard.value());
  if (!source_lanes.ok()) return std::move(source_lanes).failure();
  Result<std::vector<tvm::vura::Iter>> replica_lanes = lane_iters(replica.value());
  if (!replica_lanes.ok()) return std::move(replica_lanes).failure();
  if (source_lanes.value().empty() || replica_lanes.value().empty()) {
    return tile_refusal(op, "local warp collective requires a laneid shard-to-replica layout");
  }
  // The span is the distance from the lowest to the highest lane touched, plus one: 1 + sum of
  // (extent - 1) * |stride|. One iterator of extent 32 and stride 1 gives 32, and so do extent 8
  // at stride 4 with extent 4 at stride 1, as 1 + 28 + 3.
  int64_t span = 1;
  for (const tvm::vura::Iter& iter : source_lanes.value()) {
    Result<int64_t> stride = static_int_expr(ctx.analyzer, iter->stride, op + ".source_lane_stride");
    if (!stride.ok()) return std::move(stride).failure();
    Result<int64_t> extent = static_int_expr(ctx.analyzer, iter->extent, op + ".source_lane_extent");
    if (!extent.ok()) return std::move(extent).failure();
    Result<int64_t> next = checked_product(op, [&] {
      // A negative stride walks the lanes backwards but covers the same distance. The checked
      // subtraction also catches the smallest 64-bit value, which has no positive counterpart.
      const int64_t magnitude = stride.value() < 0 ? checked::sub(0, stride.value()) : stride.value();
      return checked::add(span, checked::mul(checked::sub(extent.value(), 1), magnitude));
    });
    if (!next.ok()) return next;
    span = next.value();
  }
  if (span != 32) {
    return tile_refusal(op, "local warp collective source lane span must be 32, got " + std::to_string(span));
  }
  // The width is the product of the lane replica extents, so 4 and 2 give 8, while a single extent
  // of 3 is refused below.
  int64_t width = 1;
  for (const tvm::vura::Iter& iter : replica_lanes.value()) {
    Result<int64_t> extent = static_int_expr(ctx.analyzer, iter->extent, op + ".destination_lane_replica");
    if (!extent.ok()) return std::move(extent).failure();
    Result<int64_t> next = checked_product(op, [&] { return checked::mul(width, extent.value()); });
    if (!next.ok()) return next;
    width = next.value();
  }
  if (std::find(std::begin(kCollectiveWidths), std::end(kCollectiveWidths), width) ==
      std::end(kCollectiveWidths)) {
    return tile_refusal(op, "local warp collective width must be one of 1/2/4/8/16/32, got " +
                                std::to_string(width));
  }
  return width;
}

}  // namespace

// Arguments are destination, source, axes and the accumulate flag, in that order. Checks run from
// the call's form to dtypes, shapes, storage and finally layouts, and the first failure is
// returned, so reordering them changes which message a bad call gets.
Result<ParsedTileCall> resolve_reduction(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call,
                                         TileOpKind kind) {
  const std::string op(tile_op_value(kind));
  if (auto failure = require_arg_count(op, call, 4)) return *std::move(failure);
  Result<CommonFacts> common = check_common(call, op, kAllScopes);
  if (!common.ok()) return std::move(common).failure();
  const std::string& exec_scope = common.value().scope;
  if (auto failure = refuse_config_keys(op, common.value().unknown_keys(kReductionKeys))) {
    return *std::move(failure);
  }
  // An absent key means false.
  bool thread_reduce = false;
  if (const tvm_ffi::Any* value = common.value().get("thread_reduce")) {
    Result<bool> flag = literal_bool(*value, op + ".thread_reduce");
    if (!flag.ok()) return std::move(flag).failure();
    thread_reduce = flag.value();
  }
  Result<tvm_ffi::Any> dst_arg = argument(call, 0);
  if (!dst_arg.ok()) return std::move(dst_arg).failure();
  Result<TileRegion> dst = destination(ctx.analyzer, dst_arg.value(), op);
  if (!dst.ok()) return std::move(dst).failure();
  Result<tvm_ffi::Any> src_arg = argument(call, 1);
  if (!src_arg.ok()) return std::move(src_arg).failure();
  Result<TileOperand> source = operand(ctx.analyzer, src_arg.value(), op + ".src");
  if (!source.ok()) return std::move(source).failure();
  // Points into source, which must stay alive and unmoved until the region is moved into the
  // operand list near the end.
  TileRegion* src = std::get_if<TileRegion>(&source.value());
  if (src == nullptr) return tile_refusal(op, "source must be a buffer");
  if (auto failure = check_dtypes(op, *src, dst.value())) return *std::move(failure);

  Result<std::vector<int64_t>> axes =
      reduction_axes(ctx, call, op, static_cast<int64_t>(src->extents.size()));
  if (!axes.ok()) return std::move(axes).failure();
  Result<ReducedShape> reduced = reduced_shape(op, *src, axes.value());
  if (!reduced.ok()) return std::move(reduced).failure();
  Result<int64_t> replication = output_replication(op, dst.value(), reduced.value());
  if (!replication.ok()) return std::move(replication).failure();
  Result<tvm_ffi::Any> accum_arg = argument(call, 3);
  if (!accum_arg.ok()) return std::move(accum_arg).failure();
  Result<bool> accum = literal_bool(accum_arg.value(), op + ".accum");
  if (!accum.ok()) return std::move(accum).failure();
  Result<std::string> storage = reduction_storage(op, *src, dst.value(), exec_scope, thread_reduce);
  if (!storage.ok()) return std::move(storage).failure();

  // Runs for shared buffers and other exec scopes too, so a layout failure here refuses the call
  // even where the owners do not affect the outcome.
  Result<std::vector<std::string>> src_owners = thread_owner_axes(*src);
  if (!src_owners.ok()) return std::move(src_owners).failure();
  Result<std::vector<std::string>> dst_owners = thread_owner_axes(dst.value());
  if (!dst_owners.ok()) return std::move(dst_owners).failure();
  // True when some thread axis splits the source but not the destination. If the source is sharded
  // over "laneid" and the destination over no thread axis, values held by different lanes must be
  // combined.
  const bool leaves_owners = std::any_of(src_owners.value().begin(), src_owners.value().end(), [&](const std::string& axis) {
    return std::find(dst_owners.value().begin(), dst_owners.value().end(), axis) == dst_owners.value().end();
  });
  bool collective = thread_reduce;
  // The full warp of 32 lanes is the default and is also recorded for calls that are not
  // collective, so the width row means something only when the collective row is true.
  int64_t width = 32;
  // Takes effect with or without thread_reduce, and the width computed from the layouts then
  // replaces the default of 32.
  if (storage.value() == "local" && exec_scope == "warp" && leaves_owners) {
    Result<int64_t> computed = collective_width(ctx, op, *src, dst.value());
    if (!computed.ok()) return std::move(computed).failure();
    collective = true;
    width = computed.value();
  }
  std::vector<TileOperand> operands;
  // Empties the region behind src, so checks that read the source have to stay above this point.
  operands.emplace_back(std::move(*src));
  // The braces fix both the row order and each value's variant type: the flags are stored as Bool,
  // the width and replication as Int, and the scope as Str.
  ParsedTileCall parsed(kind, exec_scope, std::move(dst).value(), std::move(operands),
                        {{"storage_scope", std::move(storage).value()},
                         {"collective", collective},
                         {"collective_width", width},
                         {"thread_reduce", thread_reduce},
                         {"output_replication", replication.value()}});
  parsed.reduce_axes = std::move(axes).value();
  parsed.accum = accum.value();
  return parsed;
}

// Lists the distinct thread axes a region is sharded over, in order of first appearance. A missing
// or non-tile layout gives an empty list instead of the refusal collective_layout makes, so such
// buffers simply never count as owned by threads.
Result<std::vector<std::string>> thread_owner_axes(const TileRegion& region) {
  std::vector<std::string> owners;
  const tvm_ffi::ObjectRef& layout = region.buffer.ty_in_place().layout;
  if (!layout || layout.type_index() != tvm::ir::type_index(tvm::ir::Kind::TileLayout)) return owners;
  Result<tvm::vura::TileLayout> canonical = canonical_tile(tvm::vura::Layout::unchecked(layout));
  if (!canonical.ok()) return std::move(canonical).failure();
  Result<tvm_ffi::TypedArray<tvm::vura::Iter>> shard = catch_host([&] { return canonical.value().shard(); });
  if (!shard.ok()) return std::move(shard).failure();
  for (int64_t i = 0; i < shard.value().size(); ++i) {
    tvm::vura::Iter iter = shard.value()[i];
    Result<bool> thread = catch_host([&] { return iter->axis.is_thread_axis(); });
    if (!thread.ok()) return std::move(thread).failure();
    // Shard axes that do not index threads say nothing about which thread owns an element, so they
    // are left out.
    if (!thread.value()) continue;
    Result<std::string> name = axis_name(iter->axis);
    if (!name.ok()) return std::move(name).failure();
    // A layout can split one axis over several iterators; two "laneid" entries still name one
    // owner.
    if (std::find(owners.begin(), owners.end(), name.value()) == owners.end()) owners.push_back(name.value());
  }
  return owners;
}

}  // namespace frontend::analyze::tile_forms::numeric
