// The point-by-point phase of tcgen05.ld/st layout validation (the search
// element by element, as when no symbolic proof decides), per point of the
// tile, against its floor: applying the register layout once at every
// point. Steady nanoseconds per point from 128 x 64 to 128 x 256 mean the
// phase grows linearly with rows x cols.
//
// The gemm_async operand checks count the host calls they make: the shared
// descriptor layout check makes a fixed number per axis for a [128, 64]
// operand and a [4, 128, 64] one (symbolic proofs, not one call per
// element), the packed weight-stationary check the same calls at any width,
// the batched weight-stationary C and block-scale factors the same calls
// at any size when proven symbolically (second arg 0) and a fixed number per
// point element by element (1), and the other per-point checks (the warp
// MMA fragment proof, the element-by-element proof of a plain tensor-memory
// A, a partial layout atom's span) a fixed number per point.
//
// The register layout covers half the rows and repeats, so the layout
// service linearises the coordinates (floor division by the column count)
// and the proofs at an unbounded symbolic point cannot decide; the tile
// matches the 32x32b pattern point by point.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ffi/function.h"
#include "ffi/map.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/layout/physical_span.h"
#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "host_node.h"
#include "ffi/error.h"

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

// A tcgen05 swizzle atom of `code` (2: 64B, 3: 128B) over float16 elements.
Any Swizzle(Any tile, int64_t code) {
  const int64_t mask = (int64_t{1} << code) - 1;
  return Node("vura.ComposeLayout", {{"per_element", Any(int64_t{3})},
                                     {"swizzle_len", Any(code)},
                                     {"atom_len", Any(int64_t{3})},
                                     {"swizzle_inner", Any(true)},
                                     {"inner_mask", Any(mask)},
                                     {"outer_mask", Any(mask * 8)},
                                     {"tile_layout", tile}});
}

Any Buffer(const char* name, const char* scope, std::vector<int64_t> shape, Any layout,
           const char* dtype = "float32") {
  std::vector<Any> extents;
  for (int64_t e : shape) extents.push_back(Int(e));
  Any type = Node("vura.BufferType", {{"dtype", Type(dtype)},
                                      {"scope", Any(scope)},
                                      {"shape", Arr(std::move(extents))},
                                      {"strides", Arr({})},
                                      {"elem_offset", Int(0)},
                                      {"data_alignment", Any(int64_t{64})},
                                      {"offset_factor", Any(int64_t{1})},
                                      {"layout", layout},
                                      {"allocated_addr", Arr({})}});
  return Node("ir.Var", {{"ty", type}, {"name", Any(name)}});
}

tile_forms::TileRegion Region(const analyze::Ctx& ctx, Any buffer, std::vector<int64_t> shape) {
  std::vector<Any> ranges;
  for (int64_t e : shape) ranges.push_back(Node("ir.Range", {{"min", Int(0)}, {"extent", Int(e)}}));
  Any region = Node("ir.TensorRegion", {{"ty", tvm_ffi::GlobalFunction("ir.TypeMissing")()},
                                        {"buffer", buffer},
                                        {"region", Arr(std::move(ranges))}});
  auto operand = analyze::value_or_raise(tile_forms::parse::operand(ctx.analyzer, region, "bench"));
  return std::get<tile_forms::TileRegion>(std::move(operand));
}

struct Pair {
  tile_forms::TileRegion tmem, registers;
};

Pair Build(const analyze::Ctx& ctx, int64_t cols) {
  TalvexTestHostInit();
  constexpr int64_t rows = 128;
  Any tmem = Buffer("T", "tmem", {rows, cols}, Layout({{rows, 1, "TLane"}, {cols, 1, "TCol"}}));
  Any regs = Buffer("R", "local", {rows, cols}, Layout({{rows / 2, 1, "tid_in_wg"}, {cols, 1, "m"}}));
  return Pair{Region(ctx, tmem, {rows, cols}), Region(ctx, regs, {rows, cols})};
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
    ctx.budget = frontend::analyze::CallBudget();  // each validation is a call's
    auto abi = tile_forms::tcgen_layout::validate_tcgen_ldst_layout_uncached(
        ctx, pair.tmem, pair.registers, [&](tile_forms::ProofCharge charge) { return spend_charge(ctx, charge); },
        tile_forms::tcgen_layout::ProofMode::kEachElement);
    if (!abi.ok() || abi.value().shape != "32x32b") state.SkipWithError("the tile did not validate as 32x32b");
  }
  Report(state, 128 * cols);
}

// Counts the calls of the host's layout and analyzer functions made while
// it lives.
class HostCallCount {
 public:
  HostCallCount() {
    static const char* const kNames[] = {
        "sym.Analyzer", "sym.AnalyzerBind", "sym.AnalyzerCanProve", "sym.AnalyzerCanProveEqual",
        "sym.AnalyzerCanonicalSimplify", "sym.AnalyzerConstIntBound", "sym.AnalyzerEnterConstraintContext",
        "sym.AnalyzerIntSet", "sym.AnalyzerModularSet", "sym.AnalyzerRewriteSimplify", "sym.AnalyzerSimplify",
        "sym.DetectLinearEquation", "vura.LayoutApply", "vura.LayoutApplyLinear", "vura.LayoutApplyWithShape",
        "vura.LayoutCanonicalize", "vura.LayoutGetSize", "vura.LayoutGetSpan", "vura.TileLayoutIsTrivial"};
    static const Any names = [] {
      std::vector<Any> known;
      for (const char* name : kNames) {
        try {  // only the functions this host records
          start_(Arr({Any(name)}));
          known.push_back(Any(name));
        } catch (const tvm_ffi::Error&) {
        }
      }
      return Arr(std::move(known));
    }();
    start_(names);
  }
  ~HostCallCount() { stop_(); }
  int64_t calls() const { return static_cast<int64_t>(recorded_().as<tvm_ffi::Array>().size()); }

 private:
  static inline tvm_ffi::GlobalFunction start_{"testhost.StartRecording"}, recorded_{"testhost.RecordedCalls"},
      stop_{"testhost.StopRecording"};
};

// Runs `check` once under a host-call count, then times it; each run
// spends the budget of a kernel of its own.
template <class Check>
void CountAndTime(benchmark::State& state, analyze::Ctx& ctx, int64_t points, Check check) {
  {
    HostCallCount count;
    if (!check()) return state.SkipWithError("the operand did not validate");
    state.counters["host_calls"] = static_cast<double>(count.calls());
    state.counters["calls_per_point"] = static_cast<double>(count.calls()) / static_cast<double>(points);
  }
  for (auto _ : state) {
    ctx.budget = frontend::analyze::CallBudget();
    benchmark::DoNotOptimize(check());
  }
  Report(state, points);
}

// A float16 shared operand of 64-byte swizzle atoms, two atom columns per
// 128-row slice: [128, 64] (arg 0) or [4, 128, 64] (arg 1).
void BM_SharedDescriptorLayout(benchmark::State& state) {
  TalvexTestHostInit();
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const bool sliced = state.range(0) != 0;
  std::vector<int64_t> shape = sliced ? std::vector<int64_t>{4, 128, 64} : std::vector<int64_t>{128, 64};
  std::vector<IterRow> rows = {{128, 32, "m"}, {2, 4096, "m"}, {32, 1, "m"}};
  if (sliced) rows.insert(rows.begin(), IterRow{4, 8192, "m"});
  tile_forms::TileRegion region = Region(ctx, Buffer("A", "shared", shape, Swizzle(Layout(rows), 2), "float16"), shape);
  CountAndTime(state, ctx, sliced ? 4 * 128 * 64 : 128 * 64, [&] {
    return !tile_forms::tcgen_layout::validate_tcgen_smem_layout(ctx, region, "A").has_value();
  });
}

// The packed weight-stationary C check of a 64-row accumulator of N columns
// (the arg) whose right half is folded under the left into lanes 64..127:
// two layout evaluations and two proofs whatever N is (the test host cannot
// prove the fold for unbounded indices, so the answer is no).
void BM_PackedWeightStationary(benchmark::State& state) {
  TalvexTestHostInit();
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const int64_t n = state.range(0);
  Any layout = Layout({{64, 1, "TLane"}, {2, 64, "TLane"}, {n / 2, 1, "TCol"}});
  tile_forms::TileRegion region = Region(ctx, Buffer("C", "tmem", {64, n}, layout), {64, n});
  CountAndTime(state, ctx, 64 * n, [&] {
    auto answer = tile_forms::tcgen_layout::matches_ws_packed_tmem_layout(region, 64, n);
    return answer.ok();
  });
}

// How the tensor-memory proofs below are made: symbolically where that
// decides (second arg 0), or element by element alone (1).
tile_forms::tcgen_layout::ProofMode ModeOf(const benchmark::State& state) {
  return state.range(1) != 0 ? tile_forms::tcgen_layout::ProofMode::kEachElement
                             : tile_forms::tcgen_layout::ProofMode::kSymbolicFirst;
}

// The batched weight-stationary C check over [2, rows, 4]: the second half
// 64 lanes down.
void BM_BatchedWeightStationaryPerPoint(benchmark::State& state) {
  TalvexTestHostInit();
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const int64_t rows = state.range(0);
  std::vector<int64_t> shape = {2, rows, 4};
  Any layout = Layout({{2, 64, "TLane"}, {rows, 1, "TLane"}, {4, 1, "TCol"}});
  tile_forms::TileRegion region = Region(ctx, Buffer("C", "tmem", shape, layout), shape);
  CountAndTime(state, ctx, 2 * rows * 4, [&] {
    return !tile_forms::tcgen_layout::prove_ws_batched_tmem_layout(
                [&](tile_forms::ProofCharge charge) { return spend_charge(ctx, charge); }, region, rows, 4, "C",
                ModeOf(state))
                .has_value();
  });
}

// The block-scale factor check over `rows` rows of 4 one-byte factors, one
// MMA step per byte.
void BM_BlockScalePerPoint(benchmark::State& state) {
  TalvexTestHostInit();
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const int64_t rows = state.range(0);
  Any layout = Layout({{rows / 32, 4, "TCol"}, {32, 1, "TLane"}, {4, 1, "TCol"}});
  tile_forms::TileRegion region =
      Region(ctx, Buffer("SFA", "tmem", {rows, 4}, layout, "float8_e8m0fnu"), {rows, 4});
  CountAndTime(state, ctx, rows * 4, [&] {
    return tile_forms::tcgen_layout::prove_block_scale_layout(
               [&](tile_forms::ProofCharge charge) { return spend_charge(ctx, charge); }, region, "SFA", rows, 4, 1,
               ModeOf(state))
        .ok();
  });
}

// The fragment proof of a warp MMA accumulator of `tiles` m16n8
// instruction tiles down (16 x tiles rows, 8 columns), element by element.
void BM_WarpFragmentPerPoint(benchmark::State& state) {
  TalvexTestHostInit();
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const int64_t tiles = state.range(0);
  const std::vector<int64_t> shape = {16 * tiles, 8};
  Any layout = Layout({{tiles, 4, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}});
  tile_forms::TileRegion region = Region(ctx, Buffer("D", "local", shape, layout), shape);
  CountAndTime(state, ctx, 16 * tiles * 8, [&] {
    return !tile_forms::gemm::validate_m16n8_fragment_layout(region, "D", 16 * tiles, 8, 16, false).has_value();
  });
}

// A 128 x K float16 A in tensor memory whose layout covers half the lanes
// and repeats: the layout service linearises the coordinates, the symbolic
// proof cannot decide, and every element is checked. B is one bare swizzle
// atom of K elements per row (K of 16, 32 or 64), proven without applying
// its layout.
void BM_PlainTmemAPerPoint(benchmark::State& state) {
  TalvexTestHostInit();
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const int64_t k = state.range(0);
  const int64_t code = k == 16 ? 1 : k == 32 ? 2 : 3;
  tile_forms::TileRegion a = Region(
      ctx, Buffer("A", "tmem", {128, k}, Layout({{64, 1, "TLane"}, {k, 1, "TCol"}}), "float16"), {128, k});
  tile_forms::TileRegion b =
      Region(ctx, Buffer("B", "shared", {8, k}, Swizzle(Layout({{8 * k, 1, "m"}}), code), "float16"), {8, k});
  tile_forms::TileRegion c =
      Region(ctx, Buffer("C", "tmem", {128, 8}, Layout({{128, 1, "TLane"}, {8, 1, "TCol"}})), {128, 8});
  const tile_forms::gemm::GemmAsyncOperands operands{c, a, b};
  tile_forms::gemm::GemmAsyncGeometry geometry;
  geometry.m = 128;
  geometry.k = k;
  geometry.n = geometry.n_total = 8;
  CountAndTime(state, ctx, 128 * k, [&] {
    return !tile_forms::gemm::prove_gemm_async_operand_layouts(ctx, operands, geometry).has_value();
  });
}

// The span of a buffer of `n` elements over an atom of 2n (arg n): the
// partial atom's offsets evaluated point by point.
void BM_PartialAtomPerPoint(benchmark::State& state) {
  TalvexTestHostInit();
  analyze::Ctx ctx = analyze::value_or_raise(analyze::Ctx::new_(bench::MinimalSchema()));
  const int64_t n = state.range(0);
  const tvm::vura::Layout layout = tvm::vura::Layout::unchecked(Layout({{2 * n, 1, "m"}}).as<tvm_ffi::ObjectRef>());
  CountAndTime(state, ctx, n, [&] { return analyze::full_domain_physical_span(ctx.analyzer, ctx.budget, layout, n, "A").ok(); });
}

BENCHMARK(BM_SharedDescriptorLayout)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackedWeightStationary)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchedWeightStationaryPerPoint)
    ->ArgsProduct({{16, 32, 64}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockScalePerPoint)->ArgsProduct({{32, 128, 512}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarpFragmentPerPoint)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PartialAtomPerPoint)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTmemAPerPoint)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterLayoutAtEveryPoint)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateLdstPointByPoint)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
