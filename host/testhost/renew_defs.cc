// "s_tir.RenewDefs" (function): a copy of a "vura.PrimFunc" in which every
// variable a definition region introduces is a new variable of the same
// name, span and type, and every use of it names the new one.
//
// Definition regions are the fields the registry flags as such: the
// parameters, a loop's, let's or bind's variable, a declared or allocated
// buffer, an iteration variable. A type that mentions a renewed variable
// (a buffer shape over a renewed parameter) is copied with the new one, and
// so is a variable of such a type. Objects that mention no renewed variable
// are shared with the input (object_rewrite.h).
#include <unordered_set>
#include <utility>

#include "host_functions.h"
#include "object_rewrite.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;

constexpr int64_t kDefinition =
    kTVMFFIFieldFlagBitMaskSEqHashDefRecursive | kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive;

// The variables the definition regions under a value introduce.
class DefinitionCollector {
 public:
  DefinitionCollector() : var_index_(ffi_host::TypeIndexOf("ir.Var")) {}

  void Collect(const Any& value) {
    if (!value.is_object() || !collected_.insert(value.as_obj()).second) return;
    ffi_host::GuardRecursion([&] {
      if (IsContainer(value)) {
        for (const Any& item : ItemsOf(value)) Collect(item);
        return;
      }
      for (const FieldValue& field : FieldsOf(value.as_obj())) {
        if ((field.info->flags & kDefinition) != 0) Define(field.value);
        Collect(field.value);
      }
    });
  }

  std::unordered_set<TVMFFIObject*> defined;

 private:
  void Define(const Any& value) {
    if (ffi_host::IsInstance(value.type_index(), var_index_)) {
      defined.insert(value.as_obj());
    } else if (value.type_index() == kTVMFFIArray) {
      for (const Any& item : ItemsOf(value)) Define(item);
    }
  }

  int32_t var_index_;
  std::unordered_set<TVMFFIObject*> collected_;
};

Any RenewDefs(Args args) {
  CheckArgCount(args, 1, "s_tir.RenewDefs");
  Any func = ObjectArg(args, 0, "vura.PrimFunc");
  DefinitionCollector definitions;
  definitions.Collect(func);
  return ObjectRewriter({}, std::move(definitions.defined)).Rewrite(func);
}

}  // namespace

const std::vector<HostFunctionRow>& DefinitionHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"s_tir.RenewDefs", &RenewDefs},
  };
  return rows;
}

}  // namespace testhost
