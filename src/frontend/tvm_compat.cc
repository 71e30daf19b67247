/*
 * Widens an integer literal to 128 bits first and narrows it afterwards, so that int_value refuses
 * a literal too large for 64 bits by a range check instead of cutting it short.
 */
#include "frontend/tvm_compat.h"

#include <cstring>
#include <limits>

#include "ffi/big_int.h"
#include "ffi/error.h"

namespace frontend::tvm_compat {
namespace {

using tvm_ffi::Error;

// Copied bytewise because `data` need not be aligned for a 64-bit load; the caller must have
// checked that word `index` exists.
int64_t word_at(const char* data, size_t index) {
  int64_t word;
  std::memcpy(&word, data + index * 8, 8);
  return word;
}

}  // namespace

__int128 integer_value(tvm_ffi::AnyView value) {
  const TVMFFIByteArray* content = nullptr;
  if (TVMFFIObject* obj = value.object()) content = tvm_ffi::big_int_content(obj);
  if (content == nullptr) return tvm_ffi::convert<int64_t>(value);
  if (content->size % 8 != 0) {
    throw Error("ValueError", "BigInt content is not a whole number of 64-bit words");
  }
  if (content->size > 16) {
    throw Error("ValueError", "integer literal exceeds the frontend's 128-bit conversion range");
  }
  if (content->size == 0) return 0;
  if (content->data == nullptr) throw Error("ValueError", "null BigInt content");
  // A single word is sign-extended: all bits set gives -1.
  if (content->size == 8) return word_at(content->data, 0);
  // Going through uint64_t keeps the low word's sign out of the high one: low 0x8000000000000000
  // with high 0 gives 2^63, which int_value then refuses.
  unsigned __int128 low = static_cast<uint64_t>(word_at(content->data, 0));
  unsigned __int128 high = static_cast<uint64_t>(word_at(content->data, 1));
  return static_cast<__int128>((high << 64) | low);
}

int64_t int_value(const tvm::ir::IntImm& literal) {
  __int128 v = integer_value(literal->value.view());
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) {
    throw Error("ValueError", "integer literal does not fit the frontend's signed 64-bit contract");
  }
  return static_cast<int64_t>(v);
}

}  // namespace frontend::tvm_compat
