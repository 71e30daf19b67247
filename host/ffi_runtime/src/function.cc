// Function objects and the global function registry, with the fault switch
// that makes a named global function fail.
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal.h"

namespace ffirt {
namespace {

// Wraps C callbacks as reference-counted function objects and keeps the process-wide table that
// finds them by name. Registration stores an owned reference in a list that keeps order, with an
// index from name to list position. Lookup asks the fault table first, so a fault hides a
// registered function until it is cleared, and hands out a new reference. The table's mutex guards
// the list, the index and the faults. Calls go through the cell at offset 24, without the table or
// its lock.
struct FunctionObj {
  TVMFFIObject header;
  TVMFFIFunctionCell cell;
  void* self;
  TVMFFISafeCallType user_call;
  void (*user_deleter)(void*);
  ~FunctionObj() {
    if (user_deleter != nullptr) user_deleter(self);
  }
};
static_assert(offsetof(FunctionObj, cell) == 24);

// Swaps the function handle that callers pass for the stored self, which is what the user's
// callback expects.
int CallWithSelf(void* handle, const TVMFFIAny* args, int32_t num_args, TVMFFIAny* result) {
  auto* f = static_cast<FunctionObj*>(handle);
  return f->user_call(f->self, args, num_args, result);
}

struct GlobalEntry {
  std::string name;
  TVMFFIObject* func = nullptr;  // owned; nullptr once removed
  std::string doc;
  std::string metadata;
  int64_t flags = kTVMFFIFieldFlagBitMaskIsStaticMethod;
};

struct FaultEntry {
  std::string kind;
  std::string message;
};

struct GlobalTable {
  std::mutex mu;
  // Entries are never erased from the vector, because index stores positions in it. Registering A,
  // B and then A again leaves [removed, B, A] with A at position 2, and the listing gives B, A.
  std::vector<GlobalEntry> entries;  // insertion order; removed ones have func == nullptr
  TextMap<size_t> index;
  // Owned functions raising each switched-on fault. The registry holds them
  // as it holds a registered function, so a borrowed lookup stays valid.
  TextMap<TVMFFIObject*> faults;
};

GlobalTable& Table() {
  static auto* table = new GlobalTable();  // lives for the process
  return *table;
}

// The self argument is the FaultEntry, because SetGlobalFault passes a non-null self and so the
// call goes through CallWithSelf.
int RaiseFault(void* self, const TVMFFIAny*, int32_t, TVMFFIAny*) {
  auto* fault = static_cast<FaultEntry*>(self);
  SetError(fault->kind, fault->message);
  return -1;
}

void DeleteFault(void* self) { delete static_cast<FaultEntry*>(self); }

int SetGlobal(std::string_view name, TVMFFIObject* f, bool allow_override, std::string_view doc,
              std::string_view metadata, int64_t flags) {
  GlobalTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.index.find(name);
  if (it != t.index.end() && t.entries[it->second].func != nullptr && !allow_override) {
    SetError("RuntimeError", "Global Function `" + std::string(name) + "` is already registered");
    return -1;
  }
  // Comes before the old entry is released, since an override may register the same function again
  // and the table could hold its last reference. The refusal above takes no reference.
  TVMFFIObjectIncRef(f);
  if (it != t.index.end()) {
    // Re-registration moves the name to the end of the listing order.
    GlobalEntry& old = t.entries[it->second];
    if (old.func != nullptr) TVMFFIObjectDecRef(old.func);
    old.func = nullptr;
    t.index.erase(it);
  }
  GlobalEntry e;
  e.name.assign(name);
  e.func = f;
  e.doc.assign(doc);
  e.metadata.assign(metadata);
  e.flags = flags;
  // The position is the size before the push, and e.name must be read before e is moved from.
  t.index[e.name] = t.entries.size();
  t.entries.push_back(std::move(e));
  return 0;
}

}  // namespace

std::vector<std::string> ListGlobalNames() {
  GlobalTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::vector<std::string> names;
  for (const GlobalEntry& e : t.entries) {
    if (e.func != nullptr) names.push_back(e.name);
  }
  return names;
}

// Leaves a fault on the same name in place, so a lookup can still find the raising function after
// the removal.
bool RemoveGlobal(std::string_view name) {
  GlobalTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.index.find(name);
  if (it == t.index.end()) return false;
  GlobalEntry& e = t.entries[it->second];
  bool had = e.func != nullptr;
  if (had) TVMFFIObjectDecRef(e.func);
  e.func = nullptr;
  t.index.erase(it);
  return had;
}

std::optional<std::string> GlobalMetadata(std::string_view name) {
  GlobalTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.index.find(name);
  // nullopt means the name is not registered; a function registered without metadata gives an
  // empty string instead.
  if (it == t.index.end() || t.entries[it->second].func == nullptr) return std::nullopt;
  return t.entries[it->second].metadata;
}

// The name need not be registered: a fault alone makes lookups succeed with a function that fails
// when called. It does not appear in ListGlobalNames.
void SetGlobalFault(std::string_view name, std::string_view kind, std::string_view message) {
  TVMFFIObjectHandle raising = nullptr;
  TVMFFIFunctionCreate(new FaultEntry{std::string(kind), std::string(message)}, &RaiseFault,
                       &DeleteFault, &raising);
  TVMFFIObject* old = nullptr;
  {
    GlobalTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    TVMFFIObject*& slot = t.faults[std::string(name)];
    // The new function's reference moves into the table, and the previous one is released after
    // the lock is gone, so DeleteFault does not run under the mutex.
    old = std::exchange(slot, static_cast<TVMFFIObject*>(raising));
  }
  TVMFFIObjectDecRef(old);
}

bool ClearGlobalFault(std::string_view name) {
  TVMFFIObject* old = nullptr;
  {
    GlobalTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.faults.find(name);
    if (it == t.faults.end()) return false;
    old = it->second;
    t.faults.erase(it);
  }
  TVMFFIObjectDecRef(old);
  return true;
}

}  // namespace ffirt

using namespace ffirt;

extern "C" {

int TVMFFIFunctionCreate(void* self, TVMFFISafeCallType safe_call, void (*deleter)(void* self),
                         TVMFFIObjectHandle* out) {
  auto* f = NewObject<FunctionObj>(kTVMFFIFunction);
  f->self = self;
  f->user_call = safe_call;
  f->user_deleter = deleter;
  f->cell.cpp_call = nullptr;
  // With neither self nor deleter the callback is called directly, and its first argument is then
  // the function handle, not a null self.
  f->cell.safe_call = (self == nullptr && deleter == nullptr) ? safe_call : &CallWithSelf;
  *out = &f->header;
  return 0;
}

int TVMFFIFunctionCall(TVMFFIObjectHandle func, TVMFFIAny* args, int32_t num_args,
                       TVMFFIAny* result) {
  auto* cell = reinterpret_cast<TVMFFIFunctionCell*>(static_cast<char*>(func) + 24);
  return cell->safe_call(func, args, num_args, result);
}

int TVMFFIFunctionGetGlobal(const TVMFFIByteArray* name, TVMFFIObjectHandle* out) {
  std::string_view key(name->data, name->size);
  GlobalTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  TVMFFIObject* f = nullptr;
  // Skips hashing the name when no fault is set, which leaves one search for an ordinary lookup.
  auto fault = t.faults.empty() ? t.faults.end() : t.faults.find(key);
  if (fault != t.faults.end()) {
    f = fault->second;
  } else if (auto it = t.index.find(key); it != t.index.end()) {
    f = t.entries[it->second].func;
  }
  // A missing name is not an error: the result is 0 with a null handle, so callers must check the
  // handle.
  if (f == nullptr) {
    *out = nullptr;
    return 0;
  }
  // Taken while the lock is held, so a removal on another thread cannot free the function between
  // finding it and counting the reference.
  TVMFFIObjectIncRef(f);
  *out = f;
  return 0;
}

int TVMFFIFunctionSetGlobal(const TVMFFIByteArray* name, TVMFFIObjectHandle f,
                            int allow_override) {
  return SetGlobal({name->data, name->size}, static_cast<TVMFFIObject*>(f), allow_override != 0,
                   {}, {}, kTVMFFIFieldFlagBitMaskIsStaticMethod);
}

int TVMFFIFunctionSetGlobalFromMethodInfo(const TVMFFIMethodInfo* info, int allow_override) {
  // Checked first because v_obj is meaningful as a function only under this type index.
  if (info->method.type_index != kTVMFFIFunction) {
    SetError("TypeError", "method info does not hold a function");
    return -1;
  }
  auto view = [](const TVMFFIByteArray& a) {
    return a.data == nullptr ? std::string_view() : std::string_view(a.data, a.size);
  };
  int rc = SetGlobal(view(info->name), info->method.v_obj, allow_override != 0, view(info->doc),
                     view(info->metadata), info->flags);
  if (rc != 0) ReportFatal("duplicate global function registration: " + std::string(view(info->name)));
  return rc;
}

}  // extern "C"
