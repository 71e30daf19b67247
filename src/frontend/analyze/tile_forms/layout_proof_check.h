// An instrument of the tests, exported by the checking library alone
// (layout_proof_check.cc): one tensor-memory layout proof made over the
// given regions either as analysis makes it (symbolically where that
// decides) or element by element alone, as it was first made, so that the
// tests can compare the two verdicts over many layouts.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_LAYOUT_PROOF_CHECK_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_LAYOUT_PROOF_CHECK_H_

#include "ffi/array.h"
#include "ffi/string.h"

namespace frontend::analyze::tile_forms::tcgen_layout {

// `proof` is "block_scale" (`numbers`: rows, steps, width; the operand is
// named SFA), "ws_batched" (rows, cols; named C) or "tcgen05_ldst" (no
// numbers), over `regions` (one tensor region, or the TMEM and the register
// region); `each_element` makes it element by element alone. Value: the
// verdict as text: "ok" (with the stride and scale-factor ids, or the
// pattern found), or the failure's kind and message. Nothing is spent of a
// budget and nothing is remembered; anything else the arguments hold is
// the raised ValueError "layout proof check: ...".
tvm_ffi::String layout_proof_verdict(tvm_ffi::String proof, tvm_ffi::Array regions, tvm_ffi::Array numbers,
                                     bool each_element);

}  // namespace frontend::analyze::tile_forms::tcgen_layout

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_LAYOUT_PROOF_CHECK_H_
