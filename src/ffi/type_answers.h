// Answers that depend on a type alone: the host's type information of an
// index, the kind of node a type index is, whether its objects are nodes,
// what the schema says of its kind. A type the host has registered keeps
// its index, its place among the types and its information for the life of
// the process, so an answer found once holds for every later call on every
// thread: each question has one table for the process, of 4,096 slots (9
// bytes a slot at most), read without a lock. An answer about an index the host has no
// type information for (yet) is never kept.
#ifndef TALVEX_FFI_TYPE_ANSWERS_H_
#define TALVEX_FFI_TYPE_ANSWERS_H_

#include <atomic>
#include <cstdint>

#include "ffi/c_api.h"

namespace tvm_ffi {

// The host's type information of an index, kept once known; null while the
// host has none.
const TVMFFITypeInfo* known_type_info(int32_t type_index) noexcept;

// The answers to one question, `Tag` naming it. `T` is a value an atomic
// holds without a lock (a small integer, a pointer).
template <class Tag, class T>
class TypeAnswers {
 public:
  static constexpr int32_t kSlots = 4096;

  // The answer for `index`: kept, or `find()`'s, kept when the host knows
  // the index. Indices past the table are asked each time.
  template <class Find>
  static T get(int32_t index, Find&& find) {
    return get_kept_if(index, find, [index](const T&) { return known_type_info(index) != nullptr; });
  }

  // The same, kept when `keep(answer)` says so.
  template <class Find, class Keep>
  static T get_kept_if(int32_t index, Find&& find, Keep&& keep) {
    if (index < 0 || index >= kSlots) return find();
    const auto i = static_cast<size_t>(index);
    if (asked_[i].load(std::memory_order_acquire)) return answers_[i].load(std::memory_order_relaxed);
    const T answer = find();
    if (keep(answer)) {
      // Threads that race here find the same answer.
      answers_[i].store(answer, std::memory_order_relaxed);
      asked_[i].store(true, std::memory_order_release);
    }
    return answer;
  }

 private:
  static_assert(std::atomic<T>::is_always_lock_free);
  static inline std::atomic<bool> asked_[kSlots]{};
  static inline std::atomic<T> answers_[kSlots]{};
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_TYPE_ANSWERS_H_
