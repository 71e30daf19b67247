// Tile scalar vocabulary: the dtype tables, literals and identities, and the
// owner-expression and layout predicates the tile writers ask.
#include "frontend/emit/tile/tile_vocabulary.h"

#include <algorithm>
#include <array>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/values.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "support/stack_guard.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/type.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit::tile {
namespace {

// Turns dtype names into Rust source text and answers questions about IR expressions, regions and
// layouts. The text side searches small constant tables, and the searches chain: a dtype gives a
// Rust scalar type, and that type gives its zero literal. The expression side goes through
// visit_value_expression, where visit_node decides which children are reached and the visitor
// passed in judges the nodes. No state is kept between calls, and errors are returned as Failure
// values.
struct TextRow {
  std::string_view key;
  std::string_view text;
};

// Several dtypes share one Rust type, so the mapping cannot be reversed: float16 and bfloat16 both
// compute as f32. Code that needs the exact dtype must keep it beside the Rust type.
constexpr std::array<TextRow, 16> kScalarTypes = {{
    {"bool", "bool"},
    {"int8", "i8"},
    {"int16", "i16"},
    {"int32", "i32"},
    {"int64", "i64"},
    {"uint8", "u8"},
    {"uint16", "u16"},
    {"uint32", "u32"},
    {"uint64", "u64"},
    {"float16", "f32"},
    {"float32", "f32"},
    {"bfloat16", "f32"},
    {"float8_e4m3fn", "f32"},
    {"float8_e8m0fnu", "f32"},
    {"float4_e2m1fn", "f32"},
    {"float64", "f64"},
}};

// Keyed by Rust type, so the single f32 row serves six dtypes. Each type named in kScalarTypes
// needs a row here, or a sum over its dtypes has no identity.
constexpr std::array<TextRow, 11> kZeroLiterals = {{
    {"bool", "false"},
    {"i8", "0_i8"},
    {"i16", "0_i16"},
    {"i32", "0_i32"},
    {"i64", "0_i64"},
    {"u8", "0_u8"},
    {"u16", "0_u16"},
    {"u32", "0_u32"},
    {"u64", "0_u64"},
    {"f32", "0.0_f32"},
    {"f64", "0.0_f64"},
}};

// Keyed by dtype, because the bound belongs to the dtype and not to the f32 that holds it: a
// float16 maximum starts from 65504, not from f32::MAX. The 8-bit and 4-bit floats have no row, so
// max and min over them are refused.
constexpr std::array<TextRow, 4> kLargestFinite = {{
    {"float16", "65504.0_f32"},
    {"bfloat16", "f32::from_bits(0x7f7f_0000_u32)"},
    {"float32", "f32::MAX"},
    {"float64", "f64::MAX"},
}};

constexpr std::array<TextRow, 4> kRoundingModes = {{{"rn", "Rn"}, {"rz", "Rz"}, {"rm", "Rm"}, {"rp", "Rp"}}};

// Kinds admitted in addition to the schema's arithmetic kinds. A new kind with children also needs
// a way down in visit_node, or its children go unvisited.
constexpr std::array<std::string_view, 15> kOwnerScalarKinds = {
    "LT", "LE", "GT", "GE", "EQ", "NE", "Or", "And", "Not", "Var", "Cast", "IntImm", "FloatImm", "Select", "TensorLoad"};

constexpr std::array<std::string_view, 3> kOwnerAxes = {"laneid", "wid_in_wg", "tid_in_wg"};

// The first matching row wins. The returned view points at a string literal in the table, so it
// stays valid after the call.
template <size_t N>
std::optional<std::string_view> lookup(const std::array<TextRow, N>& rows, std::string_view key) {
  for (const TextRow& row : rows) {
    if (row.key == key) return row.text;
  }
  return std::nullopt;
}

std::optional<Failure> visit_node(const schema::Schema& schema, const tvm_ffi::ObjectRef& node,
                                  const ValueVisitor& visitor) {
  // The visitor runs before the kind test, so it also sees the node at which the descent ends and
  // can reject it.
  if (std::optional<Failure> stop = visitor(node)) return stop;
  // Recursion depth follows the nesting of the expression, so each step down goes through
  // guard_recursion.
  auto walk = [&](const tvm_ffi::ObjectRef& child) {
    return support::guard_recursion([&] { return visit_node(schema, child, visitor); });
  };
  // Only the indices of a load are walked; its buffer is not a value and is left to the visitor,
  // which receives the load itself.
  if (analyze::is_object_of(node, tvm::ir::Kind::TensorLoad)) {
    const auto& indices = tvm::ir::TensorLoad::unchecked(node)->indices;
    for (int64_t i = 0; i < indices.size(); ++i) {
      if (std::optional<Failure> stop = walk(indices[i])) return stop;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> kind = analyze::kind(node);
  // A foreign kind ends this branch without a failure; siblings are still walked.
  if (!kind || !is_owner_scalar_expr_node(schema, *kind)) return std::nullopt;
  if (*kind == "Cast") return walk(tvm::prim::Cast::unchecked(node)->value);
  if (*kind == "Not") return walk(tvm::prim::Not::unchecked(node)->operand);
  if (*kind == "Select") {
    const auto* select = tvm::prim::Select::unchecked(node).get();
    for (const tvm::ir::PrimExpr& child : {select->condition, select->true_value, select->false_value}) {
      if (std::optional<Failure> stop = walk(child)) return stop;
    }
    return std::nullopt;
  }
  // Remaining kinds with two operands go left, then right. A kind without an operand pair, such as
  // a variable or a literal, ends at the last return.
  if (auto operands = analyze::topology_operands(node)) {
    if (std::optional<Failure> stop = walk(operands->first)) return stop;
    return walk(operands->second);
  }
  return std::nullopt;
}

// A node whose dtype cannot be read counts as not integer. The prefix test ignores the width, so
// int8 and uint64 both pass while bool and float32 do not.
bool is_integer_node(const tvm_ffi::ObjectRef& node) {
  Result<std::string> dtype = analyze::dtype_of(node);
  const std::string text = dtype.ok() ? dtype.value() : "";
  return text.starts_with("int") || text.starts_with("uint");
}

// The owner predicates share one walk: every node must be of an admitted
// kind and of an integer dtype; the verdict turns false for good at the
// first node that is not.
Result<bool> owner_min_walk(const schema::Schema& schema, const tvm_ffi::ObjectRef& expr, bool register_loads) {
  bool verdict = true;
  std::optional<Failure> failure = visit_value_expression(schema, expr, [&](const tvm_ffi::ObjectRef& node) {
    std::optional<std::string_view> kind = analyze::kind(node);
    const std::string_view name = kind.value_or("");
    // Narrower than the set the walk descends into: a Select is entered, yet it turns the verdict
    // false unless the schema lists it as arithmetic.
    bool admitted = schema.arithmetic_node_kinds.contains(name) || name == "Var" || name == "Cast" ||
                    name == "IntImm" || (register_loads && name == "TensorLoad");
    if (admitted && name == "TensorLoad") {
      // A load qualifies by the scope of its buffer. If the buffer is not a recognised buffer
      // variable, the load is refused like one from outside the registers.
      std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(tvm::ir::TensorLoad::unchecked(node)->buffer);
      const std::string scope = buffer ? analyze::buffer_scope(*buffer) : "";
      admitted = scope == "local" || scope == "local_scalar";
    }
    if (!admitted || !is_integer_node(node)) verdict = false;
    // An inadmissible node is an answer, not an error, so the visitor lets the walk go on. A
    // failure seen below therefore comes from the walk itself.
    return std::optional<Failure>();
  });
  if (failure) return *std::move(failure);
  return verdict;
}

}  // namespace

std::optional<std::string_view> rust_scalar_by_dtype(std::string_view dtype) { return lookup(kScalarTypes, dtype); }

// Expects the Rust name, not the dtype: "i32" gives "0_i32", while "int32" is an error.
Result<std::string> zero_literal_by_rust_type(std::string_view rust_type) {
  if (auto literal = lookup(kZeroLiterals, rust_type)) return std::string(*literal);
  return Failure::host("ValueError", "no tile zero literal for Rust type " + std::string(rust_type));
}

Failure key_error(std::string_view key) { return Failure::host("ValueError", "KeyError: " + frontend::quoted(key)); }

// Kind 1 starts from the lowest value and min from the highest: int8 gives "i8::MIN" for max, and
// float16 gives "-(65504.0_f32)". Sum returns before the finite bound is looked up, so
// float8_e4m3fn has a sum identity but none for max or min.
Result<std::string> reduction_identity(uint8_t reduce_kind, std::string_view dtype) {
  std::optional<std::string_view> scalar = rust_scalar_by_dtype(dtype);
  if (!scalar) return key_error(dtype);
  if (reduce_kind == 0) return zero_literal_by_rust_type(*scalar);
  const bool integer = tables::is_integer_dtype(dtype);
  if (integer) return std::string(*scalar) + (reduce_kind == 1 ? "::MIN" : "::MAX");
  std::optional<std::string_view> largest = lookup(kLargestFinite, dtype);
  if (!largest) return key_error(dtype);
  return reduce_kind == 1 ? "-(" + std::string(*largest) + ")" : std::string(*largest);
}

// Mode "rz" with ftz set gives the Rz and Ftz markers; saturation is fixed to NoSat.
Result<std::string> f32_arithmetic_variant(std::string_view rounding_mode, bool ftz) {
  std::optional<std::string_view> mode = lookup(kRoundingModes, rounding_mode);
  if (!mode) return Failure::unsupported("Unknown normalized rounding mode " + std::string(rounding_mode));
  return "v2::reg::variant::F32Arithmetic<v2::reg::variant::" + std::string(*mode) + ", v2::reg::variant::" +
         (ftz ? "Ftz" : "PreserveSubnormal") + ", v2::reg::variant::NoSat>";
}

// The left operand is parenthesised so that the method applies to all of it: "a + b", "max" and
// "c" give "(a + b).max(c)".
Result<std::string> narrow_integer_reduction_atom(std::string_view op, std::string_view dtype,
                                                  std::string_view left, std::string_view right) {
  if (dtype != "int8" && dtype != "uint8") {
    return Failure::host("ValueError", "only widened 8-bit reductions use a native Rust atom");
  }
  return "(" + std::string(left) + ")." + std::string(op) + "(" + std::string(right) + ")";
}

bool is_owner_scalar_expr_node(const schema::Schema& schema, std::string_view kind) {
  return schema.arithmetic_node_kinds.contains(kind) ||
         std::find(kOwnerScalarKinds.begin(), kOwnerScalarKinds.end(), kind) != kOwnerScalarKinds.end();
}

std::optional<Failure> visit_value_expression(const schema::Schema& schema, const tvm_ffi::ObjectRef& expr,
                                              const ValueVisitor& visitor) {
  return support::guard_recursion([&] { return visit_node(schema, expr, visitor); });
}

Result<bool> is_owner_region_min_expression(const schema::Schema& schema, const tvm_ffi::ObjectRef& expr) {
  return owner_min_walk(schema, expr, false);
}

Result<bool> is_owner_register_copy_min_expression(const schema::Schema& schema, const tvm_ffi::ObjectRef& expr) {
  return owner_min_walk(schema, expr, true);
}

// Simplifies first, so 2 + 3 yields 5, whereas int_literal accepts only a node that is already a
// literal. An expression that stays symbolic gives none, not a failure.
Result<std::optional<int64_t>> static_int(const tvm::analysis::Analyzer& analyzer, const tvm::ir::PrimExpr& expr) {
  Result<tvm::ir::PrimExpr> simple = analyze::simplified(analyzer, expr);
  if (!simple.ok()) return std::move(simple).failure();
  return analyze::int_imm(simple.value());
}

std::optional<int64_t> int_literal(const tvm_ffi::ObjectRef& expr) { return analyze::int_imm(expr); }

Result<bool> same_region(const tvm::analysis::Analyzer& analyzer, const TileRegion& a, const TileRegion& b) {
  // Comparing the sizes here is what lets the loop below index both lists with one counter.
  if (!analyze::same(a.buffer, b.buffer) || a.dtype != b.dtype || a.extents != b.extents ||
      a.mins.size() != b.mins.size()) {
    return false;
  }
  for (size_t k = 0; k < a.mins.size(); ++k) {
    Result<bool> equal = analyze::catch_host([&] { return analyzer.can_prove_equal(a.mins[k], b.mins[k]); });
    // Returns either the analyzer's failure or false. False means that equality was not proved,
    // not that the regions are known to differ.
    if (!equal.ok() || !equal.value()) return equal;
  }
  return true;
}

// The type and the node are both built inside catch_host, so a host error from either comes back
// as a Failure.
Result<tvm::ir::PrimExpr> cast_to(std::string_view dtype, const tvm::ir::PrimExpr& expr) {
  return analyze::catch_host([&] {
    return tvm::ir::PrimExpr::unchecked(tvm::prim::Cast::with_span(tvm::ir::PrimType::new_(dtype), expr, {}));
  });
}

Result<std::optional<tvm_ffi::ObjectRef>> scalar_node(const analyze::tile_forms::TileScalar& scalar) {
  Result<analyze::tile_forms::parse::AnyValue> value = analyze::tile_forms::parse::any_value(scalar.value);
  if (!value.ok()) return std::move(value).failure();
  if (const tvm_ffi::ObjectRef* object = value.value().object()) return std::optional<tvm_ffi::ObjectRef>(*object);
  return std::optional<tvm_ffi::ObjectRef>();
}

std::vector<tvm::ir::PrimExpr> buffer_shape(const tvm::vura::BufferVar& buffer) {
  const auto& shape = buffer.ty_in_place().shape;
  std::vector<tvm::ir::PrimExpr> out;
  out.reserve(static_cast<size_t>(shape.size()));
  for (int64_t i = 0; i < shape.size(); ++i) out.push_back(shape[i]);
  return out;
}

// Tests the layout exactly as the buffer holds it; canonical_tile_layout is the query that
// rewrites it first.
std::optional<tvm::vura::TileLayout> tile_layout_of(const tvm::vura::BufferVar& buffer) {
  const tvm_ffi::ObjectRef& layout = buffer.ty_in_place().layout;
  if (!layout || !analyze::is_object_of(layout, tvm::ir::Kind::TileLayout)) return std::nullopt;
  return tvm::vura::TileLayout::unchecked(layout);
}

// The kind is tested after canonicalization, so a layout written in another form still counts when
// its canonical form is a tile layout.
Result<std::optional<tvm::vura::TileLayout>> canonical_tile_layout(const tvm::vura::Layout& layout) {
  Result<tvm::vura::Layout> canonical = analyze::catch_host([&] { return layout.canonicalize(); });
  if (!canonical.ok()) return std::move(canonical).failure();
  if (!analyze::is_object_of(canonical.value(), tvm::ir::Kind::TileLayout)) {
    return std::optional<tvm::vura::TileLayout>();
  }
  return std::optional<tvm::vura::TileLayout>(tvm::vura::TileLayout::unchecked(canonical.value()));
}

// True for a composed layout whose tile part is trivial, which leaves the swizzle as its only
// effect.
Result<bool> layout_is_swizzle(const tvm::vura::Layout& layout) {
  if (!analyze::is_object_of(layout, tvm::ir::Kind::ComposeLayout)) return false;
  Result<tvm::vura::TileLayout> tile =
      analyze::catch_host([&] { return tvm::vura::ComposeLayout::unchecked(layout).tile_layout(); });
  if (!tile.ok()) return std::move(tile).failure();
  return analyze::tile_layout_is_trivial(tile.value());
}

Result<bool> tile_layout_is_pure_shard(const tvm::vura::TileLayout& layout) {
  return analyze::catch_host([&] { return layout.replica().size() == 0 && layout.offset().size() == 0; });
}

// Takes the list by value, so sorting does not disturb the caller's order. "b" and "a" give "[a,
// b]", and an empty list gives "[]".
std::string py_str_sorted_list(std::vector<std::string> texts) {
  std::stable_sort(texts.begin(), texts.end());
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
  return out + "]";
}

// Filters without removing duplicates: an axis named twice is returned twice.
std::vector<std::string> distributed_owner_axes(const std::vector<std::string>& axes) {
  std::vector<std::string> owners;
  for (const std::string& axis : axes) {
    if (std::find(kOwnerAxes.begin(), kOwnerAxes.end(), axis) != kOwnerAxes.end()) owners.push_back(axis);
  }
  return owners;
}

}  // namespace frontend::emit::tile
