// Dtype names in generated code: scalar and carrier types, the engine's "v2"
// memory carriers, byte sizes, scope and rounding markers, string literals
// and phase binding names.
#ifndef TALVEX_FRONTEND_TABLES_H_
#define TALVEX_FRONTEND_TABLES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/analyze/base/failure.h"
#include "frontend/schema.h"

namespace frontend::tables {

bool is_integer_dtype(std::string_view dtype);
// The generated scalar type of a value of `dtype` ("int32" -> "i32",
// "float16" -> "f32", "float32x4" -> "F32x4", ...).
std::optional<std::string_view> stmt_rust_scalar_by_dtype(std::string_view dtype);
// As stmt_rust_scalar_by_dtype, but "float4_e2m1fn" has no expression type.
std::optional<std::string_view> expr_rust_type_by_dtype(std::string_view dtype);
// The scalar type, else the schema's vector type, else Unsupported
// "Rust scalar lowering is not implemented for <dtype>".
analyze::Result<std::string_view> expr_rust_type(const schema::Schema& schema,
                                                 std::string_view dtype);
std::optional<std::string_view> dtype_by_rust_type(std::string_view rust_type);
bool is_integer_rust_type(std::string_view rust_type);
// The type of a schema vector dtype: "F32x4" for "float32x4", else by total
// width 16/32/64/128 -> "u16"/"u32"/"u64"/"U64x2".
std::optional<std::string_view> vector_rust_type(const schema::Schema& schema,
                                                 std::string_view dtype);
// Unsupported "no v2 memory carrier for dtype <quoted>" without one.
analyze::Result<std::string_view> v2_memory_type_rust(const schema::Schema& schema,
                                                      std::string_view dtype);
std::optional<int64_t> dtype_itemsize(const schema::Schema& schema, std::string_view dtype);
// Unsupported "raw pointer dtype <quoted> is not implemented" without a size.
analyze::Result<int64_t> dtype_byte_len(const schema::Schema& schema, std::string_view dtype);
// "cluster" -> "Cluster", "cta" -> "Cta", "gpu" -> "Gpu", "sys" -> "Sys";
// callers pass validated scopes only (RuntimeError otherwise).
std::string_view scope_marker(std::string_view scope);
std::optional<std::string_view> round_marker(std::string_view mode);
// `text` as a JSON string literal: '"' and '\\' escaped by a backslash, \b
// \f \n \r \t by name, other bytes below 0x20 as \u00xx, all else unchanged.
std::string json_string(std::string_view text);
// The kernel name alone for one kernel, else "k<index>:<name>".
std::string phase_binding_name(int64_t kernel_index, std::string_view kernel_name,
                               int64_t kernel_count);

}  // namespace frontend::tables

#endif  // TALVEX_FRONTEND_TABLES_H_
