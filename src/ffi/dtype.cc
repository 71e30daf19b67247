#include "ffi/dtype.h"

#include <cstdint>
#include <unordered_map>

#include "ffi/error.h"
#include "ffi/string.h"
#include "support/call_cache.h"

namespace tvm_ffi {

DataType DataType::parse(std::string_view text) {
  TVMFFIByteArray bytes{text.data(), text.size()};
  DLDataType out{};
  if (TVMFFIDataTypeFromString(&bytes, &out) != 0) {
    throw Error::from_raised("TVMFFIDataTypeFromString");
  }
  return DataType(out);
}

namespace {

std::string host_text(const DLDataType& dl) {
  TVMFFIAny out{};
  if (TVMFFIDataTypeToString(&dl, &out) != 0) throw Error::from_raised("TVMFFIDataTypeToString");
  return Any::adopt(out).as<String>().str();
}

// The host's texts of the data types a thread has asked for in a call.
struct KeptDataTypeTexts {
  std::unordered_map<uint32_t, std::string> texts;  // nodes: their addresses stay
};

}  // namespace

// The host's text of a data type depends on the type alone, and a kernel
// asks for the same few types at nearly every node.
const std::string* DataType::kept_str() const {
  constexpr size_t kMaxKeptTexts = 1024;
  auto& texts = support::call_cache<KeptDataTypeTexts>().texts;
  const uint32_t key = uint32_t{dl_.code} | uint32_t{dl_.bits} << 8 | uint32_t{dl_.lanes} << 16;
  if (auto found = texts.find(key); found != texts.end()) return &found->second;
  if (texts.size() >= kMaxKeptTexts) return nullptr;
  return &texts.emplace(key, host_text(dl_)).first->second;
}

std::string DataType::str() const {
  if (const std::string* kept = kept_str()) return *kept;
  return host_text(dl_);
}

}  // namespace tvm_ffi
