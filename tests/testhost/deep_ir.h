// Deep IR built through the test host, level by level in a loop.
#ifndef TALVEX_TESTS_TESTHOST_DEEP_IR_H_
#define TALVEX_TESTS_TESTHOST_DEEP_IR_H_

#include <cstdint>

#include "tvm_ffi_rt/host.h"

namespace deep_ir {

inline constexpr int64_t kDepth = 100000;

// `leaf` + 1 + 1 + ...: `depth` additions nested on the left, of one literal.
ffi_host::Any Sum(const ffi_host::Any& leaf, int64_t depth);
// `depth` conditionals on `x` < 1, each the then-branch of the next, around
// the evaluation of `innermost`.
ffi_host::Any Conditionals(const ffi_host::Any& x, const ffi_host::Any& innermost, int64_t depth);
// `depth` serial loops of two trips from 0, each over a variable of its own
// and the body of the next, around the evaluation of `innermost`.
ffi_host::Any Loops(const ffi_host::Any& innermost, int64_t depth);

}  // namespace deep_ir

#endif  // TALVEX_TESTS_TESTHOST_DEEP_IR_H_
