/*
 * Names the attribute keys that open device code and gives statement-only mutators a default hook
 * that stops at expressions.
 */
#include "passes/host_device/device_code.h"

#include <algorithm>
#include <iterator>

#include "passes/defaults/mutate.h"
#include "tvm/ir/node.h"

namespace passes::host_device {

bool opens_device_code(std::string_view attr_key) {
  static constexpr std::string_view kDeviceKeys[] = {"vura.device_entry", "virtual_thread",
                                                     "thread_extent"};
  // Whole keys are compared, so a longer key that merely starts with "thread_extent" does not
  // match.
  return std::find(std::begin(kDeviceKeys), std::end(kDeviceKeys), attr_key) !=
         std::end(kDeviceKeys);
}

frame::MutateResult statements_only_default(frame::Mutator& mutator, frame::AnyView value,
                                            uint32_t kind) {
  // Tested before delegating, since the shared default handles expressions too.
  if (tvm::ir::is_kind(value.type_index(), tvm::ir::Kind::Expr)) {
    return frame::MutateResult::unchanged();
  }
  return defaults::mutate_stmt_expr_default(mutator, value, kind);
}

}  // namespace passes::host_device
