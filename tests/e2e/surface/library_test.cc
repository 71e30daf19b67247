// The built library loaded with dlopen and called as a TVM host does; the
// adapter's behaviour at the boundary is probed through a test-only library
// built from the same adapter.
#include <gtest/gtest.h>

#include <regex>

#include "host_loader.h"

namespace library_test {
namespace {

using ffi_host::Any;

// Loaded on the first call and kept in a function-local static, so the tests that use it share one
// handle, and a test run alone still loads it.
const e2e::LoadedLibrary& Frontend() {
  static const e2e::LoadedLibrary library(TALVEX_FRONTEND_LIBRARY);
  return library;
}

const e2e::LoadedLibrary& Probe() {
  static const e2e::LoadedLibrary library(TALVEX_ADAPTER_PROBE_LIBRARY);
  return library;
}

// The returned Any holds the sole reference to the new array; the reference-count test starts from
// that count of 1.
Any Array(std::initializer_list<Any> items) { return Any::Object(ffi_host::MakeArray(items)); }

Any Map(std::vector<std::pair<Any, Any>> entries) {
  return Any::Object(ffi_host::MakeMap(entries));
}

TEST(FrontendIdentity, VersionAndFortyHexDigits) {
  e2e::Outcome out = Frontend().Call("talvex_frontend_identity", {});
  ASSERT_EQ(out.rc, 0);
  ASSERT_TRUE(out.result.is_string());
  std::string identity(out.result.as_str());
  // "0.2.4:" is 6 characters and the digits are 40, hence 46. A version of another length changes
  // this number as well as the pattern below.
  EXPECT_EQ(identity.size(), 46u);
  EXPECT_TRUE(std::regex_match(identity, std::regex("0\\.2\\.4:[0-9a-f]{40}"))) << identity;
}

TEST(FrontendIdentity, WrongArgumentCountIsAValueError) {
  e2e::Outcome out = Frontend().Call("talvex_frontend_identity", {Any::Int(1)});
  ASSERT_EQ(out.rc, -1);
  EXPECT_TRUE(out.result.is_none());
  EXPECT_EQ(out.kind(), "ValueError");
  EXPECT_EQ(out.message(), "Expected 0 arguments, got 1");
}

TEST(FrontendLibrary, ExportsOnlyTvmFfiEntries) {
  std::vector<std::string> names = e2e::DefinedDynamicSymbols(TALVEX_FRONTEND_LIBRARY);
  // With an empty list the loop below would check nothing and pass.
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    EXPECT_TRUE(name.starts_with("__tvm_ffi_")) << name;
  }
  // The prefix check alone would pass without this entry. The symbol is "__tvm_ffi_" followed by
  // the name given to Call.
  EXPECT_NE(std::find(names.begin(), names.end(), "__tvm_ffi_talvex_frontend_identity"),
            names.end());
}

TEST(ExportAdapter, CppExceptionArrivesAsRuntimeError) {
  e2e::Outcome out = Probe().Call("probe_throw_std", {});
  ASSERT_EQ(out.rc, -1);
  EXPECT_EQ(out.kind(), "RuntimeError");
  EXPECT_EQ(out.message(), "boom from C++");
}

TEST(ExportAdapter, TvmFfiErrorIsRaisedUnchanged) {
  ffi_host::Error cause("IndexError", "inner");
  // The numbers are byte lengths without the terminating null: "  frame\n" is 2 + 5 + 1 = 8. The
  // kind and message differ from those of the cause, so a mix-up of the two errors would show.
  TVMFFIByteArray kind{"KeyError", 8}, message{"outer", 5}, backtrace{"  frame\n", 8};
  TVMFFIObjectHandle made = nullptr;
  ASSERT_EQ(TVMFFIErrorCreateWithCauseAndExtraContext(&kind, &message, &backtrace, cause.object(),
                                                      nullptr, &made),
            0);
  // Adopt takes over the reference the create call handed out in `made`, so it is released once,
  // with `error`.
  ffi_host::ObjPtr error = ffi_host::ObjPtr::Adopt(static_cast<TVMFFIObject*>(made));

  e2e::Outcome out = Probe().Call("probe_raise_error", {Any::Object(error)});
  ASSERT_EQ(out.rc, -1);
  // Compares addresses: a new error with equal kind and text would fail here.
  EXPECT_EQ(out.error.get(), error.get());
  // The error cell follows the 24-byte TVMFFIObject header, so its fields are read at that offset.
  const auto* cell = reinterpret_cast<const TVMFFIErrorCell*>(
      reinterpret_cast<char*>(out.error.get()) + 24);
  EXPECT_EQ(std::string_view(cell->backtrace.data, cell->backtrace.size), "  frame\n");
  EXPECT_EQ(cell->cause_chain, cause.object());
}

TEST(ExportAdapter, ArgumentChecks) {
  struct Case {
    const char* name;
    std::vector<Any> args;
    const char* kind;  // nullptr: succeeds with `value`
    std::string message;
    int64_t value = 0;
  };
  // In each conversion failure just one argument is wrong, so the index in the message is
  // unambiguous. A bool passes as an int (true + 2 = 3) and the int 1 as a bool, but a float is
  // refused as an int. A bad element or key is reported against the whole container, at the
  // container's index.
  const std::vector<Case> cases = {
      {"probe_add", {Any::Int(40), Any::Int(2)}, nullptr, "", 42},
      {"probe_add", {Any::Bool(true), Any::Int(2)}, nullptr, "", 3},
      {"probe_add", {Any::Int(1)}, "ValueError", "Expected 2 arguments, got 1"},
      {"probe_add", {Any::Str("x"), Any::Int(2)}, "TypeError",
       "Argument #0: Cannot convert from type `ffi.String` to `int`"},
      {"probe_add", {Any::Int(1), Any::Float(2.5)}, "TypeError",
       "Argument #1: Cannot convert from type `float` to `int`"},
      {"probe_count_names",
       {Array({Any::Str("a"), Any::Str("a longer name")}), Map({{Any::Str("k"), Any::Int(1)}}),
        Any::Int(1)},
       nullptr, "", 6},
      {"probe_count_names", {Array({Any::Int(1)}), Map({}), Any::Bool(false)}, "TypeError",
       "Argument #0: Cannot convert from type `ffi.Array` to `Array<ffi.String>`"},
      {"probe_count_names", {Array({}), Map({{Any::Int(1), Any::Int(1)}}), Any::Bool(false)},
       "TypeError", "Argument #1: Cannot convert from type `ffi.Map` to `Map<ffi.String, Any>`"},
      {"probe_count_names", {Array({}), Map({}), Any::Str("yes")}, "TypeError",
       "Argument #2: Cannot convert from type `ffi.String` to `bool`"},
      {"probe_count_names", {Any(), Map({}), Any::Bool(true)}, "TypeError",
       "Argument #0: Cannot convert from type `None` to `Array<ffi.String>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.message);
    e2e::Outcome out = Probe().Call(c.name, c.args);
    if (c.kind == nullptr) {
      // A wrong return code ends the whole test, leaving later rows unrun; a wrong value or text
      // lets the loop go on.
      ASSERT_EQ(out.rc, 0);
      EXPECT_EQ(out.result.as_int(), c.value);
    } else {
      ASSERT_EQ(out.rc, -1);
      EXPECT_TRUE(out.result.is_none());
      EXPECT_EQ(out.kind(), c.kind);
      EXPECT_EQ(out.message(), c.message);
    }
  }
}

// Borrowed argument kinds come back as owned values; references balance.
TEST(ExportAdapter, ResultsAreOwnedAndReferencesBalance) {
  // Zeroed first, so that the fields not set below hold no stray bytes. The cell only points at
  // the characters.
  TVMFFIAny raw{};
  raw.type_index = kTVMFFIRawStr;
  raw.v_c_str = "a borrowed C string";
  e2e::Outcome text = Probe().CallCells("probe_echo", {raw});
  ASSERT_EQ(text.rc, 0);
  // The result must be a string object, no longer a raw pointer. At 19 bytes the text is too long
  // for the inline small-string form, which has a type index of its own.
  EXPECT_EQ(text.result.type_index(), kTVMFFIStr);
  EXPECT_EQ(text.result.as_str(), "a borrowed C string");

  Any array = Array({Any::Int(1)});
  // The low 32 bits hold the strong count and the high 32 the weak one, so the mask drops the weak
  // count. The count is read afresh at each call.
  auto strong = [&] { return array.as_obj()->combined_ref_count & 0xffffffffu; };
  ASSERT_EQ(strong(), 1u);
  {
    // The inner scope destroys `echoed`, and with it the second reference, before the last count
    // is taken.
    e2e::Outcome echoed = Probe().Call("probe_echo", {array});
    ASSERT_EQ(echoed.rc, 0);
    EXPECT_EQ(echoed.result.as_obj(), array.as_obj());
    // One reference is held by `array` and one by the result; a third would mean that the call
    // kept its argument.
    EXPECT_EQ(strong(), 2u);
  }
  EXPECT_EQ(strong(), 1u);
}

TEST(ExportAdapter, HostErrorsThroughCallbacksComeBackUnchanged) {
  ffi_host::Error failure("AttributeError", "host callback failed");
  TVMFFIObject* failure_object = failure.object();  // shared by the copies thrown
  // The lambda captures `failure` by reference, so `failure` has to outlive the call below. The
  // throw leaves the host callback, passes through the probe as an FFI error and returns in
  // `out.error`.
  ffi_host::ObjPtr fail = ffi_host::MakeFunction([&](ffi_host::Args) -> Any { throw failure; });
  e2e::Outcome out = Probe().Call("probe_call_back", {Any::Object(fail), Any::Int(1)});
  ASSERT_EQ(out.rc, -1);
  EXPECT_EQ(out.error.get(), failure_object);

  // The success path of the same round trip: the argument arrives as a view, is turned into an
  // Any, and 21 * 2 = 42 comes back through the probe.
  ffi_host::ObjPtr twice = ffi_host::MakeFunction(
      [](ffi_host::Args args) { return Any::Int(Any::FromView(args[0]).as_int() * 2); });
  e2e::Outcome ok = Probe().Call("probe_call_back", {Any::Object(twice), Any::Int(21)});
  ASSERT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.result.as_int(), 42);
}

}  // namespace
}  // namespace library_test
