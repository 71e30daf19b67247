// IR that shares subexpressions between parents (e(k+1) = A[e(k)] + A[e(k)],
// 2^60 paths) through every companion pass of the pipeline: each rewrites a
// shared object once, so the run ends at once and keeps the sharing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ffi/array.h"
#include "passes/tile/inline_private_functions.h"
#include "passes/tile/lower_vura_cleanup.h"
#include "passes/tile/lower_vura_dedup_tensormap.h"
#include "passes/tile/lower_vura_opaque.h"
#include "passes/tile/remap_thread_axis.h"
#include "ssa/ssa_fixtures.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace shared_ir_test {
namespace {

using namespace ssa_test;  // NOLINT: the pass tests' vocabulary
using tvm::transform::utils::with_prim_func_attr;

constexpr int kLevels = 60;

class SharedIr : public NoLeaks {};

// The loads read a two-dimensional buffer, which every pass but the
// clean-up leaves alone and the clean-up flattens.
struct SharedBody {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(4), Int(4)});
  Expr top = Chain(i, a);
  static Expr Chain(const ir::Var& i, const vura::BufferVar& a) {
    Expr e = i;
    for (int k = 0; k < kLevels; ++k) {
      Expr load = Load(a, {e, Int(0)});
      e = Add(load, load);
    }
    return e;
  }
  Stmt Body() const { return Store(a, top, {Int(0), Int(0)}); }
};

// The rewritten value's left and right operands are one object.
bool StillShared(const Stmt& body) {
  Any value = tvm_test::Field(Any(body), "value");
  return tvm_test::Field(value, "lhs").object() == tvm_test::Field(value, "rhs").object();
}

Expr Packed(std::string_view function, std::vector<Expr> args) {
  args.insert(args.begin(), ir::StringImm::new_(function));
  return ir::Call::with_metadata(ir::PrimType::new_("int32"), ir::Op::get("vura.tvm_call_packed"),
                                 std::move(args), tvm_ffi::ObjectRef(), {}, std::nullopt);
}

TEST_F(SharedIr, EveryPassRewritesASharedObjectOnce) {
  SharedBody s;
  ir::Var n = Var("n");
  Stmt loop = Loop(n, Int(0), Int(1), s.Body());  // a unit loop: opaque lowering removes it
  auto body_of = [](const PrimFunc& func) { return *func->body.value(); };
  EXPECT_TRUE(StillShared(body_of(passes::tile::lower_vura_opaque_prim_func(Func({s.a}, loop)))));
  PrimFunc with_target = with_prim_func_attr(Func({s.a}, s.Body()), "target",
                                             tvm_test::CallGlobal("target.Target", {Any("cuda")}));
  EXPECT_TRUE(StillShared(body_of(passes::tile::lower_vura_cleanup_prim_func(with_target))));
  EXPECT_TRUE(StillShared(body_of(passes::tile::remap_thread_axis_prim_func(
      Func({s.a}, s.Body()), passes::tile::ThreadAxisRemap(tvm_ffi::Map())))));

  // Two equal encodings make the deduplication rewrite the body.
  ir::Var m1 = tvm_lib::Pointer("m1"), m2 = tvm_lib::Pointer("m2");
  Stmt encodings = Seq({Eval(Packed("runtime.cuTensorMapEncodeTiled", {m1, Int(1)})),
                        Eval(Packed("runtime.cuTensorMapEncodeTiled", {m2, Int(1)})), s.Body()});
  PrimFunc deduplicated = passes::tile::lower_vura_dedup_cu_tensor_maps_prim_func(Func({s.a}, encodings));
  Any stmts = tvm_test::Field(Any(*deduplicated->body.value()), "stmts");
  EXPECT_TRUE(StillShared(Any(stmts.as<tvm_ffi::Array>()[1]).as<Stmt>()));

  // main(A) calls the private f(x), whose body holds a shared sum (the
  // module's SSA conversion rewrites a shared load once per path).
  ir::Var x = Var("x");
  Expr sum = x;
  for (int k = 0; k < kLevels; ++k) sum = Add(sum, sum);
  ir::GlobalVar main = ir::GlobalVar::with_span("main", std::nullopt);
  ir::GlobalVar f = ir::GlobalVar::with_span("f", std::nullopt);
  Expr call = ir::Call::with_metadata(ir::PrimType::new_("int32"), f, {Int(1)}, tvm_ffi::ObjectRef(), {},
                                      std::nullopt);
  PrimFunc caller = with_prim_func_attr(Func({s.a}, Seq({Eval(call), Store(s.a, sum, {Int(0), Int(0)})})),
                                        "global_symbol", Any("main"));
  std::vector<tvm_ffi::Map::Entry> entries{{Any(main), Any(caller)}, {Any(f), Any(Func({x}, Eval(sum)))}};
  auto module = tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map::from(entries))}).as<ir::IRModule>();
  std::vector<Any> functions = Functions(passes::tile::inline_private_functions_module(module));
  ASSERT_EQ(functions.size(), 1u);
  Any inlined = tvm_test::Field(functions[0], "body");
  EXPECT_TRUE(StillShared(Any(tvm_test::Field(inlined, "stmts").as<tvm_ffi::Array>()[1]).as<Stmt>()));
}

}  // namespace
}  // namespace shared_ir_test
