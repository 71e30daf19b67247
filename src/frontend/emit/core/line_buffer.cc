#include "frontend/emit/core/line_buffer.h"

#include <algorithm>

namespace frontend::emit {

LineBuffer::LineBuffer(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) push(line);
}

void LineBuffer::push(size_t spaces, std::initializer_list<std::string_view> parts) {
  text_.append(spaces, ' ');
  for (std::string_view part : parts) text_ += part;
  ends_.push_back(text_.size());
  text_ += '\n';
}

void LineBuffer::push_empty() {
  ends_.push_back(text_.size());
  text_ += '\n';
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
