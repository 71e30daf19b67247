// The "vura.ptx.addr" wrapper: its checks, the wrappers PTX address
// operands consume, and its lowering to a per-lane address.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/ptx_addr.h"
#include "host_values.h"

namespace ptx_addr_test {
namespace {

using emit_test::EmitterTest;
using emit_test::Uniform;
using frontend_test::Any;
using frontend_test::Bin;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;
using frontend_test::OpCall;
namespace ptx_addr = frontend::emit::ptx_addr;

// Nothing is checked when the call is built, so wrappers with too few or too many arguments can be
// made here and refused later.
Any Wrapper(std::vector<Any> args) { return OpCall("vura.ptx.addr", std::move(args), "uint64"); }
// An mbarrier arrival, whose "addr" operand may take a wrapper.
Any Arrive(Any address) {
  return OpCall("vura.ptx.mbarrier_arrive", {address, tvm_test::StringImm("release"), tvm_test::StringImm("cta")},
                "uint64");
}

// Lines written by the emitter are indented by four spaces; the tables leave that out.
std::vector<std::string> Indented(std::vector<std::string> lines) {
  for (std::string& line : lines) line = "    " + line;
  return lines;
}

// The offset must be a compile-time integer in signed int32 range, from -2147483648 to 2147483647.
// Both rows just outside it use int64 constants, since int32 could not hold them. A boolean
// constant is refused although its value is known. A wrong argument count, a nested wrapper or a
// base without a pointer type is an unsupported program, while a node that is no call at all is
// reported as a host ValueError.
TEST_F(EmitterTest, AddressWrapperPartsAndRefusals) {
  Any p = frontend_test::PointerVar("p", "uint64");
  Any v = tvm_test::Var("v", "uint64");
  Any i = tvm_test::Var("i", "int32");
  struct Case {
    const char* name;
    Any wrapper;
    std::string expected;
  };
  const Case cases[] = {
      {"offset 0", Wrapper({p, I32(0)}), "0 as 0"},
      {"offset written as a product", Wrapper({p, Bin("Mul", I32(4), I32(8))}), "32 as 4 * 8"},
      {"largest offset", Wrapper({p, I32(2147483647)}), "2147483647 as 2147483647"},
      {"one past the largest", Wrapper({p, tvm_test::IntImm("int64", 2147483648)}),
       "Unsupported: vura.ptx.addr byte_offset 2147483648 is outside signed int32 range"},
      {"one below the smallest", Wrapper({p, tvm_test::IntImm("int64", -2147483649)}),
       "Unsupported: vura.ptx.addr byte_offset -2147483649 is outside signed int32 range"},
      {"boolean offset", Wrapper({p, tvm_test::IntImm("bool", 1)}),
       "Unsupported: vura.ptx.addr byte_offset must be an integer scalar, got bool"},
      {"runtime offset", Wrapper({p, i}),
       "Unsupported: vura.ptx.addr byte_offset must be a compile-time signed int32 constant"},
      {"nested", Wrapper({Wrapper({p, I32(0)}), I32(4)}), "Unsupported: vura.ptx.addr cannot be nested"},
      {"one argument", Wrapper({p}), "Unsupported: vura.ptx.addr expects base and byte_offset"},
      {"three arguments", Wrapper({p, I32(0), I32(0)}), "Unsupported: vura.ptx.addr expects base and byte_offset"},
      {"integer base", Wrapper({v, I32(0)}), "Unsupported: vura.ptx.addr base must retain a physical pointer type"},
      {"not a call", I32(0), "Host ValueError: PTX address wrapper expects a vura Call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ptx_addr::ptx_addr_parts(ctx_, Obj(c.wrapper));
    // Refusals come back as a failure value rather than an exception, so one expected column can
    // hold either kind of result.
    if (!parts.ok()) {
      EXPECT_EQ(FailureText(parts.failure()), c.expected);
      continue;
    }
    EXPECT_TRUE(frontend::analyze::same(parts.value().base, Obj(p)));
    // Both views of the offset are kept: the product row yields the folded number 32 and also the
    // expression 4 * 8 as it was written.
    EXPECT_EQ(std::to_string(parts.value().offset) + " as " +
                  frontend::analyze::repr_text(parts.value().byte_offset).value(),
              c.expected);
  }
}

// The two wrappers have the same base and offset but are separate objects. Only the one that
// stands as the arrival's address is in the consumed set, so that set cannot be keyed by
// structure.
TEST_F(EmitterTest, AddressOperandsConsumeWrappersByIdentity) {
  Any p = frontend_test::PointerVar("p", "uint64");
  Any taken = Wrapper({p, I32(8)});
  Any loose = Wrapper({p, I32(8)});
  Any body = frontend_test::Seq({tvm_test::Evaluate(Arrive(taken)), tvm_test::Evaluate(loose)});
  auto& plan = Plan(frontend_test::Func({p}, body));
  auto consumed = ptx_addr::consumed_calls(ctx_, plan.nodes);
  ASSERT_TRUE(consumed.ok()) << FailureText(consumed.failure());
  EXPECT_TRUE(consumed.value().contains(Obj(taken)));
  EXPECT_FALSE(consumed.value().contains(Obj(loose)));

  auto& e = Make(plan);
  e.bind(Obj(p), Uniform("ptr", "PhysicalPtr"));
  // The base is bound beforehand, so the refusal comes from the wrapper's place in the program and
  // not from an unknown variable.
  EXPECT_EQ(FailureText(e.emit_expr(loose.as<tvm::ir::Expr>())),
            "Unsupported: vura.ptx.addr must be consumed by a PTX address operand that supports it");
}

TEST_F(EmitterTest, ConsumedWrapperLowersToAPerLaneAddress) {
  Any p = frontend_test::PointerVar("p", "uint64");
  Any zero = Wrapper({p, I32(0)});
  Any back = Wrapper({p, I32(-16)});
  // Both wrappers stand in an arrival, because emitting one that no address operand consumes would
  // fail before any address is computed.
  auto& plan = Plan(frontend_test::Func(
      {p}, frontend_test::Seq({tvm_test::Evaluate(Arrive(zero)), tvm_test::Evaluate(Arrive(back))})));
  struct Case {
    const char* name;
    Any wrapper;
    frontend::emit::RustValue base;
    std::vector<std::string> lines;
    std::string result;  // code and type, or the failure
  };
  // A physical pointer is first turned into per-lane u64 addresses, hence its extra line. A u32
  // base is used directly and the result stays u32. There -16 becomes 4294967280, and the wrapping
  // add makes it a subtraction: lane address 100 gives 100 + 4294967280 = 84 modulo 2^32.
  const Case cases[] = {
      {"physical pointer base", zero, Uniform("ptr", "PhysicalPtr"),
       {"let ptx_addr_base_1 = (ptr).generic_addresses_u64(&ctx, ctx.active_mask())?;",
        "let ptx_addr_2 = WarpValue::from_fn(|lane| ptx_addr_base_1[lane].wrapping_add((0_i64) as u64));"},
       "ptx_addr_2: u64"},
      {"u32 base, negative offset", back, emit_test::Varying("a32", "u32"),
       {"let ptx_addr_1 = WarpValue::from_fn(|lane| a32[lane].wrapping_add((-16_i64) as u32));"},
       "ptx_addr_1: u32"},
      {"float base", back, emit_test::Varying("f", "f32"), {},
       "Unsupported: vura.ptx.addr base lowered to f32, expected u32 or u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary numbers are part of the expected lines, so each row needs an emitter that
    // starts counting afresh.
    auto& e = Make(plan);
    e.temp("skip");  // temporaries start at 1 in these lines
    e.bind(Obj(p), c.base);
    auto value = e.emit_expr(c.wrapper.as<tvm::ir::Expr>());
    if (!value.ok()) {
      EXPECT_EQ(FailureText(value), c.result);
      continue;
    }
    EXPECT_EQ(e.written_lines(), Indented(c.lines));
    EXPECT_EQ(value.value().code + ": " + value.value().rust_type, c.result);
    // The result differs by lane even when the base was bound as a uniform pointer, because the
    // address is computed for each lane.
    EXPECT_TRUE(value.value().varying);
    EXPECT_FALSE(value.value().mask);
    // Emitting a call must leave no entry behind on this stack once it has succeeded.
    EXPECT_TRUE(e.call_stack.empty());
  }
}

}  // namespace
}  // namespace ptx_addr_test
