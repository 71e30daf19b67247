/*
 * Builds nested expressions and statements iteratively, each pass wrapping the previous result in
 * one new node, so construction itself does not recurse however large the depth.
 */
#include "deep_ir.h"

#include "talvex_testhost/build.h"

namespace deep_ir {

namespace b = testhost::build;
using ffi_host::Any;

Any Sum(const Any& leaf, int64_t depth) {
  Any one = b::IntImm("int32", 1);
  Any sum = leaf;
  // Nests on the left: depth 2 gives ((leaf + 1) + 1), and depth 0 or less returns leaf unchanged.
  for (int64_t i = 0; i < depth; ++i) sum = b::Binary("prim.Add", sum, one);
  return sum;
}

Any Conditionals(const Any& x, const Any& innermost, int64_t depth) {
  Any condition = b::Binary("prim.LT", x, b::IntImm("int32", 1));
  Any stmt = b::Evaluate(innermost);
  // The same condition is passed at each level; nesting grows through the then argument.
  for (int64_t i = 0; i < depth; ++i) stmt = b::IfThenElse(condition, stmt, Any());
  return stmt;
}

Any Loops(const Any& innermost, int64_t depth) {
  Any zero = b::IntImm("int32", 0);
  Any two = b::IntImm("int32", 2);
  Any stmt = b::Evaluate(innermost);
  // Var is called once per level, while the bounds are reused.
  for (int64_t i = 0; i < depth; ++i) stmt = b::For(b::Var("i", "int32"), zero, two, stmt);
  return stmt;
}

}  // namespace deep_ir
