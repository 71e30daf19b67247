/*
 * Turns a node's type index into a short name, or a bitwise node into its operation and operands,
 * by way of constant tables. kind and bitwise_expr each hand TypeAnswers a search that yields a
 * table position, or -1 for no match, and then index the table with it. A node outside the kind
 * table can still be named from its registered type key, which kind_or_bail uses only to word its
 * failure.
 */
#include "frontend/analyze/base/node_kind.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

#include "ffi/type_answers.h"
#include "tvm/ir/type_index.h"
#include "tvm/prim/logical.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;

// In test order; the first match wins.
constexpr Kind kNodeKinds[] = {
    Kind::IntImm,      Kind::FloatImm,     Kind::Var,          Kind::Call,
    Kind::TensorLoad,  Kind::StringImm,    Kind::BitwiseAnd,   Kind::BitwiseOr,
    Kind::BitwiseXor,  Kind::BitwiseNot,   Kind::LShift,       Kind::RShift,
    Kind::Add,         Kind::Sub,          Kind::Mul,          Kind::Div,
    Kind::Mod,         Kind::FloorDiv,     Kind::FloorMod,     Kind::Min,
    Kind::Max,         Kind::EQ,           Kind::NE,           Kind::LT,
    Kind::LE,          Kind::GT,           Kind::GE,           Kind::And,
    Kind::Or,          Kind::Not,          Kind::Select,       Kind::Cast,
    Kind::Let,         Kind::Ramp,         Kind::Broadcast,    Kind::Shuffle,
    Kind::Tuple,       Kind::TupleGetItem, Kind::GlobalVar,    Kind::OpaqueExpr,
    Kind::SeqStmt,     Kind::AttrStmt,     Kind::Bind,         Kind::AllocBuffer,
    Kind::DeclBuffer,  Kind::ScopeIdDefStmt, Kind::TilePrimitiveCall, Kind::Evaluate,
    Kind::IfThenElse,  Kind::AssertStmt,   Kind::For,          Kind::While,
    Kind::Break,       Kind::Continue,     Kind::Return,       Kind::BufferStore,
    Kind::TensorRegion,
};
// Positions in this table travel as int8_t, with -1 for no match, so it must not pass 128 entries;
// 57 gives positions 0 to 56.
static_assert(std::size(kNodeKinds) == 57);

// Serves only as a template argument that tells this TypeAnswers question from the one under
// FirstNodeKinds, so it needs no definition.
struct BitwiseRows;

struct BitwiseRow {
  Kind kind;
  std::string_view operation;
};
// A row's position is what the search in bitwise_expr yields: an LShift node gives 3, which leads
// to "shift_left".
constexpr BitwiseRow kBitwise[] = {
    {Kind::BitwiseAnd, "bitwise_and"}, {Kind::BitwiseOr, "bitwise_or"},
    {Kind::BitwiseXor, "bitwise_xor"}, {Kind::LShift, "shift_left"},
    {Kind::RShift, "shift_right"},     {Kind::BitwiseNot, "bitwise_not"},
};

// "ir.IntImm" gives "IntImm", and a key without a dot comes back whole. The result is a view into
// the key's own text and must not outlive it.
constexpr std::string_view last_component(std::string_view key) {
  size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// The name of each kind of kNodeKinds: the last component of its key.
constexpr auto kNodeKindNames = [] {
  // Filled in the order of kNodeKinds, so one position serves both arrays.
  std::array<std::string_view, std::size(kNodeKinds)> names{};
  for (size_t k = 0; k < names.size(); ++k) names[k] = last_component(tvm::ir::kind_key(kNodeKinds[k]));
  return names;
}();

// The first kind of kNodeKinds that a type index is of, found by testing
// the kinds in order: its position, or -1 when it is of none.
struct FirstNodeKinds;
int first_node_kind(int32_t index) {
  for (size_t k = 0; k < std::size(kNodeKinds); ++k) {
    if (tvm::ir::is_kind(index, kNodeKinds[k])) return static_cast<int>(k);
  }
  return -1;
}

}  // namespace

std::optional<std::string_view> kind(const tvm_ffi::ObjectRef& node) {
  if (!node) return std::nullopt;
  // The answer depends on the type index alone, and every node of a kernel
  // asks it.
  const int32_t index = node.type_index();
  // The search may look at the index only, never at the node, so that its answer holds for every
  // node of that type.
  const int8_t position = tvm_ffi::TypeAnswers<FirstNodeKinds, int8_t>::get(
      index, [&] { return static_cast<int8_t>(first_node_kind(index)); });
  if (position < 0) return std::nullopt;
  return kNodeKindNames[static_cast<size_t>(position)];
}

Result<std::string_view> runtime_kind_view(const tvm_ffi::ObjectRef& node) {
  int32_t index = node.type_index();
  std::optional<std::string_view> key = tvm_ffi::find_type_key(index);
  if (!key) {
    return Failure::not_covered("node runtime type index " + std::to_string(index) +
                                " has no registered type info");
  }
  return last_component(*key);
}

Result<std::string> runtime_kind(const tvm_ffi::ObjectRef& node) {
  Result<std::string_view> kind = runtime_kind_view(node);
  if (!kind.ok()) return std::move(kind).failure();
  return std::string(kind.value());
}

// Succeeds only with a name from kNodeKinds. For other nodes the result is a failure either way:
// the one naming the runtime kind, or the one from looking that name up.
Result<std::string> kind_or_bail(const tvm_ffi::ObjectRef& node) {
  if (std::optional<std::string_view> k = kind(node)) return std::string(*k);
  Result<std::string> runtime = runtime_kind(node);
  if (!runtime.ok()) return runtime;
  return Failure::not_covered("node kind without a native binding: " + runtime.value());
}

std::optional<BitwiseExpr> bitwise_expr(const tvm_ffi::ObjectRef& node) {
  if (!node) return std::nullopt;
  // The row depends on the type index alone, and every expression asks it.
  const int32_t index = node.type_index();
  const int8_t found = tvm_ffi::TypeAnswers<BitwiseRows, int8_t>::get(index, [&] {
    for (size_t r = 0; r < std::size(kBitwise); ++r) {
      // An exact match, where first_node_kind asks is_kind, so a subtype of a bitwise kind would
      // find no row.
      if (index == tvm::ir::type_index(kBitwise[r].kind)) return static_cast<int8_t>(r);
    }
    return int8_t{-1};
  });
  if (found >= 0) {
    const BitwiseRow& row = kBitwise[static_cast<size_t>(found)];
    // Handled before the cast below, because this node has a single operand and does not have the
    // BinaryOpObj layout.
    if (row.kind == Kind::BitwiseNot) {
      return BitwiseExpr{row.operation, {tvm::prim::BitwiseNot::unchecked(node)->operand}};
    }
    // Every two-operand kind shares the BinaryOpObj payload.
    const auto& binary = *reinterpret_cast<const tvm::prim::BinaryOpObj*>(node.get());
    return BitwiseExpr{row.operation, {binary.lhs, binary.rhs}};
  }
  return std::nullopt;
}

}  // namespace frontend::analyze
