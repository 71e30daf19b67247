// The library on a TVM FFI runtime from before big integers, which has no
// TVMFFIBigIntGetContentByteArray. This executable runs on such a build of
// the stand-in runtime and loads the test host, the library and the adapter
// probe onto it with immediate binding, as a host on that runtime would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "host_loader.h"

namespace runtime_without_big_int_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;

struct Loaded {
  e2e::LoadedLibrary frontend;
  e2e::LoadedLibrary probe;
};

// Loaded once, in the host's order: the test host registers its kinds and
// functions as it loads, then the library comes.
const Loaded& Load() {
  static const Loaded loaded = [] {
    if (dlopen(TALVEX_TESTHOST_LIBRARY, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      throw std::runtime_error(dlerror());
    }
    return Loaded{e2e::LoadedLibrary(TALVEX_FRONTEND_LIBRARY),
                  e2e::LoadedLibrary(TALVEX_ADAPTER_PROBE_LIBRARY)};
  }();
  return loaded;
}

Any Node(const char* key, const char* field, Any value, const char* field2 = nullptr,
         Any value2 = Any()) {
  if (field2 == nullptr) {
    return CallGlobal("ffi.MakeObjectFromPackedArgs", {Any::Str(key), Any::Str(field), value});
  }
  return CallGlobal("ffi.MakeObjectFromPackedArgs",
                    {Any::Str(key), Any::Str(field), value, Any::Str(field2), value2});
}

Any Literal(Any value) {
  return Node("ir.IntImm", "ty", Node("ir.PrimType", "dtype", Any::DType("int64")), "value", value);
}

TEST(RuntimeWithoutBigIntContent, LibraryLoadsWithImmediateBindingAndItsExportsWork) {
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "TVMFFIBigIntGetContentByteArray"), nullptr)
      << "not running on the runtime without the entry";
  ASSERT_NO_THROW(Load());
  e2e::Outcome identity = Load().frontend.Call("talvex_frontend_identity", {});
  ASSERT_EQ(identity.rc, 0) << identity.kind() << ": " << identity.message();
  EXPECT_TRUE(identity.result.is_string());

  e2e::Outcome nodes = Load().frontend.Call("talvex_post_order_nodes", {Literal(Any::Int(7))});
  ASSERT_EQ(nodes.rc, 0) << nodes.kind() << ": " << nodes.message();
  EXPECT_EQ(ffi_host::ArraySize(nodes.result.as_obj()), 1);
}

// A literal held as an integer reads as ever; one held as an object cannot be
// read without the entry, and says so by name.
TEST(RuntimeWithoutBigIntContent, ObjectValuedLiteralNamesTheMissingFunction) {
  ASSERT_NO_THROW(Load());
  Any small = Literal(Any::Int(7));
  Any big = Literal(CallGlobal("ffi.BigInt", {Any::Str("7")}));
  for (const char* reader : {"probe_literal_value_i64", "probe_literal_int_value",
                             "probe_literal_int_imm"}) {
    SCOPED_TRACE(reader);
    e2e::Outcome read = Load().probe.Call(reader, {small});
    ASSERT_EQ(read.rc, 0) << read.kind() << ": " << read.message();
    EXPECT_EQ(read.result.as_int(), 7);

    e2e::Outcome refused = Load().probe.Call(reader, {big});
    ASSERT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.kind(), "RuntimeError");
    EXPECT_NE(refused.message().find("TVMFFIBigIntGetContentByteArray"), std::string::npos)
        << refused.message();
  }
}

}  // namespace
}  // namespace runtime_without_big_int_test
