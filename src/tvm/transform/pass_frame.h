// The frame a pass runs in while it works on one function: every error that
// escapes the pass there leaves naming the function and the node the pass
// stopped at, as two lines at the end of its backtrace (the message stays as
// the pass wrote it):
//
//   [native pass] stopped at ir.Call "prim.vscale" (type ir.TupleType), field `value` of vura.Evaluate
//   [native pass] in function "main"
//
// The node is the innermost object of the failing path the structural
// framework recorded on the way out (a value a conversion refused comes
// first); an error raised outside any traversal names the function alone.
// Frames nest: the innermost one that sees an error names it, outer ones
// pass it on unchanged.
//
// Every pass meets a frame in one of three places: the host's pipeline calls
// a function pass's body through one (pass.h), the apply-now export of a
// function pass runs inside one (TALVEX_FUNCTION_PASS_EXPORT), and a module
// pass opens one for each function it works on.
#ifndef TALVEX_TVM_TRANSFORM_PASS_FRAME_H_
#define TALVEX_TVM_TRANSFORM_PASS_FRAME_H_

#include <optional>
#include <string>
#include <utility>

#include "ffi/error.h"
#include "ffi/export.h"
#include "tvm/ir/module.h"
#include "tvm/transform/pass_net.h"
#include "tvm/vura/prim_func.h"

namespace tvm::transform {

class FunctionFrame {
 public:
  // A function of a module, named by its "global_symbol", else by `var`.
  FunctionFrame(const ir::GlobalVar& var, const vura::stmt::PrimFunc& func);
  // A function on its own, named by its "global_symbol".
  explicit FunctionFrame(const vura::stmt::PrimFunc& func);
  // A function the host's pipeline hands a pass with its module: named by
  // its "global_symbol", else by the variable under which the module holds
  // it (looked up only when an error needs the name).
  FunctionFrame(const vura::stmt::PrimFunc& func, const ir::IRModule& module);

  template <class Body>
  decltype(auto) run(Body&& body) const {
    try {
      return std::forward<Body>(body)();
    } catch (const tvm_ffi::Error& e) {
      throw located(e);
    }
  }

 private:
  tvm_ffi::Error located(const tvm_ffi::Error& e) const;
  std::string name() const;

  std::string symbol_;  // "global_symbol" or the module's variable name
  bool named_ = false;
  const TVMFFIObject* func_ = nullptr;  // identity only, to find it in `module_`
  std::optional<ir::IRModule> module_;  // the pipeline's, when it gave one
};

// A function pass's apply-now entry `Fn` (PrimFunc first), run in the
// function's frame.
template <auto Fn>
struct InFunctionFrame;

template <class R, class... Rest, R (*Fn)(vura::stmt::PrimFunc, Rest...)>
struct InFunctionFrame<Fn> {
  static R call(vura::stmt::PrimFunc func, Rest... rest) {
    const FunctionFrame frame(func);
    return frame.run([&]() -> R { return Fn(std::move(func), std::move(rest)...); });
  }
};

// An export of the pass library: `Fn` in a net named by the export
// (pass_net.h) over the call's arguments.
template <auto Fn>
struct InPassNet {
  static void invoke(const char* name, std::span<const tvm_ffi::AnyView> args, tvm_ffi::Any* result) {
    const PassNet net(name, args);
    tvm_ffi::detail::ExportAdapter<Fn>::invoke(name, args, result);
  }
  static int call(const char* name, const TVMFFIAny* args, int32_t num_args,
                  TVMFFIAny* result) noexcept {
    return tvm_ffi::detail::run_export(name, tvm_ffi::detail::ExportAdapter<Fn>::kArity, &invoke,
                                       args, num_args, result);
  }
};

}  // namespace tvm::transform

// An export of the pass library (TALVEX_FFI_EXPORT in the pass's net).
#define TALVEX_PASS_EXPORT(name, function)                                                  \
  extern "C" __attribute__((visibility("default"))) int __tvm_ffi_##name(                   \
      void* /*handle*/, const TVMFFIAny* args, int32_t num_args, TVMFFIAny* result) {       \
    return ::tvm::transform::InPassNet<&function>::call(#name, args, num_args, result); \
  }

// The export of a function pass applied at once, in the function's frame.
#define TALVEX_FUNCTION_PASS_EXPORT(name, function) \
  TALVEX_PASS_EXPORT(name, ::tvm::transform::InFunctionFrame<&function>::call)

#endif  // TALVEX_TVM_TRANSFORM_PASS_FRAME_H_
