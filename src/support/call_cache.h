// What a thread keeps from one walk to the next: large tables emptied for
// the next large walk, answers that depend on a type index alone, plans of
// types. All of it lives for the call from the host under way on the
// thread and goes when the thread's outermost call returns, so a host
// thread that stays alive between calls (a thread pool's) holds none of it.
//
// Every entry from the host (the exports, the function objects handed to
// the host) opens a `CallScope`. A cache filled outside any call (the
// library's own tests call inside it directly) goes at the end of the
// thread's next outermost call, or with the thread.
#ifndef TALVEX_SUPPORT_CALL_CACHE_H_
#define TALVEX_SUPPORT_CALL_CACHE_H_

#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace support {

// Open while a call from the host runs on this thread; the outermost one
// frees the thread's call caches when it closes.
class CallScope {
 public:
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Whether a call from the host is under way on this thread.
bool in_call() noexcept;

namespace detail {

struct CallCacheSlot {
  CallCacheSlot* next = nullptr;
  void (*release)(CallCacheSlot*) noexcept = nullptr;
};
// Lists `slot` for release at the end of the thread's outermost call.
void keep_until_call_ends(CallCacheSlot* slot) noexcept;

}  // namespace detail

// The thread's `T` for the call under way: value-initialised at its first
// use, destroyed when the outermost call returns. `T` is its own key, so
// each cache names a type of its own.
template <class T>
T& call_cache() {
  struct Slot : detail::CallCacheSlot {
    std::optional<T> value;
  };
  thread_local Slot slot;
  if (!slot.value) [[unlikely]] {
    slot.value.emplace();
    slot.release = [](detail::CallCacheSlot* s) noexcept { static_cast<Slot*>(s)->value.reset(); };
    detail::keep_until_call_ends(&slot);
  }
  return *slot.value;
}

// Answers that depend on a small index alone (a type index), kept for the
// call: each `Tag` names a table of its own. `kUnknown` marks an index not
// asked yet, and an answer equal to it is asked again next time. Indices
// past the table, and every index when there is no memory for the table,
// are asked each time.
template <class Tag, class T, T kUnknown>
class IndexAnswers {
 public:
  // The thread's table for the call under way; a walk may hold it while
  // it runs.
  static IndexAnswers& of_call() { return call_cache<IndexAnswers>(); }

  // The answer for `index`, from `find()` when not asked yet in the call.
  template <class Find>
  T get(int32_t index, Find&& find) {
    if (index < 0 || index >= kKeptIndices) return find();
    if (answers_.empty()) [[unlikely]] {
      try {
        answers_.assign(kKeptIndices, kUnknown);
      } catch (const std::bad_alloc&) {
        return find();
      }
    }
    T& answer = answers_[static_cast<size_t>(index)];
    if (answer == kUnknown) answer = find();
    return answer;
  }

 private:
  static constexpr int32_t kKeptIndices = 4096;
  std::vector<T> answers_;
};

// The same, for one question.
template <class Tag, class T, T kUnknown, class Find>
T index_answer(int32_t index, Find&& find) {
  return IndexAnswers<Tag, T, kUnknown>::of_call().get(index, find);
}

}  // namespace support

#endif  // TALVEX_SUPPORT_CALL_CACHE_H_
