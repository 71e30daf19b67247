// Kernel launch lowering, the last step of the host/device split: launch
// parameters and extents read from kernel bodies, calls rewritten by the
// caller's and the callee's targets, launched kernels finalized, and the
// errors of each step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ffi/function.h"
#include "host_device_fixtures.h"
#include "passes/host_device/split_host_device.h"

namespace host_device_test {
namespace kernel_launch_test {
namespace {

namespace hd = passes::host_device;

// A module of `main` (target "cuda" with an "llvm" host) calling `kernel`
// (under "k") with `args`.
struct Launch {
  // Both the call built in Module and the module entry of the kernel use this variable. Tests that
  // write callers of their own pass it on as l.k, so that their calls find the kernel; a call
  // through a global variable the module does not hold is an error, as the last test here checks.
  ir::GlobalVar k = Global("k");
  // The one parameter of main. Launch arguments and extents built from it show that an expression
  // has been moved into the caller, where the kernel's own parameters are not defined.
  ir::Var m = Var("m");

  // Lists main before the kernel, so the caller is met first in module order. An empty call_type
  // types the call as void, the usual form of a kernel call. The kernel gets no global symbol
  // here, which lets tests see the pass fill in "k" from the global variable's name.
  ir::IRModule Module(PrimFunc kernel, std::vector<Expr> args, std::string_view call_type = "",
                      Any main_target = Target("cuda", "llvm")) const {
    PrimFunc main = With(Func({m}, Eval(CallOf(k, std::move(args), call_type))),
                         {{"target", main_target}, {"global_symbol", Any("main")}});
    return ModuleOf({{Global("main"), main}, {k, std::move(kernel)}});
  }
  static PrimFunc Kernel(std::vector<ir::Var> params, Stmt body, AttrList attrs = {},
                         std::string_view target = "cuda") {
    // The list is taken by value, so adding the target leaves the caller's table entry as it was.
    // A case passes its target through the last parameter and not through attrs.
    attrs.emplace_back("target", Target(target));
    return With(Func(std::move(params), std::move(body)), attrs);
  }
};

// For its scope, the host's "prim._OpMul" folds two integer literals, as a
// host that folds constants does (the test host's builds the node).
class FoldingMultiply {
 public:
  // The registered function is fetched before it is replaced, and the lambda keeps a reference to
  // it. Looking it up by name inside the lambda would find the lambda itself and recurse without
  // end.
  FoldingMultiply() {
    tvm_ffi::Function original = tvm_ffi::Function::get_global_required(kName);
    auto folding = tvm_ffi::Function::from_callable([original](std::span<const tvm_ffi::AnyView> args) {
      auto a = tvm_ffi::try_convert<ir::IntImm>(args[0]), b = tvm_ffi::try_convert<ir::IntImm>(args[1]);
      // One operand that is no literal is enough to hand the call to the original, which builds
      // the multiply node as usual.
      if (!a || !b) return original.call(args);
      // The product takes the wider operand's type: int64 when either one has 64 bits, otherwise
      // int32. So int32 0 times int32 4 gives an int32 literal 0.
      tvm_ffi::DataType wider = std::max(tvm_ffi::AnyView((*a)->ty).as<ir::PrimType>()->dtype.bits(),
                                         tvm_ffi::AnyView((*b)->ty).as<ir::PrimType>()->dtype.bits()) == 64
                                    ? tvm_ffi::DataType::parse("int64")
                                    : tvm_ffi::DataType::parse("int32");
      return Any(ir::IntImm::from_dtype(wider, (*a)->value_i64() * (*b)->value_i64()));
    });
    TVMFFIByteArray name{kName, std::strlen(kName)};
    // The last argument allows an existing registration to be overridden; without it, setting a
    // name that is already taken fails.
    TVMFFIFunctionSetGlobal(&name, folding.get(), 1);
  }
  // Not copyable, because the registration is global: destroying a copy would put the host's
  // function back while the first object is still in its scope.
  FoldingMultiply(const FoldingMultiply&) = delete;
  FoldingMultiply& operator=(const FoldingMultiply&) = delete;
  // The registry outlives the test, so the host's own multiply has to return here. Otherwise later
  // tests in the process would see folded literals where they expect printed products such as 5 *
  // 2.
  ~FoldingMultiply() { tvm_test::ReinstallHostFunction(kName); }

 private:
  static constexpr const char* kName = "prim._OpMul";
};

// Prints the body of main, which is the launch or call alone when that is its one statement.
// Printing compares structure and names at once, so a kernel variable left in an extent would show
// in the text.
std::string HostBody(const ir::IRModule& module) { return Repr(At(FunctionNamed(module, "main"), "body")); }

TEST(KernelLaunch, ExtentsAreWrittenInTheCallersValues) {
  Launch l;
  // The variable named again carries a second blockIdx.x extent of 7, which must not reach the
  // launch.
  ir::Var n = Var("n"), x = Var("x"), y = Var("y"), bx = Var("bx"), tx = Var("tx"), again = Var("again");
  // The first extent of a tag wins; extents read Bind values through
  // earlier Binds.
  Stmt body = Seq({Bind(x, Mul(n, Int(2))), Bind(y, Add(x, Int(1))),
                   ThreadExtent(bx, "blockIdx.x", y,
                                ThreadExtent(tx, "threadIdx.x", 32,
                                             ThreadExtent(again, "blockIdx.x", 7, Eval(Int(0)))))});
  // The call passes m + 1 for n. Substituting it through the Binds gives x = (m + 1) * 2 and then
  // y = ((m + 1) * 2) + 1, which is the blockIdx.x extent.
  ir::IRModule out = hd::split_host_device_module(l.Module(Launch::Kernel({n}, body), {Add(l.m, Int(1))}));
  // The kernel's own arguments come first, then one extent for each distinct tag in the order the
  // nest meets them, here y and then 32.
  EXPECT_EQ(HostBody(out), R"(vura.call_ffi_kernel("k", m + 1, ((m + 1) * 2) + 1, 32))");
  // The tag list has the same order as the extents at the end of the launch, so an entry here
  // tells which launch value it belongs to. The symbol "k" comes from the global variable, as the
  // kernel brought none.
  EXPECT_EQ(AttrsOf(FunctionNamed(out, "k")),
            "target=cuda\nvura.is_global_func=true\ncalling_conv=2\n"
            "vura.kernel_launch_params=[\"blockIdx.x\", \"threadIdx.x\"]\nglobal_symbol=\"k\"\n");
}

TEST(KernelLaunch, ALaterBindOfAVariableReplacesTheEarlierOne) {
  // Not in SSA form, so run without the conversion that the split makes.
  Launch l;
  ir::Var x = Var("x"), bx = Var("bx"), tx = Var("tx");
  // Each extent must be resolved at the point where the walk reaches it. The first sees x as 3 and
  // the second sees x as 5; collecting all Binds before reading extents would give 5 for both.
  Stmt body = Seq({Bind(x, Int(3)), ThreadExtent(bx, "blockIdx.x", x, Eval(Int(0))), Bind(x, Int(5)),
                   ThreadExtent(tx, "threadIdx.x", Mul(x, Int(2)), Eval(Int(0)))});
  // Calls the launch step directly. The product stays 5 * 2 because the test host's multiply does
  // not fold literals.
  ir::IRModule out = hd::lower_device_kernel_launches(l.Module(Launch::Kernel({}, body), {}));
  EXPECT_EQ(HostBody(out), R"(vura.call_ffi_kernel("k", 3, 5 * 2))");
}

TEST(KernelLaunch, DynamicSharedMemoryIsTheLastLaunchArgument) {
  Launch l;
  ir::Var n = Var("n"), tx = Var("tx");
  // An extent of 0 marks a placeholder: its size is not in the shape and has to come from a
  // vura.dyn_smem_bytes attribute around it.
  vura::BufferVar placeholder = FloatBuffer("S", {Int(0)}, "shared.dyn");
  // Has its size in the shape. The byte count starts at 1, is multiplied by each extent and then
  // by the 4 bytes of a float32, which gives ((1 * n) * 4) * 4, with the caller's m put in for n.
  vura::BufferVar sized = FloatBuffer("S", {n, Int(4)}, "shared.dyn");
  const struct {
    const char* name;
    Stmt body;
    const char* launch;
  } cases[] = {
      {"a declared size", ThreadExtent(tx, "threadIdx.x", 32,
                                       Attr(Int(0), "vura.dyn_smem_bytes", Int(512),
                                            Seq({Alloc(placeholder), Eval(Int(1))}))),
       R"(vura.call_ffi_kernel("k", m, 32, 512))"},
      {"the allocation's size", ThreadExtent(tx, "threadIdx.x", 32, Seq({Alloc(sized), Eval(Int(1))})),
       R"(vura.call_ffi_kernel("k", m, 32, ((1 * m) * 4) * 4))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IRModule out = hd::split_host_device_module(l.Module(Launch::Kernel({n}, c.body), {l.m}));
    EXPECT_EQ(HostBody(out), c.launch);
    Any kernel = FunctionNamed(out, "k");
    // The shared-memory entry closes the tag list just as the byte count closes the launch
    // arguments. The kernel does not gain a parameter for it in its thread tags.
    EXPECT_EQ(Repr(AttrOf(kernel, "vura.kernel_launch_params")),
              R"(["threadIdx.x", "vura.use_dyn_shared_memory"])");
    // The declaration leaves the kernel body.
    EXPECT_EQ(Repr(At(kernel, "body.body")), "alloc_buffer(S)\nT.evaluate(1)");
  }
}

TEST(KernelLaunch, RequestedOptionsFollowTheThreadTags) {
  Launch l;
  ir::Var tx = Var("tx");
  // A single thread axis, so that everything after the first entry of the expected lists comes
  // from the kernel's attributes.
  Stmt body = ThreadExtent(tx, "threadIdx.x", 64, Eval(Int(0)));
  const struct {
    const char* name;
    // Attributes the kernel carries before lowering. A requested vura.kernel_launch_params list is
    // an input here and is replaced by the full list that starts with the thread tags.
    AttrList attrs;
    const char* params;
  } cases[] = {
      {"cooperative", {{"vura.kernel_launch_params", Any(tvm_ffi::Array::from(std::vector<Any>{Any("vura.use_cooperative_launch")}))}},
       R"(["threadIdx.x", "vura.use_cooperative_launch"])"},
      {"both, in their own order, up to a value that is no string",
       {{"vura.kernel_launch_params",
         Any(tvm_ffi::Array::from(std::vector<Any>{Any("vura.use_cooperative_launch"),
                                                   Any("vura.use_programtic_dependent_launch"), Any(int64_t{1}),
                                                   Any("vura.use_dyn_shared_memory")}))}},
       R"(["threadIdx.x", "vura.use_programtic_dependent_launch", "vura.use_cooperative_launch"])"},
      {"a required block size of 1", {{"vura.required_block_size", Any(int64_t{1})}},
       R"(["threadIdx.x", "vura.use_required_block_dimension"])"},
      {"a required block size of true", {{"vura.required_block_size", Any(true)}},
       R"(["threadIdx.x", "vura.use_required_block_dimension"])"},
      {"a required block size of 2", {{"vura.required_block_size", Any(int64_t{2})}}, R"(["threadIdx.x"])"},
  };
  // The second case asks for cooperative before dependent launch and gets them the other way
  // round, so the output order is fixed by the pass. Reading stops at the integer 1, which is why
  // the shared-memory option after it is missing. A required block size adds its option for 1 and
  // true, but not for 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IRModule out = hd::split_host_device_module(l.Module(Launch::Kernel({}, body, c.attrs), {}));
    EXPECT_EQ(Repr(AttrOf(FunctionNamed(out, "k"), "vura.kernel_launch_params")), c.params);
    // The options take no launch argument.
    EXPECT_EQ(HostBody(out), R"(vura.call_ffi_kernel("k", 64))");
  }
}

TEST(KernelLaunch, TheCallersAndTheCalleesTargetsDecideTheCall) {
  Launch l;
  // A body without thread extents gives launches with no extents and an empty parameter list,
  // which leaves the choice of call form as the only difference between cases.
  Stmt body = Eval(Int(0));
  const struct {
    const char* name;
    // The target of main. Its host, its equality with the callee's target and its device type pick
    // one of three forms: a launch, a plain call or an external call.
    Any caller;
    const char* callee;
    const char* call;
    // Shows what the call form costs the callee. A plain call adds nothing, an external one adds
    // the global flag and a symbol, and a launch also adds a calling convention and the launch
    // parameters.
    const char* callee_attrs;
  } cases[] = {
      {"a caller with a host launches", Target("cuda", "llvm"), "cuda", R"(vura.call_ffi_kernel("k"))",
       "target=cuda\nvura.is_global_func=true\ncalling_conv=2\nvura.kernel_launch_params=[]\nglobal_symbol=\"k\"\n"},
      {"the same target stays a call", Target("cuda"), "cuda", "@k()", "target=cuda\n"},
      {"another target of the same device type calls out", Target("cuda -arch=sm_90"), "cuda",
       R"(vura.call_extern("k"))", "target=cuda\nvura.is_global_func=true\nglobal_symbol=\"k\"\n"},
      {"another device type launches", Target("rocm"), "cuda", R"(vura.call_ffi_kernel("k"))",
       "target=cuda\nvura.is_global_func=true\ncalling_conv=2\nvura.kernel_launch_params=[]\nglobal_symbol=\"k\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IRModule out =
        hd::split_host_device_module(l.Module(Launch::Kernel({}, body, {}, c.callee), {}, "", c.caller));
    // For a "cuda" kernel, a "cuda" caller without a host keeps @k(), "cuda -arch=sm_90" is a
    // different target of the same device type and gives call_extern, and "rocm" is another device
    // type and gives a launch.
    EXPECT_EQ(HostBody(out), c.call);
    EXPECT_EQ(AttrsOf(FunctionNamed(out, "k")), c.callee_attrs);
  }

  // An external callee keeps its own symbol.
  ir::IRModule named = hd::split_host_device_module(
      l.Module(Launch::Kernel({}, body, {{"global_symbol", Any("kern")}}), {}, "", Target("cuda -arch=sm_90")));
  // The call must use the kernel's "kern" and not the variable's "k", since the symbol is the name
  // the callee is exported under.
  EXPECT_EQ(HostBody(named), R"(vura.call_extern("kern"))");

  // Launched from one function and called out from another: refused.
  PrimFunc host = With(Func({}, Eval(CallOf(l.k, {}))), {{"target", Target("cuda", "llvm")}});
  // On its own, each of these two callers is valid. The conflict appears when their uses of k are
  // put together, since launched and externally called functions are finalized differently.
  PrimFunc device = With(Func({}, Eval(CallOf(l.k, {}))), {{"target", Target("cuda -arch=sm_90")}});
  EXPECT_EQ(ErrorOf([&] {
              hd::split_host_device_module(ModuleOf(
                  {{Global("host"), host}, {Global("device"), device}, {l.k, Launch::Kernel({}, body)}}));
            }),
            "ValueError: one function cannot be both a device kernel launch and call_extern target");
}

TEST(KernelLaunch, LaunchedKernelsReturnNothing) {
  Launch l;
  // Builds a return of an int32 literal, so the value checked by the pass can be 0 in the accepted
  // cases and 1 in the refused one.
  auto ret = [](int64_t value) { return ir::make_node<vura::Return>(ir::OptionalRef<ir::Span>(), Int(value)); };
  ir::Var tx = Var("tx");
  Stmt body = ThreadExtent(tx, "threadIdx.x", 32, Seq({Eval(Int(1)), ret(0)}));
  for (const auto& [target, kernel_body] : {
           std::pair("cuda", "T.evaluate(1)\nreturn 0"),  // CUDA keeps its returns
           std::pair("rocm", "T.evaluate(1)"),
       }) {
    SCOPED_TRACE(target);
    PrimFunc kernel = Launch::Kernel({}, body, {}, target);
    // Rebuilds the kernel with an int32 return type. The check on the empty tuple below then shows
    // a type the pass has replaced, not one the kernel began with.
    kernel = PrimFunc::from_complete_fields(kernel->span, kernel->ty, kernel->attrs, kernel->params,
                                            ir::PrimType::new_("int32"), kernel->body);
    ir::IRModule out = hd::split_host_device_module(l.Module(kernel, {}, "", Target(target, "llvm")));
    Any launched = FunctionNamed(out, "k");
    // The thread extent is the outer body, so body.body is what it encloses. For rocm the return
    // is dropped from the sequence, leaving the one statement before it.
    EXPECT_EQ(Repr(At(launched, "body.body")), kernel_body);
    EXPECT_EQ(Repr(At(launched, "return_type")), "ir.TupleType(span=None, fields=[])");
  }
  // This kernel uses the default "cuda" target, where returns stay in the body. The value is
  // checked all the same, so 1 is refused there too.
  Stmt bad = ThreadExtent(tx, "threadIdx.x", 32, ret(1));
  EXPECT_EQ(ErrorOf([&] { hd::split_host_device_module(l.Module(Launch::Kernel({}, bad), {})); }),
            "ValueError: device kernel may only return 0");
}

TEST(KernelLaunch, TheLaunchIsTypedAsTheCallWasOrAsInt32) {
  Launch l;
  PrimFunc kernel = Launch::Kernel({}, Eval(Int(0)));
  // The empty name stands for a call of void type, which has no value type to keep, so the launch
  // falls back to int32. An int64 call keeps its type.
  for (const auto& [call_type, launch_type] : {std::pair("", "int32"), std::pair("int64", "int64")}) {
    SCOPED_TRACE(call_type);
    ir::IRModule out = hd::split_host_device_module(l.Module(kernel, {}, call_type));
    EXPECT_EQ(Repr(At(FunctionNamed(out, "main"), "body.value.ty")), launch_type);
  }
  // A call typed as the empty tuple launches as int32 too.
  Expr tuple_call = ir::Call::with_metadata(ir::TupleType::empty(), l.k, {}, tvm_ffi::ObjectRef(), {}, std::nullopt);
  PrimFunc main = With(Func({}, Eval(tuple_call)), {{"target", Target("cuda", "llvm")}});
  ir::IRModule out = hd::split_host_device_module(ModuleOf({{Global("main"), main}, {l.k, kernel}}));
  EXPECT_EQ(Repr(At(FunctionNamed(out, "main"), "body.value.ty")), "int32");
  // Any other type is refused.
  Expr string_call = ir::Call::with_metadata(tvm_test::Node("ir.StringType", {}).as<ir::Type>(), l.k, {}, tvm_ffi::ObjectRef(), {}, std::nullopt);
  PrimFunc strange = With(Func({}, Eval(string_call)), {{"target", Target("cuda", "llvm")}});
  // The error comes from converting the call's type to a primitive type; the empty tuple is
  // handled apart and does not reach that conversion.
  EXPECT_EQ(ErrorOf([&] { hd::split_host_device_module(ModuleOf({{Global("main"), strange}, {l.k, kernel}})); }),
            "TypeError: Cannot convert from type `ir.StringType` to `ir.PrimType`");
}

TEST(KernelLaunch, AModuleWithoutCallsComesBackUnchanged) {
  PrimFunc a = With(Func({}, Eval(Int(1))), {{"target", Target("cuda", "llvm")}});
  PrimFunc b = With(Func({}, Eval(Int(2))), {{"target", Target("cuda")}});
  ir::IRModule out = hd::split_host_device_module(ModuleOf({{Global("a"), a}, {Global("b"), b}}));
  // Not even a global symbol is added. Differing targets in one module do nothing on their own; it
  // takes a call between functions to change them.
  EXPECT_TRUE(Same(FunctionNamed(out, "a"), a));
  EXPECT_TRUE(Same(FunctionNamed(out, "b"), b));
}

TEST(KernelLaunch, KernelsItCannotLaunch) {
  Launch l;
  ir::Var tx = Var("tx"), n = Var("n");
  auto smem = [](const vura::BufferVar& buffer) { return Alloc(buffer); };
  // Three bad or partial allocations: no dimensions at all, a placeholder of extent 0, and a real
  // size for the case that allocates twice.
  vura::BufferVar scalar = FloatBuffer("S", {}, "shared.dyn");
  vura::BufferVar empty = FloatBuffer("S", {Int(0)}, "shared.dyn");
  vura::BufferVar other = FloatBuffer("T", {Int(4)}, "shared.dyn");
  // A thread axis is known by its tag, so one with an empty tag gives no name to list among the
  // launch parameters.
  Any untagged = ThreadIterVar(tx, 4, "");
  const struct {
    const char* name;
    Stmt body;
    AttrList attrs;
    const char* error;
  } cases[] = {
      {"two declared sizes",
       Attr(Int(0), "vura.dyn_smem_bytes", Int(4), Attr(Int(0), "vura.dyn_smem_bytes", Int(8), Eval(Int(0)))), {},
       "ValueError: only one vura.dyn_smem_bytes declaration is allowed per kernel"},
      {"a declared size that is no literal", Attr(Int(0), "vura.dyn_smem_bytes", n, Eval(Int(0))), {},
       "ValueError: vura.dyn_smem_bytes must be an IntImm"},
      {"an untagged thread axis", Attr(untagged, "thread_extent", Int(4), Eval(Int(0))), {},
       "ValueError: thread_extent IterVar must have a thread tag"},
      {"a thread axis that is no variable", Attr(Int(3), "thread_extent", Int(4), Eval(Int(0))), {},
       "TypeError: Cannot convert from type `ir.IntImm` to `ir.Var`"},
      {"two allocations", Seq({smem(other), smem(other)}), {},
       "ValueError: only one dynamic shared-memory allocation is allowed"},
      {"an allocation without a shape", smem(scalar), {},
       "ValueError: dynamic shared-memory allocation needs a shape"},
      {"a placeholder before its size",
       Seq({smem(empty), Attr(Int(0), "vura.dyn_smem_bytes", Int(8), Eval(Int(0)))}), {},
       "ValueError: a placeholder shared.dyn allocation requires vura.dyn_smem_bytes"},
      {"a block size that is no integer", Eval(Int(0)), {{"vura.required_block_size", Any("one")}},
       "TypeError: Cannot convert from type `ffi.String` to `int`"},
      {"a symbol that is no string", Eval(Int(0)), {{"global_symbol", Any(int64_t{1})}},
       "TypeError: Cannot convert from type `int` to `ffi.String`"},
  };
  // The size product is 1 * 0 * 4. The test host would build a multiply node for it, which is no
  // literal; with folding it becomes 0 and is recognised as a placeholder. The declaration in that
  // case comes after the allocation, too late to supply the size.
  FoldingMultiply folding;  // a zero-sized allocation is a literal 0
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { hd::split_host_device_module(l.Module(Launch::Kernel({}, c.body, c.attrs), {})); }),
              c.error);
  }

  // Calls that do not fit their kernel.
  EXPECT_EQ(ErrorOf([&] { hd::split_host_device_module(l.Module(Launch::Kernel({n}, Eval(Int(0))), {})); }),
            "ValueError: kernel call argument count does not match its PrimFunc");
  // The global variable exists, but no function is stored under it, so there is no target or body
  // to read the launch from.
  PrimFunc lonely = With(Func({}, Eval(CallOf(Global("missing"), {}))), {{"target", Target("cuda", "llvm")}});
  EXPECT_EQ(ErrorOf([&] { hd::split_host_device_module(ModuleOf({{Global("main"), lonely}})); }),
            "ValueError: global call target is absent from the module");
}

}  // namespace
}  // namespace kernel_launch_test
}  // namespace host_device_test
