/*
 * Forwards target operations to functions registered with the host, and reads the rest from the
 * target's reflected fields. The handle caches no attributes, so each query asks the host object
 * again. Each wrapper keeps its function handle in a function-local static, constructed on first
 * use and shared by later calls.
 */
#include "tvm/target/target.h"

#include <limits>

#include "ffi/array.h"
#include "ffi/error.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/reflection.h"

namespace tvm::target {

using ir::call_host;
using tvm_ffi::GlobalFunction;

Target Target::new_(std::string_view description) {
  static GlobalFunction make("target.Target");
  return call_host<Target>(make, tvm_ffi::String(description));
}

std::optional<Target> Target::current() {
  static GlobalFunction current("target.TargetCurrent");
  return call_host<std::optional<Target>>(current, false);
}

tvm_ffi::Map Target::export_() const {
  static GlobalFunction export_target("target.TargetExport");
  return call_host<tvm_ffi::Map>(export_target, *this);
}

tvm_ffi::String Target::kind_name() const {
  // Exports the whole attribute map to read one entry, so callers that need several attributes do
  // better to call export_ once.
  std::optional<tvm_ffi::Any> kind = export_().get(tvm_ffi::String("kind"));
  if (!kind) throw tvm_ffi::Error("ValueError", "canonical target has no kind");
  return kind->as<tvm_ffi::String>();
}

bool Target::has_key(std::string_view key) const {
  auto keys = ir::read_reflected_field(*this, "keys")
                  .as<tvm_ffi::TypedArray<tvm_ffi::String>>();
  // Linear search for an exact, case-sensitive match; an empty key list gives false.
  for (int64_t i = 0; i < keys.size(); ++i) {
    if (keys[i].view() == key) return true;
  }
  return false;
}

std::optional<Target> Target::host() const {
  return ir::read_reflected_field(*this, "host").as<std::optional<Target>>();
}

Target Target::with_host(const Target& host) const {
  static GlobalFunction with_host("target.WithHost");
  return call_host<Target>(with_host, *this, host);
}

Target Target::without_host() const {
  // Returning early spares the host call and keeps object identity when there is nothing to
  // remove.
  if (!host()) return *this;
  static GlobalFunction without_host("target.WithHost");
  // Clearing goes through the same host function as with_host, with null in place of the host
  // target.
  return call_host<Target>(without_host, *this, nullptr);
}

int32_t Target::device_type() const {
  static GlobalFunction device_type("target.TargetGetDeviceType");
  auto value = call_host<int64_t>(device_type, *this);
  // The host answers in 64 bits, so the range is checked before the cast, which would otherwise
  // silently change the value.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw tvm_ffi::Error("ValueError", "target device type does not fit i32");
  }
  return static_cast<int32_t>(value);
}

}  // namespace tvm::target
