/*
 * Builds host nodes for tile calls, resolves them and turns the outcome into text that tests
 * compare. Buffers go into regions, regions into calls, and a call is resolved in the context of
 * the fixture, whose state the budget check replaces between runs. Accepted and refused calls
 * share one text channel, so a table of expectations can hold both. The texts follow the order of
 * the resolved record's operands and attributes, which makes that order part of what the tests
 * fix.
 */
#include "tile_values.h"

#include <gtest/gtest.h>

#include "ffi/string.h"
#include "frontend/analyze/tile_forms/resolve.h"
#include "frontend/analyze/tile_forms/values.h"
#include "host_values.h"

namespace tile_test {
namespace {

using frontend::analyze::tile_forms::ParsedTileCall;
using frontend::analyze::tile_forms::TileAttr;
using frontend_test::I32;

// The integer stored as the `kind` of an ExecScope node, looked up by linear search in `TileCall`.
constexpr std::pair<std::string_view, int64_t> kScopeCodes[] = {
    {"cluster", 2}, {"cta", 3}, {"warpgroup", 4}, {"warp", 5}, {"thread", 6},
};

Any Arr(std::vector<Any> items) { return Any(tvm_ffi::Array::from(std::move(items))); }

// The case numbers are positions in the `TileAttr` variant. Reordering its alternatives has to be
// mirrored here, or `std::get` throws on the mismatch. A list shows its length only: two entries
// print as "list(2)".
std::string AttrValueText(const TileAttr& attr) {
  switch (attr.index()) {
    case 0: return std::get<bool>(attr) ? "true" : "false";
    case 1: return std::to_string(std::get<int64_t>(attr));
    case 2: return std::get<std::string>(attr);
    case 3: return "any";
    default: return "list(" + std::to_string(std::get<4>(attr).size()) + ")";
  }
}

}  // namespace

Any Buf(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, std::string_view scope,
        Any layout) {
  std::vector<Any> extents;
  for (int64_t extent : shape) extents.push_back(I32(extent));
  return frontend_test::BufferOf(name, {.dtype = dtype, .shape = std::move(extents), .scope = scope, .layout = layout});
}

// The loop runs over `extents`, so `mins` must hold at least as many entries.
Any RegionOf(const Any& buffer, std::vector<Any> mins, std::vector<Any> extents) {
  std::vector<Any> ranges;
  for (size_t i = 0; i < extents.size(); ++i) {
    ranges.push_back(tvm_test::Node("ir.Range", {{"min", mins[i]}, {"extent", extents[i]}}));
  }
  return tvm_test::Node("ir.TensorRegion",
                        {{"ty", tvm_test::MissingType()}, {"buffer", buffer}, {"region", Arr(std::move(ranges))}});
}

Any Region(const Any& buffer, std::vector<int64_t> extents, std::vector<Any> mins) {
  std::vector<Any> extent_exprs;
  for (int64_t extent : extents) extent_exprs.push_back(I32(extent));
  // Empty `mins` means a start of 0 on each axis; a caller who gives one start has to give them
  // all.
  if (mins.empty()) mins.assign(extents.size(), I32(0));
  return RegionOf(buffer, std::move(mins), std::move(extent_exprs));
}

Any F32(double value) { return tvm_test::FloatImm("float32", value); }
Any Imm(std::string_view dtype, int64_t value) { return tvm_test::IntImm(dtype, value); }

Any TileCall(std::string_view op, std::vector<Any> args, CallParts parts) {
  // A scope name outside the table leaves the code at 0, with no error raised here.
  int64_t code = 0;
  for (const auto& [name, value] : kScopeCodes) {
    if (name == parts.scope) code = value;
  }
  std::vector<tvm_ffi::Map::Entry> config;
  for (auto& [key, value] : parts.config) config.emplace_back(Any(key), value);
  // "copy_async" becomes "vura.tile.copy_async"; a name that already holds a dot is used as it is,
  // which lets tests call ops of another namespace.
  const std::string name = op.find('.') == std::string_view::npos ? "vura.tile." + std::string(op) : std::string(op);
  return tvm_test::Node("vura.TilePrimitiveCall",
                        {{"op", tvm_test::CallGlobal("ir.GetOp", {Any(name)})},
                         {"args", Arr(std::move(args))},
                         {"workspace", Arr(std::move(parts.workspace))},
                         {"config", Any(tvm_ffi::Map::from(config))},
                         {"dispatch", parts.dispatch ? Any(*parts.dispatch) : Any()},
                         {"exec_scope", tvm_test::Node("vura.ExecScope", {{"kind", Any(code)}})}});
}

Any LaneLayout(int64_t extent, int64_t replicas) {
  std::vector<Any> replica;
  if (replicas > 0) replica.push_back(frontend_test::IterOf(replicas, 1, "laneid"));
  return frontend_test::TileOf({frontend_test::IterOf(extent, 1, "laneid")}, std::move(replica));
}

frontend::analyze::Result<ParsedTileCall> TileContext::Resolve(const Any& call) const {
  return frontend::analyze::tile_forms::resolve_tile_call(ctx_, frontend_test::Obj(call));
}

// A refusal replaces the whole line, so a test sees either three parts joined by " | " or the
// failure text alone.
std::string TileContext::Summary(const Any& call) const {
  auto parsed = Resolve(call);
  if (!parsed.ok()) return frontend_test::FailureText(parsed.failure());
  return parsed.value().exec_scope + " | " + OperandText(parsed.value()) + " | " + AttributeText(parsed.value());
}

void TileContext::Check(std::span<const ResolveCase> cases) const {
  for (const ResolveCase& c : cases) {
    // The trace adds the case's name to a mismatch, and the non-fatal expectation lets the
    // remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(c.call), c.expected);
  }
}

std::string OperandText(const ParsedTileCall& call) {
  std::string text;
  for (const auto& operand : call.operands) {
    if (!text.empty()) text += ",";
    if (const auto* region = std::get_if<frontend::analyze::tile_forms::TileRegion>(&operand)) {
      text += "R:" + region->dtype;
    } else {
      text += "S:" + std::get<frontend::analyze::tile_forms::TileScalar>(operand).dtype;
    }
  }
  return text;
}

std::string AttributeText(const ParsedTileCall& call) {
  std::string text;
  for (const auto& [key, value] : call.attributes) {
    if (!text.empty()) text += ",";
    text += std::string(key) + "=" + AttrValueText(value);
  }
  return text;
}

// Runs each case twice around the limit. With 3072 units, the first run starts after 996928 units
// of earlier work and ends exactly at 1000000; the second starts one unit higher and would reach
// 1000001.
void CheckBudget(frontend::analyze::Ctx& ctx, std::span<const BudgetCase> cases) {
  using frontend::analyze::limits::Work;
  // A reference, so the assignment in `new_call` resets the context's own budget, the one the code
  // under test spends from.
  frontend::analyze::CallBudget& budget = ctx.budget;
  // Each run is a call of its own: nothing proven, nothing spent.
  auto new_call = [&] {
    budget = frontend::analyze::CallBudget();
    // Without a fresh memo the second run could be answered from the first run's proofs and would
    // spend nothing.
    ctx.proofs = std::make_shared<frontend::analyze::tile_forms::CallProofs>();
    ctx.proofs_charged.clear();
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    new_call();
    budget.spend("earlier work", Work::kPartialAtomElement, 1000000 - c.units);
    EXPECT_EQ(c.run(), c.admitted);
    EXPECT_EQ(budget.take_refusal(), std::nullopt);
    new_call();
    budget.spend("earlier work", Work::kPartialAtomElement, 1000000 - c.units + 1);
    // A freshly built budget has counted no nodes, hence the "0 distinct nodes" and a limit of the
    // bare 1000000.
    const std::string refusal = c.construct +
                                ", with the call's size-driven work before it: 1000001 work units, more than the "
                                "1000000 work units of the call's compile budget (1000000 and 200 for each of its 0 distinct nodes)";
    EXPECT_EQ(c.run(), c.refused.empty() ? "Unsupported: " + refusal : c.refused);
    // The kept refusal carries no "Unsupported: " prefix, and it is checked even when `run`
    // answers in another form.
    EXPECT_EQ(budget.take_refusal(), refusal);
  }
}

}  // namespace tile_test
