// An open-addressing table of the objects one print has met, by address.
#include "tvm_ffi_rt/print_memo.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace ffi_host {

void AppendFloatText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  char buf[64];
  std::string_view text(buf, std::to_chars(buf, buf + sizeof(buf), d).ptr - buf);
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

PrintMemo::Slot& PrintMemo::Find(TVMFFIObject* obj) {
  // Objects are at least 8-byte aligned; mix the address so that
  // neighbouring objects spread over the table.
  auto key = reinterpret_cast<uintptr_t>(obj) >> 3;
  size_t mask = capacity_ - 1;
  for (size_t i = (key * 0x9E3779B97F4A7C15ULL) >> 32;; ++i) {
    Slot& slot = slots_[i & mask];
    if (slot.obj == obj || slot.state == State::kEmpty) return slot;
  }
}

void PrintMemo::Grow() {
  std::vector<Slot> old(slots_, slots_ + capacity_);
  heap_.assign(capacity_ * 2, Slot{});
  slots_ = heap_.data();
  capacity_ *= 2;
  for (const Slot& slot : old) {
    if (slot.state != State::kEmpty) Find(slot.obj) = slot;
  }
}

bool PrintMemo::Enter(TVMFFIObject* obj, std::string& out) {
  Slot* slot = &Find(obj);
  switch (slot->state) {
    case State::kEmpty:
      // At most half full, so that probes stay short.
      if (2 * (used_ + 1) > capacity_) {
        Grow();
        slot = &Find(obj);
      }
      ++used_;
      *slot = Slot{obj, State::kFirstPrint, 0};
      return true;
    case State::kFirstPrint:
    case State::kSecondPrint:
      out += "...";
      return false;
    case State::kPrinted:
      slot->state = State::kSecondPrint;
      return true;
    case State::kKept:
      out += texts_[slot->text];
      return false;
  }
  return true;
}

void PrintMemo::Leave(TVMFFIObject* obj, const std::string& out, size_t start) {
  Slot& slot = Find(obj);
  if (slot.obj != obj) return;  // never entered
  if (slot.state == State::kFirstPrint) {
    slot.state = State::kPrinted;
    return;
  }
  slot.state = State::kKept;
  slot.text = static_cast<uint32_t>(texts_.size());
  texts_.push_back(out.substr(start));
}

}  // namespace ffi_host
