// A lexical view of generated source text and one edit over it: the helper
// factoring compares helper bodies token by token and redirects helper calls
// without disturbing the text around them. The tokenizer knows only what the
// generated text needs (identifiers, numbers, strings, lifetimes, a few joined
// operators and comments); its rules are exact because token texts decide
// which helpers are alike.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_TEXT_TOKENS_H_
#define TALVEX_FRONTEND_EMIT_RENDER_TEXT_TOKENS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/base/failure.h"
#include "frontend/name_set.h"
#include "support/large_block.h"

namespace frontend::emit::shared_blocks {

// The character classes of one Unicode code point.
struct CharClasses {
  bool ident = false;    // letter, digit or '_'; beyond ASCII: Alphabetic or category N
  bool space = false;    // ASCII white space and U+001C..U+001F (not U+000B); beyond ASCII: White_Space
  bool numeric = false;  // '0'..'9'; beyond ASCII: category N
  bool upper = false;    // 'A'..'Z'; beyond ASCII: Uppercase
  uint8_t digit = 0;     // value of an ASCII digit, else 0
};

CharClasses property(int32_t code_point);

// The classes of an ASCII character (0 to 127).
constexpr CharClasses ascii_classes(int c) {
  const bool digit = c >= '0' && c <= '9';
  const bool upper = c >= 'A' && c <= 'Z';
  const bool letter = upper || (c >= 'a' && c <= 'z');
  const bool space = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || (c >= 0x1C && c <= 0x1F);
  return {letter || digit || c == '_', space, digit, upper, static_cast<uint8_t>(digit ? c - '0' : 0)};
}

// The code point at byte `at` (negative for a byte that starts no valid
// UTF-8 character, which then counts as one character) and the offset after it.
struct Decoded {
  int32_t code_point;
  size_t next;
};
Decoded decode(std::string_view text, size_t at);
// Non-empty and made only of `numeric` characters.
bool is_numeric_text(std::string_view text);
// The end of the run of `ident` characters that starts at byte `at`.
size_t ident_end(std::string_view text, size_t at);

// An integer literal with a type suffix ("3_u64"): the digits and the suffix.
struct TypedInteger {
  std::string_view digits;
  std::string_view suffix;
};
// Splits at the first '_': present when the digits are non-empty and all
// numeric and the suffix is one of the integer types up to 64 bits.
std::optional<TypedInteger> integer(std::string_view text);

enum class TokKind : uint8_t { Ident = 0, Number = 1, Str = 2, Lifetime = 3, Punct = 4 };

struct Tok {
  std::string text;     // exactly as in the source (strings keep their quotes)
  std::string leading;  // what stood before it: white space verbatim, a comment as one space
  uint64_t start = 0;   // byte span in the tokenized text
  uint64_t end = 0;
  TokKind kind = TokKind::Punct;

  bool operator==(const Tok&) const = default;
};

// The tokens of `text` in order; white space and comments after the last
// token are dropped. Never fails.
std::vector<Tok> tokens(std::string_view text);

// A hash of a token text, the one `TokView::hash` holds.
uint64_t token_hash(std::string_view text);

// A token as a view of the text it was read from.
struct Token {
  std::string_view text;
  TokKind kind = TokKind::Punct;
};

// A token with the hash of its text.
struct TokView {
  std::string_view text;
  uint64_t hash = 0;  // token_hash(text)
  TokKind kind = TokKind::Punct;
};

// Reads the tokens of a text one at a time, so that a caller that needs no
// token list never holds one. Remembers which searches have failed: once no
// closing "*/" (or no closing quote) follows some point, none follows any
// later point, so a text full of unclosed openers is still read in one pass.
class TokenReader {
 public:
  explicit TokenReader(std::string_view text) : text_(text) {}

  // Reads the next token into `token`, with what stood before it appended
  // to `leading` (when given); false after the last token.
  bool next(Token& token, std::string* leading = nullptr) {
    // An identifier or a lone punctuation character after ASCII white
    // space, most tokens, is read here without a call.
    if (leading == nullptr) {
      const char* const p = text_.data();
      const size_t n = text_.size();
      size_t i = i_;
      while (i < n && (byte_flags(p[i]) & kSpaceByte)) ++i;
      i_ = i;
      if (i < n) {
        const uint8_t flags = byte_flags(p[i]);
        if (flags & kIdentStartByte) {
          do ++i; while (i < n && (byte_flags(p[i]) & kIdentByte));
          if (i == n || static_cast<unsigned char>(p[i]) < 0x80) {
            token = Token{std::string_view(p + i_, i - i_), TokKind::Ident};
            i_ = i;
            return true;
          }
        } else if ((flags & kLoneByte) && p[i] != '/') {
          token = Token{std::string_view(p + i, 1), TokKind::Punct};
          i_ = i + 1;
          return true;
        }
      }
    }
    return next_in_full(token, leading);
  }
  // token_hash(token) of a token this reader gave, read a word at a time.
  uint64_t hash(std::string_view token) const;

 private:
  // What the fast path of `next` knows of a byte; bytes beyond ASCII have
  // no flag.
  enum ByteFlag : uint8_t {
    kSpaceByte = 1,       // white space
    kIdentByte = 2,       // continues an identifier
    kIdentStartByte = 4,  // starts an identifier: a letter or '_'
    kLoneByte = 8,        // always a token of one character ('/' once no comment starts there)
  };
  static const std::array<uint8_t, 256> kByteFlags;
  static uint8_t byte_flags(char c) { return kByteFlags[static_cast<unsigned char>(c)]; }

  bool next_in_full(Token& token, std::string* leading);
  size_t token_end(size_t first_next, bool numeric);
  std::optional<size_t> block_comment_end();
  std::optional<size_t> string_end();

  std::string_view text_;
  size_t i_ = 0;
  TokKind kind_ = TokKind::Punct;
  bool comments_unclosed_ = false;
  bool strings_unclosed_ = false;
};

// Replaces `out` with the tokens `tokens` gives, as views into `text` (reusing
// its storage); with `leading`, one entry per token is appended to it.
void token_views(std::string_view text, std::vector<TokView>& out,
                 std::vector<std::string>* leading = nullptr);

// What a call of one function becomes: the called name is replaced by
// `target` and `extra_args` are appended to the arguments.
struct CallRewrite {
  std::string target;
  std::vector<std::string> extra_args;

  bool operator==(const CallRewrite&) const = default;
};
using CallRewrites = NameMap<CallRewrite>;

// `text` with every call of a function of `calls` redirected; everything
// else is copied as it stands. Fails only on unbalanced parentheses.
analyze::Result<support::LargeString> rewrite(std::string_view text, const CallRewrites& calls);

}  // namespace frontend::emit::shared_blocks

#endif  // TALVEX_FRONTEND_EMIT_RENDER_TEXT_TOKENS_H_
