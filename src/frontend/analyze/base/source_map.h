// A kernel's source map: one entry per node of its post-order list,
// {"kind", "op_id", "op_name" (calls of an operator only), "span", "text"},
// kept as the compact JSON text the module manifest holds. Entries are
// written into one buffer as they are recorded, so a kernel of a million
// nodes holds one text rather than a JSON object per node. Copies share the
// buffer until one of them appends (the plans of kernels sharing a body
// hold one text).
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_SOURCE_MAP_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_SOURCE_MAP_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/object.h"

namespace frontend::analyze {

class SourceMap {
 public:
  size_t size() const noexcept { return size_; }
  // The length of the text `write` appends.
  size_t text_bytes() const noexcept { return entries().size() + 2; }
  // The number of entries the map will hold: once a sample of entries
  // shows their usual length, the buffer grows to the projected size of all
  // of them at once rather than by doubling (which leaves up to half of a
  // large buffer unused and copies it at each step).
  void expect(size_t entries) noexcept { expected_ = entries; }
  // Appends the entry of op id `size()`; a span that does not render is null.
  // An entry holding text that is not valid UTF-8 is kept with U+FFFD in
  // place of each invalid byte, so that the manifest stays a JSON document,
  // and the first such entry is remembered (`first_invalid`).
  void append(std::string_view kind, const std::optional<std::string>& op_name,
              const tvm_ffi::ObjectRef& span, std::string_view text);
  // Appends the JSON array of the entries to `out`.
  void write(std::string& out) const;
  // `before` followed by the JSON array of the entries, written in the
  // entries' own buffer (given at least `capacity` bytes), which the source
  // map gives up: the entries are not copied into a text of their own.
  std::string take_array_text(std::string_view before, size_t capacity) &&;

  // The op id and text of the first entry that held text that is not valid
  // UTF-8.
  struct InvalidEntry {
    size_t op_id;
    std::string text;
  };
  const std::optional<InvalidEntry>& first_invalid() const noexcept { return first_invalid_; }

 private:
  void make_room(size_t entry_bytes);
  const std::string& entries() const noexcept;
  // The entries, held by this map alone.
  std::string& own_entries();

  std::shared_ptr<std::string> entries_;  // the entries, separated by commas; none: empty
  size_t size_ = 0;
  size_t expected_ = 0;
  std::optional<InvalidEntry> first_invalid_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_SOURCE_MAP_H_
