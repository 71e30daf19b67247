// tcgen05.cp: the front end refuses what the engine cannot model (sub-byte
// elements, element widths that differ, a source not addressed through one
// flat memory axis) and leaves the exact layout to the host's production
// lowering, whose reason becomes the refusal.
#include "ffi/dtype.h"
#include "ffi/function.h"
#include "ffi/string.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/quote.h"

namespace frontend::analyze::tile_forms::tcgen_layout {

std::optional<Failure> validate_tcgen_cp_layout(const tvm_ffi::ObjectRef& call, const TileRegion& source,
                                                const TileRegion& destination) {
  Result<std::pair<int, int>> bits = catch_host([&] {
    const int src = tvm_ffi::DataType::parse(source.dtype).bits();
    const int dst = tvm_ffi::DataType::parse(destination.dtype).bits();
    return std::pair<int, int>(src, dst);
  });
  if (!bits.ok()) return std::move(bits).failure();
  const auto [src_bits, dst_bits] = bits.value();
  if (src_bits < 8 || dst_bits < 8) {
    return parse::unmodeled_tile_form("copy_async",
                                      "TilePrimitiveCall(copy_async): tcgen05.cp sub-byte payloads are not implemented");
  }
  if (src_bits / 8 != dst_bits / 8) {
    return parse::tile_refusal("copy_async", "tcgen05.cp source/destination physical element widths must match");
  }
  const std::vector<Val> origin(source.logical_shape().size(), Val{int64_t{0}});
  Result<coordinates::PhysicalCoordinates> physical =
      coordinates::physical_layout_coordinates_at(source, origin, "copy_async");
  if (!physical.ok()) return std::move(physical).failure();
  if (!coordinates::axes_are(physical.value(), {"m"})) {
    return parse::tile_refusal("copy_async", "tcgen05.cp source must have one physical memory axis, got " +
                                                 quoted_list(coordinates::physical_axes(physical.value())));
  }
  // Looked up at every use: the host may replace its verdict at any time.
  Result<std::string> reason = catch_host([&] {
    tvm_ffi::Function verdict = tvm_ffi::Function::get_global_required("talvex.frontend.tcgen05_cp_plan_error");
    return tvm_ffi::convert<tvm_ffi::String>(verdict(call).view()).str();
  });
  if (!reason.ok()) return std::move(reason).failure();
  if (reason.value().empty()) return std::nullopt;
  return parse::tile_refusal("copy_async",
                             "tcgen05.cp layout is not accepted by production lowering: " + reason.value());
}

}  // namespace frontend::analyze::tile_forms::tcgen_layout
