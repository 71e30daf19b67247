// The host/device split: region marking, extraction into kernels (names,
// parameters, declarations, attributes, error codes, launch bounds), the
// SSA conversion of the result and the pass object as a host runs it.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "host_device_fixtures.h"
#include "passes/host_device/split_host_device.h"
#include "tvm/vura/buffer_var.h"

namespace host_device_test {
namespace split_host_device_test {
namespace {

namespace hd = passes::host_device;

ir::IRModule Split(const ir::IRModule& module) { return hd::split_host_device_module(module); }

// main(A, B, n) { B[bx * 32 + tx] = A[bx * 32 + tx] + n } on a grid of 4
// blocks of 32 threads.
struct VectorAdd {
  // The length matches the grid: the last thread writes at 3 * 32 + 31 = 127, the last of the 128
  // elements.
  vura::BufferVar a = Buffer("A", {Int(128)});
  vura::BufferVar b = Buffer("B", {Int(128)});
  // The variables belong to the struct, so each nest built from one instance defines the same bx
  // and tx. Tests with two nests rely on this to give the SSA conversion something to rename.
  ir::Var n = Var("n"), bx = Var("bx"), tx = Var("tx");

  Stmt Nest() const {
    Expr index = Add(Mul(bx, Int(32)), tx);
    return ThreadExtent(bx, "blockIdx.x", 4,
                        ThreadExtent(tx, "threadIdx.x", 32, Store(b, Add(Load(a, {index}), n), {index})));
  }
  // The target is a parameter because the split reads it twice over: its device half goes to the
  // kernel, its host half decides whether thread nests are marked at all.
  PrimFunc Main(Stmt body, Any target = Target("cuda", "llvm")) const {
    return With(Func({a, b, n}, body), {{"target", target}, {"global_symbol", Any("main")}});
  }
};

TEST(SplitHostDevice, CutsTheThreadNestOutIntoALaunchedKernel) {
  VectorAdd k;
  ir::IRModule out = Split(ModuleOf({{Global("main"), k.Main(k.Nest())}}));
  auto functions = NamedFunctions(out);
  // Kernels are added behind the functions already there, so the host stays at index 0 and its
  // kernel comes at 1.
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0].first, "main");
  EXPECT_EQ(functions[1].first, "main_kernel");
  const Any& host = functions[0].second;
  const Any& kernel = functions[1].second;

  // The launch call lists the kernel's name, then the arguments in the order of the kernel's
  // parameters, then one extent for each launch axis. The extents 4 and 32 have to line up with
  // the tags in launch_info, which is checked below.
  EXPECT_EQ(Repr(host), R"(def prim_func(A: Buffer((128), int32, "global"), B: Buffer((128), int32, "global"), n: int32):
  vura.call_ffi_kernel("main_kernel", A_data, B_data, n, 4, 32))");
  EXPECT_EQ(AttrsOf(host), "target=cuda/llvm\nglobal_symbol=\"main\"\n");
  // The buffers' data as the host gives it, and the launch typed int32.
  EXPECT_TRUE(Same(At(host, "body.value.args.1"), vura::buffer::data(k.a)));
  EXPECT_TRUE(Same(At(host, "body.value.args.2"), vura::buffer::data(k.b)));
  EXPECT_EQ(Repr(At(host, "body.value.ty")), "int32");
  EXPECT_EQ(Repr(At(host, "body.value.attrs.launch_info")), R"(["blockIdx.x", "threadIdx.x"])");

  // A kernel receives bare pointers, so the buffers have to be declared in its body before the
  // nest uses them. The declarations come in a different order from the parameters, B before A,
  // which does no harm as each names its own pointer.
  EXPECT_EQ(Repr(kernel), R"(def prim_func(A_ptr: ir.PointerType(span=None, element_type=int32, storage_scope="global"), B_ptr: ir.PointerType(span=None, element_type=int32, storage_scope="global"), n: int32):
  decl_buffer(B, B_ptr)
  decl_buffer(A, A_ptr)
  with attr(vura.IterVar(dom=range(0, 4), var=bx, iter_type=1, thread_tag="blockIdx.x", span=None), "thread_extent", 4):
    with attr(vura.IterVar(dom=range(0, 32), var=tx, iter_type=1, thread_tag="threadIdx.x", span=None), "thread_extent", 32):
      B[(bx * 32) + tx] = A[(bx * 32) + tx] + n)");
  // The kernel's target is the device half only. Its calling_conv of 2 is also what makes the
  // packed API pass leave it alone, because that pass skips functions with a non-zero convention.
  EXPECT_EQ(AttrsOf(kernel),
            "target=cuda\nvura.noalias=true\nvura.is_global_func=true\ncalling_conv=2\n"
            "vura.kernel_launch_params=[\"blockIdx.x\", \"threadIdx.x\"]\n"
            "global_symbol=\"main_kernel\"\n");
  // The kernel declares buffers of its own, of the host buffers' types.
  EXPECT_FALSE(Same(At(kernel, "body.stmts.0.buffer"), k.b));
  EXPECT_TRUE(Same(At(kernel, "body.stmts.0.buffer.ty"), k.b->ty));
}

TEST(SplitHostDevice, KernelNamesComeFromTheSymbolAndAreNewInTheModule) {
  VectorAdd k;
  // Two sibling nests make two kernels; "main_kernel" is taken already.
  PrimFunc taken = With(Func({}, Eval(Int(0))), {{"target", Target("llvm")}});
  // The evaluation between the nests stays on the host and keeps the two regions apart, so the
  // host body must show launch, evaluation, launch in that order.
  PrimFunc main = k.Main(Seq({k.Nest(), Eval(Int(7)), k.Nest()}));
  ir::IRModule out = Split(ModuleOf({{Global("main_kernel"), taken}, {Global("main"), main}}));
  std::vector<std::string> names;
  for (const auto& [name, func] : NamedFunctions(out)) names.push_back(name);
  // The suffix starts at 1 for the first nest because the plain name is taken, and the second nest
  // must in turn avoid the name just given out.
  EXPECT_EQ(names, (std::vector<std::string>{"main_kernel", "main", "main_kernel_1", "main_kernel_2"}));
  EXPECT_EQ(Repr(At(FunctionNamed(out, "main"), "body")),
            R"(vura.call_ffi_kernel("main_kernel_1", A_data, B_data, n, 4, 32)
T.evaluate(7)
vura.call_ffi_kernel("main_kernel_2", A_data, B_data, n, 4, 32))");

  // Without "global_symbol" the prefix is the function's own name.
  PrimFunc unnamed = With(Func({k.a, k.b, k.n}, k.Nest()), {{"target", Target("cuda", "llvm")}});
  std::vector<std::string> unnamed_names;
  for (const auto& [name, func] : NamedFunctions(Split(ModuleOf({{Global("f"), unnamed}})))) {
    unnamed_names.push_back(name);
  }
  EXPECT_EQ(unnamed_names, (std::vector<std::string>{"f", "f_kernel"}));
}

TEST(SplitHostDevice, TheModuleIsConvertedToSsaForm) {
  // Both nests define the same thread variables; after the split each
  // kernel defines its own.
  VectorAdd k;
  ir::IRModule out = Split(ModuleOf({{Global("main"), k.Main(Seq({k.Nest(), k.Nest()}))}}));
  auto thread_var = [&](std::string_view kernel) {
    // Statements 0 and 1 are the buffer declarations, so index 2 is the outer thread nest, whose
    // node holds the thread variable.
    return At(FunctionNamed(out, kernel), "body.stmts.2.node.var");
  };
  Any first = thread_var("main_kernel"), second = thread_var("main_kernel_1");
  // Only identity tells the two apart. Both keep the printed name "bx", as the next lines show, so
  // comparing text would miss a shared variable.
  EXPECT_FALSE(first.object() == second.object());
  EXPECT_EQ(Repr(first), "bx");
  EXPECT_EQ(Repr(second), "bx");
}

TEST(SplitHostDevice, RegionsStartAtTheOutermostDeviceAttribute) {
  VectorAdd k;
  // A "device_scope" holds the thread nest: one region, not wrapped twice.
  Stmt scoped = Attr(Any(), "device_scope", Int(0), k.Nest());
  ir::IRModule out = Split(ModuleOf({{Global("main"), k.Main(scoped)}}));
  ASSERT_EQ(NamedFunctions(out).size(), 2u);
  // The device scope moves into the kernel together with the nest it holds. If the nest were
  // marked again inside it, a third function would appear in the module.
  EXPECT_EQ(Repr(At(FunctionNamed(out, "main_kernel"), "body.stmts.2")), Repr(scoped));

  // A target without a host marks nothing: the function comes back as it was.
  PrimFunc device_only = k.Main(k.Nest(), Target("cuda"));
  ir::IRModule same = Split(ModuleOf({{Global("main"), device_only}}));
  ASSERT_EQ(NamedFunctions(same).size(), 1u);
  EXPECT_TRUE(Same(FunctionNamed(same, "main"), device_only));

  // An explicit "target" region is split all the same, and a region inside
  // it stays in its kernel.
  Stmt inner = Attr(Target("cuda"), "target", Int(0), Eval(Int(3)));
  Stmt region = Attr(Target("cuda"), "target", Int(0), Seq({k.Nest(), inner}));
  ir::IRModule explicit_out = Split(ModuleOf({{Global("main"), k.Main(region, Target("cuda"))}}));
  ASSERT_EQ(NamedFunctions(explicit_out).size(), 2u);
  // The region has the same target as the function around it, and the call stays a direct call of
  // the kernel, with no launch and no extents.
  EXPECT_EQ(Repr(At(FunctionNamed(explicit_out, "main"), "body")),
            R"(@main_kernel(A_data, B_data, n))");
}

TEST(SplitHostDevice, ParametersArePointersThenScalarsEachByName) {
  // Names compare as bytes: "B" before "a", "m" before "n".
  vura::BufferVar lower = Buffer("a", {Int(4)}), upper = Buffer("B", {Int(4)});
  // The scalars are declared and passed as n, m, against their alphabetical order, so that a sort
  // by name can be told from the order of the parameters or of first use.
  ir::Var n = Var("n"), m = Var("m"), tx = Var("tx");
  // A plain pointer variable, not a buffer. It is sorted among the pointers by its own name and
  // gets no "_ptr" suffix.
  ir::Var pointer = ir::Var::with_optional_type_and_span(
      "p", ir::PointerType::new_(ir::PrimType::new_("int32"), "global"), std::nullopt);
  // The first uses run a, n, m, B, p, which is exactly the order expected for "trn". On cuda the
  // same set gives the pointers by name and then the scalars by name. 'B' is 66 and 'a' is 97 in
  // ASCII, so the upper-case name leads.
  Stmt body = ThreadExtent(tx, "threadIdx.x", 4,
                           Seq({Store(lower, Add(n, m), {tx}), Store(upper, Load(lower, {tx}), {tx}),
                                Eval(pointer)}));
  for (const auto& [kind, params] : {
           std::tuple("cuda", "B_ptr, a_ptr, p, m, n"),
           std::tuple("trn", "a_ptr, n, m, B_ptr, p"),  // the host's order of first use
       }) {
    SCOPED_TRACE(kind);
    PrimFunc main = With(Func({lower, upper, n, m, pointer}, body),
                         {{"target", Target(kind, "llvm")}, {"global_symbol", Any("main")}});
    auto kernel = FunctionNamed(Split(ModuleOf({{Global("main"), main}})), "main_kernel").as<PrimFunc>();
    std::string names;
    for (int64_t i = 0; i < kernel->params.size(); ++i) {
      names += (i > 0 ? ", " : "") + kernel->params[i]->name.str();
    }
    EXPECT_EQ(names, params);
  }
}

TEST(SplitHostDevice, KernelsOfCpuLikeDevicesReturnAnErrorCode) {
  VectorAdd k;
  for (const char* kind : {"llvm", "ext_dev", "hexagon"}) {
    SCOPED_TRACE(kind);
    ir::IRModule out = Split(ModuleOf({{Global("main"), k.Main(k.Nest(), Target(kind, "llvm"))}}));
    // The launch result is bound to a variable and asserted to be 0, so a failing kernel stops the
    // host function. The kernel body below has three statements: two declarations and the nest.
    EXPECT_EQ(Repr(At(FunctionNamed(out, "main"), "body")),
              R"(kernel_error_code = vura.call_ffi_kernel("main_kernel", A_data, B_data, n, 4, 32)
assert kernel_error_code == 0, "RuntimeError", ["Error executing compute kernel"])");
    // Off CUDA the launch lowering drops the kernel's return of 0 again.
    EXPECT_EQ(At(FunctionNamed(out, "main_kernel"), "body.stmts").as<tvm_ffi::Array>().size(), 3);
  }
}

TEST(SplitHostDevice, KernelsInheritTheLaunchAttributesOfTheirFunction) {
  VectorAdd k;
  // Two of these attributes reach the kernel and "other" does not, which shows that the pass
  // copies a chosen set and not whatever it finds.
  PrimFunc main = With(k.Main(k.Nest()), {{"num_inputs", Any(int64_t{2})},
                                          {"s_tir", Any(true)},
                                          {"other", Any(int64_t{5})}});
  Any kernel = FunctionNamed(Split(ModuleOf({{Global("main"), main}})), "main_kernel");
  EXPECT_EQ(AttrsOf(kernel),
            "target=cuda\nvura.noalias=true\ns_tir=true\nnum_inputs=2\nvura.is_global_func=true\n"
            "calling_conv=2\nvura.kernel_launch_params=[\"blockIdx.x\", \"threadIdx.x\"]\n"
            "global_symbol=\"main_kernel\"\n");
}

// The kernel attributes a region's launch-bound attributes give, or the
// error they raise.
std::string LaunchBoundsOf(const std::vector<std::pair<std::string, Expr>>& bounds,
                           std::string_view kind = "cuda") {
  VectorAdd k;
  // The bounds sit inside the region, around its inner nest.
  Stmt inner = At(Any(k.Nest()), "body").as<Stmt>();
  // Wraps from the last bound to the first, so the first one listed ends up outermost and the pass
  // meets them in the order in which the case lists them.
  for (auto it = bounds.rbegin(); it != bounds.rend(); ++it) inner = Attr(Int(0), it->first, it->second, inner);
  // Rebuilds the outer thread extent with the bounds below it. Once the pass has removed them, the
  // kernel's nest must print just like an untouched one.
  Stmt body = Attr(At(Any(k.Nest()), "node"), "thread_extent", Int(4), inner);
  std::string attrs;
  std::string error = ErrorOf([&] {
    Any kernel = FunctionNamed(Split(ModuleOf({{Global("main"), k.Main(body, Target(kind, "llvm"))}})),
                               "main_kernel");
    // Collects the attributes in the order the kernel stores them, not the order of the case. That
    // is why the cluster bound is listed first in the input of "both CUDA bounds" but comes second
    // in its result.
    for (const auto& [key, value] : kernel.as<PrimFunc>()->attrs->dict.items()) {
      std::string name = key.as<tvm_ffi::String>().str();
      if (name.find("launch_bounds") != std::string::npos || name == "vura.max_registers" ||
          name == "vura.required_block_size") {
        // Each entry ends in a space, which the expected strings repeat.
        attrs += name + "=" + std::to_string(value.as<int64_t>()) + " ";
      }
    }
    // The attributes leave the kernel body in every case.
    EXPECT_EQ(Repr(At(kernel, "body.stmts.2")), Repr(k.Nest()));
  });
  return error.empty() ? attrs : error;
}

TEST(SplitHostDevice, LaunchBoundsBecomeCudaKernelAttributes) {
  const std::string min_sm = "vura.launch_bounds_min_blocks_per_sm";
  const std::string max_cluster = "vura.launch_bounds_max_blocks_per_cluster";
  const std::string registers = "vura.max_registers";
  const std::string block = "vura.required_block_size";
  // The cases cover the rules for single values first: an integer literal, at least 1, exactly 1
  // for the block size, and no second value that differs. The rules for combinations follow: a
  // cluster bound needs the bound per SM, and a register limit goes with neither a CUDA bound nor
  // a block size.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Expr>> bounds;
    std::string expected;
  } cases[] = {
      {"both CUDA bounds", {{max_cluster, Int(2)}, {min_sm, Int(1)}},
       "vura.launch_bounds_min_blocks_per_sm=1 vura.launch_bounds_max_blocks_per_cluster=2 "},
      {"the same value twice", {{registers, Int(64)}, {registers, Int(64)}}, "vura.max_registers=64 "},
      {"a required block size of 1", {{block, Int(1)}}, "vura.required_block_size=1 "},
      {"not a literal", {{min_sm, Var("v")}}, "ValueError: launch bound expects an integer value"},
      {"below 1", {{min_sm, Int(0)}}, "ValueError: invalid launch-bound value"},
      {"a block size of 2", {{block, Int(2)}}, "ValueError: invalid launch-bound value"},
      {"two values", {{min_sm, Int(1)}, {min_sm, Int(2)}}, "ValueError: conflicting launch-bound values"},
      {"a cluster bound alone", {{max_cluster, Int(2)}},
       "ValueError: vura.launch_bounds_max_blocks_per_cluster requires vura.launch_bounds_min_blocks_per_sm"},
      {"registers with a CUDA bound", {{registers, Int(64)}, {min_sm, Int(1)}},
       "ValueError: vura.max_registers cannot be combined with CUDA launch bounds"},
      {"registers with a block size", {{registers, Int(64)}, {block, Int(1)}},
       "ValueError: vura.required_block_size cannot be combined with maximum registers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LaunchBoundsOf(c.bounds), c.expected);
  }
  // Other targets check the bounds and drop them.
  EXPECT_EQ(LaunchBoundsOf({{registers, Int(64)}}, "rocm"), "");
  // A block size of 3 still fails on a target that would drop it, so the value is checked before
  // the device is considered.
  EXPECT_EQ(LaunchBoundsOf({{block, Int(3)}}, "rocm"), "ValueError: invalid launch-bound value");
}

TEST(SplitHostDevice, FunctionsItCannotSplit) {
  VectorAdd k;
  PrimFunc no_target = With(Func({k.a, k.b, k.n}, k.Nest()), {{"global_symbol", Any("main")}});
  // A symbol of the wrong type raises a conversion error. It does not fall back to the function's
  // name in the module, as a missing symbol does.
  PrimFunc bad_symbol = With(k.Main(k.Nest()), {{"global_symbol", Any(int64_t{3})}});
  PrimFunc bad_target = With(k.Main(k.Nest()), {{"target", Any("cuda")}});
  PrimFunc no_body = WithoutBody(k.Main(k.Nest()));
  const struct {
    const char* name;
    PrimFunc func;
    const char* error;
  } cases[] = {
      {"no target", no_target, "ValueError: SplitHostDevice requires the target attribute"},
      {"a symbol that is no string", bad_symbol, "TypeError: Cannot convert from type `int` to `ffi.String`"},
      {"a target that is no target", bad_target,
       "TypeError: Cannot convert from type `ffi.String` to `target.Target`"},
      {"no body", no_body, "RuntimeError: PrimFunc has no body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Split(ModuleOf({{Global("main"), c.func}})); }), c.error);
  }
}

TEST(SplitHostDevice, ThePassObjectSplitsAModule) {
  VectorAdd k;
  ir::IRModule module = ModuleOf({{Global("main"), k.Main(k.Nest())}});
  Any pass = Any(hd::split_host_device_pass());
  EXPECT_EQ(At(pass, "pass_info.name").as<tvm_ffi::String>().str(), "vura.SplitHostDevice");
  Any out = RunPass(pass.as<tvm::transform::Pass>(), Any(module));
  // Each run creates its own kernel and variables, so the two results can only be compared by
  // structure, not by identity.
  EXPECT_TRUE(tvm_test::StructurallyEqual(out, Any(Split(module))));
}

}  // namespace
}  // namespace split_host_device_test
}  // namespace host_device_test
