// Buffer types: defaults, the checks of normalize_and_allocate, the lane
// rule of vector accesses, and the operations on buffer variables.
#include <gtest/gtest.h>

#include <string>

#include "ir_values.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/buffer_var.h"

namespace buffer_test {
namespace {

using namespace tvm_lib;
using tvm::ir::PrimType;
using tvm::vura::BufferType;
using tvm::vura::BufferTypeObj;
namespace buffer = tvm::vura::buffer;

// The reference borrows from the handle and is good only while some handle keeps the object alive.
// In a call such as Obj(BufferType::new_(...)).elem_offset the temporary handle lasts until the
// end of the full expression, long enough for the comparison around it.
const BufferTypeObj& Obj(const BufferType& ty) { return *ty.get(); }

TEST(BufferTypes, NewAppliesEveryDefault) {
  BufferType ty = BufferType::new_("", "float32", {I("int32", 16), I("int32", 16)});
  const BufferTypeObj& t = Obj(ty);
  EXPECT_EQ(t.scope, "global");
  EXPECT_EQ(t.dtype->dtype, DataType(kDLFloat, 32));
  EXPECT_EQ(t.shape.size(), 2);
  EXPECT_TRUE(t.strides.empty());
  EXPECT_TRUE(t.allocated_addr.empty());
  // The cast on the next line checks nothing at run time, so it relies on the type key compared
  // here.
  EXPECT_EQ(KeyOf(t.elem_offset), "ir.IntImm");
  EXPECT_EQ(static_cast<const tvm::ir::IntImmObj*>(t.elem_offset.get())->value_i64(), 0);
  EXPECT_FALSE(t.elem_offset->span.has_value());
  // The offset shares the first extent's type object.
  EXPECT_TRUE(t.elem_offset->ty.same_as(t.shape[0]->ty));
  EXPECT_EQ(t.data_alignment, 64);
  EXPECT_EQ(t.offset_factor, 1);
  EXPECT_FALSE(t.layout.defined());
  EXPECT_FALSE(t.span.has_value());

  // Rank 0 and int64 extents: an int64 offset.
  EXPECT_EQ(DTypeOf(Obj(BufferType::new_("", "int8", {})).elem_offset), DataType(kDLInt, 64));
  // The offset takes its width from the first extent, int64 here and int32 in the case above. With
  // rank 0 there is no extent to take it from, and the type falls back to int64.
  EXPECT_EQ(DTypeOf(Obj(BufferType::new_("", "int8", {I("int64", 4)})).elem_offset), DataType(kDLInt, 64));
}

// A small string sits inside the value itself and holds at most 7 bytes. "shared" has 6 and "tmem"
// has 4, so both stay inline, while "shared.dyn" has 10 and needs a string object. The field has
// to read back the same in either form.
TEST(BufferTypes, ScopesAreHeldInlineOrAsObjects) {
  struct Case {
    const char* scope;
    int32_t type_index;
  };
  const Case cases[] = {{"shared", kTVMFFISmallStr}, {"tmem", kTVMFFISmallStr}, {"shared.dyn", kTVMFFIStr}};
  for (const Case& c : cases) {
    BufferType ty = BufferType::new_(c.scope, "float16", {});
    EXPECT_EQ(Obj(ty).scope, c.scope);
    EXPECT_EQ(Obj(ty).scope.any().type_index(), c.type_index) << c.scope;
    // The host reads the same text.
    EXPECT_EQ(tvm_test::Field(tvm_test::Any(ty), "scope").as<tvm_ffi::String>(), c.scope);
  }
}

TEST(BufferTypes, AlignmentAndOffsetFactorDefaults) {
  struct Case {
    int32_t alignment, factor;
    int32_t stored_alignment, stored_factor;
  };
  // An alignment of zero or less is replaced with 64, so -5 and 0 both end as 64 while 1 and 16
  // are kept. The offset factor is replaced just for 0, which becomes 1; a negative factor such as
  // -2 is stored as given.
  const Case cases[] = {{-5, 0, 64, 1}, {0, 1, 64, 1}, {16, 4, 16, 4}, {1, -2, 1, -2}};
  for (const Case& c : cases) {
    BufferType ty = BufferType::normalize_and_allocate("local", PrimType::new_("int32"), {}, {}, std::nullopt,
                                                       c.alignment, c.factor, {}, {}, std::nullopt);
    EXPECT_EQ(Obj(ty).data_alignment, c.stored_alignment);
    EXPECT_EQ(Obj(ty).offset_factor, c.stored_factor);
  }
}

// The checks run over shape, strides, element offset and allocated addresses, in that order, and
// the first offending value decides the message. Most failing rows therefore also hold bad values
// in later positions, which must go unreported.
TEST(BufferTypes, NormalizeChecksInOrder) {
  // The bad value is a well-formed expression whose type is a pointer, so it gets past the C++
  // parameter types and is stopped only by the check for a primitive type.
  Expr bad = PointerTyped(), good = I("int32", 4);
  struct Case {
    const char* name;
    std::vector<Expr> shape, strides;
    std::optional<Expr> offset;
    std::vector<Expr> addresses;
    std::string expected_error;
  };
  // In the "extent" row all four arguments contain a bad value and the shape is blamed. In the
  // "extent" and "address" rows the bad value comes second in its list, so a check that looked at
  // the first element alone would miss it.
  const Case cases[] = {
      {"all primitive", {good}, {good}, good, {good}, ""},
      {"extent", {good, bad}, {bad}, bad, {bad}, "TypeError: buffer shape extent must have a primitive type"},
      {"stride before address", {good}, {bad}, std::nullopt, {bad}, "TypeError: buffer stride must have a primitive type"},
      {"offset", {good}, {}, bad, {bad}, "TypeError: buffer element offset must have a primitive type"},
      {"address", {good}, {}, std::nullopt, {good, bad}, "TypeError: buffer allocated address must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tvm_test::ErrorOf([&] {
                BufferType::normalize_and_allocate("", PrimType::new_("int32"), c.shape, c.strides, c.offset, 0, 0,
                                                   {}, c.addresses, std::nullopt);
              }),
              c.expected_error);
  }
  EXPECT_EQ(tvm_test::ErrorOf([] { BufferType::new_("", "handle", {}); }),
            "TypeError: PrimType cannot represent an opaque pointer; use a pointer type");
  // "floaty" names no data type, unlike "handle" above, which is understood and then refused. Just
  // the 11 characters of "ValueError:" are compared, which leaves the wording of the rest free.
  EXPECT_EQ(tvm_test::ErrorOf([] { BufferType::new_("", "floaty", {}); }).substr(0, 11), "ValueError:");
}

// The result has the element's code and bits, and its lane count is the product of the two lane
// counts. A negative count -k encodes a scalable vector of k times vscale lanes, so one scalable
// side makes the product negative, and two scalable sides are refused.
TEST(BufferTypes, VectorizedAccessLanes) {
  struct Case {
    DataType element, index;
    int16_t lanes;  // of the result
    std::string expected_error;
  };
  const DataType f32(kDLFloat, 32), f16x2(kDLFloat, 16, 2), i32(kDLInt, 32);
  // Sets the raw lane field, so the table can hold encodings that are not valid vectors, such as 0
  // and -1.
  auto lanes = [](DataType t, int16_t l) { return DataType(t.code(), t.bits(), l); };
  // A 2-lane element read with 4 index lanes gives 8. At the limit, 256 * 127 = 32512 fits the
  // 16-bit lane field, while 256 * 128 = 32768 is one more than its maximum of 32767. In the last
  // row the element is an opaque handle too, yet the lane error is reported, so the lanes are
  // examined first.
  const Case cases[] = {
      {f32, i32, 1, ""},
      {DataType(kDLInt, 8), lanes(i32, 4), 4, ""},
      {f16x2, lanes(i32, 4), 8, ""},
      {lanes(f32, 256), lanes(i32, 127), 32512, ""},
      {lanes(f32, 256), lanes(i32, 128), 0, "ValueError: buffer access lane count does not fit the DLPack encoding"},
      {lanes(f32, -4), i32, -4, ""},
      {f32, lanes(i32, -8), -8, ""},
      {lanes(f32, -4), lanes(i32, 2), -8, ""},
      {lanes(f32, -4), lanes(i32, -2), 0, "TypeError: index dtype and buffer dtype cannot both be scalable"},
      {lanes(f32, 0), i32, 0, "TypeError: invalid vector lane encoding"},
      {f32, lanes(i32, -1), 0, "TypeError: invalid vector lane encoding"},
      {DataType(kDLOpaqueHandle, 0, 0), lanes(i32, 0), 0, "TypeError: invalid vector lane encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element.str() + " / " + c.index.str());
    PrimType element = PrimType::unchecked(
        tvm::ir::make_node<PrimType>(std::nullopt, c.element));  // any encoding, as the host may make
    PrimType index = PrimType::unchecked(tvm::ir::make_node<PrimType>(std::nullopt, c.index));
    std::string error = tvm_test::ErrorOf([&] {
      PrimType result = buffer::vectorized_buffer_type(element, index);
      // A new type object is expected even when the lanes do not change, as in the first row,
      // where 1 * 1 leaves float32 as it was. The failing rows never get here, so the lane count
      // of 0 in them is not compared.
      EXPECT_FALSE(result.same_as(element));
      EXPECT_EQ(result->dtype, DataType(c.element.code(), c.element.bits(), c.lanes));
    });
    EXPECT_EQ(error, c.expected_error);
  }
  // An opaque element type is refused once the lanes are known.
  PrimType handle = tvm::ir::make_node<PrimType>(std::nullopt, DataType(kDLOpaqueHandle, 64, 1));
  EXPECT_EQ(tvm_test::ErrorOf([&] { buffer::vectorized_buffer_type(handle, PrimType::new_("int32")); }),
            "TypeError: PrimType cannot represent an opaque pointer; use a pointer type");
}

TEST(BufferVariables, TypeOfAVariable) {
  tvm::vura::BufferVar buf = Buffer("A", "float32", {I("int32", 8)});
  // The variable's own type object comes back, not an equal copy, so callers may compare it by
  // identity.
  EXPECT_TRUE(buffer::buffer_type(buf).same_as(buf->ty));
  EXPECT_EQ(tvm_test::ErrorOf([] { buffer::buffer_type(V("int32")); }),
            "TypeError: buffer access requires a variable whose type is vura.BufferType");
}

TEST(BufferVariables, NewTypesMakeNewBuffers) {
  tvm::vura::BufferVar a = Buffer("A", "float32", {I("int32", 8)});
  // To get a buffer variable with a span, a plain variable is made with the buffer type of a and
  // then converted. The conversion looks at the variable's type, which is why it succeeds here.
  tvm::ir::Var spanned = tvm::ir::Var::with_optional_type_and_span("S", a->ty, SpanAt(3));
  tvm::vura::BufferVar s = tvm_ffi::AnyView(spanned).as<tvm::vura::BufferVar>();
  BufferType wide = BufferType::new_("shared", "float32", {I("int32", 16)});
  // Changing the type gives a new variable and leaves s alone. The name and the very same span
  // object are carried over, so the new buffer still points at the source position of the old one.
  tvm::vura::BufferVar b = buffer::with_type(s, wide);
  EXPECT_FALSE(b.same_as(s));
  EXPECT_EQ(b->name, "S");
  EXPECT_TRUE(b->span.ref().same_as(s->span.ref()));
  EXPECT_TRUE(b->ty.same_as(wide));
  EXPECT_FALSE(s->ty.same_as(wide));
  tvm::vura::BufferVar c = buffer::with_name_and_type(a, "C", wide);
  EXPECT_EQ(c->name, "C");
  EXPECT_FALSE(c->span.has_value());

  // A type handle that does not hold a buffer type is refused.
  BufferType not_buffer = BufferType::unchecked(PrimType::new_("int32"));
  // unchecked lets the wrong type through, so the refusal comes later. The message names ir.Var
  // because what fails is the conversion of a variable with that type to a buffer variable.
  EXPECT_EQ(tvm_test::ErrorOf([&] { buffer::with_type(a, not_buffer); }),
            "TypeError: Cannot convert from type `ir.Var` to `TypedVar<vura.BufferType>`");
}

TEST(BufferVariables, HostViewsOfABuffer) {
  tvm::vura::BufferVar a = Buffer("A", "float32", {I("int32", 4), I("int32", 8)}, "shared");
  Expr data = buffer::data(a);
  EXPECT_EQ(KeyOf(data->ty), "ir.PointerType");
  // Two calls need not return the same object, so the results are compared by structure.
  EXPECT_TRUE(tvm_test::StructurallyEqual(tvm_test::Any(data), tvm_test::Any(buffer::data(a))));

  tvm::vura::BufferVar flat = buffer::flattened(a);
  EXPECT_EQ(flat->name, "A");
  const BufferTypeObj& flat_type = flat.ty_in_place();
  ASSERT_EQ(flat_type.shape.size(), 1);
  // The flat extent is the product of the old extents, 4 * 8 = 32.
  EXPECT_EQ(static_cast<const tvm::ir::IntImmObj*>(flat_type.shape[0].get())->value_i64(), 32);

  tvm::ir::PrimExpr i = tvm_ffi::AnyView(V("int32", "i")).as<tvm::ir::PrimExpr>();
  tvm::ir::PrimExpr three = tvm_ffi::AnyView(I("int32", 3)).as<tvm::ir::PrimExpr>();
  // The second extent, 8, is the distance between neighbouring values of the first index, so the
  // pair (i, 3) collapses into a single offset for this buffer.
  auto offsets = buffer::offset_of(a, tvm::ir::typed_array(std::vector<tvm::ir::PrimExpr>{i, three}));
  ASSERT_EQ(offsets.size(), 1);
  EXPECT_EQ(KeyOf(offsets[0]), "prim.Add");  // i * 8 + 3

  // One host function at a time is made to return a string. The body below calls all three in a
  // fixed order, so the functions before the altered one must still succeed, and the expected
  // target type shows which result was refused.
  const tvm_test::WrongKindCase cases[] = {
      {"vura.BufferData", "TypeError: Cannot convert from type `ffi.String` to `ir.Expr`"},
      {"vura.BufferGetFlattenedBuffer", "TypeError: Cannot convert from type `ffi.String` to `TypedVar<vura.BufferType>`"},
      {"vura.BufferOffsetOf", "TypeError: Cannot convert from type `ffi.String` to `Array<TypedExpr<ir.PrimType>>`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tvm_test::ErrorWithWrongKind(c.function, [&] {
                buffer::data(a);
                buffer::flattened(a);
                buffer::offset_of(a, tvm::ir::typed_array(std::vector<tvm::ir::PrimExpr>{i, three}));
              }),
              c.expected_error);
  }
  // A host error reaches the caller unchanged.
  EXPECT_EQ(tvm_test::ErrorOf([&] { buffer::offset_of(a, tvm::ir::typed_array(std::vector<tvm::ir::PrimExpr>{i})); }),
            "ValueError: vura.BufferOffsetOf: buffer A is 2-dimensional but received 1 indices");
}

}  // namespace
}  // namespace buffer_test
