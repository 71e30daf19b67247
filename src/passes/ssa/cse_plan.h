// The plan of common-subexpression elimination: which primitive
// expressions a function body computes more than once, where each one's
// binding goes, and in what order. Read by the driver in
// common_subexpr_elim.cc.
#ifndef TALVEX_PASSES_SSA_CSE_PLAN_H_
#define TALVEX_PASSES_SSA_CSE_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ffi/any.h"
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

// The structural hashes the plan asked of the host, by expression object,
// so that each occurrence is hashed once per pass. Keyed by address: the
// objects belong to the function being rewritten, alive for the whole pass.
class HashCache {
 public:
  // The hash of `expr`, asked of the host and kept.
  uint64_t remember(const ir::Expr& expr);
  // The kept hash of `expr`, else the host's answer (not kept: `expr` may
  // be a temporary).
  uint64_t of(const ir::Expr& expr) const;

 private:
  std::unordered_map<const TVMFFIObject*, uint64_t> hashes_;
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
  HashCache hashes;
  std::vector<ExprEntry> entries;
  std::vector<ScopeEntry> scopes;
  // Entries to bind, in ascending height (ties in recording order): the
  // order of their variables and bindings.
  std::vector<size_t> eliminated;
};

// Walks `body` and selects. Expressions are the same when the host's
// structural equality says so; nothing is simplified or proved. An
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
