// Asynchronous copy groups and the asynchronous single-value stores and
// reductions: cp.async and bulk commit and wait groups, st.async and
// red.async into cluster shared memory (completing on an mbarrier), and the
// global release stores and reductions. Only the waits suspend the warp.
#ifndef TALVEX_FRONTEND_EMIT_MEMORY_ASYNC_COPY_H_
#define TALVEX_FRONTEND_EMIT_MEMORY_ASYNC_COPY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::async_copy {

struct AsyncGroupParts {
  std::optional<int64_t> pending;  // present for a wait
  std::string operation;
  std::optional<std::string> variant;  // present for a wait
};

struct StAsyncParts {
  std::vector<tvm::ir::Expr> values;  // 1, 2 or 4 lanes
  tvm::ir::Expr address, mbarrier;
  int64_t element_bits;  // 32, 64 or 128
};

struct AsyncReleaseParts {
  std::string variant;
  std::string operation;  // "async_copy::st_async" or "async_copy::red_async"
  int64_t bits;           // 8, 16, 32 or 64
};

struct RedAsyncParts {
  std::string variant;
  tvm::ir::Expr value;
};

schema::HandlerResult emit_group(Emitter& e, const decode::Decoded& call);
schema::HandlerResult emit_store(Emitter& e, const decode::Decoded& call);
schema::HandlerResult emit_release(Emitter& e, const decode::Decoded& call);
schema::HandlerResult emit_reduce(Emitter& e, const decode::Decoded& call);

// The pending-group count of a wait: a static integer of at least 0.
Result<int64_t> static_group(const analyze::Ctx& ctx, const tvm::ir::Expr& pending, std::string_view op);

}  // namespace frontend::emit::async_copy

#endif  // TALVEX_FRONTEND_EMIT_MEMORY_ASYNC_COPY_H_
