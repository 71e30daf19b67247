// The lines of generated code, held in one text: each line is followed by
// a line break, and the end of each line is recorded, so that a line is
// counted, read, cut off or indented without a string of its own. A kernel
// body is millions of short lines; held one string each they took about
// twice the memory of their text and an allocation per line.
#ifndef TALVEX_FRONTEND_EMIT_CORE_LINE_BUFFER_H_
#define TALVEX_FRONTEND_EMIT_CORE_LINE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/large_block.h"

namespace frontend::emit {

class LineBuffer {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const LineBuffer* lines, size_t index) : lines_(lines), index_(index) {}
    std::string_view operator*() const { return (*lines_)[index_]; }
    std::string_view operator[](difference_type n) const { return (*lines_)[index_ + static_cast<size_t>(n)]; }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) { return {lines_, index_++}; }
    const_iterator& operator--() { return --index_, *this; }
    const_iterator operator--(int) { return {lines_, index_--}; }
    const_iterator& operator+=(difference_type n) { return index_ += static_cast<size_t>(n), *this; }
    const_iterator& operator-=(difference_type n) { return index_ -= static_cast<size_t>(n), *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    const LineBuffer* lines_ = nullptr;
    size_t index_ = 0;
  };

  using iterator = const_iterator;
  using value_type = std::string_view;

  LineBuffer() = default;
  LineBuffer(std::initializer_list<std::string_view> lines);

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t index) const {
    const size_t begin = index == 0 ? 0 : ends_[index - 1] + 1;
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // A line of `spaces` spaces followed by the parts, in order. A part may
  // be a view of this buffer's own text.
  void push(size_t spaces, std::initializer_list<std::string_view> parts);
  // A line indented `level` levels of four spaces (at most kMaxLevel).
  void push_at(unsigned level, std::initializer_list<std::string_view> parts);
  void push(std::string_view line) { push(0, {line}); }
  void push_empty();
  // Keeps the first `count` lines.
  void truncate(size_t count);
  void clear();
  // Gives back the room kept for more lines: for lines that are final.
  void shrink_to_fit();
  // Every line followed by `other`'s (which may be this buffer itself), each
  // line of `other` but an empty one after `spaces` spaces.
  void append_indented(const LineBuffer& other, size_t spaces);
  // `other`'s lines (all written with push_at) after these, each `levels`
  // levels deeper (still at most kMaxLevel).
  void append_deeper(const LineBuffer& other, unsigned levels);

  // Indentation stops growing past this level: the generated code means
  // the same, and a deeply nested kernel's text stays linear in its size.
  static constexpr unsigned kMaxLevel = 32;

  // The lines joined by line breaks.
  std::string_view text() const {
    return std::string_view(text_).substr(0, text_.empty() ? 0 : text_.size() - 1);
  }
  // The same, taken out; the buffer is left empty and holds no memory.
  support::LargeString take_text() &&;

  friend bool operator==(const LineBuffer& a, const LineBuffer& b) { return a.text_ == b.text_ && a.ends_ == b.ends_; }
  friend bool operator==(const LineBuffer& lines, const std::vector<std::string>& expected);

 private:
  // A line's level, or one of these: a line written by its spaces, which
  // cannot be moved deeper, and one appended after a number of spaces to
  // lines of its own, which moves deeper by adding spaces.
  static constexpr uint8_t kNoLevel = 0xFF;
  static constexpr uint8_t kShifted = 0x80;

  support::LargeString text_;           // each line followed by '\n'
  support::LargeVector<size_t> ends_;   // the offset of each line's '\n'
  support::LargeVector<uint8_t> levels_;  // each line's indentation level, kNoLevel when written by spaces
};


}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_LINE_BUFFER_H_
