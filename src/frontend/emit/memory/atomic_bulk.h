// Atomics, reductions and bulk copies of the PTX table, and the CUDA-level
// atomics. One handler serves the atomic and bulk-copy rows: it decodes the
// call's payload into `AtomicBulkParts` before anything is written (so a
// refused call leaves the kernel's output untouched), records the pointer
// write, then writes one engine call. Atomics and reductions await the
// engine; bulk copies are only issued.
#ifndef TALVEX_FRONTEND_EMIT_MEMORY_ATOMIC_BULK_H_
#define TALVEX_FRONTEND_EMIT_MEMORY_ATOMIC_BULK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/handlers.h"
#include "frontend/schema.h"

namespace frontend::emit::atomic_bulk {

// The engine's mask of the lanes that run a statement.
inline constexpr std::string_view kActive = "ctx.active_mask()";
// The memory scopes an atomic or a bulk copy may name.
inline constexpr std::string_view kScopes[] = {"cta", "cluster", "gpu", "sys"};
// Unsupported: the PTX operation's name, then `detail`.
analyze::Failure fail(const decode::DecodedPtx& ptx, const std::string& detail);
// The engine address of a lowered pointer in `space`.
std::string address_operand(std::string_view space, const RustValue& pointer);

enum class AtomicOp { Add, BitAnd, BitOr, BitXor, Exchange, Increment, Decrement, Minimum, Maximum };
std::string_view op_name(AtomicOp op);  // "Add", "BitAnd", ...
std::string marker(AtomicOp op);        // "v2::mem::variant::" + name

// ---- Atomic variants --------------------------------------------------------
struct VectorAtomic {
  std::vector<tvm::ir::Expr> destination_lanes;  // empty: no result written
  std::vector<tvm::ir::Expr> value_lanes;
  std::string vector_dtype;  // "float32x4", "float16x8", ...
  std::string space, sem, scope;
  tvm::ir::Expr address;
  AtomicOp op;
};
struct CompareAndSwap {
  std::string dtype;  // the carrier: "uint16", "uint32", "uint64" or "uint128"
  std::string space, sem, scope;
  tvm::ir::Expr address, compare, value;
  std::optional<tvm::ir::Expr> destination;
};
struct ScalarAtomic {
  std::string dtype;  // the operation dtype
  std::string space, sem, scope;
  tvm::ir::Expr address, value;
  std::optional<tvm::ir::Expr> destination;
  AtomicOp op;
};

// ---- Bulk-copy variants -------------------------------------------------------
// Absent: the weak form; present: .relaxed.<scope>.b128.
using CopyScope = std::optional<std::string>;

struct StBulk {
  std::string space;  // "" or "shared::cta"
  tvm::ir::Expr address, size;
};
struct G2sCluster {
  CopyScope scope;
  tvm::ir::Expr destination, source, size, mbarrier;
  std::optional<tvm::ir::Expr> cta_mask;
  int64_t report = 0;
};
struct S2c {
  std::optional<std::string> reduction;  // the engine reduction variant
  CopyScope scope;
  tvm::ir::Expr destination, source, size, mbarrier;
};
struct S2g {
  CopyScope scope;
  tvm::ir::Expr destination, source, size;
  std::optional<tvm::ir::Expr> byte_mask;
};
struct ReduceS2g {
  std::string scope, redop, ptx_type;
  tvm::ir::Expr destination, source, size;
};
struct MbarrierArrive {
  tvm::ir::Expr address;
  tvm::ir::Expr address_source;
  bool noinc = false;
};
struct G2sCta {
  CopyScope scope;
  tvm::ir::Expr destination, source, size, mbarrier;
  std::optional<tvm::ir::Expr> ignore_left, ignore_right;
  int64_t report = 0;
};

using AtomicBulkParts = std::variant<VectorAtomic, CompareAndSwap, ScalarAtomic, StBulk, G2sCluster, S2c, S2g,
                                     ReduceS2g, MbarrierArrive, G2sCta>;

// ---- Handlers ---------------------------------------------------------------------
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
// "vura.cuda.atomic_add" and "vura.cuda.atomic_cas": the old value.
schema::HandlerResult emit_legacy(Emitter& e, const decode::Decoded& call);

// ---- Atomic decoding (atomic_decode.cc) ------------------------------------------
Result<AtomicBulkParts> atomic_parts(const decode::DecodedPtx& ptx);
std::optional<std::pair<AtomicOp, std::string_view>> ptx_atomic_signature(std::string_view op,
                                                                           std::string_view type);
std::span<const std::string_view> ptx_atomic_value_dtypes(std::string_view type);
std::optional<std::string_view> atom_cas_type(std::string_view type);
// The op names of the reduction rows.
bool is_scalar_reduction(std::string_view op_name);
bool is_vector_reduction(std::string_view op_name);
Done integer_operand(const decode::DecodedPtx& ptx, std::string_view name, const tvm::ir::Expr& expr);
Result<bool> f32_noftz(const decode::DecodedPtx& ptx);

Result<std::string_view> v2_atomic_space_rust(std::string_view space);
Result<std::string> v2_atomic_type_rust(const schema::Schema& schema, std::string_view dtype,
                                        bool compare_and_swap);
std::string decoded_atomic_semantics_rust(std::string_view sem, std::string_view scope);
struct AtomicVariant {
  std::string_view kind;  // "Atom" or "Red"
  AtomicOp op;
  std::string_view dtype, space, sem, scope;
  bool noftz = false;
  bool half_vector = false;
};
Result<std::string> decoded_atomic_variant(const schema::Schema& schema, const AtomicVariant& variant);

// ---- Atomic writer (atomic_write.cc) -------------------------------------------------
Done emit_atomic_statement(Emitter& e, const decode::DecodedPtx& ptx, const AtomicBulkParts& parts, int64_t site);
// The pointer behind a shared address, lowered; Unsupported
// "<label> must resolve to a physical address" otherwise.
Result<RustValue> decoded_shared_pointer(Emitter& e, const tvm::ir::Expr& address, std::string_view label);
Result<RustValue> shared_source_pointer(Emitter& e, const tvm::ir::Expr& address, const tvm::ir::Expr& source,
                                        std::string_view label);
// One engine call of a warp, written as a whole statement; a suspending
// call is awaited and counted as a suspension point.
void emit_stateful(Emitter& e, std::string_view operation, int64_t site, std::string_view argument,
                   std::string_view type_argument, const std::optional<std::string>& context, bool suspends);

// ---- Bulk copies (bulk_copy.cc) -----------------------------------------------------
Result<AtomicBulkParts> bulk_parts(const decode::DecodedPtx& ptx);
// The report pattern of a copy: 0 when it reports nothing.
Result<int64_t> copy_report_pattern(const decode::DecodedPtx& ptx);
Result<CopyScope> bulk_copy_scope(const decode::DecodedPtx& ptx);
// The pointer writes a bulk variant makes, recorded before any line.
Done record_bulk_write(Emitter& e, const AtomicBulkParts& parts);
Done emit_decoded_bulk(Emitter& e, const decode::DecodedPtx& ptx, const AtomicBulkParts& parts, int64_t site,
                       const std::optional<std::string>& context);

}  // namespace frontend::emit::atomic_bulk

#endif  // TALVEX_FRONTEND_EMIT_MEMORY_ATOMIC_BULK_H_
