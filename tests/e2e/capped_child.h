// A call that may never finish, run in a forked child process under a
// processor-time cap (and, unless a sanitizer reserves the address space
// for itself, an address-space cap), so that a test of it fails its case
// instead of holding the suite.
#ifndef TALVEX_TESTS_E2E_CAPPED_CHILD_H_
#define TALVEX_TESTS_E2E_CAPPED_CHILD_H_

#include <sys/resource.h>

#include <functional>
#include <string>

namespace e2e {

// Whether a sanitizer runs with the tests (it reserves the address space
// for itself, and the calls take several times as long).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

struct ChildCaps {
  rlim_t cpu_seconds;
  unsigned wall_seconds;
  rlim_t address_space_bytes;  // 0: none
  // 0: none; else the address space the child has mapped when it starts
  // (the libraries, the test's own data) and this much more.
  rlim_t address_space_growth_bytes = 0;
};

// Runs `call` in a child process under `caps`: what it returned ("" for
// an answer as expected, else why not), what it threw, or why the child
// did not finish. Load the libraries the call needs before: the child
// inherits them.
std::string InACappedChild(const ChildCaps& caps, const std::function<std::string()>& call);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_CAPPED_CHILD_H_
