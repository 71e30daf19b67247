// lop3, the unary math instructions, createpolicy and the conversions
// through the compile and analyze exports, loaded with dlopen and called
// as a TVM host does: the worked lines of the writers in compiled modules
// that parse, and the refusals as the analyze export reports them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "module_values.h"
#include "ptx_exports.h"
#include "talvex_testhost/build.h"

namespace ptx_math_exports_test {

using e2e::Analyzed;
using e2e::Family;
using e2e::Ptx;
using e2e::Registers;
using e2e::S;
using ffi_host::Any;
using R = Registers;

// Builds an int32 immediate as an IR node. A value such as 300 fits int32, so its refusal comes
// from the lop3 range check and not from the constant.
Any I32(int64_t value) { return testhost::build::IntImm("int32", value); }

// The number that ends a generated name comes from one counter that runs through the kernel:
// lop3_source_1_0 is source 1 with number 0, and the next name is lop3_raw_1. A writer that
// creates one more name, or a call put in front of others, therefore shifts the numbers after it.
// Fragments that stop at an underscore leave the number open.
TEST(PtxMathExports, EachFamilyCompilesItsCallsInOrder) {
  e2e::ExpectFamilies({
      {"lop3",
       [](const R& r) {
         // Source 1 is the one int32 operand, so it alone is converted under a new name, while
         // sources 0 and 2 pass on their broadcasts. Raw result, bits and the cast back to int32
         // take numbers 1 to 3. The sink form still returns a pair (5 and 6), but the predicate is
         // the half read out, since the call names no data destination.
         return std::vector<Any>{
             Ptx("vura.ptx.lop3", {r.R("int32"), r.V("uint32"), r.V("int32"), r.V("uint32"), I32(150), S("b32")}),
             Ptx("vura.ptx.lop3_bool_sink",
                 {r.R("bool"), r.V("uint32"), r.V("uint32"), r.V("uint32"), I32(3), r.V("bool"), S("b32"), S("or")}),
         };
       },
       {"let lop3_source_1_0 = WarpValue::from_fn_copy(|lane| ",
        "let lop3_raw_1 = v2::reg::lop3::<v2::reg::variant::Lop3<150>>(v2_context(ctx), v2::SiteId::new(",
        "(v2_register((broadcast_0).clone()), v2_register((lop3_source_1_0).clone()), "
        "v2_register((broadcast_2).clone())))?;",
        "let lop3_bits_2 = v2_register_out(lop3_raw_1);", "let lop3_result_3 = WarpValue::from_fn_copy(|lane| lop3_bits_2[lane] as i32);",
        "lop3_result_3",
        "let lop3_raw_4 = v2::reg::lop3::<v2::reg::variant::Lop3Bool<3, v2::reg::variant::BoolOr>>(",
        "let (lop3_bits_raw_5, lop3_predicate_raw_6) = lop3_raw_4;",
        "let lop3_predicate_7 = v2_register_out(lop3_predicate_raw_6);",
        "let lop3_predicate_u32_8 = WarpValue::from_fn_copy(|lane| u32::from(lop3_predicate_7[lane]));"}},
      {"unary",
       [](const R& r) {
         // The plain square root uses 0 and 1. The _pred form draws its mask (2) before the call
         // and afterwards the inactive lanes (5) and a zero of the destination's type (6), as it
         // does not ask for old values to be kept. Its empty ftz slot becomes PreserveSubnormal.
         return std::vector<Any>{
             Ptx("vura.ptx.sqrt", {r.R("float32"), r.V("float32"), S("approx"), S(""), S("f32")}),
             Ptx("vura.ptx.sqrt_pred", {r.R("float64"), r.V("float64"), r.V("bool"), S("rn"), S(""), S("f64")}),
             Ptx("vura.ptx.neg_half", {r.R("uint32"), r.V("uint32"), S("f16x2"), S("ftz")}),
         };
       },
       {"let decoded_sqrt_raw_0 = v2::reg::sqrt::<v2::reg::variant::F32>(v2_context(ctx), v2::SiteId::new(",
        "v2_register((broadcast_0).clone()))?;", "let decoded_sqrt_1 = v2_register_out(decoded_sqrt_raw_0);",
        "decoded_sqrt_1", "let raw_unary_mask_2 = ",
        "let decoded_sqrt_raw_3 = v2::reg::sqrt::<v2::reg::variant::Sqrt<v2::reg::variant::F64, v2::reg::variant::Rn, "
        "v2::reg::variant::PreserveSubnormal>>(",
        "let decoded_sqrt_4 = v2_register_out(decoded_sqrt_raw_3);", "let instruction_inactive_5 = ",
        "let instruction_undefined_zero_6 = WarpValue::splat(0.0_f64);",
        "let decoded_neg_raw_7 = v2::reg::neg::<v2::reg::variant::F16x2Ftz>("}},
      {"cache policies",
       [](const R& r) {
         // The fractional call passes no fraction, and the writer fills in 1.0, seen as the splat
         // of 1.0_f32. Index 1 gives the second policy a destination of its own.
         return std::vector<Any>{
             Ptx("vura.ptx.createpolicy_fractional", {r.R("uint64")}),
             Ptx("vura.ptx.createpolicy_range", {r.R("uint64", 1), r.V("uint64"), r.V("uint32"), r.V("uint32")}),
         };
       },
       {"let cache_policy_result_0 = v2::reg::createpolicy::<v2::reg::variant::PolicyFraction>(v2_context(ctx), "
        "v2::SiteId::new(",
        "v2::R::splat(1.0_f32))?;", "v2_register_out(cache_policy_result_0)",
        "v2::reg::createpolicy::<v2::reg::variant::PolicyRange>(v2_context(ctx), v2::SiteId::new(",
        "(v2_address::<v2::Global>((", "v2_register_out(cache_policy_result_"}},
      {"conversions",
       [](const R& r) {
         // The call names the destination type before the source type, the variant the other way
         // round: f16, f32 becomes Cvt<F32, F16, ...>. Empty modifiers turn into named defaults
         // such as NoRelu. In the last call an s32 result goes into an int64 register, which is
         // why the fragment "as i64" has to follow.
         return std::vector<Any>{
             Ptx("vura.ptx.cvt", {r.R("float16"), r.V("float32"), S("f16"), S("f32"), S("rn"), S(""), S("")}),
             Ptx("vura.ptx.cvt_pack_c", {r.R("uint32"), r.V("int32"), r.V("int32"), r.V("uint32"), S("sat"), S("s32"),
                                         S("s8"), S("b32")}),
             Ptx("vura.ptx.cvt_pred_keep", {r.R("int64"), r.V("float64"), r.V("bool"), S("s32"), S("f64"), S("rni"), S(""),
                                            S("")}),
         };
       },
       {"let decoded_cvt_raw_0 = v2::reg::cvt::<v2::reg::variant::Cvt<v2::reg::variant::F32, v2::reg::variant::F16, "
        "v2::reg::variant::PackedMode<v2::reg::variant::Rn, v2::reg::variant::NoSatFinite, "
        "v2::reg::variant::NoRelu>>>(v2_context(ctx), v2::SiteId::new(",
        "v2_register((broadcast_0).clone()))?;", "let decoded_cvt_1 = v2_register_out(decoded_cvt_raw_0);",
        "decoded_cvt_1",
        "let cvt_pack_raw_2 = v2::reg::cvt_pack::<v2::reg::variant::CvtPack<8, true>>(v2_context(ctx), v2::SiteId::new(",
        "(v2_register((broadcast_", "let cvt_pack_3 = v2_register_out(cvt_pack_raw_2);", "cvt_pack_3",
        "let cvt_mask_4 = ",
        "v2::reg::cvt::<v2::reg::variant::Cvt<v2::reg::variant::F64, v2::reg::variant::I32, "
        "v2::reg::variant::CvtMode<v2::reg::variant::Rni, v2::reg::variant::PreserveSubnormal>>>(",
        "as i64"}},
      {"warp collectives",
       [](const R& r) {
         // The shuffle works on u32 bits, so the float32 source is converted on the way in (2) and
         // the result on the way out (7). The lanes it reads from are worked out first, as masks 0
         // and 1. The extra bool destination selects DataAndPredicate.
         return std::vector<Any>{
             Ptx("vura.ptx.shfl_sync_p", {r.R("float32"), r.R("bool"), r.V("float32"), r.V("uint32"), r.V("uint32"),
                                          r.V("uint32"), S("b32"), S("up")}),
             Ptx("vura.ptx.elect_sync_pred_keep", {r.R("uint32"), r.R("bool", 1), r.V("uint32"), r.V("bool")}),
         };
       },
       {"let ptx_shfl_source_lane_mask_0 = v2::warp::shfl_source_mask_up(v2_context(ctx), ",
        "let ptx_shfl_source_access_mask_1 = WarpMask::from_bits(ptx_shfl_source_lane_mask_0.bits());",
        "let ptx_shfl_source_bits_2 = ",
        "let ptx_shfl_raw_3 = v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::U32, "
        "v2::warp::variant::Up, v2::warp::variant::DataAndPredicate>>(warp, v2_context(ctx), v2::SiteId::new(",
        "let (ptx_shfl_bits_raw_4, ptx_shfl_predicate_raw_5) = ptx_shfl_raw_3;",
        "let ptx_shfl_bits_6 = v2_register_out(ptx_shfl_bits_raw_4);", "let ptx_shfl_result_7 = ",
        "let ptx_shfl_predicate_8 = v2_register_out(ptx_shfl_predicate_raw_5);",
        "let ptx_warp_predicate_u32_9 = ", "let ptx_warp_mask_10 = ",
        "let ptx_elect_raw_11 = v2::warp::elect_sync(warp, v2_context(ctx), v2::SiteId::new(",
        "let (ptx_elect_lane_raw_12, ptx_elect_predicate_raw_13) = ptx_elect_raw_11;",
        "let ptx_elect_lane_14 = v2_register_out(ptx_elect_lane_raw_12);",
        "let ptx_elect_predicate_15 = v2_register_out(ptx_elect_predicate_raw_13);", "let instruction_inactive_"}},
      {"sparse decompression",
       [](const R& r) {
         // The registers stand in the order data[0], data[1], metadata, cdata[0]. The float32 and
         // uint32 registers share index 1 without an overlap refusal, so registers of different
         // dtypes count as separate. The modifiers b16, b2, sp::2:4 and x1 become the variant's
         // numbers 16, 2, 2, 4, 1.
         return std::vector<Any>{Ptx("vura.ptx.spdecompress", {r.R("float32", 0), r.R("float32", 1), r.R("int32", 0),
                                                                r.R("uint32", 1), S("b16"), S("b2"), S("sp::2:4"),
                                                                S("x1")})};
       },
       {"let spdecompress_metadata_0_", "v2::reg::spdecompress::<v2::reg::variant::SpDecompress<16, 2, 2, 4, 1>>(",
        "(vec![v2_register((spdecompress_metadata_0_", "vec![v2_register((",
        ": Vec<_> = spdecompress_raw_", ".into_iter().map(v2_register_out).collect();",
        "let spdecompress_result_1_"}},
      {"arithmetic",
       [](const R& r) {
         // In the mixed mul each uint64 register carries an f32x2 pair (2 x 32 bits) and the
         // uint32 destination a bf16x2 pair (2 x 16 bits), so narrowing is part of the variant.
         return std::vector<Any>{
             Ptx("vura.ptx.fma", {r.R("float32"), r.V("float32"), r.V("float32"), r.V("float32"), S("f32"), S(""), S("rz"),
                                  S(""), S("sat")}),
             Ptx("vura.ptx.mul_mixed_vec_down_bf16", {r.R("uint32"), r.V("uint64"), r.V("uint64"), S("rz"), S("bf16x2"),
                                                      S("f32x2"), S("f32x2")}),
         };
       },
       {"let decoded_fma_raw_0 = v2::reg::fma::<v2::reg::variant::F32Arithmetic<v2::reg::variant::Rz, "
        "v2::reg::variant::PreserveSubnormal, v2::reg::variant::Sat>>(v2_context(ctx), v2::SiteId::new(",
        "let decoded_fma_1 = v2_register_out(decoded_fma_raw_0);",
        "let decoded_mul_raw_2 = v2::reg::mul::<v2::reg::variant::MixedF32x2Down<v2::reg::variant::Bf16x2>>("}},
      {"address spaces",
       [](const R& r) {
         // Some address errors show up when the module runs, so the fragments include error
         // returns. An empty space means a generic address, which has to be decoded before its
         // rank can be read or replaced. The mapa rank message is listed twice because the u32 and
         // the u64 call each emit it.
         return std::vector<Any>{
             Ptx("vura.ptx.cvta_generic_pred_keep", {r.R("uint64"), r.V("uint32"), r.V("bool"), S("shared::cta")}),
             Ptx("vura.ptx.getctarank", {r.R("uint32"), r.V("uint64"), S("shared::cluster")}),
             Ptx("vura.ptx.getctarank_generic", {r.R("uint32", 1), r.V("uint64"), S("")}),
             Ptx("vura.ptx.mapa_u32", {r.R("uint32", 2), r.V("uint32"), r.V("int32"), S("shared::cluster"), S("u32")}),
             Ptx("vura.ptx.mapa_u64_raw", {r.R("uint64", 1), r.V("uint64"), r.V("int32"), S(""), S("u64")}),
         };
       },
       {"let ptx_address_mask_0 = ",
        "let cvta_address_1 = v2_register_out(v2::addr::cvta::<v2::addr::variant::Convert<v2::SharedCta, true>>(warp, "
        "v2_context(ctx), v2::SiteId::new(",
        "}",
        "return Err(EngineError::message(\"getctarank shared address exceeds 32 bits\")); }",
        "shared_address_cta_rank(getctarank_shared_address_",
        "return Err(EngineError::message(\"getctarank requires a generic shared address\")); }",
        "decode_generic_shared_address(",
        "return Err(EngineError::message(\"mapa CTA rank is outside the active cluster\")); }",
        "replace_shared_address_cta_rank(",
        "return Err(EngineError::message(\"mapa CTA rank is outside the active cluster\")); }",
        "return Err(EngineError::message(\"mapa.u64 requires a generic shared address\")); }",
        ".unwrap_or(0_u64));"}},
  });
}

// Analyzed gives one string per kernel, and its prefix is the kind: unsupported, unmodeled with
// call: and the operator, raised with the exception type, or ok. An operator can appear twice,
// once from the call: prefix and once from the reason itself. The ok cases leave out an argument
// slot that the operator can do without.
TEST(PtxMathExports, RefusalsByKind) {
  struct Case {
    std::string name;
    // A builder and not a finished call, because the registers it refers to are created later, in
    // the loop.
    std::function<Any(const R&)> call;
    std::string expected;
  };
  const Case cases[] = {
      {"lop3 of b64",
       [](const R& r) { return Ptx("vura.ptx.lop3", {r.R("uint32"), r.V("uint32"), r.V("uint32"), r.V("uint32"), I32(1), S("b64")}); },
       "unsupported: vura.ptx.lop3 requires the b32 instruction type"},
      {"lop3 table out of range",
       [](const R& r) { return Ptx("vura.ptx.lop3", {r.R("uint32"), r.V("uint32"), r.V("uint32"), r.V("uint32"), I32(300), S("b32")}); },
       "unsupported: vura.ptx.lop3.immLut must be in [0, 255], got 300"},
      {"lop3 combiner xor",
       [](const R& r) {
         // Same operands as the sink call that compiles above; the combiner is the one difference.
         return Ptx("vura.ptx.lop3_bool_sink", {r.R("bool"), r.V("uint32"), r.V("uint32"), r.V("uint32"), I32(3), r.V("bool"), S("b32"), S("xor")});
       },
       "unsupported: vura.ptx.lop3_bool_sink requires an and/or predicate combiner, got \"xor\""},
      {"neg.ftz.f64",
       [](const R& r) { return Ptx("vura.ptx.neg", {r.R("float64"), r.V("float64"), S("f64"), S("ftz")}); },
       "unmodeled: call:vura.ptx.neg vura.ptx.neg neg.ftz.f64 has no exact TalVex engine variant"},
      {"sqrt.rz.ftz.f64",
       [](const R& r) { return Ptx("vura.ptx.sqrt", {r.R("float64"), r.V("float64"), S("rz"), S("ftz"), S("f64")}); },
       "unmodeled: call:vura.ptx.sqrt vura.ptx.sqrt sqrt.rnd.ftz.f64 is not a legal PTX form"},
      {"unary dtype mismatch",
       [](const R& r) { return Ptx("vura.ptx.rcp", {r.R("float32"), r.V("float64"), S("approx"), S(""), S("f32")}); },
       "unsupported: vura.ptx.rcp expects float32 -> float32, got float64 -> float32"},
      {"unary without a mode slot",
       [](const R& r) { return Ptx("vura.ptx.neg_without_ftz", {r.R("float32"), r.V("float32"), S("f32")}); }, "ok"},
      {"createpolicy into uint32",
       [](const R& r) { return Ptx("vura.ptx.createpolicy_cvt", {r.R("uint32"), r.V("uint64")}); },
       "unsupported: vura.ptx.createpolicy_cvt requires a uint64 destination lvalue"},
      {"createpolicy of an unknown kind",
       [](const R& r) { return Ptx("vura.ptx.createpolicy_fraction", {r.R("uint64"), r.V("float32"), S("fraction")}); },
       "raised: ValueError: \"fraction\""},
      {"createpolicy range of float sizes",
       [](const R& r) { return Ptx("vura.ptx.createpolicy_range", {r.R("uint64"), r.V("uint64"), r.V("float32"), r.V("uint32")}); },
       "unsupported: vura.ptx.createpolicy_range.primary_size must be uint32"},
      {"cvt of an unreviewed packed pair",
       [](const R& r) { return Ptx("vura.ptx.cvt", {r.R("uint16"), r.V("float32"), S("e4m3x2"), S("f16"), S("rn"), S(""), S("")}); },
       "unmodeled: call:vura.ptx.cvt TalVex has not reviewed modified packed PTX cvt e4m3x2.f16"},
      {"packed cvt without rounding",
       [](const R& r) {
         // This form has no rounding slot at all. Two float32 sources fill the uint16 destination
         // with two 8-bit values, which is accepted, unlike the one-source cvt to e4m3x2 above.
         return Ptx("vura.ptx.cvt_f8x2_f32", {r.R("uint16"), r.V("float32"), r.V("float32"), S("e4m3x2"), S("")});
       },
       "ok"},
      {"cvt.pack of u8 without c",
       [](const R& r) { return Ptx("vura.ptx.cvt_pack_sat", {r.R("uint32"), r.V("int32"), r.V("int32"), S("sat"), S("s32"), S("u8")}); },
       "unsupported: vura.ptx.cvt_pack.u8 operand shape disagrees with the PTX syntax line"},
      {"shuffle of an unknown mode",
       [](const R& r) {
         return Ptx("vura.ptx.shfl_sync", {r.R("uint32"), r.V("uint32"), r.V("uint32"), r.V("uint32"), r.V("uint32"), S("b32"), S("xor")});
       },
       "unsupported: vura.ptx.shfl_sync has unsupported mode \"xor\""},
      {"vote of a ballot",
       [](const R& r) { return Ptx("vura.ptx.vote_sync", {r.R("bool"), r.V("bool"), r.V("uint32"), S("ballot"), S("pred")}); },
       "unsupported: vura.ptx.vote_sync requires all/any/uni.pred"},
      {"sparse registers overlapping",
       [](const R& r) {
         // All four registers are uint32, so the index decides: data[0] and cdata[0] are both
         // register 0.
         return Ptx("vura.ptx.spdecompress", {r.R("uint32", 0), r.R("uint32", 1), r.R("uint32", 2), r.R("uint32", 0),
                                              S("b16"), S("b2"), S("sp::2:4"), S("x1")});
       },
       "unsupported: vura.ptx.spdecompress has undefined register overlap between data[0] and cdata[0]"},
      {"sparse shape that is no count",
       [](const R& r) {
         // The registers are distinct here, so the overlap refusal cannot hide the bad modifier.
         // Without its b the text is -8, which is not accepted as a count, and the error quotes
         // the modifier whole.
         return Ptx("vura.ptx.spdecompress", {r.R("uint32", 0), r.R("uint32", 1), r.R("uint32", 2), r.R("uint32", 3),
                                              S("b-8"), S("b2"), S("sp::2:4"), S("x1")});
       },
       "raised: ValueError: spdecompress elemsize modifier \"b-8\""},
      {"arithmetic with two sources for fma",
       [](const R& r) {
         // The message names vura.ptx.fma, the base operator, and not the longer name that was
         // called.
         return Ptx("vura.ptx.fma_two_sources", {r.R("float32"), r.V("float32"), r.V("float32"), S("f32"), S(""), S(""), S(""), S("")});
       },
       "unsupported: vura.ptx.fma schema has 2 sources, expected 3"},
      {"division without a mode",
       [](const R& r) { return Ptx("vura.ptx.div_f", {r.R("float32"), r.V("float32"), r.V("float32"), S("f32"), S(""), S("")}); },
       "unmodeled: call:vura.ptx.div_f vura.ptx.div_f div..f32 has no deterministic TalVex representative"},
      {"cvta to local",
       [](const R& r) { return Ptx("vura.ptx.cvta_generic", {r.R("uint64"), r.V("uint32"), S("local")}); },
       "unsupported: vura.ptx.cvta_generic does not model local address space"},
      {"mapa_u32 outside the cluster space",
       [](const R& r) { return Ptx("vura.ptx.mapa_u32", {r.R("uint32"), r.V("uint32"), r.V("int32"), S(""), S("u32")}); },
       "unsupported: vura.ptx.mapa_u32 requires space in ['shared::cluster'] and type u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same r supplies the operands and the kernel around them, and a fresh one per case keeps
    // the registers of one case out of the next. A mismatch does not stop the remaining cases.
    Registers r;
    EXPECT_EQ(Analyzed(r.Kernel({c.call(r)})), c.expected);
  }
}

// The register overlap proof of the sparse conversions, as the compile
// export reports its refusals: a view aliasing another register's element,
// and Bind definitions that never settle.
TEST(PtxMathExports, SparseRegistersThatCannotBeProvenApart) {
  namespace build = testhost::build;
  Any r = build::BufferVar("r", "uint32", {I32(8)}, "global");
  // Not passed to the kernel as a parameter; the DeclBuffer below is what defines it.
  Any q = build::BufferVar("q", "uint32", {I32(8)}, "global");
  Any x = build::Var("x", "int32"), y = build::Var("y", "int32");
  auto element = [](const Any& buffer, Any index) { return build::TensorLoad(buffer, {std::move(index)}); };
  // Data and metadata are fixed as r[0], r[1] and r[2], so a refusal depends on cdata alone.
  auto decompress = [&](Any cdata) {
    return build::Evaluate(Ptx("vura.ptx.spdecompress", {element(r, I32(0)), element(r, I32(1)), element(r, I32(2)),
                                                         std::move(cdata), S("b16"), S("b2"), S("sp::2:4"), S("x1")}));
  };
  Any alias = build::Node("vura.DeclBuffer",
                          {{"buffer", q}, {"data", build::Call("vura.buffer_data", {r}, build::PrimType("handle"))}});
  // q is declared over the data of r, so q[1] is the same element as r[1], which is data[1].
  // Comparing buffer variables would miss this. The declaration comes before the use in the
  // sequence.
  EXPECT_EQ(e2e::CompileFailure(e2e::Kernel({r}, build::Seq({alias, decompress(element(q, I32(1)))}))),
            "PTX sparse conversion has undefined register overlap between data[1] and cdata[0] through aliased buffer "
            "views");
  // To compare r[x] with r[0] and r[1] the proof must resolve x, but x is y + 1 and y is x + 1.
  // Substituting gives x + 2, then x + 4, and never a constant, so the cycle has to be detected
  // and reported.
  Any cycle = build::Seq({build::Bind(x, build::Binary("prim.Add", y, I32(1))),
                          build::Bind(y, build::Binary("prim.Add", x, I32(1))), decompress(element(r, x))});
  // y is a parameter, so both Binds lower; only their definitions cycle.
  EXPECT_EQ(e2e::CompileFailure(e2e::Kernel({r, y}, cycle)),
            "compile-time expression proof encountered cyclic Bind definitions");
}

}  // namespace ptx_math_exports_test
