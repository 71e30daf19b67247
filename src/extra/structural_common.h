// Pieces shared by the structural visiting and mutation runs: errors and
// their traversal context, thread identities, the objects a run hands the
// host, the thread-local slot of the innermost run, definition-region kinds,
// host type-attribute columns and the reading of reflected fields.
#ifndef TALVEX_EXTRA_STRUCTURAL_COMMON_H_
#define TALVEX_EXTRA_STRUCTURAL_COMMON_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/any.h"
#include "ffi/error.h"
#include "ffi/object.h"
#include "support/stack_guard.h"

namespace tvm_ffi::extra {

// ---------------------------------------------------------------- errors
// A new host error object: `kind`, `message`, an empty backtrace, no cause
// and no extra context. A host that cannot make one is the RuntimeError
// "Failed to create error object".
ObjectRef make_error_object(std::string_view kind, std::string_view message);
inline ObjectRef runtime_error(std::string_view message) {
  return make_error_object("RuntimeError", message);
}

// The type key of an index, or "<type_index N>" when the host has none.
std::string type_key_of(int32_t type_index);

// Records `value` (an object) at the end of the failing path held in the
// error's "ffi.VisitErrorContext" extra context, making a new error when it
// does. Any host fault on the way leaves the error as it came in.
ObjectRef with_visit_error_context(ObjectRef error, AnyView value);

// Appends the line "[native structural PHASE] DETAIL\n" to the error's
// backtrace: in place when the error is held only by `error`, else in a new
// error with the same kind, message, cause and extra context.
ObjectRef with_structural_error_context(ObjectRef error, std::string_view phase,
                                        std::string_view detail);
// The same for any `line` (ending in a newline).
ObjectRef with_backtrace_line(ObjectRef error, std::string_view line);

// The error object of a thrown error, its subject (Error::subject) recorded
// as the innermost object of its failing path.
ObjectRef error_object_of(const Error& error);

// The innermost objects of the failing path that the error's
// "ffi.VisitErrorContext" holds, at most `count`, innermost first; none when
// it holds no such context or the host cannot read it.
std::vector<Any> failing_path(const ObjectRef& error, int64_t count);

// The level of a traversal that visits or maps `value`: `body()` through the
// stack guard. Past the depth limit the level answers the limit's
// RuntimeError as an error value (`Result::error`), so that every enclosing
// level adds its context to it as to any other error. A value that is no
// object has nothing below it: its body runs at once, uncounted.
// `stack` is the calling thread's (support::this_thread_stack).
template <class Result, class Body>
Result guarded_level(support::detail::ThreadStack& stack, AnyView value, Body&& body) {
  if (!value.is_object()) return body();
  try {
    return support::guard_recursion(stack, std::forward<Body>(body));
  } catch (const support::DepthLimitError& e) {
    return Result::error(runtime_error(e.what()));
  }
}
template <class Result, class Body>
Result guarded_level(AnyView value, Body&& body) {
  return guarded_level<Result>(support::this_thread_stack(), value, std::forward<Body>(body));
}

// ---------------------------------------------------------------- runs
// A process-unique identity of the calling thread, never reused (a thread id
// may be recycled by the system once its thread ends).
uint64_t current_thread_identity() noexcept;

// The index of a type the framework's run objects need from the host; a host
// without it is the RuntimeError "KEY is not registered: " + the host's
// error message.
int32_t registered_type_index(std::string_view key);

// Allocation of a run object `Obj` (a header-first struct) whose deleter runs
// its destructor when the last strong reference goes and frees it with the
// last weak one, so a host that kept it holds an inert object.
template <class Obj>
void release_run_object(void* self, int flags) noexcept {
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0) static_cast<Obj*>(self)->~Obj();
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(self);
}
template <class Obj>
void delete_run_object(void* self, int flags) noexcept {
  release_object(self, flags, &release_run_object<Obj>);
}

template <class Obj, class... Args>
ObjectRef allocate_run_object(int32_t type_index, Args&&... args) {
  void* block = std::malloc(sizeof(Obj));
  if (block == nullptr) throw std::bad_alloc();
  Obj* obj = ::new (block) Obj{TVMFFIObject{}, std::forward<Args>(args)...};
  init_object_header(&obj->header, type_index, &delete_run_object<Obj>);
  return ObjectRef::adopt(&obj->header);
}

// Publishes `record` in a thread-local slot for a scope and puts the slot's
// previous value back when the scope ends, however it ends, so runs nest.
template <class Record>
class ScopedActiveRun {
 public:
  ScopedActiveRun(Record*& slot, Record* record) noexcept
      : slot_(slot), previous_(std::exchange(slot, record)) {}
  ScopedActiveRun(const ScopedActiveRun&) = delete;
  ScopedActiveRun& operator=(const ScopedActiveRun&) = delete;
  ~ScopedActiveRun() { slot_ = previous_; }

 private:
  Record*& slot_;
  Record* previous_;
};

// ---------------------------------------------------------------- definition regions
inline constexpr uint32_t kDefRegionNone = 0;
inline constexpr uint32_t kDefRegionRecursive = 1;
inline constexpr uint32_t kDefRegionNonRecursive = 2;
inline constexpr std::string_view kInvalidDefRegionMessage =
    "invalid structural definition-region kind";

inline constexpr bool is_def_region_kind(uint32_t raw) noexcept {
  return raw <= kDefRegionNonRecursive;
}

// The kind of a field's value: 1 holds below 1; otherwise flag 0x1000 gives
// 2, flag 0x10 gives 1, and no flag keeps the holder's kind.
inline constexpr uint32_t child_def_region(uint32_t field_kind, int64_t flags) noexcept {
  if (field_kind == kDefRegionRecursive) return kDefRegionRecursive;
  if ((flags & kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive) != 0) return kDefRegionNonRecursive;
  if ((flags & kTVMFFIFieldFlagBitMaskSEqHashDefRecursive) != 0) return kDefRegionRecursive;
  return field_kind;
}

// Stores a kind into a run object's kind word for a scope and restores the
// earlier one afterwards; a stored 1 is never replaced, nor restored over.
class ScopedDefRegion {
 public:
  ScopedDefRegion(uint32_t& slot, uint32_t kind) noexcept : slot_(slot), saved_(slot) {
    if (saved_ != kDefRegionRecursive) slot_ = kind;
  }
  ScopedDefRegion(const ScopedDefRegion&) = delete;
  ScopedDefRegion& operator=(const ScopedDefRegion&) = delete;
  ~ScopedDefRegion() {
    if (saved_ != kDefRegionRecursive) slot_ = saved_;
  }

 private:
  uint32_t& slot_;
  uint32_t saved_;
};

// ---------------------------------------------------------------- host type attributes
// A host type-attribute column, asked for at first use and kept once the
// host has one; while it has none, every use asks again.
class TypeAttrColumn {
 public:
  explicit constexpr TypeAttrColumn(std::string_view name) noexcept : name_(name) {}
  TypeAttrColumn(const TypeAttrColumn&) = delete;
  TypeAttrColumn& operator=(const TypeAttrColumn&) = delete;

  const TVMFFITypeAttrColumn* column() const noexcept {
    const TVMFFITypeAttrColumn* c = cached_.load(std::memory_order_acquire);
    return c != nullptr ? c : fetch();
  }
  // The entry of `type_index` when the column has one that is not None.
  const TVMFFIAny* entry(int32_t type_index) const noexcept {
    const TVMFFIAny* e = cell(type_index);
    return e == nullptr || e->type_index == kTVMFFINone ? nullptr : e;
  }
  // The column's cell of `type_index`, None included; null outside the column.
  const TVMFFIAny* cell(int32_t type_index) const noexcept {
    const TVMFFITypeAttrColumn* c = column();
    if (c == nullptr || c->data == nullptr) return nullptr;
    int64_t i = int64_t{type_index} - c->begin_index;
    if (i < 0 || i >= c->size) return nullptr;
    return c->data + i;
  }

 private:
  const TVMFFITypeAttrColumn* fetch() const noexcept;

  std::string_view name_;
  mutable std::atomic<const TVMFFITypeAttrColumn*> cached_{nullptr};
};

// ---------------------------------------------------------------- reflected fields
// The levels of a type's reflected fields: its ancestors at depths 1 to
// depth - 1, then the type itself; the root type's level is never read.
class FieldLevels {
 public:
  explicit FieldLevels(const TVMFFITypeInfo& info) noexcept : info_(info) {}
  int32_t size() const noexcept { return info_.type_depth > 1 ? info_.type_depth : 1; }
  // A level may be null (an ancestor the host left out).
  const TVMFFITypeInfo* operator[](int32_t i) const noexcept {
    return i + 1 < size() ? info_.type_ancestors[i + 1] : &info_;
  }

 private:
  const TVMFFITypeInfo& info_;
};

// Calls `fn(field)` for every field record of every level in order until it
// returns false; returns whether it went to the end.
template <class Fn>
bool for_each_field_info(const TVMFFITypeInfo& info, Fn&& fn) {
  FieldLevels levels(info);
  for (int32_t l = 0; l < levels.size(); ++l) {
    const TVMFFITypeInfo* level = levels[l];
    if (level == nullptr || level->fields == nullptr) continue;
    for (int32_t f = 0; f < level->num_fields; ++f) {
      if (!fn(level->fields[f])) return false;
    }
  }
  return true;
}

std::string_view field_name(const TVMFFIFieldInfo& field) noexcept;

// The phase of a traversal: its context-line phase and its message prefix.
struct TraversalPhase {
  std::string_view context;  // "visit" or "map"
  std::string_view prefix;   // "native visitor" or "native structural map"
};
inline constexpr TraversalPhase kVisitPhase{"visit", "native visitor"};
inline constexpr TraversalPhase kMapPhase{"map", "native structural map"};

// Reads the field of `obj` through its getter into `slot` (owned by the
// caller on success, None otherwise). On failure returns false with `error`
// set: the RuntimeError "PREFIX: reflected field `NAME` has no getter" or
// "... has an invalid offset" (an offset that is negative or leaves the
// object the type's metadata sizes), or the getter's error with the field's
// context line (a getter that failed without raising gets the RuntimeError
// "... getter failed without raising an error").
bool read_reflected_field(TVMFFIObject* obj, const TVMFFITypeInfo& info,
                          const TVMFFIFieldInfo& field, TraversalPhase phase, TVMFFIAny& slot,
                          ObjectRef& error);
// The same for a field whose getter and offset are known to be sound.
bool read_field_value(TVMFFIObject* obj, const TVMFFIFieldInfo& field, TraversalPhase phase,
                      TVMFFIAny& slot, ObjectRef& error);

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_STRUCTURAL_COMMON_H_
