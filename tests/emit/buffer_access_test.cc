// Buffer addressing as generated code sees it: the physical element index
// and owner mask of one access through the buffer's layout, buffer storage
// references and logical names, declared views and raw pointers.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/util.h"
#include "frontend/emit/buffer_access.h"
#include "frontend/emit/layout.h"
#include "host_values.h"

namespace emit_test {
namespace {

namespace fe = frontend::emit;
using frontend_test::BufferOf;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::IterOf;
using frontend_test::TileOf;

// Keeps the order of the indices, and an empty list gives an empty vector.
std::vector<tvm::ir::Expr> Exprs(const std::vector<Any>& values) {
  std::vector<tvm::ir::Expr> out;
  for (const Any& v : values) out.push_back(v.as<tvm::ir::Expr>());
  return out;
}

tvm::vura::BufferVar Var(const Any& buffer) { return buffer.as<tvm::vura::BufferVar>(); }

// The lines written since `from`, one a line, without the base indentation.
std::string LinesSince(const Emitter& e, size_t from) {
  std::string out;
  // The base indentation is four characters. substr throws on a shorter line, so this relies on
  // each line having it. When nothing was written since `from`, the result is empty.
  for (size_t i = from; i < e.lines.size(); ++i) out += e.lines[i].substr(4) + "\n";
  return out;
}

// Over plans a kernel around the buffers under test and returns its emitter. A test then binds the
// index variables on that emitter and passes it to Access.
class BufferAddressing : public EmitterTest {
 protected:
  // An emitter over a kernel that takes `params` and allocates `locals`.
  Emitter& Over(std::vector<Any> params, std::vector<Any> locals = {}, std::vector<Any> more = {}) {
    std::vector<Any> body;
    // Allocations come before the statements in `more`, so those may refer to the locals.
    for (const Any& b : locals) body.push_back(frontend_test::Alloc(b));
    for (const Any& s : more) body.push_back(s);
    // Keeps the body from being empty when a test passes neither locals nor further statements.
    body.push_back(frontend_test::Nop());
    KernelPlan& plan = Plan(frontend_test::Func(std::move(params), frontend_test::Seq(body)));
    // A kernel whose memory plan was refused shows its reasons here, ahead of the less direct
    // mismatches that would follow.
    EXPECT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
    return Make(plan);
  }

  // The lines and result of the index and then the mask of one access, or
  // the first failure after the lines written before it.
  static std::string Access(Emitter& e, const Any& buffer, const std::vector<Any>& indices,
                            std::string_view base = "ctx.active_mask()") {
    // Taken before any lowering, so the text holds only what this access wrote.
    const size_t from = e.lines.size();
    const auto index_exprs = Exprs(indices);
    // The index is lowered before the mask, and the expected texts depend on that order:
    // broadcast_0 belongs to the index, and the cast for a varying owner index follows as cast_1.
    auto index = fe::physical_index(e, Var(buffer), index_exprs);
    // Lines written before a failure stay in the result, so an expected text with only the failure
    // also proves that nothing was written first.
    if (!index.ok()) return LinesSince(e, from) + FailureText(index);
    auto mask = fe::physical_access_mask(e, Var(buffer), index_exprs, base);
    if (!mask.ok()) return LinesSince(e, from) + FailureText(mask);
    return LinesSince(e, from) + "index " + index.value().code + ":" + index.value().rust_type +
           (index.value().varying ? " varying" : " uniform") + "; mask " + mask.value();
  }
};

TEST_F(BufferAddressing, IndexAndOwnerMaskOfOneAccess) {
  Any i = tvm_test::Var("i", "int32"), j = tvm_test::Var("j", "int32");
  Any flat = frontend_test::Buffer("A", "float32", {I32(8)});
  // Strides replace the row-major step: element (i, 5) lies at i * 16 + 5 * 2, so i = 1 gives 26.
  // The sum wraps in int32 and is widened to i64 last.
  Any strided = BufferOf("S", {.shape = {I32(4), I32(8)}, .scope = "shared", .strides = {I32(16), I32(2)}});
  Any pointer = frontend_test::PointerVar("p", "float32"), offset = tvm_test::Var("off", "int32");
  // The offset is known only at run time, so index 1 becomes 1 + off in the generated code.
  Any shifted = BufferOf("O", {.shape = {I32(8)}, .elem_offset = offset});
  // Two float4 elements share a byte, so a start at element 3 is the upper half of byte 1. The
  // expected index for element 2 adds 1 and not the whole offset of 3.
  Any packed = BufferOf("P", {.dtype = "float4_e2m1fn", .shape = {I32(8)}, .scope = "local", .elem_offset = I32(3)});
  // The "m" iterator feeds the memory index and "laneid" the owner test. For indices (1, j) the
  // memory index is just 1, and j decides which lane may access it.
  Any lanes = BufferOf("R", {.shape = {I32(4), I32(32)}, .scope = "local",
                             .layout = TileOf({IterOf(4, 1, "m"), IterOf(32, 1, "laneid")})});
  // Neither iterator maps to memory, so the memory index is 0 and both indices become owner tests.
  // The extent of 4 gives the modulus: warp 5 has wid_in_wg 5 % 4 = 1. The thread test is written
  // before the warp test although the layout names the warp first.
  Any warps = BufferOf("W", {.shape = {I32(4), I32(32)}, .scope = "local",
                             .layout = TileOf({IterOf(4, 1, "wid_in_wg"), IterOf(32, 1, "tid_in_wg")})});
  struct Case {
    std::string name;
    Any buffer;
    std::vector<Any> indices;
    std::string expected;
  };
  const Case cases[] = {
      {"default layout: the base mask, no owner line", flat, {I32(3)},
       "let broadcast_0 = WarpValue::splat(3_i64);\n"
       "index broadcast_0:i64 varying; mask ctx.active_mask()"},
      // The host folds the int64 zero into the operands' type.
      {"explicit strides", strided, {i, I32(5)},
       "let broadcast_0 = WarpValue::splat((((((0_i32)).wrapping_add((((i_u)).wrapping_mul((16_i32)))))).wrapping_add("
       "(((5_i32)).wrapping_mul((2_i32))))) as i64);\n"
       "index broadcast_0:i64 varying; mask ctx.active_mask()"},
      {"runtime element offset added last", shifted, {I32(1)},
       "let broadcast_0 = WarpValue::splat((((1_i32)).wrapping_add((off_u))) as i64);\n"
       "index broadcast_0:i64 varying; mask ctx.active_mask()"},
      {"packed float4 start in the upper half", packed, {I32(2)},
       "let broadcast_0 = WarpValue::splat(((2_i64)).wrapping_add((1_i64)));\n"
       "index broadcast_0:i64 varying; mask ctx.active_mask()"},
      // The layout's own shape: each index goes to its iterator.
      {"owner lane from a varying index", lanes, {I32(1), j},
       "let broadcast_0 = WarpValue::splat(1_i64);\n"
       "let cast_1 = frontend_expr::i32::cast::i64(&j_v);\n"
       "let layout_owner_laneid_0 = cast_1;\n"
       "let layout_owner_mask_1 = (ctx.active_mask()) & WarpMask::from_predicate(|lane| "
       "(layout_owner_laneid_0[lane]) == (lane as i64));\n"
       "index broadcast_0:i64 varying; mask layout_owner_mask_1"},
      {"owner lane from a uniform index", lanes, {I32(1), I32(7)},
       "let broadcast_0 = WarpValue::splat(1_i64);\n"
       "let layout_owner_laneid_0 = 7_i64;\n"
       "let layout_owner_mask_1 = (ctx.active_mask()) & WarpMask::from_predicate(|lane| "
       "(layout_owner_laneid_0) == (lane as i64));\n"
       "index broadcast_0:i64 varying; mask layout_owner_mask_1"},
      {"warp and thread owners in axis order, memory at 0", warps, {I32(1), I32(2)},
       "let broadcast_0 = WarpValue::splat((0_i32) as i64);\n"
       "let layout_owner_tid_in_wg_0 = 2_i64;\n"
       "let layout_owner_wid_in_wg_1 = 1_i64;\n"
       "let layout_owner_mask_2 = (ctx.active_mask()) & WarpMask::from_predicate(|lane| "
       "(layout_owner_tid_in_wg_0) == (((ctx.warp_id_in_cta() % 4) * WARP_SIZE + lane) as i64) && "
       "(layout_owner_wid_in_wg_1) == ((ctx.warp_id_in_cta() % 4) as i64));\n"
       "index broadcast_0:i64 varying; mask layout_owner_mask_2"},
      {"wrong index count", strided, {I32(1)}, "Unsupported: buffer:S:expected 2 indices, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emitter for each row lets the expected names start at 0 again. The kernel takes flat
    // and the pointer, allocates the four local and shared buffers, and declares the shifted view
    // over the pointer.
    Emitter& e = Over({flat, pointer}, {strided, packed, lanes, warps}, {frontend_test::Decl(shifted, pointer)});
    // The bound names differ from the variable names, so the expected text shows that the binding
    // was used. i is uniform and j varying, which is why only j is read per lane in the mask.
    e.bindings.set(frontend_test::Obj(i), Uniform("i_u", "i32"));
    e.bindings.set(frontend_test::Obj(j), Varying("j_v", "i32"));
    e.bindings.set(frontend_test::Obj(offset), Uniform("off_u", "i32"));
    EXPECT_EQ(Access(e, c.buffer, c.indices), c.expected);
  }
}

// A tensor-memory view maps to "TCol" and "TLane", neither a memory nor an
// owner axis: the offset lists every mapped axis, the owner coordinates
// only the offending ones, and the index refuses before any layout work.
TEST_F(BufferAddressing, AxesOutsideMemoryAndOwnersAreRefused) {
  // Every axis of this view is outside memory and owners, so each function must refuse it by its
  // own rule.
  Any tmem = BufferOf("T", {.shape = {I32(128), I32(4)}, .scope = "tmem",
                            .layout = TileOf({IterOf(128, 1, "TLane"), IterOf(4, 1, "TCol")}),
                            .allocated_addr = {I32(0)}});
  Emitter& e = Over({}, {}, {frontend_test::Decl(tmem, tvm_test::Var("tmem_base", "handle"))});
  const auto at = Exprs({I32(1), I32(2)});
  // The signature keeps the declared order, TLane first, while the axis lists in the messages are
  // sorted by name, TCol first.
  const std::string signature = "TileLayout(shard=[128:1@TLane,4:1@TCol],replica=[])";
  EXPECT_EQ(FailureText(fe::physical_element_offset(e, Var(tmem), at)),
            "Unsupported: buffer:T:layout maps to unsupported axes [\"TCol\", \"TLane\"]: " + signature);
  EXPECT_EQ(FailureText(fe::physical_owner_coordinates(e, Var(tmem), at)),
            "Unsupported: buffer:T:layout maps to unsupported owner axes [\"TCol\", \"TLane\"]: " + signature);
  // Access stops at the index, so the mask is not tried, and no line comes before the message.
  EXPECT_EQ(Access(e, tmem, {I32(1), I32(2)}), "Unsupported: buffer:T:does not have a linear physical index");
  // The count is checked before the axes: this view also has unsupported owner axes, yet the count
  // is what gets reported.
  EXPECT_EQ(FailureText(fe::physical_owner_coordinates(e, Var(tmem), Exprs({I32(1)}))),
            "Unsupported: buffer:T:expected 2 indices, got 1");
  // Mapping alone accepts these axes. The refusals above belong to the functions that use the
  // mapping.
  auto mapped = fe::mapped_axes(Var(tmem), at);
  ASSERT_EQ(FailureText(mapped), "ok");
  ASSERT_EQ(mapped.value().size(), 2u);
  // Sorted by axis name, not in the order the layout declares them.
  EXPECT_EQ(mapped.value()[0].first, "TCol");
  EXPECT_EQ(mapped.value()[1].first, "TLane");
  // A refusal must leave no partial output behind, and this covers all the calls above because
  // they share one emitter.
  EXPECT_TRUE(e.lines.empty());
}

}  // namespace
}  // namespace emit_test
