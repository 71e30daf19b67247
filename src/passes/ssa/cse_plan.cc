// Planning of common-subexpression elimination: one read-only walk of the
// body that records every eligible expression in a table keyed by its class
// under the host's structural equality (ExprClasses), counts
// its occurrences and keeps the tree of scopes that loops, branches,
// attribute bodies and while bodies open; then the selection of what is
// bound, in what order and where.
//
// An expression is eligible when it is an arithmetic, comparison, logical,
// cast or select node of a non-boolean primitive type that holds no call
// and no load and is not inside a Let body. Its direct eligible children
// make up its height; a bound expression absorbs the occurrences of its
// children inside it.
//
// A shared expression object is walked once: what its first visit recorded
// is replayed at every further path, so the counts are those of a walk by
// occurrence without its cost.
#include "passes/ssa/cse_plan.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "extra/occurrences.h"
#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/visit.h"
#include "passes/defaults/walk_once.h"
#include "passes/frame/memo.h"
#include "support/checked_int.h"
#include "tvm/te/reduce.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/node_net.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/prim/vector.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"
#include "support/memo_switch.h"

namespace passes::ssa::cse {
namespace {

using ir::Kind;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::ObjectRef;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitContextBase;
using tvm_ffi::extra::VisitOutcome;

// The scope below `ancestor` on the way from `scope` up to it.
size_t scope_below(const std::vector<ScopeEntry>& scopes, size_t ancestor, size_t scope) {
  while (scopes[scope].parent != ancestor) {
    if (!scopes[scope].parent) {
      throw tvm_ffi::Error("RuntimeError", "the LCA is an ancestor of the first-use scope");
    }
    scope = *scopes[scope].parent;
  }
  return scope;
}

using support::checked::saturating_add;
using support::checked::saturating_mul;

// ---------------------------------------------------------------- expression classes
enum class ExprClass : uint8_t { kLeaf, kOperator, kLet, kCall, kLoad, kOther };

struct ClassRow {
  Kind kind;
  ExprClass cls;
  bool division;
};

// By exact node type; every other primitive expression is of class kOther.
constexpr ClassRow kClassRows[] = {
    {Kind::Var, ExprClass::kLeaf, false},
    {Kind::IntImm, ExprClass::kLeaf, false},
    {Kind::FloatImm, ExprClass::kLeaf, false},
    {Kind::StringImm, ExprClass::kLeaf, false},
    {Kind::Add, ExprClass::kOperator, false},
    {Kind::Sub, ExprClass::kOperator, false},
    {Kind::Mul, ExprClass::kOperator, false},
    {Kind::Div, ExprClass::kOperator, true},
    {Kind::Mod, ExprClass::kOperator, true},
    {Kind::FloorDiv, ExprClass::kOperator, true},
    {Kind::FloorMod, ExprClass::kOperator, true},
    {Kind::Min, ExprClass::kOperator, false},
    {Kind::Max, ExprClass::kOperator, false},
    {Kind::EQ, ExprClass::kOperator, false},
    {Kind::NE, ExprClass::kOperator, false},
    {Kind::LT, ExprClass::kOperator, false},
    {Kind::LE, ExprClass::kOperator, false},
    {Kind::GT, ExprClass::kOperator, false},
    {Kind::GE, ExprClass::kOperator, false},
    {Kind::And, ExprClass::kOperator, false},
    {Kind::Or, ExprClass::kOperator, false},
    {Kind::Not, ExprClass::kOperator, false},
    {Kind::Cast, ExprClass::kOperator, false},
    {Kind::Select, ExprClass::kOperator, false},
    {Kind::Let, ExprClass::kLet, false},
    {Kind::Call, ExprClass::kCall, false},
    {Kind::TensorLoad, ExprClass::kLoad, false},
};

const ClassRow* class_row(int32_t type_index) {
  for (const ClassRow& row : kClassRows) {
    if (type_index == ir::type_index(row.kind)) return &row;
  }
  return nullptr;
}

constexpr uint8_t kBoolCode = 6;

// ---------------------------------------------------------------- expression classing
// How ExprClasses classes a node of each exact kind; a kind not listed is
// classed by the host, as one that may define a variable.
enum class ClassingForm : uint8_t {
  kOperands,    // kind, data type and the classes of the operands
  kIdentity,    // a variable: equal to itself alone
  kIntLiteral,  // kind, data type and value
  kHostLeaf,    // by the host: a literal, bounded and defining nothing
  kNever,       // a call or a load: never bound
};

using ClassingOperands = std::array<const TVMFFIObject*, 3>;

const TVMFFIObject* raw_object(const ObjectRef& ref) { return ref.ObjectRef::get(); }

int binary_operands(const TVMFFIObject* obj, ClassingOperands& out) {
  const auto* node = reinterpret_cast<const tvm::prim::BinaryOpObj*>(obj);
  out = {raw_object(node->lhs), raw_object(node->rhs), nullptr};
  return 2;
}
int unary_operands(const TVMFFIObject* obj, ClassingOperands& out) {
  out = {raw_object(reinterpret_cast<const tvm::prim::UnaryOpObj*>(obj)->operand), nullptr, nullptr};
  return 1;
}
int cast_operands(const TVMFFIObject* obj, ClassingOperands& out) {
  out = {raw_object(reinterpret_cast<const tvm::prim::CastObj*>(obj)->value), nullptr, nullptr};
  return 1;
}
int select_operands(const TVMFFIObject* obj, ClassingOperands& out) {
  const auto* node = reinterpret_cast<const tvm::prim::SelectObj*>(obj);
  out = {raw_object(node->condition), raw_object(node->true_value), raw_object(node->false_value)};
  return 3;
}
int ramp_operands(const TVMFFIObject* obj, ClassingOperands& out) {
  const auto* node = reinterpret_cast<const tvm::prim::RampObj*>(obj);
  out = {raw_object(node->base), raw_object(node->stride), raw_object(node->lanes)};
  return 3;
}
int broadcast_operands(const TVMFFIObject* obj, ClassingOperands& out) {
  const auto* node = reinterpret_cast<const tvm::prim::BroadcastObj*>(obj);
  out = {raw_object(node->value), raw_object(node->lanes), nullptr};
  return 2;
}

struct ClassingRow {
  Kind kind;
  ClassingForm form;
  int (*operands)(const TVMFFIObject*, ClassingOperands&);  // for kOperands
};

constexpr ClassingRow kClassingRows[] = {
    {Kind::Var, ClassingForm::kIdentity, nullptr},
    {Kind::IntImm, ClassingForm::kIntLiteral, nullptr},
    {Kind::FloatImm, ClassingForm::kHostLeaf, nullptr},
    {Kind::StringImm, ClassingForm::kHostLeaf, nullptr},
    {Kind::Call, ClassingForm::kNever, nullptr},
    {Kind::TensorLoad, ClassingForm::kNever, nullptr},
    {Kind::Add, ClassingForm::kOperands, binary_operands},
    {Kind::Sub, ClassingForm::kOperands, binary_operands},
    {Kind::Mul, ClassingForm::kOperands, binary_operands},
    {Kind::Div, ClassingForm::kOperands, binary_operands},
    {Kind::Mod, ClassingForm::kOperands, binary_operands},
    {Kind::FloorDiv, ClassingForm::kOperands, binary_operands},
    {Kind::FloorMod, ClassingForm::kOperands, binary_operands},
    {Kind::Min, ClassingForm::kOperands, binary_operands},
    {Kind::Max, ClassingForm::kOperands, binary_operands},
    {Kind::EQ, ClassingForm::kOperands, binary_operands},
    {Kind::NE, ClassingForm::kOperands, binary_operands},
    {Kind::LT, ClassingForm::kOperands, binary_operands},
    {Kind::LE, ClassingForm::kOperands, binary_operands},
    {Kind::GT, ClassingForm::kOperands, binary_operands},
    {Kind::GE, ClassingForm::kOperands, binary_operands},
    {Kind::And, ClassingForm::kOperands, binary_operands},
    {Kind::Or, ClassingForm::kOperands, binary_operands},
    {Kind::BitwiseAnd, ClassingForm::kOperands, binary_operands},
    {Kind::BitwiseOr, ClassingForm::kOperands, binary_operands},
    {Kind::BitwiseXor, ClassingForm::kOperands, binary_operands},
    {Kind::LShift, ClassingForm::kOperands, binary_operands},
    {Kind::RShift, ClassingForm::kOperands, binary_operands},
    {Kind::Not, ClassingForm::kOperands, unary_operands},
    {Kind::BitwiseNot, ClassingForm::kOperands, unary_operands},
    {Kind::Cast, ClassingForm::kOperands, cast_operands},
    {Kind::Select, ClassingForm::kOperands, select_operands},
    {Kind::Ramp, ClassingForm::kOperands, ramp_operands},
    {Kind::Broadcast, ClassingForm::kOperands, broadcast_operands},
};

// Whether the host compares a row's kind as this classing does: a variable
// as a free variable, any other kind as a tree node (field by field,
// sharing ignored).
bool host_agrees(const ClassingRow& row) {
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(ir::type_index(row.kind));
  const int32_t kind =
      info != nullptr && info->metadata != nullptr ? info->metadata->structural_eq_hash_kind : kTVMFFISEqHashKindUnsupported;
  return row.form == ClassingForm::kIdentity
             ? kind == kTVMFFISEqHashKindFreeVar
             : kind == kTVMFFISEqHashKindTreeNode || kind == kTVMFFISEqHashKindConstTreeNode;
}

// The row of a node of exact kind `type_index` that the host compares as
// the row says, else null. The table by type index is made once per
// process, from the host's type metadata.
const ClassingRow* classing_row(int32_t type_index) {
  static const std::vector<const ClassingRow*> by_index = [] {
    std::vector<const ClassingRow*> out;
    for (const ClassingRow& row : kClassingRows) {
      const int32_t index = ir::type_index(row.kind);
      if (index < 0 || !host_agrees(row)) continue;
      if (out.size() <= static_cast<size_t>(index)) out.resize(static_cast<size_t>(index) + 1, nullptr);
      out[static_cast<size_t>(index)] = &row;
    }
    return out;
  }();
  return type_index >= 0 && static_cast<size_t>(type_index) < by_index.size() ? by_index[static_cast<size_t>(type_index)]
                                                                              : nullptr;
}

int classing_operands(const TVMFFIObject* obj, ClassingOperands& out) {
  const ClassingRow* row = classing_row(obj->type_index);
  return row != nullptr && row->form == ClassingForm::kOperands ? row->operands(obj, out) : 0;
}

// The data type of an expression whose type is a primitive type, packed.
std::optional<uint32_t> packed_prim_dtype(const TVMFFIObject* obj) {
  const ir::Type& ty = reinterpret_cast<const ir::ExprObj*>(obj)->ty;
  if (!ty.defined() || ty.type_index() != ir::PrimTypeObj::type_index()) return std::nullopt;
  const DLDataType dl = reinterpret_cast<const ir::PrimTypeObj*>(raw_object(ty))->dtype.dl();
  return uint32_t{dl.code} | uint32_t{dl.bits} << 8 | uint32_t{dl.lanes} << 16;
}

// ---------------------------------------------------------------- walk state
struct Frame {
  std::vector<size_t> children;  // recorded direct children, repeats kept
  bool excluded;  // a call or load inside
  bool has_division;
};

// What one visit of a shared expression recorded: its own entry, and the
// entries (with multiplicity) recorded anywhere inside it.
struct SharedVisit {
  std::optional<size_t> entry;
  std::vector<std::pair<size_t, uint64_t>> recorded;
  bool excluded;
  bool has_division;
};

// A definition of a variable: for the body of a scope (loops, IterVar
// attributes), or from one statement of a scope on (Bind, scope ids).
struct DefSite {
  size_t scope;
  uint64_t ordinal;
  bool whole_scope;
};

class Planner {
 public:
  Planner() { scopes_.push_back(ScopeEntry{std::nullopt, 0, std::nullopt, 0, false}); }

  VisitOutcome visit_value(VisitContextBase& ctx, AnyView value);
  Plan finish() &&;

 private:
  VisitOutcome visit_statement(VisitContextBase& ctx, AnyView value);
  VisitOutcome visit_statement_once(VisitContextBase& ctx, AnyView value);
  VisitOutcome visit_expression(VisitContextBase& ctx, AnyView value);
  VisitOutcome visit_expression_children(VisitContextBase& ctx, AnyView value, ExprClass cls);
  VisitOutcome visit_child(VisitContextBase& ctx, AnyView child);
  VisitOutcome visit_children_default(VisitContextBase& ctx, AnyView value);
  VisitOutcome visit_conditional(VisitContextBase& ctx, AnyView child);
  VisitOutcome visit_scope(VisitContextBase& ctx, const vura::Stmt& creator, uint64_t ordinal,
                           const vura::Stmt& body, bool branch, const ir::Var* defines);

  std::optional<size_t> record(const ir::PrimExpr& expr, const Frame& frame);
  std::optional<size_t> find(uint32_t cls) const;
  void count_occurrences(size_t entry, uint64_t occurrences);
  void join_parent(const SharedVisit& visit);
  void define(const ir::Var& var, size_t scope, uint64_t ordinal, bool whole_scope);

  size_t lca(size_t a, size_t b) const;
  bool encloses(size_t outer, size_t inner) const;
  size_t child_toward(size_t ancestor, size_t scope) const;
  uint64_t place_in(size_t ancestor, size_t scope, uint64_t ordinal) const;
  std::pair<size_t, uint64_t> insertion_point(const ExprEntry& entry) const;
  bool may_bind(const ExprEntry& entry) const;
  bool reads_before_definition(const ExprEntry& entry, size_t scope, uint64_t place) const;

  ExprClasses classes_;
  std::vector<ScopeEntry> scopes_;
  std::vector<Frame> frames_;
  std::vector<ExprEntry> entries_;
  std::unordered_map<uint32_t, size_t> entry_of_class_;
  size_t current_scope_ = 0;
  std::optional<vura::Stmt> current_statement_;  // the statement entered last
  uint64_t current_ordinal_ = 0;
  uint64_t next_ordinal_ = 0;
  uint32_t let_depth_ = 0;
  uint32_t conditional_depth_ = 0;
  // Entries recorded since the outermost expression under visit began, so
  // that a shared expression's visit can tell what it recorded.
  std::vector<std::pair<size_t, uint64_t>> recorded_log_;
  defaults::IdentityMap<std::array<std::optional<SharedVisit>, 2>> shared_visits_;  // by let-body
  defaults::IdentityMap<std::vector<DefSite>> definitions_;
  defaults::IdentitySet defined_twice_;
  defaults::IdentityMap<uint64_t> walked_statements_;  // the shared ones: the statements of their walk
  defaults::IdentityMap<bool> walked_expressions_;  // those whose nodes are counted in too
};

VisitOutcome reject_interrupt(VisitOutcome outcome) {
  if (!outcome.is_interrupt()) return outcome;
  Any payload = outcome.take_payload();
  return VisitOutcome::error(tvm_ffi::Error(
      "TypeError",
      "unexpected interrupt while planning CSE: type_index=" + std::to_string(payload.type_index())));
}

template <class F>
VisitOutcome then(VisitOutcome outcome, F&& next) {
  return outcome.is_continue() ? next() : std::move(outcome);
}

VisitOutcome Planner::visit_child(VisitContextBase& ctx, AnyView child) {
  if (child.is_none()) return VisitOutcome::proceed();
  return reject_interrupt(ctx.visit_raw(child, ctx.kind()));
}

// The default child visit, or the framework's descent where it has none.
VisitOutcome Planner::visit_children_default(VisitContextBase& ctx, AnyView value) {
  VisitOutcome outcome = defaults::visit_stmt_expr_default(ctx, value);
  if (outcome.is_not_handled()) outcome = ctx.default_visit_children_raw(value, ctx.kind());
  return reject_interrupt(std::move(outcome));
}

// A child that runs only when a condition holds: division inside it is not
// moved out of it.
VisitOutcome Planner::visit_conditional(VisitContextBase& ctx, AnyView child) {
  ++conditional_depth_;
  VisitOutcome outcome = visit_child(ctx, child);
  --conditional_depth_;
  return outcome;
}

VisitOutcome Planner::visit_value(VisitContextBase& ctx, AnyView value) {
  if (ir::is_kind(value.type_index(), Kind::Stmt)) return visit_statement(ctx, value);
  if (tvm_ffi::TypeTraits<ir::PrimExpr>::check_any_strict(value)) return visit_expression(ctx, value);
  return ctx.default_visit_children_raw(value, ctx.kind());
}

// ---------------------------------------------------------------- statements
VisitOutcome Planner::visit_scope(VisitContextBase& ctx, const vura::Stmt& creator, uint64_t ordinal,
                                  const vura::Stmt& body, bool branch, const ir::Var* defines) {
  const size_t scope = scopes_.size();
  scopes_.push_back(ScopeEntry{current_scope_, scopes_[current_scope_].depth + 1, creator, ordinal, branch});
  if (defines != nullptr) define(*defines, scope, 0, true);
  const size_t saved = current_scope_;
  current_scope_ = scope;
  VisitOutcome outcome = visit_child(ctx, AnyView(body));
  current_scope_ = saved;
  return outcome;
}

VisitOutcome Planner::visit_statement(VisitContextBase& ctx, AnyView value) {
  // Every occurrence of a statement has a place of its own in the walk (its
  // ordinal, the scopes it opens), so a statement shared by several parents
  // is walked once per path; each further walk counts the statements its
  // first walk took and the nodes it walks up to the shared nodes below it
  // as nodes built, so that the pass's node net refuses a graph with more
  // paths than its allowance before walking them all.
  if (defaults::is_shared(value)) {
    const ObjectRef key = ObjectRef::borrow(value.object());
    if (uint64_t* walked = walked_statements_.find(key)) {
      // The nodes below it are measured at its second walk, as costly.
      if (!walked_expressions_.contains(key)) {
        *walked = saturating_add(*walked, tvm_ffi::extra::unshared_size(value));
        walked_expressions_.set(key, true);
      }
      tvm::ir::NodeNet::count_nodes(*walked);
    } else {
      const uint64_t first = next_ordinal_;
      VisitOutcome outcome = visit_statement_once(ctx, value);
      walked_statements_.set(key, std::max<uint64_t>(next_ordinal_ - first, 1));
      return outcome;
    }
  }
  return visit_statement_once(ctx, value);
}

VisitOutcome Planner::visit_statement_once(VisitContextBase& ctx, AnyView value) {
  const auto stmt = value.as<vura::Stmt>();
  current_statement_ = stmt;
  const uint64_t ordinal = current_ordinal_ = ++next_ordinal_;
  const int32_t index = value.type_index();
  if (index == vura::ForObj::type_index()) {
    auto loop = vura::For::unchecked(stmt);
    return then(visit_child(ctx, AnyView(loop->min)), [&] {
      return then(visit_child(ctx, AnyView(loop->extent)), [&] {
        return visit_scope(ctx, stmt, ordinal, loop->body, false, &loop->loop_var);
      });
    });
  }
  if (index == vura::IfThenElseObj::type_index()) {
    auto branch = vura::IfThenElse::unchecked(stmt);
    return then(visit_child(ctx, AnyView(branch->condition)), [&] {
      return then(visit_scope(ctx, stmt, ordinal, branch->then_branch, true, nullptr), [&] {
        std::optional<vura::Stmt> else_branch = branch->else_branch.value();
        if (!else_branch) return VisitOutcome::proceed();
        return visit_scope(ctx, stmt, ordinal, *else_branch, true, nullptr);
      });
    });
  }
  if (index == vura::AttrStmtObj::type_index()) {
    auto attr = vura::AttrStmt::unchecked(stmt);
    std::optional<ir::Var> defines;
    if (tvm_ffi::TypeTraits<vura::IterVar>::check_any_strict(attr->node.view())) {
      defines = attr->node.as<vura::IterVar>()->var();
    }
    return then(visit_child(ctx, AnyView(attr->value)), [&] {
      return visit_scope(ctx, stmt, ordinal, attr->body, false, defines ? &*defines : nullptr);
    });
  }
  if (index == vura::AllocBufferObj::type_index()) {
    return reject_interrupt(
        defaults::visit_buffer_definition(ctx, vura::AllocBuffer::unchecked(stmt)->buffer));
  }
  if (index == vura::DeclBufferObj::type_index()) {
    return reject_interrupt(
        defaults::visit_buffer_definition(ctx, vura::DeclBuffer::unchecked(stmt)->buffer));
  }
  if (index == vura::BufferStoreObj::type_index()) {
    auto store = vura::BufferStore::unchecked(stmt);
    VisitOutcome outcome = visit_child(ctx, AnyView(store->value));
    for (AnyView index_expr : store->indices) {
      if (!outcome.is_continue()) break;
      outcome = visit_child(ctx, index_expr);
    }
    return outcome;
  }
  if (index == vura::WhileObj::type_index()) {
    auto loop = vura::While::unchecked(stmt);
    return then(visit_child(ctx, AnyView(loop->condition)),
                [&] { return visit_scope(ctx, stmt, ordinal, loop->body, false, nullptr); });
  }
  if (index == vura::BindObj::type_index()) {
    define(vura::Bind::unchecked(stmt)->var, current_scope_, ordinal, false);
  } else if (index == vura::ScopeIdDefStmtObj::type_index()) {
    const auto& vars = vura::ScopeIdDefStmt::unchecked(stmt)->def->vars;
    for (int64_t i = 0; i < vars.size(); ++i) define(vars[i], current_scope_, ordinal, false);
  }
  return visit_children_default(ctx, value);
}

// ---------------------------------------------------------------- expressions
VisitOutcome Planner::visit_expression(VisitContextBase& ctx, AnyView value) {
  const size_t in_let = let_depth_ > 0 ? 1 : 0;
  ObjectRef key;
  if (defaults::is_shared(value)) {
    key = ObjectRef::borrow(value.object());
    auto* visits = shared_visits_.find(key);
    if (visits && (*visits)[in_let] && !support::memos_on()) passes::frame::count_meeting_again(value);
    if (visits && (*visits)[in_let] && support::memos_on()) {
      const SharedVisit& visit = *(*visits)[in_let];
      passes::frame::count_kept_meeting(visit.recorded.size());
      for (const auto& [entry, occurrences] : visit.recorded) count_occurrences(entry, occurrences);
      join_parent(visit);
      if (frames_.empty()) recorded_log_.clear();
      return VisitOutcome::proceed();
    }
  }
  const ClassRow* row = class_row(value.type_index());
  const ExprClass cls = row != nullptr ? row->cls : ExprClass::kOther;
  frames_.push_back(Frame{{}, cls == ExprClass::kCall || cls == ExprClass::kLoad,
                          row != nullptr && row->division});
  const size_t log_start = recorded_log_.size();
  VisitOutcome outcome = visit_expression_children(ctx, value, cls);
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  if (!outcome.is_continue()) return outcome;

  auto expr = value.as<ir::PrimExpr>();
  SharedVisit visit{std::nullopt, {}, frame.excluded, frame.has_division};
  if (cls == ExprClass::kOperator && !frame.excluded && let_depth_ == 0 &&
      expr.dtype().code() != kBoolCode) {
    visit.entry = record(expr, frame);
  }
  if (key.defined()) {
    std::vector<std::pair<size_t, uint64_t>> recorded(recorded_log_.begin() + log_start,
                                                      recorded_log_.end());
    std::sort(recorded.begin(), recorded.end());
    for (const auto& [entry, occurrences] : recorded) {
      if (!visit.recorded.empty() && visit.recorded.back().first == entry) {
        visit.recorded.back().second = saturating_add(visit.recorded.back().second, occurrences);
      } else {
        visit.recorded.emplace_back(entry, occurrences);
      }
    }
  }
  join_parent(visit);
  if (key.defined()) (*shared_visits_.try_emplace(key).first)[in_let] = std::move(visit);
  if (frames_.empty()) recorded_log_.clear();
  return VisitOutcome::proceed();
}

VisitOutcome Planner::visit_expression_children(VisitContextBase& ctx, AnyView value, ExprClass cls) {
  switch (cls) {
    case ExprClass::kLeaf:
      return VisitOutcome::proceed();
    case ExprClass::kLet: {
      auto let = value.as<tvm::prim::Let>();
      return then(visit_child(ctx, AnyView(let->value)), [&] {
        ++let_depth_;
        VisitOutcome outcome = visit_child(ctx, AnyView(let->body));
        --let_depth_;
        return outcome;
      });
    }
    case ExprClass::kCall: {
      auto call = value.as<ir::Call>();
      static const ir::Op if_then_else = ir::Op::get("prim.if_then_else");
      const bool conditional = call->op.same_as(if_then_else);
      VisitOutcome outcome;
      int64_t position = 0;
      for (AnyView arg : call->args) {
        if (!outcome.is_continue()) break;
        outcome = conditional && position++ > 0 ? visit_conditional(ctx, arg) : visit_child(ctx, arg);
      }
      return outcome;
    }
    case ExprClass::kLoad: {
      VisitOutcome outcome;
      for (AnyView index : value.as<ir::TensorLoad>()->indices) {
        if (!outcome.is_continue()) break;
        outcome = visit_child(ctx, index);
      }
      return outcome;
    }
    case ExprClass::kOperator:
      if (value.type_index() == tvm::prim::SelectObj::type_index()) {
        auto select = value.as<tvm::prim::Select>();
        return then(visit_child(ctx, AnyView(select->condition)), [&] {
          return then(visit_conditional(ctx, AnyView(select->true_value)),
                      [&] { return visit_conditional(ctx, AnyView(select->false_value)); });
        });
      }
      return visit_children_default(ctx, value);
    case ExprClass::kOther:
      break;
  }
  if (value.type_index() != tvm::te::ReduceObj::type_index()) return visit_children_default(ctx, value);
  auto reduce = value.as<tvm::te::Reduce>();
  VisitOutcome outcome;
  for (int64_t i = 0; i < reduce->axis.size() && outcome.is_continue(); ++i) {
    if (std::optional<ir::Range> dom = reduce->axis[i]->dom()) {
      outcome = then(visit_child(ctx, AnyView((*dom)->min)),
                     [&] { return visit_child(ctx, AnyView((*dom)->extent)); });
    }
  }
  for (const tvm_ffi::Array* exprs : {&reduce->source, &reduce->init}) {
    for (AnyView expr : *exprs) {
      if (!outcome.is_continue()) break;
      outcome = visit_child(ctx, expr);
    }
  }
  return then(std::move(outcome), [&] { return visit_child(ctx, AnyView(reduce->condition)); });
}

void Planner::join_parent(const SharedVisit& visit) {
  if (frames_.empty()) return;
  Frame& parent = frames_.back();
  if (visit.entry) parent.children.push_back(*visit.entry);
  parent.excluded = parent.excluded || visit.excluded;
  parent.has_division = parent.has_division || visit.has_division;
}

void Planner::count_occurrences(size_t entry, uint64_t occurrences) {
  ExprEntry& e = entries_[entry];
  e.count = saturating_add(e.count, occurrences);
  e.common_scope = lca(e.common_scope, current_scope_);
  recorded_log_.emplace_back(entry, occurrences);
}

std::optional<size_t> Planner::find(uint32_t cls) const {
  auto found = entry_of_class_.find(cls);
  if (found == entry_of_class_.end()) return std::nullopt;
  return found->second;
}

std::optional<size_t> Planner::record(const ir::PrimExpr& expr, const Frame& frame) {
  const uint32_t cls = classes_.of(expr);
  if (cls == ExprClasses::kNone) {
    throw tvm_ffi::Error("RuntimeError", "CSE recorded an expression that holds a call or a load");
  }
  if (std::optional<size_t> found = find(cls)) {
    count_occurrences(*found, 1);
    return found;
  }
  if (!current_statement_) {
    throw tvm_ffi::Error("TypeError", "CSE found an expression outside a containing statement");
  }
  std::vector<std::pair<size_t, uint64_t>> children;
  uint32_t height = 0;
  for (size_t child : frame.children) {
    height = std::max(height, entries_[child].height);
    auto same = std::find_if(children.begin(), children.end(),
                             [&](const auto& pair) { return pair.first == child; });
    if (same != children.end()) {
      ++same->second;
    } else {
      children.emplace_back(child, 1);
    }
  }
  const size_t entry = entries_.size();
  entries_.push_back(ExprEntry{expr, std::move(children), *current_statement_,
                               current_ordinal_, 1, 0, height + 1, current_scope_, current_scope_,
                               frame.has_division, conditional_depth_ > 0});
  entry_of_class_.emplace(cls, entry);
  recorded_log_.emplace_back(entry, 1);
  return entry;
}

void Planner::define(const ir::Var& var, size_t scope, uint64_t ordinal, bool whole_scope) {
  std::vector<DefSite>& sites = *definitions_.try_emplace(var).first;
  sites.push_back(DefSite{scope, ordinal, whole_scope});
  if (sites.size() == 2) defined_twice_.try_emplace(var);
}

// ---------------------------------------------------------------- scope tree
size_t Planner::lca(size_t a, size_t b) const {
  auto up = [&](size_t s) {
    if (!scopes_[s].parent) throw tvm_ffi::Error("RuntimeError", "a non-root scope has a parent");
    return *scopes_[s].parent;
  };
  while (scopes_[a].depth > scopes_[b].depth) a = up(a);
  while (scopes_[b].depth > scopes_[a].depth) b = up(b);
  while (a != b) {
    if (!scopes_[a].parent || !scopes_[b].parent) {
      throw tvm_ffi::Error("RuntimeError", "distinct scopes have a common root");
    }
    a = *scopes_[a].parent;
    b = *scopes_[b].parent;
  }
  return a;
}

bool Planner::encloses(size_t outer, size_t inner) const {
  while (scopes_[inner].depth > scopes_[outer].depth) inner = *scopes_[inner].parent;
  return inner == outer;
}

size_t Planner::child_toward(size_t ancestor, size_t scope) const {
  return scope_below(scopes_, ancestor, scope);
}

// Where a point of `scope` (at `ordinal` there) lies among the statements
// of its enclosing scope `ancestor`.
uint64_t Planner::place_in(size_t ancestor, size_t scope, uint64_t ordinal) const {
  if (scope == ancestor) return ordinal;
  return scopes_[child_toward(ancestor, scope)].creator_ordinal;
}

std::pair<size_t, uint64_t> Planner::insertion_point(const ExprEntry& entry) const {
  return {entry.common_scope, place_in(entry.common_scope, entry.first_scope, entry.first_ordinal)};
}

// ---------------------------------------------------------------- selection
// A variable defined more than once (sibling loops over one variable, two
// "thread_extent" attributes of one IterVar, a Bind repeated) reads
// different definitions in different places: the binding must see a
// definition that holds for every occurrence it replaces.
bool Planner::reads_before_definition(const ExprEntry& entry, size_t scope, uint64_t place) const {
  bool unsafe = false;
  defaults::walk_once(AnyView(entry.expr), [&](AnyView value) {
    if (unsafe) return false;
    if (!ir::is_kind(value.type_index(), Kind::Var)) return true;
    if (defined_twice_.find(value.object()) == nullptr) return false;
    const std::vector<DefSite>* sites = definitions_.find(value.object());
    bool reached = false;
    for (const DefSite& site : *sites) {
      if (encloses(site.scope, scope) &&
          (site.whole_scope || site.ordinal < place_in(site.scope, scope, place))) {
        reached = true;
      } else if (encloses(scope, site.scope) &&
                 place_in(scope, site.scope, site.whole_scope ? 0 : site.ordinal) >= place) {
        unsafe = true;  // a later definition inside the binding's reach
      }
    }
    unsafe = unsafe || !reached;
    return false;
  });
  return unsafe;
}

bool Planner::may_bind(const ExprEntry& entry) const {
  const auto [scope, place] = insertion_point(entry);
  if (entry.has_division) {
    if (entry.first_conditional) return false;
    for (size_t s = entry.first_scope; s != scope; s = *scopes_[s].parent) {
      if (scopes_[s].branch) return false;
    }
  }
  return defined_twice_.empty() || !reads_before_definition(entry, scope, place);
}

Plan Planner::finish() && {
  std::vector<size_t> order(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return entries_[a].height < entries_[b].height; });

  // A binding that may not be made absorbs nothing.
  std::vector<bool> allowed(entries_.size(), false);
  for (size_t i : order) allowed[i] = entries_[i].count >= 2 && may_bind(entries_[i]);
  for (size_t i : order) {
    const ExprEntry& entry = entries_[i];
    if (!allowed[i]) continue;
    for (const auto& [child, multiplicity] : entry.children) {
      entries_[child].subsumed =
          saturating_add(entries_[child].subsumed, saturating_mul(multiplicity, entry.count - 1));
    }
  }
  Plan plan;
  for (size_t i : order) {
    const ExprEntry& entry = entries_[i];
    const uint64_t effective = entry.count > entry.subsumed ? entry.count - entry.subsumed : 0;
    if (allowed[i] && effective >= 2) plan.eliminated.push_back(i);
  }
  plan.classes = std::move(classes_);
  plan.entries = std::move(entries_);
  plan.scopes = std::move(scopes_);
  return plan;
}

}  // namespace

size_t ExprClasses::KeyHash::operator()(const Key& key) const noexcept {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  auto mix = [&](uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(static_cast<uint32_t>(key.type_index));
  mix(key.dtype);
  mix(static_cast<uint64_t>(key.value));
  for (uint32_t operand : key.operands) mix(operand);
  return static_cast<size_t>(h);
}

uint32_t ExprClasses::add_class(bool may_define) {
  may_define_.push_back(may_define);
  return static_cast<uint32_t>(may_define_.size() - 1);
}

uint32_t ExprClasses::ask_host(const ir::Expr& expr, bool may_define) {
  auto& bucket = by_host_hash_[structural_hash(expr)];
  for (const auto& [representative, cls] : bucket) {
    if (structurally_equal(representative, expr)) return cls;
  }
  const uint32_t cls = add_class(may_define);
  bucket.emplace_back(expr, cls);
  return cls;
}

// The class of an integer literal of a primitive type, else nothing. Such
// literals are classed where they are read, with no entry of their own.
std::optional<uint32_t> ExprClasses::int_literal_class(const TVMFFIObject* obj) {
  const ClassingRow* row = classing_row(obj->type_index);
  if (row == nullptr || row->form != ClassingForm::kIntLiteral) return std::nullopt;
  const std::optional<uint32_t> dtype = packed_prim_dtype(obj);
  const tvm_ffi::Any& value = reinterpret_cast<const ir::IntImmObj*>(obj)->value;
  if (!dtype || value.type_index() != kTVMFFIInt) return std::nullopt;
  auto [found, inserted] = by_key_.try_emplace(Key{obj->type_index, *dtype, value.as<int64_t>(), {0, 0, 0}}, 0);
  if (inserted) found->second = add_class(false);
  return found->second;
}

// The class of a node whose operands are classed.
uint32_t ExprClasses::classify(const ir::Expr& expr) {
  const ClassingRow* row = classing_row(expr.type_index());
  if (row == nullptr) return ask_host(expr, true);
  switch (row->form) {
    case ClassingForm::kNever:
      return kNone;
    case ClassingForm::kIdentity:
      return add_class(false);
    case ClassingForm::kHostLeaf:
      return ask_host(expr, false);
    case ClassingForm::kIntLiteral: {
      const std::optional<uint32_t> literal = int_literal_class(expr.ObjectRef::get());
      return literal ? *literal : ask_host(expr, false);
    }
    case ClassingForm::kOperands:
      break;
  }
  ClassingOperands operands{};
  const int count = row->operands(expr.ObjectRef::get(), operands);
  Key key{expr.type_index(), 0, 0, {0, 0, 0}};
  bool by_host = false;
  for (int i = 0; i < count; ++i) {
    std::optional<uint32_t> cls;
    if (operands[i] != nullptr) {
      cls = int_literal_class(operands[i]);
      if (!cls) {
        const uint32_t* known = classes_.find(operands[i]);
        if (known != nullptr && *known != kPending) cls = *known;
      }
    }
    if (!cls) {
      by_host = true;
      continue;
    }
    if (*cls == kNone) return kNone;
    by_host = by_host || may_define_[*cls];
    key.operands[i] = *cls;
  }
  const std::optional<uint32_t> dtype = packed_prim_dtype(expr.ObjectRef::get());
  // A variable defined inside is paired across operands by the host's
  // equality: such a node is the host's to class.
  if (by_host || !dtype) return ask_host(expr, true);
  key.dtype = *dtype;
  key.value = count;
  auto [found, inserted] = by_key_.try_emplace(key, 0);
  if (inserted) found->second = add_class(false);
  return found->second;
}

// Operands first, without recursion: a node is entered in the table as
// pending when it is first met, expanded once, and classed when it comes
// back to the top. A pending operand met again is put on top once more, so
// that it is classed before the node that reads it.
uint32_t ExprClasses::of(const ir::Expr& expr) {
  auto [root, fresh] = classes_.try_emplace(expr, kPending);
  if (!fresh && *root != kPending) return *root;
  struct Pending {
    TVMFFIObject* obj;
    uint32_t* cls;
    bool expanded;
  };
  std::vector<Pending> pending{{expr.ObjectRef::get(), root, false}};
  while (!pending.empty()) {
    const Pending top = pending.back();
    if (*top.cls != kPending) {
      pending.pop_back();
      continue;
    }
    ClassingOperands operands{};
    const int count = top.expanded ? 0 : classing_operands(top.obj, operands);
    if (count > 0) {
      pending.back().expanded = true;
      for (int i = count - 1; i >= 0; --i) {
        if (operands[i] == nullptr || int_literal_class(operands[i])) continue;
        auto* obj = const_cast<TVMFFIObject*>(operands[i]);
        auto [cls, inserted] = classes_.try_emplace(ObjectRef::borrow(obj), kPending);
        if (*cls == kPending) pending.push_back(Pending{obj, cls, false});
      }
      continue;
    }
    pending.pop_back();
    *top.cls = classify(ir::Expr::unchecked(ObjectRef::borrow(top.obj)));
  }
  return *root;
}

bool is_bindable_kind(int32_t type_index) {
  const ClassRow* row = class_row(type_index);
  return row != nullptr && row->cls == ExprClass::kOperator;
}

uint64_t structural_hash(const ir::Expr& expr) {
  static tvm_ffi::GlobalFunction hash("ffi.StructuralHash");
  return static_cast<uint64_t>(tvm_ffi::convert<int64_t>(hash(expr, false, false).view()));
}

bool structurally_equal(const ir::Expr& a, const ir::Expr& b) {
  return tvm::transform::utils::structural_equal(a, b);
}

Plan plan(const vura::Stmt& body) {
  Planner planner;
  struct State {
    Planner* planner;
  };
  tvm_ffi::extra::VisitCallbacks visitor(
      State{&planner}, tvm_ffi::extra::catch_all([](VisitContext<State>& ctx, AnyView value) {
        return ctx.state().planner->visit_value(ctx, value);
      }));
  // An interrupt's payload is dropped; what was recorded stands.
  tvm_ffi::extra::visit_root(visitor, AnyView(body));
  return std::move(planner).finish();
}

const vura::Stmt& insertion_statement(const Plan& plan, const ExprEntry& entry) {
  if (entry.common_scope == entry.first_scope) return entry.first_statement;
  const size_t scope = scope_below(plan.scopes, entry.common_scope, entry.first_scope);
  if (!plan.scopes[scope].creator) {
    throw tvm_ffi::Error("RuntimeError", "every non-root scope has a creator statement");
  }
  return *plan.scopes[scope].creator;
}

}  // namespace passes::ssa::cse
