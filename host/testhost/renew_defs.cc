// "s_tir.RenewDefs" (function): a copy of a "vura.PrimFunc" in which every
// variable a definition region introduces is a new variable of the same
// name, span and type, and every use of it names the new one.
//
// Definition regions are the fields the registry flags as such: the
// parameters, a loop's, let's or bind's variable, a declared or allocated
// buffer, an iteration variable. A type that mentions a renewed variable
// (a buffer shape over a renewed parameter) is copied with the new one, and
// so is a variable of such a type. Objects that mention no renewed variable
// are shared with the input; each object is rewritten once.
#include <string>
#include <unordered_map>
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

constexpr int64_t kDefinition =
    kTVMFFIFieldFlagBitMaskSEqHashDefRecursive | kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive;

struct FieldValue {
  const TVMFFIFieldInfo* info;
  Any value;
};

TVMFFIObject* ObjectOf(const Any& value) { return value.is_object() ? value.as_obj() : nullptr; }

// The reflected fields of `obj`, its base kinds' first.
std::vector<FieldValue> FieldsOf(TVMFFIObject* obj) {
  std::vector<const TVMFFITypeInfo*> chain;
  for (const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(obj->type_index); info != nullptr;
       info = info->type_depth > 0 ? info->type_ancestors[info->type_depth - 1] : nullptr) {
    chain.push_back(info);
  }
  std::vector<FieldValue> fields;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (int32_t i = 0; i < (*it)->num_fields; ++i) {
      const TVMFFIFieldInfo& field = (*it)->fields[i];
      TVMFFIAny out{};
      ffi_host::Check(field.getter(reinterpret_cast<char*>(obj) + field.offset, &out));
      fields.push_back({&field, Any::Adopt(out)});
    }
  }
  return fields;
}

bool IsContainer(const Any& value) {
  switch (value.type_index()) {
    case kTVMFFIArray:
    case kTVMFFIList:
    case kTVMFFIMap:
    case kTVMFFIDict:
      return true;
    default:
      return false;
  }
}

// The elements of an array or list, the keys and values of a map or dict.
std::vector<Any> ItemsOf(const Any& value) {
  std::vector<Any> items;
  if (value.type_index() == kTVMFFIArray || value.type_index() == kTVMFFIList) {
    for (int64_t i = 0; i < ffi_host::ArraySize(value.as_obj()); ++i) {
      items.push_back(Any::FromView(ffi_host::ArrayAt(value.as_obj(), i)));
    }
  } else {
    for (auto& [key, item] : ffi_host::MapItems(value.as_obj())) {
      items.push_back(std::move(key));
      items.push_back(std::move(item));
    }
  }
  return items;
}

// A container of the same kind holding `items` (as ItemsOf gives them).
Any ContainerOf(const Any& value, std::vector<Any> items) {
  if (value.type_index() == kTVMFFIArray || value.type_index() == kTVMFFIList) {
    return build::Array(std::move(items));
  }
  std::vector<std::pair<Any, Any>> entries;
  for (size_t i = 0; i + 1 < items.size(); i += 2) entries.emplace_back(items[i], items[i + 1]);
  return build::Map(std::move(entries));
}

// A new object of `value`'s kind with the given field values.
Any Rebuild(const Any& value, const std::vector<FieldValue>& fields) {
  std::vector<Any> packed = {Any::Str(build::KeyOf(value))};
  for (const FieldValue& field : fields) {
    packed.push_back(Any::Str(std::string_view(field.info->name.data, field.info->name.size)));
    packed.push_back(field.value);
  }
  return ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs", std::span<const Any>(packed));
}

class DefRenewer {
 public:
  DefRenewer() : var_index_(ffi_host::TypeIndexOf("ir.Var")) {}

  // Records the variables the definition regions under `value` introduce.
  void Collect(const Any& value) {
    TVMFFIObject* obj = ObjectOf(value);
    if (obj == nullptr || !collected_.insert(obj).second) return;
    ffi_host::GuardRecursion([&] {
      if (IsContainer(value)) {
        for (const Any& item : ItemsOf(value)) Collect(item);
        return;
      }
      for (const FieldValue& field : FieldsOf(obj)) {
        if ((field.info->flags & kDefinition) != 0) Define(field.value);
        Collect(field.value);
      }
    });
  }

  Any Rewrite(const Any& value) {
    TVMFFIObject* obj = ObjectOf(value);
    if (obj == nullptr) return value;
    if (auto done = rewritten_.find(obj); done != rewritten_.end()) return done->second;
    Any result = ffi_host::GuardRecursion([&] { return RewriteObject(value, obj); });
    rewritten_.emplace(obj, result);
    return result;
  }

 private:
  bool IsVar(const Any& value) const { return ffi_host::IsInstance(value.type_index(), var_index_); }

  void Define(const Any& value) {
    if (IsVar(value)) {
      defined_.insert(value.as_obj());
    } else if (value.type_index() == kTVMFFIArray) {
      for (const Any& item : ItemsOf(value)) Define(item);
    }
  }

  Any RewriteObject(const Any& value, TVMFFIObject* obj) {
    if (IsContainer(value)) {
      std::vector<Any> items = ItemsOf(value);
      bool changed = false;
      for (Any& item : items) {
        Any rewritten = Rewrite(item);
        changed |= ObjectOf(rewritten) != ObjectOf(item);
        item = std::move(rewritten);
      }
      return changed ? ContainerOf(value, std::move(items)) : value;
    }
    std::vector<FieldValue> fields = FieldsOf(obj);
    bool changed = IsVar(value) && defined_.count(obj) != 0;
    for (FieldValue& field : fields) {
      Any rewritten = Rewrite(field.value);
      changed |= ObjectOf(rewritten) != ObjectOf(field.value);
      field.value = std::move(rewritten);
    }
    return changed ? Rebuild(value, fields) : value;
  }

  int32_t var_index_;
  std::unordered_set<TVMFFIObject*> collected_;
  std::unordered_set<TVMFFIObject*> defined_;
  std::unordered_map<TVMFFIObject*, Any> rewritten_;
};

Any RenewDefs(Args args) {
  CheckArgCount(args, 1, "s_tir.RenewDefs");
  Any func = ObjectArg(args, 0, "vura.PrimFunc");
  DefRenewer renewer;
  renewer.Collect(func);
  return renewer.Rewrite(func);
}

}  // namespace

const std::vector<HostFunctionRow>& DefinitionHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"s_tir.RenewDefs", &RenewDefs},
  };
  return rows;
}

}  // namespace testhost
