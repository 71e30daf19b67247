// Declared field types: parsing, resolution, checks and refusal texts.
#include "field_types.h"

#include <cctype>

#include "tvm_ffi_rt/host.h"

namespace testhost {
namespace {

using ffi_host::Error;

// The value kinds a field may declare, with the type indices each accepts
// (those its storage converts from).
struct ValueKind {
  std::string_view name;
  std::vector<int32_t> indices;
};

const std::vector<ValueKind>& ValueKinds() {
  static const std::vector<ValueKind> kinds = {
      {"int", {kTVMFFIInt, kTVMFFIBool}},
      {"bool", {kTVMFFIBool, kTVMFFIInt}},
      {"float", {kTVMFFIFloat, kTVMFFIInt, kTVMFFIBool}},
      {"DataType", {kTVMFFIDataType, kTVMFFISmallStr, kTVMFFIStr}},
      {"ffi.String", {kTVMFFISmallStr, kTVMFFIStr}},
  };
  return kinds;
}

// The compositions: name, form, number of arguments (0 = two or more), and
// the type key of its schema.
struct Composition {
  std::string_view name;
  DeclaredType::Form form;
  int arity;
  std::string_view schema_key;
};

constexpr Composition kCompositions[] = {
    {"Array", DeclaredType::Form::kArray, 1, "ffi.Array"},
    {"Map", DeclaredType::Form::kMap, 2, "ffi.Map"},
    {"Optional", DeclaredType::Form::kOptional, 1, "Optional"},
    {"Variant", DeclaredType::Form::kVariant, 0, "Variant"},
};

[[noreturn]] void BadType(std::string_view text, std::string_view what) {
  throw Error("InternalError", "field type `" + std::string(text) + "`: " + std::string(what));
}

// The cast keeps isalnum defined for bytes above 127. The dot lets a whole type key such as
// "ir.Var" scan as one name.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }

std::string Quoted(const std::string& kind) { return "`" + kind + "`"; }

}  // namespace

DeclaredType::~DeclaredType() = default;

std::unique_ptr<DeclaredType> DeclaredType::Parse(std::string_view text) {
  size_t at = 0;
  std::unique_ptr<DeclaredType> type = ParseAt(text, at);
  // ParseAt stops after one complete type, so "int>" parses as "int" and is refused here for the
  // leftover.
  if (at != text.size()) BadType(text, "unexpected text after the type");
  return type;
}

// Recursive descent over one cursor: `at` enters on the first character of a type and leaves just
// past its last, so the outer call picks up where the nested one ended.
std::unique_ptr<DeclaredType> DeclaredType::ParseAt(std::string_view text, size_t& at) {
  size_t begin = at;
  while (at < text.size() && IsNameChar(text[at])) ++at;
  std::string_view name = text.substr(begin, at - begin);
  if (name.empty()) BadType(text, "a type name is missing");
  if (at == text.size() || text[at] != '<') {
    if (name == "Any") return std::unique_ptr<DeclaredType>(new DeclaredType(Form::kAny, "Any"));
    for (const ValueKind& v : ValueKinds()) {
      if (v.name == name) {
        std::unique_ptr<DeclaredType> type(new DeclaredType(Form::kValue, std::string(name)));
        type->value_indices_ = v.indices;
        return type;
      }
    }
    // Any other bare name is taken as a type key unchecked, as its kind may be registered later;
    // Resolve reports those it cannot find.
    return std::unique_ptr<DeclaredType>(new DeclaredType(Form::kObject, std::string(name)));
  }
  const Composition* comp = nullptr;
  for (const Composition& c : kCompositions) {
    if (c.name == name) comp = &c;
  }
  if (comp == nullptr) BadType(text, "`" + std::string(name) + "` takes no arguments");
  std::unique_ptr<DeclaredType> type(new DeclaredType(comp->form, ""));
  ++at;  // '<'
  while (true) {
    type->args_.push_back(ParseAt(text, at));
    if (at < text.size() && text[at] == ',') {
      ++at;
      if (at < text.size() && text[at] == ' ') ++at;
      continue;
    }
    if (at < text.size() && text[at] == '>') break;
    BadType(text, "`>` is missing");
  }
  ++at;  // '>'
  int n = static_cast<int>(type->args_.size());
  if (comp->arity != 0 ? n != comp->arity : n < 2) BadType(text, "wrong number of arguments");
  // Rebuilt from the parsed arguments, so spacing is uniform: "Map<int,bool>" becomes "Map<int,
  // bool>".
  type->text_ = std::string(name) + "<";
  for (int i = 0; i < n; ++i) type->text_ += (i == 0 ? "" : ", ") + type->args_[i]->text_;
  type->text_ += ">";
  return type;
}

bool DeclaredType::Resolve(std::string* missing) {
  if (form_ == Form::kObject && index_ < 0) {
    TVMFFIByteArray key{text_.data(), text_.size()};
    int32_t index = TVMFFITypeGetOrAllocIndex(&key, -1, 0, 0, 0, -2);  // -2: look up only
    const TVMFFITypeInfo* info = index >= 0 ? TVMFFIGetTypeInfo(index) : nullptr;
    if (info == nullptr) {
      *missing = text_;
      return false;
    }
    depth_ = info->type_depth;
    // index_ is set only on success, so a later Resolve retries just the keys still missing.
    index_ = index;
  }
  bool resolved = true;
  // The call comes before `&&` so that every argument is tried even after one failed; `missing`
  // ends up with the last key not found.
  for (const auto& a : args_) resolved = a->Resolve(missing) && resolved;
  return resolved;
}

void DeclaredType::CacheSubkinds(int32_t last_index) {
  // Needs Resolve first, as an unresolved index is skipped. ffi.Object is skipped too, since
  // AcceptsObject takes every object for it without a table.
  if (form_ == Form::kObject && index_ > kTVMFFIObject) {
    subkinds_.clear();
    for (int32_t i = index_ + 1; i <= last_index; ++i) subkinds_.push_back(ffi_host::IsInstance(i, index_) ? 1 : 0);
  }
  for (const auto& a : args_) a->CacheSubkinds(last_index);
}

// Parents have smaller indices than their children, so the ancestor list is
// read only for an index above the kind's.
bool DeclaredType::AcceptsObject(int32_t type_index) const {
  if (type_index == index_) return true;
  // The second test covers an unresolved kind, whose index_ of -1 lies below the index of an
  // integer or other inline value.
  if (type_index < index_ || type_index < kTVMFFIStaticObjectBegin) return false;
  if (index_ == kTVMFFIObject) return true;
  // With index_ 70, type index 72 reads entry 1; an index past the table falls through to the
  // runtime.
  if (size_t at = static_cast<size_t>(type_index - index_ - 1); at < subkinds_.size()) return subkinds_[at] != 0;
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(type_index);
  // The ancestor list is indexed by depth, so a descendant has this kind at position depth_; the
  // depth test also keeps that position inside the list. An unresolved kind ends here with index_
  // -1, which no ancestor matches.
  return info != nullptr && info->type_depth > depth_ &&
         info->type_ancestors[depth_]->type_index == index_;
}

bool DeclaredType::Accepts(const TVMFFIAny& value) const {
  switch (form_) {
    case Form::kAny:
      return true;
    case Form::kValue:
      for (int32_t i : value_indices_) {
        if (value.type_index == i) return true;
      }
      return false;
    case Form::kObject:
      return AcceptsObject(value.type_index);
    case Form::kOptional:
      return value.type_index == kTVMFFINone || args_[0]->Accepts(value);
    case Form::kVariant:
      for (const auto& a : args_) {
        if (a->Accepts(value)) return true;
      }
      return false;
    case Form::kArray: {
      if (value.type_index != kTVMFFIArray) return false;
      const DeclaredType& item = *args_[0];
      // Saves the walk when no item could be refused. An empty array passes for every item type.
      if (item.form_ == Form::kAny) return true;
      for (int64_t i = 0, n = ffi_host::ArraySize(value.v_obj); i < n; ++i) {
        if (!item.Accepts(ffi_host::ArrayAt(value.v_obj, i))) return false;
      }
      return true;
    }
    case Form::kMap: {
      if (value.type_index != kTVMFFIMap) return false;
      const DeclaredType& key = *args_[0];
      const DeclaredType& item = *args_[1];
      if (key.form_ == Form::kAny && item.form_ == Form::kAny) return true;
      return ffi_host::ForEachMapEntry(value.v_obj, [&](const TVMFFIAny& k, const TVMFFIAny& v) {
        return key.Accepts(k) && item.Accepts(v);
      });
    }
  }
  return false;
}

// Descends to the innermost refused value and builds the place on the way back, inner part first.
// For "Map<ffi.String, Array<int>>" holding an array whose second item is a string, the array
// level writes "element 1" and the map level extends it to "element 1 of a value".
void DeclaredType::Locate(const TVMFFIAny& value, std::string& where, std::string& kind) const {
  auto inside = [&](const DeclaredType& type, const TVMFFIAny& item, const std::string& place) {
    type.Locate(item, where, kind);
    where += (where.empty() ? "" : " of ") + place;
  };
  if (form_ == Form::kOptional && value.type_index != kTVMFFINone) {
    args_[0]->Locate(value, where, kind);
    return;
  }
  if (form_ == Form::kArray && value.type_index == kTVMFFIArray) {
    for (int64_t i = 0, n = ffi_host::ArraySize(value.v_obj); i < n; ++i) {
      const TVMFFIAny& item = ffi_host::ArrayAt(value.v_obj, i);
      if (!args_[0]->Accepts(item)) return inside(*args_[0], item, "element " + std::to_string(i));
    }
  }
  if (form_ == Form::kMap && value.type_index == kTVMFFIMap) {
    bool found = false;
    ffi_host::ForEachMapEntry(value.v_obj, [&](const TVMFFIAny& k, const TVMFFIAny& v) {
      if (!args_[0]->Accepts(k)) {
        inside(*args_[0], k, "a key");
      } else if (!args_[1]->Accepts(v)) {
        inside(*args_[1], v, "a value");
      } else {
        return true;
      }
      found = true;
      return false;
    });
    // The callback's return only ends the walk, so `found` carries the outcome out. Without it the
    // map's own kind would overwrite the inner one below.
    if (found) return;
  }
  // Reached when the value itself is wrong. A Variant is not looked into: an array refused by
  // every alternative is reported as the array, not its item.
  kind = ffi_host::TypeName(value);
}

std::string DeclaredType::Refusal(const TVMFFIAny& value) const {
  std::string where, kind;
  Locate(value, where, kind);
  return Quoted(kind) + (where.empty() ? "" : " as " + where);
}

std::string DeclaredType::Schema() const {
  std::string_view key = text_;
  for (const Composition& c : kCompositions) {
    if (c.form == form_) key = c.schema_key;
  }
  // Keys need no JSON escaping, since IsNameChar admits only letters, digits, "_" and ".".
  std::string out = "{\"type\":\"" + std::string(key) + "\"";
  if (!args_.empty()) {
    out += ",\"args\":[";
    for (size_t i = 0; i < args_.size(); ++i) out += (i == 0 ? "" : ",") + args_[i]->Schema();
    out += "]";
  }
  return out + "}";
}

}  // namespace testhost
