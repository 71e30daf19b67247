// The emitter's line writer, names, op ids, parameter codes and the two
// operations that lower on the side: uniform_i64 and emit_host_integer.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/util.h"
#include "host_values.h"

namespace emit_test {
namespace emitter_test {
namespace {

using frontend_test::FailureText;
using frontend_test::Func;
using frontend_test::Nop;
using frontend::emit::CaptureKind;

// The writer starts at level 1. At level 3 a write call gets 3 * 4 = 12 spaces and the suffix
// "?;", while an empty line stays without trailing spaces. The cap of 32 levels gives 32 * 4 = 128
// spaces.
TEST_F(EmitterTest, LinesTakeFourSpacesALevelAndEmptyLinesNone) {
  Emitter& e = Plain();
  EXPECT_EQ(e.indent, 1u);
  e.emit_line("a");
  e.indent = 3;
  e.emit_line("");
  e.emit_write_call("f(x)");
  e.indent = 0;
  e.emit_line("b");
  EXPECT_EQ(e.written_lines(), (std::vector<std::string>{"    a", "", "            f(x)?;", "b"}));
  // Past 32 levels the indentation stops growing.
  e.indent = 100000;
  e.emit_line("c");
  EXPECT_EQ(e.written_lines().back(), std::string(128, ' ') + "c");
}

// Every line the lowering writes counts against the call's allowance, which
// grows with the occurrences counted; past it the lowering stops.
TEST_F(EmitterTest, LinesPastTheCallsAllowanceStopTheLowering) {
  Emitter& e = Plain();
  // Allows 3 lines, 2 more for each occurrence counted and none for work units.
  ctx_.budget.lines() = frontend::analyze::LineNet(3, 2, 0);
  // Returns the message of the exception that stopped the writing, or an empty text when every
  // line was accepted.
  auto write = [&](int count) -> std::string {
    try {
      for (int i = 0; i < count; ++i) e.emit_line("x");
    } catch (const frontend::analyze::LinesPastAllowance& past) {
      return past.message;
    }
    return "";
  };
  EXPECT_EQ(write(3), "");
  // The message counts the line being refused: 3 were accepted, so it speaks of 4.
  EXPECT_EQ(write(1),
            "generated code, kept or thrown away: 4 lines, more than the 3 lines of the call's allowance for them (3, 2 "
            "for each of its 0 expression and statement occurrences and 0 for each of its 0 work units)");
  // One more occurrence raises the allowance to 3 + 2 * 1 = 5. The refused line did not stay in
  // the count, so two more lines fit (3 + 2 = 5) and the next would be the sixth.
  ctx_.budget.allow(0, 1);
  EXPECT_EQ(write(2), "");
  EXPECT_NE(write(1).find(": 6 lines, more than the 5 lines"), std::string::npos);
  // Refused lines are not stored either: 3 from the first call and 2 from the later one.
  EXPECT_EQ(e.written_lines().size(), 5u);
}

// A declined capture kept in place brings lines that were counted as they
// were written: moving them, however deep, counts nothing more.
TEST_F(EmitterTest, LinesMovedInPlaceCountOnce) {
  Any a = frontend_test::Buffer("A", "int32", {frontend_test::I32(4)});
  Any i = tvm_test::Var("i", "int32");
  Any loop = frontend_test::Loop(i, frontend_test::I32(4), frontend_test::Store(a, i, {i}));
  Emitter& e = Make(Plan(Func({a}, loop)));
  // Where a for statement is captured: directly inside a helper.
  e.place = frontend::emit::LoweringPlace::at(1, 1);
  // At level 1 the captured lines are moved unchanged; at level 4 each line that is not empty
  // gains 4 * (4 - 1) = 12 spaces.
  for (unsigned indent : {1u, 4u}) {
    SCOPED_TRACE(indent);
    (void)e.swap_lines({});
    e.indent = indent;
    // A new count starts at zero, with an allowance far above what the two captures write.
    ctx_.budget.lines() = frontend::analyze::LineNet(1000, 0, 0);
    auto first = e.capture_split(false, loop.as<tvm::vura::Stmt>(), nullptr, CaptureKind::kForStatement);
    ASSERT_TRUE(first.ok()) << FailureText(first);
    auto second = e.capture_split(false, loop.as<tvm::vura::Stmt>(), nullptr, CaptureKind::kForStatement);
    ASSERT_TRUE(second.ok()) << FailureText(second);
    // Both captures are written before either is moved, so this total must already be in the
    // budget and must be the same after the moves.
    const uint64_t written = first.value().lines.size() + second.value().lines.size();
    ASSERT_GT(first.value().lines.size(), 1u);
    ASSERT_EQ(ctx_.budget.lines().written(), written);
    std::vector<std::string> moved;
    // The expected lines are copied out first, because the captures are given away by the moves
    // below. Captured lines already carry one level, hence the indent - 1.
    for (const auto* body : {&first.value(), &second.value()}) {
      for (std::string_view line : body->lines) {
        moved.push_back(line.empty() ? "" : std::string(4 * (indent - 1), ' ').append(line));
      }
    }
    e.move_in_place(std::move(first).value());
    e.move_in_place(std::move(second).value());
    EXPECT_EQ(e.written_lines(), moved);
    EXPECT_EQ(ctx_.budget.lines().written(), written);
  }
}

TEST_F(EmitterTest, TempAndControlNamesCountApart) {
  // Two separate counters are at work, so temp and control_name can both return "t_0" for the same
  // prefix. Callers cannot rely on the number to keep the two kinds of names apart.
  Emitter& e = Plain();
  EXPECT_EQ(e.temp("t"), "t_0");
  EXPECT_EQ(e.temp("t"), "t_1");
  EXPECT_EQ(e.control_name("t"), "t_0");
  EXPECT_EQ(e.late.counter(), 1);
  EXPECT_EQ(e.temp_counter, 2);
}

// The first line is written with one capture open and counts there. The second is written with two
// open and counts in both, so the outer one ends at 2 and the inner one at 1.
TEST_F(EmitterTest, SuspendingLineCountsInEveryOpenCapture) {
  Emitter& e = Plain();
  e.push_split_effects(false);
  e.emit_suspend_line("x.await?;");
  e.push_split_effects(true);
  e.emit_suspend_line("y.await?;");
  ASSERT_EQ(e.split_stack.size(), 2u);
  EXPECT_EQ(e.split_stack[0].suspensions, 2u);
  EXPECT_EQ(e.split_stack[1].suspensions, 1u);
  EXPECT_EQ(e.written_lines().back(), "    y.await?;");
}

TEST_F(EmitterTest, OpIdsAreTheNodesPositions) {
  Any n = tvm_test::Var("n", "int32");
  Any body = tvm_test::Evaluate(n);
  KernelPlan& plan = Plan(Func({n}, body));
  Emitter& e = Make(plan);
  EXPECT_EQ(FailureText(e.static_op_id(frontend_test::Obj(n))), "ok");
  // The parameter comes before the body's statement in the plan's nodes, which gives 0 and 1.
  EXPECT_EQ(e.static_op_id(frontend_test::Obj(n)).value(), 0);
  EXPECT_EQ(e.static_op_id(frontend_test::Obj(body)).value(), 1);
  // A variable made outside the kernel has no position; the lookup fails and names the node's kind
  // instead of giving a number.
  EXPECT_EQ(FailureText(e.static_op_id(frontend_test::Obj(tvm_test::Var("other", "int32")))),
            "Host ValueError: generated Rust provenance could not resolve an exact serialized VURa "
            "source entry for Var");
}

TEST_F(EmitterTest, ParameterCodesAndTheirBindings) {
  Any n = tvm_test::Var("n", "int32"), m = tvm_test::Var("m", "int64");
  Any p = tvm_test::VarOfType("ir.Var", tvm_test::PointerType("float32", "global"));
  Any opaque = frontend_test::PointerVar("h", "handle");
  // Scalars and pointers are numbered apart, each in parameter order: n is scalar_0, m is scalar_1
  // although two pointers stand between them, and p is pointer_0. The opaque handle gets no code,
  // so looking it up finds nothing.
  KernelPlan& plan = Plan(Func({n, p, opaque, m}, Nop()));
  for (size_t count : {1, 2}) {
    SCOPED_TRACE(count);
    // With a count of 1 this is kernel 0 of 1 and bindings are plain names; with 2 it is kernel 1
    // of 2 and they get the prefix "k1:".
    Emitter& e = Make(plan, count - 1, count);
    ASSERT_EQ(e.scalar_codes.size(), 2u);
    EXPECT_EQ(e.scalar_codes[0].binding, count == 1 ? "n" : "k1:n");
    EXPECT_EQ(e.scalar_codes[1].code, "scalar_1");
    EXPECT_EQ(e.scalar_codes[1].rust_type, "i64");
    ASSERT_EQ(e.pointer_codes.size(), 1u);
    EXPECT_EQ(e.pointer_codes[0].code, "pointer_0");
    // The item size comes from the pointer's element type: float32 takes 4 bytes.
    EXPECT_EQ(e.pointer_codes[0].itemsize, 4);
    EXPECT_EQ(*e.lookup_variable(frontend_test::Obj(n)), Uniform("buffers.scalar_0", "i32"));
    EXPECT_EQ(*e.lookup_variable(frontend_test::Obj(p)), Uniform("buffers.pointer_0.clone()", "PhysicalPtr"));
    EXPECT_FALSE(e.lookup_variable(frontend_test::Obj(opaque)));
  }
}

// Each buffer code on one line: code, binding, storage, shape.
std::string DescribeBuffers(const Emitter& e) {
  std::string out;
  for (const auto& [buffer, code] : e.buffer_codes) {
    out += code.code + " " + code.binding.value_or("-") + " storage=" +
           (code.storage_index ? std::to_string(*code.storage_index) : "-") + " shape=";
    for (const frontend::analyze::Scalar& extent : code.shape) {
      // An extent is either a fixed integer or an expression. The latter is printed as source
      // text, and value_or_raise throws if that fails.
      const int64_t* fixed = std::get_if<int64_t>(&extent);
      out += (fixed ? std::to_string(*fixed) : frontend::analyze::value_or_raise(frontend::analyze::repr_text(
                                                   std::get<tvm::ir::PrimExpr>(extent)))) + ",";
    }
    out += "\n";
  }
  for (const auto& shape : e.shape_var_codes) {
    out += shape.code + " " + shape.name + ":" + shape.rust_type + " from";
    // Lists every place the variable can be read from, as the input's binding and the axis within
    // its shape.
    for (const auto& [input, axis] : shape.sources) out += " " + input + "[" + std::to_string(axis) + "]";
    out += "\n";
  }
  return out;
}

TEST_F(EmitterTest, BufferAndShapeCodes) {
  Any n = tvm_test::Var("n", "int32"), m = tvm_test::Var("m", "int64");
  // n is an extent of both A (axis 0) and B (axis 1) but no parameter of its own, so it gets one
  // shape code with two sources.
  Any a = frontend_test::Buffer("A", "float32", {n, frontend_test::I32(4)});
  Any b = frontend_test::Buffer("B", "float32", {frontend_test::I32(2), n});
  Any c = frontend_test::Buffer("C", "float32", {m});
  Any s = frontend_test::Buffer("S", "float32", {frontend_test::I32(8)}, "shared");
  Any view = frontend_test::BufferOf("V", {.shape = {frontend_test::I32(4)}});
  // V is a view into B's data at an offset of 16. It is neither a parameter nor an allocation, so
  // its code has no binding and no storage index. S is allocated in the body: it has a storage
  // index but no binding.
  Any data = frontend_test::Bin("Add", frontend_test::OpCall("vura.buffer_data", {b}, "handle"),
                                tvm_test::IntImm("uint64", 16));
  Any body = frontend_test::Seq({frontend_test::Alloc(s), frontend_test::Decl(view, data),
                                 tvm_test::Evaluate(frontend_test::Load(view, {frontend_test::I32(0)}))});
  KernelPlan& plan = Plan(Func({a, b, c, m}, body));
  // Without a memory plan the storage numbers below would not exist; the reasons for its absence
  // are printed.
  ASSERT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
  Emitter& e = Make(plan, 1, 2);
  EXPECT_EQ(DescribeBuffers(e),
            "buffer_0 k1:A storage=0 shape=n,4,\n"
            "buffer_1 k1:B storage=1 shape=2,n,\n"
            "buffer_2 k1:C storage=2 shape=m,\n"
            "buffer_3 - storage=3 shape=8,\n"
            "buffer_4 - storage=- shape=4,\n"
            "shape_0 n:i32 from k1:A[0] k1:B[1]\n"
            "shape_1 m:i64 from k1:C[0]\n");
  // A shape variable that is also a scalar parameter is reached as the scalar.
  EXPECT_EQ(*e.lookup_variable(frontend_test::Obj(n)), Uniform("buffers.shape_0 as i32", "i32"));
  EXPECT_EQ(*e.lookup_variable(frontend_test::Obj(m)), Uniform("buffers.scalar_0", "i64"));
  auto code = e.buffer_code(view.as<tvm::vura::BufferVar>());
  ASSERT_EQ(FailureText(code), "ok");
  EXPECT_EQ(code.value()->code, "buffer_4");
  // W appears nowhere in this kernel, so asking for its code is refused and no new code is made
  // for it.
  EXPECT_EQ(FailureText(e.buffer_code(frontend_test::Buffer("W", "float32", {frontend_test::I32(4)})
                                          .as<tvm::vura::BufferVar>())),
            "Unsupported: buffer:W:has no declared physical view");
}

TEST_F(EmitterTest, AShapeVariableHasOneIntegerType) {
  Any n = tvm_test::Var("n", "int32"), k = tvm_test::Var("k", "int64");
  Any a = frontend_test::Buffer("A", "float32", {k});
  Any b = frontend_test::Buffer("B", "float32", {n});
  // k stands for n: one variable, declared once as int64 and once as int32.
  KernelPlan& plan = Plan(Func({a, b}, frontend_test::Seq({frontend_test::BindStmt(k, n)})));
  frontend::emit::EmitOptions options{frontend::emit::SplitThresholds::defaults(), false, false};
  EXPECT_EQ(FailureText(Emitter::new_(ctx_, plan, 0, 1, options)),
            "Unsupported: Runtime shape scalar n has inconsistent dtypes");
}

TEST_F(EmitterTest, ScalarWithoutRustSpellingPassesOnlyInDiagnosticMode) {
  KernelPlan& plan = Plan(Func({tvm_test::Var("s", "float8_e5m2")}, Nop()));
  // In diagnostic mode the parameter gets the type u64 and the emitter can be built. The same plan
  // fails below without that mode.
  EXPECT_EQ(Make(plan, 0, 1, /*diagnostic=*/true).scalar_codes[0].rust_type, "u64");
  frontend::emit::EmitOptions options{frontend::emit::SplitThresholds::defaults(), false, false};
  EXPECT_EQ(FailureText(Emitter::new_(ctx_, plan, 0, 1, options)),
            "NotCovered: scalar parameter dtype float8_e5m2 has no Rust spelling");
}

// A uniform value comes back unchanged and writes nothing. A varying one writes a single check
// against the active mask and comes back as a new uniform variable. The label "extent" ends up as
// a string in the generated call.
TEST_F(EmitterTest, UniformI64ChecksVaryingValuesOnce) {
  Emitter& e = Plain();
  Any u = tvm_test::Var("u", "int64"), v = tvm_test::Var("v", "int64");
  e.bind(frontend_test::Obj(u), Uniform("u_0", "i64"));
  e.bind(frontend_test::Obj(v), Varying("v_0", "i64"));
  auto uniform = e.uniform_i64(u.as<tvm::ir::Expr>(), "extent");
  ASSERT_TRUE(uniform.ok());
  EXPECT_EQ(uniform.value(), Uniform("u_0", "i64"));
  EXPECT_TRUE(e.written_lines().empty());
  auto varying = e.uniform_i64(v.as<tvm::ir::Expr>(), "extent");
  ASSERT_TRUE(varying.ok());
  EXPECT_EQ(varying.value(), Uniform("uniform_i64_0", "i64"));
  EXPECT_EQ(e.written_lines(), (std::vector<std::string>{
                         "    let uniform_i64_0 = require_uniform_i64(&v_0, ctx.active_mask(), \"extent\")?;"}));
  // The name of the checked value is drawn from the control name counter, not from temp_counter.
  EXPECT_EQ(e.late.counter(), 1);
}

TEST_F(EmitterTest, HostIntegerLeavesTheKernelStateAsItWas) {
  Emitter& e = Plain();
  Any x = tvm_test::Var("x", "int64"), y = tvm_test::Var("y", "int64");
  // y is bound in both maps: uniform for the kernel, varying for the host. The refusal of y below
  // shows that the host's binding is the one used, and the lookup at the end of each round that
  // the kernel's is still in place.
  e.bind(frontend_test::Obj(y), Uniform("kernel_y", "i64"));
  e.emit_line("kept");
  e.temp("t");
  frontend::analyze::PersistentIdMap<RustValue> host;
  host.set(frontend_test::Obj(x), Uniform("host_x", "i64"));
  host.set(frontend_test::Obj(y), Varying("host_y", "i64"));
  struct Case {
    Any expr;
    std::string expected;
    // Applies to the cases that succeed; for the others the code is not compared.
    std::string code = "host_x";
  };
  // z is in neither map and is refused as unavailable. f is in neither map too, but its message is
  // about its type, so the type is checked before the variable is looked up.
  const Case cases[] = {
      {x, "ok"},
      {frontend_test::Bin("Add", x, tvm_test::IntImm("int64", 1)), "ok", "((host_x)).wrapping_add((1_i64))"},
      {y, "Unsupported: shape did not lower to a uniform integer Rust value"},
      {tvm_test::Var("z", "int64"), "Unsupported: shape references an unavailable scalar variable z"},
      {tvm_test::Var("f", "float32"), "Unsupported: shape must be an integer expression, got dtype \"float32\""},
  };
  // All cases share one emitter, so whatever a case leaves behind, including one that fails, shows
  // in the checks of its round or of a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto rendered = e.emit_host_integer(c.expr.as<tvm::ir::Expr>(), host, "shape");
    EXPECT_EQ(FailureText(rendered), c.expected);
    if (rendered.ok()) {
      EXPECT_EQ(rendered.value().value, Uniform(c.code, "i64"));
    }
    EXPECT_EQ(e.written_lines(), std::vector<std::string>{"    kept"});
    EXPECT_EQ(e.indent, 1u);
    // Still 1 from the temp call before the loop: rendering a host integer uses up no number of
    // the kernel's.
    EXPECT_EQ(e.temp_counter, 1);
    EXPECT_EQ(e.integer_side, "engine");
    EXPECT_FALSE(e.integer_context);
    EXPECT_EQ(*e.lookup_variable(frontend_test::Obj(y)), Uniform("kernel_y", "i64"));
    // x is bound for the host alone and must not become visible to the kernel's own lookups.
    EXPECT_FALSE(e.lookup_variable(frontend_test::Obj(x)));
  }
}

}  // namespace
}  // namespace emitter_test
}  // namespace emit_test
