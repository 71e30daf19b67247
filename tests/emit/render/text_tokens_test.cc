// Character classes, typed integers, the tokenizer and the call rewriter of
// generated text.
#include "frontend/emit/render/text_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace frontend::emit::shared_blocks {
namespace text_tokens_test {
namespace {

using analyze::Failure;

// The code point is signed so that -1 can stand for a byte that does not decode. The expected
// classes are listed in the order ident, space, numeric, upper, digit value.
struct ClassCase {
  int32_t code_point;
  CharClasses expected;
};

TEST(CharClasses, AsciiRangesAndUnicodeProperties) {
  // A digit value of 0 does not tell a zero from a character without a digit value, so callers
  // have to look at `numeric` as well: the Arabic-Indic three is numeric with value 0. `ident`
  // means that a character may occur in an identifier, which is why '7' has it too.
  const std::vector<ClassCase> cases = {
      {'a', {true, false, false, false, 0}},
      {'Z', {true, false, false, true, 0}},
      {'_', {true, false, false, false, 0}},
      {'7', {true, false, true, false, 7}},
      {' ', {false, true, false, false, 0}},
      {'\t', {false, true, false, false, 0}},
      {0x1C, {false, true, false, false, 0}},
      {0x1F, {false, true, false, false, 0}},
      {0x0B, {false, false, false, false, 0}},  // vertical tab is not white space
      {'(', {false, false, false, false, 0}},
      {0x00E9, {true, false, false, false, 0}},  // é
      {0x00C9, {true, false, false, true, 0}},   // É
      {0x0663, {true, false, true, false, 0}},   // Arabic-Indic three: numeric, no digit value
      {0x2164, {true, false, true, true, 0}},    // Roman numeral five: letter number, upper case
      {0x00A0, {false, true, false, false, 0}},  // no-break space
      {0x2003, {false, true, false, false, 0}},  // em space
      {0x00D7, {false, false, false, false, 0}},  // multiplication sign
      {-1, {false, false, false, false, 0}},     // undecodable byte
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.code_point);
    CharClasses got = property(c.code_point);
    EXPECT_EQ(got.ident, c.expected.ident);
    EXPECT_EQ(got.space, c.expected.space);
    EXPECT_EQ(got.numeric, c.expected.numeric);
    EXPECT_EQ(got.upper, c.expected.upper);
    EXPECT_EQ(got.digit, c.expected.digit);
  }
}

TEST(TypedInteger, SplitsAtTheFirstUnderscore) {
  // Since the cut is at the first underscore, "3_u64_x" is tried as "3" and "u64_x" and refused,
  // as "1_000" is for its suffix "000". The digits may be non-ASCII numerals, but a letter among
  // them, as in "3a_u64", rules the text out.
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>> cases = {
      {"3_u64", {{"3", "u64"}}},
      {"12_isize", {{"12", "isize"}}},
      {"0_i8", {{"0", "i8"}}},
      {"\u0663_u8", {{"\u0663", "u8"}}},
      {"1_000", std::nullopt},
      {"_u8", std::nullopt},
      {"3u64", std::nullopt},
      {"3_u128", std::nullopt},
      {"3_u64_x", std::nullopt},
      {"3a_u64", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::optional<TypedInteger> got = integer(text);
    ASSERT_EQ(got.has_value(), expected.has_value());
    // Past this point `got` holds a value, and the assertion above has shown that `expected` does
    // too, so both can be dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->digits, expected->first);
    EXPECT_EQ(got->suffix, expected->second);
  }
}

using Expected = std::vector<std::pair<std::string, TokKind>>;

Expected texts_and_kinds(const std::vector<Tok>& toks) {
  Expected out;
  for (const Tok& t : toks) out.emplace_back(t.text, t.kind);
  return out;
}

constexpr TokKind I = TokKind::Ident;
constexpr TokKind N = TokKind::Number;
constexpr TokKind S = TokKind::Str;
constexpr TokKind L = TokKind::Lifetime;
constexpr TokKind P = TokKind::Punct;

TEST(Tokens, TextsAndKinds) {
  // Several literals are written in two pieces, such as "a\x0B" "b", because a hex escape takes in
  // as many hex digits as follow and would swallow the b. Among the operators, `..=`, `..`, `=>`,
  // `::` and `->` stay whole, while `<=`, `&&` and `>>` come out as single characters. A digit run
  // that continues into something other than a known suffix, as in "7_u128", gives its digit as
  // punctuation and the rest as an identifier.
  const std::vector<std::pair<std::string, Expected>> cases = {
      {"", {}},
      {" \t\n\r\f\x1C ", {}},
      {"a/*b", {{"a", I}, {"/", P}, {"*", P}, {"b", I}}},
      {"/* a /* b */ c */ d", {{"c", I}, {"*", P}, {"/", P}, {"d", I}}},  // comments do not nest
      {"x /* ( */ y // )", {{"x", I}, {"y", I}}},
      {R"(s = "a\"b" + c)", {{"s", I}, {"=", P}, {R"("a\"b")", S}, {"+", P}, {"c", I}}},
      {R"("a\\" b)", {{R"("a\\")", S}, {"b", I}}},
      {R"("ab c)", {{"\"", P}, {"ab", I}, {"c", I}}},
      {R"(x "a" "b)", {{"x", I}, {R"("a")", S}, {"\"", P}, {"b", I}}},
      {R"(r"(x" + r#"y"#)", {{"r", I}, {R"("(x")", S}, {"+", P}, {"r", I}, {"#", P}, {R"("y")", S}, {"#", P}}},
      {"'static", {{"'static", L}}},
      {"'outer: loop", {{"'outer", L}, {":", P}, {"loop", I}}},
      {"'a'", {{"'a", L}, {"'", P}}},
      {"'1'", {{"'", P}, {"1", N}, {"'", P}}},
      {"'", {{"'", P}}},
      {"&'_ T", {{"&", P}, {"'_", L}, {"T", I}}},
      {"..= ... => == :: -> ..", {{"..=", P}, {"..", P}, {".", P}, {"=>", P}, {"=", P}, {"=", P},
                                   {"::", P}, {"->", P}, {"..", P}}},
      {"a<=b&&c>>d", {{"a", I}, {"<", P}, {"=", P}, {"b", I}, {"&", P}, {"&", P}, {"c", I},
                      {">", P}, {">", P}, {"d", I}}},
      {"a\x0B" "b", {{"a", I}, {"\x0B", P}, {"b", I}}},
      {"42 7_i32 7_u64", {{"42", N}, {"7_i32", N}, {"7_u64", N}}},
      {"7_u128", {{"7", P}, {"_u128", I}}},
      {"0x1F", {{"0", P}, {"x1F", I}}},
      {"1_000", {{"1", P}, {"_000", I}}},
      {"1.5", {{"1", N}, {".", P}, {"5", N}}},
      {"x[3]", {{"x", I}, {"[", P}, {"3", N}, {"]", P}}},
      {"caf\u00E9 na\u00EFve_2", {{"caf\u00E9", I}, {"na\u00EFve_2", I}}},
      {"\u03B1\u03B2", {{"\u03B1", P}, {"\u03B2", P}}},  // a non-ASCII letter starts no identifier
      {"\u00E9" "1", {{"\u00E9", P}, {"1", P}}},          // a digit right after a letter
      {"x\u0663", {{"x\u0663", I}}},
      {"\u0663_u8 \u0663", {{"\u0663_u8", N}, {"\u0663", N}}},
      {"a\u00A0b", {{"a", I}, {"b", I}}},
      {"a\xFF" "b", {{"a", I}, {"\xFF", P}, {"b", I}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(texts_and_kinds(tokens(text)), expected);
  }
}

TEST(Tokens, LeadingTextAndSpans) {
  // Each token lists its text, the text leading up to it, its start, its end and its kind.
  // Positions are byte offsets: the no-break space takes two bytes, so the x after it starts at 2.
  // A comment counts as one space in the leading text while the newline after it is kept, so "x //
  // note\ny" gives y the leading text "  \n".
  const std::vector<std::pair<std::string, std::vector<Tok>>> cases = {
      {"a  b", {{"a", "", 0, 1, I}, {"b", "  ", 3, 4, I}}},
      {"x // note\ny", {{"x", "", 0, 1, I}, {"y", "  \n", 10, 11, I}}},
      {"a/*b*/c", {{"a", "", 0, 1, I}, {"c", " ", 6, 7, I}}},
      {"\t'a' // end", {{"'a", "\t", 1, 3, L}, {"'", "", 3, 4, P}}},
      {"\u00A0x ", {{"x", "\u00A0", 2, 3, I}}},
      {"\"\u00E9\"::<u8>", {{"\"\u00E9\"", "", 0, 4, S}, {"::", "", 4, 6, P}, {"<", "", 6, 7, P},
                            {"u8", "", 7, 9, I}, {">", "", 9, 10, P}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tokens(text), expected);
  }
}

// A text full of unclosed openers is read in one pass and still gives one
// token per opener.
TEST(Tokens, UnclosedOpenersStayPunctuation) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "/*\\\"";
  std::vector<Tok> toks = tokens(text);
  ASSERT_EQ(toks.size(), 8000u);
  EXPECT_EQ(toks[0].text, "/");
  EXPECT_EQ(toks[1].text, "*");
  EXPECT_EQ(toks[2].text, "\\");
  EXPECT_EQ(toks[3].text, "\"");
}

// The hash each token view carries is the hash of its text alone, whether
// the token ends the text or is followed by more, and whatever its length:
// names from elsewhere are looked up among the tokens by that hash.
TEST(Tokens, ViewHashesAreTheHashesOfTheirTexts) {
  // The lengths 7, 8 and 9 lie around a block of eight bytes, and the longer names span several
  // blocks, where a hash that reads in blocks could pick up bytes beyond the token.
  const std::vector<std::string> texts = {
      "a", "ab(c)", "x+1_u64", "abcdefg", "abcdefgh", "abcdefghi", "abcdefgh_abcdefgh",
      "abcdefgh_abcdefgh_abcdefgh_xyz", "f(abcdefghijklmnop, q)", "\"anonymous_buffer_12\" ::<",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<TokView> views;
    token_views(text, views);
    ASSERT_EQ(views.size(), tokens(text).size());
    // Copying the view into a string of its own cuts off whatever follows the token in the text,
    // so a hash that depended on those bytes would differ here.
    for (const TokView& view : views) EXPECT_EQ(view.hash, token_hash(std::string(view.text)));
  }
  EXPECT_NE(token_hash("ab"), token_hash("ba"));
  // The string is built with an explicit length of 2 to keep the zero byte; a hash that padded
  // short texts with zeros and ignored their length would give both the same value.
  EXPECT_NE(token_hash("a"), token_hash(std::string("a\0", 2)));
}

CallRewrites map_of(std::vector<std::pair<std::string, CallRewrite>> entries) {
  CallRewrites calls;
  for (auto& [name, call] : entries) calls.emplace(name, std::move(call));
  return calls;
}

TEST(Rewrite, RedirectsCallsAndAppendsArguments) {
  const CallRewrite to_g{"g", {"&[1_u64]"}};
  struct Case {
    std::string text;
    CallRewrites calls;
    std::string expected;
  };
  // The appended arguments adapt to what stands before the closing parenthesis: a comma is added
  // after a last argument, a trailing comma is reused, and an empty list gets none. The original
  // spacing is kept, as in "g (a , &[1_u64])". Names match as whole tokens, so f2 is left alone
  // while x.f and m::f are redirected, and an f( inside a comment stays as it is.
  const std::vector<Case> cases = {
      {"f(a)", map_of({{"f", to_g}}), "g(a, &[1_u64])"},
      {"f()", map_of({{"f", to_g}}), "g( &[1_u64])"},
      {"f(a,)", map_of({{"f", to_g}}), "g(a, &[1_u64])"},
      {"f (a )", map_of({{"f", to_g}}), "g (a , &[1_u64])"},
      {"h(f(x))", map_of({{"f", {"g", {"&[2_i32]"}}}}), "h(g(x, &[2_i32]))"},
      {"f(f(1))", map_of({{"f", to_g}}), "g(g(1, &[1_u64]), &[1_u64])"},
      {"f(a) + f2(b)", map_of({{"f", {"g", {}}}}), "g(a) + f2(b)"},
      {"x.f(a); m::f(b)", map_of({{"f", {"g", {}}}}), "x.g(a); m::g(b)"},
      {"f(a)", map_of({{"f", {"g", {"&[1_u8]", "&[\"l\"]"}}}}), "g(a, &[1_u8], &[\"l\"])"},
      {"f(\"(\") /* f( */ // f(\nf(x)", map_of({{"f", to_g}}),
       "g(\"(\", &[1_u64]) /* f( */ // f(\ng(x, &[1_u64])"},
      {"ctx = TalVexModuleFuture(k_0(ctx, warp, a[i])).await?;", map_of({{"k_0", {"k_0_shared", {"&[3_u64]"}}}}),
       "ctx = TalVexModuleFuture(k_0_shared(ctx, warp, a[i], &[3_u64])).await?;"},
      {"f(a) /* ( */ \"(\"", CallRewrites{}, "f(a) /* ( */ \"(\""},
      {"", map_of({{"f", to_g}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    analyze::Result<support::LargeString> got = rewrite(c.text, c.calls);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string_view(got.value()), c.expected);
  }
}

TEST(Rewrite, UnbalancedParenthesesFail) {
  for (const std::string text : {")", "f(", "(()", "a)(", "f(\")\""}) {
    // Each text is tried with and without rewrites, as the balance is checked even when there is
    // nothing to replace. In "a)(" the counts agree but the order is wrong, and in the last text
    // the closing parenthesis is inside a string and does not count.
    for (const CallRewrites& calls : {CallRewrites{}, map_of({{"f", {"g", {"x"}}}})}) {
      SCOPED_TRACE(text);
      analyze::Result<support::LargeString> got = rewrite(text, calls);
      ASSERT_FALSE(got.ok());
      const auto* host = got.failure().get_if<Failure::Host>();
      ASSERT_NE(host, nullptr);
      EXPECT_EQ(host->error.kind(), "ValueError");
      EXPECT_EQ(host->error.message(),
                "TalVex shared-block pass failed:\nunbalanced generated parentheses");
    }
  }
}

}  // namespace
}  // namespace text_tokens_test
}  // namespace frontend::emit::shared_blocks
