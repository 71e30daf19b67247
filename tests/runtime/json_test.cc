// JSON text of the stand-in runtime, through "ffi.json.Parse" and
// "ffi.json.Stringify" as a host calls them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tvm_ffi_rt/c_api.h"
#include "tvm_ffi_rt/host.h"

namespace json_test {
namespace {

using ffi_host::Any;
using ffi_host::Error;

// The text is copied into a std::string because the Any that holds it dies at the end of the
// statement. The default indent is None, which selects the compact form.
std::string Stringify(const Any& v, Any indent = Any()) {
  return std::string(ffi_host::CallGlobal("ffi.json.Stringify", {v, indent}).as_str());
}

Any Parse(std::string_view text) {
  return ffi_host::CallGlobal("ffi.json.Parse", {Any::Str(text)});
}

Any Arr(std::initializer_list<Any> items) { return Any::Object(ffi_host::MakeArray(items)); }

// Entries are given as a vector of pairs because their order matters: the tests expect the keys in
// the text in insertion order, "b" before "a" where they were added that way.
Any Map(std::vector<std::pair<Any, Any>> entries) {
  return Any::Object(ffi_host::MakeMap(entries));
}

Any S(std::string_view s) { return Any::Str(s); }

// Runs body and returns the Error it throws. If nothing is thrown, the "none" kind makes the
// caller's comparison fail; exceptions of other types pass through to the test framework.
template <typename F>
Error ErrorOf(F body) {
  try {
    body();
  } catch (const Error& e) {
    return e;
  }
  return Error("none", "no error raised");
}

// Values with their compact text; every text also parses back to itself.
std::vector<std::pair<Any, std::string>> CompactCases() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Floats are written with up to 17 significant digits, so 0.1 becomes 0.10000000000000001 and
  // reads back as the same double. Whole floats keep a ".0", without which 1.0 would parse back as
  // an integer. The slash and the DEL byte are escaped, while UTF-8 bytes pass through unchanged.
  // The control-character string needs an explicit length of 4 because it begins with a NUL.
  return {
      {Any(), "null"},
      {Any::Bool(true), "true"},
      {Any::Bool(false), "false"},
      {Any::Int(-42), "-42"},
      {Any::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Any::Float(1.0), "1.0"},
      {Any::Float(-0.0), "-0.0"},
      {Any::Float(2.5), "2.5"},
      {Any::Float(0.1), "0.10000000000000001"},
      {Any::Float(1e-7), "9.9999999999999995e-08"},
      {Any::Float(9007199254740991.0), "9007199254740991.0"},
      {Any::Float(1e300), "1.0000000000000001e+300"},
      {Any::Float(std::nan("")), "NaN"},
      {Any::Float(kInf), "Infinity"},
      {Any::Float(-kInf), "-Infinity"},
      {S("a\"b\\c/d"), R"("a\"b\\c\/d")"},
      {S("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {S(std::string_view("\x00\x01\x1f\x7f", 4)), R"("\u0000\u0001\u001f\u007f")"},
      {S("caf\xC3\xA9 is a longer string"), "\"caf\xC3\xA9 is a longer string\""},
      {Arr({}), "[]"},
      {Map({}), "{}"},
      {Arr({Any::Int(1), Arr({}), Map({{S("k"), Arr({Any::Bool(true), Any()})}})}),
       R"([1,[],{"k":[true,null]}])"},
      {Map({{S("b"), Any::Int(1)}, {S("a"), Any::Float(0.5)}}), R"({"b":1,"a":0.5})"},
      {ffi_host::CallGlobal("ffi.List", {Any::Int(1), S("x")}), R"([1,"x"])"},
  };
}

TEST(JsonStringify, CompactText) {
  for (const auto& [value, text] : CompactCases()) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Stringify(value), text);
    // An indent of 0 means the compact form, the same as None, and not line breaks with zero
    // spaces.
    EXPECT_EQ(Stringify(value, Any::Int(0)), text);
  }
}

TEST(JsonStringify, ResultIsAHeapString) {
  // The one-character result is a deliberate choice: even text this short must come back as a
  // string object.
  Any out = ffi_host::CallGlobal("ffi.json.Stringify", {Any::Int(1), Any()});
  EXPECT_EQ(out.type_index(), kTVMFFIStr);
  EXPECT_EQ(out.as_str(), "1");
}

TEST(JsonStringify, IndentedText) {
  Any value = Map({{S("a"), Arr({Any::Int(1), Any::Int(2)})},
                   {S("b"), Arr({})},
                   {S("c"), Map({{S("d"), Any()}})}});
  // Each level adds one indent, and the colon gains a space. An empty container still breaks the
  // line, with its closing bracket at the depth of its own line.
  EXPECT_EQ(Stringify(value, Any::Int(2)),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": [\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": null\n"
            "  }\n"
            "}");
  // The closing bracket sits at depth 0, so the indent of 4 does not show. A lone scalar has no
  // line breaks at all.
  EXPECT_EQ(Stringify(Arr({}), Any::Int(4)), "[\n]");
  EXPECT_EQ(Stringify(S("x"), Any::Int(4)), "\"x\"");
}

TEST(JsonStringify, RejectsWhatJsonCannotHold) {
  Any dict = ffi_host::CallGlobal("ffi.Dict", {S("k"), Any::Int(1)});
  // A Dict is refused although a Map with the same entry is accepted. The last value hides the
  // unsupported pointer inside an array, so the check must reach nested elements too.
  for (const Any& v : {dict, Any::Bytes("ab"), Any::DType("int8"), Any::Device(1, 0),
                       Arr({Any::Int(1), Any::OpaquePtr(nullptr)})}) {
    Error e = ErrorOf([&] { Stringify(v); });
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_EQ(e.message(), "Unsupported type");
  }
  Error key = ErrorOf([&] { Stringify(Map({{Any::Int(1), Any::Int(2)}})); });
  EXPECT_EQ(key.kind(), "ValueError");
  EXPECT_NE(key.message().find("keys must be strings"), std::string::npos);

  Any list = ffi_host::CallGlobal("ffi.List", {Any::Int(1)});
  // The list now contains an array that contains the list, so a plain walk would not end.
  // Stringify must stop with a ValueError.
  ffi_host::CallGlobal("ffi.ListAppend", {list, Arr({list})});
  EXPECT_EQ(ErrorOf([&] { Stringify(list); }).kind(), "ValueError");
  ffi_host::CallGlobal("ffi.ListClear", {list});  // break the cycle

  // A negative indent has the right type but a bad value, hence ValueError; a string in its place
  // is a TypeError.
  EXPECT_EQ(ErrorOf([] { Stringify(Any(), Any::Int(-1)); }).kind(), "ValueError");
  EXPECT_EQ(ErrorOf([] { Stringify(Any(), S("2")); }).kind(), "TypeError");
}

TEST(JsonParse, CompactTextsParseBackToThemselves) {
  for (const auto& [value, text] : CompactCases()) {
    SCOPED_TRACE(text);
    // Texts are compared, not values, because NaN is unequal to itself and would fail a comparison
    // of values.
    EXPECT_EQ(Stringify(Parse(text)), text);
  }
}

TEST(JsonParse, IndentedTextAndWhitespace) {
  std::string compact = R"({"a":[1,2],"b":[],"c":{"d":null}})";
  // The indented text includes the empty array with a line break inside its brackets, so parsing
  // it back also covers whitespace where no element follows.
  std::string indented = Stringify(Parse(compact), Any::Int(3));
  EXPECT_EQ(Stringify(Parse(indented)), compact);
  EXPECT_EQ(Stringify(Parse(" \t\r\n[ 1 , { \"x\" : \"y\" } ]\n")), R"([1,{"x":"y"}])");
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    int32_t kind;
  };
  // Text without fraction or exponent is an integer while it fits in 64 signed bits.
  // 9223372036854775808 is one past the maximum and falls back to a float. "-0" is an integer, and
  // "1e2" is a float even though its value is whole.
  const Case cases[] = {
      {"0", kTVMFFIInt},
      {"-0", kTVMFFIInt},
      {"-9223372036854775808", kTVMFFIInt},
      {"9223372036854775808", kTVMFFIFloat},
      {"1.0", kTVMFFIFloat},
      {"1e2", kTVMFFIFloat},
      {"1E-2", kTVMFFIFloat},
      {"1e400", kTVMFFIFloat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text).type_index(), c.kind);
  }
  EXPECT_EQ(Parse("9223372036854775807").as_int(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Parse("1e2").as_float(), 100.0);
  // A number too large for a double becomes infinity and is not an error.
  EXPECT_EQ(Parse("1e400").as_float(), std::numeric_limits<double>::infinity());
  // A number too small becomes zero. As -0.0 equals 0.0, this check does not pin the sign.
  EXPECT_EQ(Parse("-1e-400").as_float(), 0.0);
  Any special = Parse("[NaN, Infinity, -Infinity]");
  EXPECT_TRUE(std::isnan(ffi_host::Any::FromView(ffi_host::ArrayAt(special.as_obj(), 0)).as_float()));
  EXPECT_EQ(Stringify(special), "[NaN,Infinity,-Infinity]");
}

TEST(JsonParse, UnicodeEscapes) {
  struct Case {
    const char* text;
    std::string_view decoded;
  };
  // Escapes decode to UTF-8. The pair d83d de00 joins as 0x10000 + (0x3d << 10) + 0x200 = 0x1F600,
  // which takes four bytes. The "A" after \x80 is a separate literal because A is a hex digit and
  // would be read as part of the escape. The NUL case needs its explicit length of 1, or the
  // expected view would be empty.
  const Case cases[] = {
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
      // Unpaired surrogates keep their own 3-byte form.
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("\ud800\u0041")", "\xED\xA0\x80" "A"},
      {R"("\udc00")", "\xED\xB0\x80"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text).as_str(), c.decoded);
  }
}

TEST(JsonParse, ErrorsNameTheProblemAndPlace) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"[1]\n x", "Extra data: line 2 column 2 (char 5)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[\n\"a\\", "Unterminated string starting at: line 2 column 1 (char 2)"},
      {R"("a\qb")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {R"("\u12g4")", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
      {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {std::string(1001, '['), "Nesting deeper than 1000 levels: line 1 column 1001 (char 1000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = ErrorOf([&] { Parse(c.text); });
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_EQ(e.message(), c.message);
  }
  // Exactly 1000 levels are still accepted; in the last case above, it is the 1001st bracket, at
  // offset 1000, that fails.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(Stringify(Parse(deep)), deep);
}

}  // namespace
}  // namespace json_test
