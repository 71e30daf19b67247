// How many physical slots a layout atom occupies when it is repeated over a
// buffer's whole logical domain: full atoms follow from the atom's span and
// repeat stride, and only a partial last atom is evaluated element by
// element (at most 1,000,000 of them).
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_PHYSICAL_SPAN_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_PHYSICAL_SPAN_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/base/failure.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze {

// The stride between repeated atoms: extent times stride of the outermost
// shard iterator when it is on "m", else 0.
Result<int64_t> tile_repeat_stride(const tvm::analysis::Analyzer& analyzer,
                                   const tvm::vura::TileLayout& tile, std::string_view name);
// Every inner extent positive, every "m" stride and "m" offset static and
// the strides non-negative.
std::optional<Failure> validate_static_tile_mapping(const tvm::analysis::Analyzer& analyzer,
                                                    const tvm::vura::TileLayout& tile,
                                                    std::string_view name);
// One past the last physical "m" slot that the canonical `layout` reaches
// over `count` logical elements; `name` is the buffer's, for messages. The
// elements of a partial atom, evaluated one by one, are spent from `budget`.
Result<int64_t> full_domain_physical_span(const tvm::analysis::Analyzer& analyzer, CallBudget& budget,
                                          const tvm::vura::Layout& layout, int64_t count,
                                          std::string_view name);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_PHYSICAL_SPAN_H_
