// Per-lane evaluation: which expressions one lane can evaluate alone, the
// lines of a value, a load, an index, an ownership predicate and
// tensor-memory coordinates at a lane, and the emitter's site and selected
// lane as they were after every call, failed or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "host_values.h"

namespace emit_test {
namespace tile_lanes_test {
namespace {

namespace fe = frontend::emit;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::OpCall;

tvm::ir::Expr E(const Any& value) { return value.as<tvm::ir::Expr>(); }
std::vector<tvm::ir::Expr> Exprs(const std::vector<Any>& values) {
  std::vector<tvm::ir::Expr> out;
  for (const Any& v : values) out.push_back(E(v));
  return out;
}
// Unwraps with as<>, so the argument has to hold a BufferVar already. The fixture keeps its
// buffers as Any and passes them through here to calls that take the typed variable.
tvm::vura::BufferVar Var(const Any& buffer) { return buffer.as<tvm::vura::BufferVar>(); }

// Joins the output from index `from` on into one text that can be searched for a fragment wherever
// it falls. The first four characters of each line are cut, so a fragment is written without the
// base indentation; substr throws on a line shorter than four.
std::string LinesSince(const Emitter& e, size_t from) {
  std::string out;
  for (size_t i = from; i < e.written_lines().size(); ++i) (out += e.written_lines()[i].substr(4)) += "\n";
  return out;
}

// The lane count goes into both the type and the `lanes` field, which keeps the two in agreement:
// 4 gives type int32x4 with lanes 4. The element type is fixed, so `value` has to be an int32
// scalar.
Any Broadcast(Any value, int64_t lanes) {
  return tvm_test::Node("prim.Broadcast",
                        {{"ty", tvm_test::PrimType("int32x" + std::to_string(lanes))}, {"value", value},
                         {"lanes", I32(lanes)}});
}

// The emitter's routing state, compared before and after a call.
struct LaneState {
  // Empty when the emitter has no nested load site, which keeps "no site" distinct from a site
  // whose text is empty.
  std::optional<fe::NestedLoadSite::Kind> kind;
  std::string text;
  std::optional<std::string> lane;
  bool flag;
  // The defaulted comparison takes in each member, so a field added here is compared at once, but
  // it only means something if StateOf fills it too.
  bool operator==(const LaneState&) const = default;
};
// Copies the values out instead of keeping references, so a snapshot taken before a call stays as
// it was while the call changes the emitter. Of the site, the kind and the text are recorded.
LaneState StateOf(const Emitter& e) {
  LaneState s{std::nullopt, "", e.lane_context, e.lane_index_flag};
  if (e.nested_load_site) {
    s.kind = e.nested_load_site->kind;
    s.text = e.nested_load_site->text;
  }
  return s;
}

class TileLanes : public EmitterTest {
 protected:
  // A kernel over global "A" (float32[8]) and "V" (float32x4[8]).
  // `load` (of "A" at 3) is a statement of its body, so it has an op id.
  Emitter& OverBuffers() {
    a_ = frontend_test::Buffer("A", "float32", {I32(8)});
    v_ = frontend_test::Buffer("V", "float32x4", {I32(8)});
    // The node is kept in a member because the op id is later looked up for this very node. A
    // second Load built from the same buffer and index would be a different node.
    load_ = frontend_test::Load(a_, {I32(3)});
    plan_ = &Plan(frontend_test::Func({a_, v_}, tvm_test::Evaluate(load_)));
    return Make(*plan_);
  }
  // Filled by OverBuffers, so a test has to call it before it builds expressions from them.
  Any a_, v_, load_;
  // Null until OverBuffers has run. It points at the plan the emitter was made from, which OpId
  // needs to find the id of `load_`.
  const KernelPlan* plan_ = nullptr;
};

// is_sorted lets equal neighbours pass, so the set adds a count of distinct names. A new name has
// to go in at its sorted place and raise the 66 here.
TEST_F(TileLanes, SelectableCallNamesAreOneSortedTable) {
  const auto& names = fe::kLaneSelectableCalls;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 66u);
}

TEST_F(TileLanes, LaneSelectionByNodeKind) {
  Emitter& e = OverBuffers();
  Any x = tvm_test::Var("x", "int32");
  Any f = tvm_test::Var("f", "float32");
  Any h = tvm_test::Var("h", "handle");
  // The vector value 0, 1, 2, 3. It is reused below as an operand, a select arm and an index, to
  // show that one vector part makes the whole expression unselectable.
  Any ramp = frontend_test::Ramp(I32(0), I32(1), 4);
  struct Case {
    std::string name;
    Any expr;
    bool selectable;
  };
  // Neighbouring cases differ in one respect. A scalar load passes with `x + 1` as its index but
  // not when a load inside its index uses the ramp, so indices are examined in depth. The load of
  // "V" has a plain index and is refused for its four-lane element. A reinterpret is refused when
  // either its result or its argument is a handle.
  const Case cases[] = {
      {"int literal", I32(3), true},
      {"variable", x, true},
      {"string", tvm_test::StringImm("s"), true},
      {"ramp", ramp, false},
      {"broadcast", Broadcast(I32(1), 4), false},
      {"add of selectable operands", frontend_test::Bin("Add", x, I32(1)), true},
      {"add over a ramp", frontend_test::Bin("Add", ramp, ramp), false},
      {"select with a ramp", frontend_test::SelectOf(frontend_test::Bin("LT", x, I32(1)), I32(1),
                                                     frontend_test::Bin("Add", x, ramp)), false},
      {"cast", frontend_test::CastTo("int64", x), true},
      {"shuffle with arguments", OpCall("vura.cuda.__shfl_sync", {I32(-1), x, I32(0), I32(32)}, "int32"), false},
      {"activemask without arguments", OpCall("vura.cuda.__activemask", {}, "uint32"), true},
      {"address_of", OpCall("vura.address_of", {x}, "handle"), false},
      {"call off the list", OpCall("vura.floor", {f}, "float32"), false},
      {"reinterpret to a handle", OpCall("vura.reinterpret", {x}, "handle"), false},
      {"reinterpret of a handle", OpCall("vura.reinterpret", {h}, "int64"), false},
      {"reinterpret of a value", OpCall("vura.reinterpret", {f}, "int32"), true},
      {"string argument ignored", OpCall("vura.exp", {tvm_test::StringImm("approx"), f}, "float32"), true},
      {"scalar load", frontend_test::Load(a_, {frontend_test::Bin("Add", x, I32(1))}), true},
      {"scalar load at a ramp-indexed load", frontend_test::Load(a_, {frontend_test::Load(a_, {ramp})}), false},
      {"vector load", frontend_test::Load(v_, {I32(1)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "Not selectable" is an ordinary false answer and not a failure, so success is asserted first
    // and the answer compared afterwards.
    auto answer = fe::can_select_lane(e, E(c.expr));
    ASSERT_EQ(FailureText(answer), "ok");
    EXPECT_EQ(answer.value(), c.selectable);
  }
}

TEST_F(TileLanes, SelectableExpressionLoadsForItsLaneAlone) {
  Emitter& e = OverBuffers();
  const Any& load = load_;
  const LaneState before = StateOf(e);
  // With no site given, the load is evaluated under a site for the lane itself; the mask line and
  // the op id checked below come from that choice.
  auto value = fe::expression_at_lane(e, E(load), "lane_ix", std::nullopt);
  ASSERT_EQ(FailureText(value), "ok");
  const std::string lines = LinesSince(e, 0);
  const std::string site = "v2::SiteId::new(" + std::to_string(OpId(*plan_, load)) + "_u64)";
  // The one-lane mask is intersected with the active mask, so a lane that is switched off does not
  // load: lane 5 with lanes 0 to 3 active leaves an empty mask.
  EXPECT_NE(lines.find("let load_lane_access_mask_0 = WarpMask::from_lanes(std::iter::once(lane_ix))"
                       ".map_err(|error| EngineError::message(error.to_string()))? & ctx.active_mask();"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("ctx.with_active_mask(load_lane_access_mask_0)"), std::string::npos) << lines;
  EXPECT_NE(lines.find(site), std::string::npos) << lines;
  // Picking one element with `[lane_ix]` turns the loaded lanes into a single f32, so the result
  // must no longer be marked varying.
  EXPECT_FALSE(value.value().varying);
  EXPECT_EQ(value.value().rust_type, "f32");
  EXPECT_NE(value.value().code.find("[lane_ix]"), std::string::npos);
  EXPECT_EQ(StateOf(e), before);

  // An explicit refusing site wins over the lane site, and the state is
  // put back after the failure.
  e.nested_load_site = fe::source_site(7);
  // The site and the lane are given values other than their defaults, so that putting the old
  // state back can be told apart from merely clearing it.
  e.lane_context = "outer_lane";
  const LaneState outer = StateOf(e);
  auto refused = fe::expression_at_lane(e, E(load), "lane_ix", fe::rejected_site("no loads here"));
  EXPECT_EQ(FailureText(refused), "Unsupported: no loads here");
  EXPECT_EQ(StateOf(e), outer);
}

TEST_F(TileLanes, LoadAtLaneMasksAndSites) {
  Emitter& e = OverBuffers();
  // Never placed in the kernel body, so the plan has no id for it, unlike `load_`.
  Any unnumbered = frontend_test::Load(a_, {I32(1)});
  struct Case {
    std::string name;
    std::optional<std::string_view> extra;
    bool node;
    // Given together with a node, the request is ambiguous and is refused; the last case covers
    // this.
    std::optional<uint64_t> op_id;
    std::string mask_line;  // "" when refused
    std::string site;
  };
  const std::string base =
      "WarpMask::from_lanes(std::iter::once(L)).map_err(|error| EngineError::message(error.to_string()))? & "
      "ctx.active_mask()";
  // The extra mask is wrapped in its own parentheses because `&` binds tighter than `|` in Rust:
  // `a | b` passed as the extra mask would otherwise be split. In the third case the counter is 0,
  // and 0 with bit 63 inverted is 9223372036854775808; that uses up number 0, so the mask gets 1.
  const Case cases[] = {
      {"op id, no extra mask", std::nullopt, false, 42, "let load_lane_access_mask_0 = " + base + ";",
       "v2::SiteId::new(42_u64)"},
      {"extra mask", "owners", false, 42, "let load_lane_access_mask_0 = (" + base + ") & (owners);",
       "v2::SiteId::new(42_u64)"},
      // A node outside the kernel has no op id: bit 63 inverted on the
      // counter, which advances before the mask name is taken.
      {"node without an op id", std::nullopt, true, std::nullopt, "let load_lane_access_mask_1 = " + base + ";",
       "v2::SiteId::new(9223372036854775808_u64)"},
      {"node and op id", std::nullopt, true, 42, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)e.swap_lines({});
    // Restarting the counter makes the numbers in the expected names independent of the cases that
    // ran before.
    e.late = frontend::emit::LateNumbers(0);
    const LaneState before = StateOf(e);
    std::optional<tvm_ffi::ObjectRef> node;
    if (c.node) node = frontend_test::Obj(unnumbered);
    auto value = fe::emit_buffer_load_at_lane(e, Var(a_), Exprs({I32(2)}), "L", c.extra, std::nullopt, node, c.op_id);
    // Checked ahead of the refusal branch, so it holds for the refused call as well.
    EXPECT_EQ(StateOf(e), before);
    if (c.mask_line.empty()) {
      EXPECT_EQ(FailureText(value), "Unsupported: TensorLoad cannot provide both source_node and source_op_id");
      // The refusal has to come before any output, or a stray mask line would stay in the kernel.
      EXPECT_TRUE(e.written_lines().empty());
      continue;
    }
    ASSERT_EQ(FailureText(value), "ok");
    ASSERT_FALSE(e.written_lines().empty());
    // The mask has to be the first line, since the load written after it refers to it by name.
    EXPECT_EQ(e.written_lines()[0].substr(4), c.mask_line);
    EXPECT_NE(LinesSince(e, 0).find(c.site), std::string::npos) << LinesSince(e, 0);
    EXPECT_FALSE(value.value().varying);
  }
}

TEST_F(TileLanes, IndexAndOwnershipAtLane) {
  // One 32-element axis mapped to `laneid` with scale 1, so element i belongs to lane i. That is
  // why index 5 gives the predicate `5 == L` below.
  Any owned = frontend_test::BufferOf(
      "R", {.shape = {I32(32)}, .scope = "local",
            .layout = frontend_test::TileOf({frontend_test::IterOf(32, 1, "laneid")})});
  Any a = frontend_test::Buffer("A", "float32", {I32(8)});
  Any x = tvm_test::Var("x", "int32");
  KernelPlan& plan = Plan(frontend_test::Func({a}, frontend_test::Seq({frontend_test::Alloc(owned),
                                                                       frontend_test::Nop()})));
  Emitter& e = Make(plan);
  // Bound as varying so that the index differs between lanes; the call then has to reduce it to
  // one value for lane L.
  e.bind(frontend_test::Obj(x), Varying("x_v", "i32"));
  // A varying index is taken at the lane.
  auto index = fe::physical_index_at_lane(e, Var(a), Exprs({x}), "L", std::nullopt, true);
  ASSERT_EQ(FailureText(index), "ok");
  // `x` is an i32, yet the physical index comes back widened to i64.
  EXPECT_EQ(index.value().rust_type, "i64");
  EXPECT_FALSE(index.value().varying);
  EXPECT_FALSE(e.lane_index_flag);
  // No owner axis: every lane owns the element.
  auto global = fe::physical_access_predicate_at_lane(e, Var(a), Exprs({I32(1)}), "L", std::nullopt);
  // On failure the failure's text is compared instead, so a mismatch prints the reason.
  EXPECT_EQ(global.ok() ? global.value() : FailureText(global), "true");
  auto lane_owned = fe::physical_access_predicate_at_lane(e, Var(owned), Exprs({I32(5)}), "L", std::nullopt);
  ASSERT_EQ(FailureText(lane_owned), "ok");
  EXPECT_EQ(lane_owned.value(), "(5_i64) == (L as i64)");
}

TEST_F(TileLanes, UniformOperands) {
  // One emitter serves all the cases, so the 0 in `uniform_i64_0` relies on no earlier case having
  // taken a number.
  Emitter& e = Plain();
  Any x = tvm_test::Var("x", "int32");
  e.bind(frontend_test::Obj(x), Varying("x_v", "i32"));
  struct Case {
    std::string name;
    Any value;
    std::string expected;
  };
  // Plain host integers become literals directly, while an IR expression is cast from its own
  // type. A bool is refused and not read as 0 or 1. The varying value yields the name of a uniform
  // variable instead of its own code `x_v`.
  const Case cases[] = {
      {"int", Any(int64_t{7}), "7_i64"},
      {"negative int", Any(int64_t{-1}), "-1_i64"},
      {"bool", Any(true), "Unsupported: extent must be an integer, got bool"},
      {"none", Any(), "Host ValueError: extent cannot be rendered from a NoneType"},
      {"float", Any(1.5), "Host ValueError: extent cannot be rendered from a float"},
      {"uniform expression", I32(4), "(4_i32) as i64"},
      {"varying expression", x, "uniform_i64_0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument names the operand in failure texts, which is where "extent" in the
    // expected messages comes from.
    auto text = fe::uniform_i64_operand(e, c.value, "extent");
    EXPECT_EQ(text.ok() ? text.value() : FailureText(text), c.expected);
  }
}

}  // namespace
}  // namespace tile_lanes_test
}  // namespace emit_test
