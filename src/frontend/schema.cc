/*
 * Turns the host's compile schema map and a span of operation rows into a Schema of name-keyed
 * tables, then answers lookups from them. Parsing takes two entries from the map: the PTX names,
 * which are only checked against the rows, and the vector ABIs, which are stored. The other sets
 * come from the constant lists here and from the dtypes functions. The query methods are const
 * lookups, and the registry report is built from the same rows. The node kind query needs no
 * Schema: it reads the constant lists and keeps its answer per type index.
 */
#include "frontend/schema.h"

#include <algorithm>
#include <vector>

#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/string.h"
#include "ffi/type_answers.h"
#include "frontend/dtypes.h"
#include "frontend/quote.h"

namespace frontend::schema {
namespace {

using tvm_ffi::Error;

// Listed apart from kNodeKinds because these names serve twice: as their own set and, added by
// parse, as part of node_kinds. A new arithmetic kind belongs only here.
constexpr std::string_view kArithmeticNodeKinds[] = {
    "Add", "Sub", "Mul", "Div", "Mod", "FloorDiv", "FloorMod", "Min", "Max",
};
constexpr std::string_view kFunctionAttrKeys[] = {
    "vura.device_entry",
    "vura.max_registers",
    "vura.launch_bounds_min_blocks_per_sm",
    "vura.launch_bounds_max_blocks_per_cluster",
    "vura.required_block_size",
};
constexpr std::string_view kLaunchAttrKeys[] = {
    "thread_extent", "vura.dyn_smem_bytes", "vura.pool_max_bytes",
};
constexpr std::string_view kLoopAnnotationKeys[] = {"pragma_unroll", "disable_unroll"};
// Beside the arithmetic kinds.
constexpr std::string_view kNodeKinds[] = {
    "BitwiseAnd", "BitwiseOr", "BitwiseXor", "BitwiseNot", "LShift", "RShift", "And",
    "AssertStmt", "Bind", "Break", "TensorLoad", "BufferStore", "Call", "Cast", "Continue",
    "EQ", "Evaluate", "FloatImm", "For", "GE", "GT", "IfThenElse", "IntImm", "LE", "LT",
    "NE", "Not", "Or", "Return", "Select", "Shuffle", "TilePrimitiveCall", "Var", "While",
};
constexpr std::string_view kStructuralNodeKinds[] = {
    "AllocBuffer", "AttrStmt", "TensorRegion", "DeclBuffer",
    "Ramp", "ScopeIdDefStmt", "SeqStmt", "StringImm",
};
constexpr std::string_view kLaneIndexNames[] = {"laneid", "wid_in_wg", "tid_in_wg"};
constexpr std::string_view kRegisterScopes[] = {"local", "local_scalar", "register", "reg"};
constexpr std::string_view kExtractableVectorDtypes[] = {
    "uint32x2", "float16x2", "bfloat16x2", "float32x2", "uint64x2", "float32x4",
};
constexpr std::string_view kRaw16BitDtypes[] = {"uint16", "float16"};

// Each of these also stands in kNodeKinds, which is what makes a comparison kind count as known.
constexpr std::string_view kComparisonKinds[] = {"LT", "LE", "GT", "GE", "EQ", "NE"};

constexpr std::string_view kExternalGridDependency = "external_grid_dependency_satisfied";

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Bits of the answers kept for a type index.
struct NodeKindBits;
// Set in every computed answer, so a kind found in no list gives 1, not 0, and an answer that was
// worked out differs from an empty byte.
constexpr uint8_t kKindAsked = 1;
constexpr uint8_t kKindKnown = 2;
constexpr uint8_t kKindArithmetic = 4;
constexpr uint8_t kKindComparison = 8;

NameSet name_set(std::span<const std::string_view> names) {
  NameSet set;
  for (std::string_view name : names) set.emplace(name);
  return set;
}

// The value under `key`; an absent key is "compile schema is missing <key>".
tvm_ffi::Any required_entry(const tvm_ffi::Map& compile_schema, std::string_view key) {
  std::optional<tvm_ffi::Any> value = compile_schema.get(tvm_ffi::String(key));
  if (!value) throw Error("ValueError", "compile schema is missing " + quoted(key));
  return *std::move(value);
}

// Turns a too short ABI array into an IndexError before the element is read. Only the upper bound
// is tested; the callers here pass the constants 0 to 3.
tvm_ffi::AnyView abi_item(const tvm_ffi::Array& items, int64_t index) {
  if (index >= items.size()) throw Error("IndexError", "Array get index out of bound");
  return items[index];
}

// Items are read by position, so their order is part of the host's contract. Fewer than four raise
// an IndexError, and items after the fourth are ignored.
VectorDtypeAbi parse_vector_abi(const tvm_ffi::Array& items) {
  VectorDtypeAbi abi;
  abi.element_dtype = tvm_ffi::convert<tvm_ffi::String>(abi_item(items, 0)).str();
  abi.lanes = tvm_ffi::convert<int64_t>(abi_item(items, 1));
  abi.item2 = tvm_ffi::convert<int64_t>(abi_item(items, 2));
  abi.total_bits = tvm_ffi::convert<int64_t>(abi_item(items, 3));
  return abi;
}

}  // namespace

Schema Schema::parse(const tvm_ffi::Map& compile_schema) {
  return parse(compile_schema, builtin_registry());
}

// The Schema keeps pointers to the elements of `rows`, not copies, so the storage behind the span
// must outlive it. Any failed check throws before a Schema is returned, so callers never see a
// partly filled one.
Schema Schema::parse(const tvm_ffi::Map& compile_schema, std::span<const OpRow> rows) {
  Schema s;
  s.arithmetic_node_kinds = name_set(kArithmeticNodeKinds);

  auto ptx_table_names = tvm_ffi::convert<tvm_ffi::TypedArray<tvm_ffi::String>>(
      required_entry(compile_schema, "ptx_table_names").view());

  s.ops.reserve(rows.size());
  for (const OpRow& row : rows) {
    // emplace leaves an existing entry alone and reports false, so a repeated name is raised as an
    // error instead of the first row silently winning.
    if (!s.ops.emplace(row.ir_name, &row).second) {
      throw Error("ValueError", "duplicate registry operation " + quoted(row.ir_name));
    }
  }
  // Runs after all rows are indexed, because each target name must find its row. The check goes
  // one way: rows that the target does not name are accepted.
  for (int64_t i = 0; i < ptx_table_names.size(); ++i) {
    tvm_ffi::String name = ptx_table_names[i];
    if (!s.ops.contains(name.view())) {
      throw Error("ValueError",
                  "target PTX operation " + quoted(name) + " has no reviewed registry row");
    }
  }

  s.cast_dtypes = dtypes::with_capability("cast");
  s.buffer_dtypes = dtypes::with_capability("buffer");
  s.scalar_dtypes = dtypes::with_capability("scalar");
  s.dtype_bits = dtypes::scalar_bits();
  s.function_attr_keys = name_set(kFunctionAttrKeys);
  s.launch_attr_keys = name_set(kLaunchAttrKeys);
  s.loop_annotation_keys = name_set(kLoopAnnotationKeys);
  s.node_kinds = name_set(kNodeKinds);
  for (std::string_view kind : kArithmeticNodeKinds) s.node_kinds.emplace(kind);
  s.structural_node_kinds = name_set(kStructuralNodeKinds);
  s.lane_index_names = name_set(kLaneIndexNames);
  s.register_scopes = name_set(kRegisterScopes);
  s.extractable_vector_dtypes = name_set(kExtractableVectorDtypes);

  auto abis = tvm_ffi::convert<tvm_ffi::TypedMap<tvm_ffi::String, tvm_ffi::Array>>(
      required_entry(compile_schema, "vector_dtype_abis").view());
  for (const auto& [key, value] : abis.items()) {
    VectorDtypeAbi abi = parse_vector_abi(tvm_ffi::Array(value.as<tvm_ffi::ObjectRef>()));
    s.vector_dtype_abis.insert_or_assign(key.as<tvm_ffi::String>().str(), std::move(abi));
  }

  s.reinterpret_raw_dtypes = dtypes::with_capability("reinterpret_raw");
  s.raw_16bit_dtypes = name_set(kRaw16BitDtypes);
  return s;
}

// Null means the name has no row. Otherwise the pointer leads into the rows given to parse, not
// into the Schema.
const OpRow* Schema::op(std::string_view ir_name) const {
  auto it = ops.find(ir_name);
  return it == ops.end() ? nullptr : it->second;
}

std::optional<VectorDtypeAbi> Schema::vector_dtype_abi(std::string_view dtype) const {
  auto it = vector_dtype_abis.find(dtype);
  if (it == vector_dtype_abis.end()) return std::nullopt;
  return it->second;
}

// A name passes either through the "buffer" capability or because the host's compile schema
// supplied a vector ABI for it, so the answer can differ between schemas.
bool Schema::is_supported_buffer_dtype_name(std::string_view dtype) const {
  return buffer_dtypes.contains(dtype) || vector_dtype_abis.contains(dtype);
}

// Needs both a place in the integer list and a known width; lacking either gives nullopt.
// Signedness is read from the prefix: "int32" starts with "int" and is signed, "uint32" does not
// and is unsigned.
std::optional<IntegerBits> Schema::integer_dtype_bits(std::string_view dtype) const {
  const std::vector<std::string>& integers = dtypes::integer_dtypes();
  if (std::find(integers.begin(), integers.end(), dtype) == integers.end()) return std::nullopt;
  auto it = dtype_bits.find(dtype);
  if (it == dtype_bits.end()) return std::nullopt;
  return IntegerBits{it->second, dtype.starts_with("int")};
}

// The handler is left out of the report. The name is passed separately so that registry rows are
// reported under their key in `ops`.
nlohmann::json row_json(std::string_view name, const OpRow& row) {
  return {
      {"family", row.family},
      {"ir_name", name},
      {"reason", row.reason},
      {"support", support_name(row.support)},
      {"suspends", row.suspends},
  };
}

nlohmann::json Schema::registry_json() const {
  nlohmann::json paths = nlohmann::json::array();
  for (const ContextualOpPath& path : contextual_op_paths()) {
    paths.push_back({{"name", path.name}, {"op", row_json(path.row.ir_name, path.row)}});
  }
  std::vector<std::string_view> names;
  names.reserve(ops.size());
  for (const auto& [name, row] : ops) names.push_back(name);
  // Sorting makes the report independent of the map's iteration order and of the order of the
  // rows.
  std::sort(names.begin(), names.end());
  nlohmann::json rows = nlohmann::json::array();
  for (std::string_view name : names) rows.push_back(row_json(name, *ops.at(name)));
  nlohmann::json tiles = nlohmann::json::array();
  for (std::string_view tile : tile_op_names()) tiles.push_back(tile);
  return {
      {"contextual_op_paths", std::move(paths)},
      {"external_grid_dependency_requirement", kExternalGridDependency},
      {"ops", std::move(rows)},
      {"tile_ops", std::move(tiles)},
  };
}

NodeKindAnswers node_kind_answers(int32_t type_index, std::string_view kind) {
  // The lambda computes the bits from `kind`, and the result is kept under the type index alone.
  // Callers must therefore pass the same kind for the same index. "Add" gives 1 + 2 + 4 = 7, "LT"
  // gives 1 + 2 + 8 = 11.
  const uint8_t bits = tvm_ffi::TypeAnswers<NodeKindBits, uint8_t>::get(type_index, [&] {
    uint8_t answers = kKindAsked;
    const bool arithmetic = listed(kArithmeticNodeKinds, kind);
    if (arithmetic || listed(kNodeKinds, kind) || listed(kStructuralNodeKinds, kind)) answers |= kKindKnown;
    if (arithmetic) answers |= kKindArithmetic;
    if (listed(kComparisonKinds, kind)) answers |= kKindComparison;
    return answers;
  });
  return NodeKindAnswers{(bits & kKindKnown) != 0, (bits & kKindArithmetic) != 0,
                         (bits & kKindComparison) != 0};
}

}  // namespace frontend::schema
