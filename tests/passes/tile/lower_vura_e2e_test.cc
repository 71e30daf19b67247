// The exports of the LowerVURa pipeline and its companion passes, loaded
// with dlopen and called as a TVM host does, over IR the test host builds;
// pass objects run through the host's pipeline runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_exports.h"
#include "talvex_testhost/build.h"

namespace lower_vura_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

using namespace e2e;  // NOLINT: the export calls and readers of pass_exports.h

std::string NameOf(const Any& pass) {
  return std::string(ffi_host::CallGlobal("testhost.PassName", {pass}).as_str());
}

Any I32(int64_t v) { return build::IntImm("int32", v); }

// An "int32" buffer (n) over the tile layout of one iterator on axis "m".
Any TiledBuffer(const char* name, int64_t n) {
  // One iterator with extent n and stride 1 spans exactly the n elements of the buffer, so the
  // layout agrees with the shape. The second and third layout arguments stay empty.
  Any iter = build::Node("vura.Iter", {{"extent", I32(n)},
                                       {"stride", I32(1)},
                                       {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str("m")})}});
  Any layout = ffi_host::CallGlobal("vura.TileLayout", {build::Array({iter}), build::Array({}), build::Map({})});
  // The plain variable is built only to borrow its type. Its dtype, scope, shape and remaining
  // fields then agree with what the host gives an ordinary "global" buffer of n elements.
  Any plain = build::BufferVar(name, "int32", {I32(n)}, "global");
  Any type = At(plain, "ty");
  // Each field but the layout is copied from the plain type, so the layout is the one thing that
  // sets this buffer apart. That is what the cleanup test below looks for and expects to be gone.
  Any tiled = build::Node("vura.BufferType", {{"dtype", At(type, "dtype")},
                                              {"scope", At(type, "scope")},
                                              {"shape", At(type, "shape")},
                                              {"strides", At(type, "strides")},
                                              {"elem_offset", At(type, "elem_offset")},
                                              {"data_alignment", At(type, "data_alignment")},
                                              {"offset_factor", At(type, "offset_factor")},
                                              {"layout", layout},
                                              {"allocated_addr", At(type, "allocated_addr")}});
  // This is a new variable that shares only its name with the plain one. Callers must use the
  // returned object in both the parameter list and the body, since the plain variable is never
  // handed out.
  return build::Node("ir.Var", {{"ty", tiled}, {"name", Any::Str(name)}});
}

TEST(LowerVuraExports, ThePipelineAndTheCleanup) {
  Any pipeline = Ok("lower_vura_pass", {});
  EXPECT_EQ(NameOf(pipeline), "vura.LowerVURa");
  // The order of the two members matters as well as their number: dispatch comes first and cleanup
  // second, so the cleanup sees what the dispatch has produced.
  Any members = ffi_host::CallGlobal("testhost.PassMembers", {pipeline});
  ASSERT_EQ(ffi_host::ArraySize(members.as_obj()), 2);
  EXPECT_EQ(NameOf(Item(members, 0)), "vura.TilePrimitiveDispatch");
  EXPECT_EQ(NameOf(Item(members, 1)), "vura.LowerVURaCleanup");

  Any a = TiledBuffer("A", 8), b = TiledBuffer("B", 4);
  // The function stores A[2] = B[1] with both buffers tiled, so a load and a store each reach a
  // parameter whose type must change.
  Any func = build::PrimFunc({a, b}, build::BufferStore(a, build::TensorLoad(b, {I32(1)}), {I32(2)}));
  // This check has to come before the next statement. The function has no target yet, and the
  // refusal can be seen only in that state.
  EXPECT_EQ(Failure("lower_vura_cleanup", {func}),
            "ValueError: LowerVURaCleanup requires a function target");
  // The call's result is not used: it changes func itself, and the same object is accepted by the
  // cleanup right after.
  WithTarget(func, "cuda");
  Any cleaned = Ok("lower_vura_cleanup", {func});
  // Both parameters lose their layout, the one that is only stored to as well as the one that is
  // only loaded from.
  EXPECT_TRUE(At(At(Item(At(cleaned, "params"), 0), "ty"), "layout").is_none());
  EXPECT_TRUE(At(At(Item(At(cleaned, "params"), 1), "ty"), "layout").is_none());
  // The declarations come out with B before A, the reverse of the parameter order. The indices
  // were built as int32 constants 2 and 1 and are printed as int64, so this text also pins the
  // widening of the index type.
  EXPECT_EQ(Repr(At(cleaned, "body")), R"(decl_buffer(B, B_data)
decl_buffer(A, A_data)
A[int64(2)] = B[int64(1)])");
  Any pass = Ok("lower_vura_cleanup_pass", {});
  EXPECT_EQ(NameOf(pass), "vura.LowerVURaCleanup");
  // The pass object and the direct export are run separately, so their bodies are compared as
  // printed text and not by identity.
  EXPECT_EQ(Repr(At(RunPass(pass, func), "body")), Repr(At(cleaned, "body")));
}

TEST(LowerVuraExports, OpaqueLoweringLaunchesAThreadLoop) {
  Any tx = build::Var("tx", "int32");
  Any dom = build::Node("ir.Range", {{"min", I32(0)}, {"extent", I32(128)}});
  Any binding = ffi_host::CallGlobal("vura.IterVar", {dom, tx, Any::Int(1), Any::Str("threadIdx.x"), Any()});
  Any a = build::BufferVar("A", "int32", {I32(128)}, "global");
  // The loop variable and the binding's variable are the same tx here, and loop and binding agree
  // on the range from 0 to 128. The launch attribute can therefore be checked by its key and value
  // alone.
  Any loop = build::Node("vura.For", {{"loop_var", tx},
                                      {"min", I32(0)},
                                      {"extent", I32(128)},
                                      {"kind", Any::Int(4)},
                                      {"body", build::BufferStore(a, I32(1), {tx})},
                                      {"thread_binding", binding},
                                      {"annotations", build::Map({})}});
  Any func = build::PrimFunc({a}, loop);
  Any lowered = At(Ok("lower_vura_opaque", {func}), "body");
  // The loop node is gone from the top of the body. An attribute statement stands in its place and
  // carries the loop's extent, 128, as its value.
  EXPECT_EQ(build::KeyOf(lowered), "vura.AttrStmt");
  EXPECT_EQ(At(lowered, "attr_key").as_str(), "thread_extent");
  EXPECT_EQ(Repr(At(lowered, "value")), "128");
  EXPECT_EQ(Repr(At(RunPass(Ok("lower_vura_opaque_pass", {}), func), "body")), Repr(lowered));
}

TEST(LowerVuraExports, RemapDedupAndInline) {
  Any a = build::BufferVar("A", "int32", {I32(4)}, "global");
  Any func = build::PrimFunc({a}, build::BufferStore(a, I32(0), {I32(0)}));
  Any remapped = Ok("remap_thread_axis", {func, build::Map({})});
  // With an empty table the function is still rebuilt, so the result is another object, but the
  // body inside is the very same node. Comparing identities tells this apart from a rebuilt body
  // that merely looks equal.
  EXPECT_FALSE(Same(remapped, func));
  EXPECT_TRUE(Same(At(remapped, "body"), At(func, "body")));
  Any remap_pass = Ok("remap_thread_axis_pass", {build::Map({})});
  EXPECT_EQ(NameOf(remap_pass), "vura.RemapThreadAxis");
  EXPECT_TRUE(Same(At(RunPass(remap_pass, func), "body"), At(func, "body")));

  // Unlike the remapping above, this pass hands back the function object itself when it has
  // nothing to change.
  EXPECT_TRUE(Same(Ok("lower_vura_dedup_cu_tensor_maps", {func}), func));
  EXPECT_EQ(NameOf(Ok("lower_vura_dedup_cu_tensor_maps_pass", {})), "vura.LowerVURaDedupCuTensorMaps");

  // main calls the private f(x, y) with one argument.
  Any x = build::Var("x", "int32"), y = build::Var("y", "int32");
  Any missing = ffi_host::CallGlobal("ir.TypeMissing", {});
  Any main = build::Node("ir.GlobalVar", {{"ty", missing}, {"name", Any::Str("main")}});
  // The same object f serves as the operator of the call and as the key in the module's map. This
  // is what connects the call to the function.
  Any f = build::Node("ir.GlobalVar", {{"ty", missing}, {"name", Any::Str("f")}});
  Any call = build::Node("ir.Call", {{"ty", build::PrimType("int32")}, {"op", f}, {"args", build::Array({I32(1)})}, {"type_list", build::Array({})}});
  Any caller = build::PrimFunc({}, build::Evaluate(call));
  // The symbol attribute is given to main only. A function without it, such as f, is one the pass
  // may inline and then drop from the module.
  build::SetField(caller, "attrs",
                  build::Node("ir.DictAttrs", {{"dict", build::Map({{Any::Str("global_symbol"), Any::Str("main")}})}}));
  // f is defined over x and y while the call passes the single constant 1, which gives the counts
  // 2 and 1 in the expected message.
  Any module = ffi_host::CallGlobal(
      "testhost.IRModule", {build::Map({{main, caller}, {f, build::PrimFunc({x, y}, build::Evaluate(x))}})});
  const std::string wrong_count = "ValueError: callee f accepts 2 parameters, but received 1 arguments";
  EXPECT_EQ(Failure("inline_private_functions", {module}), wrong_count);
  Any inline_pass = Ok("inline_private_functions_pass", {});
  EXPECT_EQ(NameOf(inline_pass), "vura.InlinePrivateFunctions");
  try {
    RunPass(inline_pass, module);
    // Without this line a run that raises no error would pass the test silently, because the
    // comparison below sits in the handler.
    ADD_FAILURE() << "the pass inlined a call with a missing argument";
  } catch (const ffi_host::Error& e) {
    EXPECT_EQ(e.text(), wrong_count);
  }
}

// f_0(x) = Evaluate(x), f_k(x) = { f_(k-1)(x); f_(k-1)(x) } and main(n) =
// f_K(n): a copy of f_k adds 2^(k+2) - 3 statements and bindings, one
// more at main's call. Past the call's allowance the module is refused
// before anything is inlined, naming the count and the allowance.
TEST(LowerVuraExports, InliningPastTheAllowanceIsRefused) {
  Any missing = ffi_host::CallGlobal("ir.TypeMissing", {});
  // Builds a module of levels + 2 functions: f0 up to the last level, and main. Its size grows
  // linearly with the levels, while the number of calls reached from main doubles with each one.
  auto chain = [&](int levels) {
    std::vector<std::pair<Any, Any>> functions;
    Any x = build::Var("x", "int32");
    Any callee = build::Node("ir.GlobalVar", {{"ty", missing}, {"name", Any::Str("f0")}});
    functions.emplace_back(callee, build::PrimFunc({x}, build::Evaluate(x)));
    // The call is wrapped in an evaluation so that it can stand as a statement, which is the
    // position it has in each body here.
    auto call = [&](const Any& op, const Any& arg) {
      return build::Evaluate(build::Node("ir.Call", {{"ty", build::PrimType("int32")},
                                                     {"op", op},
                                                     {"args", build::Array({arg})},
                                                     {"type_list", build::Array({})}}));
    };
    for (int k = 1; k <= levels; ++k) {
      Any param = build::Var("x", "int32");
      Any gvar = build::Node("ir.GlobalVar", {{"ty", missing}, {"name", Any::Str("f" + std::to_string(k))}});
      // Both calls name the callee of the level before. The count follows from this: two copies of
      // the lower function, two argument bindings and one sequence give 2 * 1 + 3 = 5 for f1,
      // which equals 2^3 - 3.
      functions.emplace_back(gvar, build::PrimFunc({param}, build::Seq({call(callee, param), call(callee, param)})));
      // This must follow the construction of the body. Moved above it, the function would call
      // itself instead of the level below.
      callee = gvar;
    }
    Any n = build::Var("n", "int32");
    Any main = build::PrimFunc({n}, call(callee, n));
    build::SetField(main, "attrs",
                    build::Node("ir.DictAttrs", {{"dict", build::Map({{Any::Str("global_symbol"), Any::Str("main")}})}}));
    functions.emplace_back(build::Node("ir.GlobalVar", {{"ty", missing}, {"name", Any::Str("main")}}), main);
    return ffi_host::CallGlobal("testhost.IRModule", {build::Map(functions)});
  };
  // Three levels: main holds 8 evaluations and their sequences.
  Any inlined = Ok("inline_private_functions", {chain(3)});
  // Five functions go in, f0 to f3 and main, and only main is left. The count for this chain is
  // 2^5 - 3 + 1 = 30, far under the allowance.
  EXPECT_EQ(ffi_host::MapSize(At(inlined, "functions").as_obj()), 1);

  // 19 levels: main's call adds 2^21 - 2.
  const std::string refused =
      "RuntimeError: vura.InlinePrivateFunctions: expressions and statements that inlining adds: 2097150 "
      "expressions and statements, more than the 266552 expressions and statements of the call's allowance for "
      "what inlining adds (262144 and 8 for each of its 551 input references)";
  Any module = chain(19);
  // The same module is used again below through the pass object. Both ways must report the same
  // text, so neither the count nor the allowance may depend on how the pass was called.
  EXPECT_EQ(Failure("inline_private_functions", {module}), refused);
  try {
    RunPass(Ok("inline_private_functions_pass", {}), module);
    ADD_FAILURE() << "the pass inlined the chain";
  } catch (const ffi_host::Error& e) {
    EXPECT_EQ(e.text(), refused);
  }
}

TEST(LowerVuraExports, ArgumentsAreChecked) {
  for (const char* name : {"lower_vura_cleanup", "lower_vura_opaque", "lower_vura_dedup_cu_tensor_maps"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Failure(name, {}), "ValueError: Expected 1 arguments, got 0");
    EXPECT_EQ(Failure(name, {Any::Int(1)}),
              "TypeError: Argument #0: Cannot convert from type `int` to `vura.PrimFunc`");
  }
  // The single argument is also of the wrong type, yet the error speaks of the count. The number
  // of arguments is checked before they are converted.
  EXPECT_EQ(Failure("remap_thread_axis", {Any::Int(1)}), "ValueError: Expected 2 arguments, got 1");
  EXPECT_EQ(Failure("inline_private_functions", {Any::Int(1)}),
            "TypeError: Argument #0: Cannot convert from type `int` to `ir.IRModule`");
  // These exports build a pass and take nothing. The one for the thread axis needs its table when
  // the pass is built, so it is checked apart from them with a count of 1.
  for (const char* name : {"lower_vura_pass", "lower_vura_cleanup_pass", "lower_vura_opaque_pass",
                           "lower_vura_dedup_cu_tensor_maps_pass", "inline_private_functions_pass"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Failure(name, {Any::Int(1)}), "ValueError: Expected 0 arguments, got 1");
  }
  EXPECT_EQ(Failure("remap_thread_axis_pass", {}), "ValueError: Expected 1 arguments, got 0");
}

}  // namespace
}  // namespace lower_vura_e2e_test
