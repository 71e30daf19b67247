// The two shapes in which the tile emitters build the element data of a
// tile: a counted loop over the linear element number written into the
// kernel function, or a closure the engine calls lazily per element. A
// closure is possible only when the code evaluating one element reads no
// simulated memory and names no local of the surrounding code; the
// capture below finds out by lowering the body into lines of its own.
#ifndef TALVEX_FRONTEND_EMIT_TILE_TILE_LOOPS_H_
#define TALVEX_FRONTEND_EMIT_TILE_TILE_LOOPS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// An open "for <prefix>_<prefix>_<n> in 0_i64..<extent>_i64 {" loop, its
// variable bound lane-uniform "i64" in a scope of its own.
struct TileLoop {
  tvm::ir::Var var;
  ScopeSnapshot outer;
};
Result<TileLoop> open_tile_linear_loop(Emitter& e, std::string_view prefix, int64_t extent);
// Restores the scope, closes the block.
void close_tile_linear_loop(Emitter& e, TileLoop loop);

// Runs `body(e, loop variable)` inside the loop; the loop is closed on
// every outcome of the body, whose result is returned.
template <class F>
auto tile_linear_loop(Emitter& e, std::string_view prefix, int64_t extent, F&& body)
    -> decltype(body(e, std::declval<const tvm::ir::Var&>())) {
  Result<TileLoop> loop = open_tile_linear_loop(e, prefix, extent);
  if (!loop.ok()) return std::move(loop).failure();
  auto result = body(e, loop.value().var);
  close_tile_linear_loop(e, std::move(loop).value());
  return result;
}

// Lines that can stand alone as a closure, and the outer values they use.
struct CapturedClosure {
  LineBuffer lines;
  std::vector<SplitArgument> arguments;
};
// Lowers `body(e, reason)` into lines of its own, the emitter's output,
// indentation, scope and capture stack put back afterwards. None when the
// body fails Unsupported (a load refused by a site carrying `reason`) or
// the lines use an outer value that cannot be passed in or a buffer of the
// surrounding scope; any other failure of the body is returned.
Result<std::optional<CapturedClosure>> capture_pure_closure(
    Emitter& e, std::string_view reason, const std::function<Done(Emitter&, std::string_view)>& body);
// "let <name> = {", one "let" per argument, `header`, the lines one level
// deeper, "}", "};".
void emit_captured_closure(Emitter& e, std::string_view name, std::string_view header,
                           const LineBuffer& lines, const std::vector<SplitArgument>& arguments);
// The element map of a lazy view: "<base>_mapping", a captured closure from
// a logical coordinate and a lane to an element of `space`. Returns its name.
std::string emit_element_map_closure(Emitter& e, std::string_view base, std::string_view space,
                                     const CapturedClosure& closure);
// The element map and "let <base>_mapper = TalVexFnMap::<space>::all_lanes(..);"
// over it. Returns the mapper's name.
std::string emit_all_lanes_mapper(Emitter& e, std::string_view base, std::string_view space,
                                  const CapturedClosure& closure);

// The engine space of a memory scope ("global" -> "v2::Global", ...);
// Host ValueError "no v2 space for memory scope <scope>" otherwise.
Result<std::string> mapped_copy_space(std::string_view scope);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_TILE_TILE_LOOPS_H_
