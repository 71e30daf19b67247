// Buffer definitions rewritten through a mutator and the uses that follow
// them: a kernel through the remapping default, the parts of one definition,
// and a parameter redefined before the run over the body.
#include <algorithm>
#include <string>
#include <vector>

#include "defaults_fixtures.h"
#include "ir_values.h"

namespace defaults_test {
namespace buffer_remaps_test {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_test::Node;

// The buffer goes in as it is given, so two stores built from one variable share that object and
// can be compared by identity after a run.
Any Store(const Any& buffer, int64_t value) {
  return Node("vura.BufferStore", {{"buffer", buffer}, {"value", Int(value)}, {"indices", tvm_test::Array({Int(0)})}});
}
// The annotation value 77 is a marker: no other literal in these tests has it, so finding 77 among
// the offered values would mean that annotations were walked.
Any Alloc(const Any& buffer) {
  return Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", Config({{Any("a"), Int(77)}})}});
}
Any Load(const Any& buffer) {
  return Node("ir.TensorLoad", {{"ty", tvm_test::PrimType("int32")}, {"buffer", buffer},
                                {"indices", tvm_test::Array({Int(0)})}});
}
// The argument sits directly in the call's argument array, so passing a buffer here makes a use of
// the bare variable, with no load or region around it.
Any CallWith(const Any& arg) {
  return Node("ir.Call", {{"ty", tvm_test::PrimType("int32")}, {"op", tvm_test::CallGlobal("ir.GetOp", {Any("prim.exp")})},
                          {"args", tvm_test::Array({arg})}, {"type_list", tvm_test::Array({})}});
}
Any Seq(std::initializer_list<Any> stmts) { return Node("vura.SeqStmt", {{"stmts", tvm_test::Array(stmts)}}); }

// Reads the extents back as numbers by parsing the text Describe gives for them. It suits literal
// extents; std::stoll throws on text that does not start with a number.
std::vector<int64_t> Shape(const Any& buffer) {
  std::vector<int64_t> out;
  for (AnyView e : FieldOf(FieldOf(buffer, "ty"), "shape").as<tvm_ffi::Array>()) out.push_back(std::stoll(Describe(e)));
  return out;
}

using BufferRemapping = NoLeaks;

TEST_F(BufferRemapping, DefinitionsAndLaterUsesFollowAChangedBufferType) {
  const Any b = Buffer({Int(16)});
  // Kept apart from the sequence so that its identity can be checked after the run.
  const Any early_store = Store(b, 1);
  // Order matters here: one store comes before the first allocation, and the later statements use
  // the buffer in different ways. Statement 5 defines the same variable a second time.
  const Any kernel = Seq({early_store, Alloc(b), Store(b, 2), tvm_test::Evaluate(Load(b)),
                          tvm_test::Evaluate(CallWith(b)), Alloc(b),
                          tvm_test::Evaluate(Region(b, {Range(Int(0), Int(8))}))});
  // With no replacement set, the run must hand back the same kernel object and leave no record,
  // even though type remapping is on.
  Rewriter unchanged(Rewriter::kRemapType);
  EXPECT_TRUE(Same(frame::run(unchanged, kernel), kernel));
  EXPECT_EQ(unchanged.remaps.size(), 0u);

  Rewriter rewriter(Rewriter::kRemapType);
  // Keyed by literal value: the extent 16 becomes 32. The other literals in the kernel (0, 1, 2,
  // 8, 77) have no entry, so the buffer's type is what changes.
  rewriter.replace[16] = Int(32);
  Any stmts = FieldOf(frame::run(rewriter, kernel), "stmts");
  auto stmt = [&](int64_t i) { return ElementOf(stmts, i); };
  EXPECT_TRUE(Same(stmt(0), early_store));  // a use before the definition changed
  // The first allocation is the statement that creates the new variable; the uses below are
  // compared with this one object.
  const Any b2 = FieldOf(stmt(1), "buffer");
  EXPECT_FALSE(Same(b2, b));
  EXPECT_EQ(FieldOf(b2, "name").as<tvm_ffi::String>().view(), "B");
  EXPECT_EQ(Shape(b2), std::vector<int64_t>{32});
  // The annotations must be the very object the old statement held, not an equal copy.
  EXPECT_TRUE(Same(FieldOf(stmt(1), "annotations"), FieldOf(ElementOf(FieldOf(kernel, "stmts"), 1), "annotations")));
  // Each row digs the buffer out of a different kind of use. For the call, it is element 0 of the
  // arguments of the expression that statement 4 evaluates.
  for (const auto& [label, use] : std::vector<std::pair<std::string, Any>>{
           {"store", FieldOf(stmt(2), "buffer")},
           {"load", FieldOf(FieldOf(stmt(3), "value"), "buffer")},
           {"bare variable", ElementOf(FieldOf(FieldOf(stmt(4), "value"), "args"), 0)},
           {"second definition", FieldOf(stmt(5), "buffer")},
           {"region", FieldOf(FieldOf(stmt(6), "value"), "buffer")}}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(Same(use, b2));
  }
  // The second definition took the record: the type was rewritten once, and
  // annotations are never offered.
  EXPECT_EQ(std::count(rewriter.offered.begin(), rewriter.offered.end(), 16), 1);
  EXPECT_EQ(std::count(rewriter.offered.begin(), rewriter.offered.end(), 77), 0);
  EXPECT_EQ(rewriter.remaps.size(), 1u);
  // The record is looked up by the old variable and gives the new one, the same object the
  // statements now hold.
  EXPECT_TRUE(Same(rewriter.remaps.use_variable(b.as<ir::Var>()), b2));
}

TEST_F(BufferRemapping, ADefinitionRebuildsItsTypeFromTheRewrittenParts) {
  // Held in variables because the checks compare object identity; a second Int(4) would be another
  // object to compare against.
  const Any one = Int(1), four = Int(4), zero = Int(0);
  const Any compose = tvm_test::Node("vura.ComposeLayout",
                                     {{"per_element", Any(int64_t{1})}, {"swizzle_len", Any(int64_t{3})},
                                      {"atom_len", Any(int64_t{3})}, {"swizzle_inner", Any(true)},
                                      {"inner_mask", Any(int64_t{0})}, {"outer_mask", Any(int64_t{0})},
                                      {"tile_layout", Any(tvm_lib::Tile({tvm_lib::Iter(9, 1, "m")}))}});
  // Its literals 5, 1, 2 and 0 belong to the iterators and 6 to the offset map. The last case
  // expects the first four among the offered values and no 6.
  const Any tile = Any(tvm_lib::Tile({tvm_lib::Iter(5, 1, "m")}, {tvm_lib::Iter(2, 0, "laneid")},
                                     {{"m", tvm_lib::I("int32", 6)}}));
  struct Case {
    const char* label;
    Any buffer;
    int64_t changed;
    // The exact sequence of literals the rewriter was asked about, so it checks order and repeats
    // as well as presence.
    std::vector<int64_t> offered;
    std::vector<const char*> same_fields;  // of the new type, against the old
  };
  const Case cases[] = {
      {"one stride", Buffer({four}, {one, Int(2)}, zero), 2, {4, 1, 2, 0},
       {"dtype", "elem_offset", "layout", "scope"}},
      {"no strides or addresses", Buffer({four}, {}, zero), 4, {4, 0}, {"elem_offset", "layout"}},
      {"another layout kind, never offered", Buffer({four}, {}, zero, {}, compose), 4, {4, 0},
       {"elem_offset", "layout"}},
      {"a tile layout's iterator", Buffer({four}, {}, zero, {Int(3)}, tile), 2, {4, 0, 3, 5, 1, 2, 0},
       {"elem_offset"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rewriter rewriter(Rewriter::kRemapType);
    // Adding 10 gives a number not used elsewhere in the case: stride 2 becomes 12, extent 4
    // becomes 14.
    rewriter.replace[c.changed] = Int(c.changed + 10);
    const auto old_var = c.buffer.as<vura::BufferVar>();
    // This rewriter needs an active run for its helpers, so both definitions happen inside
    // run_inside, which also supplies the kind to pass on.
    rewriter.run_inside([&](uint32_t kind) {
      Any new_var(rewriter.remaps.mutate_definition(rewriter, old_var, kind));
      Any again(rewriter.remaps.mutate_definition(rewriter, old_var, kind));
      EXPECT_TRUE(Same(again, new_var));
      // A failed ASSERT returns from the lambda alone, so the comparison of the offered values
      // after run_inside still takes place.
      ASSERT_FALSE(Same(new_var, c.buffer));
      const Any old_type = FieldOf(c.buffer, "ty"), new_type = FieldOf(new_var, "ty");
      for (const char* field : c.same_fields) EXPECT_TRUE(Same(FieldOf(new_type, field), FieldOf(old_type, field))) << field;
      // Every array is new, holding the old elements where they did not change.
      EXPECT_FALSE(Same(FieldOf(new_type, "shape"), FieldOf(old_type, "shape")));
      // Where the extent itself was replaced there is no old element to find. In the other cases
      // the new shape array must still hold the same object for 4.
      if (c.changed != 4) {
        EXPECT_TRUE(Same(ElementOf(FieldOf(new_type, "shape"), 0), four));
      }
    });
    EXPECT_EQ(rewriter.offered, c.offered);  // the second definition asked nothing
  }
  // Only the iterators of a tile layout are rewritten; its offset map stays.
  Rewriter iterator(Rewriter::kRemapType);
  // 5 appears in the first iterator of the tile, so the layout has to be rebuilt while the offset
  // map and the replica iterator keep their identity.
  iterator.replace[5] = Int(50);
  iterator.run_inside([&](uint32_t kind) {
    auto var = iterator.remaps.mutate_definition(iterator, Buffer({four}, {}, zero, {}, tile).as<vura::BufferVar>(), kind);
    Any layout = FieldOf(FieldOf(Any(var), "ty"), "layout");
    EXPECT_FALSE(Same(layout, tile));
    EXPECT_TRUE(Same(FieldOf(layout, "offset"), FieldOf(tile, "offset")));
    EXPECT_TRUE(Same(ElementOf(FieldOf(layout, "replica"), 0), ElementOf(FieldOf(tile, "replica"), 0)));
  });
}

TEST_F(BufferRemapping, AFailedDefinitionRecordsNothing) {
  Rewriter rewriter(Rewriter::kRemapType);
  // A string literal cannot stand as an extent, so the conversion fails once the third extent
  // comes back replaced.
  rewriter.replace[3] = Str("s");
  const Any buffer = Buffer({Int(1), Int(2), Int(3), Int(4)}, {Int(5)});
  EXPECT_EQ(ErrorOf([&] {
              rewriter.run_inside([&](uint32_t kind) {
                rewriter.remaps.mutate_definition(rewriter, buffer.as<vura::BufferVar>(), kind);
              });
            }),
            "TypeError: Cannot convert from type `ir.StringImm` to `TypedExpr<ir.PrimType>`");
  // The walk ends at the failing extent: 4 and the stride 5 are not asked about, and no half-built
  // variable is left in the record.
  EXPECT_EQ(rewriter.offered, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(rewriter.remaps.size(), 0u);

  // A load through a variable that is no buffer variable.
  Rewriter loads(Rewriter::kRemapType);
  // The load is built without complaint; the error comes when the run treats its int32 variable as
  // a buffer variable.
  EXPECT_EQ(ErrorOf([&] { frame::run(loads, Load(tvm_test::Var("x", "int32"))); }),
            "TypeError: Cannot convert from type `ir.Var` to `TypedVar<vura.BufferType>`");
}

TEST_F(BufferRemapping, AParameterIsRedefinedBeforeTheRunOverTheBody) {
  const Any param = Buffer({Int(16)});
  const Any body = Seq({Node("vura.DeclBuffer", {{"buffer", param}, {"data", Int(1)}}), Store(param, 2)});
  // The nested mode lets the definition be rewritten before a run starts. The plain remap mode at
  // the end of this test refuses the same call.
  Rewriter nested(Rewriter::kNestedRemapType);
  nested.replace[16] = Int(32);
  Any redefined(nested.remaps.mutate_definition(nested, param.as<vura::BufferVar>(), 0));  // no run active
  EXPECT_EQ(Shape(redefined), std::vector<int64_t>{32});
  // The same rewriter must run the body, because the record made for the parameter lives in its
  // remaps. The declaration then takes that record instead of making another variable, and the
  // store follows it.
  Any stmts = FieldOf(frame::run(nested, body), "stmts");
  EXPECT_TRUE(Same(FieldOf(ElementOf(stmts, 0), "buffer"), redefined));
  EXPECT_TRUE(Same(FieldOf(ElementOf(stmts, 1), "buffer"), redefined));
  // Counts over both steps: 16 was offered for the parameter and not again for the declaration in
  // the body.
  EXPECT_EQ(std::count(nested.offered.begin(), nested.offered.end(), 16), 1);

  Rewriter in_run(Rewriter::kRemapType);
  EXPECT_EQ(ErrorOf([&] { in_run.remaps.mutate_definition(in_run, param.as<vura::BufferVar>(), 0); }),
            "RuntimeError: structural mutator helper called outside structural_mutate");
}

}  // namespace
}  // namespace buffer_remaps_test
}  // namespace defaults_test
