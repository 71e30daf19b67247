// A handle over a host compilation target ("target.Target"). Targets are
// immutable host objects: with_host and without_host return new ones.
#ifndef TALVEX_TVM_TARGET_TARGET_H_
#define TALVEX_TVM_TARGET_TARGET_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/target/kinds.h"

namespace tvm::target {

class Target : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Target, tvm_ffi::ObjectRef)

  // The target a description names ("target.Target").
  static Target new_(std::string_view description);
  // The host's current target, or nullopt when there is none.
  static std::optional<Target> current();

  // The target's attributes as the host exports them.
  tvm_ffi::Map export_() const;
  // The "kind" entry of the export (ValueError "canonical target has no
  // kind" when absent).
  tvm_ffi::String kind_name() const;
  bool has_key(std::string_view key) const;
  std::optional<Target> host() const;
  Target with_host(const Target& host) const;
  // This very target when it has no host.
  Target without_host() const;
  int32_t device_type() const;
};

}  // namespace tvm::target

#endif  // TALVEX_TVM_TARGET_TARGET_H_
