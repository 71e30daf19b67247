/*
 * Calls exports and host globals by name and turns what comes back into a value, an error text or
 * a field. Ok and Failure read the same Outcome, where rc 0 is success. Printing, target building
 * and RunPass go straight to the host's own globals.
 */
#include "pass_exports.h"

#include <gtest/gtest.h>

#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace e2e {

using ffi_host::Any;

Any Ok(const std::string& name, const std::vector<Any>& args) {
  Outcome out = FrontendWithTestHost().Call(name, args);
  // EXPECT_EQ does not stop the test, so out.result is returned even after a failed call.
  EXPECT_EQ(out.rc, 0) << name << ": " << (out.rc == 0 ? "" : out.kind() + ": " + out.message());
  return out.result;
}

std::string Failure(const std::string& name, const std::vector<Any>& args) {
  Outcome out = FrontendWithTestHost().Call(name, args);
  return out.rc == 0 ? "" : out.kind() + ": " + out.message();
}

std::string Repr(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {value}).as_str());
}
Any At(const Any& node, std::string_view field) { return testhost::build::Field(node, field); }
Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }
bool Same(const Any& a, const Any& b) { return a.as_obj() == b.as_obj(); }

Any WithTarget(Any func, std::string_view description) {
  Any target = ffi_host::CallGlobal("target.Target", {Any::Str(description)});
  // The new dictionary holds just target; nothing is merged from the attributes func had before.
  testhost::build::SetField(
      func, "attrs",
      testhost::build::Node("ir.DictAttrs",
                            {{"dict", testhost::build::Map({{Any::Str("target"), target}})}}));
  return func;
}

Any RunPass(const Any& pass, const Any& value) {
  return ffi_host::CallGlobal("testhost.RunPass", {pass, value, Any(), Any::Bool(false)});
}

}  // namespace e2e
