// The pattern every node kind follows: a payload struct in the host's byte
// layout, a never-null handle, one allocation helper with a per-kind deleter,
// and TVM FFI's conversion traits for every handle.
//
// A payload `XObj` derives from its base kind's payload, declares
// TALVEX_IR_PAYLOAD(X) and its fields in the host's order, and is followed
// by TALVEX_IR_ASSERT_SIZE / TALVEX_IR_ASSERT_FIELD lines for its size and
// every field offset. Reference fields are handles (never null) or
// OptionalRef<H> (null = absent); by-value TVM FFI values are tvm_ffi::String
// and tvm_ffi::Any. The payload's destructor therefore releases exactly what
// the node owns, which is what the deleter runs.
//
// A handle `X` derives from its base kind's handle and declares
// TALVEX_IR_HANDLE(X, Base); conversions from TVM FFI values come with it.
// Its get() and -> give the payload; ObjectRef::get() the raw header.
// Constructors allocate with make_node<X>(fields in payload order).
#ifndef TALVEX_TVM_IR_NODE_H_
#define TALVEX_TVM_IR_NODE_H_

#include <concepts>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ffi/any.h"
#include "ffi/object.h"
#include "tvm/ir/type_index.h"

// Inside a payload struct: its kind, type key, depth (kFinal for kinds tested
// by equality) and type index.
#define TALVEX_IR_PAYLOAD(Name)                                            \
  static constexpr ::tvm::ir::Kind kKind = ::tvm::ir::Kind::Name;          \
  static constexpr std::string_view kTypeKey = ::tvm::ir::kind_key(kKind); \
  static constexpr int kDepth = ::tvm::ir::kind_depth(kKind);              \
  static int32_t type_index() { return ::tvm::ir::type_index(kKind); }

#define TALVEX_IR_ASSERT_SIZE(Obj, size) \
  static_assert(sizeof(Obj) == (size), #Obj " must match the host's object size")

// Payloads derive from their base payload, so they are not standard-layout;
// GCC still lays out single non-virtual inheritance as the host does, which
// these assertions pin down.
#define TALVEX_IR_ASSERT_FIELD(Obj, field, offset)                                  \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
  static_assert(offsetof(Obj, field) == (offset), #Obj "::" #field " must sit at the host's offset"); \
  _Pragma("GCC diagnostic pop")

// Inside a handle class `Name` deriving from `Base`.
#define TALVEX_IR_HANDLE(Name, Base)                                                \
 public:                                                                            \
  using ContainerType = Name##Obj;                                                  \
  using SelfHandle = Name;                                                          \
  /* The caller guarantees a non-null object that passes this kind's test. */       \
  static Name unchecked(::tvm_ffi::ObjectRef ref) noexcept { return Name(std::move(ref)); } \
  const ContainerType* get() const noexcept {                                       \
    return reinterpret_cast<const ContainerType*>(ptr_);                            \
  }                                                                                 \
  const ContainerType* operator->() const noexcept { return get(); }                \
                                                                                    \
 protected:                                                                         \
  explicit Name(::tvm_ffi::ObjectRef ref) noexcept : Base(std::move(ref)) {}        \
                                                                                    \
 public:

// The payload and handle of a root kind of which the library reads no field
// at a fixed offset (a handle only goes back to the host, or its fields are
// read by name through reflection).
#define TALVEX_IR_HEADER_ONLY_KIND(Name)           \
  struct Name##Obj {                               \
    TALVEX_IR_PAYLOAD(Name)                        \
    TVMFFIObject header;                           \
  };                                               \
  class Name : public tvm_ffi::ObjectRef {         \
    TALVEX_IR_HANDLE(Name, tvm_ffi::ObjectRef)     \
  };

namespace tvm::ir {

// A handle class of exactly one node kind (not a typed handle, not a class
// derived from a handle without its own TALVEX_IR_HANDLE).
template <class H>
concept NodeHandle = requires {
  typename H::SelfHandle;
  typename H::ContainerType;
} && std::same_as<typename H::SelfHandle, H>;

// An optional reference field of a payload: 8 bytes, null when absent.
template <class H>
class OptionalRef {
 public:
  OptionalRef() noexcept = default;
  OptionalRef(std::nullopt_t) noexcept {}
  OptionalRef(H value) noexcept : ref_(std::move(value)) {}
  OptionalRef(std::optional<H> value) noexcept {
    if (value) ref_ = std::move(*value);
  }

  bool has_value() const noexcept { return ref_.defined(); }
  explicit operator bool() const noexcept { return ref_.defined(); }
  // The payload, or nullptr when absent.
  const typename H::ContainerType* get() const noexcept {
    return reinterpret_cast<const typename H::ContainerType*>(ref_.get());
  }
  std::optional<H> value() const {
    if (!ref_.defined()) return std::nullopt;
    return H::unchecked(ref_);
  }
  const tvm_ffi::ObjectRef& ref() const noexcept { return ref_; }

 private:
  tvm_ffi::ObjectRef ref_;
};

namespace detail {

void* allocate_node_block(size_t size);
void free_node_block(void* block) noexcept;

// Flag 1 releases the fields (the payload's destructor), flag 2 returns the
// block.
template <class Obj>
void release_node(void* self, int flags) noexcept {
  if (flags & kTVMFFIObjectDeleterFlagBitMaskStrong) static_cast<Obj*>(self)->~Obj();
  if (flags & kTVMFFIObjectDeleterFlagBitMaskWeak) free_node_block(self);
}

// The deleter of every node the library allocates.
template <class Obj>
void delete_node(void* self, int flags) noexcept {
  tvm_ffi::release_object(self, flags, &release_node<Obj>);
}

}  // namespace detail

// Allocates a node of H's kind whose fields after the header are `fields`,
// in payload order (base payload's fields first); the node takes them over.
template <class H, class... Fields>
H make_node(Fields&&... fields) {
  using Obj = typename H::ContainerType;
  // Fields arrive as their payload types, so placing them cannot throw and
  // leak the block.
  static_assert(noexcept(Obj{TVMFFIObject{}, std::forward<Fields>(fields)...}),
                "convert field values to their payload types before make_node");
  int32_t index = Obj::type_index();  // before allocating: a missing key builds nothing
  void* block = detail::allocate_node_block(sizeof(Obj));
  Obj* obj = ::new (block) Obj{TVMFFIObject{}, std::forward<Fields>(fields)...};
  auto* header = reinterpret_cast<TVMFFIObject*>(obj);
  tvm_ffi::init_object_header(header, index, &detail::delete_node<Obj>);
  return H::unchecked(tvm_ffi::ObjectRef::adopt(header));
}

}  // namespace tvm::ir

namespace tvm::ir::detail {

// The copy and cast every IR handle shares; `Traits` gives the test.
template <class H, class Traits>
struct HandleTraitsBase {
  static H copy_from_any_view_after_check(tvm_ffi::AnyView v) noexcept {
    return H::unchecked(tvm_ffi::ObjectRef::borrow(v.object()));
  }
  static std::optional<H> try_cast_from_any_view(tvm_ffi::AnyView v) {
    if (!Traits::check_any_strict(v)) return std::nullopt;
    return copy_from_any_view_after_check(v);
  }
};

}  // namespace tvm::ir::detail

namespace tvm_ffi {

// Node handles: the kind test of their kind; no other value converts.
template <class H>
  requires tvm::ir::NodeHandle<H>
struct TypeTraits<H> : tvm::ir::detail::HandleTraitsBase<H, TypeTraits<H>> {
  static std::string type_str() { return std::string(H::ContainerType::kTypeKey); }
  static bool check_any_strict(AnyView v) { return check_type_index(v.type_index()); }
  // The test depends on the type index alone, so callers may remember it.
  static bool check_type_index(int32_t type_index) {
    return tvm::ir::is_kind(type_index, H::ContainerType::kKind);
  }
};

}  // namespace tvm_ffi

#endif  // TALVEX_TVM_IR_NODE_H_
