// The writer protocol every instruction emitter writes memory accesses and
// predicated instructions through: the engine's memory-type and state-space
// markers, instruction predicates as lane masks, predicated regions and the
// completion of their destinations, pointer operands as engine physical
// pointers, the shared-memory pointer behind a converted shared address,
// the record of the global storages a kernel may write (the race checker's
// write seed), and explicit destination stores with the local-memory
// helper functions of numeric modules.
//
// Nothing is kept here: what a kernel remembers lives in its `Emitter`.
#ifndef TALVEX_FRONTEND_EMIT_CORE_MEMORY_SUPPORT_H_
#define TALVEX_FRONTEND_EMIT_CORE_MEMORY_SUPPORT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/kernel/memory.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/schema.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/expr.h"

namespace frontend::emit::memory_support {

// ---- Markers and storage types ---------------------------------------------
// The memory-type marker of an access whose PTX type may be narrower than
// the register dtype (a sub-word marker), else the dtype's general marker.
Result<std::string> v2_memory_type_rust_ptx(const schema::Schema& schema, std::string_view dtype,
                                            std::optional<std::string_view> ptx_type);
// The state-space marker of an exact space text; Unsupported
// "no v2 memory state-space marker for <quoted space>" otherwise.
Result<std::string_view> v2_memory_space_rust(std::string_view space);
// The scalar type of a dtype in statement-level code, else its vector type.
std::optional<std::string> stmt_rust_scalar_type(const schema::Schema& schema, std::string_view dtype);
// The element type of a dtype in shared or local backing storage.
std::optional<std::string_view> shared_local_rust_type(std::string_view dtype);

// ---- Predicates and predicated regions --------------------------------------
// Binds the lane mask of an instruction predicate (never wider than the
// active mask) to "<prefix>_N"; Unsupported `message` for a predicate that
// is neither bool nor an integer.
Result<std::string> instruction_predicate_mask(Emitter& e, const tvm::ir::Expr& predicate,
                                               std::string_view prefix, std::string_view message);

struct PredicatedRegion {
  std::string mask;                    // "ctx.active_mask()" without a predicate
  std::optional<std::string> context;  // "v2_context(ctx)" when opened
  bool opened = false;
};

// Without a predicate nothing is written. With one, the instruction's lines
// go inside "if !<prefix>_mask_N.is_empty() {" under a `ctx` narrowed to
// the predicate's lanes.
Result<PredicatedRegion> open_shadow_predicated_region(Emitter& e, const std::optional<tvm::ir::Expr>& predicate,
                                                       std::string_view prefix, std::string_view message);
void close_predicated_region(Emitter& e, PredicatedRegion region);
// What the active lanes outside the predicate see in the destinations:
// zero, unless the instruction preserves them; kept truth values for
// predicate registers that are preserved.
Done finish_predicated_destinations(Emitter& e, const std::optional<tvm::ir::Expr>& predicate, bool preserve,
                                    std::span<const std::optional<tvm::ir::Expr>> destinations,
                                    std::string_view dtype, std::string_view region_mask, uint64_t site,
                                    bool predicate_destinations);

// ---- Pointer operands ---------------------------------------------------------
Result<RustValue> emit_pointer_handle(Emitter& e, const tvm::ir::Expr& pointer);
// The physical pointer of an address in `space`: shared spaces through the
// shared-address resolution, "local" as an integer pointer, every other
// space through the generic-address resolution.
Result<RustValue> emit_address_pointer(Emitter& e, const tvm::ir::Expr& address, std::string_view space,
                                       std::optional<RustValue> lowered, std::string_view mask);
Result<RustValue> shared_pointer(Emitter& e, const tvm::ir::Expr& operand, std::string_view what);

// ---- Shared-address conversions -----------------------------------------------
struct SharedSourceRules {
  std::optional<std::vector<std::string>> allowed_dtypes;
  const tvm::analysis::Analyzer* analyzer = nullptr;
  bool accept_cvta = false;
  bool accept_leader_address = false;
  bool allow_leader_address = false;
};
// The cp.async, atomic and bulk-copy decoders' rules.
const SharedSourceRules& default_shared_source_rules();
// The synchronisation emitters' rules for mbarrier addresses.
const SharedSourceRules& mbarrier_address_rules();

struct SharedConversion {
  enum class Kind { kPlain, kLeader, kNotConverted };
  Kind kind = Kind::kNotConverted;
  std::optional<tvm::ir::Expr> pointer;
};
Result<SharedConversion> shared_conversion(const tvm::ir::Expr& operand, const SharedSourceRules& rules);

struct SharedPointerSource {
  tvm::ir::Expr pointer;
  bool leader_address = false;
};
Result<SharedPointerSource> shared_pointer_source(const tvm::ir::Expr& operand, std::string_view what,
                                                  const SharedSourceRules& rules);

// ---- Global write records -------------------------------------------------------
Done record_global_write(Emitter& e, const tvm::vura::BufferVar& buffer);
Done record_pointer_write(Emitter& e, const tvm::ir::Expr& pointer, std::optional<std::string_view> space);
// The kernel's race-check write seed, from what the write records hold.
std::string racecheck_write_seed(const Emitter& e);

// ---- Buffer element accesses ---------------------------------------------------------
// The state-space marker of a buffer's element accesses: "v2::Generic" for
// a view over a pointer, else that of its memory space.
std::string_view buffer_space_marker(const analyze::BufferPlan& plan);

// One element access of a buffer at a per-lane physical index.
struct ElementAccess {
  std::string_view space;  // state-space marker
  std::string dtype;       // the dtype whose memory carrier the engine moves
  std::string storage;     // the buffer's runtime storage
  std::string index;       // a varying "i64"
  int64_t item_size;
  std::string label;
  std::string site;     // "v2::SiteId::new(...)"
  std::string context;  // the narrowed context, without "v2_context(...)"
};
// The loaded register value: a local-memory helper call for a per-lane
// buffer when the helpers are enabled and the dtype has one, else the
// engine's "mem::ld" at the buffer address.
Result<std::string> element_load(const Emitter& e, const ElementAccess& access);
// The store of `value` written as one line, in the same two forms.
Done emit_element_store(Emitter& e, const ElementAccess& access, std::string_view value);

// ---- Explicit stores and local-memory helpers -------------------------------------
// Whether local buffers are reached through the generated local-memory
// helpers: a numeric module, outside diagnostic collection.
bool local_memory_helpers_enabled(const Emitter& e);
// Stores `value` into the destination element (an "ir.TensorLoad") as one
// engine store line, narrowed by at most one of `predicate` and `lane_mask`.
// `storage_dtype` names the integer carrier of half-precision data.
Done emit_explicit_buffer_store(Emitter& e, const tvm::ir::Expr& destination, RustValue value, uint64_t site,
                                const std::optional<tvm::ir::Expr>& predicate,
                                const std::optional<std::string>& lane_mask,
                                const std::optional<std::string>& storage_dtype);
// "talvex_local_<operation>_<type>(warp, ctx, site, &(buffer), &(index),
// <n>_usize, "label"[, &(value)])".
std::string local_memory_call(std::string_view operation, std::string_view rust_type, std::string_view context,
                              std::string_view site, std::string_view buffer, std::string_view index,
                              uint64_t item_size, std::string_view label,
                              const std::optional<std::string>& value = std::nullopt);
// The module-level helper functions: the shared-address decoder, then one
// load and store pair per local element type.
std::string local_memory_helpers();

}  // namespace frontend::emit::memory_support

#endif  // TALVEX_FRONTEND_EMIT_CORE_MEMORY_SUPPORT_H_
