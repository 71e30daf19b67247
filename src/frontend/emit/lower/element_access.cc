// Element loads and stores of buffers at a physical index: the engine's
// warp-level memory calls, or the module's local-memory helpers for the
// per-lane buffers of a numeric module.
#include <string>

#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/tables.h"

namespace frontend::emit::memory_support {
namespace {

// The local-memory helper type of the access, when its helper form applies.
std::optional<std::string_view> local_helper_type(const Emitter& e, const ElementAccess& access) {
  // Both conditions must hold, and the dtype must then have a helper type of its own. Without one
  // the access uses the engine's memory call.
  if (access.space != "v2::Local" || !local_memory_helpers_enabled(e)) return std::nullopt;
  return shared_local_rust_type(access.dtype);
}

// The index is wrapped in parentheses so that a compound expression stays one operand inside the
// address.
std::string element_address(const ElementAccess& access) {
  return abi::buffer_address(access.space, access.storage, concat({"(", access.index, ")"}), access.item_size,
                             access.label);
}

// For example, "Ld", "f32" and "v2::Global" give `v2::mem::variant::Ld<f32, v2::Global>`.
std::string memory_variant(std::string_view operation, std::string_view carrier, std::string_view space) {
  return concat({"v2::mem::variant::", operation, "<", carrier, ", ", space, ">"});
}

}  // namespace

// The data pointer is tested first: a view over a run-time pointer is addressed as generic
// whatever space its plan names. Spaces other than global and shared fall to local, so tensor
// memory has to be handled before asking, as `emit_store` does.
std::string_view buffer_space_marker(const analyze::BufferPlan& plan) {
  if (plan.data_pointer) return "v2::Generic";
  switch (plan.space) {
    case analyze::MemorySpace::kGlobal:
      return "v2::Global";
    case analyze::MemorySpace::kShared:
      return "v2::Shared";
    default:
      return "v2::Local";
  }
}

// Returns the load as an expression and emits no line, leaving it to the caller to place the text.
// The carrier lookup comes first even when a local helper is used, so a dtype without a memory
// type is refused in both forms.
Result<std::string> element_load(const Emitter& e, const ElementAccess& access) {
  Result<std::string_view> carrier = tables::v2_memory_type_rust(e.ctx.schema, access.dtype);
  if (!carrier.ok()) return std::move(carrier).failure();
  // Only the refusal above matters to an emitter that keeps no text.
  if (e.discard_text) return std::string();
  const auto item_size = static_cast<uint64_t>(access.item_size);
  if (std::optional<std::string_view> type = local_helper_type(e, access)) {
    return local_memory_call("ld", *type, access.context, access.site, access.storage, access.index, item_size,
                             access.label) + "?";
  }
  // The engine call yields a register value, which `v2_register_out` converts; the store applies
  // `abi::register_value` for the opposite direction.
  const std::string call = abi::warp_call("mem::ld", access.site, {element_address(access)},
                                          memory_variant("Ld", carrier.value(), access.space),
                                          abi::context(access.context), false, true);
  return concat({"v2_register_out(", call, ")"});
}

Done emit_element_store(Emitter& e, const ElementAccess& access, std::string_view value) {
  Result<std::string_view> carrier = tables::v2_memory_type_rust(e.ctx.schema, access.dtype);
  if (!carrier.ok()) return std::move(carrier).failure();
  // A discarded store still passes through `emit_line`, with empty text, whereas a discarded load
  // returns an empty string and emits nothing.
  if (e.discard_text) {
    e.emit_line("");
    return done();
  }
  const std::string stored(value);
  // Chosen by the same test as in `element_load`, so loads and stores with the same space and
  // dtype take the same route through one emitter.
  if (std::optional<std::string_view> type = local_helper_type(e, access)) {
    e.emit_write_call(local_memory_call("st", *type, access.context, access.site, access.storage, access.index,
                                        static_cast<uint64_t>(access.item_size), access.label, stored));
    return done();
  }
  // Address and value travel as one tuple argument, where the load passes the address alone.
  const std::string argument = concat({"(", element_address(access), ", ", abi::register_value(stored), ")"});
  e.emit_write_call(abi::warp_call("mem::st", access.site, {argument}, memory_variant("St", carrier.value(), access.space),
                                   abi::context(access.context), false, false));
  return done();
}

}  // namespace frontend::emit::memory_support
