// Host pass objects: what the builders send the host, bodies run by the test
// host's pipeline (with a pass-context configuration, through rvalue
// references), the checks of a body's entry, and sequential passes.
#include "tvm/transform/pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/error.h"
#include "ffi/string.h"
#include "service_host.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/module.h"
#include "tvm/vura/prim_func.h"

namespace pass_test {
namespace {

using services_test::Any;
using services_test::Recording;
using services_test::Repr;
using tvm::ir::IRModule;
using tvm::transform::Pass;
using tvm::transform::PassContext;
using tvm::vura::stmt::PrimFunc;

// A function whose body is `Evaluate(value)`, made by the host.
Any HostPrimFunc(int64_t value) {
  // The value is stored as an int32 literal inside the Evaluate statement, where ValueOf reads it
  // back.
  Any body = tvm_test::Evaluate(tvm_test::IntImm("int32", value));
  return tvm_test::Node(
      "vura.PrimFunc",
      {{"ty", tvm_test::MissingType()},
       {"attrs", tvm_test::Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map())}})},
       {"params", tvm_test::Array({})},
       {"return_type", tvm_test::Node("ir.TupleType", {{"fields", tvm_test::Array({})}})},
       {"body", body}});
}

Any HostModule(const Any& func) {
  Any main =
      tvm_test::Node("ir.GlobalVar", {{"ty", tvm_test::MissingType()}, {"name", Any("main")}});
  // The module holds exactly one function, which MainOf counts on.
  return tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map{{main, func}})});
}

Any RunPass(const Pass& pass, const Any& value, tvm_ffi::Map config = {}, bool rvalue = false) {
  return tvm_test::CallGlobal("testhost.RunPass", {Any(pass), value, Any(config), Any(rvalue)});
}

int64_t ValueOf(const PrimFunc& func) {
  // Works only for functions whose body is an Evaluate of an integer literal, as HostPrimFunc and
  // WithValue build them.
  Any evaluated = tvm_test::Field(Any(*func->body.value()), "value");
  return evaluated.as<tvm::ir::IntImm>()->value_i64();
}

// `func` with its body replaced by `Evaluate(value)`.
PrimFunc WithValue(const PrimFunc& func, int64_t value) {
  auto body = tvm_test::Evaluate(tvm_test::IntImm("int32", value)).as<tvm::vura::Stmt>();
  // Builds a new function that shares every field but the body, so the function passed in keeps
  // its old value.
  return PrimFunc::from_complete_fields(func->span, func->ty, func->attrs, func->params,
                                        func->return_type, body);
}

// The single function of a module.
PrimFunc MainOf(const Any& module) {
  std::vector<tvm_ffi::Map::Entry> functions = module.as<IRModule>()->functions.items();
  EXPECT_EQ(functions.size(), 1u);
  // The size check above only reports, so at() is what stops an empty module, by throwing.
  return functions.at(0).second.as<PrimFunc>();
}

// Passes whose function bodies map the value of `Evaluate(value)`.
template <class F>
Pass ValuePass(const char* name, F f) {
  return tvm::transform::create_prim_func_pass(
      name, [f](PrimFunc func) { return WithValue(func, f(ValueOf(func))); });
}

std::vector<std::string> Kinds(const services_test::Call& call) {
  std::vector<std::string> kinds;
  for (tvm_ffi::AnyView arg : call.args) {
    std::string text = arg.type_name();
    // Plain values, strings and arrays also show their text, such as "int 0" or "ffi.Array []".
    // Other objects show only their type name, such as "ffi.Function".
    if (arg.type_index() < kTVMFFIStaticObjectBegin || arg.try_as<tvm_ffi::String>() ||
        text == "ffi.Array") {
      text += " " + Repr(arg);
    }
    kinds.push_back(text);
  }
  return kinds;
}

using Strings = std::vector<std::string>;

TEST(PassBuilders, SendTheHostTheBodyAndTheDefaultPassInfo) {
  // One recording covers all three functions, so the log also fixes their order: each builder
  // first asks for a PassInfo and then passes it on with the body.
  Recording recording(
      {"transform.PassInfo", "vura.transform.CreatePrimFuncPass", "transform.MakeModulePass"});
  Pass func_pass =
      tvm::transform::create_prim_func_pass("vura.TestFunc", [](PrimFunc f) { return f; });
  Pass module_pass =
      tvm::transform::create_module_pass("vura.TestModuleLevel", [](IRModule m) { return m; });
  // The host's passes are of kinds derived from "transform.Pass".
  EXPECT_EQ(func_pass.type_key(), "vura.transform.PrimFuncPass");
  EXPECT_EQ(module_pass.type_key(), "transform.ModulePass");
  std::vector<services_test::Call> calls = recording.calls();
  // Stops the test on a wrong count, because the lines below index up to calls[3].
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(Kinds(calls[0]),
            (Strings{"int 0", "ffi.String \"vura.TestFunc\"", "ffi.Array []", "bool False"}));
  EXPECT_EQ(Kinds(calls[1]), (Strings{"ffi.Function", "transform.PassInfo"}));
  EXPECT_EQ(Kinds(calls[2]), (Strings{"int 0", "ffi.String \"vura.TestModuleLevel\"",
                                      "ffi.Array []", "bool False"}));
  EXPECT_EQ(Kinds(calls[3]), (Strings{"ffi.Function", "transform.PassInfo"}));
}

TEST(PassPipeline, AFunctionBodyReadsTheModuleAndTheConfiguration) {
  // The 0, the empty list and false are the same values the short builders send by default, as the
  // test above shows.
  Pass pass = tvm::transform::create_prim_func_pass_with_module_context(
      "vura.TestAnswer", 0, {}, false, [](PrimFunc func, IRModule mod, PassContext ctx) {
        // This holds in all three runs, including the two given a bare function, so the body sees
        // a module of one function there as well.
        EXPECT_EQ(mod->functions.size(), 1);
        std::optional<Any> answer = ctx.config().get(tvm_ffi::String("test.answer"));
        // Without the key the lookup is empty and the function goes back unchanged, which is why
        // the last run yields 1 and not 42.
        return answer ? WithValue(func, answer->as<int64_t>()) : func;
      });
  tvm_ffi::Map config{{Any("test.answer"), Any(42)}};
  EXPECT_EQ(ValueOf(RunPass(pass, HostPrimFunc(1), config).as<PrimFunc>()), 42);
  EXPECT_EQ(ValueOf(MainOf(RunPass(pass, HostModule(HostPrimFunc(1)), config))), 42);
  EXPECT_EQ(ValueOf(RunPass(pass, HostPrimFunc(1)).as<PrimFunc>()), 1);
}

TEST(PassPipeline, AModuleBodyRewritesTheModule) {
  Pass pass = tvm::transform::create_module_pass_with_context(
      "vura.TestModule", 0, {}, false, [](IRModule mod, PassContext ctx) {
        // The pair is a copy with its own references, so both parts stay usable after `mod` is
        // moved from below.
        auto [gvar, func] = mod->functions.items().at(0);
        // The optional is dereferenced without a check, so every run of this pass has to supply
        // "test.steps".
        int64_t steps = ctx.config().get(tvm_ffi::String("test.steps"))->as<int64_t>();
        PrimFunc next = WithValue(func.as<PrimFunc>(), ValueOf(func.as<PrimFunc>()) + steps);
        return IRModule::update_function_owned(std::move(mod), gvar.as<tvm::ir::GlobalVar>(), next);
      });
  tvm_ffi::Map config{{Any("test.steps"), Any(5)}};
  EXPECT_EQ(ValueOf(MainOf(RunPass(pass, HostModule(HostPrimFunc(1)), config))), 6);
  // A bare function given to a module pass comes back as a module, so MainOf applies here too: 2 +
  // 5 = 7.
  EXPECT_EQ(ValueOf(MainOf(RunPass(pass, HostPrimFunc(2), config, /*rvalue=*/true))), 7);
  // Zero means that the body took over the references it was offered in the rvalue run just
  // before.
  EXPECT_EQ(tvm_test::CallGlobal("testhost.LastRunFilledSlots").as<int64_t>(), 0);
}

// Through an rvalue reference the body holds the host's reference instead
// of a new one, and the host's slot is empty afterwards.
TEST(PassPipeline, AnRvalueFunctionIsTakenOver) {
  std::vector<uint32_t> counts;
  // `counts` is captured by reference and declared before the pass, so it outlives it.
  Pass pass = tvm::transform::create_prim_func_pass("vura.TestCount", [&counts](PrimFunc func) {
    counts.push_back(func.use_count());
    return func;
  });
  // The test keeps its own reference through both runs, so the two counts differ only by how the
  // argument was passed.
  Any func = HostPrimFunc(3);
  RunPass(pass, func, {}, /*rvalue=*/false);
  RunPass(pass, func, {}, /*rvalue=*/true);
  EXPECT_EQ(tvm_test::CallGlobal("testhost.LastRunFilledSlots").as<int64_t>(), 0);
  ASSERT_EQ(counts.size(), 2u);
  // If the first run saw n references, the second sees n - 1, because the host's reference moved
  // into the body's parameter instead of being copied.
  EXPECT_EQ(counts[1], counts[0] - 1);
}

TEST(PassPipeline, ABodysErrorReachesTheHost) {
  // The explicit return type is needed, as a lambda that only throws would be deduced to return
  // void.
  Pass pass = tvm::transform::create_prim_func_pass("vura.TestFail", [](PrimFunc) -> PrimFunc {
    throw tvm_ffi::Error("ValueError", "the rewrite failed");
  });
  // The error crosses from the body to the host and back to the test with its kind and message
  // intact.
  EXPECT_EQ(tvm_test::ErrorOf([&] { RunPass(pass, HostPrimFunc(1)); }),
            "ValueError: the rewrite failed");
}

// The host calls a body directly, its first argument an rvalue reference.
class BodyEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pass pass =
        tvm::transform::create_prim_func_pass("vura.TestEntry", [](PrimFunc f) { return f; });
    // Takes the function out of the host's pass, so Call reaches the body without the pipeline.
    // `body` keeps it alive after the local pass is gone.
    body = tvm_test::Field(Any(pass), "pass_func");
    // Copies `func` and releases the copy into a raw pointer, so the slot owns one reference
    // besides the one `func` holds.
    slot = tvm_ffi::ObjectRef(func).release();
  }
  // After a call that failed on its arguments the slot still owns its reference, which is given
  // back here.
  void TearDown() override { tvm_ffi::dec_ref(slot); }

  // Calls the body with the rvalue slot first, then `rest`; "" or the error.
  std::string Call(std::vector<Any> rest) {
    std::vector<TVMFFIAny> cells{TVMFFIAny{}};
    cells[0].type_index = kTVMFFIObjectRValueRef;
    // The cell carries the address of the slot, not the object itself, which is what lets the body
    // empty it.
    cells[0].v_ptr = &slot;
    // The raw cells are filled from `rest`, which is held by value and so lives until the call has
    // returned.
    for (const Any& a : rest) cells.push_back(a.raw());
    TVMFFIAny result{};
    // A nonzero result means the body raised an error, and `result` is then not used. The error is
    // fetched and turned into text instead.
    if (TVMFFIFunctionCall(body.object(), cells.data(), static_cast<int32_t>(cells.size()),
                           &result) != 0) {
      tvm_ffi::Error e = tvm_ffi::Error::from_raised("pass body");
      return e.kind() + ": " + e.message();
    }
    returned = Any::adopt(result);
    return "";
  }

  Any body;
  PrimFunc func = HostPrimFunc(1).as<PrimFunc>();
  // Members are initialised in the order they are declared, so `func` has to stay above `module`.
  Any module = HostModule(Any(func));
  Any context = tvm_test::Node("transform.PassContext", {{"config", Any(tvm_ffi::Map())}});
  TVMFFIObject* slot = nullptr;
  Any returned;
};

TEST_F(BodyEntryTest, ArgumentErrorsLeaveTheHostsSlotFilled) {
  // The slot counts as the first argument, so the slot plus a module makes two of the three.
  EXPECT_EQ(Call({module}), "ValueError: Expected 3 arguments, got 2");
  EXPECT_EQ(slot, static_cast<const tvm_ffi::ObjectRef&>(func).get());
  EXPECT_EQ(Call({Any(7), context}),
            "TypeError: Argument #1: Cannot convert from type `int` to `ir.IRModule`");
  EXPECT_EQ(
      Call({module, module}),
      "TypeError: Argument #2: Cannot convert from type `ir.IRModule` to `transform.PassContext`");
  // The slot is checked again after the conversion errors: a body that took the function before
  // checking the later arguments would have emptied it.
  EXPECT_EQ(slot, static_cast<const tvm_ffi::ObjectRef&>(func).get());
}

TEST_F(BodyEntryTest, ASuccessfulCallEmptiesTheSlot) {
  // Counts the slot's reference too, so an equal count afterwards means that it was neither lost
  // nor duplicated.
  uint32_t before = func.use_count();
  EXPECT_EQ(Call({module, context}), "");
  EXPECT_EQ(slot, nullptr);
  EXPECT_TRUE(returned.as<PrimFunc>().same_as(func));
  EXPECT_EQ(func.use_count(), before);  // the slot's reference went to the result
  // An emptied slot is not a function any more.
  EXPECT_EQ(
      Call({module, context}),
      "TypeError: Argument #0: Cannot convert from type `ObjectRValueRef` to `vura.PrimFunc`");
}

TEST(Sequential, RunsItsPassesInOrder) {
  Pass add_one = ValuePass("vura.TestAddOne", [](int64_t v) { return v + 1; });
  Pass times_ten = ValuePass("vura.TestTimesTen", [](int64_t v) { return v * 10; });
  Recording recording({"transform.Sequential"});
  // The order shows in the result: (1 + 1) * 10 = 20, while the reverse order would give 1 * 10 +
  // 1 = 11.
  Pass both = tvm::transform::sequential({add_one, times_ten}, "vura.TestBoth");
  EXPECT_EQ(both.type_key(), "transform.Sequential");
  ASSERT_EQ(recording.calls().size(), 1u);
  std::vector<std::string> kinds = Kinds(recording.calls()[0]);
  ASSERT_EQ(kinds.size(), 5u);
  // kinds[0], the array of passes, is left uncompared; the checks start at the second argument.
  EXPECT_EQ(kinds[1], "int 0");
  EXPECT_EQ(kinds[2], "ffi.String \"vura.TestBoth\"");
  EXPECT_EQ(kinds[3], "ffi.Array []");
  EXPECT_EQ(kinds[4], "bool False");
  EXPECT_EQ(ValueOf(MainOf(RunPass(both, HostModule(HostPrimFunc(1))))), 20);
}

TEST(Sequential, OfNoPassesStillAsksTheHost) {
  Recording recording({"transform.Sequential"});
  Pass none = tvm::transform::sequential({}, "vura.TestNone");
  ASSERT_EQ(recording.calls().size(), 1u);
  // With no passes the first array is empty too, so the whole argument list can be compared here.
  EXPECT_EQ(Kinds(recording.calls()[0]),
            (Strings{"ffi.Array []", "int 0", "ffi.String \"vura.TestNone\"", "ffi.Array []",
                     "bool False"}));
  Any module = HostModule(HostPrimFunc(4));
  // The very same module object comes back, not an equal copy.
  EXPECT_TRUE(
      RunPass(none, module).as<tvm_ffi::ObjectRef>().same_as(module.as<tvm_ffi::ObjectRef>()));
}

// A refused result releases the body function and everything it captured.
TEST(PassBuilders, AResultOfAnotherKindIsRefused) {
  tvm_ffi::ObjectRef tracked = HostPrimFunc(5).as<tvm_ffi::ObjectRef>();
  // Taken before the builder runs, so it leaves out the copy that the lambda below captures.
  uint32_t before = tracked.use_count();
  tvm_test::SetWrongKind("vura.transform.CreatePrimFuncPass", true);
  std::string error = tvm_test::ErrorOf([&] {
    tvm::transform::create_prim_func_pass("vura.TestRefused", [tracked](PrimFunc f) { return f; });
  });
  // Switched off before the checks, so that later uses of this host function get real passes
  // again.
  tvm_test::SetWrongKind("vura.transform.CreatePrimFuncPass", false);
  EXPECT_EQ(error, "TypeError: Cannot convert from type `ffi.String` to `transform.Pass`");
  // The body's captured copy must be gone by now, even though the failure came after the host had
  // been handed the body.
  EXPECT_EQ(tracked.use_count(), before);
}

}  // namespace
}  // namespace pass_test
