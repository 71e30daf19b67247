// Tokens of generated text and the call rewriter. Positions are byte
// offsets; characters are decoded from UTF-8 where a rule looks at one, and
// an undecodable byte is a character of its own with no class.
#include "frontend/emit/render/text_tokens.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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
  if (at >= text.size()) return false;
  auto byte = static_cast<unsigned char>(text[at]);
  return byte < 0x80 ? kAsciiClasses[byte].ident : property(decode(text, at).code_point).ident;
}

// Whether `text` holds `word` from `at`; written out, since the words are a
// few bytes long and a library compare cost more than comparing.
bool holds_at(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (text[at + k] != word[k]) return false;
  }
  return true;
}

bool is_integer_suffix(std::string_view suffix) {
  return std::any_of(kIntegerSuffixes.begin(), kIntegerSuffixes.end(), [&](std::string_view known) {
    return known.size() == suffix.size() && holds_at(suffix, 0, known);
  });
}

// The token of a numeric character at `at`: its end and kind.
std::pair<size_t, TokKind> number_token(std::string_view text, size_t at, size_t first_end) {
  if (at > 0) {
    auto before = static_cast<unsigned char>(text[at - 1]);
    bool ident = before < 0x80 ? kAsciiClasses[before].ident : property(previous_code_point(text, at)).ident;
    if (ident) return {first_end, TokKind::Punct};
  }
  size_t end = run_end<&CharClasses::numeric>(text, at);
  // The digits hold no '_', so the first one starts the suffix.
  if (end < text.size() && text[end] == '_') {
    size_t suffixed = ident_end(text, end + 1);
    if (is_integer_suffix(text.substr(end + 1, suffixed - end - 1))) end = suffixed;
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

bool is_wide_at(std::string_view text, size_t at) {
  return at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80;
}

size_t punct_end(std::string_view text, size_t at, size_t first_end) {
  auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80 || !kJoinedStarts[c]) return first_end;
  for (std::string_view op : kJoinedOperators) {
    if (op[0] == text[at] && holds_at(text, at, op)) return at + op.size();
  }
  return first_end;
}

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
  if (is_integer_suffix(suffix)) return TypedInteger{digits, suffix};
  return std::nullopt;
}

namespace {

constexpr uint64_t kHashSeed = 0xcbf29ce484222325ULL;
constexpr uint64_t kHashMultiplier = 0x9e3779b97f4a7c15ULL;

uint64_t hash_word(uint64_t h, uint64_t word) {
  h = (h ^ word) * kHashMultiplier;
  return h ^ (h >> 32);
}

// The bytes from `at` (fewer than eight) as a little-endian word.
uint64_t tail_word(std::string_view text, size_t at) {
  uint64_t tail = 0;
  for (size_t k = 0; at + k < text.size(); ++k) {
    tail |= uint64_t{static_cast<unsigned char>(text[at + k])} << (8 * k);
  }
  return tail;
}

// The hash of the whole words of `text`, setting `at` to the first byte
// after them.
uint64_t hash_whole_words(std::string_view text, size_t& at) {
  uint64_t h = kHashSeed ^ text.size();
  for (at = 0; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    h = hash_word(h, word);
  }
  return h;
}

}  // namespace

uint64_t token_hash(std::string_view text) {
  size_t at = 0;
  uint64_t h = hash_whole_words(text, at);
  return hash_word(h, tail_word(text, at));
}

uint64_t TokenReader::hash(std::string_view token) const {
  size_t at = 0;
  uint64_t h = hash_whole_words(token, at);
  // On a little-endian machine the last word is read whole when the text
  // goes on for eight bytes from it, and masked to the token's bytes.
  const size_t rest = token.size() - at;
  const auto readable = static_cast<size_t>(text_.data() + text_.size() - (token.data() + at));
  if (std::endian::native != std::endian::little || rest == 0 || readable < 8) {
    return hash_word(h, tail_word(token, at));
  }
  uint64_t word;
  std::memcpy(&word, token.data() + at, 8);
  return hash_word(h, word & (~uint64_t{0} >> (64 - 8 * rest)));
}

// Initialised at compile time, so that no reader runs before it.
constinit const std::array<uint8_t, 256> TokenReader::kByteFlags = [] {
  std::array<uint8_t, 256> flags{};
  for (int c = 0; c < 128; ++c) {
    CharClasses classes = ascii_classes(c);
    uint8_t f = 0;
    if (classes.space) f |= kSpaceByte;
    if (classes.ident) f |= kIdentByte;
    if (classes.ident && !classes.numeric) f |= kIdentStartByte;
    if (!classes.space && !classes.ident && c != '"' && c != '\'' && !kJoinedStarts[static_cast<size_t>(c)]) {
      f |= kLoneByte;
    }
    flags[static_cast<size_t>(c)] = f;
  }
  return flags;
}();

bool TokenReader::next_in_full(Token& token, std::string* leading) {
  // The position is kept in a local between the branches taken for nearly
  // every token: white space, identifiers and lone punctuation.
  const char* const p = text_.data();
  const size_t n = text_.size();
  size_t i = i_;
  while (i < n) {
    auto byte = static_cast<unsigned char>(p[i]);
    const uint8_t flags = kByteFlags[byte];
    const size_t start = i;
    if (flags & kSpaceByte) {
      do ++i; while (i < n && (kByteFlags[static_cast<unsigned char>(p[i])] & kSpaceByte));
      if (is_wide_at(text_, i)) i = run_end<&CharClasses::space>(text_, i);
      if (leading) leading->append(p + start, i - start);
      continue;
    }
    if (flags & kIdentStartByte) {
      do ++i; while (i < n && (kByteFlags[static_cast<unsigned char>(p[i])] & kIdentByte));
      if (is_wide_at(text_, i)) i = ident_end(text_, i);
      token = Token{std::string_view(p + start, i - start), TokKind::Ident};
      i_ = i;
      return true;
    }
    if ((flags & kLoneByte) && !(byte == '/' && i + 1 < n && (p[i + 1] == '/' || p[i + 1] == '*'))) {
      token = Token{std::string_view(p + start, 1), TokKind::Punct};
      i_ = i + 1;
      return true;
    }
    i_ = i;
    if (byte == '/') {  // a comment starts here
      if (p[i + 1] == '/') {
        if (leading) *leading += ' ';
        i = std::min(text_.find('\n', i + 2), n);
        continue;
      }
      if (std::optional<size_t> end = block_comment_end()) {
        if (leading) *leading += ' ';
        i = *end;
        continue;
      }
      token = Token{std::string_view(p + start, 1), TokKind::Punct};  // an unclosed "/*"
      i_ = i + 1;
      return true;
    }
    if (byte < 0x80) {
      i = token_end(i + 1, kAsciiClasses[byte].numeric);
    } else {
      Decoded first = decode(text_, i);
      CharClasses classes = property(first.code_point);
      if (classes.space) {
        i = run_end<&CharClasses::space>(text_, first.next);
        if (leading) leading->append(p + start, i - start);
        continue;
      }
      i = token_end(first.next, classes.numeric);
    }
    token = Token{std::string_view(p + start, i - start), kind_};
    i_ = i;
    return true;
  }
  i_ = i;
  return false;
}

// The end of the token that starts at i_ with a character ending at
// `first_next`; sets kind_.
size_t TokenReader::token_end(size_t first_next, bool numeric) {
  kind_ = TokKind::Punct;
  char c = text_[i_];
  if (c == '"') {
    std::optional<size_t> close = string_end();
    if (!close) return first_next;
    kind_ = TokKind::Str;
    return *close;
  }
  if (c == '\'') {
    if (i_ + 1 >= text_.size() || !(is_ascii_letter(text_[i_ + 1]) || text_[i_ + 1] == '_')) {
      return first_next;
    }
    kind_ = TokKind::Lifetime;
    return ident_end(text_, i_ + 2);
  }
  if (is_ascii_letter(c) || c == '_') {
    kind_ = TokKind::Ident;
    return ident_end(text_, first_next);
  }
  if (numeric) {
    auto [end, kind] = number_token(text_, i_, first_next);
    kind_ = kind;
    return end;
  }
  return punct_end(text_, i_, first_next);
}

std::optional<size_t> TokenReader::block_comment_end() {
  if (comments_unclosed_) return std::nullopt;
  size_t close = text_.find("*/", i_ + 2);
  if (close == std::string_view::npos) {
    comments_unclosed_ = true;
    return std::nullopt;
  }
  return close + 2;
}

std::optional<size_t> TokenReader::string_end() {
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

void token_views(std::string_view text, std::vector<TokView>& out, std::vector<std::string>* leading) {
  out.clear();
  out.reserve(text.size() / 4 + 1);  // generated code averages more than four bytes a token
  TokenReader reader(text);
  std::string before;
  Token tok;
  while (reader.next(tok, leading ? &before : nullptr)) {
    out.push_back(TokView{tok.text, reader.hash(tok.text), tok.kind});
    if (leading) leading->push_back(std::exchange(before, std::string()));
  }
}

std::vector<Tok> tokens(std::string_view text) {
  std::vector<std::string> leading;
  std::vector<TokView> views;
  token_views(text, views, &leading);
  std::vector<Tok> out;
  out.reserve(views.size());
  for (size_t k = 0; k < views.size(); ++k) {
    const TokView& v = views[k];
    auto start = static_cast<uint64_t>(v.text.data() - text.data());
    out.push_back(Tok{std::string(v.text), std::move(leading[k]), start, start + v.text.size(), v.kind});
  }
  return out;
}

analyze::Result<support::LargeString> rewrite(std::string_view text, const CallRewrites& calls) {
  std::vector<const CallRewrite*> open;  // per open parenthesis: the rewrite of its call, if any
  support::LargeString out;
  out.reserve(text.size() + text.size() / 8);  // room for the inserted arguments
  size_t copied = 0;
  // Edits arise in text order (a rename ends before the "(" that follows it,
  // an insertion sits at its ")"), so they are applied as they are found.
  auto edit = [&](size_t start, size_t end, std::string_view replacement) {
    out.append(text.substr(copied, start - copied));
    out.append(replacement);
    copied = end;
  };
  auto start_of = [&](const Token& tok) { return static_cast<size_t>(tok.text.data() - text.data()); };
  TokenReader reader(text);
  std::optional<Token> previous;
  Token tok;
  while (reader.next(tok)) {
    std::string_view tok_text = tok.text;
    if (tok_text == "(") {
      const CallRewrite* call = nullptr;
      if (previous && previous->kind == TokKind::Ident && !calls.empty()) {
        if (auto it = calls.find(previous->text); it != calls.end()) call = &it->second;
      }
      if (call) edit(start_of(*previous), start_of(*previous) + previous->text.size(), call->target);
      open.push_back(call);
    } else if (tok_text == ")") {
      if (open.empty()) return analyze::Failure::host("ValueError", std::string(kUnbalanced));
      const CallRewrite* call = open.back();
      open.pop_back();
      if (call && !call->extra_args.empty()) {
        std::string_view before = previous->text;
        std::string inserted = (before == "(" || before == ",") ? " " : ", ";
        for (size_t a = 0; a < call->extra_args.size(); ++a) {
          if (a > 0) inserted += ", ";
          inserted += call->extra_args[a];
        }
        edit(start_of(tok), start_of(tok), inserted);
      }
    }
    previous = tok;
  }
  if (!open.empty()) return analyze::Failure::host("ValueError", std::string(kUnbalanced));
  out.append(text.substr(copied));
  return out;
}

}  // namespace frontend::emit::shared_blocks
