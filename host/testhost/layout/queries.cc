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

const ArgKind& LayoutKind() {
  static const ArgKind kind("vura.Layout");
  return kind;
}

const ArgKind& ArrayKind() {
  static const ArgKind kind("ffi.Array");
  return kind;
}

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

  Index Apply(const Index& m) const {
    const IndexArith& a = Int64();
    if (!on) return m;
    if (const std::optional<int64_t>& x = m.literal()) return Index::Literal(Apply(*x));
    Index high = a.Node("prim.RShift", m, Index::Literal(base + shift));
    Index key = a.Node("prim.BitwiseAnd", high, Index::Literal((int64_t{1} << bits) - 1));
    return a.Node("prim.BitwiseXor", m, a.Node("prim.LShift", key, Index::Literal(base)));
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
  static const int32_t tile = ffi_host::TypeIndexOf("vura.TileLayout");
  static const int32_t compose = ffi_host::TypeIndexOf("vura.ComposeLayout");
  if (layout.type_index() == tile) return ModelLayout{ReadTileLayout(layout), Swizzle()};
  if (layout.type_index() == compose) {
    return ModelLayout{ReadTileLayout(build::Field(layout, "tile_layout")), ReadSwizzle(layout)};
  }
  throw Error("ValueError", std::string(fn) + " does not " + std::string(verb) + " a `" +
                                std::string(build::KeyOf(layout)) + "`");
}

std::optional<std::string> AxisNameArg(Args args, size_t i) {
  Any name = Arg(args, i);
  if (name.is_none()) return std::nullopt;
  return std::string(name.as_str());
}

Index Size(const TileView& view, const std::optional<std::string>& axis) {
  const IndexArith& a = Int64();
  Index size = Index::Literal(1);
  for (const IterView& iter : view.shard) {
    if (!axis || iter.axis == *axis) size = a.Mul(size, a.CoerceIndex(iter.extent, "layout iterator extent"));
  }
  return size;
}

// Counted from position 0, so an offset lengthens the span.
Index AxisSpan(const TileView& view, const std::string& axis) {
  const IndexArith& a = Int64();
  Index span = Index::Literal(1);
  for (const auto& [name, value] : view.offset) {
    if (name == axis) span = a.Add(span, a.CoerceIndex(value, "tile layout offset"));
  }
  for (const auto* iters : {&view.shard, &view.replica}) {
    for (const IterView& iter : *iters) {
      if (iter.axis != axis) continue;
      Index steps = a.Sub(a.CoerceIndex(iter.extent, "layout iterator extent"), Index::Literal(1));
      span = a.Add(span, a.Mul(steps, a.CoerceIndex(iter.stride, "layout iterator stride")));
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
Index SwizzledSpan(const Swizzle& swizzle, const Index& span) {
  if (!swizzle.on) return span;
  const std::optional<int64_t>& value = span.literal();
  if (!value) throw Error("ValueError", "vura.LayoutGetSpan cannot bound the swizzle of a symbolic span");
  return Index::Literal(swizzle.Span(*value));
}

Index Span(const ModelLayout& model, const std::optional<std::string>& axis) {
  if (axis) {
    Index span = AxisSpan(model.tile, *axis);
    return *axis == "m" ? SwizzledSpan(model.swizzle, span) : span;
  }
  const IndexArith& a = Int64();
  Index span = Index::Literal(1);
  for (const std::string& name : AxesOf(model.tile)) {
    AxisKind kind;
    if (!LookupAxis(name, &kind)) throw Error("ValueError", "unknown axis `" + name + "`");
    if (kind != AxisKind::kMemory) continue;
    Index axis_span = AxisSpan(model.tile, name);
    span = a.Mul(span, name == "m" ? SwizzledSpan(model.swizzle, axis_span) : axis_span);
  }
  return span;
}

// Where the element of the given shard coordinates sits, per axis.
Any Locate(const ModelLayout& model, const std::vector<Index>& coords) {
  const IndexArith& a = Int64();
  const TileView& view = model.tile;
  std::vector<std::pair<Any, Any>> entries;
  for (const std::string& axis : AxesOf(view)) {
    Index position = Index::Literal(0);
    for (const auto& [name, value] : view.offset) {
      if (name == axis) position = a.CoerceIndex(value, "tile layout offset");
    }
    for (size_t i = 0; i < view.shard.size(); ++i) {
      if (view.shard[i].axis != axis) continue;
      Index step = a.Mul(coords[i], a.CoerceIndex(view.shard[i].stride, "layout iterator stride"));
      position = a.Add(position, step);
    }
    entries.emplace_back(Any::Str(axis), a.Make(axis == "m" ? model.swizzle.Apply(position) : position));
  }
  return build::Map(std::move(entries));
}

// The shard coordinates of a row-major linear index (the outermost one
// unbounded, so an index past the end stays visible).
std::vector<Index> Delinearize(const TileView& view, const Index& index) {
  const IndexArith& a = Int64();
  std::vector<Index> coords(view.shard.size());
  Index rest = index;
  for (size_t i = view.shard.size(); i-- > 0;) {
    Index extent = a.CoerceIndex(view.shard[i].extent, "layout iterator extent");
    if (i == 0) {
      // What is left of the index after the outermost coordinate is not
      // wanted, only the division's errors.
      a.CheckFloorDiv(rest, extent);
      coords[i] = rest;
      break;
    }
    coords[i] = a.FloorMod(rest, extent);
    rest = a.FloorDiv(rest, extent);
  }
  return coords;
}

Any LayoutGetSize(Args args) {
  CheckArgCount(args, 2, "vura.LayoutGetSize");
  ModelLayout model = ReadModel(ObjectArg(args, 0, LayoutKind()), "vura.LayoutGetSize", "measure");
  return Int64().Make(Size(model.tile, AxisNameArg(args, 1)));
}

Any LayoutGetSpan(Args args) {
  CheckArgCount(args, 2, "vura.LayoutGetSpan");
  return Int64().Make(
      Span(ReadModel(ObjectArg(args, 0, LayoutKind()), "vura.LayoutGetSpan", "measure"), AxisNameArg(args, 1)));
}

bool AllZero(const std::vector<Index>& coords) {
  for (const Index& c : coords) {
    if (c.literal() != 0) return false;
  }
  return !coords.empty();
}

Any LayoutApply(Args args) {
  CheckArgCount(args, 2, "vura.LayoutApply");
  ModelLayout model = ReadModel(ObjectArg(args, 0, LayoutKind()), "vura.LayoutApply", "apply");
  const size_t rank = model.tile.shard.size();
  std::vector<Index> coords;
  for (const Any& c : Elements(ObjectArg(args, 1, ArrayKind()))) coords.push_back(Int64().CoerceIndex(c, "layout coordinate"));
  if (coords.size() == rank) return Locate(model, coords);
  if (coords.size() == 1) return Locate(model, Delinearize(model.tile, coords[0]));
  // The zero index is the first element whatever its rank.
  if (AllZero(coords)) return Locate(model, std::vector<Index>(rank, Index::Literal(0)));
  throw Error("ValueError", "vura.LayoutApply takes " + std::to_string(rank) +
                                " coordinates or one linear index, not " + std::to_string(coords.size()));
}

Any LayoutApplyLinear(Args args) {
  CheckArgCount(args, 2, "vura.LayoutApplyLinear");
  ModelLayout model = ReadModel(ObjectArg(args, 0, LayoutKind()), "vura.LayoutApplyLinear", "apply");
  return Locate(model, Delinearize(model.tile, Int64().CoerceIndex(Arg(args, 1), "layout index")));
}

Any LayoutApplyWithShape(Args args) {
  CheckArgCount(args, 3, "vura.LayoutApplyWithShape");
  const IndexArith& a = Int64();
  ModelLayout model = ReadModel(ObjectArg(args, 0, LayoutKind()), "vura.LayoutApplyWithShape", "apply");
  std::vector<Any> coords = Elements(ObjectArg(args, 1, ArrayKind()));
  std::vector<Any> shape = Elements(ObjectArg(args, 2, ArrayKind()));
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
      std::optional<int64_t> extent = a.CoerceIndex(shape[j], "layout shape extent").literal();
      own = extent && extent == a.CoerceIndex(model.tile.shard[j].extent, "layout iterator extent").literal();
    }
    if (own) {
      std::vector<Index> direct;
      for (const Any& c : coords) direct.push_back(a.CoerceIndex(c, "layout coordinate"));
      return Locate(model, direct);
    }
  }
  Index index = Index::Literal(0), elements = Index::Literal(1);
  for (size_t j = shape.size(); j-- > 0;) {
    index = a.Add(index, a.Mul(a.CoerceIndex(coords[j], "layout coordinate"), elements));
    elements = a.Mul(elements, a.CoerceIndex(shape[j], "layout shape extent"));
  }
  std::optional<int64_t> shape_size = elements.literal(), layout_size = Size(model.tile, std::nullopt).literal();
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
      if (os && oe && ie && is && a.Mul(Index::Literal(*ie), Index::Literal(*is)).literal() == *os) {
        outer = IterView{a.Make(a.Mul(Index::Literal(*oe), Index::Literal(*ie))), inner.stride, inner.axis};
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
  Any layout = ObjectArg(args, 0, LayoutKind());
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
