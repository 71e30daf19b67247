// The engine variant type of a non-block-scaled tcgen05 MMA (dense, sparse
// or weight-stationary) for one 32-bit instruction descriptor, and the
// finite set of descriptors a call may meet at run time. The variant texts
// keep two placeholders for the issue code: "<artifact-tcgen-descriptor-layout>"
// and "<artifact-tmem-mode>".
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_DENSE_MMA_VARIANTS_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_DENSE_MMA_VARIANTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/analyze/base/failure.h"

namespace frontend::emit::raw_tcgen {

// The placeholders a variant text keeps until the kernel's facts fill them.
inline constexpr std::string_view kTmemModePlaceholder = "<artifact-tmem-mode>";
inline constexpr std::string_view kDescriptorLayoutPlaceholder = "<artifact-tcgen-descriptor-layout>";

// What a call is, besides its descriptor: `op` decides weight-stationary
// ("_ws_") and sparse ("_sp_"); `form` is "ss" or "ts".
struct DenseMmaCall {
  std::string_view op;
  std::string_view kind;  // "kind::i8", "kind::f16", "kind::ti16", "kind::tf32", "kind::f8f6f4"
  std::string_view form;
  int64_t cta_group = 1;
  bool predicated = false;
};

// The exact engine variant for `descriptor`, or why the engine has none.
analyze::Result<std::string> dense_mma_variant(const DenseMmaCall& call, __int128 descriptor);

// (descriptor, variant) pairs in the order the run-time dispatch tries them.
using DenseMmaCandidate = std::pair<__int128, std::string>;
analyze::Result<std::vector<DenseMmaCandidate>> dense_mma_candidate_variants(const DenseMmaCall& call);

// The narrow-float marker of a format code ("E4m3", ...); none without one.
std::optional<std::string_view> dense_narrow_marker(uint8_t code);

// "0x" and at least eight lower-case hex digits.
std::string hex8(__int128 value);

}  // namespace frontend::emit::raw_tcgen

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_DENSE_MMA_VARIANTS_H_
