// Calls, outcomes and an analysis context for the tests of call decoding,
// IR queries and the manifest, built through the test host's globals.
#ifndef TALVEX_TESTS_FRONTEND_DECODE_VALUES_H_
#define TALVEX_TESTS_FRONTEND_DECODE_VALUES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/any.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/schema.h"

namespace frontend_test {

using tvm_ffi::Any;

// "Variant: message" of a failure ("Host Kind: message" for a host error),
// "ok" for a value.
std::string FailureText(const frontend::analyze::Failure& failure);
template <class T>
std::string FailureText(const frontend::analyze::Result<T>& result) {
  return result.ok() ? "ok" : FailureText(result.failure());
}
inline std::string FailureText(const std::optional<frontend::analyze::Failure>& check) {
  return check ? FailureText(*check) : "ok";
}

tvm_ffi::ObjectRef Obj(const Any& value);
// An "ir.Call" of the host operator `op_name` returning `dtype`.
Any OpCall(std::string_view op_name, std::vector<Any> args, std::string_view dtype = "void");
Any TensorMapVar(std::string_view name);
Any PointerVar(std::string_view name, std::string_view dtype = "uint8");

// A context over the schema without target PTX names (the schema lives as
// long as the fixture).
class ContextFixture {
 protected:
  ContextFixture();
  frontend::schema::Schema schema_;
  frontend::analyze::Ctx ctx_;
};

// Records the calls of the host's PTX decoder for a scope.
class DecoderCalls {
 public:
  DecoderCalls();
  ~DecoderCalls();
  int64_t count() const;
};

// Makes the host's decoder answer calls of `callee` with `text` for a scope.
class PayloadOverride {
 public:
  PayloadOverride(std::string callee, std::string_view text);
  ~PayloadOverride();

 private:
  std::string callee_;
};

}  // namespace frontend_test

#endif  // TALVEX_TESTS_FRONTEND_DECODE_VALUES_H_
