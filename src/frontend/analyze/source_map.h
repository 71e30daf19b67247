// A kernel's source map: one entry per node of its post-order list,
// {"kind", "op_id", "op_name" (calls of an operator only), "span", "text"},
// kept as the compact JSON text the module manifest holds. Entries are
// written into one buffer as they are recorded, so a kernel of a million
// nodes holds one text rather than a JSON object per node.
#ifndef TALVEX_FRONTEND_ANALYZE_SOURCE_MAP_H_
#define TALVEX_FRONTEND_ANALYZE_SOURCE_MAP_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/object.h"

namespace frontend::analyze {

class SourceMap {
 public:
  size_t size() const noexcept { return size_; }
  // The length of the text `write` appends.
  size_t text_bytes() const noexcept { return entries_.size() + 2; }
  // Appends the entry of op id `size()`; a span that does not render is null.
  void append(std::string_view kind, const std::optional<std::string>& op_name,
              const tvm_ffi::ObjectRef& span, std::string_view text);
  // Appends the JSON array of the entries to `out`; an entry holding text
  // that is not valid UTF-8 is the ValueError "<what> holds text that is
  // not valid UTF-8", as for every document the front end writes.
  void write(std::string& out, std::string_view what) const;

 private:
  std::string entries_;  // the entries, separated by commas
  size_t size_ = 0;
  bool valid_utf8_ = true;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_SOURCE_MAP_H_
