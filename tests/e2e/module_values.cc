/*
 * Builds test-host IR for end-to-end kernels and reads back what the exports answer with. TmemView
 * makes a typed variable, the caller puts it in a body, and Kernel wraps that body as a function;
 * Entry and Item then step through the answer's maps and arrays, and WarpLines cuts one function
 * out of generated source. The functions share no state, so a test can call them in the order it
 * needs.
 */
#include "module_values.h"

#include "talvex_testhost/build.h"

namespace e2e {

using ffi_host::Any;
namespace build = testhost::build;

// `key` must be in the map: the lookup result is dereferenced without a test.
Any Entry(const Any& map, std::string_view key) { return *ffi_host::MapGet(map.as_obj(), Any::Str(key)); }

Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }

Any EmptySchema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

Any Kernel(std::vector<Any> params, Any body, std::vector<std::pair<Any, Any>> attrs) {
  // Built only for the type, params and return type derived from it; the node returned carries
  // these together with `attrs`.
  Any func = build::PrimFunc(std::move(params), body);
  return build::Node("vura.PrimFunc", {{"ty", build::Field(func, "ty")},
                                       {"attrs", build::Node("ir.DictAttrs", {{"dict", build::Map(std::move(attrs))}})},
                                       {"params", build::Field(func, "params")},
                                       {"return_type", build::Field(func, "return_type")},
                                       {"body", body}});
}

Any TmemView(std::string_view name, std::string_view dtype, Any allocated_addr, int64_t columns) {
  auto i32 = [](int64_t v) { return build::IntImm("int32", v); };
  std::vector<Any> shard;
  for (auto [extent, axis] : {std::pair<int64_t, const char*>{128, "TLane"}, {columns, "TCol"}}) {
    shard.push_back(build::Node("vura.Iter", {{"extent", i32(extent)}, {"stride", i32(1)},
                                              {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str(axis)})}}));
  }
  Any layout = ffi_host::CallGlobal("vura.TileLayout", {build::Array(std::move(shard)), build::Array({}), build::Map({})});
  Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType(dtype)},
                                             {"scope", Any::Str("tmem")},
                                             {"shape", build::Array({i32(128), i32(columns)})},
                                             {"strides", build::Array({})},
                                             {"elem_offset", i32(0)},
                                             {"data_alignment", Any::Int(64)},
                                             {"offset_factor", Any::Int(1)},
                                             {"layout", layout},
                                             {"allocated_addr", build::Array({allocated_addr})}});
  return build::Node("ir.Var", {{"ty", type}, {"name", Any::Str(name)}});
}

std::vector<std::string> WarpLines(const std::string& source) {
  std::vector<std::string> lines;
  // Without the signature `at` is npos, the loop body is not entered and the result is empty.
  size_t at = source.find("async fn warp_main(");
  for (size_t end = source.find('\n', at); at != std::string::npos && end != std::string::npos;
       at = end + 1, end = source.find('\n', at)) {
    std::string line = source.substr(at, end - at);
    // Tested before the indentation goes, so that only an unindented brace ends the function; an
    // inner "  }" is kept as "}".
    if (line == "}") break;
    // On a blank line the search gives npos, which erases the whole line and leaves an empty
    // entry.
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace e2e
