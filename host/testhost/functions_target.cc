// Compilation targets of the test host: a small table of target kinds (one
// per DLPack device type the passes tell apart), the "target.*" functions
// and a settable current target.
//
// A description is a kind name followed by options "-name=value". The option
// "-keys=a,b" replaces the kind's keys (an empty value leaves none), and
// "-device_type=N" replaces its device type; every option is kept as an
// attribute (an integer when its value is one). A target object holds its
// keys, an optional host target and its attributes, "kind" among them.
// "target.TargetExport" gives the attributes with "keys" and, when a host is
// set, "host" (the host's own export). The device type comes from the
// attribute "device_type", else from the kind's row.
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "host_functions.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using build::Field;
using build::Node;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;

struct TargetKindRow {
  const char* kind;
  int64_t device_type;
  std::vector<const char*> keys;
  int64_t thread_warp_size;  // 0: not a GPU
};

// "trn" stands for an accelerator reached as an external device.
const std::vector<TargetKindRow>& TargetKinds() {
  static const std::vector<TargetKindRow> rows = {
      {"cuda", 2, {"cuda", "gpu"}, 32},
      {"rocm", 10, {"rocm", "gpu"}, 64},
      {"llvm", 1, {"cpu"}, 0},
      {"c", 1, {"cpu"}, 0},
      {"opencl", 4, {"opencl", "gpu"}, 1},
      {"vulkan", 7, {"vulkan", "gpu"}, 1},
      {"metal", 8, {"metal", "gpu"}, 1},
      {"webgpu", 15, {"webgpu", "gpu"}, 1},
      {"ext_dev", 12, {"ext_dev"}, 0},
      {"trn", 12, {"trn"}, 0},
      {"hexagon", 16, {"hexagon", "cpu"}, 0},
  };
  return rows;
}

const TargetKindRow* FindKind(std::string_view kind) {
  for (const TargetKindRow& row : TargetKinds()) {
    if (kind == row.kind) return &row;
  }
  return nullptr;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    size_t end = text.find(sep);
    std::string_view part = text.substr(0, end);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

Any OptionValue(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size())
    return Any::Int(value);
  return Any::Str(text);
}

Any StrArray(const std::vector<std::string_view>& items) {
  std::vector<Any> values;
  for (std::string_view item : items) values.push_back(Any::Str(item));
  return build::Array(std::move(values));
}

Any MakeTarget(const Any& keys, const Any& host, const Any& attrs) {
  return Node("target.Target", {{"keys", keys}, {"host", host}, {"attrs", attrs}});
}

Any ParseTarget(std::string_view description) {
  std::vector<std::string_view> words = Split(description, ' ');
  if (words.empty()) throw Error("ValueError", "empty target description");
  const TargetKindRow* row = FindKind(words[0]);
  if (row == nullptr)
    throw Error("ValueError", "unknown target kind `" + std::string(words[0]) + "`");
  std::vector<std::string_view> keys(row->keys.begin(), row->keys.end());
  std::vector<std::pair<Any, Any>> attrs = {{Any::Str("kind"), Any::Str(row->kind)}};
  if (row->thread_warp_size != 0) {
    attrs.emplace_back(Any::Str("thread_warp_size"), Any::Int(row->thread_warp_size));
  }
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view option = words[i];
    size_t eq = option.find('=');
    if (option.size() < 2 || option[0] != '-' || eq == std::string_view::npos) {
      throw Error("ValueError", "malformed target option `" + std::string(option) + "`");
    }
    std::string_view name = option.substr(1, eq - 1);
    std::string_view value = option.substr(eq + 1);
    if (name == "keys") {
      keys = Split(value, ',');
      continue;
    }
    attrs.emplace_back(Any::Str(name), OptionValue(value));
  }
  return MakeTarget(StrArray(keys), Any(), build::Map(std::move(attrs)));
}

Any ExportTarget(const Any& target) {
  std::vector<std::pair<Any, Any>> entries = ffi_host::MapItems(Field(target, "attrs").as_obj());
  entries.emplace_back(Any::Str("keys"), Field(target, "keys"));
  Any host = Field(target, "host");
  if (!host.is_none()) {
    entries.emplace_back(Any::Str("host"), ffi_host::GuardRecursion([&] { return ExportTarget(host); }));
  }
  return build::Map(std::move(entries));
}

struct CurrentTarget {
  std::mutex mu;
  Any target;
};

CurrentTarget& TheCurrentTarget() {
  static auto* current = new CurrentTarget();  // lives for the process
  return *current;
}

Any TargetNew(Args args) {
  CheckArgCount(args, 1, "target.Target");
  return ParseTarget(Arg(args, 0).as_str());
}

// The flag (whether a missing target is allowed) is accepted; a missing
// target is None either way.
Any TargetCurrent(Args args) {
  CheckArgCount(args, 1, "target.TargetCurrent");
  Arg(args, 0).as_bool();
  CurrentTarget& current = TheCurrentTarget();
  std::lock_guard<std::mutex> lock(current.mu);
  return current.target;
}

Any TargetExport(Args args) {
  CheckArgCount(args, 1, "target.TargetExport");
  return ExportTarget(ObjectArg(args, 0, "target.Target"));
}

Any WithHost(Args args) {
  CheckArgCount(args, 2, "target.WithHost");
  Any target = ObjectArg(args, 0, "target.Target");
  Any host = ObjectArg(args, 1, "target.Target", /*allow_none=*/true);
  return MakeTarget(Field(target, "keys"), host, Field(target, "attrs"));
}

Any GetDeviceType(Args args) {
  CheckArgCount(args, 1, "target.TargetGetDeviceType");
  Any attrs = Field(ObjectArg(args, 0, "target.Target"), "attrs");
  if (std::optional<Any> forced = ffi_host::MapGet(attrs.as_obj(), Any::Str("device_type"))) {
    return Any::Int(forced->as_int());
  }
  std::optional<Any> kind = ffi_host::MapGet(attrs.as_obj(), Any::Str("kind"));
  const TargetKindRow* row = kind ? FindKind(kind->as_str()) : nullptr;
  if (row == nullptr) throw Error("ValueError", "target has no known kind");
  return Any::Int(row->device_type);
}

}  // namespace

void RegisterTargets() {
  InstallHostFunctions({
      {"target.Target", &TargetNew},
      {"target.TargetCurrent", &TargetCurrent},
      {"target.TargetExport", &TargetExport},
      {"target.WithHost", &WithHost},
      {"target.TargetGetDeviceType", &GetDeviceType},
  });
  ffi_host::RegisterGlobal("testhost.SetCurrentTarget", [](Args args) {
    CheckArgCount(args, 1, "testhost.SetCurrentTarget");
    Any target = ObjectArg(args, 0, "target.Target", /*allow_none=*/true);
    CurrentTarget& current = TheCurrentTarget();
    std::lock_guard<std::mutex> lock(current.mu);
    current.target = target;
    return Any();
  });
}

}  // namespace testhost
