// The stand-ins' stack guard and deferred release.
//
// A level whose thread has less than a reserve of stack left runs its body
// on a fresh mmap'd segment through ucontext, on the same thread: the body
// runs to completion there, so no scheduler is needed, and the switches are
// announced to the address and thread sanitizers as fiber switches.
#include "tvm_ffi_rt/stack_guard.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "internal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVM_FFI_RT_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TVM_FFI_RT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TVM_FFI_RT_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TVM_FFI_RT_TSAN 1
#endif

#if defined(TVM_FFI_RT_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                     size_t* size_old);
}
#endif
#if defined(TVM_FFI_RT_TSAN)
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

// Here rather than beside the structural hash: built against another
// runtime, the host view carries this file alone.
namespace ffirt {

namespace {

constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kOwnMapping = size_t{128} << 10;
size_t RoundedToLargePage(size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }

}  // namespace

void* TakeBlock(size_t bytes) noexcept {
  if (bytes < kOwnMapping) return std::malloc(bytes == 0 ? 1 : bytes);
  if (bytes < 2 * kLargePage) {
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
  }
  // Mapped a large page more than needed, then trimmed to a large-page
  // boundary at both ends.
  const size_t length = RoundedToLargePage(bytes);
  void* mapped = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = RoundedToLargePage(begin);
  if (aligned > begin) munmap(mapped, aligned - begin);
  const uintptr_t end = begin + length + kLargePage;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void DropBlock(void* block, size_t bytes) noexcept {
  if (bytes < kOwnMapping) {
    std::free(block);
  } else if (bytes < 2 * kLargePage) {
    munmap(block, bytes);
  } else {
    munmap(block, RoundedToLargePage(bytes));
  }
}

}  // namespace ffirt

namespace ffi_host {
namespace {

// Stack a level may use before the next level checks again; sanitizers
// inflate frames.
#if defined(TVM_FFI_RT_ASAN) || defined(TVM_FFI_RT_TSAN)
constexpr size_t kReserve = 1024 * 1024;
constexpr size_t kSegmentSize = 32 * 1024 * 1024;
#else
constexpr size_t kReserve = 256 * 1024;
constexpr size_t kSegmentSize = 16 * 1024 * 1024;
#endif
// The top of a spare segment keeps its pages, so that walks crossing into a
// segment again and again touch no new memory; below it, what a walk used is
// given back when the segment becomes the spare.
constexpr size_t kKeptTop = 4 * kReserve;

std::atomic<size_t> g_depth_limit{kDefaultDepthLimit};

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// One mapped segment, a guard page at its low end.
struct Segment {
  char* base = nullptr;
  char* Low() const { return base + PageSize(); }
  size_t Usable() const { return kSegmentSize - PageSize(); }
};

__attribute__((noinline)) Segment MapSegment() {
  void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (mprotect(p, PageSize(), PROT_NONE) != 0) {
    munmap(p, kSegmentSize);
    throw std::bad_alloc();
  }
  return Segment{static_cast<char*>(p)};
}

// The running stack: a level starting in [low, high) runs at once; below
// `low` on a segment the rest of the segment is taken into use ("deep")
// down to `floor`; a level starting below `floor` or at or above `high`
// moves to a segment. Also the open levels, and one spare segment, kept so
// that a walk going back and forth across a segment boundary does not map
// each time.
struct Bounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
  uintptr_t floor = 0;
  bool deep = false;
};
struct ThreadGuard {
  Bounds bounds;
  size_t depth = 0;
  size_t moves = 0;  // bodies run on fresh segments
  Segment spare;
  ~ThreadGuard() {
    if (spare.base != nullptr) munmap(spare.base, kSegmentSize);
  }
};
thread_local ThreadGuard t_guard;

void MeasureThreadStack(Bounds& b) {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  bool known = false;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    known = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > 0;
    pthread_attr_destroy(&attr);
  }
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto low = reinterpret_cast<uintptr_t>(addr);
  if (!known || here < low || here >= low + size) {
    // A stack that cannot be measured: every level moves to a segment.
    b.low = b.high = b.floor = UINTPTR_MAX;
    return;
  }
  b.low = b.floor = low + kReserve;
  b.high = low + size;
}

Segment TakeSegment(ThreadGuard& g) {
  if (g.spare.base == nullptr) return MapSegment();
  return std::exchange(g.spare, Segment{});
}

// `deep`: the finished body used the segment below its kept top.
void GiveBack(ThreadGuard& g, Segment seg, bool deep) {
  if (g.spare.base != nullptr) {
    munmap(seg.base, kSegmentSize);
    return;
  }
  if (deep) madvise(seg.Low(), seg.Usable() - kKeptTop, MADV_DONTNEED);
  g.spare = seg;
}

struct Switch {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr error;
  ucontext_t caller;
  ucontext_t callee;
#if defined(TVM_FFI_RT_ASAN)
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
#if defined(TVM_FFI_RT_TSAN)
  void* caller_fiber = nullptr;
#endif
};

void SegmentEntry(unsigned int hi, unsigned int lo) {
  auto* sw = reinterpret_cast<Switch*>((static_cast<uintptr_t>(hi) << 32) | lo);
#if defined(TVM_FFI_RT_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &sw->caller_bottom, &sw->caller_size);
#endif
  try {
    sw->fn(sw->arg);
  } catch (...) {
    sw->error = std::current_exception();
  }
#if defined(TVM_FFI_RT_ASAN)
  __sanitizer_start_switch_fiber(nullptr, sw->caller_bottom, sw->caller_size);
#endif
#if defined(TVM_FFI_RT_TSAN)
  __tsan_switch_to_fiber(sw->caller_fiber, 0);
#endif
}

// Runs `sw` on `seg` and comes back; false when the switch failed. `deep`:
// the body used the segment below its kept top.
bool SwitchTo(ThreadGuard& g, Switch& sw, const Segment& seg, bool& deep) {
  const Bounds saved = g.bounds;
  const uintptr_t top = reinterpret_cast<uintptr_t>(seg.base) + kSegmentSize;
  g.bounds = Bounds{top - kKeptTop, top, reinterpret_cast<uintptr_t>(seg.Low()) + kReserve, false};
#if defined(TVM_FFI_RT_TSAN)
  sw.caller_fiber = __tsan_get_current_fiber();
  void* fiber = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(fiber, 0);
#endif
#if defined(TVM_FFI_RT_ASAN)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, seg.Low(), seg.Usable());
#endif
  const int rc = swapcontext(&sw.caller, &sw.callee);
#if defined(TVM_FFI_RT_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
#if defined(TVM_FFI_RT_TSAN)
  __tsan_destroy_fiber(fiber);
#endif
  deep = g.bounds.deep;
  g.bounds = saved;
  return rc == 0;
}

// ---- deferred release
struct PendingRelease {
  void* self;
  int flags;  // kHoldsWeak: the queue keeps the block alive with a weak reference
  void (*release)(void*, int);
};
constexpr int kHoldsWeak = 4;

// Trivially destructible, so that a release during the thread's exit still
// finds it; the spill buffer is freed whenever the queue empties.
struct ReleaseQueue {
  static constexpr size_t kInline = 32;
  bool running;
  size_t size;
  size_t capacity;
  PendingRelease* spill;
  PendingRelease items[kInline];

  PendingRelease& At(size_t i) { return i < kInline ? items[i] : spill[i - kInline]; }
  bool Push(const PendingRelease& item) {
    if (size >= kInline + capacity) {
      size_t grown = capacity == 0 ? kInline : capacity * 2;
      void* block = ffirt::TakeBlock(grown * sizeof(PendingRelease));
      if (block == nullptr) return false;
      if (capacity > 0) std::memcpy(block, spill, capacity * sizeof(PendingRelease));
      ffirt::DropBlock(spill, capacity * sizeof(PendingRelease));
      spill = static_cast<PendingRelease*>(block);
      capacity = grown;
    }
    At(size++) = item;
    return true;
  }
};
thread_local constinit ReleaseQueue t_releases{};

// By value: the release may queue into the slot the item came from, or move
// the spill buffer.
void RunRelease(PendingRelease item) {
  item.release(item.self, item.flags & kTVMFFIObjectDeleterFlagBitMaskBoth);
  if ((item.flags & kHoldsWeak) == 0) return;
  auto* obj = static_cast<TVMFFIObject*>(item.self);
  if (ffirt::RefCount(obj).fetch_sub(ffirt::kOneWeak, std::memory_order_release) == ffirt::kOneWeak) {
    std::atomic_thread_fence(std::memory_order_acquire);
    item.release(item.self, kTVMFFIObjectDeleterFlagBitMaskWeak);
  }
}

}  // namespace

size_t SetDepthLimit(size_t limit) noexcept { return g_depth_limit.exchange(limit); }
size_t DepthLimit() noexcept { return g_depth_limit.load(std::memory_order_relaxed); }

namespace stack_guard {

Room EnterLevel() noexcept {
  ThreadGuard& g = t_guard;
  if (g.depth >= g_depth_limit.load(std::memory_order_relaxed)) return Room::kTooDeep;
  ++g.depth;
  Bounds& b = g.bounds;
  auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (sp >= b.low && sp < b.high) return Room::kEnough;
  if (b.high == 0) MeasureThreadStack(b);
  if (sp >= b.high || sp < b.floor) return Room::kMove;
  // Below a segment's kept top: from now on it is used all the way down.
  b.low = b.floor;
  b.deep = true;
  return Room::kEnough;
}

void LeaveLevel() noexcept { --t_guard.depth; }

void RunOnFreshStack(void (*fn)(void*), void* arg) {
  ThreadGuard& g = t_guard;
  ++g.moves;
  Segment seg = TakeSegment(g);
  Switch sw{fn, arg, nullptr, {}, {}};
  if (getcontext(&sw.callee) != 0) {
    GiveBack(g, seg, false);
    throw Error("RuntimeError", "stack guard: getcontext failed");
  }
  sw.callee.uc_stack.ss_sp = seg.Low();
  sw.callee.uc_stack.ss_size = seg.Usable();
  sw.callee.uc_link = &sw.caller;
  auto bits = reinterpret_cast<uintptr_t>(&sw);
  makecontext(&sw.callee, reinterpret_cast<void (*)()>(&SegmentEntry), 2,
              static_cast<unsigned int>(bits >> 32), static_cast<unsigned int>(bits));
  bool deep = false;
  const bool switched = SwitchTo(g, sw, seg, deep);
  GiveBack(g, seg, deep);
  if (!switched) throw Error("RuntimeError", "stack guard: swapcontext failed");
  if (sw.error) std::rethrow_exception(sw.error);
}

size_t FreshStacks() noexcept { return t_guard.moves; }

}  // namespace stack_guard

void ReleaseObject(void* self, int flags, void (*release)(void*, int)) noexcept {
  ReleaseQueue& queue = t_releases;
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) == 0) {
    release(self, flags);  // only the block goes: nothing nested
    return;
  }
  PendingRelease item{self, flags, release};
  if (queue.running) {
    // Weak references outlive the fields: the block must outlive the queue.
    if (flags == kTVMFFIObjectDeleterFlagBitMaskStrong) {
      ffirt::RefCount(static_cast<TVMFFIObject*>(self)).fetch_add(ffirt::kOneWeak, std::memory_order_relaxed);
      item.flags |= kHoldsWeak;
    }
    if (!queue.Push(item)) RunRelease(item);  // no memory to queue it: released nested
    return;
  }
  queue.running = true;
  RunRelease(item);
  while (queue.size > 0) RunRelease(queue.At(--queue.size));
  ffirt::DropBlock(std::exchange(queue.spill, nullptr), queue.capacity * sizeof(PendingRelease));
  queue.capacity = 0;
  queue.running = false;
}

}  // namespace ffi_host
