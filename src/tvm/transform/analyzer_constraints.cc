#include "tvm/transform/analyzer_constraints.h"

#include <iterator>
#include <optional>

#include "support/address_set.h"
#include "support/stack_guard.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/utils.h"

namespace tvm::transform::analyzer_constraints {
namespace {

using ir::PrimExpr;
using Int128 = __int128;

// x // d == c holds exactly when c * d <= x < (c + 1) * d, for d > 0.
enum class Bound : uint8_t { kLow, kHigh };      // c * d, (c + 1) * d
enum class Fact : uint8_t { kAtLeast, kBelow };  // x >= bound, x < bound

struct FactRule {
  Fact fact;
  Bound bound;
};

// One row per comparison kind, in the order of ComparisonKind.
struct ComparisonRow {
  ir::Kind node_kind;
  ComparisonKind kind;
  ComparisonKind mirror;  // the kind with the operands swapped
  int fact_count;
  FactRule facts[2];
};

// clang-format off
constexpr ComparisonRow kComparisons[] = {
    {ir::Kind::EQ, ComparisonKind::kEqual, ComparisonKind::kEqual, 2, {{Fact::kAtLeast, Bound::kLow}, {Fact::kBelow, Bound::kHigh}}},
    {ir::Kind::LT, ComparisonKind::kLess, ComparisonKind::kGreater, 1, {{Fact::kBelow, Bound::kLow}}},
    {ir::Kind::LE, ComparisonKind::kLessEqual, ComparisonKind::kGreaterEqual, 1, {{Fact::kBelow, Bound::kHigh}}},
    {ir::Kind::GT, ComparisonKind::kGreater, ComparisonKind::kLess, 1, {{Fact::kAtLeast, Bound::kHigh}}},
    {ir::Kind::GE, ComparisonKind::kGreaterEqual, ComparisonKind::kLessEqual, 1, {{Fact::kAtLeast, Bound::kLow}}},
};
// clang-format on

constexpr bool rows_in_kind_order() {
  for (size_t i = 0; i < std::size(kComparisons); ++i) {
    if (static_cast<size_t>(kComparisons[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order());

const ComparisonRow& row_of(ComparisonKind kind) { return kComparisons[static_cast<size_t>(kind)]; }

const ComparisonRow* comparison_of(const PrimExpr& e) {
  for (const ComparisonRow& row : kComparisons) {
    if (e.type_index() == ir::type_index(row.node_kind)) return &row;
  }
  return nullptr;
}

const prim::BinaryOpObj& operands(const PrimExpr& e) {
  return *static_cast<const prim::BinaryOpObj*>(e.get());
}

// Every node built here has a primitive type by construction.
template <class Node>
PrimExpr primitive(Node node) {
  return PrimExpr::unchecked(std::move(node));
}

bool is_boolean(const PrimExpr& e) {
  tvm_ffi::DataType dtype = e.dtype();
  return dtype.code() == kDLBool && dtype.bits() == 8;
}

// The values of an integer data type, as literals of it allow them.
bool in_range(tvm_ffi::DataType dtype, Int128 value) {
  if (dtype.code() == kDLBool || dtype.bits() == 1) return value == 0 || value == 1;
  Int128 span = Int128{1} << dtype.bits();
  if (dtype.code() == kDLUInt) return value >= 0 && value < span;
  return value >= -(span / 2) && value < span / 2;
}

}  // namespace

std::vector<tvm_ffi::Function> enter_constraint_facts(const analysis::Analyzer& analyzer,
                                                      const PrimExpr& guard) {
  std::vector<PrimExpr> facts{guard};
  collect_derived_constraint_facts(guard, facts);
  std::vector<tvm_ffi::Function> exits;
  for (const PrimExpr& fact : facts) {
    try {
      exits.push_back(analyzer.enter_constraint(fact));
    } catch (...) {
      std::exception_ptr entry_error = std::current_exception();
      facts.clear();
      utils::finish_constraint_contexts(entry_error, std::move(exits));
    }
  }
  return exits;
}

namespace {

// The facts of `e`, each operand of a conjunction shared by several parents
// searched once (`met`: the guard holds what it names alive), so that a
// guard costs its distinct nodes.
void collect_facts_once(const PrimExpr& e, std::vector<PrimExpr>& facts, support::AddressSet& met) {
  const auto* object = reinterpret_cast<const TVMFFIObject*>(e.get());
  if (tvm_ffi::strong_count(object) > 1 && !met.insert(object)) return;
  bool conjunction = e.type_index() == prim::AndObj::type_index();
  if (!conjunction && e.type_index() == prim::BitwiseAndObj::type_index()) {
    const prim::BinaryOpObj& node = operands(e);
    conjunction = is_boolean(node.lhs) && is_boolean(node.rhs);
  }
  if (conjunction) {
    const prim::BinaryOpObj& node = operands(e);
    support::guard_recursion([&] {
      collect_facts_once(node.lhs, facts, met);
      collect_facts_once(node.rhs, facts, met);
    });
    return;
  }
  if (const ComparisonRow* row = comparison_of(e)) {
    const prim::BinaryOpObj& node = operands(e);
    collect_floor_div_constraints(node.lhs, node.rhs, row->kind, facts);
  }
}

}  // namespace

void collect_derived_constraint_facts(const PrimExpr& e, std::vector<PrimExpr>& facts) {
  support::AddressSet met;
  collect_facts_once(e, facts, met);
}

void collect_floor_div_constraints(const PrimExpr& l, const PrimExpr& r, ComparisonKind kind,
                                   std::vector<PrimExpr>& facts) {
  const int32_t floor_div = prim::FloorDivObj::type_index();
  if (l.type_index() == floor_div) {
    if (std::optional<int64_t> c = utils::int_value(r)) {
      append_floor_div_constraints(prim::FloorDiv::unchecked(l), *c, kind, facts);
    }
  }
  if (r.type_index() == floor_div) {
    if (std::optional<int64_t> c = utils::int_value(l)) {
      append_floor_div_constraints(prim::FloorDiv::unchecked(r), *c, row_of(kind).mirror, facts);
    }
  }
}

void append_floor_div_constraints(const prim::FloorDiv& div, int64_t c, ComparisonKind kind,
                                  std::vector<PrimExpr>& facts) {
  const PrimExpr& x = div->lhs;
  std::optional<int64_t> d = utils::int_value(div->rhs);
  if (!d || *d < 1) return;
  tvm_ffi::DataType dtype = x.dtype();
  // Validates each literal against x's data type (refusing an opaque
  // handle) before anything is built.
  ir::IntImm divisor = ir::IntImm::from_dtype(dtype, *d);
  ir::IntImm quotient = ir::IntImm::from_dtype(dtype, c);
  ir::IntImm one = ir::IntImm::from_dtype(dtype, 1);

  const Int128 low = Int128{c} * *d;
  const Int128 high = (Int128{c} + 1) * *d;
  // Products, not their values: the host sees the facts as the guard states them.
  auto bound_node = [&](Bound bound) -> PrimExpr {
    if (bound == Bound::kLow)
      return primitive(prim::Mul::with_span(quotient, divisor, std::nullopt));
    PrimExpr next = primitive(prim::Add::with_span(quotient, one, std::nullopt));
    return primitive(prim::Mul::with_span(next, divisor, std::nullopt));
  };
  const ComparisonRow& row = row_of(kind);
  for (int i = 0; i < row.fact_count; ++i) {
    const FactRule& rule = row.facts[i];
    if (!in_range(dtype, rule.bound == Bound::kLow ? low : high)) continue;
    PrimExpr bound = bound_node(rule.bound);
    if (rule.fact == Fact::kAtLeast) {
      facts.push_back(primitive(prim::GE::with_span(x, bound, std::nullopt)));
    } else {
      facts.push_back(primitive(prim::LT::with_span(x, bound, std::nullopt)));
    }
  }
}

}  // namespace tvm::transform::analyzer_constraints
