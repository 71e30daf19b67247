/*
 * Turns one command-line word into an FFI value by trying integer, boolean and prefix forms in
 * turn and falling back to a plain string, with file contents and JSON text handed to host
 * functions for decoding.
 */
#include "arguments.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace talvexc {
namespace {

bool ParseInteger(const std::string& text, int64_t* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, *out);
  // The number must fill the whole text: "42x" stops early and a value beyond int64 overflows, so
  // both go on to the later forms.
  return ec == std::errc() && end == last && !text.empty();
}

ffi_host::Any LoadJSONGraph(const std::string& path) {
  return ffi_host::CallGlobal("ffi.FromJSONGraphString", {ffi_host::Any::Str(ReadTextFile(path))});
}

}  // namespace

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ffi_host::Error("ValueError", "cannot read file `" + path + "`");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ffi_host::Any ParseArgument(const std::string& text) {
  int64_t value = 0;
  if (ParseInteger(text, &value)) return ffi_host::Any::Int(value);
  if (text == "true" || text == "false") return ffi_host::Any::Bool(text == "true");
  if (text.starts_with("@")) return LoadJSONGraph(text.substr(1));
  // Lets "str:42" stay text, since its prefix keeps ParseInteger from matching.
  if (text.starts_with("str:")) return ffi_host::Any::Str(text.substr(4));
  if (text.starts_with("json:")) {
    return ffi_host::CallGlobal("ffi.json.Parse", {ffi_host::Any::Str(text.substr(5))});
  }
  return ffi_host::Any::Str(text);
}

}  // namespace talvexc
