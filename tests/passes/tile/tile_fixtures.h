// Shared pieces of the tile-primitive dispatch tests: builders of kernels
// made by the test host (scope-id definitions, kernel entries, tile calls),
// the pass run as a host pipeline runs it, the dispatcher's switches, and
// readers of what the dispatcher was told.
#ifndef TALVEX_TESTS_PASSES_TILE_TILE_FIXTURES_H_
#define TALVEX_TESTS_PASSES_TILE_TILE_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../frame_fixtures.h"
#include "ffi/function.h"
#include "passes/tile/thread_hierarchy.h"
#include "tvm/vura/tile_primitive.h"

namespace tile_test {

using tvm_ffi::Any;
using tvm_test::ErrorOf;

using enum passes::tile::ScopeBindingCode;
using enum passes::tile::ScopeKindCode;

Any I32(int64_t value);
Any Var(std::string_view name, std::string_view dtype = "int32");
// A two-operand node built by the library's constructor of `Op`.
template <class Op>
Any Make(const Any& lhs, const Any& rhs) {
  return Any(Op::with_span(lhs.as<tvm::ir::Expr>(), rhs.as<tvm::ir::Expr>(), std::nullopt));
}
Any Eval(int64_t value);
Any Seq(std::vector<Any> stmts);
Any If(Any condition, Any then_branch, Any else_branch = Any());
Any For(Any var, Any min, Any extent, Any body);
// A call of a host operator with the given result dtype.
Any CallOp(std::string_view op, std::vector<Any> args, std::string_view dtype = "int32");

// A scope-id definition; no extents makes it deferred.
Any ScopeDef(int32_t binding, std::vector<Any> vars, std::optional<std::vector<Any>> extents,
             std::optional<std::vector<Any>> preferred = std::nullopt);
Any ScopeDefStmt(int32_t binding, std::vector<Any> vars, std::optional<std::vector<Any>> extents,
                 std::optional<std::vector<Any>> preferred = std::nullopt);
// An attribute "vura.device_entry" around `body`.
Any Kernel(Any body);
Any Buffer(std::string_view name, int64_t size, std::string_view scope = "shared");
Any Region(const Any& buffer, int64_t min, int64_t extent);
// A tile call of `op` at scope `scope`.
Any TileCall(std::string_view op, std::vector<Any> args, int32_t scope = kWarpScope);
// "vura.tile.fill" of the first `extent` elements of `buffer`.
Any Fill(const Any& buffer, int64_t extent = 16, int32_t scope = kWarpScope);

// An "int32" buffer of the given extents and layout (none when null).
Any LayoutBuffer(std::string_view name, std::vector<int64_t> shape, tvm_ffi::ObjectRef layout,
                 std::string_view scope = "global");
Any Load(const Any& buffer, std::vector<Any> indices);
Any Alloc(const Any& buffer);
Any Decl(const Any& buffer, Any data);
Any Store(const Any& buffer, Any value, std::vector<Any> indices);

Any Target(std::string_view description);
// A function of `params` and `body`, its "target" attribute `target` (none
// when None).
Any Func(Any body, Any target = Target("cuda"), std::vector<Any> params = {});
Any BodyOf(const Any& func);
std::string Repr(const Any& value);

// The pass applied by the library's function; the host pipeline's run of
// the pass object.
Any Dispatch(const Any& func);
Any RunPass(const Any& func);
// The host pipeline's run of `pass` over a function or a module.
Any RunPassObject(const tvm_ffi::ObjectRef& pass, const Any& value);

// Resets the dispatcher's switches and the current target around each test,
// and checks that no test-host node outlives it.
class TileDispatchTest : public frame_test::NoLeaks {
 protected:
  void TearDown() override;
  // The default mode, no dispatch of the test's own, no current target.
  void ResetSwitches();
  // The dispatcher calls `dispatch` with (call, context) from now on.
  void SetDispatch(std::function<Any(const Any& call, const Any& context)> dispatch);
  void SetMode(std::string_view mode);
};

// What one dispatcher call was told.
struct Told {
  std::string scope;  // the scope name
  std::string inter;  // "name=[count, start(, step)]" in name order
  std::string intra;
  std::string launch;  // the thread tags in order
  std::string ranges;  // "var=range(min, extent)" in name order
};
Told TellOf(const Any& context);

// A dispatch answering Evaluate(`value`) and keeping what it was told.
struct Recorder {
  std::vector<Told> told;
  std::vector<Any> contexts;
  std::function<Any(const Any& call, const Any& context)> dispatch(int64_t value = 1);
};

// A function whose body is `body`.
Any Implementation(Any body);

}  // namespace tile_test

#endif  // TALVEX_TESTS_PASSES_TILE_TILE_FIXTURES_H_
