#include "frontend/analyze/base/source_map.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "frontend/analyze/base/spans.h"
#include "frontend/json.h"

namespace frontend::analyze {

using namespace std::string_view_literals;

namespace {

// Entries written before their mean length is trusted for a projection.
constexpr size_t kSampledEntries = 1024;
// What an entry takes besides its texts and span, at most.
constexpr size_t kEntryFrame = 64;

}  // namespace

void SourceMap::make_room(size_t entry_bytes) {
  if (entries_.capacity() - entries_.size() >= entry_bytes) return;
  if (size_ < kSampledEntries || expected_ <= size_) return;  // doubling as usual
  const size_t mean = entries_.size() / size_ + 1;
  const size_t projected = (expected_ - size_) * mean;
  entries_.reserve(entries_.size() + projected + projected / 16 + entry_bytes);
}

void SourceMap::append(std::string_view kind, const std::optional<std::string>& op_name,
                       const tvm_ffi::ObjectRef& span, std::string_view text) {
  make_room(kEntryFrame + kind.size() + (op_name ? op_name->size() : 0) + text.size());
  const size_t start = entries_.size();
  if (size_ > 0) entries_ += ',';
  entries_ += "{\"kind\":"sv;
  json::append_string(entries_, kind);
  entries_ += ",\"op_id\":"sv;
  char digits[24];
  entries_.append(digits, std::to_chars(std::begin(digits), std::end(digits), size_).ptr);
  if (op_name) {
    entries_ += ",\"op_name\":"sv;
    json::append_string(entries_, *op_name);
  }
  entries_ += ",\"span\":"sv;
  if (!append_span_json(entries_, span)) entries_ += "null"sv;
  entries_ += ",\"text\":"sv;
  json::append_string(entries_, text);
  entries_ += '}';
  // Escapes are plain ASCII: the entry is valid UTF-8 exactly when every
  // text it was written from is.
  const std::string_view entry = std::string_view(entries_).substr(start);
  if (!json::is_valid_utf8(entry)) {
    if (!first_invalid_) first_invalid_ = InvalidEntry{size_, std::string(text)};
    std::string valid = json::with_valid_utf8(entry);
    entries_.replace(start, std::string::npos, valid);
  }
  ++size_;
}

void SourceMap::write(std::string& out) const {
  out += '[';
  out += entries_;
  out += ']';
}

std::string SourceMap::take_array_text(std::string_view before, size_t capacity) && {
  std::string text = std::move(entries_);
  entries_.clear();
  size_ = 0;
  const size_t entries = text.size();
  const size_t shift = before.size() + 1;
  text.reserve(std::max(capacity, entries + shift + 1));
  text.resize(entries + shift);
  std::memmove(text.data() + shift, text.data(), entries);
  std::memcpy(text.data(), before.data(), before.size());
  text[before.size()] = '[';
  text += ']';
  return text;
}

}  // namespace frontend::analyze
