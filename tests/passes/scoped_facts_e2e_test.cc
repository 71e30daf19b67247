// What a loop's range or a branch's condition teaches the analyzer holds
// inside that loop or branch only, and an index folded or simplified under
// one scope is not reused under another: the passes that simplify under
// facts, loaded with dlopen and called as a host calls them, on a store
// whose index `max(n, 1) - 1` (one object shared by two stores, or two
// equal objects) is met under a branch, after it, and before and inside a
// loop over [0, n). `n - 1` is right only where n >= 1 is known: inside the
// loop over [0, n), or under `i < n` with i >= 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_exports.h"
#include "talvex_testhost/build.h"

namespace scoped_facts_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any F32(double v) { return build::FloatImm("float32", v); }

struct Kernel {
  Any n = build::Var("n", "int32");
  Any i = build::Var("i", "int32");
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any Index() const { return build::Binary("prim.Sub", build::Binary("prim.Max", n, I32(1)), I32(1)); }
  Any Store(const Any& index, double value) const { return build::BufferStore(a, F32(value), {index}); }
  Any Func(const Any& body) const { return build::PrimFunc({n, a}, body); }
};

struct Case {
  const char* name;
  Any (*body)(const Kernel& k);
  const char* flattened;   // flatten_buffer's body
  const char* simplified;  // stmt_simplify's body
};

const Case kCases[] = {
    {"ASharedIndexAfterABranchThatImpliedAFact",
     [](const Kernel& k) {
       Any index = k.Index();
       return build::Seq({build::For(k.i, I32(0), I32(4),
                                     build::IfThenElse(build::Binary("prim.LT", k.i, k.n), k.Store(index, 1), Any())),
                          k.Store(index, 2)});
     },
     "decl_buffer(A, A_data)\n"
     "for i in range(4):\n"
     "  if i < n:\n"
     "    A[n - 1] = float32(1.0)\n"
     "A[max(n, 1) - 1] = float32(2.0)",
     "for i in range(4):\n"
     "  if i < n:\n"
     "    A[n - 1] = float32(1.0)\n"
     "A[max(n, 1) - 1] = float32(2.0)"},
    {"ASharedIndexInTheElseOfABranchThatImpliedAFact",
     [](const Kernel& k) {
       Any index = k.Index();
       return build::For(k.i, I32(0), I32(4),
                         build::IfThenElse(build::Binary("prim.LT", k.i, k.n), k.Store(index, 1), k.Store(index, 2)));
     },
     "decl_buffer(A, A_data)\n"
     "for i in range(4):\n"
     "  if i < n:\n"
     "    A[n - 1] = float32(1.0)\n"
     "  else:\n"
     "    A[max(n, 1) - 1] = float32(2.0)",
     "for i in range(4):\n"
     "  if i < n:\n"
     "    A[n - 1] = float32(1.0)\n"
     "  else:\n"
     "    A[max(n, 1) - 1] = float32(2.0)"},
    {"ASharedIndexBeforeAndInsideALoopThatImpliesAFact",
     [](const Kernel& k) {
       Any index = k.Index();
       return build::Seq({k.Store(index, 2), build::For(k.i, I32(0), k.n, k.Store(index, 1))});
     },
     "decl_buffer(A, A_data)\n"
     "A[max(n, 1) - 1] = float32(2.0)\n"
     "for i in range(n):\n"
     "  A[n - 1] = float32(1.0)",
     "A[max(n, 1) - 1] = float32(2.0)\n"
     "for i in range(n):\n"
     "  A[n - 1] = float32(1.0)"},
    {"AnEqualIndexAfterALoopThatImpliedAFact",
     [](const Kernel& k) {
       return build::Seq({build::For(k.i, I32(0), k.n, k.Store(k.Index(), 1)), k.Store(k.Index(), 2)});
     },
     "decl_buffer(A, A_data)\n"
     "for i in range(n):\n"
     "  A[n - 1] = float32(1.0)\n"
     "A[max(n, 1) - 1] = float32(2.0)",
     "for i in range(n):\n"
     "  A[n - 1] = float32(1.0)\n"
     "A[max(n, 1) - 1] = float32(2.0)"},
};

class ScopedFacts : public testing::TestWithParam<Case> {};

TEST_P(ScopedFacts, HoldOnlyInTheirScopes) {
  const Case& c = GetParam();
  Kernel k;
  Any func = k.Func(c.body(k));
  EXPECT_EQ(e2e::Repr(e2e::At(e2e::Ok("flatten_buffer", {func}), "body")), c.flattened);
  EXPECT_EQ(e2e::Repr(e2e::At(e2e::Ok("stmt_simplify", {func}), "body")), c.simplified);
}

INSTANTIATE_TEST_SUITE_P(Stores, ScopedFacts, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scoped_facts_e2e_test
