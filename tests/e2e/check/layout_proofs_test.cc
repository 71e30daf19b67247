// The tensor-memory layout proofs analysis makes symbolically (block-scale
// factors, weight-stationary halves, the tcgen05.ld/st pattern search) give
// the verdicts they gave element by element: thousands of layouts of each,
// right and wrong in every way (an iterator swapped or split, a stride
// changed, an axis moved, the tile grid reordered, offsets, dtypes, literal
// and symbolic starts, other proof sizes), each proved both ways through
// the checking library's instrument (talvex_layout_proof_verdict), whose
// texts must be the same, reason and first element included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace layout_proofs_test {
namespace {

using ffi_host::Any;
using e2e::tile_kernels::Int;
namespace build = testhost::build;

struct IterSpec {
  int64_t extent;
  int64_t stride;
  std::string axis;
};

// One region of a buffer laid out by `shard` (outermost first) and
// `offset`, its last axis padded by `pad` columns when it starts past 0.
struct RegionSpec {
  std::string dtype;
  std::string scope = "tmem";
  std::vector<int64_t> extents;  // the region's, the buffer's but for padding
  std::vector<IterSpec> shard;
  std::vector<std::pair<std::string, int64_t>> offset;
  std::vector<int64_t> buffer_rows;  // a buffer of more rows on axis 0 than the region, if any
  int64_t pad = 0;
  std::optional<int64_t> start;  // of the last axis: a literal, or none
  bool symbolic_start = false;   // the last axis starts at a variable
};

RegionSpec Spec(std::string dtype, std::string scope, std::vector<int64_t> extents, std::vector<IterSpec> shard) {
  RegionSpec r;
  r.dtype = std::move(dtype);
  r.scope = std::move(scope);
  r.extents = std::move(extents);
  r.shard = std::move(shard);
  return r;
}

Any LayoutOf(const RegionSpec& r) {
  std::vector<Any> shard;
  for (const IterSpec& i : r.shard) {
    shard.push_back(build::Node("vura.Iter", {{"extent", Int(i.extent)}, {"stride", Int(i.stride)},
                                              {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str(i.axis)})}}));
  }
  std::vector<std::pair<Any, Any>> offsets;
  for (const auto& [axis, value] : r.offset) {
    offsets.emplace_back(ffi_host::CallGlobal("vura.AxisGet", {Any::Str(axis)}), Int(value));
  }
  return ffi_host::CallGlobal("vura.TileLayout",
                              {build::Array(std::move(shard)), build::Array({}), build::Map(std::move(offsets))});
}

Any RegionOf(const RegionSpec& r, const std::string& name) {
  std::vector<int64_t> shape = r.extents;
  if (!r.buffer_rows.empty()) shape[0] = r.buffer_rows[0];
  shape.back() += r.pad;
  std::vector<Any> mins(r.extents.size(), Int(0));
  if (r.symbolic_start) {
    mins.back() = build::Var("s", "int32");
  } else if (r.start) {
    mins.back() = Int(*r.start);
  }
  return e2e::tile_kernels::Region(e2e::tile_kernels::Buf(name, r.dtype, shape, r.scope, LayoutOf(r)), r.extents,
                                   mins);
}

std::string Describe(const RegionSpec& r) {
  std::string text = r.dtype + " [";
  for (size_t i = 0; i < r.extents.size(); ++i) text += (i ? ", " : "") + std::to_string(r.extents[i]);
  text += "] shard";
  for (const IterSpec& i : r.shard) {
    text += " (" + std::to_string(i.extent) + ", " + std::to_string(i.stride) + ", " + i.axis + ")";
  }
  for (const auto& [axis, value] : r.offset) text += " " + axis + "+" + std::to_string(value);
  if (!r.buffer_rows.empty()) text += " of " + std::to_string(r.buffer_rows[0]) + " rows";
  if (r.pad > 0) text += " padded " + std::to_string(r.pad);
  if (r.symbolic_start) text += " from s";
  if (r.start) text += " from " + std::to_string(*r.start);
  return text;
}

// Changes to a right layout, each of which may keep it right or break it.
class Changes {
 public:
  Changes(std::mt19937& random, std::vector<std::string> axes, std::vector<std::string> dtypes)
      : random_(random), axes_(std::move(axes)), dtypes_(std::move(dtypes)) {}

  // The generator's own numbers, so that every standard library draws the
  // same cases.
  int64_t Pick(int64_t n) { return static_cast<int64_t>(random_() % static_cast<uint64_t>(n)); }
  template <class T>
  const T& PickOf(const std::vector<T>& items) {
    return items[static_cast<size_t>(Pick(static_cast<int64_t>(items.size())))];
  }

  // One change of `r`, named in `done`.
  void Apply(RegionSpec& r, std::string& done) {
    std::vector<IterSpec>& s = r.shard;
    const int64_t n = static_cast<int64_t>(s.size());
    const auto i = static_cast<size_t>(Pick(n));
    switch (Pick(10)) {
      case 0:  // two neighbouring iterators swapped
        if (i + 1 < s.size()) std::swap(s[i], s[i + 1]);
        done += " swap" + std::to_string(i);
        break;
      case 1:  // an iterator split in two, in order (the same layout) or not
        if (s[i].extent % 2 == 0 && s[i].extent > 2) {
          const IterSpec whole = s[i];
          const bool in_order = Pick(2) == 0;
          IterSpec outer{2, whole.stride * (whole.extent / 2), whole.axis};
          IterSpec inner{whole.extent / 2, whole.stride, whole.axis};
          if (!in_order) std::swap(outer.stride, inner.stride);
          s[i] = outer;
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(i) + 1, inner);
          done += in_order ? " split" : " split-apart";
        }
        break;
      case 2: {  // a stride changed
        const int64_t stride = s[i].stride;
        const std::vector<int64_t> strides = {0, stride * 2, stride + 1, stride > 1 ? stride / 2 : 3, 4, 32};
        s[i].stride = PickOf(strides);
        done += " stride" + std::to_string(i);
        break;
      }
      case 3:  // an iterator moved to another axis
        s[i].axis = PickOf(axes_);
        done += " axis" + std::to_string(i);
        break;
      case 4:  // the iterators reordered: the outer ones after the inner ones
        std::rotate(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i), s.end());
        done += " rotate" + std::to_string(i);
        break;
      case 5:  // an offset
        r.offset.emplace_back(PickOf(axes_), PickOf(std::vector<int64_t>{1, 2, 4, 16, 64}));
        done += " offset";
        break;
      case 6:  // another dtype
        r.dtype = PickOf(dtypes_);
        done += " dtype";
        break;
      case 7:  // a literal start of the last axis, in a padded buffer
        if (s.back().extent == r.extents.back()) {
          r.pad = 3;
          s.back().extent += r.pad;
          r.start = 1 + Pick(3);
          done += " start";
        }
        break;
      case 8:  // a symbolic start of the last axis, in a padded buffer
        if (s.back().extent == r.extents.back()) {
          r.pad = 3;
          s.back().extent += r.pad;
          r.symbolic_start = true;
          done += " symbolic-start";
        }
        break;
      default:  // an extent changed, the layout's size no longer the buffer's
        s[i].extent = std::max<int64_t>(1, s[i].extent / 2);
        done += " extent" + std::to_string(i);
        break;
    }
  }

  // Up to two changes, none in one layout of four (a right layout).
  std::string Mutate(RegionSpec& r) {
    std::string done;
    const int64_t changes = Pick(4) == 0 ? 0 : 1 + Pick(2);
    for (int64_t k = 0; k < changes; ++k) Apply(r, done);
    return done.empty() ? " right" : done;
  }

 private:
  std::mt19937& random_;
  std::vector<std::string> axes_, dtypes_;
};

struct ProofCase {
  std::string proof;
  std::vector<Any> regions;
  std::vector<int64_t> numbers;
  std::string description;
};

std::string Verdict(const ProofCase& c, bool each_element) {
  std::vector<Any> numbers;
  for (int64_t n : c.numbers) numbers.push_back(Any::Int(n));
  e2e::Outcome out = e2e::FrontendWithTestHost().Call(
      "talvex_layout_proof_verdict", {Any::Str(c.proof), build::Array(c.regions), build::Array(std::move(numbers)),
                                      Any::Bool(each_element)});
  if (out.rc != 0) return "raised " + out.kind() + ": " + out.message();
  return std::string(out.result.as_str());
}

// The kind of a verdict: "ok", or the reason's words before the place,
// numbers and expressions it gives.
std::string ReasonOf(const std::string& verdict) {
  if (verdict.rfind("ok", 0) == 0) return "ok";
  const size_t label = verdict.find("): ");
  const std::string reason = label == std::string::npos ? verdict : verdict.substr(label + 3);
  return reason.substr(0, std::min({reason.find(" at "), reason.find(", got"), reason.find(':'), reason.find('(')}));
}

// Every case proved both ways; the verdicts' kinds, counted, must include
// successes and refusals of several reasons.
void CompareVerdicts(const std::vector<ProofCase>& cases) {
  std::map<std::string, int> reasons;
  for (const ProofCase& c : cases) {
    const std::string made = Verdict(c, false);
    EXPECT_EQ(made, Verdict(c, true)) << c.proof << ":" << c.description;
    reasons[ReasonOf(made)]++;
  }
  std::string counts;
  for (const auto& [reason, n] : reasons) counts += reason + " = " + std::to_string(n) + "; ";
  ::testing::Test::RecordProperty("verdicts", counts);
  EXPECT_GE(reasons.size(), 4u) << counts;
  EXPECT_GE(reasons["ok"], static_cast<int>(cases.size() / 8)) << counts;
}

const std::vector<std::string> kTmemDtypes = {"float32", "float16", "bfloat16", "int8", "float8_e8m0fnu"};

// [2, rows, cols] halves, the second 64 lanes below the first, over small
// tiles (the comparison proves each element by element too).
std::vector<ProofCase> WsBatchedCases(int count) {
  std::mt19937 random(123);
  Changes changes(random, {"TLane", "TCol", "m"}, kTmemDtypes);
  std::vector<ProofCase> cases;
  for (int k = 0; k < count; ++k) {
    const int64_t rows = changes.PickOf(std::vector<int64_t>{2, 4, 8});
    const int64_t cols = changes.PickOf(std::vector<int64_t>{2, 4, 8});
    RegionSpec r = Spec("float32", "tmem", {2, rows, cols}, {{2, 64, "TLane"}, {rows, 1, "TLane"}, {cols, 1, "TCol"}});
    r.offset = {{"TCol", changes.PickOf(std::vector<int64_t>{0, 0, 5, 128})}};
    std::string done = changes.Mutate(r);
    std::vector<int64_t> numbers = {rows, cols};
    if (changes.Pick(16) == 0) {
      numbers[static_cast<size_t>(changes.Pick(2))] -= 1;
      done += " numbers";
    }
    cases.push_back({"ws_batched", {RegionOf(r, "C")}, numbers, done + ": " + Describe(r)});
  }
  return cases;
}

// Scale factors of `rows` rows over `steps` MMA steps of `width` bytes
// each: byte (row, k) at lane row % 32, column 4 (row / 32) + k.
std::vector<ProofCase> BlockScaleCases(int count) {
  std::mt19937 random(118);
  Changes changes(random, {"TLane", "TCol", "m"}, kTmemDtypes);
  std::vector<ProofCase> cases;
  for (int k = 0; k < count; ++k) {
    const int64_t rows = changes.PickOf(std::vector<int64_t>{8, 32, 64});
    const int64_t steps = changes.PickOf(std::vector<int64_t>{1, 2, 4});
    const int64_t width = changes.PickOf(std::vector<int64_t>{1, 2, 4});
    const int64_t stride = changes.PickOf(std::vector<int64_t>{std::max<int64_t>(width, 2), 4});
    const int64_t extent = steps * stride;
    RegionSpec r = Spec("float8_e8m0fnu", "tmem", {rows, extent}, {});
    if (rows >= 32) r.shard.push_back({rows / 32, 4, "TCol"});
    r.shard.push_back({std::min<int64_t>(rows, 32), 1, "TLane"});
    r.shard.push_back({extent, 1, "TCol"});
    r.offset = {{"TCol", changes.PickOf(std::vector<int64_t>{0, 0, 4, 8, 1})}};
    std::string done = changes.Mutate(r);
    std::vector<int64_t> numbers = {rows, steps, width};
    if (changes.Pick(16) == 0) {
      numbers[static_cast<size_t>(changes.Pick(3))] /= 2;
      done += " numbers";
    }
    cases.push_back({"block_scale", {RegionOf(r, "SFA")}, numbers, done + ": " + Describe(r)});
  }
  return cases;
}

// The register iterators of a tcgen05.ld/st pattern over a rows x cols
// tile of e elements a 32-bit word, row digits then column digits, and the
// TMEM iterators that go with it: "32x32b" (128 rows: thread = row), its
// split-column form (64 rows of 32-bit elements), and the .16x atoms of
// width a (2: 16x64b, 4: 16x128b, 8: 16x256b; M = 64 reads its lanes
// 32 (row / 16) + row % 16).
struct Pattern {
  std::vector<IterSpec> registers, tmem;
};
Pattern PatternOf(int64_t rows, int64_t cols, int64_t e, int64_t a) {
  const std::string tid = "tid_in_wg";
  if (a == 1) return {{{128, 1, tid}, {cols, 1, "m"}}, {{128, 1, "TLane"}, {cols, 1, "TCol"}}};
  if (a == 0) {
    const int64_t split = cols / 2;
    return {{{64, 1, tid}, {2, 64, tid}, {split, 1, "m"}}, {{64, 1, "TLane"}, {2, 64, "TLane"}, {split, 1, "TCol"}}};
  }
  const int64_t reps = cols / e / a;
  const int64_t hm = a / 2;
  Pattern p;
  p.registers.push_back({4, 32, tid});
  if (rows == 128) p.registers.push_back({2, hm * reps * e, "m"});
  p.registers.push_back(a == 2 ? IterSpec{2, 1, tid} : IterSpec{2, a == 4 ? e : 2 * e, "m"});
  p.registers.push_back({8, 4, tid});
  p.registers.push_back({reps, (a == 2 ? 1 : a == 4 ? 2 : 4) * e, "m"});
  if (a == 8) {
    p.registers.push_back({4, 1, tid});
    p.registers.push_back({2, e, "m"});
  } else {
    p.registers.push_back({a, a == 2 ? 2 : 1, tid});
  }
  if (e > 1) p.registers.push_back({e, 1, "m"});
  if (rows == 128) {
    p.tmem = {{128, 1, "TLane"}, {cols, 1, "TCol"}};
  } else {
    p.tmem = {{4, 32, "TLane"}, {16, 1, "TLane"}, {cols, 1, "TCol"}};
  }
  return p;
}

std::vector<ProofCase> TcgenLdstCases(int count, unsigned seed) {
  std::mt19937 random(seed);
  Changes tmem_changes(random, {"TLane", "TCol", "m"}, {"float32", "float16", "bfloat16", "int8"});
  Changes register_changes(random, {"tid_in_wg", "m", "laneid", "wid_in_wg", "TLane"}, {"float32", "float16"});
  std::vector<ProofCase> cases;
  for (int k = 0; k < count; ++k) {
    const int64_t a = tmem_changes.PickOf(std::vector<int64_t>{0, 1, 2, 2, 4, 8});  // 0: split, 1: 32x32b
    const int64_t e = a <= 1 || a == 8 ? 1 : tmem_changes.PickOf(std::vector<int64_t>{1, 2});
    const int64_t rows = a == 1 ? 128 : a == 0 ? 64 : tmem_changes.PickOf(std::vector<int64_t>{64, 128});
    const int64_t cols = a <= 1 ? 2 * tmem_changes.PickOf(std::vector<int64_t>{1, 2}) : e * a;
    const std::string dtype = e == 1 ? "float32" : "float16";
    const Pattern p = PatternOf(rows, cols, e, a);
    RegionSpec tmem = Spec(dtype, "tmem", {rows, cols}, p.tmem);
    RegionSpec registers = Spec(dtype, "local", {rows, cols}, p.registers);
    // A 64-row tile in the lanes of a 128-row buffer, read directly or
    // through its low slab.
    if (rows == 64 && tmem_changes.Pick(3) == 0) {
      tmem.buffer_rows = {128};
      tmem.shard = {{128, 1, "TLane"}, {cols, 1, "TCol"}};
    }
    std::string done = (tmem_changes.Pick(2) == 0 ? tmem_changes.Mutate(tmem) : std::string(" right")) + " |" +
                       register_changes.Mutate(registers);
    cases.push_back({"tcgen05_ldst", {RegionOf(tmem, "T"), RegionOf(registers, "R")}, {},
                     done + ": " + Describe(tmem) + " | " + Describe(registers)});
  }
  return cases;
}


TEST(LayoutProofs, WeightStationaryHalvesAsElementByElement) { CompareVerdicts(WsBatchedCases(3000)); }

TEST(LayoutProofs, BlockScaleFactorsAsElementByElement) { CompareVerdicts(BlockScaleCases(2000)); }

// Five tests of 400 pairs each (the element-by-element search compares
// every point of tables of 64 or 128 rows), one a seed.
class TcgenLdstLayoutProofs : public ::testing::TestWithParam<unsigned> {};

TEST_P(TcgenLdstLayoutProofs, PatternsAsElementByElement) { CompareVerdicts(TcgenLdstCases(400, GetParam())); }

INSTANTIATE_TEST_SUITE_P(Seeds, TcgenLdstLayoutProofs, ::testing::Values(121u, 122u, 123u, 124u, 125u));

}  // namespace
}  // namespace layout_proofs_test
