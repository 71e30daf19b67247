// Declined split captures kept in place, through the compile export as a
// host calls it: the nests of nest_kernels.h (every shape, leaf and
// arrangement, from 2 levels to past the cap on split nesting) and of
// nested_split_kernels.h with the split thresholds forced low, and random
// nests of loops, loops that break or continue themselves, `while` loops
// that break, uniform and lane-varying ifs, sequences, bindings, stores and
// waits with those forced low and with thresholds drawn key by key, so that
// captures at every depth are split, declined and kept. Every compile must
// render. The library that checks kept captures (libtalvex_frontend_check,
// which scripts/check_moves.sh runs these tests against; or the product of a
// build with -DTALVEX_CHECK_MOVES=ON) lowers each kernel again at split caps
// 3, 4 and 16, with and without keeping declined captures, and a kept
// capture whose lines differ from the lowering in its place fails the
// compile with the RuntimeError "kept captures changed at split cap N: ...",
// which the test shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "nest_kernels.h"
#include "nested_split_kernels.h"
#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace kept_captures_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;
namespace tk = e2e::tile_kernels;

// The default split thresholds, each line threshold as `lines` gives it
// for its key and each loop extent at 64: past every loop here.
template <class Lines>
Any Thresholds(Lines lines) {
  const e2e::LoadedLibrary& frontend = e2e::FrontendWithTestHost();
  std::vector<std::pair<Any, Any>> entries;
  for (const auto& [key, value] : ffi_host::MapItems(frontend.Call("talvex_split_thresholds", {}).result.as_obj())) {
    const bool extent = key.as_str().find("_EXTENT") != std::string_view::npos;
    entries.emplace_back(key, Any::Int(extent ? 64 : lines()));
  }
  return build::Map(std::move(entries));
}

// Split thresholds forced low: every line threshold at `lines`.
Any ForcedLowThresholds(int64_t lines) {
  return Thresholds([lines] { return lines; });
}

// Line thresholds at which nearly every capture splits, and at which a
// nest's inner levels are declined and its outer ones split (levels of a
// few statements each); one of them alone where a table costs the most.
constexpr int64_t kThresholdLines[] = {2, 8, 24};
constexpr int64_t kOneThreshold[] = {8};

// Each line threshold drawn on its own, from 1 to past every kernel here:
// a capture may then be declined around statements that split where it
// stands.
Any RandomThresholds(std::mt19937& rng) {
  static constexpr int64_t kLines[] = {1, 3, 8, 24, 64, 100000};
  return Thresholds([&rng] { return kLines[rng() % std::size(kLines)]; });
}

struct Compiled {
  std::string error;  // empty when the kernel rendered
  int64_t helpers = 0;
};

// The kernel compiled through the export: the export's error, failure or
// the manifest's "unsupported" reasons, or the number of split helpers.
Compiled Compile(const Any& kernel, const Any& thresholds, bool analysis_capable) {
  const e2e::LoadedLibrary& frontend = e2e::FrontendWithTestHost();
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), thresholds},
                          {Any::Str("analysis_capable"), Any::Bool(analysis_capable)}});
  e2e::Outcome out = frontend.Call("talvex_compile_module", {build::Array({kernel}), e2e::EmptySchema(), flags});
  if (out.rc != 0) return {out.kind() + ": " + out.message()};
  Any error = e2e::Entry(out.result, "error");
  if (!error.is_none()) return {"error: " + std::string(e2e::Entry(error, "message").as_str())};
  Any value = e2e::Entry(out.result, "value");
  if (!e2e::Item(value, 4).is_none()) {
    return {"failure: " + std::string(e2e::Entry(e2e::Item(value, 4), "message").as_str())};
  }
  const nlohmann::json unsupported = nlohmann::json::parse(e2e::Item(value, 0).as_str())["kernels"][0]["unsupported"];
  if (!unsupported.empty()) return {"unsupported: " + unsupported.dump()};
  if (e2e::Item(value, 3).is_none()) return {"no source"};
  return {"", static_cast<int64_t>(tk::Occurrences(e2e::Item(value, 3).as_str(), "mod talvex_split_kernel_0_"))};
}

// How many of a table's compiles split at all: thresholds that split
// nothing would leave every capture declined and none of them inside a
// helper.
struct Tally {
  int compiles = 0;
  int split = 0;

  void Add(const Compiled& compiled) {
    ++compiles;
    if (compiled.helpers > 0) ++split;
  }
  void ExpectSplits() const { EXPECT_GT(split, 0) << "no compile of " << compiles << " split"; }
};

namespace nk = e2e::nest_kernels;
namespace ns = e2e::nested_split_kernels;

// Every nest of nest_kernels.h `depth` levels deep, compiled at each of
// `lines`.
void CompileNestKernels(int64_t depth, std::span<const int64_t> lines, Tally& tally) {
  for (nk::Shape shape : nk::kShapes) {
    for (nk::Leaf leaf : nk::kLeaves) {
      for (nk::Arrangement arrangement : nk::kArrangements) {
        const Any kernel = nk::NestKernel(shape, leaf, arrangement, depth);
        for (int64_t l : lines) {
          SCOPED_TRACE(std::string(nk::NameOf(arrangement)) + "/" + std::string(nk::NameOf(shape)) + "/" +
                       std::string(nk::NameOf(leaf)) + "/" + std::to_string(depth) + ", thresholds " +
                       std::to_string(l));
          const Compiled compiled = Compile(kernel, ForcedLowThresholds(l), false);
          ASSERT_EQ(compiled.error, "");
          tally.Add(compiled);
        }
      }
    }
  }
}

// Below, at and past the caps of 3 and 4 the check lowers at.
TEST(KeptCaptures, NestsAroundTheLowCapsRenderWithThresholdsForcedLow) {
  Tally tally;
  for (int64_t depth : {2, 3, 4, 5, 6}) {
    CompileNestKernels(depth, kThresholdLines, tally);
    if (testing::Test::HasFatalFailure()) return;
  }
  tally.ExpectSplits();
}

// One level past the normal cap of 16. With no declined capture kept, a
// nest of loops around a wait takes seconds to lower in the checking
// build: one setting of the thresholds.
TEST(KeptCaptures, NestsPastTheNormalCapRenderWithThresholdsForcedLow) {
  Tally tally;
  CompileNestKernels(17, kOneThreshold, tally);
  if (!testing::Test::HasFatalFailure()) tally.ExpectSplits();
}

// The nests whose levels split at the default thresholds, where inner
// helpers of every kind are adopted.
TEST(KeptCaptures, NestedSplitKernelsRenderWithThresholdsForcedLow) {
  struct Row {
    int depth;
    bool analysis_capable;
    std::span<const int64_t> lines;
  };
  const Row rows[] = {{4, false, kThresholdLines}, {4, true, kThresholdLines}, {8, false, kOneThreshold}};
  Tally tally;
  for (const Row& row : rows) {
    for (ns::Leaf leaf : ns::kLeaves) {
      for (const ns::ShapeRow& shape : ns::kShapes) {
        const Any kernel = ns::NestedSplitKernel(shape.shape, leaf, row.depth);
        for (int64_t lines : row.lines) {
          SCOPED_TRACE(std::string(shape.name) + (leaf == ns::Leaf::kWait ? " around a wait, " : " around a tile call, ") +
                       std::to_string(row.depth) + " deep" + (row.analysis_capable ? ", analysis-capable" : "") +
                       ", thresholds " + std::to_string(lines));
          const Compiled compiled = Compile(kernel, ForcedLowThresholds(lines), row.analysis_capable);
          ASSERT_EQ(compiled.error, "");
          tally.Add(compiled);
        }
      }
    }
  }
  tally.ExpectSplits();
}

// Random nests of a fixed seed: one to four statements, each drawn with
// or without waits; every statement but the leaves holds a body of one to
// three statements, up to kMaxDepth levels and about kMaxStatements
// statements in all. The kernel runs 128 threads along threadIdx.x over the
// global float32 buffer "A" and int32 buffer "B" of 16 elements, the int32
// scalar "n" and the uint32 pointer "p" of its waits; half the kernels guard
// their body with `if n > -1`, which becomes a by-value helper inside which
// captures around the waits may split. The draws come from std::mt19937
// alone (no distribution), the same with every standard library.
class RandomNest {
 public:
  static constexpr int kMaxDepth = 8;
  static constexpr int kMaxStatements = 40;

  explicit RandomNest(uint32_t seed)
      : rng_(seed),
        a_(build::BufferVar("A", "float32", {I32(16)}, "global")),
        b_(build::BufferVar("B", "int32", {I32(16)}, "global")),
        n_(build::Var("n", "int32")),
        tid_(build::Var("threadIdx.x", "int32")),
        waits_(tk::CandidateIndexedWaits(1, kMaxStatements, 1)) {
    values_ = {n_, tid_};
  }

  Any Kernel() {
    std::vector<Any> body = tk::LocalDeclarations(waits_.locals);
    std::vector<Any> nests;
    for (uint32_t i = 0, count = 1 + Below(4); i < count; ++i) {
      waits_allowed_ = Below(2) == 0;
      nests.push_back(Statement(0));
    }
    Any nest = build::Seq(std::move(nests));
    if (Below(2) == 0) nest = build::IfThenElse(build::Binary("prim.GT", n_, I32(-1)), nest, Any());
    body.push_back(nest);
    return build::PrimFunc({a_, b_, n_, waits_.params[0]}, tk::ThreadLaunch(tid_, 128, std::move(body)));
  }

 private:
  static Any I32(int64_t v) { return build::IntImm("int32", v); }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // One to three statements; the values bound among them are seen only
  // there.
  Any Body(int depth) {
    const size_t values = values_.size();
    std::vector<Any> stmts;
    for (uint32_t i = 0, n = 1 + Below(3); i < n; ++i) stmts.push_back(Statement(depth));
    values_.resize(values);
    return stmts.size() == 1 ? stmts[0] : build::Seq(std::move(stmts));
  }

  // A leaf one time in four, else (in ninths) a loop, a loop that leaves
  // itself (two), a `while` loop that breaks, a uniform if, a lane-varying
  // if (two) or a sequence (two). Each draw is a statement of its own: the
  // order in which a call's arguments are evaluated is unspecified.
  Any Statement(int depth) {
    ++statements_;
    if (depth >= kMaxDepth || statements_ >= kMaxStatements || Below(4) == 0) return Leaf();
    const int64_t k = next_name_++;
    const uint32_t kind = Below(9);
    if (kind == 0) {
      Any var = build::Var("i_" + std::to_string(k), "int32");
      const int64_t extent = 1 + Below(3);
      values_.push_back(var);
      Any loop = build::For(var, I32(0), I32(extent), Body(depth + 1));
      values_.pop_back();
      return loop;
    }
    if (kind <= 2) {
      // Breaking or continuing on a uniform or a lane-varying condition.
      // Half of them wait nowhere inside: such a loop may become a helper
      // where the code around it waits.
      Any var = build::Var("i_" + std::to_string(k), "int32");
      values_.push_back(var);
      const bool waits_allowed = waits_allowed_;
      if (Below(2) == 0) waits_allowed_ = false;
      Any inner = Body(depth + 1);
      waits_allowed_ = waits_allowed;
      Any transfer = build::Node(Below(2) == 0 ? "vura.Break" : "vura.Continue", {});
      Any condition = build::Binary("prim.GT", Below(2) == 0 ? n_ : tid_, I32(k % 64));
      const int64_t extent = 2 + Below(3);
      Any loop = build::For(var, I32(0), I32(extent), build::Seq({inner, build::IfThenElse(condition, transfer, Any())}));
      values_.pop_back();
      return loop;
    }
    if (kind == 3) {
      return build::Node("vura.While", {{"condition", build::Binary("prim.GT", n_, I32(k))},
                                        {"body", build::Seq({Body(depth + 1), build::Node("vura.Break", {})})}});
    }
    if (kind <= 6) {
      Any condition = kind == 4 ? build::Binary("prim.GT", n_, I32(k)) : build::Binary("prim.GT", tid_, I32(k % 64));
      Any then_branch = Body(depth + 1);
      Any else_branch = Below(2) == 0 ? Body(depth + 1) : Any();
      return build::IfThenElse(condition, then_branch, else_branch);
    }
    return Body(depth + 1);
  }

  // In eighths: a store of a constant (two), a store of a value in scope
  // (three), a binding of a multiple of one (two) or a wait, where the
  // statement may wait (else a store).
  Any Leaf() {
    const int64_t k = next_name_++;
    const uint32_t kind = Below(8);
    if (kind <= 1) return build::BufferStore(a_, build::FloatImm("float32", static_cast<double>(k)), {I32(k % 16)});
    if (kind <= 4) {
      const Any& value = values_[Below(static_cast<uint32_t>(values_.size()))];
      return build::BufferStore(b_, build::Binary("prim.Add", value, I32(k)), {I32(k % 16)});
    }
    if (kind <= 6) {
      Any var = build::Var("b_" + std::to_string(k), "int32");
      const Any& value = values_[Below(static_cast<uint32_t>(values_.size()))];
      Any bind = build::Bind(var, build::Binary("prim.Mul", value, I32(k % 7 + 2)));
      values_.push_back(var);
      return bind;
    }
    if (!waits_allowed_ || next_wait_ == waits_.body.size()) {
      return build::BufferStore(a_, build::FloatImm("float32", 0.5), {I32(0)});
    }
    return waits_.body[next_wait_++];
  }

  std::mt19937 rng_;
  Any a_, b_, n_, tid_;
  tk::KernelParts waits_;
  std::vector<Any> values_;  // the int32 values in scope
  bool waits_allowed_ = true;
  int statements_ = 0;
  int64_t next_name_ = 0;
  size_t next_wait_ = 0;
};

// Each random nest at the thresholds forced low and at thresholds drawn
// key by key.
TEST(KeptCaptures, RandomNestsRenderWithThresholdsForcedLowAndDrawn) {
  constexpr uint32_t kSeeds = 60;
  constexpr int kDrawn = 6;
  std::mt19937 draws(1);
  Tally tally;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    const Any kernel = RandomNest(seed).Kernel();
    // Every other seed is compiled for the analysis checkers, whose inner
    // runs have a target of their own.
    const bool analysis_capable = seed % 2 == 0;
    std::vector<std::pair<std::string, Any>> settings = {{"all 24", ForcedLowThresholds(24)}};
    for (int i = 0; i < kDrawn; ++i) settings.emplace_back("drawn " + std::to_string(i), RandomThresholds(draws));
    for (const auto& [name, thresholds] : settings) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", thresholds " + name +
                   (analysis_capable ? ", analysis-capable" : ""));
      const Compiled compiled = Compile(kernel, thresholds, analysis_capable);
      ASSERT_EQ(compiled.error, "");
      tally.Add(compiled);
    }
  }
  tally.ExpectSplits();
}

}  // namespace
}  // namespace kept_captures_test
