#include "frontend/ir_queries.h"

#include <cstdint>
#include <vector>

#include "extra/meeting.h"
#include "extra/structural_map.h"
#include "extra/visit_chain.h"
#include "ffi/string.h"
#include "ffi/type_answers.h"
#include "support/address_set.h"
#include "support/large_block.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

bool is_node(AnyView v) {
  return is_kind(v.type_index(), Kind::Expr) || is_kind(v.type_index(), Kind::Stmt);
}

// Whether the values of a type index are nodes: asked of every value a
// walk meets, answered by the type alone.
struct NodeTypes;

bool is_node_type(AnyView v) {
  return tvm_ffi::TypeAnswers<NodeTypes, bool>::get(v.type_index(), [&] { return is_node(v); });
}

// Whether a walk meets the object `v` for the first time. An object no
// other path reaches (as the field that hands it on says) is met once and
// not remembered; an object that is no node is kept while remembered.
bool first_meeting(const tvm_ffi::extra::ThreadParts& thread, AnyView v, support::AddressSet& met,
                   support::LargeVector<tvm_ffi::Any>& kept) {
  if (!tvm_ffi::extra::may_meet_again(*thread.meeting, v.object(), 1)) return true;
  if (!met.insert(v.object())) return false;
  if (!is_node_type(v)) kept.emplace_back(v);
  return true;
}

// Every address in `met` belongs to a node on the current path or kept in
// `nodes`, or to another object kept in `kept` (a host's hook may hand the
// walk objects of its own), so no address is reused during the walk.
struct PostOrder {
  // A large kernel's list is tens of megabytes (see support/large_block.h).
  support::LargeVector<tvm_ffi::Any> nodes;
  support::AddressSet met;
  support::LargeVector<tvm_ffi::Any> kept;
};

// Meets each node once, before its children, and lists it after them. A
// value that is not an object (None, a number, a data type) has no
// children; an object that is no node is passed through to its children.
struct PostOrderWalker {
  PostOrder* state;
  const tvm_ffi::extra::ThreadParts* thread;

  tvm_ffi::extra::WalkDecision dispatch_walk(AnyView v, uint32_t /*kind*/) {
    if (v.type_index() < kTVMFFIStaticObjectBegin) return tvm_ffi::extra::WalkDecision::skip_children();
    // Every object is entered once, nodes or not: what a shared type or
    // array holds was listed at its first occurrence.
    if (!first_meeting(*thread, v, state->met, state->kept)) return tvm_ffi::extra::WalkDecision::skip_children();
    return tvm_ffi::extra::WalkDecision::descend();
  }
  void after_children(AnyView v) {
    if (is_node_type(v)) state->nodes.emplace_back(v);
  }
};

// The nodes that `post_order_nodes` lists, met parents first, each once; the
// walk stops at the first that `wanted` answers. The nodes met stay alive
// (they are reachable from the root), so no address is reused.
struct AnyNode {
  bool (*wanted)(void* context, const tvm_ffi::ObjectRef& node);
  void* context;
  support::AddressSet met;
  support::LargeVector<tvm_ffi::Any> kept;  // the objects met that are not nodes
};

struct AnyNodeWalker {
  AnyNode* state;
  const tvm_ffi::extra::ThreadParts* thread;

  tvm_ffi::extra::WalkDecision dispatch_walk(AnyView v, uint32_t /*kind*/) {
    if (v.type_index() < kTVMFFIStaticObjectBegin) return tvm_ffi::extra::WalkDecision::skip_children();
    if (!first_meeting(*thread, v, state->met, state->kept)) return tvm_ffi::extra::WalkDecision::skip_children();
    if (!is_node_type(v)) return tvm_ffi::extra::WalkDecision::descend();
    if (state->wanted(state->context, tvm_ffi::ObjectRef::borrow(v.object()))) {
      return tvm_ffi::extra::WalkDecision::stop();
    }
    return tvm_ffi::extra::WalkDecision::descend();
  }
};

// Lists each statement it meets, parents first, and enters statements and
// arrays only; of an attribute statement, only the body. Each value it
// enters has a frame: the body its children are limited to, when it is an
// attribute statement (null otherwise).
struct StatementWalker {
  support::LargeVector<tvm_ffi::Any>* statements;
  std::vector<const TVMFFIObject*>* frames;
  const tvm_ffi::extra::ThreadParts* thread;

  tvm_ffi::extra::WalkDecision dispatch_walk(AnyView v, uint32_t /*kind*/) {
    using tvm_ffi::extra::WalkDecision;
    if (!frames->empty() && frames->back() != nullptr && v.object() != frames->back()) {
      return WalkDecision::skip_children();  // an attribute statement's other fields
    }
    if (is_kind(v.type_index(), Kind::Stmt)) {
      statements->emplace_back(v);
      const TVMFFIObject* limit = nullptr;
      if (v.type_index() == tvm::ir::type_index(Kind::AttrStmt)) {
        const auto* attr = reinterpret_cast<const tvm::vura::AttrStmtObj*>(v.object());
        if (!attr->body) return WalkDecision::skip_children();
        limit = static_cast<const tvm_ffi::ObjectRef&>(attr->body).get();
      }
      frames->push_back(limit);
      return WalkDecision::descend();
    }
    if (v.type_index() != kTVMFFIArray) return WalkDecision::skip_children();
    frames->push_back(nullptr);
    return WalkDecision::descend();
  }
  void after_children(AnyView) { frames->pop_back(); }
};

}  // namespace

tvm_ffi::Array post_order_nodes(const tvm_ffi::ObjectRef& root) {
  PostOrder state;
  const tvm_ffi::extra::ThreadParts thread = tvm_ffi::extra::this_thread_parts();
  tvm_ffi::extra::structural_walk(root, PostOrderWalker{&state, &thread}, /*post_order=*/false);
  return tvm_ffi::Array::take(state.nodes);
}

tvm_ffi::Array walk_statements(const tvm_ffi::ObjectRef& root) {
  support::LargeVector<tvm_ffi::Any> statements;
  std::vector<const TVMFFIObject*> frames;
  const tvm_ffi::extra::ThreadParts thread = tvm_ffi::extra::this_thread_parts();
  tvm_ffi::extra::structural_walk(root, StatementWalker{&statements, &frames, &thread}, /*post_order=*/false);
  return tvm_ffi::Array::take(statements);
}

bool any_node(const tvm_ffi::ObjectRef& root, bool (*wanted)(void* context, const tvm_ffi::ObjectRef& node),
              void* context) {
  AnyNode state{wanted, context, {}, {}};
  const tvm_ffi::extra::ThreadParts thread = tvm_ffi::extra::this_thread_parts();
  return tvm_ffi::extra::structural_walk(root, AnyNodeWalker{&state, &thread}, /*post_order=*/false).has_value();
}

tvm_ffi::ObjectRef substitute(const tvm_ffi::ObjectRef& object, const tvm_ffi::Map& replacements) {
  auto replace = [&](tvm::ir::Var var) -> tvm_ffi::Any {
    std::optional<tvm_ffi::Any> value = replacements.get(var);
    return value ? *std::move(value) : tvm_ffi::Any(std::move(var));
  };
  tvm_ffi::Any mapped = tvm_ffi::extra::structural_map(
      tvm_ffi::Any(object), tvm_ffi::extra::map_on<tvm::ir::Var>(replace), /*children_first=*/true);
  return mapped.as<tvm_ffi::ObjectRef>();
}

tvm_ffi::Array layout_linear_offsets(const tvm::vura::Layout& layout, int64_t count) {
  std::vector<tvm_ffi::Any> offsets;
  if (count < 1) return tvm_ffi::Array();
  tvm::analysis::Analyzer analyzer = tvm::analysis::Analyzer::new_();
  const tvm_ffi::String memory_axis("m");
  for (int64_t i = 0; i < count; ++i) {
    tvm::ir::PrimExpr index = tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_("int64", i));
    std::optional<tvm::ir::PrimExpr> offset = layout.apply_linear(index).get(memory_axis);
    if (!offset) offset = tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_("int64", 0));
    offsets.emplace_back(analyzer.simplify(*offset));
  }
  return tvm_ffi::Array::from(std::move(offsets));
}

}  // namespace frontend
