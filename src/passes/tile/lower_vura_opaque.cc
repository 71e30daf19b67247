// Opaque VURa lowering ("vura.LowerVURaOpaque") turns the loop forms that
// plain TIR lacks into the ones it has. A loop bound to a thread axis
// becomes a launch attribute ("thread_extent", or "virtual_thread" for the
// virtual-thread tags) around its body; a loop of extent 1 without
// annotations disappears, its variable replaced by the loop's start from
// then on; "pragma_" annotations become pragma attribute statements around
// the loop, the smallest key outermost. A buffer definition whose type
// mentions a replaced variable gets a new buffer variable, which the
// buffer's uses follow.
//
//   For  the launch attribute, the unit loop's removal, the pragmas
//   Var  a removed loop's variable becomes its start
#include "passes/tile/lower_vura_opaque.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "ffi/map.h"
#include "passes/defaults/buffer_remaps.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "passes/tile/thread_hierarchy.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::tile {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using vura::Stmt;

constexpr std::string_view kVirtualThreadTags[] = {"vthread", "vthread.x", "vthread.y", "vthread.z"};

struct Pragma {
  std::string key;  // "pragma_" included
  ir::Expr value;
};

// An expression as it is, a string as a string literal.
ir::Expr pragma_value(const Any& value) {
  if (ir::is_kind(value.type_index(), ir::Kind::Expr)) return value.as<ir::Expr>();
  if (std::optional<tvm_ffi::String> text = value.try_as<tvm_ffi::String>()) {
    return ir::StringImm::with_span(text->view(), std::nullopt);
  }
  throw tvm_ffi::Error("TypeError", "VURA pragma values must be primitive expressions or strings");
}

struct LoweredAnnotations {
  std::vector<Pragma> pragmas;  // by key
  tvm_ffi::Map rest;            // "pragma_unroll" and the keys not beginning "pragma_"
};

LoweredAnnotations lower_annotations(const tvm_ffi::Map& annotations) {
  LoweredAnnotations lowered;
  std::vector<tvm_ffi::Map::Entry> rest;
  for (tvm_ffi::Map::Entry& entry : annotations.items()) {
    std::optional<tvm_ffi::String> key = entry.first.try_as<tvm_ffi::String>();
    if (!key || key->view() == "pragma_unroll" || !key->view().starts_with("pragma_")) {
      rest.push_back(std::move(entry));
      continue;
    }
    lowered.pragmas.push_back(Pragma{key->str(), pragma_value(entry.second)});
  }
  std::stable_sort(lowered.pragmas.begin(), lowered.pragmas.end(),
                   [](const Pragma& a, const Pragma& b) { return a.key < b.key; });
  lowered.rest = tvm_ffi::Map::from(rest);
  return lowered;
}

// The launch attribute of `var` over [min, min + extent) with thread tag
// `tag` around `body`.
Stmt make_launch_thread(PrimExpr min, PrimExpr extent, ir::Var var, std::string_view tag,
                        Stmt body) {
  ir::Range dom = ir::Range::from_min_extent_with_span(std::move(min), extent, std::nullopt);
  vura::IterVar iter_var = vura::IterVar::with_metadata(
      std::move(dom), std::move(var), vura::IterVarType{kThreadIndexKind}, tag, std::nullopt);
  const bool virtual_thread = std::ranges::find(kVirtualThreadTags, tag) != std::end(kVirtualThreadTags);
  return vura::AttrStmt::with_span(Any(std::move(iter_var)),
                                   virtual_thread ? "virtual_thread" : "thread_extent",
                                   std::move(extent), std::move(body), std::nullopt);
}

struct VURaOpaqueLower : frame::Mutator {
  VURaOpaqueLower() : Mutator(kType) {}
  static const frame::MutatorType kType;

  defaults::IdentityMap<PrimExpr> loop_var_values;  // removed loop's variable to its start
  defaults::BufferRemaps buffer_remaps;
  // The version of the type's memo: a statement's or expression's rewrite
  // depends on the two maps.
  uint64_t recorded_starts = 0;
  uint64_t state_version() const { return recorded_starts + buffer_remaps.size(); }

  Stmt mutate_loop(vura::For loop, uint32_t kind) {
    auto min = frame::mutate_to<PrimExpr>(*this, AnyView(loop->min), kind);
    auto extent = frame::mutate_to<PrimExpr>(*this, AnyView(loop->extent), kind);
    const bool removed = tvm::transform::utils::int_value(extent) == 1 && loop->annotations.size() == 0;
    if (removed) {
      loop_var_values.set(loop->loop_var, min);
      ++recorded_starts;
    }
    auto body = frame::mutate_to<Stmt>(*this, AnyView(loop->body), kind);
    LoweredAnnotations annotations = lower_annotations(loop->annotations);
    Stmt lowered = body;
    if (loop->kind == vura::THREAD_BINDING) {
      std::optional<vura::IterVar> binding = loop->thread_binding.value();
      if (!binding) throw tvm_ffi::Error("TypeError", "a thread-binding For node requires an IterVar");
      lowered = make_launch_thread(std::move(min), std::move(extent), loop->loop_var,
                                   (*binding)->thread_tag().view(), std::move(body));
    } else if (!removed) {
      lowered = ir::make_node<vura::For>(ir::OptionalRef<ir::Span>(), loop->loop_var,
                                         std::move(min), std::move(extent), loop->kind,
                                         std::move(body), ir::OptionalRef<vura::IterVar>(),
                                         std::move(annotations.rest), loop->step);
    }
    for (auto pragma = annotations.pragmas.rbegin(); pragma != annotations.pragmas.rend(); ++pragma) {
      lowered = vura::AttrStmt::with_span(Any(loop->loop_var), pragma->key, pragma->value,
                                          std::move(lowered), std::nullopt);
    }
    return lowered;
  }

  ir::Expr mutate_variable(ir::Var var) {
    const PrimExpr* start = loop_var_values.find(var);
    if (start == nullptr) return buffer_remaps.use_variable(var);
    auto type = tvm_ffi::convert<ir::PrimType>(AnyView(var->ty));
    if (start->dtype() == type->dtype) return *start;
    return tvm::transform::utils::cast_prim_expr(*start, std::move(type));
  }
};

constexpr frame::Override kVURaOpaqueLowerOverrides[] = {
    frame::exact<&VURaOpaqueLower::mutate_loop>,        // "vura.For"
    frame::subtype<&VURaOpaqueLower::mutate_variable>,  // "ir.Var"
};
const frame::MutatorType VURaOpaqueLower::kType{
    kVURaOpaqueLowerOverrides, &defaults::buffer_remaps_default<&VURaOpaqueLower::buffer_remaps>,
    frame::ValueRewrite::kInRun, frame::memo_by<&VURaOpaqueLower::state_version>(frame::MemoKinds::kOutsideRegions)};

}  // namespace

vura::stmt::PrimFunc lower_vura_opaque_prim_func(vura::stmt::PrimFunc func) {
  VURaOpaqueLower lower;
  Any body = frame::run(lower, Any(tvm::transform::utils::prim_func_body(func)));
  return tvm::transform::utils::with_prim_func_body(func, tvm_ffi::convert<Stmt>(body.view()));
}

tvm::transform::Pass lower_vura_opaque_pass() {
  return tvm::transform::create_prim_func_pass("vura.LowerVURaOpaque", &lower_vura_opaque_prim_func);
}

}  // namespace passes::tile
