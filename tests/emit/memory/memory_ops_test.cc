// cp.async copies, stmatrix, access pointers, cached global loads and the
// legacy memory calls through the call dispatch: their decoding refusals
// and the lines they write.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/memory/raw_memory.h"
#include "host_values.h"

namespace emit_test {
namespace memory_ops_test {
namespace {

namespace mo = frontend::emit::memory_ops;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::OpCall;

// Modifiers travel as string immediates after the value operands. The argument builders below turn
// each modifier into one of these, so its place in the argument list decides how it is read.
Any S(std::string_view text) { return tvm_test::StringImm(text); }
// Gives a literal an explicit uint32 dtype. I32 would give int32, and several checks here depend
// on the exact dtype.
Any U32(int64_t value) { return tvm_test::IntImm("uint32", value); }

// Kernels of `p`, `q` (uint32 pointers), `x` (uint32), `A` (uint32[8],
// global), `F` (float32[8], global), `L` (uint32[16], local) and `S`
// (float32[64], shared) whose body evaluates one call.
class MemoryOps : public EmitterTest {
 public:
  // Public because the free argument builders outside the fixture take it. Lower fills it with
  // positional aggregate initialisation, so the member order must stay in step with the
  // initialiser there. Swapping two names would still compile, as every member is an Any, and
  // would hand the wrong variable to the tests.
  struct Names {
    Any p, q, x, a, l, s, f;
  };

 protected:
  // `value` is set only when an expression lowers successfully, so a test must assert that
  // `status` is "ok" before it dereferences it. `lines` is filled on failure too, which lets the
  // refusal tests see whether anything was written before the error.
  struct Out {
    std::string status;  // "ok" or the failure
    std::vector<std::string> lines;
    std::optional<RustValue> value;
  };

  // Lowers the call `make` builds, as a statement, or as an expression
  // when `expression` is set.
  Out Lower(const std::function<Any(const Names&)>& make, bool expression = false, bool diagnostic = false) {
    Names n{frontend_test::PointerVar("p", "uint32"), frontend_test::PointerVar("q", "uint32"),
            tvm_test::Var("x", "uint32"), frontend_test::Buffer("A", "uint32", {I32(8)}, "global"),
            frontend_test::Buffer("L", "uint32", {I32(16)}, "local"),
            frontend_test::Buffer("S", "float32", {I32(64)}, "shared"),
            frontend_test::Buffer("F", "float32", {I32(8)}, "global")};
    Any call = make(n);
    // L and S are allocated inside the body, while the other names are parameters of the function.
    // The call is the last statement of the sequence, so it belongs to the plan and has an
    // operation id that can be looked up.
    Any body = frontend_test::Seq({frontend_test::Alloc(n.l), frontend_test::Alloc(n.s), tvm_test::Evaluate(call)});
    // Parameter order fixes the indices in the expected text, and pointers, scalars and buffers
    // are counted separately. Thus p is pointer_0, q is pointer_1, x is scalar_0, and F, which
    // comes after A, is buffers[1]. Reordering this list changes most of the expected strings.
    KernelPlan& plan = Plan(frontend_test::Func({n.p, n.q, n.x, n.a, n.f}, body));
    Emitter& e = Make(plan, 0, 1, diagnostic);
    emitter_ = &e;
    // The operation id depends on how the plan numbers the body. The expected lines therefore use
    // the word SITE, and the exact constructor text built here is what gets replaced.
    const std::string site = "v2::SiteId::new(" + std::to_string(OpId(plan, call)) + "_u64)";
    Out out;
    if (expression) {
      // An expression yields a value plus the lines that prepare it, whereas the statement branch
      // yields only a status and its lines. Both go through FailureText, so tests compare one
      // string for success and failure alike.
      auto value = e.emit_expr(Any(call).as<tvm::ir::Expr>());
      out.status = FailureText(value);
      if (value.ok()) out.value = value.value();
    } else {
      out.status = FailureText(e.emit_call(Any(call).as<tvm::ir::Call>()));
    }
    for (std::string_view line : e.written_lines()) {
      // Drops the first four characters, one level of indentation. Deeper lines keep the rest,
      // which is why a call nested in an `if` is expected with four leading spaces. A written line
      // shorter than four characters would make substr throw.
      std::string text(line.substr(4));
      // A line may name the site more than once, so the search runs until no match is left.
      // Restarting from the beginning still ends, because the replacement does not contain the
      // searched text.
      for (size_t at = text.find(site); at != std::string::npos; at = text.find(site)) text.replace(at, site.size(), "SITE");
      out.lines.push_back(text);
    }
    return out;
  }
  Emitter* emitter_ = nullptr;
};

// Lays out destination p, source q, the byte count, any optional operand, then the modifiers.
// Optional operands must stay between the size and the strings. In the modifier list the second
// entry is the cache operator, the third the source space and the fourth the destination space.
std::vector<Any> CpArgs(const MemoryOps::Names& n, Any size, std::vector<Any> extra, std::vector<std::string> mods) {
  std::vector<Any> args = {n.p, n.q, size};
  for (Any& a : extra) args.push_back(std::move(a));
  for (const std::string& m : mods) args.push_back(S(m));
  return args;
}

// Goes through the three fill variants and the predicated form. The variant decides the operand
// tuple: NoFill passes only the two addresses, while SourceSize and ZeroFill add a third register
// operand.
TEST_F(MemoryOps, CpAsyncWritesOneIssueByFillForm) {
  const std::string dst = "v2_address::<v2::Shared>((buffers.pointer_0.clone()).clone())";
  const std::string src = "v2_address::<v2::Global>((buffers.pointer_1.clone()).clone())";
  auto plain = Lower([](const Names& n) {
    return OpCall("vura.ptx.cp_async_cg", CpArgs(n, I32(16), {}, {"async", "cg", "global", "shared::cta", ""}));
  });
  ASSERT_EQ(plain.status, "ok");
  // The static size 16 becomes a const argument of the variant and does not appear as a run-time
  // operand. The shared::cta destination is addressed here as plain v2::Shared, unlike stmatrix,
  // which keeps a separate SharedCta type.
  EXPECT_EQ(plain.lines, (std::vector<std::string>{
                             "v2::async_copy::cp_async::<v2::async_copy::variant::CpAsync<16, "
                             "v2::async_copy::variant::NoFill>>(warp, v2_context(ctx), SITE, (" + dst + ", " + src + "))?;"}));

  auto sized = Lower([](const Names& n) {
    return OpCall("vura.ptx.cp_async_ca_src_size", CpArgs(n, I32(8), {n.x}, {"async", "ca", "global", "shared", ""}));
  });
  ASSERT_EQ(sized.status, "ok");
  // The size must be asserted fatally, since the following checks index the vector directly. The
  // three lines are the size operand, the mask of lanes that read the source, and the issue
  // itself.
  ASSERT_EQ(sized.lines.size(), 3u);
  EXPECT_TRUE(sized.lines[0].starts_with("let ")) << sized.lines[0];
  EXPECT_TRUE(sized.lines[1].starts_with("let cp_async_source_access_mask_")) << sized.lines[1];
  EXPECT_NE(sized.lines[1].find(" = ctx.active_mask() & "), std::string::npos) << sized.lines[1];
  // A lane with source size 0 reads nothing, so it is left out of the source access mask even
  // though it is active. For active lanes 0 to 3 with sizes 8, 0, 4, 0, the mask holds lanes 0 and
  // 2.
  EXPECT_TRUE(sized.lines[1].ends_with(".to_mask(|_, size| *size != 0);")) << sized.lines[1];
  EXPECT_NE(sized.lines[2].find("CpAsync<8, v2::async_copy::variant::SourceSize>"), std::string::npos);
  // Recovers the variable name from the first line, so the test does not depend on its spelling.
  // For `let broadcast_0 = ...` the " =" is found at 15, and substr(4, 11) gives `broadcast_0`.
  // The issue must use that same variable, cast to u32.
  EXPECT_TRUE(sized.lines[2].ends_with(src + ", v2_register(" + sized.lines[0].substr(4, sized.lines[0].find(" =") - 4) +
                                       ").map(|_, size| size as u32)))?;"))
      << sized.lines[2];

  // `flag` is not a parameter of the kernel built by Lower, so lowering the predicate stops at the
  // unbound name. The literal version that follows gets past this point and shows the written
  // form.
  auto ignored = Lower([](const Names& n) {
    return OpCall("vura.ptx.cp_async_cg_ignore_src",
                  CpArgs(n, I32(4), {tvm_test::Var("flag", "bool")}, {"async", "cg", "global", "shared", ""}));
  });
  EXPECT_EQ(ignored.status, "Unsupported: Unbound VURa variable in Rust codegen: flag");
  auto ignored_literal = Lower([](const Names& n) {
    return OpCall("vura.ptx.cp_async_cg_ignore_src", CpArgs(n, I32(4), {U32(1)}, {"async", "cg", "global", "shared", ""}));
  });
  ASSERT_EQ(ignored_literal.status, "ok");
  // A set predicate means the source is ignored, so the flag handed to ZeroFill is its inverse.
  // With the literal 1 the predicate mask equals the active mask, the flag is false in those
  // lanes, and the access mask is active minus active, which is empty.
  EXPECT_EQ(ignored_literal.lines,
            (std::vector<std::string>{
                "let cp_async_predicate_mask_0 = if 1_u32 != 0 { ctx.active_mask() } else { WarpMask::EMPTY };",
                "let cp_async_source_not_ignored_1 = WarpValue::from_fn(|lane| !cp_async_predicate_mask_0.contains(lane));",
                "let cp_async_source_access_mask_2 = ctx.active_mask() - cp_async_predicate_mask_0;",
                "v2::async_copy::cp_async::<v2::async_copy::variant::CpAsync<4, v2::async_copy::variant::ZeroFill>>(warp, "
                "v2_context(ctx), SITE, (" + dst + ", " + src + ", v2_register(cp_async_source_not_ignored_1)))?;"}));

  auto predicated = Lower([](const Names& n) {
    return OpCall("vura.ptx.cp_async_ca_pred", CpArgs(n, I32(16), {I32(1)}, {"async", "ca", "global", "shared", ""}));
  });
  ASSERT_EQ(predicated.status, "ok");
  ASSERT_EQ(predicated.lines.size(), 5u);
  // The copy sits inside a test of the predicate mask, so a warp in which no lane passes issues no
  // copy at all. That wrapper accounts for the opening and closing lines among the five.
  EXPECT_EQ(predicated.lines[1], "if !cp_async_mask_0.is_empty() {");
  EXPECT_TRUE(predicated.lines[3].starts_with("    v2::async_copy::cp_async::<")) << predicated.lines[3];
  EXPECT_EQ(predicated.lines[4], "}");
}

TEST_F(MemoryOps, CpAsyncRefusalsComeBeforeAnyLine) {
  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string failure;
  };
  // Shared by the rows whose modifiers are not the point of the case. Those lambdas capture it by
  // reference, which holds because they run in the loop below, before this vector goes out of
  // scope.
  const std::vector<std::string> cg = {"async", "cg", "global", "shared", ""};
  const Case cases[] = {
      {"cache operator of the other row",
       [](const Names& n) { return OpCall("vura.ptx.cp_async_cg", CpArgs(n, I32(16), {}, {"async", "ca", "global", "shared", ""})); },
       "Unsupported: vura.ptx.cp_async_cg requires cop=\"cg\", got \"ca\""},
      {"cluster destination",
       [](const Names& n) {
         // Only this destination space is refused here; shared::cta and shared both pass in the
         // test above.
         return OpCall("vura.ptx.cp_async_cg", CpArgs(n, I32(16), {}, {"async", "cg", "global", "shared::cluster", ""}));
       },
       "Unsupported: vura.ptx.cp_async_cg has unsupported destination space \"shared::cluster\""},
      {"two bytes", [&](const Names& n) { return OpCall("vura.ptx.cp_async_cg", CpArgs(n, I32(2), {}, cg)); },
       "Unsupported: vura.ptx.cp_async_cg.cp_size must be 4, 8, or 16"},
      {"size known at run time", [&](const Names& n) { return OpCall("vura.ptx.cp_async_cg", CpArgs(n, n.x, {}, cg)); },
       "Unsupported: vura.ptx.cp_async_cg.cp_size must be static, got x"},
      {"float source size",
       [](const Names& n) {
         // The cp_size of 16 is valid, so the float dtype of the extra operand is the only thing
         // left to refuse.
         return OpCall("vura.ptx.cp_async_cg_src_size",
                       CpArgs(n, I32(16), {tvm_test::FloatImm("float32", 1.0)}, {"async", "cg", "global", "shared", ""}));
       },
       "Unsupported: vura.ptx.cp_async_cg_src_size.src_size must be an integer, got \"float32\""},
      {"policy without the hint",
       [&](const Names& n) { return OpCall("vura.ptx.cp_async_cg_hint", CpArgs(n, I32(16), {tvm_test::IntImm("uint64", 7)}, cg)); },
       "Unsupported: vura.ptx.cp_async_cg cache modifier and cache-policy operand disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.make);
    EXPECT_EQ(out.status, c.failure);
    // The streamed lines[0] is evaluated only when the expectation fails, and in that case the
    // vector has at least one element.
    EXPECT_TRUE(out.lines.empty()) << out.lines[0];
  }
}

// Puts the address first, then one operand per stored register, then seven modifiers. From the
// second modifier on, they are alignment, shape, register count, transpose, element type and state
// space. The refusal table changes one of these positions at a time.
std::vector<Any> StArgs(Any address, std::vector<Any> sources, std::vector<std::string> mods) {
  std::vector<Any> args = {std::move(address)};
  for (Any& s : sources) args.push_back(std::move(s));
  for (const std::string& m : mods) args.push_back(S(m));
  return args;
}

TEST_F(MemoryOps, StmatrixStoresRegistersFromTheRowLanes) {
  auto x4 = Lower([](const Names& n) {
    // The same variable is passed three times next to a literal. Each operand still gets its own
    // broadcast line, so four sources give broadcast_0 to broadcast_3 with no sharing between
    // equal operands.
    return OpCall("vura.ptx.stmatrix", StArgs(n.p, {n.x, n.x, U32(3), n.x}, {"sync", "aligned", "m8n8", "x4", "trans",
                                                                             "b16", "shared::cta"}));
  });
  ASSERT_EQ(x4.status, "ok");
  // Each uint32 source is its own b32 carrier: only its splat.
  ASSERT_EQ(x4.lines.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(x4.lines[i].starts_with("let broadcast_" + std::to_string(i) + " = ")) << x4.lines[i];
  }
  // The array is built per lane in operand order, so register k of a lane comes from source k.
  // Changing the order would store the matrix fragments in the wrong places without any type
  // error.
  EXPECT_EQ(x4.lines[4], "let stmatrix_registers_0 = WarpValue::from_fn(|lane| [broadcast_0[lane], "
                         "broadcast_1[lane], broadcast_2[lane], broadcast_3[lane]]);");
  // The modifiers end up as type arguments: x4 becomes 4, trans becomes true and shared::cta
  // becomes SharedCta.
  EXPECT_EQ(x4.lines[5], "v2::mem::stmatrix::<v2::mem::variant::StmatrixM8N8B16<v2::SharedCta, 4, true>>(warp, "
                         "v2_context(ctx), SITE, (v2_address::<v2::SharedCta>((buffers.pointer_0.clone()).clone()), "
                         "v2_register(stmatrix_registers_0)))?;");

  auto b8 = Lower([](const Names& n) {
    return OpCall("vura.ptx.stmatrix_m16n8_b8",
                  StArgs(n.p, {n.x}, {"sync", "aligned", "m16n8", "x1", "trans", "b8", ""}));
  });
  ASSERT_EQ(b8.status, "ok");
  ASSERT_EQ(b8.lines.size(), 3u);
  // The b8 variant takes only the register count. It has no transpose argument because this
  // operation accepts no form but the transposed one, as the first row of the refusal table shows.
  EXPECT_TRUE(b8.lines[2].starts_with("v2::mem::stmatrix::<v2::mem::variant::StmatrixM16N8B8<v2::Shared, 1>>(")) << b8.lines[2];

  // A 32-bit shared address reaches the shared resolution through its
  // row lanes only.
  auto shared = Lower([](const Names& n) {
    return OpCall("vura.ptx.stmatrix_x1", StArgs(n.x, {n.x}, {"sync", "aligned", "m8n8", "x1", "", "b16", "shared"}));
  });
  ASSERT_EQ(shared.status, "ok");
  ASSERT_EQ(shared.lines.size(), 5u);
  // 255 has its low eight bits set, so only lanes 0 to 7 take part in resolving the address, and
  // only those that are also active. Values of x in higher lanes therefore cannot make the
  // resolution fail.
  EXPECT_EQ(shared.lines[1], "let raw_shared_pointer_0 = physical_ptr_from_shared_addresses_u32(&buffers.raw_shared_candidates, "
                             "&broadcast_0, &ctx, (ctx.active_mask() & WarpMask::from_bits(255_u32)))?;");
  // The suffix is 1 because raw_shared_pointer took 0 from the same counter. Broadcast names are
  // numbered apart from these, so adding a helper variable shifts the numbers of one family only.
  EXPECT_EQ(shared.lines[4], "v2::mem::stmatrix::<v2::mem::variant::StmatrixM8N8B16<v2::Shared, 1, false>>(warp, "
                             "v2_context(ctx), SITE, (v2_address::<v2::Shared>((raw_shared_pointer_0).clone()), "
                             "v2_register(stmatrix_registers_1)))?;");
}

TEST_F(MemoryOps, StmatrixRefusals) {
  struct Case {
    std::string name;
    std::string callee;
    // A function rather than a value, because Lower creates fresh variables on each run and the
    // address has to come from that run's Names.
    std::function<Any(const Names&)> address;
    std::vector<std::string> mods;
    std::string failure;
  };
  const auto p = [](const Names& n) { return n.p; };
  const Case cases[] = {
      {"b8 without trans", "vura.ptx.stmatrix_m16n8_b8", p, {"sync", "aligned", "m16n8", "x1", "", "b8", ""},
       "Unsupported: vura.ptx.stmatrix_m16n8_b8 requires shape/type/trans m16n8.b8.trans, got m16n8.b8 trans=False"},
      {"unaligned", "vura.ptx.stmatrix_x1", p, {"sync", "", "m8n8", "x1", "", "b16", ""},
       "Unsupported: vura.ptx.stmatrix requires aligned=aligned, got \"\""},
      {"x8", "vura.ptx.stmatrix_x1", p, {"sync", "aligned", "m8n8", "x8", "", "b16", ""},
       "Unsupported: vura.ptx.stmatrix has unsupported num modifier \"x8\""},
      {"global space", "vura.ptx.stmatrix_x1", p, {"sync", "aligned", "m8n8", "x1", "", "b16", "global"},
       "Unsupported: vura.ptx.stmatrix state space must be generic, shared or shared::cta, got \"global\""},
      {"int32 address", "vura.ptx.stmatrix_x1", [](const Names&) { return I32(64); },
       {"sync", "aligned", "m8n8", "x1", "", "b16", "shared"},
       "Unsupported: vura.ptx.stmatrix.p must retain a physical pointer or uint32 shared address"},
      {"generic 32-bit address", "vura.ptx.stmatrix_x1", [](const Names& n) { return n.x; },
       {"sync", "aligned", "m8n8", "x1", "", "b16", ""}, "Unsupported: generic address lowered to u32, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row passes a single source, including the x8 one. The failure expected there concerns
    // the modifier and not the number of operands.
    Out out = Lower([&](const Names& n) { return OpCall(c.callee, StArgs(c.address(n), {n.x}, c.mods)); });
    EXPECT_EQ(out.status, c.failure);
    EXPECT_TRUE(out.lines.empty()) << out.lines[0];
  }
}

// The annotated type is the result dtype of the call itself, not an argument. Operations that take
// an annotation refuse one that has arguments, and `args` exists to build those refused forms.
Any Annotation(std::string_view dtype, std::vector<Any> args = {}) {
  return OpCall("vura.type_annotation", std::move(args), dtype);
}

TEST_F(MemoryOps, AccessPointerViewsAndItsChecks) {
  auto view = Lower(
      [](const Names& n) {
        return OpCall("vura.tvm_access_ptr", {Annotation("float16"), n.p, I32(4), I32(8), I32(3)}, "handle");
      },
      true);
  ASSERT_EQ(view.status, "ok");
  ASSERT_FALSE(view.lines.empty());
  EXPECT_TRUE(view.lines.back().starts_with("let access_ptr_")) << view.lines.back();
  EXPECT_NE(view.lines.back().find(" = physical_ptr_access_view(&buffers.pointer_0.clone(), &"), std::string::npos)
      << view.lines.back();
  // The 2_usize is the element size of float16, taken from the annotation and not from the uint32
  // pointer. The 3_u8 is the access mask 3, meaning both read and write. Offset and extent are
  // passed separately, so the element size is needed to turn them into bytes.
  EXPECT_TRUE(view.lines.back().ends_with(", 2_usize, ctx.active_mask(), 3_u8, \"vura.tvm_access_ptr\")?;"))
      << view.lines.back();
  // The view stays a PhysicalPtr. vura.ptr_byte_offset, by contrast, yields raw u64 addresses, and
  // that difference decides how a later address conversion is lowered.
  EXPECT_EQ(view.value->rust_type, "PhysicalPtr");

  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string failure;
  };
  const Case cases[] = {
      {"write mask 4", [](const Names& n) { return OpCall("vura.tvm_access_ptr", {Annotation("float32"), n.p, I32(0), I32(1), I32(4)}, "handle"); },
       "Unsupported: vura.tvm_access_ptr access mask must be read=1, write=2, or both=3"},
      {"mask at run time", [](const Names& n) { return OpCall("vura.tvm_access_ptr", {Annotation("float32"), n.p, I32(0), I32(1), n.x}, "handle"); },
       "Unsupported: vura.tvm_access_ptr.access_mask must be static, got x"},
      {"annotation with an argument",
       [](const Names& n) { return OpCall("vura.tvm_access_ptr", {Annotation("float32", {I32(1)}), n.p, I32(0), I32(1), I32(1)}, "handle"); },
       "Unsupported: vura.tvm_access_ptr requires a zero-argument type annotation"},
      {"float offset",
       [](const Names& n) {
         return OpCall("vura.tvm_access_ptr", {Annotation("float32"), n.p, tvm_test::FloatImm("float32", 1), I32(1), I32(1)}, "handle");
       },
       "Unsupported: vura.tvm_access_ptr offset and extent must be integers"},
      {"four arguments", [](const Names& n) { return OpCall("vura.tvm_access_ptr", {Annotation("float32"), n.p, I32(0), I32(1)}, "handle"); },
       "Unsupported: vura.tvm_access_ptr requires five arguments and handle result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lower(c.make, true).status, c.failure);
  }
}

TEST_F(MemoryOps, CachedGlobalLoadsByDtype) {
  auto half = Lower([](const Names& n) { return OpCall("vura.cuda.ldg", {n.p, S("float16")}, "float16"); }, true);
  ASSERT_EQ(half.status, "ok");
  ASSERT_EQ(half.lines.size(), 3u);
  // A float16 is fetched as 16 raw bits through a U16 load. The second line rebinds the same name
  // to the unwrapped register, and the third converts each lane to f32. Hence the value has Rust
  // type f32 but still records float16 as its storage dtype.
  EXPECT_EQ(half.lines[0], "let cuda_ldg_raw_0 = v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::U16, v2::Global>>"
                           "(warp, v2_context(ctx), SITE, v2_address::<v2::Global>((buffers.pointer_0.clone()).clone()))?;");
  EXPECT_EQ(half.lines[1], "let cuda_ldg_raw_0 = v2_register_out(cuda_ldg_raw_0);");
  EXPECT_EQ(half.lines[2], "let cuda_ldg_1 = WarpValue::from_fn(|lane| fp16_bits_to_f32(cuda_ldg_raw_0[lane]));");
  EXPECT_EQ(half.value->rust_type, "f32");
  EXPECT_EQ(half.value->storage_dtype, "float16");

  auto word = Lower([](const Names& n) { return OpCall("vura.cuda.ldg", {n.p, S("int64")}, "int64"); }, true);
  ASSERT_EQ(word.status, "ok");
  EXPECT_EQ(word.value->rust_type, "i64");
  // An int64 needs no conversion from raw bits, so the load and the unwrapping are all that is
  // written.
  EXPECT_EQ(word.lines.size(), 2u);

  const std::pair<std::string, std::string> refused[] = {
      {"bool", "Unsupported: vura.cuda.ldg dtype attribute \"bool\" does not match supported result dtype \"bool\""},
  };
  for (const auto& row : refused) {
    const std::string& dtype = row.first;
    SCOPED_TRACE(dtype);
    // The same string serves as attribute and as result dtype, so the two agree. The refusal comes
    // from bool not being a supported dtype, even though the message speaks of a mismatch.
    auto out = Lower([&](const Names& n) { return OpCall("vura.cuda.ldg", {n.p, S(dtype)}, dtype); }, true);
    EXPECT_EQ(out.status, row.second);
  }
  // Total width is not the rule: float32x4 is 128 bits and accepted, while float16x4 is only 64
  // bits and is not.
  EXPECT_TRUE(mo::is_cuda_ldg_dtype(schema_, "float32x4"));
  EXPECT_FALSE(mo::is_cuda_ldg_dtype(schema_, "float16x4"));
  EXPECT_TRUE(mo::is_cuda_ldg_dtype(schema_, "float16x2"));
}

// Counts the lines that contain the text, not its occurrences; a line holding it twice adds one.
size_t Count(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

TEST_F(MemoryOps, LegacyExpressionForms) {
  auto annotation = Lower([](const Names&) { return Annotation("float16"); }, true);
  ASSERT_EQ(annotation.status, "ok");
  EXPECT_TRUE(annotation.lines.empty());
  EXPECT_EQ(annotation.value->code, "()");
  EXPECT_EQ(annotation.value->rust_type, "TypeAnnotation");

  auto offset = Lower(
      [](const Names& n) { return OpCall("vura.ptr_byte_offset", {n.p, I32(-4), Annotation("float32")}, "handle"); }, true);
  ASSERT_EQ(offset.status, "ok");
  ASSERT_EQ(offset.lines.size(), 3u);
  EXPECT_EQ(offset.lines[0], "let ptr_byte_offset_address_0 = (buffers.pointer_0.clone()).generic_addresses_u64(&ctx, "
                             "ctx.active_mask())?;");
  // The negative offset is sign-extended by the cast, so -4 becomes 2^64 - 4 and the wrapping
  // addition moves the address back by four: 100 becomes 96. The offset is in bytes and is not
  // scaled by the float32 annotation.
  EXPECT_EQ(offset.lines[2], "let ptr_byte_offset_2 = WarpValue::from_fn(|lane| ptr_byte_offset_address_0[lane]"
                             ".wrapping_add(broadcast_1[lane] as u64));");
  EXPECT_EQ(offset.value->rust_type, "u64");

  auto shared = Lower([](const Names& n) { return OpCall("vura.cuda.cvta_generic_to_shared", {n.p}, "uint32"); }, true);
  ASSERT_EQ(shared.status, "ok");
  // A pointer that is still physical converts in a single line, by asking it for its shared byte
  // addresses. Only raw u64 addresses need the decoding covered next.
  EXPECT_EQ(shared.lines, (std::vector<std::string>{"let shared_address_0 = (buffers.pointer_0.clone())"
                                                    ".shared_byte_addresses_u32(&ctx, ctx.active_mask())?;"}));
  EXPECT_EQ(shared.value->rust_type, "u32");

  // A raw generic address: the module's helper in a numeric module, the
  // decoding spelled out in place otherwise.
  for (const bool diagnostic : {false, true}) {
    SCOPED_TRACE(diagnostic ? "diagnostic" : "numeric");
    auto raw = Lower(
        [](const Names& n) {
          Any address = OpCall("vura.ptr_byte_offset", {n.p, I32(16), Annotation("float32")}, "handle");
          return OpCall("vura.cuda.cvta_generic_to_shared", {address}, "uint32");
        },
        true, diagnostic);
    ASSERT_EQ(raw.status, "ok");
    EXPECT_EQ(Count(raw.lines, "= talvex_decode_shared_address(&(ptr_byte_offset_2), &physical, ctx)?;"),
              diagnostic ? 0u : 1u);
    // The byte offset writes three lines and the helper call one, which makes four in a numeric
    // module. More than four therefore means the decoding was written out in place, as expected
    // only in the diagnostic case.
    EXPECT_EQ(raw.lines.size() > 4, diagnostic) << raw.lines.size();
  }

  const std::pair<std::function<Any(const Names&)>, std::string> refused[] = {
      {[](const Names&) { return Annotation("float32", {I32(1)}); },
       "Unsupported: vura.type_annotation expects 0 arguments, got 1"},
      {[](const Names& n) {
         return OpCall("vura.ptr_byte_offset", {n.p, I32(4), Annotation("float32", {I32(1)})}, "handle");
       },
       "Unsupported: vura.ptr_byte_offset target must be a zero-argument vura.type_annotation"},
      {[](const Names& n) { return OpCall("vura.cuda.cvta_generic_to_shared", {n.x}, "uint32"); },
       "Unsupported: vura.cuda.cvta_generic_to_shared requires handle input and uint32 result"},
  };
  for (const auto& [make, failure] : refused) EXPECT_EQ(Lower(make, true).status, failure);
}

Any LegacyLdmatrix(const MemoryOps::Names& n, std::string_view dtype, Any trans, int64_t num,
                   std::string_view type = "b16") {
  // The operands are transpose, matrix count, type, destination p with element offset 2, then
  // source q with element offset 3. Both offsets count elements of `dtype`, so float16 scales them
  // by 2 and int8 by 1.
  return OpCall("vura.ptx_legacy.ldmatrix", {trans, I32(num), S(type), n.p, I32(2), n.q, I32(3)}, dtype);
}

TEST_F(MemoryOps, LegacyLdmatrixScattersFragments) {
  auto one = Lower([](const Names& n) { return LegacyLdmatrix(n, "float16", I32(0), 1); });
  ASSERT_EQ(one.status, "ok");
  // Two offsets made warp values, then 6 + 7 lines of its own.
  ASSERT_EQ(one.lines.size(), 15u);
  EXPECT_EQ(one.lines[2], "let mut legacy_ldmatrix_source_byte_offsets_0 = WarpValue::splat(0_i64);");
  // The source offset is scaled with a checked multiplication: 3 elements of float16 become 6
  // bytes. An overflow returns an engine error instead of wrapping to some other address.
  EXPECT_EQ(one.lines[4], "    legacy_ldmatrix_source_byte_offsets_0[legacy_ldmatrix_source_lane_1] = "
                          "broadcast_0[legacy_ldmatrix_source_lane_1].checked_mul(2_i64).ok_or_else(|| "
                          "EngineError::message(\"legacy ldmatrix source byte offset overflow\"))?;");
  EXPECT_EQ(one.lines[6], "let legacy_ldmatrix_source_pointer_2 = physical_ptr_byte_offset(&buffers.pointer_1.clone(), "
                          "&legacy_ldmatrix_source_byte_offsets_0, 2_usize, ctx.active_mask())?;");
  EXPECT_EQ(one.lines[7], "let legacy_ldmatrix_fragments_3 = v2::mem::ldmatrix::<v2::mem::variant::Ldmatrix<1, false>>"
                          "(warp, v2_context(ctx), SITE, v2_address::<v2::Shared>(legacy_ldmatrix_source_pointer_2))?;");
  EXPECT_EQ(one.lines[14], "write_frontend_register_result::<u32>(&physical, v2_context(ctx), "
                           "&legacy_ldmatrix_destination_pointer_0_7, legacy_ldmatrix_fragment_0_4)?;");

  auto four = Lower([](const Names& n) { return LegacyLdmatrix(n, "float16", I32(1), 4, "..b16"); });
  ASSERT_EQ(four.status, "ok");
  // The six source and load lines appear once and the seven store lines repeat for each fragment,
  // so four fragments give 2 + 6 + 28 = 36 lines around a single ldmatrix.
  EXPECT_EQ(four.lines.size(), 2u + 6u + 7u * 4u);
  EXPECT_EQ(Count(four.lines, "Ldmatrix<4, true>"), 1u);
  for (int i = 0; i < 4; ++i) {
    // Fragments are u32 values, so they are stored four bytes apart. With destination offset 2 and
    // float16 the first goes to byte 4, and the others to bytes 8, 12 and 16.
    EXPECT_EQ(Count(four.lines, ".checked_mul(2_i64).and_then(|value| value.checked_add(" + std::to_string(4 * i) + "_i64))"), 1u) << i;
  }

  auto gather = Lower([](const Names& n) { return LegacyLdmatrix(n, "int8", I32(1), 4); });
  ASSERT_EQ(gather.status, "ok");
  // The 8-bit transpose has no ldmatrix at all. Four fragments of four bytes are gathered one byte
  // at a time, each with its own load, stride check and store, at 15 lines per byte: 2 + 240 =
  // 242.
  EXPECT_EQ(gather.lines.size(), 2u + 16u * 15u);
  EXPECT_EQ(Count(gather.lines, "v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::U8, v2::Shared>>"), 16u);
  EXPECT_EQ(Count(gather.lines, "mem::ldmatrix"), 0u);
  EXPECT_EQ(Count(gather.lines, "EngineError::message(\"negative legacy ldmatrix shared stride\")"), 16u);
  EXPECT_EQ(Count(gather.lines, "write_frontend_register_result::<u8>("), 16u);

  auto bytes = Lower([](const Names& n) { return LegacyLdmatrix(n, "int8", I32(0), 2); });
  ASSERT_EQ(bytes.status, "ok");
  // With int8 the scale is 1, and the multiplication is still written: once for the source and
  // once for each of the two destination fragments.
  EXPECT_EQ(Count(bytes.lines, ".checked_mul(1_i64)"), 3u);

  const std::pair<std::function<Any(const Names&)>, std::string> refused[] = {
      {[](const Names& n) { return LegacyLdmatrix(n, "float16", I32(0), 3); },
       "Unsupported: vura.ptx_legacy.ldmatrix supports b16 with matrix count 1, 2, or 4"},
      {[](const Names& n) { return LegacyLdmatrix(n, "float16", I32(0), 1, "b8"); },
       "Unsupported: vura.ptx_legacy.ldmatrix supports b16 with matrix count 1, 2, or 4"},
      {[](const Names& n) { return LegacyLdmatrix(n, "int8", I32(1), 2); },
       "Unsupported: vura.ptx_legacy.ldmatrix 8-bit transpose uses the VURa manual gather fallback and requires num=4"},
      {[](const Names& n) { return LegacyLdmatrix(n, "float16", I32(2), 1); },
       "Unsupported: vura.ptx_legacy.ldmatrix.trans must be 0 or 1, got 2"},
  };
  for (const auto& [make, failure] : refused) {
    Out out = Lower(make);
    EXPECT_EQ(out.status, failure);
    EXPECT_TRUE(out.lines.empty());
  }
}

TEST_F(MemoryOps, Ldg32LoadsUnderItsGuard) {
  auto load = Lower([](const Names& n) {
    // Loads F[5] into p[1] where x is nonzero. Other active lanes get 0.0 and are stored too,
    // because the write uses the full active mask. With lanes 0 to 3 active and x set in 0 and 2,
    // those two receive F[5] while 1 and 3 receive zero. The load runs in a context narrowed to
    // the guard, so the remaining lanes never touch the source.
    return OpCall("vura.s_tir.ldg32", {n.p, n.x, frontend_test::Load(n.f, {I32(5)}), I32(1)});
  });
  ASSERT_EQ(load.status, "ok");
  // The guard, the offset of the element and the destination offset are
  // lowered where they are needed; the rest are the 11 lines of its own.
  EXPECT_EQ(load.lines, (std::vector<std::string>{
      "let broadcast_0 = WarpValue::splat(buffers.scalar_0);",
      "let ldg32_predicate_0 = v2::reg::setp::<v2::reg::variant::Setp<v2::reg::variant::U32, v2::reg::variant::Ne>>("
      "v2_context(ctx), SITE, (v2_register((broadcast_0).clone()), v2::R::splat(0_u32)))?;",
      "let ldg32_predicate_values_1 = v2_register_out(ldg32_predicate_0);",
      "let ldg32_guard_mask_2 = ldg32_predicate_values_1.to_mask(|_, value| *value) & ctx.active_mask();",
      "let broadcast_1 = WarpValue::splat(5_i64);",
      "let ldg32_source_context_3 = ctx.with_active_mask(ldg32_guard_mask_2);",
      "let ldg32_loaded_4 = v2_register_out(v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::F32, v2::Global, "
      "v2::mem::variant::Plain>>(warp, v2_context(ldg32_source_context_3), SITE, v2_buffer_address::<v2::Global>("
      "&buffers.buffers[1], &broadcast_1, 4_usize, \"F\"))?);",
      "let ldg32_zero_6 = v2::reg::mov::<v2::reg::variant::F32>(v2_context(ctx.with_active_mask(ctx.active_mask() - "
      "ldg32_guard_mask_2)), SITE, v2::R::splat(0.0_f32))?;",
      "let mut ldg32_result_5 = v2_register_out(ldg32_zero_6);",
      "ldg32_result_5.masked_assign(ldg32_guard_mask_2, &ldg32_loaded_4);",
      "let broadcast_2 = WarpValue::splat((1_i32) as i64);",
      "let ldg32_destination_extent_7 = WarpValue::splat(1_i64);",
      "let ldg32_destination_8 = buffers.pointer_0.clone().with_element_offset_extent(&broadcast_2, "
      "&ldg32_destination_extent_7, 4_usize, ctx.active_mask(), 2_u8, \"vura.s_tir.ldg32\")?;",
      "write_frontend_register_result::<f32>(&physical, v2_context(ctx), &ldg32_destination_8, "
      "v2_register(ldg32_result_5))?;",
  }));

  // S holds float32 but is shared, so it fails on the memory space. A is global but uint32, so it
  // fails on the dtype, with the same message as a float guard.
  const std::pair<std::function<Any(const Names&)>, std::string> refused[] = {
      {[](const Names& n) { return OpCall("vura.s_tir.ldg32", {n.p, n.x, frontend_test::Load(n.s, {I32(0)}), I32(0)}); },
       "Unsupported: vura.s_tir.ldg32 source must be global memory"},
      {[](const Names& n) { return OpCall("vura.s_tir.ldg32", {n.p, tvm_test::FloatImm("float32", 1), frontend_test::Load(n.f, {I32(0)}), I32(0)}); },
       "Unsupported: vura.s_tir.ldg32 requires float32 source and bool/integer guard"},
      {[](const Names& n) { return OpCall("vura.s_tir.ldg32", {n.p, n.x, frontend_test::Load(n.a, {I32(0)}), I32(0)}); },
       "Unsupported: vura.s_tir.ldg32 requires float32 source and bool/integer guard"},
  };
  for (const auto& [make, failure] : refused) EXPECT_EQ(Lower(make).status, failure);
}

}  // namespace
}  // namespace memory_ops_test
}  // namespace emit_test
