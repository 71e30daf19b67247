#include "frontend/emit/core/line_buffer.h"

#include <algorithm>

#include "support/large_block.h"

namespace frontend::emit {

LineBuffer::LineBuffer(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) push(line);
}

void LineBuffer::push(size_t spaces, std::initializer_list<std::string_view> parts) {
  size_t length = spaces + 1;
  for (std::string_view part : parts) length += part.size();
  room_for(length);
  text_.append(spaces, ' ');
  for (std::string_view part : parts) text_ += part;
  ends_.push_back(text_.size());
  text_ += '\n';
}

void LineBuffer::push_empty() {
  room_for(1);
  ends_.push_back(text_.size());
  text_ += '\n';
}

// A large text or offset list grows by doubling into a block that is given
// huge pages before it is written, so that the lines of a large kernel do
// not take a page fault per 4 KB at every doubling.
void LineBuffer::room_for(size_t length) {
  const size_t needed = text_.size() + length;
  if (needed > text_.capacity() && needed >= support::kLargeBlockFrom) {
    std::string grown;
    grown.reserve(std::max(needed, text_.capacity() * 2));
    support::advise_large_pages(grown.data(), grown.capacity());
    grown.append(text_);
    text_.swap(grown);
  }
  if (ends_.size() == ends_.capacity() && ends_.size() * sizeof(size_t) >= support::kLargeBlockFrom / 2) {
    std::vector<size_t> grown;
    grown.reserve(ends_.size() * 2);
    support::advise_large_pages(grown.data(), grown.capacity() * sizeof(size_t));
    grown.insert(grown.end(), ends_.begin(), ends_.end());
    ends_.swap(grown);
  }
}

void LineBuffer::truncate(size_t count) {
  if (count >= size()) return;
  text_.resize(count == 0 ? 0 : ends_[count - 1] + 1);
  ends_.resize(count);
}

void LineBuffer::clear() {
  text_.clear();
  ends_.clear();
}

void LineBuffer::shrink_to_fit() {
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
}

void LineBuffer::append_indented(const LineBuffer& other, size_t spaces) {
  for (std::string_view line : other) {
    if (line.empty()) {
      push_empty();
    } else {
      push(spaces, {line});
    }
  }
}

std::string LineBuffer::take_text() && {
  std::string text = std::move(text_);
  if (!text.empty()) text.pop_back();
  std::vector<size_t>().swap(ends_);
  text_ = std::string();
  return text;
}

bool operator==(const LineBuffer& lines, const std::vector<std::string>& expected) {
  return lines.size() == expected.size() && std::equal(lines.begin(), lines.end(), expected.begin());
}

}  // namespace frontend::emit
