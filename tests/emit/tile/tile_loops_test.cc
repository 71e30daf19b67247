// Tile element loops and pure closure capture: the loop's lines, variable
// and scope; what a capture keeps, absorbs and returns, with the emitter's
// output and capture stack as before; the closure's written form; and the
// engine spaces of memory scopes.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_loops.h"
#include "host_values.h"

namespace emit_test {
namespace tile_loops_test {
namespace {

namespace fe = frontend::emit;
using frontend_test::FailureText;
using frontend_test::I32;
using Lines = std::vector<std::string>;

// Cuts the four characters of base indentation and keeps deeper indentation, so nesting shows up
// as leading spaces in the expectations. The lines are copied, so the result stays valid when the
// emitter writes more.
Lines Written(const Emitter& e) {
  Lines out;
  for (std::string_view line : e.written_lines()) out.emplace_back(line.substr(4));
  return out;
}

class TileLoops : public EmitterTest {};

TEST_F(TileLoops, LinearLoopWritesABalancedBlock) {
  struct Case {
    std::string name;
    int64_t extent;
    bool fail;
  };
  // An extent of 0 is not special: the range `0_i64..0_i64` is still written, and the body
  // callback still runs once while emitting.
  const Case cases[] = {{"256 elements", 256, false}, {"no elements", 0, false}, {"failing body", 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    // Starting at 3 ties the suffix of the loop variable to the counter, which has to stand at 4
    // afterwards because the loop takes one number.
    e.late = frontend::emit::LateNumbers(3);
    const unsigned indent = e.indent;
    std::optional<tvm::ir::Var> seen;
    std::optional<RustValue> bound;
    // The callback runs once, to write the body; the repetition happens in the generated loop. The
    // variable must be looked up inside it, since the binding is gone when the call returns.
    auto result = fe::tile_linear_loop(e, "async_copy_element", c.extent,
                                       [&](Emitter& inner, const tvm::ir::Var& var) -> fe::Done {
                                         seen = var;
                                         bound = inner.lookup_variable(var);
                                         inner.emit_line("body();");
                                         // Fails after a line has been written, so the test shows
                                         // that the closing brace is still emitted and the
                                         // indentation put back.
                                         if (c.fail) return frontend::analyze::Failure::not_covered("body failed");
                                         return fe::done();
                                       });
    EXPECT_EQ(FailureText(result), c.fail ? "NotCovered: body failed" : "ok");
    // The given name appears twice, followed by the counter: prefix, name, 3.
    const std::string name = "async_copy_element_async_copy_element_3";
    EXPECT_EQ(Written(e), (Lines{"for " + name + " in 0_i64.." + std::to_string(c.extent) + "_i64 {",
                                 "    body();", "}"}));
    EXPECT_EQ(e.late.counter(), 4);
    EXPECT_EQ(e.indent, indent);
    // Guards the dereferences below; both stay empty if the callback was never called.
    ASSERT_TRUE(seen && bound);
    EXPECT_EQ(*bound, Uniform(name, "i64"));
    EXPECT_EQ(seen->get()->name.str(), name);
    EXPECT_FALSE(e.lookup_variable(*seen)) << "the binding ends with the loop";
  }
}

TEST_F(TileLoops, CaptureKeepsOnlyPureBodies) {
  Any a = frontend_test::Buffer("A", "float32", {I32(8)});
  Any outer = tvm_test::Var("outer", "int32");
  KernelPlan& plan = Plan(frontend_test::Func({a}, frontend_test::Nop()));
  // Handed to each body as its second argument. The load case uses it as the text of its refusing
  // site, so the refusal there carries this reason.
  const std::string reason = "lazy maps cannot read simulated memory";
  struct Case {
    std::string name;
    std::function<fe::Done(Emitter&, std::string_view)> body;
    std::string expected;  // "lines:<n> args:<n>", "none" or the failure
  };
  const Case cases[] = {
      {"pure lines", [](Emitter& e, std::string_view) {
         e.emit_line("let x = 1;");
         // The extra level must survive the capture: the base indentation is removed from the
         // captured lines, and "deeper();" keeps its four spaces.
         ++e.indent;
         e.emit_line("deeper();");
         --e.indent;
         return fe::done();
       }, "lines:let x = 1;|    deeper(); args:0"},
      {"load refused by its site",
       [&](Emitter& e, std::string_view why) {
         // Written before the refusal, to show that a given-up capture leaves no partial line in
         // the emitter's output.
         e.emit_line("partial();");
         return fe::with_load_site(e, fe::rejected_site(why), [&](Emitter& inner) -> fe::Done {
           auto v = inner.emit_expr(frontend_test::Load(a, {I32(1)}).as<tvm::ir::Expr>());
           // The load's unsupported failure is passed on unchanged, because its kind is what makes
           // the capture answer "none" instead of failing.
           if (!v.ok()) return std::move(v).failure();
           return fe::done();
         });
       },
       "none"},
      {"other failure", [](Emitter&, std::string_view) -> fe::Done {
         return frontend::analyze::Failure::not_covered("not covered here");
       }, "NotCovered: not covered here"},
      // Only unsupported failures mean "no lazy form": a host error is the
      // call's failure.
      {"host error", [](Emitter& e, std::string_view) -> fe::Done {
         e.emit_line("partial();");
         return frontend::analyze::Failure::host("ValueError", "bad operand");
       }, "Host ValueError: bad operand"},
      {"outer value passed in", [&](Emitter& e, std::string_view) {
         // Looking up a value bound outside the capture is what turns it into an argument. The
         // body goes on using the name `outer_u`, and the count goes from 0 to 1.
         std::optional<RustValue> v = e.lookup_variable(frontend_test::Obj(outer));
         e.emit_line("use(" + (v ? v->code : std::string("?")) + ");");
         return fe::done();
       }, "lines:use(outer_u); args:1"},
      {"outer varying value", [&](Emitter& e, std::string_view) {
         // The body itself reports success here; the failure recorded on the innermost capture
         // entry is enough to give up the closure.
         e.split_stack.back().record_failure("outer varying value v is not materialized");
         return fe::done();
       }, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Make(plan);
    e.bind(frontend_test::Obj(outer), Uniform("outer_u", "i32"));
    // Gives the emitter output from before the capture, so the comparison with `before` would
    // notice lines that were lost as well as lines that were added.
    e.emit_line("before();");
    const Lines before = Written(e);
    const unsigned indent = e.indent;
    const size_t depth = e.split_stack.size();
    auto captured = fe::capture_pure_closure(e, reason, c.body);
    std::string got;
    // There are three outcomes: a failure, success with an empty optional when no lazy form
    // exists, and a capture. The order matters, as value() may be read only after ok().
    if (!captured.ok()) {
      got = FailureText(captured);
    } else if (!captured.value()) {
      got = "none";
    } else {
      std::string joined;
      for (std::string_view line : captured.value()->lines) (joined += joined.empty() ? "" : "|") += line;
      got = "lines:" + joined + " args:" + std::to_string(captured.value()->arguments.size());
    }
    EXPECT_EQ(got, c.expected);
    // Holds for all outcomes, a successful capture included: its lines are returned to the caller
    // and do not stay in the output.
    EXPECT_EQ(Written(e), before);
    EXPECT_EQ(e.indent, indent);
    EXPECT_EQ(e.split_stack.size(), depth);
  }
}

TEST_F(TileLoops, CapturedClosureForm) {
  Emitter& e = Plain();
  // An empty body still gets both pairs of braces, so the result remains a complete `let`
  // statement.
  fe::emit_captured_closure(e, "map", "move |i| {", {}, {});
  EXPECT_EQ(Written(e), (Lines{"let map = {", "    move |i| {", "    }", "};"}));
  (void)e.swap_lines({});
  // Body lines keep their own indentation on top of the closure's: "    inner();" has four spaces
  // and lands at twelve, eight for the body plus its four. The argument becomes a typed `let`
  // ahead of the `move` closure, which can then capture `base`.
  fe::emit_captured_closure(e, "map", "move |i| {", {"let y = i;", "    inner();"},
                            {{"base", "i64", "tile_base_3"}});
  EXPECT_EQ(Written(e), (Lines{"let map = {", "    let base: i64 = tile_base_3;", "    move |i| {",
                               "        let y = i;", "            inner();", "    }", "};"}));
}

// The body's lines were counted when the capture wrote them; the closure
// around them counts only its own.
TEST_F(TileLoops, AClosureCountsTheLinesOfItsBodyOnce) {
  Emitter& e = Plain();
  // Replaced after the emitter is made, so that written() starts at zero and can be compared with
  // the lines of this test alone.
  ctx_.budget.lines() = frontend::analyze::LineNet(1000, 0, 0);
  auto captured = fe::capture_pure_closure(e, "why", [](Emitter& inner, std::string_view) {
    inner.emit_line("let y = logical;");
    inner.emit_line("Ok(y)");
    return fe::done();
  });
  ASSERT_TRUE(captured.ok() && captured.value()) << FailureText(captured);
  // The two lines count already, although the capture has taken them out of the output again.
  EXPECT_EQ(ctx_.budget.lines().written(), 2u);
  fe::emit_captured_closure(e, "map", "move |logical| {", captured.value()->lines, captured.value()->arguments);
  EXPECT_EQ(Written(e), (Lines{"let map = {", "    move |logical| {", "        let y = logical;", "        Ok(y)", "    }",
                               "};"}));
  // Two body lines plus the closure's four: `let map = {`, the `move` line and two closing lines.
  // Counting the body again would give 8 against 6 lines of output.
  EXPECT_EQ(ctx_.budget.lines().written(), e.written_lines().size());
}

TEST_F(TileLoops, SpacesOfMemoryScopes) {
  // A scope has to match exactly: "shared.dyn" is not treated as "shared" but refused with a host
  // error that names it.
  const std::pair<std::string, std::string> cases[] = {
      {"global", "v2::Global"},
      {"shared", "v2::Shared"},
      {"local", "v2::Local"},
      {"register", "v2::Register"},
      {"shared.dyn", "Host ValueError: no v2 space for memory scope shared.dyn"},
  };
  for (const auto& [scope, expected] : cases) {
    auto space = fe::mapped_copy_space(scope);
    EXPECT_EQ(space.ok() ? space.value() : FailureText(space), expected);
  }
}

}  // namespace
}  // namespace tile_loops_test
}  // namespace emit_test
