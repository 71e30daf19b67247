// Tile calls and buffer definitions. Each tile call goes to the host's
// dispatcher "vura.f_op_dispatcher" (looked up at every call, so a host may
// register another between calls) with a "vura.DispatchContext" telling it
// where the call stands: the target, the call's scope, the launch variables,
// the known variable ranges, and the split of the current execution context
// by the call's scope. The body of the function it returns replaces the
// call and is not lowered again. Through the context's output map an
// implementation may ask for private buffers, kernel-side and host-side
// initialisation templates (placed at the kernel entry) and statements to
// follow a buffer's definition (placed here, at its allocation or
// declaration, or right after it in the enclosing sequence).
#include <utility>

#include "extra/structural_map.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/substitute.h"
#include "passes/frame/downcast.h"
#include "passes/tile/tile_dispatcher.h"
#include "tvm/ir/narrow.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/prim_func.h"

namespace passes::tile {
namespace {

using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::Map;
using vura::BufferVar;
using vura::Stmt;

// An axis map of the dispatch context: name to [count, start] when the step
// is 1, else [count, start, step].
Map axis_map(const ActiveSet& axes) {
  std::vector<Map::Entry> entries;
  for (const auto& [name, range] : axes) {
    std::vector<Any> values{Any(range.count), Any(range.start)};
    if (tvm::transform::utils::int_value(range.step) != 1) values.emplace_back(range.step);
    entries.emplace_back(Any(tvm_ffi::String(name)), Any(tvm_ffi::Array::from(std::move(values))));
  }
  return Map::from(entries);
}

template <class T>
void append_all(std::vector<T>& out, const tvm_ffi::TypedArray<T>& items) {
  for (int64_t i = 0; i < items.size(); ++i) out.push_back(items[i]);
}

using StmtArray = tvm_ffi::TypedArray<Stmt>;

// The output keys read back after each dispatcher call, in this order.
struct OutputRow {
  std::string_view key;
  void (*take)(TileDispatcher& dispatcher, AnyView value);
};
constexpr OutputRow kOutputRows[] = {
    {"private_alloc",
     [](TileDispatcher& d, AnyView v) {
       append_all(d.private_allocs, tvm_ffi::convert<tvm_ffi::TypedArray<BufferVar>>(v));
     }},
    {"device_init_stmt",
     [](TileDispatcher& d, AnyView v) {
       append_all(d.device_init_stmts, tvm_ffi::convert<StmtArray>(v));
     }},
    {"host_init_stmt",
     [](TileDispatcher& d, AnyView v) {
       append_all(d.host_init_stmts, tvm_ffi::convert<StmtArray>(v));
     }},
    {"post_buffer_def_stmt",
     [](TileDispatcher& d, AnyView v) {
       for (const Map::Entry& entry :
            tvm_ffi::convert<tvm_ffi::TypedMap<BufferVar, StmtArray>>(v).items()) {
         auto buffer = entry.first.as<BufferVar>();
         auto pending = d.pending_buffer_stmts.try_emplace(buffer, PendingBufferStatements{{}, buffer});
         append_all(pending.first->statements, entry.second.as<StmtArray>());
       }
     }},
};

// `stmt` with the marker statements replaced by `replacement`, and their
// number.
std::pair<Stmt, size_t> map_kernel_points(const Stmt& stmt, const Stmt& replacement) {
  const ir::Op marker = ir::Op::get("vura.tvm_kernel_replace_point");
  size_t markers = 0;
  Any mapped = tvm_ffi::extra::structural_map(
      Any(stmt), tvm_ffi::extra::map_on<vura::Evaluate>([&](vura::Evaluate evaluate) -> Any {
        std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(evaluate->value);
        if (!call || !(*call)->op.same_as(marker)) return Any(std::move(evaluate));
        ++markers;
        return Any(replacement);
      }),
      /*children_first=*/true);
  return {tvm_ffi::convert<Stmt>(mapped.view()), markers};
}

}  // namespace

Stmt replace_kernel_point(const Stmt& templ, const Stmt& replacement) {
  auto [replaced, markers] = map_kernel_points(templ, replacement);
  if (markers != 1) {
    throw tvm_ffi::Error("ValueError",
                         "an initialisation template must hold exactly one "
                         "vura.tvm_kernel_replace_point marker, found " +
                             std::to_string(markers));
  }
  return replaced;
}

Stmt strip_kernel_points(const Stmt& stmt) {
  return map_kernel_points(stmt, vura::Evaluate::from_i64(0)).first;
}

Stmt resolve_storage_roots(const Stmt& stmt, const IdentityMap<BufferVar>& roots) {
  if (roots.empty()) return stmt;
  const ir::Op buffer_data = ir::Op::get("vura.buffer_data");
  Any mapped = tvm_ffi::extra::structural_map(
      Any(stmt), tvm_ffi::extra::map_on<ir::Call>([&](ir::Call call) -> Any {
        if (!call->op.same_as(buffer_data) || call->args.size() != 1) return Any(std::move(call));
        auto buffer = tvm_ffi::try_convert<BufferVar>(AnyView(call->args[0]));
        const BufferVar* root = buffer ? roots.find(*buffer) : nullptr;
        if (root == nullptr) return Any(std::move(call));
        return Any(vura::buffer::data(*root));
      }),
      /*children_first=*/true);
  return tvm_ffi::convert<Stmt>(mapped.view());
}

// ---------------------------------------------------------------- tile calls
Map TileDispatcher::launch_param_map() {
  if (!launch_param_cache_) {
    std::vector<Map::Entry> entries;
    for (const auto& [tag, iter_var] : launch_params) {
      entries.emplace_back(Any(tvm_ffi::String(tag)), Any(iter_var));
    }
    launch_param_cache_ = Map::from(entries);
  }
  return *launch_param_cache_;
}

Map TileDispatcher::var_range_map() {
  if (!var_range_cache_) {
    std::vector<Map::Entry> entries;
    for (const auto& [var, range] : var_ranges.entries) entries.emplace_back(Any(var), Any(range));
    var_range_cache_ = Map::from(entries);
  }
  return *var_range_cache_;
}

void TileDispatcher::read_dispatch_outputs(const Map& outputs) {
  for (const OutputRow& row : kOutputRows) {
    if (std::optional<Any> value = outputs.get(tvm_ffi::String(row.key)))
      row.take(*this, value->view());
  }
}

Stmt TileDispatcher::mutate_tile_call(vura::TilePrimitiveCall node) {
  // Every call is dispatched again: the host carries its state from call
  // to call.
  state_changed();
  const int32_t scope_kind = node->exec_scope.kind();
  Map inter_axes, intra_axes;
  if (!exec_stack.empty()) {
    if (std::optional<ExecSplit> split = exec_stack.back().split(scope_kind)) {
      inter_axes = axis_map(split->inter_axes);
      intra_axes = axis_map(split->intra_axes);
    }
  }
  Map launch = launch_param_map();
  Map ranges = var_range_map();
  tvm_ffi::String scope_name(vura::ScopeKind::name(scope_kind));
  auto context = ir::make_node<vura::DispatchContext>(
      tvm_ffi::ObjectRef(target), vura::ExecScope(node->exec_scope), std::move(launch),
      std::move(ranges), uint8_t{0}, Map(), tvm_ffi::ObjectRef(dispatch_state),
      std::move(inter_axes), std::move(intra_axes), std::move(scope_name));
  constexpr const char* kDispatcher = "vura.f_op_dispatcher";
  Any result = tvm_ffi::Function::get_global_required(kDispatcher).call_as(tvm_ffi::HostCall{kDispatcher}, node, context);
  auto implementation = tvm_ffi::convert<vura::stmt::PrimFunc>(result.view());
  // The dispatcher may have stored new maps in the context's fields.
  read_dispatch_outputs(tvm_ffi::convert<Map>(AnyView(context->outputs)));
  dispatch_state = tvm_ffi::convert<Map>(AnyView(context->carried));
  std::optional<Stmt> body = implementation->body.value();
  if (!body) throw tvm::transform::utils::missing_body_error();
  return *std::move(body);
}

// ---------------------------------------------------------------- buffer definitions
void TileDispatcher::record_root(const BufferVar& buffer, const BufferVar& root) {
  storage_roots.set(buffer, root);
  state_changed();
}

const ir::Op& TileDispatcher::buffer_data_op() {
  if (!buffer_data_op_) buffer_data_op_ = ir::Op::get("vura.buffer_data");
  return *buffer_data_op_;
}

void TileDispatcher::append_buffer_statements(const BufferVar& old_buffer,
                                              const BufferVar& new_buffer, std::vector<Stmt>& out) {
  std::vector<BufferVar> keys{old_buffer};
  if (!old_buffer.same_as(new_buffer)) keys.push_back(new_buffer);
  for (const BufferVar& key : keys) {
    PendingBufferStatements* entry = pending_buffer_stmts.find(key);
    if (entry == nullptr) continue;
    const PendingBufferStatements pending = std::move(*entry);
    pending_buffer_stmts.erase(key);
    state_changed();
    defaults::VarReplacements retarget;
    if (!pending.buffer.same_as(new_buffer)) retarget.set(pending.buffer, new_buffer);
    for (const Stmt& stmt : pending.statements) {
      Stmt placed = retarget.empty()
                        ? stmt
                        : tvm_ffi::convert<Stmt>(defaults::substitute_vars(Any(stmt), retarget).view());
      out.push_back(strip_kernel_points(placed));
    }
  }
}

Stmt TileDispatcher::mutate_allocation(vura::AllocBuffer node, uint32_t kind) {
  auto allocation = ir::narrow<vura::AllocBuffer>(defaults::mutate_stmt_default(*this, node, kind));
  const BufferVar& old_buffer = node->buffer;
  const BufferVar& new_buffer = allocation->buffer;
  record_root(new_buffer, new_buffer);
  if (!old_buffer.same_as(new_buffer)) record_root(old_buffer, new_buffer);
  std::vector<Stmt> out{allocation};
  append_buffer_statements(old_buffer, new_buffer, out);
  return Stmt::sequence_with_span(std::move(out), std::nullopt);
}

// A declaration whose data is "vura.buffer_data" of a known buffer shares
// that buffer's storage root.
Stmt TileDispatcher::mutate_declaration(vura::DeclBuffer node, uint32_t kind) {
  auto declaration = ir::narrow<vura::DeclBuffer>(defaults::mutate_stmt_default(*this, node, kind));
  const BufferVar& old_buffer = node->buffer;
  const BufferVar& new_buffer = declaration->buffer;
  BufferVar root = new_buffer;
  std::optional<ir::Call> data = frame::clone_downcast<ir::Call>(declaration->data);
  if (data && (*data)->op.same_as(buffer_data_op()) && (*data)->args.size() == 1) {
    if (auto aliased = tvm_ffi::try_convert<BufferVar>(AnyView((*data)->args[0]))) {
      if (const BufferVar* aliased_root = storage_roots.find(*aliased)) root = *aliased_root;
    }
  }
  record_root(new_buffer, root);
  if (!old_buffer.same_as(new_buffer)) record_root(old_buffer, root);
  std::vector<Stmt> out{declaration};
  append_buffer_statements(old_buffer, new_buffer, out);
  return Stmt::sequence_with_span(std::move(out), std::nullopt);
}

// Statements queued by tile calls later in the sequence follow their
// buffer's definition.
Stmt TileDispatcher::mutate_sequence(vura::SeqStmt node, uint32_t kind) {
  Stmt result = defaults::mutate_stmt_default(*this, std::move(node), kind);
  std::optional<vura::SeqStmt> seq = frame::clone_downcast<vura::SeqStmt>(result);
  if (!seq || pending_buffer_stmts.empty()) return result;
  std::vector<Stmt> items;
  bool appended = false;
  for (int64_t i = 0; i < (*seq)->stmts.size(); ++i) {
    Stmt item = (*seq)->stmts[i];
    std::optional<BufferVar> defined;
    if (auto alloc = frame::clone_downcast<vura::AllocBuffer>(item)) defined = (*alloc)->buffer;
    if (auto decl = frame::clone_downcast<vura::DeclBuffer>(item)) defined = (*decl)->buffer;
    items.push_back(std::move(item));
    if (defined) {
      const size_t before = items.size();
      append_buffer_statements(*defined, *defined, items);
      appended = appended || items.size() != before;
    }
  }
  if (!appended) return result;
  return Stmt::sequence_with_span(std::move(items), (*seq)->span);
}

}  // namespace passes::tile
