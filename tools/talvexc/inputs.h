// Reading talvexc's inputs: files, JSON texts, IR graphs and call arguments,
// with errors that name the file and the place in it at fault.
#ifndef TALVEXC_INPUTS_H_
#define TALVEXC_INPUTS_H_

#include <string>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace talvexc {

// The text of a file. A ValueError names a file that is missing, is a
// directory or cannot be read.
std::string ReadTextFile(const std::string& path);

// The value of JSON text (objects become maps, arrays arrays). `source`
// names the text in errors ("FILE" or "argument 2"), which give the line and
// column of a syntax error.
ffi_host::Any ParseJsonValue(const std::string& text, const std::string& source);
// "@FILE" is the JSON text in FILE; anything else is JSON text.
ffi_host::Any JsonValueOrFile(const std::string& text, const std::string& source);

// The value stored in a TVM FFI JSON graph file. Errors name the file, and
// the JSON path when a node names a type the runtime does not know.
ffi_host::Any LoadGraphFile(const std::string& path);

// The kernels of the files: each holds one PrimFunc or an array of them.
std::vector<ffi_host::Any> LoadKernels(const std::vector<std::string>& paths);

// A call argument: "42" and "-7" are integers, "true"/"false" booleans,
// "@FILE" the value of a JSON graph file, "str:TEXT" the text TEXT,
// "json:TEXT" the value of the JSON text TEXT, anything else a string.
// `position` (from 1) names the argument in errors.
ffi_host::Any ParseCallArgument(const std::string& text, size_t position);

}  // namespace talvexc

#endif  // TALVEXC_INPUTS_H_
