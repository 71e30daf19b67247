// Buffer addressing as generated code sees it: the physical element index
// and owner mask of one access through the buffer's layout, buffer storage
// references and logical names, declared views and raw pointers.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/layout.h"
#include "host_values.h"

namespace emit_test {
namespace buffer_access_test {
namespace {

namespace fe = frontend::emit;
using frontend_test::BufferOf;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::IterOf;
using frontend_test::TileOf;

// Keeps the order of the values, because an index's position decides which dimension it addresses.
std::vector<tvm::ir::Expr> Exprs(const std::vector<Any>& values) {
  std::vector<tvm::ir::Expr> out;
  for (const Any& v : values) out.push_back(v.as<tvm::ir::Expr>());
  return out;
}

tvm::vura::BufferVar Var(const Any& buffer) { return buffer.as<tvm::vura::BufferVar>(); }

// The lines written since `from`, one a line, without the base indentation.
std::string LinesSince(const Emitter& e, size_t from) {
  std::string out;
  // substr(4) throws for a line shorter than four characters, so each written line has to carry
  // the base indentation. Deeper nesting keeps its extra spaces and shows up in the expected text.
  for (size_t i = from; i < e.written_lines().size(); ++i) (out += e.written_lines()[i].substr(4)) += "\n";
  return out;
}

// Over builds the kernel and its emitter; Access then asks that emitter for one index and one
// mask. The tests compare generated text, so names such as broadcast_0 hold only while the emitter
// is new and the calls run in a fixed order.
class BufferAddressing : public EmitterTest {
 protected:
  // An emitter over a kernel that takes `params` and allocates `locals`.
  Emitter& Over(std::vector<Any> params, std::vector<Any> locals = {}, std::vector<Any> more = {}) {
    // Allocations come before the extra statements, so a declaration in `more` can refer to a
    // local. The closing Nop keeps the sequence non-empty when both lists are empty.
    std::vector<Any> body;
    for (const Any& b : locals) body.push_back(frontend_test::Alloc(b));
    for (const Any& s : more) body.push_back(s);
    body.push_back(frontend_test::Nop());
    KernelPlan& plan = Plan(frontend_test::Func(std::move(params), frontend_test::Seq(body)));
    // A non-fatal check, because gtest's ASSERT macros need a function returning void and this one
    // returns an emitter.
    EXPECT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
    return Make(plan);
  }

  // The lines and result of the index and then the mask of one access, or
  // the first failure after the lines written before it.
  static std::string Access(Emitter& e, const Any& buffer, const std::vector<Any>& indices,
                            std::string_view base = "ctx.active_mask()") {
    // Taken before any lowering, so that lines an earlier call left in the same emitter stay out
    // of the result.
    const size_t from = e.written_lines().size();
    const auto index_exprs = Exprs(indices);
    // The index is lowered before the mask, and a failed index returns without asking for the
    // mask. Swapping the two would change the order of the expected lines and which failure is
    // reported.
    auto index = fe::physical_index(e, Var(buffer), index_exprs);
    if (!index.ok()) return LinesSince(e, from) + FailureText(index);
    auto mask = fe::physical_access_mask(e, Var(buffer), index_exprs, base);
    if (!mask.ok()) return LinesSince(e, from) + FailureText(mask);
    return LinesSince(e, from) + "index " + index.value().code + ":" + index.value().rust_type +
           (index.value().varying ? " varying" : " uniform") + "; mask " + mask.value();
  }
};

// Each case fixes the complete text of one access. An index that the layout sends to a memory axis
// adds to the element index, while one sent to an owner axis narrows the mask instead.
TEST_F(BufferAddressing, IndexAndOwnerMaskOfOneAccess) {
  Any i = tvm_test::Var("i", "int32"), j = tvm_test::Var("j", "int32");
  Any flat = frontend_test::Buffer("A", "float32", {I32(8)});
  // With strides 16 and 2, indices (i, 5) give i * 16 + 5 * 2, which is i * 16 + 10. The shape
  // plays no part in that sum, but its rank does set how many indices are required.
  Any strided = BufferOf("S", {.shape = {I32(4), I32(8)}, .scope = "shared", .strides = {I32(16), I32(2)}});
  // The offset is a variable, so it appears in the generated sum as off_u and cannot be folded:
  // index 1 becomes 1 + off_u, computed in i32 and only then widened to i64.
  Any pointer = frontend_test::PointerVar("p", "float32"), offset = tvm_test::Var("off", "int32");
  Any shifted = BufferOf("O", {.shape = {I32(8)}, .elem_offset = offset});
  // Three 4-bit elements are 12 bits, one whole byte and a half. The expected sum adds 1 for this
  // offset and takes the index 2 as it is, giving 2 + 1.
  Any packed = BufferOf("P", {.dtype = "float4_e2m1fn", .shape = {I32(8)}, .scope = "local", .elem_offset = I32(3)});
  // Only the first dimension takes up memory: indices (1, 7) give element 1, and the 7 becomes a
  // test that keeps lane 7 alone. A varying second index is compared lane by lane, a uniform one
  // as a single value.
  Any lanes = BufferOf("R", {.shape = {I32(4), I32(32)}, .scope = "local",
                             .layout = TileOf({IterOf(4, 1, "m"), IterOf(32, 1, "laneid")})});
  // Neither dimension reaches memory, so the element index is 0 whatever the indices are. Both
  // turn into owner tests joined by &&, with tid_in_wg written before wid_in_wg although the
  // layout lists them the other way round.
  Any warps = BufferOf("W", {.shape = {I32(4), I32(32)}, .scope = "local",
                             .layout = TileOf({IterOf(4, 1, "wid_in_wg"), IterOf(32, 1, "tid_in_wg")})});
  struct Case {
    std::string name;
    Any buffer;
    std::vector<Any> indices;
    std::string expected;
  };
  // Two number sequences run side by side in these texts: broadcast_0 and cast_1 share one, the
  // layout_owner names share another. The last case fails on its index count before a line is
  // written, so its text is the failure alone.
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
    // A new emitter for each case restarts the numbering at 0. The shifted view is declared over
    // the pointer parameter instead of being allocated like the other locals.
    Emitter& e = Over({flat, pointer}, {strided, packed, lanes, warps}, {frontend_test::Decl(shifted, pointer)});
    e.bind(frontend_test::Obj(i), Uniform("i_u", "i32"));
    // j is the only varying binding, and that is why its owner coordinate is read with [lane]
    // while the one made from the constant 7 is not.
    e.bind(frontend_test::Obj(j), Varying("j_v", "i32"));
    e.bind(frontend_test::Obj(offset), Uniform("off_u", "i32"));
    EXPECT_EQ(Access(e, c.buffer, c.indices), c.expected);
  }
}

// A tensor-memory view maps to "TCol" and "TLane", neither a memory nor an
// owner axis: the offset lists every mapped axis, the owner coordinates
// only the offending ones, and the index refuses before any layout work.
TEST_F(BufferAddressing, AxesOutsideMemoryAndOwnersAreRefused) {
  // The first dimension, 128, goes to TLane and the second, 4, to TCol. The failures name the axes
  // in sorted order, TCol first, while the layout signature keeps the order given here.
  Any tmem = BufferOf("T", {.shape = {I32(128), I32(4)}, .scope = "tmem",
                            .layout = TileOf({IterOf(128, 1, "TLane"), IterOf(4, 1, "TCol")}),
                            .allocated_addr = {I32(0)}});
  // The declaration is never emitted, so the answers below rest on what the plan holds about the
  // view and not on a binding made at run time.
  Emitter& e = Over({}, {}, {frontend_test::Decl(tmem, tvm_test::Var("tmem_base", "handle"))});
  const auto at = Exprs({I32(1), I32(2)});
  const std::string signature = "TileLayout(shard=[128:1@TLane,4:1@TCol],replica=[])";
  EXPECT_EQ(FailureText(fe::physical_element_offset(e, Var(tmem), at)),
            "Unsupported: buffer:T:layout maps to unsupported axes [\"TCol\", \"TLane\"]: " + signature);
  EXPECT_EQ(FailureText(fe::physical_owner_coordinates(e, Var(tmem), at)),
            "Unsupported: buffer:T:layout maps to unsupported owner axes [\"TCol\", \"TLane\"]: " + signature);
  // Access stops at the index, so the mask's own refusal of the same axes does not show here.
  EXPECT_EQ(Access(e, tmem, {I32(1), I32(2)}), "Unsupported: buffer:T:does not have a linear physical index");
  // The count is checked ahead of the axes: this layout would be refused with two indices as well,
  // yet one index reports the count.
  EXPECT_EQ(FailureText(fe::physical_owner_coordinates(e, Var(tmem), Exprs({I32(1)}))),
            "Unsupported: buffer:T:expected 2 indices, got 1");
  // Listing the axes is no error even when neither can be addressed; only the callers that need
  // memory or owner axes refuse them. The pairs come back sorted by axis name.
  auto mapped = fe::mapped_axes(e, Var(tmem), at);
  ASSERT_EQ(FailureText(mapped), "ok");
  ASSERT_EQ(mapped.value()->size(), 2u);
  EXPECT_EQ((*mapped.value())[0].first, "TCol");
  EXPECT_EQ((*mapped.value())[1].first, "TLane");
  // Neither the refusals nor the successful listing may leave code behind, since a caller could
  // otherwise emit half an access.
  EXPECT_TRUE(e.written_lines().empty());
}

// Used as the data operand of a declaration, this makes one buffer a view of another buffer's
// storage.
Any DataOf(const Any& buffer) { return frontend_test::OpCall("vura.buffer_data", {buffer}, "handle"); }
// Placed in a kernel body so that the plan sees the view as referenced. These loads are planned
// but not emitted in this file, so the single index 0 also serves views of higher rank.
Any Read(const Any& buffer) { return tvm_test::Evaluate(frontend_test::Load(buffer, {I32(0)})); }

// The lines a declaration writes, then "=> " and the view's storage
// reference afterwards; or the failure after the lines written before it.
std::string Declare(Emitter& e, const Any& decl, const Any& view) {
  // The declaration has to be emitted before the reference is requested, because a dynamic view
  // has no storage name until then. A failing reference is put into the text, which lets a case
  // expect a silent declaration followed by a refusal.
  const size_t from = e.written_lines().size();
  auto declared = e.emit_stmt(decl.as<tvm::vura::Stmt>());
  if (!declared.ok()) return LinesSince(e, from) + FailureText(declared);
  auto reference = fe::buffer_ref(e, Var(view));
  return LinesSince(e, from) + "=> " + (reference.ok() ? reference.value() : FailureText(reference));
}

// The data operand decides the path: a parameter's storage is known in advance and needs no code,
// a typed pointer is turned into a view directly, and an integer address must first be resolved
// against the candidate buffers.
TEST_F(BufferAddressing, DeclaredViewsOverPhysicalPointers) {
  Any a = frontend_test::Buffer("A", "float32", {I32(8)});
  Any floats = frontend_test::PointerVar("pf", "float32"), bytes = frontend_test::PointerVar("pb", "uint8");
  Any address = tvm_test::Var("addr", "uint64"), half = tvm_test::Var("half", "uint16");
  // The offset of 8 float32 elements becomes 8 * 4 = 32 bytes and the 256 elements become 1024
  // bytes, the two numbers that runtime_view receives before the item size of 4.
  Any view = BufferOf("V", {.shape = {I32(256)}, .elem_offset = I32(8)});
  // Item size 1 leaves the numbers unscaled: 0 bytes of offset and 16 bytes of extent. It also
  // matches the uint8 pointee, so with_pointee_itemsize is left out.
  Any byte_view = BufferOf("U", {.dtype = "uint8", .shape = {I32(16)}});
  struct Case {
    std::string name;
    Any view, data;
    bool read;
    std::string expected;
  };
  // The integer address case writes three lines, each using the one before: broadcast the scalar,
  // resolve it to a pointer, open the view. The resolved pointer takes number 0, so the view is
  // named pointer_view_1.
  const Case cases[] = {
      {"a static view of a parameter writes nothing", view, DataOf(a), true, "=> buffers.buffers[1]"},
      {"float32 pointee: no item size", view, floats, true,
       "let pointer_view_0 = buffers.pointer_0.clone().runtime_view(&physical, (buffers.pointer_0.clone()).pointer_space_for_mask("
       "ctx.active_mask())?, 32_usize, 1024_usize, 4_usize, &ctx, ctx.active_mask())?;\n=> pointer_view_0"},
      {"byte pointee: the view's item size", view, bytes, true,
       "let pointer_view_0 = buffers.pointer_1.clone().with_pointee_itemsize(4_usize).runtime_view(&physical, "
       "(buffers.pointer_1.clone()).pointer_space_for_mask(ctx.active_mask())?, 32_usize, 1024_usize, 4_usize, &ctx, "
       "ctx.active_mask())?;\n=> pointer_view_0"},
      {"byte view over a byte pointer", byte_view, bytes, true,
       "let pointer_view_0 = buffers.pointer_1.clone().runtime_view(&physical, (buffers.pointer_1.clone()).pointer_space_for_mask("
       "ctx.active_mask())?, 0_usize, 16_usize, 1_usize, &ctx, ctx.active_mask())?;\n=> pointer_view_0"},
      {"a generic integer address", view, address, true,
       "let broadcast_0 = WarpValue::splat(buffers.scalar_0);\n"
       "let raw_generic_pointer_0 = physical_ptr_from_view_addresses_u64(&physical, &buffers.raw_generic_candidates, "
       "&broadcast_0, &ctx, (ctx.active_mask()))?;\n"
       "let pointer_view_1 = raw_generic_pointer_0.with_pointee_itemsize(4_usize).runtime_view(&physical, "
       "(raw_generic_pointer_0).pointer_space_for_mask(ctx.active_mask())?, 32_usize, 1024_usize, 4_usize, &ctx, "
       "ctx.active_mask())?;\n=> pointer_view_1"},
      {"an unreferenced view over an integer address", view, address, false,
       "=> Unsupported: buffer:V:dynamic DeclBuffer view is used before declaration"},
      {"a 16-bit address", view, half, true,
       "Unsupported: buffer:V:integer data address lowered to u16, expected u32 or u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any decl = frontend_test::Decl(c.view, c.data);
    std::vector<Any> body = {decl};
    // Without the read, declaring the view over an integer address writes nothing, and a later
    // reference fails as if the view had never been declared.
    if (c.read) body.push_back(Read(c.view));
    body.push_back(frontend_test::Nop());
    // Parameters are numbered within their kind: addr is scalar_0, pf is pointer_0 and pb is
    // pointer_1, although two scalars and a buffer stand ahead of the pointers.
    KernelPlan& plan = Plan(frontend_test::Func({address, half, a, floats, bytes}, frontend_test::Seq(body)));
    ASSERT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
    Emitter& e = Make(plan);
    EXPECT_EQ(Declare(e, decl, c.view), c.expected);
  }
}

TEST_F(BufferAddressing, AViewBindingLastsForItsScopeAndCrossesIntoCaptures) {
  Any p = frontend_test::PointerVar("p", "float32");
  Any view = BufferOf("V", {.shape = {I32(4)}});
  // Two declarations of one view over the same pointer, so that only the place and time of each
  // can account for the different names they bind.
  Any first = frontend_test::Decl(view, p), second = frontend_test::Decl(view, p);
  Emitter& e = Make(Plan(frontend_test::Func({p}, frontend_test::Seq({first, second, Read(view)}))));
  const std::string before = "Unsupported: buffer:V:dynamic DeclBuffer view is used before declaration";
  // The storage reference and the data pointer both need the binding, so both must fail in the
  // same way until a declaration has been emitted.
  EXPECT_EQ(FailureText(fe::buffer_ref(e, Var(view))), before);
  EXPECT_EQ(FailureText(fe::emit_buffer_data_pointer(e, DataOf(view).as<tvm::ir::Expr>())), before);
  // Taken before the first declaration, so each restore below drops every binding made since and
  // leaves the view undeclared again.
  auto scope = e.scope_snapshot();
  ASSERT_TRUE(e.emit_stmt(first.as<tvm::vura::Stmt>()).ok());
  // Opens a capture between the two declarations: the first binding now lies outside it and the
  // second will lie inside.
  e.push_split_effects(false);
  ASSERT_TRUE(e.emit_stmt(second.as<tvm::vura::Stmt>()).ok());
  // The latest declaration wins; it was made inside the capture, which
  // passes nothing for it.
  const std::string inner = e.scoped_buffers.back().second;
  // The outer binding is still on the list beneath the inner one; lookup takes the newest instead
  // of replacing the old entry.
  EXPECT_EQ(e.scoped_buffers.size(), 2u);
  EXPECT_EQ(fe::buffer_ref(e, Var(view)).value(), inner);
  EXPECT_TRUE(e.split_stack.back().runtime_buffers.empty());
  auto pointer = fe::emit_buffer_data_pointer(e, DataOf(view).as<tvm::ir::Expr>());
  ASSERT_EQ(FailureText(pointer), "ok");
  // The pointer starts at element 0 of the view's own storage, since any offset was applied when
  // the view was opened.
  EXPECT_EQ(pointer.value().code, "PhysicalPtr::new(" + inner + ".clone(), WarpValue::splat(0_i64), 1)");
  // The capture was opened after the snapshot, so it is closed before the scope goes back.
  e.split_stack.pop_back();
  e.restore_scope(scope);
  ASSERT_TRUE(e.emit_stmt(first.as<tvm::vura::Stmt>()).ok());
  const std::string outer = e.scoped_buffers.back().second;
  // Restoring the scope removes the binding but does not hand out its name again, so code already
  // written with the old name cannot clash with the new one.
  EXPECT_NE(outer, inner);
  e.push_split_effects(false);
  e.push_split_effects(false);
  // The binding lies outside both nested captures, so each must list it for the value to reach the
  // innermost. Asking twice shows that a repeated use adds no second entry.
  EXPECT_EQ(fe::buffer_ref(e, Var(view)).value(), outer);
  EXPECT_EQ(fe::buffer_ref(e, Var(view)).value(), outer);
  for (const auto& capture : e.split_stack) EXPECT_EQ(capture.runtime_buffers, std::vector<std::string>{outer});
  e.split_stack.clear();
  e.restore_scope(scope);
  EXPECT_EQ(FailureText(fe::buffer_ref(e, Var(view))), before);
}

// A view at its source's start with another shape takes the source's name, as R and then G lead
// back to A. N has A's own shape and keeps its name, and so does S, which begins at element 4. An
// empty name falls back to the source.
TEST_F(BufferAddressing, LogicalNamesFollowViewChainsAndTensorMemoryRegions) {
  Any a = frontend_test::Buffer("A", "float32", {I32(8)});
  Any reshaped = frontend_test::Buffer("R", "float32", {I32(2), I32(4)});
  Any renamed = frontend_test::Buffer("N", "float32", {I32(8)});
  Any unnamed = frontend_test::Buffer("", "float32", {I32(8)});
  Any shifted = BufferOf("S", {.shape = {I32(4)}, .elem_offset = I32(4)});
  Any again = frontend_test::Buffer("G", "float32", {I32(2), I32(2), I32(2)});
  // The regions share address 0 and differ only in name and column count. P covers 64 of T's 128
  // columns and is reported as T, while W is as large as T and keeps its own name.
  auto tmem = [](std::string_view name, int64_t columns) {
    return BufferOf(name, {.shape = {I32(128), I32(columns)}, .scope = "tmem",
                           .layout = TileOf({IterOf(128, 1, "TLane"), IterOf(columns, 1, "TCol")}),
                           .allocated_addr = {I32(0)}});
  };
  Any whole = tmem("T", 128), part = tmem("P", 64), twin = tmem("W", 128);
  Any base = tvm_test::Var("tmem_base", "handle");
  // R is declared before G because G is built on R's data; following that chain takes two steps to
  // reach A.
  Any body = frontend_test::Seq({
      frontend_test::Decl(reshaped, DataOf(a)), frontend_test::Decl(renamed, DataOf(a)),
      frontend_test::Decl(unnamed, DataOf(a)), frontend_test::Decl(shifted, DataOf(a)),
      frontend_test::Decl(again, DataOf(reshaped)),
      frontend_test::Decl(whole, base), frontend_test::Decl(part, base), frontend_test::Decl(twin, base),
      Read(reshaped), Read(renamed), Read(unnamed), Read(shifted), Read(again), Read(whole), Read(part), Read(twin)});
  KernelPlan& plan = Plan(frontend_test::Func({a}, body));
  ASSERT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
  Emitter& e = Make(plan);
  const std::pair<Any, std::string> cases[] = {
      {a, "A"},        {reshaped, "A"}, {renamed, "N"}, {unnamed, "A"}, {shifted, "S"},
      {again, "A"},    {whole, "T"},    {part, "T"},    {twin, "W"},
  };
  for (const auto& [buffer, name] : cases) {
    SCOPED_TRACE(name);
    auto found = fe::logical_buffer_name(e, Var(buffer));
    EXPECT_EQ(found.ok() ? found.value() : FailureText(found), name);
  }
  // One entry for each of the nine buffers: resolving a chain adds nothing beyond the buffers
  // themselves.
  EXPECT_EQ(e.logical_buffers.size(), std::size(cases));
}

// Regions of one shared backing: two views of the same bytes give one
// candidate (the earlier one's storage), others sort by offset and size;
// a buffer-data projection resolves to the backing's root.
TEST_F(BufferAddressing, RawCandidatesAreDistinctRegionsInOrder) {
  // In bytes, S covers 0 to 256, L and T both cover 0 to 64, and H covers 64 to 128. H is declared
  // first, so declaration order and region order differ.
  Any pool = frontend_test::Buffer("S", "float32", {I32(64)}, "shared");
  Any low = BufferOf("L", {.shape = {I32(16)}, .scope = "shared"});
  Any twin = BufferOf("T", {.shape = {I32(16)}, .scope = "shared"});
  Any high = BufferOf("H", {.shape = {I32(16)}, .scope = "shared", .elem_offset = I32(16)});
  Any a = frontend_test::Buffer("A", "float32", {I32(8)}), b = frontend_test::Buffer("B", "float32", {I32(8)});
  Any body = frontend_test::Seq({frontend_test::Alloc(pool), frontend_test::Decl(high, DataOf(pool)),
                                 frontend_test::Decl(low, DataOf(pool)), frontend_test::Decl(twin, DataOf(pool)),
                                 Read(high), Read(low), Read(twin)});
  KernelPlan& plan = Plan(frontend_test::Func({a, b}, body));
  ASSERT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
  Emitter& e = Make(plan);
  std::string storages;
  for (const auto& [buffer, code] : e.buffer_codes) {
    // Dereferencing storage_index requires each buffer here to have fixed storage; a view opened
    // at run time would not fit this listing.
    storages += e.memory_plan->buffers[code.plan_index].name + "=" + std::to_string(*code.storage_index) + " ";
  }
  auto shared = fe::raw_shared_candidate_storage_indices(e);
  ASSERT_EQ(FailureText(shared), "ok");
  auto generic = fe::raw_generic_candidate_storage_indices(e);
  ASSERT_EQ(FailureText(generic), "ok");
  auto text = [&](const std::vector<uint64_t>& indices) {
    std::string out;
    for (uint64_t i : indices) out += std::to_string(i) + " ";
    return out;
  };
  // L comes before S because both start at 0 and L is smaller, and H follows at byte 64. T repeats
  // L's region, so its index 5 is missing. The generic list puts the global buffers 0 and 1 ahead
  // of the same shared order.
  EXPECT_EQ(storages + "| " + text(shared.value()) + "| " + text(generic.value()),
            "A=0 B=1 S=2 H=3 L=4 T=5 | 4 2 3 | 0 1 4 2 3 ");

  // A projection of any view of the backing points at the largest view
  // that starts at its first byte.
  for (const Any& projected : {pool, high, twin}) {
    // S wins over L and T, which start at the same byte but hold 64 bytes against its 256. H gives
    // the same pointer with offset 0, although its own elements begin 64 bytes in.
    auto pointer = e.emit_expr(DataOf(projected).as<tvm::ir::Expr>());
    ASSERT_EQ(FailureText(pointer), "ok");
    EXPECT_EQ(pointer.value().code, "PhysicalPtr::new(buffers.buffers[2].clone(), WarpValue::splat(0_i64), 1)");
    EXPECT_EQ(pointer.value().rust_type, "PhysicalPtr");
  }

  // With no buffers declared, both functions fail instead of returning an empty list, so generated
  // code never searches among zero candidates.
  Emitter& plain = Plain();
  EXPECT_EQ(FailureText(fe::raw_shared_candidate_storage_indices(plain)),
            "Unsupported: raw shared address requires a declared physical shared-memory view");
  EXPECT_EQ(FailureText(fe::raw_generic_candidate_storage_indices(plain)),
            "Unsupported: integer pointer resolution requires a declared global or shared-memory view");
}

}  // namespace
}  // namespace buffer_access_test
}  // namespace emit_test
