// The short text of a node in a kernel's source map: a statement with
// bodies shows only its header (bodies as "..."), a sequence its length,
// anything else its short source text or the host's printed form, cut to
// 1000 characters.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_NODE_TEXT_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_NODE_TEXT_H_

#include <string>

#include "ffi/object.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/base/id_map.h"

namespace frontend::analyze {

// NotCovered "node text falls back to the address printer" when the host
// prints the node only as a type name and an address.
Result<std::string> node_text(const tvm_ffi::ObjectRef& node);

// Whether the text of a node of this type is the host's print of the node
// with all of its subtree: every expression but a function, and every
// statement but a sequence and the statements shown by their header.
bool printed_whole(int32_t type_index);

// The node texts of one export call. The host prints a node with all of
// its subtree, so a text the cut shortened may have cost the whole of a
// large subtree: such texts are kept by node (identity), and a node met
// again, in the same kernel or in another kernel sharing it, is answered
// without a print. A text that is not cut was printed from at most
// 1000 characters and is printed again when asked again. Failures are
// not kept.
class NodeTexts {
 public:
  Result<std::string> text(const tvm_ffi::ObjectRef& node);

 private:
  IdMap<std::string> cut_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_NODE_TEXT_H_
