// Calls without a result through the analyze and compile exports, loaded
// with dlopen and called as a TVM host does. A host types such a call as the
// void primitive or as the empty tuple type; both forms of one kernel give
// the same module, byte for byte, and the same manifest but for the
// function's structural hash. A tuple with fields is no void result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"

namespace void_call_exports_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::EmptySchema;
using e2e::Entry;
using e2e::Item;
using e2e::Kernel;

// Builds each kernel of void calls twice, once per spelling of void, and requires the same texts
// from both. A builder makes its own Params, appends calls to a Body that holds the chosen type,
// and finishes with KernelOf. TextsOf sends the kernel through one analyze and two compile calls
// and gathers manifests, facts and sources, recording an error as text among the manifests. The
// first test walks the builders in kFamilies; the last one uses a tuple with a field and expects
// an error.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any U32(int64_t v) { return build::IntImm("uint32", v); }
Any S(std::string_view text) { return build::StringImm(text); }

Any VoidPrimitive() { return build::PrimType("void"); }
Any TupleOf(std::vector<Any> fields) { return build::Node("ir.TupleType", {{"fields", build::Array(std::move(fields))}}); }

Any Pointer(std::string_view name, std::string_view dtype) {
  return build::Node("ir.Var", {{"name", Any::Str(name)},
                                {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType(dtype)},
                                                                      {"storage_scope", Any::Str("global")}})}});
}

// The statements of a kernel body, each call typed with the one void type
// the kernel is built with.
class Body {
 public:
  explicit Body(Any void_type) : void_type_(std::move(void_type)) {}

  // `operands` followed by one string literal per modifier slot, evaluated.
  void Call(std::string_view callee, std::vector<Any> operands, const std::vector<std::string_view>& modifiers = {}) {
    // Each modifier takes one trailing argument, blank ones included, so a slot is known by its
    // position. barrier_sync_count, with two operands and three modifiers, becomes a call of five
    // arguments. The operands come in by value, so a caller's vector is not extended.
    for (std::string_view m : modifiers) operands.push_back(S(m));
    // void_type_ is passed without a move because later calls need it again.
    stmts_.push_back(build::Evaluate(build::Call(callee, std::move(operands), void_type_)));
  }
  void Add(Any stmt) { stmts_.push_back(std::move(stmt)); }
  Any Seq() const { return build::Seq(stmts_); }

 private:
  Any void_type_;
  std::vector<Any> stmts_;
};

// Parameters shared by the kernels: an mbarrier pointer `bar`, a uint32
// pointer `g`, `A` (uint32[8], global), `F` (float32[8], global), `Q`
// (uint128[2], global), `T` (uint64[2], global), and the scalars `x`
// (uint32), `y` (uint64), `c` (bool), `token` (uint64).
struct Params {
  // These nodes are new for each kernel, so the two forms of a kernel share no variables and their
  // texts must match without shared nodes.
  Any bar = Pointer("bar", "uint64");
  Any g = Pointer("g", "uint32");
  Any a = build::BufferVar("A", "uint32", {I32(8)}, "global");
  Any f = build::BufferVar("F", "float32", {I32(8)}, "global");
  Any q = build::BufferVar("Q", "uint128", {I32(2)}, "global");
  Any t = build::BufferVar("T", "uint64", {I32(2)}, "global");
  Any x = build::Var("x", "uint32");
  Any y = build::Var("y", "uint64");
  Any c = build::Var("c", "bool");
  Any token = build::Var("token", "uint64");
  // Serves for operands that are read and for destinations, since a void call has no value to
  // bind. Indices must stay below the extents: 8 for A and F, 2 for Q and T.
  Any at(const Any& buffer, int64_t i) const { return build::TensorLoad(buffer, {I32(i)}); }
  // Lists all ten parameters in a fixed order, used or not, so every family has the same
  // signature.
  Any KernelOf(const Body& body) const { return Kernel({bar, g, a, f, q, t, x, y, c, token}, body.Seq()); }
};

// Calls that name an element of A use a different one each, A[0] to A[3], so their destinations do
// not overlap.
Any SyncKernel(const Any& void_type) {
  Params p;
  Body b(void_type);
  // Shared by two arrive calls that differ in their second operand: a uint32 constant in one, a
  // uint64 element of T in the other.
  const std::vector<std::string_view> arrive = {"arrive", "b64", "", "", ""};
  b.Call("vura.cuda.cta_sync", {});
  b.Call("vura.tvm_storage_sync", {S("shared"), I32(0), I32(0)});
  b.Call("vura.cuda.warp_sync", {});
  b.Call("vura.cuda.warpgroup_sync", {I32(1)});
  b.Call("vura.cuda.grid_sync", {});
  b.Call("vura.cuda.cluster_sync", {});
  b.Call("vura.cuda.thread_fence", {});
  b.Call("vura.cuda.nano_sleep", {p.x});
  b.Call("vura.cuda.printf", {S("%u"), p.x});
  b.Call("vura.cuda.mbarrier_wait", {p.bar, I32(0)});
  b.Call("vura.ptx.bar_sync_form", {U32(1)}, {"", "sync"});
  b.Call("vura.ptx.barrier_sync_count", {U32(1), U32(64)}, {"", "sync", ""});
  b.Call("vura.ptx.bar_arrive", {U32(2), U32(64)}, {"", "arrive"});
  b.Call("vura.ptx.bar_red_popc", {p.at(p.a, 0), U32(3), p.c}, {"", "red", "popc", "u32"});
  b.Call("vura.ptx.barrier_cluster_arrive", {}, {"cluster", "arrive", "release", "aligned"});
  b.Call("vura.ptx.barrier_cluster_wait", {}, {"cluster", "wait", "acquire", "aligned"});
  b.Call("vura.ptx.fence", {}, {"sc", "gpu"});
  b.Call("vura.ptx.fence_proxy", {}, {"proxy", "async", "shared::cta"});
  b.Call("vura.ptx.fence_mbarrier_init", {}, {"mbarrier_init", "release", "cluster"});
  b.Call("vura.ptx.mbarrier_init", {p.bar, U32(1)}, {"init", "b64", "", ""});
  b.Call("vura.ptx.mbarrier_arrive_form", {p.bar, U32(1)}, arrive);
  b.Call("vura.ptx.mbarrier_arrive_state", {p.bar, p.at(p.t, 0)}, arrive);
  b.Call("vura.ptx.mbarrier_arrive_expect_tx", {p.bar, U32(128)}, {"arrive", "b64", "", "", "", "expect_tx"});
  b.Call("vura.ptx.mbarrier_complete_tx", {p.bar, U32(128)}, {"complete_tx", "b64", "relaxed", "cta", ""});
  b.Call("vura.ptx.mbarrier_test_wait", {p.at(p.a, 1), p.bar, p.token}, {"test_wait", "", "", "", "b64"});
  b.Call("vura.ptx.mbarrier_try_wait_parity_form", {p.at(p.a, 2), p.bar, I32(0)},
         {"try_wait", "acquire", "cta", "", "b64", "parity"});
  b.Call("vura.ptx.mbarrier_pending_count", {p.at(p.a, 3), p.token});
  b.Call("vura.ptx.mbarrier_inval", {p.bar}, {""});
  b.Call("vura.ptx.setmaxnreg", {U32(232)}, {"sync", "aligned", "u32", "inc"});
  b.Call("vura.ptx.griddepcontrol", {}, {"wait"});
  return p.KernelOf(b);
}

// atom_form leads with A[0] as the place for the old value, while atom_bitbucket, red and
// atom_cas_bitbucket start at the pointer and name no such place.
Any AtomicKernel(const Any& void_type) {
  Params p;
  Body b(void_type);
  b.Call("vura.ptx.atom_form", {p.at(p.a, 0), p.g, p.x}, {"", "", "global", "add", "u32", ""});
  b.Call("vura.ptx.atom_bitbucket", {p.g, p.x}, {"release", "sys", "", "max", "u32", ""});
  b.Call("vura.ptx.red", {p.g, p.x}, {"", "", "global", "add", "u32", ""});
  b.Call("vura.ptx.atom_cas_bitbucket", {p.g, p.at(p.q, 0), p.at(p.q, 1)}, {"acq_rel", "cluster", "", "b128"});
  // Four elements of F, the pointer, then the other four: one element per v4 lane in each group,
  // which uses up F's eight elements.
  b.Call("vura.ptx.atom_vec_f32", {p.at(p.f, 0), p.at(p.f, 1), p.at(p.f, 2), p.at(p.f, 3), p.g, p.at(p.f, 4),
                                   p.at(p.f, 5), p.at(p.f, 6), p.at(p.f, 7)},
         {"", "", "global", "add", "f32", "v4", "", ""});
  b.Call("vura.ptx.red_vec_half", {p.g, p.at(p.a, 0), p.at(p.a, 1), p.at(p.a, 2), p.at(p.a, 3)},
         {"", "", "", "max", "bf16x2", "v4", "noftz", ""});
  return p.KernelOf(b);
}

// Copies between `g` and a shared buffer whose first element's address
// ends the copies and holds their mbarrier.
Any AsyncCopyKernel(const Any& void_type) {
  Params p;
  Body b(void_type);
  // 16 uint64 elements make 128 bytes, the size given to both bulk copies.
  Any shared = build::BufferVar("SH", "uint64", {I32(16)}, "shared");
  // This call yields a value, so it is typed as a handle and not with void_type, and stays the
  // same in both forms of the kernel.
  Any s = build::Call("vura.address_of", {build::TensorLoad(shared, {I32(0)})}, build::PrimType("handle"));
  b.Add(build::Node("vura.AllocBuffer", {{"buffer", shared}, {"annotations", build::Map({})}}));
  b.Call("vura.ptx.cp_async_bulk_g2s_cta_form", {s, p.g, I32(128), s}, {"relaxed", "gpu", "b128", "", ""});
  b.Call("vura.ptx.cp_reduce_async_bulk_s2g", {p.g, s, I32(128)}, {"min", "s32", "cta", ""});
  b.Call("vura.ptx.cp_async_mbarrier_arrive", {s}, {"", ""});
  b.Call("vura.ptx.cp_async_bulk_commit_group", {}, {"bulk", "commit_group"});
  b.Call("vura.ptx.cp_async_bulk_wait_group", {I32(0)}, {"bulk", "wait_group", "read"});
  b.Call("vura.ptx.cp_async_ca", {s, p.g, I32(16)}, {"async", "ca", "global", "shared", ""});
  b.Call("vura.ptx.cp_async_wait_all", {}, {"wait_all"});
  b.Call("vura.ptx.st_async", {s, p.at(p.q, 0), s}, {"weak", "", "mbarrier::complete_tx::bytes", "b128"});
  b.Call("vura.ptx.red_async", {s, p.x, s}, {"inc", "u32"});
  b.Call("vura.ptx.st_async_release", {p.g, p.x}, {"release", "gpu", "global", "", "b32"});
  return p.KernelOf(b);
}

// Stores through a pointer, and loads whose destination is an explicit
// store into a buffer element.
Any ExplicitStoreKernel(const Any& void_type) {
  Params p;
  Body b(void_type);
  std::vector<Any> st = {p.g};
  // Eight values follow the pointer, one per v8 lane. Lane 1 gets the literal _ in place of a
  // value, so a string among the scalars is covered too.
  for (int i = 0; i < 8; ++i) st.push_back(i == 1 ? S("_") : p.x);
  b.Call("vura.ptx.st_vec256", st, {"v8", "b32", "global", "", ""});
  b.Call("vura.ptx.st_vec", {p.g, p.x, p.at(p.a, 4), p.x, p.x}, {"v4", "b32", "global", "", ""});
  // The third operand is a constant here and the variable x in ld_pred_keep, so both kinds are
  // covered.
  b.Call("vura.ptx.ld_pred", {p.at(p.a, 0), p.g, I32(1)}, {"b32", "global", "", ""});
  b.Call("vura.ptx.ld_pred_keep", {p.at(p.a, 1), p.g, p.x}, {"u8", "", "", ""});
  b.Call("vura.ptx.ldu", {p.at(p.a, 2), p.g}, {"b32", ""});
  b.Call("vura.ptx.discard", {p.g});
  b.Call("vura.s_tir.ldg32", {p.g, p.x, p.at(p.f, 3), I32(0)});
  return p.KernelOf(b);
}

// The texts the exports give for one kernel, with the structural hash
// taken out of the manifests.
struct Texts {
  // Three entries on success: one from analysis and one from each compile. An error text is stored
  // here too, as the last entry.
  std::vector<std::string> manifests;
  std::vector<std::string> facts;
  std::vector<std::string> sources;
};

// The hash must be present before it is erased, so a manifest without one fails the test. Parsing
// and dumping also evens out spacing and key order: manifests are compared by content, facts and
// sources as raw text.
std::string WithoutHash(std::string_view manifest) {
  json parsed = json::parse(manifest);
  for (json& kernel : parsed["kernels"]) {
    EXPECT_TRUE(kernel.contains("structural_hash"));
    kernel.erase("structural_hash");
  }
  return parsed.dump();
}

// The value of a service result, or None with the error in its place.
Any ValueOrError(const e2e::Outcome& out, std::vector<std::string>& texts) {
  // A nonzero rc means the call itself failed, so the result is not read. With rc 0 the result may
  // still carry an error entry. Both cases add a text and return None, which tells TextsOf to
  // stop.
  if (out.rc != 0) {
    texts.push_back(out.kind() + ": " + out.message());
    return Any();
  }
  const Any error = Entry(out.result, "error");
  if (!error.is_none()) {
    texts.push_back("error: " + std::string(Entry(error, "message").as_str()));
    return Any();
  }
  return Entry(out.result, "value");
}

Texts TextsOf(const Any& kernel) {
  Texts texts;
  Any analyzed = ValueOrError(Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()}),
                              texts.manifests);
  if (analyzed.is_none()) return texts;
  texts.manifests.push_back(WithoutHash(Item(analyzed, 0).as_str()));
  texts.facts.emplace_back(Item(analyzed, 2).as_str());
  for (bool capable : {false, true}) {
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                            {Any::Str("analysis_capable"), Any::Bool(capable)}});
    Any compiled = ValueOrError(
        Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags}), texts.manifests);
    if (compiled.is_none()) return texts;
    texts.manifests.push_back(WithoutHash(Item(compiled, 0).as_str()));
    texts.facts.emplace_back(Item(compiled, 2).as_str());
    EXPECT_TRUE(Item(compiled, 4).is_none());
    // A missing source is stored as an empty string, so index 0 stays the compile with
    // analysis_capable false and index 1 the one with true.
    texts.sources.emplace_back(Item(compiled, 3).is_none() ? "" : Item(compiled, 3).as_str());
  }
  return texts;
}

struct Family {
  const char* name;
  Any (*make)(const Any& void_type);
};
constexpr Family kFamilies[] = {
    {"synchronisation", &SyncKernel},
    {"atomics", &AtomicKernel},
    {"asynchronous copies", &AsyncCopyKernel},
    {"explicit stores", &ExplicitStoreKernel},
};

TEST(VoidCallExports, TheEmptyTupleTypeIsTheVoidResult) {
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    const Texts primitive = TextsOf(family.make(VoidPrimitive()));
    const Texts tuple = TextsOf(family.make(TupleOf({})));
    // Fatal because both sources are indexed below. After a failed run the last manifest entry is
    // the error text, which is why it is printed.
    ASSERT_EQ(primitive.sources.size(), 2u) << primitive.manifests.back();
    // Equal texts would prove little if both forms were refused alike, so the primitive form must
    // have no unsupported calls and must give source.
    EXPECT_EQ(json::parse(primitive.manifests[0])["kernels"][0]["unsupported"], json::array());
    EXPECT_NE(primitive.sources[0], "");
    EXPECT_NE(primitive.sources[1], "");
    // Whole vectors are compared, so an error in the tuple form shows up here as a differing
    // manifest.
    EXPECT_EQ(tuple.manifests, primitive.manifests);
    EXPECT_EQ(tuple.facts, primitive.facts);
    EXPECT_EQ(tuple.sources, primitive.sources);
  }
}

// The same cta_sync call is accepted in the synchronisation family, so the int32 field in its
// result type is what brings the error.
TEST(VoidCallExports, ATupleWithFieldsIsNoVoidResult) {
  Params p;
  Body b(TupleOf({build::PrimType("int32")}));
  b.Call("vura.cuda.cta_sync", {});
  e2e::Outcome analyzed =
      Frontend().Call("talvex_analyze_module", {build::Array({p.KernelOf(b)}), EmptySchema()});
  // The refusal is not a failed call: rc stays 0 and the message sits in the error entry, not
  // among a manifest's findings.
  ASSERT_EQ(analyzed.rc, 0) << analyzed.kind() << ": " << analyzed.message();
  const Any error = Entry(analyzed.result, "error");
  ASSERT_FALSE(error.is_none());
  EXPECT_EQ(std::string(Entry(error, "message").as_str()), "dtype_of on an expression with an opaque type");
}

}  // namespace
}  // namespace void_call_exports_test
