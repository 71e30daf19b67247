// The state and hooks of intrinsic lowering ("vura.LowerIntrin"): one
// `IntrinInjecter` per lowering of a function body. Its hooks are spread over
// the files of the pass by what they lower:
//
//   intrin_scopes.cc     loops, conditionals, attributes, bindings,
//                        assertions, lets, selects and every other
//                        statement: what they tell the analyzer, and the
//                        alias buffers declared ahead of a statement
//   operator_rules.cc    operator calls through the target's rules, and
//                        "prim.if_then_else"
//   floor_lowering.cc    floor division and remainder, and the maxima and
//                        equalities built on them
//   access_ptr.cc        "vura.tvm_access_ptr"
//   multiply_add.cc      sums with a product operand
#ifndef TALVEX_PASSES_LEGALIZE_INTRIN_INJECTER_H_
#define TALVEX_PASSES_LEGALIZE_INTRIN_INJECTER_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ffi/function.h"
#include "ffi/string.h"
#include "passes/defaults/buffer_remaps.h"
#include "passes/frame/mutator.h"
#include "passes/analysis/fact_version.h"
#include "support/bounds.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/target/target.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::legalize {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;

// Rule replacements lowered inside one another, at most this deep.
using support::bounds::kMaxRuleNesting;

// An alias buffer made by access-pointer lowering, declared ahead of the
// statement that uses it.
struct AccessPtrAlias {
  vura::BufferVar buffer;
  ir::Expr data;  // the memory it views: a pointer variable, or the host's data of a buffer
};

// How a scope enters its condition into the analyzer.
enum class Entry : uint8_t {
  kFacts,  // the condition and the bounds derived from its floor divisions
  kPlain,  // the condition alone
};

// What a lowering answer depends on beside the node: the facts told to the
// analyzer, the buffers redefined and the aliases pending (an answer that
// collected an alias is made again at each meeting, so that the statement
// around declares it).
struct IntrinState {
  uint64_t facts;
  size_t buffers;
  size_t aliases;
  bool operator==(const IntrinState&) const = default;
};
struct IntrinStateHash {
  size_t operator()(const IntrinState& state) const noexcept;
};

class IntrinInjecter : public frame::Mutator {
 public:
  IntrinInjecter(const tvm::target::Target& target, bool enable_fast_math);
  static const frame::MutatorType kType;

  // The version of the type's memo: a number for each state met. A rule's
  // replacement is lowered by the nesting level of its operands: no answer
  // is kept or reused while one is.
  uint64_t state_version();

  // Statements (intrin_scopes.cc).
  vura::Stmt mutate_loop(vura::For loop, uint32_t kind);
  vura::Stmt mutate_conditional(vura::IfThenElse stmt, uint32_t kind);
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);
  vura::Stmt mutate_bind(vura::Bind bind, uint32_t kind);
  vura::Stmt mutate_assertion(vura::AssertStmt assertion, uint32_t kind);
  vura::Stmt mutate_statement(vura::Stmt stmt, uint32_t kind);
  // Expressions.
  ir::Expr mutate_let(prim::Let let, uint32_t kind);
  ir::Expr mutate_select(prim::Select select, uint32_t kind);
  ir::Expr mutate_call(ir::Call call, uint32_t kind);                // operator_rules.cc
  ir::Expr mutate_add(prim::Add add, uint32_t kind);                 // multiply_add.cc
  ir::Expr mutate_floor_divide(prim::FloorDiv node, uint32_t kind);  // floor_lowering.cc
  ir::Expr mutate_floor_remainder(prim::FloorMod node, uint32_t kind);
  ir::Expr mutate_maximum(prim::Max node, uint32_t kind);
  ir::Expr mutate_equal(prim::EQ node, uint32_t kind);
  ir::Expr mutate_not_equal(prim::NE node, uint32_t kind);

  // The call as a "vura.address_of" of a one-dimensional load, recording
  // the alias buffer it needs (access_ptr.cc).
  ir::Expr lower_access_ptr(const ir::Call& call);

  // Runs `step` and then leaves, last entered first, every constraint
  // context entered since it began (assertions enter theirs until then).
  // The step's error wins over an error of leaving.
  template <class Step>
  std::invoke_result_t<Step&> with_constraints(Step&& step) {
    const size_t mark = constraint_exits_.size();
    const FactsLeft left{facts_, facts_.mark()};
    return tvm::transform::utils::run_then_leave(step, [&] { return exits_since(mark); });
  }

  // `value` mutated to an H with `condition` entered as `entry`
  // (`condition` the negation of `*negation_of`, when given).
  template <class H>
  H mutate_under(const ir::PrimExpr& condition, Entry entry, tvm_ffi::AnyView value,
                 uint32_t kind, const ir::PrimExpr* negation_of = nullptr) {
    return with_constraints([&] {
      enter(condition, entry, negation_of);
      return frame::mutate_to<H>(*this, value, kind);
    });
  }

  // A value reached while a rule's replacement is lowered: when it is one
  // of the operands the rule was given, it and everything below it are
  // lowered at the nesting level of the replaced call.
  class [[nodiscard]] OperandScope {
   public:
    OperandScope(IntrinInjecter& injecter, tvm_ffi::AnyView node) noexcept;
    ~OperandScope();
    OperandScope(const OperandScope&) = delete;
    OperandScope& operator=(const OperandScope&) = delete;

   private:
    IntrinInjecter* injecter_ = nullptr;
    uint32_t saved_level_ = 0;
  };

  // A rule's replacement of a call of `op`, lowered one nesting level
  // deeper; `operands` are what the rule was given.
  ir::Expr lower_replacement(const ir::PrimExpr& replacement,
                             std::vector<const TVMFFIObject*> operands, const ir::Op& op,
                             uint32_t kind);

  defaults::BufferRemaps buffer_remaps;

 private:
  // Gives the facts' version back when a scope's constraints are left.
  struct [[nodiscard]] FactsLeft {
    analysis::FactVersion& facts;
    analysis::FactVersion::Mark mark;
    ~FactsLeft() { facts.leave(mark); }
  };

  void enter(const ir::PrimExpr& condition, Entry entry, const ir::PrimExpr* negation_of = nullptr);
  // Tells the analyzer `var`'s range or value for the rest of the run.
  void bind(const ir::Var& var, const ir::Range& range);
  void bind_expression(const ir::Var& var, const ir::PrimExpr& value);
  // The exit functions entered since `mark`, taken off the stack.
  std::vector<tvm_ffi::Function> exits_since(size_t mark);
  // The statement `step` builds, with the aliases collected meanwhile
  // declared ahead of it; on an error they are dropped.
  template <class Step>
  vura::Stmt with_aliases(Step&& step) {
    const size_t mark = access_ptr_aliases_.size();
    std::optional<vura::Stmt> stmt;
    try {
      stmt.emplace(step());
    } catch (...) {
      access_ptr_aliases_.erase(access_ptr_aliases_.begin() + static_cast<ptrdiff_t>(mark),
                                access_ptr_aliases_.end());
      throw;
    }
    return declare_aliases_since(mark, *std::move(stmt));
  }
  vura::Stmt declare_aliases_since(size_t mark, vura::Stmt stmt);
  vura::Stmt conditional_step(const vura::IfThenElse& stmt, uint32_t kind);
  // Floor division and remainder (floor_lowering.cc).
  bool can_prove_nonnegative(const ir::PrimExpr& x);
  std::optional<int64_t> try_find_shift_coefficient(const ir::PrimExpr& a, int64_t c);
  ir::PrimExpr floor_call(const ir::PrimExpr& a, const ir::PrimExpr& b, uint32_t kind);
  ir::Expr remainder_compared_with_zero(ir::Expr node, std::string_view compare, uint32_t kind);
  // Rule-lowered calls (operator_rules.cc).
  ir::Expr mutate_if_then_else(const ir::Call& call, uint32_t kind);

  std::vector<tvm_ffi::String> rule_attributes_;  // where rules are looked up, in order
  ir::Op fma_op_;
  std::optional<tvm_ffi::Function> fma_rule_;
  tvm::analysis::Analyzer analyzer_;
  analysis::FactVersion facts_;  // of what analyzer_ has been told
  ir::Op tvm_access_ptr_op_;
  ir::Op buffer_data_op_;
  ir::Op address_of_op_;
  ir::Op floor_op_;
  ir::Op likely_op_;
  ir::Op if_then_else_op_;
  std::vector<tvm_ffi::Function> constraint_exits_;  // oldest first
  std::vector<AccessPtrAlias> access_ptr_aliases_;   // in the order made

  struct RuleReplacement {
    uint32_t level;                             // of the replaced call
    std::vector<const TVMFFIObject*> operands;  // held by the replaced call
  };
  std::vector<RuleReplacement> replacements_;  // innermost last
  uint32_t rule_level_ = 0;
  std::unordered_map<IntrinState, uint64_t, IntrinStateHash> state_numbers_;  // by first meeting
};

// The lowering rule of `op` under the attribute `name`, asked of the host
// ("ir.OpHasAttr", then "ir.OpGetAttr" when it answered true).
std::optional<tvm_ffi::Function> operator_rule(const ir::Op& op, const tvm_ffi::String& name);

// The integer constant `value` of `like`'s type: a literal for a scalar,
// the host's cast of one for a vector. A type that no integer literal has,
// or a value outside its range, is the literal's ValueError.
ir::PrimExpr int_like(const ir::PrimExpr& like, int64_t value);

// Every node the hooks build with a comparison or arithmetic constructor is
// primitive by that constructor.
template <class Node>
ir::PrimExpr primitive(Node node) {
  return ir::PrimExpr::unchecked(std::move(node));
}

// True when `expr` is exactly a call of `op`.
bool is_call_of(const ir::Expr& expr, const ir::Op& op);
// Argument `i` of a call whose operator takes a fixed number of them; the
// IndexError "Array get index out of bound" past the last.
ir::Expr call_argument(const ir::Call& call, int64_t i);

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_INTRIN_INJECTER_H_
