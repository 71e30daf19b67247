// The dtype registry, generated type names, byte sizes, markers and literal
// quoting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend/dtypes.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "host_values.h"
#include "schema_values.h"

namespace dtype_tables_test {
namespace {

using Names = std::vector<std::string>;
using frontend::analyze::Failure;
namespace tables = frontend::tables;

// Kept in byte order, where "int16" comes before "int8" because '1' sorts before '8'. Tests
// compare this list directly with what the registry returns, so a new entry has to go in at its
// sorted place.
const Names kIntegers = {"int16", "int32", "int64", "int8", "uint16", "uint32", "uint64", "uint8"};

// Takes the first list by value and sorts the joined result, because the registry's answers are
// compared as ordered vectors. Without the sort, {"bool"} plus the integers would happen to pass,
// but scalar plus "float4_e2m1fn" would not.
Names Concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

TEST(DtypeRegistry, EntriesInByteOrder) {
  Names names;
  for (const auto& e : frontend::dtypes::registry()) names.emplace_back(e.name);
  EXPECT_EQ(names, (Names{"bfloat16", "bool", "float16", "float32", "float4_e2m1fn", "float64",
                          "float8_e3m4", "float8_e4m3", "float8_e4m3b11fnuz", "float8_e4m3fn",
                          "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz", "float8_e8m0fnu",
                          "int128", "int16", "int32", "int64", "int8", "uint128", "uint16",
                          "uint32", "uint64", "uint8"}));
}

TEST(DtypeRegistry, CapabilityLists) {
  // The lists build on each other: cast is scalar plus three narrow floats, and buffer is cast
  // plus the two 128-bit integers. A change to scalar therefore moves three expectations at once.
  const Names scalar = Concat({"bfloat16", "bool", "float16", "float32", "float64"}, kIntegers);
  const Names cast = Concat(scalar, {"float4_e2m1fn", "float8_e4m3fn", "float8_e8m0fnu"});
  const std::pair<std::string, Names> cases[] = {
      {"integer", kIntegers},
      {"predicate", Concat({"bool"}, kIntegers)},
      {"reinterpret_raw", Concat({"float32", "float64"}, kIntegers)},
      {"scalar", scalar},
      {"cast", cast},
      {"buffer", Concat(cast, {"int128", "uint128"})},
      {"no such capability", {}},
  };
  // An unknown capability is expected to give an empty list, not an error. Both lookups are
  // checked so that the names and the entries cannot drift apart in number.
  for (const auto& [capability, expected] : cases) {
    SCOPED_TRACE(capability);
    EXPECT_EQ(frontend::dtypes::names(capability), expected);
    EXPECT_EQ(frontend::dtypes::with_capability(capability).size(), expected.size());
  }
  EXPECT_EQ(frontend::dtypes::integer_dtypes(), kIntegers);
  // "bool" sorts before every integer name, so it has to be the first predicate dtype.
  EXPECT_EQ(frontend::dtypes::predicate_dtypes().front(), "bool");
}

TEST(DtypeRegistry, ScalarBitsLeaveOutSubByteTypes) {
  auto bits = frontend::dtypes::scalar_bits();
  // The registry test lists 24 dtypes; leaving out float4_e2m1fn, which takes less than a byte,
  // gives 23. Adding a dtype means updating both tests.
  EXPECT_EQ(bits.size(), 23u);
  EXPECT_FALSE(bits.contains("float4_e2m1fn"));
  EXPECT_EQ(bits.at("int128"), 128);
  EXPECT_EQ(bits.at("float8_e5m2"), 8);
  // The width is that of storage, so a bool counts as 8 bits and not 1.
  EXPECT_EQ(bits.at("bool"), 8);
}

// Checks the statement and expression tables side by side because they can differ: float4_e2m1fn
// has a statement type but no expression type. An empty optional means that the table has no row
// for the dtype.
TEST(GeneratedTypes, ScalarAndReverseMaps) {
  struct Case {
    std::string dtype;
    std::optional<std::string_view> stmt, expr;
  };
  const Case cases[] = {
      {"bool", "bool", "bool"},           {"int8", "i8", "i8"},
      {"uint64", "u64", "u64"},           {"handle", "u64", "u64"},
      {"bfloat16", "f32", "f32"},         {"float8_e4m3fn", "f32", "f32"},
      {"float4_e2m1fn", "f32", std::nullopt}, {"float64", "f64", "f64"},
      {"int128", "U64x2", "U64x2"},       {"uint64x2", "U64x2", "U64x2"},
      {"float16x2", "u32", "u32"},        {"uint32x2", "u64", "u64"},
      {"float32x4", "F32x4", "F32x4"},    {"float8_e5m2", std::nullopt, std::nullopt},
      {"int4", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    EXPECT_EQ(tables::stmt_rust_scalar_by_dtype(c.dtype), c.stmt);
    EXPECT_EQ(tables::expr_rust_type_by_dtype(c.dtype), c.expr);
  }
  // Several dtypes share one Rust type, so the way back picks a single answer. Both int128 and
  // uint64x2 map to U64x2, and the reverse gives uint64x2.
  EXPECT_EQ(tables::dtype_by_rust_type("U64x2"), "uint64x2");
  EXPECT_EQ(tables::dtype_by_rust_type("F32x4"), "float32x4");
  EXPECT_EQ(tables::dtype_by_rust_type("i16"), "int16");
  EXPECT_EQ(tables::dtype_by_rust_type("f16"), std::nullopt);
  EXPECT_TRUE(tables::is_integer_rust_type("u8"));
  EXPECT_FALSE(tables::is_integer_rust_type("bool"));
  // The integer predicates cover the 8 to 64 bit scalars: neither the two-word carrier U64x2 nor
  // the dtype int128 counts, though both hold integers.
  EXPECT_FALSE(tables::is_integer_rust_type("U64x2"));
  EXPECT_TRUE(tables::is_integer_dtype("uint8"));
  EXPECT_FALSE(tables::is_integer_dtype("int128"));
}

// Folds value and failure into one string so that a table column can hold either. A failure is
// expected to be the Unsupported variant, whose message is read directly.
std::string Text(const frontend::analyze::Result<std::string_view>& r) {
  if (r.ok()) return std::string(r.value());
  return "failure: " + r.failure().get_if<Failure::Unsupported>()->message;
}

std::string Text(const frontend::analyze::Result<int64_t>& r) {
  if (r.ok()) return std::to_string(r.value());
  return "failure: " + r.failure().get_if<Failure::Unsupported>()->message;
}

TEST(GeneratedTypes, SchemaVectorTypesCarriersAndSizes) {
  // Each entry gives a vector's name, element dtype, lane count and total bits. The widths are
  // chosen to reach each carrier and to miss them: 128, 64 and 32 bits have one, while 48 and 8
  // bits do not.
  frontend::schema::Schema schema = frontend_test::ParseSchema({
      {"float32x4", "float32", 4, 128},
      {"float16x4", "float16", 4, 64},
      {"int16x3", "int16", 3, 48},
      {"float4_e2m1fnx2", "float4_e2m1fn", 2, 8},
      {"bfloat16x2", "bfloat16", 2, 32},
      {"int8x16", "int8", 16, 128},
  });
  struct Case {
    std::string dtype;
    std::optional<std::string_view> vector;
    std::string expr_type, carrier, byte_len;
  };
  // The total width, not the lane count, selects the carrier: four float16 lanes make 64 bits and
  // travel as u64. At 128 bits, float32 lanes use F32x4 while int8 lanes use U64x2. Byte lengths
  // are the bits divided by 8, so int16x3 has 6 bytes even though it has no carrier.
  const Case cases[] = {
      {"float32x4", "F32x4", "F32x4", "v2::mem::variant::F32x4", "16"},
      {"float16x4", "u64", "u64", "v2::reg::variant::U64", "8"},
      {"int16x3", std::nullopt, "failure: Rust scalar lowering is not implemented for int16x3",
       "failure: no v2 memory carrier for dtype \"int16x3\"", "6"},
      {"bfloat16x2", "u32", "u32", "v2::reg::variant::U32", "4"},
      {"int8x16", "U64x2", "U64x2", "v2::mem::variant::U64x2", "16"},
      {"float4_e2m1fnx2", std::nullopt,
       "failure: Rust scalar lowering is not implemented for float4_e2m1fnx2",
       "failure: no v2 memory carrier for dtype \"float4_e2m1fnx2\"", "1"},
      {"int32", std::nullopt, "i32", "v2::reg::variant::I32", "4"},
      {"bool", std::nullopt, "bool", "v2::mem::variant::Bool", "1"},
      {"uint128", std::nullopt, "U64x2", "v2::mem::variant::U64x2", "16"},
      {"float8_e5m2", std::nullopt,
       "failure: Rust scalar lowering is not implemented for float8_e5m2",
       "failure: no v2 memory carrier for dtype \"float8_e5m2\"", "1"},
      {"float8_e4m3fn", std::nullopt, "f32",
       "failure: no v2 memory carrier for dtype \"float8_e4m3fn\"", "1"},
      {"float4_e2m1fn", std::nullopt,
       "failure: Rust scalar lowering is not implemented for float4_e2m1fn",
       "failure: no v2 memory carrier for dtype \"float4_e2m1fn\"",
       "failure: raw pointer dtype \"float4_e2m1fn\" is not implemented"},
      {"my\"type", std::nullopt, "failure: Rust scalar lowering is not implemented for my\"type",
       "failure: no v2 memory carrier for dtype \"my\\\"type\"",
       "failure: raw pointer dtype \"my\\\"type\" is not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    // This lookup is empty for scalars such as int32, which still get an expression type from the
    // next call.
    EXPECT_EQ(tables::vector_rust_type(schema, c.dtype), c.vector);
    EXPECT_EQ(Text(tables::expr_rust_type(schema, c.dtype)), c.expr_type);
    EXPECT_EQ(Text(tables::v2_memory_type_rust(schema, c.dtype)), c.carrier);
    EXPECT_EQ(Text(tables::dtype_byte_len(schema, c.dtype)), c.byte_len);
  }
  // Without a schema entry, the sub-byte dtype has no size at all.
  EXPECT_EQ(tables::dtype_itemsize(schema, "float4_e2m1fn"), std::nullopt);
}

TEST(GeneratedTypes, MarkersPhaseNamesAndLiterals) {
  EXPECT_EQ(tables::scope_marker("cluster"), "Cluster");
  EXPECT_EQ(tables::scope_marker("sys"), "Sys");
  // An unknown scope raises, whereas an unknown rounding mode below gives an empty optional, so
  // callers must handle the two differently.
  EXPECT_EQ(tvm_test::ErrorOf([] { tables::scope_marker("warp"); }), "RuntimeError: validated scope");
  EXPECT_EQ(tables::round_marker("rz"), "Rz");
  EXPECT_EQ(tables::round_marker("rna"), std::nullopt);
  // The bare name is used when the last argument is 1. With 2 the prefix "k0:" appears, which
  // keeps equal phase names apart.
  EXPECT_EQ(tables::phase_binding_name(0, "main", 1), "main");
  EXPECT_EQ(tables::phase_binding_name(0, "main", 2), "k0:main");
  // Control characters below 0x20 are escaped, but 0x7f and the invalid byte 0xff pass through
  // unchanged. The quoted function tested below escapes both of them.
  EXPECT_EQ(tables::json_string("say \"hi\"\n\x01\\ é\x7f\xff"),
            "\"say \\\"hi\\\"\\n\\u0001\\\\ é\x7f\xff\"");
  EXPECT_EQ(tables::json_string("\b\f\r\t\x1f"), "\"\\b\\f\\r\\t\\u001f\"");
}

TEST(QuotedNames, EscapesByUnicodeClass) {
  // The NUL case passes its length because a plain C string would end at the zero byte and lose
  // the "x". A combining mark is escaped even after a base letter, so "e" plus U+0301 does not
  // turn into a printed "é". Bytes that are not UTF-8 use the \x{..} form to stay distinct from
  // code points.
  const std::pair<std::string, std::string> cases[] = {
      {"plain name", "\"plain name\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"é中𝄞", "\"é中𝄞\""},                         // printable, kept
      {"a\u00a0b\u200bc", "\"a\\u{a0}b\\u{200b}c\""},  // Zs and Cf escaped
      {"\u0301x", "\"\\u{301}x\""},                    // a combining mark
      {"e\u0301", "\"e\\u{301}\""},
      {"\xff", "\"\\x{ff}\""},                         // not UTF-8
      {"", "\"\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(frontend::quoted(text), expected);
  }
}

}  // namespace
}  // namespace dtype_tables_test
