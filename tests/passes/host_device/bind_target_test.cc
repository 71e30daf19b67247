// Target binding: externally visible, host and internal functions, host
// copies of functions called from both sides and the redirection of host
// calls, what counts as device code, and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_device_fixtures.h"
#include "passes/host_device/bind_target.h"

namespace host_device_test {
namespace bind_target_test {
namespace {

namespace hd = passes::host_device;

// The fixtures hand targets around as Any, so the cast to Target is made here once for the tests
// that call the pass directly.
ir::IRModule BindTo(const ir::IRModule& module, const Any& target) {
  return hd::bind_target_module(module, target.as<tvm::target::Target>());
}

// The global_symbol attribute is the one difference from Internal, so it is what makes the pass
// treat a function as externally visible. The symbol is "main" whatever name the function has in
// its module, as with `lone` below.
PrimFunc External(Stmt body) { return With(Func({}, std::move(body)), {{"global_symbol", Any("main")}}); }
PrimFunc Internal(Stmt body = Eval(Int(0))) { return Func({}, std::move(body)); }

// The target each function got, by name in the module's order.
std::string TargetsOf(const ir::IRModule& module) {
  // Gives "name:target " per function, with a trailing space after the last one too, and "-" where
  // a function has no target. Expected strings must carry that final space.
  std::string out;
  for (const auto& [name, func] : NamedFunctions(module)) {
    std::string attrs = AttrsOf(func);
    size_t at = attrs.find("target=");
    // Skips the 7 characters of "target=" and stops before the newline that AttrsOf puts after
    // each attribute. For "target=cuda/llvm\n" found at 0 the newline is at 16, so 16 - 0 - 7 = 9
    // characters are taken: "cuda/llvm".
    out += name + ":" + (at == std::string::npos ? "-" : attrs.substr(at + 7, attrs.find('\n', at) - at - 7)) + " ";
  }
  return out;
}

// The thread_extent attribute around the body is what turns the calls in it into device calls.
Stmt DeviceCode(Stmt body) { return ThreadExtent(Var("tx"), "threadIdx.x", 32, std::move(body)); }

// Covers the three cases of a function that already has a target: visible without a host, internal
// without a host, and visible with a host of its own.
TEST(BindTarget, FunctionsWithATargetKeepIt) {
  ir::GlobalVar main = Global("main"), dev = Global("dev"), lone = Global("lone");
  PrimFunc device = With(Internal(), {{"target", Target("rocm")}});
  PrimFunc lonely = With(External(Eval(Int(0))), {{"target", Target("cuda", "c")}});
  ir::IRModule module = ModuleOf({{main, With(External(Eval(Int(0))), {{"target", Target("cuda")}})},
                                  {dev, device},
                                  {lone, lonely}});
  // Only an externally visible function without a host gains the given one.
  ir::IRModule out = BindTo(module, Target("cuda", "llvm"));
  // `main` had no host and takes llvm, `dev` is internal and stays without one, and `lone` keeps
  // its own host c instead of the given llvm.
  EXPECT_EQ(TargetsOf(out), "main:cuda/llvm dev:rocm lone:cuda/c ");
  // Same asks for the very object, so a function with nothing to change must be passed through and
  // not rebuilt.
  EXPECT_TRUE(Same(FunctionNamed(out, "dev"), device));
  EXPECT_TRUE(Same(FunctionNamed(out, "lone"), lonely));
  // A given target without a host attaches none.
  EXPECT_EQ(TargetsOf(BindTo(module, Target("cuda"))), "main:cuda dev:rocm lone:cuda/c ");
}

// The survey of calls looks at the bodies of externally visible functions, here `main` alone, and
// decides the target of the internal ones.
TEST(BindTarget, FunctionsAreBoundByWhereTheyAreCalledFrom) {
  ir::GlobalVar main = Global("main"), host_only = Global("host_only"), device_only = Global("device_only"),
                uncalled = Global("uncalled"), marked = Global("marked"), unmarked = Global("unmarked"),
                reached = Global("reached");
  // One call stands outside the thread environment and one inside it, so each callee is seen from
  // a single side and no copy is made.
  Stmt main_body = Seq({Eval(CallOf(host_only, {})), DeviceCode(Eval(CallOf(device_only, {})))});
  ir::IRModule module = ModuleOf({
      {main, External(main_body)},
      {host_only, Internal(Eval(CallOf(reached, {})))},  // calls inside internal functions do not count
      {device_only, Internal()},
      {uncalled, Internal()},
      {marked, With(Internal(), {{"vura.is_host_func", Any(true)}})},
      {unmarked, With(Internal(), {{"vura.is_host_func", Any(int64_t{0})}})},
      {reached, Internal()},
  });
  ir::IRModule out = BindTo(module, Target("cuda"));
  // `reached` is called from host_only alone, which is internal, so it counts as uncalled and
  // falls to the device side. The given target has no host, so host code falls back to llvm, and a
  // marked function gets llvm as its host as well. A mark of 0 works like no mark.
  EXPECT_EQ(TargetsOf(out),
            "main:cuda host_only:llvm device_only:cuda uncalled:cuda marked:llvm/llvm unmarked:cuda "
            "reached:cuda ");
  // A mark that took effect is removed from the result, while a mark of 0 stays beside the new
  // target.
  EXPECT_EQ(AttrsOf(FunctionNamed(out, "marked")), "target=llvm/llvm\n");
  EXPECT_EQ(AttrsOf(FunctionNamed(out, "unmarked")), "vura.is_host_func=0\ntarget=cuda\n");
  // With a host in the given target, host code gets that host.
  EXPECT_EQ(TargetsOf(BindTo(module, Target("cuda", "c"))),
            "main:cuda/c host_only:c device_only:cuda uncalled:cuda marked:c/c unmarked:cuda reached:cuda ");
}

TEST(BindTarget, DeviceCodeIsInsideDeviceAttributesAndThreadLoops) {
  ir::GlobalVar main = Global("main"), f = Global("f");
  ir::Var i = Var("i");
  // Each body calls `f` from one spot, so the target `f` ends up with tells on which side the pass
  // puts that spot. The last case has the call in the loop's extent and not in its body: the bound
  // of a thread-binding loop counts as device code too.
  const struct {
    const char* name;
    Stmt body;
    const char* target;
  } cases[] = {
      {"vura.device_entry", Attr(Int(0), "vura.device_entry", Int(0), Eval(CallOf(f, {}))), "cuda"},
      {"virtual_thread", Attr(ThreadIterVar(i, 2, "vthread"), "virtual_thread", Int(2), Eval(CallOf(f, {}))), "cuda"},
      {"a thread-binding loop", Loop(i, Int(0), Int(4), Eval(CallOf(f, {})), vura::THREAD_BINDING), "cuda"},
      {"a serial loop", Loop(i, Int(0), Int(4), Eval(CallOf(f, {}))), "llvm"},
      {"another attribute", Attr(Int(0), "pragma_x", Int(0), Eval(CallOf(f, {}))), "llvm"},
      {"a loop bound", Loop(i, Int(0), CallOf(f, {}, "int32"), Eval(Int(0)), vura::THREAD_BINDING), "cuda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IRModule out = BindTo(ModuleOf({{main, External(c.body)}, {f, Internal()}}), Target("cuda"));
    // Comparing the whole attribute text also shows that `f` gains nothing but its target.
    EXPECT_EQ(AttrsOf(FunctionNamed(out, "f")), std::string("target=") + c.target + "\n");
  }
}

TEST(BindTarget, AFunctionCalledFromBothSidesGetsAHostCopy) {
  // "f_host" is already in use in this module, so the copy of `f` has to move on to the next free
  // name, f_host_1.
  ir::GlobalVar main = Global("main"), f = Global("f"), taken = Global("f_host"), other = Global("other");
  ir::Var p = Var("p"), q = Var("q");
  // Has a parameter and a bound local, so that the copy has both kinds of definition to renew.
  PrimFunc callee = Func({p}, Seq({Bind(q, Add(p, Int(1))), Eval(q)}));
  // The arguments 1, 2 and 3 differ so that each call can be told apart in the printed bodies.
  Stmt main_body = Seq({Eval(CallOf(f, {Int(1)})), DeviceCode(Eval(CallOf(f, {Int(2)})))});
  // An internal caller on the host side is neither surveyed nor redirected.
  PrimFunc internal_caller = Internal(Eval(CallOf(f, {Int(3)})));
  ir::IRModule module = ModuleOf({{main, External(main_body)},
                                  {f, callee},
                                  {taken, With(Internal(), {{"target", Target("c")}})},
                                  {other, internal_caller}});
  ir::IRModule out = BindTo(module, Target("cuda", "llvm"));
  // The copy is added after the existing functions. `other` has no caller and so becomes device
  // code.
  EXPECT_EQ(TargetsOf(out), "main:cuda/llvm f:cuda f_host:c other:cuda f_host_1:llvm ");
  EXPECT_EQ(Repr(At(FunctionNamed(out, "main"), "body")), R"(@f_host_1(1)
with attr(vura.IterVar(dom=range(0, 32), var=tx, iter_type=1, thread_tag="threadIdx.x", span=None), "thread_extent", 32):
  @f(2))");
  EXPECT_EQ(Repr(At(FunctionNamed(out, "other"), "body")), "@f(3)");

  // The copy defines variables of its own, used where the original's were.
  Any copy = FunctionNamed(out, "f_host_1");
  // Equal text proves only that the names match, so the checks below compare the variables as
  // objects.
  EXPECT_EQ(Repr(copy), Repr(callee));
  EXPECT_FALSE(Same(At(copy, "params.0"), p));
  EXPECT_FALSE(Same(At(copy, "body.stmts.0.var"), q));
  // A use still pointing at the original's variable would print the same, so the uses are tied to
  // the new definitions here.
  EXPECT_TRUE(Same(At(copy, "body.stmts.0.value.lhs"), At(copy, "params.0").as<ObjectRef>()));
  EXPECT_TRUE(Same(At(copy, "body.stmts.1.value"), At(copy, "body.stmts.0.var").as<ObjectRef>()));
  // The original is the device version, unchanged but for its target.
  EXPECT_TRUE(Same(At(FunctionNamed(out, "f"), "body"), callee->body.ref()));
}

TEST(BindTarget, ErrorsEndThePass) {
  ir::GlobalVar main = Global("main"), f = Global("f");
  // Both sides must call `f`, since only then does the pass make a copy and reach the renewing of
  // definitions tested last.
  Stmt both = Seq({Eval(CallOf(f, {})), DeviceCode(Eval(CallOf(f, {})))});
  const struct {
    const char* name;
    ir::IRModule module;
    const char* error;
  } cases[] = {
      {"a target that is no target",
       ModuleOf({{main, With(External(Eval(Int(0))), {{"target", Any("cuda")}})}}),
       "TypeError: Cannot convert from type `ffi.String` to `target.Target`"},
      {"a host mark that is no integer",
       ModuleOf({{main, External(Eval(Int(0)))}, {f, With(Internal(), {{"vura.is_host_func", Any("yes")}})}}),
       "TypeError: Cannot convert from type `ffi.String` to `int`"},
      {"a visible function without a body",
       ModuleOf({{main, WithoutBody(External(Eval(Int(0))))}}),
       "RuntimeError: PrimFunc has no body"},
      {"an internal function without a body", ModuleOf({{f, WithoutBody(Internal())}}), "RuntimeError: PrimFunc has no body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { BindTo(c.module, Target("cuda")); }), c.error);
  }

  // The host's copy of a function that is no function.
  ir::IRModule copied = ModuleOf({{main, External(both)}, {f, Internal()}});
  // Makes the renewing function return a value of the wrong kind. The switch outlives the call, so
  // it is turned off before the result is checked.
  tvm_test::SetWrongKind("s_tir.RenewDefs", true);
  std::string wrong = ErrorOf([&] { BindTo(copied, Target("cuda")); });
  tvm_test::SetWrongKind("s_tir.RenewDefs", false);
  EXPECT_EQ(wrong, "TypeError: Cannot convert from type `ffi.String` to `vura.PrimFunc`");
}

TEST(BindTarget, ThePassObjectKeepsItsTarget) {
  ir::GlobalVar main = Global("main"), f = Global("f");
  ir::IRModule module = ModuleOf({{main, External(Eval(CallOf(f, {})))}, {f, Internal()}});
  // The target is fixed when the pass object is built. RunPass below hands over the module alone.
  auto pass = hd::bind_target_pass(Target("cuda", "llvm").as<tvm::target::Target>());
  EXPECT_EQ(At(Any(pass), "pass_info.name").as<tvm_ffi::String>().str(), "vura.BindTarget");
  Any out = RunPass(pass, Any(module));
  EXPECT_EQ(TargetsOf(out.as<ir::IRModule>()), "main:cuda/llvm f:llvm ");
}

}  // namespace
}  // namespace bind_target_test
}  // namespace host_device_test
