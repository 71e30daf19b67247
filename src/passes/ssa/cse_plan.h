// The plan of common-subexpression elimination: which primitive
// expressions a function body computes more than once, where each one's
// binding goes, and in what order. Read by the driver in
// common_subexpr_elim.cc.
#ifndef TALVEX_PASSES_SSA_CSE_PLAN_H_
#define TALVEX_PASSES_SSA_CSE_PLAN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ffi/any.h"
#include "passes/defaults/identity_map.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/stmt.h"

namespace passes::ssa::cse {

namespace ir = tvm::ir;
namespace vura = tvm::vura;

// The host's structural hash and equality of expressions ("ffi.StructuralHash"
// with (value, false, false), "ffi.StructuralEqual" with (a, b, false, false)),
// each looked up once per process. A result of another kind is the
// conversion TypeError naming "int", resp. "bool".
uint64_t structural_hash(const ir::Expr& expr);
bool structurally_equal(const ir::Expr& a, const ir::Expr& b);

// The classes of expressions under the host's structural equality (free
// variables not mapped): two expressions get one class exactly when the
// host says they are equal. Operators, casts, selects, ramps, broadcasts,
// integer literals and variables are classed by their node kind, data type,
// literal value (a variable by its identity) and the classes of their
// operands, in constant time per node once the operands are classed; any
// other expression, and one with a node inside that defines a variable or
// is of a kind not listed (whose variables the host's equality would pair
// across operands), is classed by asking the host. An expression holding a
// call or a load is never bound, so it gets no class.
//
// Kept by expression object (integer literals aside) for the whole pass,
// with a reference to each: the plan classes what it records, the rewrite
// what it looks up.
class ExprClasses {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;  // holds a call or a load

  uint32_t of(const ir::Expr& expr);

 private:
  static constexpr uint32_t kPending = UINT32_MAX - 1;  // met, operands not yet classed

  struct Key {
    int32_t type_index;
    uint32_t dtype;
    int64_t value;
    std::array<uint32_t, 3> operands;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const noexcept;
  };

  std::optional<uint32_t> int_literal_class(const TVMFFIObject* obj);
  uint32_t classify(const ir::Expr& expr);
  uint32_t ask_host(const ir::Expr& expr, bool may_define);
  uint32_t add_class(bool may_define);

  defaults::IdentityMap<uint32_t> classes_;
  std::unordered_map<Key, uint32_t, KeyHash> by_key_;
  std::unordered_map<uint64_t, std::vector<std::pair<ir::Expr, uint32_t>>> by_host_hash_;
  std::vector<bool> may_define_;  // by class: a node inside may define a variable
};

// The node kinds an eliminated expression can be of: arithmetic,
// comparison, logical, cast and select nodes.
bool is_bindable_kind(int32_t type_index);

// One distinct expression of the body, with what its occurrences tell.
struct ExprEntry {
  ir::PrimExpr expr;  // the first occurrence: what later lookups compare against
  std::vector<std::pair<size_t, uint64_t>> children;  // recorded direct children, with multiplicity
  vura::Stmt first_statement;
  uint64_t first_ordinal;  // the first statement's place in the walk
  uint64_t count = 1;
  uint64_t subsumed = 0;
  uint32_t height;
  size_t common_scope;  // holds every occurrence
  size_t first_scope;
  bool has_division;       // a Div, Mod, FloorDiv or FloorMod inside
  bool first_conditional;  // first met in a branch of a Select or if_then_else
};

// A node of the scope tree that loops, branches, attribute bodies and
// while bodies open.
struct ScopeEntry {
  std::optional<size_t> parent;  // absent for the root
  uint32_t depth;
  std::optional<vura::Stmt> creator;  // absent for the root
  uint64_t creator_ordinal;
  bool branch;  // a branch of an IfThenElse
};

struct Plan {
  ExprClasses classes;
  std::vector<ExprEntry> entries;
  std::vector<ScopeEntry> scopes;
  // Entries to bind, in ascending height (ties in recording order): the
  // order of their variables and bindings.
  std::vector<size_t> eliminated;
};

// Walks `body` and selects. Expressions are the same when the host's
// structural equality says so (they are of one class); nothing is simplified or proved. An
// expression is bound when its occurrences not absorbed by bound larger
// expressions are at least two, unless its binding would read a variable
// before the definition each occurrence reads, or would evaluate a
// division that only a branch reached.
Plan plan(const vura::Stmt& body);

// The statement before which an entry's binding goes: its first statement
// when all occurrences are in its scope, else the statement that opened the
// child scope of the common scope holding the first occurrence.
const vura::Stmt& insertion_statement(const Plan& plan, const ExprEntry& entry);

}  // namespace passes::ssa::cse

#endif  // TALVEX_PASSES_SSA_CSE_PLAN_H_
