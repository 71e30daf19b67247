// The layout operations inspection is built on: host operators, static
// values and proofs with buffer labels, signatures, repeat strides and the
// full-domain physical span.
#include <gtest/gtest.h>

#include <string>

#include "decode_values.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/layout/physical_span.h"
#include "host_values.h"
#include "kernel_values.h"

namespace layout_ops_test {
namespace {

using frontend::analyze::Result;
using frontend_test::Any;
using frontend_test::ComposeOf;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::IterOf;
using frontend_test::TileOf;
namespace analyze = frontend::analyze;

// The unchecked wrap does no kind check, so each caller must hand over a node of the right kind;
// the same holds for AsLayout and AsTile.
tvm::ir::PrimExpr Prim(const Any& e) { return tvm::ir::PrimExpr::unchecked(frontend_test::Obj(e)); }
tvm::vura::Layout AsLayout(const Any& e) { return tvm::vura::Layout::unchecked(frontend_test::Obj(e)); }
tvm::vura::TileLayout AsTile(const Any& e) { return tvm::vura::TileLayout::unchecked(frontend_test::Obj(e)); }

// Folds success and failure into one string, so a table row can expect either with a single
// comparison. A bool goes through std::to_string as an int, which is why tile_layout_is_trivial is
// compared with "1" and "0".
template <class T>
std::string Text(const Result<T>& result) {
  if (!result.ok()) return FailureText(result);
  // The branch must be chosen at compile time: std::to_string has no overload for std::string, so
  // a plain if would not compile for layout_signature.
  if constexpr (std::is_same_v<T, std::string>) {
    return result.value();
  } else {
    return std::to_string(result.value());
  }
}

class LayoutOps : public frontend_test::KernelContext, public ::testing::Test {};

TEST_F(LayoutOps, HostOperatorsTakeExpressionsAndIntegers) {
  Any n = tvm_test::Var("n", "int64");
  // A raw int64 is accepted as an operand next to an expression. The result is still a Mul node
  // although one factor is 1, so the product is not folded to n.
  Result<tvm::ir::PrimExpr> product = analyze::op_binary("_OpMul", tvm_ffi::Any(int64_t{1}), n);
  ASSERT_TRUE(product.ok()) << FailureText(product);
  EXPECT_EQ(tvm_test::HostIndexOf("prim.Mul"), product.value().type_index());
  {
    // Recording the host constructor's calls shows the exact argument list op_binary passes, which
    // the resulting node alone would not reveal.
    tvm_test::CallGlobal("testhost.StartRecording", {tvm_test::Array({Any("prim._OpAdd")})});
    ASSERT_TRUE(analyze::op_binary("_OpAdd", n, tvm_ffi::Any(int64_t{2})).ok());
    tvm_ffi::Array calls(tvm_test::CallGlobal("testhost.RecordedCalls").as<tvm_ffi::ObjectRef>());
    tvm_test::CallGlobal("testhost.StopRecording");
    ASSERT_EQ(calls.size(), 1);
    // Element 1 of a recorded call holds its arguments.
    tvm_ffi::Array args(tvm_ffi::Array(calls[0].as<tvm_ffi::ObjectRef>())[1].as<tvm_ffi::ObjectRef>());
    ASSERT_EQ(args.size(), 3);  // the operands and no span
    EXPECT_TRUE(args[2].is_none());
  }
  // A name without the _Op prefix throws, hence ErrorOf; an unknown name with the prefix comes
  // back as a failed Result instead, hence FailureText below.
  EXPECT_EQ(tvm_test::ErrorOf([&] { (void)analyze::op_binary("Mul", n, n); }),
            "RuntimeError: primitive constructor prefix");
  EXPECT_EQ(FailureText(analyze::op_binary("_OpNowhere", n, n)),
            "Host RuntimeError: global function `prim._OpNowhere` is not registered");
}

TEST_F(LayoutOps, StaticValuesAndProofs) {
  Any x = tvm_test::Var("x", "int32");
  Any n = tvm_test::Var("n", "int32");
  const auto& az = ctx_.analyzer;
  // (x + 1) - x has an unbound variable but a constant value, so the analyzer has to simplify
  // before the integer is read.
  EXPECT_EQ(Text(analyze::static_buffer_int(az, Prim(frontend_test::Bin("Sub", frontend_test::Bin("Add", x, I32(1)), x)), "A:m span")), "1");
  EXPECT_EQ(Text(analyze::static_buffer_int(az, Prim(n), "A:m span")),
            "Unsupported: buffer:A:m span:requires a static integer, got n");
  std::string two_to_63(16, '\0');
  // Byte 7 is the top byte of the first little-endian word, so 0x80 sets bit 63. That gives one
  // more than the largest int64, and the zero second word keeps the number positive.
  two_to_63[7] = static_cast<char>(0x80);  // the words 2^63, 0
  Any big = tvm_test::CallGlobal("ffi.testing.BigIntFromRawBytes", {Any(two_to_63)});
  Any literal = tvm_test::Node("ir.IntImm", {{"ty", tvm_test::PrimType("int64")}, {"value", big}});
  EXPECT_EQ(Text(analyze::static_buffer_int(az, Prim(literal), "A:m span")),
            "Host ValueError: integer literal does not fit the frontend's signed 64-bit contract");
  EXPECT_EQ(FailureText(analyze::prove_equal(az, Prim(I32(64)), Prim(frontend_test::Bin("Mul", I32(8), I32(8))), "A:layout size")),
            "ok");
  // n could be 64, but equality has to be proven, so an undecided comparison is refused just like
  // a false one.
  EXPECT_EQ(FailureText(analyze::prove_equal(az, Prim(n), Prim(I32(64)), "A:layout size")),
            "Unsupported: buffer:A:layout size:cannot prove n == 64");
}

TEST_F(LayoutOps, Signatures) {
  // The iter of extent 1 contributes no position and does not appear in the signature, whatever
  // its stride.
  EXPECT_EQ(Text(analyze::layout_signature(AsLayout(TileOf({IterOf(1, 4, "m"), IterOf(2048, 1, "m")})))),
            "TileLayout(shard=[2048:1@m],replica=[])");
  EXPECT_EQ(Text(analyze::layout_signature(AsLayout(TileOf({IterOf(4, 1, "m")}, {IterOf(2, 1, "warpid")})))),
            "TileLayout(shard=[4:1@m],replica=[2:1@warpid])");
  EXPECT_EQ(Text(analyze::layout_signature(AsLayout(TileOf({})))), "TileLayout(shard=[],replica=[])");
  Result<std::string> composed = analyze::layout_signature(AsLayout(ComposeOf(TileOf({IterOf(8, 1, "m")}), 0, 1, 1)));
  ASSERT_TRUE(composed.ok());
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the rest of the composed text is left open.
  EXPECT_EQ(composed.value().rfind("ComposeLayout(", 0), 0u);
  EXPECT_EQ(FailureText(analyze::layout_signature(AsLayout(tvm_test::Node("vura.Layout", {})))),
            "NotCovered: layout kind without a native binding");
}

TEST_F(LayoutOps, TrivialTileLayouts) {
  // Both layouts hold 64 elements; only the stride differs. Stride 1 is trivial, stride 2 leaves
  // gaps and is not.
  EXPECT_EQ(Text(analyze::tile_layout_is_trivial(AsTile(TileOf({IterOf(64, 1, "m")})))), "1");
  EXPECT_EQ(Text(analyze::tile_layout_is_trivial(AsTile(TileOf({IterOf(64, 2, "m")})))), "0");
}

TEST_F(LayoutOps, RepeatStrides) {
  const auto& az = ctx_.analyzer;
  // The leading memory iter decides: 8 steps of 128 put the next repeat at 1024. In the next case
  // a laneid iter leads and the stride is 0, although the m iter behind it covers 4 slots.
  EXPECT_EQ(Text(analyze::tile_repeat_stride(az, AsTile(TileOf({IterOf(8, 128, "m"), IterOf(128, 1, "m")})), "A")), "1024");
  EXPECT_EQ(Text(analyze::tile_repeat_stride(az, AsTile(TileOf({IterOf(32, 1, "laneid"), IterOf(4, 1, "m")})), "A")), "0");
  EXPECT_EQ(Text(analyze::tile_repeat_stride(az, AsTile(TileOf({})), "A")), "0");
  EXPECT_EQ(Text(analyze::tile_repeat_stride(az, AsTile(TileOf({IterOf(0, 4, "m")})), "A")),
            "Unsupported: buffer:A:layout repeat extent/stride must be non-negative and nonzero");
}

TEST_F(LayoutOps, FullDomainSpans) {
  const auto& az = ctx_.analyzer;
  // An atom of 64 elements 64 apart: whole atoms, then a partial one.
  Any atom = TileOf({IterOf(1, 64, "m"), IterOf(64, 1, "m")});
  // The last element sits at 1 * 128 + 31 = 159, hence 160 slots, while the next atom starts at
  // the repeat stride 2 * 128 = 256.
  Any gapped = TileOf({IterOf(2, 128, "m"), IterOf(32, 1, "m")});  // 64 elements over 160 slots
  // A base layout node matches no supported kind. It shows that a count of 0 is answered before
  // the kind is looked at, while a count of 4 is refused.
  Any bare = tvm_test::Node("vura.Layout", {});
  struct Case {
    const char* name;
    Any layout;
    int64_t count;
    std::string expected;
  };
  // For 100 elements the 64-element atom fits once and 36 remain, so the span is 64 + 36. For 104
  // gapped elements one atom takes 256, and the last of the 40 left sits at 128 + 7, so the span
  // is 256 + 136 = 392. The swizzle rows turn on the repeat stride: 4 * 64 = 256 is no multiple of
  // 512, 8 * 64 = 512 is.
  const Case cases[] = {
      {"whole atoms", atom, 256, "256"},
      {"partial atom", atom, 100, "100"},
      {"gapped partial atom", gapped, 64 + 40, std::to_string(256 + 128 + 8)},
      {"nothing for any layout", bare, 0, "0"},
      {"negative count", atom, -1, "Unsupported: buffer:A:logical element count cannot be negative (-1)"},
      {"unsupported kind", bare, 4, "NotCovered: layout kind without a native binding"},
      {"partial atom limit", TileOf({IterOf(2000000, 1, "m")}), 1000001,
       "Unsupported: buffer:A:partial layout atom has 1000001 elements, exceeding the compile-time limit 1000000"},
      {"swizzle period", ComposeOf(TileOf({IterOf(4, 64, "m"), IterOf(64, 1, "m")}), 3, 3, 3), 1024,
       "Unsupported: buffer:A:repeated ComposeLayout stride 256 is not aligned to swizzle period 512"},
      {"no swizzle, no period", ComposeOf(TileOf({IterOf(4, 64, "m"), IterOf(64, 1, "m")}), 3, 0, 3), 1024, "1024"},
      {"aligned swizzle", ComposeOf(TileOf({IterOf(8, 64, "m"), IterOf(64, 1, "m")}), 3, 3, 3), 1024, "1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new budget for each row keeps the partial atoms of earlier rows from counting against
    // later ones.
    ctx_.budget = analyze::CallBudget();
    EXPECT_EQ(Text(analyze::full_domain_physical_span(az, ctx_.budget, AsLayout(c.layout), c.count, "A")), c.expected);
  }
}

// The elements of a partial atom are evaluated one by one, so they are
// spent from the call's budget first: 36 of a 64-element atom fit the last
// 36 units, not the last 35, and the refusal is kept for the analysis.
TEST_F(LayoutOps, PartialAtomsSpendTheCallBudget) {
  Any atom = TileOf({IterOf(1, 64, "m"), IterOf(64, 1, "m")});
  const auto& az = ctx_.analyzer;
  ctx_.budget = analyze::CallBudget();
  // A partial atom element costs one unit, so this leaves exactly 36. The second half leaves 35,
  // and 999965 + 36 gives the 1000001 named in the refusal.
  ctx_.budget.spend("earlier work", frontend::analyze::limits::Work::kPartialAtomElement, 1000000 - 36);
  EXPECT_EQ(Text(analyze::full_domain_physical_span(az, ctx_.budget, AsLayout(atom), 100, "A")), "100");
  ctx_.budget = analyze::CallBudget();
  ctx_.budget.spend("earlier work", frontend::analyze::limits::Work::kPartialAtomElement, 1000000 - 35);
  const std::string refusal = "partial layout atom of 36 elements, with the call's size-driven work before it: "
                              "1000001 work units, more than the 1000000 work units of the call's compile budget (1000000 and 200 for each of its 0 distinct nodes)";
  EXPECT_EQ(Text(analyze::full_domain_physical_span(az, ctx_.budget, AsLayout(atom), 100, "A")),
            "Unsupported: buffer:A:" + refusal);
  // The budget keeps the bare text; the buffer label is present only in the returned failure.
  EXPECT_EQ(ctx_.budget.take_refusal(), refusal);
}

}  // namespace
}  // namespace layout_ops_test
