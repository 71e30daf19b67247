// Split helpers adopted deep inside nests: `for` loops, `while` loops that
// break, lane-uniform and lane-varying ifs, 4 to 12 levels deep around a
// candidate-indexed wait or a tile-primitive call, compiled through the
// compile export at the default split thresholds in a numeric and an
// analysis-capable build. Their compile calls are recorded with the others
// (TALVEX_RECORD_RENDERS), so a change to splitting shows in the recordings
// of nests whose levels split at some depths and not at others.
//
// A kernel runs 128 threads along threadIdx.x over the global float32
// buffer "A" of 64 elements, the int32 scalar "n" and the uint32 pointer
// "p" of the wait. Its body guards the nest with `if n > -1`: a root run
// that holds the wait cannot pass "p" by reference, so the guard becomes a
// by-value helper instead, inside which the nest's captures may split.
// Kernels around a tile call wait once before the guard: a kernel that
// never suspends is one synchronous root run, inside which nothing splits.
// Level k of a nest is a shape around
//   kStores stores; the same shape around kBesideStores stores; level k + 1;
//   kStores stores
// and the innermost level of a uniform nest also holds a uniform if of
// bindings alone: a binding never joins a run, so that if grows past the
// inner-if threshold without capturing anything inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace nested_splits_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;
namespace tk = e2e::tile_kernels;

enum class Shape { kFor, kWhileBreak, kUniformIf, kVaryingIf };
enum class Leaf { kWait, kTileCall };

constexpr int kStores = 6;
constexpr int kBesideStores = 16;
// Past the default inner uniform-if threshold of 768 lines, one line each.
constexpr int kBindings = 800;

Any I32(int64_t v) { return build::IntImm("int32", v); }

class NestBuilder {
 public:
  NestBuilder()
      : a_(build::BufferVar("A", "float32", {I32(64)}, "global")),
        n_(build::Var("n", "int32")),
        tid_(build::Var("threadIdx.x", "int32")) {}

  Any Kernel(Shape shape, Leaf leaf, int depth) {
    tk::KernelParts wait = tk::CandidateIndexedWaits(1);
    std::vector<Any> body = tk::LocalDeclarations(wait.locals);
    Any innermost = wait.body[0];
    if (leaf == Leaf::kTileCall) {
      Any tile = tk::Buf("L", "float32", {64}, "local");
      for (Any& declaration : tk::LocalDeclarations({tile})) body.push_back(declaration);
      body.push_back(wait.body[0]);
      innermost = tk::TileCall("fill", {tk::Region(tile, {64}), Any::Float(1.5)}, tk::kThread);
    }
    Any stmt = innermost;
    for (int64_t k = depth - 1; k >= 0; --k) {
      std::vector<Any> level = Stores(k, kStores);
      level.push_back(Shaped(shape, k + 100, Stores(k + 100, kBesideStores)));
      if (shape == Shape::kUniformIf && k == depth - 1) level.push_back(BindingsUnderUniformIf(k));
      level.push_back(stmt);
      for (Any& store : Stores(k + 200, kStores)) level.push_back(store);
      stmt = Shaped(shape, k, std::move(level));
    }
    body.push_back(build::IfThenElse(build::Binary("prim.GT", n_, I32(-1)), stmt, Any()));
    return build::PrimFunc({a_, n_, wait.params[0]}, tk::ThreadLaunch(tid_, 128, std::move(body)));
  }

 private:
  // `count` stores of constants, at indices and of values that differ from
  // level to level.
  std::vector<Any> Stores(int64_t level, int count) {
    std::vector<Any> stores;
    for (int i = 0; i < count; ++i) {
      stores.push_back(build::BufferStore(a_, build::FloatImm("float32", static_cast<double>(level * 100 + i)),
                                          {I32((level * 7 + i) % 64)}));
    }
    return stores;
  }

  Any Shaped(Shape shape, int64_t k, std::vector<Any> body) {
    switch (shape) {
      case Shape::kFor:
        return build::For(build::Var("i_" + std::to_string(k), "int32"), I32(0), I32(2), build::Seq(std::move(body)));
      case Shape::kWhileBreak:
        body.push_back(build::Node("vura.Break", {}));
        return build::Node("vura.While", {{"condition", build::Binary("prim.GT", n_, I32(k))},
                                          {"body", build::Seq(std::move(body))}});
      case Shape::kUniformIf:
        return build::IfThenElse(build::Binary("prim.GT", n_, I32(k)), build::Seq(std::move(body)), Any());
      case Shape::kVaryingIf:
        return build::IfThenElse(build::Binary("prim.GT", tid_, I32(k % 64)), build::Seq(std::move(body)), Any());
    }
    return Any();
  }

  // Lane-varying values, so that each binding is written as a line.
  Any BindingsUnderUniformIf(int64_t k) {
    std::vector<Any> bindings;
    for (int i = 0; i < kBindings; ++i) {
      bindings.push_back(build::Bind(build::Var("b_" + std::to_string(i), "int32"),
                                     build::Binary("prim.Mul", tid_, I32(i + 2))));
    }
    return build::IfThenElse(build::Binary("prim.GT", n_, I32(k + 300)), build::Seq(std::move(bindings)), Any());
  }

  Any a_, n_, tid_;
};

constexpr std::string_view kInnerKinds[] = {"inner_for", "inner_async", "inner_if", "inner_varying_if"};

// Each kind of inner helper is adopted in some nest at least this deep.
constexpr int kDeep = 8;

TEST(NestedSplits, DeepNestsRenderAndAdoptEveryInnerHelperKind) {
  struct ShapeRow {
    Shape shape;
    std::string_view name;
  };
  const ShapeRow shapes[] = {
      {Shape::kFor, "for"},
      {Shape::kWhileBreak, "while_break"},
      {Shape::kUniformIf, "uniform_if"},
      {Shape::kVaryingIf, "varying_if"},
  };
  std::set<std::string_view> adopted;
  for (Leaf leaf : {Leaf::kWait, Leaf::kTileCall}) {
    for (const ShapeRow& row : shapes) {
      for (int depth : {4, 8, 12}) {
        for (bool analysis_capable : {false, true}) {
          SCOPED_TRACE(std::string(row.name) + (leaf == Leaf::kWait ? " around a wait, " : " around a tile call, ") +
                       std::to_string(depth) + " deep" + (analysis_capable ? ", analysis-capable" : ""));
          const std::string source = tk::CompileKernel(NestBuilder().Kernel(row.shape, leaf, depth), analysis_capable);
          // Otherwise the export's error, failure or the manifest's "unsupported" reasons.
          ASSERT_NE(source.find("async fn warp_main("), std::string::npos) << source.substr(0, 2000);
          if (depth < kDeep) continue;
          for (std::string_view kind : kInnerKinds) {
            if (source.find("fn kernel_0_" + std::string(kind) + "_") != std::string::npos) adopted.insert(kind);
          }
        }
      }
    }
  }
  for (std::string_view kind : kInnerKinds) {
    EXPECT_TRUE(adopted.contains(kind)) << "no " << kind << " helper in any nest " << kDeep << " or more levels deep";
  }
}

}  // namespace
}  // namespace nested_splits_test
