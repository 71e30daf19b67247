// Intrinsic lowering as a pass: its target, the attribute names rules are
// looked up under, its configuration, what it returns, and the bound on
// rules that do not converge.
#include <gtest/gtest.h>

#include "ir_values.h"
#include "legalize_fixtures.h"

namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using tvm_test::Recording;

class LowerIntrin : public WithRules {};

TEST_F(LowerIntrin, Explore) {
  ir::Var x = Var("x"), y = Var("y");
  std::cout << Lowered(Eval(FloorDiv(x, Int(8)))) << "\n";
  std::cout << Lowered(Eval(FloorDiv(x, y))) << "\n";
  std::cout << Lowered(Eval(FloorMod(x, y))) << "\n";
  ir::Var i = Var("i");
  std::cout << Lowered(Loop(i, Int(-10), Int(111), Eval(FloorDiv(i, Int(6))))) << "\n";
  ir::Var f = Var("f", "float32"), g = Var("g", "float32");
  std::cout << Lowered(Eval(FloorDiv(f, g))) << "\n";
  std::cout << Lowered(Eval(FloorMod(f, g))) << "\n";
}

}  // namespace
