/*
 * Moves errors between C++ exceptions and the error slot that TVM FFI keeps for each thread. After
 * a failed C call, from_raised empties the slot and from_object copies the texts out of the object
 * found there. In the other direction, raise_current_exception turns the exception in flight into
 * a raised error through set_raised, which gets its object from to_object.
 */
#include "ffi/error.h"

#include <new>

namespace tvm_ffi {
namespace {

// The caller must pass an error object: the cell is read 24 bytes past the object's start, with no
// check of the type.
const TVMFFIErrorCell& cell_of(const TVMFFIObject* obj) {
  return *reinterpret_cast<const TVMFFIErrorCell*>(reinterpret_cast<const char*>(obj) + 24);
}

// Null data gives an empty text, whatever the size says.
std::string text_of(const TVMFFIByteArray& a) {
  return a.data == nullptr ? std::string() : std::string(a.data, a.size);
}

// The result only points into `s`, which must outlive it.
TVMFFIByteArray bytes_of(const std::string& s) { return {s.data(), s.size()}; }

}  // namespace

Error::Error(std::string kind, std::string message, std::string backtrace, ObjectRef cause)
    : kind_(std::move(kind)),
      message_(std::move(message)),
      backtrace_(std::move(backtrace)),
      cause_(std::move(cause)) {}

Error Error::from_object(ObjectRef error_object) {
  const TVMFFIErrorCell& cell = cell_of(error_object.get());
  Error e(text_of(cell.kind), text_of(cell.message), text_of(cell.backtrace),
          ObjectRef::borrow(static_cast<TVMFFIObject*>(cell.cause_chain)));
  // Keeping the object makes to_object return it instead of building a new one.
  e.object_ = std::move(error_object);
  return e;
}

Error Error::from_raised(std::string_view what_failed) {
  TVMFFIObjectHandle raised = nullptr;
  TVMFFIErrorMoveFromRaised(&raised);
  if (raised == nullptr) {
    return Error("RuntimeError", std::string(what_failed) + " failed without raising an error");
  }
  return from_object(ObjectRef::adopt(static_cast<TVMFFIObject*>(raised)));
}

ObjectRef Error::to_object() const {
  if (!object_) {
    TVMFFIByteArray kind = bytes_of(kind_);
    TVMFFIByteArray message = bytes_of(message_);
    TVMFFIByteArray backtrace = bytes_of(backtrace_);
    TVMFFIObjectHandle out = nullptr;
    // A failure here becomes bad_alloc rather than another Error, and set_raised catches it.
    if (TVMFFIErrorCreateWithCauseAndExtraContext(&kind, &message, &backtrace, cause_.get(),
                                                  nullptr, &out) != 0) {
      throw std::bad_alloc();
    }
    object_ = ObjectRef::adopt(static_cast<TVMFFIObject*>(out));
  }
  return object_;
}

void Error::set_raised() const noexcept {
  try {
    TVMFFIErrorSetRaised(to_object().get());
  } catch (...) {
    // The fallback needs no error object, but it carries only kind and message; the backtrace and
    // cause are lost.
    TVMFFIErrorSetRaisedFromCStr(kind_.c_str(), message_.c_str());
  }
}

bool TypeTraits<Error>::check_any_strict(AnyView v) {
  return v.is_object() && is_instance(v.type_index(), kTVMFFIError);
}

Error TypeTraits<Error>::copy_from_any_view_after_check(AnyView v) {
  return Error::from_object(ObjectRef::borrow(v.object()));
}

// Call it only inside a catch block: a bare `throw;` with no exception in flight ends the process.
// Error must be caught before std::exception, its base, or its kind would become "RuntimeError".
int raise_current_exception() noexcept {
  try {
    throw;
  } catch (const Error& e) {
    e.set_raised();
  } catch (const std::exception& e) {
    // Building the Error allocates strings and may throw, so the C-string call stands behind it.
    try {
      Error("RuntimeError", e.what()).set_raised();
    } catch (...) {
      TVMFFIErrorSetRaisedFromCStr("RuntimeError", e.what());
    }
  } catch (...) {
    TVMFFIErrorSetRaisedFromCStr("RuntimeError", "unknown C++ exception");
  }
  return -1;
}

}  // namespace tvm_ffi
