// The buffers declared in the scopes open at a point of the kernel body,
// with their generated names. Scope snapshots and partition checkpoints
// keep copies of the list around every statement, so a copy shares the
// entries and a declaration copies them only while a copy is alive.
#ifndef TALVEX_FRONTEND_EMIT_CORE_SCOPED_BUFFERS_H_
#define TALVEX_FRONTEND_EMIT_CORE_SCOPED_BUFFERS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tvm/vura/buffer_type.h"

namespace frontend::emit {

class ScopedBuffers {
 public:
  using Entry = std::pair<tvm::vura::BufferVar, std::string>;

  size_t size() const noexcept { return entries_ ? entries_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::vector<Entry>::const_iterator begin() const { return view().begin(); }
  std::vector<Entry>::const_iterator end() const { return view().end(); }
  const Entry& back() const { return entries_->back(); }
  void emplace_back(tvm::vura::BufferVar buffer, std::string name) {
    own().emplace_back(std::move(buffer), std::move(name));
  }

 private:
  const std::vector<Entry>& view() const {
    static const std::vector<Entry> none;
    return entries_ ? *entries_ : none;
  }
  std::vector<Entry>& own() {
    if (!entries_) {
      entries_ = std::make_shared<std::vector<Entry>>();
    } else if (entries_.use_count() != 1) {
      entries_ = std::make_shared<std::vector<Entry>>(*entries_);
    }
    return *entries_;
  }

  std::shared_ptr<std::vector<Entry>> entries_;
};

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_SCOPED_BUFFERS_H_
