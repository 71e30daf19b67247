/*
 * Fills templates by walking the text once to add up the piece sizes and once more to append the
 * pieces, so the output is reserved before anything is written. Region removal and replacement
 * take their text by value and edit it in place, except that a replacement outgrowing the capacity
 * builds a second text. The overloads for `std::string` and `support::LargeString` share one
 * template for each operation, and no state is kept between calls.
 */
#include "frontend/emit/core/module_text.h"

#include <cstring>
#include <type_traits>

#include "ffi/error.h"

namespace frontend::emit {

namespace {

constexpr std::string_view kPlaceholderPrefix = "__TALVEX_";


// Calls `piece` with each piece of `text` filled from `pairs`, in order.
template <class Piece>
void fill_pieces(std::string_view text, const std::vector<std::string>& placeholders, const FillPairs& pairs,
                 Piece&& piece) {
  size_t at = 0;
  while (true) {
    size_t start = text.find(kPlaceholderPrefix, at);
    if (start == std::string_view::npos) break;
    piece(text.substr(at, start - at));
    // The search starts behind the prefix because the prefix itself opens with "__", which would
    // otherwise match as the end.
    size_t close = text.find("__", start + kPlaceholderPrefix.size());
    if (close == std::string_view::npos) {
      at = start;
      break;
    }
    std::string_view candidate = text.substr(start, close + 2 - start);
    size_t match = 0;
    while (match < placeholders.size() && placeholders[match] != candidate) ++match;
    piece(match < placeholders.size() ? pairs[match].second : candidate);
    // The closing "__" is consumed and cannot open another placeholder: in
    // "__TALVEX_A__TALVEX_B__" only the first key is seen, and "TALVEX_B__" stays plain text.
    at = close + 2;
  }
  piece(text.substr(at));
}

// Entry i belongs to `pairs[i]`; `fill_pieces` relies on this shared index to find the value.
std::vector<std::string> placeholders_of(const FillPairs& pairs) {
  std::vector<std::string> placeholders;
  placeholders.reserve(pairs.size());
  for (const auto& [key, value] : pairs) placeholders.push_back(placeholder_of(key));
  return placeholders;
}

// The parts joined into one text of the exact size; parts that may be
// changed are released once copied.
template <class Part>
std::string joined(std::span<Part> parts, std::string_view separator) {
  // The empty case is split off because `parts.size() - 1` would wrap. Three parts of 2, 3 and 4
  // bytes with a 2-byte separator give 4 + 9 = 13.
  size_t size = parts.empty() ? 0 : separator.size() * (parts.size() - 1);
  for (const std::string& part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
    // Swapping with a temporary gives the part's buffer back at once, where `clear()` would
    // normally keep its capacity.
    if constexpr (!std::is_const_v<Part>) std::string().swap(parts[i]);
  }
  return out;
}

}  // namespace

std::string placeholder_of(std::string_view key) {
  std::string text(kPlaceholderPrefix);
  for (char c : key) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text + "__";
}

size_t filled_size(std::string_view text, const FillPairs& pairs) {
  size_t size = 0;
  fill_pieces(text, placeholders_of(pairs), pairs, [&](std::string_view piece) { size += piece.size(); });
  return size;
}

namespace {

template <class Text>
void fill_into_text(Text& out, std::string_view text, const FillPairs& pairs) {
  // `text` and the values must not point into `out`, since this reserve may move its buffer.
  out.reserve(out.size() + filled_size(text, pairs));
  fill_pieces(text, placeholders_of(pairs), pairs, [&](std::string_view piece) { out.append(piece); });
}

}  // namespace

void fill_into(std::string& out, std::string_view text, const FillPairs& pairs) { fill_into_text(out, text, pairs); }

void fill_into(support::LargeString& out, std::string_view text, const FillPairs& pairs) {
  fill_into_text(out, text, pairs);
}

std::string fill(std::string_view text, const FillPairs& pairs) {
  std::string out;
  fill_into(out, text, pairs);
  return out;
}

namespace {

template <class Text>
Text marked_region_removed(Text text, std::string_view name) {
  const std::string begin = "// " + std::string(name) + ":begin";
  const std::string end = "// " + std::string(name) + ":end";
  size_t i = text.find(begin);
  if (i == Text::npos) throw tvm_ffi::Error("RuntimeError", "region begin");
  // Searching from the begin marker ignores an end marker that stands before it.
  size_t j = text.find(end, i);
  if (j == Text::npos) throw tvm_ffi::Error("RuntimeError", "region end");
  text.erase(i, j + end.size() - i);
  return text;
}

template <class Text>
Text all_replaced(Text text, std::string_view from, std::string_view to) {
  // Hits never overlap, as each search resumes behind the last one: "aa" is found once in "aaa".
  // `from` must not be empty, because its size is what moves the scan on.
  support::LargeVector<size_t> hits;
  for (size_t at = text.find(from); at != Text::npos; at = text.find(from, at + from.size())) {
    hits.push_back(at);
  }
  if (hits.empty()) return text;
  const size_t old_size = text.size();
  char* data = text.data();
  if (to.size() <= from.size()) {
    // Forward: each kept run moves down over the room the shorter
    // replacements leave.
    size_t write = hits.front();
    // With "--" replaced by "+", "a--b--c" has hits 1 and 4: "b" moves from 3 to 2, "c" from 6 to
    // 4, and the text is cut to 5 bytes.
    for (size_t k = 0; k < hits.size(); ++k) {
      std::memcpy(data + write, to.data(), to.size());
      write += to.size();
      const size_t run = hits[k] + from.size();
      const size_t run_end = k + 1 < hits.size() ? hits[k + 1] : old_size;
      // A run may be longer than the distance it moves, so source and target can overlap, which
      // `memcpy` does not allow.
      std::memmove(data + write, data + run, run_end - run);
      write += run_end - run;
    }
    text.resize(write);
    return text;
  }
  const size_t new_size = old_size + hits.size() * (to.size() - from.size());
  if (new_size > text.capacity()) {
    Text out;
    out.reserve(new_size);
    size_t at = 0;
    for (size_t hit : hits) {
      out.append(text, at, hit - at);
      out += to;
      at = hit + from.size();
    }
    out.append(text, at);
    return out;
  }
  // Backward: each kept run moves up, from the last, into the room the
  // longer replacements need.
  text.resize(new_size);
  data = text.data();
  size_t end = old_size;
  size_t write_end = new_size;
  // Going forward would overwrite runs not yet moved. With "-" replaced by "--", "a-b-c" grows
  // from 5 to 7 bytes: "c" moves to 6, then "b" to 3, and "a" stays.
  for (size_t k = hits.size(); k-- > 0;) {
    const size_t run = hits[k] + from.size();
    write_end -= end - run;
    std::memmove(data + write_end, data + run, end - run);
    write_end -= to.size();
    std::memcpy(data + write_end, to.data(), to.size());
    end = hits[k];
  }
  return text;
}

}  // namespace

std::string remove_marked_region(std::string text, std::string_view name) {
  return marked_region_removed(std::move(text), name);
}

support::LargeString remove_marked_region(support::LargeString text, std::string_view name) {
  return marked_region_removed(std::move(text), name);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  return all_replaced(std::move(text), from, to);
}

support::LargeString replace_all(support::LargeString text, std::string_view from, std::string_view to) {
  return all_replaced(std::move(text), from, to);
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  return joined(parts, separator);
}

std::string join(std::vector<std::string>&& parts, std::string_view separator) {
  // Taking the vector over leaves the caller's empty, and the non-const span selects the form of
  // `joined` that releases parts.
  std::vector<std::string> taken = std::move(parts);
  return joined(std::span<std::string>(taken), separator);
}

}  // namespace frontend::emit
