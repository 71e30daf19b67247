// Kernels stored as JSON graph files.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "talvex_testhost/testhost.h"

namespace testhost {

using ffi_host::Any;

Any LoadJSONGraphFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ffi_host::Error("RuntimeError",
                          "cannot read JSON graph file " + path + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ffi_host::CallGlobal("ffi.FromJSONGraphString", {Any::Str(text.str())});
}

void SaveJSONGraphFile(const std::string& path, const Any& value, const Any& metadata) {
  Any text = ffi_host::CallGlobal("ffi.ToJSONGraphString", {value, metadata});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text.as_str() << '\n';
  if (!out) throw ffi_host::Error("RuntimeError", "cannot write JSON graph file " + path);
}

}  // namespace testhost
