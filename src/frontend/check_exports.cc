// Exports of the checking library alone (target talvex_frontend_check):
// instruments the tests read, never part of the product.
#include "ffi/export.h"
#include "frontend/analyze/tile_forms/layout_proof_check.h"
#include "frontend/drivers.h"

TALVEX_FFI_EXPORT(talvex_lowering_counts, frontend::lowering_counts)
TALVEX_FFI_EXPORT(talvex_layout_proof_verdict, frontend::analyze::tile_forms::tcgen_layout::layout_proof_verdict)
