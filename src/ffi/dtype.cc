#include "ffi/dtype.h"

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

std::string DataType::str() const {
  TVMFFIAny out{};
  if (TVMFFIDataTypeToString(&dl_, &out) != 0) throw Error::from_raised("TVMFFIDataTypeToString");
  return Any::adopt(out).as<String>().str();
}

}  // namespace tvm_ffi
