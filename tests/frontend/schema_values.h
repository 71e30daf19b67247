// Compile schemas for the front end's unit tests.
#ifndef TALVEX_TESTS_FRONTEND_SCHEMA_VALUES_H_
#define TALVEX_TESTS_FRONTEND_SCHEMA_VALUES_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "ffi/map.h"
#include "frontend/schema.h"

namespace frontend_test {

struct VectorAbi {
  std::string name;
  std::string element;
  int64_t lanes;
  int64_t total_bits;
};

// {"ptx_table_names": names, "vector_dtype_abis": {name: [element, lanes, 0, bits]}}.
tvm_ffi::Map SchemaMap(const std::vector<std::string>& ptx_names,
                       const std::vector<VectorAbi>& abis);
frontend::schema::Schema ParseSchema(const std::vector<VectorAbi>& abis = {});

}  // namespace frontend_test

#endif  // TALVEX_TESTS_FRONTEND_SCHEMA_VALUES_H_
