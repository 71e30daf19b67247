// Queries over host IR shared by the exports, kernel analysis and the
// emitters. `post_order_nodes` is the front end's node numbering: node n of
// a kernel is element n of the list of its body, and "op#" + n names it.
#ifndef TALVEX_FRONTEND_IR_QUERIES_H_
#define TALVEX_FRONTEND_IR_QUERIES_H_

#include <cstdint>

#include "ffi/array.h"
#include "ffi/map.h"
#include "ffi/object.h"
#include "tvm/vura/layout.h"

namespace frontend {

// Every expression and statement node reachable from `root`, each once (by
// identity) where its first visit completed: children before parents.
tvm_ffi::Array post_order_nodes(const tvm_ffi::ObjectRef& root);
// The statements of a body, parents before children; of an attribute
// statement only its body is entered, and nothing is looked for inside
// expressions or objects that are neither statements nor arrays.
tvm_ffi::Array walk_statements(const tvm_ffi::ObjectRef& root);
// Whether some expression or statement node reachable from `root` answers
// `wanted`: the nodes of `post_order_nodes`, met parents first, each once,
// and the walk ends at the first that answers.
bool any_node(const tvm_ffi::ObjectRef& root, bool (*wanted)(void* context, const tvm_ffi::ObjectRef& node),
              void* context);
// `object` with every variable that `replacements` maps (by identity)
// replaced by its value, rebuilt copy-on-write: the same object when
// nothing was replaced. A result that is no object is a conversion error.
tvm_ffi::ObjectRef substitute(const tvm_ffi::ObjectRef& object, const tvm_ffi::Map& replacements);
// The layout's "m" offsets of the linear indices 0 .. count - 1, simplified
// (the literal 0 where the layout gives no "m"); empty below 1.
tvm_ffi::Array layout_linear_offsets(const tvm::vura::Layout& layout, int64_t count);

}  // namespace frontend

#endif  // TALVEX_FRONTEND_IR_QUERIES_H_
