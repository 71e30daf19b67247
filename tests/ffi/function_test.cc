// Function objects both ways: C++ callables called by the host through the
// C ABI, host functions called from C++, errors crossing each way with kind,
// message and cause, and the process-wide cells of global functions.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/string.h"
#include "test_objects.h"

namespace function_test {
namespace {

using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::Function;

// Calls `f` as the host does: raw cells, safe-call entry, error slot.
int HostCall(const Function& f, std::vector<TVMFFIAny> args, TVMFFIAny* result) {
  *result = TVMFFIAny{};
  return TVMFFIFunctionCall(f.get(), args.data(), static_cast<int32_t>(args.size()), result);
}

TEST(FunctionFromCallable, HostCallsItThroughTheCAbi) {
  Function add = Function::from_callable([](std::span<const AnyView> args) {
    return Any(args[0].as<int64_t>() + args[1].as<int64_t>());
  });
  TVMFFIFunctionCell cell = *reinterpret_cast<TVMFFIFunctionCell*>(
      reinterpret_cast<char*>(add.get()) + 24);
  EXPECT_EQ(cell.cpp_call, nullptr);
  TVMFFIAny result;
  ASSERT_EQ(HostCall(add, {Any(2).raw(), Any(40).raw()}, &result), 0);
  EXPECT_EQ(Any::adopt(result).as<int64_t>(), 42);
  EXPECT_EQ(add(int64_t{1}, true).as<int64_t>(), 2);
}

TEST(FunctionFromCallable, ResultIsOwnedByTheCaller) {
  tvm_ffi::ObjectRef thing = ffi_test::MakeThing();
  Function make = Function::from_callable(
      [thing](std::span<const AnyView>) { return Any(tvm_ffi::Array{thing}); });
  TVMFFIAny result;
  ASSERT_EQ(HostCall(make, {}, &result), 0);
  ASSERT_EQ(result.type_index, kTVMFFIArray);
  EXPECT_EQ(tvm_ffi::strong_count(result.v_obj), 1u);
  EXPECT_EQ(thing.use_count(), 3u);  // ours, the closure's, the array's
  Any::adopt(result);
  EXPECT_EQ(thing.use_count(), 2u);
}

// What the host finds in its error slot for each kind of C++ exception.
TEST(FunctionFromCallable, ExceptionsArriveAsRaisedErrors) {
  tvm_ffi::ObjectRef cause = ffi_test::MakeErrorObject("KeyError", "inner");
  struct Case {
    std::function<void()> body;
    const char* kind;
    const char* message;
    TVMFFIObject* cause;
  };
  const Case cases[] = {
      {[&] { throw tvm_ffi::Error("ValueError", "bad value", "", cause); }, "ValueError",
       "bad value", cause.get()},
      {[] { throw std::runtime_error("boom"); }, "RuntimeError", "boom", nullptr},
      {[] { throw 42; }, "RuntimeError", "unknown C++ exception", nullptr},
  };
  for (const Case& c : cases) {
    Function f = Function::from_callable([&c](std::span<const AnyView>) {
      c.body();
      return Any();
    });
    TVMFFIAny result;
    ASSERT_EQ(HostCall(f, {}, &result), -1);
    EXPECT_EQ(result.type_index, kTVMFFINone);
    tvm_ffi::ObjectRef raised = ffi_test::TakeRaised();
    ASSERT_TRUE(raised.defined());
    const TVMFFIErrorCell& cell = ffi_test::ErrorCellOf(raised.get());
    EXPECT_EQ(ffi_test::View(cell.kind), c.kind);
    EXPECT_EQ(ffi_test::View(cell.message), c.message);
    EXPECT_EQ(cell.cause_chain, c.cause);
  }
}

TEST(FunctionFromCallable, ConversionFailuresInsideArePlainErrors) {
  Function f = Function::from_callable(
      [](std::span<const AnyView> args) { return Any(args[0].as<int64_t>()); });
  try {
    f(tvm_ffi::String("x"));
    FAIL();
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind(), "TypeError");
    EXPECT_EQ(e.message(), "Cannot convert from type `ffi.String` to `int`");
  }
}

// A host function written against the C ABI: raises the error object it was
// given as its only argument, or echoes an rvalue reference's object.
int RaiseArgument(void*, const TVMFFIAny* args, int32_t, TVMFFIAny*) {
  TVMFFIErrorSetRaised(args[0].v_obj);
  return -1;
}

Function HostFunction(TVMFFISafeCallType call) {
  TVMFFIObjectHandle out = nullptr;
  TVMFFIFunctionCreate(nullptr, call, nullptr, &out);
  return Function(tvm_ffi::ObjectRef::adopt(static_cast<TVMFFIObject*>(out)));
}

TEST(HostFunction, RaisedErrorsKeepKindMessageBacktraceAndCause) {
  tvm_ffi::ObjectRef cause = ffi_test::MakeErrorObject("IndexError", "root cause");
  tvm_ffi::ObjectRef extra = ffi_test::MakeThing();
  tvm_ffi::ObjectRef error =
      ffi_test::MakeErrorObject("TypeError", "host said no", cause.get(), extra.get());
  Function raise = HostFunction(&RaiseArgument);
  try {
    raise(error);
    FAIL();
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind(), "TypeError");
    EXPECT_EQ(e.message(), "host said no");
    EXPECT_EQ(e.backtrace(), "  File \"host.py\", line 1, in main\n");
    EXPECT_TRUE(e.cause().same_as(cause));
    EXPECT_TRUE(e.to_object().same_as(error));
  }
}

// Host -> library -> host -> library: the host's error passes through the
// library's callable untouched and reaches the outer host as the same object.
TEST(HostFunction, ErrorsCrossBackUnchanged) {
  tvm_ffi::ObjectRef error = ffi_test::MakeErrorObject("KeyError", "missing");
  Function raise = HostFunction(&RaiseArgument);
  Function outer = Function::from_callable([&](std::span<const AnyView> args) {
    return raise(args[0]);
  });
  TVMFFIAny result;
  ASSERT_EQ(HostCall(outer, {Any(error).raw()}, &result), -1);
  EXPECT_TRUE(ffi_test::TakeRaised().same_as(error));
}

TEST(HostFunction, ErrorConvertsBothWays) {
  tvm_ffi::Error made("ValueError", "made here", "  frame\n",
                      ffi_test::MakeErrorObject("KeyError", "why"));
  tvm_ffi::ObjectRef obj = made.to_object();
  const TVMFFIErrorCell& cell = ffi_test::ErrorCellOf(obj.get());
  EXPECT_EQ(ffi_test::View(cell.kind), "ValueError");
  EXPECT_EQ(ffi_test::View(cell.message), "made here");
  EXPECT_EQ(ffi_test::View(cell.backtrace), "  frame\n");
  EXPECT_EQ(cell.cause_chain, made.cause().get());
  tvm_ffi::Error back = Any(obj).as<tvm_ffi::Error>();
  EXPECT_EQ(back.kind(), "ValueError");
  EXPECT_EQ(back.message(), "made here");
  EXPECT_TRUE(back.to_object().same_as(obj));
}

TEST(GlobalFunctions, LookupByName) {
  EXPECT_EQ(Function::get_global("testing.ffi.NoSuchFunction"), std::nullopt);
  try {
    Function::get_global_required("testing.ffi.NoSuchFunction");
    FAIL();
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_EQ(e.message(), "global function `testing.ffi.NoSuchFunction` is not registered");
  }
  EXPECT_TRUE(Function::get_global("ffi.FunctionRemoveGlobal").has_value());
}

// The cell is filled at the first successful use and kept; a failed lookup
// is not remembered.
TEST(GlobalFunctions, CellIsFilledOnceAndFailuresAreRetried) {
  static tvm_ffi::GlobalFunction cell("testing.ffi.Late");
  EXPECT_THROW(cell(int64_t{1}), tvm_ffi::Error);

  Function twice = Function::from_callable(
      [](std::span<const AnyView> args) { return Any(args[0].as<int64_t>() * 2); });
  const char* name = "testing.ffi.Late";
  TVMFFIByteArray bytes{name, std::strlen(name)};
  ASSERT_EQ(TVMFFIFunctionSetGlobal(&bytes, twice.get(), 0), 0);
  EXPECT_EQ(cell(int64_t{21}).as<int64_t>(), 42);

  tvm_ffi::GlobalFunction remove("ffi.FunctionRemoveGlobal");
  EXPECT_TRUE(remove(tvm_ffi::String(name)).as<bool>());
  EXPECT_EQ(Function::get_global(name), std::nullopt);
  EXPECT_EQ(cell(int64_t{5}).as<int64_t>(), 10);
  EXPECT_TRUE(cell.get().same_as(twice));
}

}  // namespace
}  // namespace function_test
