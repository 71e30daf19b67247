// Error objects, the per-thread error slot and backtraces.
#include <string>

#include "internal.h"

namespace ffirt {
namespace {

// Builds reference-counted error objects and keeps at most one raised error per thread. An error
// owns its text in strings, while the C cell at offset 24 holds views into them, so the views must
// be refreshed after a change to the text. SetError and the CStr entries create an error, store it
// in the thread's slot, which takes its own reference, and drop theirs. A caller then takes the
// error out with TVMFFIErrorMoveFromRaised, which empties the slot.
struct ErrorHead {
  TVMFFIObject header;
  TVMFFIErrorCell cell;
};
static_assert(offsetof(ErrorHead, cell) == 24);
static_assert(sizeof(ErrorHead) == 96);

struct ErrorObj : ErrorHead {
  std::string kind;
  std::string message;
  std::string backtrace;

  // Must run after each change to the strings: growing one can move its buffer, which would leave
  // the cell pointing at freed memory.
  void Sync() {
    cell.kind = {kind.c_str(), kind.size()};
    cell.message = {message.c_str(), message.size()};
    cell.backtrace = {backtrace.c_str(), backtrace.size()};
  }
  ~ErrorObj() {
    if (cell.cause_chain != nullptr) TVMFFIObjectDecRef(cell.cause_chain);
    if (cell.extra_context != nullptr) TVMFFIObjectDecRef(cell.extra_context);
  }
};

// Reached through the cell's update_backtrace pointer. Modes other than append replace the text:
// "a" updated with "b" becomes "ab" or "b".
void UpdateBacktrace(TVMFFIObjectHandle self, const TVMFFIByteArray* text, int32_t mode) {
  auto* err = static_cast<ErrorObj*>(self);
  std::string_view add(text->data, text->size);
  if (mode == kTVMFFIBacktraceUpdateModeAppend) {
    err->backtrace.append(add);
  } else {
    err->backtrace.assign(add);
  }
  err->Sync();
}

struct ErrorSlot {
  TVMFFIObject* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) TVMFFIObjectDecRef(error);
  }
};
thread_local ErrorSlot t_slot;
thread_local std::string t_backtrace;
thread_local TVMFFIByteArray t_backtrace_view;

}  // namespace

TVMFFIObject* NewError(std::string_view kind, std::string_view message, std::string_view backtrace,
                       TVMFFIObject* cause, TVMFFIObject* extra) {
  auto* err = NewObject<ErrorObj>(kTVMFFIError);
  err->kind.assign(kind);
  err->message.assign(message);
  err->backtrace.assign(backtrace);
  err->cell.update_backtrace = &UpdateBacktrace;
  // The error takes its own references to cause and extra, which ~ErrorObj gives back; the caller
  // keeps its own.
  if (cause != nullptr) TVMFFIObjectIncRef(cause);
  if (extra != nullptr) TVMFFIObjectIncRef(extra);
  err->cell.cause_chain = cause;
  err->cell.extra_context = extra;
  err->Sync();
  return &err->header;
}

void SetError(std::string_view kind, std::string_view message) {
  TVMFFIObject* err = NewError(kind, message, "", nullptr, nullptr);
  TVMFFIErrorSetRaised(err);
  TVMFFIObjectDecRef(err);
}

}  // namespace ffirt

using namespace ffirt;

extern "C" {

void TVMFFIErrorSetRaised(TVMFFIObjectHandle error) {
  // Taking the new reference before dropping the old one matters when the same error is raised
  // again: the slot may hold its last reference.
  if (error != nullptr) TVMFFIObjectIncRef(error);
  TVMFFIObject* old = t_slot.error;
  t_slot.error = static_cast<TVMFFIObject*>(error);
  if (old != nullptr) TVMFFIObjectDecRef(old);
}

void TVMFFIErrorSetRaisedFromCStr(const char* kind, const char* message) {
  const TVMFFIByteArray* bt = TVMFFIBacktrace(nullptr, 0, nullptr, 0);
  TVMFFIObject* err = NewError(kind, message, View(bt), nullptr, nullptr);
  TVMFFIErrorSetRaised(err);
  TVMFFIObjectDecRef(err);
}

void TVMFFIErrorSetRaisedFromCStrParts(const char* kind, const char** message_parts,
                                       int32_t num_parts) {
  std::string message;
  for (int32_t i = 0; i < num_parts; ++i) {
    // Null parts are skipped, so {"a", nullptr, "b"} gives "ab".
    if (message_parts[i] != nullptr) message += message_parts[i];
  }
  TVMFFIErrorSetRaisedFromCStr(kind, message.c_str());
}

void TVMFFIErrorMoveFromRaised(TVMFFIObjectHandle* result) {
  *result = t_slot.error;
  // The slot's reference passes to the caller, so no count changes; with nothing raised the caller
  // gets nullptr.
  t_slot.error = nullptr;
}

int TVMFFIErrorCreate(const TVMFFIByteArray* kind, const TVMFFIByteArray* message,
                      const TVMFFIByteArray* backtrace, TVMFFIObjectHandle* out) {
  return TVMFFIErrorCreateWithCauseAndExtraContext(kind, message, backtrace, nullptr, nullptr, out);
}

int TVMFFIErrorCreateWithCauseAndExtraContext(const TVMFFIByteArray* kind,
                                              const TVMFFIByteArray* message,
                                              const TVMFFIByteArray* backtrace,
                                              TVMFFIObjectHandle cause_chain,
                                              TVMFFIObjectHandle extra_context,
                                              TVMFFIObjectHandle* out) {
  try {
    *out = NewError(View(kind), View(message), View(backtrace),
                    static_cast<TVMFFIObject*>(cause_chain),
                    static_cast<TVMFFIObject*>(extra_context));
    return 0;
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported by the return value alone; the thread's slot is left as it
    // was.
    return -1;
  }
}

// The stand-in has no frame walker: with a location given, the backtrace is
// that one line; otherwise it is empty.
const TVMFFIByteArray* TVMFFIBacktrace(const char* filename, int lineno, const char* func,
                                       int /*cross_ffi_boundary*/) {
  // The buffer is reused, so a returned view is valid until this thread's next call, including the
  // one made by TVMFFIErrorSetRaisedFromCStr.
  t_backtrace.clear();
  if (filename != nullptr && func != nullptr) {
    t_backtrace = std::string("  File \"") + filename + "\", line " + std::to_string(lineno) +
                  ", in " + func + "\n";
  }
  t_backtrace_view = {t_backtrace.c_str(), t_backtrace.size()};
  return &t_backtrace_view;
}

}  // extern "C"
