// Host-side C++ view of TVM FFI values, written over the C ABI only.
//
// Used by the stand-in runtime's own global functions, by the test host and
// by host-side tools and tests. The front-end library has its own view.
#ifndef TVM_FFI_RT_HOST_H_
#define TVM_FFI_RT_HOST_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvm_ffi_rt/c_api.h"

namespace ffi_host {

// A TVM FFI error carried as a C++ exception on the host side. When it came
// from the error slot, `object` keeps the original error object (owned).
class Error : public std::exception {
 public:
  Error(std::string kind, std::string message);
  // Adopts an owned error object.
  explicit Error(TVMFFIObject* error_object);
  Error(const Error& other);
  Error& operator=(const Error& other) = delete;
  ~Error() override;

  const std::string& kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The error object, created on demand (borrowed; lives as long as this).
  TVMFFIObject* object() const;
  // "Kind: message".
  std::string text() const { return kind_ + ": " + message_; }

 private:
  std::string kind_;
  std::string message_;
  mutable TVMFFIObject* object_ = nullptr;
};

// Fetches the error the last failing call left in this thread's slot and
// throws it. A failing call that left no error still throws a RuntimeError.
[[noreturn]] void ThrowRaised();
inline void Check(int rc) {
  if (rc != 0) ThrowRaised();
}

// Stores `e` in the thread's error slot.
void SetRaised(const Error& e);
// Raises the exception being handled as the thread's error; returns -1.
// Called only from a catch block.
int RaiseCurrentException() noexcept;
// Runs `body`, turning any exception into a raised error; returns 0 or -1.
template <typename Body>
int Guard(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    return RaiseCurrentException();
  }
}

// Owned reference to an object.
class ObjPtr {
 public:
  ObjPtr() = default;
  static ObjPtr Adopt(TVMFFIObject* p) { return ObjPtr(p); }
  static ObjPtr Borrow(TVMFFIObject* p);
  ObjPtr(const ObjPtr& o);
  ObjPtr(ObjPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ObjPtr& operator=(ObjPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ObjPtr();
  TVMFFIObject* get() const { return p_; }
  TVMFFIObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  int32_t type_index() const { return p_->type_index; }
  uint32_t use_count() const;

 private:
  explicit ObjPtr(TVMFFIObject* p) : p_(p) {}
  TVMFFIObject* p_ = nullptr;
};

// Owned value cell.
class Any {
 public:
  Any() { Clear(); }
  Any(const Any& o);
  Any(Any&& o) noexcept;
  Any& operator=(const Any& o);
  Any& operator=(Any&& o) noexcept;
  ~Any();

  static Any Int(int64_t v);
  static Any Bool(bool v);
  static Any Float(double v);
  static Any Str(std::string_view s);
  static Any Bytes(std::string_view s);
  static Any DType(DLDataType t);
  static Any DType(std::string_view text);
  static Any Device(int32_t type, int32_t id);
  static Any OpaquePtr(void* p);
  static Any Object(ObjPtr p);
  // Owned value of a borrowed cell (view -> owned conversion of the runtime).
  static Any FromView(const TVMFFIAny& view);
  // Takes over an owned cell.
  static Any Adopt(const TVMFFIAny& owned);

  int32_t type_index() const { return cell_.type_index; }
  bool is_none() const { return cell_.type_index == kTVMFFINone; }
  bool is_object() const { return cell_.type_index >= kTVMFFIStaticObjectBegin; }
  bool is_int() const { return cell_.type_index == kTVMFFIInt; }
  bool is_bool() const { return cell_.type_index == kTVMFFIBool; }
  bool is_float() const { return cell_.type_index == kTVMFFIFloat; }
  bool is_string() const;
  bool is_bytes() const;
  // True when the value is an object of `type_index` or of a type derived from it.
  bool is_instance(int32_t type_index) const;

  int64_t as_int() const;      // int or bool, else TypeError
  bool as_bool() const;        // bool or int, else TypeError
  double as_float() const;     // float, int or bool, else TypeError
  std::string_view as_str() const;  // small or heap string (or bytes), else TypeError
  DLDataType as_dtype() const;
  TVMFFIObject* as_obj() const;  // object or nullptr for None, else TypeError
  ObjPtr as_objptr() const;

  const TVMFFIAny& raw() const { return cell_; }
  TVMFFIAny* raw_mut() { return &cell_; }
  // Gives up ownership of the cell.
  TVMFFIAny Release();

 private:
  void Clear();
  TVMFFIAny cell_;
};

// TVM FFI's name of a value's kind: "None", "int", ... or the type key.
std::string TypeName(int32_t type_index);
std::string TypeName(const TVMFFIAny& v);
// Type index of a key; throws when the runtime does not know it.
int32_t TypeIndexOf(std::string_view key);
// Subtype test by the ancestor list.
bool IsInstance(int32_t candidate, int32_t target);
// The reflected field `name` of an object, found among its type's fields
// and its ancestors'; an AttributeError names a field the type lacks.
const TVMFFIFieldInfo& RequireField(const Any& object, std::string_view name);
// The value of that field.
Any GetField(const Any& object, std::string_view name);
// View of a string or bytes cell (small or heap); nullopt for other kinds.
std::optional<std::string_view> StringView(const TVMFFIAny& v);

// ---- functions
using Args = std::span<const TVMFFIAny>;
using Body = std::function<Any(Args)>;

// A function object whose body is a C++ callable; exceptions become raised
// errors (Error keeps its kind, anything else is "InternalError").
ObjPtr MakeFunction(Body body);
Any Call(TVMFFIObject* func, std::span<const Any> args);
Any Call(TVMFFIObject* func, std::initializer_list<Any> args);
// Looks a global function up; an empty pointer when it is not registered.
ObjPtr GetGlobal(std::string_view name);
// Calls a global function; a missing one throws "Function <name> not found".
Any CallGlobal(std::string_view name, std::initializer_list<Any> args);
Any CallGlobal(std::string_view name, std::span<const Any> args);
void RegisterGlobal(std::string_view name, Body body, bool allow_override = false);

// Argument helpers for function bodies: count and conversion checks with the
// messages of typed functions.
void CheckArgCount(Args args, size_t expected, std::string_view fn_name);

// ---- containers
ObjPtr MakeArray(std::span<const Any> items);
ObjPtr MakeArray(std::initializer_list<Any> items);
int64_t ArraySize(TVMFFIObject* array);       // Array or List
const TVMFFIAny& ArrayAt(TVMFFIObject* array, int64_t i);  // borrowed
ObjPtr MakeMap(std::span<const std::pair<Any, Any>> entries);
// Readers of a Map or a Dict.
int64_t MapSize(TVMFFIObject* map);
std::optional<Any> MapGet(TVMFFIObject* map, const Any& key);
std::vector<std::pair<Any, Any>> MapItems(TVMFFIObject* map);
// Calls `visit(key, value)` (borrowed cells) for each entry of a Map or Dict
// in its iteration order, read in place from the shared layout with no call
// into the runtime; stops at the first entry for which `visit` returns false
// and then returns false.
bool ForEachMapEntry(TVMFFIObject* map,
                     const std::function<bool(const TVMFFIAny& key, const TVMFFIAny& value)>& visit);

// String object view (small or heap), for reading reflected String fields.
std::string_view CellString(const TVMFFIAny& v);

}  // namespace ffi_host

#endif  // TVM_FFI_RT_HOST_H_
