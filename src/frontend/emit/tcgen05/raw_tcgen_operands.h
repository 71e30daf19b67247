// Operands of the raw tcgen05 operations as the engine takes them: a
// physical pointer, a register of an exact scalar type, the tensor memory
// an operation works on, the shared-memory domain a matrix descriptor may
// address, and one engine call written as a statement.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_OPERANDS_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_OPERANDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// The operand lowered to a "PhysicalPtr", a generic 64-bit address
// resolved against the kernel's buffers; Unsupported "<description> must
// resolve to a physical address" otherwise.
Result<RustValue> raw_tcgen_physical_pointer(Emitter& e, const tvm::ir::Expr& expr, std::string_view description);
// Binds "raw_tcgen_operand_N" to the operand as a register of `target`
// ("bool" or an integer type), converted by the engine when the operand
// lowers to another; the name.
Result<std::string> raw_tcgen_v2_register(Emitter& e, const tvm::ir::Expr& expr, std::string_view target,
                                          std::string_view description, uint64_t site);

// The tensor memory a raw tcgen05 operation addresses.
struct TmemAnchor {
  std::string anchor;  // the storage: a view's buffer reference or "buffers.implicit_tmem"
  std::string marker;  // "v2::tcgen05::variant::StaticTmem" or "...::DynamicTmem"
  std::string name;    // the anchoring view's logical name or "implicit_tmem"
};
// The first declared tensor-memory view (all on one backing), or the
// kernel's implicit tensor memory; dynamic when any view is or the kernel
// allocates tensor memory itself.
Result<TmemAnchor> tmem_anchor(Emitter& e);
// The kernel's shared-memory descriptor domain: "(buffers.shared_descriptor_domain_N).clone()"
// for a set of persistent buffers (numbered in order of first use), else
// built inline from the buffer references.
Result<std::string> raw_tcgen_shared_candidates(Emitter& e);
// "v2::<operation>[::<type>](warp, <context>, <site>, <argument>)?;"
void emit_raw_tcgen_stateful(Emitter& e, std::string_view operation, uint64_t site, std::string_view argument,
                             std::optional<std::string_view> type_argument, std::optional<std::string_view> context);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_OPERANDS_H_
