// "vura.Specialize" (function, map of parameters to values): the function
// with each mapped parameter replaced by its value throughout the body, and
// removed from the parameter list; every other field stays, and the
// function's type is not derived again. A key that is not a parameter of
// the function is a ValueError.
//
// The replacement (object_rewrite.h) rewrites each object once: a variable
// whose type mentions a parameter becomes one new variable for all its uses.
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyzer/reflect.h"
#include "host_functions.h"
#include "object_rewrite.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using build::Field;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;

Any Specialize(Args args) {
  CheckArgCount(args, 2, "vura.Specialize");
  Any func = ObjectArg(args, 0, "vura.PrimFunc");
  Any bindings = ObjectArg(args, 1, "ffi.Map");
  Any params = Field(func, "params");
  std::vector<Any> kept;
  for (int64_t i = 0; i < ffi_host::ArraySize(params.as_obj()); ++i) {
    Any param = Any::FromView(ffi_host::ArrayAt(params.as_obj(), i));
    if (!ffi_host::MapGet(bindings.as_obj(), param)) kept.push_back(std::move(param));
  }
  std::unordered_map<TVMFFIObject*, Any> replacements;
  for (const auto& [param, value] : ffi_host::MapItems(bindings.as_obj())) {
    bool is_param = false;
    for (int64_t i = 0; i < ffi_host::ArraySize(params.as_obj()) && !is_param; ++i) {
      is_param = ffi_host::ArrayAt(params.as_obj(), i).v_obj == param.as_obj();
    }
    if (!param.is_object() || !is_param) {
      throw Error("ValueError", "vura.Specialize: a key of the map is not a parameter of the function");
    }
    replacements.emplace(param.as_obj(), value);
  }
  Any body = ObjectRewriter(std::move(replacements)).Rewrite(Field(func, "body"));
  std::vector<Any> packed{Any::Str("vura.PrimFunc")};
  analyzer::ForEachField(func.as_obj(), [&](std::string_view name, Any field) {
    packed.push_back(Any::Str(name));
    if (name == "params") {
      packed.push_back(build::Array(kept));
    } else if (name == "body") {
      packed.push_back(body);
    } else {
      packed.push_back(std::move(field));
    }
    return true;
  });
  return ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs", std::span<const Any>(packed));
}

}  // namespace

const std::vector<HostFunctionRow>& SpecializeHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"vura.Specialize", &Specialize},
  };
  return rows;
}

}  // namespace testhost
