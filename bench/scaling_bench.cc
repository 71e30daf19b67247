// How each export's time and peak memory grow with its input, family by
// family: every family of inputs is built at sizes that double, up to about
// 1 MB of the host's JSON graph, and called as a host calls it (the library
// loaded with dlopen, each export through its safe-call entry). The front
// end's families go through talvex_analyze_module and talvex_compile_module,
// the passes' through their own exports (unroll_loop, inline_private_functions).
//
// Each call runs in a process of its own (this program started again with
// --child=<family>,<size>,<export>), which builds the input, measures its
// baseline and then the call, and prints:
//   - the input's size as the host writes it (the text of
//     "ffi.ToJSONGraphString") and its distinct nodes;
//   - the baseline: a walk of the same input that visits each distinct node
//     once (reflected fields through their getters, arrays element by
//     element, maps entry by entry; fields flagged 0x8 left out), and the
//     peak resident set of building and walking it;
//   - the call's processor time (the least of a few runs when it is short,
//     after a first call, not timed, whose answer is read) and the process's
//     peak resident set after it;
//   - what the call answered: a module or analysis ("ok"), a refusal (its
//     first line), or, for the passes, "unrolled" or "kept a loop", and
//     "inlined".
// The summary gives per size the call against its baseline and the growth:
// (time / baseline) at this size over the same at the size before, which is
// 1 for a call linear in its input and 2 for one quadratic in it.
//
// The program enforces nothing, but keeps the machine safe: a child is ended
// once its resident set passes 2 GB, or a call passes 60 s of wall-clock
// time, and a family stops growing once a call passes 20 s or 1 GB, or when
// the next size, growing as the last step grew, squared, would pass 60 s or
// 2 GB. Such a stop is printed in the table. --family=<text> runs only the
// families whose name contains <text>; --write=<family>,<size> prints that
// input as the host's JSON graph instead.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "../tests/e2e/frontend_host.h"
#include "../tests/e2e/module_values.h"
#include "../tests/e2e/nest_kernels.h"
#include "../tests/e2e/ordinary_kernels.h"
#include "../tests/e2e/store_kernel.h"
#include "../tests/e2e/tile_kernels.h"
#include "child_runs.h"
#include "peak_memory.h"
#include "talvex_testhost/build.h"

namespace {

using ffi_host::Any;
namespace build = testhost::build;
namespace nest = e2e::nest_kernels;

constexpr long kMemoryCapMb = 2048;
constexpr unsigned kTimeCapSeconds = 60;
constexpr double kStopGrowingMs = 20000;
constexpr double kStopGrowingMb = 1024;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any F32(double v) { return build::FloatImm("float32", v); }

Any Attrs(std::string_view symbol) {
  return build::Node("ir.DictAttrs", {{"dict", build::Map({{Any::Str("global_symbol"), Any::Str(symbol)}})}});
}

// ---- the families' inputs ---------------------------------------------------

// `count` kernels of eight distinct stores each, each its own parameters,
// body and name.
Any SeparateKernels(int64_t count) {
  std::vector<Any> kernels;
  for (int64_t k = 0; k < count; ++k) {
    Any kernel = e2e::DistinctStoresKernel(e2e::kStoresPerLoop);
    build::SetField(kernel, "attrs", Attrs("k" + std::to_string(k)));
    kernels.push_back(kernel);
  }
  return build::Array(std::move(kernels));
}

// `count` kernels that share one kernel's parameters and body of `stores`
// distinct stores (a multiple of eight), each its own name and attributes.
Any KernelsSharingABody(int64_t count, int64_t stores) {
  const Any shared = e2e::DistinctStoresKernel(stores);
  std::vector<Any> params;
  const Any shared_params = build::Field(shared, "params");
  for (int64_t i = 0; i < ffi_host::ArraySize(shared_params.as_obj()); ++i) {
    params.push_back(Any::FromView(ffi_host::ArrayAt(shared_params.as_obj(), i)));
  }
  const Any body = build::Field(shared, "body");
  std::vector<Any> kernels;
  for (int64_t k = 0; k < count; ++k) {
    kernels.push_back(e2e::Kernel(params, body, {{Any::Str("global_symbol"), Any::Str("k" + std::to_string(k))}}));
  }
  return build::Array(std::move(kernels));
}

// `count` kernels that share one parameter list and the body A[0] = A[1] +
// 1 + 2 + ... of `depth` additions, each its own name and attributes: one
// kernel's analysis, and a copy of its plan for each other kernel.
Any KernelsSharingADeepBody(int64_t count, int64_t depth) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any e = build::TensorLoad(a, {I32(1)});
  for (int64_t k = 0; k < depth; ++k) e = build::Binary("prim.Add", e, F32(static_cast<double>(k + 1)));
  const Any body = build::BufferStore(a, e, {I32(0)});
  std::vector<Any> kernels;
  for (int64_t k = 0; k < count; ++k) {
    kernels.push_back(e2e::Kernel({a}, body, {{Any::Str("global_symbol"), Any::Str("k" + std::to_string(k))}}));
  }
  return build::Array(std::move(kernels));
}

Any Statements(int64_t statements) { return build::Array({e2e::DistinctStoresKernel(statements)}); }

// A[0] = A[1] + 1 + 2 + ... nested on the left, `depth` additions.
Any ExpressionDepth(int64_t depth) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any e = build::TensorLoad(a, {I32(1)});
  for (int64_t k = 0; k < depth; ++k) e = build::Binary("prim.Add", e, F32(static_cast<double>(k + 1)));
  return build::Array({build::PrimFunc({a}, build::BufferStore(a, e, {I32(0)}))});
}

Any NestDepth(nest::Shape shape, int64_t depth) {
  return build::Array({nest::NestKernel(shape, nest::Leaf::kStoreNeverSuspends, nest::Arrangement::kNested, depth)});
}

// A[0] = e_depth, where e_0 = A[1] and e_k = e_{k-1} + e_{k-1}.
Any SharedExpression(int64_t depth) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any e = build::TensorLoad(a, {I32(1)});
  for (int64_t k = 0; k < depth; ++k) e = build::Binary("prim.Add", e, e);
  return build::Array({build::PrimFunc({a}, build::BufferStore(a, e, {I32(0)}))});
}

// s_depth, where s_0 = `A[0] = A[1] + 1` and s_k = SeqStmt[s_{k-1}, s_{k-1}].
Any SharedStatement(int64_t depth) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any s = build::BufferStore(a, build::Binary("prim.Add", build::TensorLoad(a, {I32(1)}), F32(1.0)), {I32(0)});
  for (int64_t k = 0; k < depth; ++k) s = build::Seq({s, s});
  return build::Array({build::PrimFunc({a}, s)});
}

// `count` buffer parameters B_i, each stored once: B_i[0] = B_i[1] + i.
Any BufferParameters(int64_t count) {
  std::vector<Any> params, stores;
  for (int64_t i = 0; i < count; ++i) {
    Any b = build::BufferVar("B" + std::to_string(i), "float32", {I32(2)}, "global");
    params.push_back(b);
    stores.push_back(build::BufferStore(
        b, build::Binary("prim.Add", build::TensorLoad(b, {I32(1)}), F32(static_cast<double>(i))), {I32(0)}));
  }
  return build::Array({build::PrimFunc(std::move(params), build::Seq(std::move(stores)))});
}

// A loop marked unrolled of `size` trips around `size` distinct stores
// A[i] = A[i] * k + 1: the unrolled body is size x size stores.
Any UnrolledLoop(int64_t size) {
  Any i = build::Var("i", "int32");
  Any a = build::BufferVar("A", "float32", {I32(size)}, "global");
  std::vector<Any> stores;
  for (int64_t k = 0; k < size; ++k) {
    Any value = build::Binary("prim.Add", build::Binary("prim.Mul", build::TensorLoad(a, {i}), F32(static_cast<double>(k))),
                              F32(1.0));
    stores.push_back(build::BufferStore(a, value, {i}));
  }
  Any loop = e2e::ordinary_kernels::UnrolledFor(i, size, build::Seq(std::move(stores)));
  return build::PrimFunc({a}, loop);
}

// A module of main, which calls the private f_depth(1), and of the private
// f_k(x) = { f_{k-1}(x); f_{k-1}(x + 1) } (f_0(x) = { x + 1 }): inlined in
// full, main holds 2^depth statements.
Any InlinedCallChain(int64_t depth) {
  Any missing = ffi_host::CallGlobal("ir.TypeMissing", {});
  auto global = [&](const std::string& name) {
    return build::Node("ir.GlobalVar", {{"ty", missing}, {"name", Any::Str(name)}});
  };
  auto call = [&](const Any& callee, const Any& arg) {
    return build::Evaluate(build::Node("ir.Call", {{"ty", build::PrimType("int32")},
                                                   {"op", callee},
                                                   {"args", build::Array({arg})},
                                                   {"type_list", build::Array({})}}));
  };
  std::vector<std::pair<Any, Any>> functions;
  Any x = build::Var("x", "int32");
  Any callee = global("f0");
  functions.emplace_back(callee, build::PrimFunc({x}, build::Evaluate(build::Binary("prim.Add", x, I32(1)))));
  for (int64_t k = 1; k <= depth; ++k) {
    Any y = build::Var("x", "int32");
    Any f = global("f" + std::to_string(k));
    functions.emplace_back(f, build::PrimFunc({y}, build::Seq({call(callee, y), call(callee, build::Binary("prim.Add", y, I32(1)))})));
    callee = f;
  }
  Any main = build::PrimFunc({}, call(callee, I32(1)));
  build::SetField(main, "attrs", Attrs("main"));
  functions.emplace_back(global("main"), main);
  return ffi_host::CallGlobal("testhost.IRModule", {build::Map(std::move(functions))});
}

// A loop of `trips` trips marked unrolled around 16 stores O[base + 16 i +
// s] = I[...] * s + 1 over one shared 16-node base, unrolled by this
// library's unroll_loop as a host pipeline runs it before the front end:
// 16 x `trips` stores that share the base.
Any UnrolledByThePass(int64_t trips) {
  const e2e::ordinary_kernels::SharedBase b = e2e::ordinary_kernels::MakeBase(16);
  Any o = build::BufferVar("O", "float32", {I32(1 << 20)}, "global");
  Any in = build::BufferVar("I", "float32", {I32(1 << 20)}, "global");
  Any i = build::Var("i", "int32");
  std::vector<Any> stores;
  for (int64_t k = 0; k < 16; ++k) {
    auto index = [&] {
      return build::Binary("prim.Add", build::Binary("prim.Add", b.base, build::Binary("prim.Mul", i, I32(16))),
                           I32(k));
    };
    Any value = build::Binary("prim.Add",
                              build::Binary("prim.Mul", build::TensorLoad(in, {index()}), F32(static_cast<double>(k))),
                              F32(1.0));
    stores.push_back(build::BufferStore(o, value, {index()}));
  }
  Any loop = e2e::ordinary_kernels::UnrolledFor(i, trips, build::Seq(std::move(stores)));
  Any threads = e2e::tile_kernels::ThreadLaunch(b.tx, 128, {loop});
  Any iter = build::Node("vura.IterVar",
                         {{"var", b.bx}, {"iter_type", Any::Int(1)}, {"thread_tag", Any::Str("blockIdx.x")}});
  Any body = build::Node("vura.AttrStmt",
                         {{"node", iter}, {"attr_key", Any::Str("thread_extent")}, {"value", I32(4)}, {"body", threads}});
  e2e::Outcome unrolled = Frontend().Call("unroll_loop", {build::PrimFunc({o, in}, body)});
  if (unrolled.rc != 0) {
    std::fprintf(stderr, "unroll_loop: %s\n", unrolled.message().c_str());
    std::exit(1);
  }
  return build::Array({unrolled.result});
}

// `count` kernels, kernel i of `parts(i)` and named "<prefix><i>".
template <class Parts>
Any KernelArray(int64_t count, const char* prefix, Parts&& parts) {
  std::vector<Any> kernels;
  for (int64_t k = 0; k < count; ++k) {
    Any kernel = e2e::tile_kernels::KernelOf({parts(k)});
    build::SetField(kernel, "attrs", Attrs(prefix + std::to_string(k)));
    kernels.push_back(kernel);
  }
  return build::Array(std::move(kernels));
}

// `count` kernels of four warp gemms over an `rows` x 8 accumulator.
Any GemmKernelArray(int64_t count, int64_t rows) {
  return KernelArray(count, "gemm", [rows](int64_t) { return e2e::tile_kernels::WarpGemms(rows, 4); });
}

// The variants an autotuner writes of one warp gemm kernel: four gemms over
// an M x 8 accumulator, kernel i of M = 16 << (i % 5), k-step 16 or 8 and
// float16 or bfloat16 inputs in turn.
Any MixedGemmKernels(int64_t count) {
  return KernelArray(count, "gemm", [](int64_t k) {
    return e2e::tile_kernels::WarpGemms(int64_t{16} << (k % 5), 4, (k / 5) % 2 == 0 ? 16 : 8,
                                        (k / 10) % 2 == 0 ? "float16" : "bfloat16");
  });
}

// `count` weight-stationary gemm_async kernels of N x K, kernel i's halves
// from column i % 256 on: an autotuner's variants, each of layouts of its own.
Any WsGemmKernels(int64_t count, int64_t n, int64_t k) {
  return KernelArray(count, "ws", [n, k](int64_t i) { return e2e::tile_kernels::WsGemm(n, k, i % 256); });
}

// `count` block-scaled gemm_async kernels, kernel i's scale factors at
// columns and of buffer widths of their own (distinct for up to 400).
Any BlockScaledKernels(int64_t count) {
  return KernelArray(count, "scaled", [](int64_t i) {
    const int64_t width = 4 + i / 100 % 4;
    return e2e::tile_kernels::BlockScaledGemm(128, {4 * (i % 100), 4 * (i * 37 % 100)}, {width, width});
  });
}

// ---- the families -------------------------------------------------------------

enum class Export { kAnalyze, kCompile, kUnroll, kInline };

const char* NameOf(Export e) {
  switch (e) {
    case Export::kAnalyze: return "analyze";
    case Export::kCompile: return "compile";
    case Export::kUnroll: return "unroll_loop";
    case Export::kInline: return "inline_private";
  }
  return "?";
}

struct Family {
  const char* name;
  const char* unit;  // what the size counts
  std::vector<Export> exports;
  int64_t first;  // the sizes: first, 2 first, ... `steps` of them
  int steps;
  std::function<Any(int64_t)> input;
};

const std::vector<Export> kFrontEnd = {Export::kAnalyze, Export::kCompile};

const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"kernels_separate", "kernels", kFrontEnd, 12, 4, SeparateKernels},
      {"kernels_sharing_a_body", "kernels", kFrontEnd, 288, 4, [](int64_t k) { return KernelsSharingABody(k, 64); }},
      // As many kernels as the shared body has stores.
      {"kernels_sharing_growing_body", "kernels=stores", kFrontEnd, 88, 4,
       [](int64_t k) { return KernelsSharingABody(k, k); }},
      // Past about 140 kernels (1002 expressions and statements each) what
      // sharing adds is refused.
      {"kernels_sharing_a_deep_body", "kernels", kFrontEnd, 1, 9,
       [](int64_t k) { return KernelsSharingADeepBody(k, 1000); }},
      {"statements", "stores", kFrontEnd, 128, 4, Statements},
      // Past about 18,000 levels what the node texts print is refused.
      {"expression_depth", "levels", kFrontEnd, 640, 6, ExpressionDepth},
      {"nest_for", "levels", kFrontEnd, 224, 4, [](int64_t d) { return NestDepth(nest::Shape::kFor, d); }},
      {"nest_while", "levels", kFrontEnd, 272, 4, [](int64_t d) { return NestDepth(nest::Shape::kWhileBreak, d); }},
      {"nest_if", "levels", kFrontEnd, 176, 4, [](int64_t d) { return NestDepth(nest::Shape::kUniformIf, d); }},
      {"sharing_expression", "levels", kFrontEnd, 4, 12, SharedExpression},
      {"sharing_statement", "levels", kFrontEnd, 4, 12, SharedStatement},
      {"buffer_parameters", "buffers", kFrontEnd, 96, 4, BufferParameters},
      {"unroll_trips_x_body", "trips=stores", {Export::kUnroll}, 22, 7, UnrolledLoop},
      {"inlined_call_chain", "levels", {Export::kInline}, 2, 9, InlinedCallChain},
      // Ordinary inputs, each to about 4 MB of JSON: linear work, admitted
      // at every size by allowances that grow with the input.
      {"ordinary_gemm_kernels", "kernels", kFrontEnd, 10, 5, e2e::ordinary_kernels::GemmKernels},
      {"stores_sharing_an_index_of_8", "stores", kFrontEnd, 1664, 4,
       [](int64_t n) { return e2e::ordinary_kernels::SharedIndexStores(n, 8); }},
      {"stores_sharing_an_index_of_16", "stores", kFrontEnd, 1664, 4,
       [](int64_t n) { return e2e::ordinary_kernels::SharedIndexStores(n, 16); }},
      {"stores_sharing_an_index_of_32", "stores", kFrontEnd, 1664, 4,
       [](int64_t n) { return e2e::ordinary_kernels::SharedIndexStores(n, 32); }},
      {"stores_sharing_an_index_of_64", "stores", kFrontEnd, 1664, 4,
       [](int64_t n) { return e2e::ordinary_kernels::SharedIndexStores(n, 64); }},
      {"module_with_a_small_private_helper", "stores", {Export::kInline}, 640, 4,
       [](int64_t n) { return e2e::ordinary_kernels::ModuleWithHelper(1, n, true); }},
      {"unrolled_by_the_pass_then_analysed", "trips", kFrontEnd, 24, 5, UnrolledByThePass},
      // Arrays of one warp gemm kernel (four gemms over a 128 x 8
      // accumulator), as an autotuner writes them: each fragment proof made
      // once in the call, so each further kernel costs its nodes.
      {"gemm_kernel_arrays", "kernels", kFrontEnd, 8, 6, [](int64_t k) { return GemmKernelArray(k, 128); }},
      {"gemm_kernel_arrays_256_rows", "kernels", kFrontEnd, 33, 1, [](int64_t k) { return GemmKernelArray(k, 256); }},
      // One such kernel over an M x 8 accumulator: the proofs cost the same
      // whatever M.
      {"gemm_kernel_rows", "rows", kFrontEnd, 16, 6, [](int64_t m) { return GemmKernelArray(1, m); }},
      {"gemm_kernel_variants", "kernels", kFrontEnd, 20, 4, MixedGemmKernels},
      // Kernels of six tcgen05.ld copies of [128, 434] whose layouts match
      // no fixed pattern, refused after one comparison element by element.
      {"tmem_loads_matching_no_pattern", "kernels", kFrontEnd, 1, 6,
       [](int64_t k) {
         return KernelArray(k, "load", [](int64_t) { return e2e::tile_kernels::TmemLoads({128, 434}, 434, 6); });
       }},
      // Kernels of one such copy each, kernel i of [128, 434 - 4 i] (the
      // same two candidate patterns): each pair refused after the few points
      // that show no pattern matches.
      {"tmem_loads_distinct_no_pattern", "kernels", kFrontEnd, 1, 6,
       [](int64_t k) {
         return KernelArray(k, "load", [](int64_t i) {
           return e2e::tile_kernels::TmemLoads({128, 434 - 4 * i}, 434 - 4 * i);
         });
       }},
      // Weight-stationary gemm_async kernels (C [2, 64, N / 2] and A [2, 64,
      // K] in tensor memory), each of layouts of its own: the halves proved
      // symbolically, whatever N x K.
      {"gemm_async_ws_kernels", "kernels", kFrontEnd, 2, 6, [](int64_t k) { return WsGemmKernels(k, 256, 64); }},
      {"gemm_async_ws_small_kernels", "kernels", kFrontEnd, 8, 6, [](int64_t k) { return WsGemmKernels(k, 16, 16); }},
      {"gemm_async_ws_kernel_n", "N (K = N / 4, at least 16)", kFrontEnd, 16, 5,
       [](int64_t n) { return WsGemmKernels(1, n, std::max<int64_t>(16, n / 4)); }},
      // Block-scaled gemm_async kernels of M = N = K = 128, each of
      // scale-factor layouts of its own.
      {"gemm_async_block_scaled_kernels", "kernels", kFrontEnd, 25, 5, BlockScaledKernels},
  };
  return families;
}

// ---- one call in a process of its own ----------------------------------------

// The least processor time of `work`: run once, and again while the runs
// so far took less than half a second (at most 20 runs).
template <class Work>
double LeastMs(Work&& work) {
  return bench::LeastMs(work, 20, 500);
}

Any Schema() { return e2e::EmptySchema(); }

Any Flags() {
  return build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                     {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                     {Any::Str("analysis_capable"), Any::Bool(false)}});
}

std::string FirstLine(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  if (line.size() > 160) line = line.substr(0, 157) + "...";
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  return line;
}

// What the call answered, in one line.
std::string OutcomeOf(Export which, const e2e::Outcome& out) {
  if (out.rc != 0) return "refused: " + FirstLine(out.kind() + ": " + out.message());
  if (which == Export::kUnroll) {
    return build::KeyOf(build::Field(out.result, "body")) == "vura.For" ? "kept a loop" : "unrolled";
  }
  if (which == Export::kInline) return "inlined";
  Any error = e2e::Entry(out.result, "error");
  if (!error.is_none()) return "refused: " + FirstLine(e2e::Entry(error, "message").as_str());
  Any value = e2e::Entry(out.result, "value");
  if (which == Export::kCompile) {
    Any failure = e2e::Item(value, 4);
    if (!failure.is_none()) return "refused: " + FirstLine(e2e::Entry(failure, "message").as_str());
  }
  const nlohmann::json manifest = nlohmann::json::parse(e2e::Item(value, 0).as_str());
  size_t refused = 0;
  std::string first;
  for (const auto& kernel : manifest["kernels"]) {
    if (kernel["unsupported"].empty()) continue;
    if (refused++ == 0) first = kernel["unsupported"][0].get<std::string>();
  }
  if (refused == 0) return which == Export::kCompile && e2e::Item(value, 3).is_none() ? "no module" : "ok";
  return "refused (" + std::to_string(refused) + " of " + std::to_string(manifest["kernels"].size()) +
         " kernels): " + FirstLine(first);
}

void Say(const char* key, double value) {
  std::printf("%s %.6f\n", key, value);
  std::fflush(stdout);
}

int MeasureInThisProcess(const Family& family, int64_t size, Export which) {
  bench::WatchResidentSet(kMemoryCapMb);
  Frontend();
  const Any input = family.input(size);
  const Any schema = Schema(), flags = Flags();
  Say("json_bytes", static_cast<double>(
                        ffi_host::CallGlobal("ffi.ToJSONGraphString", {input, Any()}).as_str().size()));
  int64_t nodes = 0;
  Say("base_ms", LeastMs([&] { nodes = bench::WalkDistinct(input); }));
  Say("nodes", static_cast<double>(nodes));
  Say("base_kb", static_cast<double>(bench::PeakResidentKb()));
  auto call = [&] {
    alarm(kTimeCapSeconds);
    e2e::Outcome out;
    switch (which) {
      case Export::kAnalyze: out = Frontend().Call("talvex_analyze_module", {input, schema}); break;
      case Export::kCompile: out = Frontend().Call("talvex_compile_module", {input, schema, flags}); break;
      case Export::kUnroll: out = Frontend().Call("unroll_loop", {input}); break;
      case Export::kInline: out = Frontend().Call("inline_private_functions", {input}); break;
    }
    alarm(0);
    return out;
  };
  // What the call answered, read from a call of its own: reading a large
  // manifest takes longer than writing it.
  const std::string outcome = OutcomeOf(which, call());
  const double ms = LeastMs([&] { call(); });
  Say("call_ms", ms);
  Say("peak_kb", static_cast<double>(bench::PeakResidentKb()));
  std::printf("outcome %s\n", outcome.c_str());
  return 0;
}

// ---- the parent ----------------------------------------------------------------

struct Figures {
  int64_t size = 0;
  double json_bytes = -1, nodes = -1, base_ms = -1, base_kb = -1, call_ms = -1, peak_kb = -1;
  std::string outcome;  // or why there is no figure
};

Figures RunChild(const Family& family, int64_t size, Export which) {
  Figures figures;
  figures.size = size;
  const std::string flag =
      std::string("--child=") + family.name + "," + std::to_string(size) + "," + NameOf(which);
  const auto started = std::chrono::steady_clock::now();
  const bench::ChildOutput child = bench::RunSelf("scaling_bench_child", flag);
  if (!child.started) {
    figures.outcome = "no child";
    return figures;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string& text = child.text;
  const int status = child.status;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (key == "outcome") {
      figures.outcome = value;
      continue;
    }
    const double number = std::strtod(value.c_str(), nullptr);
    if (key == "json_bytes") figures.json_bytes = number;
    if (key == "nodes") figures.nodes = number;
    if (key == "base_ms") figures.base_ms = number;
    if (key == "base_kb") figures.base_kb = number;
    if (key == "call_ms") figures.call_ms = number;
    if (key == "peak_kb") figures.peak_kb = number;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    figures.outcome =
        "stopped: a call passed " + std::to_string(kTimeCapSeconds) + " s";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    figures.outcome = "stopped: past " + std::to_string(kMemoryCapMb) + " MB";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.outcome.empty()) {
    figures.outcome = "failed (status " + std::to_string(status) + ")";
  }
  std::fprintf(stderr, "%-28s %-14s %8lld  %6.1f s  %s\n", family.name, NameOf(which), static_cast<long long>(size),
               wall, figures.outcome.c_str());
  return figures;
}

bool Measured(const Figures& f) { return f.call_ms >= 0 && f.base_ms > 0; }

// Why a family stops growing after `last` (and `before`, the size before
// it, when measured); "" to go on.
std::string WhyStop(const Figures& last, const Figures* before) {
  if (!Measured(last)) return "stopped";
  const double cap_ms = kTimeCapSeconds * 1e3;
  const double stop_ms = kStopGrowingMs;
  if (last.call_ms > stop_ms) return "stopped: the call passed " + std::to_string(static_cast<int>(stop_ms / 1e3)) + " s";
  if (last.peak_kb / 1024 > kStopGrowingMb) return "stopped: the call passed 1 GB";
  if (before != nullptr && Measured(*before) && before->call_ms > 1) {
    const double time_step = last.call_ms / before->call_ms;
    if (last.call_ms * time_step * time_step > cap_ms) {
      return "stopped: the next call would pass " + std::to_string(static_cast<int>(cap_ms / 1e3)) + " s";
    }
    const double memory_step = last.peak_kb / before->peak_kb;
    if (last.peak_kb / 1024 * memory_step * memory_step > kMemoryCapMb) {
      return "stopped: the next call would pass 2 GB";
    }
  }
  return "";
}

void PrintTable(const std::vector<std::tuple<const Family*, Export, std::vector<Figures>, std::string>>& rows) {
  std::printf("\n%-28s %-14s %12s %9s %9s %10s %11s %9s %7s %8s %8s %6s  %s\n", "family", "export", "size", "JSON KB",
              "nodes", "base ms", "call ms", "x base", "growth", "base MB", "peak MB", "x base", "outcome");
  for (const auto& [family, which, sizes, stop] : rows) {
    const Figures* before = nullptr;
    for (const Figures& f : sizes) {
      std::printf("%-28s %-14s %12lld", family->name, NameOf(which), static_cast<long long>(f.size));
      if (f.json_bytes >= 0) {
        std::printf(" %9.1f %9.0f", f.json_bytes / 1024, f.nodes);
      } else {
        std::printf(" %9s %9s", "-", "-");
      }
      if (Measured(f)) {
        const double times = f.call_ms / f.base_ms;
        std::printf(" %10.3f %11.1f %9.1f", f.base_ms, f.call_ms, times);
        if (before != nullptr && Measured(*before)) {
          std::printf(" %7.2f", times / (before->call_ms / before->base_ms));
        } else {
          std::printf(" %7s", "-");
        }
        std::printf(" %8.0f %8.0f %6.2f", f.base_kb / 1024, f.peak_kb / 1024, f.peak_kb / f.base_kb);
      } else {
        std::printf(" %10s %11s %9s %7s %8s %8s %6s", "-", "-", "-", "-", "-", "-", "-");
      }
      std::printf("  %s\n", f.outcome.c_str());
      before = &f;
    }
    if (!stop.empty()) std::printf("%-28s %-14s %12s  %s\n", family->name, NameOf(which), "", stop.c_str());
  }
}

// --child=<family>,<size>,<export>
bool ParseChildFlag(const char* arg, const Family*& family, int64_t& size, Export& which) {
  char name[64] = {}, export_name[32] = {};
  long long parsed = 0;
  if (std::sscanf(arg, "--child=%63[a-z_0-9],%lld,%31[a-z_]", name, &parsed, export_name) != 3) return false;
  size = parsed;
  family = nullptr;
  for (const Family& f : Families()) {
    if (std::string_view(f.name) == name) family = &f;
  }
  for (Export e : {Export::kAnalyze, Export::kCompile, Export::kUnroll, Export::kInline}) {
    if (std::string_view(NameOf(e)) == export_name) which = e;
  }
  return family != nullptr;
}

}  // namespace

// --write=<family>,<size>: the family's input at that size as the host's
// JSON graph on standard output (for talvexc and callgrind).
int WriteInput(const char* arg) {
  char name[64] = {};
  long long size = 0;
  if (std::sscanf(arg, "--write=%63[a-z_0-9],%lld", name, &size) != 2) return 1;
  for (const Family& f : Families()) {
    if (std::string_view(f.name) != name) continue;
    Frontend();
    const std::string text(ffi_host::CallGlobal("ffi.ToJSONGraphString", {f.input(size), Any()}).as_str());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "no family %s\n", name);
  return 1;
}

int main(int argc, char** argv) {
  const Family* family = nullptr;
  int64_t size = 0;
  Export which = Export::kAnalyze;
  if (argc == 2 && ParseChildFlag(argv[1], family, size, which)) return MeasureInThisProcess(*family, size, which);
  if (argc == 2 && std::strncmp(argv[1], "--write=", 8) == 0) return WriteInput(argv[1]);
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--family=", 9) == 0) {
      only = argv[i] + 9;
    } else {
      std::fprintf(stderr, "usage: %s [--family=<text>] | --write=<family>,<size>\n", argv[0]);
      return 1;
    }
  }
  std::vector<std::tuple<const Family*, Export, std::vector<Figures>, std::string>> rows;
  for (const Family& f : Families()) {
    if (!only.empty() && std::string_view(f.name).find(only) == std::string_view::npos) continue;
    for (Export e : f.exports) {
      std::vector<Figures> sizes;
      std::string stop;
      for (int step = 0; step < f.steps; ++step) {
        sizes.push_back(RunChild(f, f.first << step, e));
        if (step + 1 == f.steps) break;
        stop = WhyStop(sizes.back(), sizes.size() > 1 ? &sizes[sizes.size() - 2] : nullptr);
        if (!stop.empty()) {
          stop += " before " + std::to_string(f.first << (step + 1)) + " " + f.unit;
          break;
        }
      }
      rows.emplace_back(&f, e, std::move(sizes), std::move(stop));
    }
  }
  PrintTable(rows);
  return 0;
}
