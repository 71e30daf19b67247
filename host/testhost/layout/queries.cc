// Layout queries: sizes, spans, coordinates and canonical forms.
#include <optional>
#include <string>

#include "layout/index_expr.h"
#include "layout/layout_model.h"
#include "talvex_testhost/build.h"

namespace testhost::layout {
namespace {

using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;

const IndexArith& Int64() {
  static const IndexArith* arith = new IndexArith(DLDataType{kDLInt, 64, 1});
  return *arith;
}

// The tile layout a size or span is read from: the layout itself, or a
// composed layout's tile layout (its swizzle moves elements within the same
// extent).
TileView MeasuredView(const Any& layout, std::string_view fn) {
  std::string_view key = build::KeyOf(layout);
  if (key == "vura.TileLayout") return ReadTileLayout(layout);
  if (key == "vura.ComposeLayout") return ReadTileLayout(build::Field(layout, "tile_layout"));
  throw Error("ValueError", std::string(fn) + " does not measure a `" + std::string(key) + "`");
}

TileView AppliedView(const Any& layout, std::string_view fn) {
  std::string_view key = build::KeyOf(layout);
  if (key == "vura.TileLayout") return ReadTileLayout(layout);
  throw Error("ValueError", std::string(fn) + " does not apply a `" + std::string(key) + "`");
}

std::optional<std::string> AxisNameArg(Args args, size_t i) {
  Any name = Arg(args, i);
  if (name.is_none()) return std::nullopt;
  return std::string(name.as_str());
}

Any Size(const TileView& view, const std::optional<std::string>& axis) {
  const IndexArith& a = Int64();
  Any size = a.Literal(1);
  for (const IterView& iter : view.shard) {
    if (!axis || iter.axis == *axis) size = a.Mul(size, a.Coerce(iter.extent, "layout iterator extent"));
  }
  return size;
}

Any AxisSpan(const TileView& view, const std::string& axis) {
  const IndexArith& a = Int64();
  Any span = a.Literal(1);
  for (const auto* iters : {&view.shard, &view.replica}) {
    for (const IterView& iter : *iters) {
      if (iter.axis != axis) continue;
      Any steps = a.Sub(a.Coerce(iter.extent, "layout iterator extent"), a.Literal(1));
      span = a.Add(span, a.Mul(steps, a.Coerce(iter.stride, "layout iterator stride")));
    }
  }
  return span;
}

// The axes the layout names, in order of first appearance: shard, replica,
// offset.
std::vector<std::string> AxesOf(const TileView& view) {
  std::vector<std::string> axes;
  auto note = [&](const std::string& name) {
    for (const std::string& seen : axes) {
      if (seen == name) return;
    }
    axes.push_back(name);
  };
  for (const auto* iters : {&view.shard, &view.replica}) {
    for (const IterView& iter : *iters) note(iter.axis);
  }
  for (const auto& [axis, value] : view.offset) note(axis);
  return axes;
}

Any Span(const TileView& view, const std::optional<std::string>& axis) {
  if (axis) return AxisSpan(view, *axis);
  const IndexArith& a = Int64();
  Any span = a.Literal(1);
  for (const std::string& name : AxesOf(view)) {
    AxisKind kind;
    if (!LookupAxis(name, &kind)) throw Error("ValueError", "unknown axis `" + name + "`");
    if (kind == AxisKind::kMemory) span = a.Mul(span, AxisSpan(view, name));
  }
  return span;
}

// Where the element of the given shard coordinates sits, per axis.
Any Locate(const TileView& view, const std::vector<Any>& coords) {
  const IndexArith& a = Int64();
  std::vector<std::pair<Any, Any>> entries;
  for (const std::string& axis : AxesOf(view)) {
    Any position = a.Literal(0);
    for (const auto& [name, value] : view.offset) {
      if (name == axis) position = a.Coerce(value, "tile layout offset");
    }
    for (size_t i = 0; i < view.shard.size(); ++i) {
      if (view.shard[i].axis != axis) continue;
      Any step = a.Mul(coords[i], a.Coerce(view.shard[i].stride, "layout iterator stride"));
      position = a.Add(position, step);
    }
    entries.emplace_back(Any::Str(axis), position);
  }
  return build::Map(std::move(entries));
}

// The shard coordinates of a row-major linear index (the outermost one
// unbounded, so an index past the end stays visible).
std::vector<Any> Delinearize(const TileView& view, const Any& index) {
  const IndexArith& a = Int64();
  std::vector<Any> coords(view.shard.size());
  Any rest = index;
  for (size_t i = view.shard.size(); i-- > 0;) {
    Any extent = a.Coerce(view.shard[i].extent, "layout iterator extent");
    coords[i] = i == 0 ? rest : a.FloorMod(rest, extent);
    rest = a.FloorDiv(rest, extent);
  }
  return coords;
}

Any LayoutGetSize(Args args) {
  CheckArgCount(args, 2, "vura.LayoutGetSize");
  return Size(MeasuredView(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutGetSize"), AxisNameArg(args, 1));
}

Any LayoutGetSpan(Args args) {
  CheckArgCount(args, 2, "vura.LayoutGetSpan");
  return Span(MeasuredView(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutGetSpan"), AxisNameArg(args, 1));
}

Any LayoutApply(Args args) {
  CheckArgCount(args, 2, "vura.LayoutApply");
  TileView view = AppliedView(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutApply");
  std::vector<Any> coords;
  for (const Any& c : Elements(ObjectArg(args, 1, "ffi.Array"))) coords.push_back(Int64().Coerce(c, "layout coordinate"));
  if (coords.size() == view.shard.size()) return Locate(view, coords);
  if (coords.size() == 1) return Locate(view, Delinearize(view, coords[0]));
  throw Error("ValueError", "vura.LayoutApply takes " + std::to_string(view.shard.size()) +
                                " coordinates or one linear index, not " + std::to_string(coords.size()));
}

Any LayoutApplyLinear(Args args) {
  CheckArgCount(args, 2, "vura.LayoutApplyLinear");
  TileView view = AppliedView(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutApplyLinear");
  return Locate(view, Delinearize(view, Int64().Coerce(Arg(args, 1), "layout index")));
}

Any LayoutApplyWithShape(Args args) {
  CheckArgCount(args, 3, "vura.LayoutApplyWithShape");
  const IndexArith& a = Int64();
  TileView view = AppliedView(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutApplyWithShape");
  std::vector<Any> coords = Elements(ObjectArg(args, 1, "ffi.Array"));
  std::vector<Any> shape = Elements(ObjectArg(args, 2, "ffi.Array"));
  if (coords.size() != shape.size()) {
    throw Error("ValueError", "vura.LayoutApplyWithShape: " + std::to_string(coords.size()) +
                                  " coordinates for a shape of rank " + std::to_string(shape.size()));
  }
  Any index = a.Literal(0), elements = a.Literal(1);
  for (size_t j = shape.size(); j-- > 0;) {
    index = a.Add(index, a.Mul(a.Coerce(coords[j], "layout coordinate"), elements));
    elements = a.Mul(elements, a.Coerce(shape[j], "layout shape extent"));
  }
  std::optional<int64_t> shape_size = LiteralValue(elements), layout_size = LiteralValue(Size(view, std::nullopt));
  if (shape_size && layout_size && *shape_size != *layout_size) {
    throw Error("ValueError", "vura.LayoutApplyWithShape: a shape of " + std::to_string(*shape_size) +
                                  " elements for a layout of " + std::to_string(*layout_size));
  }
  return Locate(view, Delinearize(view, index));
}

bool IsLiteral(const Any& expr, int64_t value) { return LiteralValue(expr) == value; }

std::vector<IterView> WithoutUnitIters(const std::vector<IterView>& iters) {
  std::vector<IterView> out;
  for (const IterView& iter : iters) {
    if (!IsLiteral(iter.extent, 1)) out.push_back(iter);
  }
  return out;
}

// Fuses an outer iterator with the inner one after it when they step the
// same axis contiguously: outer stride = inner extent * inner stride.
std::vector<IterView> FuseShard(const std::vector<IterView>& iters) {
  std::vector<IterView> out;
  for (const IterView& inner : iters) {
    if (!out.empty() && out.back().axis == inner.axis) {
      IterView& outer = out.back();
      std::optional<int64_t> os = LiteralValue(outer.stride), oe = LiteralValue(outer.extent);
      std::optional<int64_t> ie = LiteralValue(inner.extent), is = LiteralValue(inner.stride);
      const IndexArith& a = Int64();
      if (os && oe && ie && is && LiteralValue(a.Mul(a.Literal(*ie), a.Literal(*is))) == *os) {
        outer = IterView{a.Mul(a.Literal(*oe), a.Literal(*ie)), inner.stride, inner.axis};
        continue;
      }
    }
    out.push_back(inner);
  }
  return out;
}

Any CanonicalTileLayout(const TileView& view) {
  std::vector<std::pair<std::string, Any>> offset;
  for (const auto& entry : view.offset) {
    if (!IsLiteral(entry.second, 0)) offset.push_back(entry);
  }
  return MakeTileLayout(FuseShard(WithoutUnitIters(view.shard)), WithoutUnitIters(view.replica), offset);
}

Any LayoutCanonicalize(Args args) {
  CheckArgCount(args, 1, "vura.LayoutCanonicalize");
  Any layout = ObjectArg(args, 0, "vura.Layout");
  std::string_view key = build::KeyOf(layout);
  if (key == "vura.TileLayout") return CanonicalTileLayout(ReadTileLayout(layout));
  if (key != "vura.ComposeLayout") return layout;
  auto field = [&](const char* name) { return build::Field(layout, name); };
  return build::Node("vura.ComposeLayout",
                     {{"per_element", field("per_element")},
                      {"swizzle_len", field("swizzle_len")},
                      {"atom_len", field("atom_len")},
                      {"swizzle_inner", field("swizzle_inner")},
                      {"inner_mask", field("inner_mask")},
                      {"outer_mask", field("outer_mask")},
                      {"tile_layout", CanonicalTileLayout(ReadTileLayout(field("tile_layout")))}});
}

}  // namespace

const std::vector<HostFunctionRow>& LayoutQueryHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"vura.LayoutGetSize", &LayoutGetSize},
      {"vura.LayoutGetSpan", &LayoutGetSpan},
      {"vura.LayoutApply", &LayoutApply},
      {"vura.LayoutApplyLinear", &LayoutApplyLinear},
      {"vura.LayoutApplyWithShape", &LayoutApplyWithShape},
      {"vura.LayoutCanonicalize", &LayoutCanonicalize},
  };
  return rows;
}

}  // namespace testhost::layout
