// Signed 64-bit arithmetic that refuses to wrap: each operation throws
// `IntegerOverflow` when its exact result does not fit, so a computation
// written as plain nested calls can give up as a whole at one catch.
#ifndef TALVEX_SUPPORT_CHECKED_INT_H_
#define TALVEX_SUPPORT_CHECKED_INT_H_

#include <cstdint>
#include <stdexcept>

namespace support::checked {

// Occurrence counts that stop at the largest signed 64-bit value instead of
// wrapping: a graph that shares nodes may hold more paths than 64 bits count.
inline constexpr uint64_t kMaxCount = INT64_MAX;
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMaxCount - a ? kMaxCount : a + b; }
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > kMaxCount / a ? kMaxCount : a * b;
}
// The same for counts kept signed (never negative).
constexpr int64_t saturating_add(int64_t a, int64_t b) { return b > INT64_MAX - a ? INT64_MAX : a + b; }
constexpr int64_t saturating_mul(int64_t a, int64_t b) { return a != 0 && b > INT64_MAX / a ? INT64_MAX : a * b; }

class IntegerOverflow : public std::overflow_error {
 public:
  IntegerOverflow() : std::overflow_error("64-bit integer overflow") {}
};

inline int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw IntegerOverflow();
  return r;
}

inline int64_t sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw IntegerOverflow();
  return r;
}

inline int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw IntegerOverflow();
  return r;
}

// Rounds towards negative infinity; a zero divisor counts as overflow.
inline int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0 || (a == INT64_MIN && b == -1)) throw IntegerOverflow();
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The remainder of floor_div: zero or of the divisor's sign.
inline int64_t floor_mod(int64_t a, int64_t b) {
  if (b == 0) throw IntegerOverflow();
  if (b == -1) return 0;
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Rounds towards positive infinity.
inline int64_t ceil_div(int64_t a, int64_t b) {
  int64_t q = floor_div(a, b);
  return floor_mod(a, b) == 0 ? q : add(q, 1);
}

}  // namespace support::checked

#endif  // TALVEX_SUPPORT_CHECKED_INT_H_
