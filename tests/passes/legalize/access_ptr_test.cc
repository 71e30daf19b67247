// "vura.tvm_access_ptr" lowered to the address of a one-dimensional load,
// with the alias buffers declared ahead of the statement, and its refusals.
#include <gtest/gtest.h>

#include "host_values.h"
#include "legalize_fixtures.h"
#include "lib_values.h"

namespace access_ptr_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary

class AccessPtr : public WithRules {};

// tvm_access_ptr(carrier, data, offset, n, mask), typed as a pointer.
Expr AccessPtrCall(const Expr& carrier, const Expr& data, const Expr& offset, int64_t mask = 1,
                   std::vector<Expr> extra = {}) {
  // The extra arguments follow the five regular ones, so a non-empty list gives the call a wrong
  // argument count on purpose. The variable n and the mask appear in none of the expected texts.
  std::vector<Expr> args{carrier, data, offset, Var("n"), Int(mask)};
  args.insert(args.end(), extra.begin(), extra.end());
  return ir::Call::with_metadata(ir::PointerType::new_(ir::PrimType::new_("float32"), ""),
                                 ir::Op::get("vura.tvm_access_ptr"), std::move(args),
                                 tvm_ffi::ObjectRef(), {}, std::nullopt);
}

// The carrier only hands over an element type: its zero value shows up in none of the lowered
// texts.
Expr F32() { return Float(0); }
// A four-lane carrier makes the offset count whole vectors, which the lowering turns into a ramp
// of four scalar indices.
Expr F32x4() { return Broadcast(Float(0), 4); }

TEST_F(AccessPtr, AddressesOfOneDimensionalLoads) {
  // j and j64 print under the same name, so in the expected text only the cast to int32 tells them
  // apart.
  ir::Var i = Var("i"), j = Var("j"), j64 = Var("j", "int64");
  // The three buffers share the name A and differ in shape or element type. Only the first is
  // already a flat array of the scalar asked for; a2 has two dimensions and a4 holds vectors, so
  // both need a flat alias, named A_access.
  const vura::BufferVar a = Buffer("A", "float32", {Int(16)}, "shared");
  const vura::BufferVar a2 = Buffer("A", "float32", {Int(4), Int(4)}, "shared");
  const vura::BufferVar a4 = Buffer("A", "float32x4", {Int(4)}, "local");
  const ir::Var p = Pointer("p", "float32", "shared");
  // Taking the data of a buffer leads back to the buffer itself, so the last case needs no alias
  // and addresses A directly.
  const Expr buffer_data = Call("vura.buffer_data", {a});
  struct Case {
    const char* name;
    Expr call;
    const char* lowered;
  };
  // For a vector element the scalar index is the offset times the lanes: with i = 2 and four
  // lanes, ramp(i * 4, 1, 4) covers elements 8 to 11. Nested calls fold into one address over one
  // alias, the inner offset plus the outer one. An inner int64 offset is cast to int32, the type
  // of the outer offset, before the two are added.
  const Case cases[] = {
      {"a one-dimensional buffer of the element type", AccessPtrCall(F32(), a, i),
       "vura.address_of(A[i])"},
      {"a two-dimensional buffer", AccessPtrCall(F32(), a2, i),
       "decl_buffer(A_access, A_data)\nvura.address_of(A_access[i])"},
      {"a buffer of vectors", AccessPtrCall(F32(), a4, i),
       "decl_buffer(A_access, A_data)\nvura.address_of(A_access[i])"},
      {"a pointer", AccessPtrCall(F32(), p, i),
       "decl_buffer(p_access, p)\nvura.address_of(p_access[i])"},
      {"a vector element over a pointer", AccessPtrCall(F32x4(), p, i),
       "decl_buffer(p_access, p)\nvura.address_of(p_access[ramp(i * 4, 1, 4)])"},
      {"a vector element over a buffer", AccessPtrCall(F32x4(), a, i),
       "vura.address_of(A[ramp(i * 4, 1, 4)])"},
      {"nested", AccessPtrCall(F32(), AccessPtrCall(F32(), p, j), i, 3),
       "decl_buffer(p_access, p)\nvura.address_of(p_access[j + i])"},
      {"nested with a wider offset", AccessPtrCall(F32(), AccessPtrCall(F32(), p, j64), i, 3),
       "decl_buffer(p_access, p)\nvura.address_of(p_access[cast(int32, j) + i])"},
      {"the data of a buffer", AccessPtrCall(F32(), buffer_data, i), "vura.address_of(A[i])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so a needless alias declaration fails a case just as a wrong
    // index does.
    EXPECT_EQ(Lowered(Eval(c.call)), c.lowered);
  }
}

TEST_F(AccessPtr, AliasBuffersViewTheMemoryUpToTheElementReached) {
  ir::Var i = Var("i");
  const vura::BufferVar a2 = Buffer("A", "float32", {Int(4), Int(4)}, "shared");
  const ir::Var p = Pointer("p", "float32", "local");
  struct Case {
    const char* name;
    Expr call;
    const char* alias_type;
  };
  // The extent is one past the last scalar touched and ignores the shape of the source. With i = 2
  // the scalar cases give 3, even over the 4 by 4 buffer, and the four-lane case gives 2 * 4 + 4 =
  // 12. The scope comes from the buffer or the pointer that is viewed.
  const Case cases[] = {
      {"the buffer's scope", AccessPtrCall(F32(), a2, i), "Buffer((i + 1), float32, \"shared\")"},
      {"the pointer's scope", AccessPtrCall(F32(), p, i), "Buffer((i + 1), float32, \"local\")"},
      {"lanes of a vector element", AccessPtrCall(F32x4(), p, i),
       "Buffer(((i * 4) + 4), float32, \"local\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stmt body = BodyOf(Lower(Func(Eval(c.call))));
    // Lowering turns the single evaluation into a sequence with the alias declaration in front, so
    // the first statement is the one to inspect. This holds only for cases that need an alias.
    Any decl = Any(tvm_ffi::AnyView(body).as<vura::SeqStmt>()->stmts[0]);
    Any alias = tvm_test::Field(decl, "buffer");
    EXPECT_EQ(Repr(tvm_test::Field(alias, "ty")), c.alias_type);
  }
}

TEST_F(AccessPtr, EachStatementDeclaresTheAliasesOfItsOwnExpressions) {
  ir::Var i = Var("i");
  const ir::Var p = Pointer("p", "float32", "global"), q = Pointer("q", "float32", "global");
  const vura::BufferVar out = Buffer("O", "float32", {Int(4)});
  // One alias per lowered call, even of the same pointer; a statement nested
  // in another declares its own.
  const Stmt lowered = BodyOf(Lower(Func(Loop(
      i, Int(0), Int(4),
      Seq({Eval(Call("prim.call_extern", {AccessPtrCall(F32(), p, i), AccessPtrCall(F32(), q, i)})),
           Store(out, Float(1), {Call("vura.cuda.ffs_u32", {AccessPtrCall(F32(), p, i)})})})))));
  // The declarations must stay inside the loop, since the extent of an alias depends on i. The
  // store keeps its own declaration of p_access right in front of it, although one of that name
  // already precedes the call.
  EXPECT_EQ(Repr(lowered),
            "for i in range(4):\n"
            "  decl_buffer(p_access, p)\n"
            "  decl_buffer(q_access, q)\n"
            "  prim.call_extern(vura.address_of(p_access[i]), vura.address_of(q_access[i]))\n"
            "  decl_buffer(p_access, p)\n"
            "  O[vura.cuda.ffs_u32(vura.address_of(p_access[i]))] = float32(1.0)");
  const Any stmts = tvm_test::Field(tvm_test::Field(Any(lowered), "body"), "stmts");
  // Returns the object behind the alias, so that identity can be compared. The statement at k has
  // to be a declaration: here these are 0 and 1 for the call and 3 for the store.
  auto alias_of = [&](int64_t k) {
    return tvm_test::Field(Any(stmts.as<tvm_ffi::Array>()[k]), "buffer").object();
  };
  // Both aliases of p print as p_access, so the text above cannot show that they are distinct
  // buffers.
  EXPECT_NE(alias_of(0), alias_of(3));
}

TEST_F(AccessPtr, Refusals) {
  ir::Var i = Var("i"), x = Var("x");
  const ir::Var p = Pointer("p", "float32", "global");
  const vura::BufferVar bytes = Buffer("B", "int8", {Int(16)});
  struct Case {
    const char* name;
    Expr call;
    const char* error;
  };
  // The calls are built here, outside ErrorOf, so the errors compared below come from the lowering
  // and not from making the nodes. The four-argument call is spelled out because the helper
  // supplies at least five.
  const Case cases[] = {
      {"four arguments",
       ir::Call::with_metadata(ir::PrimType::new_("int32"), ir::Op::get("vura.tvm_access_ptr"),
                               {F32(), p, i, i}, tvm_ffi::ObjectRef(), {}, std::nullopt),
       "ValueError: tvm_access_ptr expects five arguments"},
      {"six arguments", AccessPtrCall(F32(), p, i, 1, {i}),
       "ValueError: tvm_access_ptr expects five arguments"},
      {"a nested call of six arguments",
       AccessPtrCall(F32(), AccessPtrCall(F32(), p, i, 1, {i}), i),
       "ValueError: nested tvm_access_ptr expects five arguments"},
      {"a nested call of another element type",
       AccessPtrCall(F32(), AccessPtrCall(Float(0, "float16"), p, i), i),
       "ValueError: nested tvm_access_ptr calls must use the same element type"},
      {"data that is no variable", AccessPtrCall(F32(), Add(x, Int(1)), i),
       "ValueError: tvm_access_ptr expects a buffer variable or nested tvm_access_ptr"},
      {"a scalable element", AccessPtrCall(tvm_lib::Scalable(kDLFloat, 32, 4), p, i),
       "ValueError: scalable vector has no fixed lane count"},
      {"a buffer of another element type", AccessPtrCall(F32(), bytes, i),
       "ValueError: tvm_access_ptr element type must match the source buffer"},
      {"a variable that is no pointer", AccessPtrCall(F32(), x, i),
       "TypeError: Cannot convert from type `ir.PrimType` to `ir.PointerType`"},
      {"a carrier that is no primitive expression", AccessPtrCall(ir::StringImm::new_("f"), p, i),
       "TypeError: Cannot convert from type `ir.StringImm` to `TypedExpr<ir.PrimType>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Lowered(Eval(c.call)); }), c.error);
  }
}

}  // namespace
}  // namespace access_ptr_test
