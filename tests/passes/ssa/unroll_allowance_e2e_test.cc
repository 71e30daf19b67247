// Unrolling spends one allowance over the call, loaded with dlopen and
// called as a TVM host calls it: the loops are decided from the innermost
// outwards and in order, each spending what its copies hold, and a loop
// whose copies would pass what is left stays a loop. What the allowance
// admits, the call's node net admits too: the call is answered, never
// refused by the net.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "capped_child.h"
#include "frontend_host.h"
#include "module_values.h"
#include "ordinary_kernels.h"
#include "talvex_testhost/build.h"

namespace unroll_allowance_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

using e2e::Item;

Any At(const Any& node, std::string_view field) { return build::Field(node, field); }
Any I32(int64_t v) { return build::IntImm("int32", v); }
using e2e::ordinary_kernels::UnrolledFor;

// The statements of the function's body below its launch attributes.
std::vector<Any> Statements(const Any& func) {
  Any body = At(func, "body");
  while (build::KeyOf(body) == "vura.AttrStmt") body = At(body, "body");
  if (build::KeyOf(body) != "vura.SeqStmt") return {body};
  const Any stmts = At(body, "stmts");
  std::vector<Any> items;
  for (int64_t k = 0; k < ffi_host::ArraySize(stmts.as_obj()); ++k) items.push_back(Item(stmts, k));
  return items;
}

// How many of `items` are loops, and how many other statements.
struct Shape {
  int64_t loops = 0;
  int64_t others = 0;
};
Shape ShapeOf(const std::vector<Any>& items) {
  Shape shape;
  for (const Any& item : items) ++(build::KeyOf(item) == "vura.For" ? shape.loops : shape.others);
  return shape;
}

// `nests` sibling nests of a loop of 15 trips around one of 4,096, both
// marked unrolled, around two stores of one 13-deep chain over the
// parameter n: 16 expressions and statements a copy, so that a nest spends
// 65,536 for its inner loop and 983,055 for its outer one (near the most
// one loop may hold, 2^20). The body does not read the loop variables, so
// that its copies are one object and spending the allowance costs little.
// Before them a sequence of `references` references to one store adds to
// the input's measure.
Any SiblingNests(int64_t nests, int64_t references) {
  Any n = build::Var("n", "int32");
  Any a = build::BufferVar("A", "int32", {I32(8)}, "global");
  Any chain = n;
  for (int k = 0; k < 13; ++k) chain = build::Binary("prim.Add", chain, I32(k));
  std::vector<Any> items;
  if (references > 0) {
    items.push_back(build::Seq(std::vector<Any>(static_cast<size_t>(references), build::BufferStore(a, n, {I32(2)}))));
  }
  for (int64_t k = 0; k < nests; ++k) {
    Any stores = build::Seq({build::BufferStore(a, chain, {I32(0)}), build::BufferStore(a, chain, {I32(1)})});
    Any inner = UnrolledFor(build::Var("i", "int32"), 4096, stores);
    items.push_back(UnrolledFor(build::Var("j", "int32"), 15, inner));
  }
  return build::PrimFunc({n, a}, build::Seq(std::move(items)));
}

// The allowance, 5,000,000 expressions and statements and 2 for each input
// reference, holds four such nests (4,194,364) and not a fifth, until the
// input holds about 121,500 references more.
TEST(UnrollAllowance, SiblingNestsSpendOneAllowanceForTheCall) {
  constexpr int64_t kNestCopies = 15 * 4096 * 2;
  struct Case {
    const char* name;
    int64_t nests;
    int64_t references;
    Shape expected;  // of the body's statements
  };
  const Case cases[] = {
      {"four nests expand", 4, 0, {0, 4 * kNestCopies}},
      {"the fifth passes what is left: its outer loop stays", 5, 0, {1, 4 * kNestCopies}},
      {"the allowance grows with the input", 5, 130000, {0, 130000 + 5 * kNestCopies}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Outcome answer = e2e::FrontendWithTestHost().Call("unroll_loop", {SiblingNests(c.nests, c.references)});
    ASSERT_EQ(answer.rc, 0) << answer.message();
    const std::vector<Any> items = Statements(answer.result);
    const Shape shape = ShapeOf(items);
    EXPECT_EQ(shape.loops, c.expected.loops);
    EXPECT_EQ(shape.others, c.expected.others);
    if (c.expected.loops != 0) {
      // The loops are decided in order, each inner one first: the last
      // outer loop stays, around its inner loop's copies.
      EXPECT_EQ(build::KeyOf(items.back()), "vura.For");
      EXPECT_EQ(At(At(items.back(), "extent"), "value").as_int(), 15);
      EXPECT_EQ(ShapeOf(Statements(items.back())).others, 4096 * 2);
    }
  }
}

// A loop of 65,536 trips around x = i * k; A[x] = x for k = 0, 1: the
// conversion to SSA form defines each x again in every copy.
Any CopiedDefinitions() {
  Any i = build::Var("i", "int32");
  Any a = build::BufferVar("A", "int32", {I32(1 << 20)}, "global");
  std::vector<Any> body;
  for (int64_t k = 0; k < 2; ++k) {
    Any x = build::Var("x", "int32");
    body.push_back(build::Bind(x, build::Binary("prim.Mul", i, I32(k))));
    body.push_back(build::BufferStore(a, x, {x}));
  }
  return build::PrimFunc({a}, UnrolledFor(i, 65536, build::Seq(std::move(body))));
}

// The function `func` becomes through the export, or through the pass
// object in the host's pipeline (over a module of it alone); an error is
// thrown.
Any Exported(const Any& func) {
  const e2e::Outcome answer = e2e::FrontendWithTestHost().Call("unroll_loop", {func});
  if (answer.rc != 0) throw std::runtime_error(answer.kind() + ": " + answer.message());
  return answer.result;
}
Any ThroughThePipeline(const Any& func) {
  Any main = build::Node("ir.GlobalVar", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})}, {"name", Any::Str("main")}});
  Any module = ffi_host::CallGlobal("testhost.IRModule", {build::Map({{main, func}})});
  const e2e::Outcome pass = e2e::FrontendWithTestHost().Call("unroll_loop_pass", {});
  if (pass.rc != 0) throw std::runtime_error(pass.message());
  Any out = ffi_host::CallGlobal("testhost.RunPass", {pass.result, module, Any(), Any::Bool(false)});
  return ffi_host::MapItems(At(out, "functions").as_obj()).at(0).second;
}

// Calls whose copies hold about five million nodes, each in a child under a
// processor-time cap, each a test of its own: answered with every loop the
// allowance admits unrolled, where the node net refused the call before (the
// eight nests were answered; nine, and the definitions, were refused). The
// structural hashes are those of what the tree before the call's bounds
// answered.
struct Admitted {
  const char* name;  // of its test
  std::function<Any()> input;
  Any (*call)(const Any& func);
  Shape expected;
  int64_t hash;  // 0: not compared
};

void PrintTo(const Admitted& c, std::ostream* os) { *os << c.name; }

class UnrollAllowanceAdmits : public ::testing::TestWithParam<Admitted> {};

TEST_P(UnrollAllowanceAdmits, WhatTheNodeNetAdmits) {
  const Admitted& c = GetParam();
  e2e::FrontendWithTestHost();
  // A sanitizer reserves the address space for itself and takes several
  // times as long.
  const e2e::ChildCaps caps{e2e::kSanitized ? 150u : 30u, e2e::kSanitized ? 300u : 60u,
                            e2e::kSanitized ? 0 : rlim_t{4} << 30};
  EXPECT_EQ(e2e::InACappedChild(caps, [&]() -> std::string {
              const Any out = c.call(c.input());
              const std::vector<Any> items = Statements(out);
              const Shape shape = ShapeOf(items);
              if (shape.loops != c.expected.loops || shape.others != c.expected.others) {
                return std::to_string(shape.loops) + " loops and " + std::to_string(shape.others) + " statements";
              }
              if (c.expected.loops != 0) {
                // Its two inner loops unrolled: 256 copies of the stores.
                const Shape inside = ShapeOf(Statements(items.back()));
                if (inside.loops != 0 || inside.others != 256 * 15) return "the last nest holds a loop";
              }
              if (c.hash != 0) {
                const int64_t hash =
                    ffi_host::CallGlobal("ffi.StructuralHash", {out, Any::Bool(true), Any::Bool(false)}).as_int();
                if (hash != c.hash) return "structural hash " + std::to_string(hash);
              }
              return std::string();
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(
    FiveMillionCopiedNodes, UnrollAllowanceAdmits,
    ::testing::Values(
        Admitted{"EightSiblingNestsOfThreeLoopsOf16AroundFifteenStores",
                 [] { return e2e::ordinary_kernels::UnrolledNests(8, 15, 16); }, Exported, {0, 8 * 4096 * 15},
                 -3872087454955080767},
        // A ninth nest passes what is left: its outer loop stays.
        Admitted{"ANinthNestKeepsItsOuterLoop", [] { return e2e::ordinary_kernels::UnrolledNests(9, 15, 16); },
                 Exported, {1, 8 * 4096 * 15}, 0},
        Admitted{"CopiesOfTwoDefinitions65536", CopiedDefinitions, Exported, {0, 65536 * 4}, -4924178315688510937},
        Admitted{"CopiesOfTwoDefinitionsInTheHostsPipeline", CopiedDefinitions, ThroughThePipeline, {0, 65536 * 4},
                 -4924178315688510937}),
    [](const ::testing::TestParamInfo<Admitted>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unroll_allowance_e2e_test
