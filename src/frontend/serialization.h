// Semantic IR JSON: the host's JSON graph text of an IR object with every
// source span removed, so that IR that differs only in where it came from
// gives the same text.
#ifndef TALVEX_FRONTEND_SERIALIZATION_H_
#define TALVEX_FRONTEND_SERIALIZATION_H_

#include <string_view>
#include <vector>

#include "ffi/any.h"
#include "ffi/map.h"
#include "ffi/string.h"

namespace frontend::serialization {

// The host's graph text of `object` after the host rebuilt it from its graph
// with every "span" field pointing at a null node; the metadata is
// {"tvm_version": version}.
tvm_ffi::String semantic_ir_json(const tvm_ffi::ObjectRef& object, const tvm_ffi::Any& version);

// Step 4 of semantic_ir_json on the host's node entries: every entry that
// is a map whose "data" is a map holding "span" gets that span set to
// `null_index`; other entries are left as they are. Entries and data held by
// `nodes` alone are changed in place, shared ones are replaced by edited
// copies (a holder elsewhere sees no change).
void drop_spans(std::vector<tvm_ffi::Any>& nodes, int64_t null_index);

// The export body: semantic_ir_json with the version text.
tvm_ffi::String semantic_ir_json_export(tvm_ffi::ObjectRef object, tvm_ffi::String version);

// A copy of `map` with the value under `key` replaced, the entries in the
// same order; without the key, the same entries.
tvm_ffi::Map replace(const tvm_ffi::Map& map, std::string_view key, tvm_ffi::Any value);

}  // namespace frontend::serialization

#endif  // TALVEX_FRONTEND_SERIALIZATION_H_
