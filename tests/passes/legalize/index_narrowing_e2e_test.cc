// The index-narrowing exports loaded with dlopen and called as a TVM host
// does, over functions built by the test host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace index_narrowing_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

Any I64(int64_t v) { return build::IntImm("int64", v); }

// def f(A: Buffer((1024), float32), n: int64):
//   for i in range(n): A[i + 1] = 0
Any IndexFunc(Any* n_out = nullptr) {
  Any a = build::BufferVar("A", "float32", {build::IntImm("int32", 1024)}, "global");
  Any n = build::Var("n", "int64");
  Any i = build::Var("i", "int64");
  if (n_out != nullptr) *n_out = n;
  Any index = build::Binary("prim.Add", i, I64(1));
  Any store = build::BufferStore(a, build::Node("ir.FloatImm", {{"ty", build::PrimType("float32")},
                                                                {"value", Any::Float(0)}}),
                                 {index});
  return build::PrimFunc({a, n}, build::For(i, I64(0), n, store));
}

std::string Repr(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {value}).as_str());
}

std::string ErrorText(const e2e::Outcome& outcome) {
  return outcome.rc == 0 ? "" : outcome.kind() + ": " + outcome.message();
}

std::string DtypeText(const Any& expr) {
  return Repr(build::Field(build::Field(expr, "ty"), "dtype"));
}

TEST(IndexNarrowingExports, ApplyNowAndAsAHostPass) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  struct Case {
    const char* apply;
    const char* pass;
    std::vector<Any> options;
    const char* param_dtype;  // of n afterwards
  };
  const Case cases[] = {
      {"force_narrow_index_to_int32", "force_narrow_index_to_int32_pass", {}, "int32"},
      {"narrow_data_type", "narrow_data_type_pass", {Any::Int(32)}, "int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apply);
    Any n;
    Any func = IndexFunc(&n);
    std::vector<Any> args{func};
    args.insert(args.end(), c.options.begin(), c.options.end());
    e2e::Outcome applied = library.Call(c.apply, args);
    ASSERT_EQ(applied.rc, 0) << ErrorText(applied);
    EXPECT_NE(applied.result.as_obj(), func.as_obj());
    Any params = build::Field(applied.result, "params");
    EXPECT_EQ(DtypeText(Any::FromView(ffi_host::ArrayAt(params.as_obj(), 1))), c.param_dtype);

    e2e::Outcome pass = library.Call(c.pass, c.options);
    ASSERT_EQ(pass.rc, 0) << ErrorText(pass);
    EXPECT_EQ(build::Field(build::Field(pass.result, "pass_info"), "name").as_str(),
              "vura.NarrowDataType");
    Any run = ffi_host::CallGlobal("testhost.RunPass", {pass.result, func, Any(), Any::Bool(false)});
    EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual",
                                     {run, applied.result, Any::Bool(false), Any::Bool(false)})
                    .as_bool());
  }
}

TEST(IndexNarrowingExports, ErrorsReachTheHost) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  Any wide = build::PrimFunc({build::BufferVar("A", "int64", {I64(4)}, "global")},
                             build::Evaluate(build::IntImm("int32", 0)));
  EXPECT_EQ(ErrorText(library.Call("force_narrow_index_to_int32", {wide})),
            "TypeError: buffer parameter A has dtype int64; ForceNarrowIndexToInt32 only narrows "
            "indices");
  Any too_big = build::PrimFunc({}, build::Evaluate(I64(int64_t{1} << 31)));
  EXPECT_EQ(ErrorText(library.Call("force_narrow_index_to_int32", {too_big})),
            "ValueError: int64 index literal does not fit in int32");
  // A full integer, never wrapped to 8 bits: 288 is not 32.
  for (int64_t bits : {int64_t{0}, int64_t{65}, int64_t{288}}) {
    const std::string refused =
        "ValueError: target_bits must be between 1 and 64, got " + std::to_string(bits);
    EXPECT_EQ(ErrorText(library.Call("narrow_data_type", {IndexFunc(), Any::Int(bits)})), refused);
    EXPECT_EQ(ErrorText(library.Call("narrow_data_type_pass", {Any::Int(bits)})), refused);
  }
  EXPECT_EQ(ErrorText(library.Call("narrow_data_type", {IndexFunc()})),
            "ValueError: Expected 2 arguments, got 1");
  EXPECT_EQ(ErrorText(library.Call("force_narrow_index_to_int32_pass", {Any::Int(1)})),
            "ValueError: Expected 0 arguments, got 1");
}

// The kernels of one shape with `levels` levels of sharing, each level's
// node made once and held twice (`shared`), or made afresh per occurrence
// (the same IR written as a tree):
//   expression  for i in range(16): A[0] = A[e_N % 16] + f_N, where e_0 = i,
//               e_k = e_{k-1} + e_{k-1} (int64), f_0 = A[1],
//               f_k = f_{k-1} + f_{k-1} (float32)
//   statement   s_0 = (A[0] = A[1] + 1), s_k = {s_{k-1}; s_{k-1}}
struct SharedKernel {
  Any a = build::BufferVar("A", "float32", {build::IntImm("int32", 16)}, "global");
  Any i = build::Var("i", "int64");
  bool shared = true;

  Any IndexSum(int levels) {
    if (levels == 0) return i;
    Any half = IndexSum(levels - 1);
    return build::Binary("prim.Add", half, shared ? half : IndexSum(levels - 1));
  }
  Any ValueSum(int levels) {
    if (levels == 0) return build::TensorLoad(a, {build::IntImm("int32", 1)});
    Any half = ValueSum(levels - 1);
    return build::Binary("prim.Add", half, shared ? half : ValueSum(levels - 1));
  }
  Any Store() {
    Any one = build::Node("ir.FloatImm", {{"ty", build::PrimType("float32")}, {"value", Any::Float(1)}});
    return build::BufferStore(
        a, build::Binary("prim.Add", build::TensorLoad(a, {build::IntImm("int32", 1)}), one),
        {build::IntImm("int32", 0)});
  }
  Any Stores(int levels) {
    if (levels == 0) return Store();
    Any half = Stores(levels - 1);
    return build::Seq({half, shared ? half : Stores(levels - 1)});
  }
  Any Func(bool statement, int levels) {
    if (statement) return build::PrimFunc({a}, Stores(levels));
    Any index = build::Binary("prim.FloorMod", IndexSum(levels), I64(16));
    Any value = build::Binary("prim.Add", build::TensorLoad(a, {index}), ValueSum(levels));
    Any body = build::For(i, I64(0), I64(16), build::BufferStore(a, value, {build::IntImm("int32", 0)}));
    return build::PrimFunc({a}, body);
  }
};

bool StructurallyEqual(const Any& a, const Any& b) {
  return ffi_host::CallGlobal("ffi.StructuralEqual", {a, b, Any::Bool(false), Any::Bool(false)})
      .as_bool();
}

// A node shared by many parents is planned and rewritten once per state:
// the output equals the tree form's, and 40 levels of sharing (2^40 paths)
// finish, or, where the pass asks the analyzer of the shared index (which
// the host walks once per path), are refused by the call's node net before
// the host is handed it.
TEST(IndexNarrowingExports, SharedNodesOnce) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  struct Case {
    const char* name;
    std::vector<Any> options;
    bool asks_the_analyzer;  // of the shared index
  };
  const Case cases[] = {
      {"narrow_data_type", {Any::Int(16)}, true},
      {"narrow_data_type", {Any::Int(32)}, true},
      {"force_narrow_index_to_int32", {}, false},
  };
  for (const Case& c : cases) {
    for (bool statement : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (statement ? " statement" : " expression"));
      auto call = [&](bool shared, int levels) {
        SharedKernel kernel;
        kernel.shared = shared;
        std::vector<Any> args{kernel.Func(statement, levels)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        return library.Call(c.name, args);
      };
      auto run = [&](bool shared, int levels) {
        e2e::Outcome outcome = call(shared, levels);
        EXPECT_EQ(outcome.rc, 0) << ErrorText(outcome);
        return outcome.result;
      };
      EXPECT_TRUE(StructurallyEqual(run(true, 6), run(false, 6)));
      if (!statement && !c.asks_the_analyzer) {
        run(true, 40);
        continue;
      }
      // The rewritten sequence comes back in normal form, 2^40 statements
      // as on the tree, or the analyzer would walk 2^40 paths of the index:
      // the call's node net refuses it.
      const e2e::Outcome deep = call(true, 40);
      EXPECT_NE(deep.rc, 0);
      EXPECT_NE(ErrorText(deep).find(" nodes built, more than the "), std::string::npos) << ErrorText(deep);
    }
  }
}

// The second rewriting of the body, against the narrowed parameters, keeps
// no answer of the first: a store shared on both sides of an allocation
// names the narrowed parameter at both occurrences, as the tree form does.
TEST(IndexNarrowingExports, SecondRunKeepsNoAnswerOfTheFirst) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  auto func = [](bool shared) {
    Any p = build::BufferVar("P", "float32", {I64(16)}, "global");
    Any a = build::BufferVar("A", "float32", {I64(16)}, "shared");
    auto store = [&] {
      return build::BufferStore(p, build::TensorLoad(p, {build::IntImm("int32", 0)}), {build::IntImm("int32", 1)});
    };
    Any s = store();
    Any alloc = build::Node("vura.AllocBuffer", {{"buffer", a}, {"annotations", build::Map({})}});
    return build::PrimFunc({p}, build::Seq({s, alloc, shared ? s : store()}));
  };
  e2e::Outcome shared = library.Call("force_narrow_index_to_int32", {func(true)});
  e2e::Outcome tree = library.Call("force_narrow_index_to_int32", {func(false)});
  ASSERT_EQ(shared.rc, 0) << ErrorText(shared);
  ASSERT_EQ(tree.rc, 0) << ErrorText(tree);
  EXPECT_TRUE(StructurallyEqual(shared.result, tree.result)) << Repr(shared.result) << "\n" << Repr(tree.result);
  // Both stores name the function's own (narrowed) parameter.
  const Any params = build::Field(shared.result, "params");
  const Any param = Any::FromView(ffi_host::ArrayAt(params.as_obj(), 0));
  const Any seq = build::Field(build::Field(shared.result, "body"), "stmts");
  for (int64_t at : {0, 2}) {
    const Any stored = build::Field(Any::FromView(ffi_host::ArrayAt(seq.as_obj(), at)), "buffer");
    EXPECT_EQ(stored.as_obj(), param.as_obj()) << "statement " << at << ": " << Repr(shared.result);
  }
}

// In selected mode a node whose operands disagree rewrites them again as
// index positions; in a chain x + t + x + t ... (x a narrowed loop variable,
// t = B[0] % 16 an int64 value that fits) every level disagrees, and the
// leaves are not rewritten once per level above them.
TEST(IndexNarrowingExports, DisagreeingOperandsDeepChain) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  Any b = build::BufferVar("B", "int64", {build::IntImm("int32", 16)}, "global");
  Any x = build::Var("x", "int64");
  Any chain = x;
  for (int k = 1; k <= 40; ++k) {
    Any term = k % 2 == 1 ? build::Binary("prim.FloorMod", build::TensorLoad(b, {I64(0)}), I64(16)) : x;
    chain = build::Binary("prim.Add", chain, term);
  }
  Any func = build::PrimFunc({b}, build::For(x, I64(0), I64(16), build::BufferStore(b, chain, {I64(1)})));
  e2e::Outcome outcome = library.Call("narrow_data_type", {func, Any::Int(32)});
  ASSERT_EQ(outcome.rc, 0) << ErrorText(outcome);
  EXPECT_NE(outcome.result.as_obj(), func.as_obj());
}

}  // namespace
}  // namespace index_narrowing_e2e_test
