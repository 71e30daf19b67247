// Exports of the checking library alone (target talvex_frontend_check):
// instruments the tests read, never part of the product.
#include "ffi/export.h"
#include "frontend/drivers.h"

TALVEX_FFI_EXPORT(talvex_lowering_counts, frontend::lowering_counts)
