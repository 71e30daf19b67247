// Private function inlining: which calls are inlined, which functions stay
// or go, the SSA form of the result, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "passes/ssa/verify_ssa.h"
#include "passes/tile/inline_private_functions.h"
#include "ssa/ssa_fixtures.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace inline_private_functions_test {
namespace {

using namespace ssa_test;  // NOLINT: the pass tests' vocabulary
using tvm::transform::utils::with_prim_func_attr;

// The fixture adds nothing of its own; the tests take their set-up from NoLeaks.
class InlinePrivate : public NoLeaks {};

// A test keeps the variable it gets here and uses it twice, as the callee of its calls and as the
// function's key in the module. That is what ties a call to its function.
ir::GlobalVar Global(std::string_view name) { return ir::GlobalVar::with_span(name, std::nullopt); }

// The call is typed int32, so it can stand alone in Eval or be the value of a Bind. The tests
// build on that difference: a call in Eval may be inlined, one inside a Bind stays a call.
Expr CallTo(const ir::GlobalVar& callee, std::vector<Expr> args) {
  return ir::Call::with_metadata(ir::PrimType::new_("int32"), callee, std::move(args),
                                 tvm_ffi::ObjectRef(), {}, std::nullopt);
}

// Makes an argument visible in the printed body. If f(x) = use(x) is inlined for f(5), the text
// reads vura.tvm_call_packed("use", 5), so the substituted value can be compared.
Stmt Use(const Expr& value) {
  return Eval(ir::Call::with_metadata(ir::PrimType::new_("int32"), ir::Op::get("vura.tvm_call_packed"),
                                      {ir::StringImm::new_("use"), value}, tvm_ffi::ObjectRef(), {},
                                      std::nullopt));
}

// The "global_symbol" attribute is what makes a function public for the pass; a function from Func
// alone is private. The symbol is "main" whatever key the function gets in the module.
PrimFunc Public(std::vector<ir::Var> params, const Stmt& body) {
  return with_prim_func_attr(Func(std::move(params), body), "global_symbol", Any("main"));
}

// f(x, y): t = x + y; use(t)
struct Private {
  // Each instance has variables of its own, so two instances share none. The binding of t matters:
  // a body copied twice with the same t would define one variable twice.
  ir::Var x = Var("x"), y = Var("y"), t = Var("t");
  PrimFunc func = Func({x, y}, Seq({Bind(t, Add(x, y)), Use(t)}));
};

// The entries are handed over in the order of the list, and the tests' comparisons with Names rely
// on that order. The list is taken by value, so moving the functions out leaves a caller's own
// list intact.
ir::IRModule ModuleOf(std::vector<std::pair<ir::GlobalVar, Any>> functions) {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (auto& [gvar, func] : functions) entries.emplace_back(Any(gvar), std::move(func));
  return tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map::from(entries))})
      .as<ir::IRModule>();
}

ir::IRModule Inline(const ir::IRModule& module) {
  return passes::tile::inline_private_functions_module(module);
}

// The names come in the module's iteration order and are not sorted, so a comparison checks the
// order of the remaining functions as well as which ones remain.
std::vector<std::string> Names(const ir::IRModule& module) {
  std::vector<std::string> names;
  for (const auto& [gvar, func] : module->functions.items()) {
    names.push_back(gvar.as<ir::GlobalVar>()->name.str());
  }
  return names;
}

// Looks the function up by the text of its name and throws when there is none, so a function
// dropped by mistake fails the test under its name instead of giving a null function to read from.
PrimFunc FunctionNamed(const ir::IRModule& module, std::string_view name) {
  for (const auto& [gvar, func] : module->functions.items()) {
    if (gvar.as<ir::GlobalVar>()->name.view() == name) return func.as<PrimFunc>();
  }
  throw std::runtime_error("no function " + std::string(name));
}

TEST_F(InlinePrivate, TwoInlinedCopiesAreInSsaForm) {
  Private f;
  ir::GlobalVar main = Global("main"), callee = Global("f");
  ir::Var n = Var("n");
  // The parameters are replaced by the arguments themselves, with no binding and no folding: f(1,
  // 2) gives t = 1 + 2 and f(n, 3) gives t = n + 3.
  ir::IRModule module = ModuleOf({{main, Any(Public({n}, Seq({Eval(CallTo(callee, {Int(1), Int(2)})),
                                                             Eval(CallTo(callee, {n, Int(3)}))})))},
                                  {callee, Any(f.func)}});
  ir::IRModule inlined = Inline(module);
  EXPECT_EQ(Names(inlined), std::vector<std::string>{"main"});
  PrimFunc result = FunctionNamed(inlined, "main");
  EXPECT_EQ(Repr(*result->body.value()), R"(t = 1 + 2
vura.tvm_call_packed("use", t)
t = n + 3
vura.tvm_call_packed("use", t))");
  // Both copies print their variable as t, so the text above cannot show whether these are two
  // variables. This check can: one t bound twice is not in SSA form.
  EXPECT_TRUE(passes::ssa::verify_ssa_prim_func(result));
  // The host pipeline's run of the module pass gives the same module.
  Any run = RunPass(passes::tile::inline_private_functions_pass(), Any(module));
  // The comparison is structural because each run builds a module and variables of its own, so
  // identity would not hold.
  EXPECT_TRUE(tvm_test::StructurallyEqual(run, Any(inlined)));
}

TEST_F(InlinePrivate, ACallWithTheWrongNumberOfArguments) {
  Private f;
  ir::GlobalVar main = Global("main"), callee = Global("f");
  // One argument too few and one too many for f's two parameters, so the count has to match
  // exactly and not just reach a minimum.
  for (std::vector<Expr> args : {std::vector<Expr>{Int(1)}, std::vector<Expr>{Int(1), Int(2), Int(3)}}) {
    SCOPED_TRACE(args.size());
    ir::IRModule module = ModuleOf({{main, Any(Public({}, Eval(CallTo(callee, args))))}, {callee, Any(f.func)}});
    EXPECT_EQ(ErrorOf([&] { Inline(module); }),
              "ValueError: callee f accepts 2 parameters, but received " + std::to_string(args.size()) +
                  " arguments");
  }
}

TEST_F(InlinePrivate, ModulesWithNothingInlinedAreReturnedAsTheyAre) {
  Private f;
  ir::GlobalVar main = Global("main"), callee = Global("f"), unused = Global("g");
  ir::Var r = Var("r");
  struct Case {
    const char* name;
    ir::IRModule module;
  };
  // In the first case the call is a statement but f has a global symbol; in the second f is
  // private but its call is the value of a binding. Either one is enough to keep the call.
  const Case cases[] = {
      {"every function public",
       ModuleOf({{main, Any(Public({}, Eval(CallTo(callee, {Int(1), Int(2)}))))},
                 {callee, Any(with_prim_func_attr(f.func, "global_symbol", Any("f")))}})},
      {"calls inside expressions only",
       ModuleOf({{main, Any(Public({}, Bind(r, CallTo(callee, {Int(1), Int(2)}))))},
                 {callee, Any(f.func)},
                 {unused, Any(Private().func)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks identity, not equality. In the second case g stays although nothing calls it: as no
    // call is inlined here, the unused function is not dropped either.
    EXPECT_TRUE(Same(Any(Inline(c.module)), c.module));
  }
}

TEST_F(InlinePrivate, WhatStaysAndWhatGoes) {
  Private f, g, h;
  ir::GlobalVar main = Global("main"), fv = Global("f"), gv = Global("g"), hv = Global("h");
  ir::Var r = Var("r");
  // f is inlined, g never called, h called inside an expression.
  ir::IRModule module = ModuleOf({{main, Any(Public({}, Seq({Eval(CallTo(fv, {Int(1), Int(2)})),
                                                             Bind(r, CallTo(hv, {Int(3), Int(4)}))})))},
                                  {fv, Any(f.func)},
                                  {gv, Any(g.func)},
                                  {hv, Any(h.func)}});
  // f goes because its one call was replaced, g because nothing calls it. h stays because the call
  // in the binding still needs it.
  EXPECT_EQ(Names(Inline(module)), (std::vector<std::string>{"main", "h"}));

  // Private functions calling each other at statement level are inlined
  // level by level, and both go.
  ir::Var x = Var("x");
  // Traced with x = 7: f(7) becomes g(7, 1) and use(7), and g(7, 1) then becomes t = 7 + 1 and
  // use(t). The argument is carried through both levels.
  PrimFunc outer = Func({x}, Seq({Eval(CallTo(gv, {x, Int(1)})), Use(x)}));
  ir::IRModule nested = ModuleOf({{main, Any(Public({}, Eval(CallTo(fv, {Int(7)}))))},
                                  {fv, Any(outer)},
                                  {gv, Any(g.func)}});
  ir::IRModule inlined = Inline(nested);
  EXPECT_EQ(Names(inlined), std::vector<std::string>{"main"});
  EXPECT_EQ(Repr(*FunctionNamed(inlined, "main")->body.value()), R"(t = 7 + 1
vura.tvm_call_packed("use", t)
vura.tvm_call_packed("use", 7))");
}

// main inlines g, and with it g's call of h; g goes. What g's own rewrite
// keeps stays as well: a call of h across targets keeps h.
TEST_F(InlinePrivate, AFunctionThatGoesStillKeepsTheCalleesOfItsOwnRewrite) {
  ir::GlobalVar main = Global("main"), gv = Global("g"), hv = Global("h");
  ir::Var x = Var("x"), y = Var("y");
  Any cuda = tvm_test::CallGlobal("target.Target", {Any("cuda")});
  Any llvm = tvm_test::CallGlobal("target.Target", {Any("llvm")});
  // g has a target and main has none, which does not stop main from inlining g.
  PrimFunc g = with_prim_func_attr(Func({x}, Eval(CallTo(hv, {x}))), "target", cuda);
  struct Case {
    const char* name;
    PrimFunc h;
    std::vector<std::string> names;
  };
  // In the first case g cannot take in h, as cuda and llvm differ, so g's own rewrite still holds
  // a call of h. That call keeps h although g goes. Without a target h is inlined into g too, and
  // nothing holds on to it.
  const Case cases[] = {
      {"h of another target than g", with_prim_func_attr(Func({y}, Use(y)), "target", llvm), {"main", "h"}},
      {"h without a target", Func({y}, Use(y)), {"main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IRModule module = ModuleOf({{main, Any(Public({}, Eval(CallTo(gv, {Int(5)}))))},
                                    {gv, Any(g)},
                                    {hv, Any(c.h)}});
    ir::IRModule inlined = Inline(module);
    EXPECT_EQ(Names(inlined), c.names);
    // The text is the same in both cases. Once g's body is in main, the call h(5) is between main
    // and h, and main has no target that h's could differ from.
    EXPECT_EQ(Repr(*FunctionNamed(inlined, "main")->body.value()), "vura.tvm_call_packed(\"use\", 5)");
  }
}

// f reaches the cycle of g and h without being on it: f is inlined, g and
// h stay calls.
TEST_F(InlinePrivate, AFunctionThatReachesACycleIsInlined) {
  ir::GlobalVar main = Global("main"), fv = Global("f"), gv = Global("g"), hv = Global("h");
  ir::Var x = Var("x"), y = Var("y"), z = Var("z");
  ir::IRModule module = ModuleOf({{main, Any(Public({}, Eval(CallTo(fv, {Int(1)}))))},
                                  {fv, Any(Func({x}, Eval(CallTo(gv, {x}))))},
                                  {gv, Any(Func({y}, Eval(CallTo(hv, {y}))))},
                                  {hv, Any(Func({z}, Eval(CallTo(gv, {z}))))}});
  ir::IRModule inlined = Inline(module);
  EXPECT_EQ(Names(inlined), (std::vector<std::string>{"main", "g", "h"}));
  // f(1) is replaced by f's body with x = 1, which is the call g(1). That call keeps g, and g's
  // call keeps h.
  EXPECT_EQ(Repr(*FunctionNamed(inlined, "main")->body.value()), "@g(1)");
}

TEST_F(InlinePrivate, CallsThatStayCalls) {
  ir::GlobalVar main = Global("main"), fv = Global("f"), gv = Global("g");
  ir::Var x = Var("x"), y = Var("y");
  vura::BufferVar a = Buffer("A", {Int(4)});
  Any cuda = tvm_test::CallGlobal("target.Target", {Any("cuda")});
  Any llvm = tvm_test::CallGlobal("target.Target", {Any("llvm")});
  // Builds a new statement at each use, so the callers in the table do not share one call.
  auto call_f = [&] { return Eval(CallTo(fv, {Int(1)})); };
  struct Case {
    const char* name;
    PrimFunc caller;
    PrimFunc f;
    std::vector<std::pair<ir::GlobalVar, Any>> others;
    bool inlined;
  };
  // The first two are cycles of one and of two functions. The buffer case is kept a call by the
  // kind of its parameter. The last two belong together: targets block inlining when both are set
  // and differ, not when one side has none.
  const Case cases[] = {
      {"f calls itself", Public({}, call_f()), Func({x}, Eval(CallTo(fv, {x}))), {}, false},
      {"f and g call each other", Public({}, call_f()), Func({x}, Eval(CallTo(gv, {x}))),
       {{gv, Any(Func({y}, Eval(CallTo(fv, {y}))))}}, false},
      {"a buffer parameter", Public({}, Eval(CallTo(fv, {a}))), Func({a}, Store(a, Int(0), {Int(0)})), {}, false},
      {"different targets", with_prim_func_attr(Public({}, call_f()), "target", cuda),
       with_prim_func_attr(Func({x}, Use(x)), "target", llvm), {}, false},
      {"a target on one side only", with_prim_func_attr(Public({}, call_f()), "target", cuda),
       Func({x}, Use(x)), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<ir::GlobalVar, Any>> functions{{main, Any(c.caller)}, {fv, Any(c.f)}};
    functions.insert(functions.end(), c.others.begin(), c.others.end());
    ir::IRModule module = ModuleOf(functions);
    ir::IRModule out = Inline(module);
    // A call that may not be inlined is no error: the very same module comes back. Identity is
    // therefore expected exactly where the case says that nothing is inlined.
    EXPECT_EQ(Same(Any(out), module), !c.inlined);
    if (c.inlined) {
      EXPECT_EQ(Names(out), std::vector<std::string>{"main"});
    }
  }
}

TEST_F(InlinePrivate, AnEntryOfAnotherKindKeepsTheFunctionsItNames) {
  Private f;
  ir::GlobalVar main = Global("main"), fv = Global("f"), other = Global("other");
  // This entry is no PrimFunc and holds no call. It reaches f through an attribute value alone,
  // and that has to be enough to keep f.
  Any table = tvm_test::Node("ir.BaseFunc",
                             {{"ty", tvm_test::MissingType()},
                              {"attrs", Any(ir::DictAttrs::from_dictionary(tvm_ffi::Map{{Any("entry"), Any(fv)}}))}});
  ir::IRModule module = ModuleOf({{main, Any(Public({}, Eval(CallTo(fv, {Int(1), Int(2)}))))},
                                  {fv, Any(f.func)},
                                  {other, table}});
  ir::IRModule inlined = Inline(module);
  // The mention prevents f's removal but not its inlining: main's call is still replaced by f's
  // body.
  EXPECT_EQ(Names(inlined), (std::vector<std::string>{"main", "f", "other"}));
  EXPECT_EQ(Repr(*FunctionNamed(inlined, "main")->body.value()), "t = 1 + 2\nvura.tvm_call_packed(\"use\", t)");
}

// f_0(x) = use(x) and f_k(x) = { f_(k-1)(x); f_(k-1)(x) }, 16 levels: a
// copy of f_16 adds 5 * 2^16 - 3 expressions and statements and bindings,
// past the call's allowance. What inlining adds is counted in the functions
// the rewrite rewrites: those that stay, kept by a call that stays or by a
// mention, and not a chain that only its own links call.
TEST_F(InlinePrivate, WhatInliningAddsIsCountedWhereTheRewriteReaches) {
  std::vector<std::pair<ir::GlobalVar, Any>> chain;
  ir::GlobalVar callee = Global("f0");
  ir::Var x0 = Var("x");
  chain.emplace_back(callee, Any(Func({x0}, Use(x0))));
  // Each level calls the one below twice, so the size of a copy doubles: it is 2 for f_0 and 2 * s
  // + 3 for the level above one of size s. That gives 7 for f_1 and 5 * 2^16 - 3 = 327677 for
  // f_16.
  for (int k = 1; k <= 16; ++k) {
    ir::Var x = Var("x");
    ir::GlobalVar gvar = Global("f" + std::to_string(k));
    chain.emplace_back(gvar, Any(Func({x}, Seq({Eval(CallTo(callee, {x})), Eval(CallTo(callee, {x}))}))));
    // After the loop callee is f16, the top of the chain, and this is what the cases call or name.
    callee = gvar;
  }
  ir::GlobalVar main = Global("main"), other = Global("other");
  ir::Var r = Var("r");
  Any naming = Any(ir::DictAttrs::from_dictionary(tvm_ffi::Map{{Any("entry"), Any(callee)}}));
  Any table = tvm_test::Node("ir.BaseFunc", {{"ty", tvm_test::MissingType()}, {"attrs", naming}});
  struct Case {
    const char* name;
    Stmt main_body;
    std::vector<std::pair<ir::GlobalVar, Any>> others;
    const char* added;  // "" when the module is inlined
  };
  // The figures equal the copies plus one for each inlined call. If main inlines f_16, that is
  // 327677 + 1 = 327678. If f_16 stays, its own two calls of f_15 count instead: 2 * (163837 + 1)
  // = 327676.
  const Case cases[] = {
      {"main calls the chain", Eval(CallTo(callee, {Int(1)})), {}, "327678"},
      {"main calls it inside an expression", Bind(r, CallTo(callee, {Int(1)})), {}, "327676"},
      {"another entry names it", Use(Int(1)), {{other, table}}, "327676"},
      {"no one calls it", Use(Int(1)), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<ir::GlobalVar, Any>> functions = chain;
    functions.emplace_back(main, Any(Public({}, c.main_body)));
    functions.insert(functions.end(), c.others.begin(), c.others.end());
    ir::IRModule module = ModuleOf(functions);
    const std::string error = ErrorOf([&] { Inline(module); });
    if (std::string(c.added).empty()) {
      EXPECT_EQ(error, "");
      // The chain is as large as in the other cases, but it is removed without its growth being
      // counted, so no error comes up.
      EXPECT_EQ(Names(Inline(module)), std::vector<std::string>{"main"});
      continue;
    }
    // The expected text ends before the limit, so the test fixes the count but not the size of the
    // allowance.
    EXPECT_TRUE(error.starts_with("RuntimeError: vura.InlinePrivateFunctions: expressions and statements that "
                                  "inlining adds: " +
                                  std::string(c.added) + " expressions and statements, more than the "))
        << error;
  }
}

}  // namespace
}  // namespace inline_private_functions_test
