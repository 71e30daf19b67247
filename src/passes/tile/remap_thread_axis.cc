// Thread axis remapping ("vura.RemapThreadAxis") gives a function's launch
// axes the iteration variables a host table names by thread tag. Every
// "thread_extent" statement over an axis of a listed tag launches the
// table's axis instead (its extent expression kept as it was), every use of
// the old axis's variable met after such a statement names the new axis's
// variable, and the entries of the function attribute
// "vura.kernel_launch_params" are replaced by tag. Loop variables and thread
// bindings are never remapped; a buffer whose type mentions a remapped
// variable is defined again under a new variable.
//
//   AttrStmt  a "thread_extent" of a listed tag launches the new axis
//   For       bounds, step and body rewritten; variable and binding kept
//   Var       an old thread variable becomes the new axis's variable
#include "passes/tile/remap_thread_axis.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ffi/array.h"
#include "ffi/error.h"
#include "passes/defaults/buffer_remaps.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/arrays.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::tile {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using vura::Stmt;

constexpr std::string_view kLaunchParams = "vura.kernel_launch_params";

using AxesByTag = std::unordered_map<std::string, vura::IterVar>;

AxesByTag axes_by_tag(const ThreadAxisRemap& remap) {
  AxesByTag axes;
  for (const auto& [tag, axis] : remap.items()) {
    axes.insert_or_assign(tag.as<tvm_ffi::String>().str(), axis.as<vura::IterVar>());
  }
  return axes;
}

// The table's axis for `axis`'s tag, else `axis` itself.
vura::IterVar remapped(const AxesByTag& axes, const vura::IterVar& axis) {
  auto found = axes.find(axis->thread_tag().str());
  return found == axes.end() ? axis : found->second;
}

struct ThreadAxisRewriter : frame::Mutator {
  explicit ThreadAxisRewriter(const AxesByTag& axes) : Mutator(kType), axes(axes) {}
  static const frame::MutatorType kType;

  const AxesByTag& axes;
  defaults::IdentityMap<ir::Var> thread_vars;  // old thread variable to the new axis's
  defaults::BufferRemaps buffer_remaps;
  // The version of the type's memo: a node's rewrite depends on the two
  // maps, which only grow.
  uint64_t state_version() const { return thread_vars.size() + buffer_remaps.size(); }

  Stmt mutate_thread_extent(vura::AttrStmt attr, uint32_t kind) {
    if (attr->attr_key.view() != "thread_extent") return mutate_regular_attribute(attr, kind);
    auto iter_var = tvm_ffi::convert<vura::IterVar>(attr->node.view());
    const tvm_ffi::String tag = iter_var->thread_tag();
    if (tag.empty()) {
      throw tvm_ffi::Error("RuntimeError", "thread_extent IterVar must have a non-empty thread tag");
    }
    auto found = axes.find(tag.str());
    if (found == axes.end()) return mutate_regular_attribute(attr, kind);
    const vura::IterVar& axis = found->second;
    ir::Var new_var = axis->var();
    auto [recorded, inserted] = thread_vars.try_emplace(iter_var->var(), new_var);
    if (!inserted && !recorded->same_as(new_var)) {
      throw tvm_ffi::Error("RuntimeError",
                           "one thread variable cannot be remapped to two different axes");
    }
    auto body = frame::mutate_to<Stmt>(*this, AnyView(attr->body), kind);
    return vura::AttrStmt::with_span(Any(axis), "thread_extent", attr->value, std::move(body),
                                     std::nullopt);
  }

  // Value and body rewritten; the node and key kept.
  Stmt mutate_regular_attribute(vura::AttrStmt attr, uint32_t kind) {
    return defaults::mutate_stmt_default(*this, std::move(attr), kind);
  }

  // The statement default's rebuild, which never offers the loop variable,
  // the binding or the annotations.
  Stmt mutate_loop(vura::For loop, uint32_t kind) {
    return defaults::mutate_stmt_default(*this, std::move(loop), kind);
  }

  ir::Expr mutate_thread_variable(ir::Var var) {
    if (const ir::Var* new_var = thread_vars.find(var)) return *new_var;
    return buffer_remaps.use_variable(var);
  }
};

// Attributes and loops are rewritten at each occurrence; by the default
// rebuild, a shared expression or statement once while the maps keep their
// size (outside definition regions).
constexpr frame::Override kThreadAxisRewriterOverrides[] = {
    frame::exact<&ThreadAxisRewriter::mutate_thread_extent, frame::kEachMeeting>,  // "vura.AttrStmt"
    frame::exact<&ThreadAxisRewriter::mutate_loop, frame::kEachMeeting>,           // "vura.For"
    frame::subtype<&ThreadAxisRewriter::mutate_thread_variable>,                   // "ir.Var"
};
const frame::MutatorType ThreadAxisRewriter::kType{
    kThreadAxisRewriterOverrides, &defaults::buffer_remaps_default<&ThreadAxisRewriter::buffer_remaps>,
    frame::ValueRewrite::kInRun, frame::memo_by<&ThreadAxisRewriter::state_version>(frame::MemoKinds::kOutsideRegions)};

}  // namespace

vura::stmt::PrimFunc remap_thread_axis_prim_func(vura::stmt::PrimFunc func,
                                                 ThreadAxisRemap remap) {
  const AxesByTag axes = axes_by_tag(remap);
  // Written back whenever present, even when no entry changed.
  if (std::optional<Any> params = func->attrs->dict.get(AnyView(tvm_ffi::String(kLaunchParams)))) {
    auto launch_params = tvm_ffi::convert<tvm_ffi::TypedArray<vura::IterVar>>(params->view());
    std::vector<vura::IterVar> entries;
    for (int64_t i = 0; i < launch_params.size(); ++i) {
      entries.push_back(remapped(axes, launch_params[i]));
    }
    func = tvm::transform::utils::with_prim_func_attr(func, kLaunchParams,
                                                      Any(ir::typed_array(std::move(entries))));
  }
  ThreadAxisRewriter rewriter(axes);
  Any body = frame::run(rewriter, Any(tvm::transform::utils::prim_func_body(func)));
  return tvm::transform::utils::with_prim_func_body(func, tvm_ffi::convert<Stmt>(body.view()));
}

tvm::transform::Pass remap_thread_axis_pass(ThreadAxisRemap remap) {
  return tvm::transform::create_prim_func_pass(
      "vura.RemapThreadAxis", [remap = std::move(remap)](vura::stmt::PrimFunc func) {
        return remap_thread_axis_prim_func(std::move(func), remap);
      });
}

}  // namespace passes::tile
