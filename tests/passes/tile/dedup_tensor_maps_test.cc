// Tensor-map encoding deduplication: repeated encodings in one scope,
// nested and sibling scopes, bindings of other shapes, and functions left
// as they are.
#include <gtest/gtest.h>

#include <string>

#include "passes/tile/lower_vura_dedup_tensormap.h"
#include "ssa/ssa_fixtures.h"
#include "tvm/ir/literal.h"

namespace dedup_tensor_maps_test {
namespace {

using namespace ssa_test;  // NOLINT: the pass tests' vocabulary
using tvm_test::Field;

class DedupTensorMaps : public NoLeaks {};

ir::Var Handle(std::string_view name) { return tvm_lib::Pointer(name); }

// The caller passes the result type, so the node is built with exactly that type. The argument
// vector is taken by value and moved into the call.
Expr CallOf(std::string_view op, ir::Type type, std::vector<Expr> args) {
  return ir::Call::with_metadata(std::move(type), ir::Op::get(op), std::move(args),
                                 tvm_ffi::ObjectRef(), {}, std::nullopt);
}

// Bind(map, vura.tvm_stack_alloca("tensormap", 1)).
Stmt Allocate(const ir::Var& map) {
  return Bind(map, CallOf("vura.tvm_stack_alloca", map->ty,
                          {ir::StringImm::new_("tensormap"), Int(1)}));
}

Expr Packed(std::string_view function, std::vector<Expr> args) {
  // The function name becomes argument 0, which shifts the real arguments by one: in an encode
  // call the map is argument 1 and the extent argument 2.
  args.insert(args.begin(), ir::StringImm::new_(function));
  return CallOf("vura.tvm_call_packed", ir::PrimType::new_("int32"), std::move(args));
}

// The trailing 2 is fixed, so two encodings made here differ in nothing but their map and their
// extent.
Stmt Encode(const ir::Var& map, const Expr& extent) {
  return Eval(Packed("runtime.cuTensorMapEncodeTiled", {map, extent, Int(2)}));
}
Stmt Use(const ir::Var& map) { return Eval(Packed("use", {map})); }

// Wraps the body in a function without parameters, runs the rewrite and prints the body left. The
// text shows variables by name, which is enough where m1 and m2 have to be told apart.
std::string Deduplicated(const Stmt& body) {
  return Repr(*passes::tile::lower_vura_dedup_cu_tensor_maps_prim_func(Func({}, body))->body.value());
}

TEST_F(DedupTensorMaps, TheSecondOfTwoEqualEncodingsGoes) {
  ir::Var m1 = Handle("m1"), m2 = Handle("m2"), n = Var("n");
  // Five statements go in and three come out: the allocation and the encoding of m2 both
  // disappear, and the use of m2 is redirected to m1.
  PrimFunc func = Func({}, Seq({Allocate(m1), Encode(m1, n), Allocate(m2), Encode(m2, n), Use(m2)}));
  PrimFunc deduplicated = passes::tile::lower_vura_dedup_cu_tensor_maps_prim_func(func);
  EXPECT_EQ(Repr(*deduplicated->body.value()),
            R"(m1 = vura.tvm_stack_alloca("tensormap", 1)
vura.tvm_call_packed("runtime.cuTensorMapEncodeTiled", m1, n, 2)
vura.tvm_call_packed("use", m1))");
  // Statement 2 is the surviving use, whose argument 0 is the string "use" and argument 1 the map.
  // It is compared with m1 itself because the printed text above shows no more than a name.
  Any use = Field(Any(Field(Any(*deduplicated->body.value()), "stmts").as<tvm_ffi::Array>()[2]), "value");
  EXPECT_TRUE(Same(Any(Field(use, "args").as<tvm_ffi::Array>()[1]), m1));
  // The pass object, run on the same input, has to agree with the direct call.
  auto pass = passes::tile::lower_vura_dedup_cu_tensor_maps_pass();
  EXPECT_TRUE(tvm_test::StructurallyEqual(RunPass(pass, Any(func)), Any(deduplicated)));
}

TEST_F(DedupTensorMaps, FunctionsWithoutRepeatsAreReturnedAsTheyAre) {
  ir::Var m1 = Handle("m1"), m2 = Handle("m2"), n = Var("n");
  // The three bodies hold no encoding at all, two encodings whose extents differ (n and 4), and
  // one map encoded twice with the same arguments. The last shows that a repeat on the same map is
  // kept.
  for (const Stmt& body : {Seq({Use(m1), Eval(Int(0))}),
                           Seq({Allocate(m1), Encode(m1, n), Allocate(m2), Encode(m2, Int(4))}),
                           Seq({Allocate(m1), Encode(m1, n), Encode(m1, n)})}) {
    SCOPED_TRACE(Repr(body));
    PrimFunc func = Func({}, body);
    // Compares with the input function itself, so a rebuilt copy with the same text is not what
    // the test asks for.
    EXPECT_TRUE(Same(Any(passes::tile::lower_vura_dedup_cu_tensor_maps_prim_func(func)), func));
  }
}

TEST_F(DedupTensorMaps, EncodingsAreSharedInsideTheirScopeOnly) {
  ir::Var m1 = Handle("m1"), m2 = Handle("m2"), n = Var("n"), i = Var("i");
  auto encoding = [&](const ir::Var& map) { return Seq({Allocate(map), Encode(map, n), Use(map)}); };
  struct Case {
    const char* name;
    Stmt body;
    // Null means that the pass must hand back the input function unchanged.
    const char* expected;
  };
  // An encoding at function level has already run when the loop body is reached, so m2 inside the
  // loop becomes m1. In the other cases the first encoding sits in a loop or a branch and the
  // second lies outside it. With two branches just one of them runs, so replacing m2 by m1 in the
  // else branch would use a map that was not encoded.
  const Case cases[] = {
      {"function level, then in a loop", Seq({encoding(m1), Loop(i, Int(0), Int(4), encoding(m2))}),
       R"(m1 = vura.tvm_stack_alloca("tensormap", 1)
vura.tvm_call_packed("runtime.cuTensorMapEncodeTiled", m1, n, 2)
vura.tvm_call_packed("use", m1)
for i in range(4):
  vura.tvm_call_packed("use", m1))"},
      {"two loops", Seq({Loop(i, Int(0), Int(4), encoding(m1)), Loop(i, Int(0), Int(4), encoding(m2))}),
       nullptr},
      {"two branches", If(Less(n, Int(2)), encoding(m1), encoding(m2)), nullptr},
      {"in a loop, then after it", Seq({Loop(i, Int(0), Int(4), encoding(m1)), encoding(m2)}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrimFunc func = Func({}, c.body);
    PrimFunc out = passes::tile::lower_vura_dedup_cu_tensor_maps_prim_func(func);
    if (c.expected == nullptr) {
      EXPECT_TRUE(Same(Any(out), func));
    } else {
      EXPECT_EQ(Repr(*out->body.value()), c.expected);
    }
  }
}

TEST_F(DedupTensorMaps, BindingsOfOtherShapesStayAndLoopBodiesBecomeNoOps) {
  ir::Var m1 = Handle("m1"), m2 = Handle("m2"), n = Var("n"), i = Var("i");
  // This binds m2 to a "shape" allocation instead of a "tensormap" one. The repeated encoding
  // still goes and the use still turns to m1, but the binding itself stays.
  Stmt other_binding = Bind(m2, CallOf("vura.tvm_stack_alloca", m2->ty, {ir::StringImm::new_("shape"), Int(1)}));
  EXPECT_EQ(Deduplicated(Seq({Allocate(m1), Encode(m1, n), other_binding, Encode(m2, n), Use(m2)})),
            R"(m1 = vura.tvm_stack_alloca("tensormap", 1)
vura.tvm_call_packed("runtime.cuTensorMapEncodeTiled", m1, n, 2)
m2 = vura.tvm_stack_alloca("shape", 1)
vura.tvm_call_packed("use", m1))");
  // The encoding is the whole loop body here. Removing it leaves the loop in place with an
  // evaluate(0) as its body, while the allocation of m2 goes.
  EXPECT_EQ(Deduplicated(Seq({Allocate(m1), Encode(m1, n), Allocate(m2),
                              Loop(i, Int(0), Int(4), Encode(m2, n))})),
            R"(m1 = vura.tvm_stack_alloca("tensormap", 1)
vura.tvm_call_packed("runtime.cuTensorMapEncodeTiled", m1, n, 2)
for i in range(4):
  T.evaluate(0))");
}

}  // namespace
}  // namespace dedup_tensor_maps_test
