// Data-type strings of the stand-in runtime: parsing, printing and errors.
#include <gtest/gtest.h>

#include <string>

#include "tvm_ffi_rt/c_api.h"
#include "tvm_ffi_rt/host.h"

namespace dtype_test {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;

// The text goes in as pointer plus length, so it needs no terminating NUL. A failing return code
// is handed to Check; tests that expect a failure use ParseError instead.
DLDataType Parse(std::string_view s) {
  TVMFFIByteArray b{s.data(), s.size()};
  DLDataType t{};
  ffi_host::Check(TVMFFIDataTypeFromString(&b, &t));
  return t;
}

// Adopt takes over the reference the C call left in out without adding one, so the returned Any is
// the sole owner of the text.
Any Print(DLDataType t) {
  TVMFFIAny out{};
  ffi_host::Check(TVMFFIDataTypeToString(&t, &out));
  return Any::Adopt(out);
}

// The error a failing C call left in the thread's slot.
Error Raised(int rc) {
  // EXPECT_EQ does not stop the test, so a call that wrongly succeeds still reaches the code
  // below. The empty slot then yields a "none" error, and the caller's comparison of the kind
  // fails instead of a null pointer being read.
  EXPECT_EQ(rc, -1);
  TVMFFIObjectHandle err = nullptr;
  TVMFFIErrorMoveFromRaised(&err);
  if (err == nullptr) return Error("none", "no error raised");
  return Error(static_cast<TVMFFIObject*>(err));
}

Error ParseError(std::string_view s) {
  TVMFFIByteArray b{s.data(), s.size()};
  DLDataType t{};
  return Raised(TVMFFIDataTypeFromString(&b, &t));
}

// Besides returning the error, this requires that a failed print leaves out as the zeroed None it
// started as, so there is no half-made result to release.
Error PrintError(DLDataType t) {
  TVMFFIAny out{};
  Error e = Raised(TVMFFIDataTypeToString(&t, &out));
  EXPECT_EQ(out.type_index, kTVMFFINone);
  return e;
}

// One parse with its expected fields and the text printed from them. The printed text has its own
// column because short names and default widths come back in full: "i32" and "int" both print as
// "int32".
struct RoundTrip {
  const char* input;
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
  const char* printed;
};

// Scalable lanes are stored as a negated count in the unsigned 16-bit field: "xvscalex4" is -4,
// held as 65536 - 4 = 65532, and 32768 is the largest count that fits. Not every row survives a
// second parse: "handle32" has 32 bits but prints as "handle", which parses to 64. A width of 0,
// as in "int0", gives the default of 32.
constexpr RoundTrip kRoundTrips[] = {
    {"int32", 0, 32, 1, "int32"},
    {"i32", 0, 32, 1, "int32"},
    {"int", 0, 32, 1, "int32"},
    {"int0", 0, 32, 1, "int32"},
    {"uint8", 1, 8, 1, "uint8"},
    {"u8", 1, 8, 1, "uint8"},
    {"bool", 6, 8, 1, "bool"},
    {"bool1", 6, 1, 1, "bool1"},
    {"boolx4", 6, 8, 4, "boolx4"},
    {"float", 2, 32, 1, "float32"},
    {"float32", 2, 32, 1, "float32"},
    {"float16x4", 2, 16, 4, "float16x4"},
    {"f16", 2, 16, 1, "float16"},
    {"float8", 2, 8, 1, "float8"},
    {"bfloat16", 4, 16, 1, "bfloat16"},
    {"bf16", 4, 16, 1, "bfloat16"},
    {"bfloat", 4, 16, 1, "bfloat16"},
    {"handle", 3, 64, 1, "handle"},
    {"handle32", 3, 32, 1, "handle"},
    {"void", 3, 0, 0, ""},
    {"", 3, 0, 0, ""},
    {"float8_e4m3fn", 10, 8, 1, "float8_e4m3fn"},
    {"fp8_e4m3fn", 10, 8, 1, "float8_e4m3fn"},
    {"f8_e5m2", 12, 8, 1, "float8_e5m2"},
    {"float8_e4m3fnx2", 10, 8, 2, "float8_e4m3fnx2"},
    {"float8_e4m3b11fnuz", 9, 8, 1, "float8_e4m3b11fnuz"},
    {"float8_e4m3fnuz", 11, 8, 1, "float8_e4m3fnuz"},
    {"float8_e4m3x4", 8, 8, 4, "float8_e4m3x4"},
    {"float8_e5m2fnuz", 13, 8, 1, "float8_e5m2fnuz"},
    {"float8_e8m0fnu", 14, 8, 1, "float8_e8m0fnu"},
    {"float8_e3m4", 7, 8, 1, "float8_e3m4"},
    {"float6_e2m3fn", 15, 6, 1, "float6_e2m3fn"},
    {"fp6_e3m2fn", 16, 6, 1, "float6_e3m2fn"},
    {"float4_e2m1fn_x2", 17, 4, 2, "float4_e2m1fnx2"},
    {"fp4_e2m1fn", 17, 4, 1, "float4_e2m1fn"},
    {"float32xvscalex4", 2, 32, 65532, "float32xvscalex4"},
    {"int8xvscalex32768", 0, 8, 32768, "int8xvscalex32768"},
    {"int8x16", 0, 8, 16, "int8x16"},
    {"uint1x65535", 1, 1, 65535, "uint1"},  // lanes print as signed 16-bit: -1
};

TEST(DataTypeStrings, ParseAndPrintBack) {
  for (const RoundTrip& row : kRoundTrips) {
    SCOPED_TRACE(row.input);
    DLDataType t = Parse(row.input);
    EXPECT_EQ(t.code, row.code);
    EXPECT_EQ(t.bits, row.bits);
    EXPECT_EQ(t.lanes, row.lanes);
    EXPECT_EQ(Print(t).as_str(), row.printed);
  }
}

// The three types print as "int8", the empty string and "float32x4". Even the empty and short
// texts must come back as string objects with small_str_len 0, not stored inline.
TEST(DataTypeStrings, PrintedTextIsAlwaysAHeapString) {
  for (DLDataType t : {DLDataType{0, 8, 1}, DLDataType{3, 0, 0}, DLDataType{2, 32, 4}}) {
    TVMFFIAny out{};
    ASSERT_EQ(TVMFFIDataTypeToString(&t, &out), 0);
    Any owned = Any::Adopt(out);
    EXPECT_EQ(out.type_index, kTVMFFIStr);
    EXPECT_EQ(out.small_str_len, 0u);
    // out is still a plain copy of the pointer that owned now holds. Borrow adds its own
    // reference, so a count of 2 means that the call returned exactly one.
    EXPECT_EQ(ffi_host::ObjPtr::Borrow(out.v_obj).use_count(), 2u);
  }
}

TEST(DataTypeStrings, BadStringsAreValueErrors) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Limits follow the field sizes: bits is 8-bit, so 300 fails, and lanes is 16-bit, so 65536
  // fails. The 20-digit width must give the same message as 300 and not wrap to a small number.
  // Named formats such as float8_e4m3fn take plain lanes only, so their "xvscalex2" is reported as
  // a missing number after the x.
  const Case cases[] = {
      {"abc", "unknown dtype `abc`"},
      {"float8_e9m9", "unknown dtype `float8_e9m9`"},
      {"float32x0", "Invalid dtype `float32x0`: lanes must be at least 1"},
      {"int300", "Invalid dtype `int300`: bits must be at most 255"},
      {"int64x", "Invalid dtype `int64x`: expected a number after `x`"},
      {"int32x65536", "Invalid dtype `int32x65536`: lanes must be at most 65535"},
      {"float32xvscalex0", "Invalid dtype `float32xvscalex0`: scalable lanes must be at least 1"},
      {"float32xvscalex32769",
       "Invalid dtype `float32xvscalex32769`: scalable lanes must be at most 32768"},
      {"float8_e4m3fnxvscalex2",
       "Invalid dtype `float8_e4m3fnxvscalex2`: expected a number after `x`"},
      {"int32x4y", "Invalid dtype `int32x4y`: unexpected `y`"},
      {"float4_e2m1fn_", "unknown dtype `float4_e2m1fn_`"},
      {"int99999999999999999999", "Invalid dtype `int99999999999999999999`: bits must be at most 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Error e = ParseError(c.input);
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(DataTypeStrings, UnknownCodesCannotBePrinted) {
  // Code 5 is a gap among the codes of the round-trip table, 18 follows its highest, and 128 lies
  // just below the custom range that starts at 129.
  for (uint8_t code : {uint8_t{5}, uint8_t{18}, uint8_t{128}}) {
    Error e = PrintError(DLDataType{code, 64, 1});
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_EQ(e.message(), "DLDataType contains unknown type_code=" + std::to_string(code));
  }
}

// The order matters: the first two checks need both globals to be absent, the later ones need them
// registered.
TEST(DataTypeStrings, CustomTypesGoThroughTheNameGlobals) {
  const char* kCode = "dtype.get_custom_type_code";
  const char* kName = "dtype.get_custom_type_name";
  EXPECT_EQ(ParseError("custom[posit]16").kind(), "ValueError");
  EXPECT_EQ(PrintError(DLDataType{130, 16, 1}).kind(), "ValueError");

  ffi_host::RegisterGlobal(kCode, [](Args a) {
    Any arg = Any::FromView(a[0]);
    std::string_view name = arg.as_str();
    // "posit" gets a code inside the custom range, "low" a code below it that parsing must refuse,
    // and other names get -1.
    return Any::Int(name == "posit" ? 130 : name == "low" ? 7 : -1);
  });
  ffi_host::RegisterGlobal(kName, [](Args a) {
    EXPECT_EQ(Any::FromView(a[0]).as_int(), 130);
    return Any::Str("posit");
  });
  // The name resolves to 130 through the first global, and 16 and 4 are read as for built-in
  // types. Printing asks the second global for the name and writes the lanes but not the 16 bits.
  // Without digits the width defaults to 32.
  DLDataType t = Parse("custom[posit]16x4");
  EXPECT_EQ(t.code, 130);
  EXPECT_EQ(t.bits, 16);
  EXPECT_EQ(t.lanes, 4);
  EXPECT_EQ(Print(t).as_str(), "custom[posit]x4");
  EXPECT_EQ(Parse("custom[posit]").bits, 32);
  // A code outside the custom range would alias a built-in type.
  EXPECT_EQ(ParseError("custom[low]").message(),
            "Invalid dtype `custom[low]`: custom type code 7 is outside [129, 255]");
  EXPECT_EQ(ParseError("custom[posit").kind(), "ValueError");

  // Registered globals outlive the test body, so both are removed again; otherwise the opening
  // checks would fail if the test were repeated in the same process. The true result confirms that
  // each was still registered.
  for (const char* name : {kCode, kName}) {
    EXPECT_TRUE(ffi_host::CallGlobal("ffi.FunctionRemoveGlobal", {Any::Str(name)}).as_bool());
  }
}

}  // namespace
}  // namespace dtype_test
