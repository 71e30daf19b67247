// The type registry: keys and indices, ancestors, fields, methods, metadata
// and type-attribute columns.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal.h"

namespace ffirt {

// Hands out a type index for each type key and keeps what is registered about the type under that
// index. TVMFFITypeGetOrAllocIndex creates the entry through NewEntry; the register calls then
// find it by index and add to it, and readers get pointers to the embedded info or to an attribute
// view. Registration and key lookup run under one registry mutex, while FindType reads the index
// table through atomics. A parent must be registered before its child, which copies the parent's
// ancestor list. Entries and columns stay on the heap for the process, so pointers to them keep
// working.
struct TypeEntry {
  TVMFFITypeInfo info{};
  std::string key;
  std::vector<const TVMFFITypeInfo*> ancestors;
  std::vector<TVMFFIFieldInfo> fields;
  std::vector<TVMFFIMethodInfo> methods;
  std::deque<std::string> strings;  // storage of copied names and docs
  TVMFFITypeMetadata metadata{};
  bool has_metadata = false;
  int32_t num_slots = 1;   // own index plus reserved child slots
  int32_t allocated = 1;   // slots handed out so far
  bool can_overflow = false;

  // Copies the bytes into the entry, so the caller's buffer may go away after registration. The
  // deque's elements stay put as it grows; in a vector, a short string's characters could move
  // along with the string object. Null or empty input becomes {nullptr, 0} and stores nothing.
  TVMFFIByteArray Keep(const TVMFFIByteArray& a) {
    if (a.data == nullptr || a.size == 0) return {nullptr, 0};
    strings.emplace_back(a.data, a.size);
    return {strings.back().c_str(), strings.back().size()};
  }
};

namespace {

// The view is what callers receive. It points into values, so it has to be refreshed after values
// may have moved.
struct AttrColumn {
  TVMFFITypeAttrColumn view{nullptr, 0, 0};
  std::vector<TVMFFIAny> values;  // owned
};

// Entries by type index, read without the lock: every entry is published
// once (entries are never removed), in chunks that never move.
class IndexTable {
 public:
  static constexpr int32_t kChunkBits = 10;
  static constexpr int32_t kChunkSize = int32_t{1} << kChunkBits;
  static constexpr int32_t kChunks = int32_t{1} << 14;

  // The high bits choose the chunk and the low ten bits the slot: index 2050 is chunk 2, slot 2.
  // The acquire loads pair with the release stores in Set, so a reader that sees an entry also
  // sees what was written to it before publication. An index that is negative, above 16777215 or
  // in a chunk not yet created gives nullptr.
  TypeEntry* Get(int32_t index) const {
    if (index < 0 || index >= kChunkSize * kChunks) return nullptr;
    const Chunk* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : (*chunk)[index & (kChunkSize - 1)].load(std::memory_order_acquire);
  }

  // Called under the registry's lock.
  void Set(int32_t index, TypeEntry* entry) {
    if (index < 0 || index >= kChunkSize * kChunks) {
      ReportFatal("type index " + std::to_string(index) + " is beyond the registry's range");
      return;
    }
    std::atomic<Chunk*>& slot = chunks_[index >> kChunkBits];
    // A relaxed load is enough here because the lock serialises the writers.
    Chunk* chunk = slot.load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new Chunk();  // lives for the process
      slot.store(chunk, std::memory_order_release);
    }
    (*chunk)[index & (kChunkSize - 1)].store(entry, std::memory_order_release);
  }

 private:
  using Chunk = std::array<std::atomic<TypeEntry*>, kChunkSize>;
  std::array<std::atomic<Chunk*>, kChunks> chunks_{};
};

struct Registry {
  // Recursive, so a thread that already holds it can enter another locking function of the
  // registry.
  std::recursive_mutex mu;
  IndexTable by_index;
  int32_t index_end = kTVMFFIDynObjectBegin;  // one past the largest index handed out
  TextMap<int32_t> by_key;
  std::unordered_set<std::string, TextHash, std::equal_to<>> hidden;  // fault switch: keys that lookups do not find
  int32_t next_dynamic = kTVMFFIDynObjectBegin;
  // Holds pointers, so a column's view keeps its address when the map grows.
  TextMap<AttrColumn*> columns;
};

// Fills in the entry before by_index.Set publishes it, because lock-free readers may pick it up at
// once. The depth comes from the ancestor list, which runs from the root to the direct parent: a
// child of ffi.Object has one ancestor and depth 1. The caller has already checked that the key
// and index are free.
TypeEntry* NewEntry(Registry& r, std::string_view key, int32_t index, int32_t depth,
                    int32_t child_slots, bool can_overflow, TypeEntry* parent) {
  auto* e = new TypeEntry();
  e->key.assign(key);
  e->num_slots = child_slots + 1;
  e->can_overflow = can_overflow;
  if (parent != nullptr) {
    e->ancestors.assign(parent->ancestors.begin(), parent->ancestors.end());
    e->ancestors.push_back(&parent->info);
  }
  (void)depth;
  e->info.type_index = index;
  e->info.type_depth = static_cast<int32_t>(e->ancestors.size());
  // Borrows the entry's own key, which therefore must not change after this point.
  e->info.type_key = {e->key.c_str(), e->key.size()};
  e->info.type_ancestors = e->ancestors.empty() ? nullptr : e->ancestors.data();
  e->info.type_key_hash = std::hash<std::string>()(e->key);
  r.index_end = std::max(r.index_end, index + 1);
  r.by_index.Set(index, e);
  r.by_key[e->key] = index;
  return e;
}

void InitStaticTypes(Registry& r) {
  static const char* const kPod[] = {"None",          "int",          "bool",
                                     "float",         "void*",        "DataType",
                                     "Device",        "DLTensor*",    "const char*",
                                     "TVMFFIByteArray*", "ObjectRValueRef", "ffi.SmallStr",
                                     "ffi.SmallBytes"};
  // The position in the list is the type index, so inserting or reordering names would renumber
  // the types behind them.
  for (int32_t i = 0; i < 13; ++i) NewEntry(r, kPod[i], i, 0, 0, false, nullptr);
  // Comes before the built-in object types because they take it as their parent. It reserves no
  // child slots but may overflow, so its direct children with dynamic indices draw them from
  // next_dynamic.
  TypeEntry* object = NewEntry(r, "ffi.Object", kTVMFFIObject, 0, 0, true, nullptr);
  object->metadata = TVMFFITypeMetadata{{nullptr, 0}, nullptr, 24, kTVMFFISEqHashKindUnsupported};
  object->has_metadata = true;
  object->info.metadata = &object->metadata;
  static const char* const kBuiltin[] = {"ffi.String", "ffi.Bytes", "ffi.Error", "ffi.Function",
                                         "ffi.Shape",  "ffi.Tensor", "ffi.Array", "ffi.Map",
                                         "ffi.Module", "ffi.OpaquePyObject", "ffi.List",
                                         "ffi.Dict",   "ffi.VisitInterrupt"};
  for (int32_t i = 0; i < 13; ++i) {
    NewEntry(r, kBuiltin[i], kTVMFFIStr + i, 1, 0, false, object);
  }
}

// The static local gives one thread-safe set-up on first use, so the built-in types exist before
// any other registration. The registry is not destroyed at exit, which keeps it usable while other
// statics are torn down.
Registry& Ready() {
  static Registry* const reg = [] {
    auto* r = new Registry();  // lives for the process
    InitStaticTypes(*r);
    return r;
  }();
  return *reg;
}

}  // namespace

TypeEntry* FindType(int32_t index) { return Ready().by_index.Get(index); }

namespace {
// The entry of a registered index; otherwise raises and returns nullptr.
TypeEntry* EntryOrError(int32_t type_index) {
  TypeEntry* e = FindType(type_index);
  if (e == nullptr) {
    SetError("RuntimeError", "type index " + std::to_string(type_index) + " is not registered");
  }
  return e;
}
}  // namespace

// Gives -1 for a hidden key just as for an unknown one. Hiding does not touch the entry: FindType
// still resolves its index, and TVMFFITypeGetOrAllocIndex reads by_key directly, so registering a
// hidden key again returns the old index instead of creating a second entry.
int32_t LookupTypeKey(std::string_view key) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  if (!r.hidden.empty() && r.hidden.find(key) != r.hidden.end()) return -1;
  auto it = r.by_key.find(key);
  return it == r.by_key.end() ? -1 : it->second;
}

void SetTypeKeyHidden(std::string_view key, bool hidden) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  if (hidden) {
    r.hidden.insert(std::string(key));
  } else {
    r.hidden.erase(std::string(key));
  }
}

// Goes through the indices in ascending order, skipping hidden keys and the gaps left by reserved
// but unused indices. The keys are copied, so the result stays usable after the lock is released.
std::vector<std::string> RegisteredTypeKeys() {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  std::vector<std::string> keys;
  for (int32_t i = 0; i < r.index_end; ++i) {
    TypeEntry* e = r.by_index.Get(i);
    if (e != nullptr && r.hidden.count(e->key) == 0) keys.push_back(e->key);
  }
  return keys;
}

}  // namespace ffirt

using namespace ffirt;

extern "C" {

int TVMFFITypeKeyToIndex(const TVMFFIByteArray* type_key, int32_t* out_tindex) {
  int32_t index = LookupTypeKey(View(type_key));
  if (index < 0) {
    SetError("InternalError", "Cannot find type `" + std::string(View(type_key)) + "`");
    return -1;
  }
  *out_tindex = index;
  return 0;
}

// Repeatable by key: a known key returns its index and the other arguments are not looked at. The
// lock is held from the lookup to the insertion, so two threads registering the same key get the
// same index.
int32_t TVMFFITypeGetOrAllocIndex(const TVMFFIByteArray* type_key, int32_t static_type_index,
                                  int32_t type_depth, int32_t num_child_slots,
                                  int32_t child_slots_can_overflow, int32_t parent_type_index) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  std::string_view key = View(type_key);
  auto found = r.by_key.find(key);
  if (found != r.by_key.end()) return found->second;
  // A parent of -2 asks for a lookup without allocation, and -2 is also the answer for an unknown
  // key. Other negative values mean that there is no parent.
  if (parent_type_index == -2) return -2;
  TypeEntry* parent = nullptr;
  if (parent_type_index >= 0) {
    parent = r.by_index.Get(parent_type_index);
    if (parent == nullptr) {
      ReportFatal("parent type index " + std::to_string(parent_type_index) +
                  " of type `" + std::string(key) + "` is not registered");
      return -1;
    }
  }
  int32_t index;
  if (static_type_index >= 0) {
    if (static_type_index >= kTVMFFIDynObjectBegin || r.by_index.Get(static_type_index) != nullptr) {
      ReportFatal("static type index " + std::to_string(static_type_index) + " of `" + std::string(key) +
                  "` is out of range or taken");
      return -1;
    }
    index = static_type_index;
  } else {
    if (parent == nullptr) {
      ReportFatal("type `" + std::string(key) + "` needs a parent to get a dynamic index");
      return -1;
    }
    int32_t need = num_child_slots + 1;
    // A child takes its own index plus its reserved slots out of the parent's block. For a parent
    // at index 300 with num_slots 4 and allocated 1, three children without slots get 301, 302 and
    // 303; the fourth fails the test because 4 + 1 > 4.
    if (parent->allocated + need <= parent->num_slots) {
      index = parent->info.type_index + parent->allocated;
      parent->allocated += need;
    } else if (parent->can_overflow) {
      // Reserves a whole new block: with next_dynamic at 400 and three child slots, the type gets
      // 400, its children can use 401 to 403, and the next block starts at 404.
      index = r.next_dynamic;
      r.next_dynamic += need;
    } else {
      ReportFatal("Reach maximum number of sub-classes of `" + parent->key + "`");
      return -1;
    }
  }
  // Overflow is inherited as a limit: under a parent that forbids it, a child may not overflow
  // either, or a dynamically indexed grandchild could land outside the parent's block.
  bool overflow = child_slots_can_overflow != 0 && (parent == nullptr || parent->can_overflow);
  NewEntry(r, key, index, type_depth, num_child_slots, overflow, parent);
  return index;
}

const TVMFFITypeInfo* TVMFFIGetTypeInfo(int32_t type_index) {
  TypeEntry* e = FindType(type_index);
  return e == nullptr ? nullptr : &e->info;
}

// A field name may occur once per type, while reusing an ancestor's name only prints a warning.
// The duplicate check runs before anything is stored, so a rejected field leaves the entry as it
// was.
int TVMFFITypeRegisterField(int32_t type_index, const TVMFFIFieldInfo* info) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  TypeEntry* e = EntryOrError(type_index);
  if (e == nullptr) return -1;
  std::string_view name = View(&info->name);
  for (const TVMFFIFieldInfo& f : e->fields) {
    if (View(&f.name) == name) {
      SetError("InternalError", "Field `" + std::string(name) + "` is already registered in type `" +
                                    e->key + "`");
      return -1;
    }
  }
  for (const TVMFFITypeInfo* anc : e->ancestors) {
    for (int32_t i = 0; i < anc->num_fields; ++i) {
      if (View(&anc->fields[i].name) == name) {
        std::fprintf(stderr, "tvm_ffi: warning: field `%s` of `%s` shadows a field of `%s`\n",
                     std::string(name).c_str(), e->key.c_str(),
                     std::string(View(&anc->type_key)).c_str());
      }
    }
  }
  TVMFFIFieldInfo copy = *info;
  copy.name = e->Keep(info->name);
  copy.doc = e->Keep(info->doc);
  copy.metadata = e->Keep(info->metadata);
  // Clears the default copied bitwise from the caller, so the cell holds a value only if the flag
  // says there is one.
  std::memset(&copy.default_value_or_factory, 0, sizeof(TVMFFIAny));
  if ((info->flags & kTVMFFIFieldFlagBitMaskHasDefault) != 0) {
    TVMFFIAnyViewToOwnedAny(&info->default_value_or_factory, &copy.default_value_or_factory);
  }
  if ((info->flags & kTVMFFIFieldFlagBitSetterIsFunctionObj) != 0 && info->setter != nullptr) {
    // The stored copy keeps a reference of its own, since the caller may drop the setter after
    // this call.
    TVMFFIObjectIncRef(info->setter);
  }
  e->fields.push_back(copy);
  // push_back may have moved the array, so the published pointer is set again along with the
  // count. A fields pointer read earlier may no longer be valid.
  e->info.fields = e->fields.data();
  e->info.num_fields = static_cast<int32_t>(e->fields.size());
  return 0;
}

int TVMFFITypeRegisterMethod(int32_t type_index, const TVMFFIMethodInfo* info) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  TypeEntry* e = EntryOrError(type_index);
  if (e == nullptr) return -1;
  TVMFFIMethodInfo copy = *info;
  copy.name = e->Keep(info->name);
  copy.doc = e->Keep(info->doc);
  copy.metadata = e->Keep(info->metadata);
  // Turns the caller's view into an owned cell, so the method outlives the caller's reference.
  TVMFFIAnyViewToOwnedAny(&info->method, &copy.method);
  e->methods.push_back(copy);
  e->info.methods = e->methods.data();
  e->info.num_methods = static_cast<int32_t>(e->methods.size());
  return 0;
}

// Accepted once per type. ffi.Object already has metadata from set-up, so registering it there
// reports a duplicate.
int TVMFFITypeRegisterMetadata(int32_t type_index, const TVMFFITypeMetadata* metadata) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  TypeEntry* e = EntryOrError(type_index);
  if (e == nullptr) return -1;
  if (e->has_metadata) {
    std::string msg = "metadata of type `" + e->key + "` is already registered";
    ReportFatal(msg);
    SetError("RuntimeError", msg);
    return -1;
  }
  e->metadata = *metadata;
  e->metadata.doc = e->Keep(metadata->doc);
  e->has_metadata = true;
  e->info.metadata = &e->metadata;
  return 0;
}

// Stores one value per type in a column indexed directly by type index. The column is created
// before the index is examined, so type index 0 serves to create an empty column whose pointer can
// be fetched early; its value is not stored.
int TVMFFITypeRegisterAttr(int32_t type_index, const TVMFFIByteArray* attr_name,
                           const TVMFFIAny* attr_value) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  std::string name(View(attr_name));
  AttrColumn*& col = r.columns[name];
  if (col == nullptr) col = new AttrColumn();  // lives for the process
  if (type_index == 0) return 0;
  if (type_index < 0) {
    SetError("RuntimeError", "invalid type index " + std::to_string(type_index));
    return -1;
  }
  // Pads the column with empty cells up to the index: the first value for type 70 makes 71 cells,
  // of which 0 to 69 read as None.
  if (static_cast<size_t>(type_index) >= col->values.size()) {
    col->values.resize(type_index + 1, TVMFFIAny{});
  }
  TVMFFIAny& slot = col->values[type_index];
  // None marks a free slot, so a second value for the same type is refused instead of replacing
  // the first.
  if (slot.type_index != kTVMFFINone) {
    TypeEntry* e = FindType(type_index);
    SetError("RuntimeError", "Attribute `" + name + "` of type `" +
                                 (e != nullptr ? e->key : std::to_string(type_index)) +
                                 "` is already registered");
    return -1;
  }
  if (TVMFFIAnyViewToOwnedAny(attr_value, &slot) != 0) return -1;
  col->view.data = col->values.data();
  col->view.size = static_cast<int32_t>(col->values.size());
  col->view.begin_index = 0;
  return 0;
}

const TVMFFITypeAttrColumn* TVMFFIGetTypeAttrColumn(const TVMFFIByteArray* attr_name) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  auto it = r.columns.find(View(attr_name));
  return it == r.columns.end() ? nullptr : &it->second->view;
}

}  // extern "C"
