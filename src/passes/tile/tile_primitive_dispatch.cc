// Tile-primitive dispatch lowers the tile primitives of one function to
// plain statements. It runs first in the host's "vura.LowerVURa" pipeline,
// before the layout clean-up, and is exported for direct use as well.
//
// One pre-order mutation walks the body. At each kernel entry (an attribute
// "vura.device_entry") the kernel's scope-id definitions become launch
// variables and the execution context of the whole launch is entered;
// conditions on thread indices narrow that context for their then-branch;
// each tile call is handed to the host's "vura.f_op_dispatcher" with the
// threads that run it, and the body it returns replaces the call. What the
// implementations ask for besides (private buffers, kernel-side and
// host-side initialisation, statements after a buffer's definition) is
// queued and placed when the walk leaves the definition or the kernel.
#include "passes/tile/tile_primitive_dispatch.h"

#include <string>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/tile/thread_hierarchy.h"
#include "passes/tile/tile_dispatcher.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace passes::tile {
namespace {

using tvm::vura::stmt::PrimFunc;

// The node kinds the dispatcher rewrites itself, in the order tried; every
// other value takes the shared defaults.
// Each shared node is rewritten once per state of the dispatcher (outside
// definition regions).
constexpr frame::Override kTileDispatcherOverrides[] = {
    frame::exact<&TileDispatcher::mutate_attribute>,         // "vura.AttrStmt"
    frame::exact<&TileDispatcher::mutate_scope_definition>,  // "vura.ScopeIdDefStmt"
    frame::exact<&TileDispatcher::mutate_binding>,           // "vura.Bind"
    frame::exact<&TileDispatcher::mutate_loop>,              // "vura.For"
    frame::exact<&TileDispatcher::mutate_conditional>,       // "vura.IfThenElse"
    frame::exact<&TileDispatcher::mutate_tile_call>,         // "vura.TilePrimitiveCall"
    frame::exact<&TileDispatcher::mutate_allocation>,        // "vura.AllocBuffer"
    frame::exact<&TileDispatcher::mutate_declaration>,       // "vura.DeclBuffer"
    frame::exact<&TileDispatcher::mutate_sequence>,          // "vura.SeqStmt"
};

}  // namespace

const frame::MutatorType TileDispatcher::kType{
    kTileDispatcherOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&TileDispatcher::state_version>(frame::MemoKinds::kOutsideRegions)};

TileDispatcher::TileDispatcher(tvm::target::Target target, std::string kind_name)
    : Mutator(kType),
      target(std::move(target)),
      kind_name(std::move(kind_name)),
      analyzer(tvm::analysis::Analyzer::new_()),
      filter_op(ir::Op::get("vura.filter")),
      elect_sync_op(ir::Op::get("vura.cuda.elect_sync")),
      selector_op(ir::Op::get("vura.selector")) {}

PrimFunc tile_primitive_dispatch_prim_func(PrimFunc func) {
  std::optional<tvm::target::Target> target = function_target(func);
  if (!target) throw tvm_ffi::Error("ValueError", "TilePrimitiveDispatch requires a target");
  std::string kind_name(target->kind_name().view());
  TileDispatcher dispatcher(*std::move(target), std::move(kind_name));
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  auto lowered = tvm_ffi::convert<vura::Stmt>(frame::run(dispatcher, tvm_ffi::Any(body)).view());
  // The bodies the host returns are not lowered again: a tile call in one
  // survives to here.
  if (holds_any(lowered, [](tvm_ffi::AnyView value) {
        return value.type_index() == vura::TilePrimitiveCallObj::type_index();
      })) {
    throw tvm_ffi::Error("ValueError", "failed to lower a TilePrimitiveCall");
  }
  return tvm::transform::utils::with_prim_func_body(func, std::move(lowered));
}

tvm::transform::Pass tile_primitive_dispatch_pass() {
  return tvm::transform::create_prim_func_pass_with_module_context(
      "vura.TilePrimitiveDispatch", 0, {}, false,
      [](PrimFunc func, tvm::ir::IRModule /*module*/, tvm::transform::PassContext /*ctx*/) {
        return tile_primitive_dispatch_prim_func(std::move(func));
      });
}

}  // namespace passes::tile
