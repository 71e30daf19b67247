// Synchronisation calls through the analyze and compile exports, loaded
// with dlopen and called as a TVM host does: a kernel holding every
// synchronisation family lowers with nothing unsupported, and decoding
// refusals are the kernel's unsupported reasons, whichever export asks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace sync_exports_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;
using e2e::EmptySchema;
using e2e::Kernel;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Int(int64_t v) { return build::IntImm("int32", v); }
Any U32(int64_t v) { return build::IntImm("uint32", v); }
Any S(std::string_view text) { return build::StringImm(text); }


// `operands` followed by one string literal per modifier slot.
Any Call(std::string_view callee, std::vector<Any> operands, const std::vector<std::string_view>& modifiers = {}) {
  // An empty modifier is still appended, so those after it keep their position: operand 1 with
  // {"", "sync"} becomes the arguments (1, "", "sync").
  for (std::string_view m : modifiers) operands.push_back(S(m));
  // The call is wrapped as a statement, so that calls can stand one after another in a Seq.
  return build::Evaluate(build::Call(callee, std::move(operands), build::PrimType("void")));
}

// One set of variables serves both as the kernel's parameters and inside its body. The body has to
// refer to these very nodes, since TVM tells variables apart by identity and not by name.
struct Vars {
  Any a;    // uint32[8], global: destinations
  Any s;    // uint64[2], global: state tokens
  Any bar;    // a uint64 pointer: the mbarrier
  Any x;      // uint32
  Any c;      // bool
  Any token;  // uint64: a state token read by queries
};

// The unsupported reasons of a kernel whose body is `make(vars)`, through
// the analyze export and both kinds of compiled module; the three agree.
json Reasons(const std::function<Any(const Vars&)>& make) {
  // The values are matched to the fields by position: a, s, bar, x, c, token. All fields have the
  // same type, so the compiler would not notice two of them being swapped.
  Vars v{build::BufferVar("A", "uint32", {Int(8)}, "global"), build::BufferVar("S", "uint64", {Int(2)}, "global"),
         build::Node("ir.Var", {{"name", Any::Str("bar")},
                                {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("uint64")},
                                                                      {"storage_scope", Any::Str("global")}})}}),
         build::Var("x", "uint32"), build::Var("c", "bool"), build::Var("token", "uint64")};
  // Every variable is a parameter whether or not the body uses it, so all cases share one
  // signature.
  Any kernel = Kernel({v.bar, v.a, v.s, v.x, v.c, v.token}, make(v));
  std::vector<json> seen;
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()});
  EXPECT_EQ(analyzed.rc, 0) << analyzed.message();
  // ASSERT_* cannot be used in a function that returns a value, so a failure is recorded and a
  // null json returned. Null equals no array and has size 0, so the checks in both tests fail as
  // well.
  if (analyzed.rc != 0) return json();
  // Item 0 of the "value" entry is JSON text. The module was given one kernel, so its reasons are
  // under kernels[0].
  seen.push_back(json::parse(Item(Entry(analyzed.result, "value"), 0).as_str())["kernels"][0]["unsupported"]);
  // After this loop `seen` holds the analyze answer at 0, the compile without analysis at 1 and
  // the one with it at 2.
  for (bool capable : {false, true}) {
    // The thresholds are fetched from the front end's own export and handed back unchanged, so the
    // test holds no copy of them.
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                            {Any::Str("analysis_capable"), Any::Bool(capable)}});
    e2e::Outcome compiled = Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags});
    EXPECT_EQ(compiled.rc, 0) << compiled.message();
    if (compiled.rc != 0) return json();
    seen.push_back(json::parse(Item(Entry(compiled.result, "value"), 0).as_str())["kernels"][0]["unsupported"]);
  }
  // All three entries exist here, because each failed call has already returned. On a mismatch the
  // analyze answer is still handed back, and the caller goes on to check it.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  return seen[0];
}

TEST(SyncExports, EverySynchronisationFamilyLowers) {
  // All the calls share one kernel, so a refusal of any of them shows up as an entry in this one
  // list.
  json reasons = Reasons([](const Vars& v) {
    // A destination is passed as a load of the element to be written, here A[0]. Several calls
    // reuse it, while the report, pending count and layout calls also take A[1], A[2] and A[3].
    Any dst = build::TensorLoad(v.a, {Int(0)});
    Any state = build::TensorLoad(v.s, {Int(0)});
    // Modifiers are told apart by slot, and an empty string is one left out. `drop` fills the
    // third and fourth slots with "relaxed" and "cta"; `multicast` leaves those empty, puts
    // "shared::cluster" in the fifth and adds a sixth.
    const std::vector<std::string_view> arrive = {"arrive", "b64", "", "", ""};
    const std::vector<std::string_view> drop = {"arrive_drop", "b64", "relaxed", "cta", ""};
    const std::vector<std::string_view> multicast = {"arrive", "b64", "", "", "shared::cluster", "multicast::cluster::32b"};
    return build::Seq({
        Call("vura.cuda.cta_sync", {}),
        Call("vura.tvm_storage_sync", {S("shared"), Int(0), Int(0)}),
        Call("vura.cuda.warp_sync", {}),
        Call("vura.cuda.warpgroup_sync", {Int(1)}),
        Call("vura.cuda.grid_sync", {}),
        Call("vura.cuda.cluster_sync", {}),
        Call("vura.cuda.thread_fence", {}),
        Call("vura.cuda.nano_sleep", {v.x}),
        Call("vura.cuda.printf", {S("%u"), v.x}),
        Call("vura.cuda.mbarrier_wait", {v.bar, Int(0)}),
        Call("vura.ptx.bar_sync_form", {U32(1)}, {"", "sync"}),
        Call("vura.ptx.barrier_sync_count", {U32(1), U32(64)}, {"", "sync", ""}),
        Call("vura.ptx.bar_arrive", {U32(2), U32(64)}, {"", "arrive"}),
        Call("vura.ptx.bar_red_popc", {dst, U32(3), v.c}, {"", "red", "popc", "u32"}),
        Call("vura.ptx.barrier_cluster_arrive", {}, {"cluster", "arrive", "release", "aligned"}),
        Call("vura.ptx.barrier_cluster_wait", {}, {"cluster", "wait", "acquire", "aligned"}),
        Call("vura.ptx.fence", {}, {"sc", "gpu"}),
        Call("vura.ptx.fence_proxy", {}, {"proxy", "async", "shared::cta"}),
        Call("vura.ptx.fence_mbarrier_init", {}, {"mbarrier_init", "release", "cluster"}),
        Call("vura.ptx.mbarrier_init", {v.bar, U32(1)}, {"init", "b64", "", ""}),
        Call("vura.ptx.mbarrier_arrive_form", {v.bar, U32(1)}, arrive),
        Call("vura.ptx.mbarrier_arrive_state", {v.bar, state}, arrive),
        Call("vura.ptx.mbarrier_arrive_drop", {v.bar, U32(1)}, drop),
        Call("vura.ptx.mbarrier_arrive_multicast32", {v.bar, U32(1), v.x}, multicast),
        Call("vura.ptx.mbarrier_arrive_expect_tx", {v.bar, U32(128)}, {"arrive", "b64", "", "", "", "expect_tx"}),
        Call("vura.ptx.mbarrier_expect_tx", {v.bar, U32(128)}, {"expect_tx", "b64", "", "", ""}),
        Call("vura.ptx.mbarrier_complete_tx", {v.bar, U32(128)}, {"complete_tx", "b64", "relaxed", "cta", ""}),
        Call("vura.ptx.mbarrier_test_wait", {dst, v.bar, v.token}, {"test_wait", "", "", "", "b64"}),
        Call("vura.ptx.mbarrier_try_wait_parity_form", {dst, v.bar, Int(0)}, {"try_wait", "acquire", "cta", "", "b64", "parity"}),
        Call("vura.ptx.mbarrier_try_wait_parity_report",
             {dst, v.bar, Int(1), build::TensorLoad(v.a, {Int(1)})},
             {"try_wait", "", "", "", "b64", "parity", "phase_type::primary"}),
        Call("vura.ptx.mbarrier_pending_count", {build::TensorLoad(v.a, {Int(2)}), v.token}),
        Call("vura.ptx.mbarrier_check_layout", {build::TensorLoad(v.a, {Int(3)}), v.bar}, {"layout::v1"}),
        Call("vura.ptx.mbarrier_inval", {v.bar}, {""}),
        Call("vura.ptx.setmaxnreg", {U32(232)}, {"sync", "aligned", "u32", "inc"}),
        Call("vura.ptx.setmaxnreg", {U32(40)}, {"sync", "aligned", "u32", "dec"}),
        Call("vura.ptx.griddepcontrol", {}, {"wait"}),
        Call("vura.ptx.clusterlaunchcontrol_try_cancel", {v.bar, v.bar},
             {"try_cancel", "async", "shared::cta", "mbarrier::complete_tx::bytes", "", "b128"}),
    });
  });
  // The comparison is with an empty array and not just a test for emptiness, because the null json
  // of a failed export is empty too.
  EXPECT_EQ(reasons, json::array());
}

TEST(SyncExports, DecodingRefusalsAreUnsupportedReasons) {
  struct Case {
    std::string name;
    std::function<Any(const Vars&)> make;
    std::string reason;
  };
  // Each body holds a single call with one kind of mistake. The count 260 is above 256 and also no
  // multiple of 8 (8 * 32 + 4), whereas the 232 and 40 of the test above are accepted. The reason
  // for bar_arrive_nocount names vura.ptx.bar_arrive and not the callee that was written.
  const Case cases[] = {
      {"warp_sync with a mask", [](const Vars& v) { return Call("vura.cuda.warp_sync", {v.x}); },
       "vura.cuda.warp_sync expects 0 arguments, got 1"},
      {"arrive without a thread count",
       [](const Vars&) { return Call("vura.ptx.bar_arrive_nocount", {U32(1)}, {"", "arrive"}); },
       "vura.ptx.bar_arrive requires an explicit thread count"},
      {"setmaxnreg out of range",
       [](const Vars&) { return Call("vura.ptx.setmaxnreg", {U32(260)}, {"sync", "aligned", "u32", "inc"}); },
       "vura.ptx.setmaxnreg.register_count must be a multiple of 8 in 24..=256, got 260"},
      {"mbarrier state from a cluster barrier",
       [](const Vars& v) {
         // The same call with an empty fifth modifier lowers in the test above, so
         // "shared::cluster" alone causes the refusal.
         return Call("vura.ptx.mbarrier_arrive_state", {v.bar, build::TensorLoad(v.s, {Int(0)})},
                     {"arrive", "b64", "", "", "shared::cluster"});
       },
       "vura.ptx.mbarrier_arrive_state cannot return state from a cluster shared barrier"},
      {"fence scope",
       [](const Vars&) { return Call("vura.ptx.fence", {}, {"sc", "block"}); },
       "vura.ptx.fence has unsupported scope \"block\""},
  };
  for (const Case& c : cases) {
    // A case is traced by name, as its function has no printable form.
    SCOPED_TRACE(c.name);
    json reasons = Reasons(c.make);
    // Stops before reasons[0] is read from an empty or null value. The size of 1 also shows that
    // one bad call yields one reason.
    ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
    const std::string reason = reasons[0].get<std::string>();
    // Drops the prefix up to the first colon and compares the rest. Without a colon, find gives
    // npos, npos + 1 wraps to 0, and the whole text is compared.
    EXPECT_EQ(reason.substr(reason.find(':') + 1), c.reason);
  }
}

}  // namespace
}  // namespace sync_exports_test
