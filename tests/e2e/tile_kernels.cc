/*
 * Builds kernels by hand as nested IR nodes and passes them to the compile export. Buffers are
 * variables whose type carries shape, scope and layout; regions over them become the arguments of
 * tile calls. A function is then put together by TileKernel from plain lists, or by KernelOf from
 * KernelParts bundles. A buffer is tied to its uses by the variable object, so the value listed in
 * the locals must be the one its regions were built on. CompileKernel folds the export's outcome
 * into one string for the tests to inspect.
 */
#include "tile_kernels.h"

#include <nlohmann/json.hpp>

#include <string>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"

namespace e2e::tile_kernels {

namespace build = testhost::build;

Any Int(int64_t v) { return build::IntImm("int32", v); }

namespace {
// Both buffer builders end here. An empty `allocated_addr` is how a buffer without a static
// address is written. The returned ir.Var is new on each call, even for a repeated name.
Any BufferAt(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, std::string_view scope,
             Any layout, std::vector<Any> allocated_addr) {
  std::vector<Any> extents;
  for (int64_t e : shape) extents.push_back(Int(e));
  Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType(dtype)},
                                             {"scope", Any::Str(scope)},
                                             {"shape", build::Array(std::move(extents))},
                                             {"strides", build::Array({})},
                                             {"elem_offset", Int(0)},
                                             {"data_alignment", Any::Int(64)},
                                             {"offset_factor", Any::Int(1)},
                                             {"layout", layout},
                                             {"allocated_addr", build::Array(std::move(allocated_addr))}});
  return build::Node("ir.Var", {{"ty", type}, {"name", Any::Str(name)}});
}
}  // namespace

Any Buf(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, std::string_view scope,
        Any layout) {
  return BufferAt(name, dtype, std::move(shape), scope, layout, {});
}

Any TmemBuf(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, Any layout,
            std::optional<int64_t> address) {
  std::vector<Any> allocated;
  // Tests whether an address was given, not its value: column 0 still yields a one-element array.
  if (address) allocated.push_back(Int(*address));
  return BufferAt(name, dtype, std::move(shape), "tmem", layout, std::move(allocated));
}

Any Region(const Any& buffer, std::vector<int64_t> extents, std::vector<Any> mins) {
  std::vector<Any> ranges;
  for (size_t k = 0; k < extents.size(); ++k) {
    // `extents` alone sets the rank: a missing trailing min counts as 0 and surplus ones are
    // ignored. Extents {4, 8} with mins {x} give [x, x + 4) and [0, 8).
    ranges.push_back(build::Node("ir.Range", {{"min", k < mins.size() ? mins[k] : Int(0)}, {"extent", Int(extents[k])}}));
  }
  return build::Node("ir.TensorRegion", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})},
                                         {"buffer", buffer},
                                         {"region", build::Array(std::move(ranges))}});
}

namespace {
Any Iter(int64_t extent, int64_t stride, const char* axis) {
  return build::Node("vura.Iter", {{"extent", Int(extent)}, {"stride", Int(stride)},
                                   {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str(axis)})}});
}
}  // namespace

Any Lanes(int64_t extent, int64_t replicas) {
  std::vector<Any> shard, replica;
  if (extent > 0) shard.push_back(Iter(extent, 1, "laneid"));
  // The replica stride is fixed at 4, so replicas sit directly behind the shards only for an
  // extent of 4: Lanes(4, 8) shards over lanes 0 to 3 and repeats them at offsets 0, 4, ..., 28,
  // filling 32 lanes.
  if (replicas > 0) replica.push_back(Iter(replicas, 4, "laneid"));
  return ffi_host::CallGlobal("vura.TileLayout", {build::Array(std::move(shard)), build::Array(std::move(replica)),
                                                  build::Map({})});
}

Any Layout(std::vector<IterRow> rows, std::vector<IterRow> replicas, std::vector<std::pair<const char*, int64_t>> offset) {
  std::vector<Any> shard, replica;
  for (const IterRow& r : rows) shard.push_back(Iter(r.extent, r.stride, r.axis));
  for (const IterRow& r : replicas) replica.push_back(Iter(r.extent, r.stride, r.axis));
  std::vector<std::pair<Any, Any>> offsets;
  for (const auto& [axis, value] : offset) offsets.emplace_back(ffi_host::CallGlobal("vura.AxisGet", {Any::Str(axis)}), Int(value));
  return ffi_host::CallGlobal("vura.TileLayout", {build::Array(std::move(shard)), build::Array(std::move(replica)),
                                                  build::Map(std::move(offsets))});
}

Any TileCall(std::string_view op, std::vector<Any> args, int64_t scope, std::vector<std::pair<Any, Any>> config,
             Any dispatch) {
  return build::Node("vura.TilePrimitiveCall",
                     {{"op", ffi_host::CallGlobal("ir.GetOp", {Any::Str("vura.tile." + std::string(op))})},
                      {"args", build::Array(std::move(args))},
                      {"workspace", build::Array({})},
                      {"config", build::Map(std::move(config))},
                      {"dispatch", dispatch},
                      {"exec_scope", build::Node("vura.ExecScope", {{"kind", Any::Int(scope)}})}});
}

Any TileKernel(std::vector<Any> params, std::vector<Any> locals, std::vector<Any> calls) {
  std::vector<Any> body;
  // Every local gets an AllocBuffer whatever its scope; LocalDeclarations is the variant that
  // treats tensor memory separately.
  for (const Any& buffer : locals) {
    body.push_back(build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}}));
  }
  for (Any& call : calls) body.push_back(std::move(call));
  return build::PrimFunc(std::move(params), build::Seq(std::move(body)));
}

Any ThreadLaunch(const Any& tid, int64_t threads, std::vector<Any> body) {
  Any iter = build::Node("vura.IterVar",
                         {{"var", tid}, {"iter_type", Any::Int(1)}, {"thread_tag", Any::Str("threadIdx.x")}});
  return build::Node("vura.AttrStmt", {{"node", iter},
                                       {"attr_key", Any::Str("thread_extent")},
                                       {"value", Int(threads)},
                                       {"body", build::Seq(std::move(body))}});
}

std::vector<Any> LocalDeclarations(const std::vector<Any>& locals) {
  std::vector<Any> body;
  // One handle serves all tensor-memory buffers of a call, so they are told apart by address and
  // layout, not by `data`. A second call would make a second handle, so KernelOf gathers the
  // locals of all parts and calls this once.
  Any base = build::Var("tmem_base", "handle");
  for (const Any& buffer : locals) {
    const bool tmem = std::string(build::Field(build::Field(buffer, "ty"), "scope").as_str()) == "tmem";
    body.push_back(tmem ? build::Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", base}})
                        : build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}}));
  }
  return body;
}

Any KernelOf(const std::vector<KernelParts>& parts) {
  std::vector<Any> params, locals, body;
  for (const KernelParts& part : parts) {
    params.insert(params.end(), part.params.begin(), part.params.end());
    locals.insert(locals.end(), part.locals.begin(), part.locals.end());
  }
  // Declarations come ahead of every part's statements. Nothing is merged: parts with equal buffer
  // names contribute separate variables under the same name.
  body = LocalDeclarations(locals);
  for (const KernelParts& part : parts) body.insert(body.end(), part.body.begin(), part.body.end());
  return build::PrimFunc(std::move(params), build::Seq(std::move(body)));
}

KernelParts CandidateIndexedWaits(int64_t elements, int count, int buffers, std::string_view dtype) {
  Any p = build::Node("ir.Var", {{"name", Any::Str("p")},
                                 {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("uint32")},
                                                                       {"storage_scope", Any::Str("global")}})}});
  KernelParts parts{{p}, {}, {}};
  // With count 5 and buffers 2 the waits use d, d1, d, d1, d. If both are 0 there are no locals,
  // and the modulo below is not reached.
  for (int i = 0; i < (buffers > 0 ? buffers : count); ++i) {
    parts.locals.push_back(
        build::BufferVar(i == 0 ? "d" : "d" + std::to_string(i), dtype, {build::IntImm("int32", elements)}, "local"));
  }
  for (int i = 0; i < count; ++i) {
    const Any& d = parts.locals[static_cast<size_t>(i) % parts.locals.size()];
    // For 8 elements the first operand is d[8], one past the last index, while the predicate tests
    // d[0] >= 1. The literal 1 takes `dtype` so that both sides of the comparison have one type.
    Any wait = build::Call("vura.cuda.wait_until",
                           {build::TensorLoad(d, {build::IntImm("int32", elements)}), p,
                            build::Binary("prim.GE", build::TensorLoad(d, {Int(0)}), build::IntImm(dtype, 1)),
                            build::StringImm("gpu"), build::StringImm("global"), build::StringImm(""), Int(0)},
                           build::PrimType("void"));
    parts.body.push_back(build::Evaluate(wait));
  }
  return parts;
}

KernelParts TmemLoads(std::vector<int64_t> extents, int64_t columns, int count, std::string_view suffix) {
  const std::string s(suffix);
  Any tmem = TmemBuf("TN" + s, "float32", {128, columns}, Layout({{128, 1, "TLane"}, {columns, 1, "TCol"}}), 0);
  // The two layouts place elements differently. With 8 columns, element (1, 0) is number 8 in
  // row-major order: tensor memory has it at lane 1, column 0, whereas the registers split 8 by
  // 128 into register 0 of thread 8.
  Any regs = Buf("RC" + s, "float32", {128, columns}, "local", Layout({{columns, 1, "m"}, {128, 1, "tid_in_wg"}}));
  KernelParts parts{{}, {tmem, regs}, {}};
  for (int i = 0; i < count; ++i) {
    parts.body.push_back(TileCall("copy_async", {Region(regs, extents), Region(tmem, extents)}, kWarpgroup));
  }
  return parts;
}

KernelParts WarpGemms(int64_t m, int count, int64_t kstep, std::string_view dtype, std::string_view suffix) {
  // Layout of an M x 8 operand: D, C and, at K = 8, A. Element (row, col) goes to lane 4 * (row %
  // 8) + col / 2 and register 4 * (row / 16) + 2 * (row / 8 % 2) + col % 2, so (25, 5) is at lane
  // 6, register 7. `m` must be a multiple of 16, or m / 16 drops a remainder and the iterators no
  // longer cover all rows.
  auto accumulator = [&](std::string_view name, std::string_view type) {
    return Buf(std::string(name) + std::string(suffix), type, {m, 8}, "local",
               Layout({{m / 16, 4, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  };
  Any d = accumulator("D", "float32");
  Any c = accumulator("C", "float32");
  // At K = 16 a tile of A takes eight registers, so tiles are 8 apart and the upper eight columns
  // add 4: element (16, 9) is at lane 0, register 8 + 4 + 1 = 13. `kstep` has to be 8 or 16, as
  // these are the two buffer widths on offer.
  Any a = kstep == 8 ? accumulator("A", dtype)
                     : Buf("A" + std::string(suffix), dtype, {m, 16}, "local",
                           Layout({{m / 16, 8, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {2, 4, "m"}, {4, 1, "laneid"},
                                   {2, 1, "m"}}));
  const std::string b_name = "B" + std::string(suffix);
  // Element (k, col) of B is at lane k % 8 / 2 + 4 * col and register 2 * (k / 8) + k % 2, so (11,
  // 3) is at lane 13, register 3. At K = 8 the k / 8 term is absent.
  Any b = kstep == 8 ? Buf(b_name, dtype, {8, 8}, "local", Layout({{4, 1, "laneid"}, {2, 1, "m"}, {8, 4, "laneid"}}))
                     : Buf(b_name, dtype, {16, 8}, "local",
                           Layout({{2, 2, "m"}, {4, 1, "laneid"}, {2, 1, "m"}, {8, 4, "laneid"}}));
  KernelParts parts{{}, {d, a, b, c}, {}};
  for (int i = 0; i < count; ++i) {
    parts.body.push_back(TileCall("gemm", {Region(d, {m, 8}), Region(a, {m, kstep}), Region(b, {kstep, 8}),
                                           Region(c, {m, 8}), Any::Bool(false), Any::Bool(false), Any::Float(1.0),
                                           Any::Float(0.0)}));
  }
  return parts;
}

Any SwizzledRows(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols, int64_t per_element) {
  // The shifts multiply by the element's bits and divide by 8: 32 columns at per_element 3 make 32
  // * 16 / 8 = 64 bytes, hence code 2. A row must have 32, 64 or 128 bytes, as the last case takes
  // whatever the first two do not.
  const int64_t bytes = cols << (7 - per_element) >> 3;
  const int64_t code = bytes == 32 ? 1 : bytes == 64 ? 2 : 3;
  // A run of `code` low bits; the outer mask is the same run three bits higher, in step with
  // atom_len 3. Code 2 gives 3 and 24.
  const int64_t mask = (int64_t{1} << code) - 1;
  Any atom = build::Node("vura.ComposeLayout", {{"per_element", Any::Int(per_element)},
                                                {"swizzle_len", Any::Int(code)},
                                                {"atom_len", Any::Int(3)},
                                                {"swizzle_inner", Any::Bool(true)},
                                                {"inner_mask", Any::Int(mask)},
                                                {"outer_mask", Any::Int(mask * 8)},
                                                {"tile_layout", Layout({{rows * cols, 1, "m"}})}});
  return Buf(name, dtype, {rows, cols}, "shared", atom);
}

KernelParts WsGemm(int64_t n, int64_t k, int64_t column, std::string_view suffix) {
  const std::string s(suffix);
  auto halves = [&](const std::string& name, std::string_view dtype, int64_t cols) {
    // `column` goes into the layout's offset while the static address stays 0. With column 8,
    // element (1, 5, 3) is at lane 64 + 5 = 69, column 3 + 8 = 11. C is built with N / 2 columns,
    // so N must be even.
    return TmemBuf(name + s, dtype, {2, 64, cols},
                   Layout({{2, 64, "TLane"}, {64, 1, "TLane"}, {cols, 1, "TCol"}}, {}, {{"TCol", column}}), 0);
  };
  Any c = halves("C", "float32", n / 2);
  Any a = halves("A", "float16", k);
  Any b = SwizzledRows("B" + s, "float16", n, k, 3);
  Any call = TileCall("gemm_async", {Region(c, {2, 64, n / 2}), Region(a, {2, 64, k}), Region(b, {n, k}),
                                     Any::Bool(false), Any::Bool(false), Any::Bool(true)},
                      kThread);
  return KernelParts{{}, {c, a, b}, {call}};
}

KernelParts BlockScaledGemm(int64_t n, std::pair<int64_t, int64_t> columns, std::pair<int64_t, int64_t> widths,
                            std::string_view suffix) {
  const std::string s(suffix);
  // With column 8 and width 4, byte (37, 2) lands on lane 37 % 32 = 5 and column 4 * 1 + 2 + 8 =
  // 14.
  auto scales = [&](const std::string& name, int64_t rows, int64_t column, int64_t width) {
    return TmemBuf(name + s, "float8_e8m0fnu", {rows, width},
                   Layout({{rows / 32, 4, "TCol"}, {32, 1, "TLane"}, {width, 1, "TCol"}}, {}, {{"TCol", column}}), 0);
  };
  Any c = TmemBuf("C" + s, "float32", {128, n}, Layout({{128, 1, "TLane"}, {n, 1, "TCol"}}), 0);
  Any a = SwizzledRows("A" + s, "float8_e4m3fn", 128, 128, 4);
  Any b = SwizzledRows("B" + s, "float8_e4m3fn", n, 128, 4);
  Any sfa = scales("SFA", 128, columns.first, widths.first);
  Any sfb = scales("SFB", n, columns.second, widths.second);
  // The scale regions stay 4 bytes wide however wide the buffers are, so `widths` alters the
  // layouts and not the bytes the call names.
  Any call = TileCall("gemm_async", {Region(c, {128, n}), Region(a, {128, 128}), Region(b, {n, 128}),
                                     Region(sfa, {128, 4}), Region(sfb, {n, 4}), Any::Bool(false), Any::Bool(false),
                                     Any::Bool(true)},
                      kThread);
  return KernelParts{{}, {c, a, b, sfa, sfb}, {call}};
}

KernelParts ReplicatedCopies(int64_t replicas, int count, int64_t column) {
  Any shared = Buf("S8", "uint8", {128, 4}, "shared", Layout({{128, 4, "m"}, {4, 1, "m"}}));
  Any layout = Layout({{128, 1, "TLane"}, {4, 1, "TCol"}}, {{replicas, 0, "TLane"}});
  // Here `column` becomes the static address, unlike in WsGemm, where it is a layout offset.
  Any tmem = TmemBuf("T", "float8_e8m0fnu", {128, 4}, layout, column);
  KernelParts parts{{}, {shared, tmem}, {}};
  for (int i = 0; i < count; ++i) {
    parts.body.push_back(TileCall("copy_async", {Region(tmem, {128, 4}), Region(shared, {128, 4})}, kThread));
  }
  return parts;
}

std::string CompileKernel(const Any& kernel, bool analysis_capable) {
  const LoadedLibrary& frontend = FrontendWithTestHost();
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), frontend.Call("talvex_split_thresholds", {}).result},
                          {Any::Str("analysis_capable"), Any::Bool(analysis_capable)}});
  Outcome out = frontend.Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags});
  // The return code is checked before `result` is read, and the error entry before `value`. In the
  // value, item 0 is the manifest, 3 the source and 4 a failure payload.
  if (out.rc != 0) return "error: " + out.kind() + ": " + out.message();
  Any error = Entry(out.result, "error");
  if (!error.is_none()) return "error: " + std::string(Entry(error, "message").as_str());
  Any value = Entry(out.result, "value");
  if (!Item(value, 4).is_none()) return "failure: " + std::string(Entry(Item(value, 4), "message").as_str());
  // Malformed JSON throws out of this helper instead of becoming an "error: " string. `manifest`
  // is const, so [] cannot add a missing key and the path read next must exist. One kernel was
  // submitted, hence index 0.
  const nlohmann::json manifest = nlohmann::json::parse(Item(value, 0).as_str());
  const auto& unsupported = manifest["kernels"][0]["unsupported"];
  // Reasons are reported ahead of the source check, so an unsupported kernel that has no source
  // does not end up as "no source".
  if (!unsupported.empty()) return "unsupported: " + unsupported.dump();
  if (Item(value, 3).is_none()) return "no source";
  return std::string(Item(value, 3).as_str());
}

size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Moving on by one character counts overlaps: "aa" occurs 3 times in "aaaa". An empty needle
  // matches at each position and at the end, so "abc" gives 4.
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace e2e::tile_kernels
