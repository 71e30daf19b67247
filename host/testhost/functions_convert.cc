// "prim.convert": a script value as a primitive expression, the way the
// host converts the numbers of a script. An integer becomes an "int32"
// literal ("int64" when it does not fit), a boolean a "bool" literal, a
// float a "float32" literal; an expression passes unchanged; anything else
// is the TypeError of the conversion.
#include "host_functions.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;

Any Convert(Args args) {
  ffi_host::CheckArgCount(args, 1, "prim.convert");
  Any value = Arg(args, 0);
  if (value.is_bool()) return build::IntImm("bool", value.as_int());
  if (value.is_int()) {
    const int64_t v = value.as_int();
    return build::IntImm(v == static_cast<int32_t>(v) ? "int32" : "int64", v);
  }
  if (value.is_float()) return build::FloatImm("float32", value.as_float());
  return ObjectArg(args, 0, "ir.Expr");
}

}  // namespace

const std::vector<HostFunctionRow>& ConvertHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"prim.convert", &Convert},
  };
  return rows;
}

}  // namespace testhost
