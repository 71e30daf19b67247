// Conditions that narrow the execution context of a then-branch: a scope-id
// variable compared with a constant (in linear form, coefficient ±1), a
// scope-id variable modulo a constant equal to a constant, "vura.filter"
// calls and "vura.cuda.elect_sync" predicates (one lane chosen at run time
// through a "vura.selector" call), and conjunctions of these. A form that is
// not recognised, or a narrowing the context cannot express, pushes
// nothing; the condition itself always stays in the program, with its
// filter calls replaced by their predicates.
#include <algorithm>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/downcast.h"
#include "passes/tile/thread_hierarchy.h"
#include "passes/tile/tile_dispatcher.h"
#include "support/address_set.h"
#include "support/checked_int.h"
#include "support/stack_guard.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/utils.h"

namespace passes::tile {
namespace {

namespace checked = support::checked;
using ir::Kind;
using ir::PrimExpr;
using tvm::transform::utils::int_value;

constexpr int64_t kOpenLow = -(int64_t{1} << 61);
constexpr int64_t kOpenHigh = (int64_t{1} << 61) - 1;

// The bounds [lo, hi) of v when `d OP 0` holds for d = c * v + k: a bound
// is -c * k + its offset, or open (nullopt).
struct ComparisonRow {
  Kind kind;
  std::optional<int64_t> lo_plus, hi_plus;    // c = 1
  std::optional<int64_t> lo_minus, hi_minus;  // c = -1
};
constexpr std::nullopt_t kOpen = std::nullopt;
constexpr ComparisonRow kComparisonRows[] = {
    {Kind::EQ, 0, 1, 0, 1},          // d == 0
    {Kind::LT, kOpen, 0, 1, kOpen},  // d < 0
    {Kind::LE, kOpen, 1, 0, kOpen},  // d <= 0
    {Kind::GT, 1, kOpen, kOpen, 0},  // d > 0
    {Kind::GE, 0, kOpen, kOpen, 1},  // d >= 0
};

int64_t bound(std::optional<int64_t> offset, int64_t base, int64_t open) {
  return offset ? checked::add(base, *offset) : open;
}

const tvm::prim::BinaryOpObj& operands(const tvm_ffi::ObjectRef& node) {
  return *reinterpret_cast<const tvm::prim::BinaryOpObj*>(node.get());
}

PrimExpr primitive(const ir::Expr& expr) {
  return tvm_ffi::convert<PrimExpr>(tvm_ffi::AnyView(expr));
}

bool is_conjunction(const PrimExpr& expr) {
  const int32_t index = expr.type_index();
  return index == tvm::prim::AndObj::type_index() ||
         index == tvm::prim::BitwiseAndObj::type_index();
}

// The atoms of nested conjunctions, left before right.
// The atoms of a conjunction, each object once: an operand shared by
// several conjunctions (a guard g_k = g_{k-1} && g_{k-1}) is one atom, not
// one per path. `met` holds the shared objects met; the condition keeps them
// alive.
void flatten_conjunction(const PrimExpr& expr, std::vector<PrimExpr>& atoms, support::AddressSet& met) {
  const auto* object = reinterpret_cast<const TVMFFIObject*>(expr.get());
  if (tvm_ffi::strong_count(object) > 1 && !met.insert(object)) return;
  support::guard_recursion([&] {
    if (!is_conjunction(expr)) {
      atoms.push_back(expr);
      return;
    }
    flatten_conjunction(primitive(operands(expr).lhs), atoms, met);
    flatten_conjunction(primitive(operands(expr).rhs), atoms, met);
  });
}

std::optional<ir::Call> call_of(const ir::Expr& expr, const ir::Op& op) {
  std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(expr);
  if (!call || !(*call)->op.same_as(op)) return std::nullopt;
  return call;
}

// `expr` as a boolean: itself when it is one, else expr != 0.
PrimExpr as_boolean(const PrimExpr& expr) {
  const tvm_ffi::DataType dtype = expr.dtype();
  if (dtype == tvm_ffi::DataType(kDLBool, 8)) return expr;
  auto zero = ir::IntImm::from_dtype(dtype, 0);
  return PrimExpr::unchecked(tvm::prim::NE::with_span(expr, std::move(zero), std::nullopt));
}

// The context axis of one dimension of a multi-dimensional CTA definition.
constexpr std::string_view kGridAxes[] = {"bx", "by", "bz"};
constexpr std::string_view kClusterAxes[] = {"cbx", "cby", "cbz"};

}  // namespace

// ---------------------------------------------------------------- scope-id variables
std::vector<TileDispatcher::OpenVariable> TileDispatcher::open_variables() const {
  std::vector<OpenVariable> open;
  for (auto list = scope_def_stack.rbegin(); list != scope_def_stack.rend(); ++list) {
    for (const vura::ScopeIdDef& def : *list) {
      const auto dims = static_cast<uint32_t>(def->vars.size());
      for (uint32_t i = 0; i < dims; ++i) {
        open.push_back({def->vars[i], ScopeTarget{i, dims, def->binding}});
      }
    }
  }
  return open;
}

std::optional<ScopeTarget> TileDispatcher::resolve_scope_target(const ir::Expr& expr) const {
  if (!ir::is_kind(expr.type_index(), Kind::Var)) return std::nullopt;
  for (const OpenVariable& open : open_variables()) {
    if (open.var.same_as(expr)) return open.target;
  }
  return std::nullopt;
}

std::optional<ir::PrimVar> TileDispatcher::lane_scope_variable() const {
  for (const OpenVariable& open : open_variables()) {
    if (open.target.binding == kThreadInWarp && open.target.dims == 1) return open.var;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- recognised forms
std::optional<ScopeRange> TileDispatcher::comparison_range(const PrimExpr& cond) {
  const ComparisonRow* row = nullptr;
  for (const ComparisonRow& candidate : kComparisonRows) {
    if (cond.type_index() == ir::type_index(candidate.kind)) row = &candidate;
  }
  if (row == nullptr) return std::nullopt;
  const ir::Expr difference =
      tvm::prim::Sub::with_span(operands(cond).lhs, operands(cond).rhs, std::nullopt);
  for (const OpenVariable& open : open_variables()) {
    tvm_ffi::TypedArray<PrimExpr> coefficients =
        tvm::analysis::detect_linear_equation(difference, {open.var});
    if (coefficients.size() != 2) continue;
    std::optional<int64_t> c = int_value(analyzer.simplify(coefficients[0]));
    std::optional<int64_t> k = int_value(analyzer.simplify(coefficients[1]));
    if (!c || !k || (*c != 1 && *c != -1)) continue;
    try {
      const int64_t base = *c == 1 ? checked::sub(0, *k) : *k;
      const bool plus = *c == 1;
      return ScopeRange{open.target, bound(plus ? row->lo_plus : row->lo_minus, base, kOpenLow),
                        bound(plus ? row->hi_plus : row->hi_minus, base, kOpenHigh)};
    } catch (const checked::IntegerOverflow&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ModuloPredicate> TileDispatcher::modulo_target(const PrimExpr& expr,
                                                             const PrimExpr& residue) {
  const int32_t index = expr.type_index();
  if (index != tvm::prim::ModObj::type_index() && index != tvm::prim::FloorModObj::type_index()) {
    return std::nullopt;
  }
  std::optional<ScopeTarget> target = resolve_scope_target(operands(expr).lhs);
  if (!target) return std::nullopt;
  std::optional<int64_t> divisor = int_value(analyzer.simplify(operands(expr).rhs));
  if (!divisor || *divisor <= 0) return std::nullopt;
  std::optional<int64_t> value = int_value(analyzer.simplify(residue));
  if (!value) return std::nullopt;
  return ModuloPredicate{*target, *divisor, *value};
}

std::optional<ModuloPredicate> TileDispatcher::modulo_equality(const PrimExpr& cond) {
  if (cond.type_index() != tvm::prim::EQObj::type_index()) return std::nullopt;
  const PrimExpr lhs = primitive(operands(cond).lhs);
  const PrimExpr rhs = primitive(operands(cond).rhs);
  if (std::optional<ModuloPredicate> found = modulo_target(lhs, rhs)) return found;
  return modulo_target(rhs, lhs);
}

bool TileDispatcher::contains_elect_sync(const ir::Expr& expr) const {
  return holds_any(expr, [this](tvm_ffi::AnyView value) {
    return value.type_index() == ir::CallObj::type_index() &&
           reinterpret_cast<const ir::CallObj*>(value.object())->op.same_as(elect_sync_op);
  });
}

PrimExpr TileDispatcher::selector(const PrimExpr& var, const PrimExpr& predicate) const {
  return PrimExpr::unchecked(
      ir::Call::with_metadata(var.ty(), selector_op, {var, predicate}, {}, {}, std::nullopt));
}

// ---------------------------------------------------------------- pushing contexts
bool TileDispatcher::push(std::optional<ExecContext> narrowed) {
  if (!narrowed) return false;
  exec_stack.push_back(*std::move(narrowed));
  return true;
}

// The context axis of one dimension of a CTA definition; nothing for other
// multi-dimensional definitions, which no context axis follows.
std::optional<std::string_view> TileDispatcher::multi_dimensional_axis(
    const ScopeTarget& target) const {
  if (target.binding != kCtaInKernel && target.binding != kCtaInCluster) return std::nullopt;
  if (target.index > 2) throw tvm_ffi::Error("ValueError", "scope dimension exceeds three");
  return (target.binding == kCtaInKernel ? kGridAxes : kClusterAxes)[target.index];
}

bool TileDispatcher::push_range(const ScopeRange& range) {
  const ScopeTarget& target = range.target;
  const ExecContext& current = exec_stack.back();
  if (target.binding == kCtaInKernel && !cluster_axes.empty()) return false;
  if (target.binding == kCtaPairInCluster) {
    if ((range.lo != 0 && range.lo != 1) || range.hi != range.lo + 1) return false;
    if (cluster_axes.empty()) return false;
    if (cluster_axes.size() == 1) return push(current.with_axis_modulo("cta_id", 2, range.lo));
    return push_cta_pair_parity(range.lo);
  }
  if (target.dims == 1) return push(current.with_filter(target.binding, range.lo, range.hi));
  std::optional<std::string_view> axis = multi_dimensional_axis(target);
  return axis && push(current.with_axis_filter(*axis, range.lo, range.hi));
}

// The CTAs whose linear index in the cluster (sum of axis_i * H_i, H_0 = 1,
// H_i+1 = H_i * E_i) has the given parity; only parities are computed.
bool TileDispatcher::push_cta_pair_parity(int64_t parity) {
  const ExecContext& current = exec_stack.back();
  bool h_odd = true;
  int64_t fixed = 0;  // parity of the axes that do not vary in parity
  std::optional<std::string_view> varying;
  for (const auto& [name, extent] : cluster_axes) {
    const AxisRange* axis = current.find(name);
    std::optional<AxisRange::Integers> values = axis ? axis->integers() : std::nullopt;
    if (!values) return false;
    if (values->count > 1 && (values->step & 1) != 0 && h_odd) {
      if (varying) return false;
      varying = name;
    } else if (h_odd) {
      fixed ^= values->start & 1;
    }
    h_odd = h_odd && (extent & 1) != 0;
  }
  const int64_t residue = (parity ^ fixed) & 1;
  if (varying) return push(current.with_axis_modulo(*varying, 2, residue));
  return residue == 0 && push(current);
}

bool TileDispatcher::push_modulo(const ModuloPredicate& predicate) {
  const ScopeTarget& target = predicate.target;
  const ExecContext& current = exec_stack.back();
  if ((target.binding == kCtaInKernel && !cluster_axes.empty()) ||
      target.binding == kCtaPairInCluster) {
    return false;
  }
  std::optional<std::string_view> axis;
  if (target.dims == 1) {
    if (target.binding != kCtaInKernel && target.binding != kCtaInCluster) return false;
    axis = "cta_id";
  } else {
    axis = multi_dimensional_axis(target);
  }
  return axis && push(current.with_axis_modulo(*axis, predicate.divisor, predicate.residue));
}

bool TileDispatcher::push_selector(uint32_t dims, int32_t binding, PrimExpr selector) {
  if (dims != 1 || binding != kThreadInWarp) return false;
  return push(exec_stack.back().with_selector(binding, std::move(selector)));
}

size_t TileDispatcher::push_predicate_context(const PrimExpr& cond) {
  if (exec_stack.empty()) return 0;
  return support::guard_recursion([&] { return push_predicate_form(cond); });
}

size_t TileDispatcher::push_predicate_form(const PrimExpr& cond) {
  if (is_conjunction(cond)) return push_conjunction(cond);
  if (std::optional<ir::Call> filter = call_of(cond, filter_op);
      filter && (*filter)->args.size() == 2) {
    return push_filter(*filter);
  }
  if (std::optional<ScopeRange> range = comparison_range(cond)) return push_range(*range) ? 1 : 0;
  if (std::optional<ModuloPredicate> modulo = modulo_equality(cond))
    return push_modulo(*modulo) ? 1 : 0;
  if (contains_elect_sync(cond)) {
    if (std::optional<ir::PrimVar> lane = lane_scope_variable()) {
      return push_selector(1, kThreadInWarp, selector(*lane, cond)) ? 1 : 0;
    }
  }
  return 0;
}

// Range atoms of one target are intersected and pushed as one narrowing;
// rounds of range and modulo pushes repeat while one succeeds (each starts
// from the context the last push left); the atoms left over are tried on
// their own.
size_t TileDispatcher::push_conjunction(const PrimExpr& cond) {
  std::vector<PrimExpr> atoms;
  support::AddressSet met;
  flatten_conjunction(cond, atoms, met);
  struct Group {
    ScopeRange range;
    bool open = true;
  };
  std::vector<Group> groups;
  std::vector<bool> grouped(atoms.size(), false);
  for (size_t i = 0; i < atoms.size(); ++i) {
    std::optional<ScopeRange> range = comparison_range(atoms[i]);
    if (!range) continue;
    grouped[i] = true;
    auto same_target = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.range.target == range->target;
    });
    if (same_target == groups.end()) {
      groups.push_back({*range});
    } else {
      same_target->range.lo = std::max(same_target->range.lo, range->lo);
      same_target->range.hi = std::min(same_target->range.hi, range->hi);
    }
  }
  std::vector<bool> open(atoms.size(), true);
  std::vector<std::optional<std::optional<ModuloPredicate>>> modulo(atoms.size());
  size_t count = 0;
  for (bool progress = true; progress;) {
    progress = false;
    for (Group& group : groups) {
      if (group.open && group.range.lo < group.range.hi && push_range(group.range)) {
        group.open = false;
        ++count;
        progress = true;
      }
    }
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (grouped[i] || !open[i]) continue;
      if (!modulo[i]) modulo[i] = modulo_equality(atoms[i]);
      if (*modulo[i] && push_modulo(**modulo[i])) {
        open[i] = false;
        ++count;
        progress = true;
      }
    }
  }
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (!grouped[i] && open[i]) count += push_predicate_context(atoms[i]);
  }
  return count;
}

// filter(v, p): the selector of v when p elects a lane, then p itself.
size_t TileDispatcher::push_filter(const ir::Call& filter) {
  const PrimExpr var = primitive(filter->args[0]);
  const PrimExpr predicate = primitive(filter->args[1]);
  size_t count = 0;
  if (std::optional<ScopeTarget> target = resolve_scope_target(var);
      target && contains_elect_sync(predicate)) {
    count += push_selector(target->dims, target->binding, selector(var, predicate)) ? 1 : 0;
  }
  return count + push_predicate_context(predicate);
}

// ---------------------------------------------------------------- the kept condition
namespace {

// The condition without its filter calls (each the boolean of its
// predicate), a node shared by several parents rewritten once (`done`,
// which holds its keys).
PrimExpr without_filter_calls(const PrimExpr& expr, const ir::Op& filter_op, defaults::IdentityMap<PrimExpr>& done) {
  const bool shared = tvm_ffi::strong_count(reinterpret_cast<const TVMFFIObject*>(expr.get())) > 1;
  if (shared) {
    if (const PrimExpr* known = done.find(expr)) return *known;
  }
  PrimExpr rewritten = support::guard_recursion([&]() -> PrimExpr {
    if (expr.type_index() == tvm::prim::AndObj::type_index()) {
      const auto& conjunction = operands(expr);
      PrimExpr lhs = without_filter_calls(primitive(conjunction.lhs), filter_op, done);
      PrimExpr rhs = without_filter_calls(primitive(conjunction.rhs), filter_op, done);
      if (lhs.same_as(conjunction.lhs) && rhs.same_as(conjunction.rhs)) return expr;
      return PrimExpr::unchecked(tvm::prim::And::with_span(lhs, rhs, conjunction.span));
    }
    std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(expr);
    if (!call) return expr;
    const tvm_ffi::TypedArray<ir::Expr>& args = (*call)->args;
    if ((*call)->op.same_as(filter_op)) {
      if (args.size() != 2)
        throw tvm_ffi::Error("ValueError", "vura.filter expects exactly two arguments");
      return as_boolean(without_filter_calls(primitive(args[1]), filter_op, done));
    }
    std::vector<ir::Expr> rewritten_args;
    bool changed = false;
    for (int64_t i = 0; i < args.size(); ++i) {
      ir::Expr arg = args[i];
      if (auto prim = tvm_ffi::try_convert<PrimExpr>(tvm_ffi::AnyView(arg))) {
        PrimExpr new_arg = without_filter_calls(*prim, filter_op, done);
        changed = changed || !new_arg.same_as(arg);
        arg = std::move(new_arg);
      }
      rewritten_args.push_back(std::move(arg));
    }
    if (!changed) return expr;
    return primitive(ir::Call::copy_with(*call, (*call)->ty, (*call)->op,
                                         ir::typed_array(std::move(rewritten_args))));
  });
  if (shared) done.set(expr, rewritten);
  return rewritten;
}

}  // namespace

PrimExpr TileDispatcher::rewrite_filter_calls(const PrimExpr& expr) {
  defaults::IdentityMap<PrimExpr> done;
  return without_filter_calls(expr, filter_op, done);
}

}  // namespace passes::tile
