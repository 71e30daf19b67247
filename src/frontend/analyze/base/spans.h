// Source spans of nodes and their JSON form:
// {"column", "end_column", "end_line", "kind": "span", "line", "source_name"}
// or {"kind": "sequential", "spans": [...]}.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_SPANS_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_SPANS_H_

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ffi/object.h"
#include "tvm/ir/span.h"

namespace frontend::analyze {

// None for no span, a span without a source name or with a non-positive or
// reversed position, or a sequence none of whose members renders.
std::optional<nlohmann::json> span_json(const tvm_ffi::ObjectRef& span);
// The same JSON value appended to `out` as compact text (keys in order);
// false, with nothing appended, where `span_json` gives none.
bool append_span_json(std::string& out, const tvm_ffi::ObjectRef& span);
// The span of an expression or statement, when it has one.
std::optional<tvm::ir::Span> node_span(const tvm_ffi::ObjectRef& node);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_SPANS_H_
