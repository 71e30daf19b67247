// Tokens of generated text and the call rewriter. Positions are byte
// offsets; characters are decoded from UTF-8 where a rule looks at one, and
// an undecodable byte is a character of its own with no class.
#include "frontend/emit/render/text_tokens.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>

namespace frontend::emit::shared_blocks {
namespace {

constexpr std::array<std::string_view, 10> kIntegerSuffixes = {
    "isize", "usize", "i8", "u8", "i16", "u16", "i32", "u32", "i64", "u64"};

// Operators read as one token, longest first; every other character stands alone.
constexpr std::array<std::string_view, 5> kJoinedOperators = {"..=", "::", "->", "=>", ".."};

constexpr std::string_view kUnbalanced =
    "TalVex shared-block pass failed:\nunbalanced generated parentheses";

int32_t previous_code_point(std::string_view text, size_t at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(bytes, 0, i, c);
  return c;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_category_n(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

// The classes of the ASCII characters, looked up by byte.
constexpr CharClasses ascii_classes(int c) {
  bool digit = c >= '0' && c <= '9';
  bool upper = c >= 'A' && c <= 'Z';
  bool letter = upper || (c >= 'a' && c <= 'z');
  bool space = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || (c >= 0x1C && c <= 0x1F);
  return {letter || digit || c == '_', space, digit, upper, static_cast<uint8_t>(digit ? c - '0' : 0)};
}

constexpr std::array<CharClasses, 128> kAsciiClasses = [] {
  std::array<CharClasses, 128> table{};
  for (int c = 0; c < 128; ++c) table[static_cast<size_t>(c)] = ascii_classes(c);
  return table;
}();

// The end of the longest run from `at` of characters that have `member`.
// ASCII bytes, nearly all of generated text, are classed without decoding.
template <bool CharClasses::*member>
size_t run_end(std::string_view text, size_t at) {
  while (at < text.size()) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (!(kAsciiClasses[byte].*member)) break;
      ++at;
      continue;
    }
    Decoded d = decode(text, at);
    if (!(property(d.code_point).*member)) break;
    at = d.next;
  }
  return at;
}

bool is_ident_at(std::string_view text, size_t at) {
  return at < text.size() && property(decode(text, at).code_point).ident;
}

// The token of a numeric character at `at`: its end and kind.
std::pair<size_t, TokKind> number_token(std::string_view text, size_t at, size_t first_end) {
  if (at > 0) {
    auto before = static_cast<unsigned char>(text[at - 1]);
    bool ident = before < 0x80 ? kAsciiClasses[before].ident : property(previous_code_point(text, at)).ident;
    if (ident) return {first_end, TokKind::Punct};
  }
  size_t end = run_end<&CharClasses::numeric>(text, at);
  if (end < text.size() && text[end] == '_') {
    size_t suffixed = ident_end(text, end + 1);
    if (integer(text.substr(at, suffixed - at))) end = suffixed;
  }
  if (is_ident_at(text, end)) return {first_end, TokKind::Punct};
  return {end, TokKind::Number};
}

// The ASCII characters some joined operator starts with.
constexpr std::array<bool, 128> kJoinedStarts = [] {
  std::array<bool, 128> starts{};
  for (std::string_view op : kJoinedOperators) starts[static_cast<size_t>(op[0])] = true;
  return starts;
}();

size_t punct_end(std::string_view text, size_t at, size_t first_end) {
  auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80 || !kJoinedStarts[c]) return first_end;
  std::string_view rest = text.substr(at);
  for (std::string_view op : kJoinedOperators) {
    if (rest.starts_with(op)) return at + op.size();
  }
  return first_end;
}

// A span of the text and its kind; the text is read from the source.
struct Span {
  size_t start = 0;
  size_t end = 0;
  TokKind kind = TokKind::Punct;
};

// Reads the tokens of a text one at a time, so that a caller that needs no
// token list never holds one. Remembers which searches have failed: once no
// closing "*/" (or no closing quote) follows some point, none follows any
// later point, so a text full of unclosed openers is still read in one pass.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token, with what stood before it appended to `leading` (when
  // given); nothing after the last token.
  std::optional<Span> next(std::string* leading) {
    while (i_ < text_.size()) {
      auto byte = static_cast<unsigned char>(text_[i_]);
      Decoded first = byte < 0x80 ? Decoded{byte, i_ + 1} : decode(text_, i_);
      CharClasses classes = byte < 0x80 ? kAsciiClasses[byte] : property(first.code_point);
      if (classes.space) {
        size_t end = run_end<&CharClasses::space>(text_, first.next);
        if (leading) leading->append(text_.substr(i_, end - i_));
        i_ = end;
        continue;
      }
      const char second = i_ + 1 < text_.size() ? text_[i_ + 1] : '\0';
      if (byte == '/' && second == '/') {
        if (leading) *leading += ' ';
        i_ = std::min(text_.find('\n', i_ + 2), text_.size());
        continue;
      }
      if (byte == '/' && second == '*') {
        if (std::optional<size_t> end = block_comment_end()) {
          if (leading) *leading += ' ';
          i_ = *end;
          continue;
        }
      }
      Span span{i_, token_end(first, classes.numeric)};
      span.kind = kind_;
      i_ = span.end;
      return span;
    }
    return std::nullopt;
  }

 private:
  // The end of the token that starts at i_ with `first`; sets kind_.
  size_t token_end(Decoded first, bool numeric) {
    kind_ = TokKind::Punct;
    char c = text_[i_];
    if (c == '"') {
      std::optional<size_t> close = string_end();
      if (!close) return first.next;
      kind_ = TokKind::Str;
      return *close;
    }
    if (c == '\'') {
      if (i_ + 1 >= text_.size() || !(is_ascii_letter(text_[i_ + 1]) || text_[i_ + 1] == '_')) {
        return first.next;
      }
      kind_ = TokKind::Lifetime;
      return ident_end(text_, i_ + 2);
    }
    if (is_ascii_letter(c) || c == '_') {
      kind_ = TokKind::Ident;
      return ident_end(text_, first.next);
    }
    if (numeric) {
      auto [end, kind] = number_token(text_, i_, first.next);
      kind_ = kind;
      return end;
    }
    return punct_end(text_, i_, first.next);
  }

  std::optional<size_t> block_comment_end() {
    if (comments_unclosed_) return std::nullopt;
    size_t close = text_.find("*/", i_ + 2);
    if (close == std::string_view::npos) {
      comments_unclosed_ = true;
      return std::nullopt;
    }
    return close + 2;
  }

  std::optional<size_t> string_end() {
    if (strings_unclosed_) return std::nullopt;
    for (size_t j = i_ + 1; j < text_.size(); ++j) {
      if (text_[j] == '\\') {
        ++j;  // continuation bytes are never a quote or a backslash
      } else if (text_[j] == '"') {
        return j + 1;
      }
    }
    strings_unclosed_ = true;
    return std::nullopt;
  }

  std::string_view text_;
  size_t i_ = 0;
  TokKind kind_ = TokKind::Punct;
  bool comments_unclosed_ = false;
  bool strings_unclosed_ = false;
};

}  // namespace

Decoded decode(std::string_view text, size_t at) {
  if (static_cast<unsigned char>(text[at]) < 0x80) return {text[at], at + 1};
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  return {c, static_cast<size_t>(i)};
}

bool is_numeric_text(std::string_view text) {
  return !text.empty() && run_end<&CharClasses::numeric>(text, 0) == text.size();
}

size_t ident_end(std::string_view text, size_t at) { return run_end<&CharClasses::ident>(text, at); }

CharClasses property(int32_t c) {
  if (c < 0) return {};
  if (c < 0x80) return kAsciiClasses[static_cast<size_t>(c)];
  bool numeric = is_category_n(c);
  return {u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 || numeric,
          u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0, numeric,
          u_hasBinaryProperty(c, UCHAR_UPPERCASE) != 0, 0};
}

std::optional<TypedInteger> integer(std::string_view text) {
  size_t underscore = text.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(0, underscore);
  std::string_view suffix = text.substr(underscore + 1);
  if (!is_numeric_text(digits)) return std::nullopt;
  for (std::string_view known : kIntegerSuffixes) {
    if (suffix == known) return TypedInteger{digits, suffix};
  }
  return std::nullopt;
}

void token_views(std::string_view text, std::vector<TokView>& out, std::vector<std::string>* leading) {
  out.clear();
  out.reserve(text.size() / 4 + 1);  // generated code averages more than four bytes a token
  Lexer lexer(text);
  std::string before;
  while (std::optional<Span> span = lexer.next(leading ? &before : nullptr)) {
    out.push_back(
        TokView{text.substr(span->start, span->end - span->start), span->start, span->end, span->kind});
    if (leading) leading->push_back(std::exchange(before, std::string()));
  }
}

size_t token_count(std::string_view text) {
  Lexer lexer(text);
  size_t count = 0;
  while (lexer.next(nullptr)) ++count;
  return count;
}

std::vector<Tok> tokens(std::string_view text) {
  std::vector<std::string> leading;
  std::vector<TokView> views;
  token_views(text, views, &leading);
  std::vector<Tok> out;
  out.reserve(views.size());
  for (size_t k = 0; k < views.size(); ++k) {
    const TokView& v = views[k];
    out.push_back(Tok{std::string(v.text), std::move(leading[k]), v.start, v.end, v.kind});
  }
  return out;
}

analyze::Result<std::string> rewrite(std::string_view text, const CallRewrites& calls) {
  std::vector<const CallRewrite*> open;  // per open parenthesis: the rewrite of its call, if any
  std::string out;
  out.reserve(text.size() + text.size() / 8);  // room for the inserted arguments
  size_t copied = 0;
  // Edits arise in text order (a rename ends before the "(" that follows it,
  // an insertion sits at its ")"), so they are applied as they are found.
  auto edit = [&](size_t start, size_t end, std::string_view replacement) {
    out.append(text.substr(copied, start - copied));
    out.append(replacement);
    copied = end;
  };
  auto text_of = [&](const Span& span) { return text.substr(span.start, span.end - span.start); };
  Lexer lexer(text);
  std::optional<Span> previous;
  while (std::optional<Span> tok = lexer.next(nullptr)) {
    std::string_view tok_text = text_of(*tok);
    if (tok_text == "(") {
      const CallRewrite* call = nullptr;
      if (previous && previous->kind == TokKind::Ident && !calls.empty()) {
        if (auto it = calls.find(text_of(*previous)); it != calls.end()) call = &it->second;
      }
      if (call) edit(previous->start, previous->end, call->target);
      open.push_back(call);
    } else if (tok_text == ")") {
      if (open.empty()) return analyze::Failure::host("ValueError", std::string(kUnbalanced));
      const CallRewrite* call = open.back();
      open.pop_back();
      if (call && !call->extra_args.empty()) {
        std::string_view before = text_of(*previous);
        std::string inserted = (before == "(" || before == ",") ? " " : ", ";
        for (size_t a = 0; a < call->extra_args.size(); ++a) {
          if (a > 0) inserted += ", ";
          inserted += call->extra_args[a];
        }
        edit(tok->start, tok->start, inserted);
      }
    }
    previous = tok;
  }
  if (!open.empty()) return analyze::Failure::host("ValueError", std::string(kUnbalanced));
  out.append(text.substr(copied));
  return out;
}

}  // namespace frontend::emit::shared_blocks
