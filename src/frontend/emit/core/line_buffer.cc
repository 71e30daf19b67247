/*
 * Each added line goes through push, which keeps three records in step: the text, the offset of
 * each line's break, and each line's indentation level. push_at replaces the level that push
 * leaves unset, and append_deeper later reads it to re-indent lines.
 */
#include "frontend/emit/core/line_buffer.h"

#include <algorithm>
#include "ffi/error.h"

namespace frontend::emit {

LineBuffer::LineBuffer(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) push(line);
}

void LineBuffer::push_at(unsigned level, std::initializer_list<std::string_view> parts) {
  // Clamping comes first, so the stored level matches the spaces written: level 40 is stored as 32
  // with 128 spaces.
  level = std::min(level, kMaxLevel);
  push(4 * static_cast<size_t>(level), parts);
  levels_.back() = static_cast<uint8_t>(level);
}

void LineBuffer::push(size_t spaces, std::initializer_list<std::string_view> parts) {
  levels_.push_back(kNoLevel);
  size_t length = spaces + 1;
  for (std::string_view part : parts) length += part.size();
  auto write = [&](support::LargeString& text) {
    text.append(spaces, ' ');
    for (std::string_view part : parts) text += part;
    ends_.push_back(text.size());
    text += '\n';
  };
  // With room enough, appending does not reallocate, so parts that view text_ stay valid while
  // they are copied.
  const size_t needed = text_.size() + length;
  if (needed <= text_.capacity()) {
    write(text_);
    return;
  }
  // A part may be a view of this buffer's own text (inside the string
  // itself when short): the line is written into the grown text before the
  // old one goes. The text grows by doubling, as a string does.
  support::LargeString grown;
  grown.reserve(std::max(needed, text_.capacity() * 2));
  grown.append(text_);
  write(grown);
  text_ = std::move(grown);
}

void LineBuffer::push_empty() { push(0, {}); }

void LineBuffer::truncate(size_t count) {
  if (count >= size()) return;
  // Cuts just after the last kept line break: for "ab\ncd\n" the ends are 2 and 5, and truncate(1)
  // leaves 3 characters.
  text_.resize(count == 0 ? 0 : ends_[count - 1] + 1);
  ends_.resize(count);
  levels_.resize(count);
}

void LineBuffer::clear() {
  text_.clear();
  ends_.clear();
  levels_.clear();
}

void LineBuffer::shrink_to_fit() {
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
  levels_.shrink_to_fit();
}

void LineBuffer::append_indented(const LineBuffer& other, size_t spaces) {
  // `other` may be this buffer: its lines as they were.
  const size_t count = other.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string_view line = other[i];
    if (line.empty()) {
      push_empty();
    } else {
      push(spaces, {line});
      if (other.levels_[i] != kNoLevel) levels_.back() = kShifted;
    }
  }
}

void LineBuffer::append_deeper(const LineBuffer& other, unsigned levels) {
  text_.reserve(text_.size() + other.text_.size() + 4 * static_cast<size_t>(levels) * other.size());
  for (size_t i = 0; i < other.size(); ++i) {
    const std::string_view line = other[i];
    const uint8_t level = other.levels_[i];
    if (level == kNoLevel) {
      // Without a level, nobody knows how many leading spaces are indentation; only empty lines
      // may pass.
      if (!line.empty()) throw tvm_ffi::Error("RuntimeError", "a line without a level is moved deeper");
      push_empty();
      continue;
    }
    if (level == kShifted) {
      push(4 * static_cast<size_t>(levels), {line});
      levels_.back() = kShifted;
      continue;
    }
    // Strips the old indentation and writes the new one, so the clamp applies again: level 31
    // moved 3 deeper gets 32.
    push_at(level + levels, {line.substr(4 * static_cast<size_t>(level))});
  }
}

support::LargeString LineBuffer::take_text() && {
  support::LargeString text = std::move(text_);
  if (!text.empty()) text.pop_back();
  // Swapping with a temporary releases the memory, which clear() need not do.
  support::LargeVector<size_t>().swap(ends_);
  support::LargeVector<uint8_t>().swap(levels_);
  text_ = support::LargeString();
  return text;
}

bool operator==(const LineBuffer& lines, const std::vector<std::string>& expected) {
  return lines.size() == expected.size() && std::equal(lines.begin(), lines.end(), expected.begin());
}

}  // namespace frontend::emit
