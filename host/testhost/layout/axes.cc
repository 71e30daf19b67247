// The axis table and the axis functions.
#include <string>

#include "layout/layout_model.h"
#include "talvex_testhost/build.h"

namespace testhost::layout {
namespace {

using ffi_host::Args;
using ffi_host::CheckArgCount;

struct AxisRow {
  const char* name;
  AxisKind kind;
};

const AxisRow kAxes[] = {
    {"m", AxisKind::kMemory},       // plain memory, in elements
    {"TLane", AxisKind::kMemory},   // tensor-memory lane
    {"TCol", AxisKind::kMemory},    // tensor-memory column
    {"Bank", AxisKind::kMemory},    // memory bank
    {"P", AxisKind::kMemory},       // Trainium partition
    {"F", AxisKind::kMemory},       // Trainium free dimension
    {"laneid", AxisKind::kThread},  // lane in its warp
    {"warpid", AxisKind::kThread},  // warp in its CTA
    {"wgid", AxisKind::kThread},    // warpgroup in its CTA
    {"tx", AxisKind::kThread},      // thread in its CTA
    {"wid_in_wg", AxisKind::kThread},  // warp in its warpgroup
    {"tid_in_wg", AxisKind::kThread},  // thread in its warpgroup
    {"cta_id", AxisKind::kThread},  // CTA in its cluster
};

AxisKind KindOfAxisArg(Args args, const char* fn) {
  CheckArgCount(args, 1, fn);
  // A short name is held inside the value itself, which must outlive the view.
  Any name_value = build::Field(ObjectArg(args, 0, "vura.Axis"), "name");
  std::string_view name = name_value.as_str();
  AxisKind kind;
  if (!LookupAxis(name, &kind)) {
    throw ffi_host::Error("ValueError", "unknown axis `" + std::string(name) + "`");
  }
  return kind;
}

Any AxisGet(Args args) {
  CheckArgCount(args, 1, "vura.AxisGet");
  Any name_value = Arg(args, 0);
  std::string_view name = name_value.as_str();
  AxisKind kind;
  return LookupAxis(name, &kind) ? InternAxis(name) : Any();
}

Any AxisIsThreadAxis(Args args) {
  return Any::Bool(KindOfAxisArg(args, "vura.AxisIsThreadAxis") == AxisKind::kThread);
}

Any AxisIsMemoryAxis(Args args) {
  return Any::Bool(KindOfAxisArg(args, "vura.AxisIsMemoryAxis") == AxisKind::kMemory);
}

}  // namespace

bool LookupAxis(std::string_view name, AxisKind* kind) {
  for (const AxisRow& row : kAxes) {
    if (name == row.name) {
      *kind = row.kind;
      return true;
    }
  }
  return false;
}

const std::vector<HostFunctionRow>& AxisHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"vura.AxisGet", &AxisGet},
      {"vura.AxisIsThreadAxis", &AxisIsThreadAxis},
      {"vura.AxisIsMemoryAxis", &AxisIsMemoryAxis},
  };
  return rows;
}

}  // namespace testhost::layout
