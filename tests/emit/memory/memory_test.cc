// The memory-support writer and the raw PTX memory instructions: marker
// tables, predicated regions, explicit stores, the local-memory helpers,
// the decoding checks of raw loads and stores, and their generated lines.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/memory/raw_memory.h"
#include "frontend/emit/tma/raw_tma.h"
#include "host_values.h"

namespace emit_test {
namespace memory_test {
namespace {

namespace ms = frontend::emit::memory_support;
namespace rm = frontend::emit::raw_memory;
using frontend::decode::DecodedPtx;
using frontend::decode::PtxOperand;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;
using frontend_test::OpCall;

// Wraps a modifier value as a call argument. Modifiers are positional in the calls built below, so
// an empty one must still be passed as S("") to hold its slot, and S("_") stands in the place of a
// vector lane that is sunk.
Any S(std::string_view text) { return tvm_test::StringImm(text); }

// Lines written since `from`, without the emitter's base indentation.
std::vector<std::string> LinesFrom(const Emitter& e, size_t from) {
  // Each line from `from` on must be at least four characters long, because substr(4) throws on a
  // shorter one. Deeper nesting survives the cut: a line indented by eight spaces keeps four, so a
  // bare "}" in the result closes a region opened at the outermost level.
  std::vector<std::string> out;
  for (size_t i = from; i < e.written_lines().size(); ++i) out.emplace_back(e.written_lines()[i].substr(4));
  return out;
}

// The marker depends on the pair of dtype and PTX type, not on either alone: "u16" gives U16AsU32
// for a uint32 value but plain I32 for an int32 one. Without a PTX type the dtype alone decides.
TEST_F(EmitterTest, MemoryMarkersFollowTheirTables) {
  struct Case {
    std::string dtype;
    std::optional<std::string> ptx;
    // Holds either the expected marker or the whole failure text. The loop tells them apart by the
    // "Unsupported" prefix, so a new failing row must start with that word.
    std::string marker;
  };
  const Case types[] = {
      {"uint32", "u16", "v2::mem::variant::U16AsU32"},
      {"int32", "u16", "v2::reg::variant::I32"},
      {"int32", std::nullopt, "v2::reg::variant::I32"},
      {"uint16", "b8", "v2::mem::variant::U8AsU32"},
      {"int32", "b8", "v2::reg::variant::I32"},
      {"int8", "s8", "v2::mem::variant::S8AsI32"},
      {"float32", "b32", "v2::reg::variant::F32"},
      {"bool", std::nullopt, "v2::mem::variant::Bool"},
      {"float8_e5m2", std::nullopt, "Unsupported: no v2 memory carrier for dtype \"float8_e5m2\""},
  };
  for (const Case& c : types) {
    SCOPED_TRACE(c.dtype + " " + c.ptx.value_or("-"));
    auto marker = ms::v2_memory_type_rust_ptx(schema_, c.dtype, c.ptx);
    if (c.marker.starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(marker), c.marker);
    } else {
      // value() is read only after ok(), so an unexpected refusal shows up as a readable mismatch
      // with its message.
      EXPECT_EQ(marker.ok() ? marker.value() : FailureText(marker), c.marker);
    }
  }
  // The lookup is case sensitive, and an empty space means generic addressing. Names that are not
  // in the table fail with the name quoted back, and are not treated as generic.
  const std::pair<std::string, std::string> spaces[] = {
      {"", "v2::Generic"},
      {"shared::cta", "v2::SharedCta"},
      {"shared::cluster", "v2::SharedCluster"},
      {"Global", "Unsupported: no v2 memory state-space marker for \"Global\""},
      {"param", "Unsupported: no v2 memory state-space marker for \"param\""},
  };
  for (const auto& [space, marker] : spaces) {
    auto found = ms::v2_memory_space_rust(space);
    EXPECT_EQ(found.ok() ? std::string(found.value()) : FailureText(found), marker) << space;
  }
  // An element type without a shared-local form comes back as an empty optional, not as a failure,
  // which is why these checks use value_or.
  EXPECT_EQ(ms::shared_local_rust_type("uint16").value_or("none"), "u16");
  EXPECT_EQ(ms::shared_local_rust_type("uint8").value_or("none"), "none");
  EXPECT_EQ(ms::shared_local_rust_type("float16").value_or("none"), "none");
}

// Raw accesses move bits, so signedness and float kind vanish here: s8 is stored as uint8 and
// carried in a u32, and f32 becomes uint32. Whoever consumes the value must restore the meaning,
// as the widening and to_bits checks further down show.
TEST_F(EmitterTest, RawAccessTypesAndVariants) {
  struct Case {
    std::string ptx;
    std::string storage, register_type, memory_type;
  };
  const Case cases[] = {
      {"s8", "uint8", "u32", "v2::mem::variant::U8AsU32"},
      {"b16", "uint16", "u16", "v2::reg::variant::U16"},
      {"f32", "uint32", "u32", "v2::reg::variant::U32"},
      {"u64", "uint64", "u64", "v2::reg::variant::U64"},
      {"b128", "uint128", "U64x2", "v2::mem::variant::U64x2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptx);
    EXPECT_EQ(rm::memory_storage_dtype(c.ptx).value(), c.storage);
    EXPECT_EQ(rm::decoded_memory_register_type(schema_, c.ptx).value(), c.register_type);
    EXPECT_EQ(rm::memory_type(schema_, c.ptx).value(), c.memory_type);
  }
  // The names fail for different reasons: a known prefix with an unmodeled width, an unknown
  // prefix with a valid width, a prefix with no width, and a type that is not a sized one.
  for (std::string_view bad : {"b24", "x32", "b", "pred"}) {
    EXPECT_EQ(FailureText(rm::memory_storage_dtype(bad)),
              "Unsupported: unmodeled memory instruction type \"" + std::string(bad) + "\"");
  }
  // The last two arguments are the lane count and the mask of sunk lanes. One lane gives St and
  // more give StVec. The mask has one bit per lane, so 9 is binary 1001 and sinks lanes 0 and 3; a
  // mask of 0 is left out of the generated type.
  EXPECT_EQ(rm::decoded_store_variant(schema_, "b32", "global", "relaxed", "gpu", false, 1, 0).value(),
            "v2::mem::variant::St<v2::reg::variant::U32, v2::Global, v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>");
  EXPECT_EQ(rm::decoded_store_variant(schema_, "b32", "global", "weak", "", false, 8, 9).value(),
            "v2::mem::variant::StVec<v2::reg::variant::U32, v2::Global, 8, v2::mem::variant::Plain, 9>");
  EXPECT_EQ(rm::decoded_store_variant(schema_, "b32", "shared", "", "", false, 4, 0).value(),
            "v2::mem::variant::StVec<v2::reg::variant::U32, v2::Shared, 4, v2::mem::variant::Plain>");
  // An empty space becomes Generic, and the scope is nested inside the semantic's marker.
  EXPECT_EQ(rm::decoded_load_variant(schema_, "b64", "", "acquire", "cluster", false).value(),
            "v2::mem::variant::Ld<v2::reg::variant::U64, v2::Generic, "
            "v2::mem::variant::Acquire<v2::mem::variant::Cluster>>");
  // The final flag asks for MMIO. It turns relaxed.sys into MmioRelaxed but leaves readonly as it
  // is.
  EXPECT_EQ(rm::decoded_load_semantics("readonly", "", true), "v2::mem::variant::Readonly");
  EXPECT_EQ(rm::decoded_load_semantics("relaxed", "sys", true), "v2::mem::variant::MmioRelaxed");
  // Volatile carries no scope in its marker, so the "gpu" passed here has no trace in the result.
  EXPECT_EQ(rm::decoded_store_semantics("volatile", "gpu", false), "v2::mem::variant::Volatile");
}

// A region is four generated lines: compute the mask, test it for emptiness, shadow `ctx` with the
// narrowed context, and close the brace. Code written between open and close sees the narrowed
// `ctx` without having to know that a predicate exists.
TEST_F(EmitterTest, PredicatedRegionsNarrowTheContextAndNumberTheirMasks) {
  Emitter& e = Plain();
  // Without a predicate the region is purely nominal: its mask is the text of the current active
  // mask, and neither opening, closing nor finishing writes a line. Callers can therefore run the
  // same sequence for predicated and unpredicated instructions.
  auto none = ms::open_shadow_predicated_region(e, std::nullopt, "p", "bad");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().mask, "ctx.active_mask()");
  ms::close_predicated_region(e, none.value());
  std::vector<std::optional<tvm::ir::Expr>> destinations;
  EXPECT_TRUE(ms::finish_predicated_destinations(e, std::nullopt, false, destinations, "uint32", "m", 1, false).ok());
  EXPECT_TRUE(e.written_lines().empty());

  // An integer predicate is compared with zero in the generated text, since a Rust `if` takes only
  // a bool.
  auto first = ms::open_shadow_predicated_region(e, Any(I32(1)).as<tvm::ir::Expr>(), "p", "bad");
  ASSERT_TRUE(first.ok()) << FailureText(first);
  ms::close_predicated_region(e, first.value());
  auto second = ms::open_shadow_predicated_region(e, Any(frontend_test::Bin("EQ", I32(1), I32(2))).as<tvm::ir::Expr>(),
                                                  "p", "bad");
  ASSERT_TRUE(second.ok()) << FailureText(second);
  const std::string second_mask = second.value().mask;
  ms::close_predicated_region(e, second.value());
  // Two regions of four lines each; the lines at index 0 to 3 belong to the first and 4 to 7 to
  // the second.
  ASSERT_EQ(e.written_lines().size(), 8u);
  EXPECT_EQ(e.written_lines()[0], "    let p_mask_0 = if 1_i32 != 0 { ctx.active_mask() } else { WarpMask::EMPTY };");
  EXPECT_EQ(e.written_lines()[1], "    if !p_mask_0.is_empty() {");
  EXPECT_EQ(e.written_lines()[2], "        let mut ctx = ctx.with_active_mask(p_mask_0);");
  EXPECT_EQ(e.written_lines()[3], "    }");
  // The number comes from the emitter and goes up with each mask, so a second region in the same
  // kernel does not reuse the first one's name.
  EXPECT_EQ(second_mask, "p_mask_1");
  EXPECT_TRUE(e.written_lines()[4].starts_with("    let p_mask_1 = if ")) << e.written_lines()[4];
  EXPECT_TRUE(e.written_lines()[4].ends_with(" { ctx.active_mask() } else { WarpMask::EMPTY };"))
      << e.written_lines()[4];

  // A float predicate is refused with the text the caller passed in, behind the usual
  // "Unsupported: " prefix.
  auto wrong = ms::open_shadow_predicated_region(e, Any(tvm_test::FloatImm("float32", 1.0)).as<tvm::ir::Expr>(), "p",
                                                 "p predicate must lower to bool or integer");
  EXPECT_EQ(FailureText(wrong), "Unsupported: p predicate must lower to bool or integer");
  // Both closed regions gave back their indentation, and the refused one left none behind. A leak
  // here would shift all lines written later.
  EXPECT_EQ(e.indent, 1u);
}

// The helper block is compared as text because generated kernels call these functions by name, so
// a changed name, parameter order or signature has to be matched by local_memory_call.
TEST(LocalMemoryHelpers, AreFixedTextWithOnePairPerElementType) {
  const std::string text = ms::local_memory_helpers();
  EXPECT_EQ(text, ms::local_memory_helpers());
  EXPECT_TRUE(text.starts_with("#[inline(never)]\nfn talvex_decode_shared_address(\n")) << text;
  // u32::MAX marks a lane whose address could not be turned into a shared one. The generated check
  // looks at active lanes only, so an inactive lane may hold the marker without raising the error.
  EXPECT_NE(text.find("\nif ctx.active_mask().into_iter().any(|lane| result[lane] == u32::MAX) { return "
                      "Err(EngineError::message(\"cvta.to.shared requires a generic shared address\")); }\n"),
            std::string::npos);
  const std::string u32_pair =
      "#[inline(never)]\n"
      "fn talvex_local_ld_u32(warp: &mut TalVexWarpEngine, ctx: WarpContext, site: v2::SiteId,\n"
      "    buffer: &RuntimeBuffer, index: &WarpValue<i64>, itemsize: usize, label: &'static str) -> "
      "Result<WarpValue<u32>, EngineError> {\n"
      "    Ok(v2_register_out(v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::U32, v2::Local>>(warp, "
      "v2_context(ctx), site, v2_buffer_address::<v2::Local>(buffer, index, itemsize, label))?))\n"
      "}\n"
      "#[inline(never)]\n"
      "fn talvex_local_st_u32(warp: &mut TalVexWarpEngine, ctx: WarpContext, site: v2::SiteId,\n"
      "    buffer: &RuntimeBuffer, index: &WarpValue<i64>, itemsize: usize, label: &'static str, value: "
      "&WarpValue<u32>) -> Result<(), EngineError> {\n"
      "    v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U32, v2::Local>>(warp, v2_context(ctx), site, "
      "(v2_buffer_address::<v2::Local>(buffer, index, itemsize, label), v2_register(value.clone())))?;\n"
      "    Ok(())\n"
      "}";
  // The surrounding blank lines prove that the load and store helpers of one element type form a
  // single block, with nothing between them and their neighbours but an empty line.
  EXPECT_NE(text.find("\n\n" + u32_pair + "\n\n"), std::string::npos) << text;
  // Each position must lie beyond the previous one, which pins the alphabetical order of the types
  // as well as their presence. Starting from 0 is enough because the text opens with another
  // function.
  size_t previous = 0;
  for (std::string_view type : {"f32", "i32", "i64", "u16", "u32", "u64"}) {
    // The opening parenthesis ends the name, so the search cannot stop at a longer name that
    // merely begins the same way.
    const size_t at = text.find("fn talvex_local_ld_" + std::string(type) + "(");
    ASSERT_NE(at, std::string::npos) << type;
    EXPECT_GT(at, previous) << type;
    previous = at;
  }
  EXPECT_TRUE(text.ends_with("    Ok(())\n}"));
  // Buffer, index and value are borrowed as parenthesised expressions, so the caller may pass
  // compound text. The item size becomes a usize literal (4 gives 4_usize) and the label a quoted
  // string.
  EXPECT_EQ(ms::local_memory_call("st", "u32", "ctx.with_active_mask(M)", "v2::SiteId::new(12_u64)", "B", "I", 4,
                                  "A", std::string("V")),
            "talvex_local_st_u32(warp, ctx.with_active_mask(M), v2::SiteId::new(12_u64), &(B), &(I), 4_usize, \"A\", "
            "&(V))");
}

// A payload built by hand, for the decoding checks.
class RawMemoryDecoding : public EmitterTest {
 protected:
  // The buffer and the pointer must exist before Element or Pointer is called, as both build their
  // expressions from these two members. All payloads in a test share them.
  void SetUp() override {
    buffer_ = frontend_test::Buffer("A", "uint32", {I32(8)}, "global");
    pointer_ = frontend_test::PointerVar("p", "uint32");
  }
  // Builds a load of one buffer element. It serves both as a destination, where it names the place
  // to write, and as the source value of a store.
  tvm::ir::Expr Element(int64_t index) const {
    return Any(frontend_test::Load(buffer_, {I32(index)})).as<tvm::ir::Expr>();
  }
  tvm::ir::Expr Pointer() const { return Any(pointer_).as<tvm::ir::Expr>(); }
  // A lane without a value is a sunk one, and it still counts: four entries with a single real
  // expression give lanes = 4. The accepted dtypes are fixed to the two 32-bit ones that suit the
  // b32 payloads.
  static PtxOperand Operand(std::string name, std::vector<std::optional<tvm::ir::Expr>> lanes) {
    PtxOperand operand;
    operand.name = std::move(name);
    operand.lanes = static_cast<int64_t>(lanes.size());
    operand.dtypes = {"uint32", "float32"};
    for (auto& lane : lanes) operand.values.push_back(std::move(lane));
    return operand;
  }
  Any buffer_;
  Any pointer_;
};

// Modifiers are name and value pairs, so a slot that is missing differs from one that is present
// but empty. Stores depend on that difference, as the case without "sem" shows.
DecodedPtx Payload(std::string op, std::vector<PtxOperand> operands,
                   std::vector<std::pair<std::string, std::string>> modifiers) {
  DecodedPtx ptx;
  ptx.op_name = std::move(op);
  ptx.operands = std::move(operands);
  ptx.modifiers = std::move(modifiers);
  return ptx;
}

// Each payload is run through memory_parts and its outcome compared as exact text, with "ok" for
// success. Where a payload breaks more than one rule, the expected message also fixes which check
// comes first.
TEST_F(RawMemoryDecoding, ChecksRunInOrderWithTheirMessages) {
  using Mods = std::vector<std::pair<std::string, std::string>>;
  // Enough for a scalar load, which accepts the absence of the semantic and scope slots. A store
  // given the same list fails.
  const Mods plain = {{"type", "b32"}, {"space", "global"}};
  const auto d = Element(0);
  struct Case {
    std::string name;
    DecodedPtx ptx;
    std::string outcome;
  };
  std::vector<Case> cases;
  cases.push_back({"scalar load", Payload("vura.ptx.ld", {Operand("d", {d}), Operand("addr", {Pointer()})}, plain), "ok"});
  cases.push_back({"plain variable destination",
                   Payload("vura.ptx.ld", {Operand("d", {Pointer()}), Operand("addr", {Pointer()})}, plain),
                   "Unsupported: vura.ptx.ld.d must be a TensorLoad lvalue"});
  cases.push_back({"relaxed without scope",
                   Payload("vura.ptx.ld", {Operand("d", {d}), Operand("addr", {Pointer()})},
                           {{"type", "b32"}, {"space", "global"}, {"sem", "relaxed"}}),
                   "Unsupported: vura.ptx.ld semantic \"relaxed\" requires a supported scope"});
  cases.push_back({"release load",
                   Payload("vura.ptx.ld", {Operand("d", {d}), Operand("addr", {Pointer()})},
                           {{"type", "b32"}, {"space", "global"}, {"sem", "release"}, {"scope", "gpu"}}),
                   "Unsupported: vura.ptx.ld has unsupported semantic \"release\""});
  // The semantic and scope are the required relaxed.sys, so the address space alone causes the
  // refusal.
  cases.push_back({"mmio in shared space",
                   Payload("vura.ptx.ld", {Operand("d", {d}), Operand("addr", {Pointer()})},
                           {{"type", "b32"}, {"space", "shared"}, {"sem", "relaxed"}, {"scope", "sys"}, {"mmio", "mmio"}}),
                   "Unsupported: vura.ptx.ld MMIO loads require relaxed.sys with global or generic addressing"});
  cases.push_back({"readonly proxy in shared space",
                   Payload("vura.ptx.ld_proxy_readonly", {Operand("d", {d}), Operand("addr", {Pointer()})},
                           {{"type", "b32"}, {"space", "shared"}, {"proxy", "proxy::readonly"}}),
                   "Unsupported: readonly-proxy loads require a global address"});
  // A plain integer can serve as an address in shared space; in global space the address has to be
  // a resolved pointer.
  cases.push_back({"integer global address",
                   Payload("vura.ptx.ld", {Operand("d", {d}), Operand("addr", {Any(tvm_test::IntImm("uint32", 0)).as<tvm::ir::Expr>()})}, plain),
                   "Unsupported: vura.ptx.ld.addr must lower to a resolved pointer or integer shared address"});
  // Sinking lanes is allowed as long as one real destination remains, so this case and the next
  // one mark the two sides of the limit.
  cases.push_back({"every lane sunk",
                   Payload("vura.ptx.ld_vec", {Operand("d", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
                                               Operand("addr", {Pointer()})},
                           {{"vec", "v4"}, {"type", "b32"}, {"space", "global"}}),
                   "Unsupported: vura.ptx.ld_vec cannot discard every destination lane"});
  cases.push_back({"one real lane of four",
                   Payload("vura.ptx.ld_vec", {Operand("d", {std::nullopt, d, std::nullopt, std::nullopt}),
                                               Operand("addr", {Pointer()})},
                           {{"vec", "v4"}, {"type", "b32"}, {"space", "global"}}),
                   "ok"});
  // The missing slot surfaces as a host ValueError and not as an "Unsupported" refusal, since the
  // lookup by name itself fails.
  cases.push_back({"store without sem",
                   Payload("vura.ptx.st", {Operand("addr", {Pointer()}), Operand("value", {d})}, plain),
                   "Host ValueError: vura.ptx.st has no modifier slot named \"sem\""});
  const Mods vector_store = {{"vec", "v4"}, {"type", "b32"}, {"space", "global"}, {"sem", ""}, {"scope", ""}};
  // Four lanes of 32 bits make 128 bits, half of what a store needs before it may sink a lane.
  // Eight b32 lanes reach 256 bits, and that form is lowered with sinks further down.
  cases.push_back({"v4 store with a sink",
                   Payload("vura.ptx.st_vec", {Operand("addr", {Pointer()}), Operand("value", {d, std::nullopt, d, d})},
                           vector_store),
                   "Unsupported: vura.ptx.st_vec sinks require a 256-bit vector with at least one real source"});
  // The mirror of the release load above: acquire belongs to loads and release to stores, and a
  // valid scope does not rescue the wrong one.
  cases.push_back({"acquire store",
                   Payload("vura.ptx.st", {Operand("addr", {Pointer()}), Operand("value", {d})},
                           {{"type", "b32"}, {"space", "global"}, {"sem", "acquire"}, {"scope", "gpu"}}),
                   "Unsupported: vura.ptx.st has unsupported semantic \"acquire\""});
  // Both lanes are 32 bits wide, yet uint32 and int32 together do not form a carrier for b32. The
  // message lists one dtype per lane, in order.
  cases.push_back({"carrier of mixed lanes",
                   Payload("vura.ptx.st_vec256", {Operand("addr", {Pointer()}),
                                                  Operand("value", {d, Any(I32(1)).as<tvm::ir::Expr>()})},
                           {{"vec", "v2"}, {"type", "b32"}, {"space", "global"}, {"sem", ""}, {"scope", ""}}),
                   "Unsupported: vura.ptx.st_vec256.value PTX type \"b32\" cannot use [\"uint32\", \"int32\"]"});
  const Mods matrix = {{"sync", "sync"}, {"aligned", "aligned"}, {"shape", "m16n16"}, {"num", "x4"},
                       {"trans", "trans"}, {"type", "b8"}, {"space", "shared"}};
  // The modifier x4 and the four result lanes agree with each other, so it is the count itself
  // that this shape does not accept. The message gives both as "x4"/4.
  cases.push_back({"m16n16 x4",
                   Payload("vura.ptx.ldmatrix_m16n16_b8", {Operand("r", {d, d, d, d}), Operand("p", {Pointer()})}, matrix),
                   "Unsupported: vura.ptx.ldmatrix_m16n16_b8 has invalid matrix count \"x4\"/4"});
  cases.push_back({"m8n8 with m16n16 shape",
                   Payload("vura.ptx.ldmatrix", {Operand("r", {d, d, d, d}), Operand("p", {Pointer()})}, matrix),
                   "Unsupported: vura.ptx.ldmatrix requires shape=\"m8n8\", got \"m16n16\""});
  // Payload has no parameter for a result type, so the lambda sets it on the finished object
  // before it goes into the table.
  cases.push_back({"discard with a result",
                   [] { DecodedPtx p = Payload("vura.ptx.discard", {}, {}); p.result_type = "uint32"; return p; }(),
                   "Unsupported: discard must return void"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureText(rm::memory_parts(c.ptx)), c.outcome);
  }
}

// Kernels whose raw memory calls go through the call dispatch.
class RawMemoryLowering : public EmitterTest {
 protected:
  // The lines of the kernel `A` (uint32[8], `scope`), `p` (uint32 pointer)
  // whose body evaluates `call`; or the failure.
  std::vector<std::string> Lower(const std::function<Any(const Any& a, const Any& p)>& make_call,
                                 std::string_view scope = "global", bool diagnostic = false,
                                 std::string_view dtype = "uint32") {
    // Only the dtype and scope of the destination buffer vary between callers; `p` stays a uint32
    // pointer, whatever PTX type the call names.
    Any a = frontend_test::Buffer("A", dtype, {I32(8)}, scope);
    Any p = frontend_test::PointerVar("p", "uint32");
    Any call = make_call(a, p);
    // The pointer comes first in the parameter list, but pointers and buffers are numbered
    // separately: `p` is buffers.pointer_0 and `A` is buffers.buffers[0].
    KernelPlan& plan = Plan(frontend_test::Func({p, a}, tvm_test::Evaluate(call)));
    Emitter& e = Make(plan, 0, 1, diagnostic);
    // Kept so that a test can inspect what the emitter recorded. It refers to the latest Lower
    // call, so look at it before lowering another kernel.
    emitter_ = &e;
    // The id is assigned by the plan and can change with the kernel's shape. Replacing it by SITE
    // below keeps the expected lines independent of that numbering.
    site_ = "v2::SiteId::new(" + std::to_string(OpId(plan, call)) + "_u64)";
    auto done = e.emit_call(Any(call).as<tvm::ir::Call>());
    // A failure comes back as a single line. That is why the tests first assert a minimum number
    // of lines and print lines[0], which then holds the message.
    if (!done.ok()) return {FailureText(done)};
    std::vector<std::string> lines = LinesFrom(e, 0);
    for (std::string& line : lines) {
      // The search restarts from the beginning after each replacement. It ends because "SITE" does
      // not contain the text being replaced.
      for (size_t at = line.find(site_); at != std::string::npos; at = line.find(site_)) line.replace(at, site_.size(), "SITE");
    }
    return lines;
  }
  Emitter* emitter_ = nullptr;
  std::string site_;
};

// Used for all raw memory calls here, stores and discards included. The argument order is that of
// the PTX call: for a load, the destinations, the address, a predicate if there is one, then the
// modifiers.
Any Ld(std::string_view callee, std::vector<Any> args) { return OpCall(callee, std::move(args)); }

TEST_F(RawMemoryLowering, PlainGlobalLoadStoresTheWidenedValue) {
  auto lines = Lower([](const Any& a, const Any& p) {
    return Ld("vura.ptx.ld", {frontend_test::Load(a, {I32(3)}), p, S("b32"), S("global"), S(""), S("")});
  });
  ASSERT_GE(lines.size(), 2u) << lines[0];
  EXPECT_EQ(lines[0],
            "let decoded_raw_load_0 = v2_register_out(v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::U32, "
            "v2::Global, v2::mem::variant::Plain>>(warp, v2_context(ctx), SITE, "
            "v2_address::<v2::Global>((buffers.pointer_0.clone()).clone()))?);");
  // The loaded u32 already is the destination's form: no widening line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("let broadcast_")) << lines[1];
  // With no predicate the lane mask is the active mask itself, so the generated text intersects it
  // with itself. The store repeats the site of the load because both come from the same call.
  EXPECT_TRUE(lines.back().starts_with("v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U32, v2::Global>>(warp, "
                                       "v2_context(ctx.with_active_mask((ctx.active_mask()) & ctx.active_mask())), "
                                       "SITE, (v2_buffer_address::<v2::Global>(&buffers.buffers[0], &("))
      << lines.back();
  EXPECT_TRUE(lines.back().ends_with(", 4_usize, \"A\"), v2_register((decoded_raw_load_0).clone())))?;"))
      << lines.back();
}

// The two forms differ after the region closes: the keep form writes nothing more, so inactive
// lanes retain their destination, while the plain form stores zero into them.
TEST_F(RawMemoryLowering, PredicatedLoadsCompleteTheInactiveLanes) {
  for (const bool preserve : {false, true}) {
    SCOPED_TRACE(preserve ? "preserve" : "zero");
    auto lines = Lower([&](const Any& a, const Any& p) {
      return Ld(preserve ? "vura.ptx.ld_pred_keep" : "vura.ptx.ld_pred",
                {frontend_test::Load(a, {I32(0)}), p, I32(1), S("b32"), S("global"), S(""), S("")});
    });
    ASSERT_GE(lines.size(), 5u) << lines[0];
    EXPECT_EQ(lines[0], "let raw_memory_mask_0 = if 1_i32 != 0 { ctx.active_mask() } else { WarpMask::EMPTY };");
    EXPECT_EQ(lines[1], "if !raw_memory_mask_0.is_empty() {");
    EXPECT_EQ(lines[2], "    let mut ctx = ctx.with_active_mask(raw_memory_mask_0);");
    EXPECT_TRUE(lines[3].starts_with("    let decoded_raw_load_1 = v2_register_out(v2::mem::ld::<")) << lines[3];
    // The first unindented brace ends the predicated region, because lines inside it still carry
    // their extra four spaces.
    const auto close = std::find(lines.begin(), lines.end(), "}");
    ASSERT_NE(close, lines.end());
    const std::vector<std::string> after(close + 1, lines.end());
    if (preserve) {
      EXPECT_TRUE(after.empty());
      continue;
    }
    ASSERT_GE(after.size(), 3u);
    // Written after the closing brace, where `ctx` is the outer context again. Inside the region
    // the subtraction would give an empty mask. With lanes 0 to 3 active and a predicate true on 0
    // and 1, the zero goes to lanes 2 and 3.
    EXPECT_EQ(after[0], "let instruction_inactive_2 = ctx.active_mask() - raw_memory_mask_0;");
    EXPECT_EQ(after[1], "let instruction_undefined_zero_3 = WarpValue::splat(0_u32);");
    EXPECT_TRUE(after.back().find("v2_context(ctx.with_active_mask((ctx.active_mask()) & instruction_inactive_2))") !=
                std::string::npos)
        << after.back();
  }
}

TEST_F(RawMemoryLowering, VectorStoresLdmatrixLduDiscardAndB128) {
  auto st256 = Lower([](const Any& a, const Any& p) {
    std::vector<Any> args = {p};
    // Lanes 0 and 3 are sunk, which sets bits 1 and 8 of the mask. Their sum is the 9 at the end
    // of the expected variant.
    for (int i = 0; i < 8; ++i) args.push_back(i == 0 || i == 3 ? S("_") : tvm_test::IntImm("uint32", i));
    for (const char* m : {"v8", "b32", "global", "", ""}) args.push_back(S(m));
    return Ld("vura.ptx.st_vec256", args);
  });
  ASSERT_FALSE(st256.empty());
  EXPECT_TRUE(st256.back().starts_with(
      "v2::mem::st::<v2::mem::variant::StVec<v2::reg::variant::U32, v2::Global, 8, v2::mem::variant::Plain, 9>>(warp, "
      "v2_context(ctx), SITE, (v2_address::<v2::Global>((buffers.pointer_0.clone()).clone()), ["))
      << st256.back();
  EXPECT_EQ(emitter_->families.global_writes, std::nullopt);  // a numeric module records nothing

  // ldu reads through one address shared by the active lanes, so the address is resolved to a
  // single value and checked for alignment before the load. The check asks for 4 bytes because b32
  // is four bytes wide. The call takes no space argument, and the load is emitted as global.
  auto ldu = Lower([](const Any& a, const Any& p) {
    return Ld("vura.ptx.ldu", {frontend_test::Load(a, {I32(0)}), p, S("b32"), S("")});
  });
  ASSERT_GE(ldu.size(), 7u) << ldu[0];
  EXPECT_EQ(ldu[0], "if !ctx.active_mask().is_empty() {");
  EXPECT_EQ(ldu[1], "let ldu_uniform_address_0 = (buffers.pointer_0.clone()).resolve_uniform(&ctx, ctx.active_mask())?;");
  EXPECT_EQ(ldu[3], "return Err(EngineError::message(\"ldu requires 4-byte alignment\"));");
  EXPECT_NE(ldu[6].find("v2::mem::variant::Ld<v2::reg::variant::U32, v2::Global, v2::mem::variant::Plain>"),
            std::string::npos)
      << ldu[6];

  // A b128 load is split into two 64-bit loads and joined lane by lane. The alignment check still
  // covers the full 16 bytes. The semantic is attached to the 64-bit load itself, as the acquire
  // marker on the first half shows.
  auto b128 = Lower(
      [](const Any& a, const Any& p) {
        return Ld("vura.ptx.ld", {frontend_test::Load(a, {I32(0)}), p, S("b128"), S("global"), S("acquire"), S("gpu")});
      },
      "global", false, "uint128");
  ASSERT_GE(b128.size(), 18u) << b128[0];
  EXPECT_EQ(b128[0], "let decoded_b128_load_source_0 = (buffers.pointer_0.clone()).clone();");
  EXPECT_EQ(b128[5], "        return Err(EngineError::message(format!(\"load b128 requires 16-byte alignment on lane "
                     "{b128_lane}\")));");
  EXPECT_EQ(b128[8], "let decoded_b128_load_offsets_2 = WarpValue::splat(0_i64);");
  EXPECT_EQ(b128[9], "let decoded_b128_load_pointer_3 = physical_ptr_byte_offset(&decoded_b128_load_source_0, "
                     "&decoded_b128_load_offsets_2, 8_usize, ctx.active_mask())?;");
  EXPECT_EQ(b128[10], "let decoded_b128_load_half_4 = v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::U64, "
                      "v2::Global, v2::mem::variant::Acquire<v2::mem::variant::Gpu>>>(warp, v2_context(ctx), SITE, "
                      "v2_address::<v2::Global>(decoded_b128_load_pointer_3))?;");
  // Names draw on one counter: the first half uses 2, 3 and 4 for offsets, pointer and value, the
  // second half ends at 7, and the joined value is 8. The half loaded at offset 0 becomes element
  // 0 of the pair.
  EXPECT_EQ(b128[16], "let decoded_b128_load_value_8 = WarpValue::from_fn(|lane| [decoded_b128_load_half_4[lane], "
                      "decoded_b128_load_half_7[lane]]);");

  // One instruction yields all four fragments. They are then taken apart, and each is stored
  // through its own destination. The modifiers x4 and b16 appear as the 4 and the 16 in the
  // variant.
  auto matrix = Lower(
      [](const Any& a, const Any& p) {
        std::vector<Any> args;
        for (int i = 0; i < 4; ++i) args.push_back(frontend_test::Load(a, {I32(i)}));
        args.push_back(p);
        for (const char* m : {"m8n8", "x4", "", "b16", "shared"}) args.push_back(S(m));
        return Ld("vura.ptx.ldmatrix", args);
      });
  ASSERT_GE(matrix.size(), 9u) << matrix[0];
  EXPECT_EQ(matrix[0], "let decoded_ldmatrix_fragments_0 = v2::mem::ldmatrix::<v2::mem::variant::Ldmatrix<4, false, 16, "
                       "false>>(warp, v2_context(ctx), SITE, v2_address::<v2::Shared>((buffers.pointer_0.clone()).clone()))?;");
  EXPECT_EQ(matrix[1], "let decoded_ldmatrix_fragment_1 = decoded_ldmatrix_fragments_0.clone().map(|_lane, fragments| "
                       "fragments[0]);");
  // The same name is bound twice on purpose: the second `let` shadows the raw fragment with its
  // register form, so later lines need just one name.
  EXPECT_EQ(matrix[2], "let decoded_ldmatrix_fragment_1 = v2_register_out(decoded_ldmatrix_fragment_1);");
  // Adds one for each line that indexes into the fragments. The line with the load itself does not
  // count, since its name has no bracket after it.
  size_t fragments = 0;
  for (const std::string& line : matrix) fragments += line.find("fragments[") != std::string::npos;
  EXPECT_EQ(fragments, 4u);
  EXPECT_TRUE(matrix.back().starts_with("v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U32, v2::Global>>"))
      << matrix.back();

  // A discard has no destination, so nothing follows the region and the count is exactly five
  // lines. The call can pass plain `ctx` because the region has already shadowed it with the
  // narrowed one.
  auto discard = Lower([](const Any&, const Any& p) { return Ld("vura.ptx.discard_pred", {p, I32(1)}); });
  ASSERT_EQ(discard.size(), 5u) << discard[0];
  EXPECT_EQ(discard[0], "let discard_mask_0 = if 1_i32 != 0 { ctx.active_mask() } else { WarpMask::EMPTY };");
  EXPECT_EQ(discard[3], "    v2::mem::discard(warp, v2_context(ctx), SITE, "
                        "v2_address::<v2::Global>((buffers.pointer_0.clone()).clone()))?;");
  EXPECT_EQ(discard[4], "}");
}

TEST_F(RawMemoryLowering, StoredBitsAndLoadedWidening) {
  // The b32 carrier is a u32, so a float has to be turned into its bit pattern first; 1.5 travels
  // as 0x3FC00000. The lines are counted from the end, because those that produce the value come
  // before them.
  auto floats = Lower([](const Any&, const Any& p) {
    return Ld("vura.ptx.st", {p, tvm_test::FloatImm("float32", 1.5), S("b32"), S("global"), S(""), S("")});
  });
  ASSERT_GE(floats.size(), 2u) << floats[0];
  EXPECT_TRUE(floats[floats.size() - 2].starts_with("let memory_store_bits_0 = WarpValue::from_fn(|lane| "))
      << floats[floats.size() - 2];
  EXPECT_TRUE(floats[floats.size() - 2].ends_with("[lane].to_bits());")) << floats[floats.size() - 2];
  EXPECT_TRUE(floats.back().ends_with("(v2_address::<v2::Global>((buffers.pointer_0.clone()).clone()), "
                                      "memory_store_bits_0))?;"))
      << floats.back();

  // Both types load the byte through the same unsigned marker, and the difference appears only in
  // the lines that follow. A byte 0xFF becomes 0xFFFFFFFF and then -1 for s8, but stays 255 for
  // u8.
  for (const char* type : {"s8", "u8"}) {
    SCOPED_TRACE(type);
    auto bytes = Lower(
        [&](const Any& a, const Any& p) {
          return Ld("vura.ptx.ld", {frontend_test::Load(a, {I32(0)}), p, S(type), S("global"), S(""), S("")});
        },
        "global", false, "int32");
    ASSERT_GE(bytes.size(), 2u) << bytes[0];
    EXPECT_NE(bytes[0].find("v2::mem::variant::Ld<v2::mem::variant::U8AsU32, v2::Global, v2::mem::variant::Plain>"),
              std::string::npos)
        << bytes[0];
    // A signed byte is sign-extended to the u32 carrier, then read as int32.
    const std::vector<std::string> widened =
        type == std::string("s8")
            ? std::vector<std::string>{"let memory_register_extend_1 = WarpValue::from_fn(|lane| "
                                       "(decoded_raw_load_0[lane] as i8) as u32);",
                                       "let memory_register_extend_bits_2 = WarpValue::from_fn(|lane| "
                                       "memory_register_extend_1[lane] as i32);"}
            : std::vector<std::string>{"let memory_register_extend_bits_1 = WarpValue::from_fn(|lane| "
                                       "decoded_raw_load_0[lane] as i32);"};
    ASSERT_GE(bytes.size(), 1 + widened.size());
    // Compares just the lines directly after the load. The sign extension uses up one number, so
    // the final conversion is 2 for s8 and 1 for u8.
    EXPECT_EQ(std::vector<std::string>(bytes.begin() + 1, bytes.begin() + 1 + widened.size()), widened);
  }
}

// A load counts as a write here because it stores its result into an element of `A`. The recorded
// 0 is the position of `A` among the buffers. A numeric emitter leaves the optional empty, so it
// must be tested before it is dereferenced.
TEST_F(RawMemoryLowering, DiagnosticCollectionRecordsGlobalWrites) {
  auto lines = Lower(
      [](const Any& a, const Any& p) {
        return Ld("vura.ptx.ld", {frontend_test::Load(a, {I32(3)}), p, S("b32"), S("global"), S(""), S("")});
      },
      "global", true);
  ASSERT_TRUE(emitter_->families.global_writes.has_value());
  EXPECT_EQ(*emitter_->families.global_writes, (std::set<uint64_t>{0}));
  // The recorded positions become the array literal at the front, here [0], and the generated
  // closure maps each one to its allocation.
  EXPECT_EQ(ms::racecheck_write_seed(*emitter_),
            "[0].map(|index: usize| match &buffers.buffers[index] {\n"
            "                    RuntimeBuffer::Global(view) => view.allocation(),\n"
            "                    _ => unreachable!(\"statically global buffer\"),\n"
            "                }).to_vec()");
}

// Explicit stores into one element of `buffer`, a parameter (global) or an
// allocation of the kernel (local).
class ExplicitStores : public EmitterTest {
 protected:
  // A buffer that is not a parameter has to be allocated in the kernel's body, or the plan would
  // not contain it. The empty statement gives the kernel a body, as the store itself is written by
  // hand afterwards.
  Emitter& Over(const Any& buffer, bool parameter, bool diagnostic = false) {
    Any body = parameter ? frontend_test::Nop() : frontend_test::Seq({frontend_test::Alloc(buffer), frontend_test::Nop()});
    return Make(Plan(frontend_test::Func(parameter ? std::vector<Any>{buffer} : std::vector<Any>{}, body)), 0, 1,
                diagnostic);
  }
  // Returns the last line this call wrote, or the failure text; any lines that prepare the index
  // come before it and are dropped. The site is always 12, hence SiteId::new(12_u64) in the
  // expected text. Note that the optional arguments are in a different order from those of
  // emit_explicit_buffer_store.
  static std::string Store(Emitter& e, const Any& destination, RustValue value,
                           std::optional<std::string> storage = std::nullopt,
                           std::optional<std::string> lane_mask = std::nullopt,
                           std::optional<tvm::ir::Expr> predicate = std::nullopt) {
    const size_t from = e.written_lines().size();
    auto done = ms::emit_explicit_buffer_store(e, destination.as<tvm::ir::Expr>(), std::move(value), 12, predicate,
                                               lane_mask, storage);
    if (!done.ok()) return FailureText(done);
    auto lines = LinesFrom(e, from);
    return lines.empty() ? "" : lines.back();
  }
};

TEST_F(ExplicitStores, InlineLocalAndOverriddenForms) {
  Any a = frontend_test::Buffer("A", "uint32", {I32(8)}, "global");
  Emitter& global = Over(a, true);
  const std::string inline_store = Store(global, frontend_test::Load(a, {I32(3)}), Varying("v", "u32"));
  EXPECT_TRUE(inline_store.starts_with("v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U32, v2::Global>>(warp, "
                                       "v2_context(ctx.with_active_mask(ctx.active_mask())), v2::SiteId::new(12_u64), "
                                       "(v2_buffer_address::<v2::Global>(&buffers.buffers[0], &("))
      << inline_store;
  EXPECT_TRUE(inline_store.ends_with("), 4_usize, \"A\"), v2_register((v).clone())))?;")) << inline_store;
  // A lane mask and a predicate both decide which lanes write, so passing the two together is
  // refused and not merged.
  EXPECT_EQ(Store(global, frontend_test::Load(a, {I32(0)}), Varying("v", "u32"), std::nullopt, "m",
                  Any(I32(1)).as<tvm::ir::Expr>()),
            "Host ValueError: explicit store requires one predicate authority");
  EXPECT_EQ(Store(global, tvm_test::Var("x", "uint32"), Varying("v", "u32")),
            "Unsupported: explicit instruction destination must be a concrete TensorLoad lvalue");
  // The given mask is intersected with the active mask, so it can narrow the set of writing lanes
  // but never wake an inactive one.
  const std::string masked = Store(global, frontend_test::Load(a, {I32(0)}), Varying("v", "u32"), std::nullopt, "m");
  EXPECT_NE(masked.find("v2_context(ctx.with_active_mask((ctx.active_mask()) & m))"), std::string::npos) << masked;

  Any local = frontend_test::Buffer("L", "uint32", {I32(4)}, "local");
  // A local store goes through the shared helper function in a numeric module, while a diagnostic
  // one spells out the full store in place.
  for (const bool diagnostic : {false, true}) {
    SCOPED_TRACE(diagnostic ? "diagnostic" : "numeric");
    Emitter& e = Over(local, false, diagnostic);
    const std::string line = Store(e, frontend_test::Load(local, {I32(1)}), Varying("v", "u32"));
    EXPECT_TRUE(line.starts_with(diagnostic ? "v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U32, v2::Local>>("
                                            : "talvex_local_st_u32(warp, ctx.with_active_mask(ctx.active_mask()), "
                                              "v2::SiteId::new(12_u64), &(buffers.buffers["))
        << line;
  }

  // The value is already raw bits, so the override names the type actually stored. Uint16 works
  // for bfloat16, both being 16 bits wide, and the value is passed on without conversion.
  Any halves = frontend_test::Buffer("H", "bfloat16", {I32(8)}, "global");
  Emitter& h = Over(halves, true, true);
  const std::string bits = Store(h, frontend_test::Load(halves, {I32(0)}), Varying("bits", "u16"), "uint16");
  EXPECT_TRUE(bits.starts_with("v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U16, v2::Global>>")) << bits;
  EXPECT_TRUE(bits.ends_with("v2_register((bits).clone())))?;")) << bits;

  Any floats = frontend_test::Buffer("F", "float32", {I32(8)}, "global");
  Emitter& f = Over(floats, true, true);
  // Float32 takes 32 bits and the override 16, and this pair has no raw form, so the store is
  // refused with the buffer's name in the message.
  EXPECT_EQ(Store(f, frontend_test::Load(floats, {I32(0)}), Varying("bits", "u16"), "uint16"),
            "Unsupported: buffer:F:raw storage override float32->uint16 is not implemented");
  // The write was recorded before the refusal.
  EXPECT_EQ(f.families.global_writes, (std::set<uint64_t>{0}));
}

// Asking for the dtype an expression already has returns that expression unchanged, so no needless
// call is added. Another dtype wraps it in a vura.reinterpret call whose own dtype is the
// requested one.
TEST(RawTmaReinterpret, WrapsOnlyAnotherDtype) {
  Any x = tvm_test::Var("x", "uint32");
  auto same = frontend::emit::raw_tma::reinterpret("uint32", Any(x).as<tvm::ir::Expr>());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(frontend::analyze::same(same.value(), Obj(x)));
  auto other = frontend::emit::raw_tma::reinterpret("float32", Any(x).as<tvm::ir::Expr>());
  ASSERT_TRUE(other.ok()) << FailureText(other);
  EXPECT_EQ(frontend::decode::call_name(other.value()).value(), "vura.reinterpret");
  EXPECT_EQ(frontend::analyze::dtype_of(other.value()).value(), "float32");
}

}  // namespace
}  // namespace memory_test
}  // namespace emit_test
