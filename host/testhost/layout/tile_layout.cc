// Tile layouts: the constructor, reading one back, and the Trainium test.
#include <string>

#include "kind_field.h"
#include "layout/index_expr.h"
#include "layout/layout_model.h"
#include "talvex_testhost/build.h"

namespace testhost::layout {
namespace {

using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;

std::string AxisName(const Any& axis) {
  static const KindField name("vura.Axis", "name");
  return std::string(name.Read(axis).as_str());
}

// The iterators of `array`, each checked to be a "vura.Iter" with
// primitive extent and stride.
std::vector<IterView> ReadIters(const Any& array, std::string_view role) {
  static const KindField extent("vura.Iter", "extent");
  static const KindField stride("vura.Iter", "stride");
  static const KindField axis("vura.Iter", "axis");
  std::vector<IterView> out;
  for (const Any& item : Elements(array)) {
    if (!item.is_object() || item.type_index() != extent.kind()) {
      throw Error("TypeError", "tile layout " + std::string(role) + " iterators must be `vura.Iter`, not `" +
                                   ffi_host::TypeName(item.raw()) + "`");
    }
    IterView iter{extent.Read(item), stride.Read(item), AxisName(axis.Read(item))};
    PrimDType(iter.extent, "layout iterator extent");
    PrimDType(iter.stride, "layout iterator stride");
    out.push_back(std::move(iter));
  }
  return out;
}

std::vector<std::pair<std::string, Any>> ReadOffset(const Any& map) {
  std::vector<std::pair<std::string, Any>> out;
  for (auto& [axis, value] : ffi_host::MapItems(map.as_obj())) {
    if (build::KeyOf(axis) != "vura.Axis") {
      throw Error("TypeError", "tile layout offsets must be keyed by `vura.Axis`, not `" +
                                   ffi_host::TypeName(axis.raw()) + "`");
    }
    PrimDType(value, "tile layout offset");
    out.emplace_back(AxisName(axis), value);
  }
  return out;
}

Any IterNode(const IterView& iter) {
  return build::Node("vura.Iter",
                     {{"extent", iter.extent}, {"stride", iter.stride}, {"axis", InternAxis(iter.axis)}});
}

Any IterArray(const std::vector<IterView>& iters) {
  std::vector<Any> nodes;
  for (const IterView& iter : iters) nodes.push_back(IterNode(iter));
  return build::Array(std::move(nodes));
}

Any TileLayout(Args args) {
  CheckArgCount(args, 3, "vura.TileLayout");
  Any shard = ObjectArg(args, 0, "ffi.Array");
  Any replica = ObjectArg(args, 1, "ffi.Array");
  Any offset = ObjectArg(args, 2, "ffi.Map");
  ReadIters(shard, "shard");
  ReadIters(replica, "replica");
  ReadOffset(offset);
  return build::Node("vura.TileLayout", {{"shard", shard}, {"replica", replica}, {"offset", offset}});
}

constexpr std::string_view kTrainiumAxes[] = {"P", "F", "Bank"};

bool IsTrainiumAxis(std::string_view name) {
  for (std::string_view axis : kTrainiumAxes) {
    if (name == axis) return true;
  }
  return false;
}

Any TileLayoutIsTrainium(Args args) {
  CheckArgCount(args, 1, "vura.TileLayoutIsTrainium");
  TileView view = ReadTileLayout(ObjectArg(args, 0, "vura.TileLayout"));
  std::vector<std::string> names;
  for (const auto* iters : {&view.shard, &view.replica}) {
    for (const IterView& iter : *iters) names.push_back(iter.axis);
  }
  for (const auto& [axis, value] : view.offset) names.push_back(axis);
  bool has_partition = false;
  for (const std::string& name : names) {
    if (!IsTrainiumAxis(name)) return Any::Bool(false);
    has_partition = has_partition || name == "P";
  }
  return Any::Bool(has_partition);
}

}  // namespace

std::vector<Any> Elements(const Any& array) {
  std::vector<Any> out;
  for (int64_t i = 0; i < ffi_host::ArraySize(array.as_obj()); ++i) {
    out.push_back(Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)));
  }
  return out;
}

TileView ReadTileLayout(const Any& layout) {
  static const KindField shard("vura.TileLayout", "shard");
  static const KindField replica("vura.TileLayout", "replica");
  static const KindField offset("vura.TileLayout", "offset");
  return TileView{ReadIters(shard.Read(layout), "shard"), ReadIters(replica.Read(layout), "replica"),
                  ReadOffset(offset.Read(layout))};
}

Any MakeTileLayout(const std::vector<IterView>& shard, const std::vector<IterView>& replica,
                   const std::vector<std::pair<std::string, Any>>& offset) {
  std::vector<std::pair<Any, Any>> entries;
  for (const auto& [axis, value] : offset) entries.emplace_back(InternAxis(axis), value);
  return build::Node("vura.TileLayout", {{"shard", IterArray(shard)},
                                         {"replica", IterArray(replica)},
                                         {"offset", build::Map(std::move(entries))}});
}

const std::vector<HostFunctionRow>& TileLayoutHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"vura.TileLayout", &TileLayout},
      {"vura.TileLayoutIsTrainium", &TileLayoutIsTrainium},
  };
  return rows;
}

}  // namespace testhost::layout
