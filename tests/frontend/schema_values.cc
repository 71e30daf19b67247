/*
 * Builds the smallest map that schema parsing takes and runs the parser on it, so a test names
 * only the vector ABIs it cares about.
 */
#include "schema_values.h"

#include "ffi/array.h"
#include "ffi/string.h"

namespace frontend_test {

using tvm_ffi::Any;

tvm_ffi::Map SchemaMap(const std::vector<std::string>& ptx_names,
                       const std::vector<VectorAbi>& abis) {
  std::vector<Any> names;
  for (const std::string& n : ptx_names) names.emplace_back(tvm_ffi::String(n));
  std::vector<tvm_ffi::Map::Entry> entries;
  for (const VectorAbi& abi : abis) {
    // The third place is fixed at 0: {"float32x2", "float32", 2, 64} becomes "float32x2":
    // ["float32", 2, 0, 64].
    entries.emplace_back(Any(abi.name), Any(tvm_ffi::Array({Any(abi.element), Any(abi.lanes),
                                                            Any(int64_t{0}), Any(abi.total_bits)})));
  }
  return tvm_ffi::Map({{Any("ptx_table_names"), Any(tvm_ffi::Array::from(std::move(names)))},
                       {Any("vector_dtype_abis"), Any(tvm_ffi::Map::from(entries))}});
}

// No PTX table names are passed.
frontend::schema::Schema ParseSchema(const std::vector<VectorAbi>& abis) {
  return frontend::schema::Schema::parse(SchemaMap({}, abis));
}

}  // namespace frontend_test
