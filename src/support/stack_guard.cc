// Stack measurement and stack-segment switching for the stack guard.
//
// Segments are run through ucontext on the calling thread: a walk only ever
// runs one body to completion on a segment, so no scheduler is needed, and
// glibc's ucontext is understood by the sanitizers once the switches are
// announced to them.
#include "support/stack_guard.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVEX_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TALVEX_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALVEX_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TALVEX_TSAN 1
#endif

#if defined(TALVEX_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                     std::size_t* size_old);
}
#endif
#if defined(TALVEX_TSAN)
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace support {
namespace detail {

std::atomic<std::size_t> g_depth_limit{kDefaultDepthLimit};

namespace {

// Stack a guarded level may use before the next level checks again. Generous,
// since a level may pass through host hooks; sanitizers inflate frames.
#if defined(TALVEX_ASAN) || defined(TALVEX_TSAN)
constexpr std::size_t kReserve = 1024 * 1024;
constexpr std::size_t kSegmentSize = 32 * 1024 * 1024;
#else
constexpr std::size_t kReserve = 256 * 1024;
constexpr std::size_t kSegmentSize = 16 * 1024 * 1024;
#endif
// The top of a spare segment keeps its pages while the call runs, so that
// walks crossing into a segment again and again touch no new memory; below
// it, what a walk used is given back when the segment becomes the spare.
// Half a segment: with what the host lends, a call's walks of up to 9 MB of
// stack (a default thread stack's 8 MB and more) touch their pages once.
constexpr std::size_t kKeptTop = kSegmentSize / 2;
// What one call may use of the host thread's own stack, measured from where
// the call started: what it touches there stays resident until the thread
// exits.
constexpr std::size_t kLentHostStack = 4 * kReserve;

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// One mapped stack segment with a guard page at its low end.
struct Segment {
  char* base = nullptr;  // start of the mapping (the guard page)
  std::size_t size = 0;  // whole mapping

  char* usable_low() const noexcept { return base + page_size(); }
  std::size_t usable_size() const noexcept { return size - page_size(); }
};

constexpr std::size_t kLargePage = std::size_t{2} << 20;

// A segment sits on large pages where the system gives them: a call maps its
// segments afresh, and a walk crossing into one would otherwise take a page
// fault per 4 KB, which on a virtual machine costs more than the levels
// that fill the page. Hence a mapping aligned to a large page; the lowest
// one holds the guard page and keeps small pages.
__attribute__((noinline)) Segment map_segment() {
  const std::size_t length = kSegmentSize + kLargePage;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (begin + kLargePage - 1) & ~(kLargePage - 1);
  if (aligned > begin) munmap(p, aligned - begin);
  const std::uintptr_t end = aligned + kSegmentSize;
  if (begin + length > end) munmap(reinterpret_cast<void*>(end), begin + length - end);
  Segment seg{reinterpret_cast<char*>(aligned), kSegmentSize};
  if (mprotect(seg.base, page_size(), PROT_NONE) != 0) {
    munmap(seg.base, seg.size);
    throw std::bad_alloc();
  }
#if defined(MADV_HUGEPAGE)
  madvise(seg.base + kLargePage, seg.size - kLargePage, MADV_HUGEPAGE);
#endif
  return seg;
}

void unmap_segment(Segment seg) noexcept {
  if (seg.base != nullptr) munmap(seg.base, seg.size);
}

// The thread's one spare segment, so that a walk going back and forth
// across a segment boundary does not map and unmap each time.
struct SpareSegment {
  Segment segment;
  ~SpareSegment() { unmap_segment(std::exchange(segment, Segment{})); }
};

thread_local SpareSegment t_spare;

void drop_spare_segment() noexcept { unmap_segment(std::exchange(t_spare.segment, Segment{})); }

Segment take_segment() {
  if (t_spare.segment.base == nullptr) return map_segment();
  return std::exchange(t_spare.segment, Segment{});
}

// `deep`: the finished body used the segment below its kept top.
void give_back_segment(Segment seg, bool deep) noexcept {
  if (t_spare.segment.base != nullptr) {
    unmap_segment(seg);
    return;
  }
  if (deep) madvise(seg.usable_low(), seg.usable_size() - kKeptTop, MADV_DONTNEED);
  t_spare.segment = seg;
}

// What the body on a segment needs, and what it hands back.
struct Switch {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr error;
  ucontext_t caller;
  ucontext_t callee;
#if defined(TALVEX_ASAN)
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
#if defined(TALVEX_TSAN)
  void* caller_fiber = nullptr;
#endif
};

void segment_entry(unsigned int hi, unsigned int lo) {
  auto* sw = reinterpret_cast<Switch*>((static_cast<std::uintptr_t>(hi) << 32) |
                                       static_cast<std::uintptr_t>(lo));
#if defined(TALVEX_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &sw->caller_bottom, &sw->caller_size);
#endif
  try {
    sw->fn(sw->arg);
  } catch (...) {
    sw->error = std::current_exception();
  }
#if defined(TALVEX_ASAN)
  // Leaving for good: the segment's fake stack is released.
  __sanitizer_start_switch_fiber(nullptr, sw->caller_bottom, sw->caller_size);
#endif
#if defined(TALVEX_TSAN)
  __tsan_switch_to_fiber(sw->caller_fiber, 0);
#endif
  // Returning resumes `caller` through uc_link.
}

// The bounds of a segment while its body runs; the thread's earlier bounds
// come back however the body ended.
class BoundsScope {
 public:
  BoundsScope(ThreadStack& s, const Segment& seg) noexcept : s_(s), saved_(s) {
    s_.high = reinterpret_cast<std::uintptr_t>(seg.base) + seg.size;
    s_.low = s_.high - kKeptTop;
    s_.floor = reinterpret_cast<std::uintptr_t>(seg.usable_low()) + kReserve;
    s_.deep = false;
  }
  BoundsScope(const BoundsScope&) = delete;
  BoundsScope& operator=(const BoundsScope&) = delete;
  ~BoundsScope() {
    s_.low = saved_.low;
    s_.high = saved_.high;
    s_.floor = saved_.floor;
    s_.deep = saved_.deep;
  }
  bool deep() const noexcept { return s_.deep; }

 private:
  ThreadStack& s_;
  ThreadStack saved_;
};

// The thread's own stack, measured once: for the main thread
// pthread_getattr_np reads /proc/self/maps.
struct OwnStack {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;  // 0: not measured; equal to `low`: not measurable
};

thread_local constinit OwnStack t_own_stack{};
// Where the frame of the thread's outermost call starts; 0 while no call
// owns what is lent (none is open, or the walk outside any call that opened
// one does).
thread_local constinit std::uintptr_t t_call_start = 0;
// `must_move` sent the first level of a walk outside any call.
thread_local constinit bool t_outermost_pending = false;

const OwnStack& own_stack() noexcept {
  OwnStack& own = t_own_stack;
  if (own.high != 0) return own;
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  bool known = false;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    known = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > 0;
    pthread_attr_destroy(&attr);
  }
  own.low = known ? reinterpret_cast<std::uintptr_t>(addr) : 1;
  own.high = known ? own.low + size : 1;
  return own;
}

// Lends the walk the thread's stack down to `kLentHostStack` below `start`
// (where the call began, at or above the level starting at `sp`).
void lend_thread_stack(ThreadStack& s, std::uintptr_t start, std::uintptr_t sp) noexcept {
  const OwnStack& own = own_stack();
  if (sp < own.low || sp >= own.high) {
    // A stack we cannot measure (a host fiber, say): every level is low, so the
    // first guarded level moves to a segment whose bounds are known.
    s.low = s.high = s.floor = UINTPTR_MAX;
    return;
  }
  if (start < sp || start >= own.high) start = sp;
  const std::uintptr_t lent_low = start - own.low > kLentHostStack ? start - kLentHostStack : own.low;
  s.low = s.floor = lent_low + kReserve;
  s.high = own.high;
}

// What was lent goes back: the next level measures out a new loan, and the
// spare segment is unmapped, so a thread between calls holds none of it.
void end_loan() noexcept {
  ThreadStack& s = t_thread_stack;
  s.low = s.high = s.floor = 0;
  s.deep = false;
  t_call_start = 0;
  drop_spare_segment();
}

}  // namespace

thread_local constinit ThreadStack t_thread_stack{};

bool must_move(ThreadStack& s, std::uintptr_t sp) noexcept {
  if (s.high == 0) {
    const std::uintptr_t start = t_call_start;
    lend_thread_stack(s, start != 0 ? start : sp, sp);
    if (start == 0) {
      t_outermost_pending = true;
      return true;
    }
  }
  if (sp >= s.high || sp < s.floor) return true;
  // Below a segment's kept top: from now on it is used all the way down.
  s.low = s.floor;
  s.deep = true;
  return false;
}

void begin_call(std::uintptr_t sp) noexcept {
  // A call opened inside a walk outside any call leaves the loan to that walk.
  if (t_thread_stack.depth == 0) t_call_start = sp;
}

void end_call() noexcept {
  if (t_call_start != 0) end_loan();
}

namespace {

void move_to_segment(void (*fn)(void*), void* arg) {
  ThreadStack& s = t_thread_stack;
  Segment seg = take_segment();
  Switch sw{fn, arg, nullptr, {}, {}};
  if (getcontext(&sw.callee) != 0) {
    give_back_segment(seg, false);
    throw std::runtime_error("stack guard: getcontext failed");
  }
  sw.callee.uc_stack.ss_sp = seg.usable_low();
  sw.callee.uc_stack.ss_size = seg.usable_size();
  sw.callee.uc_link = &sw.caller;
  auto bits = reinterpret_cast<std::uintptr_t>(&sw);
  makecontext(&sw.callee, reinterpret_cast<void (*)()>(&segment_entry), 2,
              static_cast<unsigned int>(bits >> 32), static_cast<unsigned int>(bits));
  bool deep = false;
  {
    BoundsScope bounds(s, seg);
#if defined(TALVEX_TSAN)
    sw.caller_fiber = __tsan_get_current_fiber();
    void* fiber = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(fiber, 0);
#endif
#if defined(TALVEX_ASAN)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, seg.usable_low(), seg.usable_size());
#endif
    int rc = swapcontext(&sw.caller, &sw.callee);
#if defined(TALVEX_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
#if defined(TALVEX_TSAN)
    __tsan_destroy_fiber(fiber);
#endif
    deep = bounds.deep();
    if (rc != 0) {
      give_back_segment(seg, false);
      throw std::runtime_error("stack guard: swapcontext failed");
    }
  }
  give_back_segment(seg, deep);
  if (sw.error) std::rethrow_exception(sw.error);
}

}  // namespace

void run_on_fresh_stack(void (*fn)(void*), void* arg) {
  if (!t_outermost_pending) {
    move_to_segment(fn, arg);
    return;
  }
  t_outermost_pending = false;
  struct EndLoan {
    ~EndLoan() { end_loan(); }
  } end;
  const ThreadStack& s = t_thread_stack;
  const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (sp < s.floor || sp >= s.high) {
    move_to_segment(fn, arg);
  } else {
    fn(arg);
  }
}

void throw_depth_limit() {
  throw DepthLimitError(g_depth_limit.load(std::memory_order_relaxed));
}

}  // namespace detail

DepthLimitError::DepthLimitError(std::size_t limit)
    : std::runtime_error("IR nesting reached " + std::to_string(limit + 1) +
                         " levels, beyond the walk depth limit of " + std::to_string(limit) +
                         " levels"),
      limit_(limit) {}

std::size_t set_depth_limit(std::size_t limit) noexcept {
  return detail::g_depth_limit.exchange(limit, std::memory_order_relaxed);
}

std::size_t depth_limit() noexcept { return detail::g_depth_limit.load(std::memory_order_relaxed); }

std::size_t current_depth() noexcept { return detail::t_thread_stack.depth; }

}  // namespace support
