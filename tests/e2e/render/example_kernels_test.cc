// The example kernels of examples/: each file is the JSON graph of a
// builder below (TALVEX_UPDATE_EXAMPLES=1 rewrites the files from them),
// and each compiles, through the exports as a host calls them, into a
// module that parses as Rust and is the same bytes on every run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"
#include "talvexc_runner.h"

namespace example_kernels_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

Any I32(int64_t value) { return build::IntImm("int32", value); }
Any Void() { return build::PrimType("void"); }

// The body under a launch of `threads` threads along threadIdx.x, which it
// reads as `tid`.
Any Launch(Any tid, int64_t threads, Any body) {
  Any iter = build::Node("vura.IterVar", {{"var", tid}, {"iter_type", Any::Int(1)}, {"thread_tag", Any::Str("threadIdx.x")}});
  return build::Node("vura.AttrStmt",
                     {{"node", iter}, {"attr_key", Any::Str("thread_extent")}, {"value", I32(threads)}, {"body", body}});
}

Any Loop(Any var, int64_t extent, Any body) {
  return build::Node("vura.For", {{"loop_var", var},
                                  {"min", I32(0)},
                                  {"extent", I32(extent)},
                                  {"kind", Any::Int(0)},
                                  {"body", body},
                                  {"annotations", build::Map({})}});
}

Any Trap(Any condition) {
  return build::Evaluate(build::Call("vura.cuda.trap_when_assert_failed", {condition}, Void()));
}

// Two warps; each lane walks up to `n` steps, leaving the loop at the first
// step its index reaches `limit`, and traps when `ok` is false on a lane
// that took the branch.
Any BranchLoopKernel() {
  Any n = build::Var("n", "int32"), limit = build::Var("limit", "int32"), ok = build::Var("ok", "bool");
  Any tid = build::Var("threadIdx.x", "int32"), i = build::Var("i", "int32"), step = build::Var("step", "int32");
  Any body = build::Seq({
      Loop(i, 16, build::Seq({
                      build::Bind(step, build::Binary("prim.Add", tid, i)),
                      build::Node("vura.IfThenElse", {{"condition", build::Binary("prim.GE", step, limit)},
                                                      {"then_branch", build::Node("vura.Break", {})}}),
                      build::Node("vura.IfThenElse", {{"condition", build::Binary("prim.LT", i, n)},
                                                      {"then_branch", Trap(ok)},
                                                      {"else_branch", build::Node("vura.Break", {})}}),
                  })),
  });
  return e2e::Kernel({n, limit, ok}, Launch(tid, 64, body), {{Any::Str("global_symbol"), Any::Str("branch_loop")}});
}

Any Call(std::string_view op, std::vector<Any> args) { return build::Evaluate(build::Call(op, std::move(args), Void())); }

// Four warps; lane i computes C[i] = A[i] * alpha + B[i] for i < n over
// float32 buffers of the runtime length n.
Any ElementwiseKernel() {
  Any n = build::Var("n", "int32"), alpha = build::Var("alpha", "float32");
  Any a = build::BufferVar("A", "float32", {n}, "global");
  Any b = build::BufferVar("B", "float32", {n}, "global");
  Any c = build::BufferVar("C", "float32", {n}, "global");
  Any tid = build::Var("threadIdx.x", "int32");
  Any value = build::Binary("prim.Add", build::Binary("prim.Mul", build::TensorLoad(a, {tid}), alpha),
                            build::TensorLoad(b, {tid}));
  Any body = build::Node("vura.IfThenElse", {{"condition", build::Binary("prim.LT", tid, n)},
                                             {"then_branch", build::BufferStore(c, value, {tid})}});
  return e2e::Kernel({n, alpha, a, b, c}, Launch(tid, 128, body), {{Any::Str("global_symbol"), Any::Str("axpy")}});
}

// Two warps sum 64 floats: each lane copies one into shared memory, then
// six halving steps, each ended by a CTA barrier, fold the upper half onto
// the lower; lane 0 writes the total.
Any SharedReductionKernel() {
  Any a = build::BufferVar("A", "float32", {I32(64)}, "global");
  Any out = build::BufferVar("Out", "float32", {I32(1)}, "global");
  Any partial = build::BufferVar("partial", "float32", {I32(64)}, "shared");
  Any tid = build::Var("threadIdx.x", "int32"), k = build::Var("k", "int32"), stride = build::Var("stride", "int32");
  Any fold = build::BufferStore(
      partial,
      build::Binary("prim.Add", build::TensorLoad(partial, {tid}),
                    build::TensorLoad(partial, {build::Binary("prim.Add", tid, stride)})),
      {tid});
  Any body = build::Seq({
      build::Node("vura.AllocBuffer", {{"buffer", partial}, {"annotations", build::Map({})}}),
      build::BufferStore(partial, build::TensorLoad(a, {tid}), {tid}),
      Call("vura.cuda.cta_sync", {}),
      Loop(k, 6, build::Seq({
                     build::Bind(stride, build::Binary("prim.RShift", I32(32), k)),
                     build::Node("vura.IfThenElse",
                                 {{"condition", build::Binary("prim.LT", tid, stride)}, {"then_branch", fold}}),
                     Call("vura.cuda.cta_sync", {}),
                 })),
      build::Node("vura.IfThenElse", {{"condition", build::Binary("prim.EQ", tid, I32(0))},
                                      {"then_branch", build::BufferStore(out, build::TensorLoad(partial, {I32(0)}),
                                                                         {I32(0)})}}),
  });
  return e2e::Kernel({a, out}, Launch(tid, 64, body), {{Any::Str("global_symbol"), Any::Str("shared_sum")}});
}

struct Example {
  std::string file;
  std::function<Any()> make;
};

const std::vector<Example>& Examples() {
  static const std::vector<Example> examples = {
      {"axpy_kernel.json", ElementwiseKernel},
      {"shared_sum_kernel.json", SharedReductionKernel},
      {"branch_loop_kernel.json", BranchLoopKernel},
  };
  return examples;
}

std::string Path(const std::string& file) { return std::string(TALVEX_EXAMPLES_DIR) + "/" + file; }

TEST(ExampleKernels, FilesAreTheirBuilders) {
  e2e::FrontendWithTestHost();
  const bool update = std::getenv("TALVEX_UPDATE_EXAMPLES") != nullptr;
  for (const Example& example : Examples()) {
    SCOPED_TRACE(example.file);
    std::string text(ffi_host::CallGlobal("ffi.ToJSONGraphString", {example.make(), Any()}).as_str());
    if (update) std::ofstream(Path(example.file), std::ios::binary) << text << "\n";
    EXPECT_EQ(e2e::ReadFile(Path(example.file)), text + "\n");
  }
}

// The generated source of the one kernel of `file`.
std::string Compile(const std::string& file, bool analysis_capable) {
  Any kernel = ffi_host::CallGlobal("ffi.FromJSONGraphString", {Any::Str(e2e::ReadFile(Path(file)))});
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"),
                           e2e::FrontendWithTestHost().Call("talvex_split_thresholds", {}).result},
                          {Any::Str("analysis_capable"), Any::Bool(analysis_capable)}});
  e2e::Outcome out = e2e::FrontendWithTestHost().Call("talvex_compile_module",
                                                      {build::Array({kernel}), e2e::EmptySchema(), flags});
  EXPECT_EQ(out.rc, 0) << out.message();
  Any value = e2e::Entry(out.result, "value");
  if (e2e::Item(value, 3).is_none()) {
    ADD_FAILURE() << "not rendered: " << e2e::Item(value, 0).as_str();
    return "";
  }
  return std::string(e2e::Item(value, 3).as_str());
}

TEST(ExampleKernels, CompileToTheSameParsableRust) {
  // The barrier kernel is stored as written, without a builder.
  std::vector<std::string> files = {"ptx_barrier_kernel.json"};
  for (const Example& example : Examples()) files.push_back(example.file);
  for (const std::string& file : files) {
    for (bool analysis : {false, true}) {
      SCOPED_TRACE(file + (analysis ? " analysis" : " numeric"));
      std::string first = Compile(file, analysis);
      EXPECT_EQ(Compile(file, analysis), first);
      if (e2e::HaveRustfmt()) {
        std::optional<std::string> errors = e2e::RustParseErrors(first);
        EXPECT_FALSE(errors.has_value()) << *errors;
      }
    }
  }
}

}  // namespace
}  // namespace example_kernels_test
