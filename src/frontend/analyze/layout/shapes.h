// Shape resolution: buffer shapes, byte ends and tensor-memory intervals are
// expressions over variables that `Bind` statements define and over
// one-element register buffers that the kernel writes once. Resolving one
// replaces both by what they stand for, repeatedly until nothing changes,
// and simplifies the result.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_SHAPES_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_SHAPES_H_

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "ffi/array.h"
#include "ffi/map.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/layout/buffers.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/typed.h"
#include "tvm/ir/var.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::analyze {

// A static integer, or an expression still to resolve.
using Scalar = std::variant<int64_t, tvm::ir::PrimExpr>;

// The host's "ffi.StructuralEqual" of a and b (free variables not mapped,
// tensor content compared); a result that is neither integer nor boolean
// is the conversion TypeError to "bool".
Result<bool> structural_equal(const tvm_ffi::ObjectRef& a, const tvm_ffi::ObjectRef& b);

// The Bind statements among `statements` as a map from variable to value; a
// variable bound again takes its later value.
Result<tvm_ffi::Map> map_from_pairs(const tvm_ffi::Array& statements);

class ShapeExpressionContext {
 public:
  // The scalar bindings (every Bind, in order) and the buffer bindings: the
  // value of each store that is a register buffer's only write, of its
  // single element, outside every loop and conditional.
  static Result<ShapeExpressionContext> build(const tvm::analysis::Analyzer& analyzer,
                                              const tvm_ffi::Array& statements,
                                              const BufferBindings& bindings);

  Result<tvm_ffi::Map> substitutions() const;
  // A static value unchanged; an expression substituted and its loads
  // resolved until it stops changing, then simplified. Unsupported "runtime
  // shape expression contains cyclic scalar definitions" after more
  // changing passes than there are bindings.
  Result<Scalar> resolve(const tvm::analysis::Analyzer& analyzer, const Scalar& value,
                         const BufferBindings& bindings) const;
  // The value stored into the load's one-element buffer, or the load itself
  // when it reads anything else.
  Result<tvm::ir::Expr> resolve_load(const tvm::analysis::Analyzer& analyzer,
                                     const tvm::ir::TensorLoad& load,
                                     const BufferBindings& bindings) const;

  const std::vector<std::pair<tvm::ir::Var, tvm::ir::Expr>>& scalar_bindings() const noexcept {
    return scalars_;
  }
  const std::vector<std::pair<tvm::vura::BufferVar, tvm::ir::PrimExpr>>& buffer_bindings()
      const noexcept {
    return buffers_;
  }

 private:
  std::vector<std::pair<tvm::ir::Var, tvm::ir::Expr>> scalars_;
  std::vector<std::pair<tvm::vura::BufferVar, tvm::ir::PrimExpr>> buffers_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_SHAPES_H_
