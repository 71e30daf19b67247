// The short text of a node in a kernel's source map: a statement with
// bodies shows only its header (bodies as "..."), a sequence its length,
// anything else its short source text or the host's printed form, cut to
// 1000 characters.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_NODE_TEXT_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_NODE_TEXT_H_

#include <string>

#include "ffi/object.h"
#include "frontend/analyze/base/failure.h"

namespace frontend::analyze {

// NotCovered "node text falls back to the address printer" when the host
// prints the node only as a type name and an address.
Result<std::string> node_text(const tvm_ffi::ObjectRef& node);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_NODE_TEXT_H_
