#include "ffi/dtype.h"

#include <cstdint>
#include <unordered_map>

#include "ffi/error.h"
#include "ffi/string.h"

namespace tvm_ffi {

DataType DataType::parse(std::string_view text) {
  TVMFFIByteArray bytes{text.data(), text.size()};
  DLDataType out{};
  if (TVMFFIDataTypeFromString(&bytes, &out) != 0) {
    throw Error::from_raised("TVMFFIDataTypeFromString");
  }
  return DataType(out);
}

// The host's text of a data type depends on the type alone, and a kernel
// asks for the same few types at nearly every node: each thread keeps the
// texts the host gave it (a bounded number, so that a stream of distinct
// types cannot grow the table without end).
std::string DataType::str() const {
  constexpr size_t kMaxKeptTexts = 1024;
  thread_local std::unordered_map<uint32_t, std::string> kept_texts;
  const uint32_t key = uint32_t{dl_.code} | uint32_t{dl_.bits} << 8 | uint32_t{dl_.lanes} << 16;
  if (auto found = kept_texts.find(key); found != kept_texts.end()) return found->second;
  TVMFFIAny out{};
  if (TVMFFIDataTypeToString(&dl_, &out) != 0) throw Error::from_raised("TVMFFIDataTypeToString");
  std::string text = Any::adopt(out).as<String>().str();
  if (kept_texts.size() < kMaxKeptTexts) kept_texts.emplace(key, text);
  return text;
}

}  // namespace tvm_ffi
