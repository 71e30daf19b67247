// The packed calling convention gives every externally visible host
// function the signature a TVM FFI caller uses: (self handle, array of Any
// argument slots, argument count, result slot) returning an int32 status.
// The host runs it after targets are bound and device regions split off,
// and before builtin lowering. A function qualifies by its "global_symbol"
// S when its "calling_conv" is absent or 0, and is rewritten when its
// target has a host:
//
//   - the binder (packed_abi_binder.cc) decodes and checks each argument;
//   - each return stores its value and kind into the result slot and
//     returns 0;
//   - the body runs under "compute_scope" "S_compute_", after the device
//     attributes and the "__tvm_set_device" call when tensors give the
//     device;
//   - "calling_conv" becomes 1, "target" the host target and
//     "global_symbol" "__tvm_ffi_S".
//
// In a module, calls of a qualifying function from any function become
// "vura.tvm_call_cpacked" of its symbol.
#include "passes/host_device/make_packed_api.h"

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "ffi/function.h"
#include "passes/defaults/mutate.h"
#include "passes/host_device/device_code.h"
#include "passes/host_device/functions.h"
#include "passes/host_device/packed_abi_binder.h"
#include "tvm/ir/host_call.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm::target::Target;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

using packed_abi::i32;

vura::Stmt run_on_body(frame::Mutator& mutator, vura::Stmt body) {
  return tvm_ffi::convert<vura::Stmt>(frame::run(mutator, Any(std::move(body))).view());
}

vura::Stmt return_zero(const ir::OptionalRef<ir::Span>& span) {
  return ir::make_node<vura::Return>(span, i32(0));
}

// ---------------------------------------------------------------- returns
struct ReturnKind {
  int64_t type_index;            // of TVM FFI
  std::optional<const char*> as;  // the dtype the value is cast to
};

// How a returned value of `type` is stored into the result slot.
ReturnKind return_kind(const ir::Type& type) {
  if (type.type_index() == ir::PointerTypeObj::type_index()) return {4, std::nullopt};
  const tvm_ffi::DataType dtype = tvm_ffi::convert<ir::PrimType>(AnyView(type))->dtype;
  switch (dtype.code()) {
    case kDLInt:
    case kDLUInt:
      return {1, "int64"};
    case kDLBool:
      return {2, "int64"};
    case kDLFloat:
      return {3, "float64"};
    case kDLOpaqueHandle:
      if (dtype.bits() == 0 && dtype.lanes() == 0) return {0, std::nullopt};
      break;
    default:
      break;
  }
  throw tvm_ffi::Error("ValueError", "MakePackedAPI does not support this return type");
}

// Turns each return into stores of its value into the result slot and a
// return of 0; a return inside a parallel loop has no single caller.
class ReturnRewriter : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  explicit ReturnRewriter(ir::Var result)
      : Mutator(kType), result_(std::move(result)), struct_set_(ir::Op::get("vura.tvm_struct_set")) {}

  vura::Stmt mutate_loop(vura::For loop, uint32_t kind) {
    const bool parallel = loop->kind == vura::PARALLEL;
    parallel_depth_ += parallel;
    struct Leave {
      int& depth;
      bool parallel;
      ~Leave() { depth -= parallel; }
    } leave{parallel_depth_, parallel};
    return defaults::mutate_stmt_default(*this, std::move(loop), kind);
  }

  vura::Stmt mutate_return(vura::Return ret, uint32_t kind) {
    if (parallel_depth_ != 0) throw tvm_ffi::Error("ValueError", "Return cannot be used in parallel scope");
    ir::Expr value = defaults::mutate_expr_default(*this, ret->value, kind);
    ReturnKind stored = return_kind(value->ty);
    if (stored.as) {
      value = tvm::transform::utils::cast_prim_expr(tvm_ffi::convert<ir::PrimExpr>(AnyView(value)),
                                                    ir::PrimType::new_(*stored.as));
    }
    return vura::Stmt::sequence_with_span(
        {store(13, i32(stored.type_index)), store(14, i32(0)), store(15, std::move(value)),
         return_zero(std::nullopt)},
        ret->span);
  }

  // The version of the type's memo: a node's rewrite depends on the node
  // and on whether a parallel loop encloses it, so a shared one is rewritten
  // once for each.
  uint64_t state_version() const noexcept { return parallel_depth_ != 0 ? 1 : 0; }

 private:
  vura::Stmt store(int64_t field, ir::Expr value) const {
    return vura::Evaluate::new_(ir::Call::with_metadata(ir::PrimType::new_("int32"), struct_set_,
                                                        {result_, i32(0), i32(field), std::move(value)},
                                                        tvm_ffi::ObjectRef(), {}, std::nullopt));
  }

  ir::Var result_;
  ir::Op struct_set_;
  int parallel_depth_ = 0;
};

// Loops and returns are rewritten at each occurrence, every other shared
// node once per version.
constexpr frame::Override kReturnRewriterOverrides[] = {
    frame::exact<&ReturnRewriter::mutate_loop, frame::kEachMeeting>,    // "vura.For"
    frame::exact<&ReturnRewriter::mutate_return, frame::kEachMeeting>,  // "vura.Return"
};
const frame::MutatorType ReturnRewriter::kType{kReturnRewriterOverrides, &statements_only_default,
                                               frame::ValueRewrite::kInRun,
                                               frame::every_object(frame::memo_by<&ReturnRewriter::state_version>())};

// ---------------------------------------------------------------- subroutine calls
using Symbols = defaults::IdentityMap<tvm_ffi::String>;

// Calls of packed functions of the module become calls of their symbol.
class SubroutineCallRewriter : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  explicit SubroutineCallRewriter(const Symbols& symbols)
      : Mutator(kType), symbols_(symbols), call_cpacked_(ir::Op::get("vura.tvm_call_cpacked")) {}

  ir::Expr mutate_call(ir::Call call, uint32_t kind) {
    ir::Expr rewritten = defaults::mutate_expr_default(*this, std::move(call), kind);
    std::optional<ir::Call> inner = tvm_ffi::try_convert<ir::Call>(AnyView(rewritten));
    if (!inner) return rewritten;
    const tvm_ffi::String* symbol = symbols_.find((*inner)->op);
    if (symbol == nullptr || !tvm_ffi::try_convert<ir::GlobalVar>(AnyView((*inner)->op))) return rewritten;
    std::vector<ir::Expr> args = {ir::StringImm::new_(symbol->view())};
    for (int64_t i = 0; i < (*inner)->args.size(); ++i) args.push_back((*inner)->args[i]);
    args.push_back(tvm::transform::utils::const_handle(0));
    return ir::Call::with_metadata((*inner)->ty, call_cpacked_, std::move(args), tvm_ffi::ObjectRef(),
                                   {}, std::nullopt);
  }

 private:
  const Symbols& symbols_;
  ir::Op call_cpacked_;
};

constexpr frame::Override kSubroutineCallRewriterOverrides[] = {
    frame::exact<&SubroutineCallRewriter::mutate_call>,  // "ir.Call"
};
// A node's rewrite depends on the node alone: a shared one, a type or an
// array as well, is rewritten once.
const frame::MutatorType SubroutineCallRewriter::kType{kSubroutineCallRewriterOverrides,
                                                       &defaults::mutate_stmt_expr_default,
                                                       frame::ValueRewrite::kInRun,
                                                       frame::kStateFree};

// ---------------------------------------------------------------- the new function
// The symbol of a function in the packed convention's scope, or nullopt.
std::optional<tvm_ffi::String> requires_packed_api(const PrimFunc& func) {
  if (std::optional<int64_t> conv = function_int_attr(func, "calling_conv"); conv && *conv != 0) {
    return std::nullopt;
  }
  return function_symbol(func);
}

// Wraps `body` in the statements of `nest`, the last one innermost. A run of
// statements that come before what follows them (bindings, assertions,
// declarations, the leading items of a sequence) becomes one flat sequence
// with the span of the run's outermost statement, built once: wrapping one
// statement at a time would flatten the body built so far again each time.
vura::Stmt merge_nest(const std::vector<vura::Stmt>& nest, vura::Stmt body) {
  std::vector<vura::Stmt> leading;  // the current run's statements, innermost first
  ir::OptionalRef<ir::Span> leading_span;
  auto close_run = [&] {
    if (leading.empty()) return;
    std::vector<vura::Stmt> items(std::make_move_iterator(leading.rbegin()),
                                  std::make_move_iterator(leading.rend()));
    items.push_back(std::move(body));
    body = vura::Stmt::sequence_with_span(std::move(items), leading_span);
    leading.clear();
  };
  for (auto it = nest.rbegin(); it != nest.rend(); ++it) {
    const vura::Stmt& stmt = *it;
    if (tvm_ffi::try_convert<vura::Bind>(AnyView(stmt)) || tvm_ffi::try_convert<vura::AssertStmt>(AnyView(stmt)) ||
        tvm_ffi::try_convert<vura::DeclBuffer>(AnyView(stmt))) {
      leading.push_back(stmt);
      leading_span = stmt->span;
    } else if (auto seq = tvm_ffi::try_convert<vura::SeqStmt>(AnyView(stmt))) {
      for (int64_t i = (*seq)->stmts.size() - 1; i > 0; --i) leading.push_back((*seq)->stmts[i - 1]);
      leading_span = (*seq)->span;
    } else if (auto attr = tvm_ffi::try_convert<vura::AttrStmt>(AnyView(stmt))) {
      close_run();
      body = vura::AttrStmt::copy_with(*attr, (*attr)->node, (*attr)->attr_key, (*attr)->value, std::move(body));
    } else if (auto branch = tvm_ffi::try_convert<vura::IfThenElse>(AnyView(stmt))) {
      close_run();
      body = vura::IfThenElse::with_span((*branch)->condition, std::move(body), std::nullopt,
                                         (*branch)->span);
    } else {
      throw tvm_ffi::Error("ValueError", "unsupported statement in packed ABI binding nest");
    }
  }
  close_run();
  return body;
}

void check_all_vars_passed(const vura::Stmt& body, const std::vector<ir::Var>& params,
                           std::string_view symbol) {
  static tvm_ffi::GlobalFunction undefined_vars("vura.analysis.UndefinedVars");
  std::vector<tvm_ffi::Any> param_values(params.begin(), params.end());
  auto undefined = ir::call_host<tvm_ffi::Array>(undefined_vars, body,
                                                 tvm_ffi::Array::from(std::move(param_values)));
  if (undefined.empty()) return;
  std::string names;
  for (AnyView var : undefined) {
    names += (names.empty() ? "" : ", ") + tvm_ffi::convert<ir::Var>(var)->name.str();
  }
  throw tvm_ffi::Error("ValueError", "In PrimFunc " + std::string(symbol) + " variables (" + names +
                                         ") are used, but are not passed in as API arguments");
}

}  // namespace

PrimFunc make_packed_api_prim_func(PrimFunc func) {
  std::optional<tvm_ffi::String> symbol = requires_packed_api(func);
  if (!symbol) return func;
  std::optional<Target> target = function_target_attr(func);
  if (!target) throw tvm_ffi::Error("ValueError", "MakePackedAPI requires the target attribute");
  std::optional<Target> host = target->host();
  if (!host) return func;

  ir::PointerType handle = opaque_handle_type();
  auto handle_var = [&](std::string_view name) {
    return ir::Var::with_optional_type_and_span(name, handle, std::nullopt);
  };
  ir::Var self_handle = handle_var("self_handle"), args = handle_var("args"),
          num_args = ir::Var::new_("num_args", "int32"), result = handle_var("result");
  const int32_t device_type = target->device_type();
  PackedAbiBinder binder(symbol->view(), func->params, args, num_args, device_type);
  binder.decode_all();

  ReturnRewriter returns(result);
  vura::Stmt body = run_on_body(returns, function_body(func));
  std::vector<vura::Stmt> device_attrs;
  std::vector<vura::Stmt> compute;
  if (binder.device_id_is_bound()) {
    auto device_attr = [](std::string_view key, ir::Expr value) {
      return vura::AttrStmt::with_span(Any(tvm_ffi::String("default")), key, std::move(value),
                                       vura::Evaluate::from_i64(0), std::nullopt);
    };
    device_attrs = {device_attr("device_id", binder.device_id), device_attr("device_type", i32(device_type))};
    if (device_type != 1 /* CPU */) {
      compute.push_back(vura::Evaluate::new_(ir::Call::with_metadata(
          ir::PrimType::new_("int32"), ir::Op::get("vura.tvm_call_packed"),
          {ir::StringImm::new_("__tvm_set_device"), i32(device_type), binder.device_id},
          tvm_ffi::ObjectRef(), {}, std::nullopt)));
    }
  }
  compute.push_back(vura::AttrStmt::with_span(Any(int64_t{0}), "compute_scope",
                                              ir::StringImm::new_(symbol->str() + "_compute_"),
                                              std::move(body), std::nullopt));
  compute.push_back(return_zero(std::nullopt));
  body = vura::Stmt::sequence_with_span(std::move(compute), std::nullopt);
  body = merge_nest(binder.buffer_decls, std::move(body));
  body = merge_nest(binder.value_asserts, std::move(body));
  body = merge_nest(device_attrs, std::move(body));
  body = merge_nest(binder.init_nest, std::move(body));

  std::vector<tvm_ffi::Map::Entry> attrs = func->attrs->dict.items();
  AttrUpdate updates[] = {{"calling_conv", Any(int64_t{1})},
                                {"target", Any(*host)},
                                {"global_symbol", Any(tvm_ffi::String("__tvm_ffi_" + symbol->str()))}};
  replace_attributes(attrs, updates);
  std::vector<ir::Var> params = {self_handle, args, num_args, result};
  check_all_vars_passed(body, params, symbol->view());
  return PrimFunc::with_metadata(std::move(params), std::move(body), ir::PrimType::new_("int32"),
                                 ir::DictAttrs::from_dictionary(tvm_ffi::Map::from(attrs)), func->span);
}

ir::IRModule make_packed_api_module(ir::IRModule module) {
  std::vector<tvm_ffi::Map::Entry> functions = module_functions(module);
  Symbols symbols;
  for (const tvm_ffi::Map::Entry& entry : functions) {
    std::optional<PrimFunc> func = as_prim_func(entry.second);
    if (!func) continue;
    const tvm::transform::FunctionFrame frame(entry.first.as<ir::GlobalVar>(), *func);
    if (std::optional<tvm_ffi::String> symbol = frame.run([&] { return requires_packed_api(*func); })) {
      symbols.set(entry.first.as<tvm_ffi::ObjectRef>(), *symbol);
    }
  }
  for (tvm_ffi::Map::Entry& entry : functions) {
    std::optional<PrimFunc> func = as_prim_func(entry.second);
    if (!func) continue;
    entry.second = Any(tvm::transform::FunctionFrame(entry.first.as<ir::GlobalVar>(), *func).run([&] {
      vura::Stmt body = function_body(*func);
      if (!symbols.empty()) {
        SubroutineCallRewriter calls(symbols);
        vura::Stmt rewritten = run_on_body(calls, body);
        if (!rewritten.same_as(body)) func = tvm::transform::utils::with_prim_func_body(*func, rewritten);
      }
      return make_packed_api_prim_func(*std::move(func));
    }));
  }
  return rebuild_module(module, functions);
}

tvm::transform::Pass make_packed_api_pass() {
  return tvm::transform::create_module_pass(
      "vura.MakePackedAPI", [](ir::IRModule module) { return make_packed_api_module(std::move(module)); });
}

}  // namespace passes::host_device
