#include "small_stack.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace test_support {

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

}  // namespace test_support
