// The built-in handler bindings as they will be once emitters bind their
// functions: this executable supplies its own one-row table in place of the
// library's (still empty) one, so the first lookup has a binding to apply.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "frontend/handlers.h"
#include "frontend/registry.h"

namespace frontend::schema {
namespace {

void Builtin() {}
void Explicit() {}
const Handler kBuiltin = reinterpret_cast<Handler>(&Builtin);
const Handler kExplicit = reinterpret_cast<Handler>(&Explicit);

}  // namespace

std::span<const HandlerBinding> builtin_handler_bindings() {
  static const std::vector<HandlerBinding> bindings = {{HandlerId::ptx_lop3_emit, kBuiltin}};
  return bindings;
}

namespace {

// The lookup runs on a thread of its own, so that a first lookup that never
// returns fails the test instead of hanging it.
TEST(BuiltinHandlerBindings, FirstLookupAppliesThemAndExplicitBindingsWin) {
  // Held as HandlerRef: a promise of the bare pointer would look into the
  // handler's result type.
  auto first = std::make_shared<std::promise<HandlerRef>>();
  std::future<HandlerRef> looked_up = first->get_future();
  std::thread([first] { first->set_value({schema::bound_handler(HandlerId::ptx_lop3_emit)}); }).detach();
  ASSERT_EQ(looked_up.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the first lookup of a handler never returned";
  EXPECT_TRUE(looked_up.get().function == kBuiltin);

  const OpRow row{"vura.ptx.lop3", "register_bitwise", Support::modeled, "",
                  HandlerId::ptx_lop3_emit, false};
  schema::bind_handler(HandlerId::ptx_lop3_emit, kExplicit);
  auto bound = handler_for(row);
  ASSERT_TRUE(bound.ok());
  EXPECT_TRUE(bound.value().function == kExplicit);
}

}  // namespace
}  // namespace frontend::schema
