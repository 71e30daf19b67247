/*
 * Builds each kind of Failure through a named factory, since the constructor is private, and turns
 * one back into a C++ exception in raise. That conversion visits the stored variant with
 * RaiseFailure, whose overloads do the throwing.
 */
#include "frontend/analyze/base/failure.h"

namespace frontend::analyze {

Failure Failure::unsupported(std::string message, std::vector<std::string> unsupported) {
  return Failure(Unsupported{std::move(message), std::move(unsupported)});
}

Failure Failure::unmodeled(std::string target, std::string message,
                           std::optional<nlohmann::json> span) {
  return Failure(Unmodeled{std::move(target), std::move(message), std::move(span)});
}

Failure Failure::not_covered(std::string message) { return Failure(NotCovered{std::move(message)}); }

Failure Failure::recorded() { return Failure(Recorded{}); }

Failure Failure::host(tvm_ffi::Error error) { return Failure(Host{std::move(error)}); }

Failure Failure::host(std::string kind, std::string message) {
  return host(tvm_ffi::Error(std::move(kind), std::move(message)));
}

namespace {

// Needs an overload for each alternative of Failure::Variant, or std::visit does not compile.
// Outside Host, only the message reaches the thrown error; the construct list, target and span are
// dropped.
struct RaiseFailure {
  [[noreturn]] void operator()(Failure::Host&& f) const { throw std::move(f.error); }
  [[noreturn]] void operator()(Failure::Unsupported&& f) const { fail(f.message); }
  [[noreturn]] void operator()(Failure::Unmodeled&& f) const { fail(f.message); }
  [[noreturn]] void operator()(Failure::NotCovered&& f) const { fail(f.message); }
  [[noreturn]] void operator()(Failure::Recorded&&) const {
    fail("recorded emission failure escaped collection");
  }
  [[noreturn]] static void fail(const std::string& message) {
    throw tvm_ffi::Error("RuntimeError", message);
  }
};

}  // namespace

void raise(Failure failure) {
  std::visit(RaiseFailure{}, std::move(failure).variant());
  // Each overload throws, so control cannot get here; the hint tells the compiler so in a
  // [[noreturn]] function.
  __builtin_unreachable();
}

Failure unmodeled(std::string target, std::string_view message) {
  return Failure::unmodeled(std::move(target), std::string(message));
}

}  // namespace frontend::analyze
