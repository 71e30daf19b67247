// Tensor-memory tile copies: the tcgen05.cp checks and the host's verdict,
// the coordinate patterns of the tcgen05.ld/st shapes, the validation of
// TMEM/register layout pairs, and the context's memo of validated pairs.
#include <gtest/gtest.h>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "tvm/ir/var.h"
#include "host_values.h"
#include "tile_values.h"

namespace tcgen_layout_test {
namespace {

using namespace frontend::analyze::tile_forms;
using namespace frontend::analyze::tile_forms::tcgen_layout;
using frontend_test::IterOf;
using frontend_test::TileOf;
using tile_test::Any;
using tile_test::Buf;
using tile_test::CallParts;
using tile_test::Region;
using tile_test::TileCall;

using Case = tile_test::ResolveCase;
using Variant = LdstCandidate::Variant;

// A TMEM buffer whose element (r, c) sits at lane r, column c.
Any TmemBuf(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols) {
  // Both iterators carry stride 1, each on an axis of its own, so the lane equals the row and the
  // column counts elements whatever the dtype. Two bfloat16 elements therefore fill one 32-bit
  // column, which is why 64 of them are later reported as tcgen_num=32.
  return Buf(name, dtype, {rows, cols}, "tmem", TileOf({IterOf(rows, 1, "TLane"), IterOf(cols, 1, "TCol")}));
}
// A register tile whose element (r, c) is register c of thread r.
Any ThreadRowsBuf(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols,
                  std::string_view owner = "tid_in_wg") {
  // The `owner` axis is a parameter so that a test can name one the validator does not recognise
  // ("tx") while the rest of the layout stays valid. "m" counts elements of the tile, not 32-bit
  // registers.
  return Buf(name, dtype, {rows, cols}, "local", TileOf({IterOf(rows, 1, owner), IterOf(cols, 1, "m")}));
}
// A shared buffer laid out row-major along "m".
Any SharedBuf(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols) {
  // Element (r, c) sits at r * cols + c: with 4 columns, (2, 3) is at 11. Both iterators share the
  // axis "m", which meets the rule that a tcgen05.cp source has one physical memory axis.
  return Buf(name, dtype, {rows, cols}, "shared", TileOf({IterOf(rows, cols, "m"), IterOf(cols, 1, "m")}));
}

// Shared helpers for the copy tests. Accepted and refused copies both end up as one line of text,
// so a table can mix them, and `HostCalls` measures how much layout work a validation asked of the
// host.
class TcgenLayout : public tile_test::TileContext, public ::testing::Test {
 protected:
  // The destination comes first, as in the call's argument list. The default scope is the one the
  // ld/st dispatch demands; the tcgen05.cp cases have to pass "thread" themselves.
  static Any CopyAsync(Any dst, Any src, std::string_view scope = "warpgroup",
                       std::optional<std::string> dispatch = std::nullopt) {
    return TileCall("copy_async", {dst, src}, CallParts{.scope = scope, .dispatch = dispatch});
  }
  // Gives the validators a parsed region without resolving a whole call. `std::get` throws if the
  // operand parses as a scalar, so pass regions here.
  TileRegion Parsed(const Any& region) {
    return std::get<TileRegion>(parse::operand(ctx_.analyzer, region, "r").value());
  }
  // Joins the coordinates in the order lane, column, thread, register, for example "67,8,67,8". A
  // failed result yields its failure text, which then shows up in the comparison instead of ending
  // the test.
  static std::string Point(const frontend::analyze::Result<LdstAbiPoint>& p) {
    if (!p.ok()) return frontend_test::FailureText(p.failure());
    std::string text;
    for (const Val& v : p.value()) text += (text.empty() ? "" : ",") + v.text().value();
    return text;
  }
  // How often `body` calls layout application and equality proofs.
  struct Calls {
    int64_t applies = 0;
    int64_t proofs = 0;
  };
  // Records the two named host functions while `body` runs, then counts the entries by name. A
  // fatal assertion inside a `body` lambda returns from that lambda alone, so the recording is
  // still read and stopped afterwards.
  template <class Body>
  static Calls HostCalls(Body&& body) {
    tvm_test::CallGlobal("testhost.StartRecording",
                         {tvm_test::Array({Any("vura.LayoutApplyWithShape"), Any("sym.AnalyzerCanProveEqual")})});
    body();
    // The entries are fetched before recording stops, and the counting below works on that fetched
    // array.
    tvm_ffi::Array calls = tvm_test::CallGlobal("testhost.RecordedCalls", {}).as<tvm_ffi::Array>();
    tvm_test::CallGlobal("testhost.StopRecording", {});
    Calls counts;
    for (const tvm_ffi::AnyView& call : calls) {
      // The first element of a recorded entry is the function's name. Two names are recorded, so
      // whatever is not a layout application counts as a proof; recording a third function would
      // need a branch of its own here.
      const std::string name = tvm_ffi::Any(tvm_ffi::Any(call).as<tvm_ffi::Array>()[0]).as<tvm_ffi::String>().str();
      (name == "vura.LayoutApplyWithShape" ? counts.applies : counts.proofs)++;
    }
    return counts;
  }
};

// The table goes through full call resolution, so its expectations also fix which check answers
// first. The second half calls the layout validator directly to reach dtype pairs that resolution
// turns away earlier.
TEST_F(TcgenLayout, CpChecksThenTheHostsVerdict) {
  Any tmem8 = Buf("T", "float8_e8m0fnu", {128, 4}, "tmem");
  Any bytes = SharedBuf("S", "uint8", 128, 4);
  // An accepted copy reports the source's dtype, R:uint8, although the destination is
  // float8_e8m0fnu. Count mismatches print destination before source: 128 * 4 = 512 against 128 *
  // 8 = 1024. A float4 source into uint8 stops at the dtype check, so the sub-byte answer needs
  // float4 on both sides. The host's refusal quotes the buffer name, so that name and its
  // expectation change together.
  const Case cases[] = {
      {"uint8 into float8_e8m0fnu", CopyAsync(Region(tmem8, {128, 4}), Region(bytes, {128, 4}), "thread"),
       "thread | R:uint8 | dispatch=tcgen05_cp,source_scope=shared,destination_scope=tmem"},
      {"the explicit alias", CopyAsync(Region(tmem8, {128, 4}), Region(bytes, {128, 4}), "thread", "smem->tmem"),
       "thread | R:uint8 | dispatch=tcgen05_cp,source_scope=shared,destination_scope=tmem"},
      {"the dispatch's own name is no alias",
       CopyAsync(Region(tmem8, {128, 4}), Region(bytes, {128, 4}), "thread", "tcgen05_cp"),
       "Unsupported: TilePrimitiveCall(copy_async): unknown shared->tmem dispatch \"tcgen05_cp\""},
      {"element counts differ", CopyAsync(Region(tmem8, {128, 4}), Region(SharedBuf("W", "uint8", 128, 8), {128, 8}), "thread"),
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05.cp element count mismatch 512 != 1024"},
      {"warp scope", CopyAsync(Region(tmem8, {128, 4}), Region(bytes, {128, 4}), "warp"),
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05_cp requires thread scope, got warp"},
      {"sub-byte source", CopyAsync(Region(Buf("T4", "uint8", {64}, "tmem"), {64}),
                                    Region(Buf("F4", "float4_e2m1fn", {64}, "shared", TileOf({IterOf(64, 1, "m")})), {64}), "thread"),
       "Unsupported: TilePrimitiveCall(copy_async): physical copy requires matching dtypes, got float4_e2m1fn->uint8"},
      {"sub-byte on both sides", CopyAsync(Region(Buf("T4", "float4_e2m1fn", {64}, "tmem"), {64}),
                                           Region(Buf("F4", "float4_e2m1fn", {64}, "shared", TileOf({IterOf(64, 1, "m")})), {64}), "thread"),
       "Unmodeled tile:vura.tile.copy_async: TilePrimitiveCall(copy_async): tcgen05.cp sub-byte payloads are not implemented"},
      {"host refuses the layout", CopyAsync(Region(tmem8, {128, 4}), Region(SharedBuf("S_cp_reject", "uint8", 128, 4), {128, 4}), "thread"),
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05.cp layout is not accepted by production lowering: test host "
       "refuses S_cp_reject"},
      {"source over two physical axes",
       CopyAsync(Region(tmem8, {128, 4}),
                 Region(Buf("L2", "uint8", {128, 4}, "shared", TileOf({IterOf(128, 1, "laneid"), IterOf(4, 1, "m")})), {128, 4}),
                 "thread"),
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05.cp source must have one physical memory axis, got "
       "[\"laneid\", \"m\"]"},
  };
  Check(cases);

  struct Widths {
    const char* src;
    const char* dst;
    std::string expected;
  };
  // Equal width is enough here: float16 to bfloat16 passes at 16 bits each, float16 to float32
  // fails at 16 against 32. For uint8 to float4 the sub-byte answer comes ahead of the width
  // message.
  const Widths widths[] = {
      {"float16", "bfloat16", "ok"},
      {"float16", "float32",
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05.cp source/destination physical element widths must match"},
      {"uint8", "float4_e2m1fn",
       "Unmodeled tile:vura.tile.copy_async: TilePrimitiveCall(copy_async): tcgen05.cp sub-byte payloads are not implemented"},
  };
  // One call serves all the pairs, because the regions under test are handed to the validator
  // separately and need not be the operands of this call.
  Any call = CopyAsync(Region(tmem8, {128, 4}), Region(bytes, {128, 4}), "thread");
  for (const Widths& w : widths) {
    SCOPED_TRACE(std::string(w.src) + "->" + w.dst);
    TileRegion src = Parsed(Region(SharedBuf("A", w.src, 128, 4), {128, 4}));
    TileRegion dst = Parsed(Region(Buf("B", w.dst, {128, 4}, "tmem"), {128, 4}));
    // The validator returns a failure or nothing, and an empty result stands for acceptance; it is
    // spelled "ok" so that both outcomes compare as text.
    auto failure = validate_tcgen_cp_layout(frontend_test::Obj(call), src, dst);
    EXPECT_EQ(failure ? frontend_test::FailureText(*failure) : "ok", w.expected);
  }
}

TEST_F(TcgenLayout, ExpectedCoordinatesOfEachShape) {
  // The shape text stays "16x64b" for each atom, so the 16x128b and 16x256b rows below differ from
  // the others through `a` and `e` alone. `m` and `n` are the tile's rows and columns, and `slab`
  // picks the twin that reads the row itself.
  auto atom = [](int64_t m, int64_t n, int64_t a, int64_t e, bool slab = false) {
    return LdstCandidate{Variant::kAtom16xb, "16x64b", 0, slab, 0, m, n, a, e};
  };
  struct Row {
    const char* name;
    LdstCandidate candidate;
    int64_t row, col;
    std::string expected;  // lane, column, thread, register
  };
  // For 16x64b at row 40, column 3: row 40 = 32 + 8 gives thread 32 + 1, the odd column adds 2, so
  // thread 35, and 3 / 2 gives register 1. Row 16 opens the upper half at register 32. Split at
  // 32, column 40 becomes column 8 with lane and thread moved by 64, so row 3 lands on 67. With 64
  // rows, row 20 = 16 + 4 uses lane 32 + 4 = 36 and thread 32 + 4 * 4 = 48; the twin keeps lane 20
  // and the same thread.
  const Row rows[] = {
      {"32x32b", {Variant::kFull32x32b, "32x32b", 64}, 5, 7, "5,7,5,7"},
      {"32x32b split at 32", {Variant::kSplitColumns32x32b, "32x32b", 32, false, 32}, 3, 40, "67,8,67,8"},
      {"16x64b origin", atom(128, 64, 2, 1), 0, 0, "0,0,0,0"},
      {"16x64b row 8", atom(128, 64, 2, 1), 8, 0, "8,0,1,0"},
      {"16x64b col 1", atom(128, 64, 2, 1), 0, 1, "0,1,2,0"},
      {"16x64b row 1", atom(128, 64, 2, 1), 1, 0, "1,0,4,0"},
      {"16x64b upper half", atom(128, 64, 2, 1), 16, 0, "16,0,0,32"},
      {"16x64b row 40 col 3", atom(128, 64, 2, 1), 40, 3, "40,3,35,1"},
      {"16x128b second element", atom(128, 64, 4, 2), 0, 1, "0,1,0,1"},
      {"16x128b second column", atom(128, 64, 4, 2), 0, 2, "0,2,1,0"},
      {"16x256b", atom(128, 64, 8, 1), 9, 5, "9,5,6,3"},
      {"64 rows read in the low slab", atom(64, 64, 2, 1), 20, 0, "36,0,48,0"},
      {"its twin reads the row itself", atom(64, 64, 2, 1, true), 20, 0, "20,0,48,0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Point(r.candidate.expected_at(Val{r.row}, Val{r.col})), r.expected);
  }
}

// Checks how a thread and a register are derived from physical axes. Axes that give no clear owner
// are a successful result holding nothing, which is why the loop asserts ok() even for the "none"
// rows.
TEST_F(TcgenLayout, OwnersReadFromTheRegisterLayout) {
  auto e = coordinates::int_expr;
  struct Row {
    const char* name;
    coordinates::PhysicalCoordinates physical;
    std::string expected;
  };
  // Warp 2 and lane 7 combine to thread 2 * 32 + 7 = 71. Without "m" the register defaults to 0,
  // as in "9,0". Naming both a thread and a lane yields no owner, and so does a register without a
  // thread.
  const Row rows[] = {
      {"thread and register", {{"tid_in_wg", e(5).value()}, {"m", e(3).value()}}, "5,3"},
      {"warp and lane", {{"wid_in_wg", e(2).value()}, {"laneid", e(7).value()}, {"m", e(1).value()}}, "71,1"},
      {"lane alone", {{"laneid", e(9).value()}}, "9,0"},
      {"thread and lane together", {{"tid_in_wg", e(5).value()}, {"laneid", e(1).value()}}, "none"},
      {"only a register", {{"m", e(3).value()}}, "none"},
      {"nothing", {}, "none"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto owner = tcgen_local_coordinates(r.physical);
    ASSERT_TRUE(owner.ok());
    std::string text = "none";
    if (owner.value()) {
      Val thread = owner.value()->first;
      Val reg = owner.value()->second;
      // Simplifies before printing, so the comparison depends on the value and not on whether the
      // owner came back as a sum or as a literal.
      auto folded = [](const Val& v) {
        auto simple = coordinates::simplify_val(tvm::analysis::Analyzer::new_(), v);
        return frontend::analyze::repr_text(simple.value()).value();
      };
      text = folded(thread) + "," + folded(reg);
    }
    EXPECT_EQ(text, r.expected);
  }
}

// Resolves whole ld/st copies and checks the instruction they are matched to: row mode, shape and
// register count. The refusals cover scope, rank, shape, the axes of either side, and pairs that
// fit no instruction.
TEST_F(TcgenLayout, LdstPairsValidate) {
  Any tmem = TmemBuf("T", "float32", 128, 64);
  Any regs = ThreadRowsBuf("R", "float32", 128, 64);
  // A 64-row bfloat16 tile in registers arranged as the .16x64b atom.
  Any atom_regs = Buf("A", "bfloat16", {64, 64}, "local",
                      TileOf({IterOf(4, 32, "tid_in_wg"), IterOf(2, 1, "tid_in_wg"), IterOf(8, 4, "tid_in_wg"),
                              IterOf(16, 2, "m"), IterOf(2, 2, "tid_in_wg"), IterOf(2, 1, "m")}));
  const std::string ld = "warpgroup | R:float32 | dispatch=tcgen05_ldst,source_scope=tmem,destination_scope=local,";
  // A load and a store of the same pair differ only in the two scope attributes. The two 64-row
  // cases use the same registers and the same lane per row, so the TMEM buffer's row count
  // decides: 128 rows give m64_d_low_slab, 64 rows are refused. A 128 x 64 bfloat16 tile packs two
  // elements per register, so 64 columns need 32.
  const Case cases[] = {
      {"128 x 64 float32 load", CopyAsync(Region(regs, {128, 64}), Region(tmem, {128, 64})),
       ld + "tmem_row_mode=direct,tcgen_shape=32x32b,tcgen_num=64"},
      {"the same as a store", CopyAsync(Region(tmem, {128, 64}), Region(regs, {128, 64}), "warpgroup", "tmem<->local"),
       "warpgroup | R:float32 | dispatch=tcgen05_ldst,source_scope=local,destination_scope=tmem,"
       "tmem_row_mode=direct,tcgen_shape=32x32b,tcgen_num=64"},
      {"bfloat16 packs two per column",
       CopyAsync(Region(ThreadRowsBuf("R16", "bfloat16", 128, 64), {128, 64}), Region(TmemBuf("T16", "bfloat16", 128, 64), {128, 64})),
       "warpgroup | R:bfloat16 | dispatch=tcgen05_ldst,source_scope=tmem,destination_scope=local,"
       "tmem_row_mode=direct,tcgen_shape=32x32b,tcgen_num=32"},
      {"64 rows of a 128-row buffer read in its low slab",
       CopyAsync(Region(atom_regs, {64, 64}), Region(TmemBuf("T128", "bfloat16", 128, 64), {64, 64})),
       "warpgroup | R:bfloat16 | dispatch=tcgen05_ldst,source_scope=tmem,destination_scope=local,"
       "tmem_row_mode=m64_d_low_slab,tcgen_shape=16x64b,tcgen_num=16"},
      {"64 rows of a 64-row buffer have no twin",
       CopyAsync(Region(atom_regs, {64, 64}), Region(TmemBuf("T64", "bfloat16", 64, 64), {64, 64})),
       "Unsupported: TilePrimitiveCall(copy_async): TMEM/local layouts do not match any fixed tcgen05.ld/st D, F, or "
       "B instruction ABI"},
      {"64-bit elements", CopyAsync(Region(ThreadRowsBuf("R64", "float64", 128, 8), {128, 8}), Region(TmemBuf("T64b", "float64", 128, 8), {128, 8})),
       "Unsupported: TilePrimitiveCall(copy_async): TMEM/local layouts do not match any fixed tcgen05.ld/st D, F, or "
       "B instruction ABI"},
      {"32 rows", CopyAsync(Region(ThreadRowsBuf("R32", "float32", 32, 8), {32, 8}), Region(TmemBuf("T32", "float32", 32, 8), {32, 8})),
       "Unsupported: TilePrimitiveCall(copy_async): TMEM/local layouts do not match any fixed tcgen05.ld/st D, F, or "
       "B instruction ABI"},
      {"thread scope", CopyAsync(Region(regs, {128, 64}), Region(tmem, {128, 64}), "thread"),
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05_ldst requires warpgroup scope, got thread"},
      {"unrecognised owner", CopyAsync(Region(ThreadRowsBuf("RX", "float32", 128, 8, "tx"), {128, 8}), Region(TmemBuf("TX", "float32", 128, 8), {128, 8})),
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05.ld/st local operand has no recognized instruction fragment "
       "ownership"},
      {"TMEM over m", CopyAsync(Region(regs, {128, 64}), Region(Buf("TM", "float32", {128, 64}, "tmem", TileOf({IterOf(128, 64, "m"), IterOf(64, 1, "m")})), {128, 64})),
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05.ld/st TMEM operand must map exactly to TLane/TCol, got [\"m\"]"},
      {"rank 3", CopyAsync(Region(Buf("R3", "float32", {2, 128, 64}), {2, 128, 64}), Region(Buf("T3", "float32", {2, 128, 64}, "tmem"), {2, 128, 64})),
       "Unsupported: TilePrimitiveCall(copy_async): tcgen05.ld/st TMEM operand must be logical rank 2"},
      {"shapes differ", CopyAsync(Region(ThreadRowsBuf("RS", "float32", 128, 64), {128, 32}), Region(tmem, {64, 64})),
       "Unsupported: TilePrimitiveCall(copy_async): logical shape mismatch [128, 32] != [64, 64]"},
  };
  Check(cases);
}

// Layouts no symbolic phase proves are compared point by point, spending
// the call's budget first.
TEST_F(TcgenLayout, PointByPointTablesSpendTheCallBudget) {
  // This float64 pair fits no instruction, so validation falls through to the comparison of
  // elements, the phase that spends the budget.
  Any call = CopyAsync(Region(ThreadRowsBuf("R64", "float64", 128, 8), {128, 8}),
                       Region(TmemBuf("T64b", "float64", 128, 8), {128, 8}));
  // The charge is three units per element: 128 * 8 * 3 = 3072. With exactly that much left the
  // usual layout refusal comes back; with one unit less the budget refusal replaces it. The last
  // field is empty, so the refusal is expected in its "Unsupported: " form.
  const tile_test::BudgetCase cases[] = {
      {"128 x 8 64-bit elements", 128 * 8 * 3, [&] { return Summary(call); },
       "Unsupported: TilePrimitiveCall(copy_async): TMEM/local layouts do not match any fixed tcgen05.ld/st D, F, or "
       "B instruction ABI",
       "TilePrimitiveCall(copy_async): tcgen05.ld/st layout tables of [128, 8] elements", ""},
  };
  tile_test::CheckBudget(ctx_, cases);
}

// The steps share one context and build on each other: the memo's size after each step and the
// counts compared with `first` depend on this order, so a validation inserted in between would
// shift the later expectations.
TEST_F(TcgenLayout, SymbolicProofsCostTheSameForAnyTileAndAreRemembered) {
  // Returns the TMEM region first and the register region second, the argument order of the
  // validator. The suffix changes buffer names only; the column count is what changes the
  // structure.
  auto pair = [&](std::string_view suffix, int64_t cols) {
    return std::pair(Parsed(Region(TmemBuf(std::string("T") + std::string(suffix), "float32", 128, cols), {128, cols})),
                     Parsed(Region(ThreadRowsBuf(std::string("R") + std::string(suffix), "float32", 128, cols), {128, cols})));
  };
  const std::pair<TileRegion, TileRegion> first_pair = pair("a", 64);
  const TileRegion& t = first_pair.first;
  const TileRegion& r = first_pair.second;
  Calls first = HostCalls([&] { ASSERT_TRUE(validate_tcgen_ldst_layout(ctx_, t, r).ok()); });
  EXPECT_EQ(first.applies, 4);  // the point pair: two regions, at the point and at the origin
  EXPECT_GT(first.proofs, 0);
  const std::pair<TileRegion, TileRegion> wide_pair = pair("w", 256);
  const TileRegion& wide_t = wide_pair.first;
  const TileRegion& wide_r = wide_pair.second;
  Calls wide = HostCalls([&] {
    auto abi = validate_tcgen_ldst_layout(ctx_, wide_t, wide_r);
    ASSERT_TRUE(abi.ok());
    EXPECT_EQ(abi.value().num, 256);
  });
  // Four times the columns must cost the same number of applications and proofs, which shows that
  // this phase works on symbolic coordinates and does not visit elements.
  EXPECT_EQ(wide.applies, first.applies);
  EXPECT_EQ(wide.proofs, first.proofs);
  // One entry for the 64-column pair and one for the 256-column pair.
  ASSERT_EQ(ctx_.proofs->size(), 2u);

  // Another pair of the first one's structure (buffers of other names) is
  // answered from the memo: nothing is applied or proven.
  const std::pair<TileRegion, TileRegion> twin_pair = pair("b", 64);
  const TileRegion& t2 = twin_pair.first;
  const TileRegion& r2 = twin_pair.second;
  // The fields are checked along with the counts, because a memo hit has to hand back the whole
  // instruction choice and not just the fact that the pair was valid.
  Calls hit = HostCalls([&] {
    auto abi = validate_tcgen_ldst_layout(ctx_, t2, r2);
    ASSERT_TRUE(abi.ok());
    EXPECT_EQ(abi.value().row_mode, "direct");
    EXPECT_EQ(abi.value().shape, "32x32b");
    EXPECT_EQ(abi.value().num, 64);
  });
  EXPECT_EQ(hit.applies, 0);
  EXPECT_EQ(hit.proofs, 0);
  // A pair of another start whose layouts move alike is answered from the
  // relative structures of both pairs: two layout applications per region.
  TileRegion shifted = Parsed(Region(TmemBuf("Tc", "float32", 128, 64), {128, 64}, {frontend_test::I32(0), frontend_test::I32(0)}));
  // The start row becomes a free variable in place of the literal 0, so this pair's absolute
  // structure no longer equals the remembered one, while a step along a row or column still moves
  // lane and column as before.
  shifted.mins[0] = tvm::ir::PrimExpr::unchecked(tvm::ir::Var::new_("lane0", "int32"));
  Calls alike = HostCalls([&] { ASSERT_TRUE(validate_tcgen_ldst_layout(ctx_, shifted, r2).ok()); });
  // Two pairs of two regions, applied twice each: 2 * 2 * 2 = 8. No equality proof is needed, and
  // the memo does not grow.
  EXPECT_EQ(alike.applies, 8);
  EXPECT_EQ(alike.proofs, 0);
  EXPECT_EQ(ctx_.proofs->size(), 2u);

  // A refusal is remembered too: met again, it is answered from the memo.
  TileRegion bad = Parsed(Region(ThreadRowsBuf("RB", "float32", 128, 64, "tx"), {128, 64}));
  Calls failed = HostCalls([&] { EXPECT_FALSE(validate_tcgen_ldst_layout(ctx_, t, bad).ok()); });
  Calls again = HostCalls([&] { EXPECT_FALSE(validate_tcgen_ldst_layout(ctx_, t, bad).ok()); });
  EXPECT_GT(failed.applies, first.applies);  // the point-by-point phase ran
  EXPECT_EQ(again.applies, 0);
  // The refusal took one entry, and meeting it again added none.
  EXPECT_EQ(ctx_.proofs->size(), 3u);
}

// Compares how physical coordinates move relative to a region's start. This start-independent form
// is what lets a proof for one region serve another region of the same buffer.
TEST_F(TcgenLayout, RelativeStructures) {
  Any tmem = TmemBuf("T", "float32", 128, 64);
  // Rows 64 to 127, against rows 0 to 63 in `lower`: same extents, different start.
  TileRegion shifted = Parsed(Region(tmem, {64, 64}, {frontend_test::I32(64), frontend_test::I32(0)}));
  TileRegion lower = Parsed(Region(tmem, {64, 64}));
  auto mapping = [&](const TileRegion& region) {
    auto structure = relative_physical_mapping_structure(region, "tmem");
    EXPECT_TRUE(structure.ok());
    return structure.value();
  };
  // Two starts in one buffer move the same way; their absolute structures
  // differ by the mins.
  EXPECT_TRUE(structural_equal_free_vars(mapping(shifted), mapping(lower)).value());
  TileRegion regs = Parsed(Region(ThreadRowsBuf("R", "float32", 128, 64), {64, 64}));
  EXPECT_FALSE(structural_equal_free_vars(frontend::analyze::tile_forms::region_structure(shifted),
                                          frontend::analyze::tile_forms::region_structure(lower))
                   .value());
  // A region of unit extents has no variables and moves nowhere.
  tvm_ffi::Array moves = mapping(Parsed(Region(tmem, {1, 1}))).as<tvm_ffi::Array>();
  // One entry for each TMEM axis, lane and column, pairing the axis with its movement. The axes
  // stay listed even when the movement is 0.
  ASSERT_EQ(moves.size(), 2);
  for (const tvm_ffi::AnyView& entry : moves) {
    tvm_ffi::Array pair = tvm_ffi::Any(entry).as<tvm_ffi::Array>();
    EXPECT_EQ(frontend::analyze::int_imm(tvm_ffi::Any(pair[1]).as<tvm_ffi::ObjectRef>()), 0);
  }
}

}  // namespace
}  // namespace tcgen_layout_test
