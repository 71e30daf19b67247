// The fixed-trace scan of asynchronous tile calls: which dynamic operands
// it inspects, which calls count as known, and which failures it returns.
#include <gtest/gtest.h>

#include "frontend/analyze/tile_forms/fixed_trace.h"
#include "host_values.h"
#include "tile_values.h"

namespace fixed_trace_test {
namespace {

using namespace frontend::analyze::tile_forms;
using frontend::analyze::OpIds;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;
using frontend_test::OpCall;
using tile_test::Any;

// Builds parsed tile calls by hand instead of resolving them, so a row can hold combinations
// chosen for the scan alone, such as the same attribute key twice. Scan then turns the verdict
// into text.
class FixedTrace : public tile_test::TileContext, public ::testing::Test {
 protected:
  // Only the minimum varies; buffer, extent, dtype and memory are fixed. Any unknown call found
  // through this region must therefore sit in the expression passed as min.
  static TileRegion RegionAt(tvm::ir::PrimExpr min) {
    return TileRegion{tvm::vura::BufferVar::unchecked(Obj(shared_)), {std::move(min)}, {64}, "float32", "shared"};
  }
  static tvm::ir::PrimExpr Expr(const Any& value) { return tvm::ir::PrimExpr::unchecked(Obj(value)); }

  // The destination minimum is a literal 0 and there are no operands, so the verdict for a
  // copy_async record depends on its attribute rows alone.
  static ParsedTileCall CopyAsync(std::vector<TileAttrRow> rows) {
    return ParsedTileCall(TileOpKind::kCopyAsync, "thread", RegionAt(Expr(I32(0))), {}, std::move(rows));
  }
  // The reverse of CopyAsync: the attribute rows are empty, and the destination minimum and the
  // operands carry the expressions under test.
  static ParsedTileCall GemmAsync(tvm::ir::PrimExpr destination_min, std::vector<TileOperand> operands) {
    return ParsedTileCall(TileOpKind::kGemmAsync, "thread", RegionAt(std::move(destination_min)),
                          std::move(operands), {});
  }

  // One node per entry: a resolved tile call or another node.
  std::string Scan(std::vector<std::optional<ParsedTileCall>> nodes) const {
    TileCalls calls;
    for (std::optional<ParsedTileCall>& node : nodes) {
      // The node must be appended first, because resolve_last takes no index and attaches the call
      // to the latest node. An entry without a call stops after this step and leaves its node
      // unresolved.
      calls.append_node();
      if (node) calls.resolve_last(std::move(*node));
    }
    // There are three outcomes: a failure, true when some inspected call is unknown, and false
    // otherwise. The failure has to be handled before value() is read.
    frontend::analyze::Result<bool> unknown = fixed_trace_has_unknown_call(ctx_, known_, calls);
    if (!unknown.ok()) return FailureText(unknown);
    return unknown.value() ? "unknown" : "known";
  }
  // Puts a node without a tile call ahead of the real one, so each row built with it also proves
  // that the scan passes over such a node and goes on to the next.
  static std::vector<std::optional<ParsedTileCall>> One(ParsedTileCall call) {
    std::vector<std::optional<ParsedTileCall>> calls;
    calls.emplace_back(std::nullopt);
    calls.emplace_back(std::move(call));
    return calls;
  }

  // Static because RegionAt is static and has no fixture object to read from. The other
  // expressions are ordinary members, built anew for each test.
  static inline Any shared_ = tile_test::Buf("S", "float32", {64}, "shared");
  // Loads element 0 of the shared buffer and takes its address. The operation is not in known_,
  // yet the scan accepts it, so a call can count as known without an entry there.
  Any address_ = OpCall("vura.address_of", {frontend_test::Load(shared_, {I32(0)})}, "handle");
  // foreign_ and registered_ are both int32 calls without arguments, and known_ holds only the
  // second. The tables use the pair to show what an entry in that map changes.
  Any foreign_ = OpCall("vura.cuda.printf", {}, "int32");
  Any registered_ = OpCall("vura.cuda.nano_sleep", {}, "int32");
  // float32 -> uint64 changes the width: the signature check refuses it.
  Any bad_reinterpret_ = OpCall("vura.reinterpret", {tile_test::F32(1.0)}, "uint64");
  // An operand without a type: the signature cannot be read at all.
  Any untyped_reinterpret_ =
      OpCall("vura.reinterpret", {tvm_test::VarOfType("ir.Var", tvm_test::MissingType())}, "uint64");
  // The initializer reads registered_, so this member must stay declared after it: members are
  // initialized in declaration order.
  OpIds known_ = [this] {
    OpIds known;
    known.set(Obj(registered_), 7);
    return known;
  }();
};

// Values under mbar, cta_mask and remote_cta_id are looked at here, and a value under bar is not.
// The string and integer rows show that a value holding no call counts as known.
TEST_F(FixedTrace, CopyAsyncDynamicAttributes) {
  struct Case {
    const char* name;
    std::vector<TileAttrRow> rows;
    std::string expected;
  };
  // Add(1, foreign_) is unknown, so the scan looks below the top expression. With two mbar rows, 0
  // and then foreign_, the answer is known because the first row settles the key. The refused
  // reinterpret gives a verdict of unknown, not a failure.
  const Case cases[] = {
      {"no dynamic rows", {{"dispatch", std::string("tma")}}, "known"},
      {"mbar from a valid address_of", {{"mbar", Any(address_)}}, "known"},
      {"mbar holding an unknown op", {{"mbar", Any(foreign_)}}, "unknown"},
      {"unknown op nested under arithmetic",
       {{"cta_mask", frontend_test::Bin("Add", I32(1), foreign_)}}, "unknown"},
      {"a call in the known map", {{"remote_cta_id", Any(registered_)}}, "known"},
      {"a projected buffer", {{"mbar", OpCall("vura.buffer_data", {shared_}, "handle")}}, "known"},
      {"mbar as an Int row", {{"mbar", int64_t{3}}}, "known"},
      {"mbar as a string value", {{"mbar", Any("bar")}}, "known"},
      {"a refused reinterpret is unknown", {{"mbar", Any(bad_reinterpret_)}}, "unknown"},
      {"only the first row of a key counts", {{"mbar", int64_t{0}}, {"mbar", Any(foreign_)}}, "known"},
      {"other keys are not inspected", {{"bar", Any(foreign_)}}, "known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scan(One(CopyAsync(c.rows))), c.expected);
  }
}

// For gemm_async the scan reads three places: the destination minimum, the minimum of each region
// operand and the value of each scalar operand. The table puts foreign_ in each place in turn.
TEST_F(FixedTrace, GemmAsyncMinimumsAndScalars) {
  // Labels the scalar int32 whatever it wraps, even the empty array in the last row. That array is
  // not an expression, so there is no call to find and the answer is known.
  auto scalar = [](Any value) { return TileOperand(TileScalar{"int32", std::move(value)}); };
  struct Case {
    const char* name;
    tvm::ir::PrimExpr destination_min;
    std::vector<TileOperand> operands;
    std::string expected;
  };
  const Case cases[] = {
      {"literal operands", Expr(I32(0)), {scalar(Any(int64_t{1})), scalar(I32(4))}, "known"},
      {"unknown call in the destination minimum", Expr(foreign_), {}, "unknown"},
      {"unknown call in an operand minimum", Expr(I32(0)), {RegionAt(Expr(foreign_))}, "unknown"},
      {"scalar holding a known call", Expr(I32(0)), {scalar(registered_)}, "known"},
      {"scalar holding an unknown call", Expr(I32(0)), {scalar(foreign_)}, "unknown"},
      {"scalar object that is no expression", Expr(I32(0)), {scalar(Any(tvm_ffi::Array::from(std::vector<Any>{})))}, "known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scan(One(GemmAsync(c.destination_min, c.operands))), c.expected);
  }
}

// Covers what the tables leave out: another kind of tile call, an empty list and a failing scan.
TEST_F(FixedTrace, OtherKindsAndFailures) {
  std::vector<std::optional<ParsedTileCall>> copies;
  // A foreign call in the destination minimum makes gemm_async unknown, but the same region under
  // kCopy is known, because the scan does not inspect this kind. The call is added without One, so
  // it is the only node.
  copies.emplace_back(ParsedTileCall(TileOpKind::kCopy, "warp", RegionAt(Expr(foreign_)), {}, {}));
  EXPECT_EQ(Scan(std::move(copies)), "known");
  EXPECT_EQ(Scan({}), "known");
  // Differs from the refused reinterpret in the table above: there the signature could be read and
  // was rejected, which is a verdict. Here the operand has no readable type, so the scan returns
  // the failure itself.
  EXPECT_EQ(Scan(One(CopyAsync({{"mbar", Any(untyped_reinterpret_)}}))),
            "NotCovered: dtype_of on an expression with an opaque type");
}

}  // namespace
}  // namespace fixed_trace_test
