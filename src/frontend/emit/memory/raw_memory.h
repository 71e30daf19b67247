// Explicit PTX memory instructions: scalar and vector loads and stores,
// ldu, loads through the read-only proxy, discard and the ldmatrix forms.
// The handler checks a call's decoded payload into `RawMemoryParts` before
// anything is written, so a rejected call leaves the kernel's output
// untouched; the writer (raw_memory_writer.cc) then writes the accesses.
#ifndef TALVEX_FRONTEND_EMIT_MEMORY_RAW_MEMORY_H_
#define TALVEX_FRONTEND_EMIT_MEMORY_RAW_MEMORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ffi/array.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::raw_memory {

struct LoadParts {
  std::string carrier;   // the destination's dtype
  std::string ptx_type;  // "b32", "u8", "b128", ...
  std::string space;     // "global" for a read-only-proxy load
  std::string sem;       // "readonly" for a read-only-proxy load
  std::string scope;
  tvm::ir::Expr destination;
  tvm::ir::Expr address;
  bool mmio = false;
};

struct Discard {};
struct Ldmatrix {
  std::vector<tvm::ir::Expr> destinations;  // one per 32-bit fragment
  tvm::ir::Expr address;
  int64_t element_bits;
  bool trans;
};
struct VectorLoad {
  std::vector<std::optional<tvm::ir::Expr>> destinations;  // none: a sink
  std::string carrier, ptx_type, space, sem, scope;
  tvm::ir::Expr address;
  int64_t lanes;
};
struct Store {
  std::vector<std::optional<tvm::ir::Expr>> values;  // none: a sink
  std::string carrier, ptx_type, space, sem, scope;
  tvm::ir::Expr address;
  int64_t lanes;
  bool mmio = false;
};
struct Load {
  LoadParts parts;
};
using RawMemoryParts = std::variant<Discard, Ldmatrix, VectorLoad, Store, Load>;

struct MemoryModifiers {
  std::string space, sem, scope;
};

// The registry handler: checks the payload, notes possible global writes,
// then writes the access. Never a value.
Result<std::optional<RustValue>> emit(Emitter& e, const decode::Decoded& call);

Result<RawMemoryParts> memory_parts(const decode::DecodedPtx& ptx);
Result<LoadParts> decoded_load_parts(const decode::DecodedPtx& ptx);
Result<MemoryModifiers> memory_modifiers(const decode::DecodedPtx& ptx, bool store);
Result<std::string> memory_carrier_dtype(const decode::DecodedPtx& ptx, std::string_view operand);
Done require_address_dtype(const decode::DecodedPtx& ptx, const tvm::ir::Expr& address, std::string_view space);
int64_t vector_width_of(std::string_view vec);
std::string decoded_load_semantics(std::string_view sem, std::string_view scope, bool mmio);
std::string decoded_store_semantics(std::string_view sem, std::string_view scope, bool mmio);
// "uint" + the width of an accepted PTX access type; Unsupported
// "unmodeled memory instruction type <quoted>" otherwise.
Result<std::string> memory_storage_dtype(std::string_view ptx_type);
int64_t ptx_bits(std::string_view ptx_type);
Result<std::string> memory_type(const schema::Schema& schema, std::string_view ptx_type);
Result<std::string> decoded_memory_register_type(const schema::Schema& schema, std::string_view ptx_type);
Result<std::string> decoded_load_variant(const schema::Schema& schema, std::string_view ptx_type,
                                         std::string_view space, std::string_view sem, std::string_view scope,
                                         bool mmio);
Result<std::string> decoded_store_variant(const schema::Schema& schema, std::string_view ptx_type,
                                          std::string_view space, std::string_view sem, std::string_view scope,
                                          bool mmio, int64_t lanes, uint64_t sinks);
// The decoding of a per-lane generic address into a shared one, and the
// check that every active lane had one.
std::vector<std::string> shared_address_decode_lines(std::string_view source, std::string_view name);

// ---- Legacy memory calls (legacy_memory.cc, legacy_writers.cc) ---------------
// Calls of older lowering paths with plain arguments: type annotations,
// pointer byte offsets, generic-to-shared conversions, the TIR-level
// ldmatrix and the guarded 32-bit global load.
struct LegacyMemoryCall {
  std::string name;
  std::optional<std::string> target_dtype;
  std::optional<tvm::ir::Expr> address;
  std::optional<tvm::ir::Expr> destination;
  std::optional<tvm::ir::Expr> source_load;
  std::optional<tvm::ir::Expr> byte_offset;
  std::optional<tvm::ir::Expr> destination_offset;
  std::optional<tvm::ir::Expr> source_offset;
  std::optional<tvm::ir::Expr> predicate;
  uint64_t num = 0;
  bool trans = false;
};

schema::HandlerResult emit_legacy(Emitter& e, const decode::Decoded& call);
// A call of "vura.type_annotation" without arguments.
Result<bool> is_type_annotation(const tvm::ir::Expr& expr);
Done emit_raw_ldmatrix_legacy(Emitter& e, const LegacyMemoryCall& call, int64_t site);
Done emit_ldg32(Emitter& e, const LegacyMemoryCall& call, int64_t site);

// ---- Writer (raw_memory_writer.cc) ------------------------------------------
Done emit_ptx_raw_memory(Emitter& e, const decode::DecodedPtx& ptx, const RawMemoryParts& parts, int64_t site);
// The logical buffer an address takes "vura.address_of" of, if any.
Result<std::optional<std::string>> address_logical_buffer(Emitter& e, const tvm::ir::Expr& address);

}  // namespace frontend::emit::raw_memory

#endif  // TALVEX_FRONTEND_EMIT_MEMORY_RAW_MEMORY_H_
