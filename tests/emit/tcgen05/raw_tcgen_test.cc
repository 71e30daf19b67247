// The checks and texts every raw tcgen05 emitter shares.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/tcgen05/raw_tcgen.h"
#include "host_values.h"

namespace raw_tcgen_test {
namespace {

namespace raw_tcgen = frontend::emit::raw_tcgen;
using frontend_test::Any;
using frontend_test::FailureText;
using frontend_test::Obj;

class RawTcgen : public frontend_test::ContextFixture, public ::testing::Test {};

// The failure names the operand as operation, dot, label, and lists the allowed types in the order
// they are passed.
TEST_F(RawTcgen, OperandDtypes) {
  constexpr std::string_view kHalves[] = {"float16", "bfloat16"};
  struct Case {
    Any operand;
    std::string expected;
  };
  // A string literal has no dtype, so the message ends after "got ". An expression whose type is
  // missing fails earlier and in another category, NotCovered, because its dtype cannot be read at
  // all.
  const Case cases[] = {
      {tvm_test::Var("a", "float16"), "ok"},
      {tvm_test::Var("b", "bfloat16"), "ok"},
      {tvm_test::Var("c", "float32"),
       "Unsupported: vura.ptx.tcgen05_st.r[3] must have dtype in [\"float16\", \"bfloat16\"], got float32"},
      {tvm_test::StringImm("text"),
       "Unsupported: vura.ptx.tcgen05_st.r[3] must have dtype in [\"float16\", \"bfloat16\"], got "},
      {tvm_test::VarOfType("ir.Var", tvm_test::MissingType()), "NotCovered: dtype_of on an expression with an opaque type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FailureText(raw_tcgen::require_operand_dtype("vura.ptx.tcgen05_st", "r[3]", Obj(c.operand), kHalves)),
              c.expected);
  }
  EXPECT_EQ(FailureText(raw_tcgen::sink_lane("vura.ptx.tcgen05_ld", "r[3]")),
            "Host ValueError: vura.ptx.tcgen05_ld.r[3] sunk lane has no dtype");
  EXPECT_EQ(raw_tcgen::unmodeled_target("vura.ptx.tcgen05_cp"), "call:vura.ptx.tcgen05_cp");
}

// Three outcomes must stay apart: a single lane is returned, an absent name is a success holding
// nothing, and several lanes are an error.
TEST_F(RawTcgen, OptionalOperands) {
  Any scale = tvm_test::Var("scale", "uint32"), x = tvm_test::Var("x", "uint32");
  frontend::decode::DecodedPtx ptx;
  ptx.op_name = "vura.ptx.tcgen05_mma_cta";
  auto operand = [](std::string name, std::vector<frontend::decode::Lane> lanes) {
    frontend::decode::PtxOperand o{};
    o.name = std::move(name);
    // The count is taken before the lanes are moved out on the next line; afterwards the vector
    // could no longer be relied on for its size.
    o.lanes = static_cast<int64_t>(lanes.size());
    o.values = std::move(lanes);
    return o;
  };
  ptx.operands.push_back(operand("scale_d", {scale.as<tvm::ir::Expr>()}));
  // Two lanes under one name make this operand invalid where a single expression is wanted.
  ptx.operands.push_back(operand("disable_output_lane", {x.as<tvm::ir::Expr>(), x.as<tvm::ir::Expr>()}));

  auto present = raw_tcgen::optional_operand(ptx, "scale_d");
  ASSERT_TRUE(present.ok()) << FailureText(present);
  ASSERT_TRUE(present.value());
  EXPECT_TRUE(frontend::analyze::same(*present.value(), Obj(scale)));
  // Absence is no failure, so a caller has to test the result first and the optional inside it
  // second.
  auto absent = raw_tcgen::optional_operand(ptx, "enable_input_d");
  ASSERT_TRUE(absent.ok()) << FailureText(absent);
  EXPECT_FALSE(absent.value());
  // Only the start of the message is fixed, which pins the error category and leaves the details
  // free.
  EXPECT_EQ(FailureText(raw_tcgen::optional_operand(ptx, "disable_output_lane")).rfind("Host ValueError: ", 0), 0u);
}

// An empty marker in the table means the lookup found nothing. Names are matched by case, so "U32"
// is not accepted for "u32".
TEST(RawTcgenMarkers, RegisterMarkers) {
  const std::pair<std::string, std::string> markers[] = {
      {"i8", "I8"},   {"u8", "U8"},   {"i16", "I16"}, {"u16", "U16"}, {"i32", "I32"},
      {"u32", "U32"}, {"i64", "I64"}, {"u64", "U64"}, {"bool", ""},   {"f32", ""}, {"U32", ""},
  };
  for (const auto& [type, marker] : markers) {
    EXPECT_EQ(std::string(raw_tcgen::v2_register_marker(type).value_or("")), marker) << type;
  }
}

}  // namespace
}  // namespace raw_tcgen_test
