// Reflection services: creating objects from packed field values and the
// field getter/setter makers.
#include "internal.h"
#include "reflection.h"

namespace ffirt {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;
using ffi_host::ObjPtr;

// Lists inherited fields first, from the outermost ancestor inward, then the type's own. Depth 0,
// the root, is skipped. The pointers lead into the registered type tables, so only the vector
// belongs to the caller.
std::vector<const TVMFFIFieldInfo*> AllFields(const TVMFFITypeInfo* info) {
  std::vector<const TVMFFIFieldInfo*> out;
  for (int32_t d = 1; d < info->type_depth; ++d) {
    const TVMFFITypeInfo* anc = info->type_ancestors[d];
    for (int32_t i = 0; i < anc->num_fields; ++i) out.push_back(&anc->fields[i]);
  }
  for (int32_t i = 0; i < info->num_fields; ++i) out.push_back(&info->fields[i]);
  return out;
}

std::string_view FieldName(const TVMFFIFieldInfo* f) {
  return f->name.data == nullptr ? std::string_view() : std::string_view(f->name.data, f->name.size);
}

std::string_view TypeKey(const TVMFFITypeInfo* info) {
  return {info->type_key.data, info->type_key.size};
}

namespace {
const TVMFFIAny* ColumnEntry(const TVMFFITypeAttrColumn* col, int32_t type_index) {
  if (col == nullptr) return nullptr;
  // Columns start at begin_index rather than 0: with begin_index 70, type index 74 is entry 4. The
  // subtraction is done in 64 bits so that it cannot overflow, and a None entry counts as absent.
  int64_t at = int64_t{type_index} - col->begin_index;
  if (at < 0 || at >= col->size || col->data[at].type_index == kTVMFFINone) return nullptr;
  return &col->data[at];
}
}  // namespace

// Looks the column up by name on every call; TypeAttrColumnRef keeps the column found and suits
// repeated queries.
const TVMFFIAny* TypeAttr(const char* column, int32_t type_index) {
  TVMFFIByteArray name{column, std::strlen(column)};
  return ColumnEntry(TVMFFIGetTypeAttrColumn(&name), type_index);
}

const TVMFFIAny* TypeAttrColumnRef::Get(int32_t type_index) {
  // Acquire pairs with the release store below, so a thread that sees the cached pointer also sees
  // the column data written before it was stored.
  const TVMFFITypeAttrColumn* col = column_.load(std::memory_order_acquire);
  if (col == nullptr) {
    TVMFFIByteArray name{name_.data(), name_.size()};
    col = TVMFFIGetTypeAttrColumn(&name);
    // A missing column is not remembered, so a column registered later is found by the next call.
    if (col != nullptr) column_.store(col, std::memory_order_release);
  }
  return ColumnEntry(col, type_index);
}

ObjPtr CreateEmpty(const TVMFFITypeInfo* info) {
  // A native creator takes precedence; the type attribute is consulted only without one. Either
  // way the result has no field values applied yet, which is the work of MakeObjectFromFields.
  if (info->metadata != nullptr && info->metadata->creator != nullptr) {
    TVMFFIObjectHandle out = nullptr;
    ffi_host::Check(info->metadata->creator(&out));
    return ObjPtr::Adopt(static_cast<TVMFFIObject*>(out));
  }
  static TypeAttrColumnRef new_column("__ffi_new__");
  if (const TVMFFIAny* fnew = new_column.Get(info->type_index)) {
    if (fnew->type_index == kTVMFFIFunction) {
      return ffi_host::Call(fnew->v_obj, std::initializer_list<Any>{}).as_objptr();
    }
  }
  throw Error("TypeError", "Type `" + std::string(TypeKey(info)) +
                               "` does not support reflection creation");
}

Any GetField(TVMFFIObject* obj, const TVMFFIFieldInfo* f) {
  TVMFFIAny out{};
  // The getter receives the address of the field, not of the object. It writes its result to
  // `out`, whose reference the returned Any then takes over.
  ffi_host::Check(f->getter(reinterpret_cast<char*>(obj) + f->offset, &out));
  return Any::Adopt(out);
}

namespace {

// Whether `v` is of the kind that a field's static type index demands: an
// object for an object reference, the container itself for a container;
// value kinds and Any demand nothing here (their setters convert).
bool FitsStaticType(int32_t static_type_index, const TVMFFIAny& v) {
  switch (static_type_index) {
    case kTVMFFIObject:
      return v.type_index >= kTVMFFIStaticObjectBegin;
    case kTVMFFIFunction:
    case kTVMFFIShape:
    case kTVMFFIArray:
    case kTVMFFIList:
      // The match is exact, so None is refused for these kinds, as it is for an object reference
      // above.
      return v.type_index == static_type_index;
    default:
      return true;
  }
}

}  // namespace

void SetField(TVMFFIObject* obj, const TVMFFIFieldInfo* f, const TVMFFIAny& value) {
  void* addr = reinterpret_cast<char*>(obj) + f->offset;
  // `setter` has two meanings chosen by this flag: a function object called with the field address
  // and the value, or a plain C function pointer. The flag must be tested before the pointer is
  // used either way.
  if ((f->flags & kTVMFFIFieldFlagBitSetterIsFunctionObj) != 0) {
    ffi_host::Call(static_cast<TVMFFIObject*>(f->setter),
                   {Any::OpaquePtr(addr), Any::FromView(value)});
  } else if (f->setter == nullptr) {
    throw Error("TypeError", "Field `" + std::string(FieldName(f)) + "` has no setter");
  } else {
    ffi_host::Check(reinterpret_cast<TVMFFIFieldSetter>(f->setter)(addr, &value));
  }
  // A setter converts to the field's type and refuses what does not convert;
  // one that stored a value its field's static type cannot hold would leave
  // a node that every reader of that field misreads, so the object being
  // made is refused here (its creator drops it).
  if (!FitsStaticType(f->field_static_type_index, value)) {
    throw Error("TypeError", "Field `" + std::string(FieldName(f)) + "` of `" + ffi_host::TypeName(obj->type_index) +
                                 "` expects `" + ffi_host::TypeName(f->field_static_type_index) +
                                 "` but got `" + ffi_host::TypeName(value) + "`");
  }
}

Any FieldDefault(const TVMFFIFieldInfo* f) {
  // A factory runs on every call, so objects can each get a fresh default instead of sharing one.
  // A stored default is handed out as it is. Callers must first check that the field has a
  // default, as MakeObjectFromFields does.
  if ((f->flags & kTVMFFIFieldFlagBitMaskDefaultFromFactory) != 0) {
    return ffi_host::Call(f->default_value_or_factory.v_obj, std::initializer_list<Any>{});
  }
  return Any::FromView(f->default_value_or_factory);
}

// Accepts an Int type index or a string type key and never returns null: an unknown key, an
// unregistered index and any other kind of value each throw.
const TVMFFITypeInfo* TypeInfoOf(const TVMFFIAny& key_or_index) {
  int32_t index;
  if (key_or_index.type_index == kTVMFFIInt) {
    index = static_cast<int32_t>(key_or_index.v_int64);
  } else if (auto key = ffi_host::StringView(key_or_index)) {
    index = LookupTypeKey(*key);
    if (index < 0) throw Error("KeyError", "Cannot find type `" + std::string(*key) + "`");
  } else {
    throw Error("TypeError", "expected a type key or a type index");
  }
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(index);
  if (info == nullptr) throw Error("KeyError", "type index " + std::to_string(index) + " is not registered");
  return info;
}

// Applies the given pairs in argument order, then fills the remaining fields from their defaults
// in AllFields order. On any throw, `obj` drops the unfinished object.
ObjPtr MakeObjectFromFields(const TVMFFITypeInfo* info, Args name_values) {
  ObjPtr obj = CreateEmpty(info);
  std::vector<const TVMFFIFieldInfo*> fields = AllFields(info);
  std::vector<bool> set(fields.size(), false);
  // Steps through name and value together; the caller passes an even count. A name given twice is
  // set twice, so the last value stays.
  for (size_t i = 0; i + 1 < name_values.size(); i += 2) {
    auto name = ffi_host::StringView(name_values[i]);
    if (!name) throw Error("TypeError", "field names must be strings");
    size_t at = 0;
    while (at < fields.size() && FieldName(fields[at]) != *name) ++at;
    if (at == fields.size()) {
      throw Error("TypeError", "Type `" + std::string(TypeKey(info)) + "` has no field `" +
                                   std::string(*name) + "`");
    }
    SetField(obj.get(), fields[at], name_values[i + 1]);
    set[at] = true;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // Skipping these keeps a default from overwriting a given value and avoids running factories
    // whose result is not needed.
    if (set[i]) continue;
    if ((fields[i]->flags & kTVMFFIFieldFlagBitMaskHasDefault) == 0) {
      throw Error("TypeError", "Required field `" + std::string(FieldName(fields[i])) +
                                   "` not set in type `" + std::string(TypeKey(info)) + "`");
    }
    // The local holds the default, possibly just made by a factory, until SetField has stored it.
    Any def = FieldDefault(fields[i]);
    SetField(obj.get(), fields[i], def.raw());
  }
  return obj;
}

const TVMFFIFieldInfo* FindField(const TVMFFITypeInfo* info, std::string_view name) {
  // Returns the first match, so an ancestor's field comes before one of the same name declared by
  // the type itself.
  for (const TVMFFIFieldInfo* f : AllFields(info)) {
    if (FieldName(f) == name) return f;
  }
  throw Error("AttributeError", "Type `" + std::string(TypeKey(info)) + "` has no field `" +
                                    std::string(name) + "`");
}

namespace {
void CheckInstance(const TVMFFIAny& v, int32_t type_index) {
  // The first test rejects plain values such as Int, whose cell holds no object pointer; callers
  // read v_obj right after this check.
  if (v.type_index < kTVMFFIStaticObjectBegin || !ffi_host::IsInstance(v.type_index, type_index)) {
    throw Error("TypeError", "Cannot convert from type `" + ffi_host::TypeName(v) + "` to `" +
                                 ffi_host::TypeName(type_index) + "`");
  }
}
}  // namespace

void RegisterReflectionGlobals() {
  ffi_host::RegisterGlobal("ffi.MakeObjectFromPackedArgs", [](Args args) {
    // The count must be odd, one type plus complete pairs: five arguments mean a type and two
    // fields.
    if (args.empty() || args.size() % 2 != 1) {
      throw Error("InternalError",
                  "ffi.MakeObjectFromPackedArgs expects a type followed by name/value pairs");
    }
    const TVMFFITypeInfo* info = TypeInfoOf(args[0]);
    return Any::Object(MakeObjectFromFields(info, args.subspan(1)));
  });
  ffi_host::RegisterGlobal("ffi.MakeFieldGetter", [](Args args) {
    ffi_host::CheckArgCount(args, 2, "ffi.MakeFieldGetter");
    const TVMFFITypeInfo* info = TypeInfoOf(args[0]);
    const TVMFFIFieldInfo* f = FindField(info, Any::FromView(args[1]).as_str());
    int32_t type_index = info->type_index;
    // The name is resolved once, when the getter is made; each call then goes straight to `f`.
    // That pointer leads into the type's field table, which must stay in place as long as the
    // getter exists.
    return Any::Object(ffi_host::MakeFunction([f, type_index](Args a) {
      ffi_host::CheckArgCount(a, 1, "ffi.FieldGetter");
      CheckInstance(a[0], type_index);
      return GetField(a[0].v_obj, f);
    }));
  });
  ffi_host::RegisterGlobal("ffi.MakeFieldSetter", [](Args args) {
    ffi_host::CheckArgCount(args, 2, "ffi.MakeFieldSetter");
    const TVMFFITypeInfo* info = TypeInfoOf(args[0]);
    const TVMFFIFieldInfo* f = FindField(info, Any::FromView(args[1]).as_str());
    int32_t type_index = info->type_index;
    return Any::Object(ffi_host::MakeFunction([f, type_index](Args a) {
      ffi_host::CheckArgCount(a, 2, "ffi.FieldSetter");
      // The field offset has meaning only within an object of this type, so the check must come
      // before SetField computes an address from it.
      CheckInstance(a[0], type_index);
      SetField(a[0].v_obj, f, a[1]);
      return Any();
    }));
  });
}

}  // namespace ffirt
