// The "vura.LowerVURa" pipeline: tile-primitive dispatch, then the layout
// clean-up, with the host's IR printer between them on request. It exists
// only as a pass object.
#include "passes/tile/lower_vura.h"

#include <cstdlib>
#include <vector>

#include "ffi/function.h"
#include "ffi/string.h"
#include "passes/tile/lower_vura_cleanup.h"
#include "passes/tile/tile_primitive_dispatch.h"
#include "tvm/ir/host_call.h"

namespace passes::tile {

tvm::transform::Pass lower_vura_pass() {
  std::vector<tvm::transform::Pass> passes{tile_primitive_dispatch_pass()};
  if (std::getenv("TVM_PRINT_AFTER_VURA_DISPATCH_OPS") != nullptr) {
    static tvm_ffi::GlobalFunction print_ir("transform.PrintIR");
    passes.push_back(tvm::ir::call_host<tvm::transform::Pass>(print_ir, tvm_ffi::String("")));
  }
  passes.push_back(lower_vura_cleanup_pass());
  return tvm::transform::sequential(passes, "vura.LowerVURa");
}

}  // namespace passes::tile
