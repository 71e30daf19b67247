// Literals, types and variables: the value rules as tables of cases, the
// layouts as the test host's reflection reads them, and structural equality
// with twins the test host builds through its creators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "host_values.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/typed.h"
#include "tvm/ir/var.h"

namespace literal_test {
namespace {

using tvm_test::Any;
using tvm::ir::FloatImm;
using tvm::ir::IntImm;
using tvm_ffi::DataType;

// Checks what the library accepts when it builds literals, types and variables, and the exact
// error text when it refuses. Most tests walk a table: a row runs inside tvm_test::ErrorOf, which
// hands a failure back as text, and that text is compared with the row's expected_error, so
// accepting and refusing rows share one loop. Expectations placed after a failing call in the
// lambda are not reached, so a refusing row checks the message alone. Later tests bring in the
// host, by making one of its functions answer with the wrong kind or by letting it build nodes to
// read and compare.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Goes through a conversion to PrimExpr, so the same helper serves integer literals, float
// literals and typed variables.
DataType DTypeOf(const tvm::ir::Expr& expr) {
  return tvm_ffi::AnyView(expr).as<tvm::ir::PrimExpr>().dtype();
}

// Takes the value as text because its spelling is part of what is tested: OutOfRange("128",
// "int8") gives "ValueError: literal value 128 is outside the range of int8".
std::string OutOfRange(const std::string& value, const std::string& dtype) {
  return "ValueError: literal value " + value + " is outside the range of " + dtype;
}

// One expected_error serves both the standalone validator and the constructor, so the two must
// agree word for word.
struct IntCase {
  DataType dtype;
  int64_t value;
  std::string expected_error;
};

TEST(IntegerLiteral, RangesAndDataTypes) {
  // Negative lanes mark a scalable vector, here vscale * 4. The expected message takes its
  // spelling from str().
  const DataType scalable(kDLInt, 32, -4);
  // Signed widths follow two's complement: int2 takes -2 and refuses 2, int63 stops just below
  // 2^62. One bit is the exception, since int1 takes 0 and 1 but refuses -1. The largest int64_t
  // is exactly the top of uint63, and uint64 reaches beyond what the argument can carry, so only a
  // negative value can fall outside it. The last rows fail on the data type, whatever the value.
  const IntCase cases[] = {
      {DataType(kDLInt, 8), -128, ""},
      {DataType(kDLInt, 8), 127, ""},
      {DataType(kDLInt, 8), 128, OutOfRange("128", "int8")},
      {DataType(kDLInt, 8), -129, OutOfRange("-129", "int8")},
      {DataType(kDLInt, 2), -2, ""},
      {DataType(kDLInt, 2), 2, OutOfRange("2", "int2")},
      {DataType(kDLInt, 63), -(int64_t{1} << 62), ""},
      {DataType(kDLInt, 63), int64_t{1} << 62, OutOfRange("4611686018427387904", "int63")},
      {DataType(kDLInt, 64), kI64Min, ""},
      {DataType(kDLInt, 64), kI64Max, ""},
      {DataType(kDLInt, 1), 0, ""},
      {DataType(kDLInt, 1), 1, ""},
      {DataType(kDLInt, 1), -1, OutOfRange("-1", "int1")},
      {DataType(kDLUInt, 8), 255, ""},
      {DataType(kDLUInt, 8), -1, OutOfRange("-1", "uint8")},
      {DataType(kDLUInt, 8), 256, OutOfRange("256", "uint8")},
      {DataType(kDLUInt, 63), kI64Max, ""},
      {DataType(kDLUInt, 62), int64_t{1} << 62, OutOfRange("4611686018427387904", "uint62")},
      {DataType(kDLUInt, 64), kI64Max, ""},
      {DataType(kDLUInt, 64), -1, OutOfRange("-1", "uint64")},
      {DataType(kDLUInt, 1), 2, OutOfRange("2", "uint1")},
      {DataType(kDLBool, 8), 0, ""},
      {DataType(kDLBool, 8), 1, ""},
      {DataType(kDLBool, 8), 2, OutOfRange("2", "bool")},
      {DataType(kDLBool, 8), -1, OutOfRange("-1", "bool")},
      {DataType(kDLInt, 32, 4), 1,
       "ValueError: IntImm can only take a scalar, but int32x4 was supplied"},
      {scalable, 1, "ValueError: IntImm can only take a scalar, but " + scalable.str() + " was supplied"},
      {DataType(kDLFloat, 32), 1,
       "ValueError: IntImm supports only int, uint, or bool, but float32 was supplied"},
      {DataType(kDLInt, 0), 0, "ValueError: invalid integer bit width in " + DataType(kDLInt, 0).str()},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.dtype.str() + " " + std::to_string(c.value));
    EXPECT_EQ(tvm_test::ErrorOf([&] { tvm::ir::validate_integer_literal(c.dtype, c.value); }),
              c.expected_error);
    // The constructor has to apply the same rule by itself; calling the validator first does not
    // excuse it.
    std::string error = tvm_test::ErrorOf([&] {
      IntImm imm = IntImm::from_dtype(c.dtype, c.value);
      EXPECT_EQ(imm->value_i64(), c.value);
      EXPECT_EQ(imm->value.type_index(), kTVMFFIInt);  // booleans too
      EXPECT_EQ(DTypeOf(imm), c.dtype);
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

// The textual constructor must report a bad type name with the parser's own message. That message
// is fetched at run time, so the test does not pin its wording.
TEST(IntegerLiteral, TextIsParsedFirst) {
  EXPECT_EQ(IntImm::new_("int8", -128)->value_i64(), -128);
  EXPECT_EQ(tvm_test::ErrorOf([] { IntImm::new_("int8", 128); }), OutOfRange("128", "int8"));
  std::string parse_error = tvm_test::ErrorOf([] { DataType::parse("nonsense"); });
  // Without this check, a parser and a constructor that both accepted the name would compare equal
  // and the test would prove nothing.
  ASSERT_FALSE(parse_error.empty());
  EXPECT_EQ(tvm_test::ErrorOf([] { IntImm::new_("nonsense", 1); }), parse_error);
}

// Shared by the three table tests for floats: range by format, the bare range rule, and the
// permitted data types.
struct FloatCase {
  DataType dtype;
  double value;
  std::string expected_error;
};

TEST(FloatLiteral, RangesByFormat) {
  const double inf = std::numeric_limits<double>::infinity();
  // Exact as a double and just above float32's largest finite value, yet the row with code 14
  // accepts it.
  const double two_to_128 = std::ldexp(1.0, 128);
  // Messages print doubles in positional form without an exponent, so 1e39 appears as a 1 followed
  // by 39 zeros and the small negative row as -0.0000001.
  const std::string e39 = "1" + std::string(39, '0');
  // Limits are compared with the double as given, before any rounding: 65505 would round to 65504
  // in float16 and is still refused. The float16 rows let infinities and NaN through, so the
  // limits bind finite values. The rows with codes 9, 11, 13 and 14 refuse negative inputs, down
  // to -0.0000001 for code 11, while codes 7, 8, 10, 12, 15, 16 and 17 are probed just past a
  // limit in magnitude.
  const FloatCase cases[] = {
      {DataType(kDLFloat, 16), 65504, ""},
      {DataType(kDLFloat, 16), -65504, ""},
      {DataType(kDLFloat, 16), 65505, OutOfRange("65505", "float16")},
      {DataType(kDLFloat, 16), inf, ""},
      {DataType(kDLFloat, 16), -inf, ""},
      {DataType(kDLFloat, 16), std::nan(""), ""},
      {DataType(kDLFloat, 32), 3.4028234663852886e38, ""},
      {DataType(kDLFloat, 32), 1e39, OutOfRange(e39, "float32")},
      {DataType(kDLFloat, 64), 1e308, ""},
      {DataType(kDLBfloat, 16), 3.38e38, ""},
      {DataType(kDLBfloat, 16), 3.39e38, OutOfRange("339000000000000000000000000000000000000", "bfloat16")},
      {DataType(7, 8), 31, ""},
      {DataType(7, 8), 31.5, OutOfRange("31.5", DataType(7, 8).str())},
      {DataType(8, 8), 448, ""},
      {DataType(8, 8), -449, OutOfRange("-449", DataType(8, 8).str())},
      {DataType(10, 8), 448, ""},
      {DataType(10, 8), 449, OutOfRange("449", "float8_e4m3fn")},
      {DataType(9, 8), 0.0, ""},
      {DataType(9, 8), 30, ""},
      {DataType(9, 8), -1.0, OutOfRange("-1", DataType(9, 8).str())},
      {DataType(11, 8), 448, ""},
      {DataType(11, 8), -0.0000001, OutOfRange("-0.0000001", DataType(11, 8).str())},
      {DataType(12, 8), -57344, ""},
      {DataType(12, 8), 57345, OutOfRange("57345", DataType(12, 8).str())},
      {DataType(13, 8), 0.0, ""},
      {DataType(13, 8), -1.0, OutOfRange("-1", DataType(13, 8).str())},
      {DataType(14, 8), 0.0, ""},
      {DataType(14, 8), two_to_128, ""},
      {DataType(14, 8), -0.5, OutOfRange("-0.5", DataType(14, 8).str())},
      {DataType(15, 6), -7.5, ""},
      {DataType(15, 6), 7.6, OutOfRange("7.6", DataType(15, 6).str())},
      {DataType(16, 6), 28, ""},
      {DataType(16, 6), -29, OutOfRange("-29", DataType(16, 6).str())},
      {DataType(17, 4), 6, ""},
      {DataType(17, 4), 6.5, OutOfRange("6.5", DataType(17, 4).str())},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.dtype.str() + " " + std::to_string(c.value));
    std::string error = tvm_test::ErrorOf([&] {
      FloatImm imm = FloatImm::from_dtype_with_span(c.dtype, std::nullopt, c.value);
      // NaN compares unequal to itself, so that row can only be confirmed with isnan; infinities
      // compare normally.
      EXPECT_TRUE(std::isnan(c.value) ? std::isnan(imm->value) : imm->value == c.value);
      EXPECT_EQ(DTypeOf(imm), c.dtype);
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

// The first matching row decides: any 32-bit format has float32's bounds,
// and formats no row names have none.
TEST(FloatLiteral, RuleAppliesToEveryDataTypeItIsGiven) {
  const std::string e39 = "1" + std::string(39, '0');
  // The same 1e39 is refused for int32 and accepted for int16, so here the width decides and not
  // the kind of number. An 8-bit kDLFloat accepts even 1e300.
  const FloatCase cases[] = {
      {DataType(kDLBfloat, 32), 1e39, OutOfRange(e39, DataType(kDLBfloat, 32).str())},
      {DataType(kDLInt, 32), 1e39, OutOfRange(e39, "int32")},
      {DataType(kDLInt, 16), 1e39, ""},
      {DataType(kDLFloat, 8), 1e300, ""},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.dtype.str());
    // Calls the range rule directly, because the constructor turns away int32 and 32-bit kDLBfloat
    // for their data type, as the next test shows, and would hide the range result.
    EXPECT_EQ(tvm_test::ErrorOf([&] { tvm::ir::validate_float_literal_range(c.dtype, c.value); }),
              c.expected_error);
  }
}

TEST(FloatLiteral, DataTypesAFloatLiteralMayHave) {
  const std::string not_float = "ValueError: FloatImm requires a floating-point dtype, but received ";
  // Every row uses the value 1, which keeps range errors out of the picture. Width matters for
  // some codes only: code 17 passes with 4 bits and fails with 8, and kDLBfloat passes with 16 and
  // fails with 32, while code 7 passes even with 16 bits.
  const FloatCase cases[] = {
      {DataType(kDLFloat, 32, 2), 1, "ValueError: FloatImm can only represent a scalar value"},
      {DataType(kDLInt, 32), 1, not_float + "int32"},
      {DataType(kDLBool, 8), 1, not_float + "bool"},
      {DataType(17, 8), 1, not_float + DataType(17, 8).str()},
      {DataType(kDLBfloat, 32), 1, not_float + DataType(kDLBfloat, 32).str()},
      {DataType(6 + 1, 16), 1, ""},
      {DataType(17, 4), 1, ""},
      {DataType(kDLBfloat, 16), 1, ""},
      {DataType(129, 32), 1, ""},
      {DataType(kDLFloat, 8), 1, ""},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.dtype.code()) + "/" + std::to_string(c.dtype.bits()));
    EXPECT_EQ(tvm_test::ErrorOf([&] { FloatImm::from_dtype_with_span(c.dtype, std::nullopt, c.value); }),
              c.expected_error);
  }
  // The textual constructor follows the same rules: float16 accepts its largest finite value, and
  // int32 meets the same refusal as in the table.
  EXPECT_EQ(FloatImm::new_("float16", 65504)->value, 65504);
  EXPECT_EQ(tvm_test::ErrorOf([] { FloatImm::new_("int32", 1); }), not_float + "int32");
}

TEST(FloatLiteral, KeepsTheSpanItIsGiven) {
  auto span = tvm_test::Span(12).as<tvm::ir::Span>();
  // Taken before the literal exists, so the later check measures only the references the
  // constructor adds.
  uint32_t before = span.use_count();
  FloatImm imm = FloatImm::from_dtype_with_span(DataType(kDLFloat, 32), span, 1.5);
  // Stops the test here if the span was lost, since the next line dereferences it.
  ASSERT_TRUE(imm->span.has_value());
  EXPECT_EQ(imm->span.get()->line, 12);
  EXPECT_EQ(span.use_count(), before + 1);  // borrowed, the node holds its own reference
}

// ------------------------------------------------------------ string literals

TEST(StringLiteral, ShortTextInlineLongerTextAsObject) {
  struct Case {
    const char* text;
    int32_t cell_index;
  };
  // The boundary lies between seven and eight bytes: seven77 still fits inside the value cell,
  // eight888 needs a separate string object.
  const Case cases[] = {{"", kTVMFFISmallStr}, {"seven77", kTVMFFISmallStr}, {"eight888", kTVMFFIStr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tvm::ir::StringImm imm = tvm::ir::StringImm::new_(c.text);
    const TVMFFIAny& cell = imm->value.any().raw();
    EXPECT_EQ(cell.type_index, c.cell_index);
    // The length field is meaningful for inline text only; for a string object it must be zero.
    EXPECT_EQ(cell.small_str_len, c.cell_index == kTVMFFISmallStr ? std::strlen(c.text) : 0u);
    EXPECT_EQ(imm->value, c.text);
    EXPECT_EQ(imm->ty.type_index(), tvm::ir::StringTypeObj::type_index());
    EXPECT_FALSE(imm->span.has_value());
    // The host reads the same text through its reflected getter.
    EXPECT_EQ(tvm_test::Field(Any(imm), "value").as<tvm_ffi::String>(), c.text);
  }
  // Every literal gets its own string type.
  EXPECT_FALSE(tvm::ir::StringImm::new_("a")->ty.same_as(tvm::ir::StringImm::new_("a")->ty));
}

// ------------------------------------------------------------ types

TEST(Types, PrimitiveTypeRefusesOpaquePointers) {
  const std::string opaque = "TypeError: PrimType cannot represent an opaque pointer; use a pointer type";
  struct Case {
    DataType dtype;
    std::string expected_error;
  };
  // The opaque kind is refused at any width, including zero bits with one lane, so zero bits alone
  // do not make a type void. Fixed and scalable vectors are both valid primitive types.
  const Case cases[] = {
      {DataType(kDLOpaqueHandle, 64), opaque},
      {DataType(kDLOpaqueHandle, 0, 1), opaque},
      {DataType(), ""},  // void
      {DataType(kDLInt, 32, 4), ""},
      {DataType(kDLFloat, 32, -4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype.str());
    std::string error = tvm_test::ErrorOf([&] {
      tvm::ir::PrimType ty = tvm::ir::PrimType::from_dtype(c.dtype);
      EXPECT_EQ(ty->dtype, c.dtype);
      EXPECT_FALSE(ty->span.has_value());
    });
    EXPECT_EQ(error, c.expected_error);
  }
  EXPECT_EQ(tvm_test::ErrorOf([] { tvm::ir::PrimType::new_("handle"); }), opaque);
  // A variable given its type as text meets the same refusal, with the message unchanged.
  EXPECT_EQ(tvm_test::ErrorOf([] { tvm::ir::Var::new_("p", "handle"); }), opaque);
}

TEST(Types, PointerTypeScopeAndMissingElement) {
  tvm::ir::PointerType global = tvm::ir::PointerType::new_(tvm::ir::PrimType::new_("float32"), "");
  EXPECT_EQ(global->storage_scope, "global");
  EXPECT_EQ(tvm::ir::PointerType::new_(tvm::ir::PrimType::new_("int8"), "shared.dyn")->storage_scope,
            "shared.dyn");

  tvm::ir::Type missing = tvm::ir::Type::missing();
  ASSERT_TRUE(missing.is_missing());
  // A second reference to the same object. The variable missing is moved from below, so the count
  // has to be read through another handle.
  tvm_ffi::ObjectRef watch = missing;
  uint32_t before = watch.use_count();
  // The move hands the reference to the constructor, which must drop it although it fails. The
  // count covers both handles beforehand and only watch afterwards, hence one less.
  EXPECT_EQ(tvm_test::ErrorOf([&] { tvm::ir::PointerType::new_(std::move(missing), "global"); }),
            "TypeError: PointerType element_type cannot be Type::Missing()");
  EXPECT_EQ(watch.use_count(), before - 1);  // released on failure
}

TEST(Types, EmptyTupleType) {
  tvm::ir::TupleType tuple = tvm::ir::TupleType::empty();
  EXPECT_TRUE(tuple->fields.empty());
  // An empty tuple still owns a real array object. This tells it apart from a null field, which a
  // check for emptiness might not notice.
  EXPECT_EQ(tvm_ffi::AnyView(tuple->fields).type_index(), kTVMFFIArray);
}

// ------------------------------------------------------------ variables

TEST(Variables, TypedUntypedAndCopied) {
  tvm::ir::Var x = tvm::ir::Var::new_("x", "int32");
  EXPECT_EQ(x->name, "x");
  EXPECT_EQ(DTypeOf(x), DataType(kDLInt, 32));

  auto span = tvm_test::Span(7).as<tvm::ir::Span>();
  // Leaving the type out does not leave the field null: the variable gets the missing type, which
  // the pointer type below then refuses as an element.
  tvm::ir::Var untyped = tvm::ir::Var::with_optional_type_and_span("a long name", std::nullopt, span);
  EXPECT_TRUE(untyped->ty.is_missing());
  EXPECT_EQ(untyped->name, "a long name");
  EXPECT_EQ(tvm_test::ErrorOf([&] { tvm::ir::PointerType::new_(untyped->ty, ""); }),
            "TypeError: PointerType element_type cannot be Type::Missing()");

  // The copy replaces name and type and shares the very same span object. The source may be
  // untyped, as here, while the copy has a primitive type.
  tvm::ir::Var copy = tvm::ir::Var::copy_with(untyped, "y", tvm::ir::PrimType::new_("float16"));
  EXPECT_TRUE(copy->span.ref().same_as(span));
  EXPECT_EQ(copy->name, "y");
  EXPECT_EQ(DTypeOf(copy), DataType(kDLFloat, 16));

  tvm::ir::GlobalVar main = tvm::ir::GlobalVar::with_span("main", std::nullopt);
  EXPECT_TRUE(main->ty.is_missing());
  EXPECT_EQ(main->name, "main");
}

// ------------------------------------------------------------ host functions

TEST(HostFunctions, MissingTypeOfAnotherKindIsARuntimeError) {
  // A successful call before the switch shows that the result is not remembered: the failure below
  // can only come from asking the host again.
  EXPECT_TRUE(tvm::ir::Type::missing().is_missing());
  tvm_test::SetWrongKind("ir.TypeMissing", true);
  EXPECT_EQ(tvm_test::ErrorOf([] { tvm::ir::GlobalVar::with_span("f", std::nullopt); }),
            "RuntimeError: native missing-type constructor returned the wrong type");
  // The switch lives in the test host and outlasts this test, and the next test needs
  // ir.TypeMissing to answer properly. EXPECT does not leave the test on a mismatch, so this line
  // is still reached.
  tvm_test::SetWrongKind("ir.TypeMissing", false);
  EXPECT_TRUE(tvm::ir::Type::missing().is_missing());
}

TEST(HostFunctions, ResultOfAnotherKindIsAConversionError) {
  // Static, so that the lambda below can use it without capturing it.
  static tvm_ffi::GlobalFunction type_missing("ir.TypeMissing");
  EXPECT_TRUE(tvm::ir::call_host<tvm::ir::Type>(type_missing).is_missing());
  // The same host result satisfies Type and fails as PrimType: the check is against the type the
  // caller asks for. The message names the actual type first, then the requested one.
  EXPECT_EQ(tvm_test::ErrorOf([] { tvm::ir::call_host<tvm::ir::PrimType>(type_missing); }),
            "TypeError: Cannot convert from type `ir.Type` to `ir.PrimType`");
  static tvm_ffi::GlobalFunction get_op("ir.GetOp");
  EXPECT_EQ(tvm_test::ErrorOf([] { tvm::ir::call_host<tvm::ir::Expr>(get_op, tvm_ffi::String("prim.vscale")); }),
            "TypeError: Cannot convert from type `ir.Op` to `ir.Expr`");
}

// ------------------------------------------------------------ big integers

TEST(IntImmValue, HostMadeValuesBeyondTheIntegerKind) {
  // Builds the node on the host side, so the value field can hold kinds other than a plain
  // integer, such as a boolean or a big integer.
  auto host_literal = [](Any value) {
    return tvm_test::Node("ir.IntImm", {{"ty", tvm_test::PrimType("int64")}, {"value", value}})
        .as<IntImm>();
  };
  auto decimal = [](const char* text) { return tvm_test::CallGlobal("ffi.BigInt", {Any(text)}); };
  // Takes a std::string so that zero bytes inside the data count. Bytes run from least to most
  // significant in two's complement.
  auto raw = [](const std::string& bytes) {
    return tvm_test::CallGlobal("ffi.testing.BigIntFromRawBytes", {Any(bytes)});
  };
  const std::string too_wide = "ValueError: IntImm value exceeds the supported signed 64-bit domain";
  struct Case {
    const char* name;
    Any value;
    int64_t expected;
    std::string expected_error;
  };
  // 2^64 has 64 zero low bits, so code that kept only the low word would read 0 instead of
  // failing. Short data is sign-extended: three 0xff bytes give -1. Sixteen bytes are fine when
  // the upper eight only repeat the sign, as 0xff does above a low word starting with 0x80; a 1 in
  // the ninth byte means 2^64 and is refused.
  const Case cases[] = {
      {"bool", Any(true), 1, ""},
      {"big 123", decimal("123"), 123, ""},
      {"big min", decimal("-9223372036854775808"), kI64Min, ""},
      {"big max", decimal("9223372036854775807"), kI64Max, ""},
      {"big max + 1", decimal("9223372036854775808"), 0, too_wide},
      {"big min - 1", decimal("-9223372036854775809"), 0, too_wide},
      {"big 2^64", decimal("18446744073709551616"), 0, too_wide},
      {"3 bytes of -1", raw("\xff\xff\xff"), -1, ""},
      {"no bytes", raw(""), 0, ""},
      {"two words, sign-extended", raw(std::string(8, '\x80') + std::string(8, '\xff')),
       static_cast<int64_t>(0x8080808080808080ull), ""},
      {"ninth byte set", raw(std::string(8, '\0') + "\x01"), 0, too_wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside ErrorOf on purpose: building the node must succeed, and only reading it through
    // value_i64 may fail.
    IntImm imm = host_literal(c.value);
    std::string error = tvm_test::ErrorOf([&] { EXPECT_EQ(imm->value_i64(), c.expected); });
    EXPECT_EQ(error, c.expected_error);
  }
}

// ------------------------------------------------------------ with the host

TEST(HostTwins, LibraryBuiltNodesEqualHostBuiltOnes) {
  struct Case {
    const char* name;
    Any library;
    Any twin;
    Any other;
  };
  namespace b = tvm_test;
  // Each other differs from its twin in a single respect, such as the value, the data type, the
  // storage scope or the case of the last letter. That shows the comparison looks at that field
  // and does not simply answer true. The variables named x are separate objects and still count as
  // equal.
  const Case cases[] = {
      {"int", Any(IntImm::new_("int32", 7)), b::IntImm("int32", 7), b::IntImm("int32", 8)},
      {"bool", Any(IntImm::new_("bool", 1)), b::IntImm("bool", 1), b::IntImm("int8", 1)},
      {"float", Any(FloatImm::new_("float16", 1.5)), b::FloatImm("float16", 1.5),
       b::FloatImm("float32", 1.5)},
      {"string", Any(tvm::ir::StringImm::new_("a longer literal")),
       b::StringImm("a longer literal"), b::StringImm("a longer literaL")},
      {"pointer", Any(tvm::ir::PointerType::new_(tvm::ir::PrimType::new_("float32"), "shared")),
       tvm_test::PointerType("float32", "shared"), tvm_test::PointerType("float32", "global")},
      {"var", Any(tvm::ir::Var::new_("x", "int32")), b::Var("x", "int32"), b::Var("x", "int64")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(tvm_test::StructurallyEqual(c.library, c.twin));
    EXPECT_FALSE(tvm_test::StructurallyEqual(c.library, c.other));
  }
}

}  // namespace
}  // namespace literal_test
