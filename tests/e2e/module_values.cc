#include "module_values.h"

#include "talvex_testhost/build.h"

namespace e2e {

using ffi_host::Any;
namespace build = testhost::build;

Any Entry(const Any& map, std::string_view key) { return *ffi_host::MapGet(map.as_obj(), Any::Str(key)); }

Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }

Any EmptySchema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

Any Kernel(std::vector<Any> params, Any body, std::vector<std::pair<Any, Any>> attrs) {
  Any func = build::PrimFunc(std::move(params), body);
  return build::Node("vura.PrimFunc", {{"ty", build::Field(func, "ty")},
                                       {"attrs", build::Node("ir.DictAttrs", {{"dict", build::Map(std::move(attrs))}})},
                                       {"params", build::Field(func, "params")},
                                       {"return_type", build::Field(func, "return_type")},
                                       {"body", body}});
}

}  // namespace e2e
