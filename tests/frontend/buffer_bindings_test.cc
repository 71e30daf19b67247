// Buffer bindings: storage keys through declarations and projected buffer
// data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_values.h"
#include "ffi/array.h"
#include "frontend/analyze/layout/buffers.h"
#include "host_values.h"
#include "kernel_values.h"

namespace buffer_bindings_test {
namespace {

using frontend::analyze::BufferBindings;
using frontend_test::Any;
using frontend_test::Buffer;
using frontend_test::Decl;
using frontend_test::I32;
using frontend_test::Obj;
namespace analyze = frontend::analyze;

// The projection that lets a declaration share another buffer's storage: Decl(b, DataOf(a)) makes
// b a view of a.
Any DataOf(const Any& buffer) { return frontend_test::OpCall("vura.buffer_data", {buffer}, "handle"); }

// The order of the statements is kept in the array, and it matters when one buffer is declared
// twice.
BufferBindings Build(std::vector<Any> statements) {
  return BufferBindings::build(tvm_ffi::Array::from(std::move(statements)));
}

TEST(BufferBindings, StorageKeys) {
  Any a = Buffer("A", "float32", {I32(8)}), b = Buffer("B", "float32", {I32(8)});
  Any c = Buffer("C", "float32", {I32(8)}), d = Buffer("D", "float32", {I32(8)});
  Any twice = Buffer("T", "float32", {I32(8)});
  Any v1 = Buffer("V1", "float32", {I32(4)}), v2 = Buffer("V2", "float32", {I32(4)});
  Any x = Buffer("X", "float32", {I32(8)}), y = Buffer("Y", "float32", {I32(8)});
  Any alloc = Buffer("S", "float32", {I32(8)}, "shared");
  Any p = frontend_test::PointerVar("p", "float32");
  Any ptr_expr = frontend_test::OpCall("vura.address_of", {frontend_test::Load(a, {I32(0)})}, "handle");
  // The declaration of d comes last, after twice has already been bound to its data. The key of
  // twice can thus be found only by following the complete bindings: twice, then d, then ptr_expr.
  // The pair x and y refer to each other to form a cycle.
  BufferBindings bindings = Build({
      frontend_test::Nop(),
      tvm_test::Node("vura.AllocBuffer", {{"buffer", alloc}, {"annotations", Any(tvm_ffi::Map())}}),
      Decl(b, DataOf(a)),
      Decl(c, DataOf(b)),
      Decl(v1, p),
      Decl(v2, p),
      Decl(twice, DataOf(a)),
      Decl(twice, DataOf(d)),
      Decl(x, DataOf(y)),
      Decl(y, DataOf(x)),
      Decl(d, ptr_expr),
  });
  // The nine Decl statements count, including both for twice; the Nop and the AllocBuffer add
  // none.
  ASSERT_EQ(bindings.declarations().size(), 9u);
  struct Case {
    const char* name;
    Any object;
    Any key;
  };
  const Case cases[] = {
      {"parameter", a, a},
      {"allocated", alloc, alloc},
      {"projection", b, a},
      {"projection of a projection", c, a},
      {"pointer view", v1, p},
      {"later declaration decides", twice, ptr_expr},
      {"cycle closes at the start", x, x},
      {"not a buffer", p, p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    analyze::Result<tvm_ffi::ObjectRef> key = bindings.storage_key(Obj(c.object));
    ASSERT_TRUE(key.ok()) << frontend_test::FailureText(key);
    // Identity is what counts here, not equal structure: the key must be the very node that ends
    // the chain.
    EXPECT_TRUE(key.value().same_as(Obj(c.key)));
  }
  // A cycle remembers nothing, so it answers from wherever it is entered.
  EXPECT_TRUE(bindings.storage_key(Obj(y)).value().same_as(Obj(y)));
  // Remembered keys answer the same.
  EXPECT_TRUE(bindings.storage_key(Obj(c)).value().same_as(Obj(a)));
}

TEST(BufferBindings, SameBuffer) {
  Any a = Buffer("A", "float32", {I32(8)}), b = Buffer("B", "float32", {I32(8)});
  Any v1 = Buffer("V1", "float32", {I32(4)}), v2 = Buffer("V2", "float32", {I32(4)});
  Any p = frontend_test::PointerVar("p", "float32");
  BufferBindings bindings = Build({Decl(v1, p), Decl(v2, p)});
  // Compares storage keys through the bindings, so two distinct buffer variables can count as the
  // same buffer.
  auto same = [&](const Any& x, const Any& y) {
    return analyze::same_buffer(bindings, Obj(x), Obj(y)).value();
  };
  EXPECT_TRUE(same(a, a));
  // Different variables, but both are declared from the pointer p, which is the key of each.
  EXPECT_TRUE(same(v1, v2));
  EXPECT_FALSE(same(a, b));
  // The key of v1 is p, while a has no declaration and is its own key.
  EXPECT_FALSE(same(v1, a));
}

}  // namespace
}  // namespace buffer_bindings_test
