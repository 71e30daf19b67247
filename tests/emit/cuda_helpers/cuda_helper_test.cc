// Reviewed CUDA helpers inside the library: the canonical form bodies are
// compared in, the reviewed sources that vary with name or ordinal, the
// parsed record of a recognised call, and the lines each lowering writes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/cuda_helpers/cuda_helper.h"
#include "host_values.h"

namespace cuda_helper_test {

using emit_test::Any;
using emit_test::Emitter;
using emit_test::KernelPlan;
using frontend::emit::cuda_helper::KnownCudaFuncKind;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::OpCall;
namespace ch = frontend::emit::cuda_helper;

Any S(std::string_view text) { return tvm_test::StringImm(text); }
// Builds the address_of call node by hand, so that its type is a pointer with the given element
// type and scope, while its single argument stays the load whose address is meant.
Any AddressOf(Any load, std::string_view dtype, std::string_view scope) {
  return tvm_test::Node("ir.Call", {{"ty", tvm_test::PointerType(dtype, scope)},
                                    {"op", tvm_test::CallGlobal("ir.GetOp", {Any("vura.address_of")})},
                                    {"args", Any(tvm_ffi::Array::from({std::move(load)}))},
                                    {"type_list", tvm_test::Array({})}});
}
// Makes a helper call in the order the parser expects: the helper's name, the operands, then the
// source text. An empty name stands for the kind's own value.
Any Helper(KnownCudaFuncKind kind, std::vector<Any> operands, std::string_view result = "void",
           std::string_view name = "") {
  const std::string helper(name.empty() ? ch::kind_value(kind) : name);
  std::string body;
  // These two kinds take their source as it is written, with its white space, so lowering them
  // also goes through the step that brings a body into canonical form.
  if (kind == KnownCudaFuncKind::kMqaFp4WreluReduce64 || kind == KnownCudaFuncKind::kMqaFp8WreluReduce64) {
    body = ch::mqa_wrelu_reduce_64_source(helper);
  } else {
    body = ch::canonical_reviewed_source(kind, helper, std::nullopt);  // whitespace-free, still accepted
  }
  // The name goes in front and the body at the end, so the operands passed in keep their order
  // between the two.
  operands.insert(operands.begin(), S(helper));
  operands.push_back(S(body));
  return OpCall("vura.cuda.func_call", std::move(operands), result);
}

TEST(CudaHelperSources, CanonicalFormDropsEveryWhiteSpaceCharacterAndNothingElse) {
  struct Case {
    std::string name, text, canonical;
  };
  // The literals are cut after some hex escapes because a hex escape in C++ takes in as many hex
  // digits as follow: "\xA0b" would be read as one escape. Spaces inside a string literal are
  // dropped too, whereas U+200B stays, since Unicode does not class it as white space.
  const Case cases[] = {
      {"ASCII spaces, tabs and line breaks", " a\tb\r\nc\v\fd ", "abcd"},
      {"inside a string literal", "asm(\"mov.u32 %0, %1;\")", "asm(\"mov.u32%0,%1;\")"},
      {"no-break and next-line", "a\xC2\xA0" "b\xC2\x85" "c", "abc"},
      {"ogham, en quad to hair space", "a\xE1\x9A\x80" "b\xE2\x80\x80" "c\xE2\x80\x8A" "d", "abcd"},
      {"line and paragraph separators, narrow and ideographic spaces",
       "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAF" "d\xE2\x81\x9F" "e\xE3\x80\x80" "f", "abcdef"},
      {"zero-width space and other letters stay", "a\xE2\x80\x8B" "b\xC3\xA9", "a\xE2\x80\x8B" "b\xC3\xA9"},
      {"an escape stays two characters", "\"x;\\n\"", "\"x;\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ch::canonical_source(c.text), c.canonical);
  }
}

TEST(CudaHelperSources, ReviewedSourcesFollowTheirOrdinalOrName) {
  // The text is made canonical first, so the searched pieces contain no spaces: "unsigned int
  // value" becomes "unsignedintvalue". The ordinal 3 must appear both in the function's name and
  // as the index in the instruction.
  const std::string dim3 = ch::canonical_source(ch::gdn_tensor_map_replace_global_dim_source(3));
  EXPECT_NE(dim3.find("gdn_tensormap_replace_global_dim_3(void*desc,unsignedintvalue)"), std::string::npos) << dim3;
  EXPECT_NE(dim3.find("global_dim.global.b1024.b32[%0],3,%1;"), std::string::npos) << dim3;
  // A stride is written as a 64-bit field, b64, where the dimension above uses b32.
  const std::string stride0 = ch::canonical_source(ch::gdn_tensor_map_replace_global_stride_source(0));
  EXPECT_NE(stride0.find("global_stride.global.b1024.b64[%0],0,%1;\"::\"l\"(desc),\"l\"(value)"), std::string::npos)
      << stride0;
  // This source is searched without being made canonical, hence the spaces in the expected
  // signature.
  const std::string fp4 = ch::mqa_wrelu_reduce_64_source("tvm_builtin_mqa_fp4_wrelu_reduce_64");
  EXPECT_NE(fp4.find("float tvm_builtin_mqa_fp4_wrelu_reduce_64(const float* __restrict__ accum"), std::string::npos);
  // Kind 4 under the morvanta name is the morvanta text; the other names
  // share the gdn text. Each form is computed once.
  const std::string& gdn = ch::canonical_reviewed_source(KnownCudaFuncKind::kTensorMapAcquire, "tensor_map_acquire", {});
  // Comparing addresses, not text, shows that both names lead to the same stored string. It relies
  // on the function returning a reference that stays valid across calls.
  EXPECT_EQ(&gdn, &ch::canonical_reviewed_source(KnownCudaFuncKind::kTensorMapAcquire, "gdn_tensormap_acquire", {}));
  EXPECT_NE(gdn, ch::canonical_reviewed_source(KnownCudaFuncKind::kTensorMapAcquire, "morvanta_tensormap_acquire", {}));
  // The cast from a running number needs the kinds to be numbered from 0 without gaps. For each
  // kind the spelling must lead back to the same kind, and a reviewed source must exist.
  for (size_t kind = 0; kind < ch::kKnownCudaFuncKinds; ++kind) {
    const auto k = static_cast<KnownCudaFuncKind>(kind);
    SCOPED_TRACE(std::string(ch::kind_value(k)));
    EXPECT_EQ(ch::kind_from_value(ch::kind_value(k)), k);
    // An ordinal is passed for every kind, so that the kinds whose source depends on one have it
    // too.
    EXPECT_FALSE(ch::canonical_reviewed_source(k, ch::kind_value(k), size_t{1}).empty());
  }
  // Spellings are matched with regard to case, so one capital letter is enough to find no kind.
  EXPECT_EQ(ch::kind_from_value("Shl_u32_clamp"), std::nullopt);
}

TEST(CudaHelperRecognition, RecordsAndHostErrors) {
  Any desc = tvm_test::Var("desc", "handle"), u = tvm_test::Var("u", "uint32");
  // The variable is replaced by one whose type is a pointer to global uint64.
  desc = tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("uint64", "global")}, {"name", Any("desc")}});
  // The source is given with its white space, so the call is recognised only if the parser
  // compares canonical forms.
  Any dim2 = OpCall("vura.cuda.func_call",
                    {S("gdn_tensormap_replace_global_dim_2"), desc, u,
                     S(ch::gdn_tensor_map_replace_global_dim_source(2))});
  auto parsed = ch::parse_known_cuda_func_call(frontend_test::Obj(dim2));
  ASSERT_TRUE(parsed.ok()) << FailureText(parsed);
  EXPECT_EQ(parsed.value().kind, KnownCudaFuncKind::kTensorMapReplaceGlobalDim);
  // The index 2 is the number at the end of the helper's name.
  EXPECT_EQ(parsed.value().replacement_index, 2u);
  // The name and the source are stripped, which leaves desc and u. The second check is on
  // identity: the record holds the very node of the call, not a copy.
  ASSERT_EQ(parsed.value().arguments.size(), 2u);
  EXPECT_TRUE(parsed.value().arguments[1].same_as(frontend_test::Obj(u)));

  struct Case {
    std::string name;
    Any expr;
    std::string failure;
  };
  // The message is the same for the three cases, but the class of failure differs: a foreign
  // operation or a plain variable is a host error, while the flat spelling of the helper call is
  // reported as unsupported.
  const Case cases[] = {
      {"another operation", OpCall("vura.cuda.float22half2", {}), "Host ValueError: CUDA-helper lowerer received a non-helper call"},
      {"no call", u, "Host ValueError: CUDA-helper lowerer received a non-helper call"},
      {"the flat spelling", OpCall("vura.cuda_func_call", {S("gdn_tensormap_release")}),
       "Unsupported: CUDA-helper lowerer received a non-helper call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureText(ch::parse_known_cuda_func_call(frontend_test::Obj(c.expr))), c.failure);
  }
  // The limit is inclusive, so with limit 4 the suffix 4 is accepted and 5 is not. A missing
  // suffix or one that is not a number gives no index.
  EXPECT_EQ(ch::parse_indexed("p_4", "p_", 4), 4u);
  EXPECT_EQ(ch::parse_indexed("p_5", "p_", 4), std::nullopt);
  EXPECT_EQ(ch::parse_indexed("p_", "p_", 4), std::nullopt);
  EXPECT_EQ(ch::parse_indexed("p_x", "p_", 4), std::nullopt);
}

// Kernels of a 32-thread launch over the inputs `p` (uint64 pointer,
// global), `sm` (uint32 pointer, shared.dyn), `a`, `b` (uint64), `u`
// (uint32), `h` (uint32 varying: threadIdx.x) and the local buffers ACC,
// WTS (float32[64]) and D (uint64[1]); the body is one helper call.
class CudaHelperLines : public emit_test::EmitterTest {
 protected:
  // Holds what a test compares: "ok" or the failure text, the written lines, and the result as
  // "code: type".
  struct Out {
    std::string status;
    std::vector<std::string> lines;  // indentation kept, sites as "SITE"
    std::string value;
  };
  // The variables and buffers are members so that the parameter list, the allocations and the
  // call's operands refer to the same nodes.
  Any p_ = tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("uint64", "global")}, {"name", Any("p")}});
  Any sm_ = tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("uint32", "shared.dyn")}, {"name", Any("sm")}});
  Any a_ = tvm_test::Var("a", "uint64"), b_ = tvm_test::Var("b", "uint64"), u_ = tvm_test::Var("u", "uint32");
  Any tid_ = frontend_test::ThreadVar("threadIdx.x");
  Any acc_ = frontend_test::Buffer("ACC", "float32", {I32(64)}, "local");
  Any wts_ = frontend_test::Buffer("WTS", "float32", {I32(64)}, "local");
  Any d_ = frontend_test::Buffer("D", "uint64", {I32(1)}, "local");
  Any sbuf_ = frontend_test::Buffer("SB", "uint32", {I32(64)}, "shared");

  Any Element(const Any& buffer, std::string_view dtype) {
    return AddressOf(frontend_test::Load(buffer, {I32(0)}), dtype, "local");
  }

  // Analyses a kernel around the call and then lowers the call alone, so the lines contain nothing
  // from the allocations.
  Out Lower(const Any& call, bool registry = true) {
    // The order of the allocations fixes the buffer numbers in the expected lines: ACC is 0, WTS 1
    // and D 2, hence buffers.buffers[2] for D.
    Any body = frontend_test::Seq({frontend_test::Alloc(acc_), frontend_test::Alloc(wts_), frontend_test::Alloc(d_),
                                   frontend_test::Alloc(sbuf_), tvm_test::Evaluate(call)});
    // The parameter order fixes the input names in the same way: p is pointer_0, and a, b and u
    // are scalar_0, scalar_1 and scalar_2.
    KernelPlan& plan = Plan(frontend_test::Func({p_, sm_, a_, b_, u_}, body));
    Emitter& e = Make(plan);
    // Clearing the flag after the emitter is built lets a test reach the failure for an undeclared
    // registry with an otherwise valid kernel.
    if (!registry) e.families.tma.registry_declared = false;
    // A site carries the call's op id, which shifts with the shape of the kernel. Replacing it by
    // SITE keeps the expected lines independent of that number.
    const std::string site = "v2::SiteId::new(" + std::to_string(OpId(plan, call)) + "_u64)";
    auto value = e.emit_call(Any(call).as<tvm::ir::Call>());
    Out out{FailureText(value), {}, ""};
    // A helper without a result still yields a value, the unit "(): ()". The field stays empty on
    // failure or when no value comes back.
    if (value.ok() && value.value()) out.value = value.value()->code + ": " + value.value()->rust_type;
    for (std::string_view line : e.written_lines()) {
      std::string text(line);
      // A line may hold the site more than once. Searching again from the start ends, because SITE
      // does not contain the text being replaced.
      for (size_t at = text.find(site); at != std::string::npos; at = text.find(site)) text.replace(at, site.size(), "SITE");
      // Cuts the four spaces of the function body's indentation, so that any deeper indentation
      // would stay visible.
      out.lines.push_back(text.substr(4));
    }
    return out;
  }
};

TEST_F(CudaHelperLines, ReductionLoopKeepsItsBodyAtTheForIndentation) {
  Out out = Lower(Helper(KnownCudaFuncKind::kMqaFp8WreluReduce64,
                         {Element(acc_, "float32"), Element(wts_, "float32")}, "float32"));
  ASSERT_EQ(out.status, "ok");
  ASSERT_FALSE(out.lines.empty());
  size_t loop = 0, close = 0, loads = 0;
  std::vector<std::string> loaded;
  for (size_t i = 0; i < out.lines.size(); ++i) {
    const std::string& line = out.lines[i];
    // Remembers the last loop header, and the next line the last closing brace. Both start at 0,
    // so the ASSERT_GT below also fails if neither is found.
    if (line.starts_with("for mqa_head_")) loop = i;
    if (line == "}") close = i;
    if (line.find("v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::F32, v2::Generic>>") != std::string::npos) {
      ++loads;
      // Takes the variable's name out of the load: after "let " it reads up to the next space, so
      // "let mqa_value_9 = ..." gives mqa_value_9.
      loaded.push_back(line.substr(4, line.find(' ', 4) - 4));
    }
    // With the base indentation already cut, a leading space would mean that the loop's body is
    // indented deeper than its header.
    EXPECT_FALSE(line.starts_with(" ")) << line;
  }
  ASSERT_GT(close, loop);
  // Four offsets, with one load from accum and one from the weights at each, make 8.
  EXPECT_EQ(loads, 8u);
  // Offsets k = 0..3, accum before weights at every k.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(loaded[2 * k].starts_with("mqa_value_")) << loaded[2 * k];
    EXPECT_TRUE(loaded[2 * k + 1].starts_with("mqa_weight_")) << loaded[2 * k + 1];
  }
  // The lines are joined with line breaks so that one search can span the loop header and the
  // first line of its body.
  const std::string text = [&] {
    std::string all;
    for (const std::string& line : out.lines) all += line + "\n";
    return all;
  }();
  // The head steps by 4 up to 60 and the offset k is added before scaling to bytes: head 60 with k
  // = 3 gives 63 * 4 = 252, the last float of 64.
  EXPECT_NE(text.find("for mqa_head_7 in (0_i64..64_i64).step_by(4_usize) {\nlet mqa_byte_offset_8 = "
                      "WarpValue::splat((mqa_head_7 + 0_i64) * 4_i64);"),
            std::string::npos)
      << text;
  // The addition flushes subnormals (Ftz), while the fused multiply-add below is expected without
  // it.
  EXPECT_NE(text.find("v2::reg::add::<v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn, v2::reg::variant::Ftz>>"),
            std::string::npos);
  EXPECT_NE(text.find("v2::reg::fma::<v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn>>(v2_context(ctx), SITE, "
                      "(v2_register(mqa_relu_pair_"),
            std::string::npos);
  EXPECT_NE(text.find("v2::reg::div::<v2::reg::variant::F32Rn>(v2_context(ctx), SITE, (v2_register(mqa_sum_"),
            std::string::npos);
  // The result's number 4 is lower than the loop's 7, so its name was drawn before the loop.
  EXPECT_EQ(out.value, "mqa_wrelu_reduce_4: f32");
}

TEST_F(CudaHelperLines, HelpersThatReachMemory) {
  struct Case {
    std::string name;
    Any call;
    std::vector<std::string> lines;
    std::string value;
  };
  // The broadcast shuffles from lane 0 with a full member mask and replaces only the low word: a
  // lane holding 0xAAAA_AAAA_0000_0005 becomes 0xAAAA_AAAA_0000_0007 if lane 0's low word is 7.
  // For relu2, a = 3 and b = 2 give (3 + 3) * 2 + 3 = 15, while a = -3 gives -3. There a is
  // broadcast twice, once for each operand it fills.
  const Case cases[] = {
      {"lane-zero descriptor broadcast",
       Helper(KnownCudaFuncKind::kSmemDescMakeLoUniform, {Element(d_, "uint64")}),
       {"let broadcast_0 = WarpValue::splat(0_i64);",
        "let smem_desc_uniform_pointer_1 = (PhysicalPtr::new((buffers.buffers[2]).clone(), (broadcast_0).clone(), "
        "8_usize)).clone();",
        "let smem_desc_uniform_loaded_2 = v2_register_out(v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::U64, "
        "v2::Generic>>(warp, v2_context(ctx), SITE, v2_address::<v2::Generic>((smem_desc_uniform_pointer_1).clone()))?);",
        "let smem_desc_uniform_low_3 = WarpValue::from_fn(|lane| smem_desc_uniform_loaded_2[lane] as u32);",
        "let smem_desc_uniform_member_mask_4 = WarpValue::splat(0xffff_ffff_u32);",
        "let smem_desc_uniform_selector_5 = WarpValue::splat(0_u32);",
        "let smem_desc_uniform_control_6 = WarpValue::splat(31_u32);",
        "let smem_desc_uniform_shuffled_raw_7 = v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::U32, "
        "v2::warp::variant::Index>>(warp, v2_context(ctx), SITE, (v2_register((smem_desc_uniform_member_mask_4).clone()), "
        "v2_register((smem_desc_uniform_low_3).clone()), v2_register((smem_desc_uniform_selector_5).clone()), "
        "v2_register((smem_desc_uniform_control_6).clone())))?;",
        "let smem_desc_uniform_shuffled_8 = v2_register_out(smem_desc_uniform_shuffled_raw_7);",
        "let smem_desc_uniform_result_9 = WarpValue::from_fn(|lane| (smem_desc_uniform_loaded_2[lane] & "
        "0xffff_ffff_0000_0000_u64) | smem_desc_uniform_shuffled_8[lane] as u64);",
        "v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U64, v2::Generic>>(warp, v2_context(ctx), SITE, "
        "(v2_address::<v2::Generic>((smem_desc_uniform_pointer_1).clone()), "
        "v2_register((smem_desc_uniform_result_9).clone())))?;"},
       "(): ()"},
      {"relu2 fma: (a + |a|) * b + a per half, stored through D",
       Helper(KnownCudaFuncKind::kRelu2FmaF32x2, {Element(d_, "uint64"), a_, b_, a_}),
       {"let broadcast_0 = WarpValue::splat(0_i64);", "let broadcast_1 = WarpValue::splat(buffers.scalar_0);",
        "let broadcast_2 = WarpValue::splat(buffers.scalar_1);", "let broadcast_3 = WarpValue::splat(buffers.scalar_0);",
        "let relu2_magnitudes_4 = WarpValue::from_fn(|lane| make_float2(float2_x(broadcast_1[lane]).abs(), "
        "float2_y(broadcast_1[lane]).abs()));",
        "let relu2_add_raw_5 = v2::reg::add::<v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn>>(v2_context(ctx), "
        "SITE, (v2_register((broadcast_1).clone()), v2_register((relu2_magnitudes_4).clone())))?;",
        "let relu2_add_6 = v2_register_out(relu2_add_raw_5);",
        "let relu2_fma_raw_7 = v2::reg::fma::<v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn>>(v2_context(ctx), "
        "SITE, (v2_register((relu2_add_6).clone()), v2_register((broadcast_2).clone()), "
        "v2_register((broadcast_3).clone())))?;",
        "let relu2_fma_8 = v2_register_out(relu2_fma_raw_7);",
        "v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U64, v2::Generic>>(warp, v2_context(ctx), SITE, "
        "(v2_address::<v2::Generic>((PhysicalPtr::new((buffers.buffers[2]).clone(), (broadcast_0).clone(), "
        "8_usize)).clone()), v2_register((relu2_fma_8).clone())))?;"},
       "(): ()"},
      {"prefetch resolves the pointer only", Helper(KnownCudaFuncKind::kPrefetchL2, {p_}),
       {"let prefetch_l2_pointer_0 = (buffers.pointer_0.clone()).clone();", "let _ = &prefetch_l2_pointer_0;"}, "(): ()"},
      {"identity keeps its operand", Helper(KnownCudaFuncKind::kOpaqueSmIdxU32, {u_}, "uint32"), {},
       "buffers.scalar_2: u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.call);
    EXPECT_EQ(out.status, "ok");
    // The lines are compared whole, so the numbers in the names also pin the order in which the
    // operands are lowered.
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.value, c.value);
  }
}

TEST_F(CudaHelperLines, TensorMapHelpers) {
  // A release takes no operands, so the call consists of the name and the source.
  Any release = Helper(KnownCudaFuncKind::kTensorMapRelease, {}, "void", "gdn_tensormap_release");
  Out out = Lower(release);
  EXPECT_EQ(out.status, "ok");
  EXPECT_EQ(out.lines, std::vector<std::string>{
                           "buffers.tensor_map_registry.release(warp, v2_context(ctx), SITE, MemoryScope::Gpu)?;"});
  // Without a declared registry the release is refused, since the line it would write uses
  // buffers.tensor_map_registry.
  EXPECT_EQ(Lower(release, false).status,
            "Unsupported: raw TensorMap registry was not declared by the semantic manifest");
  out = Lower(Helper(KnownCudaFuncKind::kTensorMapAcquire, {p_}, "void", "gdn_tensormap_acquire"));
  EXPECT_EQ(out.status, "ok");
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "let tensor_map_acquire_descriptor_0 = (buffers.pointer_0.clone()).clone();",
                           "buffers.tensor_map_registry.acquire(warp, v2_context(ctx), SITE, "
                           "&tensor_map_acquire_descriptor_0, MemoryScope::Gpu)?;"}));
  // Built by hand because Helper passes no ordinal, and here both the name and the source must
  // carry the 1.
  out = Lower(OpCall("vura.cuda.func_call", {S("gdn_tensormap_replace_global_stride_1"), p_, a_,
                                             S(ch::gdn_tensor_map_replace_global_stride_source(1))}));
  EXPECT_EQ(out.status, "ok");
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], "let tensor_map_replace_descriptor_0 = (buffers.pointer_0.clone()).clone();");
  // The descriptor and the broadcast both end in 0, so these two names come from different
  // counters.
  EXPECT_EQ(out.lines[1], "let broadcast_0 = WarpValue::splat(buffers.scalar_0);");
  // The ordinal from the name arrives as Some(1_usize) next to the field's name, and the
  // descriptor is addressed as global memory.
  EXPECT_EQ(out.lines[2],
            "v2::sync::tensormap_replace::<v2::sync::variant::TensorMapField<v2::Global>>(warp, v2_context(ctx), SITE, "
            "(v2_address::<v2::Global>(tensor_map_replace_descriptor_0), buffers.tensor_map_registry.clone(), "
            "\"global_stride\", Some(1_usize), v2_register((broadcast_0).clone())))?;");
}

}  // namespace cuda_helper_test
