// Buffer loads, stores, declarations and allocations: the error tables and
// the types of accesses.
#include <gtest/gtest.h>

#include <string>

#include "ir_values.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/buffer_nodes.h"

namespace buffer_nodes_test {
namespace {

using namespace tvm_lib;
using tvm::ir::TensorLoad;
using tvm::vura::AllocBuffer;
using tvm::vura::BufferStore;
using tvm::vura::BufferType;
using tvm::vura::DeclBuffer;

// The four-lane index 0, 1, 2, 3, used wherever a row needs a vector index.
Expr Ramp4() { return tvm::prim::Ramp::with_span(I("int32", 0), I("int32", 1), I("int32", 4), std::nullopt); }

DataType LoadType(const TensorLoad& load) { return DTypeOf(load); }

struct AccessCase {
  const char* name;
  tvm::ir::Var buffer;
  std::vector<Expr> indices;
  std::string load_error;  // "": the load has `lanes` lanes of the element type
  // Read only when the load succeeds; rows that expect an error put 0 here.
  int16_t lanes;
};

TEST(BufferAccess, LoadRules) {
  tvm::ir::Var b2 = Buffer("B", "float32", {I("int32", 4), I("int32", 8)});
  tvm::ir::Var b0 = Buffer("Z", "float32", {});
  const std::string dims = "ValueError: buffer ";
  // Some rows break several rules at once to fix the order of the checks. Three pointer-typed
  // indices on the two-dimensional B report the count, so the count is checked before the kinds. A
  // pointer-typed index has one message in the last position and another before it, so both
  // positions have a row.
  const AccessCase cases[] = {
      {"scalar indices", b2, {V("int32", "i"), V("int32", "j")}, "", 1},
      {"vector last index", b2, {V("int32", "i"), Ramp4()}, "", 4},
      {"vector first index", b2, {Ramp4(), V("int32", "j")}, "TypeError: only the last index of a buffer access may be a vector type", 0},
      {"rank 0 with one index", b0, {V("int32", "i")}, "ValueError: buffer Z is 0-dimensional but received 1 indices", 0},
      {"count before kinds", b2, {PointerTyped(), PointerTyped(), PointerTyped()}, "ValueError: buffer B is 2-dimensional but received 3 indices", 0},
      {"non-final index", b2, {PointerTyped(), V("int32", "j")}, "TypeError: buffer index must have a primitive type", 0},
      {"last index", b2, {V("int32", "i"), PointerTyped()}, "TypeError: buffer load index must have a primitive type", 0},
      {"not a buffer", V("int32", "x"), {}, "TypeError: buffer access requires a variable whose type is vura.BufferType", 0},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectations sit inside the lambda and run only if the load was made; for a refused
    // access the error text is the whole check.
    std::string error = tvm_test::ErrorOf([&] {
      TensorLoad load = TensorLoad::from_buffer_with_span(c.buffer, c.indices, SpanAt(2));
      EXPECT_EQ(LoadType(load), DataType(kDLFloat, 32, c.lanes));
      // Compares identity, not content: with indices, even a one-lane load has a type object other
      // than the buffer's own element type.
      EXPECT_FALSE(load->ty.same_as(tvm::vura::buffer::buffer_type(c.buffer)->dtype));
      EXPECT_TRUE(load->span.has_value());
    });
    EXPECT_EQ(error, c.load_error);
  }
  // Rank 0 without indices: the element type object itself.
  TensorLoad scalar = TensorLoad::from_buffer_with_span(b0, {}, std::nullopt);
  EXPECT_TRUE(scalar->ty.same_as(tvm::vura::buffer::buffer_type(b0)->dtype));
}

TEST(BufferAccess, StoreRules) {
  tvm::ir::Var f32 = Buffer("A", "float32", {I("int32", 16)});
  tvm::ir::Var f16 = Buffer("H", "float16", {I("int32", 16)});
  tvm::ir::Var i = V("int32", "i");
  // Four lanes, to match Ramp4 in the row that stores a vector.
  Expr vec = tvm::prim::Broadcast::with_span(F("float32", 1.0), I("int32", 4), std::nullopt);
  struct Case {
    const char* name;
    tvm::ir::Var buffer;
    Expr value;
    std::vector<Expr> indices;
    std::string expected_error;
  };
  // The expected type is the buffer's element type with the lanes of the last index: float32 at
  // Ramp4 wants float32x4, so a scalar float32 is refused and not broadcast. Nor is float32
  // narrowed to float16. With both value and index pointer-typed the value is reported, so it is
  // checked first.
  const Case cases[] = {
      {"scalar", f32, F("float32", 1.0), {i}, ""},
      {"vector", f32, vec, {Ramp4()}, ""},
      {"float32 into float16", f16, F("float32", 1.0), {i}, "TypeError: dtype mismatch on BufferStore: expected float16, got float32"},
      {"scalar at a vector index", f32, F("float32", 1.0), {Ramp4()}, "TypeError: dtype mismatch on BufferStore: expected float32x4, got float32"},
      {"value before last index", f32, PointerTyped(), {PointerTyped()}, "TypeError: buffer store value must have a primitive type"},
      {"last index", f32, F("float32", 1.0), {PointerTyped()}, "TypeError: buffer store index must have a primitive type"},
      {"dimensions", f32, F("float32", 1.0), {}, "ValueError: buffer A is 1-dimensional but received 0 indices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tvm_test::ErrorOf([&] { BufferStore::with_span(c.buffer, c.value, c.indices, std::nullopt); }),
              c.expected_error);
  }
  BufferStore store = BufferStore::with_span(f32, F("float32", 2.0), {i}, std::nullopt);
  EXPECT_TRUE(store->buffer.same_as(f32));
  EXPECT_EQ(store->indices.size(), 1);
}

TEST(BufferDeclarations, AllocatedAddressesByScope) {
  // The addresses are part of the buffer's type, not of the declaration. The loop calls this
  // inside ErrorOf, so an error raised while building the type would be compared with the expected
  // text as well.
  auto buffer_with = [](const char* scope, int addresses) {
    std::vector<Expr> addr;
    // Distinct constants: three addresses give 0, 128 and 256.
    for (int k = 0; k < addresses; ++k) addr.push_back(I("int32", 128 * k));
    BufferType ty = BufferType::normalize_and_allocate(scope, tvm::ir::PrimType::new_("float32"), {I("int32", 4)}, {},
                                                       std::nullopt, 0, 0, {}, addr, std::nullopt);
    return tvm::ir::Var(BufferOfType("D", ty));
  };
  struct Case {
    const char* scope;
    int addresses;
    std::string expected_error;
  };
  const std::string tmem = "ValueError: a tmem DeclBuffer requires exactly one allocated address";
  // An empty scope is reported as global. For tmem the counts on both sides of the one allowed are
  // tried, 0 and 2, with the same message; local_scalar takes three without complaint.
  const Case cases[] = {
      {"global", 1, "ValueError: a global DeclBuffer does not accept allocated addresses"},
      {"", 1, "ValueError: a global DeclBuffer does not accept allocated addresses"},
      {"shared", 0, ""},
      {"shared.dyn", 2, "ValueError: a shared.dyn DeclBuffer does not accept allocated addresses"},
      {"local", 1, "ValueError: a local DeclBuffer does not accept allocated addresses"},
      {"tmem", 1, ""},
      {"tmem", 0, tmem},
      {"tmem", 2, tmem},
      {"local_scalar", 3, ""},
  };
  for (const Case& c : cases) {
    // The scope alone would not identify a row, since tmem occurs three times.
    SCOPED_TRACE(std::string(c.scope) + " " + std::to_string(c.addresses));
    EXPECT_EQ(tvm_test::ErrorOf([&] { DeclBuffer::with_span(buffer_with(c.scope, c.addresses), Pointer("p"), std::nullopt); }),
              c.expected_error);
  }
  // A variable that is no buffer gets the same message as in a load.
  EXPECT_EQ(tvm_test::ErrorOf([] { DeclBuffer::with_span(V("int32"), Pointer("p"), std::nullopt); }),
            "TypeError: buffer access requires a variable whose type is vura.BufferType");
}

TEST(BufferDeclarations, Allocations) {
  tvm::vura::BufferVar a = Buffer("A", "float32", {I("int32", 16)}, "shared");
  // The short form leaves the annotations empty and the span unset, which the next two lines pin
  // down.
  AllocBuffer alloc = AllocBuffer::new_(a);
  EXPECT_EQ(alloc->annotations.size(), 0);
  EXPECT_FALSE(alloc->span.has_value());
  EXPECT_EQ(tvm_test::ErrorOf([] { AllocBuffer::new_(V("int32")); }),
            "TypeError: Cannot convert from type `ir.Var` to `TypedVar<vura.BufferType>`");

  tvm_ffi::Map notes{{tvm_ffi::Any("pragma"), tvm_ffi::Any(int64_t{1})}};
  AllocBuffer annotated = AllocBuffer::with_metadata(a, notes, SpanAt(5));
  tvm::vura::BufferVar b = Buffer("B", "float32", {I("int32", 16)}, "shared");
  // Only the buffer is replaced. The annotations and span are carried over as the same objects,
  // not as equal copies, hence same_as below.
  AllocBuffer copy = AllocBuffer::copy_with(annotated, b);
  EXPECT_TRUE(copy->buffer.same_as(b));
  EXPECT_TRUE(copy->annotations.same_as(notes));
  EXPECT_TRUE(copy->span.ref().same_as(annotated->span.ref()));
}

TEST(BufferAccess, CopiesCheckNothing) {
  tvm::vura::BufferVar a = Buffer("A", "float32", {I("int32", 4), I("int32", 4)});
  TensorLoad load = TensorLoad::from_buffer_with_span(a, {V("int32", "i"), Ramp4()}, SpanAt(7));
  tvm::vura::BufferVar b = Buffer("B", "int8", {I("int32", 4)});
  // The array of indices takes PrimExpr elements, so the variable is converted first through a
  // view.
  tvm::ir::PrimExpr j = tvm_ffi::AnyView(V("int32", "j")).as<tvm::ir::PrimExpr>();
  // B has one dimension, so building this load anew with three indices would be refused; the copy
  // accepts it.
  TensorLoad copy = TensorLoad::copy_with(load, b, tvm::ir::typed_array(std::vector<tvm::ir::PrimExpr>{j, j, j}));
  // The type is taken over, not derived again: it stays float32 with four lanes from Ramp4,
  // although the new buffer holds int8 and the new indices are scalars. Whoever copies with
  // another element type or lane count gets a stale type.
  EXPECT_TRUE(copy->ty.same_as(load->ty));
  EXPECT_TRUE(copy->span.ref().same_as(load->span.ref()));
  EXPECT_EQ(copy->indices.size(), 3);
}

}  // namespace
}  // namespace buffer_nodes_test
