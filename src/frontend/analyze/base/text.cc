/*
 * Small text helpers that work on UTF-8 bytes through ICU: upper-casing the first character,
 * trimming white space at both ends, and sorting with duplicates removed. Ill-formed bytes are
 * never an error: capitalizing returns the text as it was, and trimming stops in front of them.
 */
#include "frontend/analyze/base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace frontend::analyze {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

// The full upper-case mapping of one UTF-8 character, or nothing when ICU
// cannot map it.
std::optional<std::string> upper_case(std::string_view character) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::nullopt;
  // The mapping can be longer than its source, so a 2-byte character gets 16 bytes. Should that
  // still be too small, ICU reports an overflow as a failure status and the caller keeps its text
  // unchanged.
  std::string out(character.size() * 4 + 8, '\0');
  int32_t length = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                        character.data(), static_cast<int32_t>(character.size()),
                                        &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

std::string capitalize(std::string_view text) {
  if (text.empty()) return std::string();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = 0;
  UChar32 c;
  // A UTF-8 character takes at most 4 bytes, so no more are examined however long the text is.
  // Afterwards `end` is the character's byte length, and `c` is negative if the bytes are
  // ill-formed.
  U8_NEXT(bytes, end, static_cast<int32_t>(std::min<size_t>(text.size(), 4)), c);
  if (c < 0) return std::string(text);
  std::optional<std::string> upper = upper_case(text.substr(0, static_cast<size_t>(end)));
  if (!upper) return std::string(text);
  return *upper + std::string(text.substr(static_cast<size_t>(end)));
}

namespace {

// Unicode white space, answered without the character tables for ASCII
// (tab to carriage return, and the space).
bool is_white_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c);
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    // Decodes with a cursor of its own, so `begin` moves only once the character is known to be
    // white space.
    U8_NEXT(bytes, next, end, c);
    if (c < 0 || !is_white_space(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // Steps back one whole character, never below `begin`, so text made up of white space alone
    // ends as an empty view. For " a " the loops leave begin 1 and end 2.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !is_white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  // std::unique drops only neighbouring equals, so the sort has to come first: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

}  // namespace frontend::analyze
