// The asynchronous tile emitters over hand-built calls: every refusal of
// the copy_async, tcgen05 transfer and gemm_async writers that the tile-form
// analysis would not already stop, the replica offsets of a tcgen05.cp, the
// M64 low-slab row remap, and the 32x32b proof that a failing host makes
// "not canonical" rather than an error.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/tile/tile_async_copy.h"
#include "frontend/emit/tile/tile_gemm_async.h"
#include "frontend/emit/tile/tile_tcgen05.h"
#include "host_values.h"

namespace tile_async_emitters_test {

namespace fe = frontend::emit;
using emit_test::Emitter;
using emit_test::EmitterTest;
using frontend::analyze::tile_forms::ParsedTileCall;
using frontend::analyze::tile_forms::TileAttr;
using frontend::analyze::tile_forms::TileAttrRow;
using frontend::analyze::tile_forms::TileOpKind;
using frontend::analyze::tile_forms::TileOperand;
using frontend::analyze::tile_forms::TileRegion;
using frontend::analyze::tile_forms::TileScalar;
using frontend_test::FailureText;
using frontend_test::I32;
using tvm_ffi::Any;

// Builds a region that starts at the origin, with one int32 zero per extent. The 32-bit type of
// these zeros matters to the canonical mapping proof at the end, which replaces them with int64.
TileRegion Whole(const Any& buffer, std::vector<int64_t> extents, std::string dtype, std::string scope) {
  std::vector<tvm::ir::PrimExpr> mins;
  for (size_t k = 0; k < extents.size(); ++k) mins.push_back(tvm::ir::PrimExpr::unchecked(I32(0).as<tvm_ffi::ObjectRef>()));
  return TileRegion{buffer.as<tvm::vura::BufferVar>(), std::move(mins), std::move(extents), std::move(dtype),
                    std::move(scope)};
}

// Makes a tensor-memory buffer with a rows by cols tile over TLane and TCol, placed at address 0.
// Replica iterators are optional and are given as extent, stride and axis.
Any TmemOf(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols, std::vector<Any> replica = {}) {
  frontend_test::BufferParts parts;
  parts.dtype = dtype;
  parts.shape = {I32(rows), I32(cols)};
  parts.scope = "tmem";
  parts.layout = frontend_test::TileOf({frontend_test::IterOf(rows, 1, "TLane"), frontend_test::IterOf(cols, 1, "TCol")},
                                       std::move(replica));
  parts.allocated_addr = {I32(0)};
  return frontend_test::BufferOf(name, parts);
}

class AsyncEmitters : public EmitterTest {
 protected:
  // The shapes decide which check a call can reach. G and S both hold 2048 float32 elements and L
  // and T both hold 4096, so transfers within a pair agree in count. H has the shape of S with
  // 2-byte items, and the replica axis m of TR is neither TLane nor TCol.
  void SetUp() override {
    g_ = frontend_test::Buffer("G", "float32", {I32(64), I32(32)});
    s_ = frontend_test::Buffer("S", "float32", {I32(64), I32(32)}, "shared");
    h_ = frontend_test::Buffer("H", "float16", {I32(64), I32(32)}, "shared");
    l_ = frontend_test::Buffer("L", "float32", {I32(128), I32(32)}, "local");
    t_ = TmemOf("T", "float32", 128, 32);
    r_ = TmemOf("TR", "float32", 128, 32, {frontend_test::IterOf(4, 32, "m")});
  }
  // G is a parameter, S, H and L are allocated, and T is declared over a handle variable. TR is
  // left out of the plan; the refusal that uses it concerns its layout.
  Emitter& Over() {
    std::vector<Any> body;
    for (const Any& buffer : {s_, h_, l_}) body.push_back(frontend_test::Alloc(buffer));
    body.push_back(frontend_test::Decl(t_, tvm_test::Var("tmem_base", "handle")));
    body.push_back(frontend_test::Nop());
    return Make(Plan(frontend_test::Func({g_}, frontend_test::Seq(std::move(body)))));
  }
  // Shorthands for whole-buffer regions. They read the members, so they are valid only after
  // SetUp.
  TileRegion G() const { return Whole(g_, {64, 32}, "float32", "global"); }
  TileRegion S() const { return Whole(s_, {64, 32}, "float32", "shared"); }
  TileRegion L() const { return Whole(l_, {128, 32}, "float32", "local"); }
  TileRegion T() const { return Whole(t_, {128, 32}, "float32", "tmem"); }
  Any g_, s_, h_, l_, t_, r_;
};

ParsedTileCall Call(TileOpKind kind, std::string scope, TileRegion destination, std::vector<TileOperand> operands,
                    std::vector<TileAttrRow> attributes) {
  return ParsedTileCall(kind, std::move(scope), std::move(destination), std::move(operands), std::move(attributes));
}

TEST_F(AsyncEmitters, CopyAsyncRefusals) {
  Emitter& e = Over();
  // Left unbound during the table of refusals, so a case that carries this mbar must be refused
  // before the handle is lowered.
  Any mbar = tvm_test::Var("bar", "handle");
  // The explicit std::string selects the string alternative of the attribute.
  const TileAttr tma = std::string("tma");
  // Picks the object alternative by its position. Converting the value directly could select
  // another alternative, and the integer mbar case needs the 7 to arrive wrapped as an object.
  auto any = [](Any value) { return TileAttrRow::second_type(std::in_place_index<3>, std::move(value)); };
  struct Case {
    std::string name;
    ParsedTileCall call;
    std::string expected;
  };
  // Each call is built to satisfy the checks that come before the one it targets, so changing the
  // order of the checks in the emitter can change which message appears.
  std::vector<Case> cases;
  cases.push_back({"another tile op", Call(TileOpKind::kCopy, "thread", S(), {G()}, {}),
                   "Unsupported: async-copy emitter received another tile operation"});
  cases.push_back({"a scalar source", Call(TileOpKind::kCopyAsync, "thread", S(), {TileScalar{"float32", Any(1.0)}}, {}),
                   "Unsupported: copy_async source must be a buffer region"});
  // The sizes are given as source and then destination: float32 has 4 bytes and float16 has 2. The
  // shapes are equal, so only the item size differs.
  cases.push_back({"item sizes differ",
                   Call(TileOpKind::kCopyAsync, "warp", Whole(h_, {64, 32}, "float16", "shared"), {G()},
                        {{"dispatch", std::string("ldgsts")}}),
                   "Unsupported: copy_async source and destination physical item sizes differ: 4 != 2"});
  cases.push_back({"cta_group 3",
                   Call(TileOpKind::kCopyAsync, "warp", S(), {G()}, {{"dispatch", std::string("ldgsts")}, {"cta_group", int64_t{3}}}),
                   "Unsupported: copy_async cta_group must be 1 or 2, got 3"});
  cases.push_back({"a scope without a marker",
                   Call(TileOpKind::kCopyAsync, "cluster", S(), {G()}, {{"dispatch", std::string("ldgsts")}}),
                   "Unsupported: copy_async has no v2 scope marker for \"cluster\""});
  // Has an mbar, so the direction is what stops it.
  cases.push_back({"TMA between shared tiles",
                   Call(TileOpKind::kCopyAsync, "thread", S(), {S()}, {{"dispatch", tma}, {"mbar", any(mbar)}}),
                   "Unsupported: typed TMA copy direction shared->shared is invalid"});
  // The direction from shared to global is a store, which needs no mbar to get as far as the
  // reduction check.
  cases.push_back({"TMA store reducing with mul",
                   Call(TileOpKind::kCopyAsync, "thread", G(), {S()}, {{"dispatch", tma}, {"reduction", std::string("mul")}}),
                   "Unsupported: copy_async TMA reduction \"mul\" has no v2 specialization"});
  // From here on some texts begin with Host ValueError and not Unsupported: a missing or ill-typed
  // attribute is reported as an error of the host and not as an unsupported feature.
  cases.push_back({"TMA load without mbar",
                   Call(TileOpKind::kCopyAsync, "thread", S(), {G()}, {{"dispatch", tma}}),
                   "Host ValueError: copy_async has no mbar attribute"});
  cases.push_back({"TMA load with an integer mbar",
                   Call(TileOpKind::kCopyAsync, "thread", S(), {G()}, {{"dispatch", tma}, {"mbar", any(Any(int64_t{7}))}}),
                   "Host ValueError: copy_async mbar is a int, not a TIR node"});
  cases.push_back({"unknown dispatch",
                   Call(TileOpKind::kCopyAsync, "warp", S(), {G()}, {{"dispatch", std::string("bulk")}}),
                   "Unsupported: copy_async dispatch \"bulk\" has no v2 ABI"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The emitter is a temporary, so no member set by one call can influence the next case.
    EXPECT_EQ(FailureText(fe::AsyncCopyEmitter{{}, e, 5}.emit(c.call)), c.expected);
  }
  // A multicast load needs its mask; checked once the mbarrier is lowered.
  e.bind(frontend_test::Obj(mbar), emit_test::Uniform("bar_pointer", "PhysicalPtr"));
  ParsedTileCall multicast = Call(TileOpKind::kCopyAsync, "thread", S(), {G()},
                                  {{"dispatch", tma}, {"mbar", any(mbar)}, {"multicast", true}});
  EXPECT_EQ(FailureText(fe::AsyncCopyEmitter{{}, e, 5}.emit(multicast)),
            "Host ValueError: copy_async multicast without cta_mask");
}

TEST_F(AsyncEmitters, Tcgen05TransferRefusals) {
  Emitter& e = Over();
  const TileAttr shape = std::string("32x32b");
  struct Case {
    std::string name;
    ParsedTileCall call;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"not a tensor-memory transfer", Call(TileOpKind::kCopyAsync, "warpgroup", S(), {G()}, {}),
                   "Unsupported: TCGEN transfer emitter received another tile op"});
  // The direction decides the limit: reading tensor memory into registers allows one CTA, while
  // the copy into tensor memory in the next case allows one or two.
  cases.push_back({"a load by a CTA pair",
                   Call(TileOpKind::kCopyAsync, "warpgroup", L(), {T()}, {{"cta_group", int64_t{2}}}),
                   "Unsupported: typed tcgen05.ld/st only supports cta_group=1"});
  cases.push_back({"a copy by three CTAs",
                   Call(TileOpKind::kCopyAsync, "thread", T(), {Whole(s_, {64, 32}, "float32", "shared")},
                        {{"cta_group", int64_t{3}}}),
                   "Unsupported: typed tcgen05.cp cta_group must be 1 or 2, got 3"});
  // An absent shape attribute is reported as the empty string.
  cases.push_back({"a load without a shape", Call(TileOpKind::kCopyAsync, "warpgroup", L(), {T()}, {}),
                   "Unsupported: typed TCGEN transfer has no exact raw shape \"\""});
  // The shape is now valid and the count is still missing, so the message moves on to the repeat
  // count.
  cases.push_back({"a load without a repeat count",
                   Call(TileOpKind::kCopyAsync, "warpgroup", L(), {T()}, {{"tcgen_shape", shape}}),
                   "Unsupported: typed TCGEN transfer has no positive .xN variant"});
  cases.push_back({"a copy onto a replica axis m",
                   Call(TileOpKind::kCopyAsync, "thread", Whole(r_, {128, 32}, "float32", "tmem"), {S()}, {}),
                   "Unsupported: TCGEN TMEM replica axis \"m\" is not TLane/TCol"});
  // Modes are compared with their exact spelling; the lower-case direct is the one the proof test
  // below uses.
  cases.push_back({"a row mode spelled Direct",
                   Call(TileOpKind::kCopyAsync, "warpgroup", L(), {T()},
                        {{"tcgen_shape", shape}, {"tcgen_num", int64_t{32}}, {"tmem_row_mode", std::string("Direct")}}),
                   "Unsupported: unknown normalized TCGEN TMEM row mode \"Direct\""});
  // The destination holds 64 * 32 = 2048 elements and the source 128 * 32 = 4096. Shape and count
  // are supplied so that the earlier checks pass.
  cases.push_back({"element counts differ",
                   Call(TileOpKind::kCopyAsync, "warpgroup", Whole(l_, {64, 32}, "float32", "local"), {T()},
                        {{"tcgen_shape", shape}, {"tcgen_num", int64_t{32}}}),
                   "Unsupported: typed TCGEN transfer element counts differ"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureText(fe::TcgenTransferEmitter{e, 5}.emit(c.call)), c.expected);
  }
}

TEST_F(AsyncEmitters, GemmAsyncRefusals) {
  Emitter& e = Over();
  // The operation kind is tested before the facts are looked up, so this call does not fail on its
  // missing facts.
  EXPECT_EQ(FailureText(fe::GemmAsyncEmitter{e, 5}.emit(Call(TileOpKind::kGemm, "thread", T(), {}, {}))),
            "Unsupported: GEMM emitter received another tile operation");
  // The kind is right, but the hand-built call never had its facts attached.
  EXPECT_EQ(FailureText(fe::GemmAsyncEmitter{e, 5}.emit(Call(TileOpKind::kGemmAsync, "thread", T(), {}, {}))),
            "Host ValueError: gemm_async call resolved without its facts");
  struct Case {
    TileScalar operand;
    std::string expected;
  };
  // Boolean constants become a splat over the lanes. The float shows that a plain host value of
  // another type is refused, with the operand name passed to bool_register in the message.
  const Case registers[] = {
      {TileScalar{"bool", Any(true)}, "v2::R::splat(true)"},
      {TileScalar{"bool", Any(false)}, "v2::R::splat(false)"},
      {TileScalar{"float32", Any(1.5)}, "Host ValueError: gemm_async accumulate is a float, not a TIR expression"},
  };
  for (const Case& c : registers) {
    auto reg = fe::GemmAsyncEmitter{e, 5}.bool_register(c.operand, "accumulate");
    EXPECT_EQ(reg.ok() ? reg.value() : FailureText(reg), c.expected);
  }
  // The same type is refused with the flag off and gives the Tf32 marker with it on, so the flag
  // is looked at before the element type.
  EXPECT_EQ(FailureText(fe::GemmAsyncEmitter::input_marker("float8_e5m2", false)),
            "Unsupported: gemm_async has no v2 input marker for \"float8_e5m2\"");
  EXPECT_EQ(fe::GemmAsyncEmitter::input_marker("float8_e5m2", true).value(), "v2::tile::variant::Tf32");
  EXPECT_FALSE(fe::tile_gemm_async::scale_marker_of("float8_e5m2"));
}

TEST(AsyncEmitterTables, ReplicaOffsetsAndReductions) {
  using Axis = fe::tile_tcgen05::ReplicaAxis;
  // Four steps of 32 in the first coordinate are combined with two steps of 64 in the second. The
  // first axis is the outer loop, so the second coordinate changes fastest.
  const std::vector<std::pair<int64_t, int64_t>> eight = {{0, 0},  {0, 64},  {32, 0}, {32, 64},
                                                          {64, 0}, {64, 64}, {96, 0}, {96, 64}};
  // The first field of an axis selects the coordinate it moves: true for the first of the pair,
  // false for the second. Extent and stride follow.
  EXPECT_EQ(fe::tile_tcgen05::replica_offsets({Axis{true, 4, 32}, Axis{false, 2, 64}}), eight);
  // Without replicas there is still one offset, (0, 0), so a loop over the result runs once.
  EXPECT_EQ(fe::tile_tcgen05::replica_offsets({}), (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  // The offsets would be 0, 2^62 and 2^63, and the last is one more than a signed 64-bit integer
  // can hold.
  EXPECT_FALSE(fe::tile_tcgen05::replica_offsets({Axis{true, 3, int64_t{1} << 62}}))
      << "offsets beyond 64 bits are refused";
  // Covers the accepted reductions by prefix only; the exact marker names are not fixed here.
  for (const char* name : {"add", "min", "max", "inc", "dec", "and", "or", "xor"}) {
    std::optional<std::string_view> marker = fe::tile_async_copy::v2_reduction(name);
    ASSERT_TRUE(marker) << name;
    EXPECT_TRUE(marker->starts_with("v2::tile::variant::Reduce")) << *marker;
  }
  EXPECT_FALSE(fe::tile_async_copy::v2_reduction("mul"));
  // The text ends in a question mark, so it can only be used where the written code may return an
  // error.
  EXPECT_EQ(fe::tile_tcgen05::single_lane_mask("l_3"), "v2::LaneMask::single(l_3)?");
}

TEST_F(AsyncEmitters, LowSlabRowsAndRefusedRowModes) {
  Emitter& e = Over();
  fe::TcgenTransferEmitter t{e, 5};
  Any slab = TmemOf("TS", "float32", 64, 32);
  const TileRegion region = Whole(slab, {64, 32}, "float32", "tmem");
  // Folds the index expressions to constants, so the test depends on their value and not on how
  // they are built.
  auto analyzer = tvm::analysis::Analyzer::new_();
  // Rows 0, 15, 16, 31, 32, 48, 63 land on lanes 0, 15, 32, 47, 64, 96, 111.
  const std::pair<int64_t, int64_t> rows[] = {{0, 0}, {15, 15}, {16, 32}, {31, 47}, {32, 64}, {48, 96}, {63, 111}};
  for (const auto& [row, lane] : rows) {
    // Addresses column 5 of the row in a slab 32 columns wide. The remap must move the row alone,
    // so the column is expected back as 5.
    Any linear = tvm_test::IntImm("int64", row * 32 + 5);
    auto indices = t.indices(region, tvm::ir::PrimExpr::unchecked(linear.as<tvm_ffi::ObjectRef>()), "m64_d_low_slab");
    ASSERT_TRUE(indices.ok()) << FailureText(indices);
    ASSERT_EQ(indices.value().size(), 2u);
    EXPECT_EQ(frontend::analyze::int_imm(analyzer.simplify(indices.value()[0])), lane) << row;
    EXPECT_EQ(frontend::analyze::int_imm(analyzer.simplify(indices.value()[1])), 5) << row;
  }
  Any linear = tvm_test::IntImm("int64", 0);
  const tvm::ir::PrimExpr zero = tvm::ir::PrimExpr::unchecked(linear.as<tvm_ffi::ObjectRef>());
  // T has rank 2 but 128 rows, so it is the row count that fails.
  EXPECT_EQ(FailureText(t.indices(T(), zero, "m64_d_low_slab")),
            "Unsupported: TCGEN M64 D-layout row remap requires a rank-2, 64-row TMEM region");
  // Uses the valid 64-row region, which leaves the mode name as the only cause.
  EXPECT_EQ(FailureText(t.indices(region, zero, "Direct")),
            "Unsupported: unknown normalized TCGEN TMEM row mode \"Direct\"");
}

TEST_F(AsyncEmitters, A32x32bProofThatTheHostFailsIsNotCanonical) {
  Emitter& e = Over();
  fe::TcgenTransferEmitter t{e, 5};
  // The register layout spreads 128 rows over the threads of a warpgroup and 32 columns over the
  // registers of a thread, the counterpart of the TLane and TCol layout of T.
  Any regs = frontend_test::BufferOf(
      "RR", {.dtype = "float32",
             .shape = {I32(128), I32(32)},
             .scope = "local",
             .layout = frontend_test::TileOf({frontend_test::IterOf(128, 1, "tid_in_wg"), frontend_test::IterOf(32, 1, "m")})});
  // The proof needs a plan that knows both buffers, so a second one is made with the registers
  // allocated and T declared.
  Emitter& over = Make(Plan(frontend_test::Func(
      {}, frontend_test::Seq({frontend_test::Alloc(regs), frontend_test::Decl(t_, tvm_test::Var("tmem_base", "handle")),
                              frontend_test::Nop()}))));
  fe::TcgenTransferEmitter proof{over, 5};
  // Starts of the index type: no narrowing cast stands between a row and
  // its thread (an int32 start would need r to fit 32 bits, which nothing
  // bounds, so the proof could not hold).
  auto wide = [](TileRegion region) {
    for (tvm::ir::PrimExpr& min : region.mins) min = tvm::ir::PrimExpr::unchecked(tvm_test::IntImm("int64", 0).as<tvm_ffi::ObjectRef>());
    return region;
  };
  const TileRegion registers = wide(Whole(regs, {128, 32}, "float32", "local"));
  const TileRegion tmem = wide(T());
  // Same buffers, mode and shape as the call that succeeds below; only the int32 starts differ.
  // The answer is a regular false and not an error.
  auto narrow = proof.is_canonical_32x32b_mapping(Whole(regs, {128, 32}, "float32", "local"), T(), "direct", "32x32b", 32);
  ASSERT_TRUE(narrow.ok()) << FailureText(narrow);
  EXPECT_FALSE(narrow.value());
  // The positive case has to come first: it shows that these arguments can be proven, so the false
  // answer further down must come from the disturbed host.
  auto proven = proof.is_canonical_32x32b_mapping(registers, tmem, "direct", "32x32b", 32);
  ASSERT_TRUE(proven.ok()) << FailureText(proven);
  EXPECT_TRUE(proven.value());
  // The host answers the equality with a value of another kind: a host
  // TypeError inside the proof.
  tvm_test::SetWrongKind("sym.AnalyzerCanProveEqual", true);
  auto refused = proof.is_canonical_32x32b_mapping(registers, tmem, "direct", "32x32b", 32);
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would hand
  // the disturbed host to later tests.
  tvm_test::SetWrongKind("sym.AnalyzerCanProveEqual", false);
  // The host error must have been absorbed inside the proof, so the result is ok and carries a
  // plain false.
  ASSERT_TRUE(refused.ok()) << FailureText(refused);
  EXPECT_FALSE(refused.value()) << "a failing proof means not canonical";
  (void)t;
  (void)e;
}

}  // namespace tile_async_emitters_test
