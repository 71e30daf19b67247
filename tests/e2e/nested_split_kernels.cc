/*
 * Builds nests in which each level mixes plain stores, a sibling of the same shape and the next
 * level. Kernel works from the innermost statement outwards, closing each level with Shaped, then
 * puts the local declarations and the guarded nest under a thread launch. The level number given
 * to Stores and Shaped also picks constants, indices and loop names, so the parts of one level
 * pass it with different offsets.
 */
#include "nested_split_kernels.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace e2e::nested_split_kernels {
namespace {

using ffi_host::Any;
namespace build = testhost::build;
namespace tk = e2e::tile_kernels;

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
      // The wait runs at the top here, and the tile call takes its place as the innermost
      // statement.
      body.push_back(wait.body[0]);
      innermost = tk::TileCall("fill", {tk::Region(tile, {64}), Any::Float(1.5)}, tk::kThread);
    }
    Any stmt = innermost;
    for (int64_t k = depth - 1; k >= 0; --k) {
      std::vector<Any> level = Stores(k, kStores);
      // The offsets keep level numbers apart while depth is at most 100: level 0 uses 0, 100 and
      // 200, level 1 uses 1, 101 and 201.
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
      // Level 100 stores 10000, 10001 and so on at indices 60 to 63, then wraps to 0. Counts up to
      // 100 keep one level's values clear of the next.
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
        // Added last, so that the stores and the inner level run once before the loop is left.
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
      // Factors run from 2 to 801, so no two bindings have the same value expression.
      bindings.push_back(build::Bind(build::Var("b_" + std::to_string(i), "int32"),
                                     build::Binary("prim.Mul", tid_, I32(i + 2))));
    }
    return build::IfThenElse(build::Binary("prim.GT", n_, I32(k + 300)), build::Seq(std::move(bindings)), Any());
  }

  Any a_, n_, tid_;
};

}  // namespace

Any NestedSplitKernel(Shape shape, Leaf leaf, int depth) { return NestBuilder().Kernel(shape, leaf, depth); }

}  // namespace e2e::nested_split_kernels
