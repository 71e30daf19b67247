// Memory verification: which functions are examined, which host accesses
// offend (buffer parameters, buffers read from the first parameter through
// "vura.tvm_struct_get" bindings, masked accesses), and the pass's error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_device_fixtures.h"
#include "passes/host_device/verify_memory.h"

namespace host_device_test {
namespace verify_memory_test {
namespace {

namespace hd = passes::host_device;

// Feeds small functions to memory_errors, verify_memory and the pass object, and compares exact
// error lists or thrown text. An access offends when it is made outside a thread extent, in a GPU
// function of default calling convention, to a parameter or to a buffer bound from the first
// parameter. The expected lists hold one line for each offending access reported, so order and
// repeats matter.
std::vector<std::string> Offending(const std::string& name) {
  return {"Variable `" + name + "` is directly accessed by host memory outside a thread environment."};
}

Expr OpCall(std::string_view op, std::vector<Expr> args, Any type) {
  return ir::Call::with_metadata(type.as<ir::Type>(), ir::Op::get(op), std::move(args), tvm_ffi::ObjectRef(),
                                 {}, std::nullopt);
}
// The caller picks the result type, so the same helper yields a buffer or a further handle to read
// through.
Expr StructGet(const ir::Var& from, const Any& type) {
  return OpCall("vura.tvm_struct_get", {from, Int(0), Int(1)}, type);
}
ir::Var Handle(std::string_view name) {
  return ir::Var::with_optional_type_and_span(
      name, ir::PointerType::new_(ir::PrimType::new_("int32"), "global"), std::nullopt);
}

// Function with the single buffer parameter A. The store writes A[0], which offends on the host
// and is allowed in a thread extent. Members are initialised in declaration order, so the store
// has to come after the buffer it uses.
struct Kernel {
  vura::BufferVar a = Buffer("A", {Int(16)});
  ir::Var tx = Var("tx");
  Stmt store = Store(a, Int(1), {Int(0)});

  // The target is appended to the caller's attributes, so a case can add calling_conv and stay a
  // GPU function. The qualified call is needed because this member hides the free function of the
  // same name.
  PrimFunc Func(Stmt body, std::string_view target = "cuda", AttrList attrs = {}) const {
    attrs.emplace_back("target", Target(target));
    return With(ssa_test::Func({a}, std::move(body)), attrs);
  }
};

TEST(VerifyMemory, OnlyDefaultConventionGpuFunctionsAreExamined) {
  Kernel k;
  // A masked store through a literal would fail the walk: none is made.
  Stmt unwalkable = Eval(OpCall("vura.masked_store", {Int(0)}, tvm_test::PrimType("int32")));
  // An empty list proves more than the absence of errors: walking this body throws a TypeError, so
  // these functions must have been passed over before any walk.
  for (const char* target : {"llvm", "ext_dev", "trn", "hexagon"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(hd::memory_errors(k.Func(unwalkable, target)).empty());
  }
  // Without a target attribute the function is not examined at all.
  EXPECT_TRUE(hd::memory_errors(ssa_test::Func({k.a}, unwalkable)).empty());
  EXPECT_TRUE(hd::memory_errors(k.Func(unwalkable, "cuda", {{"calling_conv", Any(int64_t{1})}})).empty());
  // A boolean convention is read as an integer, so true counts as 1 and exempts the function just
  // as the line above does.
  EXPECT_TRUE(hd::memory_errors(k.Func(unwalkable, "cuda", {{"calling_conv", Any(true)}})).empty());
  // An explicit convention of 0 behaves like a missing one, so the store is reported for every GPU
  // target here.
  for (const char* target : {"cuda", "opencl", "vulkan", "metal", "rocm"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(hd::memory_errors(k.Func(k.store, target, {{"calling_conv", Any(int64_t{0})}})), Offending("A"));
  }
}

TEST(VerifyMemory, HostAccessesOfArgumentBuffersOffend) {
  Kernel k;
  vura::BufferVar local = Buffer("L", {Int(4)});
  Stmt in_device = ThreadExtent(k.tx, "threadIdx.x", 32, k.store);
  // The thread extent's value case would fail if device state began only at the body. The last
  // case reports A twice, for the store and for the load in its value, so errors are not merged by
  // variable; the device store after them adds nothing.
  const struct {
    const char* name;
    Stmt body;
    std::vector<std::string> errors;
  } cases[] = {
      {"a store", k.store, Offending("A")},
      {"a store in device code", in_device, {}},
      {"a load", Eval(Load(k.a, {Int(0)})), Offending("A")},
      {"a load in device code", ThreadExtent(k.tx, "threadIdx.x", 32, Eval(Load(k.a, {k.tx}))), {}},
      {"a thread extent's value is device code",
       Attr(ThreadIterVar(k.tx, 32, "threadIdx.x"), "thread_extent", Load(k.a, {Int(0)}), Eval(Int(0))), {}},
      {"a local buffer", Seq({Alloc(local), Store(local, Load(local, {Int(1)}), {Int(0)})}), {}},
      {"a masked store", Eval(OpCall("vura.masked_store", {k.a, Int(0)}, tvm_test::PrimType("int32"))),
       Offending("A")},
      {"two accesses in visit order", Seq({Store(k.a, Load(k.a, {Int(1)}), {Int(0)}), in_device}),
       {Offending("A")[0], Offending("A")[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hd::memory_errors(k.Func(c.body)), c.errors);
  }
}

TEST(VerifyMemory, BuffersReadFromTheFirstParameterOffend) {
  Kernel k;
  ir::Var args = Handle("args"), h = Handle("h"), other = Handle("other");
  vura::BufferVar b = Buffer("B", {Int(16)}), c = Buffer("C", {Int(16)});
  Any b_type = Any(b->ty);
  // Only args is the first parameter. B and C are not parameters at all, so they can offend only
  // through a chain of bindings that leads back to args.
  auto func = [&](Stmt body) {
    return With(ssa_test::Func({args, other}, std::move(body)), {{"target", Target("cuda")}});
  };
  // In the second case B is read from h and h from args, so the lookup has to follow two bindings.
  // A chain that ends at the second parameter, or at a call other than the struct read, clears the
  // buffer.
  const struct {
    const char* name;
    Stmt body;
    std::vector<std::string> errors;
  } cases[] = {
      {"directly", Seq({Bind(b, StructGet(args, b_type)), Eval(Load(b, {Int(0)}))}), Offending("B")},
      {"through a further binding",
       Seq({Bind(h, StructGet(args, Any(h->ty))), Bind(b, StructGet(h, b_type)), Eval(Load(b, {Int(0)}))}),
       Offending("B")},
      {"from another parameter", Seq({Bind(b, StructGet(other, b_type)), Eval(Load(b, {Int(0)}))}), {}},
      {"bound to something else", Seq({Bind(b, OpCall("vura.reinterpret", {args}, b_type)), Eval(Load(b, {Int(0)}))}),
       {}},
      {"a masked load of the parameter itself",
       Eval(OpCall("vura.masked_load", {args, Int(0)}, tvm_test::PrimType("int32"))), Offending("args")},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(hd::memory_errors(func(t.body)), t.errors);
  }
  // Bindings that read each other in a circle.
  Stmt cycle = Seq({Bind(b, StructGet(c, b_type)), Bind(c, StructGet(b, Any(c->ty))), Eval(Load(b, {Int(0)}))});
  // Tracing B leads to C and back to B without ever reaching args, so the lookup must detect the
  // circle and throw instead of running on.
  EXPECT_EQ(ErrorOf([&] { hd::memory_errors(func(cycle)); }),
            "ValueError: cyclic tvm_struct_get definitions in memory verification");
  // A masked access needs a variable first.
  Stmt masked = Eval(OpCall("vura.masked_store", {Int(0)}, tvm_test::PrimType("int32")));
  EXPECT_EQ(ErrorOf([&] { hd::memory_errors(func(masked)); }),
            "TypeError: Cannot convert from type `ir.IntImm` to `ir.Var`");
}

// Whether an access offends depends on the surrounding scope, so visited objects must be
// remembered together with that state. The second check meets the expression in device code first;
// remembering the object alone would skip it on the host afterwards and lose the error.
TEST(VerifyMemory, ASharedExpressionIsCheckedOncePerState) {
  Kernel k;
  // e(i + 1) = e(i) + e(i) over one load: 2^40 paths, 41 objects.
  Expr e = Load(k.a, {Int(0)});
  // Both operands are the same object, so a walk without memory of what it visited would double
  // its work with each of the 40 steps and not finish.
  for (int i = 0; i < 40; ++i) e = Add(e, e);
  EXPECT_EQ(hd::memory_errors(k.Func(Eval(e))), Offending("A"));
  // In device code the same expression offends nowhere.
  EXPECT_EQ(hd::memory_errors(k.Func(Seq({ThreadExtent(k.tx, "threadIdx.x", 4, Eval(e)), Eval(e)}))),
            Offending("A"));
}

TEST(VerifyMemory, ThePassReportsTheFirstFailingFunction) {
  Kernel k;
  ir::GlobalVar f = Global("f"), g = Global("g"), ok = Global("ok");
  vura::BufferVar b = Buffer("B", {Int(16)});
  PrimFunc two = With(ssa_test::Func({k.a, b}, Seq({k.store, Store(b, Int(2), {Int(0)})})),
                      {{"target", Target("cuda")}});
  // Here f has two errors and g one. The expected message lists A and B once each, so it gathers
  // all of f's errors and none of g's.
  ir::IRModule module = ModuleOf({{ok, k.Func(Eval(Int(0)))}, {f, two}, {g, k.Func(k.store)}});
  auto pass = hd::verify_memory_pass();
  EXPECT_EQ(At(Any(pass), "pass_info.name").as<tvm_ffi::String>().str(), "vura.VerifyMemory");
  EXPECT_EQ(ErrorOf([&] { RunPass(pass, Any(module)); }),
            "RuntimeError: Memory verification failed with the following errors:\n"
            "    Variable `A` is directly accessed by host memory outside a thread environment.\n"
            "    Variable `B` is directly accessed by host memory outside a thread environment.\n"
            "  Did you forget to bind?");
  // The same store passes in f because its target is llvm, and a module that passes comes back as
  // the same object.
  ir::IRModule passing = ModuleOf({{ok, k.Func(Eval(Int(0)))}, {f, k.Func(k.store, "llvm")}});
  EXPECT_TRUE(Same(RunPass(pass, Any(passing)), passing));

  EXPECT_FALSE(hd::verify_memory(k.Func(k.store)));
  EXPECT_TRUE(hd::verify_memory(k.Func(ThreadExtent(k.tx, "threadIdx.x", 32, k.store))));
  EXPECT_EQ(ErrorOf([&] { hd::verify_memory(WithoutBody(k.Func(k.store))); }),
            "RuntimeError: PrimFunc has no body");
  // The convention is converted to an integer before it is compared, so a string raises a
  // TypeError instead of exempting the function.
  EXPECT_EQ(ErrorOf([&] { hd::verify_memory(k.Func(k.store, "cuda", {{"calling_conv", Any("packed")}})); }),
            "TypeError: Cannot convert from type `ffi.String` to `int`");
}

}  // namespace
}  // namespace verify_memory_test
}  // namespace host_device_test
