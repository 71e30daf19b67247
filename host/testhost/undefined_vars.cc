// "vura.analysis.UndefinedVars" (node, defined variables): the variables the
// node uses before anything defines them, in the order of their first use.
//
// The node is walked in field order (a kind's base fields first), each
// object once. A field the registry marks as a definition region defines
// the variables it holds: a recursive region (a function's parameters, a
// declared or allocated buffer) also the variables inside their types, a
// non-recursive one (a loop variable, a let's or bind's variable, an
// iteration variable) only the variables themselves, whose types are uses.
// A variable given in the second argument is defined as a parameter is.
// Every other variable met is a use, and a buffer variable's use is a use
// of the variables in its type too. Definitions hold from where they are
// met to the end of the walk, whatever their scope. Defining a buffer
// variable also defines its data variable ("vura.BufferData"), as a host
// buffer's definition defines its data field. A variable that is
// itself the node of an attribute statement is annotated, not used.
#include <string>
#include <unordered_set>
#include <vector>

#include "host_functions.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;

constexpr int64_t kDefRecursive = kTVMFFIFieldFlagBitMaskSEqHashDefRecursive;
constexpr int64_t kDefNonRecursive = kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive;
constexpr int64_t kIgnored = kTVMFFIFieldFlagBitMaskSEqHashIgnore;

class UseDefWalker {
 public:
  UseDefWalker()
      : var_index_(ffi_host::TypeIndexOf("ir.Var")),
        attr_stmt_index_(ffi_host::TypeIndexOf("vura.AttrStmt")) {}

  // `value` defined; with `recursive`, the variables inside it too.
  void Define(const TVMFFIAny& value, bool recursive) {
    TVMFFIObject* obj = Object(value);
    if (obj == nullptr) return;
    if (IsVar(value)) {
      defined_.insert(obj);
      if (build::KeyOf(TypeOf(obj)) == "vura.BufferType") {
        Any data = ffi_host::CallGlobal("vura.BufferData", {Any::FromView(value)});
        defined_.insert(data.as_obj());
        data_vars_.push_back(std::move(data));
      }
      if (recursive) {
        ffi_host::GuardRecursion([&] { DefineAllIn(TypeOf(obj)); });
      } else {
        Use(TypeOf(obj).raw());
      }
      return;
    }
    ForEachElement(value, [&](const TVMFFIAny& item) { Define(item, recursive); });
  }

  void Use(const TVMFFIAny& value) {
    TVMFFIObject* obj = Object(value);
    if (obj == nullptr || !walked_.insert(obj).second) return;
    ffi_host::GuardRecursion([&] { UseObject(value, obj); });
  }

  Any Result() const { return build::Array(undefined_); }

 private:
  static TVMFFIObject* Object(const TVMFFIAny& value) {
    return value.type_index >= kTVMFFIStaticObjectBegin ? value.v_obj : nullptr;
  }
  bool IsVar(const TVMFFIAny& value) const {
    return ffi_host::IsInstance(value.type_index, var_index_);
  }
  static Any TypeOf(TVMFFIObject* var) {
    TVMFFIAny view{};
    view.type_index = var->type_index;
    view.v_obj = var;
    return build::Field(Any::FromView(view), "ty");
  }

  // The elements of an array or list, or the keys and values of a map.
  template <class F>
  static bool ForEachElement(const TVMFFIAny& value, F&& visit) {
    TVMFFIObject* obj = value.v_obj;
    switch (value.type_index) {
      case kTVMFFIArray:
      case kTVMFFIList:
        for (int64_t i = 0; i < ffi_host::ArraySize(obj); ++i) visit(ffi_host::ArrayAt(obj, i));
        return true;
      case kTVMFFIMap:
      case kTVMFFIDict:
        for (const auto& [key, item] : ffi_host::MapItems(obj)) {
          visit(key.raw());
          visit(item.raw());
        }
        return true;
      default:
        return false;
    }
  }

  // Calls `visit` with each reflected field of `obj` and its flags, the
  // base kinds' fields first.
  template <class F>
  static void ForEachField(TVMFFIObject* obj, F&& visit) {
    std::vector<const TVMFFITypeInfo*> chain;
    for (const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(obj->type_index); info != nullptr;
         info = info->type_depth > 0 ? info->type_ancestors[info->type_depth - 1] : nullptr) {
      chain.push_back(info);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (int32_t i = 0; i < (*it)->num_fields; ++i) {
        const TVMFFIFieldInfo& field = (*it)->fields[i];
        TVMFFIAny out{};
        ffi_host::Check(field.getter(reinterpret_cast<char*>(obj) + field.offset, &out));
        visit(Any::Adopt(out), field.flags);
      }
    }
  }

  void UseObject(const TVMFFIAny& value, TVMFFIObject* obj) {
    if (IsVar(value)) {
      if (defined_.count(obj) == 0 && reported_.insert(obj).second) {
        undefined_.push_back(Any::FromView(value));
      }
      Use(TypeOf(obj).raw());
      return;
    }
    if (ForEachElement(value, [&](const TVMFFIAny& item) { Use(item); })) return;
    const bool attr_stmt = value.type_index == attr_stmt_index_;
    ForEachField(obj, [&](const Any& field, int64_t flags) {
      if (flags & kIgnored) return;
      if (attr_stmt && IsVar(field.raw())) return;
      if (flags & (kDefRecursive | kDefNonRecursive)) {
        Define(field.raw(), (flags & kDefRecursive) != 0);
      } else {
        Use(field.raw());
      }
    });
  }

  // Every variable reachable from `value`.
  void DefineAllIn(const Any& value) {
    std::unordered_set<TVMFFIObject*> seen;
    DefineAllIn(value.raw(), seen);
  }
  void DefineAllIn(const TVMFFIAny& value, std::unordered_set<TVMFFIObject*>& seen) {
    TVMFFIObject* obj = Object(value);
    if (obj == nullptr || !seen.insert(obj).second) return;
    ffi_host::GuardRecursion([&] {
      if (IsVar(value)) defined_.insert(obj);
      if (ForEachElement(value, [&](const TVMFFIAny& item) { DefineAllIn(item, seen); })) return;
      ForEachField(obj, [&](const Any& field, int64_t) { DefineAllIn(field.raw(), seen); });
    });
  }

  int32_t var_index_;
  int32_t attr_stmt_index_;
  std::unordered_set<TVMFFIObject*> defined_;
  std::unordered_set<TVMFFIObject*> walked_;
  std::unordered_set<TVMFFIObject*> reported_;
  std::vector<Any> undefined_;
  std::vector<Any> data_vars_;  // keeps the defined data variables' addresses
};

Any UndefinedVars(Args args) {
  CheckArgCount(args, 2, "vura.analysis.UndefinedVars");
  Any node = Arg(args, 0);
  Any defs = ObjectArg(args, 1, "ffi.Array");
  UseDefWalker walker;
  walker.Define(defs.raw(), /*recursive=*/true);
  walker.Use(node.raw());
  return walker.Result();
}

}  // namespace

const std::vector<HostFunctionRow>& AnalysisHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"vura.analysis.UndefinedVars", &UndefinedVars},
  };
  return rows;
}

}  // namespace testhost
