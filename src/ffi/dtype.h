// DLPack data type (code, bits, lanes read as signed 16 bits), parsed and
// printed by the runtime so that every text form matches the host's.
#ifndef TALVEX_FFI_DTYPE_H_
#define TALVEX_FFI_DTYPE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "ffi/c_api.h"

namespace tvm_ffi {

class DataType {
 public:
  constexpr DataType() noexcept : dl_{kDLOpaqueHandle, 0, 0} {}  // void
  constexpr DataType(uint8_t code, uint8_t bits, int16_t lanes = 1) noexcept
      : dl_{code, bits, static_cast<uint16_t>(lanes)} {}
  constexpr explicit DataType(DLDataType dl) noexcept : dl_(dl) {}

  // Text such as "int32", "float16x4", "bool"; the runtime's ValueError for
  // an unknown text.
  static DataType parse(std::string_view text);
  // The runtime's text ("" for void).
  std::string str() const;
  // The same, kept for the life of the process. Null once 1,024 texts
  // are kept, so that a stream of distinct types cannot grow the table
  // without end.
  const std::string* kept_str() const;

  constexpr uint8_t code() const noexcept { return dl_.code; }
  constexpr uint8_t bits() const noexcept { return dl_.bits; }
  constexpr int16_t lanes() const noexcept { return static_cast<int16_t>(dl_.lanes); }
  constexpr DLDataType dl() const noexcept { return dl_; }

  friend constexpr bool operator==(DataType a, DataType b) noexcept {
    return a.dl_.code == b.dl_.code && a.dl_.bits == b.dl_.bits && a.dl_.lanes == b.dl_.lanes;
  }

 private:
  DLDataType dl_;
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_DTYPE_H_
