// wait_until: the predicate as the body of the declared wait's closure, the
// checks of the seven arguments, and the lines of one wait.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/sync/wait_until.h"
#include "host_values.h"

namespace emit_test {
namespace wait_until_test {
namespace {

namespace wu = frontend::emit::wait_until;
using frontend_test::Bin;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Load;
using frontend_test::OpCall;

Any S(std::string_view text) { return tvm_test::StringImm(text); }
// The literals have the uint32 type of R[0] and `x`, so a predicate compares operands of one type,
// and the emitted text carries the suffix, as in `(1_u32)`.
Any U32(int64_t value) { return tvm_test::IntImm("uint32", value); }
tvm::ir::Expr E(const Any& value) { return Any(value).as<tvm::ir::Expr>(); }

Any TypedPointer(std::string_view name, std::string_view dtype) { return frontend_test::PointerVar(name, dtype); }

// Kernels of `p` (uint32 pointer), `x` (uint32), `R` (uint32[1], local),
// `W` (uint32[2, 3], local) and `S` (uint32[4], shared) whose body is one
// wait made by `make`.
class WaitUntil : public EmitterTest {
 public:
  // The nodes exist before `make` runs, so the wait refers to the same variables that the kernel
  // around it declares and allocates.
  struct Names {
    Any p, x, r, w, s;
    // Builds a Load of R[0] on each call, so the `dst` argument and the uses of R[0] in a
    // predicate come from separate calls. The tests still expect those uses to turn into the
    // candidate value.
    Any destination() const { return Load(r, {I32(0)}); }
  };

 protected:
  struct Out {
    std::string status;
    std::vector<std::string> lines;
  };

  // Plans a kernel around the wait, then emits that one call instead of the kernel body, so
  // `lines` holds what the wait itself wrote. Lines are gathered after a failure too, which lets a
  // refusal be checked for leaving nothing behind.
  Out Lower(const std::function<Any(const Names&)>& make) {
    Names n{TypedPointer("p", "uint32"), tvm_test::Var("x", "uint32"),
            frontend_test::Buffer("R", "uint32", {I32(1)}, "local"),
            frontend_test::Buffer("W", "uint32", {I32(2), I32(3)}, "local"),
            frontend_test::Buffer("S", "uint32", {I32(4)}, "shared")};
    Any call = make(n);
    Any body = frontend_test::Seq({frontend_test::Alloc(n.r), frontend_test::Alloc(n.w), frontend_test::Alloc(n.s),
                                   tvm_test::Evaluate(call)});
    KernelPlan& plan = Plan(frontend_test::Func({n.p, n.x}, body));
    Emitter& e = Make(plan);
    // The id comes from the operation's number in the plan and could change with the kernel around
    // it, so the loop below swaps it for a fixed word.
    const std::string site = "v2::SiteId::new(" + std::to_string(OpId(plan, call)) + "_u64)";
    // Emission runs inside this initializer and has to precede the read of `written_lines`.
    Out out{FailureText(e.emit_call(Any(call).as<tvm::ir::Call>())), {}};
    for (std::string_view line : e.written_lines()) {
      // Drops the four characters ahead of the `let` that the expectations start with. `substr`
      // throws on a line shorter than that.
      std::string text(line.substr(4));
      // Starting the search over after each replacement still ends, because `SITE` does not
      // contain the searched text and every pass removes one occurrence.
      for (size_t at = text.find(site); at != std::string::npos; at = text.find(site)) text.replace(at, site.size(), "SITE");
      out.lines.push_back(text);
    }
    return out;
  }

  static Any Wait(const Names& n, Any predicate, std::string_view ptx_type = "",
                  std::optional<Any> destination = std::nullopt, std::optional<Any> pointer = std::nullopt) {
    // The order is positional: destination, pointer, predicate, scope, address space, PTX type and
    // a last integer. Scope and space are fixed here, so a case that varies them, or the number of
    // arguments, builds its own call.
    return OpCall("vura.cuda.wait_until", {destination.value_or(n.destination()), pointer.value_or(n.p),
                                           std::move(predicate), S("gpu"), S("global"), S(ptx_type), I32(0)});
  }
};

// Ends right after `Ok(`, so a test appends the predicate's text and then `kWaitTail`. The
// candidate arrives as u64, hence the `candidate as u32` in the predicates. The closure returns a
// Result, which gives an index outside its buffer a way to leave with an error.
const std::string kWaitHead =
    "v2_register_out(v2::mem::declared_wait::<v2::reg::variant::U32, v2::Global, "
    "v2::mem::variant::Acquire<v2::mem::variant::Gpu>, _>(warp, v2_context(ctx), SITE, "
    "v2_address::<v2::Global>((buffers.pointer_0.clone()).clone()), move |candidate: u64, lane: usize| -> "
    "Result<bool, EngineError> { let _ = lane; Ok(";
// Closes, in order, the `Ok`, the closure, the awaited wait and the outer register conversion that
// `kWaitHead` opened.
const std::string kWaitTail = ") }).await?);";

TEST_F(WaitUntil, DestinationPredicateWaitsAndStores) {
  Out out = Lower([](const Names& n) { return Wait(n, Bin("GE", n.destination(), U32(1))); });
  ASSERT_EQ(out.status, "ok");
  // The wait line comes first because the store uses its value. No line loads R[0]: inside the
  // predicate the destination stands for the candidate, not for the element's old content.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "let declared_wait_0 = " + kWaitHead + "((candidate as u32) >= (1_u32))" + kWaitTail,
                           "let broadcast_0 = WarpValue::splat(0_i64);",
                           "talvex_local_st_u32(warp, ctx.with_active_mask(ctx.active_mask()), SITE, "
                           "&(buffers.buffers[0]), &(broadcast_0), 4_usize, \"R\", &(declared_wait_0))?;",
                       }));
}

TEST_F(WaitUntil, CapturesAreTakenOnceBeforeTheWait) {
  // `x` occurs twice in this predicate but must be cloned into one capture, which both comparisons
  // then share.
  Out out = Lower([](const Names& n) {
    return Wait(n, Bin("And", Bin("GE", n.destination(), n.x), Bin("NE", n.x, U32(0))));
  });
  ASSERT_EQ(out.status, "ok");
  // One capture, the wait, the broadcast index and the store make four lines; a second capture of
  // `x` would make five.
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(out.lines[0], "let declared_wait_capture_0 = (buffers.scalar_0).clone();");
  // The wait is number 1 because the capture took 0 from the same counter. The capture stands
  // without `[lane]`, since `x` is a scalar and not a per-lane value.
  EXPECT_EQ(out.lines[1], "let declared_wait_1 = " + kWaitHead +
                              "(((candidate as u32) >= declared_wait_capture_0) && (declared_wait_capture_0 != (0_u32)))" +
                              kWaitTail);
}

TEST_F(WaitUntil, CandidateIndexedLoadsReadAFrozenBuffer) {
  // R[R[0]]: the index reads the destination, so R is frozen; its one
  // element is the destination itself.
  Out out = Lower([](const Names& n) {
    Any indexed = Load(n.r, {frontend_test::CastTo("int32", n.destination())});
    // The same `indexed` node is used on both sides of the Add, so the predicate has to emit one
    // load twice within one expression.
    return Wait(n, Bin("EQ", Bin("Add", indexed, indexed), U32(6)));
  });
  ASSERT_EQ(out.status, "ok");
  // The wait, the broadcast index and the store: R needs no element lines, as its single element
  // is already the candidate.
  ASSERT_EQ(out.lines.size(), 3u);
  // The index is folded as 0 * 1 + candidate and matched against the one valid position. Candidate
  // 0 selects arm 0 and yields the candidate, so the sum is 0 and not yet 6; candidate 3 matches
  // no arm and returns the error instead of reading past R.
  const std::string frozen = [](int index) {
    const std::string q = "declared_wait_index_" + std::to_string(index);
    return "({ let " + q + " = (0_i64).wrapping_mul(1_i64).wrapping_add((((candidate as u32) as i32)) as i64); match " +
           q + " { 0_i64 => candidate as u32, _ => return Err(EngineError::message(\"wait_until predicate index is "
           "outside local buffer R\")), } })";
  }(0);
  EXPECT_NE(out.lines[0].find("Ok(" ), std::string::npos);
  EXPECT_NE(out.lines[0].find(frozen), std::string::npos) << out.lines[0];
  // The second load of the same buffer takes a new index name, and no new
  // element lines.
  EXPECT_NE(out.lines[0].find("let declared_wait_index_1 = "), std::string::npos) << out.lines[0];
  // The two index names took numbers 0 and 1 while the predicate was built, which leaves 2 for the
  // wait.
  EXPECT_TRUE(out.lines[0].starts_with("let declared_wait_2 = ")) << out.lines[0];
}

TEST_F(WaitUntil, AFrozenBufferIsReadElementByElementBeforeTheWait) {
  Out out = Lower([](const Names& n) {
    // Column 1 is constant while the row comes from the candidate, so the element is unknown
    // before the wait and the whole of W has to be read up front.
    return Wait(n, Bin("EQ", Load(n.w, {frontend_test::CastTo("int32", n.destination()), I32(1)}), U32(6)));
  });
  ASSERT_EQ(out.status, "ok");
  std::vector<std::string> elements;
  for (const std::string& line : out.lines) {
    // Keeps the text between `let ` and ` =`, so `let declared_wait_buffer_3 = ...` gives
    // `declared_wait_buffer_3`. Taking the names from the output keeps the test free of their
    // numbers.
    if (line.starts_with("let declared_wait_buffer_")) elements.push_back(line.substr(4, line.find(" =") - 4));
  }
  // W is 2 by 3, so six elements are read. This check also guarantees that `size() - 3` below
  // cannot wrap around.
  ASSERT_EQ(elements.size(), 6u);
  std::string arms;
  for (size_t i = 0; i < elements.size(); ++i) {
    // Arm i must name the i-th element line, which ties the order of the reads to the row-major
    // index below.
    arms += (i == 0 ? "" : " ") + std::to_string(i) + "_i64 => " + elements[i] + "[lane],";
  }
  // Row-major index (0 * 2 + row) * 3 + 1. Candidate 1 gives (0 + 1) * 3 + 1 = 4 and selects the
  // fifth element; candidate 2 gives 7, which has no arm and ends in the error.
  const std::string linear =
      "((0_i64).wrapping_mul(2_i64).wrapping_add((((candidate as u32) as i32)) as i64)).wrapping_mul(3_i64)"
      ".wrapping_add(((1_i32)) as i64)";
  // The wait is third from the end, followed by the broadcast index and the store.
  EXPECT_NE(out.lines[out.lines.size() - 3].find("Ok((({ let declared_wait_index_"), std::string::npos)
      << out.lines[out.lines.size() - 3];
  EXPECT_NE(out.lines[out.lines.size() - 3].find(" = " + linear + "; match "), std::string::npos);
  EXPECT_NE(out.lines[out.lines.size() - 3].find(" { " + arms + " _ => return Err("), std::string::npos)
      << out.lines[out.lines.size() - 3];
}

TEST_F(WaitUntil, ArgumentChecksInOrder) {
  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    std::string failure;
  };
  const std::string op = "Unsupported: vura.cuda.wait_until";
  // A valid predicate shared by the argument cases, so that their failure can come from nothing
  // but the argument under test.
  const auto pred = [](const Names& n) { return Bin("GE", n.destination(), U32(1)); };
  // A case passes the checks that come before its own. For example, `u64` is refused against the
  // 32-bit pointer, while `b128` gets past that check and fails on the width of the destination.
  // The last two cases have valid arguments and fail inside the predicate.
  const Case cases[] = {
      {"six arguments",
       [&](const Names& n) {
         return OpCall("vura.cuda.wait_until", {n.destination(), n.p, pred(n), S("gpu"), S("global"), S("")});
       },
       op + " expects 7 arguments, got 6"},
      {"integer pointer", [&](const Names& n) { return Wait(n, pred(n), "", std::nullopt, n.x); },
       op + " ptr must point at the synchronization word"},
      {"64-bit type of a 32-bit word", [&](const Names& n) { return Wait(n, pred(n), "u64"); },
       op + " ptx_type \"u64\" does not spell a 32-bit word"},
      {"untyped pointer without a type",
       [&](const Names& n) { return Wait(n, pred(n), "", std::nullopt, frontend_test::PointerVar("v", "void")); },
       op + " ptr is an untyped address; pass ptx_type to say how wide the word is"},
      {"untyped pointer, float type",
       [&](const Names& n) { return Wait(n, pred(n), "f32", std::nullopt, frontend_test::PointerVar("v", "void")); },
       op + " has an invalid ptx_type \"f32\""},
      {"shared destination", [&](const Names& n) { return Wait(n, pred(n), "", Load(n.s, {I32(0)})); },
       op + " dst must be a writable thread-local scalar"},
      {"128-bit word into 32 bits", [&](const Names& n) { return Wait(n, pred(n), "b128"); },
       op + " destination is 32 bits but the sync word is 128 bits"},
      {"no load for the scope",
       [&](const Names& n) {
         // The arguments are well formed here; the refusal comes from looking up an acquire load
         // with this scope.
         return OpCall("vura.cuda.wait_until", {n.destination(), n.p, pred(n), S("device"), S("global"), S(""), I32(0)});
       },
       "Unsupported: ld.acquire.device.global.u32: ld has no scope `device`"},
      {"a float literal in the predicate",
       [](const Names& n) { return Wait(n, Bin("GE", frontend_test::CastTo("float32", n.destination()), tvm_test::FloatImm("float32", 1))); },
       "Unsupported: a declared wait's predicate does not model FloatImm"},
      {"candidate index into shared memory",
       [](const Names& n) { return Wait(n, Bin("EQ", Load(n.s, {frontend_test::CastTo("int32", n.destination())}), U32(0))); },
       "Unsupported: a candidate-indexed wait predicate may only read thread-local buffers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out = Lower(c.make);
    EXPECT_EQ(out.status, c.failure);
    // `out.lines[0]` is evaluated only when the expectation fails, so an empty list is never
    // indexed.
    EXPECT_TRUE(out.lines.empty()) << out.lines[0];
  }
}

TEST_F(WaitUntil, LiteralsAndCallsOfThePredicate) {
  Emitter& e = Plain();
  Any r = frontend_test::Buffer("R", "uint64", {I32(1)}, "local");
  // The predicate is built directly, without a wait around it. Its destination is R[0] of a uint64
  // buffer, which none of the expressions below refer to.
  wu::Predicate predicate(e, E(Load(r, {I32(0)})));
  // With low 1 and high 2 the 64-bit literal is 2 * 2^32 + 1 = 8589934593.
  const std::pair<Any, std::string> cases[] = {
      {tvm_test::IntImm("bool", 1), "true"},
      {U32(7), "(7_u32)"},
      {I32(-1), "(-1_i32)"},
      // The host's operation takes (low, high).
      {OpCall("prim.large_uint_imm", {U32(1), U32(2)}, "uint64"), "(8589934593_u64)"},
      {OpCall("prim.large_uint_imm", {U32(5), tvm_test::Var("y", "uint32")}, "uint64"), "(5_u64)"},
      {OpCall("prim.if_then_else", {tvm_test::IntImm("bool", 0), U32(1), U32(2)}, "uint32"),
       "(if false { (1_u32) } else { (2_u32) })"},
      {frontend_test::Unary("BitwiseNot", U32(1)), "(!((1_u32)))"},
  };
  for (const auto& [expr, text] : cases) {
    auto emitted = predicate.emit(E(expr));
    EXPECT_EQ(emitted.ok() ? emitted.value().text : FailureText(emitted), text);
  }
  // `emit` hands its text back to the caller; none of these expressions may write a line to the
  // emitter.
  EXPECT_TRUE(e.written_lines().empty());
  // The message names Call and not FloatImm, so the unknown call is refused before its float
  // argument is visited.
  EXPECT_EQ(FailureText(predicate.emit(E(OpCall("vura.exp", {tvm_test::FloatImm("float32", 1)}, "float32")))),
            "Unsupported: a declared wait's predicate does not model Call");
  // The flags pick the per-lane form: a per-lane bool is a mask asked with `contains`, another
  // per-lane value is indexed, and a scalar is used as it stands.
  EXPECT_EQ(wu::Predicate::lane_value("c", true, true), "c.contains(lane)");
  EXPECT_EQ(wu::Predicate::lane_value("c", true, false), "c[lane]");
  EXPECT_EQ(wu::Predicate::lane_value("c", false, false), "c");
  // A vector type has no scalar suffix.
  EXPECT_EQ(wu::scalar_suffix("int32x4"), std::nullopt);
  // Type names are matched with their case, so the upper-case spelling has no width.
  EXPECT_EQ(wu::width("U32"), std::nullopt);
  EXPECT_EQ(wu::width("b128"), 128);
}

}  // namespace
}  // namespace wait_until_test
}  // namespace emit_test
