// Kernel launch lowering, the last step of the host/device split, runs on
// the module after the regions are extracted and converted to SSA form.
//
// Every function that some function of the module calls is read for its
// launch: the extent of each thread axis (its "thread_extent" attributes,
// the first one per tag, written in terms of variables no Bind defines),
// its dynamic shared memory (a "vura.dyn_smem_bytes" attribute, else the
// byte size of its one "shared.dyn" allocation) and the launch options it
// asks for. Then each call of such a function is rewritten by its caller:
// from a function whose target has a host, or from a device of another
// type, it becomes a launch ("vura.call_ffi_kernel": the kernel's symbol,
// the arguments, then the launch extents in the caller's values); from
// another target of the same device type, an external call
// ("vura.call_extern"); within one target it stays. Launched kernels get
// the launch calling convention (2), their launch-parameter list and their
// symbol, and lose their returns (off CUDA) and dynamic shared-memory
// attributes; external callees are marked global.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extra/structural_visit.h"
#include "ffi/array.h"
#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/substitute.h"
#include "passes/defaults/walk_once.h"
#include "passes/host_device/device_code.h"
#include "passes/host_device/functions.h"
#include "passes/host_device/split_host_device.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace passes::host_device {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
namespace utils = tvm::transform::utils;
using tvm::target::Target;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::WalkDecision;

// Launch options a kernel may request through "vura.kernel_launch_params",
// and the markers its launch-parameter list holds after the thread tags.
constexpr std::string_view kProgrammaticDependentLaunch = "vura.use_programtic_dependent_launch";
constexpr std::string_view kCooperativeLaunch = "vura.use_cooperative_launch";
constexpr std::string_view kRequiredBlockDimension = "vura.use_required_block_dimension";
constexpr std::string_view kDynSharedMemory = "vura.use_dyn_shared_memory";

// What a call of one kernel needs for its launch.
struct KernelInfo {
  Target target;  // without its host
  tvm_ffi::TypedArray<ir::Var> params;
  std::vector<tvm_ffi::String> launch_params;
  std::vector<ir::PrimExpr> launch_args;  // in terms of the kernel's parameters
  tvm_ffi::String symbol;
};

ir::PrimExpr substitute_prim(const ir::PrimExpr& expr, const defaults::VarReplacements& map) {
  if (map.empty()) return expr;
  return tvm_ffi::convert<ir::PrimExpr>(defaults::substitute_vars(Any(expr), map).view());
}

// ---------------------------------------------------------------- kernel launch shape
// The launch read from one kernel body, statement by statement in walk order.
struct LaunchShape {
  std::vector<tvm_ffi::String> thread_tags;  // in order of first appearance
  std::unordered_map<std::string, ir::PrimExpr> thread_extents;
  // Each Bind's value, written in terms of variables no earlier Bind defines.
  defaults::VarReplacements bindings;
  std::optional<ir::PrimExpr> dyn_smem_bytes;
  std::optional<ir::PrimExpr> dyn_alloc_bytes;
  bool has_dyn_alloc = false;

  void on_bind(const vura::Bind& bind) {
    std::optional<ir::PrimExpr> value = tvm_ffi::try_convert<ir::PrimExpr>(AnyView(bind->value));
    if (!value) return;
    bindings.set(bind->var, substitute_prim(*value, bindings));
  }

  void on_attribute(const vura::AttrStmt& attr) {
    std::string_view key = attr->attr_key.view();
    if (key == "vura.dyn_smem_bytes") {
      if (dyn_smem_bytes) {
        throw tvm_ffi::Error("ValueError",
                             "only one vura.dyn_smem_bytes declaration is allowed per kernel");
      }
      if (attr->value.type_index() != ir::IntImmObj::type_index()) {
        throw tvm_ffi::Error("ValueError", "vura.dyn_smem_bytes must be an IntImm");
      }
      dyn_smem_bytes = tvm_ffi::convert<ir::PrimExpr>(AnyView(attr->value));
    } else if (key == "thread_extent") {
      std::string tag = thread_tag(attr->node);
      if (thread_extents.contains(tag)) return;
      auto extent = tvm_ffi::convert<ir::PrimExpr>(AnyView(attr->value));
      thread_extents.emplace(tag, substitute_prim(extent, bindings));
      thread_tags.emplace_back(tag);
    }
  }

  void on_allocation(const vura::AllocBuffer& alloc) {
    const vura::BufferTypeObj& type = alloc->buffer.ty_in_place();
    if (type.scope.view() != "shared.dyn") return;
    if (has_dyn_alloc) {
      throw tvm_ffi::Error("ValueError", "only one dynamic shared-memory allocation is allowed");
    }
    has_dyn_alloc = true;
    if (type.shape.size() == 0) {
      throw tvm_ffi::Error("ValueError", "dynamic shared-memory allocation needs a shape");
    }
    auto size = tvm_ffi::convert<ir::PrimExpr>(AnyView(ir::IntImm::new_("int32", 1)));
    for (int64_t i = 0; i < type.shape.size(); ++i) {
      size = utils::binary_op("prim._OpMul", size, type.shape[i]);
    }
    auto element_bytes = ir::IntImm::new_("int64", static_cast<int64_t>(utils::storage_bytes(type.dtype)));
    size = utils::binary_op("prim._OpMul", size, tvm_ffi::convert<ir::PrimExpr>(AnyView(element_bytes)));
    size = substitute_prim(size, bindings);
    // A zero size is a placeholder for the size declared before it.
    if (utils::int_value(size) == 0 && !dyn_smem_bytes) {
      throw tvm_ffi::Error("ValueError",
                           "a placeholder shared.dyn allocation requires vura.dyn_smem_bytes");
    }
    dyn_alloc_bytes = std::move(size);
  }

  // The tag of a thread axis: an IterVar's thread tag, or a variable's name.
  static std::string thread_tag(const Any& node) {
    if (std::optional<vura::IterVar> iter = node.try_as<vura::IterVar>()) {
      std::string tag = (*iter)->thread_tag().str();
      if (tag.empty()) throw tvm_ffi::Error("ValueError", "thread_extent IterVar must have a thread tag");
      return tag;
    }
    return node.as<ir::Var>()->name.str();
  }
};

// Whether the statement's reading would change the launch shape again
// when met a second time: a binding, a dynamic shared-memory size or
// allocation (the thread extents keep the first one per tag).
bool reads_again(AnyView value) {
  const int32_t type_index = value.type_index();
  if (type_index == vura::BindObj::type_index()) return true;
  if (type_index == vura::AttrStmtObj::type_index()) {
    return value.as<vura::AttrStmt>()->attr_key.view() == "vura.dyn_smem_bytes";
  }
  return type_index == vura::AllocBufferObj::type_index() &&
         value.as<vura::AllocBuffer>()->buffer.ty_in_place().scope.view() == "shared.dyn";
}

// Whether some statement of `body` reads again.
bool any_reads_again(const vura::Stmt& body) {
  bool found = false;
  defaults::walk_once(AnyView(body), [&](AnyView value) {
    if (ir::is_kind(value.type_index(), ir::Kind::Expr)) return false;
    found = found || reads_again(value);
    return !found;
  });
  return found;
}

// The walk over a kernel body. Expressions hold no statements, so they are
// not entered. When no statement reads again, a statement met a second time
// adds nothing, so it is not entered either.
struct KernelInfoCollector {
  LaunchShape* shape;
  frame::VisitMemo* walked;  // the statements walked (one state); null: every path

  WalkDecision dispatch_walk(AnyView value, uint32_t /*kind*/) {
    const int32_t type_index = value.type_index();
    if (ir::is_kind(type_index, ir::Kind::Expr)) return WalkDecision::skip_children();
    if (walked != nullptr && walked->worth(value)) {
      if (walked->walked_under(value, 0)) return WalkDecision::skip_children();
      walked->walked(value, 0);
    }
    if (type_index == vura::BindObj::type_index()) {
      shape->on_bind(value.as<vura::Bind>());
    } else if (type_index == vura::AttrStmtObj::type_index()) {
      shape->on_attribute(value.as<vura::AttrStmt>());
    } else if (type_index == vura::AllocBufferObj::type_index()) {
      shape->on_allocation(value.as<vura::AllocBuffer>());
    }
    return WalkDecision::descend();
  }
};

// "vura.kernel_launch_params" as the launch options it requests: the
// strings up to the first value that is not one.
std::vector<std::string> requested_launch_options(const PrimFunc& kernel) {
  std::vector<std::string> requested;
  std::optional<Any> value = function_attr(kernel, "vura.kernel_launch_params");
  if (!value) return requested;
  for (AnyView item : value->as<tvm_ffi::Array>()) {
    std::optional<tvm_ffi::String> text = tvm_ffi::try_convert<tvm_ffi::String>(item);
    if (!text) break;
    requested.push_back(text->str());
  }
  return requested;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

KernelInfo kernel_info(const ir::GlobalVar& gvar, const PrimFunc& kernel) {
  Target target = split_function_target(kernel).without_host();
  std::vector<std::string> requested = requested_launch_options(kernel);
  const bool required_block = function_int_attr(kernel, "vura.required_block_size") == 1;

  LaunchShape shape;
  const vura::Stmt body = function_body(kernel);
  frame::VisitMemo walked;
  tvm_ffi::extra::structural_walk(body, KernelInfoCollector{&shape, any_reads_again(body) ? nullptr : &walked},
                                  /*post_order=*/false);
  std::optional<ir::PrimExpr> dyn_size = shape.dyn_smem_bytes ? shape.dyn_smem_bytes : shape.dyn_alloc_bytes;

  std::vector<tvm_ffi::String> params = shape.thread_tags;
  if (contains(requested, kProgrammaticDependentLaunch)) params.emplace_back(kProgrammaticDependentLaunch);
  if (contains(requested, kCooperativeLaunch)) params.emplace_back(kCooperativeLaunch);
  if (required_block) params.emplace_back(kRequiredBlockDimension);
  if (dyn_size) params.emplace_back(kDynSharedMemory);

  std::vector<ir::PrimExpr> args;
  for (const tvm_ffi::String& param : params) {
    std::string_view name = param.view();
    if (name == kDynSharedMemory) {
      if (!dyn_size) throw tvm_ffi::Error("ValueError", "missing dynamic shared-memory launch size");
      args.push_back(*dyn_size);
    } else if (name != kProgrammaticDependentLaunch && name != kCooperativeLaunch &&
               name != kRequiredBlockDimension) {
      auto extent = shape.thread_extents.find(std::string(name));
      if (extent == shape.thread_extents.end()) {
        throw tvm_ffi::Error("ValueError", "missing thread extent for kernel launch");
      }
      args.push_back(extent->second);
    }
  }
  std::optional<tvm_ffi::String> symbol = function_symbol(kernel);
  return KernelInfo{std::move(target), kernel->params, std::move(params), std::move(args),
                    symbol ? *symbol : gvar->name};
}

// ---------------------------------------------------------------- call rewriting
struct LaunchPlan {
  defaults::IdentityMap<KernelInfo> kernel_infos;
  defaults::IdentitySet launched_kernels;
  defaults::IdentitySet extern_callees;
};

bool returns_nothing(const ir::Type& type) {
  if (auto tuple = tvm_ffi::try_convert<ir::TupleType>(AnyView(type))) return (*tuple)->fields.size() == 0;
  auto prim = tvm_ffi::try_convert<ir::PrimType>(AnyView(type));
  return prim && (*prim)->dtype == tvm_ffi::DataType();
}

// Rewrites the kernel calls of one function, whose target is the caller's.
class KernelLaunchRewriter : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  KernelLaunchRewriter(LaunchPlan& plan, const Target& target)
      : Mutator(kType), plan_(plan), caller_host_(target.host()), caller_target_(target.without_host()) {}

  ir::Expr mutate_call(ir::Call call, uint32_t kind) {
    auto rewritten = tvm_ffi::convert<ir::Call>(defaults::mutate_expr_default(*this, call, kind));
    if (rewritten->op.type_index() != ir::GlobalVarObj::type_index()) return rewritten;
    const KernelInfo* info = plan_.kernel_infos.find(rewritten->op);
    if (info == nullptr) throw tvm_ffi::Error("ValueError", "global call target is absent from the module");
    if (caller_host_) return launch(rewritten, *info);
    if (utils::structural_equal(Any(caller_target_), Any(info->target))) return rewritten;
    if (caller_target_.device_type() == info->target.device_type()) return extern_call(rewritten, *info);
    return launch(rewritten, *info);
  }

 private:
  ir::Expr launch(const ir::Call& call, const KernelInfo& info) {
    if (call->args.size() != info.params.size()) {
      throw tvm_ffi::Error("ValueError", "kernel call argument count does not match its PrimFunc");
    }
    // The launch extents in the caller's values.
    defaults::VarReplacements arguments;
    for (int64_t i = 0; i < call->args.size(); ++i) {
      ir::Expr arg = call->args[i];
      if (tvm_ffi::TypeTraits<ir::PrimExpr>::check_any_strict(AnyView(arg))) {
        arguments.set(info.params[i], std::move(arg));
      }
    }
    std::vector<ir::Expr> args = {ir::StringImm::new_(info.symbol.view())};
    for (AnyView arg : call->args) args.push_back(arg.as<ir::Expr>());
    for (const ir::PrimExpr& extent : info.launch_args) args.push_back(substitute_prim(extent, arguments));
    plan_.launched_kernels.try_emplace(call->op);

    ir::Type type = returns_nothing(call->ty) ? ir::Type(ir::PrimType::new_("int32"))
                                              : ir::Type(tvm_ffi::convert<ir::PrimType>(AnyView(call->ty)));
    auto launch_attr = ir::make_node<vura::CallFFIKernelAttr>(
        tvm_ffi::ObjectRef(tvm_ffi::Array::from(std::vector<Any>(info.launch_params.begin(),
                                                                 info.launch_params.end()))));
    return ir::Call::with_metadata(std::move(type), ir::Op::get("vura.call_ffi_kernel"),
                                   std::move(args), std::move(launch_attr), {}, call->span);
  }

  ir::Expr extern_call(const ir::Call& call, const KernelInfo& info) {
    plan_.extern_callees.try_emplace(call->op);
    std::vector<ir::Expr> args = {ir::StringImm::new_(info.symbol.view())};
    for (AnyView arg : call->args) args.push_back(arg.as<ir::Expr>());
    return ir::Call::with_metadata(call->ty, ir::Op::get("vura.call_extern"), std::move(args),
                                   tvm_ffi::ObjectRef(), {}, std::nullopt);
  }

  LaunchPlan& plan_;
  std::optional<Target> caller_host_;
  Target caller_target_;
};

constexpr frame::Override kKernelLaunchRewriterOverrides[] = {
    frame::exact<&KernelLaunchRewriter::mutate_call>,  // "ir.Call"
};
// A node's rewrite depends on the node alone (a call records its callee's
// mark the same way at each meeting): a shared one, a type or an array as
// well, is rewritten once.
const frame::MutatorType KernelLaunchRewriter::kType{kKernelLaunchRewriterOverrides,
                                                     &defaults::mutate_stmt_expr_default,
                                                     frame::ValueRewrite::kInRun, frame::kStateFree};

// ---------------------------------------------------------------- launched kernels
// Returns leave a launched kernel off CUDA (they may only return 0), and so
// do its dynamic shared-memory attributes.
class KernelReturnRewriter : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  explicit KernelReturnRewriter(bool non_cuda) : Mutator(kType), non_cuda_(non_cuda) {}

  vura::Stmt mutate_return(vura::Return ret) {
    if (utils::int_value(ret->value) != 0) {
      throw tvm_ffi::Error("ValueError", "device kernel may only return 0");
    }
    if (non_cuda_) return vura::Evaluate::from_i64(0);
    return ret;
  }
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
    if (attr->attr_key.view() == "vura.dyn_smem_bytes") {
      return frame::mutate_to<vura::Stmt>(*this, AnyView(attr->body), kind);
    }
    return defaults::mutate_stmt_default(*this, std::move(attr), kind);
  }

 private:
  bool non_cuda_;
};

constexpr frame::Override kKernelReturnRewriterOverrides[] = {
    frame::exact<&KernelReturnRewriter::mutate_return>,     // "vura.Return"
    frame::exact<&KernelReturnRewriter::mutate_attribute>,  // "vura.AttrStmt"
};
// A node's rewrite depends on the node alone: a shared one, a type or an
// array as well, is rewritten once.
const frame::MutatorType KernelReturnRewriter::kType{kKernelReturnRewriterOverrides,
                                                     &statements_only_default,
                                                     frame::ValueRewrite::kInRun,
                                                     frame::kStateFree};

PrimFunc finalize_launched(const PrimFunc& kernel, const KernelInfo& info) {
  KernelReturnRewriter rewriter(info.target.kind_name().view() != "cuda");
  auto body = tvm_ffi::convert<vura::Stmt>(frame::run(rewriter, Any(function_body(kernel))).view());
  std::vector<ir::Var> params;
  for (int64_t i = 0; i < kernel->params.size(); ++i) params.push_back(kernel->params[i]);
  PrimFunc rebuilt = PrimFunc::with_metadata(std::move(params), std::move(body),
                                             ir::TupleType::empty(), kernel->attrs, kernel->span);
  std::vector<Any> launch_params(info.launch_params.begin(), info.launch_params.end());
  return with_attrs(rebuilt, {{"vura.is_global_func", Any(true)},
                              {"calling_conv", Any(int64_t{2})},
                              {"vura.kernel_launch_params", Any(tvm_ffi::Array::from(launch_params))},
                              {"global_symbol", Any(info.symbol)}});
}

PrimFunc finalize_extern_callee(const ir::GlobalVar& gvar, const PrimFunc& callee) {
  std::vector<AttrUpdate> updates = {{"vura.is_global_func", Any(true)}};
  if (!function_symbol(callee)) updates.emplace_back("global_symbol", Any(gvar->name));
  return with_attrs(callee, std::move(updates));
}

// A function after its calls were rewritten: launched kernels and external
// callees take their marks.
Any finalize(const LaunchPlan& plan, const ir::GlobalVar& gvar, Any function) {
  std::optional<PrimFunc> func = as_prim_func(function);
  if (!func) return function;
  const bool launched = plan.launched_kernels.contains(gvar);
  const bool external = plan.extern_callees.contains(gvar);
  if (launched && external) {
    throw tvm_ffi::Error("ValueError",
                         "one function cannot be both a device kernel launch and call_extern target");
  }
  if (external) return Any(finalize_extern_callee(gvar, *func));
  if (!launched) return function;
  const KernelInfo* info = plan.kernel_infos.find(gvar);
  if (info == nullptr) throw tvm_ffi::Error("ValueError", "missing device kernel information");
  return Any(finalize_launched(*func, *info));
}

// The global variables some function of the module calls.
defaults::IdentitySet called_functions(const std::vector<tvm_ffi::Map::Entry>& functions) {
  defaults::IdentitySet called;
  for (const tvm_ffi::Map::Entry& entry : functions) {
    std::optional<PrimFunc> func = as_prim_func(entry.second);
    if (!func) continue;
    tvm::transform::FunctionFrame(entry.first.as<ir::GlobalVar>(), *func).run([&] {
      defaults::walk_once(AnyView(function_body(*func)), [&](AnyView value) {
        if (value.type_index() == ir::CallObj::type_index()) {
          auto call = value.as<ir::Call>();
          if (call->op.type_index() == ir::GlobalVarObj::type_index()) called.try_emplace(call->op);
        }
        return true;
      });
    });
  }
  return called;
}

}  // namespace

ir::IRModule lower_device_kernel_launches(ir::IRModule module) {
  std::vector<tvm_ffi::Map::Entry> functions = module_functions(module);
  defaults::IdentitySet called = called_functions(functions);
  LaunchPlan plan;
  for (const tvm_ffi::Map::Entry& entry : functions) {
    auto gvar = entry.first.as<ir::GlobalVar>();
    std::optional<PrimFunc> func = as_prim_func(entry.second);
    if (func && called.contains(gvar)) {
      tvm::transform::FunctionFrame(gvar, *func).run([&] { plan.kernel_infos.set(gvar, kernel_info(gvar, *func)); });
    }
  }
  for (tvm_ffi::Map::Entry& entry : functions) {
    std::optional<PrimFunc> func = as_prim_func(entry.second);
    if (!func) continue;
    tvm::transform::FunctionFrame(entry.first.as<ir::GlobalVar>(), *func).run([&] {
      KernelLaunchRewriter rewriter(plan, split_function_target(*func));
      tvm::vura::Stmt body = function_body(*func);
      auto rewritten = tvm_ffi::convert<vura::Stmt>(frame::run(rewriter, Any(body)).view());
      if (!rewritten.same_as(body)) entry.second = Any(utils::with_prim_func_body(*func, std::move(rewritten)));
    });
  }
  for (tvm_ffi::Map::Entry& entry : functions) {
    auto gvar = entry.first.as<ir::GlobalVar>();
    std::optional<PrimFunc> func = as_prim_func(entry.second);
    if (!func) continue;
    entry.second = tvm::transform::FunctionFrame(gvar, *func).run(
        [&] { return finalize(plan, gvar, std::move(entry.second)); });
  }
  return rebuild_module(module, functions);
}

}  // namespace passes::host_device
