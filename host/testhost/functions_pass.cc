// The pass machinery of the test host: pass information, function-level,
// module-level and sequential passes, modules, and a pipeline runner.
//
// Pass objects are of kinds derived from "transform.Pass":
// "vura.transform.PrimFuncPass" and "transform.ModulePass" hold their pass
// information and body function, "transform.Sequential" its passes.
//
// "testhost.RunPass" (pass, value, config, rvalue) runs a pass as a host
// pipeline does. The value is a "vura.PrimFunc" or an "ir.IRModule"; a
// function is first placed in a module under the global variable "main".
// The pass context is a "transform.PassContext" whose "config" is the given
// map (an empty one for None). A function-level body is called with
// (function, module, context) for every "vura.PrimFunc" of the module, a
// module-level body with (module, context); a sequential pass runs its
// passes in order. With `rvalue` set, the first argument of every body call
// is an rvalue reference to a slot that holds the runner's own reference.
// A module-level result is returned as is; a function-level result replaces
// the function in a new module, or is returned itself when the value was a
// function. "testhost.LastRunFilledSlots" gives the number of rvalue slots
// that were still filled after their body call in the last run.
// "testhost.IRModule" (functions) builds a module from a map of global
// variables to functions.
//
// "transform.PrintIR" (header) is a module pass named "PrintIR" that leaves
// the module as it is and keeps the header followed by the module's printed
// form; "testhost.PrintedIR" () gives the texts kept since it was last
// called, oldest first, and forgets them. "testhost.PassName" (pass) is the
// name in a pass's information; "testhost.PassMembers" (pass) the passes of
// a sequential pass, an empty array for any other pass.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host_functions.h"
#include "node_rows.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using build::Field;
using build::Node;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;
using enum FieldKind;

std::atomic<int64_t> g_filled_slots{0};

struct PrintedIR {
  std::mutex mu;
  std::vector<std::string> texts;
};

PrintedIR& ThePrintedIR() {
  static auto* printed = new PrintedIR();  // lives for the process
  return *printed;
}

bool IsKind(const Any& value, std::string_view key) {
  return value.is_instance(ffi_host::TypeIndexOf(key));
}

Any MakeModule(const Any& functions) {
  std::vector<std::pair<Any, Any>> by_name;
  for (const auto& [gvar, func] : ffi_host::MapItems(functions.as_obj())) {
    by_name.emplace_back(Field(gvar, "name"), gvar);
  }
  return Node("ir.IRModule", {{"functions", functions},
                              {"source_map", build::Map({})},
                              {"attrs", Node("ir.DictAttrs", {{"dict", build::Map({})}})},
                              {"global_infos", build::Map({})},
                              {"global_vars_by_name", build::Map(std::move(by_name))}});
}

Any ModuleOfFunction(const Any& func) {
  Any missing = ffi_host::CallGlobal("ir.TypeMissing", std::span<const Any>());
  Any gvar = Node("ir.GlobalVar", {{"ty", missing}, {"name", Any::Str("main")}});
  return MakeModule(build::Map({{gvar, func}}));
}

// Calls a pass body; with `rvalue`, the first argument goes as an rvalue
// reference to a slot holding a reference of the runner's own.
Any CallBody(const Any& body, std::vector<Any> args, bool rvalue) {
  std::vector<TVMFFIAny> cells;
  for (const Any& a : args) cells.push_back(a.raw());
  TVMFFIObject* slot = nullptr;
  if (rvalue) {
    slot = args[0].Release().v_obj;
    cells[0].type_index = kTVMFFIObjectRValueRef;
    cells[0].v_ptr = &slot;
  }
  TVMFFIAny result{};
  int rc =
      TVMFFIFunctionCall(body.as_obj(), cells.data(), static_cast<int32_t>(cells.size()), &result);
  if (slot != nullptr) {
    ++g_filled_slots;
    ffi_host::ObjPtr::Adopt(slot);  // released here
  }
  ffi_host::Check(rc);
  return Any::Adopt(result);
}

Any ExpectKind(Any value, std::string_view key, std::string_view pass_kind) {
  if (!IsKind(value, key)) {
    throw Error("TypeError", std::string(pass_kind) + " body returned `" +
                                 ffi_host::TypeName(value.raw()) + "`, expected `" +
                                 std::string(key) + "`");
  }
  return value;
}

Any RunOnModule(const Any& pass, const Any& mod, const Any& ctx, bool rvalue) {
  if (IsKind(pass, "transform.Sequential")) {
    Any passes = Field(pass, "passes");
    Any current = mod;
    for (int64_t i = 0; i < ffi_host::ArraySize(passes.as_obj()); ++i) {
      Any inner = Any::FromView(ffi_host::ArrayAt(passes.as_obj(), i));
      current = ffi_host::GuardRecursion([&] { return RunOnModule(inner, current, ctx, rvalue); });
    }
    return current;
  }
  if (IsKind(pass, "transform.ModulePass")) {
    return ExpectKind(CallBody(Field(pass, "pass_func"), {mod, ctx}, rvalue), "ir.IRModule",
                      "module pass");
  }
  if (!IsKind(pass, "vura.transform.PrimFuncPass")) {
    throw Error("TypeError",
                "`" + ffi_host::TypeName(pass.raw()) + "` is not a pass of the test host");
  }
  std::vector<std::pair<Any, Any>> functions;
  for (auto& [gvar, func] : ffi_host::MapItems(Field(mod, "functions").as_obj())) {
    if (IsKind(func, "vura.PrimFunc")) {
      func = ExpectKind(CallBody(Field(pass, "pass_func"), {func, mod, ctx}, rvalue),
                        "vura.PrimFunc", "function pass");
    }
    functions.emplace_back(gvar, func);
  }
  return MakeModule(build::Map(std::move(functions)));
}

Any RunPass(Args args) {
  CheckArgCount(args, 4, "testhost.RunPass");
  Any pass = ObjectArg(args, 0, "transform.Pass");
  Any value = Arg(args, 1);
  Any config = ObjectArg(args, 2, "ffi.Map", /*allow_none=*/true);
  bool rvalue = Arg(args, 3).as_bool();
  if (config.is_none()) config = build::Map({});
  Any ctx = Node("transform.PassContext", {{"config", config}});
  g_filled_slots = 0;
  if (IsKind(value, "ir.IRModule")) return RunOnModule(pass, value, ctx, rvalue);
  if (!IsKind(value, "vura.PrimFunc")) {
    throw Error("TypeError",
                "testhost.RunPass runs passes on a `vura.PrimFunc` or an `ir.IRModule`, not `" +
                    ffi_host::TypeName(value.raw()) + "`");
  }
  Any mod = ModuleOfFunction(value);
  if (!IsKind(pass, "vura.transform.PrimFuncPass")) return RunOnModule(pass, mod, ctx, rvalue);
  Any body = Field(pass, "pass_func");
  return ExpectKind(CallBody(body, {value, mod, ctx}, rvalue), "vura.PrimFunc", "function pass");
}

Any PassInfo(Args args) {
  CheckArgCount(args, 4, "transform.PassInfo");
  ObjectArg(args, 2, "ffi.Array");
  return Node("transform.PassInfo", {{"opt_level", Any::Int(Arg(args, 0).as_int())},
                                     {"name", Any::Str(Arg(args, 1).as_str())},
                                     {"required", Arg(args, 2)},
                                     {"traceable", Any::Bool(Arg(args, 3).as_bool())}});
}

Any BodyPass(Args args, const char* fn_name, std::string_view kind) {
  CheckArgCount(args, 2, fn_name);
  return Node(kind, {{"pass_func", ObjectArg(args, 0, "ffi.Function")},
                     {"pass_info", ObjectArg(args, 1, "transform.PassInfo")}});
}

Any CreatePrimFuncPass(Args args) {
  return BodyPass(args, "vura.transform.CreatePrimFuncPass", "vura.transform.PrimFuncPass");
}

Any MakeModulePass(Args args) {
  return BodyPass(args, "transform.MakeModulePass", "transform.ModulePass");
}

Any Sequential(Args args) {
  CheckArgCount(args, 5, "transform.Sequential");
  Any passes = ObjectArg(args, 0, "ffi.Array");
  for (int64_t i = 0; i < ffi_host::ArraySize(passes.as_obj()); ++i) {
    if (!Any::FromView(ffi_host::ArrayAt(passes.as_obj(), i))
             .is_instance(ffi_host::TypeIndexOf("transform.Pass"))) {
      throw Error("TypeError", "transform.Sequential: element " + std::to_string(i) +
                                   " is not a `transform.Pass`");
    }
  }
  Any info = PassInfo(args.subspan(1));
  return Node("transform.Sequential", {{"pass_info", info}, {"passes", passes}});
}

Any PrintIR(Args args) {
  CheckArgCount(args, 1, "transform.PrintIR");
  std::string header(Arg(args, 0).as_str());
  Any body = Any::Object(ffi_host::MakeFunction([header](Args body_args) {
    CheckArgCount(body_args, 2, "PrintIR");
    Any mod = ObjectArg(body_args, 0, "ir.IRModule");
    std::string text = header + std::string(ffi_host::CallGlobal("ffi.ReprPrint", {mod}).as_str());
    PrintedIR& printed = ThePrintedIR();
    std::lock_guard<std::mutex> lock(printed.mu);
    printed.texts.push_back(std::move(text));
    return mod;
  }));
  Any info = Node("transform.PassInfo", {{"opt_level", Any::Int(0)},
                                         {"name", Any::Str("PrintIR")},
                                         {"required", build::Array({})},
                                         {"traceable", Any::Bool(false)}});
  return Node("transform.ModulePass", {{"pass_info", info}, {"pass_func", body}});
}

Any TakePrintedIR(Args args) {
  CheckArgCount(args, 0, "testhost.PrintedIR");
  PrintedIR& printed = ThePrintedIR();
  std::lock_guard<std::mutex> lock(printed.mu);
  std::vector<Any> texts;
  for (const std::string& text : printed.texts) texts.push_back(Any::Str(text));
  printed.texts.clear();
  return build::Array(std::move(texts));
}

Any PassName(Args args) {
  CheckArgCount(args, 1, "testhost.PassName");
  return Field(Field(ObjectArg(args, 0, "transform.Pass"), "pass_info"), "name");
}

Any PassMembers(Args args) {
  CheckArgCount(args, 1, "testhost.PassMembers");
  Any pass = ObjectArg(args, 0, "transform.Pass");
  return IsKind(pass, "transform.Sequential") ? Field(pass, "passes") : build::Array({});
}

Any IRModuleOf(Args args) {
  CheckArgCount(args, 1, "testhost.IRModule");
  return MakeModule(ObjectArg(args, 0, "ffi.Map"));
}

}  // namespace

void RegisterPassMachinery() {
  // clang-format off
  RegisterRows({
      {"transform.PassInfo", nullptr, 64, kTree, {{"opt_level", 24, kI64}, {"traceable", 32, kBool}, {"name", 40, kStr}, {"required", 56, kRef, "Array<ffi.String>"}}},
      {"vura.transform.PrimFuncPass", "transform.Pass", 40, kUnique, {{"pass_info", 24, kRef, "transform.PassInfo"}, {"pass_func", 32, kRef, "ffi.Function"}}},
      {"transform.ModulePass", "transform.Pass", 40, kUnique, {{"pass_info", 24, kRef, "transform.PassInfo"}, {"pass_func", 32, kRef, "ffi.Function"}}},
      {"transform.Sequential", "transform.Pass", 40, kUnique, {{"pass_info", 24, kRef, "transform.PassInfo"}, {"passes", 32, kRef, "Array<transform.Pass>"}}},
  });
  // clang-format on
  InstallHostFunctions({
      {"transform.PassInfo", &PassInfo},
      {"vura.transform.CreatePrimFuncPass", &CreatePrimFuncPass},
      {"transform.MakeModulePass", &MakeModulePass},
      {"transform.Sequential", &Sequential},
      {"transform.PrintIR", &PrintIR},
  });
  ffi_host::RegisterGlobal("testhost.RunPass", &RunPass);
  ffi_host::RegisterGlobal("testhost.LastRunFilledSlots", [](Args args) {
    CheckArgCount(args, 0, "testhost.LastRunFilledSlots");
    return Any::Int(g_filled_slots.load());
  });
  ffi_host::RegisterGlobal("testhost.IRModule", &IRModuleOf);
  ffi_host::RegisterGlobal("testhost.PrintedIR", &TakePrintedIR);
  ffi_host::RegisterGlobal("testhost.PassName", &PassName);
  ffi_host::RegisterGlobal("testhost.PassMembers", &PassMembers);
}

}  // namespace testhost
