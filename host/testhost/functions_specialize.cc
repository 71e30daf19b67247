// "vura.Specialize" (function, map of parameters to values): the function
// with each mapped parameter replaced by its value throughout the body, and
// removed from the parameter list; every other field stays, and the
// function's type is not derived again. A key that is not a parameter of
// the function is a ValueError.
//
// The replacement rebuilds a node (by its reflected fields, through
// "ffi.MakeObjectFromPackedArgs"), an array or a map only when something
// in it changed, and rewrites each object once: a variable whose type
// mentions a parameter becomes one new variable for all its uses.
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyzer/reflect.h"
#include "host_functions.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using build::Field;
using build::KeyOf;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;

using Replacements = std::unordered_map<TVMFFIObject*, Any>;

class Substituter {
 public:
  explicit Substituter(Replacements replacements) : done_(std::move(replacements)) {}

  Any Rewrite(const Any& value) {
    if (!value.is_object() || value.is_none()) return value;
    if (auto found = done_.find(value.as_obj()); found != done_.end()) return found->second;
    Any rewritten = ffi_host::GuardRecursion([&] { return RewriteChildren(value); });
    done_.emplace(value.as_obj(), rewritten);
    return rewritten;
  }

 private:
  Any RewriteChildren(const Any& value) {
    std::string_view key = KeyOf(value);
    bool changed = false;
    auto rewrite = [&](const Any& child) {
      Any r = Rewrite(child);
      changed = changed || std::memcmp(&r.raw(), &child.raw(), sizeof(TVMFFIAny)) != 0;
      return r;
    };
    if (key == "ffi.Array") {
      std::vector<Any> items;
      for (int64_t i = 0; i < ffi_host::ArraySize(value.as_obj()); ++i) {
        items.push_back(rewrite(Any::FromView(ffi_host::ArrayAt(value.as_obj(), i))));
      }
      return changed ? build::Array(std::move(items)) : value;
    }
    if (key == "ffi.Map") {
      std::vector<std::pair<Any, Any>> entries;
      for (const auto& [k, v] : ffi_host::MapItems(value.as_obj())) {
        Any new_key = rewrite(k);
        entries.emplace_back(std::move(new_key), rewrite(v));
      }
      return changed ? build::Map(std::move(entries)) : value;
    }
    std::vector<Any> packed{Any::Str(key)};
    analyzer::ForEachField(value.as_obj(), [&](std::string_view name, Any field) {
      packed.push_back(Any::Str(name));
      packed.push_back(rewrite(field));
      return true;
    });
    if (!changed) return value;
    return ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs", std::span<const Any>(packed));
  }

  Replacements done_;  // replacements first, then every object rewritten
};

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
  Replacements replacements;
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
  Any body = Substituter(std::move(replacements)).Rewrite(Field(func, "body"));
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
