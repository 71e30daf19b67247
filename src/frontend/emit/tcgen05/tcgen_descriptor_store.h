// The descriptor-building statements of a kernel: a 32-bit tcgen05
// instruction descriptor, encoded at compile time, or a 64-bit shared-memory
// matrix descriptor, computed lane by lane at run time from the lane's shared
// address and its offset and swizzle operands, stored through the call's
// destination pointer with the engine's generic store.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_STORE_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_STORE_H_

#include <cstdint>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/tcgen05/tcgen_descriptor_call.h"
#include "frontend/handlers.h"

namespace frontend::emit::raw_tcgen {

// The registry handler of the three descriptor-building operations.
schema::HandlerResult emit_descriptor(Emitter& e, const decode::Decoded& call);

Done emit_instruction_descriptor(Emitter& e, const tcgen_descriptor::InstrDescriptorCall& call, uint64_t site);
// Lanes outside the active mask store the descriptor 0.
Done emit_matrix_descriptor(Emitter& e, const tcgen_descriptor::MatrixDescriptorCall& call, uint64_t site);

}  // namespace frontend::emit::raw_tcgen

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_STORE_H_
