#include "frontend/json.h"

#include <cstring>

#include <unicode/utf8.h>

#include "ffi/error.h"

namespace frontend::json {

// nlohmann's compact dump already writes exactly the documents' form: its
// objects are ordered by std::string's comparison (unsigned bytes), it
// escapes only '"', '\\' and bytes below 0x20 (named escapes for \b \f \n \r
// \t, lower-case \u00xx for the rest) and copies every other byte when
// ensure_ascii is off. The one difference is invalid UTF-8, on which it
// throws; that is reported as the document's own ValueError.
std::string write(const nlohmann::json& document, std::string_view what) {
  try {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    throw invalid_utf8(what);
  }
}

tvm_ffi::Error invalid_utf8(std::string_view what) {
  return tvm_ffi::Error("ValueError", std::string(what) + " holds text that is not valid UTF-8");
}

nlohmann::json text(std::string_view host_text, std::string_view what) {
  if (!is_valid_utf8(host_text)) {
    throw tvm_ffi::Error("ValueError", std::string(what) + " is not valid UTF-8");
  }
  return nlohmann::json(std::string(host_text));
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t length = static_cast<int64_t>(text.size());
  // Plain ASCII, the common case, eight bytes at a time; decoding starts at
  // the first word that holds another byte.
  int64_t ascii = 0;
  for (; ascii + 8 <= length; ascii += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + ascii, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  for (int64_t i = ascii; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string with_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t length = static_cast<int64_t>(text.size());
  std::string out;
  out.reserve(text.size());
  for (int64_t i = 0; i < length;) {
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else {
      for (int64_t b = start; b < i; ++b) out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether a byte of `word` is zero.
constexpr bool has_zero_byte(uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; }

// Whether a byte of `word` needs an escape: below 0x20, '"' or '\\'.
constexpr bool needs_escape(uint64_t word) {
  return ((word - 0x20 * kOnes) & ~word & kHighs) != 0 || has_zero_byte(word ^ ('"' * kOnes)) ||
         has_zero_byte(word ^ ('\\' * kOnes));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  append_string_content(out, text);
  out += '"';
}

void append_string_content(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain bytes, the common case, eight at a time.
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (needs_escape(word)) break;
      i += 8;
    }
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

namespace {

// A reader's message without its "[json.exception.parse_error.N] " tag.
std::string_view description(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return text;
}

}  // namespace

// The reader ends its input at a NUL byte as if the text stopped there; the
// text goes on, and a NUL byte is never valid JSON, so a text that holds one
// is malformed wherever the reader stopped. Every error of the reader, a
// number beyond the double range included, is the same ValueError.
nlohmann::json parse(std::string_view text, std::string_view prefix) {
  const size_t nul = text.find('\0');
  auto malformed = [&](std::string_view what) {
    return tvm_ffi::Error("ValueError", std::string(prefix) + std::string(what));
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text);
    if (nul == std::string_view::npos) return value;
  } catch (const nlohmann::json::parse_error& e) {
    // A fault the reader met before the NUL byte is the text's first one.
    if (nul == std::string_view::npos || e.byte <= nul) throw malformed(description(e));
  } catch (const nlohmann::json::exception& e) {
    throw malformed(description(e));
  }
  throw malformed("parse error at byte " + std::to_string(nul + 1) + ": unexpected NUL byte");
}

}  // namespace frontend::json
