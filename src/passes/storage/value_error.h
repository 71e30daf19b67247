// The ValueError the storage passes raise on IR they cannot handle.
#ifndef TALVEX_PASSES_STORAGE_VALUE_ERROR_H_
#define TALVEX_PASSES_STORAGE_VALUE_ERROR_H_

#include <string>

#include "ffi/error.h"

namespace passes::storage {

[[noreturn]] inline void fail(const std::string& message) { throw tvm_ffi::Error("ValueError", message); }

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_VALUE_ERROR_H_
