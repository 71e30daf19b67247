// The default child visit of callback-chain visitors: what each node kind
// offers to the chain and in what order, what it never offers (definitions,
// buffer variables, annotations, lanes), and interrupts and errors ending
// the visit.
#include <string>
#include <vector>

#include "defaults_fixtures.h"
#include "extra/visit_chain.h"
#include "ir_values.h"
#include "passes/defaults/visit.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"

namespace defaults_test {
namespace default_visit_test {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace extra = tvm_ffi::extra;
using tvm_lib::I;
using tvm_test::Node;

// What the chain's catch-all saw, by Describe; it interrupts at `stop_at`
// and fails at `fail_at`, and hands every other value to the default visit.
struct Trace {
  // Filled in the order the values reach the handler, a parent before its children.
  std::vector<std::string> seen;
  std::string stop_at;
  std::string fail_at;
};

using Seen = std::vector<std::string>;

// What a visit of `root` saw, the payload of its interrupt and its error.
struct Visited {
  Seen seen;
  std::string interrupt;
  std::string error;
};

// Runs one visit and gathers its three results. The trace is moved into the visitor, so it has to
// be taken back out afterwards; that happens whether the visit finished, was interrupted or
// failed.
Visited Visit(const Any& root, std::string stop_at = "", std::string fail_at = "") {
  extra::VisitCallbacks visitor(
      Trace{{}, std::move(stop_at), std::move(fail_at)},
      extra::catch_all([](extra::VisitContext<Trace>& ctx, AnyView value) {
        const std::string seen = Describe(value);
        // Recorded before the two checks, so the value that ends the visit is the last entry:
        // stopping a call at "1" leaves "ir.Call", "1".
        ctx.state_mut().seen.push_back(seen);
        // The interrupt carries the description as its payload, which lets the caller tell where
        // the visit stopped. This check comes first, so a value that matches both settings
        // interrupts.
        if (seen == ctx.state().stop_at) return extra::VisitOutcome::interrupt(Any(seen));
        if (seen == ctx.state().fail_at) {
          return extra::VisitOutcome::error(tvm_ffi::Error("ValueError", "refused " + seen));
        }
        // The default visit offers the children to the chain, which leads back into this handler.
        // That recursion gives the parent-first order the tables expect.
        return defaults::visit_stmt_expr_default(ctx, value);
      }));
  Visited out;
  out.error = ErrorOf([&] {
    // An interrupt is an ordinary result and is read here. An error leaves through ErrorOf
    // instead, so out.interrupt is then not assigned.
    if (auto interrupt = extra::visit_root(visitor, root.view())) {
      out.interrupt = interrupt->payload.as<tvm_ffi::String>().str();
    }
  });
  // Taking the state consumes the visitor, so this must follow the visit.
  out.seen = std::move(visitor).into_state().seen;
  return out;
}


// The loop variable would show up as "ir.Var" and the annotation as "99", so a visit that reached
// either would fail the exact comparison. A null Any as the step makes a loop without one.
Any Loop(const Any& step) {
  return Node("vura.For", {{"loop_var", tvm_test::Var("i", "int32")}, {"min", Int(1)}, {"extent", Int(2)},
                           {"kind", Any(0)}, {"body", Eval(4)}, {"annotations", Config({{Any("a"), Int(99)}})},
                           {"step", step}});
}

Any Call(const Any& callee, std::initializer_list<Any> args) {
  return Node("ir.Call", {{"ty", tvm_test::PrimType("int32")}, {"op", callee}, {"args", tvm_test::Array(args)},
                          {"type_list", tvm_test::Array({})}});
}

// 99 again marks what must not be seen: the expected lists for allocations do not contain it.
Any Alloc(const Any& buffer) {
  return Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", Config({{Any("a"), Int(99)}})}});
}

// Either argument may be a null Any, which stands for a deferred definition. The variable p would
// show up as "ir.Var" if the definition's variables were offered.
Any ScopeIdDefStmt(Any extents, Any preferred) {
  return Node("vura.ScopeIdDefStmt",
              {{"def", Node("vura.ScopeIdDef", {{"vars", tvm_test::Array({tvm_test::Var("p", "int32")})},
                                                {"extents", std::move(extents)},
                                                {"binding", Any(4)},
                                                {"preferred_extents", std::move(preferred)}})}});
}

using DefaultVisit = NoLeaks;

// A buffer whose shape is [None, 1]: only a host that checks no field type
// hands one over.
Any BufferWithNoneExtent() {
  // The buffer is first made with a valid shape, and its type is then changed in place. Each call
  // makes its own buffer, so the change does not reach the other cases.
  Any buffer = Buffer({Int(1)});
  tvm_test::SetFieldUnchecked(tvm_test::Field(buffer, "ty"), "shape", tvm_test::Array({Any(), Int(1)}));
  return buffer;
}

TEST_F(DefaultVisit, EveryKnownKindOffersExactlyItsChildrenInOrder) {
  const Any op = tvm_test::CallGlobal("ir.GetOp", {Any("prim.exp")});
  const Any opaque = tvm_test::ExprOfType("ir.OpaqueExpr", tvm_test::PrimType("int32"));
  // A marker extent for the loads, regions and stores below. If a use led into its buffer's type,
  // "99" would appear in the list.
  const Any buffer = Buffer({Int(99)});
  const Any broadcast = Any(prim::Broadcast::with_span(I("int32", 1), I("int32", 4), {}));
  // The iterators carry 5 to 8, continuing the numbers 1 to 4 that the allocation case gives its
  // buffer, so the expected list reads as a plain count. The offset 99 must stay out of it.
  const Any tile = Any(tvm_lib::Tile({tvm_lib::Iter(5, 6, "m")}, {tvm_lib::Iter(7, 8, "laneid")},
                                     {{"m", I("int32", 99)}}));
  // Holds the tile layout as a field, so 5 to 8 would turn up if the visit looked inside this kind
  // of layout.
  const Any compose = Node("vura.ComposeLayout", {{"per_element", Any(int64_t{1})}, {"swizzle_len", Any(int64_t{3})},
                                                  {"atom_len", Any(int64_t{3})}, {"swizzle_inner", Any(true)},
                                                  {"inner_mask", Any(int64_t{0})}, {"outer_mask", Any(int64_t{0})},
                                                  {"tile_layout", tile}});
  struct Case {
    const char* label;
    Any root;
    Seen seen;
  };
  // Literals are numbered mostly in the order they should be seen, so a swap stands out. The
  // shuffle is the exception: its index 2 comes before the vector holding 1. In the declaration,
  // the data 1 comes before the extent 2 and the offset 3. A tuple item does not offer its index,
  // and a call offers an opaque callee but not an operator. For the tile call, a region gives its
  // bounds without appearing itself, the buffer and the strings give nothing, and just one of the
  // two variables is reported.
  const Case cases[] = {
      {"variable", tvm_test::Var("x", "int32"), {"ir.Var"}},
      {"derived variable", Node("testhost.DerivedVar", {{"ty", tvm_test::PrimType("int32")}, {"name", Any("d")}}),
       {"testhost.DerivedVar"}},
      {"literal", Int(1), {"1"}},
      {"string literal", Str("s"), {"ir.StringImm"}},
      {"opaque expression", opaque, {"ir.OpaqueExpr"}},
      {"break", Node("vura.Break", {}), {"vura.Break"}},
      {"load: indices, not the buffer", Node("ir.TensorLoad", {{"ty", tvm_test::PrimType("int32")}, {"buffer", buffer},
                                                               {"indices", tvm_test::Array({Int(1), Int(2)})}}),
       {"ir.TensorLoad", "1", "2"}},
      {"region: range bounds", Region(buffer, {Range(Int(1), Int(2)), Range(Int(3), Int(4))}),
       {"ir.TensorRegion", "1", "2", "3", "4"}},
      {"tuple", Any(ir::Tuple::with_span({I("int32", 1), I("int32", 2)}, {})), {"ir.Tuple", "1", "2"}},
      {"empty tuple", Any(ir::Tuple::with_span({}, {})), {"ir.Tuple"}},
      {"tuple item", Node("ir.TupleGetItem", {{"ty", tvm_test::PrimType("int32")},
                                              {"tuple", Any(ir::Tuple::with_span({I("int32", 1)}, {}))},
                                              {"index", Any(0)}}),
       {"ir.TupleGetItem", "ir.Tuple", "1"}},
      {"call of an operator", Call(op, {Int(1), Int(2)}), {"ir.Call", "1", "2"}},
      {"call without arguments", Call(op, {}), {"ir.Call"}},
      {"call of an opaque callee", Call(opaque, {Int(1)}), {"ir.Call", "ir.OpaqueExpr", "1"}},
      {"let: not its variable", Any(prim::Let::with_span(tvm_lib::V("int32"), I("int32", 1), I("int32", 2), {})),
       {"prim.Let", "1", "2"}},
      {"select", Node("prim.Select", {{"ty", tvm_test::PrimType("int32")}, {"condition", Int(1)},
                                      {"true_value", Int(2)}, {"false_value", Int(3)}}),
       {"prim.Select", "1", "2", "3"}},
      {"addition", Bin("prim.Add", Int(1), Int(2)), {"prim.Add", "1", "2"}},
      {"cast", Node("prim.Cast", {{"ty", tvm_test::PrimType("int64")}, {"value", Int(1)}}), {"prim.Cast", "1"}},
      {"ramp: not its lanes", Any(prim::Ramp::with_span(I("int32", 1), I("int32", 2), I("int32", 4), {})),
       {"prim.Ramp", "1", "2"}},
      {"broadcast: not its lanes", broadcast, {"prim.Broadcast", "1"}},
      {"shuffle: indices before vectors",
       Any(prim::Shuffle::with_span(tvm_ffi::TypedArray<ir::PrimExpr>(tvm_ffi::Array{broadcast}),
                                    tvm_ffi::TypedArray<ir::Expr>(tvm_ffi::Array{Any(I("int32", 2))}), {})),
       {"prim.Shuffle", "2", "prim.Broadcast", "1"}},
      {"bind: not its variable", Node("vura.Bind", {{"var", tvm_test::Var("x", "int32")}, {"value", Int(1)}}),
       {"vura.Bind", "1"}},
      {"attribute: not its node", Node("vura.AttrStmt", {{"node", Int(99)}, {"attr_key", Any("k")},
                                                         {"value", Int(1)}, {"body", Eval(2)}}),
       {"vura.AttrStmt", "1", "vura.Evaluate", "2"}},
      {"loop with a step", Loop(Int(3)), {"vura.For", "1", "2", "3", "vura.Evaluate", "4"}},
      {"loop without a step", Loop(Any()), {"vura.For", "1", "2", "vura.Evaluate", "4"}},
      {"while", Node("vura.While", {{"condition", Int(1)}, {"body", Eval(2)}}), {"vura.While", "1", "vura.Evaluate", "2"}},
      {"return", Node("vura.Return", {{"value", Int(1)}}), {"vura.Return", "1"}},
      {"allocation: the buffer's type, no annotations",
       Alloc(Buffer({Int(1)}, {Int(2)}, Int(3), {Int(4)}, tile)),
       {"vura.AllocBuffer", "1", "2", "3", "4", "5", "6", "7", "8"}},
      {"allocation with another layout kind", Alloc(Buffer({Int(1)}, {}, Int(2), {}, compose)),
       {"vura.AllocBuffer", "1", "2"}},
      {"allocation with a None extent", Alloc(BufferWithNoneExtent()), {"vura.AllocBuffer", "1", "0"}},
      {"declaration: data first", Node("vura.DeclBuffer", {{"buffer", Buffer({Int(2)}, {}, Int(3))}, {"data", Int(1)}}),
       {"vura.DeclBuffer", "1", "2", "3"}},
      {"store: not the buffer", Node("vura.BufferStore", {{"buffer", buffer}, {"value", Int(1)},
                                                          {"indices", tvm_test::Array({Int(2)})}}),
       {"vura.BufferStore", "1", "2"}},
      {"conditional with else", Node("vura.IfThenElse", {{"condition", Int(1)}, {"then_branch", Eval(2)},
                                                         {"else_branch", Eval(3)}}),
       {"vura.IfThenElse", "1", "vura.Evaluate", "2", "vura.Evaluate", "3"}},
      {"conditional without else", Node("vura.IfThenElse", {{"condition", Int(1)}, {"then_branch", Eval(2)}}),
       {"vura.IfThenElse", "1", "vura.Evaluate", "2"}},
      {"assertion", Node("vura.AssertStmt", {{"condition", Int(1)}, {"error_kind", Str("ValueError")},
                                             {"message_parts", tvm_test::Array({Str("m")})}}),
       {"vura.AssertStmt", "1", "ir.StringImm", "ir.StringImm"}},
      {"empty sequence", Node("vura.SeqStmt", {{"stmts", tvm_test::Array({})}}), {"vura.SeqStmt"}},
      {"scope-id definition", ScopeIdDefStmt(tvm_test::Array({Int(1)}), tvm_test::Array({Int(2)})),
       {"vura.ScopeIdDefStmt", "1", "2"}},
      {"deferred scope-id definition", ScopeIdDefStmt(Any(), Any()), {"vura.ScopeIdDefStmt"}},
      {"tile call: arguments by kind, then configuration values",
       TileCall({Int(1), Region(buffer, {Range(Int(2), Int(3))}), buffer,
                 tvm_test::Array({Eval(4), tvm_test::Array({Str("s"), Any("text")})}),
                 tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("int32", "global")}, {"name", Any("p")}}),
                 tvm_test::Var("x", "int32")},
                {{Any("k"), Int(5)}}),
       {"vura.TilePrimitiveCall", "1", "2", "3", "vura.Evaluate", "4", "ir.Var", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole list is compared, so an extra, missing, repeated or misplaced child fails the
    // case.
    EXPECT_EQ(Visit(c.root).seen, c.seen);
  }
}

TEST_F(DefaultVisit, OtherValuesGetTheFrameworksChildVisit) {
  // A bitwise operator is not visited as a two-operand kind: the framework
  // visits its reflected fields, its type among them.
  Seen seen = Visit(Bin("prim.BitwiseAnd", Int(1), Int(2))).seen;
  // Stops the test before front and back are used on a list that is too short. Four entries are
  // the node, its type and the two operands; a two-operand kind such as the addition above gives
  // three.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "prim.BitwiseAnd");
  // The type is searched for rather than expected at a fixed place, so the test does not depend on
  // the order of the reflected fields between the first and last entries.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "ir.PrimType"), seen.end());
  EXPECT_EQ(seen.back(), "2");
  // So is a derived statement kind: annotations included.
  Any derived = Node("testhost.DerivedFor", {{"loop_var", tvm_test::Var("i", "int32")}, {"min", Int(1)},
                                             {"extent", Int(2)}, {"kind", Any(0)}, {"body", Eval(4)},
                                             {"annotations", Config({{Any("a"), Int(99)}})}});
  seen = Visit(derived).seen;
  // The same marker that must be absent for a plain loop must be present here, which shows that
  // the derived kind did not take the loop's own path.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "99"), seen.end());
}

// Each list ends at the value that stopped the visit, so a later sibling that was still offered
// would show up as an extra entry.
TEST_F(DefaultVisit, AnInterruptOrAnErrorEndsTheVisit) {
  const Any op = tvm_test::CallGlobal("ir.GetOp", {Any("prim.exp")});
  struct Case {
    const char* label;
    Any root;
    std::string stop_at, fail_at;
    Seen seen;
    std::string error = "";
  };
  // The stop can lie below the root's direct children: in the tile call, 1 is inside a nested
  // array, and neither its neighbour 2, the next argument 3 nor the configuration value 4 may
  // follow. In the declaration, stopping at the data keeps the extent 2 from being offered. In the
  // conditional, the error raised at the condition keeps the branch out and reaches the caller as
  // its kind and message, "ValueError: refused 1".
  const Case cases[] = {
      {"the first argument interrupts", Call(op, {Int(1), Int(2)}), "1", "", {"ir.Call", "1"}},
      {"the first extent interrupts", Alloc(Buffer({Int(1), Int(2)}, {Int(3)}, Int(4), {Int(5)})), "1", "",
       {"vura.AllocBuffer", "1"}},
      {"the data interrupts: no buffer definition", Node("vura.DeclBuffer", {{"buffer", Buffer({Int(2)})}, {"data", Int(1)}}),
       "1", "", {"vura.DeclBuffer", "1"}},
      {"a tile value interrupts", TileCall({tvm_test::Array({Int(1), Int(2)}), Int(3)}, {{Any("k"), Int(4)}}), "1", "",
       {"vura.TilePrimitiveCall", "1"}},
      {"the condition fails: no branch", Node("vura.IfThenElse", {{"condition", Int(1)}, {"then_branch", Eval(2)}}), "",
       "1", {"vura.IfThenElse", "1"}, "ValueError: refused 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Visited visited = Visit(c.root, c.stop_at, c.fail_at);
    EXPECT_EQ(visited.seen, c.seen);
    // The payload is the description of the value that interrupted, so it must equal the text the
    // case asked to stop at.
    EXPECT_EQ(visited.interrupt, c.stop_at);
    EXPECT_EQ(visited.error, c.error);
  }
}

}  // namespace
}  // namespace default_visit_test
}  // namespace defaults_test
