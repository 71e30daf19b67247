// Tables of node kinds: the first row whose kind a value is of, tested in
// table order (by equality of type indices for final kinds, by the subtype
// test for kinds with subtypes such as "ir.Var").
#ifndef TALVEX_PASSES_DEFAULTS_KIND_ROWS_H_
#define TALVEX_PASSES_DEFAULTS_KIND_ROWS_H_

#include <cstddef>
#include <cstdint>

#include "ffi/any.h"
#include "tvm/ir/type_index.h"

namespace passes::defaults {

template <class Row, size_t N>
const Row* first_row_of(const Row (&rows)[N], int32_t type_index) {
  for (const Row& row : rows) {
    if (tvm::ir::is_kind(type_index, row.kind)) return &row;
  }
  return nullptr;
}

// The payload of a node whose kind has been tested.
template <class Obj>
const Obj& payload(const tvm_ffi::ObjectRef& node) noexcept {
  return *reinterpret_cast<const Obj*>(node.get());
}
template <class Obj>
const Obj& payload(tvm_ffi::AnyView node) noexcept {
  return *reinterpret_cast<const Obj*>(node.object());
}

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_KIND_ROWS_H_
