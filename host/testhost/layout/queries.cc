// Layout queries: sizes, spans, coordinates and canonical forms.
#include <algorithm>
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

// The swizzle of a composed layout: an "m" position x moves to
// x ^ (((x >> (base + shift)) & (2^bits - 1)) << base), with base the
// layout's per_element, bits its swizzle_len and shift its atom_len; there
// is none unless swizzle_inner is set. Only bits [base, base + bits) change,
// so every position stays in its aligned block of 2^(base + bits).
struct Swizzle {
  bool on = false;
  int64_t base = 0, bits = 0, shift = 0;

  int64_t Apply(int64_t x) const {
    if (!on) return x;
    int64_t key = (x >> (base + shift)) & ((int64_t{1} << bits) - 1);
    return x ^ (key << base);
  }

  Any Apply(const Any& m) const {
    const IndexArith& a = Int64();
    if (!on) return m;
    if (std::optional<int64_t> x = LiteralValue(m)) return a.Literal(Apply(*x));
    Any high = a.Node("prim.RShift", m, a.Literal(base + shift));
    Any key = a.Node("prim.BitwiseAnd", high, a.Literal((int64_t{1} << bits) - 1));
    return a.Node("prim.BitwiseXor", m, a.Node("prim.LShift", key, a.Literal(base)));
  }

  // One past the largest swizzled position of [0, span): the largest lies
  // in the last aligned block the range reaches, so only that block is
  // searched.
  int64_t Span(int64_t span) const {
    if (!on || span <= 0) return span;
    int64_t block = int64_t{1} << (base + bits);
    int64_t largest = 0;
    for (int64_t x = (span - 1) / block * block; x < span; ++x) largest = std::max(largest, Apply(x));
    return largest + 1;
  }
};

// Swizzles of up to 2^24 positions a period, the most the model searches.
constexpr int64_t kMaxSwizzleBits = 24;

Swizzle ReadSwizzle(const Any& compose) {
  Swizzle s;
  s.on = build::Field(compose, "swizzle_inner").as_int() != 0;
  s.base = build::Field(compose, "per_element").as_int();
  s.bits = build::Field(compose, "swizzle_len").as_int();
  s.shift = build::Field(compose, "atom_len").as_int();
  bool fits = s.base >= 0 && s.bits >= 0 && s.shift >= 0 && s.base + s.bits + s.shift <= kMaxSwizzleBits;
  if (s.on && !fits) {
    throw Error("ValueError", "composed layout swizzle (per_element=" + std::to_string(s.base) +
                                  ", swizzle_len=" + std::to_string(s.bits) + ", atom_len=" +
                                  std::to_string(s.shift) + ") is outside the model's range");
  }
  return s;
}

// A layout as the model reads it: a tile layout, or a composed layout's
// tile layout with the composed layout's swizzle of "m".
struct ModelLayout {
  TileView tile;
  Swizzle swizzle;
};

ModelLayout ReadModel(const Any& layout, std::string_view fn, std::string_view verb) {
  std::string_view key = build::KeyOf(layout);
  if (key == "vura.TileLayout") return ModelLayout{ReadTileLayout(layout), Swizzle()};
  if (key == "vura.ComposeLayout") {
    return ModelLayout{ReadTileLayout(build::Field(layout, "tile_layout")), ReadSwizzle(layout)};
  }
  throw Error("ValueError", std::string(fn) + " does not " + std::string(verb) + " a `" + std::string(key) + "`");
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

// Counted from position 0, so an offset lengthens the span.
Any AxisSpan(const TileView& view, const std::string& axis) {
  const IndexArith& a = Int64();
  Any span = a.Literal(1);
  for (const auto& [name, value] : view.offset) {
    if (name == axis) span = a.Add(span, a.Coerce(value, "tile layout offset"));
  }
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

// The span of "m" after the swizzle; a symbolic span cannot be bounded.
Any SwizzledSpan(const Swizzle& swizzle, const Any& span) {
  if (!swizzle.on) return span;
  std::optional<int64_t> value = LiteralValue(span);
  if (!value) throw Error("ValueError", "vura.LayoutGetSpan cannot bound the swizzle of a symbolic span");
  return Int64().Literal(swizzle.Span(*value));
}

Any Span(const ModelLayout& model, const std::optional<std::string>& axis) {
  if (axis) {
    Any span = AxisSpan(model.tile, *axis);
    return *axis == "m" ? SwizzledSpan(model.swizzle, span) : span;
  }
  const IndexArith& a = Int64();
  Any span = a.Literal(1);
  for (const std::string& name : AxesOf(model.tile)) {
    AxisKind kind;
    if (!LookupAxis(name, &kind)) throw Error("ValueError", "unknown axis `" + name + "`");
    if (kind != AxisKind::kMemory) continue;
    Any axis_span = AxisSpan(model.tile, name);
    span = a.Mul(span, name == "m" ? SwizzledSpan(model.swizzle, axis_span) : axis_span);
  }
  return span;
}

// Where the element of the given shard coordinates sits, per axis.
Any Locate(const ModelLayout& model, const std::vector<Any>& coords) {
  const IndexArith& a = Int64();
  const TileView& view = model.tile;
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
    entries.emplace_back(Any::Str(axis), axis == "m" ? model.swizzle.Apply(position) : position);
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
  ModelLayout model = ReadModel(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutGetSize", "measure");
  return Size(model.tile, AxisNameArg(args, 1));
}

Any LayoutGetSpan(Args args) {
  CheckArgCount(args, 2, "vura.LayoutGetSpan");
  return Span(ReadModel(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutGetSpan", "measure"), AxisNameArg(args, 1));
}

bool AllZero(const std::vector<Any>& coords) {
  for (const Any& c : coords) {
    if (LiteralValue(c) != 0) return false;
  }
  return !coords.empty();
}

Any LayoutApply(Args args) {
  CheckArgCount(args, 2, "vura.LayoutApply");
  ModelLayout model = ReadModel(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutApply", "apply");
  const size_t rank = model.tile.shard.size();
  std::vector<Any> coords;
  for (const Any& c : Elements(ObjectArg(args, 1, "ffi.Array"))) coords.push_back(Int64().Coerce(c, "layout coordinate"));
  if (coords.size() == rank) return Locate(model, coords);
  if (coords.size() == 1) return Locate(model, Delinearize(model.tile, coords[0]));
  // The zero index is the first element whatever its rank.
  if (AllZero(coords)) return Locate(model, std::vector<Any>(rank, Int64().Literal(0)));
  throw Error("ValueError", "vura.LayoutApply takes " + std::to_string(rank) +
                                " coordinates or one linear index, not " + std::to_string(coords.size()));
}

Any LayoutApplyLinear(Args args) {
  CheckArgCount(args, 2, "vura.LayoutApplyLinear");
  ModelLayout model = ReadModel(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutApplyLinear", "apply");
  return Locate(model, Delinearize(model.tile, Int64().Coerce(Arg(args, 1), "layout index")));
}

Any LayoutApplyWithShape(Args args) {
  CheckArgCount(args, 3, "vura.LayoutApplyWithShape");
  const IndexArith& a = Int64();
  ModelLayout model = ReadModel(ObjectArg(args, 0, "vura.Layout"), "vura.LayoutApplyWithShape", "apply");
  std::vector<Any> coords = Elements(ObjectArg(args, 1, "ffi.Array"));
  std::vector<Any> shape = Elements(ObjectArg(args, 2, "ffi.Array"));
  if (coords.size() != shape.size()) {
    throw Error("ValueError", "vura.LayoutApplyWithShape: " + std::to_string(coords.size()) +
                                  " coordinates for a shape of rank " + std::to_string(shape.size()));
  }
  // A shape that is the layout's own shard extents, one for one, applies
  // each coordinate to its iterator: the same element as the linear route
  // for coordinates in range, without floor division over symbols.
  if (shape.size() == model.tile.shard.size()) {
    bool own = true;
    for (size_t j = 0; j < shape.size() && own; ++j) {
      std::optional<int64_t> extent = LiteralValue(a.Coerce(shape[j], "layout shape extent"));
      own = extent && extent == LiteralValue(a.Coerce(model.tile.shard[j].extent, "layout iterator extent"));
    }
    if (own) {
      std::vector<Any> direct;
      for (const Any& c : coords) direct.push_back(a.Coerce(c, "layout coordinate"));
      return Locate(model, direct);
    }
  }
  Any index = a.Literal(0), elements = a.Literal(1);
  for (size_t j = shape.size(); j-- > 0;) {
    index = a.Add(index, a.Mul(a.Coerce(coords[j], "layout coordinate"), elements));
    elements = a.Mul(elements, a.Coerce(shape[j], "layout shape extent"));
  }
  std::optional<int64_t> shape_size = LiteralValue(elements), layout_size = LiteralValue(Size(model.tile, std::nullopt));
  // A larger shape repeats the layout: the outermost coordinate runs on.
  if (shape_size && layout_size &&
      (*layout_size == 0 ? *shape_size != 0 : *shape_size % *layout_size != 0)) {
    throw Error("ValueError", "vura.LayoutApplyWithShape: a shape of " + std::to_string(*shape_size) +
                                  " elements for a layout of " + std::to_string(*layout_size));
  }
  return Locate(model, Delinearize(model.tile, index));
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

TileView CanonicalView(const TileView& view) {
  std::vector<std::pair<std::string, Any>> offset;
  for (const auto& entry : view.offset) {
    if (!IsLiteral(entry.second, 0)) offset.push_back(entry);
  }
  return TileView{FuseShard(WithoutUnitIters(view.shard)), WithoutUnitIters(view.replica), offset};
}

Any CanonicalTileLayout(const TileView& view) {
  TileView canonical = CanonicalView(view);
  return MakeTileLayout(canonical.shard, canonical.replica, canonical.offset);
}

// Trivial: the canonical form maps element i to "m" position i (no
// replica, no offset, at most one shard iterator, on "m" with stride 1).
Any TileLayoutIsTrivial(Args args) {
  CheckArgCount(args, 1, "vura.TileLayoutIsTrivial");
  TileView canonical = CanonicalView(ReadTileLayout(ObjectArg(args, 0, "vura.TileLayout")));
  bool identity = canonical.shard.empty() ||
                  (canonical.shard.size() == 1 && canonical.shard[0].axis == "m" && IsLiteral(canonical.shard[0].stride, 1));
  return Any::Bool(canonical.replica.empty() && canonical.offset.empty() && identity);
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
      {"vura.TileLayoutIsTrivial", &TileLayoutIsTrivial},
  };
  return rows;
}

}  // namespace testhost::layout
