// The simplifying passes, loaded with dlopen and called as a host calls
// them, on conditions over an expression shared by many parents: e_0 = x,
// e_k = e_{k-1} OP e_{k-1} (k + 1 objects, 2^k paths), where the analyzer
// meets it plainly, under a let, through a variable bound to it and as a
// loop's start. Twelve levels deep (4,096 paths) the call decides what it
// decides on the same IR a level deep. Forty levels deep a host would walk
// the expression once per path, 2^40 times: the call's node net counts what
// each query hands the host and refuses the call before the first such
// query is made. That call runs in a child process under a processor-time
// cap, so that a pass that hands the host the expression uncounted fails
// its case instead of holding the suite.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "capped_child.h"
#include "frontend_host.h"
#include "pass_exports.h"
#include "talvex_testhost/build.h"

namespace shared_conditions_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

constexpr int kSharedLevels = 12;
constexpr int kDeepLevels = 40;
constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 40u : 10u, e2e::kSanitized ? 50u : 60u,
                               e2e::kSanitized ? 0 : rlim_t{4} << 30};

Any I32(int64_t v) { return build::IntImm("int32", v); }

Any Chain(std::string_view op, const Any& leaf, int levels) {
  Any e = leaf;
  for (int k = 0; k < levels; ++k) e = build::Binary(op, e, e);
  return e;
}

// A loop body over x in [0, 4) that holds `then` under a condition over
// the chain.
using Body = Any (*)(const Any& x, const Any& then, int levels);

struct Row {
  const char* name;
  Body body;
  // The condition is false wherever it is met: the statement under it goes.
  bool decided;
  std::vector<const char*> exports;  // the passes run
};

const Row kRows[] = {
    // x^(2^k) >= 0 for x >= 0.
    {"ProductBelowZero",
     [](const Any& x, const Any& then, int levels) {
       return build::IfThenElse(build::Binary("prim.LT", Chain("prim.Mul", x, levels), I32(0)), then, Any());
     },
     true,
     {"remove_no_op", "stmt_simplify"}},
    {"VariableBelowProduct",
     [](const Any& x, const Any& then, int levels) {
       return build::IfThenElse(build::Binary("prim.LT", x, Chain("prim.Mul", x, levels)), then, Any());
     },
     false,
     {"remove_no_op", "stmt_simplify"}},
    {"VariableBelowMaximumUnderALet",
     [](const Any& x, const Any& then, int levels) {
       Any y = build::Var("y", "int32");
       return build::IfThenElse(build::Binary("prim.LT", x, build::Let(y, x, Chain("prim.Max", y, levels))), then,
                                Any());
     },
     true,
     {"remove_no_op", "stmt_simplify"}},
    {"VariableBelowABoundMaximum",
     [](const Any& x, const Any& then, int levels) {
       Any v = build::Var("v", "int32");
       return build::Seq(
           {build::Bind(v, Chain("prim.Max", x, levels)), build::IfThenElse(build::Binary("prim.LT", x, v), then, Any())});
     },
     true,
     {"remove_no_op", "stmt_simplify"}},
    // The loop's range is a constraint of its body, as the host is handed it.
    {"LoopFromASumBelowItsStart",
     [](const Any& x, const Any& then, int levels) {
       Any i = build::Var("i", "int32");
       Any start = Chain("prim.Add", x, levels);
       return build::For(i, start, I32(2), build::IfThenElse(build::Binary("prim.LT", i, start), then, Any()));
     },
     true,
     {"remove_no_op", "stmt_simplify"}},
};

struct Case {
  const Row* row;
  const char* export_name;
};

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (const Row& row : kRows) {
    for (const char* name : row.exports) out.push_back({&row, name});
  }
  return out;
}

// The kernel with the row's body over a store, or over a statement that
// does nothing.
Any Kernel(const Row& row, int levels, bool store) {
  Any x = build::Var("x", "int32");
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any then = store ? build::BufferStore(a, I32(1), {I32(0)}) : build::Evaluate(I32(0));
  return build::PrimFunc({a}, build::For(x, I32(0), I32(4), row.body(x, then, levels)));
}

// "" when the pass's answers on the row's kernel `levels` deep are as the
// row says: with the store, the same as without it exactly when the
// condition is decided.
std::string Check(const Case& c, int levels) {
  std::vector<Any> answers;
  for (bool store : {true, false}) {
    Any kernel = Kernel(*c.row, levels, store);
    const std::string failure = e2e::Failure(c.export_name, {kernel});
    if (!failure.empty()) return "refused: " + failure;
    answers.push_back(e2e::Ok(c.export_name, {kernel}));
  }
  const bool same =
      ffi_host::CallGlobal("ffi.StructuralEqual", {answers[0], answers[1], Any::Bool(false), Any::Bool(false)})
          .as_bool();
  if (same == c.row->decided) return "";
  return c.row->decided ? "the condition is not decided" : "the statement under the condition is gone";
}

class SharedCondition : public ::testing::TestWithParam<Case> {};

TEST_P(SharedCondition, DecidesAsALevelDeep) {
  for (int levels : {1, kSharedLevels}) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    EXPECT_EQ(Check(GetParam(), levels), "");
  }
}

TEST_P(SharedCondition, RefusedFortyLevelsDeep) {
  e2e::FrontendWithTestHost();
  const Case c = GetParam();
  const std::string why = e2e::InACappedChild(kCaps, [&] { return Check(c, kDeepLevels); });
  EXPECT_TRUE(why.starts_with("refused: RuntimeError: ") && why.find(" nodes built, more than the ") != std::string::npos)
      << why;
}

INSTANTIATE_TEST_SUITE_P(SimplifyingPasses, SharedCondition, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.row->name) + "_" + info.param.export_name;
                         });

}  // namespace
}  // namespace shared_conditions_e2e_test
