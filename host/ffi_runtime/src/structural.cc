// Structural equality and hashing: "ffi.StructuralEqual", "ffi.StructuralHash".
//
// Both walk values the same way: POD values and strings by content,
// containers element by element, objects by their structural kind and
// reflected fields (fields flagged SEqHashIgnore left out). Variables (free
// variable kind) are paired on their first meeting inside a definition
// region, or anywhere when free variables are mapped; elsewhere a variable
// is equal only to its partner or, when unpaired, to itself. A recursive
// region extends to the fields of what it defines; a non-recursive one does
// not. DAG nodes are paired one to one. Hashing gives a variable its
// definition ordinal, so equal values hash equal.
//
// Hashes never follow where objects lie in memory, with one exception, so
// that a function hashes the same in every run. An object equal only to
// itself hashes by what it holds: a unique instance by its type key and
// fields (an operator by its name); a variable that a function uses without
// defining it by its type and name. The exception is a variable of a value
// that defines none (an expression hashed alone): it stands for itself, and
// only its address tells it from another variable of the same name and type
// (as after SSA conversion or unrolling); hashing it by name would make a
// pass that looks expressions up by their hash compare each such expression
// with every other one of the same names.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "containers.h"
#include "internal.h"
#include "reflection.h"

namespace ffirt {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;
using ffi_host::ObjPtr;

enum Region : int { kNone = kTVMFFIDefRegionKindNone, kRecursive = kTVMFFIDefRegionKindRecursive,
                    kNonRecursive = kTVMFFIDefRegionKindNonRecursive };

uint64_t Mix(uint64_t key, uint64_t value) {
  return key ^ (value + 0x9e3779b9ULL + (key << 6) + (key >> 2));
}

bool IsStr(int32_t t) { return t == kTVMFFISmallStr || t == kTVMFFIStr; }
bool IsBytes(int32_t t) { return t == kTVMFFISmallBytes || t == kTVMFFIBytes; }

int32_t KindOf(const TVMFFITypeInfo* info) {
  return info->metadata != nullptr ? info->metadata->structural_eq_hash_kind
                                   : kTVMFFISEqHashKindUnsupported;
}

// The region a field's value is in, given the region of its object.
Region FieldRegion(const TVMFFIFieldInfo* f, Region outer) {
  if ((f->flags & kTVMFFIFieldFlagBitMaskSEqHashDefRecursive) != 0) return kRecursive;
  if ((f->flags & kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive) != 0) return kNonRecursive;
  return outer == kRecursive ? kRecursive : kNone;
}

Region RegionArg(const TVMFFIAny& v) {
  int64_t k = Any::FromView(v).as_int();
  if (v.type_index == kTVMFFIBool) return k != 0 ? kRecursive : kNone;
  if (k < kNone || k > kNonRecursive) throw Error("ValueError", "invalid definition region kind");
  return static_cast<Region>(k);
}

std::span<const int64_t> Dims(TVMFFIObject* shape) {
  auto* cell = reinterpret_cast<const TVMFFIShapeCell*>(reinterpret_cast<char*>(shape) + 24);
  return {cell->data, cell->size};
}

// Fields taking part in structural comparison, in walk order, per type,
// kept by type index for the one comparison or hash.
class FieldCache {
 public:
  const std::vector<const TVMFFIFieldInfo*>& Of(const TVMFFITypeInfo* info) { return EntryOf(info).fields; }
  // Whether none of those fields can hold an object.
  bool HoldsNoObjects(const TVMFFITypeInfo* info) { return EntryOf(info).holds_no_objects; }
  // The fields left out.
  const std::vector<const TVMFFIFieldInfo*>& Ignored(const TVMFFITypeInfo* info) { return EntryOf(info).ignored; }
  // Whether some field is a definition region.
  bool Defines(const TVMFFITypeInfo* info) { return EntryOf(info).defines; }

 private:
  struct Entry {
    bool ready = false;
    bool holds_no_objects = true;
    bool defines = false;
    std::vector<const TVMFFIFieldInfo*> fields;
    std::vector<const TVMFFIFieldInfo*> ignored;
  };
  Entry& EntryOf(const TVMFFITypeInfo* info) {
    auto index = static_cast<size_t>(info->type_index);
    if (index >= cache_.size()) cache_.resize(index + 1);
    Entry& entry = cache_[index];
    if (!entry.ready) {
      for (const TVMFFIFieldInfo* f : AllFields(info)) {
        if ((f->flags & kTVMFFIFieldFlagBitMaskSEqHashIgnore) != 0) {
          entry.ignored.push_back(f);
          continue;
        }
        entry.fields.push_back(f);
        if (!IsInlineStaticType(f->field_static_type_index)) entry.holds_no_objects = false;
        if (FieldRegion(f, kNone) != kNone) entry.defines = true;
      }
      entry.ready = true;
    }
    return entry;
  }
  std::vector<Entry> cache_;
};

// A type-attribute column's entries as one comparison or hash meets them:
// each type's entry is looked up once.
class HookCache {
 public:
  explicit HookCache(TypeAttrColumnRef& column) : column_(column) {}
  const TVMFFIAny* Of(int32_t type_index) {
    auto index = static_cast<size_t>(type_index);
    if (index >= hooks_.size()) hooks_.resize(index + 1);
    Entry& entry = hooks_[index];
    if (!entry.known) entry = {true, column_.Get(type_index)};
    return entry.hook;
  }

 private:
  struct Entry {
    bool known = false;
    const TVMFFIAny* hook = nullptr;
  };
  TypeAttrColumnRef& column_;
  std::vector<Entry> hooks_;
};

// Values by object address, in one open-addressing table (a hash meets every
// node of a function once, so a node-based map would allocate per node),
// placed by PageOrderedSpread: the table's speed once it outgrows the caches
// depends on its probes meeting the cache lines in turn.
//
// A large table sits on 2 MB pages where the system has them: it is written
// at every 4 KB page, and the page faults of a fresh table of tens of
// megabytes would cost more than the hash itself. Such a table is a mapping
// of its own, so that the advice never lands on heap memory the allocator
// hands out again for other uses.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    void* block = TakeBlock(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t n) noexcept { DropBlock(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

class AddressMap {
 public:
  const uint64_t* Find(TVMFFIObject* key) const {
    if (used_ == 0) return nullptr;
    for (size_t i = Start(key);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return &slot.value;
      if (slot.key == nullptr) return nullptr;
    }
  }
  void Insert(TVMFFIObject* key, uint64_t value) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    for (size_t i = Start(key);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.key == key) return;
      if (slot.key == nullptr) {
        slot = {key, value};
        ++used_;
        return;
      }
    }
  }

 private:
  struct Slot {
    TVMFFIObject* key = nullptr;
    uint64_t value = 0;
  };
  size_t Start(TVMFFIObject* key) const {
    uint64_t spread = PageOrderedSpread(key);
    // A table smaller than a page's run of slots also mixes in the page, so
    // that objects at one offset of different pages do not share a slot.
    if (slots_.size() <= (size_t{1} << (kSpreadPageShift - kSpreadSlotShift))) spread += spread >> 48;
    return static_cast<size_t>(spread) & (slots_.size() - 1);
  }
  void Grow() {
    std::vector<Slot, LargePageAllocator<Slot>> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.key != nullptr) Insert(slot.key, slot.value);
    }
  }
  std::vector<Slot, LargePageAllocator<Slot>> slots_;
  size_t used_ = 0;
};

Any ObjectAny(TVMFFIObject* obj) { return Any::Object(ObjPtr::Borrow(obj)); }

// ---------------------------------------------------------------- equality
class Equalizer {
 public:
  Equalizer(bool map_free_vars) : map_free_vars_(map_free_vars) {}

  bool Equal(const TVMFFIAny& a, const TVMFFIAny& b, Region region) {
    if (a.type_index != b.type_index) {
      bool text = (IsStr(a.type_index) && IsStr(b.type_index)) ||
                  (IsBytes(a.type_index) && IsBytes(b.type_index));
      return text && AnyEqual(a, b);
    }
    if (a.type_index < kTVMFFIStaticObjectBegin || IsStr(a.type_index) || IsBytes(a.type_index)) {
      return AnyEqual(a, b);
    }
    return ffi_host::GuardRecursion([&] { return ObjectsEqual(a.type_index, a.v_obj, b.v_obj, region); });
  }

 private:
  // Two objects of one type index.
  bool ObjectsEqual(int32_t type_index, TVMFFIObject* x, TVMFFIObject* y, Region region) {
    switch (type_index) {
      case kTVMFFIArray:
      case kTVMFFIList:
        return SeqEqual(Elements(x), Elements(y), region);
      case kTVMFFIMap:
      case kTVMFFIDict:
        return MapEqual(x, y, region);
      case kTVMFFIShape: {
        std::span<const int64_t> dx = Dims(x), dy = Dims(y);
        return std::equal(dx.begin(), dx.end(), dy.begin(), dy.end());
      }
      default:
        return ObjectEqual(x, y, region);
    }
  }

  struct Undo {
    enum Kind : uint8_t { kPair, kMemo } kind;
    TVMFFIObject* lhs;
    TVMFFIObject* rhs;
  };
  struct PairHash {
    size_t operator()(const std::pair<TVMFFIObject*, TVMFFIObject*>& p) const {
      return std::hash<void*>()(p.first) * 31 + std::hash<void*>()(p.second);
    }
  };

  size_t Checkpoint() const { return undo_.size(); }

  void Rollback(size_t mark) {
    while (undo_.size() > mark) {
      Undo u = undo_.back();
      undo_.pop_back();
      if (u.kind == Undo::kPair) {
        partner_.erase(u.lhs);
        reverse_.erase(u.rhs);
      } else {
        memo_.erase({u.lhs, u.rhs});
      }
    }
  }

  void Pair(TVMFFIObject* x, TVMFFIObject* y) {
    partner_[x] = y;
    reverse_[y] = x;
    undo_.push_back({Undo::kPair, x, y});
    ++events_;
  }

  bool SeqEqual(std::span<const TVMFFIAny> xs, std::span<const TVMFFIAny> ys, Region region) {
    if (xs.size() != ys.size()) return false;
    for (size_t i = 0; i < xs.size(); ++i) {
      if (!Equal(xs[i], ys[i], region)) return false;
    }
    return true;
  }

  bool MapEqual(TVMFFIObject* x, TVMFFIObject* y, Region region) {
    if (MapSize(x) != MapSize(y)) return false;
    std::unordered_set<const TVMFFIAny*> matched;  // values of `y` already paired
    for (uint64_t pos = MapFirst(x); pos != kNoPos; pos = MapNext(x, pos)) {
      if (!MatchEntry(*MapEntryAt(x, pos), y, region, &matched)) return false;
    }
    return true;
  }

  bool TryEntry(const KVCell& kv, const TVMFFIAny& key, const TVMFFIAny* value, Region region,
                std::unordered_set<const TVMFFIAny*>* matched) {
    if (matched->count(value) != 0) return false;
    size_t mark = Checkpoint();
    if (Equal(kv.key, key, region) && Equal(kv.value, *value, region)) {
      matched->insert(value);
      return true;
    }
    Rollback(mark);
    return false;
  }

  // Finds the entry of `y` that pairs with `kv`: by lookup of the key (or of
  // a variable's partner) first; an object key may also match any other
  // entry whose key is structurally equal.
  bool MatchEntry(const KVCell& kv, TVMFFIObject* y, Region region,
                  std::unordered_set<const TVMFFIAny*>* matched) {
    TVMFFIAny probe = kv.key;
    bool is_obj = kv.key.type_index >= kTVMFFIStaticObjectBegin;
    if (is_obj) {
      auto it = partner_.find(kv.key.v_obj);
      if (it != partner_.end()) probe.v_obj = it->second;
    }
    if (const TVMFFIAny* value = MapFind(y, probe)) {
      if (TryEntry(kv, probe, value, region, matched)) return true;
    }
    if (!is_obj) return false;
    for (uint64_t pos = MapFirst(y); pos != kNoPos; pos = MapNext(y, pos)) {
      const KVCell* other = MapEntryAt(y, pos);
      if (TryEntry(kv, other->key, &other->value, region, matched)) return true;
    }
    return false;
  }

  bool ObjectEqual(TVMFFIObject* x, TVMFFIObject* y, Region region) {
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(x->type_index);
    switch (KindOf(info)) {
      case kTVMFFISEqHashKindFreeVar:
        return VarEqual(info, x, y, region);
      case kTVMFFISEqHashKindConstTreeNode:
        return x == y || MemoFieldsEqual(info, x, y, region);
      case kTVMFFISEqHashKindTreeNode:
        return MemoFieldsEqual(info, x, y, region);
      case kTVMFFISEqHashKindDAGNode: {
        auto it = partner_.find(x);
        if (it != partner_.end()) return it->second == y;
        if (reverse_.count(y) != 0) return false;
        if (!FieldsEqual(info, x, y, region)) return false;
        Pair(x, y);
        return true;
      }
      default:  // unsupported kinds and unique instances: identity
        return x == y;
    }
  }

  bool VarEqual(const TVMFFITypeInfo* info, TVMFFIObject* x, TVMFFIObject* y, Region region) {
    auto it = partner_.find(x);
    if (it != partner_.end()) return it->second == y;
    if (reverse_.count(y) != 0) return false;
    if (region == kNone && !map_free_vars_) return x == y;
    if (!FieldsEqual(info, x, y, region == kRecursive ? kRecursive : kNone)) return false;
    Pair(x, y);
    return true;
  }

  // A pair found equal without pairing any variable is remembered, so shared
  // sub-graphs are compared once.
  bool MemoFieldsEqual(const TVMFFITypeInfo* info, TVMFFIObject* x, TVMFFIObject* y,
                       Region region) {
    if (memo_.count({x, y}) != 0) return true;
    uint64_t events = events_;
    if (!FieldsEqual(info, x, y, region)) return false;
    if (events == events_) {
      memo_.insert({x, y});
      undo_.push_back({Undo::kMemo, x, y});
    }
    return true;
  }

  bool FieldsEqual(const TVMFFITypeInfo* info, TVMFFIObject* x, TVMFFIObject* y, Region region) {
    static TypeAttrColumnRef equal_column("__s_equal__");
    if (const TVMFFIAny* hook = equal_column.Get(x->type_index)) {
      return HookEqual(hook, x, y);
    }
    for (const TVMFFIFieldInfo* f : fields_.Of(info)) {
      Any fx = GetField(x, f);
      Any fy = GetField(y, f);
      if (!Equal(fx.raw(), fy.raw(), FieldRegion(f, region))) return false;
    }
    return true;
  }

  bool HookEqual(const TVMFFIAny* hook, TVMFFIObject* x, TVMFFIObject* y) {
    ObjPtr callback = ffi_host::MakeFunction([this](Args args) {
      if (args.size() < 3 || args.size() > 4) {
        throw Error("TypeError", "the structural equality callback takes 3 or 4 arguments");
      }
      Any lhs = Any::FromView(args[0]), rhs = Any::FromView(args[1]);
      return Any::Bool(Equal(lhs.raw(), rhs.raw(), RegionArg(args[2])));
    });
    Any result = ffi_host::Call(hook->v_obj, {ObjectAny(x), ObjectAny(y), Any::Object(callback)});
    return result.as_bool();
  }

  bool map_free_vars_;
  std::unordered_map<TVMFFIObject*, TVMFFIObject*> partner_;  // lhs -> rhs
  std::unordered_map<TVMFFIObject*, TVMFFIObject*> reverse_;  // rhs -> lhs
  std::unordered_set<std::pair<TVMFFIObject*, TVMFFIObject*>, PairHash> memo_;
  std::vector<Undo> undo_;
  // Variables paired so far. A comparison that pairs none gives the same
  // answer when repeated, so only such comparisons are remembered; an
  // unpaired variable compared by identity does not count (it cannot be
  // paired differently later in well-formed IR: a use before its definition
  // is unequal to anything but itself).
  uint64_t events_ = 0;
  FieldCache fields_;
};

// ---------------------------------------------------------------- hashing
class Hasher {
 public:
  explicit Hasher(bool map_free_vars) : map_free_vars_(map_free_vars) {}

  // The hash of a whole value: a variable that it uses without defining it
  // hashes by content when the value defines variables itself.
  uint64_t HashValue(const TVMFFIAny& v) {
    undefined_by_content_ = v.type_index >= kTVMFFIStaticObjectBegin && !IsStr(v.type_index) &&
                            !IsBytes(v.type_index) && fields_.Defines(TVMFFIGetTypeInfo(v.type_index));
    return Hash(v, kNone);
  }

  uint64_t Hash(const TVMFFIAny& v, Region region) {
    if (v.type_index < kTVMFFIStaticObjectBegin || IsStr(v.type_index) ||
        IsBytes(v.type_index)) {
      return AnyHash(v);
    }
    return ffi_host::GuardRecursion([&] { return HashObject(v.type_index, v.v_obj, region); });
  }

 private:
  uint64_t HashObject(int32_t type_index, TVMFFIObject* obj, Region region) {
    uint64_t h = static_cast<uint64_t>(type_index);
    switch (type_index) {
      case kTVMFFIArray:
      case kTVMFFIList:
        for (const TVMFFIAny& item : Elements(obj)) h = Mix(h, Hash(item, region));
        return h;
      case kTVMFFIMap:
      case kTVMFFIDict: {
        // Entry order does not matter to equality, so entries are summed,
        // and each entry numbers the variables it defines from the same
        // start (they are its own).
        uint64_t sum = 0;
        for (uint64_t pos = MapFirst(obj); pos != kNoPos; pos = MapNext(obj, pos)) {
          const KVCell* kv = MapEntryAt(obj, pos);
          size_t mark = defined_.size();
          sum += Mix(Hash(kv->key, region), Hash(kv->value, region));
          ForgetDefinitionsAfter(mark);
        }
        return Mix(Mix(h, MapSize(obj)), sum);
      }
      case kTVMFFIShape:
        for (int64_t d : Dims(obj)) h = Mix(h, static_cast<uint64_t>(d));
        return h;
      default:
        return ObjectHash(obj, region);
    }
  }

  uint64_t ObjectHash(TVMFFIObject* obj, Region region) {
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(obj->type_index);
    switch (KindOf(info)) {
      case kTVMFFISEqHashKindFreeVar:
        return VarHash(info, obj, region);
      case kTVMFFISEqHashKindTreeNode:
      case kTVMFFISEqHashKindConstTreeNode:
      case kTVMFFISEqHashKindDAGNode: {
        // A node whose fields hold no objects shares nothing below it: its
        // hash costs less than finding it in the memo, and leaving such
        // nodes out keeps the memo small.
        if (fields_.HoldsNoObjects(info) && hooks_.Of(obj->type_index) == nullptr) {
          return FieldsHash(info, obj, region);
        }
        if (const uint64_t* known = memo_.Find(obj)) return *known;
        uint64_t events = events_;
        uint64_t h = FieldsHash(info, obj, region);
        if (events == events_) memo_.Insert(obj, h);
        return h;
      }
      case kTVMFFISEqHashKindUniqueInstance:
        return ContentHash(info, obj);
      default:  // a type that takes no part: equal only to itself
        return info->type_key_hash;
    }
  }

  // An object equal only to itself (a unique instance, an undefined
  // variable) by what it holds: its fields, and the text of fields left out
  // of comparison (a variable's name). Nothing in them is defined by it, so
  // they are hashed apart from the walk, once per object.
  uint64_t ContentHash(const TVMFFITypeInfo* info, TVMFFIObject* obj) {
    if (const uint64_t* known = memo_.Find(obj)) return *known;
    if (!apart_) {
      apart_ = std::make_unique<Hasher>(false);
      apart_->undefined_by_content_ = undefined_by_content_;
    }
    uint64_t h = apart_->FieldsHash(info, obj, kNone);
    apart_->ForgetDefinitionsAfter(0);
    for (const TVMFFIFieldInfo* f : fields_.Ignored(info)) {
      Any value = GetField(obj, f);
      if (IsStr(value.raw().type_index)) h = Mix(h, AnyHash(value.raw()));
    }
    memo_.Insert(obj, h);
    return h;
  }

  uint64_t VarHash(const TVMFFITypeInfo* info, TVMFFIObject* var, Region region) {
    constexpr uint64_t kBoundTag = 0x5f3759df;
    auto it = ordinal_.find(var);
    if (it != ordinal_.end()) return Mix(kBoundTag, it->second);
    if (region == kNone && !map_free_vars_) {
      if (undefined_by_content_) return ContentHash(info, var);
      return Mix(info->type_key_hash, reinterpret_cast<uintptr_t>(var));
    }
    ++events_;
    uint64_t fields = FieldsHash(info, var, region == kRecursive ? kRecursive : kNone);
    uint64_t ordinal = defined_.size();
    ordinal_.emplace(var, ordinal);
    defined_.push_back(var);
    return Mix(Mix(kBoundTag, ordinal), fields);
  }

  void ForgetDefinitionsAfter(size_t mark) {
    while (defined_.size() > mark) {
      ordinal_.erase(defined_.back());
      defined_.pop_back();
    }
  }

  uint64_t FieldsHash(const TVMFFITypeInfo* info, TVMFFIObject* obj, Region region) {
    uint64_t h = info->type_key_hash;
    if (const TVMFFIAny* hook = hooks_.Of(obj->type_index)) {
      ObjPtr callback = ffi_host::MakeFunction([this](Args args) {
        ffi_host::CheckArgCount(args, 3, "structural hash callback");
        uint64_t init = static_cast<uint64_t>(Any::FromView(args[1]).as_int());
        Any value = Any::FromView(args[0]);
        return Any::Int(static_cast<int64_t>(Mix(init, Hash(value.raw(), RegionArg(args[2])))));
      });
      Any result = ffi_host::Call(
          hook->v_obj, {ObjectAny(obj), Any::Int(static_cast<int64_t>(h)), Any::Object(callback)});
      return static_cast<uint64_t>(result.as_int());
    }
    for (const TVMFFIFieldInfo* f : fields_.Of(info)) {
      Any value = GetField(obj, f);
      h = Mix(h, Hash(value.raw(), FieldRegion(f, region)));
    }
    return h;
  }

  bool map_free_vars_;
  bool undefined_by_content_ = false;
  std::unordered_map<TVMFFIObject*, uint64_t> ordinal_;
  std::vector<TVMFFIObject*> defined_;  // in definition order
  AddressMap memo_;
  uint64_t events_ = 0;
  FieldCache fields_;
  HookCache hooks_{HashColumn()};
  std::unique_ptr<Hasher> apart_;  // for ContentHash, made at its first use

  static TypeAttrColumnRef& HashColumn() {
    static TypeAttrColumnRef column("__s_hash__");
    return column;
  }
};

}  // namespace

void RegisterStructuralGlobals() {
  ffi_host::RegisterGlobal("ffi.StructuralEqual", [](Args args) {
    ffi_host::CheckArgCount(args, 4, "ffi.StructuralEqual");
    bool map_free_vars = Any::FromView(args[2]).as_bool();
    Any::FromView(args[3]).as_bool();  // tensor content is never compared here
    Any lhs = Any::FromView(args[0]), rhs = Any::FromView(args[1]);
    return Any::Bool(Equalizer(map_free_vars).Equal(lhs.raw(), rhs.raw(), kNone));
  });
  ffi_host::RegisterGlobal("ffi.StructuralHash", [](Args args) {
    ffi_host::CheckArgCount(args, 3, "ffi.StructuralHash");
    bool map_free_vars = Any::FromView(args[1]).as_bool();
    Any::FromView(args[2]).as_bool();
    Any value = Any::FromView(args[0]);
    return Any::Int(static_cast<int64_t>(Hasher(map_free_vars).HashValue(value.raw())));
  });
}

}  // namespace ffirt
