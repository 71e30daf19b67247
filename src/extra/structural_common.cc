/*
 * Builds and extends host error objects while a traversal unwinds, and reads reflected fields and
 * type data from the host. Errors are handled as values: adding to one gives back either the same
 * object with a longer backtrace or a new error with the old kind, message and cause, so callers
 * must go on with the returned reference. New errors go through create_error; attach_path grows
 * the failing path and failing_path reads it back, both relying on the innermost object coming
 * first in the list. Where a host call reports failure by its status, the raised error is taken
 * out of the host, to be dropped, returned or rethrown.
 */
#include "extra/structural_common.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/string.h"
#include "tvm/ir/reflection.h"

namespace tvm_ffi::extra {
namespace {

// Borrows the characters: the text must outlive every use of the returned array.
TVMFFIByteArray bytes_of(std::string_view s) noexcept { return {s.data(), s.size()}; }

// A null `data` becomes an empty view whatever `size` says, since a view over a null pointer with
// a length could not be read.
std::string_view view_of(const TVMFFIByteArray& a) noexcept {
  return a.data == nullptr ? std::string_view() : std::string_view(a.data, a.size);
}

// The error's fields lie directly behind the object header, so `error` must be a non-null error
// object. The reference points into that object and is good only while it is held.
const TVMFFIErrorCell& cell_of(const ObjectRef& error) noexcept {
  return *reinterpret_cast<const TVMFFIErrorCell*>(reinterpret_cast<const char*>(error.get()) +
                                                    sizeof(TVMFFIObject));
}

ObjectRef create_error(const TVMFFIByteArray& kind, const TVMFFIByteArray& message,
                       const TVMFFIByteArray& backtrace, TVMFFIObjectHandle cause,
                       TVMFFIObjectHandle extra_context) {
  TVMFFIObjectHandle out = nullptr;
  // A zero status with no object counts as a failure too, so the adopt below never gets null.
  if (TVMFFIErrorCreateWithCauseAndExtraContext(&kind, &message, &backtrace, cause, extra_context,
                                                &out) != 0 ||
      out == nullptr) {
    // The host's own error is moved out and released, so that it does not stay pending behind the
    // RuntimeError thrown here.
    TVMFFIObjectHandle raised = nullptr;
    TVMFFIErrorMoveFromRaised(&raised);
    dec_ref(static_cast<TVMFFIObject*>(raised));
    throw Error("RuntimeError", "Failed to create error object");
  }
  return ObjectRef::adopt(static_cast<TVMFFIObject*>(out));
}

// ---- the failing path of "ffi.VisitErrorContext"; every host fault gives up
// (nullopt) and drops whatever error the host raised.

// Extending a path copies it into a new list and a new error, so an error
// leaving deep IR would cost the square of its depth: a path this long keeps
// its innermost objects and is not extended (the context lines still are).
constexpr int64_t kLongestFailingPath = 256;

// Any exception becomes nullopt: this runs while another error is being reported, and a missing
// helper must not replace that error.
std::optional<Function> global_or_none(std::string_view name) noexcept {
  try {
    return Function::get_global(name);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Any> read_field_by_name(const ObjectRef& obj, std::string_view name) noexcept {
  try {
    return tvm::ir::read_reflected_field(obj, name);
  } catch (...) {
    return std::nullopt;
  }
}

// The objects of an existing path, or nullopt to give up; an empty vector
// with `ends_with_value` set when the path already ends with the value.
std::optional<std::vector<Any>> existing_path(const ObjectRef& context, TVMFFIObject* value,
                                              bool& ends_with_value) {
  // The list is filled from the failure outwards: index 0 is the innermost object and the last
  // entry the outermost one recorded so far.
  std::optional<Any> list = read_field_by_name(context, "reverse_visit_pattern");
  std::optional<Function> list_size = global_or_none("ffi.ListSize");
  if (!list || !list_size) return std::nullopt;
  Any size_value = list_size->call_as(handed_only("ffi.ListSize"), *list);
  if (size_value.type_index() != kTVMFFIInt) return std::nullopt;
  int64_t size = size_value.raw().v_int64;
  // A path of 255 objects can still grow to 256; the next attempt sees 256 and gives up, leaving
  // the error as it is.
  if (size >= kLongestFailingPath) return std::nullopt;
  std::optional<Function> get_item = global_or_none("ffi.ListGetItem");
  if (!get_item) return std::nullopt;
  std::vector<Any> path;
  if (size > 0) {
    // Compared by address, and with the last entry only: recording the same object twice in a row
    // adds nothing, while one that stands earlier in the path is recorded again.
    Any last = get_item->call_as(handed_only("ffi.ListGetItem"), *list, size - 1);
    if (last.is_object() && last.object() == value) {
      ends_with_value = true;
      return path;
    }
    // One place more than the old path, for the object attach_path appends.
    path.reserve(static_cast<size_t>(size) + 1);
    for (int64_t i = 0; i < size; ++i) path.push_back(get_item->call_as(handed_only("ffi.ListGetItem"), *list, i));
  }
  return path;
}

// Makes a new error whose extra context holds the old path plus `value`, or answers nullopt when
// the error should stay as it is. The old context is never changed: its objects are copied into a
// new list, so other holders of the old error see no difference.
std::optional<ObjectRef> attach_path(const ObjectRef& error, AnyView value) {
  if (!value.is_object()) return std::nullopt;
  TVMFFIByteArray key = bytes_of("ffi.VisitErrorContext");
  int32_t context_index = -1;
  if (TVMFFITypeKeyToIndex(&key, &context_index) != 0) {
    TVMFFIObjectHandle raised = nullptr;
    TVMFFIErrorMoveFromRaised(&raised);
    dec_ref(static_cast<TVMFFIObject*>(raised));
    return std::nullopt;
  }
  // The path takes plain objects and types whose outermost ancestor is the root object type; a
  // value whose type information is absent or has another root is not recorded.
  if (value.type_index() != kTVMFFIObject) {
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(value.type_index());
    if (info == nullptr || info->type_depth < 1 || info->type_ancestors == nullptr ||
        info->type_ancestors[0] == nullptr ||
        info->type_ancestors[0]->type_index != kTVMFFIObject) {
      return std::nullopt;
    }
  }
  ObjectRef object = ObjectRef::borrow(value.object());
  const TVMFFIErrorCell& cell = cell_of(error);
  ObjectRef previous = ObjectRef::borrow(static_cast<TVMFFIObject*>(cell.extra_context));
  std::vector<Any> path;
  // An existing path context is replaced, not nested: its objects move into the new path and its
  // own `prev_error_context` is carried over. An extra context of any other type stays whole and
  // becomes the new one's `prev_error_context`.
  if (previous && previous.type_index() == context_index) {
    bool ends_with_value = false;
    std::optional<std::vector<Any>> old_path = existing_path(previous, object.get(), ends_with_value);
    if (!old_path || ends_with_value) return std::nullopt;
    path = std::move(*old_path);
    std::optional<Any> older = read_field_by_name(previous, "prev_error_context");
    if (!older || !(older->is_none() || older->is_object())) return std::nullopt;
    previous = older->is_none() ? ObjectRef() : ObjectRef::borrow(older->object());
  }
  path.emplace_back(std::move(object));
  std::optional<Function> make_list = global_or_none("ffi.List");
  std::optional<Function> make_object = global_or_none("ffi.MakeObjectFromPackedArgs");
  if (!make_list || !make_object) return std::nullopt;
  // Views into `path`, which must not change until the list is made.
  std::vector<AnyView> items(path.begin(), path.end());
  Any list = make_list->call(items, handed_only("ffi.List"));
  // The type index comes first, then field names and values in pairs.
  Any context = make_object->call_as(handed_only("ffi.MakeObjectFromPackedArgs"), int64_t{context_index},
                                     String("reverse_visit_pattern"), list, String("prev_error_context"), previous);
  if (!context.is_object()) return std::nullopt;
  // `cell` still points into the old error, which the caller holds until this returns.
  return create_error(cell.kind, cell.message, cell.backtrace, cell.cause_chain, context.object());
}

}  // namespace

ObjectRef make_error_object(std::string_view kind, std::string_view message) {
  return create_error(bytes_of(kind), bytes_of(message), bytes_of(""), nullptr, nullptr);
}

std::string type_key_of(int32_t type_index) {
  if (std::optional<std::string_view> key = find_type_key(type_index)) return std::string(*key);
  return "<type_index " + std::to_string(type_index) + ">";
}

ObjectRef with_visit_error_context(ObjectRef error, AnyView value) {
  std::optional<ObjectRef> extended;
  try {
    extended = attach_path(error, value);
  } catch (const Error&) {
    // A failed host call gives up; its error is dropped.
  }
  // On nullopt the caller's own reference comes back, so the result is non-null whenever `error`
  // was.
  return extended ? *std::move(extended) : std::move(error);
}

ObjectRef with_structural_error_context(ObjectRef error, std::string_view phase,
                                        std::string_view detail) {
  std::string line = "[native structural ";
  line.append(phase).append("] ").append(detail).append("\n");
  return with_backtrace_line(std::move(error), line);
}

ObjectRef with_backtrace_line(ObjectRef error, std::string_view line) {
  TVMFFIByteArray line_bytes = bytes_of(line);
  const TVMFFIErrorCell& cell = cell_of(error);
  // With a single holder nobody else can see the change, so each enclosing level appends its line
  // without copying the backtrace. A shared error must keep its text for its other holders.
  if (error.use_count() == 1) {
    cell.update_backtrace(error.get(), &line_bytes, kTVMFFIBacktraceUpdateModeAppend);
    return error;
  }
  std::string backtrace(view_of(cell.backtrace));
  backtrace += line;
  return create_error(cell.kind, cell.message, bytes_of(backtrace), cell.cause_chain,
                      cell.extra_context);
}

// An error without a subject comes back with no path entry added here.
ObjectRef error_object_of(const Error& error) {
  ObjectRef object = error.to_object();
  if (!error.subject()) return object;
  return with_visit_error_context(std::move(object), AnyView(error.subject()));
}

// Reads from index 0, where attach_path put the innermost object. A `count` of zero or less gives
// an empty path.
std::vector<Any> failing_path(const ObjectRef& error, int64_t count) {
  std::vector<Any> path;
  try {
    const ObjectRef context = ObjectRef::borrow(static_cast<TVMFFIObject*>(cell_of(error).extra_context));
    TVMFFIByteArray key = bytes_of("ffi.VisitErrorContext");
    int32_t context_index = -1;
    // The order of the tests matters: a null context ends here before its type is asked for, and
    // `context_index` is compared only after a successful lookup.
    if (!context || TVMFFITypeKeyToIndex(&key, &context_index) != 0 ||
        context.type_index() != context_index) {
      TVMFFIObjectHandle raised = nullptr;
      TVMFFIErrorMoveFromRaised(&raised);
      dec_ref(static_cast<TVMFFIObject*>(raised));
      return path;
    }
    std::optional<Any> list = read_field_by_name(context, "reverse_visit_pattern");
    std::optional<Function> list_size = global_or_none("ffi.ListSize");
    std::optional<Function> get_item = global_or_none("ffi.ListGetItem");
    if (!list || !list_size || !get_item) return path;
    Any size = list_size->call_as(handed_only("ffi.ListSize"), *list);
    if (size.type_index() != kTVMFFIInt) return path;
    for (int64_t i = 0; i < std::min(size.raw().v_int64, count); ++i) {
      path.push_back(get_item->call_as(handed_only("ffi.ListGetItem"), *list, i));
    }
  } catch (const Error&) {
    // A failure halfway drops what was read, so callers get the whole requested part or nothing.
    path.clear();
  }
  return path;
}

uint64_t current_thread_identity() noexcept {
  // Starts at 1, so 0 is never handed out first. Relaxed order is enough: the numbers need only
  // differ, and they order no other memory.
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t identity = next.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

int32_t registered_type_index(std::string_view key) {
  TVMFFIByteArray bytes = bytes_of(key);
  int32_t index = -1;
  if (TVMFFITypeKeyToIndex(&bytes, &index) != 0) {
    Error host = Error::from_raised("TVMFFITypeKeyToIndex");
    throw Error("RuntimeError", std::string(key) + " is not registered: " + host.message());
  }
  return index;
}

const TVMFFITypeAttrColumn* TypeAttrColumn::fetch() const noexcept {
  TVMFFIByteArray name = bytes_of(name_);
  const TVMFFITypeAttrColumn* c = TVMFFIGetTypeAttrColumn(&name);
  // Pairs with the acquire load in `column()`, so a thread that sees the pointer also sees what
  // was written before it was stored. Threads that race here each ask the host and store their own
  // answer.
  if (c != nullptr) cached_.store(c, std::memory_order_release);
  return c;
}

std::string_view field_name(const TVMFFIFieldInfo& field) noexcept { return view_of(field.name); }

namespace {

// For a field `body` in the visit phase this reads "native visitor: reflected field `body` has no
// getter".
ObjectRef field_error(TraversalPhase phase, const TVMFFIFieldInfo& field, std::string_view what) {
  std::string m(phase.prefix);
  m.append(": reflected field `").append(field_name(field)).append("` ").append(what);
  return runtime_error(m);
}

}  // namespace

// Checks the record before its getter is run on an address computed from the offset, then leaves
// the reading to read_field_value.
bool read_reflected_field(TVMFFIObject* obj, const TVMFFITypeInfo& info,
                          const TVMFFIFieldInfo& field, TraversalPhase phase, TVMFFIAny& slot,
                          ObjectRef& error) {
  slot = TVMFFIAny{};
  if (field.getter == nullptr) {
    error = field_error(phase, field, "has no getter");
    return false;
  }
  int64_t total_size = info.metadata != nullptr ? info.metadata->total_size : 0;
  int64_t field_size = field.size > 0 ? field.size : 0;
  // With a total size of 40 and a field size of 8, offset 32 passes and 33 fails. Subtracting the
  // field size avoids the overflow that adding it to a huge offset could cause. A total size of 0
  // means unknown, and then only negative offsets are refused.
  if (field.offset < 0 || (total_size > 0 && field.offset > total_size - field_size)) {
    error = field_error(phase, field, "has an invalid offset");
    return false;
  }
  return read_field_value(obj, field, phase, slot, error);
}

bool read_field_value(TVMFFIObject* obj, const TVMFFIFieldInfo& field, TraversalPhase phase,
                      TVMFFIAny& slot, ObjectRef& error) {
  slot = TVMFFIAny{};
  if (field.getter(reinterpret_cast<char*>(obj) + field.offset, &slot) == 0) return true;
  // Moving the value into `partial` releases it on return and leaves `slot` None, so the caller
  // owns nothing after a failure.
  Any partial = Any::adopt(std::exchange(slot, TVMFFIAny{}));  // a failing getter may have written
  TVMFFIObjectHandle raised = nullptr;
  TVMFFIErrorMoveFromRaised(&raised);
  error = raised != nullptr ? ObjectRef::adopt(static_cast<TVMFFIObject*>(raised))
                            : field_error(phase, field, "getter failed without raising an error");
  std::string detail = "field `";
  detail.append(field_name(field)).append("`");
  // Adds a line such as "[native structural map] field `body`" to either kind of error, the
  // getter's own or the one made here.
  error = with_structural_error_context(std::move(error), phase.context, detail);
  return false;
}

}  // namespace tvm_ffi::extra
