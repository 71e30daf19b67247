// A borrowed view of one value that tells whether it is exactly a node of a
// given kind, for hand-written node walks: no reference is taken, nothing is
// allocated, and after a kind's first use the test is one comparison.
#ifndef TALVEX_EXTRA_STRUCTURAL_VIEW_H_
#define TALVEX_EXTRA_STRUCTURAL_VIEW_H_

#include <cstdint>

#include "ffi/any.h"
#include "tvm/ir/kind_table.h"
#include "tvm/ir/type_index.h"

namespace tvm_ffi::extra {

namespace detail {
// The node kind of each payload type; payloads need not be complete here.
template <class T>
struct PayloadKind;
#define TALVEX_EXTRA_PAYLOAD_KIND(name, ns, key, depth)                     \
  template <>                                                               \
  struct PayloadKind<::tvm::ns::name##Obj> {                                \
    static constexpr ::tvm::ir::Kind kKind = ::tvm::ir::Kind::name;         \
  };
TALVEX_IR_KIND_TABLE(TALVEX_EXTRA_PAYLOAD_KIND)
#undef TALVEX_EXTRA_PAYLOAD_KIND
}  // namespace detail

class StructuralView {
 public:
  explicit StructuralView(AnyView value) noexcept
      : type_index_(value.type_index()), object_(value.object()) {}
  StructuralView(int32_t type_index, TVMFFIObject* object) noexcept
      : type_index_(type_index), object_(object) {}

  // The node's payload when the value is exactly of T's kind (a kind derived
  // from it is not), else null. Valid while the value lives.
  template <class T>
  const T* as_node() const {
    if (type_index_ < kTVMFFIStaticObjectBegin) return nullptr;
    if (type_index_ != ::tvm::ir::type_index(detail::PayloadKind<T>::kKind)) return nullptr;
    return reinterpret_cast<const T*>(object_);
  }

 private:
  int32_t type_index_;
  TVMFFIObject* object_;
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_STRUCTURAL_VIEW_H_
