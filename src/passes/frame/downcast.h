// The typed test-and-convert of the pass library: whether a node is of one
// kind and, if so, a handle of that kind to the same object.
#ifndef TALVEX_PASSES_FRAME_DOWNCAST_H_
#define TALVEX_PASSES_FRAME_DOWNCAST_H_

#include <optional>

#include "ffi/any.h"
#include "tvm/ir/node.h"
#include "tvm/ir/var.h"

namespace passes::frame {

// A new reference to `node` as a T when it is one, else nullopt (no
// reference taken). Kinds are told by exact type index, except "ir.Var",
// which accepts the host's kinds derived from it. The conversion checks the
// kind once more; its TypeError cannot follow a passed test, and callers
// let it through should it occur.
template <tvm::ir::NodeHandle T>
  requires(T::ContainerType::kDepth == tvm::ir::kFinal ||
           T::ContainerType::kKind == tvm::ir::Kind::Var)
std::optional<T> clone_downcast(const tvm_ffi::ObjectRef& node) {
  if (!tvm::ir::is_kind(node.type_index(), T::ContainerType::kKind)) return std::nullopt;
  return tvm_ffi::convert<T>(tvm_ffi::AnyView(node));
}

}  // namespace passes::frame

#endif  // TALVEX_PASSES_FRAME_DOWNCAST_H_
