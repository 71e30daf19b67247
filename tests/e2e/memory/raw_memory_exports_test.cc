// Raw PTX loads and stores, cp.async, stmatrix, access pointers, cached and
// legacy loads and wait_until through the analyze and compile exports,
// loaded with dlopen and called as a TVM host does: a kernel whose memory
// calls all lower reports nothing unsupported, and each refusal is the
// kernel's unsupported reason, whichever export and module kind asks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace raw_memory_exports_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;
using e2e::EmptySchema;
using e2e::Kernel;

// Returns a reference, so the library has to outlive the call; the analyze and compile calls of
// these tests share it.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Int(int64_t v) { return build::IntImm("int32", v); }
Any S(std::string_view text) { return build::StringImm(text); }


// Makes a statement of a void call. Modifiers are not a separate argument here: callers put them
// as string nodes at the end of `args`, with an empty string for an unused slot.
Any PtxCall(std::string_view callee, std::vector<Any> args) {
  return build::Evaluate(build::Call(callee, std::move(args), build::PrimType("void")));
}

// The unsupported reasons of `kernel` through the analyze export and the
// compile export with and without analysis-capable modules; the three must
// agree.
json ReasonsOf(const Any& kernel) {
  // Filled in a fixed order: analyze first, then compile without and with analysis support. The
  // comparisons at the end index it by that order.
  std::vector<json> seen;
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()});
  EXPECT_EQ(analyzed.rc, 0) << analyzed.message();
  // Failures return a null json value because ASSERT cannot be used in a function with a result.
  // Null differs from the empty array that means nothing is unsupported, and its size is 0, so a
  // caller expecting either no reasons or one reason fails as well.
  if (analyzed.rc != 0) return json();
  // A return code of 0 is not enough: a module that could not be analyzed returns normally with
  // this entry set, and its value must not be read then.
  const Any error = Entry(analyzed.result, "error");
  EXPECT_TRUE(error.is_none());
  if (!error.is_none()) return json();
  // Item 0 of the value is a JSON report as text. The module holds a single kernel, so index 0 of
  // `kernels` is the one passed in.
  seen.push_back(json::parse(Item(Entry(analyzed.result, "value"), 0).as_str())["kernels"][0]["unsupported"]);
  // No checker is named for either kind; the two option maps differ just in `analysis_capable`.
  for (bool capable : {false, true}) {
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                            {Any::Str("analysis_capable"), Any::Bool(capable)}});
    e2e::Outcome compiled = Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags});
    EXPECT_EQ(compiled.rc, 0) << compiled.message();
    if (compiled.rc != 0) return json();
    Any value = Entry(compiled.result, "value");
    seen.push_back(json::parse(Item(value, 0).as_str())["kernels"][0]["unsupported"]);
  }
  // Both compile results are compared with the analyze result, which also makes them equal to each
  // other, so returning the first one speaks for all three.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  return seen[0];
}

// A global pointer variable with an element type but no shape, used where an instruction takes a
// raw address.
Any TypedPointer(std::string_view name, std::string_view dtype) {
  return build::Node("ir.Var", {{"name", Any::Str(name)},
                                {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType(dtype)},
                                                                      {"storage_scope", Any::Str("global")}})}});
}

// The reasons of a kernel `A` (uint32[8], global), `p` (uint32 pointer),
// `x` (uint32) whose body is `make(A, p, x)`.
json Reasons(const std::function<Any(const Any&, const Any&, const Any&)>& make) {
  Any a = build::BufferVar("A", "uint32", {Int(8)}, "global");
  Any p = TypedPointer("p", "uint32");
  Any x = build::Var("x", "uint32");
  // The kernel's parameter order is p, A, x, while `make` receives A first. The lambdas in the
  // tables follow the second order.
  return ReasonsOf(Kernel({p, a, x}, make(a, p, x)));
}

// Holds the calls in one kernel and expects an empty list, so a single refused call is enough to
// fail it and its reason is printed.
TEST(RawMemoryExports, LoweredCallsLeaveNothingUnsupported) {
  json reasons = Reasons([](const Any& a, const Any& p, const Any& x) {
    std::vector<Any> st = {p};
    // Eight lanes for `v8` of `b32`, 8 x 32 = 256 bits. Lane 1 is the sink `_`, which is accepted
    // at this width as long as another lane is a real source; the refusal table below has the same
    // sink in a 128-bit store.
    for (int i = 0; i < 8; ++i) st.push_back(i == 1 ? S("_") : x);
    for (const char* m : {"v8", "b32", "global", "", ""}) st.push_back(S(m));
    std::vector<Any> matrix;
    // `x4` loads four registers, so four destinations A[0] to A[3] come before the address.
    for (int i = 0; i < 4; ++i) matrix.push_back(build::TensorLoad(a, {Int(i)}));
    matrix.push_back(p);
    for (const char* m : {"m8n8", "x4", "trans", "b16", "shared"}) matrix.push_back(S(m));
    return build::Seq({
        PtxCall("vura.ptx.ld_pred", {build::TensorLoad(a, {Int(0)}), p, Int(1), S("b32"), S("global"), S(""), S("")}),
        PtxCall("vura.ptx.ld_pred_keep", {build::TensorLoad(a, {Int(1)}), p, x, S("u8"), S(""), S(""), S("")}),
        PtxCall("vura.ptx.st_vec256", st),
        PtxCall("vura.ptx.ldu", {build::TensorLoad(a, {Int(2)}), p, S("b32"), S("")}),
        PtxCall("vura.ptx.ldmatrix", matrix),
        PtxCall("vura.ptx.discard", {p}),
    });
  });
  // Compared with an empty array and not by size, because the null value of a failed call has size
  // 0 too.
  EXPECT_EQ(reasons, json::array());
}

TEST(RawMemoryExports, DecodingRefusalsAreUnsupportedReasons) {
  struct Case {
    std::string name;
    std::function<Any(const Any&, const Any&, const Any&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"plain destination",
       [](const Any&, const Any& p, const Any& x) {
         // `x` is a plain variable and not a buffer element, so there is no place to store the
         // loaded value.
         return PtxCall("vura.ptx.ld", {x, p, S("b32"), S("global"), S(""), S("")});
       },
       "vura.ptx.ld.d must be a TensorLoad lvalue"},
      {"store sink below 256 bits",
       [](const Any&, const Any& p, const Any& x) {
         // `v4` of `b32` is 4 x 32 = 128 bits. The store has three real sources, so its width is
         // what rules out the sink.
         return PtxCall("vura.ptx.st_vec", {p, x, S("_"), x, x, S("v4"), S("b32"), S("global"), S(""), S("")});
       },
       "vura.ptx.st_vec sinks require a 256-bit vector with at least one real source"},
      {"unscoped relaxed load",
       [](const Any& a, const Any& p, const Any&) {
         // `relaxed` is given with an empty scope slot. The accepted loads of the previous test
         // leave both slots empty.
         return PtxCall("vura.ptx.ld", {build::TensorLoad(a, {Int(0)}), p, S("b32"), S("global"), S("relaxed"), S("")});
       },
       "vura.ptx.ld semantic \"relaxed\" requires a supported scope"},
      {"shared read-only proxy",
       [](const Any& a, const Any& p, const Any&) {
         return PtxCall("vura.ptx.ld_proxy_readonly",
                        {build::TensorLoad(a, {Int(0)}), p, S("b32"), S("shared"), S("proxy::readonly")});
       },
       "readonly-proxy loads require a global address"},
      {"integer global address",
       [](const Any& a, const Any&, const Any& x) {
         // The address is an integer cast to 64 bits. An integer may address shared memory, but
         // for `global` the address has to resolve to a pointer, whatever its width.
         return PtxCall("vura.ptx.ld", {build::TensorLoad(a, {Int(0)}), build::Node("prim.Cast", {{"ty", build::PrimType("uint64")}, {"value", x}}), S("b32"),
                                        S("global"), S(""), S("")});
       },
       "vura.ptx.ld.addr must lower to a resolved pointer or integer shared address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json reasons = Reasons(c.make);
    // Stops before `reasons[0]` is read when there is no reason or more than one, and prints the
    // list.
    ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
    const std::string reason = reasons[0];
    EXPECT_TRUE(reason.ends_with(c.reason)) << reason;
  }
}

// The names of the memory-operation kernels.
struct Names {
  // Members are filled by position in MemoryKernel, so their order here must match the initializer
  // there.
  Any p, q, x, f, r, s;
  // R[0], the element of the local one-element buffer. It is a writable thread-local scalar, as
  // `wait_until` demands of its destination.
  Any destination() const { return build::TensorLoad(r, {Int(0)}); }
};

// Returns the bare call, where PtxCall returns a statement. This lets a call be an operand of
// another and carry a result type; MemoryKernel adds the Evaluate around the outermost one.
Any Op(std::string_view callee, std::vector<Any> args, std::string_view dtype = "void") {
  return build::Call(callee, std::move(args), build::PrimType(dtype));
}

// Passes a type as an argument: the call has no operands, and its own result type is the
// information.
Any Annotation(std::string_view dtype) { return Op("vura.type_annotation", {}, dtype); }

// The reasons of a kernel of `p`, `q` (uint32 pointers), `x` (uint32) and
// `F` (float32[8], global) allocating `R` (uint32[1], local) and `S`
// (float32[64], shared) whose remaining statements `make` gives.
Any MemoryKernel(const std::function<std::vector<Any>(const Names&)>& make) {
  Names n{TypedPointer("p", "uint32"), TypedPointer("q", "uint32"), build::Var("x", "uint32"),
          build::BufferVar("F", "float32", {Int(8)}, "global"), build::BufferVar("R", "uint32", {Int(1)}, "local"),
          build::BufferVar("S", "float32", {Int(64)}, "shared")};
  std::vector<Any> body;
  // R and S are allocated ahead of the statements that use them, which is also why they are
  // missing from the kernel's parameters below.
  for (const Any& buffer : {n.r, n.s}) {
    body.push_back(build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}}));
  }
  for (Any& call : make(n)) body.push_back(build::Evaluate(std::move(call)));
  return Kernel({n.p, n.q, n.x, n.f}, build::Seq(std::move(body)));
}

json MemoryReasons(const std::function<std::vector<Any>(const Names&)>& make) { return ReasonsOf(MemoryKernel(make)); }

std::vector<Any> WithStrings(std::vector<Any> args, std::initializer_list<const char*> texts) {
  for (const char* t : texts) args.push_back(S(t));
  return args;
}

// Fills the seven arguments of a wait, with R[0] as the destination and `p` as the polled address.
// The tests' predicates read R[0] as well, so the condition is stated on the slot that the wait
// writes. An empty `ptx_type` leaves the type open.
Any Wait(const Names& n, Any predicate, std::string_view ptx_type = "") {
  return Op("vura.cuda.wait_until", {n.destination(), n.p, std::move(predicate), S("gpu"), S("global"), S(ptx_type), Int(0)});
}

TEST(MemoryOpsExports, LoweredCallsLeaveNothingUnsupported) {
  json reasons = MemoryReasons([](const Names& n) {
    const Any dst = n.destination();
    // Spells R[int32(R[0])], an element whose index is itself the destination. The cast is there
    // because R holds uint32 while the index is int32.
    const Any indexed = build::TensorLoad(n.r, {build::Node("prim.Cast", {{"ty", build::PrimType("int32")}, {"value", dst}})});
    // The rows cover variants next to the refusals below: copy sizes 16 and 8, a 32-bit stmatrix
    // address, which is fine in shared memory, and a legacy type written with and without its dot.
    // The waits test a plain comparison, a conjunction whose second half does not read the
    // destination, and a destination used as an index.
    return std::vector<Any>{
        Op("vura.ptx.cp_async_ca", WithStrings({n.p, n.q, Int(16)}, {"async", "ca", "global", "shared", ""})),
        Op("vura.ptx.cp_async_cg_src_size", WithStrings({n.p, n.q, Int(16), n.x}, {"async", "cg", "global", "shared::cta", ""})),
        Op("vura.ptx.cp_async_cg_ignore_src",
           WithStrings({n.p, n.q, Int(8), build::IntImm("bool", 1)}, {"async", "cg", "global", "shared", ""})),
        Op("vura.ptx.stmatrix", WithStrings({n.p, n.x, n.x, n.x, n.x}, {"sync", "aligned", "m8n8", "x4", "trans", "b16", "shared::cta"})),
        Op("vura.ptx.stmatrix_x1", WithStrings({n.x, n.x}, {"sync", "aligned", "m8n8", "x1", "", "b16", "shared"})),
        Op("vura.tvm_access_ptr", {Annotation("float32"), n.p, Int(0), Int(4), Int(1)}, "handle"),
        Op("vura.cuda.ldg", {n.p, S("float16")}, "float16"),
        Op("vura.cuda.cvta_generic_to_shared", {Op("vura.ptr_byte_offset", {n.p, Int(8), Annotation("uint32")}, "handle")},
           "uint32"),
        Op("vura.ptx_legacy.ldmatrix", {Int(0), Int(1), S("b16"), n.p, Int(0), n.q, Int(0)}, "float16"),
        Op("vura.ptx_legacy.ldmatrix", {Int(1), Int(4), S(".b16"), n.p, Int(0), n.q, Int(0)}, "float16"),
        Op("vura.ptx_legacy.ldmatrix", {Int(1), Int(4), S("b16"), n.p, Int(0), n.q, Int(16)}, "int8"),
        Op("vura.s_tir.ldg32", {n.p, n.x, build::TensorLoad(n.f, {Int(3)}), Int(0)}),
        Wait(n, build::Binary("prim.GE", dst, build::IntImm("uint32", 1))),
        Wait(n, build::Binary("prim.And", build::Binary("prim.GE", dst, n.x), build::Binary("prim.NE", n.x, build::IntImm("uint32", 0)))),
        Wait(n, build::Binary("prim.EQ", indexed, build::IntImm("uint32", 3))),
    };
  });
  EXPECT_EQ(reasons, json::array());
}

TEST(MemoryOpsExports, RefusalsAreUnsupportedReasons) {
  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string reason;
  };
  // A predicate that is accepted by itself, so that a wait refused below is refused for another
  // argument. The rows capture it by reference, so it has to be declared before the table and
  // outlive it.
  const auto ge = [](const Names& n) { return build::Binary("prim.GE", n.destination(), build::IntImm("uint32", 1)); };
  // Two stmatrix rows depend on the empty space slot, which means the generic space: there a
  // uint32 address is too narrow, as 64 bits are expected, while `p` is wide enough and leaves the
  // sink as the sole reason.
  const Case cases[] = {
      {"cp.async of two bytes",
       [](const Names& n) { return Op("vura.ptx.cp_async_cg", WithStrings({n.p, n.q, Int(2)}, {"async", "cg", "global", "shared", ""})); },
       "vura.ptx.cp_async_cg.cp_size must be 4, 8, or 16"},
      {"stmatrix in the generic space with a 32-bit address",
       [](const Names& n) { return Op("vura.ptx.stmatrix_x1", WithStrings({n.x, n.x}, {"sync", "aligned", "m8n8", "x1", "", "b16", ""})); },
       "generic address lowered to u32, expected u64"},
      {"sunk stmatrix source",
       [](const Names& n) { return Op("vura.ptx.stmatrix_x1", WithStrings({n.p, S("_")}, {"sync", "aligned", "m8n8", "x1", "", "b16", ""})); },
       "vura.ptx.stmatrix.r uses an unmodeled sink lane"},
      {"ldg32 from shared memory",
       [](const Names& n) { return Op("vura.s_tir.ldg32", {n.p, n.x, build::TensorLoad(n.s, {Int(0)}), Int(0)}); },
       "vura.s_tir.ldg32 source must be global memory"},
      {"wait with six arguments",
       [&](const Names& n) { return Op("vura.cuda.wait_until", {n.destination(), n.p, ge(n), S("gpu"), S("global"), S("")}); },
       "vura.cuda.wait_until expects 7 arguments, got 6"},
      {"wait on a 64-bit type", [&](const Names& n) { return Wait(n, ge(n), "u64"); },
       "vura.cuda.wait_until ptx_type \"u64\" does not spell a 32-bit word"},
      {"wait into shared memory",
       [&](const Names& n) {
         // The destination is an element of the shared buffer S in place of R[0]; the other
         // arguments are those Wait passes.
         return Op("vura.cuda.wait_until", {build::TensorLoad(n.s, {Int(0)}), n.p, ge(n), S("gpu"), S("global"), S(""), Int(0)});
       },
       "vura.cuda.wait_until dst must be a writable thread-local scalar"},
      {"wait at a scope the host cannot build",
       [&](const Names& n) {
         // The scope text becomes part of the load that the wait issues. The reason spells that
         // load as `ld.acquire.device.global.u32`, which also shows that an empty `ptx_type` was
         // resolved to `u32`.
         return Op("vura.cuda.wait_until", {n.destination(), n.p, ge(n), S("device"), S("global"), S(""), Int(0)});
       },
       "ld.acquire.device.global.u32: ld has no scope `device`"},
      {"wait on a float predicate",
       [](const Names& n) {
         // Both sides are float32, so the comparison itself is well typed; the reason names the
         // float constant as the part a wait predicate cannot hold.
         return Wait(n, build::Binary("prim.GE", build::Node("prim.Cast", {{"ty", build::PrimType("float32")}, {"value", n.destination()}}),
                                      build::FloatImm("float32", 1.0)));
       },
       "a declared wait's predicate does not model FloatImm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the row's single call into the statement list MemoryKernel expects. Capturing by
    // reference is fine because the lambda is used up within this call.
    json reasons = MemoryReasons([&](const Names& n) { return std::vector<Any>{c.make(n)}; });
    ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
    const std::string reason = reasons[0];
    EXPECT_TRUE(reason.ends_with(c.reason)) << reason;
  }
}

// This load is reported as an error of the module and not as a reason of the kernel. ReasonsOf
// cannot be used for it, since it treats an error entry as a test failure.
TEST(MemoryOpsExports, PackedBooleanLoadsAreUnmodeled) {
  Any kernel = MemoryKernel([](const Names& n) {
    return std::vector<Any>{Op("vura.cuda.ldg", {n.p, S("boolx4")}, "boolx4")};
  });
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()});
  ASSERT_EQ(analyzed.rc, 0) << analyzed.message();
  Any error = Entry(analyzed.result, "error");
  // Must hold before the fields are read, as they exist just when there is an error. The return
  // code is 0 here, so the entry is the sole sign of the failure.
  ASSERT_FALSE(error.is_none());
  EXPECT_EQ(Entry(error, "kind").as_str(), "unmodeled");
  // The target names the offending node as `call:` followed by the callee.
  EXPECT_EQ(Entry(error, "target").as_str(), "call:vura.cuda.ldg");
  EXPECT_EQ(Entry(error, "message").as_str(),
            "vura.cuda.ldg compile-valid dtype \"boolx4\" has no exact TalVex packed-bool ABI");
}

}  // namespace
}  // namespace raw_memory_exports_test
