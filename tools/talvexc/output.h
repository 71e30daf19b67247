// What talvexc prints: TVM FFI values and the library's JSON texts as real
// JSON (indented for people, compact with --json), and failure payloads.
#ifndef TALVEXC_OUTPUT_H_
#define TALVEXC_OUTPUT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace talvexc {

using Json = nlohmann::ordered_json;

// The JSON form of a value: None null, booleans, numbers, strings and
// arrays as such, maps as objects (a key that is not a string by its text),
// a data type by its text, a device as {"device_type", "device_id"}, any
// other object by the host's repr (else "<type key>").
Json ToJson(const ffi_host::Any& value);
// The document of a JSON text the library returned; `what` names it in the
// error raised when the text is not JSON.
Json LibraryJson(std::string_view text, std::string_view what);

// The document on stdout: compact when `compact`, else indented.
void PrintJson(const Json& document, bool compact);
// What PrintJson prints, line feed included.
std::string JsonText(const Json& document, bool compact);
// The readable text of a value: a string, and an object the host prints,
// as the raw text; anything else as indented JSON.
std::string ReadableText(const ffi_host::Any& value);
// A failure payload, readably: "failure (KIND): MESSAGE", then its
// unsupported items, target and span, one per line.
std::string FailureText(const ffi_host::Any& payload);

// A raised error as talvexc prints it: "Kind: message", a line feed, then
// the error's backtrace as the error holds it (most recent first), which
// holds where the library stopped: the objects and fields of a structural
// traversal's failing path, and the function and node a pass stopped at.
std::string ErrorText(const ffi_host::Error& error);

// Writes `text` and a line feed to `path`; a ValueError names a file that
// cannot be written.
void WriteTextFile(const std::string& path, std::string_view text);

}  // namespace talvexc

#endif  // TALVEXC_OUTPUT_H_
