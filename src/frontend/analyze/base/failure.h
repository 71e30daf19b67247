// `Failure`, the one error result of front-end analysis and emission, and
// `Result<T>`, a value or a Failure. Failures are ordinary values: only the
// Host variant carries a TVM FFI error, which is raised to the host unchanged.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_FAILURE_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_FAILURE_H_

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi/error.h"

namespace frontend::analyze {

class Failure {
 public:
  // The input uses something the engine does not support; `unsupported`
  // lists the individual construct messages (empty for a single message).
  struct Unsupported {
    std::string message;
    std::vector<std::string> unsupported;
  };
  // A construct the front end recognises but the engine does not model.
  struct Unmodeled {
    std::string target;
    std::string message;
    std::optional<nlohmann::json> span;  // the span JSON form, when known
  };
  // A case the front end does not cover.
  struct NotCovered {
    std::string message;
  };
  // Already recorded by the emitter's diagnostic collection; only unwinds.
  struct Recorded {};
  // A host or conversion error, passed on with kind, message and backtrace.
  struct Host {
    tvm_ffi::Error error;
  };
  using Variant = std::variant<Unsupported, Unmodeled, NotCovered, Recorded, Host>;

  static Failure unsupported(std::string message, std::vector<std::string> unsupported = {});
  static Failure unmodeled(std::string target, std::string message,
                           std::optional<nlohmann::json> span = std::nullopt);
  static Failure not_covered(std::string message);
  static Failure recorded();
  static Failure host(tvm_ffi::Error error);
  static Failure host(std::string kind, std::string message);

  const Variant& variant() const& noexcept { return v_; }
  Variant&& variant() && noexcept { return std::move(v_); }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  template <class V>
  V* get_if() noexcept {
    return std::get_if<V>(&v_);
  }
  bool is_host() const noexcept { return std::holds_alternative<Host>(v_); }

 private:
  explicit Failure(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The operation `unmodeled` of the vocabulary: no span.
Failure unmodeled(std::string target, std::string_view message);

// A value or a Failure.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Failure>);

 public:
  // A value is copied or moved once, into place: results carry every
  // lowered value, text and table of the front end.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // The value; std::bad_variant_access on a failure.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  Failure& failure() & { return std::get<1>(v_); }
  const Failure& failure() const& { return std::get<1>(v_); }
  Failure&& failure() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Failure> v_;
};

// Throws a failure where only a raised error can go: a Host failure as its
// error, unchanged; any other as a RuntimeError carrying its message.
[[noreturn]] void raise(Failure failure);

// The value of `result`, or its failure raised.
template <class T>
T value_or_raise(Result<T> result) {
  if (!result.ok()) raise(std::move(result).failure());
  return std::move(result).value();
}

// Runs `body`; a TVM FFI error it throws becomes a Host failure.
template <class F>
auto catch_host(F&& body) -> Result<std::invoke_result_t<F>> {
  try {
    return std::forward<F>(body)();
  } catch (tvm_ffi::Error& e) {
    return Failure::host(std::move(e));
  }
}

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_FAILURE_H_
