#include "object_rewrite.h"

#include <string>
#include <utility>

#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using ffi_host::Any;

TVMFFIObject* ObjectOf(const Any& value) { return value.is_object() ? value.as_obj() : nullptr; }

bool IsSequence(const Any& value) {
  return value.type_index() == kTVMFFIArray || value.type_index() == kTVMFFIList;
}

// A container of the same kind holding `items` (as ItemsOf gives them).
Any ContainerOf(const Any& value, std::vector<Any> items) {
  if (IsSequence(value)) return build::Array(std::move(items));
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

}  // namespace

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

std::vector<Any> ItemsOf(const Any& value) {
  std::vector<Any> items;
  if (IsSequence(value)) {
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

ObjectRewriter::ObjectRewriter(std::unordered_map<TVMFFIObject*, Any> replaced,
                               std::unordered_set<TVMFFIObject*> renewed)
    : renewed_(std::move(renewed)), rewritten_(std::move(replaced)) {}

Any ObjectRewriter::Rewrite(const Any& value) {
  TVMFFIObject* obj = ObjectOf(value);
  if (obj == nullptr) return value;
  if (auto done = rewritten_.find(obj); done != rewritten_.end()) return done->second;
  Any result = ffi_host::GuardRecursion([&] { return RewriteObject(value, obj); });
  rewritten_.emplace(obj, result);
  return result;
}

Any ObjectRewriter::RewriteObject(const Any& value, TVMFFIObject* obj) {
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
  bool changed = renewed_.count(obj) != 0;
  for (FieldValue& field : fields) {
    Any rewritten = Rewrite(field.value);
    changed |= ObjectOf(rewritten) != ObjectOf(field.value);
    field.value = std::move(rewritten);
  }
  return changed ? Rebuild(value, fields) : value;
}

}  // namespace testhost
