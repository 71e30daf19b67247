// What one print knows of the objects it has met, shared by the runtime's
// printer and the printers of hosts' "__ffi_repr__" hooks so that both
// treat shared objects and cycles alike: an object met again while it is
// being printed (a cycle) prints as "...", an object met a second time is
// printed again and its text kept, and any later meeting reuses that text.
// Only the texts of objects met again are kept: keeping every text of a
// deep nest would take memory of the square of its depth.
#ifndef TVM_FFI_RT_PRINT_MEMO_H_
#define TVM_FFI_RT_PRINT_MEMO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tvm_ffi_rt/c_api.h"

namespace ffi_host {

// A float as the printer writes it: the shortest text that reads back the
// same value, with ".0" added when that text looks like an integer; "nan",
// "inf" and "-inf" for the special values.
void AppendFloatText(std::string& out, double d);

class PrintMemo {
 public:
  PrintMemo() = default;
  PrintMemo(const PrintMemo&) = delete;
  PrintMemo& operator=(const PrintMemo&) = delete;

  // Called before printing `obj` into `out`: true when the caller is to
  // print it now (then `Leave` once it has); false when "..." or the kept
  // text has been appended instead.
  bool Enter(TVMFFIObject* obj, std::string& out);
  // Called after the object's text was appended to `out` from `start` on.
  void Leave(TVMFFIObject* obj, const std::string& out, size_t start);

 private:
  enum class State : uint32_t { kEmpty, kFirstPrint, kPrinted, kSecondPrint, kKept };
  struct Slot {
    TVMFFIObject* obj = nullptr;
    State state = State::kEmpty;
    uint32_t text = 0;  // index into texts_ once kKept
  };
  static constexpr size_t kInlineSlots = 32;

  Slot& Find(TVMFFIObject* obj);  // the object's slot, or the empty one to take
  void Grow();

  Slot inline_[kInlineSlots];  // most prints meet few objects: no allocation
  std::vector<Slot> heap_;
  Slot* slots_ = inline_;
  size_t capacity_ = kInlineSlots;  // a power of two
  size_t used_ = 0;
  std::vector<std::string> texts_;
};

}  // namespace ffi_host

#endif  // TVM_FFI_RT_PRINT_MEMO_H_
