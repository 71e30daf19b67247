/*
 * Writes entries as JSON text straight onto the end of one string that copies of a map may share.
 * An append first detaches the string if another map holds it, then makes room, writes the entry
 * and repairs it if its bytes are not valid UTF-8. The running count supplies the op id, so
 * entries have to be appended in op id order. The array brackets are not stored; they are added
 * when the text is written or taken.
 */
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

const std::string& SourceMap::entries() const noexcept {
  static const std::string kNone;
  return entries_ ? *entries_ : kNone;
}

std::string& SourceMap::own_entries() {
  if (!entries_) {
    entries_ = std::make_shared<std::string>();
  } else if (entries_.use_count() > 1) {
    // Another map still reads this buffer, so the append goes to a private copy and leaves the
    // other's text as it was.
    entries_ = std::make_shared<std::string>(*entries_);
  }
  return *entries_;
}

void SourceMap::make_room(size_t entry_bytes) {
  std::string& entries = own_entries();
  if (entries.capacity() - entries.size() >= entry_bytes) return;
  if (size_ < kSampledEntries || expected_ <= size_) return;  // doubling as usual
  // The sample check above also keeps this division away from a zero count. With 1024 entries in
  // 102400 bytes and 10000 expected, the mean is 101, the projection 8976 * 101 = 906576 bytes,
  // and a sixteenth more is kept spare.
  const size_t mean = entries.size() / size_ + 1;
  const size_t projected = (expected_ - size_) * mean;
  entries.reserve(entries.size() + projected + projected / 16 + entry_bytes);
}

void SourceMap::append(std::string_view kind, const std::optional<std::string>& op_name,
                       const tvm_ffi::ObjectRef& span, std::string_view text) {
  make_room(kEntryFrame + kind.size() + (op_name ? op_name->size() : 0) + text.size());
  std::string& entries = own_entries();
  const size_t start = entries.size();
  if (size_ > 0) entries += ',';
  entries += "{\"kind\":\""sv;
  json::append_string_content(entries, kind);
  entries += "\",\"op_id\":"sv;
  char digits[24];
  entries.append(digits, std::to_chars(std::begin(digits), std::end(digits), size_).ptr);
  if (op_name) {
    entries += ",\"op_name\":"sv;
    json::append_string(entries, *op_name);
  }
  entries += ",\"span\":"sv;
  if (!append_span_json(entries, span)) entries += "null"sv;
  entries += ",\"text\":\""sv;
  json::append_string_content(entries, text);
  entries += "\"}"sv;
  // Escapes are plain ASCII: the entry is valid UTF-8 exactly when every
  // text it was written from is.
  const std::string_view entry = std::string_view(entries).substr(start);
  if (!json::is_valid_utf8(entry)) {
    if (!first_invalid_) first_invalid_ = InvalidEntry{size_, std::string(text)};
    // The repaired text is built apart because `entry` views the very buffer that replace changes.
    std::string valid = json::with_valid_utf8(entry);
    entries.replace(start, std::string::npos, valid);
  }
  ++size_;
}

void SourceMap::write(std::string& out) const {
  out += '[';
  out += entries();
  out += ']';
}

std::string SourceMap::take_array_text(std::string_view before, size_t capacity) && {
  if (entries_ && entries_.use_count() > 1) {  // another map holds the entries too
    std::string text;
    text.reserve(std::max(capacity, entries_->size() + before.size() + 2));
    text += before;
    write(text);
    entries_.reset();
    size_ = 0;
    return text;
  }
  std::string text = std::move(own_entries());
  entries_.reset();
  size_ = 0;
  const size_t entries = text.size();
  const size_t shift = before.size() + 1;
  text.reserve(std::max(capacity, entries + shift + 1));
  text.resize(entries + shift);
  // The ranges overlap, hence memmove. With 100 bytes of entries and a 10-byte `before`, the
  // entries move to offset 11, '[' lands at 10 and the text ends at 112 bytes.
  std::memmove(text.data() + shift, text.data(), entries);
  std::memcpy(text.data(), before.data(), before.size());
  text[before.size()] = '[';
  text += ']';
  return text;
}

}  // namespace frontend::analyze
