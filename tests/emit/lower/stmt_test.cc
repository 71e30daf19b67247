// Statement lowering: launch coordinates, scope ids, bindings and
// assertions, by their exact generated lines.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "host_values.h"

namespace emit_test {
namespace stmt_test {
namespace {

using frontend_test::Bin;
using frontend_test::FailureText;
using frontend_test::Obj;

// Builds an assertion whose error kind and single message part are fixed, so a test varies just
// the condition. Both fixed texts reach the generated error: the kernel test below expects
// RuntimeError and "bad" inside its return line.
Any AssertOf(Any condition) {
  return tvm_test::Node("vura.AssertStmt", {{"condition", condition},
                                            {"error_kind", tvm_test::StringImm("RuntimeError")},
                                            {"message_parts", tvm_test::Array({tvm_test::StringImm("bad")})}});
}

// The variable an attribute's iteration variable binds.
Any IterVarVar(const Any& iter) { return tvm_test::Field(iter, "var"); }

TEST_F(EmitterTest, LaunchCoordinatesBindTheirVariableForTheBody) {
  struct Case {
    std::string tag;
    std::string dtype;
    // The first item also picks the branch of the loop: a text starting with "Unsupported" is
    // compared with the failure, and no line is looked at.
    std::vector<std::string> lines;  // or the failure as the only item
  };
  // A thread index differs from lane to lane, so it becomes a WarpValue and the comparison goes
  // through a lane mask. A block index is one value for the warp: no let line is written, its
  // expression stands inside the comparison, and a plain if is enough. The last two rows are
  // refused, one for its tag and one for a dtype other than int32.
  const Case cases[] = {
      {"threadIdx.x", "int32",
       {"let direct_thread_idx_0 = WarpValue::from_fn(|lane| (ctx.warp_id_in_cta() * WARP_SIZE + lane) as i32);",
        "let mask_0 = WarpMask::from_predicate(|lane| (direct_thread_idx_0)[lane] == (0_i32));",
        "let assert_failed_1 = ctx.active_mask() - mask_0;"}},
      {"blockIdx.x", "int32", {"if !(((ctx.global_cta_id() as i32)) == ((0_i32))) {"}},
      {"threadIdx.y", "int32", {"Unsupported: direct launch thread tag \"threadIdx.y\" is not implemented"}},
      {"blockIdx.x", "int64", {"Unsupported: direct launch coordinate \"blockIdx.x\" must have int32 dtype"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.dtype);
    Emitter& e = Plain();
    Any iter = frontend_test::ThreadVar(c.tag, c.dtype);
    Any var = IterVarVar(iter);
    // The assertion reads the same variable object that the attribute binds, and its zero takes
    // the case's dtype, so both sides of the comparison agree in type.
    Any attr = frontend_test::Attr(iter, "thread_extent", frontend_test::I32(32),
                                   AssertOf(Bin("EQ", var, tvm_test::IntImm(c.dtype, 0))));
    auto done = e.emit_stmt_inner(attr.as<tvm::vura::Stmt>(), nullptr);
    if (c.lines[0].starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(done), c.lines[0]);
      continue;
    }
    ASSERT_TRUE(done.ok()) << FailureText(done);
    // The rows list leading lines only; the lines that raise the error may follow them. Checking
    // the count first keeps the indexing below in range.
    ASSERT_GE(e.written_lines().size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(e.written_lines()[i], "    " + c.lines[i]);
    EXPECT_FALSE(e.lookup_variable(Obj(var)));  // gone after the body
  }
}

TEST_F(EmitterTest, ScopeIdsBindCoordinates) {
  struct Case {
    std::string name;
    Any stmt;
    std::vector<std::string> lines;
    // One entry per variable of the scope, in the order of its vars array.
    std::vector<std::string> codes;  // of s0, s1; or the failure
  };
  // Warp coordinates are digits of the warp id, the first extent running fastest. With extents 4
  // and 8, warp 13 gets 13 / 1 % 4 = 1 and 13 / 4 % 8 = 3. These are uniform expressions, so the
  // variables are bound to the code itself and no line is written, while the lane coordinate needs
  // a named WarpValue.
  const Case cases[] = {
      {"one lane coordinate", frontend_test::ScopeId(6, {}, true),
       {"let scope_s0_0 = WarpValue::from_fn(|lane| ((lane as i64)) as i32);"}, {"scope_s0_0"}},
      {"two warp coordinates", frontend_test::ScopeId(4, {frontend_test::I32(4), frontend_test::I32(8)}),
       {},
       {"(((ctx.warp_id_in_cta() as i64) / 1_i64) % 4_i64) as i32",
        "(((ctx.warp_id_in_cta() as i64) / 4_i64) % 8_i64) as i32"}},
      {"extent not static", frontend_test::ScopeId(4, {frontend_test::I32(4), tvm_test::Var("n", "int32")}), {},
       {"Unsupported: Scope ID extents must be static integers"}},
      {"extent zero", frontend_test::ScopeId(4, {frontend_test::I32(4), frontend_test::I32(0)}), {},
       {"Unsupported: Scope ID extents must be positive"}},
      {"unknown binding", frontend_test::ScopeId(12, {}, true), {},
       {"Unsupported: Bootstrap scope binding 12 is not implemented"}},
      {"no extents for two", frontend_test::ScopeId(4, {frontend_test::I32(4), frontend_test::I32(8)}, true), {},
       {"Unsupported: Multi-coordinate scope IDs require explicit static extents"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    auto done = e.emit_stmt_inner(c.stmt.as<tvm::vura::Stmt>(), nullptr);
    if (c.codes[0].starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(done), c.codes[0]);
      continue;
    }
    ASSERT_TRUE(done.ok()) << FailureText(done);
    std::vector<std::string> lines;
    for (const std::string& line : c.lines) lines.push_back("    " + line);
    // The whole output is compared, so the warp-coordinate row also proves that nothing was
    // written.
    EXPECT_EQ(e.written_lines(), lines);
    Any vars = tvm_test::Field(tvm_test::Field(c.stmt, "def"), "vars");
    for (size_t i = 0; i < c.codes.size(); ++i) {
      // Unlike a launch coordinate, which ends with its attribute's body, the variables of a bare
      // scope statement are still bound once it has been emitted.
      std::optional<RustValue> bound = e.lookup_variable(Obj(Any(vars.as<tvm_ffi::Array>()[static_cast<int64_t>(i)])));
      ASSERT_TRUE(bound);
      EXPECT_EQ(bound->code, c.codes[i]);
    }
  }
}

TEST_F(EmitterTest, BindsAndAssertions) {
  Any n = tvm_test::Var("n", "int32"), v = tvm_test::Var("v", "int32"), m = tvm_test::Var("m", "int32");
  Emitter& e = Plain();
  // `v` is no kernel parameter here, so it must be bound by hand before the body can read it.
  e.bind(Obj(v), Varying("v", "i32"));
  Any body = frontend_test::Seq({frontend_test::BindStmt(n, Bin("Add", v, v)), frontend_test::BindStmt(m, frontend_test::I32(3)),
                                 AssertOf(Bin("LT", n, m))});
  auto done = e.emit_stmt_inner(body.as<tvm::vura::Stmt>(), nullptr);
  ASSERT_TRUE(done.ok()) << FailureText(done);
  // Six lines are the add, the mask, the failed lanes, the if, the return and the closing brace.
  // Binding `m` to the constant 3 adds none: its value appears directly as 3_i32 in the mask.
  ASSERT_EQ(e.written_lines().size(), 6u);
  EXPECT_EQ(e.written_lines()[0], "    let add_0 = frontend_expr::i32::add::vv(&v, &v);");
  EXPECT_EQ(e.written_lines()[1], "    let mask_1 = WarpMask::from_predicate(|lane| (add_0)[lane] < (3_i32));");
  EXPECT_EQ(e.written_lines()[2], "    let assert_failed_0 = ctx.active_mask() - mask_1;");
  EXPECT_EQ(e.written_lines()[3], "    if !assert_failed_0.is_empty() {");
  EXPECT_TRUE(
      e.written_lines()[4].starts_with("        return Err(EngineError::message(format!(\"{}; failed lanes={:?}\", \""))
      << e.written_lines()[4];
  // The sequence's bindings end with it.
  EXPECT_FALSE(e.lookup_variable(Obj(n)));
  Emitter& f = Plain();
  // The condition is an int32 1, which is refused rather than read as true.
  EXPECT_EQ(FailureText(f.emit_stmt_inner(AssertOf(frontend_test::I32(1)).as<tvm::vura::Stmt>(), nullptr)),
            "Unsupported: AssertStmt condition must be boolean");
}

TEST_F(EmitterTest, AKernelBodyLowersToItsLines) {
  Any iter = frontend_test::ThreadVar("threadIdx.x");
  Any tid = IterVarVar(iter);
  Any scope = frontend_test::ScopeId(6, {}, true);
  // The sum below has to use the variable defined by the scope statement itself, so it is taken
  // out of the scope's definition instead of being created anew.
  Any s0 = Any(tvm_test::Field(tvm_test::Field(scope, "def"), "vars").as<tvm_ffi::Array>()[0]);
  Any n = tvm_test::Var("n", "int32"), b = tvm_test::Var("b", "bool");
  Any body = frontend_test::Seq({scope, frontend_test::BindStmt(n, Bin("Add", tid, s0)),
                                 AssertOf(Bin("LT", n, frontend_test::I32(64))),
                                 tvm_test::Evaluate(frontend_test::OpCall("vura.cuda.trap_when_assert_failed", {b}))});
  Any attr = frontend_test::Attr(iter, "thread_extent", frontend_test::I32(32), body);
  Emitter& e = Make(Plan(frontend_test::Func({b}, attr)));
  auto text = e.emit();
  ASSERT_TRUE(text.ok()) << FailureText(text);
  // Two number sequences run side by side: the thread index, the scope variable and the failed
  // lanes take 0, 1 and 2, while the sum and the mask take 0 and 1. The trap on the bool parameter
  // is uniform, so it tests buffers.scalar_0 without any mask.
  const std::vector<std::string> lines = {
      "let direct_thread_idx_0 = WarpValue::from_fn(|lane| (ctx.warp_id_in_cta() * WARP_SIZE + lane) as i32);",
      "let scope_s0_1 = WarpValue::from_fn(|lane| ((lane as i64)) as i32);",
      "let add_0 = frontend_expr::i32::add::vv(&direct_thread_idx_0, &scope_s0_1);",
      "let mask_1 = WarpMask::from_predicate(|lane| (add_0)[lane] < (64_i32));",
      "let assert_failed_2 = ctx.active_mask() - mask_1;",
      "if !assert_failed_2.is_empty() {",
      R"(    return Err(EngineError::message(format!("{}; failed lanes={:?}", "assert n < 64, \"RuntimeError\", )"
      R"([\"bad\"]", assert_failed_2.iter().collect::<Vec<_>>() )));)",
      "}",
      "if !(buffers.scalar_0) {",
      R"(    return Err(EngineError::message("GPU assertion condition failed"));)",
      "}",
  };
  std::string expected;
  // The first line gets its indent without a newline before it, and no newline follows the last
  // brace.
  for (const std::string& line : lines) expected += (expected.empty() ? "    " : "\n    ") + line;
  EXPECT_EQ(std::string_view(text.value()), expected);
}

}  // namespace
}  // namespace stmt_test
}  // namespace emit_test
