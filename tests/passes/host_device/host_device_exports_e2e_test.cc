// The host/device passes' exports loaded with dlopen and called as a TVM
// host does, over IR the test host builds; pass objects run through the
// host's pipeline runner. The example module file is written from the
// vector-add module here: set TALVEX_REGENERATE_EXAMPLES=1 to write it again
// (then review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pass_exports.h"
#include "talvex_testhost/build.h"

namespace host_device_exports_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

using e2e::At;
using e2e::Failure;
using e2e::Ok;
using e2e::Repr;
using e2e::Same;

// The pass that export `name` builds from `args`, run by the host's pipeline.
Any RunPass(const std::string& name, const std::vector<Any>& args, const Any& value) {
  // Works in two steps: the export called with `args` returns a pass object, then the host's
  // pipeline applies that object to `value`. So `args` configure the pass, such as the target of
  // bind_target_pass, and `value` is the module or function to rewrite.
  return ffi_host::CallGlobal("testhost.RunPass", {Ok(name, args), value, Any(), Any::Bool(true)});
}

// For passes built without arguments. An empty result means the pass raised nothing, so comparing
// with an expected message fails in that case too.
std::string PassError(const std::string& name, const Any& value) {
  try {
    RunPass(name, {}, value);
  } catch (const ffi_host::Error& e) {
    return e.text();
  }
  return "";
}

// Compares by content, where Same asks for one and the same object. Tests use this for results
// built twice, and Same where a pass must leave something untouched.
bool Equal(const Any& a, const Any& b) {
  return ffi_host::CallGlobal("ffi.StructuralEqual", {a, b, Any::Bool(false), Any::Bool(false)}).as_bool();
}

Any I32(int64_t v) { return build::IntImm("int32", v); }

Any Target(std::string_view description) {
  return ffi_host::CallGlobal("target.Target", {Any::Str(description)});
}
Any Target(std::string_view description, std::string_view host) {
  return ffi_host::CallGlobal("target.WithHost", {Target(description), Target(host)});
}

// Replaces the whole attribute dictionary of the function object in place. Attributes set before
// are lost, so callers give the full set at once and pass a function they have just built.
Any WithAttrs(Any func, std::vector<std::pair<Any, Any>> attrs) {
  build::SetField(func, "attrs", build::Node("ir.DictAttrs", {{"dict", build::Map(std::move(attrs))}}));
  return func;
}
// A key that is missing gives a null Any and not an error.
Any Attr(const Any& func, std::string_view key) {
  return ffi_host::MapGet(At(At(func, "attrs"), "dict").as_obj(), Any::Str(key)).value_or(Any());
}

// Each call makes a new object. A function that is both defined and called in a module needs one
// variable kept for both places, as `f` is in the bind_target test.
Any Global(std::string_view name) {
  return build::Node("ir.GlobalVar",
                     {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})}, {"name", Any::Str(name)}});
}
Any ModuleOf(std::vector<std::pair<Any, Any>> functions) {
  return ffi_host::CallGlobal("testhost.IRModule", {build::Map(std::move(functions))});
}
// The module's functions by name, in the module's order.
std::vector<std::pair<std::string, Any>> Functions(const Any& module) {
  // Tests pick functions by position from this list, so the module's order is part of what they
  // check.
  std::vector<std::pair<std::string, Any>> out;
  for (auto& [gvar, func] : ffi_host::MapItems(At(module, "functions").as_obj())) {
    out.emplace_back(std::string(At(gvar, "name").as_str()), func);
  }
  return out;
}

Any ThreadExtent(const Any& var, std::string_view tag, int64_t extent, const Any& body) {
  // The iteration variable wraps `var` itself, so uses of `var` in the body refer to the thread
  // index defined here. The extent appears twice, as the end of the domain from 0 and as the
  // attribute's value, and the two must agree.
  Any iter = build::Node("vura.IterVar",
                         {{"dom", build::Node("ir.Range", {{"min", I32(0)}, {"extent", I32(extent)}})},
                          {"var", var},
                          {"iter_type", Any::Int(1)},
                          {"thread_tag", Any::Str(tag)}});
  return build::Node("vura.AttrStmt",
                     {{"node", iter}, {"attr_key", Any::Str("thread_extent")}, {"value", I32(extent)}, {"body", body}});
}

// The same `callee` object has to be a key in the module's function map for the call to reach a
// definition there.
Any CallOf(const Any& callee, std::vector<Any> args) {
  return build::Node("ir.Call", {{"ty", build::PrimType("int32")},
                                 {"op", callee},
                                 {"args", build::Array(std::move(args))},
                                 {"type_list", build::Array({})}});
}

// main(A, B, n) { B[bx * 32 + tx] = A[bx * 32 + tx] + n } on a grid of 4
// blocks of 32 threads, with or without its threads bound.
struct VectorAdd {
  // The 128 elements are 4 blocks times 32 threads, so each thread has one element of its own.
  Any a = build::BufferVar("A", "int32", {I32(128)}, "global");
  Any b = build::BufferVar("B", "int32", {I32(128)}, "global");
  Any n = build::Var("n", "int32"), bx = build::Var("bx", "int32"), tx = build::Var("tx", "int32");

  Any Store() const {
    // Block 3, thread 31 gives 3 * 32 + 31 = 127, the last element. The load and the store share
    // this one index node.
    Any index = build::Binary("prim.Add", build::Binary("prim.Mul", bx, I32(32)), tx);
    return build::BufferStore(b, build::Binary("prim.Add", build::TensorLoad(a, {index}), n), {index});
  }
  // `target` is taken as any value, so that a test can put a plain string where a Target belongs
  // and see the pass refuse it.
  Any Main(bool bound, Any target) const {
    // Blocks are the outer environment and threads the inner one. Without binding, bx and tx are
    // left free in the body and the store stands outside any thread environment, which is what the
    // memory check looks for.
    Any body = bound ? ThreadExtent(bx, "blockIdx.x", 4, ThreadExtent(tx, "threadIdx.x", 32, Store())) : Store();
    return WithAttrs(build::PrimFunc({a, b, n}, body),
                     {{Any::Str("target"), std::move(target)}, {Any::Str("global_symbol"), Any::Str("main")}});
  }
};

TEST(HostDeviceExports, SplitHostDeviceLaunchesTheKernel) {
  VectorAdd k;
  Any module = ModuleOf({{Global("main"), k.Main(true, Target("cuda", "llvm"))}});
  Any out = Ok("split_host_device", {module});
  auto functions = Functions(out);
  // Ends the test on a wrong count, since the lines below index the list.
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0].first, "main");
  EXPECT_EQ(functions[1].first, "main_kernel");
  // The buffers are passed as their data variables, followed by the scalar n and then the launch
  // extents: 4 blocks and 32 threads.
  EXPECT_EQ(Repr(At(functions[0].second, "body")),
            R"(vura.call_ffi_kernel("main_kernel", A_data, B_data, n, 4, 32))");
  EXPECT_EQ(Repr(At(At(At(functions[0].second, "body"), "value"), "ty")), "int32");
  const Any& kernel = functions[1].second;
  EXPECT_EQ(Attr(kernel, "calling_conv").as_int(), 2);
  // Names the trailing launch arguments in their order, so blockIdx.x belongs to the 4 and
  // threadIdx.x to the 32.
  EXPECT_EQ(Repr(Attr(kernel, "vura.kernel_launch_params")), R"(["blockIdx.x", "threadIdx.x"])");
  EXPECT_EQ(Attr(kernel, "global_symbol").as_str(), "main_kernel");
  // The two calls each build their own kernel, so the results are compared by structure.
  EXPECT_TRUE(Equal(RunPass("split_host_device_pass", {}, module), out));
  // The module itself is a valid argument, so the error comes from reading the attribute and has
  // no "Argument #0" prefix.
  EXPECT_EQ(Failure("split_host_device", {ModuleOf({{Global("main"), k.Main(true, Any::Str("cuda"))}})}),
            "TypeError: Cannot convert from type `ffi.String` to `target.Target`");
}

TEST(HostDeviceExports, TheExampleFileIsTheVectorAddModule) {
  const std::string path = std::string(TALVEX_EXAMPLES_DIR) + "/vector_add_module.json";
  VectorAdd k;
  Any module = ModuleOf({{Global("main"), k.Main(true, Target("cuda", "llvm"))}});
  // It is enough that the variable is set, whatever its value. The file is written before it is
  // loaded, so in such a run the comparison below is with a file made from this same module.
  if (std::getenv("TALVEX_REGENERATE_EXAMPLES") != nullptr) testhost::SaveJSONGraphFile(path, module, Any());
  Any loaded = testhost::LoadJSONGraphFile(path);
  // Fails when the vector-add module above changes and the example file is not written again.
  EXPECT_TRUE(Equal(loaded, module));
  // The loaded graph must also work as input to a pass, giving the host function and its kernel.
  EXPECT_EQ(Functions(Ok("split_host_device", {loaded})).size(), 2u);
}

TEST(HostDeviceExports, BindTargetCopiesAFunctionCalledFromBothSides) {
  // The host call passes x and the device call passes tx, so the printed body shows which of the
  // two was redirected.
  Any x = build::Var("x", "int32"), y = build::Var("y", "int32"), tx = build::Var("tx", "int32");
  Any f = Global("f");
  Any main = WithAttrs(build::PrimFunc({x}, build::Seq({build::Evaluate(CallOf(f, {x})),
                                                        ThreadExtent(tx, "threadIdx.x", 32,
                                                                     build::Evaluate(CallOf(f, {tx})))})),
                       {{Any::Str("global_symbol"), Any::Str("main")}});
  Any module = ModuleOf({{Global("main"), main}, {f, build::PrimFunc({y}, build::Evaluate(y))}});
  Any target = Target("cuda", "llvm");
  Any out = Ok("bind_target", {module, target});
  auto functions = Functions(out);
  ASSERT_EQ(functions.size(), 3u);
  // The copy comes last, after the two functions the module had.
  EXPECT_EQ(functions[2].first, "f_host");
  // Only the host-side call of the visible function is redirected.
  EXPECT_EQ(Repr(At(functions[0].second, "body")),
            "@f_host(x)\n"
            "with attr(vura.IterVar(dom=range(0, 32), var=tx, iter_type=1, thread_tag=\"threadIdx.x\", "
            "span=None), \"thread_extent\", 32):\n"
            "  @f(tx)");
  // The visible function gets the given target object itself, with its host.
  EXPECT_TRUE(Same(Attr(functions[0].second, "target"), target));
  // The device version gets the target with its host taken off: cuda/llvm becomes cuda. The host
  // copy gets that host as its whole target.
  EXPECT_TRUE(Equal(Attr(functions[1].second, "target"), Target("cuda")));
  EXPECT_TRUE(Equal(Attr(functions[2].second, "target"), Target("llvm")));
  // Shows that the structural comparison does tell two targets apart, without which the checks
  // above would prove little.
  EXPECT_FALSE(Equal(Attr(functions[2].second, "target"), Target("cuda")));
  EXPECT_TRUE(Equal(RunPass("bind_target_pass", {target}, module), out));
}

// Runs the same body bound and unbound, and for a device and a CPU target: the access is an error
// only when it is both unbound and meant for cuda.
TEST(HostDeviceExports, VerifyMemoryFindsHostAccessesOfDeviceBuffers) {
  VectorAdd k;
  // The function form answers with a bool, while the pass form below raises an error that lists
  // the accesses.
  EXPECT_FALSE(Ok("verify_memory", {k.Main(false, Target("cuda"))}).as_bool());
  EXPECT_TRUE(Ok("verify_memory", {k.Main(true, Target("cuda"))}).as_bool());
  EXPECT_TRUE(Ok("verify_memory", {k.Main(false, Target("llvm"))}).as_bool());
  Any bound = ModuleOf({{Global("main"), k.Main(true, Target("cuda"))}});
  // The pass only checks, so a module that is in order comes back as the same object.
  EXPECT_TRUE(Same(RunPass("verify_memory_pass", {}, bound), bound));
  // The store and the load of the unbound body.
  EXPECT_EQ(PassError("verify_memory_pass", ModuleOf({{Global("main"), k.Main(false, Target("cuda"))}})),
            "RuntimeError: Memory verification failed with the following errors:\n"
            "    Variable `B` is directly accessed by host memory outside a thread environment.\n"
            "    Variable `A` is directly accessed by host memory outside a thread environment.\n"
            "  Did you forget to bind?");
}

// s_16 = SeqStmt[s_15, s_15], s_0 = B[0] = A[1] + 1, met along 2^16 paths:
// inside a thread environment it is fine, outside it each offending access
// is reported once, as for an expression shared by several parents.
TEST(HostDeviceExports, VerifyMemoryWalksASharedStatementOnce) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any b = build::BufferVar("B", "float32", {I32(16)}, "global");
  Any s = build::BufferStore(b, build::Binary("prim.Add", build::TensorLoad(a, {I32(1)}), build::FloatImm("float32", 1.0)),
                             {I32(0)});
  // Each turn adds one sequence and doubles the paths: after 16 turns there are 17 distinct
  // statements but 65536 ways to reach the store. A walk that forgot what it had visited would do
  // the work of all of them.
  for (int k = 0; k < 16; ++k) s = build::Seq({s, s});
  Any tx = build::Var("tx", "int32");
  Any iter = build::Node("vura.IterVar", {{"dom", build::Node("ir.Range", {{"min", I32(0)}, {"extent", I32(32)}})},
                                          {"var", tx},
                                          {"iter_type", Any::Int(1)},
                                          {"thread_tag", Any::Str("threadIdx.x")}});
  Any bound = build::Node("vura.AttrStmt", {{"node", iter},
                                            {"attr_key", Any::Str("thread_extent")},
                                            {"value", I32(32)},
                                            {"body", s}});
  // Wraps either body in a function with the same parameters and target, so the thread environment
  // is the only difference between the two runs.
  auto kernel = [&](Any body) {
    return WithAttrs(build::PrimFunc({a, b}, std::move(body)), {{Any::Str("target"), Target("cuda")}});
  };
  EXPECT_TRUE(Ok("verify_memory", {kernel(bound)}).as_bool());
  EXPECT_FALSE(Ok("verify_memory", {kernel(s)}).as_bool());
  // Two lines in all, one for each access, although the store can be reached in 65536 ways.
  EXPECT_EQ(PassError("verify_memory_pass", ModuleOf({{Global("main"), kernel(s)}})),
            "RuntimeError: Memory verification failed with the following errors:\n"
            "    Variable `B` is directly accessed by host memory outside a thread environment.\n"
            "    Variable `A` is directly accessed by host memory outside a thread environment.\n"
            "  Did you forget to bind?");
}

// These passes work on one function, so the pipeline is given a function here and not a module.
// Each loop holds the direct call and the pass object to the same result.
TEST(HostDeviceExports, StatementPasses) {
  Any n = build::Var("n", "int32");
  Any assertion = build::Node("vura.AssertStmt",
                              {{"condition", build::Binary("prim.LT", n, I32(4))},
                               {"error_kind", build::StringImm("RuntimeError")},
                               {"message_parts", build::Array({build::StringImm("n is too large")})}});
  // The assertion comes first and a plain statement follows, so something is left once the
  // assertion is removed.
  Any func = build::PrimFunc({n}, build::Seq({assertion, build::Evaluate(n)}));
  const std::string decorated =
      "with attr(None, \"device_scope\", 0):\n"
      "  assert n < 4, \"RuntimeError\", [\"n is too large\"]\n"
      "  T.evaluate(n)";
  for (Any out : {Ok("decorate_device_scope", {func}), RunPass("decorate_device_scope_pass", {}, func)}) {
    EXPECT_EQ(Repr(At(out, "body")), decorated);
    // The old body is wrapped and not rebuilt: it must be the same object under the new attribute.
    EXPECT_TRUE(Same(At(At(out, "body"), "body"), At(func, "body")));
  }
  for (Any out : {Ok("skip_assert", {func}), RunPass("skip_assert_pass", {}, func)}) {
    // With the assertion gone a single statement is left, and it prints without any sequence
    // around it.
    EXPECT_EQ(Repr(At(out, "body")), "T.evaluate(n)");
  }
  Any plain = build::PrimFunc({n}, build::Evaluate(n));
  // With no assertion to remove, the body must come back as the same object.
  EXPECT_TRUE(Same(At(Ok("skip_assert", {plain}), "body"), At(plain, "body")));
}

TEST(HostDeviceExports, ArgumentsAreChecked) {
  // Argument numbers in the messages start at 0, so the second argument of bind_target is #1. The
  // skip_assert case has two arguments that are also of the wrong type, and the message shows that
  // the count is checked before the types.
  const struct {
    const char* name;
    std::vector<Any> args;
    const char* error;
  } cases[] = {
      {"split_host_device", {}, "ValueError: Expected 1 arguments, got 0"},
      {"split_host_device", {Any::Int(1)}, "TypeError: Argument #0: Cannot convert from type `int` to `ir.IRModule`"},
      {"bind_target", {ModuleOf({})}, "ValueError: Expected 2 arguments, got 1"},
      {"bind_target", {ModuleOf({}), Any::Str("cuda")},
       "TypeError: Argument #1: Cannot convert from type `ffi.String` to `target.Target`"},
      {"bind_target_pass", {}, "ValueError: Expected 1 arguments, got 0"},
      {"verify_memory", {ModuleOf({})}, "TypeError: Argument #0: Cannot convert from type `ir.IRModule` to `vura.PrimFunc`"},
      {"decorate_device_scope", {Any::Int(1)}, "TypeError: Argument #0: Cannot convert from type `int` to `vura.PrimFunc`"},
      {"skip_assert", {Any::Int(1), Any::Int(2)}, "ValueError: Expected 1 arguments, got 2"},
      {"split_host_device_pass", {Any::Int(1)}, "ValueError: Expected 0 arguments, got 1"},
      {"verify_memory_pass", {Any::Int(1)}, "ValueError: Expected 0 arguments, got 1"},
      {"decorate_device_scope_pass", {Any::Int(1)}, "ValueError: Expected 0 arguments, got 1"},
      {"skip_assert_pass", {Any::Int(1)}, "ValueError: Expected 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failure(c.name, c.args), c.error);
  }
  // Every pass object carries its registered name.
  const std::pair<const char*, const char*> names[] = {
      {"split_host_device_pass", "vura.SplitHostDevice"},
      {"verify_memory_pass", "vura.VerifyMemory"},
      {"decorate_device_scope_pass", "s_tir.DecorateDeviceScope"},
      {"skip_assert_pass", "vura.SkipAssert"},
  };
  // Names are read from freshly built pass objects. Building them takes no arguments, so
  // bind_target_pass, which needs a target, is checked on its own below.
  for (const auto& [name, pass_name] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(At(At(Ok(name, {}), "pass_info"), "name").as_str(), pass_name);
  }
  EXPECT_EQ(At(At(Ok("bind_target_pass", {Target("cuda")}), "pass_info"), "name").as_str(), "vura.BindTarget");
}

// The host function after the split takes the packed convention; its
// kernel keeps its launch convention.
TEST(PackedExports, MakePackedAPIAfterTheSplit) {
  VectorAdd k;
  // The packed convention is applied to the result of the split, so the launch call is already in
  // the host body when it is rewritten.
  Any split = Ok("split_host_device", {ModuleOf({{Global("main"), k.Main(true, Target("cuda", "llvm"))}})});
  Any out = Ok("make_packed_api_module", {split});
  auto functions = Functions(out);
  ASSERT_EQ(functions.size(), 2u);
  const Any& host = functions[0].second;
  // The three original parameters give way to a fixed set of four. A, B and n are now taken out of
  // `args` in the body.
  EXPECT_EQ(Repr(At(host, "params")), "[self_handle, args, num_args, result]");
  EXPECT_EQ(Attr(host, "calling_conv").as_int(), 1);
  EXPECT_EQ(Attr(host, "global_symbol").as_str(), "__tvm_ffi_main");
  // The function is host code from here on: cuda/llvm is reduced to its host, llvm.
  EXPECT_TRUE(Equal(Attr(host, "target"), Target("llvm")));
  const std::string body = Repr(At(host, "body"));
  // The expected text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string early, hence the ~ in the delimiters. The count of 3 stands for A, B and n.
  EXPECT_NE(body.find(R"~(assert num_args == 3, "TypeError", ["Expected ", "3", " arguments", " when calling:\n  `", "main(A: Tensor([128], int32), B: Tensor([128], int32), n: int32)", "`"])~"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("vura.tvm_call_packed(\"__tvm_set_device\", 2, dev_id)"), std::string::npos);
  EXPECT_NE(body.find(R"(vura.call_ffi_kernel("main_kernel", A_data, B_data, n, 4, 32))"), std::string::npos);
  // The kernel is not called from outside, so it must pass through as the same object.
  EXPECT_TRUE(Same(functions[1].second, Functions(split)[1].second));
  EXPECT_TRUE(Equal(RunPass("make_packed_api_pass", {}, split), out));
  // The function form rewrites one function.
  EXPECT_TRUE(Equal(Ok("make_packed_api", {Functions(split)[0].second}), host));
  // Has a global symbol but no target. The pass needs the target and raises an error without it.
  Any untargeted = WithAttrs(build::PrimFunc({k.n}, build::Evaluate(k.n)), {{Any::Str("global_symbol"), Any::Str("main")}});
  EXPECT_EQ(Failure("make_packed_api", {untargeted}), "ValueError: MakePackedAPI requires the target attribute");
}

// The whole host road: split, packed convention, builtin lowering.
TEST(PackedExports, LowerTVMBuiltinAfterThePackedConvention) {
  // Each step takes the output of the one before: the split makes the launch call, the packed step
  // adds the device call, and the lowering then turns that call into stack operations.
  VectorAdd k;
  Any split = Ok("split_host_device", {ModuleOf({{Global("main"), k.Main(true, Target("cuda", "llvm"))}})});
  Any packed = Ok("make_packed_api_module", {split});
  Any out = RunPass("lower_tvm_builtin_pass", {}, packed);
  // The body took its function: no argument slot is left filled.
  EXPECT_EQ(ffi_host::CallGlobal("testhost.LastRunFilledSlots", {}).as_int(), 0);
  auto functions = Functions(out);
  ASSERT_EQ(functions.size(), 2u);
  const std::string body = Repr(At(functions[0].second, "body"));
  // Only the first line of the body is compared, so the stack has to be allocated at the very top,
  // ahead of its uses. The lowered call below covers slots 0 up to 2 for its two arguments, and
  // the allocation holds one slot more, 3.
  EXPECT_EQ(body.substr(0, body.find('\n')), R"(stack_ffi_any = vura.tvm_stack_alloca("tvm_ffi_any", 3))");
  EXPECT_NE(body.find(R"(vura.tvm_call_packed_lowered("__tvm_set_device", stack_ffi_any, 0, 2))"), std::string::npos)
      << body;
  EXPECT_EQ(body.find("device_type\", "), std::string::npos);
  // The kernel is device code and stays as it was.
  EXPECT_TRUE(Same(functions[1].second, Functions(packed)[1].second));
  // The export for one function must give the same result as the pass over the module.
  EXPECT_TRUE(Equal(Ok("lower_tvm_builtin", {Functions(packed)[0].second}), functions[0].second));
}

// The module has a single function, which is then taken as its entry.
TEST(PackedExports, AnnotateEntryFuncMarksTheOnlyFunction) {
  VectorAdd k;
  Any module = ModuleOf({{Global("main"), k.Main(true, Target("cuda", "llvm"))}});
  Any out = RunPass("annotate_entry_func_pass", {}, module);
  EXPECT_TRUE(Attr(Functions(out)[0].second, "vura.is_entry_func").as_bool());
  // Running the pass again on a marked module changes nothing and returns the same object.
  EXPECT_TRUE(Same(RunPass("annotate_entry_func_pass", {}, out), out));
}

TEST(PackedExports, ArgumentsAreCheckedAndPassesNamed) {
  // The function form refuses a module. That is what make_packed_api_module is for, and it appears
  // here with its own argument count.
  const struct {
    const char* name;
    std::vector<Any> args;
    const char* error;
  } cases[] = {
      {"make_packed_api", {ModuleOf({})}, "TypeError: Argument #0: Cannot convert from type `ir.IRModule` to `vura.PrimFunc`"},
      {"make_packed_api_module", {}, "ValueError: Expected 1 arguments, got 0"},
      {"make_packed_api_pass", {Any::Int(1)}, "ValueError: Expected 0 arguments, got 1"},
      {"annotate_entry_func_pass", {Any::Int(1)}, "ValueError: Expected 0 arguments, got 1"},
      {"lower_tvm_builtin", {Any::Int(1)}, "TypeError: Argument #0: Cannot convert from type `int` to `vura.PrimFunc`"},
      {"lower_tvm_builtin_pass", {Any::Int(1)}, "ValueError: Expected 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failure(c.name, c.args), c.error);
  }
  const std::pair<const char*, const char*> names[] = {
      {"make_packed_api_pass", "vura.MakePackedAPI"},
      {"annotate_entry_func_pass", "vura.AnnotateEntryFunc"},
      {"lower_tvm_builtin_pass", "vura.LowerTVMBuiltin"},
  };
  for (const auto& [name, pass_name] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(At(At(Ok(name, {}), "pass_info"), "name").as_str(), pass_name);
    // The level is read from a second pass object, since each call of the export builds a new one.
    EXPECT_EQ(At(At(Ok(name, {}), "pass_info"), "opt_level").as_int(), 0);
  }
}

}  // namespace
}  // namespace host_device_exports_e2e_test
