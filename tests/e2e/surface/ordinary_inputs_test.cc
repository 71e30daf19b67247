// Kernels of the kind a host's schedules produce, through the compile
// export loaded with dlopen: each is linear work for the front end, and
// each was refused while the call's allowances were constants (the budget
// past about 195 small warp multiplies in one call, the sharing allowance
// past a few thousand stores over one shared index, the node-text allowance
// past one unrolled dot product of 1,000 terms). Each is now answered with
// the module and manifest the front end wrote for it before those
// allowances existed, recorded as FNV-1a digests of the texts as talvexc
// writes them to files.
//
// And the node texts of a buffer's fields: a shape or element offset the
// host prints as 2^D nodes is counted before it is printed, and refused
// before the print at every such depth.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "capped_child.h"
#include "frontend_host.h"
#include "module_values.h"
#include "ordinary_kernels.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace ordinary_inputs_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
namespace ok = e2e::ordinary_kernels;
using e2e::Entry;
using e2e::Item;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// FNV-1a of `text` and the line break talvexc ends a written file with.
uint64_t FileDigest(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (char c : text) add(static_cast<unsigned char>(c));
  add('\n');
  return h;
}

Any Flags() {
  return build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                     {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                     {Any::Str("analysis_capable"), Any::Bool(false)}});
}

// The kernel that unroll_loop makes of `kernel`, in an array.
Any Unrolled(const Any& kernel) {
  e2e::Outcome out = Frontend().Call("unroll_loop", {kernel});
  EXPECT_EQ(out.rc, 0) << out.message();
  return build::Array({out.result});
}

struct Row {
  const char* name;  // of its test
  std::function<Any()> kernels;
  uint64_t module_digest;
  uint64_t manifest_digest;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

// The row compiled, every kernel supported, its module and manifest the
// recorded ones. Each row is a test of its own: each is a compile near the
// size its allowance admits.
class OrdinaryInputs : public ::testing::TestWithParam<Row> {};

TEST_P(OrdinaryInputs, CompileAsBefore) {
  const Row& row = GetParam();
  const Any kernels = row.kernels();
  ffi_host::CallGlobal("testhost.StartRecording", {build::Array({Any::Str("sym.Analyzer")})});
  e2e::Outcome out = Frontend().Call("talvex_compile_module", {kernels, e2e::EmptySchema(), Flags()});
  const Any analyzers = ffi_host::CallGlobal("testhost.RecordedCalls", {});
  ffi_host::CallGlobal("testhost.StopRecording", {});
  ffi_host::CallGlobal("testhost.StartRecording", {build::Array({Any::Str("sym.Analyzer")})});
  Frontend().Call("talvex_analyze_module", {kernels, e2e::EmptySchema()});
  const Any analyzed = ffi_host::CallGlobal("testhost.RecordedCalls", {});
  ffi_host::CallGlobal("testhost.StopRecording", {});
  // Made once, with one lowering: the host makes the compile the
  // analyzers it makes the analysis alone (a compile made again after a
  // first attempt would ask for more).
  EXPECT_EQ(ffi_host::ArraySize(analyzers.as_obj()), ffi_host::ArraySize(analyzed.as_obj()));
  ASSERT_EQ(out.rc, 0) << out.message();
  const Any error = Entry(out.result, "error");
  ASSERT_TRUE(error.is_none()) << Entry(error, "message").as_str();
  const Any value = Entry(out.result, "value");
  const std::string manifest(Item(value, 0).as_str());
  const json facts = json::parse(manifest);
  for (const json& kernel : facts["kernels"]) {
    EXPECT_TRUE(kernel["unsupported"].empty()) << kernel["name"] << ": " << kernel["unsupported"][0];
  }
  const Any source = Item(value, 3);
  ASSERT_TRUE(source.is_string()) << "no module";
  EXPECT_EQ(FileDigest(source.as_str()), row.module_digest);
  EXPECT_EQ(FileDigest(manifest), row.manifest_digest);
}

// Size-driven work each kernel does within the budget of a call of its own,
// just past the constant budget of a million work units in all.
INSTANTIATE_TEST_SUITE_P(
    ArraysOfKernelsOfSizeDrivenWork, OrdinaryInputs,
    ::testing::Values(
        // 196 m16n8k16 multiplies of 5,120 work units each, in two kernels.
        Row{"TwoUnrolledWarpTilesOf98Multiplies", [] { return ok::UnrolledWarpTiles(2, 98); },
            0xb176ee579bcfe16bULL, 0x4890828237e9f559ULL},
        Row{"15KernelsOfFourWarpGemmsOverA64x8Accumulator", [] { return ok::GemmKernels(15); },
            0x9c100ee0ae2e2022ULL, 0x1f81658190a4faddULL},
        Row{"196KernelsOfAWaitOver1024Words", [] { return ok::WaitKernels(196); }, 0x25aef4691836f1d3ULL,
            0x41129fe8fd0c2335ULL}),
    RowName);

// Nodes shared by many parents, written once per occurrence as linear text,
// and a long expression printed whole once per node.
INSTANTIATE_TEST_SUITE_P(
    SharedIndicesAndLongExpressions, OrdinaryInputs,
    ::testing::Values(
        Row{"6300StoresOverOne32NodeBase", [] { return ok::SharedBaseStores(6300, 32); }, 0xdbbb81356f9ce6f8ULL,
            0xc6a33623aba4743dULL},
        Row{"3900StoresSharingOne50NodeIndex", [] { return ok::SharedIndexStores(3900, 50); },
            0xc7fd0bc120cbf610ULL, 0x1240c8a29f74207aULL},
        Row{"OneStore33400TimesInASequence", [] { return ok::RepeatedStore(33400); }, 0x271472d8559d80beULL,
            0xa4c314252d0bffe7ULL},
        // Three loops of 16 around a store over one 48-node base, unrolled
        // by the pass.
        Row{"ThreeUnrolledLoopsOf16AroundAStoreOverA48NodeBase", [] { return Unrolled(ok::UnrolledNests(1, 1, 48)); },
            0xae0ac4d8142078d7ULL, 0x0f5fb2c8c0ed4401ULL},
        Row{"ADotProductOf1000TermsOverA16NodeBase", [] { return ok::DotProducts(1, 1000); },
            0x355a235c75589de1ULL, 0x1733abe509200dc3ULL}),
    RowName);

// One store of a dot product over a 16-node base: the host prints each
// partial sum whole, so its node texts grow with the square of its terms,
// and the node-text allowance admits it up to 2,062 terms.
TEST(NodeTexts, ADotProductIsAdmittedUpTo2062Terms) {
  struct Case {
    int64_t terms;
    const char* reason;  // "": admitted
  };
  const Case cases[] = {
      {2062, ""},
      {2063,
       "op#0:node texts, each the host's print of the node with all under it: 78927627 occurrences past the first "
       "1000 of each text, more than the 78902216 occurrences past the first 1000 of each text of the call's "
       "allowance for them (16777216 and 2500 for each of its 24850 distinct nodes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.terms) + " terms");
    e2e::Outcome out = Frontend().Call("talvex_analyze_module", {ok::DotProducts(1, c.terms), e2e::EmptySchema()});
    ASSERT_EQ(out.rc, 0) << out.message();
    const json manifest = json::parse(Item(Entry(out.result, "value"), 0).as_str());
    const json& reasons = manifest["kernels"][0]["unsupported"];
    EXPECT_EQ(reasons.empty() ? std::string() : reasons[0].get<std::string>(), c.reason);
    EXPECT_LE(reasons.size(), 1u);
  }
}

// A buffer whose shape or element offset is e_D, e_k = e_{k-1} // e_{k-1}:
// D + 1 distinct nodes that the host prints as 2^(D+1) - 1, one text of the
// kernel each. Counted with the kernel's other texts before any is printed,
// the kernel is refused in milliseconds (the print of D = 26 took 12.8 s
// and 2.8 GB; of D = 28, more than 3 GB).
TEST(NodeTexts, ABuffersFieldsAreCountedBeforeTheirTextsArePrinted) {
  constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 20u : 5u, e2e::kSanitized ? 60u : 30u,
                                 e2e::kSanitized ? 0 : rlim_t{1} << 30};
  Frontend();
  for (bool in_offset : {false, true}) {
    for (int64_t depth : {26, 32, 64}) {
      SCOPED_TRACE(std::string(in_offset ? "element offset" : "shape") + " of depth " + std::to_string(depth));
      const std::string why = e2e::InACappedChild(kCaps, [&]() -> std::string {
        e2e::Outcome out = Frontend().Call("talvex_analyze_module", {ok::BufferFieldChain(depth, in_offset),
                                                                     e2e::EmptySchema()});
        if (out.rc != 0) return out.kind() + ": " + out.message();
        const json manifest = json::parse(Item(Entry(out.result, "value"), 0).as_str());
        const json& reasons = manifest["kernels"][0]["unsupported"];
        if (reasons.size() != 1) return "reasons: " + reasons.dump();
        const std::string reason = reasons[0];
        return reason.starts_with("op#0:node texts, each the host's print of the node with all under it: ")
                   ? std::string()
                   : reason;
      });
      EXPECT_EQ(why, "");
    }
  }
}

// Kernels of one body over a buffer whose element offset the host prints as
// 2^26 or 2^28 nodes (8 floor remainders over 16 or 18 subtractions): the
// count of what a node prints holds over the call, so every kernel is
// refused as the first is, at once and within 100 MB more than the process
// holds, however many kernels share the body. Each later kernel meets the
// offset in a node the count entered for the first: its print of the offset
// took 8 s and 2 GB, a third kernel's ran out of memory.
TEST(NodeTexts, KernelsSharingABodyAreRefusedAsTheFirstIs) {
  constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 20u : 5u, e2e::kSanitized ? 60u : 30u, 0,
                                 e2e::kSanitized ? 0 : rlim_t{100} << 20};
  Frontend();
  const Any flags = Flags();
  for (const char* export_name : {"talvex_analyze_module", "talvex_compile_module"}) {
    for (int64_t subs : {16, 18}) {
      for (int64_t kernels : {2, 3, 8}) {
        SCOPED_TRACE(std::string(export_name) + ", " + std::to_string(kernels) + " kernels over " +
                     std::to_string(subs) + " subtractions");
        const std::string why = e2e::InACappedChild(kCaps, [&]() -> std::string {
          std::vector<Any> args = {ok::KernelsSharingAnOffsetChain(kernels, subs, 8), e2e::EmptySchema()};
          if (std::string_view(export_name) == "talvex_compile_module") args.push_back(flags);
          e2e::Outcome out = Frontend().Call(export_name, args);
          if (out.rc != 0) return out.kind() + ": " + out.message();
          const Any value = Entry(out.result, "value");
          if (value.is_none()) return "failed: " + std::string(Entry(Entry(out.result, "error"), "message").as_str());
          const std::string text(Item(value, 0).as_str());
          if (text.size() > 65536) return "a manifest of " + std::to_string(text.size()) + " bytes";
          const json manifest = json::parse(text);
          if (manifest["kernels"].size() != static_cast<size_t>(kernels)) return "kernels: " + manifest.dump();
          for (const json& facts : manifest["kernels"]) {
            const json& reasons = facts["unsupported"];
            if (reasons.size() != 1 ||
                !reasons[0].get<std::string>().starts_with(
                    "op#0:node texts, each the host's print of the node with all under it: ")) {
              return facts["name"].get<std::string>() + ": " + reasons.dump();
            }
          }
          return "";
        });
        EXPECT_EQ(why, "");
      }
    }
  }
}

}  // namespace
}  // namespace ordinary_inputs_test
