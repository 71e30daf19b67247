/*
 * Builds kernels, singly, in arrays or in a module, whose size is set by counts of stores, loops,
 * nodes or levels. A typical builder makes variables and buffers, appends statements to a body,
 * launches it over threads or over blocks and threads, and names the function. What sets the
 * builders apart is how much their expressions share: some reuse one node in many places, others
 * build equal nodes anew, so a kernel of few objects can stand for a very large expanded tree.
 * ForCuda adds a target to the attributes of a finished kernel.
 */
#include "ordinary_kernels.h"

#include <string>
#include <utility>
#include <vector>

#include "module_values.h"
#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace e2e::ordinary_kernels {

namespace build = testhost::build;
namespace tk = e2e::tile_kernels;

namespace {

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any F32(double v) { return build::FloatImm("float32", v); }
Any Add(Any a, Any b) { return build::Binary("prim.Add", std::move(a), std::move(b)); }
Any Mul(Any a, Any b) { return build::Binary("prim.Mul", std::move(a), std::move(b)); }

Any Attrs(std::string_view symbol) {
  return build::Node("ir.DictAttrs", {{"dict", build::Map({{Any::Str("global_symbol"), Any::Str(symbol)}})}});
}

// `body` run by 128 threads of `blocks` blocks: bx along blockIdx.x, tx
// along threadIdx.x.
Any Launch(const Any& bx, const Any& tx, std::vector<Any> body) {
  // The thread launch is the inner of the two. With 4 blocks of 128 threads, bx * 128 + tx covers
  // 0 to 511.
  Any threads = tk::ThreadLaunch(tx, 128, std::move(body));
  Any iter = build::Node("vura.IterVar",
                         {{"var", bx}, {"iter_type", Any::Int(1)}, {"thread_tag", Any::Str("blockIdx.x")}});
  return build::Node("vura.AttrStmt",
                     {{"node", iter}, {"attr_key", Any::Str("thread_extent")}, {"value", I32(4)}, {"body", threads}});
}

Any NamedKernel(std::vector<Any> params, Any body, const std::string& name) {
  return Kernel(std::move(params), std::move(body), {{Any::Str("global_symbol"), Any::Str(name)}});
}

}  // namespace

Any UnrolledFor(const Any& var, int64_t extent, Any body) {
  return build::Node("vura.For", {{"loop_var", var},
                                  {"min", I32(0)},
                                  {"extent", I32(extent)},
                                  {"kind", Any::Int(3)},
                                  {"body", std::move(body)},
                                  {"annotations", build::Map({})}});
}

// The result holds `kernels` + 1 functions, as the helper is in the map whether or not it is
// called. With `called`, kernel k0 alone calls it, through the same helper_var that is its key in
// the map, so that call and definition refer to one global variable.
Any ModuleWithHelper(int64_t kernels, int64_t stores, bool called) {
  Any missing = ffi_host::CallGlobal("ir.TypeMissing", {});
  auto global = [&](const std::string& name) {
    return build::Node("ir.GlobalVar", {{"ty", missing}, {"name", Any::Str(name)}});
  };
  Any x = build::Var("x", "int32");
  Any helper_var = global("helper");
  std::vector<std::pair<Any, Any>> functions;
  functions.emplace_back(helper_var, build::PrimFunc({x}, build::Evaluate(Add(x, I32(1)))));
  for (int64_t k = 0; k < kernels; ++k) {
    // Indices reach tx + s = 127 + stores - 1, which stays below this extent.
    Any o = build::BufferVar("O", "float32", {I32(stores + 128)}, "global");
    Any in = build::BufferVar("I", "float32", {I32(stores + 128)}, "global");
    Any tx = build::Var("threadIdx.x", "int32");
    std::vector<Any> body;
    body.reserve(static_cast<size_t>(stores) + 1);
    for (int64_t s = 0; s < stores; ++s) {
      body.push_back(build::BufferStore(o, Add(build::TensorLoad(in, {Add(tx, I32(s))}), F32(1.0)), {Add(tx, I32(s))}));
    }
    if (k == 0 && called) {
      body.push_back(build::Evaluate(build::Node("ir.Call", {{"ty", build::PrimType("int32")},
                                                            {"op", helper_var},
                                                            {"args", build::Array({tx})},
                                                            {"type_list", build::Array({})}})));
    }
    Any kernel = build::PrimFunc({o, in}, tk::ThreadLaunch(tx, 128, std::move(body)));
    const std::string name = "k" + std::to_string(k);
    build::SetField(kernel, "attrs", Attrs(name));
    functions.emplace_back(global(name), kernel);
  }
  return ffi_host::CallGlobal("testhost.IRModule", {build::Map(std::move(functions))});
}

namespace {

// The fragment layouts of one m16n8 instruction tile (tile_kernels'
// WarpGemms at M = 16).
Any AccumulatorTile(const std::string& name) {
  // Each triple is extent, stride and axis. The extents multiply to 128 = 16 * 8 elements:
  // "laneid" spans 8 * 4 = 32 lanes, and "m" leaves 4 elements in each.
  return tk::Buf(name, "float32", {16, 8}, "local",
                 tk::Layout({{1, 4, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
}
Any ATile(const std::string& name) {
  // Extents multiply to 256 = 16 * 16, spread over 32 lanes with 8 elements in each.
  return tk::Buf(name, "float16", {16, 16}, "local",
                 tk::Layout({{1, 8, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {2, 4, "m"}, {4, 1, "laneid"}, {2, 1, "m"}}));
}
Any BTile(const std::string& name) {
  return tk::Buf(name, "float16", {16, 8}, "local",
                 tk::Layout({{2, 2, "m"}, {4, 1, "laneid"}, {2, 1, "m"}, {8, 4, "laneid"}}));
}

}  // namespace

// Covers a 64 by 64 product with 32 accumulator tiles, 16 tiles of A and 32 of B, which makes 80
// local buffers however few multiplies are asked for. D_m_n gathers A_m_k * B_k_n over k.
Any UnrolledWarpTiles(int64_t kernels, int64_t multiplies) {
  std::vector<Any> items;
  for (int64_t kernel = 0; kernel < kernels; ++kernel) {
    tk::KernelParts parts;
    std::vector<Any> d, a, b;
    for (int m = 0; m < 4; ++m) {
      for (int n = 0; n < 8; ++n) d.push_back(AccumulatorTile("D_" + std::to_string(m) + "_" + std::to_string(n)));
      for (int k = 0; k < 4; ++k) a.push_back(ATile("A_" + std::to_string(m) + "_" + std::to_string(k)));
    }
    for (int k = 0; k < 4; ++k) {
      for (int n = 0; n < 8; ++n) b.push_back(BTile("B_" + std::to_string(k) + "_" + std::to_string(n)));
    }
    for (const auto* group : {&d, &a, &b}) parts.locals.insert(parts.locals.end(), group->begin(), group->end());
    for (int k = 0; k < 4; ++k) {
      for (int m = 0; m < 4; ++m) {
        for (int n = 0; n < 8; ++n) {
          // Ends the growth at `multiplies`; the loops offer 4 * 4 * 8 = 128 at most. At 40, k = 0
          // gives 32 and k = 1 adds the 8 of m = 0.
          if (static_cast<int64_t>(parts.body.size()) == multiplies) continue;
          // Passed as both the first and the fourth region, so a multiply reads and writes the
          // same tile.
          const Any& acc = d[static_cast<size_t>(m * 8 + n)];
          parts.body.push_back(tk::TileCall(
              "gemm", {tk::Region(acc, {16, 8}), tk::Region(a[static_cast<size_t>(m * 4 + k)], {16, 16}),
                       tk::Region(b[static_cast<size_t>(k * 8 + n)], {16, 8}), tk::Region(acc, {16, 8}),
                       Any::Bool(false), Any::Bool(false), Any::Float(1.0), Any::Float(1.0)}));
        }
      }
    }
    Any func = tk::KernelOf({parts});
    build::SetField(func, "attrs", Attrs("tile" + std::to_string(kernel)));
    items.push_back(func);
  }
  return build::Array(std::move(items));
}

namespace {

template <class Parts>
Any KernelsOf(int64_t kernels, const char* prefix, Parts&& parts) {
  std::vector<Any> items;
  for (int64_t k = 0; k < kernels; ++k) {
    // parts() runs once per kernel, so that one call's result is not shared by them all.
    Any func = tk::KernelOf({parts()});
    build::SetField(func, "attrs", Attrs(prefix + std::to_string(k)));
    items.push_back(func);
  }
  return build::Array(std::move(items));
}

}  // namespace

Any GemmKernels(int64_t kernels) {
  return KernelsOf(kernels, "gemm", [] { return tk::WarpGemms(64, 4); });
}

Any WaitKernels(int64_t kernels) {
  return KernelsOf(kernels, "wait", [] { return tk::CandidateIndexedWaits(1024); });
}

// `nodes` counts operations, not variables and literals: the multiplication and first addition
// make 2, and the loop adds the rest. At 5 the base is bx * 128 + tx + 1 + 2 + 3. Below 2 the
// first two operations are still there.
SharedBase MakeBase(int64_t nodes) {
  SharedBase made{build::Var("blockIdx.x", "int32"), build::Var("threadIdx.x", "int32"), Any()};
  made.base = Add(Mul(made.bx, I32(128)), made.tx);
  for (int64_t k = 1; k + 2 <= nodes; ++k) made.base = Add(made.base, I32(k));
  return made;
}

namespace {

Any SharedBaseKernel(int64_t stores, int64_t base_nodes, const std::string& name) {
  // One base object sits under all 2 * `stores` index additions, which are themselves built anew
  // for each load and store.
  const SharedBase b = MakeBase(base_nodes);
  // The base is at most 511 plus 1 + ... + (base_nodes - 2). With 16 nodes that is 511 + 105 =
  // 616, inside the 1024 spare elements; up to 33 nodes fit.
  Any o = build::BufferVar("O", "float32", {I32(stores + 1024)}, "global");
  Any in = build::BufferVar("I", "float32", {I32(stores + 1024)}, "global");
  std::vector<Any> body;
  body.reserve(static_cast<size_t>(stores));
  for (int64_t k = 0; k < stores; ++k) {
    Any value = Add(Mul(build::TensorLoad(in, {Add(b.base, I32(k))}), F32(3.0)), F32(1.0));
    body.push_back(build::BufferStore(o, value, {Add(b.base, I32(k))}));
  }
  return NamedKernel({o, in}, Launch(b.bx, b.tx, std::move(body)), name);
}

}  // namespace

Any SharedBaseStores(int64_t stores, int64_t base_nodes) {
  return build::Array({SharedBaseKernel(stores, base_nodes, "elementwise")});
}

Any SharedBaseKernels(int64_t kernels, int64_t stores, int64_t base_nodes) {
  std::vector<Any> items;
  for (int64_t k = 0; k < kernels; ++k) items.push_back(SharedBaseKernel(stores, base_nodes, "e" + std::to_string(k)));
  return build::Array(std::move(items));
}

Any SharedIndexStores(int64_t stores, int64_t index_nodes) {
  const SharedBase b = MakeBase(index_nodes);
  Any o = build::BufferVar("O", "float32", {I32(stores)}, "global");
  Any in = build::BufferVar("I", "float32", {I32(4096)}, "global");
  std::vector<Any> body;
  for (int64_t k = 0; k < stores; ++k) {
    // The base itself is the load index, with no addition on top, while the load around it is new
    // for each store.
    body.push_back(build::BufferStore(o, Add(build::TensorLoad(in, {b.base}), F32(static_cast<double>(k))), {I32(k)}));
  }
  return build::Array({NamedKernel({o, in}, Launch(b.bx, b.tx, std::move(body)), "shared_index")});
}

Any RepeatedStore(int64_t count) {
  Any tx = build::Var("threadIdx.x", "int32");
  Any o = build::BufferVar("O", "float32", {I32(128)}, "global");
  Any store = build::BufferStore(o, Add(build::TensorLoad(o, {tx}), F32(1.0)), {tx});
  // The list holds the one store `count` times, not `count` equal stores.
  std::vector<Any> body(static_cast<size_t>(count), store);
  return build::Array({NamedKernel({o}, tk::ThreadLaunch(tx, 128, {build::Seq(std::move(body))}), "repeated")});
}

Any UnrolledNests(int64_t nests, int64_t stores, int64_t base_nodes, int64_t trips) {
  const SharedBase b = MakeBase(base_nodes);
  Any o = build::BufferVar("O", "float32", {I32(1 << 20)}, "global");
  Any in = build::BufferVar("I", "float32", {I32(1 << 20)}, "global");
  std::vector<Any> body;
  for (int64_t nest = 0; nest < nests; ++nest) {
    Any i = build::Var("i", "int32"), j = build::Var("j", "int32"), l = build::Var("l", "int32");
    // Distinct for each (i, j, l) while trips is at most 16, and then at most 15 * 256 + 15 * 16 +
    // 15 = 4095. The s * 4096 in the index therefore keeps a nest's stores apart for a given base.
    Any offset = Add(Add(Mul(i, I32(256)), Mul(j, I32(16))), l);
    std::vector<Any> inner;
    for (int64_t s = 0; s < stores; ++s) {
      // Called twice per store, so load and store have equal but separate index trees above the
      // shared base and offset.
      auto index = [&] { return Add(Add(b.base, offset), I32(s * 4096 + nest)); };
      Any value = Add(Mul(build::TensorLoad(in, {index()}), F32(static_cast<double>(s))), F32(1.0));
      inner.push_back(build::BufferStore(o, value, {index()}));
    }
    // Unrolling all three loops turns one store into trips * trips * trips: 64 at 4 trips.
    body.push_back(UnrolledFor(i, trips, UnrolledFor(j, trips, UnrolledFor(l, trips, build::Seq(std::move(inner))))));
  }
  return NamedKernel({o, in}, Launch(b.bx, b.tx, std::move(body)), "unrolled");
}

Any DotProducts(int64_t stores, int64_t terms) {
  const SharedBase b = MakeBase(16);
  Any o = build::BufferVar("O", "float32", {I32(stores)}, "global");
  Any in = build::BufferVar("I", "float32", {I32(4096)}, "global");
  std::vector<Any> body;
  for (int64_t s = 0; s < stores; ++s) {
    // Empty until the first term replaces it, so `terms` must be at least 1.
    Any sum;
    for (int64_t j = 0; j < terms; ++j) {
      Any term = Mul(build::TensorLoad(in, {Add(b.base, I32(j))}), build::TensorLoad(in, {Add(b.base, I32(j + 1))}));
      sum = j == 0 ? term : Add(sum, term);
    }
    body.push_back(build::BufferStore(o, sum, {I32(s)}));
  }
  return build::Array({NamedKernel({o, in}, Launch(b.bx, b.tx, std::move(body)), "dot")});
}

// Each level adds four constructs, from the outside in: a `for` over i_k, a `while` on n > k, an
// if on tx, and a `for` over j_k. Depth 3 therefore nests 12 deep around the wait and the copy.
Any LoopNest(int64_t depth) {
  tk::KernelParts wait = tk::CandidateIndexedWaits(1);
  tk::KernelParts copy = tk::ReplicatedCopies(1, 1, 0);
  Any n = build::Var("n", "int32");
  Any tx = build::Var("threadIdx.x", "int32");
  Any stmt = build::Seq({wait.body.at(0), copy.body.at(0)});
  for (int64_t k = depth - 1; k >= 0; --k) {
    const std::string level = std::to_string(k);
    Any inner_loop = build::For(build::Var("j_" + level, "int32"), I32(0), I32(1), stmt);
    Any branch = build::IfThenElse(build::Binary("prim.GT", tx, I32(k % 64)), inner_loop, Any());
    // The break stands beside the branch, not within it, so threads that skip the branch leave the
    // loop as well.
    Any loop = build::Node("vura.While", {{"condition", build::Binary("prim.GT", n, I32(k))},
                                          {"body", build::Seq({branch, build::Node("vura.Break", {})})}});
    stmt = build::For(build::Var("i_" + level, "int32"), I32(0), I32(1), loop);
  }
  std::vector<Any> locals = wait.locals;
  locals.insert(locals.end(), copy.locals.begin(), copy.locals.end());
  std::vector<Any> body = tk::LocalDeclarations(locals);
  body.push_back(stmt);
  return build::Array({NamedKernel({wait.params.at(0), n}, tk::ThreadLaunch(tx, 128, std::move(body)), "nest")});
}

// `in_offset` decides which field of the tensor-memory type carries the chain, elem_offset or the
// second extent of the shape; the other gets a plain constant.
Any BufferFieldChain(int64_t depth, bool in_offset) {
  Any e = I32(4);
  // Both operands are the previous expression, so `depth` divisions expand to 2^depth leaves: 10
  // of them to 1024 occurrences of the literal. The value stays small: 4 / 4 = 1, then 1 / 1 = 1.
  for (int64_t k = 0; k < depth; ++k) e = build::Binary("prim.FloorDiv", e, e);
  Any layout = tk::Layout({{128, 1, "TLane"}, {4, 1, "TCol"}});
  Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType("float32")},
                                             {"scope", Any::Str("tmem")},
                                             {"shape", build::Array({I32(128), in_offset ? I32(4) : e})},
                                             {"strides", build::Array({})},
                                             {"elem_offset", in_offset ? e : I32(0)},
                                             {"data_alignment", Any::Int(64)},
                                             {"offset_factor", Any::Int(1)},
                                             {"layout", layout},
                                             {"allocated_addr", build::Array({I32(0)})}});
  Any tmem = build::Node("ir.Var", {{"ty", type}, {"name", Any::Str("TN")}});
  Any regs = tk::Buf("RC", "float32", {128, 4}, "local", tk::Layout({{4, 1, "m"}, {128, 1, "tid_in_wg"}}));
  Any call = tk::TileCall("copy_async", {tk::Region(regs, {128, 4}), tk::Region(tmem, {128, 4})}, tk::kWarpgroup);
  std::vector<Any> body = tk::LocalDeclarations({tmem, regs});
  body.push_back(call);
  return build::Array({NamedKernel({}, build::Seq(std::move(body)), "chain")});
}

Any KernelsSharingAnOffsetChain(int64_t kernels, int64_t subs, int64_t floormods) {
  Any e = I32(4);
  // Doubles as in BufferFieldChain, to 2^(subs + floormods) leaves once both loops are done.
  for (int64_t k = 0; k < subs; ++k) e = build::Binary("prim.Sub", e, e);
  for (int64_t k = 0; k < floormods; ++k) e = build::Binary("prim.FloorMod", e, e);
  Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType("float32")},
                                             {"scope", Any::Str("global")},
                                             {"shape", build::Array({I32(16)})},
                                             {"strides", build::Array({})},
                                             {"elem_offset", e},
                                             {"data_alignment", Any::Int(64)},
                                             {"offset_factor", Any::Int(1)},
                                             {"allocated_addr", build::Array({})}});
  Any a = build::Node("ir.Var", {{"ty", type}, {"name", Any::Str("A")}});
  // One store to the one variable whose type holds the chain. The kernels share both and differ in
  // name alone.
  const Any body = build::BufferStore(a, build::FloatImm("float32", 1.0), {I32(0)});
  std::vector<Any> items;
  for (int64_t k = 0; k < kernels; ++k) items.push_back(NamedKernel({a}, body, "k" + std::to_string(k)));
  return build::Array(std::move(items));
}

// ---- kernels as a host's pipeline hands them to the passes -----------------

namespace {

Any CudaTarget() {
  Any device = ffi_host::CallGlobal("target.Target", {Any::Str("cuda -arch=sm_70")});
  return ffi_host::CallGlobal("target.WithHost", {device, ffi_host::CallGlobal("target.Target", {Any::Str("llvm")})});
}

Any Binary(std::string_view key, Any a, Any b) { return build::Binary(key, std::move(a), std::move(b)); }

// `from` + 1 + 2 + ... in `additions` additions, the literals cycling
// through 1 to 7, each its own object.
Any SumOf(Any from, int64_t additions) {
  // The literal is k % 7 + 1, so the first addition adds 2, the sixth 7 and the seventh 1. Zero
  // additions return `from` itself.
  for (int64_t k = 1; k <= additions; ++k) from = Add(from, I32(k % 7 + 1));
  return from;
}

// `body` on 128 threads tx along threadIdx.x, for CUDA, as "k".
Any DeviceKernel(std::vector<Any> params, const Any& tx, Any body) {
  return ForCuda(NamedKernel(std::move(params), tk::ThreadLaunch(tx, 128, {std::move(body)}), "k"));
}

Any SerialFor(const Any& var, int64_t extent, Any body) {
  return build::For(var, I32(0), I32(extent), std::move(body));
}

// `body` under `serial` serial loops inside `unrolled` unrolled ones inside
// `serial` more, every loop of 2 trips, each its own variable.
Any LoopsAround(int64_t serial, int64_t unrolled, Any body) {
  // Each pass wraps what the one before built: with serial 1 and unrolled 2 the nest reads s_0,
  // u_1, u_0, t_0, body. That is 2 * 1 + 2 = 4 loops and 16 runs of the body.
  for (int64_t k = 0; k < serial; ++k) body = SerialFor(build::Var("t_" + std::to_string(k), "int32"), 2, body);
  for (int64_t k = 0; k < unrolled; ++k) body = UnrolledFor(build::Var("u_" + std::to_string(k), "int32"), 2, body);
  for (int64_t k = 0; k < serial; ++k) body = SerialFor(build::Var("s_" + std::to_string(k), "int32"), 2, body);
  return body;
}

// b_branches over `b`: b_k = if (tx < 100 + k) b_{k-1} else b_{k-1}.
Any SharedBranches(const Any& tx, int64_t branches, Any b) {
  // Both arms are the same object, so `branches` ifs stand for 2^branches paths. With tx in 0 to
  // 127 the condition splits the threads up to k = 27; from 28 on it holds for all of them.
  for (int64_t k = 1; k <= branches; ++k) b = build::IfThenElse(Binary("prim.LT", tx, I32(100 + k)), b, b);
  return b;
}

}  // namespace

// Accepts a function or an array, of which it takes the first element. Existing attributes are
// carried over, so the function keeps its name; "target" is appended without a search and should
// not be there already.
Any ForCuda(const Any& kernel) {
  Any func = build::KeyOf(kernel) == "vura.PrimFunc" ? kernel : Any::FromView(ffi_host::ArrayAt(kernel.as_obj(), 0));
  std::vector<std::pair<Any, Any>> attrs;
  const Any old = build::Field(func, "attrs");
  if (!old.is_none()) attrs = ffi_host::MapItems(build::Field(old, "dict").as_obj());
  attrs.emplace_back(Any::Str("target"), CudaTarget());
  build::SetField(func, "attrs", build::Node("ir.DictAttrs", {{"dict", build::Map(std::move(attrs))}}));
  return func;
}

Any SharedValueStores(int64_t stores, int64_t index_nodes) {
  const SharedBase b = MakeBase(index_nodes);
  Any o = build::BufferVar("O", "float32", {I32(stores)}, "global");
  Any in = build::BufferVar("I", "float32", {I32(4096)}, "global");
  // Built once outside the loop: the stores share the whole right-hand side, load included, and
  // differ in their index alone.
  const Any value = Add(build::TensorLoad(in, {b.base}), F32(1.0));
  std::vector<Any> body;
  body.reserve(static_cast<size_t>(stores));
  for (int64_t k = 0; k < stores; ++k) body.push_back(build::BufferStore(o, value, {I32(k)}));
  return ForCuda(NamedKernel({o, in}, Launch(b.bx, b.tx, std::move(body)), "shared_value"));
}

Any SharedBaseModStores(int64_t stores, int64_t base_nodes) {
  const SharedBase b = MakeBase(base_nodes);
  Any o = build::BufferVar("O", "float32", {I32(16)}, "global");
  Any in = build::BufferVar("I", "float32", {I32(16)}, "global");
  std::vector<Any> body;
  body.reserve(static_cast<size_t>(stores));
  for (int64_t k = 0; k < stores; ++k) {
    // The modulo keeps indices in 0 to 15, so the buffers need not grow with `stores`: base 20 and
    // k = 3 give 23 mod 16 = 7. Load and store each get their own modulo over the shared base.
    auto index = [&] { return Binary("prim.FloorMod", Add(b.base, I32(k)), I32(16)); };
    Any value = Add(Mul(build::TensorLoad(in, {index()}), F32(3.0)), F32(1.0));
    body.push_back(build::BufferStore(o, value, {index()}));
  }
  return ForCuda(NamedKernel({o, in}, Launch(b.bx, b.tx, std::move(body)), "elementwise"));
}

Any NestedLets(int64_t lets, int64_t value_nodes) {
  Any out = build::BufferVar("B", "int32", {I32(16)}, "global");
  Any tx = build::Var("threadIdx.x", "int32");
  const Any value = SumOf(tx, value_nodes);
  std::vector<Any> vars{tx};
  for (int64_t k = 1; k <= lets; ++k) vars.push_back(build::Var("x_" + std::to_string(k), "int32"));
  Any e = vars.back();
  // Wraps from the last variable back to the first, giving let x_1 = tx + value in let x_2 = x_1 +
  // value in ... x_lets. The loop stops at 1 because entry 0 is tx, which the launch binds. With
  // no lets, tx itself is stored.
  for (size_t k = vars.size() - 1; k >= 1; --k) e = build::Let(vars[k], Add(vars[k - 1], value), e);
  return DeviceKernel({out}, tx, build::BufferStore(out, e, {I32(0)}));
}

Any WhileAssertNest(int64_t levels, int64_t condition_nodes) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any tx = build::Var("threadIdx.x", "int32");
  // The comparison counts as one of the `condition_nodes`, hence one addition fewer. This one
  // object serves the loops and assertions of all levels.
  const Any condition = Binary("prim.LT", SumOf(tx, condition_nodes - 1), I32(1000000));
  Any s = build::BufferStore(a, Add(build::TensorLoad(a, {I32(1)}), F32(1.0)), {I32(0)});
  for (int64_t k = 1; k <= levels; ++k) {
    Any loop = build::Node("vura.While",
                           {{"condition", condition}, {"body", build::Seq({s, build::Node("vura.Break", {})})}});
    Any check = build::Node("vura.AssertStmt", {{"condition", condition},
                                                {"error_kind", build::StringImm("RuntimeError")},
                                                {"message_parts", build::Array({build::StringImm("out of range")})}});
    // The previous `s` is used twice, inside the loop and after the check, so the innermost store
    // appears 2^levels times when expanded: 8 times at 3 levels.
    s = build::Seq({loop, check, s});
  }
  return DeviceKernel({a}, tx, s);
}

Any DoublingCondition(int64_t levels) {
  Any a = build::BufferVar("A", "int32", {I32(16)}, "global");
  Any tx = build::Var("threadIdx.x", "int32");
  Any e = build::TensorLoad(a, {I32(1)});
  // Each level uses the sum below it twice: 3 levels are 3 additions but 8 loads of A[1] when
  // written out.
  for (int64_t k = 0; k < levels; ++k) e = Add(e, e);
  Any branch = build::IfThenElse(Binary("prim.LT", e, I32(5)), build::BufferStore(a, I32(1), {I32(0)}), Any());
  return DeviceKernel({a}, tx, branch);
}

Any SelfModChain(int64_t depth, bool floor_div) {
  const char* op = floor_div ? "prim.FloorDiv" : "prim.FloorMod";
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any n = build::Var("n", "int32"), tx = build::Var("threadIdx.x", "int32");
  Any f = n;
  for (int64_t k = 0; k < depth; ++k) f = Binary(op, f, f);
  // The last operation is over 16, not over f. As a modulo it keeps the index in 0 to 15; as a
  // division, n = 5 and depth 2 give 5 / 5 = 1, 1 / 1 = 1, 1 / 16 = 0.
  return DeviceKernel({a, n}, tx, build::BufferStore(a, F32(1.0), {Binary(op, f, I32(16))}));
}

Any SelectChain(int64_t levels) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any b = build::BufferVar("B", "float32", {I32(16)}, "global");
  Any n = build::Var("n", "int32"), i = build::Var("i", "int32"), tx = build::Var("threadIdx.x", "int32");
  Any e = build::TensorLoad(b, {i});
  for (int64_t k = 0; k < levels; ++k) {
    // Only true_value holds the previous level and false_value is a fresh load, so the tree grows
    // by one select and its operands a level instead of doubling. The result is B[i] whichever way
    // the conditions go.
    e = build::Node("prim.Select", {{"ty", build::PrimType("float32")},
                                    {"condition", Binary("prim.LT", i, n)},
                                    {"true_value", e},
                                    {"false_value", build::TensorLoad(b, {i})}});
  }
  return DeviceKernel({a, b, n}, tx, SerialFor(i, 16, build::BufferStore(a, e, {i})));
}

Any LoopsInsideBranches(int64_t serial, int64_t unrolled, int64_t branches) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any tx = build::Var("threadIdx.x", "int32");
  Any store = build::BufferStore(a, Add(build::TensorLoad(a, {I32(1)}), F32(1.0)), {I32(0)});
  // The loop nest is built once and shared by both arms of the ifs. Serial 1, unrolled 2 and
  // branches 3 make 4 loops and 3 ifs, but 8 copies of the nest when expanded.
  return DeviceKernel({a}, tx, SharedBranches(tx, branches, LoopsAround(serial, unrolled, store)));
}

}  // namespace e2e::ordinary_kernels
