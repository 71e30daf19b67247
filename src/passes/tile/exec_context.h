// The set of threads that execute a statement while the tile-primitive
// dispatch walks a kernel: a product of named thread axes, each an
// arithmetic progression. The dispatch creates the full set at a kernel's
// entry, narrows it under conditions on thread indices, and splits it by a
// tile call's scope into the axes that tell the scope's instances apart and
// the axes that range inside one instance.
//
// A warp has 32 lanes and a warpgroup 4 warps. The axes are "laneid",
// "warpid" and either "cta_id" (one flat CTA index) or one axis per launch
// dimension named by the caller; a split at warpgroup scope factors "warpid"
// into "wid_in_wg" and "wgid".
//
// Every operation is a pure function of its inputs. An absent result means
// the narrowed set cannot be written exactly as such a product (a missing
// axis, a range that is not constant or has the wrong step, an empty set, an
// unknown scope, an intermediate value beyond 64 bits); the caller then keeps
// the wider context.
#ifndef TALVEX_PASSES_TILE_EXEC_CONTEXT_H_
#define TALVEX_PASSES_TILE_EXEC_CONTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvm/ir/typed.h"

namespace passes::tile {

// The values start + k * step for k = 0 .. count - 1.
struct AxisRange {
  tvm::ir::PrimExpr count;
  tvm::ir::PrimExpr start;
  tvm::ir::PrimExpr step;

  struct Integers {
    int64_t start;
    int64_t count;
    int64_t step;
    bool operator==(const Integers&) const = default;
  };

  // Three "int64" literals.
  static AxisRange integer(int64_t count, int64_t start, int64_t step);
  static AxisRange integer(const Integers& values) {
    return integer(values.count, values.start, values.step);
  }
  // The values of a range whose three fields are integer literals.
  std::optional<Integers> integers() const;
};

// Named axes in order; names are distinct.
using ActiveSet = std::vector<std::pair<std::string, AxisRange>>;

struct ExecSplit {
  ActiveSet inter_axes;  // tell the instances of the scope apart
  ActiveSet intra_axes;  // range over the threads of one instance
};

class ExecContext {
 public:
  // "laneid" (lanes), "warpid" (warps), then the extra CTA axes (name,
  // extent) in order, or "cta_id" (ctas) when there are none; each from 0
  // with step 1.
  static ExecContext at_kernel_entry(int64_t lanes, int64_t warps, int64_t ctas,
                                     const std::vector<std::pair<std::string, int64_t>>& extra);

  // The threads whose index of the inner scope of `binding` in its outer
  // scope lies in [lo, hi).
  std::optional<ExecContext> with_filter(int32_t binding, int64_t lo, int64_t hi) const;
  // The values of axis `name` in [lo, hi).
  std::optional<ExecContext> with_axis_filter(std::string_view name, int64_t lo, int64_t hi) const;
  // The values v of axis `name` with v = residue (mod divisor).
  std::optional<ExecContext> with_axis_modulo(std::string_view name, int64_t divisor,
                                              int64_t residue) const;
  // One lane chosen at run time by `selector` (thread-in-warp binding only).
  std::optional<ExecContext> with_selector(int32_t binding, tvm::ir::PrimExpr selector) const;
  // The axes by a scope kind (2 cluster .. 6 thread).
  std::optional<ExecSplit> split(int32_t scope_kind) const;

  const ActiveSet& axes() const noexcept { return axes_; }
  const AxisRange* find(std::string_view name) const;
  // A copy in which the axis `name` holds `range`, at its place; nullopt
  // without that axis.
  std::optional<ExecContext> with(std::string_view name, AxisRange range) const;

 private:
  explicit ExecContext(ActiveSet axes) : axes_(std::move(axes)) {}

  ActiveSet axes_;
};

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_EXEC_CONTEXT_H_
