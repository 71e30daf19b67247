/*
 * Builds double-quoted, escaped text in one pass over the UTF-8 input, with ICU decoding and
 * classifying each character. Both single-text functions run the same loop and differ only in the
 * prefix they pass for malformed bytes; the list form joins results of the first.
 */
#include "support/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace support {
namespace {

bool is_printable(UChar32 c) {
  // The space is itself a U_SPACE_SEPARATOR, so it must pass before the switch rejects that
  // category.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, std::string_view prefix, uint32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%x", value);
  out += prefix;
  out += digits;
  out += '}';
}

// `invalid_byte_prefix` writes a byte outside valid UTF-8; empty: U+FFFD.
std::string quote_text(std::string_view text, std::string_view invalid_byte_prefix) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    const int64_t start = i;
    UChar32 c;
    // Moves `i` past one character, or past a malformed sequence with `c` negative; `i` therefore
    // needs no other step.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      for (int64_t b = start; b < i; ++b) {
        if (invalid_byte_prefix.empty()) {
          out += "\\u{fffd}";
        } else {
          append_hex_escape(out, invalid_byte_prefix, bytes[b]);
        }
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (!is_printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      append_hex_escape(out, "\\u{", static_cast<uint32_t>(c));
    } else {
      // Copies the source bytes unchanged, so nothing is encoded again.
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string quoted(std::string_view text) { return quote_text(text, "\\x{"); }

std::string rust_string_literal(std::string_view text) { return quote_text(text, ""); }

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(texts[i]);
  }
  return out + "]";
}

}  // namespace support
