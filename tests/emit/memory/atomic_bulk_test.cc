// Atomics, reductions and bulk copies through the call dispatch: the lines
// each form writes, the engine type arguments, and the decoding refusals,
// which come before any line.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/memory/atomic_bulk.h"
#include "frontend/registry.h"
#include "host_values.h"

namespace emit_test {
namespace atomic_bulk_test {
namespace {

namespace ab = frontend::emit::atomic_bulk;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::OpCall;

// Modifiers and other texts travel as string nodes in the argument list, next to the operands.
Any S(std::string_view text) { return tvm_test::StringImm(text); }

// Kernels of `p`, `q` (uint32 pointers), `x` (uint32), `y` (uint64), `A`
// (uint32[8], global), `H` (uint16[8], global), `F` (float32[8], global),
// `W` (uint64[8], global), `R` (float16[8], global) and `Q` (uint128[2],
// global) whose body evaluates one call.
class AtomicBulk : public EmitterTest {
 public:
  // The variables and buffers that a test's lambda may use in its call. The lambda gets them as
  // arguments because Lower creates new ones for each kernel.
  struct Names {
    Any p, q, x, y, a, h, f, w, r, wide;
    // Loads one element. The same node serves as an operand and, in a destination slot, as the
    // place the result is stored to.
    Any at(const Any& buffer, int64_t i) const { return frontend_test::Load(buffer, {I32(i)}); }
  };

 protected:
  // What one lowering gave. The lines are kept on failure as well, so a test can check that a
  // refused call wrote nothing, and `value` is set just for a successful expression.
  struct Out {
    std::string status;  // "ok" or the failure
    std::vector<std::string> lines;
    std::optional<RustValue> value;
  };

  // Builds the call, plans a kernel around it and lowers that one call. With `expression` set the
  // call goes through emit_expr and its value is kept; otherwise it goes through emit_call as a
  // statement.
  Out Lower(const std::function<Any(const Names&)>& make, bool expression = false) {
    Names n{frontend_test::PointerVar("p", "uint32"),
            frontend_test::PointerVar("q", "uint32"),
            tvm_test::Var("x", "uint32"),
            tvm_test::Var("y", "uint64"),
            frontend_test::Buffer("A", "uint32", {I32(8)}, "global"),
            frontend_test::Buffer("H", "uint16", {I32(8)}, "global"),
            frontend_test::Buffer("F", "float32", {I32(8)}, "global"),
            frontend_test::Buffer("W", "uint64", {I32(8)}, "global"),
            frontend_test::Buffer("R", "float16", {I32(8)}, "global"),
            frontend_test::Buffer("Q", "uint128", {I32(2)}, "global")};
    // The same node is put into the kernel, looked up for its op id and lowered. A second call to
    // `make` would give a different node, which the plan does not hold.
    Any call = make(n);
    KernelPlan& plan =
        Plan(frontend_test::Func({n.p, n.q, n.x, n.y, n.a, n.h, n.f, n.w, n.r, n.wide}, tvm_test::Evaluate(call)));
    Emitter& e = Make(plan, 0, 1, false);
    // The op id depends on the plan, so the exact site text is built here and replaced by SITE
    // below. An expected line with SITE in it thus also proves that the call got its own op id and
    // not a synthetic number.
    const std::string site = "v2::SiteId::new(" + std::to_string(OpId(plan, call)) + "_u64)";
    Out out;
    if (expression) {
      auto value = e.emit_expr(Any(call).as<tvm::ir::Expr>());
      out.status = FailureText(value);
      if (value.ok()) out.value = value.value();
    } else {
      out.status = FailureText(e.emit_call(Any(call).as<tvm::ir::Call>()));
    }
    for (std::string_view line : e.written_lines()) {
      // Takes off the base indent alone; lines inside a region keep their extra four spaces, which
      // the predicated commit test relies on.
      std::string text(line.substr(4));
      for (size_t at = text.find(site); at != std::string::npos; at = text.find(site)) text.replace(at, site.size(), "SITE");
      out.lines.push_back(text);
    }
    return out;
  }
};

std::vector<Any> With(std::vector<Any> args, std::initializer_list<const char*> modifiers) {
  // Modifiers follow the operands and are told apart by position, so an unused one has to be
  // passed as an empty text. Leaving it out would shift the ones behind it.
  for (const char* m : modifiers) args.push_back(S(m));
  return args;
}

// The address argument for `p` in global space. Calls in the generic or shared space wrap the same
// pointer in another marker.
const std::string kP = "v2_address::<v2::Global>((buffers.pointer_0.clone()).clone())";

TEST_F(AtomicBulk, ScalarAtomicWritesOneAwaitedCallAndStoresTheOldValue) {
  // The three forms take the same address, value and modifiers and differ in what becomes of the
  // old value: stored to `A`, dropped, or never returned.
  auto atom = Lower([](const Names& n) {
    return OpCall("vura.ptx.atom_form", With({n.at(n.a, 0), n.p, n.x}, {"", "", "global", "add", "u32", ""}));
  });
  ASSERT_EQ(atom.status, "ok");
  ASSERT_GE(atom.lines.size(), 4u);
  // The engine takes one value per lane, so the uniform scalar is spread over the warp first.
  EXPECT_EQ(atom.lines[0], "let broadcast_0 = WarpValue::splat(buffers.scalar_0);");
  EXPECT_EQ(atom.lines[1], "let decoded_atomic_result_0 = v2::mem::atom::<v2::mem::variant::Atom<v2::reg::variant::U32, "
                           "v2::Global, v2::mem::variant::Add, v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>>(warp, "
                           "v2_context(ctx), SITE, (" + kP + ", v2_register((broadcast_0).clone()))).await?;");
  // The result is unwrapped under the name it already has, so the store after it reads the plain
  // value.
  EXPECT_EQ(atom.lines[2], "let decoded_atomic_result_0 = v2_register_out(decoded_atomic_result_0);");
  EXPECT_NE(atom.lines.back().find("v2::mem::st::"), std::string::npos) << atom.lines.back();

  auto bitbucket = Lower([](const Names& n) {
    return OpCall("vura.ptx.atom_bitbucket", With({n.p, n.x}, {"", "", "global", "add", "u32", ""}));
  });
  ASSERT_EQ(bitbucket.status, "ok");
  // Without a destination the atomic is the same call, but its result is neither unwrapped nor
  // stored, so exactly two lines remain.
  EXPECT_EQ(bitbucket.lines, (std::vector<std::string>{atom.lines[0], atom.lines[1]}));

  auto red = Lower([](const Names& n) {
    return OpCall("vura.ptx.red", With({n.p, n.x}, {"", "", "global", "add", "u32", ""}));
  });
  ASSERT_EQ(red.status, "ok");
  // A reduction has no result to bind, hence no let. Its type arguments match the atomic's apart
  // from Red in place of Atom, and it is awaited too.
  EXPECT_EQ(red.lines, (std::vector<std::string>{
                           atom.lines[0], "v2::mem::red::<v2::mem::variant::Red<v2::reg::variant::U32, v2::Global, "
                           "v2::mem::variant::Add, v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>>(warp, "
                           "v2_context(ctx), SITE, (" + kP + ", v2_register((broadcast_0).clone()))).await?;"}));
}


TEST_F(AtomicBulk, OldValuesKeepTheirBitsAndWideItemsAreResized) {
  // The operation is on f16, but the operands and the destination are uint16 and carry the raw
  // bits.
  auto half = Lower([](const Names& n) {
    return OpCall("vura.ptx.atom_half",
                  With({n.at(n.h, 0), n.p, n.at(n.h, 1)}, {"", "", "global", "add", "f16", "noftz", ""}));
  });
  ASSERT_EQ(half.status, "ok");
  // Set when the result is turned back into bits and when those bits are stored as U16. Both must
  // be seen; a numeric conversion to an integer would lose the fraction.
  bool converted = false, stored = false;
  for (const std::string& line : half.lines) {
    converted = converted || line.find("= WarpValue::from_fn(|lane| decoded_fp16_to_bits(decoded_atomic_result_") !=
                                 std::string::npos;
    stored = stored || line.find("v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U16") != std::string::npos;
    // Holds for a line without an atomic call, and otherwise requires the F16 type and the Add
    // operation in it, so the engine adds floats and not bit patterns.
    EXPECT_EQ(line.find("v2::mem::atom::") == std::string::npos ||
                  line.find("Atom<v2::mem::variant::F16, v2::Global, v2::mem::variant::Add,") != std::string::npos,
              true)
        << line;
  }
  EXPECT_TRUE(converted);
  EXPECT_TRUE(stored);

  auto wide = Lower([](const Names& n) {
    // One 128-bit element serves as the compare operand and as the new value.
    Any wide_value = n.at(n.wide, 0);
    return OpCall("vura.ptx.atom_cas_bitbucket", With({n.p, wide_value, wide_value}, {"acq_rel", "cluster", "", "b128"}));
  });
  ASSERT_EQ(wide.status, "ok");
  ASSERT_FALSE(wide.lines.empty());
  // A 128-bit value is passed as two 64-bit words. `p` points to 4-byte items, so its item size is
  // set to 16 bytes for this access. The empty space modifier gives a generic address, and acq_rel
  // with cluster gives the ordering argument.
  EXPECT_NE(wide.lines.back().find("v2::mem::atom::<v2::mem::variant::AtomCas<v2::mem::variant::U64x2, v2::Generic, "
                                   "v2::mem::variant::AcqRel<v2::mem::variant::Cluster>>>(warp, v2_context(ctx), "
                                   "SITE, (v2_address::<v2::Generic>(((buffers.pointer_0.clone()).with_pointee_itemsize("
                                   "16_usize)).clone()), "),
            std::string::npos)
      << wide.lines.back();
}

TEST_F(AtomicBulk, VectorAtomicsPackTheirLanes) {
  // The eight destinations come first, then the address, then the eight values.
  auto halves = Lower([](const Names& n) {
    std::vector<Any> args;
    for (int i = 0; i < 8; ++i) args.push_back(n.at(n.h, i));
    args.push_back(n.p);
    for (int i = 0; i < 8; ++i) args.push_back(n.at(n.h, i));
    return OpCall("vura.ptx.atom_vec_half", With(args, {"", "", "global", "add", "f16", "v8", "noftz", ""}));
  });
  ASSERT_EQ(halves.status, "ok");
  // Lines are sorted by what they do: pack the operand, resize the pointer, or take lane 5 out of
  // the result.
  std::vector<std::string> packing, resized, component5;
  for (const std::string& line : halves.lines) {
    if (line.starts_with("let decoded_vector_atomic_operand_")) packing.push_back(line);
    if (line.starts_with("let decoded_vector_atomic_pointer_")) resized.push_back(line);
    // Four 16-bit lanes share one 64-bit word, so lane 5 is in word 5 / 4 = 1 at bit 5 % 4 * 16 =
    // 16.
    if (line.find("[lane][1] >> 16) as u16);") != std::string::npos) component5.push_back(line);
  }
  // The eight values are packed by one line into an array of two words; the last one, lane 7, ends
  // up in word 1 at bit 48.
  ASSERT_EQ(packing.size(), 1u);
  EXPECT_NE(packing[0].find("= WarpValue::from_fn(|lane| [(u64::from("), std::string::npos) << packing[0];
  EXPECT_NE(packing[0].find("[lane]) << 48)]);"), std::string::npos) << packing[0];
  // Eight half values are 8 * 2 = 16 bytes, so the pointer gets that item size, once for the whole
  // access.
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_TRUE(resized[0].ends_with(" = buffers.pointer_0.clone().with_pointee_itemsize(16_usize);")) << resized[0];
  EXPECT_EQ(component5.size(), 1u);
  bool variant = false;
  for (const std::string& line : halves.lines) {
    variant = variant || line.find("Atom<v2::mem::variant::HalfVector<v2::mem::variant::F16, 8>, v2::Global, "
                                   "v2::mem::variant::Add, v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>") !=
                             std::string::npos;
  }
  EXPECT_TRUE(variant);

  // Each uint32 holds two half values, so v4 of f16x2 gives 4 * 2 = 8 lanes and the same engine
  // type as eight separate halves.
  auto packed = Lower([](const Names& n) {
    return OpCall("vura.ptx.red_vec_half",
                  With({n.p, n.at(n.a, 0), n.at(n.a, 1), n.at(n.a, 2), n.at(n.a, 3)},
                       {"", "", "global", "add", "f16x2", "v4", "noftz", ""}));
  });
  ASSERT_EQ(packed.status, "ok");
  ASSERT_FALSE(packed.lines.empty());
  EXPECT_NE(packed.lines.back().find("v2::mem::red::<v2::mem::variant::Red<v2::mem::variant::HalfVector<"
                                     "v2::mem::variant::F16, 8>, v2::Global, v2::mem::variant::Add, "
                                     "v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>>"),
            std::string::npos)
      << packed.lines.back();
  // Reductions on vectors are awaited just like the scalar ones.
  EXPECT_TRUE(packed.lines.back().ends_with(".await?;"));

  // Two floats fit into one 64-bit word: lane 0 in the low half, lane 1 in the high half.
  auto floats = Lower([](const Names& n) {
    return OpCall("vura.ptx.atom_vec_f32_v2", With({n.at(n.f, 0), n.at(n.f, 1), n.p, n.at(n.f, 2), n.at(n.f, 3)},
                                                   {"", "", "global", "add", "f32", "v2", "", ""}));
  });
  ASSERT_EQ(floats.status, "ok");
  // `word` stands for the second value packed above bit 32 by its bit pattern, `second` for the
  // way back, where the upper 32 bits become a float again. Together they pin the lane order in
  // both directions.
  bool word = false, second = false;
  for (const std::string& line : floats.lines) {
    word = word || (line.starts_with("let decoded_vector_atomic_operand_") &&
                    line.find("[lane].to_bits()) << 32));") != std::string::npos);
    second = second || (line.find("f32::from_bits((decoded_vector_atomic_result_") != std::string::npos &&
                        line.find("[lane] >> 32) as u32));") != std::string::npos);
  }
  EXPECT_TRUE(word);
  EXPECT_TRUE(second);
}

TEST_F(AtomicBulk, AtomicDecodingRefusalsComeBeforeAnyLine) {
  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string failure;
  };
  // Each row breaks one rule and keeps the rest of its call valid, so the message shows which
  // check refused it. The messages name the operation without the suffix of its form: atom_form is
  // reported as atom.
  const Case cases[] = {
      {"add without a signed 64-bit form",
       [](const Names& n) { return OpCall("vura.ptx.atom_form", With({n.at(n.w, 0), n.p, n.y}, {"", "", "", "add", "s64", ""})); },
       "Unsupported: vura.ptx.atom has unsupported add.s64 signature"},
      {"half add of a float16 value",
       [](const Names& n) {
         // The bits of an f16 operand are expected in a 16-bit integer. A value that is already
         // float16 is refused rather than reinterpreted.
         return OpCall("vura.ptx.atom_half", With({n.at(n.h, 0), n.p, n.at(n.r, 0)}, {"", "", "", "add", "f16", "noftz", ""}));
       },
       "Unsupported: vura.ptx.atom_half f16 operand cannot consume \"float16\""},
      {"half add into a 32-bit destination",
       [](const Names& n) {
         // The destination is a uint32 element, twice as wide as the f16 result.
         return OpCall("vura.ptx.atom_half", With({n.at(n.a, 0), n.p, n.at(n.h, 0)}, {"", "", "", "add", "f16", "noftz", ""}));
       },
       "Unsupported: vura.ptx.atom_half.d must be TensorLoad lvalues compatible with f16"},
      {"half add without noftz",
       [](const Names& n) {
         // The slot behind the type is empty here, where the valid call has noftz.
         return OpCall("vura.ptx.atom_half", With({n.at(n.h, 0), n.p, n.at(n.h, 1)}, {"", "", "", "add", "f16", "", ""}));
       },
       "Unsupported: vura.ptx.atom_half requires noftz half-precision addition"},
      {"preserved half destination",
       [](const Names& n) {
         // The destination is a float16 element, while the compare and the new value are uint16
         // bits. This form has to keep what the destination holds, which is refused when the
         // element needs a conversion to be bound.
         return OpCall("vura.ptx.atom_cas_keep", With({n.at(n.r, 0), n.p, n.at(n.h, 0), n.at(n.h, 1)}, {"", "", "", "b16"}));
       },
       "Unsupported: vura.ptx.atom_cas.d cannot preserve a destination that binds through a TVM carrier"},
      {"acquiring reduction",
       [](const Names& n) { return OpCall("vura.ptx.red", With({n.p, n.x}, {"acquire", "", "", "add", "u32", ""})); },
       "Unsupported: vura.ptx.red reduction cannot be an acquire endpoint"},
      {"unknown scope",
       [](const Names& n) { return OpCall("vura.ptx.red", With({n.p, n.x}, {"release", "block", "", "add", "u32", ""})); },
       "Unsupported: vura.ptx.red has unsupported scope \"block\""},
      {"32-bit global address",
       [](const Names& n) {
         // The uint32 `x` stands in the address slot. The rule depends on the space: cluster
         // shared memory takes such an address, as the check after the loop shows.
         return OpCall("vura.ptx.atom_form", With({n.at(n.a, 0), n.x, n.x}, {"", "", "global", "add", "u32", ""}));
       },
       "Unsupported: vura.ptx.atom.addr has invalid global address dtype \"uint32\""},
      {"cache policy on a generic address",
       [](const Names& n) {
         // The cache hint comes with its operand `y`, but the space modifier is empty, which means
         // a generic address.
         return OpCall("vura.ptx.atom_hint",
                       With({n.at(n.a, 0), n.p, n.x, n.y}, {"", "", "", "add", "u32", "L2::cache_hint"}));
       },
       "Unsupported: vura.ptx.atom cache policy is valid only for global memory"},
      {"compare of another width",
       [](const Names& n) { return OpCall("vura.ptx.atom_cas_bitbucket", With({n.p, n.y, n.x}, {"", "", "", "b32"})); },
       "Unsupported: vura.ptx.atom_cas_bitbucket b32 compare operand cannot consume \"uint64\""},
      {"eight packed half pairs",
       [](const Names& n) {
         // Pairs of halves in eight lanes would make 16 half values. The widths seen to work above
         // are v8 for single halves and v4 for pairs.
         std::vector<Any> args;
         for (int i = 0; i < 8; ++i) args.push_back(n.at(n.a, i % 8));
         args.push_back(n.p);
         for (int i = 0; i < 8; ++i) args.push_back(n.at(n.a, i % 8));
         return OpCall("vura.ptx.atom_vec_half", With(args, {"", "", "", "add", "f16x2", "v8", "noftz", ""}));
       },
       "Unsupported: vura.ptx.atom_vec_half has unsupported vector width \"v8\""},
      {"four lanes named v2",
       [](const Names& n) {
         // Four destinations and four values are passed under the name v2, so the operand count
         // contradicts the width.
         std::vector<Any> args = {n.at(n.f, 0), n.at(n.f, 1), n.at(n.f, 2), n.at(n.f, 3), n.p,
                                  n.at(n.f, 4), n.at(n.f, 5), n.at(n.f, 6), n.at(n.f, 7)};
         return OpCall("vura.ptx.atom_vec_f32", With(args, {"", "", "", "add", "f32", "v2", "", ""}));
       },
       "Unsupported: vura.ptx.atom_vec_f32 v2 requires 2 destination/value lanes"},
      {"vector atomic in shared memory",
       [](const Names& n) {
         // The space is the only thing out of place here; the operands fit a v2 of f32.
         return OpCall("vura.ptx.red_vec_f32_noftz",
                       With({n.p, n.at(n.f, 0), n.at(n.f, 1)}, {"", "", "shared", "add", "f32", "v2", "noftz", ""}));
       },
       "Unsupported: vura.ptx.red_vec_f32_noftz has unsupported state space \"shared\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.make);
    EXPECT_EQ(out.status, c.failure);
    // Decoding has to be finished before the first line is written. Otherwise a refused call would
    // leave half of its code in the kernel.
    EXPECT_EQ(out.lines, std::vector<std::string>{});
  }
  // The same 32-bit address is accepted in cluster shared memory.
  EXPECT_EQ(Lower([](const Names& n) {
              // Uses the operands of the refused global row with another space. Only the address
              // complaint is ruled out, so the test does not depend on how the rest of the call
              // fares.
              return OpCall("vura.ptx.atom_form",
                            With({n.at(n.a, 0), n.x, n.x}, {"", "", "shared::cluster", "add", "u32", ""}));
            }).status.find("has invalid"),
            std::string::npos);
}

TEST_F(AtomicBulk, ComposedTypeArguments) {
  // The type arguments are composed from the schema and the variant alone, so no kernel is planned
  // for these rows.
  const auto& schema = Plain().ctx.schema;
  struct Case {
    ab::AtomicVariant variant;
    std::string text;
  };
  // Number types of 32 and 64 bits come from the register variants, half formats from the memory
  // variants. An empty space gives Generic. The first flag turns Add into Add<true>, as the
  // float32 reduction shows, and float16x8 becomes a HalfVector of 8 lanes.
  const Case cases[] = {
      {{"Atom", ab::AtomicOp::Add, "uint32", "global", "relaxed", "gpu", false, false},
       "v2::mem::variant::Atom<v2::reg::variant::U32, v2::Global, v2::mem::variant::Add, "
       "v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>"},
      {{"Red", ab::AtomicOp::Add, "float32", "", "release", "cta", true, false},
       "v2::mem::variant::Red<v2::reg::variant::F32, v2::Generic, v2::mem::variant::Add<true>, "
       "v2::mem::variant::Release<v2::mem::variant::Cta>>"},
      {{"Red", ab::AtomicOp::Add, "float16x8", "global", "relaxed", "gpu", false, true},
       "v2::mem::variant::Red<v2::mem::variant::HalfVector<v2::mem::variant::F16, 8>, v2::Global, "
       "v2::mem::variant::Add, v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>"},
      {{"Atom", ab::AtomicOp::Add, "bfloat16", "shared::cta", "acq_rel", "cluster", false, false},
       "v2::mem::variant::Atom<v2::mem::variant::Bf16, v2::SharedCta, v2::mem::variant::Add, "
       "v2::mem::variant::AcqRel<v2::mem::variant::Cluster>>"},
      {{"Atom", ab::AtomicOp::Maximum, "int64", "shared::cluster", "acquire", "sys", false, false},
       "v2::mem::variant::Atom<v2::reg::variant::I64, v2::SharedCluster, v2::mem::variant::Maximum, "
       "v2::mem::variant::Acquire<v2::mem::variant::Sys>>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = ab::decoded_atomic_variant(schema, c.variant);
    ASSERT_TRUE(text.ok()) << FailureText(text);
    EXPECT_EQ(text.value(), c.text);
  }
  // A space without a marker is refused, so no made-up type name can get into the generated code.
  EXPECT_EQ(FailureText(ab::v2_atomic_space_rust("local")),
            "Unsupported: no v2 atom/red state-space marker for \"local\"");
}

TEST_F(AtomicBulk, CudaAtomicsGiveTheOldValue) {
  // Lowered as an expression, so the old value comes back to the caller instead of being stored to
  // a destination.
  auto add = Lower([](const Names& n) { return OpCall("vura.cuda.atomic_add", {n.p, n.x}, "uint32"); }, true);
  ASSERT_EQ(add.status, "ok");
  ASSERT_TRUE(add.value.has_value());
  EXPECT_EQ(add.value->rust_type, "u32");
  ASSERT_EQ(add.lines.size(), 3u);
  // The engine call and the unwrapping bind one name, and the returned value refers to it. A
  // caller that uses the code therefore reads the unwrapped result. The call has no space or
  // ordering modifiers: it is generic, relaxed and of gpu scope.
  EXPECT_EQ(add.lines[1], "let " + add.value->code + " = v2::mem::atom::<v2::mem::variant::Atom<v2::reg::variant::U32, "
                          "v2::Generic, v2::mem::variant::Add, v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>>(warp, "
                          "v2_context(ctx), SITE, (v2_address::<v2::Generic>((buffers.pointer_0.clone()).clone()), "
                          "v2_register((broadcast_0).clone()))).await?;");
  EXPECT_EQ(add.lines[2], "let " + add.value->code + " = v2_register_out(" + add.value->code + ");");

  auto cas = Lower([](const Names& n) { return OpCall("vura.cuda.atomic_cas", {n.p, n.x, n.x}, "uint32"); }, true);
  ASSERT_EQ(cas.status, "ok");
  ASSERT_FALSE(cas.lines.empty());
  // The last line unwraps the result, so the call is the one before it.
  EXPECT_NE(cas.lines[cas.lines.size() - 2].find("v2::mem::atom::<v2::mem::variant::AtomCas<v2::reg::variant::U32, "
                                                 "v2::Generic, v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>>"),
            std::string::npos);

  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string failure;
  };
  // The rows cover a value whose dtype differs from the result, a missing argument, an address
  // that is an integer although it has 64 bits, and a compare operand of another width than the
  // new value.
  const Case cases[] = {
      {"64-bit signed add", [](const Names& n) { return OpCall("vura.cuda.atomic_add", {n.p, n.y}, "int64"); },
       "Unsupported: vura.cuda.atomic_add requires matching supported operands, got result=\"int64\", value=\"uint64\""},
      {"compare without a new value", [](const Names& n) { return OpCall("vura.cuda.atomic_cas", {n.p, n.x}, "uint32"); },
       "Unsupported: vura.cuda.atomic_cas expects 3 arguments, got 2"},
      {"integer address", [](const Names& n) { return OpCall("vura.cuda.atomic_add", {n.y, n.y}, "uint64"); },
       "Unsupported: vura.cuda.atomic_add.address must be a handle, got \"uint64\""},
      {"mixed compare", [](const Names& n) { return OpCall("vura.cuda.atomic_cas", {n.p, n.y, n.x}, "uint32"); },
       "Unsupported: vura.cuda.atomic_cas requires matching supported scalar or 128-bit vector operands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lower(c.make, true).status, c.failure);
  }
}

TEST_F(AtomicBulk, EveryRowOfTheseFamiliesIsBound) {
  for (const frontend::schema::OpRow& row : frontend::schema::builtin_registry()) {
    // The test walks the registry instead of a list of names, so a row added to one of these two
    // families is checked for a handler without a change here.
    if (row.family != "atomic_bulk_memory" && row.family != "async_copy") continue;
    SCOPED_TRACE(std::string(row.ir_name));
    EXPECT_TRUE(frontend::schema::handler_for(row).ok());
  }
}


// A bulk copy of `callee` from `src` to `dst` of 64 bytes completing on `q`,
// with the trailing operands and modifiers given.
Any Copy(std::string_view callee, const Any& dst, const Any& src, const Any& mbar, std::vector<Any> extra,
         std::initializer_list<const char*> modifiers) {
  // The order is destination, source, size, mbarrier, then the optional operands such as
  // ignored-byte counts, a multicast mask or a predicate, and the modifiers at the end.
  std::vector<Any> args = {dst, src, I32(64), mbar};
  for (Any& a : extra) args.push_back(std::move(a));
  return OpCall(callee, With(std::move(args), modifiers));
}

TEST_F(AtomicBulk, BulkCopiesIssueOneEngineCall) {
  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    // Only the start is compared, because the names of the spread operands behind it depend on the
    // form of the copy.
    std::string call;  // the start of the last line
  };
  const std::string kCopy = "v2::async_copy::cp_async_bulk::<v2::async_copy::variant::";
  // Copies into shared memory go from `p` to `q`, so pointer_1 comes before pointer_0 in the call.
  // A weak copy leaves the ordering argument out. When an ordering is given, the report pattern
  // has to stand before it, hence the 0 in BulkG2sCta<0, ...>. The pattern is hexadecimal in the
  // modifier and decimal in the type: ff becomes 255.
  const Case cases[] = {
      {"weak global to CTA", [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cta_form", n.q, n.p, n.q, {}, {"", "", "", "", ""}); },
       kCopy + "BulkG2sCta>(warp, v2_context(ctx), SITE, (v2_address::<v2::Shared>((buffers.pointer_1.clone()).clone()), "
               "v2_address::<v2::Global>((buffers.pointer_0.clone()).clone()), v2_register(("},
      {"reporting every byte",
       [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cta_report", n.q, n.p, n.q, {}, {"", "", "", "", "mbarrier::report::per_element::ff", ""}); },
       kCopy + "BulkG2sCta<255>>("},
      {"relaxed gpu copy", [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cta_form", n.q, n.p, n.q, {}, {"relaxed", "gpu", "b128", "", ""}); },
       kCopy + "BulkG2sCta<0, v2::mem::variant::Relaxed<v2::mem::variant::Gpu>>>("},
      {"relaxed ignored bytes",
       [](const Names& n) {
         // The two extra operands are the ignored-byte counts, and the ignore_oob modifier has to
         // come with them. Later refusals show either one failing without the other.
         return Copy("vura.ptx.cp_async_bulk_g2s_cta_ignore", n.q, n.p, n.q, {n.x, n.x}, {"relaxed", "cta", "b128", "ignore_oob", ""});
       },
       kCopy + "BulkG2sCtaIgnoreOob<v2::mem::variant::Relaxed<v2::mem::variant::Cta>>>("},
      {"multicast", [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cluster_multicast16", n.q, n.p, n.q, {I32(3)}, {"", "", "", "multicast::cluster", ""}); },
       kCopy + "BulkG2sClusterMulticast>("},
      {"relaxed cluster report",
       [](const Names& n) {
         // The report modifier may be the bare digit without the mbarrier::report prefix. It is
         // combined with an ordering here, which this cluster form accepts.
         return Copy("vura.ptx.cp_async_bulk_g2s_cluster_report", n.q, n.p, n.q, {}, {"relaxed", "sys", "b128", "", "3", ""});
       },
       kCopy + "BulkG2sCluster<3, v2::mem::variant::Relaxed<v2::mem::variant::Sys>>>("},
      {"shared to cluster", [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_s2c", n.q, n.q, n.q, {}, {"relaxed", "cluster", "b128"}); },
       kCopy + "BulkSharedToCluster<v2::mem::variant::Relaxed<v2::mem::variant::Cluster>>>("},
      {"shared to cluster reduction", [](const Names& n) { return Copy("vura.ptx.cp_reduce_async_bulk_s2c", n.q, n.q, n.q, {}, {"min", "s32", "cta"}); },
       "v2::async_copy::cp_reduce_async_bulk::<v2::async_copy::variant::BulkS2cReduce<i32, v2::mem::variant::Minimum, "
       "v2::mem::variant::Cta>>("},
      {"masked shared to global",
       [](const Names& n) { return OpCall("vura.ptx.cp_async_bulk_s2g_masked", With({n.p, n.q, I32(64), n.x}, {"", "", "", "cp_mask", ""})); },
       kCopy + "BulkS2gMasked>(warp, v2_context(ctx), SITE, (v2_address::<v2::Global>((buffers.pointer_0.clone()).clone()), "
               "v2_address::<v2::Shared>((buffers.pointer_1.clone()).clone()), v2_register(("},
      {"shared to global reduction",
       [](const Names& n) { return OpCall("vura.ptx.cp_reduce_async_bulk_s2g", With({n.p, n.q, I32(64)}, {"add", "f32", "", ""})); },
       "v2::async_copy::cp_reduce_async_bulk::<v2::async_copy::variant::BulkS2gReduce<v2::reg::variant::F32, "
       "v2::async_copy::variant::ReduceAdd, v2::mem::variant::Sys>>("},
      {"generic zero fill", [](const Names& n) { return OpCall("vura.ptx.st_bulk", With({n.p, n.y}, {"weak", ""})); },
       "v2::mem::st_bulk::<v2::mem::variant::StBulkZeroGeneric>(warp, v2_context(ctx), SITE, "
       "(v2_address::<v2::Generic>((buffers.pointer_0.clone()).clone()), v2_register(("},
      {"mbarrier arrival", [](const Names& n) { return OpCall("vura.ptx.cp_async_mbarrier_arrive", With({n.q}, {"shared::cta", "noinc"})); },
       "v2::async_copy::cp_async_mbarrier_arrive::<v2::async_copy::variant::CpAsyncMbarrierArriveNoInc>(warp, "
       "v2_context(ctx), SITE, v2_address::<v2::Shared>((buffers.pointer_1.clone()).clone()))?;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.make);
    ASSERT_EQ(out.status, "ok");
    ASSERT_FALSE(out.lines.empty());
    // The call has to be the last line: operands are prepared before it, and nothing follows it.
    EXPECT_TRUE(out.lines.back().starts_with(c.call)) << out.lines.back();
    EXPECT_TRUE(out.lines.back().ends_with(")?;")) << out.lines.back();  // issued, never awaited
  }
  // With a predicate the call stands inside the region.
  Out predicated = Lower([](const Names& n) {
    // The predicate is the extra operand behind the mbarrier. Even the constant 1 goes through a
    // mask and an if.
    return Copy("vura.ptx.cp_async_bulk_g2s_cta_pred", n.q, n.p, n.q, {I32(1)}, {"", "", "", "", ""});
  });
  ASSERT_EQ(predicated.status, "ok");
  ASSERT_GE(predicated.lines.size(), 3u);
  EXPECT_EQ(predicated.lines[1], "if !decoded_bulk_mask_0.is_empty() {");
  EXPECT_EQ(predicated.lines.back(), "}");
}

// Modifier texts that become names in generated code are checked against
// what the engine models; the checks are pure decoding.
TEST(BulkModelTexts, TextsOutsideTheEngineAreUnmodeled) {
  // No fixture is needed, as no line is emitted: the calls are decoded directly.
  Any p = frontend_test::PointerVar("p", "uint32");
  struct Case {
    Any call;
    std::string failure;
  };
  // These failures start with Unmodeled, not Unsupported: the call itself is well formed, but the
  // engine has no counterpart for one of its texts. The match is exact, so "Gpu" is refused
  // although "gpu" is a known scope.
  const Case cases[] = {
      {OpCall("vura.ptx.cp_reduce_async_bulk_s2c", With({p, p, I32(64), p}, {"add", "u32", "block"})),
       "Unmodeled call:vura.ptx.cp_reduce_async_bulk_s2c: vura.ptx.cp_reduce_async_bulk_s2c reduction scope \"block\" "
       "is not modeled"},
      {OpCall("vura.ptx.cp_reduce_async_bulk_s2g", With({p, p, I32(64)}, {"mul", "f32", "", ""})),
       "Unmodeled call:vura.ptx.cp_reduce_async_bulk_s2g: vura.ptx.cp_reduce_async_bulk_s2g reduction operation "
       "\"mul\" is not modeled"},
      {OpCall("vura.ptx.cp_reduce_async_bulk_s2g", With({p, p, I32(64)}, {"add", "f32", "Gpu", ""})),
       "Unmodeled call:vura.ptx.cp_reduce_async_bulk_s2g: vura.ptx.cp_reduce_async_bulk_s2g reduction scope \"Gpu\" is "
       "not modeled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    auto decoded = frontend::decode::decode_call(Any(c.call).as<tvm::ir::Call>());
    // Both decoding steps must succeed first. This shows that the refusal comes from atomic_parts
    // and not from the general decoder.
    ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
    auto ptx = decoded.value().decoded();
    ASSERT_TRUE(ptx.ok()) << FailureText(ptx);
    EXPECT_EQ(FailureText(ab::atomic_parts(ptx.value())), c.failure);
  }
}

TEST(CopyReportPattern, ReadsTheLastPartAsSignedHex) {
  struct Case {
    // An absent slot and an empty text are separate rows, since a copy form may have no report
    // modifier at all; both give the pattern 0.
    std::optional<std::string> report;  // none: no report slot
    std::string outcome;
  };
  // The part after the last :: is read as hexadecimal with an optional minus: -1f is -(16 + 15) =
  // -31. The limits are those of a signed 64-bit number, so 7fffffffffffffff passes and
  // 8000000000000000 does not, while its negative does. A 0x prefix is refused, and so is a prefix
  // with no digits behind it, unlike a wholly empty text.
  const Case cases[] = {
      {std::nullopt, "0"},
      {"", "0"},
      {"mbarrier::report::disabled", "0"},
      {"mbarrier::report::per_element::ff", "255"},
      {"-1f", "-31"},
      {"7fffffffffffffff", "9223372036854775807"},
      {"-8000000000000000", "-9223372036854775808"},
      {"mbarrier::report::10000000000000000", "Host ValueError: invalid literal for int() with base 16: \"10000000000000000\""},
      {"8000000000000000", "Host ValueError: invalid literal for int() with base 16: \"8000000000000000\""},
      {"mbarrier::report::0xff", "Host ValueError: invalid literal for int() with base 16: \"0xff\""},
      {"mbarrier::report::", "Host ValueError: invalid literal for int() with base 16: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report.value_or("(none)"));
    frontend::decode::DecodedPtx ptx;
    ptx.op_name = "vura.ptx.cp_async_bulk_g2s_cta_report";
    // The slot is added by name, so the function has to find it without relying on a position.
    if (c.report) ptx.modifiers.emplace_back("report", *c.report);
    auto pattern = ab::copy_report_pattern(ptx);
    // Turns the number into text, so values and failures can share one column.
    EXPECT_EQ(pattern.ok() ? std::to_string(pattern.value()) : FailureText(pattern), c.outcome);
  }
}

TEST_F(AtomicBulk, BulkDecodingRefusals) {
  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string failure;
  };
  // Several rows check that a modifier and its operands come together: ignore_oob with two byte
  // counts, multicast::cluster with a CTA mask, cp_mask with a byte mask. One without the other is
  // refused. The semantics rows allow weak without a scope, or relaxed with a scope and b128. The
  // gpu scope, fine for a copy from global memory, is not for one between cluster CTAs.
  const Case cases[] = {
      {"gpu scope between cluster CTAs",
       [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_s2c", n.q, n.q, n.q, {}, {"relaxed", "gpu", "b128"}); },
       "Unsupported: vura.ptx.cp_async_bulk_s2c requires weak or relaxed.scope.b128 semantics"},
      {"relaxed 64-bit", [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cta_form", n.q, n.p, n.q, {}, {"relaxed", "cta", "b64", "", ""}); },
       "Unsupported: vura.ptx.cp_async_bulk_g2s_cta requires weak or relaxed.scope.b128 semantics"},
      {"weak with a scope", [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cta_form", n.q, n.p, n.q, {}, {"weak", "cta", "", "", ""}); },
       "Unsupported: vura.ptx.cp_async_bulk_g2s_cta requires weak or relaxed.scope.b128 semantics"},
      {"one ignored-byte count",
       [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cta_ignore_left", n.q, n.p, n.q, {n.x}, {"", "", "", "", ""}); },
       "Unsupported: vura.ptx.cp_async_bulk_g2s_cta ignore_oob modifier and ignored-byte operands disagree"},
      {"ignored bytes without the modifier",
       [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cta_ignore", n.q, n.p, n.q, {n.x, n.x}, {"", "", "", "", ""}); },
       "Unsupported: vura.ptx.cp_async_bulk_g2s_cta ignore_oob modifier and ignored-byte operands disagree"},
      {"report on a relaxed ignore-out-of-bounds copy",
       [](const Names& n) {
         // Here the modifier and both counts agree, and the ordering is valid. What is refused is
         // the report pattern, as the relaxed form that ignores bytes has no place for one.
         return Copy("vura.ptx.cp_async_bulk_g2s_cta_report_ignore", n.q, n.p, n.q, {n.x, n.x},
                     {"relaxed", "cta", "b128", "ignore_oob", "mbarrier::report::ff", ""});
       },
       "Unsupported: vura.ptx.cp_async_bulk_g2s_cta_report cannot carry a report pattern in this copy form"},
      {"report between cluster CTAs",
       [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_s2c_report", n.q, n.q, n.q, {}, {"", "", "", "mbarrier::report::1"}); },
       "Unsupported: vura.ptx.cp_async_bulk_s2c cannot carry a report pattern in this copy form"},
      {"multicast without a mask",
       [](const Names& n) { return Copy("vura.ptx.cp_async_bulk_g2s_cluster", n.q, n.p, n.q, {}, {"", "", "", "multicast::cluster", ""}); },
       "Unsupported: vura.ptx.cp_async_bulk_g2s_cluster multicast modifier and CTA-mask operand disagree"},
      {"64-bit signed reduction between CTAs",
       [](const Names& n) { return Copy("vura.ptx.cp_reduce_async_bulk_s2c", n.q, n.q, n.q, {}, {"add", "s64", ""}); },
       "Unsupported: vura.ptx.cp_reduce_async_bulk_s2c has unsupported scalar reduction"},
      {"byte mask without cp_mask",
       [](const Names& n) { return OpCall("vura.ptx.cp_async_bulk_s2g_masked", With({n.p, n.q, I32(64), n.x}, {"", "", "", "", ""})); },
       "Unsupported: vura.ptx.cp_async_bulk_s2g cp_mask modifier and byte-mask operand disagree"},
      {"32-bit generic zero-fill address",
       [](const Names& n) { return OpCall("vura.ptx.st_bulk", With({n.x, n.y}, {"", ""})); },
       "Unsupported: vura.ptx.st_bulk.addr has invalid generic address dtype \"uint32\""},
      {"16-bit zero-fill size",
       [](const Names& n) { return OpCall("vura.ptx.st_bulk", With({n.p, tvm_test::IntImm("int16", 8)}, {"", ""})); },
       "Unsupported: vura.ptx.st_bulk.size must be a 32- or 64-bit integer, got \"int16\""},
      {"global mbarrier arrival",
       [](const Names& n) { return OpCall("vura.ptx.cp_async_mbarrier_arrive", With({n.q}, {"global", ""})); },
       "Unsupported: vura.ptx.cp_async_mbarrier_arrive has unsupported space \"global\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.make);
    EXPECT_EQ(out.status, c.failure);
    // As with the atomics, a refusal must leave no line behind, not even one that spreads an
    // operand.
    EXPECT_EQ(out.lines, std::vector<std::string>{});
  }
}


TEST_F(AtomicBulk, GroupRowsCommitAndWait) {
  // The row has no operands, just the action as a modifier, and it gives one line that is not
  // awaited.
  auto commit = Lower([](const Names&) { return OpCall("vura.ptx.cp_async_commit_group", With({}, {"commit_group"})); });
  ASSERT_EQ(commit.status, "ok");
  EXPECT_EQ(commit.lines, (std::vector<std::string>{"v2::async_copy::cp_async_commit_group(warp, v2_context(ctx), SITE)?;"}));

  // The predicate is the parameter `x`, so the lanes are selected at run time.
  auto predicated = Lower([](const Names& n) {
    return OpCall("vura.ptx.cp_async_commit_group_pred", With({n.x}, {"commit_group"}));
  });
  ASSERT_EQ(predicated.status, "ok");
  ASSERT_EQ(predicated.lines.size(), 5u);
  EXPECT_EQ(predicated.lines[1], "if !async_group_mask_0.is_empty() {");
  // Inside the region the commit is the same line, indented once more; Lower has removed the base
  // indent only.
  EXPECT_EQ(predicated.lines[3], "    " + commit.lines[0]);
  EXPECT_EQ(predicated.lines[4], "}");

  // The wait for count 0, expected again as the second half of wait_all below.
  const std::string wait0 = "v2::async_copy::cp_async_wait_group::<v2::async_copy::variant::CpAsyncWaitGroup>(warp, "
                            "v2_context(ctx), SITE, 0_i64).await?;";
  auto all = Lower([](const Names&) { return OpCall("vura.ptx.cp_async_wait_all", With({}, {"wait_all"})); });
  ASSERT_EQ(all.status, "ok");
  // Waiting for everything is written as a commit followed by a wait for 0. The commit must come
  // first, so that copies not yet in a group are covered by the wait.
  EXPECT_EQ(all.lines, (std::vector<std::string>{commit.lines[0], wait0}));

  auto group = Lower([](const Names&) {
    // The count may be an expression as long as it is constant: 1 + 2 is folded and written as
    // 3_i64.
    return OpCall("vura.ptx.cp_async_wait_group", With({frontend_test::Bin("Add", I32(1), I32(2))}, {"wait_group"}));
  });
  ASSERT_EQ(group.status, "ok");
  EXPECT_EQ(group.lines, (std::vector<std::string>{
                             "v2::async_copy::cp_async_wait_group::<v2::async_copy::variant::CpAsyncWaitGroup>(warp, "
                             "v2_context(ctx), SITE, 3_i64).await?;"}));

  auto read = Lower([](const Names&) {
    // The read modifier changes the type argument; the empty slot in the call below gives the
    // plain BulkWaitGroup.
    return OpCall("vura.ptx.cp_async_bulk_wait_group", With({I32(0)}, {"bulk", "wait_group", "read"}));
  });
  ASSERT_EQ(read.status, "ok");
  EXPECT_EQ(read.lines, (std::vector<std::string>{
                            "v2::async_copy::cp_async_bulk_wait_group::<v2::async_copy::variant::BulkWaitGroupRead>(warp, "
                            "v2_context(ctx), SITE, 0_i64).await?;"}));
  auto plain = Lower([](const Names&) {
    return OpCall("vura.ptx.cp_async_bulk_wait_group", With({I32(2)}, {"bulk", "wait_group", ""}));
  });
  ASSERT_EQ(plain.status, "ok");
  EXPECT_NE(plain.lines[0].find("<v2::async_copy::variant::BulkWaitGroup>("), std::string::npos);

  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string failure;
  };
  // The count has to be an integer constant of at least 0. The last two rows check the modifiers
  // against the row they stand in: a commit does not accept the wait action, nor a bulk commit
  // another kind.
  const Case cases[] = {
      {"negative count", [](const Names&) { return OpCall("vura.ptx.cp_async_wait_group", With({I32(-1)}, {"wait_group"})); },
       "Unsupported: vura.ptx.cp_async_wait_group.pending_group_count must be a non-negative int64, got -1"},
      {"count known at run time", [](const Names& n) { return OpCall("vura.ptx.cp_async_wait_group", With({n.x}, {"wait_group"})); },
       "Unsupported: vura.ptx.cp_async_wait_group.pending_group_count must be static"},
      {"float count",
       [](const Names&) { return OpCall("vura.ptx.cp_async_wait_group", With({tvm_test::FloatImm("float32", 1.0)}, {"wait_group"})); },
       "Unsupported: vura.ptx.cp_async_wait_group.pending_group_count must be an integer, got float32"},
      {"commit of another kind",
       [](const Names&) { return OpCall("vura.ptx.cp_async_bulk_commit_group", With({}, {"tensor", "commit_group"})); },
       "Unsupported: vura.ptx.cp_async_bulk_commit_group requires kind='bulk'"},
      {"wait on the commit row",
       [](const Names&) { return OpCall("vura.ptx.cp_async_commit_group", With({}, {"wait_group"})); },
       "Unsupported: vura.ptx.cp_async_commit_group requires action=\"commit_group\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.make);
    EXPECT_EQ(out.status, c.failure);
    EXPECT_EQ(out.lines, std::vector<std::string>{});
  }
}

// The word lines of a st.async and the start of its call.
std::pair<std::vector<std::string>, std::string> StAsyncWords(const std::vector<std::string>& lines) {
  // Collects what follows the opening parenthesis in each word's line. The pattern searched for is
  // 30 characters long, hence the 30 added to its position. The second result is the last line cut
  // before its arguments, or an empty text when nothing was written.
  std::vector<std::string> words;
  for (const std::string& line : lines) {
    const size_t at = line.find(" = WarpValue::from_fn(|lane| (");
    if (line.starts_with("let st_async_word_") && at != std::string::npos) words.push_back(line.substr(at + 30));
  }
  return {words, lines.empty() ? "" : lines.back().substr(0, lines.back().find("(warp"))};
}

TEST_F(AtomicBulk, StAsyncStoresThirtyTwoBitWords) {
  // The template argument that follows is the number of 32-bit words in the payload.
  const std::string kStAsync = "v2::async_copy::st_async::<v2::async_copy::variant::StAsyncClusterMappedCompleteTxBytes<";
  auto one = Lower([](const Names& n) {
    return OpCall("vura.ptx.st_async", With({n.q, n.x, n.q}, {"", "shared::cluster", "mbarrier::complete_tx::bytes", "b32"}));
  });
  ASSERT_EQ(one.status, "ok");
  auto [one_words, one_call] = StAsyncWords(one.lines);
  EXPECT_EQ(one_words.size(), 1u);
  EXPECT_EQ(one_call, kStAsync + "1>>");
  // The words are passed as an array, even when there is one. The call is issued and not awaited.
  EXPECT_TRUE(one.lines.back().ends_with(", [v2_register((st_async_word_0).clone())]))?;")) << one.lines.back();

  auto pair = Lower([](const Names& n) {
    return OpCall("vura.ptx.st_async_vec", With({n.q, n.y, n.y, n.q}, {"weak", "", "mbarrier::complete_tx::bytes", "v2", "b64"}));
  });
  ASSERT_EQ(pair.status, "ok");
  auto [pair_words, pair_call] = StAsyncWords(pair.lines);
  // Two 64-bit values make 2 * 64 / 32 = 4 words. The count is asserted first because the next
  // line indexes the list.
  ASSERT_EQ(pair_words.size(), 4u);
  // Word 1 is the upper half of the first value, so the low half comes first.
  EXPECT_TRUE(pair_words[1].ends_with("[lane] >> 32) as u32);")) << pair_words[1];
  EXPECT_EQ(pair_call, kStAsync + "4>>");

  auto wide = Lower([](const Names& n) {
    return OpCall("vura.ptx.st_async", With({n.q, n.at(n.wide, 0), n.q}, {"", "", "mbarrier::complete_tx::bytes", "b128"}));
  });
  ASSERT_EQ(wide.status, "ok");
  auto [wide_words, wide_call] = StAsyncWords(wide.lines);
  ASSERT_EQ(wide_words.size(), 4u);
  // A 128-bit value is held as two 64-bit parts, and each is split low half first, which gives the
  // words in ascending order.
  const char* expected[] = {"[lane][0] >> 0) as u32);", "[lane][0] >> 32) as u32);", "[lane][1] >> 0) as u32);",
                            "[lane][1] >> 32) as u32);"};
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(wide_words[i].ends_with(expected[i])) << wide_words[i];
  EXPECT_EQ(wide_call, kStAsync + "4>>");

  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string failure;
  };
  // Payload sizes are counted in bytes over all values: two of b128 make 32 and one of b16 makes
  // 2, and both are outside 4, 8 and 16. The other rows fail on the modifiers: the space must be
  // empty or shared::cluster, and the completion must be given.
  const Case cases[] = {
      {"32 bytes",
       [](const Names& n) {
         return OpCall("vura.ptx.st_async_vec", With({n.q, n.at(n.wide, 0), n.at(n.wide, 1), n.q},
                                                     {"", "", "mbarrier::complete_tx::bytes", "v2", "b128"}));
       },
       "Unsupported: vura.ptx.st_async_vec requires a 4, 8, or 16-byte payload"},
      {"two bytes",
       [](const Names& n) { return OpCall("vura.ptx.st_async", With({n.q, n.at(n.h, 0), n.q}, {"", "", "mbarrier::complete_tx::bytes", "b16"})); },
       "Unsupported: vura.ptx.st_async requires a 4, 8, or 16-byte payload"},
      {"CTA shared memory",
       [](const Names& n) { return OpCall("vura.ptx.st_async", With({n.q, n.x, n.q}, {"", "shared::cta", "mbarrier::complete_tx::bytes", "b32"})); },
       "Unsupported: vura.ptx.st_async requires space=[\"\", \"shared::cluster\"], got \"shared::cta\""},
      {"no completion",
       [](const Names& n) { return OpCall("vura.ptx.st_async", With({n.q, n.x, n.q}, {"", "", "", "b32"})); },
       "Unsupported: vura.ptx.st_async requires completion=[\"mbarrier::complete_tx::bytes\"], got \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.make);
    EXPECT_EQ(out.status, c.failure);
    EXPECT_EQ(out.lines, std::vector<std::string>{});
  }
}

TEST_F(AtomicBulk, ReleaseFormsAndRedAsync) {
  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string outcome;  // the type argument, or the failure
  };
  // The stored value has the dtype of the PTX type's register carrier.
  const auto store = [](const char* type, const char* scope = "gpu", const char* mmio = "",
                        const char* value_dtype = "uint32") {
    // The parameters are captured by value because the returned function outlives this call. They
    // point to string literals, which stay valid.
    return [=](const Names& n) {
      return OpCall("vura.ptx.st_async_release",
                    With({n.p, frontend_test::CastTo(value_dtype, n.x)}, {"release", scope, "global", mmio, type}));
    };
  };
  // Like `store`, but with the operation ahead of the type and with an empty space modifier.
  const auto reduce = [](const char* op, const char* type, const char* scope = "gpu", const char* mmio = "",
                         const char* value_dtype = "uint32") {
    return [=](const Names& n) {
      return OpCall("vura.ptx.red_async_release",
                    With({n.p, frontend_test::CastTo(value_dtype, n.x)}, {"release", scope, "", mmio, op, type}));
    };
  };
  // A release keeps the scope, the width in bits and the MMIO flag, so s16 gives 16 and both u32
  // and f32 give 32. MMIO goes with the sys scope only, and cta is refused altogether. Stores
  // reject f16; reductions reject min and the untyped b32, which an add cannot use.
  const Case cases[] = {
      {"byte store", store("b8", "gpu", "", "uint8"), "v2::async_copy::variant::StRelease<v2::mem::variant::Gpu, 8, false>"},
      {"signed half-word store", store("s16", "gpu", "", "int16"), "v2::async_copy::variant::StRelease<v2::mem::variant::Gpu, 16, false>"},
      {"word store", store("u32"), "v2::async_copy::variant::StRelease<v2::mem::variant::Gpu, 32, false>"},
      {"float store", store("f32", "gpu", "", "float32"), "v2::async_copy::variant::StRelease<v2::mem::variant::Gpu, 32, false>"},
      {"double store", store("f64", "sys", "mmio", "float64"), "v2::async_copy::variant::StRelease<v2::mem::variant::Sys, 64, true>"},
      {"half store", store("f16"), "Unsupported: vura.ptx.st_async_release unsupported type/operation"},
      {"device-scope MMIO", store("b32", "gpu", "mmio"),
       "Unsupported: vura.ptx.st_async_release requires global release.gpu/sys (MMIO: sys)"},
      {"CTA scope", store("b32", "cta"), "Unsupported: vura.ptx.st_async_release requires global release.gpu/sys (MMIO: sys)"},
      {"MMIO add", reduce("add", "u64", "sys", "mmio", "uint64"),
       "v2::async_copy::variant::RedRelease<v2::mem::variant::Sys, 64, true>"},
      {"signed add", reduce("add", "s32", "gpu", "", "int32"), "v2::async_copy::variant::RedRelease<v2::mem::variant::Gpu, 32, false>"},
      {"release minimum", reduce("min", "u32"), "Unsupported: vura.ptx.red_async_release unsupported type/operation"},
      {"bit-typed add", reduce("add", "b32"), "Unsupported: vura.ptx.red_async_release unsupported type/operation"},
      {"signed cluster reduction",
       [](const Names& n) {
         // The cluster reduction does name the number type, as i32, because here the signedness is
         // part of the engine type.
         return OpCall("vura.ptx.red_async", With({n.q, frontend_test::CastTo("int32", n.x), n.q}, {"add", "s32"}));
       },
       "v2::async_copy::variant::RedAsync<i32, v2::mem::variant::Add>"},
      {"unsigned add of a signed value",
       [](const Names& n) {
         // The value is int32 but the modifier says u32. The widths agree, yet the dtype has to
         // match exactly.
         return OpCall("vura.ptx.red_async", With({n.q, frontend_test::CastTo("int32", n.x), n.q}, {"add", "u32"}));
       },
       "Unsupported: vura.ptx.red_async value must be uint32"},
      {"no such reduction", [](const Names& n) { return OpCall("vura.ptx.red_async", With({n.q, n.x, n.q}, {"add", "s64"})); },
       "Unsupported: vura.ptx.red_async unsupported reduction type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.make);
    // A refused row expects its message and no lines, and skips the checks of the call.
    if (c.outcome.starts_with("Unsupported")) {
      EXPECT_EQ(out.status, c.outcome);
      EXPECT_EQ(out.lines, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(out.status, "ok");
    ASSERT_FALSE(out.lines.empty());
    // The brackets on both sides are part of the search, so a longer type argument that merely
    // contains the expected one does not match.
    EXPECT_NE(out.lines.back().find("::<" + c.outcome + ">(warp, v2_context(ctx), SITE, ("), std::string::npos)
        << out.lines.back();
    EXPECT_TRUE(out.lines.back().ends_with(")?;")) << out.lines.back();
  }
}

}  // namespace
}  // namespace atomic_bulk_test
}  // namespace emit_test
