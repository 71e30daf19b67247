// The point-by-point phase of tcgen05.ld/st layout validation, per point of
// the tile, against its floor: applying the register layout once at every
// point. Steady nanoseconds per point from 128 x 64 to 128 x 256 mean the
// phase grows linearly with rows x cols.
//
// The register layout covers half the rows and repeats, so the layout
// service linearises the coordinates (floor division by the column count)
// and the symbolic proofs cannot decide; the tile matches the 32x32b
// pattern point by point.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ffi/function.h"
#include "ffi/map.h"
#include "frontend/analyze/ctx.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "host_node.h"

extern "C" int TalvexTestHostInit(void);

namespace {

using bench::Arr;
using bench::Int;
using bench::Node;
using bench::Type;
using tvm_ffi::Any;
namespace analyze = frontend::analyze;
namespace tile_forms = frontend::analyze::tile_forms;

struct IterRow {
  int64_t extent;
  int64_t stride;
  const char* axis;
};

Any Layout(std::vector<IterRow> rows) {
  static tvm_ffi::GlobalFunction axis("vura.AxisGet"), tile("vura.TileLayout");
  std::vector<Any> shard;
  for (const IterRow& r : rows) {
    shard.push_back(Node("vura.Iter", {{"extent", Int(r.extent)}, {"stride", Int(r.stride)}, {"axis", axis(Any(r.axis))}}));
  }
  return tile(Arr(std::move(shard)), Arr({}), Any(tvm_ffi::Map()));
}

Any Buffer(const char* name, const char* scope, int64_t rows, int64_t cols, Any layout) {
  Any type = Node("vura.BufferType", {{"dtype", Type("float32")},
                                      {"scope", Any(scope)},
                                      {"shape", Arr({Int(rows), Int(cols)})},
                                      {"strides", Arr({})},
                                      {"elem_offset", Int(0)},
                                      {"data_alignment", Any(int64_t{64})},
                                      {"offset_factor", Any(int64_t{1})},
                                      {"layout", layout},
                                      {"allocated_addr", Arr({})}});
  return Node("ir.Var", {{"ty", type}, {"name", Any(name)}});
}

tile_forms::TileRegion Region(const analyze::Ctx& ctx, Any buffer, int64_t rows, int64_t cols) {
  Any region = Node("ir.TensorRegion",
                    {{"ty", tvm_ffi::GlobalFunction("ir.TypeMissing")()},
                     {"buffer", buffer},
                     {"region", Arr({Node("ir.Range", {{"min", Int(0)}, {"extent", Int(rows)}}),
                                     Node("ir.Range", {{"min", Int(0)}, {"extent", Int(cols)}})})}});
  auto operand = analyze::value_or_raise(tile_forms::parse::operand(ctx.analyzer, region, "bench"));
  return std::get<tile_forms::TileRegion>(std::move(operand));
}

struct Pair {
  tile_forms::TileRegion tmem, registers;
};

Pair Build(const analyze::Ctx& ctx, int64_t cols) {
  TalvexTestHostInit();
  constexpr int64_t rows = 128;
  Any tmem = Buffer("T", "tmem", rows, cols, Layout({{rows, 1, "TLane"}, {cols, 1, "TCol"}}));
  Any regs = Buffer("R", "local", rows, cols, Layout({{rows / 2, 1, "tid_in_wg"}, {cols, 1, "m"}}));
  return Pair{Region(ctx, tmem, rows, cols), Region(ctx, regs, rows, cols)};
}

void Report(benchmark::State& state, int64_t points) {
  state.counters["per_point"] = benchmark::Counter(
      static_cast<double>(points), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The floor: the register layout applied once at every point.
void BM_RegisterLayoutAtEveryPoint(benchmark::State& state) {
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const int64_t cols = state.range(0);
  Pair pair = Build(ctx, cols);
  for (auto _ : state) {
    for (int64_t r = 0; r < 128; ++r) {
      for (int64_t c = 0; c < cols; ++c) {
        benchmark::DoNotOptimize(tile_forms::coordinates::physical_layout_coordinates(
            pair.registers, tile_forms::coordinates::Val{r}, tile_forms::coordinates::Val{c}, "bench"));
      }
    }
  }
  Report(state, 128 * cols);
}

void BM_ValidateLdstPointByPoint(benchmark::State& state) {
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const int64_t cols = state.range(0);
  Pair pair = Build(ctx, cols);
  for (auto _ : state) {
    auto abi = tile_forms::tcgen_layout::validate_tcgen_ldst_layout_uncached(ctx, pair.tmem, pair.registers);
    if (!abi.ok() || abi.value().shape != "32x32b") state.SkipWithError("the tile did not validate as 32x32b");
  }
  Report(state, 128 * cols);
}

BENCHMARK(BM_RegisterLayoutAtEveryPoint)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateLdstPointByPoint)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
