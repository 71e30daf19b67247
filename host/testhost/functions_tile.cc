// The host's verdict on tile copies into tensor memory,
// "talvex.frontend.tcgen05_cp_plan_error" (the tile call) -> string: the
// empty string when the production lowering accepts the tcgen05.cp layout,
// else its reason. The stand-in rule: a source buffer (argument 1, a tensor
// region) whose name ends in "_cp_reject" is refused with "test host
// refuses " + that name; everything else is accepted. Tests may replace
// the function; the front end looks it up at every use.
#include "host_functions.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;

Any Tcgen05CpPlanError(Args args) {
  ffi_host::CheckArgCount(args, 1, "talvex.frontend.tcgen05_cp_plan_error");
  Any call = ObjectArg(args, 0, "vura.TilePrimitiveCall");
  Any call_args = build::Field(call, "args");
  if (ffi_host::ArraySize(call_args.as_obj()) < 2) return Any::Str("");
  Any source = Any::FromView(ffi_host::ArrayAt(call_args.as_obj(), 1));
  const std::string name(build::Field(build::Field(source, "buffer"), "name").as_str());
  constexpr std::string_view kSuffix = "_cp_reject";
  if (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return Any::Str("test host refuses " + name);
  }
  return Any::Str("");
}

}  // namespace

const std::vector<HostFunctionRow>& TileHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"talvex.frontend.tcgen05_cp_plan_error", &Tcgen05CpPlanError},
  };
  return rows;
}

}  // namespace testhost
