// Loads the installed library as a TVM host does (dlopen, then an export by
// name through the safe-call convention) and prints the front-end identity.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The TVM FFI value cell and the head of a string object, as the ABI lays
// them out.
struct Cell {
  int32_t type_index;
  uint32_t small_str_len;
  union {
    int64_t v_int64;
    void* v_obj;
    char v_bytes[8];
  };
};
struct StringObject {
  char header[24];
  const char* data;
  size_t size;
};
constexpr int32_t kSmallStr = 11;
constexpr int32_t kStr = 65;

using SafeCall = int (*)(void*, const Cell*, int32_t, Cell*);
using DecRef = int (*)(void*);

int Fail(const char* what) {
  const char* error = dlerror();
  std::fprintf(stderr, "%s: %s\n", what, error == nullptr ? "" : error);
  return 1;
}

}  // namespace

int main() {
  void* library = dlopen(TALVEX_FRONTEND_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return Fail("dlopen");
  auto identity = reinterpret_cast<SafeCall>(dlsym(library, "__tvm_ffi_talvex_frontend_identity"));
  // The runtime the library was loaded with, found through the library.
  auto dec_ref = reinterpret_cast<DecRef>(dlsym(library, "TVMFFIObjectDecRef"));
  if (identity == nullptr || dec_ref == nullptr) return Fail("dlsym");
  Cell result;
  std::memset(&result, 0, sizeof(result));
  if (identity(nullptr, nullptr, 0, &result) != 0) return Fail("the identity export failed");
  if (result.type_index == kSmallStr) {
    std::printf("%.*s\n", static_cast<int>(result.small_str_len), result.v_bytes);
  } else if (result.type_index == kStr) {
    auto* text = static_cast<const StringObject*>(result.v_obj);
    std::printf("%.*s\n", static_cast<int>(text->size), text->data);
    dec_ref(result.v_obj);
  } else {
    std::fprintf(stderr, "the identity is not a string (type index %d)\n", result.type_index);
    return 1;
  }
  return 0;
}
