// The analysis vocabulary over host IR objects: integer literal values, node
// kinds, dtypes, downcasts, static values, spans and text utilities.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "ffi/function.h"
#include "ffi/string.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/spans.h"
#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/tvm_compat.h"
#include "host_values.h"
#include "tvm/analysis/analyzer.h"

namespace vocabulary_test {
namespace {

using frontend::analyze::Failure;
using tvm_ffi::Any;
using tvm_ffi::ObjectRef;
namespace analyze = frontend::analyze;
namespace compat = frontend::tvm_compat;

// Checks the small functions that the analysis uses to read host IR objects, by building nodes
// through the host helpers and comparing the answers. Values travel as Any and are turned into
// object references by Obj before most calls, while failed results are flattened to text so that
// both the failure variant and its message are compared. Several cases pair a strict function,
// which throws or returns a failure, with a lenient one that returns an empty optional. Two cases
// register new object types with the runtime, which outlive the case that made them.
ObjectRef Obj(const Any& value) { return value.as<ObjectRef>(); }

// The message of a failed result, prefixed by its variant.
template <class T>
std::string FailureText(const analyze::Result<T>& r) {
  // A success gives the fixed word ok, so comparing a result with an expected message also fails
  // when the call unexpectedly succeeds. Variants not listed here all collapse to the word other.
  if (r.ok()) return "ok";
  const Failure& f = r.failure();
  if (auto* u = f.get_if<Failure::Unsupported>()) return "Unsupported: " + u->message;
  if (auto* n = f.get_if<Failure::NotCovered>()) return "NotCovered: " + n->message;
  if (auto* h = f.get_if<Failure::Host>()) return "Host " + h->error.kind() + ": " + h->error.message();
  return "other";
}

// A big integer of exactly `content` (two's-complement little-endian words).
Any BigInt(const std::string& content) {
  // Construction takes the bytes as they are, including lengths that are no multiple of eight, so
  // a malformed length is reported by the conversion being tested and not here.
  return tvm_test::CallGlobal("ffi.testing.BigIntFromRawBytes", {Any(content)});
}

std::string Words(std::initializer_list<uint64_t> words) {
  std::string out;
  // The bytes are copied in memory order, which gives the little-endian layout on a little-endian
  // host. The first word is the least significant: {0, 1} stands for 2^64.
  for (uint64_t w : words) out.append(reinterpret_cast<const char*>(&w), 8);
  return out;
}

// ---------------------------------------------------------------- integers

std::string Decimal(__int128 v) {
  bool negative = v < 0;
  // The sign is removed in unsigned arithmetic because the smallest value, -2^127, has no positive
  // counterpart in the signed type and negating it there would overflow.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  // The body runs at least once, so zero prints as 0 and not as an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return (negative ? "-" : "") + digits;
}

TEST(IntegerValue, BigIntContentLengths) {
  constexpr uint64_t kOnes = ~uint64_t{0};
  struct Case {
    std::string content;
    std::string expected;  // decimal, or the error
  };
  // The top bit of the last word is the sign, so one word of ones and two words of ones both mean
  // -1, and empty content means 0. The two zero-filled rows show that length is judged before
  // value: 12 bytes are one and a half words, and 24 bytes are three words, refused although the
  // number would fit.
  const Case cases[] = {
      {"", "0"},
      {Words({kOnes}), "-1"},
      {Words({5}), "5"},
      {Words({0, 1}), "18446744073709551616"},
      {Words({kOnes, kOnes}), "-1"},
      {Words({0, uint64_t{1} << 63}), "-170141183460469231731687303715884105728"},
      {std::string(12, '\0'), "ValueError: BigInt content is not a whole number of 64-bit words"},
      {std::string(24, '\0'), "ValueError: integer literal exceeds the frontend's 128-bit conversion range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Any big = BigInt(c.content);
    std::string got;
    // The lambda assigns got only if the conversion returns, so an error leaves it empty and the
    // comparison below takes the error text in its place.
    std::string error = tvm_test::ErrorOf([&] { got = Decimal(compat::integer_value(big.view())); });
    EXPECT_EQ(error.empty() ? got : error, c.expected);
  }
  EXPECT_EQ(compat::integer_value(Any(int64_t{-7}).view()), -7);
  EXPECT_EQ(compat::integer_value(Any(true).view()), 1);
  // Booleans count as integers here, but a float is refused even before its value could matter.
  EXPECT_EQ(tvm_test::ErrorOf([] { compat::integer_value(Any(1.5).view()); }),
            "TypeError: Cannot convert from type `float` to `int`");
}

TEST(IntegerValue, SixtyFourBitContract) {
  auto literal = [](const Any& value) {
    return tvm_test::Node("ir.IntImm", {{"ty", tvm_test::PrimType("int64")}, {"value", value}})
        .as<tvm::ir::IntImm>();
  };
  const std::string contract =
      "ValueError: integer literal does not fit the frontend's signed 64-bit contract";
  // The zero upper word makes this +2^63, one more than the largest signed 64-bit value. Without
  // that word the same bits are negative and give the smallest int64, which the next check
  // accepts.
  EXPECT_EQ(tvm_test::ErrorOf([&] { compat::int_value(literal(BigInt(Words({uint64_t{1} << 63, 0})))); }),
            contract);
  EXPECT_EQ(compat::int_value(literal(BigInt(Words({uint64_t{1} << 63})))),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(compat::int_value(literal(Any(int64_t{42}))), 42);
  // Where int_value throws, int_imm returns nothing: for a value that is too wide, here 2^64, for
  // content of a bad length, and for a node that is not an integer literal.
  EXPECT_EQ(analyze::int_imm(Obj(literal(BigInt(Words({0, 1}))))), std::nullopt);
  EXPECT_EQ(analyze::int_imm(Obj(literal(BigInt(std::string(12, '\0'))))), std::nullopt);
  EXPECT_EQ(analyze::int_imm(Obj(literal(Any(int64_t{-3})))), -3);
  EXPECT_EQ(analyze::int_imm(Obj(tvm_test::FloatImm("float32", 1.0))), std::nullopt);
}

// ---------------------------------------------------------------- kinds

TEST(NodeKind, TableSubtypesAndRuntimeKinds) {
  Any x = tvm_test::Var("x", "int32");
  EXPECT_EQ(analyze::kind(Obj(x)), "Var");
  // The value has a type derived from the variable type, and the answer is still Var, so callers
  // that dispatch on the kind need no entry for the subtype.
  EXPECT_EQ(analyze::kind(Obj(tvm_test::VarOfType("testhost.DerivedVar", tvm_test::PrimType("int8")))),
            "Var");
  EXPECT_EQ(analyze::kind(Obj(tvm_test::Node("prim.FloorDiv", {{"ty", tvm_test::PrimType("int32")},
                                                               {"lhs", x}, {"rhs", x}}))),
            "FloorDiv");
  EXPECT_EQ(analyze::kind(Obj(tvm_test::Evaluate(x))), "Evaluate");
  EXPECT_EQ(analyze::kind(Obj(tvm_test::PrimType("int32"))), std::nullopt);
  // A type node has no kind in the table, so the failure falls back to its runtime name, without
  // the namespace prefix of the type key.
  EXPECT_EQ(FailureText(analyze::kind_or_bail(Obj(tvm_test::PrimType("int32")))),
            "NotCovered: node kind without a native binding: PrimType");
  EXPECT_EQ(analyze::kind_or_bail(Obj(x)).value(), "Var");
}

// Objects of types the test host does not make: a header that is never
// released (its count never reaches zero) carries the type index.
ObjectRef FakeObject(TVMFFIObject* header, int32_t type_index) {
  *header = TVMFFIObject{};
  // The count starts far above what the few borrows and releases here can remove. It must not
  // reach zero, since the header is not a heap allocation and zeroing it left it without a
  // deleter.
  header->combined_ref_count = uint64_t{1} << 20;
  header->type_index = type_index;
  return ObjectRef::borrow(header);
}

// A new object type directly under "ffi.Object".
int32_t NewObjectType(std::string_view key) {
  const TVMFFIByteArray bytes{key.data(), key.size()};
  // An index of -1 asks the runtime to choose one, and depth 1 places the type right below the
  // root object. No slots are reserved for child types. Asking again with the same key returns the
  // same index.
  return TVMFFITypeGetOrAllocIndex(&bytes, -1, 1, 0, 0, kTVMFFIObject);
}

TEST(NodeKind, RuntimeKindsOfUnboundTypes) {
  // Static storage keeps the headers alive for any reference to them. FakeObject resets the header
  // on each call, so a reference from an earlier call must be gone before the same header is used
  // again.
  static TVMFFIObject plain, unknown;
  int32_t index = NewObjectType("talvexplainkind");
  ASSERT_GE(index, kTVMFFIStaticObjectBegin);
  // The key has no dot, so there is no prefix to drop and the whole key is the kind.
  EXPECT_EQ(analyze::runtime_kind(FakeObject(&plain, index)).value(), "talvexplainkind");
  EXPECT_EQ(FailureText(analyze::kind_or_bail(FakeObject(&plain, index))),
            "NotCovered: node kind without a native binding: talvexplainkind");
  // With no type registered at this index there is no name to report, so the message carries the
  // number itself. The check depends on the index staying unallocated.
  EXPECT_EQ(FailureText(analyze::kind_or_bail(FakeObject(&unknown, 999999))),
            "NotCovered: node runtime type index 999999 has no registered type info");
}

TEST(NodeKind, BitwiseDecomposition) {
  Any a = tvm_test::Var("a", "int32"), b = tvm_test::Var("b", "int32");
  Any ty = tvm_test::PrimType("int32");
  const std::pair<const char*, const char*> binary[] = {
      {"prim.BitwiseAnd", "bitwise_and"}, {"prim.BitwiseOr", "bitwise_or"},
      {"prim.BitwiseXor", "bitwise_xor"}, {"prim.LShift", "shift_left"},
      {"prim.RShift", "shift_right"},
  };
  // Operands are compared by object address, which proves that the original nodes are handed on in
  // the order lhs, rhs and not copied or swapped.
  for (const auto& [key, operation] : binary) {
    auto e = analyze::bitwise_expr(Obj(tvm_test::Node(key, {{"ty", ty}, {"lhs", a}, {"rhs", b}})));
    ASSERT_TRUE(e) << key;
    EXPECT_EQ(e->operation, operation);
    ASSERT_EQ(e->operands.size(), 2u);
    EXPECT_EQ(e->operands[0].get(), a.object());
    EXPECT_EQ(e->operands[1].get(), b.object());
  }
  auto n = analyze::bitwise_expr(Obj(tvm_test::Node("prim.BitwiseNot", {{"ty", ty}, {"operand", a}})));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->operation, "bitwise_not");
  ASSERT_EQ(n->operands.size(), 1u);
  EXPECT_EQ(n->operands[0].get(), a.object());
  // An addition has the same fields as the binary bitwise nodes, so the refusal shows that the
  // node's type decides and not its shape.
  EXPECT_FALSE(analyze::bitwise_expr(Obj(tvm_test::Node("prim.Add", {{"ty", ty}, {"lhs", a}, {"rhs", b}}))));
}

// ---------------------------------------------------------------- dtypes

TEST(DtypeOf, ByTypeOfTheValue) {
  EXPECT_EQ(analyze::dtype_of(Obj(tvm_test::StringImm("s"))).value(), "");
  EXPECT_EQ(analyze::dtype_of(Obj(tvm_test::Var("x", "float16x4"))).value(), "float16x4");
  // The pointed-to type and the storage scope do not show in the answer: a pointer-typed variable
  // is simply a handle.
  EXPECT_EQ(analyze::dtype_of(Obj(tvm_test::VarOfType("ir.Var", tvm_test::PointerType("int8", "shared"))))
                .value(),
            "handle");
  Any buffer = tvm_test::BufferVar("A", "float32", "global");
  {
    auto printed = analyze::dtype_of(Obj(buffer));
    ASSERT_TRUE(printed.ok()) << FailureText(printed);
    // The expected text is printed from the dtype inside the buffer's own type, so the check
    // follows the host printer's spelling and does not fix one of its own.
    EXPECT_EQ(printed.value(), analyze::repr_text(Obj(tvm_test::Field(tvm_test::Field(buffer, "ty"), "dtype"))).value());
  }
  // Here the type is passed in place of the variable that has it, which is a different refusal
  // from a variable whose type cannot be read as a dtype.
  EXPECT_EQ(FailureText(analyze::dtype_of(Obj(tvm_test::Field(buffer, "ty")))),
            "NotCovered: dtype_of on a value without a type");
  EXPECT_EQ(FailureText(analyze::dtype_of(Obj(tvm_test::VarOfType("ir.Var", tvm_test::MissingType())))),
            "NotCovered: dtype_of on an expression with an opaque type");
  // A call without a result, typed as the void primitive or the empty tuple.
  EXPECT_EQ(analyze::dtype_of(Obj(tvm_test::CallOf("vura.cuda.cta_sync", tvm_test::PrimType("void")))).value(), "");
  Any empty_tuple = tvm_test::Node("ir.TupleType", {{"fields", tvm_test::Array({})}});
  EXPECT_EQ(analyze::dtype_of(Obj(tvm_test::CallOf("vura.cuda.cta_sync", empty_tuple))).value(), "");
  // Only the empty tuple stands for no result. A tuple with a single int32 field is not unwrapped
  // to int32 but refused as opaque.
  Any one_field = tvm_test::Node("ir.TupleType", {{"fields", tvm_test::Array({tvm_test::PrimType("int32")})}});
  EXPECT_EQ(FailureText(analyze::dtype_of(Obj(tvm_test::CallOf("vura.cuda.cta_sync", one_field)))),
            "NotCovered: dtype_of on an expression with an opaque type");
}

TEST(Downcasts, VariablesBuffersAndPrimitives) {
  Any buffer = tvm_test::BufferVar("A", "float16", "shared");
  Any x = tvm_test::Var("x", "int32");
  auto b = analyze::as_buffer(Obj(buffer));
  ASSERT_TRUE(b);
  EXPECT_EQ(analyze::buffer_name(*b), "A");
  EXPECT_EQ(analyze::buffer_dtype(*b), "float16");
  EXPECT_EQ(analyze::buffer_scope(*b), "shared");
  // buffer_ref must lead back to the very object the buffer view was made from, since same
  // compares identity. Two separately built literals with the value 1 are not the same, as the
  // last check of this case shows.
  EXPECT_TRUE(analyze::same(analyze::buffer_ref(*b), Obj(buffer)));
  EXPECT_FALSE(analyze::as_buffer(Obj(x)));
  EXPECT_TRUE(analyze::as_var(Obj(x)));
  EXPECT_FALSE(analyze::as_var(Obj(tvm_test::IntImm("int32", 1))));

  EXPECT_TRUE(analyze::prim(Obj(x)).ok());
  // A buffer is a variable too, but its type is not a primitive one, so the host's conversion
  // error comes back as a failure result and is not thrown.
  EXPECT_EQ(FailureText(analyze::prim(Obj(buffer))),
            "Host TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`");
  EXPECT_EQ(analyze::prim_dtype(Obj(tvm_test::PrimType("bool")))->str(), "bool");
  EXPECT_FALSE(analyze::prim_dtype(Obj(tvm_test::PointerType("int8", ""))));
  EXPECT_FALSE(analyze::same(Obj(tvm_test::IntImm("int32", 1)), Obj(tvm_test::IntImm("int32", 1))));
}

// ---------------------------------------------------------------- static values

TEST(StaticValues, IntegersThroughTheAnalyzer) {
  auto analyzer = tvm::analysis::Analyzer::new_();
  Any x = tvm_test::Var("x", "int32");
  Any ty = tvm_test::PrimType("int32");
  auto expr = [&](const char* key, Any lhs, Any rhs) {
    return tvm_test::Node(key, {{"ty", ty}, {"lhs", lhs}, {"rhs", rhs}}).as<tvm::ir::Expr>();
  };
  tvm::ir::Expr folded = expr("prim.Mul", tvm_test::IntImm("int32", 6), tvm_test::IntImm("int32", 7));
  // The product 6 * 7 is not a literal node; the value 42 comes from simplifying it with the
  // analyzer first.
  EXPECT_EQ(analyze::static_int(analyzer, folded, "Ramp.stride", "must be a static integer").value(), 42);

  tvm::ir::Expr open = expr("prim.Add", x, tvm_test::IntImm("int32", 1));
  auto r = analyze::static_int(analyzer, open, "buffer:A:requires", "a static integer");
  // The message joins the label, the requirement and the printed expression, so callers have to
  // word the first two arguments so that they read as one sentence.
  EXPECT_EQ(FailureText(r), "Unsupported: buffer:A:requires a static integer, got " +
                                analyze::repr_text(open).value());
  EXPECT_TRUE(r.failure().get_if<Failure::Unsupported>()->unsupported.empty());
}

TEST(StaticValues, Strings) {
  EXPECT_EQ(analyze::static_string(Obj(tvm_test::StringImm("sync")), "mode").value(), "sync");
  Any x = tvm_test::Var("x", "int32");
  EXPECT_EQ(FailureText(analyze::static_string(Obj(x), "mode")),
            "Unsupported: mode must be a static string, got " + analyze::repr_text(Obj(x)).value());
}

TEST(ReprText, HostFaultsAreHostFailures) {
  static TVMFFIObject header;
  int32_t index = NewObjectType("talvex.test.FailingRepr");
  // The hook is attached to a type made for this case alone, because a failing printer on a shared
  // type would break the messages of other cases.
  tvm_ffi::Function hook = tvm_ffi::Function::from_callable(
      [](std::span<const tvm_ffi::AnyView>) -> Any { throw tvm_ffi::Error("KeyError", "printer broke"); });
  const TVMFFIByteArray name{"__ffi_repr__", 12};
  // The raw cell does not own the function. The local hook keeps it alive until the registration
  // below has taken the value.
  TVMFFIAny value = Any(hook).raw();
  ASSERT_EQ(TVMFFITypeRegisterAttr(index, &name, &value), 0);
  EXPECT_EQ(FailureText(analyze::repr_text(FakeObject(&header, index))),
            "Host KeyError: printer broke");
  EXPECT_TRUE(analyze::repr_text(Obj(tvm_test::Var("x", "int32"))).ok());
}

// ---------------------------------------------------------------- spans

Any SpanOf(const std::string& name, int64_t line, int64_t column, int64_t end_line,
           int64_t end_column) {
  tvm_test::Fields fields = {{"line", Any(line)}, {"column", Any(column)},
                             {"end_line", Any(end_line)}, {"end_column", Any(end_column)}};
  // An empty name leaves the source field out altogether, which is not the same as a source whose
  // name is empty.
  if (name.empty()) return tvm_test::Node("ir.Span", fields);
  Any source = tvm_test::Node("ir.SourceName", {{"name", Any(name)}});
  return tvm_test::Node("ir.Span", {{"source_name", source}, {"line", Any(line)},
                                    {"column", Any(column)}, {"end_line", Any(end_line)},
                                    {"end_column", Any(end_column)}});
}

TEST(SpanJson, SingleAndSequentialSpans) {
  using nlohmann::json;
  const json k_b = {{"column", 2}, {"end_column", 9}, {"end_line", 4}, {"kind", "span"},
                    {"line", 3}, {"source_name", "k.py"}};
  EXPECT_EQ(analyze::span_json(Obj(SpanOf("k.py", 3, 2, 4, 9))), k_b);
  // A span of zero width is valid: the end column may equal the start column, and only a smaller
  // one on the same line is refused, as with 5 to 4 below.
  EXPECT_EQ(analyze::span_json(Obj(SpanOf("k.py", 3, 5, 3, 5))).value()["end_column"], 5);
  const std::pair<const char*, Any> none_cases[] = {
      {"line 0", SpanOf("k.py", 0, 1, 1, 1)},
      {"end line before line", SpanOf("k.py", 4, 1, 3, 9)},
      {"end column before column", SpanOf("k.py", 3, 5, 3, 4)},
      {"no source name", SpanOf("", 3, 1, 3, 2)},
      {"empty source name", SpanOf("", 3, 1, 3, 2)},
  };
  for (const auto& [label, span] : none_cases) {
    EXPECT_EQ(analyze::span_json(Obj(span)), std::nullopt) << label;
  }
  // This span is built by hand because it needs a source node that is present but has an empty
  // name, which SpanOf does not produce.
  EXPECT_EQ(analyze::span_json(Obj(tvm_test::Node(
                "ir.Span", {{"source_name", tvm_test::Node("ir.SourceName", {{"name", Any("")}})},
                            {"line", Any(1)}, {"column", Any(1)}, {"end_line", Any(1)},
                            {"end_column", Any(1)}}))),
            std::nullopt);
  EXPECT_EQ(analyze::span_json(ObjectRef()), std::nullopt);

  // The outer node needs a position of its own to be built, but the result has only the kind and
  // the members, so these ones never show up.
  auto sequential = [](std::initializer_list<Any> members) {
    return Obj(tvm_test::Node("ir.SequentialSpan", {{"line", Any(1)}, {"column", Any(1)},
                                                    {"end_line", Any(1)}, {"end_column", Any(1)},
                                                    {"spans", tvm_test::Array(members)}}));
  };
  // A member that cannot be rendered is dropped without failing the rest: two go in and one comes
  // out. If none is left, as in the next check, the whole sequence has no value.
  EXPECT_EQ(analyze::span_json(sequential({SpanOf("k.py", 0, 1, 1, 1), SpanOf("k.py", 3, 2, 4, 9)})),
            json({{"kind", "sequential"}, {"spans", {k_b}}}));
  EXPECT_EQ(analyze::span_json(sequential({SpanOf("k.py", 0, 1, 1, 1)})), std::nullopt);

  Any spanned = tvm_test::Node("ir.Var", {{"span", SpanOf("k.py", 3, 2, 4, 9)},
                                          {"ty", tvm_test::PrimType("int32")},
                                          {"name", Any("x")}});
  ASSERT_TRUE(analyze::node_span(Obj(spanned)));
  EXPECT_EQ(analyze::span_json(*analyze::node_span(Obj(spanned))), k_b);
  EXPECT_FALSE(analyze::node_span(Obj(tvm_test::Var("x", "int32"))));
  EXPECT_FALSE(analyze::node_span(Obj(tvm_test::PrimType("int32"))));
}

// The source map writes spans as text: the same value as span_json, compact,
// or nothing at all where span_json has none.
TEST(SpanJson, TextFormMatchesTheValue) {
  auto sequential = [](std::initializer_list<Any> members) {
    return tvm_test::Node("ir.SequentialSpan", {{"line", Any(1)}, {"column", Any(1)},
                                                {"end_line", Any(1)}, {"end_column", Any(1)},
                                                {"spans", tvm_test::Array(members)}});
  };
  const Any bad = SpanOf("k.py", 0, 1, 1, 1);
  const Any escaped = SpanOf("dir\\\"k\"\n.py", 3, 2, 4, 9);
  // The nested rows matter for the text form, which cannot know in advance whether a sequence will
  // have a member. Dropped members must leave no stray separator or bracket, and a sequence that
  // ends up empty must vanish from its parent.
  const std::pair<const char*, Any> cases[] = {
      {"single", SpanOf("k.py", 3, 2, 4, 9)},
      {"escaped source name", escaped},
      {"unrenderable", bad},
      {"sequential", sequential({bad, escaped, SpanOf("k.py", 5, 1, 5, 2)})},
      {"sequential of nothing renderable", sequential({bad, sequential({bad})})},
      {"nested with a renderable member", sequential({sequential({bad}), sequential({bad, escaped})})},
      {"empty sequential", sequential({})},
  };
  for (const auto& [label, span] : cases) {
    SCOPED_TRACE(label);
    std::optional<nlohmann::json> value = analyze::span_json(Obj(span));
    // Starting from text that is already there shows that the function appends, and that it leaves
    // the string exactly as it was when it returns false, even after going through several
    // members.
    std::string out = "prefix";
    EXPECT_EQ(analyze::append_span_json(out, Obj(span)), value.has_value());
    EXPECT_EQ(out, "prefix" + (value ? value->dump() : ""));
  }
  std::string out;
  EXPECT_FALSE(analyze::append_span_json(out, ObjectRef()));
  EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------- text

TEST(Text, CapitalizeAndSortedUnique) {
  // Uppercasing can lengthen the text, since ß becomes SS, so the first character cannot be
  // replaced in place. Only that character changes; the later ß stays.
  EXPECT_EQ(analyze::capitalize("ßtraße"), "SStraße");
  EXPECT_EQ(analyze::capitalize(""), "");
  EXPECT_EQ(analyze::capitalize("éclair"), "Éclair");
  EXPECT_EQ(analyze::upper_first("warp"), "Warp");
  EXPECT_EQ(analyze::capitalize("1st"), "1st");
  // The byte 0xff never occurs in valid UTF-8, and such text passes through unchanged instead of
  // failing.
  EXPECT_EQ(analyze::capitalize("\xffx"), "\xffx");
  // The order is by byte value, so the capital B comes before a, and the repeated b is kept once.
  EXPECT_EQ(analyze::sorted_unique({"b", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace vocabulary_test
