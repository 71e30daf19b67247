// The warp matrix emitters through the call dispatch: mma.sync and mma.sp
// from their decoded register groups (the engine form, the accumulator
// choice, the metadata mask, the predicated region), the pointer-based
// legacy mma, fill and store, and what each refuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "decode_values.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/tcgen05/matrix.h"
#include "frontend/registry.h"
#include "host_values.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace matrix_test {

using frontend_test::FailureText;
using frontend_test::OpCall;
using N = PtxRegisters::Names;

// Adds nothing to the base fixture; it gives these tests their own suite name.
class WarpMatrix : public PtxRegisters {};

// `count` registers of the buffer of `dtype`, from element `first`.
std::vector<Any> Regs(const N& n, std::string_view dtype, int64_t count, int64_t first = 0) {
  std::vector<Any> lanes;
  // Lane i is element `first + i`. Groups of one type taken with the default `first` therefore
  // overlap: in `DenseMma`, A is uint32 elements 0 to 3 and B is elements 0 to 1 of the same
  // buffer.
  for (int64_t i = 0; i < count; ++i) lanes.push_back(n.Reg(dtype, first + i));
  return lanes;
}

std::vector<Any> Literals(int64_t count, const Any& literal) { return std::vector<Any>(count, literal); }

// A PTX-table call: the lanes of each operand group in order, then the
// modifier values.
Any PtxCall(std::string_view callee, std::vector<std::vector<Any>> groups, std::vector<std::string_view> modifiers) {
  // The call carries one flat list with no record of group sizes, so the handler has to split it
  // by what it knows of the callee. `DenseMma` yields 4 + 4 + 2 + 4 = 14 registers followed by 10
  // modifiers.
  std::vector<Any> args;
  for (std::vector<Any>& group : groups) {
    // The groups were taken by value, so their lanes can be moved out.
    for (Any& lane : group) args.push_back(std::move(lane));
  }
  for (std::string_view modifier : modifiers) args.push_back(Str(modifier));
  return OpCall(callee, std::move(args));
}

// "vura.ptx.mma" (4, 4, 2, 4 registers) of the given shape and types, row.col.
Any DenseMma(const N& n, std::vector<Any> c, std::string_view shape, std::string_view atype,
             std::string_view btype, std::string_view satfinite = "") {
  // D and the accumulator type stay f32 here. A caller varies the accumulator lanes, the shape and
  // the operand types, and the register counts remain 4, 4, 2 and 4.
  return PtxCall("vura.ptx.mma", {Regs(n, "float32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 2), std::move(c)},
                 {"sync", "aligned", shape, "row", "col", "f32", atype, btype, "f32", satfinite});
}

// A sparse call of 4, 4, 4, 4 registers, the metadata register and the
// selector.
Any SparseMma(const N& n, std::string_view callee, Any selector, std::string_view spvariant = "sp",
              std::string_view shape = "m16n8k32", std::string_view alayout = "row") {
  // The metadata register and the selector follow the four register groups as groups of one, ahead
  // of the modifiers. The selector is an expression, so a case can pass a literal or a run-time
  // variable.
  return PtxCall(callee,
                 {Regs(n, "float32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 4), Regs(n, "float32", 4),
                  {n.Reg("uint32", 3)}, {std::move(selector)}},
                 {"sync", "aligned", spvariant, shape, alayout, "col", "f32", "bf16", "bf16", "f32", ""});
}

Any F32(double value) { return tvm_test::FloatImm("float32", value); }

// `call` is a function because the nodes must be built from the names of the kernel that `Lower`
// or `Analyze` sets up for the case.
struct MatrixCase {
  std::string name;
  std::function<Any(const N&)> call;
  std::vector<std::string> expected;  // fragments in order, or the one failure
};

TEST(MatrixRegistry, RowsReachTheirHandlers) {
  // Two handlers share the family: `emit` takes the names with decoded PTX operands, `emit_legacy`
  // the pointer-based ones.
  const std::pair<std::string_view, frontend::schema::Handler> rows[] = {
      {"vura.ptx.mma", &frontend::emit::matrix::emit},
      {"vura.ptx.mma_f64", &frontend::emit::matrix::emit},
      {"vura.ptx.mma_sp_int_pair", &frontend::emit::matrix::emit},
      {"vura.ptx_legacy.mma", &frontend::emit::matrix::emit_legacy},
      {"vura.mma_fill_legacy", &frontend::emit::matrix::emit_legacy},
      {"vura.mma_store", &frontend::emit::matrix::emit_legacy},
  };
  const auto registry = frontend::schema::builtin_registry();
  for (const auto& entry : rows) {
    const std::string_view name = entry.first;
    const frontend::schema::Handler handler = entry.second;
    SCOPED_TRACE(name);
    // Looks the row up by its IR name; the registry is held in a local so that the iterators stay
    // usable through the loop body.
    const auto row = std::find_if(registry.begin(), registry.end(),
                                  [&](const frontend::schema::OpRow& r) { return r.ir_name == name; });
    // Stops the test before `row` is dereferenced when the name is not registered.
    ASSERT_NE(row, registry.end());
    auto bound = frontend::schema::handler_for(*row);
    ASSERT_TRUE(bound.ok()) << FailureText(bound);
    // Compares function pointers, so a row bound to another handler of the same signature fails.
    EXPECT_TRUE(bound.value().function == handler);
    EXPECT_FALSE(row->suspends);
    EXPECT_EQ(row->family, "warp_matrix_instruction");
    // Both sides are bools: the reason is empty exactly for the legacy rows. `vura.ptx_legacy.mma`
    // is caught by the first test, `vura.mma_store` by the prefix, and `vura.ptx.mma` by neither,
    // so it must carry a reason.
    EXPECT_EQ(row->reason.empty(), name.find("legacy") != std::string_view::npos || name.starts_with("vura.mma_"));
  }
}

TEST(MatrixShape, ParsesOnlyThreeDigitRuns) {
  // All three runs need at least one digit and nothing may follow the last, so `mn8k16` and
  // `m16n8k1x` are refused, as is a sign. The largest int64 still parses, while one more overflows
  // and gives none instead of a wrapped number.
  const std::pair<std::string_view, std::string> cases[] = {
      {"m16n8k16", "16 8 16"}, {"m8n8k4", "8 8 4"}, {"m16n8k256", "16 8 256"},
      {"m16n8", "none"},       {"16n8k16", "none"}, {"mn8k16", "none"},
      {"m16n8k", "none"},      {"m16n8k1x", "none"}, {"m9223372036854775807n1k1", "9223372036854775807 1 1"},
      {"m9223372036854775808n1k1", "none"}, {"m+1n8k8", "none"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::optional<frontend::emit::matrix::ParsedShape> shape = frontend::emit::matrix::parse_mma_shape(text);
    // An absent shape is written as `none`, which lets one string column describe both outcomes.
    EXPECT_EQ(shape ? std::to_string(shape->m) + " " + std::to_string(shape->n) + " " + std::to_string(shape->k) : "none",
              expected);
  }
}

TEST_F(WarpMatrix, DenseMmaWritesAddressesSourcesAndOneEngineCall) {
  // Four literal +0.0 lanes make the accumulator droppable, so the variant is expected to be `NoC`
  // and the engine call to take D, A and B alone.
  Out out = Lower([](const N& n) { return DenseMma(n, Literals(4, F32(0.0)), "m16n8k16", "bf16", "bf16"); });
  ASSERT_EQ(out.status, "ok");
  // Cuts the output at the first destination address, so whatever precedes it does not matter to
  // the checks below.
  std::vector<std::string> lines = From(out.lines, "let decoded_mma_d_0_0 = ");
  ASSERT_FALSE(lines.empty()) << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(lines[0].starts_with("let decoded_mma_d_0_0 = PhysicalPtr::new(")) << lines[0];
  // The whole line is compared, generated names included. Destination names carry the lane and
  // then a running number, `d_0_0` to `d_3_3`; A follows with 4 and B has 13, so a change in how
  // many names are made in between alters this text.
  EXPECT_EQ(lines.back(),
            "v2::matrix::mma_sync::<v2::matrix::variant::F32B16<16, v2::matrix::variant::Bf16, "
            "v2::matrix::variant::NoC>>(warp, v2_context(ctx), SITE, ([v2_address::<v2::Register>((decoded_mma_d_0_0)"
            ".clone()), v2_address::<v2::Register>((decoded_mma_d_1_1).clone()), "
            "v2_address::<v2::Register>((decoded_mma_d_2_2).clone()), v2_address::<v2::Register>((decoded_mma_d_3_3)"
            ".clone())], decoded_mma_a_4, decoded_mma_b_13))?;");
  // Searches the full output and not just the cut part, so a stray read of the dropped accumulator
  // is found wherever it stands.
  for (const std::string& line : out.lines) EXPECT_EQ(line.find("decoded_mma_c"), std::string::npos) << line;
}

// In the first case one lane of four is -0.0. It compares equal to 0.0, so dropping the
// accumulator needs a check of the sign bit in every lane; one such lane is enough to keep
// `WithC`.
std::vector<MatrixCase> DenseCases() {
  return {
      {"a -0.0 accumulator is read",
       [](const N& n) { return DenseMma(n, {F32(0.0), F32(-0.0), F32(0.0), F32(0.0)}, "m16n8k16", "bf16", "bf16"); },
       {"let decoded_mma_c_", "F32B16<16, v2::matrix::variant::Bf16, v2::matrix::variant::WithC>>(",
        ", decoded_mma_c_"}},
      {"register accumulators are read",
       [](const N& n) { return DenseMma(n, Regs(n, "float32", 4), "m16n8k16", "f16", "f16"); },
       {"F32B16<16, v2::matrix::variant::Fp16, v2::matrix::variant::WithC>>("}},
      {"fp8 pairs name both markers",
       [](const N& n) { return DenseMma(n, Regs(n, "float32", 4), "m16n8k32", "e4m3", "e5m2"); },
       {"v2::matrix::variant::F8<32, v2::matrix::variant::Fp32, v2::matrix::variant::E4M3, "
        "v2::matrix::variant::E5M2, v2::matrix::variant::WithC>>("}},
      {"packed integers with a uint32 zero accumulator and satfinite",
       [](const N& n) {
         // The zero accumulator is a uint32 literal although the form accumulates in s32, and it
         // still counts as absent. `satfinite` is the modifier before last and becomes the
         // trailing `true` of the variant.
         return PtxCall("vura.ptx.mma_int",
                        {Regs(n, "int32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 2),
                         Literals(4, tvm_test::IntImm("uint32", 0))},
                        {"sync", "aligned", "m16n8k32", "row", "col", "s32", "s8", "u8", "s32", "satfinite", ""});
       },
       {"v2::matrix::variant::PackedI8<16, 32, v2::matrix::variant::I8, v2::matrix::variant::U8, "
        "v2::matrix::variant::NoC, true>>("}},
      {"single-bit xor",
       [](const N& n) {
         // The last modifier is the bit operation and the one before it the saturation slot. Here
         // `xor` selects the `Xor` marker, and K = 256 goes into the variant as it is.
         return PtxCall("vura.ptx.mma_int",
                        {Regs(n, "int32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 2), Regs(n, "int32", 4)},
                        {"sync", "aligned", "m16n8k256", "row", "col", "s32", "b1", "b1", "s32", "", "xor"});
       },
       {"v2::matrix::variant::Binary<16, 256, v2::matrix::variant::Xor, v2::matrix::variant::WithC>>("}},
      {"f64 registers are read as 64-bit floats with a rounding variant",
       [](const N& n) {
         // A and B are one register each, elements 2 and 3, while D and C both use elements 0 and
         // 1. The values pass through bit patterns and are rebuilt as f64, and the last modifier
         // `rz` becomes the rounding argument `Rz`.
         return PtxCall("vura.ptx.mma_f64",
                        {Regs(n, "float64", 2), {n.Reg("float64", 2)}, {n.Reg("float64", 3)}, Regs(n, "float64", 2)},
                        {"sync", "aligned", "m8n8k4", "row", "col", "f64", "f64", "f64", "f64", "rz"});
       },
       {"to_bits()", "f64::from_bits(", "let decoded_mma_a_", "v2::matrix::variant::F64<8, 4, "
        "v2::matrix::variant::WithC, v2::reg::variant::Rz>>("}},
      {"mixed m8n8k4 accumulators with col.row layouts",
       [](const N& n) {
         // The form takes eight f32 destinations next to four packed f16 accumulators. The eight
         // lanes are registers 0 to 3 listed twice; lane 7 must still get its own name,
         // `decoded_mma_d_7_7`.
         std::vector<Any> d = Regs(n, "float32", 4), again = Regs(n, "float32", 4);
         // `again` is a second vector because inserting a vector's own range into itself is
         // undefined.
         d.insert(d.end(), again.begin(), again.end());
         return PtxCall("vura.ptx.mma_f16c_f32d", {d, Regs(n, "uint32", 2), Regs(n, "uint32", 2), Regs(n, "uint32", 4)},
                        {"sync", "aligned", "m8n8k4", "col", "row", "f32", "f16", "f16", "f16"});
       },
       {"let decoded_mma_d_7_7 = ",
        "v2::matrix::mma_sync::<v2::matrix::variant::M8N8K4F32F16<v2::matrix::variant::Col, v2::matrix::variant::Row, "
        "v2::matrix::variant::WithC>>("}},
      {"a predicated call runs inside its region",
       [](const N& n) {
         // Built by hand since the predicate sits between the register groups and the modifiers, a
         // place that `PtxCall` could fill only by treating it as a group of its own.
         std::vector<Any> args;
         // `group` is a copy: elements of a braced list are const, and the inner loop binds its
         // lanes by mutable reference.
         for (auto group : {Regs(n, "float32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 2), Regs(n, "float32", 4)}) {
           for (Any& lane : group) args.push_back(lane);
         }
         // The predicate is argument 14, right after the 4 + 4 + 2 + 4 registers.
         args.push_back(n.Var("bool"));
         for (std::string_view m : {"sync", "aligned", "m16n8k16", "row", "col", "f32", "bf16", "bf16", "f32", ""}) {
           args.push_back(Str(m));
         }
         // The fragments fix the order: compute the mask, skip the body when it is empty, narrow
         // `ctx` to it, and make the engine call inside. The lines for lanes that did not take
         // part follow the closing brace, so they run even when the region was skipped.
         return OpCall("vura.ptx.mma_pred", std::move(args));
       },
       {"let warp_mma_mask_", "if !warp_mma_mask_", ".is_empty() {", "let mut ctx = ctx.with_active_mask(warp_mma_mask_",
        "v2::matrix::mma_sync::<", "}\n", "let instruction_inactive_", "let instruction_undefined_zero_"}},
  };
}

TEST_F(WarpMatrix, DenseFormsChooseTheirVariant) {
  for (const MatrixCase& c : DenseCases()) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.call);
    // An ASSERT leaves the whole test, so the cases after the first refused one are not run; the
    // trace names the case.
    ASSERT_EQ(out.status, "ok");
    ExpectInOrder(out.lines, c.expected);
  }
}

TEST_F(WarpMatrix, SparseMmaReadsMetadataUnderItsMaskFirst) {
  Out out = Lower([](const N& n) {
    // Selector 2 and the ordered spelling show up again below: the first in
    // `metadata_source_mask(2_usize)` and as the last engine argument, the second as the `true` in
    // `SparseBf16<32, true>`.
    return SparseMma(n, "vura.ptx.mma_sp", tvm_test::IntImm("int32", 2), "sp::ordered_metadata");
  });
  ASSERT_EQ(out.status, "ok");
  std::vector<std::string> lines = From(out.lines, "let decoded_sparse_mma_metadata_mask_0 = ");
  ASSERT_FALSE(lines.empty()) << ::testing::PrintToString(out.lines);
  // The engine states which lanes supply metadata for this selector, and the result is cut down to
  // the active lanes. This line has to come first because the load of the metadata register runs
  // under it.
  EXPECT_EQ(lines[0],
            "let decoded_sparse_mma_metadata_mask_0 = WarpMask::from_bits(<v2::matrix::variant::SparseBf16<32, true>>"
            "::metadata_source_mask(2_usize)?.bits()) & ctx.active_mask();");
  // The metadata register is loaded for the lanes of the mask only.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "let load_context_2 = ctx.with_active_mask(decoded_sparse_mma_metadata_mask_0);") << ::testing::PrintToString(lines);
  // After the metadata come the D addresses, then the values of A, B and C, and last the engine
  // call that uses them.
  ExpectInOrder(lines, {"let decoded_sparse_mma_d_", "let decoded_sparse_mma_a_", "let decoded_sparse_mma_b_",
                        "let decoded_sparse_mma_c_",
                        "v2::matrix::mma_sp_sync::<v2::matrix::variant::SparseBf16<32, true>>(warp, v2_context(ctx), "
                        "SITE, ([v2_address::<v2::Register>((decoded_sparse_mma_d_"});
  // The accumulator consists of registers and not zero literals, so it must reach the engine call.
  EXPECT_NE(lines.back().find(", decoded_sparse_mma_c_"), std::string::npos) << lines.back();
  // The selector closes the operand tuple as a constant usize.
  EXPECT_TRUE(lines.back().ends_with(", 2_usize))?;")) << lines.back();
}

TEST_F(WarpMatrix, SparseSelectorsByName) {
  struct Selector {
    std::string_view callee;
    int64_t value;
    std::string expected;
  };
  // The range follows from the callee's name: 0 to 3 for the bare name, 0 to 1 for `_pair` and 0
  // alone for `_all`. The cases sit on both sides of each upper bound, and -1 must be refused as
  // negative, not turned into a large unsigned selector.
  const Selector cases[] = {
      {"vura.ptx.mma_sp", 3, "ok"},
      {"vura.ptx.mma_sp", 4, "Unsupported: vura.ptx.mma_sp.selector must be in [0, 3], got 4"},
      {"vura.ptx.mma_sp_pair", 1, "ok"},
      {"vura.ptx.mma_sp_pair", 2, "Unsupported: vura.ptx.mma_sp_pair.selector must be in [0, 1], got 2"},
      {"vura.ptx.mma_sp_all", 0, "ok"},
      {"vura.ptx.mma_sp_all", 1, "Unsupported: vura.ptx.mma_sp_all.selector must be in [0, 0], got 1"},
      {"vura.ptx.mma_sp", -1, "Unsupported: vura.ptx.mma_sp.selector must be in [0, 3], got -1"},
      {"vura.ptx.mma_sp_all", -1, "Unsupported: vura.ptx.mma_sp_all.selector must be in [0, 0], got -1"},
  };
  for (const Selector& c : cases) {
    SCOPED_TRACE(std::string(c.callee) + " " + std::to_string(c.value));
    // Capturing `c` by reference is enough, since `Lower` has finished with the callback when it
    // returns.
    Out out = Lower([&](const N& n) { return SparseMma(n, c.callee, tvm_test::IntImm("int32", c.value)); });
    EXPECT_EQ(out.status, c.expected);
    if (c.expected != "ok") {
      // The selector is checked before the first line is written, so a refused call leaves no
      // partial output such as a metadata mask.
      EXPECT_TRUE(out.lines.empty()) << out.lines.front();
    }
  }
}

// The sparse names the tables above do not reach, through their own forms
// (two packed f16 accumulators, or integer registers): each selects its
// engine form and checks the selector against its own range.
TEST_F(WarpMatrix, SparseNamesOfTheirOwnForms) {
  // Returns a closure that copies its arguments, because it outlives this call. The `string_view`s
  // stay valid since they refer to string literals.
  const auto f16 = [](std::string_view callee, int64_t selector, std::string_view spvariant) {
    return [=](const N& n) {
      // An f16 accumulator packs two values into one uint32 register, so D and C have two
      // registers here where the f32 form has four.
      return PtxCall(callee,
                     {Regs(n, "uint32", 2), Regs(n, "uint32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 2),
                      {n.Reg("uint32", 3)}, {tvm_test::IntImm("int32", selector)}},
                     {"sync", "aligned", spvariant, "m16n8k32", "row", "col", "f16", "f16", "f16", "f16", ""});
    };
  };
  const auto s8 = [](int64_t selector) {
    return [=](const N& n) {
      // The integer form goes back to four D and four C registers, now int32, and uses K = 64.
      return PtxCall("vura.ptx.mma_sp_int_all",
                     {Regs(n, "int32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 4), Regs(n, "int32", 4),
                      {n.Reg("uint32", 3)}, {tvm_test::IntImm("int32", selector)}},
                     {"sync", "aligned", "sp", "m16n8k64", "row", "col", "s32", "s8", "s8", "s32", ""});
    };
  };
  // The range goes with the ending of the name and not with the element type: 3 passes for
  // `f16acc`, 2 fails for its `_pair`, and 1 fails for `int_all`. The plain `sp` spelling leaves
  // the ordered argument out of `SparseF16` but writes it as `false` in `SparseI8`.
  const MatrixCase cases[] = {
      {"f16 accumulators, the last selector", f16("vura.ptx.mma_sp_f16acc", 3, "sp"),
       {"let decoded_sparse_mma_metadata_mask_", "v2::matrix::mma_sp_sync::<v2::matrix::variant::SparseF16<32, "
        "v2::matrix::variant::Fp16>>(warp, v2_context(ctx), SITE, ([v2_address::<v2::Register>((decoded_sparse_mma_d_",
        ", 3_usize))?;"}},
      {"f16 accumulators of a pair, ordered metadata", f16("vura.ptx.mma_sp_f16acc_pair", 1, "sp::ordered_metadata"),
       {"v2::matrix::mma_sp_sync::<v2::matrix::variant::SparseF16<32, v2::matrix::variant::Fp16, true>>(", ", 1_usize))?;"}},
      {"f16 accumulators of a pair, beyond it", f16("vura.ptx.mma_sp_f16acc_pair", 2, "sp"),
       {"Unsupported: vura.ptx.mma_sp_f16acc_pair.selector must be in [0, 1], got 2"}},
      {"integers of all lanes", s8(0),
       {"v2::matrix::mma_sp_sync::<v2::matrix::variant::SparseI8<64, v2::matrix::variant::I8, v2::matrix::variant::I8, "
        "false>>(", ", 0_usize))?;"}},
      {"integers of all lanes, another selector", s8(1),
       {"Unsupported: vura.ptx.mma_sp_int_all.selector must be in [0, 0], got 1"}},
  };
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.call);
    // The prefix tells a failure text from a list of fragments; without the `continue`, the text
    // would be searched for in the output.
    if (c.expected[0].starts_with("Unsupported: ")) {
      EXPECT_EQ(out.status, c.expected[0]);
      EXPECT_TRUE(out.lines.empty());
      continue;
    }
    ASSERT_EQ(out.status, "ok");
    ExpectInOrder(out.lines, c.expected);
  }
}

std::vector<MatrixCase> RefusalCases() {
  // The registers are valid for the f32 form, so a case built with this helper differs from a
  // working call in its modifiers alone.
  const auto dense = [](std::vector<std::string_view> modifiers) {
    // Copies the modifier list into the closure, which runs after this function has returned.
    return [modifiers](const N& n) {
      return PtxCall("vura.ptx.mma", {Regs(n, "float32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 2), Regs(n, "float32", 4)},
                     modifiers);
    };
  };
  // Two kinds of refusal appear. `Unsupported` marks a modifier, operand or selector that breaks a
  // rule, and `Unmodeled call` marks a combination that is well spelled but has no engine form,
  // such as m16n16k16. The latter message uses the decoded type names, so `bf16` appears as
  // `bfloat16`.
  return {
      {"sync modifier", dense({"nosync", "aligned", "m16n8k16", "row", "col", "f32", "bf16", "bf16", "f32", ""}),
       {"Unsupported: vura.ptx.mma requires sync=\"sync\", got \"nosync\""}},
      {"aligned modifier", dense({"sync", "", "m16n8k16", "row", "col", "f32", "bf16", "bf16", "f32", ""}),
       {"Unsupported: vura.ptx.mma requires aligned=\"aligned\", got \"\""}},
      {"malformed shape", dense({"sync", "aligned", "m16n8", "row", "col", "f32", "bf16", "bf16", "f32", ""}),
       {"Unsupported: vura.ptx.mma has malformed shape modifier \"m16n8\""}},
      {"unknown element type", dense({"sync", "aligned", "m16n8k16", "row", "col", "f32", "f8", "bf16", "f32", ""}),
       {"Unsupported: vura.ptx.mma has unsupported atype modifier \"f8\""}},
      {"no engine form", dense({"sync", "aligned", "m16n16k16", "row", "col", "f32", "bf16", "bf16", "f32", ""}),
       {"Unmodeled call:vura.ptx.mma: vura.ptx.mma has no engine ABI for m16n16k16 row.col "
        "float32/bfloat16/bfloat16/float32"}},
      {"layouts outside the form", dense({"sync", "aligned", "m16n8k16", "col", "row", "f32", "bf16", "bf16", "f32", ""}),
       {"Unmodeled call:vura.ptx.mma: vura.ptx.mma has no engine ABI for m16n8k16 col.row "
        "float32/bfloat16/bfloat16/float32"}},
      {"satfinite on a float form", dense({"sync", "aligned", "m16n8k16", "row", "col", "f32", "bf16", "bf16", "f32", "satfinite"}),
       {"Unmodeled call:vura.ptx.mma: vura.ptx.mma has no engine ABI for m16n8k16 row.col "
        "float32/bfloat16/bfloat16/float32"}},
      {"register counts",
       [](const N& n) {
         // The total of 14 registers fits the callee, but f16 accumulation selects a form with two
         // D and two C registers. The counts can therefore be checked only after the form has been
         // chosen from the modifiers.
         return PtxCall("vura.ptx.mma", {Regs(n, "uint32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 2), Regs(n, "uint32", 4)},
                        {"sync", "aligned", "m16n8k16", "row", "col", "f16", "f16", "f16", "f16", ""});
       },
       {"Unsupported: vura.ptx.mma register counts (4, 4, 2, 4) do not match engine ABI (2, 4, 2, 2)"}},
      {"a sunk accumulator lane",
       [](const N& n) {
         // `_` is the PTX spelling for a discarded result. Lane 1 of the accumulator is an input,
         // so there is no value that could be read for it.
         return PtxCall("vura.ptx.mma", {Regs(n, "float32", 4), Regs(n, "uint32", 4), Regs(n, "uint32", 2),
                                         {n.Reg("float32", 0), Str("_"), n.Reg("float32", 2), n.Reg("float32", 3)}},
                        {"sync", "aligned", "m16n8k16", "row", "col", "f32", "bf16", "bf16", "f32", ""});
       },
       {"Unsupported: vura.ptx.mma.c uses an unmodeled sink lane"}},
      {"sparse column-major A",
       [](const N& n) { return SparseMma(n, "vura.ptx.mma_sp", tvm_test::IntImm("int32", 0), "sp", "m16n8k32", "col"); },
       {"Unsupported: vura.ptx.mma_sp sparse engine requires m16n8 row.col"}},
      {"sparse m16n16",
       [](const N& n) { return SparseMma(n, "vura.ptx.mma_sp", tvm_test::IntImm("int32", 0), "sp", "m16n16k32"); },
       {"Unsupported: vura.ptx.mma_sp sparse engine requires m16n8 row.col"}},
      {"no sparse engine form",
       [](const N& n) { return SparseMma(n, "vura.ptx.mma_sp", tvm_test::IntImm("int32", 0), "sp", "m16n8k8"); },
       {"Unmodeled call:vura.ptx.mma_sp: vura.ptx.mma_sp has no sparse engine ABI for m16n8k8 "
        "float32/bfloat16/bfloat16/float32"}},
      {"a selector known only at run time",
       [](const N& n) { return SparseMma(n, "vura.ptx.mma_sp", n.Var("int32")); },
       {"Unsupported: vura.ptx.mma_sp.selector must specialize to an integer, got v_int32"}},
  };
}

TEST_F(WarpMatrix, WarpMmaRefusalsWriteNothing) {
  for (const MatrixCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    // Kernel analysis already refuses what the engine does not model.
    if (c.expected[0].starts_with("Unmodeled")) {
      // `Analyze` takes the place of `Lower` for these cases, as the refusal arrives before there
      // is a plan to emit from.
      EXPECT_EQ(Analyze(c.call), c.expected[0]);
      continue;
    }
    Out out = Lower(c.call);
    EXPECT_EQ(out.status, c.expected[0]);
    // The refusal must come before any output, even for the sunk accumulator lane, which is found
    // in the third operand group to be read.
    EXPECT_TRUE(out.lines.empty()) << out.lines.front();
  }
}

TEST_F(WarpMatrix, ACallWithoutPayloadIsNotCovered) {
  Names names;
  Emitter& e = Registers(names);
  // Decodes by hand and passes no payload, which the dispatch would otherwise settle. The call has
  // no arguments either, so `emit` must notice the missing payload before it looks at an operand.
  auto decoded = frontend::decode::Decoded::new_(ctx_, frontend_test::Obj(OpCall("vura.mma_fill", {}, "float32")), {},
                                                 std::nullopt);
  ASSERT_TRUE(decoded.ok()) << FailureText(decoded);
  // Calls the handler directly, since the registry sends the legacy matrix names to `emit_legacy`.
  EXPECT_EQ(FailureText(frontend::emit::matrix::emit(e, decoded.value())),
            "NotCovered: vura.mma_fill has no PTX table payload");
}


// "vura.buffer_data" of the register buffer of `dtype`.
Any DataOf(const N& n, std::string_view dtype) {
  // The iterator is used without a check, so `dtype` must be the type of one of the register
  // buffers.
  return OpCall("vura.buffer_data", {n.registers.find(dtype)->second}, "handle");
}

Any False() { return tvm_test::IntImm("bool", 0); }

// A legacy mma over the register buffers of the A, B and C types given in
// host names, with the PTX spellings of the types.
std::vector<Any> LegacyArgs(const N& n, std::string_view shape, std::vector<std::string_view> ptx_types,
                            std::vector<std::string_view> buffers, std::vector<Any> tail = {}) {
  // Positions matter to `ChangedLegacyMma`: 0 is the shape, 1 and 2 the layouts, 3 to 5 the PTX
  // types, then data and offset pairs for A (6, 7), B (8, 9) and C (10, 11), and 12 the saturate
  // flag. C's offset is int64 while the others are int32, so both accepted widths are in use.
  std::vector<Any> args = {Str(shape), Str("row"), Str("col"), Str(ptx_types[0]), Str(ptx_types[1]), Str(ptx_types[2]),
                           DataOf(n, buffers[0]), tvm_test::IntImm("int32", 0), DataOf(n, buffers[1]),
                           tvm_test::IntImm("int32", 0), DataOf(n, buffers[2]), tvm_test::IntImm("int64", 0), False()};
  // A tail supplies the optional fourteenth argument, the bit operation of the single-bit form.
  for (Any& arg : tail) args.push_back(std::move(arg));
  return args;
}

Any LegacyMma(const N& n, std::string_view shape, std::vector<std::string_view> ptx_types,
              std::vector<std::string_view> buffers, std::vector<Any> tail = {}) {
  return OpCall("vura.ptx_legacy.mma", LegacyArgs(n, shape, ptx_types, buffers, std::move(tail)));
}

// The f16 m16n8k16 legacy mma with argument `index` replaced, or dropped
// when `replacement` is none.
Any ChangedLegacyMma(const N& n, size_t index, std::optional<Any> replacement) {
  // Starts from a call that is accepted, so a refusal can be put down to the one argument that
  // changed.
  std::vector<Any> args = LegacyArgs(n, "m16n8k16", {"fp16", "fp16", "fp32"}, {"float16", "float16", "float32"});
  if (replacement) {
    args[index] = *replacement;
  } else {
    // Erasing shifts later arguments down by one. The test drops index 12, the last, so the others
    // keep their places and just the count is off.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return OpCall("vura.ptx_legacy.mma", std::move(args));
}

TEST_F(WarpMatrix, LegacyMmaReadsItsFragmentsThroughGenericLoads) {
  Out out = Lower([](const N& n) {
    // The shape has a leading dot here while the other legacy cases leave it out; both spellings
    // must be accepted.
    return LegacyMma(n, ".m16n8k16", {"fp16", "fp16", "fp32"}, {"float16", "float16", "float32"});
  });
  ASSERT_EQ(out.status, "ok");
  // Register i of a fragment lies 4 x i bytes after its first element, the
  // offset counting in elements of the fragment's type.
  const std::string offset = ", v2_mask(ctx.active_mask()))?";
  // Spells the list of register addresses. For four registers the offsets are 0, 4, 8 and 12
  // bytes, whatever the element type; `element` changes only the size argument, 2 for f16 and 4
  // for f32.
  const auto registers = [&](const std::string& base, size_t count, std::string_view element) {
    std::string list;
    for (size_t i = 0; i < count; ++i) {
      list += (i > 0 ? ", " : "") + base + ".byte_offset(&v2::R::splat(" + std::to_string(4 * i) + "_i64), " +
              std::string(element) + offset;
    }
    return "[" + list + "]";
  };
  // Spells one U32 load from generic memory per address in `sources`, so a fragment of f16 pairs
  // is read as whole 32-bit registers.
  const auto loads = [](const std::string& sources, size_t count) {
    std::string list;
    for (size_t i = 0; i < count; ++i) {
      list += (i > 0 ? ", " : "") +
              std::string("v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::U32, v2::Generic>>(warp, "
                          "v2_context(ctx), SITE, ") +
              sources + "[" + std::to_string(i) + "].clone())?";
    }
    return "[" + list + "]";
  };
  // C's pointer gets two bases: a `Register` address for the result and a `Generic` one for
  // reading the old values. A and B need only the latter kind. The addresses of a fragment are
  // listed before the loads that index them, and C has four registers like A, while B has two.
  ExpectInOrder(out.lines, {
      "let matrix_physical_pointer_0 = (PhysicalPtr::new(",
      "let matrix_warp_integer_1: WarpValue<i64> = ",
      "let matrix_warp_integer_5: WarpValue<i64> = ",
      "let legacy_mma_a_registers_base_6 = v2_address::<v2::Generic>((matrix_physical_pointer_0).clone())"
      ".element_offset(&v2_register((matrix_warp_integer_1).clone()), 2_usize" + offset + ";",
      "let legacy_mma_accumulator_registers_base_8 = v2_address::<v2::Register>((matrix_physical_pointer_4).clone())"
      ".element_offset(&v2_register((matrix_warp_integer_5).clone()), 4_usize" + offset + ";",
      "let legacy_mma_c_sources_base_9 = v2_address::<v2::Generic>((matrix_physical_pointer_4).clone())",
      "let legacy_mma_sources_10 = " + registers("legacy_mma_a_registers_base_6", 4, "2_usize") + ";",
      "let legacy_mma_values_11 = " + loads("legacy_mma_sources_10", 4) + ";",
      "let legacy_mma_sources_12 = " + registers("legacy_mma_b_registers_base_7", 2, "2_usize") + ";",
      "let legacy_mma_sources_14 = " + registers("legacy_mma_c_sources_base_9", 4, "4_usize") + ";",
  });
  // The first element of the tuple is the result, written to the registers of C themselves, so the
  // call accumulates in place. The values 11, 13 and 15 are the loaded A, B and C, and all three
  // must be complete before this line overwrites C.
  EXPECT_EQ(out.lines.back(),
            "v2::matrix::mma_sync::<v2::matrix::variant::F32B16<16, v2::matrix::variant::Fp16, "
            "v2::matrix::variant::WithC>>(warp, v2_context(ctx), SITE, (" +
                registers("legacy_mma_accumulator_registers_base_8", 4, "4_usize") +
                ", legacy_mma_values_11, legacy_mma_values_13, legacy_mma_values_15))?;");
}

std::vector<MatrixCase> LegacyCases() {
  // The accumulator type is the call's result type and not the type of the buffer: the destination
  // is the float32 buffer in these cases, even for a float16 fill.
  const auto fill = [](std::string_view dtype, Any size) {
    return [dtype, size](const N& n) {
      return OpCall("vura.mma_fill", {size, DataOf(n, "float32"), tvm_test::IntImm("int32", 0)}, dtype);
    };
  };
  // Only the extents vary between the store cases; data, offsets and the final stride-like
  // argument 16 stay the same.
  const auto store = [](int64_t m, int64_t n_extent) {
    return [m, n_extent](const N& n) {
      return OpCall("vura.mma_store_legacy",
                    {tvm_test::IntImm("int32", m), tvm_test::IntImm("int32", n_extent), DataOf(n, "int32"),
                     DataOf(n, "float32"), tvm_test::IntImm("int32", 0), tvm_test::IntImm("int32", 16)},
                    "float32");
    };
  };
  // Forms without an engine variant read `Unsupported` here, where the PTX-table names above
  // report `Unmodeled call`. For the float16 fill, slot s lies s * 2 bytes after the base, so the
  // eight slots sit at 0, 2 and so on up to 14. A size of 0 is refused and does not become an
  // empty loop.
  return {
      {"m8n8k4 with f32 accumulators",
       [](const N& n) { return LegacyMma(n, "m8n8k4", {"f16", "f16", "f32"}, {"float16", "float16", "float32"}); },
       {"v2::matrix::mma_sync::<v2::matrix::variant::M8N8K4F32F32<v2::matrix::variant::Row, "
        "v2::matrix::variant::Col, v2::matrix::variant::WithC>>("}},
      {"single-bit xor",
       [](const N& n) {
         // The operands are uint32 buffers because b1 matrices are packed into words, and `xor` is
         // passed as the fourteenth argument.
         return LegacyMma(n, "m16n8k128", {"b1", "b1", "s32"}, {"uint32", "uint32", "int32"}, {Str("xor")});
       },
       {"v2::matrix::variant::Binary<16, 128, v2::matrix::variant::Xor, v2::matrix::variant::WithC>>("}},
      {"fp64 loads 64-bit registers",
       [](const N& n) { return LegacyMma(n, "m8n8k4", {"fp64", "fp64", "fp64"}, {"float64", "float64", "float64"}); },
       {"v2::mem::variant::Ld<v2::reg::variant::F64, v2::Generic>", "v2::matrix::variant::F64<8, 4, "
        "v2::matrix::variant::WithC>>("}},
      {"an fp8 form the legacy calls may not use",
       [](const N& n) { return LegacyMma(n, "m16n8k16", {"e4m3", "e4m3", "fp32"}, {"uint8", "uint8", "float32"}); },
       {"Unsupported: vura.ptx_legacy.mma has no engine ABI for m16n8k16 row.col "
        "float32/float8_e4m3fn/float8_e4m3fn/float32"}},
      {"a float64 m16n8 form",
       [](const N& n) { return LegacyMma(n, "m16n8k8", {"fp64", "fp64", "fp64"}, {"float64", "float64", "float64"}); },
       {"Unsupported: vura.ptx_legacy.mma has no engine ABI for m16n8k8 row.col float64/float64/float64/float64"}},
      {"a malformed shape",
       [](const N& n) { return LegacyMma(n, "16x8x16", {"fp16", "fp16", "fp32"}, {"float16", "float16", "float32"}); },
       {"Unsupported: vura.ptx_legacy.mma.shape must be mMxNxK, got \"16x8x16\""}},
      {"a saturate known only at run time",
       [](const N& n) { return ChangedLegacyMma(n, 12, n.Var("bool")); },
       {"Unsupported: vura.ptx_legacy.mma.saturate must specialize to bool, got v_bool"}},
      {"an offset of a float type",
       [](const N& n) { return ChangedLegacyMma(n, 9, n.Var("float32")); },
       {"Unsupported: vura.ptx_legacy.mma argument 9 must be one of [\"int32\", \"int64\"], got float32"}},
      {"twelve arguments",
       [](const N& n) { return ChangedLegacyMma(n, 12, std::nullopt); },
       {"Unsupported: vura.ptx_legacy.mma expects 13 or 14 arguments, got 12"}},
      {"a result", [](const N& n) { return OpCall("vura.ptx_legacy.mma", {}, "float32"); },
       {"Unsupported: vura.ptx_legacy.mma must return void, got float32"}},
      {"fill of float16 eight slots", fill("float16", tvm_test::IntImm("int32", 8)),
       {"let mma_fill_base_", " = v2_address::<v2::Generic>(matrix_physical_pointer_", "2_usize, v2_mask(ctx.active_mask()))?;",
        "for mma_fill_slot_", " in 0..8_usize {", ".byte_offset(&v2::R::splat((mma_fill_slot_",
        " * 2_usize) as i64), 2_usize, v2_mask(ctx.active_mask()))?;",
        "    v2::mem::st::<v2::mem::variant::St<", ", v2::Generic>>(warp, v2_context(ctx), SITE, (mma_fill_address_",
        ", v2::R::splat(0.0_f32)))?;\n}"}},
      {"fill of no slots", fill("float32", tvm_test::IntImm("int32", 0)),
       {"Unsupported: vura.mma_fill.local_size must be positive"}},
      {"fill of bfloat16", fill("bfloat16", tvm_test::IntImm("int32", 8)),
       {"Unsupported: vura.mma_fill accumulator dtype must be one of [\"float16\", \"float32\", \"float64\", \"int32\"], "
        "got \"bfloat16\""}},
      {"store of m16n16", store(16, 16), {"for mma_store_local_id_"}},
      {"store of m16n8", store(16, 8), {"Unsupported: vura.mma_store_legacy supports only m=16, n=16"}},
      {"destination that is no address",
       [](const N& n) {
         // A uint32 variable takes the destination's place; with a size of 1 and a valid offset,
         // the missing handle is the sole reason for refusal.
         return OpCall("vura.mma_fill", {tvm_test::IntImm("int32", 1), n.Var("uint32"), tvm_test::IntImm("int32", 0)},
                       "float32");
       },
       {"Unsupported: vura.mma_fill requires a handle destination and integer offset"}},
  };
}

TEST_F(WarpMatrix, LegacyFormsAndRefusals) {
  for (const MatrixCase& c : LegacyCases()) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.call);
    // For a refusal just the status is compared here, not whether lines were written.
    if (c.expected[0].starts_with("Unsupported")) {
      EXPECT_EQ(out.status, c.expected[0]);
      continue;
    }
    ASSERT_EQ(out.status, "ok");
    // Fragments must appear in the listed order with other text allowed between them, so the cases
    // do not depend on the numbers in generated names.
    ExpectInOrder(out.lines, c.expected);
  }
}

}  // namespace matrix_test
}  // namespace emit_test
