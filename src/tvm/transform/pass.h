// Host pass objects ("transform.Pass") whose bodies are function objects of
// the library. The host's pipeline calls a function-level body with
// (PrimFunc, IRModule, PassContext) and a module-level body with (IRModule,
// PassContext); the first argument is taken over (pass_body.h). Every pass
// of the library is built with optimisation level 0, no required passes and
// not traceable, which the narrower builders fill in.
#ifndef TALVEX_TVM_TRANSFORM_PASS_H_
#define TALVEX_TVM_TRANSFORM_PASS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/ir/module.h"
#include "tvm/transform/kinds.h"
#include "tvm/transform/pass_body.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/transform/pass_net.h"
#include "tvm/vura/prim_func.h"

namespace tvm::transform {

class Pass : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Pass, tvm_ffi::ObjectRef)
};

class PassContext : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(PassContext, tvm_ffi::ObjectRef)
  // The map from configuration key to value, read by name at each call.
  tvm_ffi::Map config() const;
};

// The configuration object under `key` of the context's config map, or
// nullopt when the key is absent. Any other value (None included) than an
// object of exactly Config's kind is the TypeError "Cannot convert from type
// `GIVEN` to `KEY`".
template <class Config>
std::optional<Config> config_object(const PassContext& ctx, std::string_view key) {
  std::optional<tvm_ffi::Any> value = ctx.config().get(tvm_ffi::String(key));
  if (!value) return std::nullopt;
  return tvm_ffi::convert<Config>(value->view());
}
// A reflected field of a configuration object: a boolean (an integer is true
// when nonzero) or an integer (a boolean is 1 or 0); another value is the
// conversion TypeError naming `bool`, resp. `int`.
bool config_bool(const tvm_ffi::ObjectRef& config, std::string_view field);
int64_t config_int(const tvm_ffi::ObjectRef& config, std::string_view field);

using PrimFuncBodySignature = vura::stmt::PrimFunc(vura::stmt::PrimFunc, ir::IRModule, PassContext);
using ModuleBodySignature = ir::IRModule(ir::IRModule, PassContext);

// "transform.PassInfo" (optimisation level, name, required names,
// traceable), as the host returns it.
tvm_ffi::Any create_pass_info(std::string_view name, int64_t opt_level,
                              const std::vector<std::string>& required, bool traceable);

namespace detail {
// Builds the pass information and asks the host for the pass object
// ("vura.transform.CreatePrimFuncPass", "transform.MakeModulePass") with the
// body first and the information second.
Pass create_prim_func_pass_object(tvm_ffi::Function body, std::string_view name,
                                  int64_t opt_level, const std::vector<std::string>& required,
                                  bool traceable);
Pass create_module_pass_object(tvm_ffi::Function body, std::string_view name, int64_t opt_level,
                               const std::vector<std::string>& required, bool traceable);
}  // namespace detail

// A function-level pass; `body` is called as PrimFuncBodySignature, in the
// function's frame and the pass's net (pass_net.h).
template <class Body>
Pass create_prim_func_pass_with_module_context(std::string_view name, int64_t opt_level,
                                               const std::vector<std::string>& required,
                                               bool traceable, Body body) {
  auto framed = [body = std::move(body), name = std::string(name)](
                    vura::stmt::PrimFunc func, ir::IRModule module, PassContext ctx) {
    const PassNet net(name, {tvm_ffi::AnyView(func), tvm_ffi::AnyView(module)});
    const FunctionFrame frame(func, module);
    return frame.run([&] { return body(std::move(func), std::move(module), std::move(ctx)); });
  };
  tvm_ffi::Function function = detail::make_body_function<PrimFuncBodySignature>(std::move(framed));
  return detail::create_prim_func_pass_object(std::move(function), name, opt_level, required,
                                              traceable);
}

// A function-level pass whose body takes (PrimFunc, PassContext).
template <class Body>
Pass create_prim_func_pass_with_context(std::string_view name, Body body) {
  return create_prim_func_pass_with_module_context(
      name, 0, {}, false,
      [body = std::move(body)](auto func, auto /*module*/, auto ctx) {
        return body(std::move(func), std::move(ctx));
      });
}

// A function-level pass whose body takes the PrimFunc alone.
template <class Body>
Pass create_prim_func_pass(std::string_view name, Body body) {
  return create_prim_func_pass_with_context(
      name, [body = std::move(body)](auto func, auto /*ctx*/) { return body(std::move(func)); });
}

// A module-level pass; `body` is called as ModuleBodySignature, in the
// pass's net.
template <class Body>
Pass create_module_pass_with_context(std::string_view name, int64_t opt_level,
                                     const std::vector<std::string>& required, bool traceable,
                                     Body body) {
  auto netted = [body = std::move(body), name = std::string(name)](ir::IRModule module,
                                                                   PassContext ctx) {
    const PassNet net(name, {tvm_ffi::AnyView(module)});
    return body(std::move(module), std::move(ctx));
  };
  tvm_ffi::Function function = detail::make_body_function<ModuleBodySignature>(std::move(netted));
  return detail::create_module_pass_object(std::move(function), name, opt_level, required,
                                           traceable);
}

// A module-level pass whose body takes the IRModule alone.
template <class Body>
Pass create_module_pass(std::string_view name, Body body) {
  return create_module_pass_with_context(
      name, 0, {}, false,
      [body = std::move(body)](auto mod, auto /*ctx*/) { return body(std::move(mod)); });
}

// The host's "transform.Sequential" of `passes` in order, named `name`, at
// optimisation level 0 with no required passes, not traceable.
Pass sequential(const std::vector<Pass>& passes, std::string_view name);

}  // namespace tvm::transform

#endif  // TALVEX_TVM_TRANSFORM_PASS_H_
