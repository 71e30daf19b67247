// Command-line argument forms of talvexc, turned into TVM FFI values.
#ifndef TALVEXC_ARGUMENTS_H_
#define TALVEXC_ARGUMENTS_H_

#include <string>

#include "tvm_ffi_rt/host.h"

namespace talvexc {

// "42" and "-7" are integers, "true"/"false" booleans, "@FILE" the IR read
// from a JSON graph file, "str:TEXT" the text TEXT, "json:TEXT" the value of
// the JSON text TEXT, anything else a string.
ffi_host::Any ParseArgument(const std::string& text);

// The text of a file; a ValueError names a file that cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace talvexc

#endif  // TALVEXC_ARGUMENTS_H_
