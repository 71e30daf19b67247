// Data-type strings.
#include "internal.h"

extern "C" int TVMFFIDataTypeFromString(const TVMFFIByteArray*, DLDataType*) {
  ffirt::SetError("ValueError", "not implemented");
  return -1;
}
extern "C" int TVMFFIDataTypeToString(const DLDataType*, TVMFFIAny*) {
  ffirt::SetError("ValueError", "not implemented");
  return -1;
}
