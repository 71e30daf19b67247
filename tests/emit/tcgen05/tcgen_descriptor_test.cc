// tcgen05 instruction descriptors: the shape table, the two encoders with
// their refusals, the parser of the three descriptor-building calls and the
// matrix-descriptor layout chosen by the kernel's CUDA architecture.
#include <gtest/gtest.h>

#include <variant>

#include "decode_values.h"
#include "frontend/emit/tcgen05/tcgen_descriptor.h"
#include "frontend/emit/tcgen05/tcgen_descriptor_call.h"
#include "host_values.h"
#include "kernel_values.h"

namespace tcgen_descriptor_test {
namespace {

namespace desc = frontend::emit::tcgen_descriptor;
using frontend_test::Any;
using frontend_test::FailureText;
using frontend_test::Obj;
using frontend_test::OpCall;

// Folds value and failure into one string, so a table needs a single expected column. The word is
// padded to eight hex digits, and the cast makes the argument match the format on platforms where
// uint64_t is another type.
std::string Outcome(const frontend::analyze::Result<uint64_t>& r) {
  if (!r.ok()) return FailureText(r);
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(r.value()));
  return text;
}

// The flags keep the defaults of the struct; cases switch on the ones they need.
desc::DenseInstrFields Dense(std::string d, std::string a, std::string b, int64_t m, int64_t n, int64_t k,
                             int64_t cta_group = 1) {
  desc::DenseInstrFields f;
  f.d_dtype = std::move(d);
  f.a_dtype = std::move(a);
  f.b_dtype = std::move(b);
  f.m = m;
  f.n = n;
  f.k = k;
  f.cta_group = cta_group;
  return f;
}

// In the expected words M / 16 starts at bit 24 and N / 8 at bit 17. For M=128 and N=256 that is 8
// << 24 plus 32 << 17, or 0x08400000, and the dtypes add 0x410. Refusals quote the fields as
// given, even a negative M.
TEST(TcgenDescriptor, DenseEncodingAndRefusals) {
  struct Case {
    std::string name;
    desc::DenseInstrFields fields;
    std::string expected;
  };
  // Takes the fields by value, so each change applies to a copy and the shared base cases stay as
  // they are.
  auto with = [](desc::DenseInstrFields f, auto change) {
    change(f);
    return f;
  };
  const desc::DenseInstrFields f16 = Dense("float32", "float16", "bfloat16", 128, 256, 16);
  const desc::DenseInstrFields i8 = Dense("int32", "int8", "int8", 128, 24, 32);
  // The two transposes and two negates of f16 add 0x1e000, bits 13 to 16. Sparse adds bit 2, while
  // raising K from 16 to 32 changes nothing in the word. Saturation adds bit 3 for i8. Transposing
  // an 8-bit B tightens the N step: 24 is legal for plain i8 but not a multiple of 16, and 48 is
  // not a multiple of the 32 needed by CTA group 2.
  const Case cases[] = {
      {"f16 kind", f16, "0x08400410"},
      {"all flags of f16", with(f16, [](auto& f) { f.transpose_a = f.transpose_b = f.negate_a = f.negate_b = true; }),
       "0x0841e410"},
      {"sparse", with(f16, [](auto& f) { f.k = 32, f.sparse = true; }), "0x08400414"},
      {"N=264", with(f16, [](auto& f) { f.n = 264; }),
       "Unsupported: invalid tcgen05 descriptor shape kind=f16, cta_group=1, M=128, N=264, K=16"},
      {"negative M", with(f16, [](auto& f) { f.m = -128; }),
       "Unsupported: invalid tcgen05 descriptor shape kind=f16, cta_group=1, M=-128, N=256, K=16"},
      {"CTA group 3", with(f16, [](auto& f) { f.cta_group = 3; }),
       "Unsupported: tcgen05 instruction descriptor cta_group must be 1 or 2, got 3"},
      {"int8 N=24", i8, "0x080604a0"},
      {"int8 transposed B at N=24", with(i8, [](auto& f) { f.transpose_b = true; }),
       "Unsupported: tcgen05 8-bit transpose B requires cta_group=1 N in [16, 256] with step 16, got N=24"},
      {"fp8 transposed B at N=48, CTA group 2",
       with(Dense("float16", "float8_e4m3fn", "float8_e5m2", 256, 48, 32, 2), [](auto& f) { f.transpose_b = true; }),
       "Unsupported: tcgen05 8-bit transpose B requires cta_group=2 N in [32, 256] with step 32, got N=48"},
      {"negate on i8", with(i8, [](auto& f) { f.negate_a = true; }),
       "Unsupported: tcgen05 negate is invalid for kind i8"},
      {"saturate on i8", with(i8, [](auto& f) { f.saturate_d = true; }), "0x080604a8"},
      {"saturate on f16", with(f16, [](auto& f) { f.saturate_d = true; }),
       "Unsupported: tcgen05 saturation is invalid for kind f16"},
      {"transposed fp4 A",
       with(Dense("float32", "float4_e2m1fn", "float8_e4m3fn", 128, 128, 32), [](auto& f) { f.transpose_a = true; }),
       "Unsupported: tcgen05 transpose A is invalid for float4_e2m1fn"},
      {"f6 x f4", Dense("float16", "float6_e3m2fn", "float4_e2m1fn", 64, 8, 32), "0x04021600"},
      {"mixed combination", Dense("float32", "float16", "tf32", 128, 128, 8),
       "Unsupported: tcgen05 dense instruction descriptor has invalid dtype combination D=float32, A=float16, "
       "B=tf32"},
      {"tf32", Dense("float32", "tf32", "tf32", 128, 128, 8), "0x08200910"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(desc::encode_dense_instr_descriptor_fields(c.fields)), c.expected);
  }
}

// M and N sit where the dense encoder puts them: M=128 and N=128 give 0x08200000. On top of that
// come the scale dtype, the flags and a mark for K=96.
TEST(TcgenDescriptor, BlockScaledEncodingAndRefusals) {
  struct Case {
    std::string name;
    desc::BlockScaledInstrFields fields;
    std::string expected;
  };
  auto block = [](std::string a, std::string b, std::string scale, int64_t cta_group, int64_t m, int64_t k) {
    desc::BlockScaledInstrFields f;
    f.d_dtype = "float32";
    f.a_dtype = std::move(a);
    f.b_dtype = std::move(b);
    // Both scale dtypes start out equal, as the encoder demands; the case with different ones
    // changes B's afterwards.
    f.sfa_dtype = f.sfb_dtype = std::move(scale);
    f.m = m;
    f.n = 128;
    f.k = k;
    f.cta_group = cta_group;
    return f;
  };
  auto with = [](desc::BlockScaledInstrFields f, auto change) {
    change(f);
    return f;
  };
  const desc::BlockScaledInstrFields mxf4 = block("float4_e2m1fn", "float4_e2m1fn", "float8_e8m0fnu", 1, 128, 64);
  // The two fp4 rows differ only in scale dtype, which shows as bit 23: 0x08a00480 against
  // 0x08200480. Transposing A and B and negating A set bits 16, 15 and 13. With M=256 and K=96 the
  // top byte is 0x90, 0x10 from M and 0x80 from bit 31. The float16 D row also has a bad scale
  // dtype, which proves that D is checked first.
  const Case cases[] = {
      {"mxf4", mxf4, "0x08a00480"},
      {"mxf4nvf4", block("float4_e2m1fn", "float4_e2m1fn", "float8_e4m3fn", 1, 128, 64), "0x08200480"},
      {"mxf8f6f4 with transposes",
       with(block("float8_e4m3fn", "float8_e5m2", "float8_e8m0fnu", 1, 128, 32),
            [](auto& f) { f.transpose_a = f.transpose_b = f.negate_a = true; }),
       "0x08a1a400"},
      {"K=96 sets bit 31", block("float4_e2m1fn", "float4_e2m1fn", "float8_e8m0fnu", 2, 256, 96), "0x90a00480"},
      {"K=96 at M=128", block("float4_e2m1fn", "float4_e2m1fn", "float8_e8m0fnu", 2, 128, 96),
       "Unsupported: invalid tcgen05 descriptor shape kind=mxf4, cta_group=2, M=128, N=128, K=96"},
      {"sparse CTA group 2 at M=128",
       with(block("float4_e2m1fn", "float4_e2m1fn", "float8_e8m0fnu", 2, 128, 128), [](auto& f) { f.sparse = true; }),
       "Unsupported: invalid sparse tcgen05 block-scaled descriptor shape kind=mxf4, cta_group=2, M=128, N=128, "
       "K=128; CTA group 2 requires M=256"},
      {"different scale dtypes", with(mxf4, [](auto& f) { f.sfb_dtype = "float8_e4m3fn"; }),
       "Unsupported: tcgen05 block-scaled instruction descriptor has invalid dtype combination D=float32, "
       "A=float4_e2m1fn, B=float4_e2m1fn, SFA=float8_e8m0fnu, SFB=float8_e4m3fn"},
      {"float16 D before the combination", with(mxf4, [](auto& f) { f.d_dtype = "float16", f.sfb_dtype = "x"; }),
       "Unsupported: tcgen05 block-scaled instruction descriptor requires float32 D"},
      {"transposed fp4 A", with(mxf4, [](auto& f) { f.transpose_a = true; }),
       "Unsupported: tcgen05 block transpose A is invalid for float4_e2m1fn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(desc::encode_block_scaled_instr_descriptor_fields(c.fields)), c.expected);
  }
}

// Legality depends on kind, CTA group, M, N, K and sparsity together, so neighbouring rows change
// few fields to show which one tips the result.
TEST(TcgenDescriptor, ShapeTableNLists) {
  struct Case {
    std::string kind;
    int64_t cta_group, m, n, k;
    bool sparse, legal;
  };
  // For i8 in CTA group 1, N=24 and N=48 are legal but N=40 is not, so the list is not simply
  // every multiple of 8. In group 2 even 48 drops out. For f16, group 2 takes M=256 and refuses
  // M=128, and sparse is refused at K=16.
  const Case cases[] = {
      {"f16", 1, 64, 8, 16, false, true},      {"f16", 2, 128, 8, 16, false, false},
      {"f16", 2, 256, 256, 16, false, true},   {"f16", 1, 128, 16, 16, true, false},
      {"i8", 1, 128, 24, 32, false, true},     {"i8", 1, 128, 40, 32, false, false},
      {"i8", 1, 128, 48, 32, false, true},     {"i8", 2, 128, 48, 32, false, false},
      {"i8", 2, 256, 64, 64, true, true},      {"mxf8f6f4", 1, 64, 64, 32, false, false},
      {"mxf8f6f4", 2, 256, 16, 64, true, true}, {"tf32", 1, 128, 0, 8, false, false},
      {"mxf4nvf4", 1, 128, 8, 128, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " N=" + std::to_string(c.n));
    // The validator hands back a failure or nothing, so the negation reads as "legal".
    EXPECT_EQ(!desc::validate_tcgen05_instruction_shape(c.kind, c.cta_group, c.m, c.n, c.k, c.sparse), c.legal);
  }
  EXPECT_EQ(FailureText(desc::validate_tcgen05_instruction_shape("f17", 1, 128, 8, 16, false)),
            "Unsupported: unknown tcgen05 instruction descriptor kind \"f17\"");
  // Both the kind and the group are wrong here. The group is reported, which fixes the order of
  // the two checks.
  EXPECT_EQ(FailureText(desc::validate_tcgen05_instruction_shape("f17", 0, 128, 8, 16, false)),
            "Unsupported: tcgen05 instruction descriptor cta_group must be 1 or 2, got 0");
}

// Holds the operands shared by the parser tests and reduces each parse result to a short string
// that can be compared in a table.
class TcgenDescriptorCalls : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  static Any Flag(bool value) { return tvm_test::IntImm("bool", value ? 1 : 0); }
  static Any Str(std::string_view text) { return tvm_test::StringImm(text); }
  // The order is the calling convention of the dense operation. Cases replace arguments by
  // position: 4 is M, 7 is the transpose of A, 9 the CTA group and 13 the sparse flag. The values
  // match the f16 case of the encoder test, so the word is again 0x08400410.
  std::vector<Any> DenseArgs() {
    return {dst_, Str("float32"), Str("float16"), Str("bfloat16"), I32(128), I32(256), I32(16), Flag(false),
            Flag(false), I32(1), Flag(false), Flag(false), Flag(false), Flag(false)};
  }
  // A parse ends in one of four ways: a failure, "none" for an expression that is not a descriptor
  // call, a matrix call, or an instruction call with its encoded word. The count in the text is
  // the number of arguments kept, the destination included.
  std::string Parse(const Any& call) {
    auto parsed = desc::parse_tcgen_descriptor_call(ctx_, Obj(call));
    if (!parsed.ok()) return FailureText(parsed);
    if (!parsed.value()) return "none";
    // The parser returns a result around an optional around a variant, so the first two layers
    // have to be checked before this line looks inside.
    if (auto* matrix = std::get_if<desc::MatrixDescriptorCall>(&*parsed.value())) {
      return "matrix " + std::to_string(matrix->args.size()) + (matrix->null_address ? " null" : "");
    }
    auto& instr = std::get<desc::InstrDescriptorCall>(*parsed.value());
    char text[32];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(instr.descriptor));
    return "instr " + std::to_string(instr.args.size()) + " " + text;
  }
  static Any I32(int64_t v) { return frontend_test::I32(v); }

  Any dst_ = frontend_test::PointerVar("desc", "uint32");
  Any smem_ = frontend_test::PointerVar("smem", "uint8");
  // Neither this nor the flag below has a known value, so they stand for fields that cannot be
  // reduced to a constant.
  Any m_ = tvm_test::Var("m", "int32");
  Any t_ = tvm_test::Var("t", "bool");
};

// The parser checks the signature, reduces the fields to constants and hands them to the encoder,
// whose refusals come through unchanged.
TEST_F(TcgenDescriptorCalls, InstructionCallsEncodeStaticFields) {
  const std::string dense = "vura.cuda.tcgen05_encode_instr_descriptor";
  // Builds a new argument list on each call, so a replacement in one case does not reach the next.
  auto dense_with = [&](size_t i, Any value) {
    std::vector<Any> args = DenseArgs();
    args[i] = std::move(value);
    return OpCall(dense, args);
  };
  std::vector<Any> short_args = DenseArgs();
  // Drops the sparse flag, leaving 13 arguments where 14 are expected.
  short_args.pop_back();
  struct Case {
    std::string name;
    Any call;
    std::string expected;
  };
  // 64 + 64 folds to 128 and gives the same word as the literal, so constant expressions are
  // accepted, not just literals. String arguments appear with an empty dtype in the signature
  // message. The block-scaled call passes the unknown m in positions 6 and 7 and still encodes, so
  // those two need not be static, unlike M, N and K after them.
  const Case cases[] = {
      {"dense", OpCall(dense, DenseArgs()), "instr 14 0x08400410"},
      {"M folded", dense_with(4, frontend_test::Bin("Add", I32(64), I32(64))), "instr 14 0x08400410"},
      {"M not static", dense_with(4, m_),
       "Unsupported: dense.M must specialize to a static integer, got m"},
      {"flag not static", dense_with(7, t_), "Unsupported: dense.trans_a must specialize to a static bool, got t"},
      {"first failure wins", dense_with(13, t_), "Unsupported: dense.is_sparse must specialize to a static bool, got t"},
      {"encoder refusal", dense_with(9, I32(3)),
       "Unsupported: tcgen05 instruction descriptor cta_group must be 1 or 2, got 3"},
      {"a value", OpCall(dense, DenseArgs(), "uint32"),
       "Unsupported: vura.cuda.tcgen05_encode_instr_descriptor must return void, got uint32"},
      {"13 arguments", OpCall(dense, short_args),
       "Unsupported: vura.cuda.tcgen05_encode_instr_descriptor expects exact arguments [\"handle\", \"\", \"\", "
       "\"\", \"int32\", \"int32\", \"int32\", \"bool\", \"bool\", \"int32\", \"bool\", \"bool\", \"bool\", "
       "\"bool\"], got [\"handle\", \"\", \"\", \"\", \"int32\", \"int32\", \"int32\", \"bool\", \"bool\", "
       "\"int32\", \"bool\", \"bool\", \"bool\"]"},
      {"block-scaled",
       OpCall("vura.cuda.tcgen05_encode_instr_descriptor_block_scaled",
              {dst_, Str("float32"), Str("float4_e2m1fn"), Str("float4_e2m1fn"), Str("float8_e8m0fnu"),
               Str("float8_e8m0fnu"), m_, m_, I32(128), I32(128), I32(64), Flag(false), Flag(false), I32(1),
               Flag(false), Flag(false), Flag(false)}),
       "instr 17 0x08a00480"},
      {"another operation", OpCall("vura.ptx.tcgen05_fence", {}), "none"},
      {"not a call", m_, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.call), c.expected);
  }
}

// An address counts as null only if it provably is zero. The test covers a literal 0 and x - x,
// which simplifies to 0; an unknown x, the constant 16 and an ordinary pointer stay non-null.
TEST_F(TcgenDescriptorCalls, MatrixCallsRecogniseNullAddresses) {
  auto matrix = [&](Any address) {
    return OpCall("vura.cuda.tcgen05_encode_matrix_descriptor", {dst_, address, I32(1), I32(64), I32(2)});
  };
  Any x = tvm_test::Var("x", "int64");
  // The cast gives the integer a handle type, which the signature requires in the address
  // position.
  auto reinterpret = [](Any value) { return OpCall("vura.reinterpret", {value}, "handle"); };
  EXPECT_EQ(Parse(matrix(reinterpret(tvm_test::IntImm("int64", 0)))), "matrix 5 null");
  EXPECT_EQ(Parse(matrix(reinterpret(frontend_test::Bin("Sub", x, x)))), "matrix 5 null");
  EXPECT_EQ(Parse(matrix(reinterpret(x))), "matrix 5");
  EXPECT_EQ(Parse(matrix(reinterpret(tvm_test::IntImm("int64", 16)))), "matrix 5");
  EXPECT_EQ(Parse(matrix(smem_)), "matrix 5");
  EXPECT_EQ(Parse(OpCall("vura.cuda.tcgen05_encode_matrix_descriptor", {dst_, smem_, I32(1), I32(64)})),
            "Unsupported: vura.cuda.tcgen05_encode_matrix_descriptor expects exact arguments [\"handle\", "
            "\"handle\", \"int32\", \"int32\", \"int32\"], got [\"handle\", \"handle\", \"int32\", \"int32\"]");
}

// The letter after the number does not matter: sm_103f selects sm103 just as sm_100a selects
// sm100. The layout and the variant differ in one point, a kernel without the attribute.
TEST_F(TcgenDescriptorCalls, LayoutFollowsTheCudaArchitecture) {
  auto func = [](std::optional<std::string> arch) {
    // No architecture means an empty attribute map, not an attribute with an empty value.
    tvm_ffi::Map attrs = arch ? tvm_ffi::Map({{Any("vura.cuda_arch"), Any(*arch)}}) : tvm_ffi::Map();
    return frontend_test::Func({}, frontend_test::Nop(), attrs).as<tvm::vura::stmt::PrimFunc>();
  };
  struct Case {
    std::optional<std::string> arch;
    std::string layout, variant;
  };
  const std::string unsupported =
      "Unsupported: TCGEN descriptors have unsupported CUDA architecture \"sm_90a\"; expected one of sm_100a, "
      "sm_100f, sm_103a, sm_103f, sm_107a, sm_107f";
  // An unsupported architecture fails both queries with the same text. A missing one fails the
  // layout query, while the variant query falls back to the SM100 marker.
  const Case cases[] = {
      {"sm_100a", "sm100", "v2::tcgen05::variant::MatrixDescriptorSm100"},
      {"sm_103f", "sm103", "v2::tcgen05::variant::MatrixDescriptorSm103"},
      {"sm_107a", "sm107", "v2::tcgen05::variant::MatrixDescriptorSm107"},
      {"sm_90a", unsupported, unsupported},
      {std::nullopt,
       "Unsupported: TCGEN descriptors require PrimFunc attribute \"vura.cuda_arch\" to select exact "
       "SM100/SM103/SM107 descriptor semantics",
       "v2::tcgen05::variant::MatrixDescriptorSm100"},
  };
  // Gives success and failure one form, so the layout and variant columns can hold either a name
  // or an error.
  auto text = [](const frontend::analyze::Result<std::string>& r) { return r.ok() ? r.value() : FailureText(r); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch.value_or("none"));
    EXPECT_EQ(text(desc::require_tcgen_descriptor_layout(func(c.arch))), c.layout);
    EXPECT_EQ(text(desc::tcgen_descriptor_variant(func(c.arch))), c.variant);
  }
}

}  // namespace
}  // namespace tcgen_descriptor_test
