// The loop context in which tensor-memory views are compared when buffers
// are named: two views on one allocation are the same region when one
// provably holds the other's bits for every value of the loops that enclose
// the statement at which the context was built.
#ifndef TALVEX_FRONTEND_EMIT_CORE_TMEM_NAMING_H_
#define TALVEX_FRONTEND_EMIT_CORE_TMEM_NAMING_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "ffi/map.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/analyze/layout/expression_bindings.h"
#include "tvm/ir/var.h"

namespace frontend::emit {

class Emitter;

class TmemNaming {
 public:
  // One enclosing `For`: its variable ranges over [min, min + extent).
  struct Row {
    tvm::ir::PrimVar var;
    tvm::ir::PrimExpr min;
    tvm::ir::PrimExpr extent;
  };
  // The bits of tensor memory a view covers, [low, high), counted in bits
  // from column 0 (one column is 32 bits); `width` = high - low.
  struct BitInterval {
    tvm::ir::PrimExpr low;
    tvm::ir::PrimExpr high;
    int64_t width;
  };

  // The `For` statements on the emitter's stack of enclosing statements,
  // outermost first, with their bounds resolved through the kernel's
  // bindings; the first resolution failure is returned.
  static analyze::Result<TmemNaming> build(const Emitter& e);

  // None for a view without an allocated address or without a first and
  // an end column, or whose end precedes its first column.
  analyze::Result<std::optional<BitInterval>> interval_bits(const analyze::BufferPlan& view) const;
  // Whether the inner view's lanes and bits provably lie inside the outer
  // view's for every value of the rows' variables. A row the analyzer
  // cannot bind makes the answer false; a failed proof query is a Host
  // failure.
  analyze::Result<bool> prove_contains(const analyze::BufferPlan& outer,
                                       const analyze::BufferPlan& inner) const;

  const std::vector<Row>& rows() const noexcept { return rows_; }

 private:
  TmemNaming(std::vector<Row> rows, const analyze::ExpressionBindings& bindings, tvm_ffi::Map substitutions)
      : rows_(std::move(rows)), bindings_(&bindings), substitutions_(std::move(substitutions)) {}

  std::vector<Row> rows_;
  const analyze::ExpressionBindings* bindings_;
  tvm_ffi::Map substitutions_;
};

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_TMEM_NAMING_H_
