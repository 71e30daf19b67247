// Writing one validated tcgen05 MMA: inside the call's predicated region,
// every operand becomes an engine register of an exact type, the operand
// tuple is assembled, the variant text is completed (descriptor layout,
// data-path effect, operand collectors, tensor-memory mode) and one
// non-suspending "tcgen05::mma" call is written. A dense call dispatches at
// run time on its instruction descriptor among its candidate variants.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_MMA_ISSUE_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_MMA_ISSUE_H_

#include <cstdint>
#include <string_view>

#include "frontend/decode/ptx.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/tcgen05/raw_tcgen_mma.h"

namespace frontend::emit {

// Writes the MMA of `parts`, decoded from `ptx`, at engine site `site`.
// Failures of the descriptor layout come before any line is written; a
// later failure leaves the lines written so far (the kernel is then
// refused as a whole).
Done emit_ptx_tcgen_mma(Emitter& e, const decode::DecodedPtx& ptx, const raw_tcgen::TcgenMmaParts& parts,
                        uint64_t site);

// Writes one block-scaled MMA: registers for D, A, B, SFA, SFB, the
// instruction descriptor and the accumulate flag (then the sparse and LUT-B
// metadata when present) and one "tcgen05::mma" call whose variant is
// `parts.variant` completed with the kernel's descriptor layout and
// tensor-memory mode and wrapped in the collector masks. `op` names the
// call in register descriptions and messages. Callers outside the MMA
// handler (the reviewed CUDA helper calls) pass their own helper name, no
// predicate and their own site; without a predicate no region lines are
// written.
Done emit_mma_block_scale_operands(Emitter& e, std::string_view op, const raw_tcgen::BlockScaledMmaParts& parts,
                                   uint64_t site);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_MMA_ISSUE_H_
