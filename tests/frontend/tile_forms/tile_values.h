// Tile primitive calls for the tests of tile-form analysis, built through
// the test host: buffers with layouts, regions over them, calls with any
// op, scope, config and workspace, and a context to resolve them in.
#ifndef TALVEX_TESTS_FRONTEND_TILE_FORMS_TILE_VALUES_H_
#define TALVEX_TESTS_FRONTEND_TILE_FORMS_TILE_VALUES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode_values.h"
#include "ffi/any.h"
#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/tile_forms/records.h"
#include "kernel_values.h"

namespace tile_test {

using tvm_ffi::Any;

// A buffer of the given extents (int32 literals).
Any Buf(std::string_view name, std::string_view dtype, std::vector<int64_t> shape,
        std::string_view scope = "local", Any layout = Any());
// A region of `buffer` from 0 over `extents`; `mins` default to 0.
Any Region(const Any& buffer, std::vector<int64_t> extents, std::vector<Any> mins = {});
// A region whose extents are the given expressions.
Any RegionOf(const Any& buffer, std::vector<Any> mins, std::vector<Any> extents);
Any F32(double value);  // a "float32" literal
Any Imm(std::string_view dtype, int64_t value);

struct CallParts {
  std::string_view scope = "warp";
  std::vector<std::pair<std::string, Any>> config = {};
  std::vector<Any> workspace = {};
  std::optional<std::string> dispatch = std::nullopt;
};
// A tile primitive call of "vura.tile." + `op` (or of `op` when it holds a
// dot already).
Any TileCall(std::string_view op, std::vector<Any> args, CallParts parts = {});

// A tile layout that shards `extent` elements over "laneid" with stride 1
// (and optionally replicates over "laneid" `replicas` times).
Any LaneLayout(int64_t extent, int64_t replicas = 0);

struct ResolveCase {
  const char* name;
  Any call;
  std::string expected;
};

// Resolves calls in a context over the default schema.
class TileContext : public frontend_test::KernelContext {
 protected:
  frontend::analyze::Result<frontend::analyze::tile_forms::ParsedTileCall> Resolve(const Any& call) const;
  // "scope | operands | attributes" of an accepted call, else the failure.
  std::string Summary(const Any& call) const;
  // Each case's summary against its expectation.
  void Check(std::span<const ResolveCase> cases) const;
};

// The dtype texts of a record's operands, "R:" or "S:" before each.
std::string OperandText(const frontend::analyze::tile_forms::ParsedTileCall& call);
// The attribute rows as "key=value" joined by ",".
std::string AttributeText(const frontend::analyze::tile_forms::ParsedTileCall& call);

// A work proven element by element against the call's budget: with `units`
// work units left it runs as ever (`admitted` is its answer), with one less
// it is refused before its work as "TilePrimitiveCall(...): <construct>, ..."
// one unit past the budget, and the refusal is kept for the analysis (the
// answer `refused` may be another form of it).
struct BudgetCase {
  const char* name;
  int64_t units;
  std::function<std::string()> run;
  std::string admitted;
  std::string construct;
  std::string refused;  // empty: "Unsupported: " and the refusal
};
void CheckBudget(frontend::analyze::Ctx& ctx, std::span<const BudgetCase> cases);

}  // namespace tile_test

#endif  // TALVEX_TESTS_FRONTEND_TILE_FORMS_TILE_VALUES_H_
