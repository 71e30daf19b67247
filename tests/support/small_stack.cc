#include "small_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define TALVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVEX_TEST_ASAN 1
#endif
#endif
#if defined(TALVEX_TEST_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
}
#endif

namespace test_support {
namespace {

struct ForeignCall {
  const std::function<void()>* fn;
  std::exception_ptr error;
  ucontext_t caller;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
};

void ForeignEntry(unsigned int hi, unsigned int lo) {
  auto* call = reinterpret_cast<ForeignCall*>((static_cast<uintptr_t>(hi) << 32) | lo);
#if defined(TALVEX_TEST_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &call->caller_bottom, &call->caller_size);
#endif
  try {
    (*call->fn)();
  } catch (...) {
    call->error = std::current_exception();
  }
#if defined(TALVEX_TEST_ASAN)
  __sanitizer_start_switch_fiber(nullptr, call->caller_bottom, call->caller_size);
#endif
}

}  // namespace

void OnThread(size_t stack_bytes, const std::function<void()>& fn) {
  struct Arg {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } arg{&fn, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, [](void* p) -> void* {
      auto* a = static_cast<Arg*>(p);
      try {
        (*a->fn)();
      } catch (...) {
        a->error = std::current_exception();
      }
      return nullptr;
    }, &arg);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start a thread: error " + std::to_string(rc));
  pthread_join(thread, nullptr);
  if (arg.error) std::rethrow_exception(arg.error);
}

void OnForeignStack(const std::function<void()>& fn) {
  constexpr size_t kBytes = size_t{1} << 20;
  void* stack = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw std::runtime_error("cannot map a stack");
  ForeignCall call{&fn, nullptr, {}};
  ucontext_t callee;
  getcontext(&callee);
  callee.uc_stack.ss_sp = stack;
  callee.uc_stack.ss_size = kBytes;
  callee.uc_link = &call.caller;
  const auto bits = reinterpret_cast<uintptr_t>(&call);
  makecontext(&callee, reinterpret_cast<void (*)()>(&ForeignEntry), 2, static_cast<unsigned int>(bits >> 32),
              static_cast<unsigned int>(bits));
#if defined(TALVEX_TEST_ASAN)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack, kBytes);
#endif
  swapcontext(&call.caller, &callee);
#if defined(TALVEX_TEST_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  munmap(stack, kBytes);
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace test_support
