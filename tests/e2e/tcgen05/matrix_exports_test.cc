// Warp matrix calls through the compile and analyze exports, loaded with
// dlopen and called as a TVM host does: mma.sync, mma.sp and the legacy
// pointer-based mma, fill and store compile into modules that parse, with
// their engine calls in order; what the engine does not model or the calls
// get wrong comes back as the kernel's unsupported reasons or as the
// unmodeled failure of the call.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "ptx_exports.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace matrix_exports_test {

using ffi_host::Any;
namespace build = testhost::build;

Any S(std::string_view text) { return build::StringImm(text); }
Any I32(int64_t value) { return build::IntImm("int32", value); }

// A dtype passed to R, Data or V has to be in the matching list here, because those look it up
// without checking for a miss.
constexpr std::string_view kBuffers[] = {"float16", "float32", "float64", "int32", "uint32"};
constexpr std::string_view kScalars[] = {"bool", "int32", "uint64"};

// Register buffers r_<dtype> (global, 8 elements) and scalars v_<dtype>.
struct Registers {
  // std::less<> allows a lookup by string_view without building a string. The maps are sorted, so
  // the parameters made from them come in the order of the dtype names and not of the lists above.
  std::map<std::string, Any, std::less<>> buffers, scalars;
  // A float32 pointer parameter "p" in global memory.
  Any pointer = build::Node("ir.Var", {{"name", Any::Str("p")},
                                       {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("float32")},
                                                                             {"storage_scope", Any::Str("global")}})}});
  Registers() {
    for (std::string_view dtype : kBuffers) {
      buffers.emplace(dtype, build::BufferVar("r_" + std::string(dtype), dtype, {I32(8)}, "global"));
    }
    for (std::string_view dtype : kScalars) scalars.emplace(dtype, build::Var("v_" + std::string(dtype), dtype));
  }
  // `count` registers of the buffer of `dtype`, from element `first`.
  std::vector<Any> R(std::string_view dtype, int64_t count, int64_t first = 0) const {
    // For example, R("uint32", 2, 4) loads r_uint32[4] and r_uint32[5]. The buffers have 8
    // elements, so first + count must not exceed 8.
    std::vector<Any> lanes;
    for (int64_t i = 0; i < count; ++i) lanes.push_back(build::TensorLoad(buffers.find(dtype)->second, {I32(first + i)}));
    return lanes;
  }
  Any V(std::string_view dtype) const { return scalars.find(dtype)->second; }
  // Gives the buffer as a handle for calls that take a pointer and an offset, where R passes the
  // elements one by one.
  Any Data(std::string_view dtype) const {
    return build::Call("vura.buffer_data", {buffers.find(dtype)->second}, build::PrimType("handle"));
  }
  Any Kernel(std::vector<Any> calls) const {
    // The pointer comes first, then all buffers and all scalars, used or not, so each kernel of
    // this file has the same signature whatever it calls.
    std::vector<Any> params = {pointer};
    for (const auto& [dtype, buffer] : buffers) params.push_back(buffer);
    for (const auto& [dtype, scalar] : scalars) params.push_back(scalar);
    std::vector<Any> body;
    // Each call becomes a statement of its own in the order given, and the checks on the order of
    // the compiled module rest on that.
    for (Any& call : calls) body.push_back(build::Evaluate(std::move(call)));
    // The qualification is needed because the plain name would find this member function.
    return e2e::Kernel(params, build::Seq(std::move(body)));
  }
};

// A call of the lanes of each group in order, then the trailing arguments.
Any Call(std::string_view callee, std::vector<std::vector<Any>> groups, std::vector<Any> trailing,
         std::string_view dtype = "void") {
  // The groups are flattened, so the callee gets no mark of where one ends. Bf16Mma with 4
  // accumulator lanes passes 4 + 4 + 2 + 4 = 14 lanes and then its 10 modifier strings.
  std::vector<Any> args;
  for (std::vector<Any>& group : groups) {
    for (Any& lane : group) args.push_back(std::move(lane));
  }
  for (Any& arg : trailing) args.push_back(std::move(arg));
  return build::Call(callee, std::move(args), build::PrimType(dtype));
}

std::vector<Any> Strings(std::vector<std::string_view> texts) {
  std::vector<Any> strings;
  for (std::string_view text : texts) strings.push_back(S(text));
  return strings;
}

std::vector<Any> Zeros(int64_t count, std::string_view dtype) {
  // These are literals and not registers, so the front end can see at compile time that the
  // accumulator is zero.
  return std::vector<Any>(count, build::FloatImm(dtype, 0.0));
}

// "vura.ptx.mma" m16n8k16 f32.bf16.bf16.f32 with the accumulator group `c`.
Any Bf16Mma(const Registers& r, std::vector<Any> c, std::string_view callee = "vura.ptx.mma",
            std::vector<Any> predicate = {}) {
  // A predicate goes between the accumulator lanes and the modifier strings; the empty default
  // adds nothing.
  std::vector<Any> trailing = std::move(predicate);
  for (Any& s : Strings({"sync", "aligned", "m16n8k16", "row", "col", "f32", "bf16", "bf16", "f32", ""})) {
    trailing.push_back(std::move(s));
  }
  // The destination is r_float32[0..3]. The other two register groups share one buffer without
  // overlapping: r_uint32[0..3] and r_uint32[4..5].
  return Call(callee, {r.R("float32", 4), r.R("uint32", 4), r.R("uint32", 2, 4), std::move(c)}, std::move(trailing));
}

// "vura.ptx.mma_sp_int_pair" m16n8k64 s32.s8.s8.s32 with a selector.
Any IntSparse(const Registers& r, Any selector, std::string_view alayout = "row") {
  // The selector comes directly after the last register lane and ahead of the modifier strings.
  std::vector<Any> trailing = {std::move(selector)};
  for (Any& s : Strings({"sync", "aligned", "sp", "m16n8k64", alayout, "col", "s32", "s8", "s8", "s32", ""})) {
    trailing.push_back(std::move(s));
  }
  // The last group is the single register r_uint32[7], which is also the final lane of the third
  // group. The destination is r_int32[0..3] and the accumulator r_int32[4..7], so these two stay
  // apart.
  return Call("vura.ptx.mma_sp_int_pair",
              {r.R("int32", 4), r.R("uint32", 4), r.R("uint32", 4, 4), r.R("int32", 4, 4), r.R("uint32", 1, 7)},
              std::move(trailing));
}

Any LegacyMma(const Registers& r, std::string_view shape, std::vector<std::string_view> types,
              std::vector<std::string_view> buffers) {
  // No register lanes are passed, only three buffer handles, each followed by its offset: 0, 2 and
  // a 64-bit 0. `types` and `buffers` are indexed without a check and need three entries each.
  return Call("vura.ptx_legacy.mma", {},
              {S(shape), S("row"), S("col"), S(types[0]), S(types[1]), S(types[2]), r.Data(buffers[0]), I32(0),
               r.Data(buffers[1]), I32(2), r.Data(buffers[2]), build::IntImm("int64", 0), build::IntImm("bool", 0)});
}

Any Fill(const Registers& r, std::string_view dtype, int64_t slots) {
  // `dtype` is the result type of the call and not that of the destination, which is r_float32
  // whatever is asked for.
  return Call("vura.mma_fill", {}, {I32(slots), r.Data("float32"), I32(0)}, dtype);
}

Any Store(const Registers& r, int64_t m, int64_t n) {
  // Both handles are r_float32. The first has no offset after it; the second is followed by 0 and
  // then by the scalar v_int32.
  return Call("vura.mma_store", {}, {I32(m), I32(n), r.Data("float32"), r.Data("float32"), I32(0), r.V("int32")},
              "float32");
}

// `calls` is a function because the nodes have to be built from the same Registers that later
// supply the kernel's parameters.
struct Kernel {
  std::string name;
  std::function<std::vector<Any>(const Registers&)> calls;
  std::vector<std::string> in_order;  // fragments of the module, in this order
};

std::vector<Kernel> Kernels() {
  using R = Registers;
  // A fragment that stops after an underscore leaves out the generated suffix, so the numbering
  // may shift there, while a full name such as decoded_mma_a_4 pins it. In the first kernel the
  // four literal zeros select the NoC variant, and the call takes only destinations, A and B.
  return {
      {"zero accumulators",
       [](const R& r) { return std::vector<Any>{Bf16Mma(r, Zeros(4, "float32"))}; },
       {"let decoded_mma_d_0_0 = ", "let decoded_mma_d_3_3 = ", "let decoded_mma_a_4 = [", "let decoded_mma_b_",
        "v2::matrix::mma_sync::<v2::matrix::variant::F32B16<16, v2::matrix::variant::Bf16, "
        "v2::matrix::variant::NoC>>(warp, v2_context(ctx), v2::SiteId::new(",
        "_u64), ([v2_address::<v2::Register>((decoded_mma_d_0_0).clone()), ",
        "v2_address::<v2::Register>((decoded_mma_d_3_3).clone())], decoded_mma_a_4, decoded_mma_b_"}},
      {"a negative zero accumulator",
       [](const R& r) {
         std::vector<Any> c = Zeros(4, "float32");
         // A single lane of -0.0 is enough to keep the accumulator, so WithC and a decoded C are
         // expected. A comparison by value would miss the difference, because -0.0 == 0.0 holds.
         c[2] = build::FloatImm("float32", -0.0);
         return std::vector<Any>{Bf16Mma(r, std::move(c))};
       },
       {"let decoded_mma_c_",
        "v2::matrix::mma_sync::<v2::matrix::variant::F32B16<16, v2::matrix::variant::Bf16, "
        "v2::matrix::variant::WithC>>(", ", decoded_mma_c_"}},
      {"a predicated f64 call and a predicated bf16 call",
       [](const R& r) {
         // The f64 groups take r_float64 elements 0..1, 2, 3 and 4..5, and the bf16 accumulator
         // takes r_float32[4..7], clear of its destination. Of the two calls the second has a
         // guard, v_bool. The eight spaces ahead of its mma_sync fragment pin the call inside the
         // `if` block, whose closing brace is then expected at four spaces.
         return std::vector<Any>{
             Call("vura.ptx.mma_f64", {r.R("float64", 2), r.R("float64", 1, 2), r.R("float64", 1, 3), r.R("float64", 2, 4)},
                  Strings({"sync", "aligned", "m8n8k4", "row", "col", "f64", "f64", "f64", "f64", "rm"})),
             Bf16Mma(r, r.R("float32", 4, 4), "vura.ptx.mma_pred", {r.V("bool")}),
         };
       },
       {"f64::from_bits(", "let decoded_mma_a_",
        "v2::matrix::mma_sync::<v2::matrix::variant::F64<8, 4, v2::matrix::variant::WithC, v2::reg::variant::Rm>>(",
        "let warp_mma_mask_", "if !warp_mma_mask_", ".is_empty() {", "let mut ctx = ctx.with_active_mask(warp_mma_mask_",
        "        v2::matrix::mma_sync::<v2::matrix::variant::F32B16<16, v2::matrix::variant::Bf16, "
        "v2::matrix::variant::WithC>>(",
        "\n    }\n", "let instruction_inactive_", "let instruction_undefined_zero_"}},
      {"sparse integers",
       [](const R& r) { return std::vector<Any>{IntSparse(r, I32(1))}; },
       {"let decoded_sparse_mma_metadata_mask_0 = WarpMask::from_bits(<v2::matrix::variant::SparseI8<64, "
        "v2::matrix::variant::I8, v2::matrix::variant::I8, false>>::metadata_source_mask(1_usize)?.bits()) & "
        "ctx.active_mask();",
        "let decoded_sparse_mma_d_", "let decoded_sparse_mma_a_",
        "let decoded_sparse_mma_b_", "let decoded_sparse_mma_c_",
        "v2::matrix::mma_sp_sync::<v2::matrix::variant::SparseI8<64, v2::matrix::variant::I8, "
        "v2::matrix::variant::I8, false>>(warp, v2_context(ctx), v2::SiteId::new(",
        ", 1_usize))?;"}},
      {"legacy mma, fill and store",
       [](const R& r) {
         // The shape has a leading dot here and none in the refusal test below; both forms are
         // read. The fill of 8 slots gives the first `0..8_usize` loop and the store the second.
         // The zero is written as f32, after the r_float32 destination, although the fill's result
         // type is float16.
         return std::vector<Any>{
             LegacyMma(r, ".m16n8k16", {"fp16", "fp16", "fp32"}, {"float16", "float16", "float32"}),
             Fill(r, "float16", 8),
             Store(r, 16, 16),
         };
       },
       {"let legacy_mma_a_registers_base_", "let legacy_mma_accumulator_registers_base_",
        " = v2_address::<v2::Register>(", "let legacy_mma_values_",
        "v2::matrix::mma_sync::<v2::matrix::variant::F32B16<16, v2::matrix::variant::Fp16, "
        "v2::matrix::variant::WithC>>(",
        "let mma_fill_base_", "for mma_fill_slot_", " in 0..8_usize {",
        ", v2::R::splat(0.0_f32)))?;", "for mma_store_local_id_", " in 0..8_usize {",
        "let row = 8_usize * ((mma_store_local_id_", "v2::mem::ld::<v2::mem::variant::Ld<",
        "v2::mem::st::<v2::mem::variant::St<"}},
      {"fills through a pointer parameter and a raw address",
       [](const R& r) {
         // A raw 64-bit address becomes acceptable as a destination through this reinterpret to a
         // handle. The bare scalar is refused in the test below.
         Any raw = build::Call("vura.reinterpret", {r.V("uint64")}, build::PrimType("handle"));
         // The slot counts 2 and 1 come back as the loop bounds `0..2_usize` and `0..1_usize`, and
         // the int32 result type of the second fill makes its zero `0_i32`.
         return std::vector<Any>{Call("vura.mma_fill", {}, {I32(2), r.pointer, I32(0)}, "float32"),
                                 Call("vura.mma_fill", {}, {I32(1), raw, I32(0)}, "int32")};
       },
       {"let matrix_physical_pointer_0 = (buffers.pointer_0.clone()).clone();", " in 0..2_usize {",
        "physical_ptr_from_generic_addresses_u64(", "let matrix_physical_pointer_", " in 0..1_usize {",
        ", v2::R::splat(0_i32)))?;"}},
  };
}

TEST(MatrixExports, EachKernelCompilesItsCallsInOrder) {
  for (const Kernel& kernel : Kernels()) {
    SCOPED_TRACE(kernel.name);
    // Fresh registers for each kernel, used for the calls and the parameters alike, so that the
    // body refers to the variables the kernel declares.
    Registers r;
    const std::string source = e2e::Compiled(r.Kernel(kernel.calls(r)));
    // Stops here when there is no module text, as every search below would then fail.
    ASSERT_FALSE(source.empty());
    size_t at = 0;
    for (const std::string& fragment : kernel.in_order) {
      const size_t found = source.find(fragment, at);
      ASSERT_NE(found, std::string::npos) << fragment << "\nafter offset " << at << " of\n" << source;
      // The next search starts behind this match, so fragments have to follow each other without
      // overlap. One that is listed twice, as ` in 0..8_usize {` is, needs two separate places in
      // the module.
      at = found + fragment.size();
    }
    // The syntax check runs only where rustfmt is available; elsewhere the fragments are the whole
    // test.
    if (e2e::HaveRustfmt()) {
      std::optional<std::string> errors = e2e::RustParseErrors(source);
      // The message is evaluated only when the expectation fails, and `errors` holds a value in
      // just that case.
      EXPECT_FALSE(errors.has_value()) << *errors;
    }
  }
}

TEST(MatrixExports, RefusalsByKind) {
  struct Case {
    std::string name;
    std::function<Any(const Registers&)> call;
    std::string expected;
  };
  using R = Registers;
  // The prefix tells the two kinds apart: `unsupported` for a reason listed with the kernel,
  // `unmodeled` for a form that the engine has no entry for. The selectors 2 and -1 lie just
  // outside each end of [0, 1]. The column-major case uses the valid selector 0, so only the
  // layout is refused.
  const Case cases[] = {
      {"a selector beyond the pair", [](const R& r) { return IntSparse(r, I32(2)); },
       "unsupported: vura.ptx.mma_sp_int_pair.selector must be in [0, 1], got 2"},
      {"a negative selector", [](const R& r) { return IntSparse(r, I32(-1)); },
       "unsupported: vura.ptx.mma_sp_int_pair.selector must be in [0, 1], got -1"},
      {"a sparse column-major A", [](const R& r) { return IntSparse(r, I32(0), "col"); },
       "unsupported: vura.ptx.mma_sp_int_pair sparse engine requires m16n8 row.col"},
      {"register counts of another form",
       [](const R& r) {
         // The lanes number 2, 4, 2 and 2 where m16n8k8 takes 2, 2, 1 and 2, so the middle two
         // groups are twice too long.
         return Call("vura.ptx.mma_f16acc", {r.R("uint32", 2), r.R("uint32", 4, 2), r.R("uint32", 2, 6), r.R("uint32", 2)},
                     Strings({"sync", "aligned", "m16n8k8", "row", "col", "f16", "f16", "f16", "f16"}));
       },
       "unsupported: vura.ptx.mma_f16acc register counts (2, 4, 2, 2) do not match engine ABI (2, 2, 1, 2)"},
      {"a form the engine does not model",
       [](const R& r) {
         // The registers are those of the case above; only the shape and the layout differ. The
         // answer is about the form and says nothing of register counts.
         return Call("vura.ptx.mma_f16acc", {r.R("uint32", 2), r.R("uint32", 4, 2), r.R("uint32", 2, 6), r.R("uint32", 2)},
                     Strings({"sync", "aligned", "m16n8k16", "col", "col", "f16", "f16", "f16", "f16"}));
       },
       "unmodeled: call:vura.ptx.mma_f16acc vura.ptx.mma_f16acc has no engine ABI for m16n8k16 col.col "
       "float16/float16/float16/float16"},
      {"a legacy fp8 mma",
       [](const R& r) { return LegacyMma(r, "m16n8k16", {"e4m3", "e5m2", "fp32"}, {"uint32", "uint32", "float32"}); },
       "unsupported: vura.ptx_legacy.mma has no engine ABI for m16n8k16 row.col "
       "float32/float8_e4m3fn/float8_e5m2/float32"},
      {"a fill of no slots", [](const R& r) { return Fill(r, "float32", 0); },
       "unsupported: vura.mma_fill.local_size must be positive"},
      {"a store of half the fragment", [](const R& r) { return Store(r, 16, 8); },
       "unsupported: vura.mma_store supports only m=16, n=16"},
      {"a raw generic destination",
       [](const R& r) { return Call("vura.mma_fill", {}, {I32(2), r.V("uint64"), I32(0)}, "int32"); },
       "unsupported: vura.mma_fill requires a handle destination and integer offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registers r;
    // The kernel holds this one call, so the whole answer can be compared with a single expected
    // text.
    EXPECT_EQ(e2e::Analyzed(r.Kernel({c.call(r)})), c.expected);
  }
}

}  // namespace matrix_exports_test
