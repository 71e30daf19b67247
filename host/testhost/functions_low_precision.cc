// Host functions that the bf16 and fp8 legalisations call: bit
// reinterpretation and the lane-wise choice as operator calls, and the
// nvcc queries that tell whether a CUDA target computes in bfloat16 or
// float8. The compute version is the target's "-arch=sm_XY" as "X.Y";
// bfloat16 needs 8.0 or later, float8 8.9 or later. A test removes a query
// ("ffi.FunctionRemoveGlobal") and puts it back with
// "testhost.ReinstallHostFunction".
#include <charconv>
#include <string>

#include "host_functions.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using build::Field;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;

// "vura.reinterpret"(type, value, span): the value's bits read as `type`.
Any Reinterpret(Args args) {
  CheckArgCount(args, 3, "vura.reinterpret");
  return build::Call("vura.reinterpret", {ObjectArg(args, 1, "ir.Expr")},
                     ObjectArg(args, 0, "ir.PrimType"));
}

// "prim._OpIfThenElse"(condition, then, else, span): "prim.if_then_else"
// typed as the then value.
Any IfThenElse(Args args) {
  CheckArgCount(args, 4, "prim._OpIfThenElse");
  Any then_value = ObjectArg(args, 1, "ir.Expr");
  return build::Call("prim.if_then_else",
                     {ObjectArg(args, 0, "ir.Expr"), then_value, ObjectArg(args, 2, "ir.Expr")},
                     Field(then_value, "ty"));
}

Any ComputeVersion(Args args) {
  CheckArgCount(args, 1, "tvm.support.nvcc.get_compute_version");
  Any target = ObjectArg(args, 0, "target.Target");
  for (const auto& [key, value] : ffi_host::MapItems(Field(target, "attrs").as_obj())) {
    if (key.as_str() != "arch") continue;
    std::string_view arch = value.as_str();
    if (arch.size() == 5 && arch.substr(0, 3) == "sm_") {
      return Any::Str(std::string{arch[3], '.', arch[4]});
    }
    throw Error("ValueError", "unknown CUDA arch " + std::string(arch));
  }
  throw Error("ValueError", "the target names no CUDA arch");
}

// The version "X.Y" as 10 * X + Y.
int VersionNumber(Args args, const char* name) {
  CheckArgCount(args, 1, name);
  const std::string text(Arg(args, 0).as_str());  // a short string lives inside the value
  int major = 0, minor = 0;
  auto dot = text.find('.');
  if (dot == std::string_view::npos ||
      std::from_chars(text.data(), text.data() + dot, major).ec != std::errc() ||
      std::from_chars(text.data() + dot + 1, text.data() + text.size(), minor).ec != std::errc()) {
    throw Error("ValueError", "invalid compute version " + text);
  }
  return major * 10 + minor;
}

Any SupportsBf16(Args args) {
  return Any::Bool(VersionNumber(args, "tvm.support.nvcc.supports_bf16") >= 80);
}
Any SupportsFp8(Args args) {
  return Any::Bool(VersionNumber(args, "tvm.support.nvcc.supports_fp8") >= 89);
}

}  // namespace

const std::vector<HostFunctionRow>& LowPrecisionHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"vura.reinterpret", &Reinterpret},
      {"prim._OpIfThenElse", &IfThenElse},
      {"tvm.support.nvcc.get_compute_version", &ComputeVersion},
      {"tvm.support.nvcc.supports_bf16", &SupportsBf16},
      {"tvm.support.nvcc.supports_fp8", &SupportsFp8},
  };
  return rows;
}

}  // namespace testhost
