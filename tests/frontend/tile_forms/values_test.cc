// Reading tile-call argument values: reduction to AnyValue, the texts that
// messages embed, and the static boolean, integer, float and string readers
// with their one acceptance rule each.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "frontend/analyze/tile_forms/values.h"
#include "host_values.h"
#include "tile_values.h"

namespace values_test {
namespace {

using namespace frontend::analyze::tile_forms::parse;
using frontend_test::Bin;
using frontend_test::FailureText;
using frontend_test::I32;
using tile_test::Any;

// Writes a value as "type:text", such as "int:-7". Reading and printing can fail separately: a
// failed read gives the failure text alone, a failed print puts it after the type name.
std::string Text(const Any& value) {
  auto read = any_value(value);
  if (!read.ok()) return FailureText(read.failure());
  auto text = read.value().plain_text();
  return read.value().type_name() + ":" + (text.ok() ? text.value() : FailureText(text.failure()));
}

TEST(AnyValue, TypeNamesAndPlainTexts) {
  // A bool keeps its own type name and does not read as an int, and an IntImm node reports its
  // node type next to the bare number. A DataType is not an object, so the read itself fails with
  // the host's TypeError.
  const std::pair<Any, std::string> cases[] = {
      {Any(), "NoneType:None"},
      {Any(true), "bool:true"},
      {Any(false), "bool:false"},
      {Any(int64_t{-7}), "int:-7"},
      {Any(std::string_view("nc")), "str:nc"},
      {Any(1e-7), "float:1e-7"},
      {Any(3.0), "float:3.0"},
      {I32(5), "IntImm:5"},
      {Any(tvm_ffi::DataType::parse("float32")), "Host TypeError: Cannot convert from type `DataType` to `ffi.Object`"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(Text(value), expected);
}

TEST(AnyValue, FloatTextsAreShortestWithAFractionOrExponent) {
  // The rows sit on both sides of each switch of notation: 1e-4 is written out while 1e-5 takes an
  // exponent, and 9999999999999998.0 is written out while 1e16 is not. Whole numbers in plain
  // notation keep ".0", so they cannot be taken for integers.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},        {0.25, "0.25"},    {-2.5, "-2.5"},       {0.0, "0.0"},
      {1e-4, "0.0001"},    {1e-5, "1e-5"},    {2.5e-7, "2.5e-7"},   {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"}, {123456.789, "123456.789"}, {1.5e300, "1.5e300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Comparing texts lets the NaN row pass, since NaN does not equal itself as a number.
  for (const auto& [value, expected] : cases) EXPECT_EQ(float_text(value), expected) << expected;
}

TEST(TileValueReaders, StaticIntegersAcceptSimplifiedExpressions) {
  auto analyzer = tvm::analysis::Analyzer::new_();
  Any loop = tvm_test::Var("i", "int32");
  // This reader folds before it decides, so 4 * 32 is accepted as 128, and a bool counts as 1. A
  // loop variable has no static value and is refused under its own name.
  const std::pair<Any, std::string> cases[] = {
      {Any(true), "1"},
      {Any(int64_t{-3}), "-3"},
      {Bin("Mul", I32(4), I32(32)), "128"},
      {loop, "Unsupported: TilePrimitiveCall(l): requires a static integer, got i"},
      {Any(std::string_view("x")), "Unsupported: TilePrimitiveCall(l): requires a static integer, got x"},
      {Any(0.5), "Unsupported: TilePrimitiveCall(l): requires a static integer, got 0.5"},
  };
  for (const auto& [value, expected] : cases) {
    // The last argument is the label that messages put in parentheses, hence
    // "TilePrimitiveCall(l)".
    auto read = static_int_any(analyzer, value, "l");
    EXPECT_EQ(read.ok() ? std::to_string(read.value()) : FailureText(read.failure()), expected);
  }
}

// The literal readers differ in what they convert. The integer reader refuses a bool and leaves 1
// + 2 unfolded, unlike `static_int_any` above, whereas the float reader takes an int and folds
// 0.25 * 2.0 to 0.5. The bool reader wants an IntImm and refuses a plain 1.
TEST(TileValueReaders, LiteralsHaveOneRuleEach) {
  Any loop = tvm_test::Var("i", "int32");
  // Puts results of different value types into one text form. `boolalpha` prints true and false as
  // words, and default stream formatting drops the fraction of a whole float, so 2.0 appears as
  // "2".
  auto show = [](auto result) -> std::string {
    if (!result.ok()) return FailureText(result.failure());
    std::ostringstream out;
    out << std::boolalpha << result.value();
    return out.str();
  };
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  // The readers run while this table is being built; the loop below only compares finished texts.
  const Case cases[] = {
      {"bool of a plain int", show(literal_bool(Any(int64_t{1}), "l")),
       "Unsupported: TilePrimitiveCall(l): expected a static bool, got 1"},
      {"bool of IntImm 1", show(literal_bool(I32(1), "l")), "true"},
      {"bool of IntImm 0", show(literal_bool(I32(0), "l")), "false"},
      {"int of bool", show(literal_int(Any(true), "l")),
       "Unsupported: TilePrimitiveCall(l): expected a static integer, got bool"},
      {"int of IntImm", show(literal_int(I32(9), "l")), "9"},
      {"int of an expression", show(literal_int(Bin("Add", I32(1), I32(2)), "l")),
       "Unsupported: TilePrimitiveCall(l): expected a static integer, got 1 + 2"},
      {"float of int", show(literal_float(Any(int64_t{2}), "l")), "2"},
      {"float of bool", show(literal_float(Any(false), "l")),
       "Unsupported: TilePrimitiveCall(l): expected a static float, got bool"},
      {"float of an expression", show(literal_float(Bin("Mul", tile_test::F32(0.25), tile_test::F32(2.0)), "l")),
       "0.5"},
      {"float of a variable", show(literal_float(loop, "l")),
       "Unsupported: TilePrimitiveCall(l): expected a static float, got i"},
      {"string of StringImm", show(literal_string(tvm_test::StringImm("nc"), "l")),
       "nc"},
      {"string of none", show(literal_string(Any(), "l")),
       "Unsupported: TilePrimitiveCall(l): expected a string, got None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(TileValueReaders, SortedStringsDropRepeats) {
  EXPECT_EQ(sorted_strings({"shared", "local", "shared"}), (std::vector<std::string>{"local", "shared"}));
  // The order is by character code, so "B" precedes "a", and strings that differ in case are not
  // repeats of each other.
  EXPECT_EQ(sorted_strings({"b", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace values_test
