#include "frontend/handlers.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <string>

#include "frontend/registry.h"

namespace frontend::schema {
namespace {

constexpr std::string_view kHandlerPaths[] = {
#define TALVEX_FRONTEND_HANDLER_PATH(id, path) path,
    TALVEX_FRONTEND_HANDLER_TABLE(TALVEX_FRONTEND_HANDLER_PATH)
#undef TALVEX_FRONTEND_HANDLER_PATH
};
constexpr size_t kHandlerCount = std::size(kHandlerPaths);

// Held as integers: an atomic of the handler pointer type would need the
// handler's result type, which the emitters define.
std::atomic<uintptr_t> g_handlers[kHandlerCount];

void store_binding(HandlerId id, Handler handler) noexcept {
  g_handlers[static_cast<size_t>(id)].store(reinterpret_cast<uintptr_t>(handler),
                                            std::memory_order_release);
}

// Stores the built-in bindings directly: going through bind_handler would
// enter this once-guard again from inside it, which never returns.
void apply_builtin_bindings() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Qualified: argument-dependent lookup would need the handler result type.
    for (const HandlerBinding& b : builtin_handler_bindings()) {
      schema::store_binding(b.id, b.handler);
    }
  });
}

}  // namespace

std::string_view handler_path(HandlerId id) noexcept {
  return kHandlerPaths[static_cast<size_t>(id)];
}

void bind_handler(HandlerId id, Handler handler) noexcept {
  apply_builtin_bindings();  // so that an explicit binding is never overwritten by them
  schema::store_binding(id, handler);
}

Handler bound_handler(HandlerId id) noexcept {
  apply_builtin_bindings();
  return reinterpret_cast<Handler>(
      g_handlers[static_cast<size_t>(id)].load(std::memory_order_acquire));
}

analyze::Result<HandlerRef> handler_for(const OpRow& row) {
  if (Handler h = bound_handler(row.handler)) return HandlerRef{h};
  return analyze::Failure::unsupported(std::string(row.ir_name) + " is unsupported: its lowering " +
                                       std::string(handler_path(row.handler)) +
                                       " is not available");
}

}  // namespace frontend::schema
