// Constraint facts from floor division. The host analyzer does not see
// through floor division, so a guard such as x // 4 == 3 tells it nothing
// about x. Before a guard is entered as a constraint, the bounds it implies
// for the dividend of each floor division by a positive literal that it
// compares with an integer literal are derived (x >= 3 * 4, x < (3 + 1) * 4)
// and entered with it.
#ifndef TALVEX_TVM_TRANSFORM_ANALYZER_CONSTRAINTS_H_
#define TALVEX_TVM_TRANSFORM_ANALYZER_CONSTRAINTS_H_

#include <cstdint>
#include <vector>

#include "ffi/function.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/prim/binary.h"

namespace tvm::transform::analyzer_constraints {

enum class ComparisonKind : uint8_t { kEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

// Enters the guard, then every fact derived from it, as constraint contexts
// of `analyzer`, and returns their exit functions in entry order; the caller
// leaves them (utils::finish_constraint_contexts). When an entry fails, the
// contexts entered so far are left, last first, and the entry's error is
// thrown.
std::vector<tvm_ffi::Function> enter_constraint_facts(const analysis::Analyzer& analyzer,
                                                      const ir::PrimExpr& guard);

// Appends the facts of `e`: conjunctions (a boolean bitwise-and counts as
// one) are searched operand by operand, each shared one once, comparisons
// for floor divisions.
void collect_derived_constraint_facts(const ir::PrimExpr& e, std::vector<ir::PrimExpr>& facts);
// Appends the facts of `l` KIND `r` where one side is a floor division and
// the other an integer literal.
void collect_floor_div_constraints(const ir::PrimExpr& l, const ir::PrimExpr& r,
                                   ComparisonKind kind, std::vector<ir::PrimExpr>& facts);
// Appends the bounds of x that `div` (x // d) KIND `c` implies, when d is a
// literal of 1 or more. A bound outside the range of x's data type is left
// out: as a node of that type it would wrap, and the analyzer would be
// handed a contradiction (x < hi holds anyway when hi exceeds the type, and
// no x meets a guard whose bound lies below it).
void append_floor_div_constraints(const prim::FloorDiv& div, int64_t c, ComparisonKind kind,
                                  std::vector<ir::PrimExpr>& facts);

}  // namespace tvm::transform::analyzer_constraints

#endif  // TALVEX_TVM_TRANSFORM_ANALYZER_CONSTRAINTS_H_
