#include "service_host.h"

#include "ffi/string.h"

namespace services_test {
Any I32(int64_t value) { return tvm_test::IntImm("int32", value); }

Any FloorDiv(const Any& x, int64_t d) { return Make<tvm::prim::FloorDiv>(x, I32(d)); }

Recording::Recording(const std::vector<std::string>& names) {
  std::vector<Any> items(names.begin(), names.end());
  tvm_test::CallGlobal("testhost.StartRecording", {Any(tvm_ffi::Array::from(std::move(items)))});
}

Recording::~Recording() { tvm_test::CallGlobal("testhost.StopRecording"); }

std::vector<Call> Recording::calls() const {
  auto recorded = tvm_test::CallGlobal("testhost.RecordedCalls").as<tvm_ffi::Array>();
  std::vector<Call> out;
  for (tvm_ffi::AnyView entry : recorded) {
    auto pair = entry.as<tvm_ffi::Array>();
    out.push_back({pair[0].as<tvm_ffi::String>().str(), pair[1].as<tvm_ffi::Array>()});
  }
  return out;
}

std::string Repr(tvm_ffi::AnyView value) {
  return tvm_test::CallGlobal("ffi.ReprPrint", {Any(value)}).as<tvm_ffi::String>().str();
}

std::string Repr(const Any& value) { return Repr(value.view()); }

}  // namespace services_test
