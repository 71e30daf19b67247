// Memory verification checks, once targets are bound, that the host part
// of a function bound to a GPU-like device does not read or write device
// memory directly: every load or store of a buffer that comes from the
// function's arguments must lie inside a "thread_extent" attribute. A
// buffer comes from the arguments when its variable is a buffer parameter,
// or when a chain of "vura.tvm_struct_get" bindings defines it from the
// first parameter. The pass rewrites nothing; it fails with one error that
// lists every offending access of the first failing function.
//
// The walk is a read-only visit in field order. A subexpression or a
// statement shared by several parents is walked again only when the state
// it is met in changed (inside or outside a thread environment, the
// bindings met so far): its accesses are reported once, so that a graph
// sharing subgraphs costs one visit per object and as many messages, not
// one per path. An access is reported once for each state it is met in,
// whether or not its walk is answered from the visited set.
#include "passes/host_device/verify_memory.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/visit.h"
#include "passes/frame/downcast.h"
#include "passes/host_device/device_code.h"
#include "passes/host_device/functions.h"
#include "tvm/ir/call.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

// CUDA (2), OpenCL (4), Vulkan (7), Metal (8) and ROCm (10), one bit each.
constexpr uint32_t kExaminedDeviceTypes = 0x594;

bool examined_device(int32_t device_type) {
  return device_type >= 0 && device_type <= 10 && ((kExaminedDeviceTypes >> device_type) & 1) != 0;
}

struct MemoryVerifier {
  std::vector<std::string> errors;
  defaults::IdentitySet buffer_params;
  defaults::IdentityMap<ir::Expr> bindings;  // each Bind's value; later ones replace
  uint64_t bindings_version = 0;
  ir::Op struct_get_op = ir::Op::get("vura.tvm_struct_get");
  ir::Op masked_load_op = ir::Op::get("vura.masked_load");
  ir::Op masked_store_op = ir::Op::get("vura.masked_store");
  std::optional<ir::Var> first_param;
  bool in_thread_env = false;
  frame::VisitMemo shared;  // the state each shared node was visited in

  // What the accesses inside an expression are checked against.
  uint64_t state() const { return bindings_version << 1 | (in_thread_env ? 1 : 0); }

  // The accesses reported, each with the states it was reported in, held
  // so that no other node takes an address.
  struct Reported {
    tvm_ffi::ObjectRef access;
    std::vector<uint64_t> states;
  };
  std::unordered_map<const TVMFFIObject*, Reported> reported;
  const TVMFFIObject* checked_access = nullptr;  // the node whose access is checked now

  void report(const ir::Var& var) {
    if (checked_access != nullptr) {
      Reported& seen = reported[checked_access];
      const uint64_t now = state();
      if (std::find(seen.states.begin(), seen.states.end(), now) != seen.states.end()) return;
      if (!seen.access.defined()) seen.access = tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(checked_access));
      seen.states.push_back(now);
    }
    errors.push_back("Variable `" + var->name.str() +
                     "` is directly accessed by host memory outside a thread environment.");
  }

  // The variable the binding of `var` reads its address from, when that
  // binding is a "vura.tvm_struct_get" whose first argument is a variable.
  std::optional<ir::Var> struct_get_source(const ir::Var& var) const {
    const ir::Expr* bound = bindings.find(var);
    if (bound == nullptr) return std::nullopt;
    std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(*bound);
    if (!call || !(*call)->op.same_as(struct_get_op) || (*call)->args.empty()) return std::nullopt;
    return tvm_ffi::try_convert<ir::Var>((*call)->args[0]);
  }

  // An access of `var` (by the node `access`) from host code offends when
  // `var` is a buffer parameter or is defined, binding by binding, from the
  // first parameter.
  void check_access(const tvm_ffi::ObjectRef& access, const ir::Var& var) {
    checked_access = access.get();
    if (in_thread_env) return;
    if (buffer_params.contains(var)) return report(var);
    // Each step follows one binding, so more steps than bindings is a cycle.
    const size_t limit = bindings.size();
    ir::Var current = var;
    for (size_t steps = 0;; ++steps) {
      if (first_param && current.same_as(*first_param)) return report(var);
      std::optional<ir::Var> source = struct_get_source(current);
      if (!source) return;
      if (steps == limit) {
        throw tvm_ffi::Error("ValueError",
                             "cyclic tvm_struct_get definitions in memory verification");
      }
      current = *std::move(source);
    }
  }
};

using Context = VisitContext<MemoryVerifier>;

VisitOutcome visit(Context& ctx, AnyView child) { return ctx.visit_raw(child, ctx.kind()); }

VisitOutcome visit_all(Context& ctx, const tvm_ffi::Array& items) {
  for (AnyView item : items) {
    VisitOutcome outcome = visit(ctx, item);
    if (!outcome.is_continue()) return outcome;
  }
  return VisitOutcome::proceed();
}

template <class F>
VisitOutcome verify_once_in_state(Context& ctx, F&& visit_fn) {
  MemoryVerifier& state = ctx.state_mut();
  return visit_shared_once(ctx, state.shared, state.state(), visit_fn);
}

VisitOutcome visit_bind(Context& ctx, const vura::Bind& bind) {
  MemoryVerifier& state = ctx.state_mut();
  // Meeting a shared binding again binds nothing new.
  if (const ir::Expr* bound = state.bindings.find(bind->var); !bound || !bound->same_as(bind->value)) {
    state.bindings.set(bind->var, bind->value);
    ++state.bindings_version;
  }
  return visit(ctx, AnyView(bind->value));
}

VisitOutcome visit_attribute(Context& ctx, const vura::AttrStmt& attr) {
  FlagScope thread_env(ctx.state_mut().in_thread_env, attr->attr_key.view() == "thread_extent");
  VisitOutcome outcome = visit(ctx, AnyView(attr->value));
  return outcome.is_continue() ? visit(ctx, AnyView(attr->body)) : std::move(outcome);
}

VisitOutcome visit_load(Context& ctx, const ir::TensorLoad& load) {
  return verify_once_in_state(ctx, [&] {
    ctx.state_mut().check_access(load, tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer)));
    return visit_all(ctx, load->indices);
  });
}

VisitOutcome visit_store(Context& ctx, const vura::BufferStore& store) {
  return verify_once_in_state(ctx, [&] {
    ctx.state_mut().check_access(store, store->buffer);
    VisitOutcome outcome = visit(ctx, AnyView(store->value));
    return outcome.is_continue() ? visit_all(ctx, store->indices) : std::move(outcome);
  });
}

VisitOutcome visit_call(Context& ctx, const ir::Call& call) {
  return verify_once_in_state(ctx, [&] {
    MemoryVerifier& state = ctx.state_mut();
    const bool masked_access =
        call->op.same_as(state.masked_load_op) || call->op.same_as(state.masked_store_op);
    if (masked_access && !call->args.empty()) {
      state.check_access(call, tvm_ffi::convert<ir::Var>(call->args[0]));
    }
    if (ir::is_kind(call->op.type_index(), ir::Kind::OpaqueExpr)) {
      VisitOutcome outcome = visit(ctx, AnyView(call->op));
      if (!outcome.is_continue()) return outcome;
    }
    return visit_all(ctx, call->args);
  });
}

VisitOutcome visit_default(Context& ctx, AnyView value) {
  return verify_once_in_state(ctx, [&] { return defaults::visit_stmt_expr_default(ctx, value); });
}

MemoryVerifier initial_state(const PrimFunc& func) {
  MemoryVerifier state;
  for (int64_t i = 0; i < func->params.size(); ++i) {
    ir::Var param = func->params[i];
    if (tvm_ffi::TypeTraits<vura::BufferVar>::check_any_strict(AnyView(param))) {
      state.buffer_params.try_emplace(param);
    }
    if (i == 0) state.first_param = std::move(param);
  }
  return state;
}

}  // namespace

std::vector<std::string> memory_errors(const PrimFunc& func) {
  std::optional<tvm::target::Target> target = function_target_attr(func);
  if (!target) return {};
  if (function_int_attr(func, "calling_conv").value_or(0) != 0) return {};
  if (!examined_device(target->device_type())) return {};
  tvm::vura::Stmt body = function_body(func);
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  tvm_ffi::extra::VisitCallbacks verifier(
      initial_state(func), on<vura::Bind>(&visit_bind), on<vura::AttrStmt>(&visit_attribute),
      on<ir::TensorLoad>(&visit_load), on<vura::BufferStore>(&visit_store),
      on<ir::Call>(&visit_call), catch_all(&visit_default));
  tvm_ffi::extra::visit_root(verifier, AnyView(body));
  return std::move(verifier).into_state().errors;
}

bool verify_memory(PrimFunc func) { return memory_errors(func).empty(); }

tvm::transform::Pass verify_memory_pass() {
  return tvm::transform::create_module_pass(
      "vura.VerifyMemory", [](tvm::ir::IRModule module) {
        for (const tvm_ffi::Map::Entry& entry : module_functions(module)) {
          std::optional<PrimFunc> func = as_prim_func(entry.second);
          if (!func) continue;
          tvm::transform::FunctionFrame(entry.first.as<tvm::ir::GlobalVar>(), *func).run([&] {
            std::vector<std::string> errors = memory_errors(*func);
            if (errors.empty()) return;
            std::string message = "Memory verification failed with the following errors:";
            for (const std::string& error : errors) message += "\n    " + error;
            throw tvm_ffi::Error("RuntimeError", message + "\n  Did you forget to bind?");
          });
        }
        return module;
      });
}

}  // namespace passes::host_device
