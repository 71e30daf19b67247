/*
 * Builds IR nodes for the benchmarks by handing a type key and named fields to one host function.
 * The helpers for types, literals and buffer variables nest such calls, so inner nodes exist
 * before the outer node takes them as fields. Keys and field names are plain strings, so the
 * compiler cannot catch a misspelt one.
 */
#include "host_node.h"

#include <vector>

#include "ffi/array.h"
#include "ffi/dtype.h"
#include "ffi/function.h"
#include "ffi/map.h"

namespace bench {

tvm_ffi::Any Node(const char* key, std::initializer_list<std::pair<const char*, tvm_ffi::Any>> fields) {
  static tvm_ffi::GlobalFunction make("ffi.MakeObjectFromPackedArgs");
  // The arguments are flat: the key, then each name followed by its value, so two fields make five
  // entries. The views refer to these entries, so the vector must be complete before they are
  // taken and must outlive the call.
  std::vector<tvm_ffi::Any> packed{tvm_ffi::Any(key)};
  for (const auto& [name, value] : fields) {
    packed.emplace_back(name);
    packed.push_back(value);
  }
  std::vector<tvm_ffi::AnyView> views(packed.begin(), packed.end());
  return make.get().call(views);
}

tvm_ffi::Any Arr(std::vector<tvm_ffi::Any> items) { return tvm_ffi::Any(tvm_ffi::Array::from(std::move(items))); }

tvm_ffi::Any Type(const char* dtype) {
  return Node("ir.PrimType", {{"dtype", tvm_ffi::Any(tvm_ffi::DataType::parse(dtype))}});
}

tvm_ffi::Any Int(int64_t value, const char* dtype) {
  return Node("ir.IntImm", {{"ty", Type(dtype)}, {"value", tvm_ffi::Any(value)}});
}

tvm_ffi::Any Buffer(const std::string& name, const char* dtype, int64_t extent, const char* scope) {
  tvm_ffi::Any type = Node("vura.BufferType", {{"dtype", Type(dtype)},
                                               {"scope", tvm_ffi::Any(scope)},
                                               {"shape", Arr({Int(extent)})},
                                               {"strides", Arr({})},
                                               {"elem_offset", Int(0)},
                                               {"data_alignment", tvm_ffi::Any(int64_t{64})},
                                               {"offset_factor", tvm_ffi::Any(int64_t{1})},
                                               {"allocated_addr", Arr({})}});
  return Node("ir.Var", {{"ty", type}, {"name", tvm_ffi::Any(name)}});
}

// Parsed on the first call; later calls return the same object, which is not deleted.
const frontend::schema::Schema& MinimalSchema() {
  static const frontend::schema::Schema* schema = new frontend::schema::Schema(frontend::schema::Schema::parse(
      tvm_ffi::Map({{tvm_ffi::Any("ptx_table_names"), Arr({})}, {tvm_ffi::Any("vector_dtype_abis"), tvm_ffi::Any(tvm_ffi::Map())}})));
  return *schema;
}

}  // namespace bench
