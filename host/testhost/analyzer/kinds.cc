// The host kinds the analyzer understands, one row each.
#include <string>
#include <unordered_map>

#include "analyzer/expr.h"
#include "analyzer/kinds.h"

namespace testhost::analyzer {
namespace {

// Bit flags, so one row can carry several: equality has kComparison | kCommutative, 1 | 2 = 3, and
// the queries below test single bits with &.
enum : uint8_t { kPlain = 0, kComparison = 1, kCommutative = 2 };

struct KindRow {
  Kind kind;
  const char* key;
  Shape shape;
  uint8_t flags;
};

// The one source of keys, shapes and flags for lookups in both directions. LT, LE, GT and GE lack
// kCommutative because swapping their operands changes the result: x < y is not y < x.
constexpr KindRow kRows[] = {
    {Kind::kAdd, "prim.Add", Shape::kBinary, kCommutative},
    {Kind::kSub, "prim.Sub", Shape::kBinary, kPlain},
    {Kind::kMul, "prim.Mul", Shape::kBinary, kCommutative},
    {Kind::kDiv, "prim.Div", Shape::kBinary, kPlain},
    {Kind::kMod, "prim.Mod", Shape::kBinary, kPlain},
    {Kind::kFloorDiv, "prim.FloorDiv", Shape::kBinary, kPlain},
    {Kind::kFloorMod, "prim.FloorMod", Shape::kBinary, kPlain},
    {Kind::kMin, "prim.Min", Shape::kBinary, kCommutative},
    {Kind::kMax, "prim.Max", Shape::kBinary, kCommutative},
    {Kind::kEQ, "prim.EQ", Shape::kBinary, kComparison | kCommutative},
    {Kind::kNE, "prim.NE", Shape::kBinary, kComparison | kCommutative},
    {Kind::kLT, "prim.LT", Shape::kBinary, kComparison},
    {Kind::kLE, "prim.LE", Shape::kBinary, kComparison},
    {Kind::kGT, "prim.GT", Shape::kBinary, kComparison},
    {Kind::kGE, "prim.GE", Shape::kBinary, kComparison},
    {Kind::kAnd, "prim.And", Shape::kBinary, kCommutative},
    {Kind::kOr, "prim.Or", Shape::kBinary, kCommutative},
    {Kind::kNot, "prim.Not", Shape::kUnary, kPlain},
    {Kind::kBitAnd, "prim.BitwiseAnd", Shape::kBinary, kCommutative},
    {Kind::kBitOr, "prim.BitwiseOr", Shape::kBinary, kCommutative},
    {Kind::kBitXor, "prim.BitwiseXor", Shape::kBinary, kCommutative},
    {Kind::kShl, "prim.LShift", Shape::kBinary, kPlain},
    {Kind::kShr, "prim.RShift", Shape::kBinary, kPlain},
    {Kind::kBitNot, "prim.BitwiseNot", Shape::kUnary, kPlain},
    {Kind::kSelect, "prim.Select", Shape::kSelect, kPlain},
    {Kind::kCast, "prim.Cast", Shape::kCast, kPlain},
};

// Scans the table and returns nullptr for a kind without a row; each query below turns that into
// its own neutral answer: false, an empty key or kLeaf.
const KindRow* RowOf(Kind k) {
  for (const KindRow& row : kRows) {
    if (row.kind == k) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<std::pair<Kind, Shape>> KindOfKey(std::string_view key) {
  // Built on the first call and kept for the life of the process, since the map is never deleted.
  // Later calls only read it.
  static const auto* by_key = [] {
    auto* m = new std::unordered_map<std::string, std::pair<Kind, Shape>>();
    for (const KindRow& row : kRows) m->emplace(row.key, std::make_pair(row.kind, row.shape));
    return m;
  }();
  // The map is keyed by std::string, so the view is copied for the lookup; an unlisted key gives
  // nullopt.
  auto it = by_key->find(std::string(key));
  if (it == by_key->end()) return std::nullopt;
  return it->second;
}

bool IsComparison(Kind k) {
  const KindRow* row = RowOf(k);
  return row != nullptr && (row->flags & kComparison) != 0;
}

bool IsCommutative(Kind k) {
  const KindRow* row = RowOf(k);
  return row != nullptr && (row->flags & kCommutative) != 0;
}

// The view points at a string literal in the table, so it stays valid after the call.
std::string_view HostKey(Kind k) {
  const KindRow* row = RowOf(k);
  return row == nullptr ? std::string_view() : std::string_view(row->key);
}

Shape ShapeOf(Kind k) {
  const KindRow* row = RowOf(k);
  return row == nullptr ? Shape::kLeaf : row->shape;
}

}  // namespace testhost::analyzer
