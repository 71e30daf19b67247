// Memory operations that are neither raw loads and stores nor bulk copies:
// classic cp.async copies into shared memory, stmatrix, access pointers
// ("vura.tvm_access_ptr") and read-only cached global loads
// ("vura.cuda.ldg"). Each handler checks the whole call into its parts
// record before the first generated line.
#ifndef TALVEX_FRONTEND_EMIT_CORE_MEMORY_OPS_H_
#define TALVEX_FRONTEND_EMIT_CORE_MEMORY_OPS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"
#include "frontend/schema.h"

namespace frontend::emit::memory_ops {

struct CpAsyncParts {
  tvm::ir::Expr destination;  // the shared pointer behind "dst_mem"
  tvm::ir::Expr source;       // a global address
  int64_t cp_size = 0;        // 4, 8 or 16 bytes
  std::optional<tvm::ir::Expr> src_size;
  std::optional<tvm::ir::Expr> ignore_src;
  std::optional<tvm::ir::Expr> cache_policy;  // lowered, never used
  std::optional<tvm::ir::Expr> predicate;
};

struct StmatrixParts {
  std::string shape;      // "m8n8" or "m16n8"
  std::string type_name;  // "b16" or "b8"
  std::string space;      // "", "shared" or "shared::cta"
  std::vector<tvm::ir::Expr> sources;
  tvm::ir::Expr address;
  int64_t num = 0;  // 1, 2 or 4 matrices
  bool trans = false;
};

// The raw load of a cached global load: the engine variant, the storage
// type of the loaded register, and the widening of a 16-bit float.
struct LdgVariant {
  std::string variant;
  std::string storage_type;
  std::optional<std::string> conversion;
};

// The site of a call: its own, else the op id of its node.
Result<int64_t> call_site(const Emitter& e, const decode::Decoded& call);

// ---- cp.async (cp_async.cc) ---------------------------------------------------
schema::HandlerResult emit_cp_async(Emitter& e, const decode::Decoded& call);
Result<CpAsyncParts> cp_async_parts(const Emitter& e, const decode::DecodedPtx& ptx);
Done emit_ptx_cp_async(Emitter& e, const CpAsyncParts& parts, int64_t site);

// ---- stmatrix (stmatrix.cc) -----------------------------------------------------
schema::HandlerResult emit_stmatrix(Emitter& e, const decode::Decoded& call);
Result<StmatrixParts> stmatrix_parts(const decode::DecodedPtx& ptx);
std::string stmatrix_variant(const StmatrixParts& parts);
Done emit_ptx_stmatrix(Emitter& e, const decode::DecodedPtx& ptx, const StmatrixParts& parts, int64_t site);

// ---- Access pointers and cached loads (access_loads.cc) -----------------------
schema::HandlerResult emit_access_ptr(Emitter& e, const decode::Decoded& call);
schema::HandlerResult emit_cuda_ldg(Emitter& e, const decode::Decoded& call);
bool is_cuda_ldg_dtype(const schema::Schema& schema, std::string_view dtype);
Result<LdgVariant> cuda_ldg_variant(const schema::Schema& schema, std::string_view dtype);

}  // namespace frontend::emit::memory_ops

#endif  // TALVEX_FRONTEND_EMIT_CORE_MEMORY_OPS_H_
