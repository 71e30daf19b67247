#include "service_host.h"

#include "ffi/string.h"

namespace services_test {
namespace {

bool IsBooleanKind(std::string_view key) {
  static const std::string_view kKeys[] = {"prim.EQ", "prim.NE", "prim.LT",  "prim.LE",
                                           "prim.GT", "prim.GE", "prim.And", "prim.Or"};
  for (std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

Any Binary(std::string_view key, Any lhs, Any rhs) {
  Any ty = tvm_test::Field(lhs, "ty");
  if (IsBooleanKind(key)) {
    auto dtype = tvm_test::Field(ty, "dtype").as<tvm_ffi::DataType>();
    ty = tvm_test::Node("ir.PrimType",
                        {{"dtype", Any(tvm_ffi::DataType(kDLBool, 8, dtype.lanes()))}});
  }
  return tvm_test::Node(key, {{"ty", ty}, {"lhs", std::move(lhs)}, {"rhs", std::move(rhs)}});
}

Any I32(int64_t value) { return tvm_test::IntImm("int32", value); }

Any FloorDiv(const Any& x, int64_t d) { return Binary("prim.FloorDiv", x, I32(d)); }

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
