// The lifetimes of a function's allocations, read in one walk before any
// storage is planned.
//
// An allocation has no body here: it lives for the rest of its sequence.
// Statements that open a scope (loops, conditionals, stores, evaluations,
// bindings, the launch attributes) are numbered on entry and on exit, and a
// reference to a buffer is charged to the open scope at the allocation's own
// depth, so a buffer used anywhere inside a loop nest lives from the nest's
// entry to its exit. Launch attributes ("thread_extent", "virtual_thread")
// and parallel loops are attachment scopes: storage first used under one is
// allocated at its front.
#include <algorithm>
#include <string_view>
#include <utility>

#include "extra/meeting.h"
#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "passes/defaults/visit.h"
#include "passes/frame/memo.h"
#include "passes/storage/storage_plan.h"
#include "passes/storage/value_error.h"
#include "tvm/ir/node_net.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"
#include "support/memo_switch.h"

namespace passes::storage {
namespace {

using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

// First prefix match wins; the rest of the scope is its tag.
constexpr const char* kScopeRanks[] = {
    "global",
    "shared",
    "warp",
    "local",
    "wmma.matrix_a",
    "wmma.matrix_b",
    "wmma.accumulator",
    "texture",
    "amx.tmm",
    "m16n8k8.matrixA",
    "m16n8k8.matrixB",
    "m16n8k8.matrixC",
    "metal.simdgroup",
    "metal.cooperative_tensor",
    "trn.sbuf",
    "trn.psum",
};

struct Walk {
  StorageAnalysis result;
  std::vector<AccessScope> open_scopes;
  defaults::IdentityMap<uint64_t> allocation_ids;
  // Each bound variable's Bind, where it opened and under which attachment.
  struct BindSite {
    vura::Stmt bind;
    uint64_t position;
    std::optional<vura::Stmt> attach_scope;
  };
  defaults::IdentityMap<BindSite> binds;
  uint64_t position = 0;
  std::optional<vura::Stmt> attach_scope;
  bool in_thread_env = false;
  // The allocation whose type is being read, to find the Binds it needs.
  std::optional<uint64_t> defining;
  // Expressions open no scope and charge each buffer once to a scope: a
  // shared one is walked once per position and definition.
  frame::VisitMemo expressions;
  uint64_t version() const noexcept { return (position << 1) | (defining ? 1 : 0); }

  // A shared statement whose walk defined nothing (no allocation,
  // declaration, binding or attachment scope) and charged every buffer it
  // touched to a scope outside it: at a later meeting under at least as many
  // open scopes, the walk would charge the same buffers the same way and
  // number its scopes the same way, none of them touching anything. Its
  // allocations, in the order first touched, and its count of positions
  // stand in for the walk.
  struct PlainStatement {
    std::vector<uint64_t> touched;
    uint64_t max_level;
    uint64_t span;
  };
  defaults::IdentityMap<PlainStatement> plain_statements;
  defaults::IdentityMap<uint64_t> walked_statements;  // the shared ones walked in full: their positions
  std::vector<uint64_t> touch_log;  // allocations as touched, for the statements being walked
  uint64_t definitions = 0;         // what makes a statement not plain
  const TVMFFIObject* entering = nullptr;

  vura::BufferVar root(const vura::BufferVar& buffer) const {
    const vura::BufferVar* found = result.roots.find(buffer);
    return found != nullptr ? *found : buffer;
  }

  void open(vura::Stmt statement) {
    open_scopes.push_back(AccessScope{{}, std::move(statement), position, position, attach_scope});
    ++position;
  }

  void exit_scope() {
    const uint64_t end = position++;
    AccessScope scope = std::move(open_scopes.back());
    open_scopes.pop_back();
    scope.end = end;
    for (uint64_t id : scope.touched) {
      AllocationInfo& info = result.allocations[id];
      if (!info.first_touch) {
        info.first_touch = scope.begin;
        info.attach_scope = scope.attach_scope;
      }
      info.last_touch = end;
    }
    result.sequence.push_back(std::move(scope));
  }

  void access_variable(const ir::Var& var) {
    if (defining) note_bind(var);
    auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(var));
    if (!buffer) return;
    const uint64_t* id = allocation_ids.find(root(*buffer));
    if (id == nullptr) return;
    touch(*id);
  }

  // Allocation `id` touched: charged to the open scope at its own depth.
  void touch(uint64_t id) {
    const uint64_t level = result.allocations[id].level;
    if (level >= open_scopes.size()) fail("buffer access occurs outside its allocation's statement scope");
    touch_log.push_back(id);
    std::vector<uint64_t>& touched = open_scopes[level].touched;
    for (uint64_t seen : touched) {
      if (seen == id) return;
    }
    touched.push_back(id);
  }

  void access_buffer(const vura::BufferVar& buffer) {
    if (const uint64_t* id = allocation_ids.find(root(buffer))) {
      if (result.allocations[*id].buffer.ty_in_place().shape.size() != 1) {
        fail("StorageRewrite requires flattened buffer allocations");
      }
    }
    access_variable(buffer);
  }

  // A variable read by the type of the allocation being defined: a storage
  // placed at the front of the allocation's attachment scope (or of the
  // function) would come before a Bind of it inside that scope.
  void note_bind(const ir::Var& var) {
    const BindSite* site = binds.find(var);
    if (site == nullptr) return;
    const bool same_attachment = site->attach_scope ? attach_scope && attach_scope->same_as(*site->attach_scope)
                                                    : !attach_scope;
    if (!same_attachment) return;
    AllocationInfo& info = result.allocations[*defining];
    if (!info.bind_anchor || site->position > info.bind_anchor_position) {
      info.bind_anchor = site->bind;
      info.bind_anchor_position = site->position;
    }
  }
};
using WalkContext = VisitContext<Walk>;

VisitOutcome visit_child(WalkContext& ctx, AnyView child) { return ctx.visit_raw(child, ctx.kind()); }

// A shared statement met again stands in for its walk when it is plain
// (see Walk::PlainStatement); one met for the first time is walked, and
// kept when it was.
VisitOutcome analyze_statement_once(WalkContext& ctx, AnyView value) {
  Walk& walk = ctx.state_mut();
  const TVMFFIObject* object = value.object();
  if (object != nullptr && object == walk.entering) {
    walk.entering = nullptr;
    return VisitOutcome::not_handled();
  }
  if (walk.defining || !ir::is_kind(value.type_index(), ir::Kind::Stmt) ||
      !tvm_ffi::extra::may_meet_again(object, 1) || !frame::kind_worth_keeping(value.type_index())) {
    return VisitOutcome::not_handled();
  }
  const tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(value.object());
  if (const Walk::PlainStatement* plain = walk.plain_statements.find(key);
      plain != nullptr && (plain->touched.empty() || plain->max_level < walk.open_scopes.size()) &&
      support::memos_on()) {
    for (uint64_t id : plain->touched) walk.touch(id);
    walk.position += plain->span;
    return VisitOutcome::proceed();
  }
  // A shared statement that is not plain has a place of its own in the walk
  // at each occurrence; each further walk of it counts the positions it took
  // the first time as nodes built, so that the pass's node net refuses a
  // graph with more paths than its allowance before walking them all.
  const uint64_t* walked_before = walk.walked_statements.find(key);
  if (walked_before != nullptr) ir::NodeNet::count_nodes(*walked_before);
  const bool first_walk = walked_before == nullptr;
  const uint64_t definitions = walk.definitions, position = walk.position;
  const size_t log_start = walk.touch_log.size(), depth = walk.open_scopes.size();
  walk.entering = object;
  VisitOutcome outcome = ctx.visit_raw(value, ctx.kind());
  Walk& after = ctx.state_mut();
  if (first_walk) after.walked_statements.set(key, std::max<uint64_t>(after.position - position, 1));
  if (!outcome.is_continue() || after.definitions != definitions) return outcome;
  // The log keeps each allocation once per walked statement, so that it
  // stays as long as the allocations touched.
  Walk::PlainStatement plain{{}, 0, after.position - position};
  for (size_t k = log_start; k < after.touch_log.size(); ++k) {
    const uint64_t id = after.touch_log[k];
    if (std::find(plain.touched.begin(), plain.touched.end(), id) != plain.touched.end()) continue;
    plain.touched.push_back(id);
    plain.max_level = std::max(plain.max_level, after.result.allocations[id].level);
  }
  after.touch_log.resize(log_start);
  after.touch_log.insert(after.touch_log.end(), plain.touched.begin(), plain.touched.end());
  if (plain.touched.empty() || plain.max_level < depth) after.plain_statements.set(key, std::move(plain));
  return outcome;
}

VisitOutcome analyze_expression_once(WalkContext& ctx, AnyView value) {
  if (!ir::is_kind(value.type_index(), ir::Kind::Expr)) return VisitOutcome::not_handled();
  return frame::visit_once<frame::KeepWalk::kUnchangedOnly>(ctx, value, ctx.state_mut().expressions,
                                                            [&] { return ctx.state().version(); });
}

VisitOutcome analyze_allocation(WalkContext& ctx, const vura::AllocBuffer& alloc) {
  const vura::BufferVar& buffer = alloc->buffer;
  const std::string_view scope = buffer.ty_in_place().scope.view();
  const std::string_view text = scope.empty() ? std::string_view("global") : scope;
  const char* rank = nullptr;
  for (const char* name : kScopeRanks) {
    if (text.starts_with(name)) {
      rank = name;
      break;
    }
  }
  if (rank == nullptr) fail("unknown storage scope " + std::string(scope));
  Walk& walk = ctx.state_mut();
  const uint64_t id = walk.result.allocations.size();
  ++walk.definitions;
  walk.result.roots.set(buffer, buffer);
  walk.allocation_ids.set(buffer, id);
  walk.result.allocations.push_back(AllocationInfo{
      std::nullopt, std::nullopt, std::string(text.substr(std::string_view(rank).size())), rank,
      buffer, alloc->annotations, walk.open_scopes.size(), std::nullopt, std::nullopt});
  walk.defining = id;
  VisitOutcome outcome = defaults::visit_buffer_definition(ctx, buffer);
  ctx.state_mut().defining.reset();
  return outcome;
}

VisitOutcome analyze_declaration(WalkContext& ctx, const vura::DeclBuffer& decl) {
  Walk& walk = ctx.state_mut();
  ++walk.definitions;
  std::optional<ir::Var> source = buffer_data_var(decl->data);
  std::optional<vura::BufferVar> source_buffer;
  if (source) source_buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(*source));
  if (!source_buffer) {
    walk.result.roots.set(decl->buffer, decl->buffer);
  } else if (const vura::BufferVar* root = walk.result.roots.find(*source_buffer)) {
    walk.result.roots.set(decl->buffer, *root);
  } else {
    fail("buffer alias source must be registered before its DeclBuffer");
  }
  return VisitOutcome::proceed();
}

VisitOutcome analyze_store(WalkContext& ctx, const vura::BufferStore& store) {
  ctx.state_mut().open(store);
  VisitOutcome outcome = visit_child(ctx, AnyView(store->value));
  for (int64_t i = 0; outcome.is_continue() && i < store->indices.size(); ++i) {
    outcome = visit_child(ctx, AnyView(store->indices[i]));
  }
  if (!outcome.is_continue()) return outcome;
  ctx.state_mut().access_buffer(store->buffer);
  ctx.state_mut().exit_scope();
  return outcome;
}

VisitOutcome analyze_load(WalkContext& ctx, const ir::TensorLoad& load) {
  for (int64_t i = 0; i < load->indices.size(); ++i) {
    VisitOutcome outcome = visit_child(ctx, AnyView(load->indices[i]));
    if (!outcome.is_continue()) return outcome;
  }
  ctx.state_mut().access_buffer(tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer)));
  return VisitOutcome::proceed();
}

bool opens_scope(int32_t index) {
  using ir::Kind;
  for (Kind kind : {Kind::For, Kind::While, Kind::IfThenElse, Kind::AssertStmt, Kind::Evaluate,
                    Kind::Return, Kind::Bind}) {
    if (ir::is_kind(index, kind)) return true;
  }
  return false;
}

VisitOutcome analyze_default(WalkContext& ctx, AnyView value) {
  const int32_t index = value.type_index();
  if (ir::is_kind(index, ir::Kind::Var)) {
    ctx.state_mut().access_variable(value.as<ir::Var>());
    return VisitOutcome::proceed();
  }
  if (!ir::is_kind(index, ir::Kind::Stmt)) return defaults::visit_stmt_expr_default(ctx, value);
  Walk& walk = ctx.state_mut();
  bool attach = false, parallel = false, extern_scope = false, outer_thread = false;
  if (ir::is_kind(index, ir::Kind::AttrStmt)) {
    std::string_view key = value.as<vura::AttrStmt>()->attr_key.view();
    outer_thread = key == "thread_extent" && !walk.in_thread_env;
    attach = outer_thread || key == "virtual_thread";
    extern_scope = key == "extern_scope";
  } else if (ir::is_kind(index, ir::Kind::For)) {
    parallel = value.as<vura::For>()->kind == vura::PARALLEL && !walk.attach_scope;
  }
  if (!attach && !extern_scope && !opens_scope(index)) {
    return defaults::visit_stmt_expr_default(ctx, value);
  }
  if (attach && walk.attach_scope) fail("nested storage attachment scopes are not supported");
  auto statement = value.as<vura::Stmt>();
  std::optional<vura::Stmt> saved_attach = walk.attach_scope;
  const bool saved_thread_env = walk.in_thread_env;
  if (ir::is_kind(index, ir::Kind::Bind) || attach || parallel || outer_thread) ++walk.definitions;
  if (ir::is_kind(index, ir::Kind::Bind)) {
    walk.binds.set(value.as<vura::Bind>()->var, {statement, walk.position, walk.attach_scope});
  }
  walk.open(statement);
  if (attach || parallel) walk.attach_scope = statement;
  if (outer_thread) walk.in_thread_env = true;
  VisitOutcome outcome = defaults::visit_stmt_expr_default(ctx, value);
  Walk& after = ctx.state_mut();
  if (outcome.is_continue()) after.exit_scope();
  after.attach_scope = std::move(saved_attach);
  after.in_thread_env = saved_thread_env;
  return outcome;
}

}  // namespace

StorageAnalysis analyze_storage(const vura::Stmt& body, BufferRoots roots) {
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  Walk walk;
  walk.result.roots = std::move(roots);
  tvm_ffi::extra::VisitCallbacks visitor(
      std::move(walk), catch_all(&analyze_statement_once), catch_all(&analyze_expression_once),
      on<vura::AllocBuffer>(&analyze_allocation),
      on<vura::DeclBuffer>(&analyze_declaration), on<vura::BufferStore>(&analyze_store),
      on<ir::TensorLoad>(&analyze_load), catch_all(&analyze_default));
  tvm_ffi::extra::structural_visit(body, visitor);
  return std::move(std::move(visitor).into_state().result);
}

}  // namespace passes::storage
