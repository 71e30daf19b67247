// Node kinds: the names by which analysis and emission tell host node types
// apart ("Add", "For", "BufferStore", ...), the last component of the type
// key of each node type the front end binds.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_NODE_KIND_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_NODE_KIND_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/object.h"
#include "frontend/analyze/base/failure.h"

namespace frontend::analyze {

// The kind of the first row of the node-kind table that `node` matches:
// the exact type, or a subtype for "ir.Var" and "ir.OpaqueExpr".
std::optional<std::string_view> kind(const tvm_ffi::ObjectRef& node);
// The last component of the node's registered type key; NotCovered
// "node runtime type index <i> has no registered type info" without one.
Result<std::string> runtime_kind(const tvm_ffi::ObjectRef& node);
// The same, viewing the host's registered key (which lives as long as the
// process).
Result<std::string_view> runtime_kind_view(const tvm_ffi::ObjectRef& node);
// `kind`, else NotCovered "node kind without a native binding: <runtime kind>".
Result<std::string> kind_or_bail(const tvm_ffi::ObjectRef& node);

// A bitwise node taken apart: its operation name ("bitwise_and",
// "bitwise_or", "bitwise_xor", "shift_left", "shift_right", "bitwise_not")
// and its operands in order.
struct BitwiseExpr {
  std::string_view operation;
  std::vector<tvm_ffi::ObjectRef> operands;
};
std::optional<BitwiseExpr> bitwise_expr(const tvm_ffi::ObjectRef& node);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_NODE_KIND_H_
