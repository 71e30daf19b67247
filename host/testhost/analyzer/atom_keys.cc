// Structural keys of host values, each object's made once from its
// children's.
#include "analyzer/atom_keys.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {
namespace {

using ffi_host::Any;

// The result depends on the order of mixing, so a sequence of a and b keys differently from one of
// b and a; children must be mixed in a fixed order.
uint64_t KeyMix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

uint64_t TextKey(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // The cast keeps a byte of 0x80 or more from being sign-extended, which would flip the high bits
  // wherever char is signed.
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

bool IsTextCell(int32_t t) { return t == kTVMFFISmallStr || t == kTVMFFIStr; }
bool IsBytesCell(int32_t t) { return t == kTVMFFISmallBytes || t == kTVMFFIBytes; }

constexpr uint64_t kTextTag = 0x7465787400000001ULL;
constexpr uint64_t kBytesTag = 0x6279746500000002ULL;
// The first part of an identity: what kind of value it is of.
constexpr uint64_t kScalarPart = 1;
constexpr uint64_t kTextPart = 2;
constexpr uint64_t kBytesPart = 3;
constexpr uint64_t kSequencePart = 4;
constexpr uint64_t kShapePart = 5;
constexpr uint64_t kNodePart = 6;

// The parts of a text: its length and its bytes, eight to a part.
void AddText(std::vector<uint64_t>& parts, std::string_view text) {
  // The length goes in because the last word is zero-padded: without it, "a" and "a" followed by a
  // zero byte would give the same parts. A text of 9 bytes gives 9 and then two words.
  parts.push_back(text.size());
  for (size_t at = 0; at < text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, std::min<size_t>(8, text.size() - at));
    parts.push_back(word);
  }
}

bool HasTypeHook(const char* name, int32_t type_index) {
  TVMFFIByteArray attr{name, std::strlen(name)};
  const TVMFFITypeAttrColumn* column = TVMFFIGetTypeAttrColumn(&attr);
  if (column == nullptr) return false;
  // The column covers only a range of type indices. With begin_index 100 and size 5, type 102 is
  // at 2, while type 99 is at -1 and has no hook.
  int64_t at = int64_t{type_index} - column->begin_index;
  return at >= 0 && at < column->size && column->data[at].type_index != kTVMFFINone;
}

}  // namespace

// Fills a type's rule on first use; `ready` tells a filled rule from a gap left by the resize. The
// returned reference lasts only until a later call grows rules_.
const AtomKeys::TypeRule& AtomKeys::RuleOf(int32_t type_index) {
  auto index = static_cast<size_t>(type_index);
  if (index >= rules_.size()) rules_.resize(index + 1);
  TypeRule& rule = rules_[index];
  if (rule.ready) return rule;
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(type_index);
  rule.kind = info->metadata != nullptr ? info->metadata->structural_eq_hash_kind : kTVMFFISEqHashKindUnsupported;
  rule.opaque = HasTypeHook("__s_equal__", type_index) || HasTypeHook("__s_hash__", type_index);
  // Walks from the type to its root, nearest parent first: at depth 2 the parent is
  // type_ancestors[1], whose own parent is type_ancestors[0]. Inherited fields therefore count in
  // the comparison too.
  for (const TVMFFITypeInfo* t = info; t != nullptr;
       t = t->type_depth > 0 ? t->type_ancestors[t->type_depth - 1] : nullptr) {
    for (int32_t i = 0; i < t->num_fields; ++i) {
      const TVMFFIFieldInfo* f = &t->fields[i];
      if ((f->flags & kTVMFFIFieldFlagBitMaskSEqHashIgnore) != 0) continue;
      if ((f->flags & (kTVMFFIFieldFlagBitMaskSEqHashDefRecursive | kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive)) != 0) {
        rule.defines = true;
      }
      rule.fields.push_back(f);
    }
  }
  rule.ready = true;
  return rule;
}

AtomKeys::Key AtomKeys::KeyOf(const TVMFFIAny& v) {
  int32_t t = v.type_index;
  if (IsTextCell(t) || IsBytesCell(t)) {
    // Texts return before the memo is reached, so they are hashed at every meeting and are not
    // counted by size().
    std::optional<std::string_view> text = ffi_host::StringView(v);
    uint64_t k = KeyMix(IsTextCell(t) ? kTextTag : kBytesTag, TextKey(text ? *text : std::string_view()));
    // Texts are equal by their bytes, whichever cell holds them.
    std::vector<uint64_t> parts{IsTextCell(t) ? kTextPart : kBytesPart};
    AddText(parts, text ? *text : std::string_view());
    return {k, k, false, Identity(std::move(parts))};
  }
  if (t < kTVMFFIStaticObjectBegin) {
    // A scalar that is no integer, bool or data type, such as a float, is keyed by its type index
    // alone; only its identity tells two of them apart.
    uint64_t k = static_cast<uint64_t>(t);
    if (t == kTVMFFIInt || t == kTVMFFIBool) k = KeyMix(k, static_cast<uint64_t>(v.v_int64));
    if (t == kTVMFFIDataType) {
      // The three fields take separate bits: code 2, 32 bits and 1 lane pack to 0x12002.
      k = KeyMix(k, uint64_t{v.v_dtype.code} | (uint64_t{v.v_dtype.bits} << 8) | (uint64_t{v.v_dtype.lanes} << 16));
    }
    // Other values are equal when every byte of the cell is.
    uint64_t words[2];
    static_assert(sizeof(words) == sizeof(TVMFFIAny));
    std::memcpy(words, &v, sizeof(words));
    return {k, k, false, Identity({kScalarPart, words[0], words[1]})};
  }
  if (v.v_obj == nullptr) return {0, 0, false, 0};
  auto known = memo_.find(v.v_obj);
  if (known != memo_.end()) return known->second.key;
  // An object is keyed before it is remembered, and its children enter the memo during the call.
  // For variables and unique instances the memo is needed for more than speed: a second ObjectKey
  // call would draw a new ordinal and identity for the same object.
  Key key = ffi_host::GuardRecursion([&] { return ObjectKey(t, v.v_obj); });
  memo_.emplace(v.v_obj, Entry{Any::FromView(v), key});
  return key;
}

AtomKeys::Key AtomKeys::FieldsKey(const TypeRule& rule, uint64_t seed, TVMFFIObject* obj, bool defines,
                                  int32_t identified_type) {
  Key key{seed, seed, defines, 0};
  std::vector<uint64_t> parts;
  if (identified_type >= 0) parts = {kNodePart, static_cast<uint64_t>(identified_type)};
  // Keying a field may meet a new type, grow rules_ and move this rule. The loop's iterators point
  // into the field list's own buffer, which a move leaves in place; do not read `rule` again once
  // the loop has begun.
  for (const TVMFFIFieldInfo* f : rule.fields) {
    TVMFFIAny out{};
    ffi_host::Check(f->getter(reinterpret_cast<char*>(obj) + f->offset, &out));
    Any value = Any::Adopt(out);
    Key field = KeyOf(value.raw());
    key.exact = KeyMix(key.exact, field.exact);
    key.loose = KeyMix(key.loose, field.loose);
    key.defines = key.defines || field.defines;
    // One part without an identity denies it to the whole node. `parts` starts non-empty when an
    // identity is wanted, so empty means given up, and nothing is added to it again.
    if (field.identity == 0) parts.clear();
    if (!parts.empty()) parts.push_back(field.identity);
  }
  // Done after all fields, as a variable mixed in early may be paired by a definition region found
  // later. Keeping ordinals in the key would part two functions that differ only in which variable
  // objects they bind.
  if (key.defines) key.exact = key.loose;
  if (!parts.empty()) key.identity = Identity(std::move(parts));
  return key;
}

// Collisions here cost only time: the map compares the whole part lists, so different lists never
// share an identity.
size_t AtomKeys::PartsHash::operator()(const std::vector<uint64_t>& parts) const {
  uint64_t h = parts.size();
  for (uint64_t part : parts) h = KeyMix(h, part);
  return static_cast<size_t>(h);
}

uint64_t AtomKeys::Identity(std::vector<uint64_t> parts) {
  // Equal part lists get the number given the first time. The counter is shared with
  // UniqueIdentity and starts at 1, so an interned number never meets a unique one, nor the 0 that
  // means none.
  auto [it, added] = identities_.try_emplace(std::move(parts), next_identity_);
  if (added) ++next_identity_;
  return it->second;
}

AtomKeys::Key AtomKeys::ObjectKey(int32_t type_index, TVMFFIObject* obj) {
  auto seed = static_cast<uint64_t>(type_index);
  switch (type_index) {
    case kTVMFFIArray:
    case kTVMFFIList: {
      Key key{seed, seed, false, 0};
      // The seed keeps an array and a list of the same items apart, and makes the parts of an
      // empty sequence non-empty, so it too gets an identity.
      std::vector<uint64_t> parts{kSequencePart, seed};
      for (int64_t i = 0; i < ffi_host::ArraySize(obj); ++i) {
        Key item = KeyOf(ffi_host::ArrayAt(obj, i));
        key.exact = KeyMix(key.exact, item.exact);
        key.loose = KeyMix(key.loose, item.loose);
        key.defines = key.defines || item.defines;
        if (item.identity == 0) parts.clear();
        if (!parts.empty()) parts.push_back(item.identity);
      }
      if (key.defines) key.exact = key.loose;
      if (!parts.empty()) key.identity = Identity(std::move(parts));
      return key;
    }
    case kTVMFFIMap:
    case kTVMFFIDict: {
      // Entries pair in any order, and a key object may pair with any
      // structurally equal one: only the size counts, and there is no
      // identity.
      uint64_t k = KeyMix(seed, ffi_host::MapItems(obj).size());
      return {k, k, false, 0};
    }
    case kTVMFFIShape: {
      auto* cell = reinterpret_cast<const TVMFFIShapeCell*>(reinterpret_cast<char*>(obj) + sizeof(TVMFFIObject));
      uint64_t k = seed;
      std::vector<uint64_t> parts{kShapePart, seed};
      for (size_t i = 0; i < cell->size; ++i) {
        k = KeyMix(k, static_cast<uint64_t>(cell->data[i]));
        parts.push_back(static_cast<uint64_t>(cell->data[i]));
      }
      return {k, k, false, Identity(std::move(parts))};
    }
    default:
      break;
  }
  const TypeRule& rule = RuleOf(type_index);
  uint64_t type_key = TVMFFIGetTypeInfo(type_index)->type_key_hash;
  // A hook may equate objects whose fields differ, so no field is looked at. Reporting `defines`
  // makes every holder fall back to its loose key as well.
  if (rule.opaque) return {type_key, type_key, true, 0};
  switch (rule.kind) {
    case kTVMFFISEqHashKindFreeVar: {
      // Unpaired, a variable is equal only to itself; in a definition
      // region, to any variable of equal fields.
      Key fields = FieldsKey(rule, type_key, obj, false, -1);
      return {KeyMix(type_key, Ordinal()), fields.loose, false, UniqueIdentity()};
    }
    case kTVMFFISEqHashKindTreeNode:
    case kTVMFFISEqHashKindConstTreeNode: {
      // With a definition region among its own fields the node is given -1 and collects no parts;
      // a region further down is caught by the check that follows.
      Key key = FieldsKey(rule, type_key, obj, rule.defines, rule.defines ? -1 : type_index);
      if (key.defines) key.identity = 0;
      return key;
    }
    case kTVMFFISEqHashKindDAGNode:
      // Paired one to one within a comparison: no identity.
      return FieldsKey(rule, type_key, obj, rule.defines, -1);
    default: {
      // Equal only to itself, wherever it is met.
      uint64_t k = KeyMix(type_key, Ordinal());
      return {k, k, false, UniqueIdentity()};
    }
  }
}

}  // namespace testhost::analyzer
