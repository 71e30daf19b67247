// Tile element loops and pure closure capture.
#include "frontend/emit/tile/tile_loops.h"

#include <array>
#include <utility>

#include "frontend/emit/tile/tile_common.h"

namespace frontend::emit {
namespace {

struct SpaceRow {
  std::string_view scope;
  std::string_view space;
};
// Tmem has no row here, so mapped_copy_space reports a failure for it.
constexpr std::array<SpaceRow, 4> kSpaces = {{
    {"global", "v2::Global"},
    {"shared", "v2::Shared"},
    {"local", "v2::Local"},
    {"register", "v2::Register"},
}};

}  // namespace

Result<TileLoop> open_tile_linear_loop(Emitter& e, std::string_view prefix, int64_t extent) {
  const std::string name = std::string(prefix) + "_" + e.control_name(prefix);
  // The variable is created before the loop header is written, so a failure here leaves no open
  // block to close.
  Result<tvm::ir::Var> var = tile_common::tir_var(name, "int64");
  if (!var.ok()) return std::move(var).failure();
  e.emit_line("for " + name + " in 0_i64.." + std::to_string(extent) + "_i64 {");
  ++e.indent;
  // The snapshot is taken before the loop variable is bound, so restoring it on close also removes
  // that binding.
  TileLoop loop{std::move(var).value(), e.scope_snapshot()};
  e.bind(loop.var, RustValue::named(name, "i64", false));
  return loop;
}

void close_tile_linear_loop(Emitter& e, TileLoop loop) {
  e.restore_scope(std::move(loop.outer));
  --e.indent;
  e.emit_line("}");
}

Result<std::optional<CapturedClosure>> capture_pure_closure(
    Emitter& e, std::string_view reason, const std::function<Done(Emitter&, std::string_view)>& body) {
  // Output goes to an empty buffer at indentation zero, so the captured lines can later be placed
  // at whatever depth the closure is emitted.
  LineBuffer outer_lines = e.swap_lines({});
  const unsigned outer_indent = std::exchange(e.indent, 0);
  e.push_split_effects(false);
  e.split_stack.back().closure = true;
  ScopeSnapshot scope = e.scope_snapshot();
  // The copy stays alive for the whole body call, so the body may hold views of the reason while
  // it runs.
  const std::string owned_reason(reason);
  Done outcome = body(e, owned_reason);
  // Everything from here to the indentation reset runs before the outcome is examined, so each
  // return below leaves the emitter writing to its outer lines again.
  e.restore_scope(std::move(scope));
  SplitEffects frame = std::move(e.split_stack.back());
  e.split_stack.pop_back();
  frame.scope = e.close_move_scope();
  e.settle_capture(frame, LateNumbers::Fate::kAdopted);
  LineBuffer captured = e.swap_lines(std::move(outer_lines));
  e.indent = outer_indent;
  if (!outcome.ok()) {
    // Unsupported means only that the lazy form is impossible, so the caller gets an empty
    // optional and can choose another form. Other failures are passed on as errors.
    if (outcome.failure().get_if<Failure::Unsupported>()) return std::optional<CapturedClosure>();
    return std::move(outcome).failure();
  }
  // Even a body that succeeded is dropped if its lines depend on surrounding state that cannot be
  // handed over as arguments.
  if (e.capture_failed(frame) || !frame.runtime_buffers.empty()) return std::optional<CapturedClosure>();
  return std::optional<CapturedClosure>(CapturedClosure{std::move(captured), e.standing_arguments(frame)});
}

void emit_captured_closure(Emitter& e, std::string_view name, std::string_view header,
                           const LineBuffer& lines, const std::vector<SplitArgument>& arguments) {
  e.emit_line("let " + std::string(name) + " = {");
  ++e.indent;
  // Arguments are bound inside the block, before the closure header, so their names do not leak
  // into the surrounding code and a move closure can take them.
  for (const SplitArgument& argument : arguments) {
    e.emit_line("let " + argument.name + ": " + argument.type + " = " + argument.value + ";");
  }
  e.emit_line(header);
  // The body's lines were counted as the capture wrote them.
  e.append_lines_indented(lines, 4 * (e.indent + 1));
  // Closes the brace opened by the header text, so a header passed in must end with one.
  e.emit_line("}");
  --e.indent;
  e.emit_line("};");
}

std::string emit_element_map_closure(Emitter& e, std::string_view base, std::string_view space,
                                     const CapturedClosure& closure) {
  const std::string mapping = e.control_name(std::string(base) + "_mapping");
  // The move keyword makes the closure own the arguments bound in its block, which end with that
  // block.
  emit_captured_closure(e, mapping,
                        "#[inline(never)] move |logical: v2::LogicalCoord<'_>, map_lane: v2::LaneId| -> "
                        "Result<v2::ElementRef<" +
                            std::string(space) + ">, EngineError> {",
                        closure.lines, closure.arguments);
  return mapping;
}

std::string emit_all_lanes_mapper(Emitter& e, std::string_view base, std::string_view space,
                                  const CapturedClosure& closure) {
  const std::string mapping = emit_element_map_closure(e, base, space, closure);
  const std::string mapper = e.control_name(std::string(base) + "_mapper");
  e.emit_line("let " + mapper + " = TalVexFnMap::<" + std::string(space) + ">::all_lanes(" + mapping + ");");
  return mapper;
}

Result<std::string> mapped_copy_space(std::string_view scope) {
  for (const SpaceRow& row : kSpaces) {
    if (row.scope == scope) return std::string(row.space);
  }
  return Failure::host("ValueError", "no v2 space for memory scope " + std::string(scope));
}

}  // namespace frontend::emit
