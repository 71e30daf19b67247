// The expression-count query (`__tvm_ffi_expr_complexity`): one structural
// walk of a function that counts the occurrences of expression nodes and
// walks through everything else (statements, types, arrays, maps). A plain
// value is entered only when the host registered a visit hook for its kind.
//
// The count is by occurrence, so a graph that shares subexpressions counts
// a shared object once per path; the count of a shared object is taken once
// and added at every further path, so such a graph costs one visit per
// object, not one per path.
#include "passes/ssa/expr_complexity.h"

#include "extra/occurrences.h"
#include "tvm/ir/node.h"

namespace passes::ssa {
namespace {

bool is_expr(int32_t index) { return tvm::ir::is_kind(index, tvm::ir::Kind::Expr); }

}  // namespace

int64_t expr_complexity(tvm::vura::stmt::PrimFunc func) {
  tvm_ffi::extra::OccurrenceCount count(&is_expr);
  tvm_ffi::extra::count_occurrences(count, tvm_ffi::AnyView(func));
  return static_cast<int64_t>(count.occurrences);
}

}  // namespace passes::ssa
