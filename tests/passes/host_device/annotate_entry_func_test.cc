// Entry annotation: which function of a module is marked, and when the
// module comes back as it was; run as a host pipeline runs the pass.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host_device_fixtures.h"
#include "passes/host_device/annotate_entry_func.h"

namespace host_device_test {
namespace annotate_entry_func_test {
namespace {

namespace hd = passes::host_device;

// A function of another kind than PrimFunc, with attributes.
Any OtherFunc(const AttrList& attrs) {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (const auto& [key, value] : attrs) entries.emplace_back(Any(tvm_ffi::String(key)), value);
  return tvm_test::Node("ir.BaseFunc", {{"ty", tvm_test::MissingType()},
                                        {"attrs", Any(ir::DictAttrs::from_dictionary(tvm_ffi::Map::from(entries)))}});
}

// Takes the list by value because it moves the functions out; the case tables pass a copy and can
// read their own entries again afterwards.
ir::IRModule ModuleOfAny(std::vector<std::pair<std::string, Any>> functions) {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (auto& [name, func] : functions) entries.emplace_back(Any(Global(name)), std::move(func));
  return tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map::from(entries))}).as<ir::IRModule>();
}

TEST(AnnotateEntryFunc, MarksTheOneEntryOrLeavesTheModule) {
  PrimFunc plain = Func({}, Eval(Int(0)));
  Any visible = Any(With(plain, {{"global_symbol", Any("main")}}));
  Any internal = Any(plain);
  // A lone PrimFunc is expected to be marked even without a symbol, unless its flag is already
  // true. Among several functions, the one with a `global_symbol` is marked, and a second visible
  // function of whatever kind leaves the module alone. In the case with `a`, `main` and `b`, the
  // flag already on the internal `b` does not keep `main` from being marked.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Any>> functions;
    std::string marked;  // the function marked, "" when the module comes back as it was
  } cases[] = {
      {"one function without a symbol", {{"f", internal}}, "f"},
      {"one function marked 0", {{"f", Any(With(plain, {{"vura.is_entry_func", Any(int64_t{0})}}))}}, "f"},
      {"one function marked already", {{"f", Any(With(plain, {{"vura.is_entry_func", Any(true)}}))}}, ""},
      {"one function of another kind", {{"f", OtherFunc({})}}, ""},
      {"no function", {}, ""},
      {"one visible among internal ones",
       {{"a", internal}, {"main", visible}, {"b", Any(With(plain, {{"vura.is_entry_func", Any(true)}}))}},
       "main"},
      {"two visible", {{"main", visible}, {"other", visible}}, ""},
      {"visible function of another kind", {{"main", visible}, {"other", OtherFunc({{"global_symbol", Any("o")}})}}, ""},
      {"internal function of another kind", {{"main", visible}, {"other", OtherFunc({})}}, "main"},
  };
  tvm::transform::Pass pass = hd::annotate_entry_func_pass();
  EXPECT_EQ(At(Any(pass), "pass_info.name").as<tvm_ffi::String>().str(), "vura.AnnotateEntryFunc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IRModule module = ModuleOfAny(c.functions);
    ir::IRModule out = hd::annotate_entry_func_module(module);
    // Tests identity, not equality: where nothing is to be marked, even an equal copy of the
    // module would fail.
    EXPECT_EQ(out.same_as(module), c.marked.empty());
    for (const auto& [name, func] : NamedFunctions(out)) {
      // With `marked` empty, each function takes this branch, so an untouched module must also
      // hold the very same function objects.
      if (name != c.marked) {
        EXPECT_TRUE(func.as<ObjectRef>().same_as(FunctionNamed(module, name).as<ObjectRef>())) << name;
        continue;
      }
      // Compared as printed text, so the case that starts with the integer 0 also shows that an
      // existing flag is replaced.
      EXPECT_EQ(Repr(AttrOf(func, "vura.is_entry_func")), "True");
      // Only the attributes may differ: the marked function must share its body object with the
      // input function.
      EXPECT_TRUE(Same(At(func, "body"), At(FunctionNamed(module, name), "body").as<ObjectRef>()));
    }
    // The host's pipeline gives the same module.
    ir::IRModule run = RunPass(pass, Any(module)).as<ir::IRModule>();
    // Compared by printed form because the direct call and the pipeline each make their own marked
    // function, so identity would not hold between the two.
    EXPECT_EQ(Repr(Any(run)), Repr(Any(out)));
  }
}

TEST(AnnotateEntryFunc, AttributesOfTheWrongKindFail) {
  PrimFunc plain = Func({}, Eval(Int(0)));
  // Each row holds one malformed function and the full error text, kind included. In the symbol
  // row the bad function is the second of two, next to one that has no symbol at all.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Any>> functions;
    std::string error;
  } cases[] = {
      {"entry flag text", {{"f", Any(With(plain, {{"vura.is_entry_func", Any("yes")}}))}},
       "TypeError: Cannot convert from type `ffi.String` to `int`"},
      {"symbol integer", {{"f", Any(plain)}, {"g", Any(With(plain, {{"global_symbol", Any(int64_t{3})}}))}},
       "TypeError: Cannot convert from type `int` to `ffi.String`"},
      {"entry without a body", {{"f", Any(WithoutBody(plain))}}, "RuntimeError: PrimFunc has no body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The module is built inside the closure, so an error raised while building it would be
    // compared with the expected text as well.
    EXPECT_EQ(ErrorOf([&] { hd::annotate_entry_func_module(ModuleOfAny(c.functions)); }), c.error);
  }
}

}  // namespace
}  // namespace annotate_entry_func_test
}  // namespace host_device_test
