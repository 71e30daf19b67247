/*
 * Builds IR nodes, readable failure texts and scoped host settings for the tests by calling the
 * test host's global functions. The node builders return plain Any values, and Obj turns one into
 * the ObjectRef that the analysis calls take. The recorder and the payload override keep their
 * effect in the host rather than in the object: the constructor sets it and the destructor ends
 * it, so they must stay alive around the code under test.
 */
#include "decode_values.h"

#include "ffi/array.h"
#include "ffi/error.h"
#include "host_values.h"
#include "schema_values.h"

namespace frontend_test {

using frontend::analyze::Failure;

// Tries the variants in turn; a failure that matches none of the four reads "Recorded" and carries
// no message.
std::string FailureText(const Failure& f) {
  if (auto* u = f.get_if<Failure::Unsupported>()) return "Unsupported: " + u->message;
  if (auto* m = f.get_if<Failure::Unmodeled>()) return "Unmodeled " + m->target + ": " + m->message;
  if (auto* n = f.get_if<Failure::NotCovered>()) return "NotCovered: " + n->message;
  if (auto* h = f.get_if<Failure::Host>()) return "Host " + h->error.kind() + ": " + h->error.message();
  return "Recorded";
}

tvm_ffi::ObjectRef Obj(const Any& value) { return value.as<tvm_ffi::ObjectRef>(); }

Any OpCall(std::string_view op_name, std::vector<Any> args, std::string_view dtype) {
  return tvm_test::Node("ir.Call",
                        {{"ty", tvm_test::PrimType(dtype)},
                         {"op", tvm_test::CallGlobal("ir.GetOp", {Any(op_name)})},
                         {"args", Any(tvm_ffi::Array::from(std::move(args)))},
                         {"type_list", tvm_test::Array({})}});
}

Any TensorMapVar(std::string_view name) {
  Any pointer = tvm_test::Node("ir.PointerType", {{"element_type", tvm_test::Node("vura.TensorMapType", {})},
                                                  {"storage_scope", Any("global")}});
  return tvm_test::Node("ir.Var", {{"ty", pointer}, {"name", Any(name)}});
}

Any PointerVar(std::string_view name, std::string_view dtype) {
  return tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType(dtype, "shared")}, {"name", Any(name)}});
}

namespace {
frontend::analyze::Ctx NewCtx(const frontend::schema::Schema& schema) {
  return frontend::analyze::value_or_raise(frontend::analyze::Ctx::new_(schema));
}
}  // namespace

// The header declares schema_ before ctx_, so it is parsed first and NewCtx reads a finished
// schema. Swapping the two members would break that.
ContextFixture::ContextFixture() : schema_(ParseSchema()), ctx_(NewCtx(schema_)) {}

DecoderCalls::DecoderCalls() {
  tvm_test::CallGlobal("testhost.StartRecording",
                       {tvm_test::Array({Any("talvex.frontend.decode_ptx_call")})});
}

DecoderCalls::~DecoderCalls() { tvm_test::CallGlobal("testhost.StopRecording"); }

int64_t DecoderCalls::count() const {
  return tvm_test::CallGlobal("testhost.RecordedCalls").as<tvm_ffi::Array>().size();
}

PayloadOverride::PayloadOverride(std::string callee, std::string_view text) : callee_(std::move(callee)) {
  tvm_test::CallGlobal("testhost.SetPtxPayload", {Any(callee_), Any(text)});
}

PayloadOverride::~PayloadOverride() {
  // An empty Any takes the place of the text here. No earlier text is kept, so nested overrides of
  // one callee do not restore the outer one.
  tvm_test::CallGlobal("testhost.SetPtxPayload", {Any(callee_), Any()});
}

}  // namespace frontend_test
