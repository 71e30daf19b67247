// The handlers of the emitters built into the library: one line per bound
// handler, {HandlerId::x, &emit::module::function}.
#include <vector>

#include "frontend/handlers.h"

namespace frontend::schema {

std::span<const HandlerBinding> builtin_handler_bindings() {
  static const std::vector<HandlerBinding> bindings = {
  };
  return bindings;
}

}  // namespace frontend::schema
