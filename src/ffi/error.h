// The library's one exception type: a TVM FFI error (kind, message,
// backtrace, cause) that converts both ways with TVM FFI error objects.
#ifndef TALVEX_FFI_ERROR_H_
#define TALVEX_FFI_ERROR_H_

#include <exception>
#include <string>

#include "ffi/any.h"
#include "ffi/object.h"

namespace tvm_ffi {

class Error : public std::exception {
 public:
  // `cause` is an error object or null.
  Error(std::string kind, std::string message, std::string backtrace = {}, ObjectRef cause = {});
  // The error of a TVM FFI error object (type "ffi.Error" or derived); the
  // object itself is kept, so raising this error again hands the host the
  // very same object (extra context included).
  static Error from_object(ObjectRef error_object);
  // Takes the error a failed C call left in this thread's error slot. An
  // empty slot gives a RuntimeError naming `what_failed`.
  static Error from_raised(std::string_view what_failed);

  const std::string& kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& backtrace() const noexcept { return backtrace_; }
  const ObjectRef& cause() const noexcept { return cause_; }
  // The object the error is about, when the code that raised it knows one
  // (a value that failed a conversion); it travels with this exception only,
  // never in the error object, and lets a traversal name that value.
  const ObjectRef& subject() const noexcept { return subject_; }
  Error&& about(ObjectRef subject) && noexcept {
    subject_ = std::move(subject);
    return std::move(*this);
  }
  const char* what() const noexcept override { return message_.c_str(); }

  // The error object: the original one, or a new one made on first use.
  ObjectRef to_object() const;
  // Stores the error in this thread's error slot; never throws.
  void set_raised() const noexcept;

 private:
  std::string kind_;
  std::string message_;
  std::string backtrace_;
  ObjectRef cause_;
  ObjectRef subject_;
  mutable ObjectRef object_;
};

// Error objects ("ffi.Error" and derived types).
template <>
struct TypeTraits<Error> {
  static std::string type_str() { return "ffi.Error"; }
  static bool check_any_strict(AnyView v);
  static Error copy_from_any_view_after_check(AnyView v);
  static std::optional<Error> try_cast_from_any_view(AnyView) noexcept { return std::nullopt; }
};

// For the catch (...) block at a C boundary: raises the exception in flight
// as a TVM FFI error (an Error unchanged, any other as "RuntimeError" with its
// what() text) and returns -1.
int raise_current_exception() noexcept;

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_ERROR_H_
