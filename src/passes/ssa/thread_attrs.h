// Attribute statements that bind a thread variable to its extent, as the
// simplifying passes read them.
#ifndef TALVEX_PASSES_SSA_THREAD_ATTRS_H_
#define TALVEX_PASSES_SSA_THREAD_ATTRS_H_

#include <string_view>

#include "ffi/any.h"
#include "tvm/ir/typed.h"

namespace passes::ssa {

// "thread_extent" and "virtual_thread": the attribute's node is an iteration
// variable ranging from 0 to the attribute's value.
bool binds_thread_variable(std::string_view attr_key);

// The variable of such an attribute's node: the node must be a
// "vura.IterVar" and its field "var" a primitive variable (the conversion
// TypeErrors to `vura.IterVar`, resp. `TypedExpr<ir.PrimType>`, otherwise).
tvm::ir::PrimVar thread_variable(tvm_ffi::AnyView node);

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_THREAD_ATTRS_H_
