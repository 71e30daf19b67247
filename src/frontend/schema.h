// The compile schema joined with the built-in operation registry: one
// read-only record per export call, consulted by analysis, decoding and
// emission by reference.
#ifndef TALVEX_FRONTEND_SCHEMA_H_
#define TALVEX_FRONTEND_SCHEMA_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ffi/map.h"
#include "frontend/name_set.h"
#include "frontend/registry.h"

namespace frontend::schema {

// One entry of the compile schema's "vector_dtype_abis".
struct VectorDtypeAbi {
  std::string element_dtype;
  int64_t lanes;
  int64_t item2;  // kept, read by nothing
  int64_t total_bits;
};

struct IntegerBits {
  int64_t bits;
  bool is_signed;
};

class Schema {
 public:
  // Parses the host's compile schema against the built-in registry; the
  // first problem is thrown as a tvm_ffi::Error (ValueError unless a
  // conversion or array access fails).
  static Schema parse(const tvm_ffi::Map& compile_schema);
  // The same against `rows`, which must outlive the schema.
  static Schema parse(const tvm_ffi::Map& compile_schema, std::span<const OpRow> rows);

  // The registry row of an operation, or nullptr.
  const OpRow* op(std::string_view ir_name) const;
  std::optional<VectorDtypeAbi> vector_dtype_abi(std::string_view dtype) const;
  bool is_supported_buffer_dtype_name(std::string_view dtype) const;
  std::optional<IntegerBits> integer_dtype_bits(std::string_view dtype) const;
  // The registry report: {"contextual_op_paths", "external_grid_dependency_
  // requirement", "ops" (sorted by name), "tile_ops"}.
  nlohmann::json registry_json() const;

  // The tables, fixed once parse returns.
  std::unordered_map<std::string_view, const OpRow*> ops;
  NameSet cast_dtypes;
  NameSet buffer_dtypes;
  NameSet scalar_dtypes;
  NameMap<int64_t> dtype_bits;
  NameSet function_attr_keys;
  NameSet launch_attr_keys;
  NameSet loop_annotation_keys;
  NameSet arithmetic_node_kinds;
  NameSet node_kinds;
  NameSet structural_node_kinds;
  NameSet lane_index_names;
  NameSet register_scopes;
  NameSet extractable_vector_dtypes;
  NameMap<VectorDtypeAbi> vector_dtype_abis;
  NameSet reinterpret_raw_dtypes;
  NameSet raw_16bit_dtypes;

 private:
  Schema() = default;
};

// {"family", "ir_name" (= name), "reason", "support", "suspends"}.
nlohmann::json row_json(std::string_view name, const OpRow& row);

// What the node-kind tables say of the kind `kind` of the nodes of a type
// index. The tables are the same in every schema, so the answers depend on
// the type alone; they are kept for the process.
struct NodeKindAnswers {
  bool known;       // a node kind or a structural one
  bool arithmetic;  // "Add", "Sub", ...
  bool comparison;  // "LT", "LE", "GT", "GE", "EQ", "NE"
};
NodeKindAnswers node_kind_answers(int32_t type_index, std::string_view kind);

}  // namespace frontend::schema

#endif  // TALVEX_FRONTEND_SCHEMA_H_
