// The built-in operation registry: one static row per IR operation the
// engine knows, with its lowering family, support level, note, handler and
// whether it can suspend the issuing warp.
#ifndef TALVEX_FRONTEND_REGISTRY_H_
#define TALVEX_FRONTEND_REGISTRY_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "frontend/handlers.h"

namespace frontend::schema {

enum class Support : uint8_t {
  modeled,
  deterministic_representative,
  ordering_only,
  exact_protocol,
  rejected,  // decoding a call fails with "<ir_name> is unsupported: <reason>"
};
std::string_view support_name(Support support) noexcept;

struct OpRow {
  std::string_view ir_name;
  std::string_view family;
  Support support;
  std::string_view reason;
  HandlerId handler;
  bool suspends;
};

// The 612 rows, in no meaningful order.
std::span<const OpRow> builtin_registry();

// A row that call decoding uses instead of the registry's row in one context:
// "tensor_map" for "vura.address_of" of a kernel's TensorMap parameter.
struct ContextualOpPath {
  std::string_view name;
  OpRow row;
};
std::span<const ContextualOpPath> contextual_op_paths();
const OpRow& tensor_map_address_row();

// The tile operation names ("vura.tile." + kind), in report order.
std::span<const std::string_view> tile_op_names();

}  // namespace frontend::schema

#endif  // TALVEX_FRONTEND_REGISTRY_H_
