#include "tile_kernels.h"

#include <nlohmann/json.hpp>

#include <string>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"

namespace e2e::tile_kernels {

namespace build = testhost::build;

Any Int(int64_t v) { return build::IntImm("int32", v); }

namespace {
Any BufferAt(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, std::string_view scope,
             Any layout, std::vector<Any> allocated_addr) {
  std::vector<Any> extents;
  for (int64_t e : shape) extents.push_back(Int(e));
  Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType(dtype)},
                                             {"scope", Any::Str(scope)},
                                             {"shape", build::Array(std::move(extents))},
                                             {"strides", build::Array({})},
                                             {"elem_offset", Int(0)},
                                             {"data_alignment", Any::Int(64)},
                                             {"offset_factor", Any::Int(1)},
                                             {"layout", layout},
                                             {"allocated_addr", build::Array(std::move(allocated_addr))}});
  return build::Node("ir.Var", {{"ty", type}, {"name", Any::Str(name)}});
}
}  // namespace

Any Buf(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, std::string_view scope,
        Any layout) {
  return BufferAt(name, dtype, std::move(shape), scope, layout, {});
}

Any TmemBuf(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, Any layout,
            std::optional<int64_t> address) {
  std::vector<Any> allocated;
  if (address) allocated.push_back(Int(*address));
  return BufferAt(name, dtype, std::move(shape), "tmem", layout, std::move(allocated));
}

Any Region(const Any& buffer, std::vector<int64_t> extents, std::vector<Any> mins) {
  std::vector<Any> ranges;
  for (size_t k = 0; k < extents.size(); ++k) {
    ranges.push_back(build::Node("ir.Range", {{"min", k < mins.size() ? mins[k] : Int(0)}, {"extent", Int(extents[k])}}));
  }
  return build::Node("ir.TensorRegion", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})},
                                         {"buffer", buffer},
                                         {"region", build::Array(std::move(ranges))}});
}

namespace {
Any Iter(int64_t extent, int64_t stride, const char* axis) {
  return build::Node("vura.Iter", {{"extent", Int(extent)}, {"stride", Int(stride)},
                                   {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str(axis)})}});
}
}  // namespace

Any Lanes(int64_t extent, int64_t replicas) {
  std::vector<Any> shard, replica;
  if (extent > 0) shard.push_back(Iter(extent, 1, "laneid"));
  if (replicas > 0) replica.push_back(Iter(replicas, 4, "laneid"));
  return ffi_host::CallGlobal("vura.TileLayout", {build::Array(std::move(shard)), build::Array(std::move(replica)),
                                                  build::Map({})});
}

Any Layout(std::vector<IterRow> rows, std::vector<IterRow> replicas) {
  std::vector<Any> shard, replica;
  for (const IterRow& r : rows) shard.push_back(Iter(r.extent, r.stride, r.axis));
  for (const IterRow& r : replicas) replica.push_back(Iter(r.extent, r.stride, r.axis));
  return ffi_host::CallGlobal("vura.TileLayout",
                              {build::Array(std::move(shard)), build::Array(std::move(replica)), build::Map({})});
}

Any TileCall(std::string_view op, std::vector<Any> args, int64_t scope, std::vector<std::pair<Any, Any>> config,
             Any dispatch) {
  return build::Node("vura.TilePrimitiveCall",
                     {{"op", ffi_host::CallGlobal("ir.GetOp", {Any::Str("vura.tile." + std::string(op))})},
                      {"args", build::Array(std::move(args))},
                      {"workspace", build::Array({})},
                      {"config", build::Map(std::move(config))},
                      {"dispatch", dispatch},
                      {"exec_scope", build::Node("vura.ExecScope", {{"kind", Any::Int(scope)}})}});
}

Any TileKernel(std::vector<Any> params, std::vector<Any> locals, std::vector<Any> calls) {
  std::vector<Any> body;
  for (const Any& buffer : locals) {
    body.push_back(build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}}));
  }
  for (Any& call : calls) body.push_back(std::move(call));
  return build::PrimFunc(std::move(params), build::Seq(std::move(body)));
}

std::vector<Any> LocalDeclarations(const std::vector<Any>& locals) {
  std::vector<Any> body;
  Any base = build::Var("tmem_base", "handle");
  for (const Any& buffer : locals) {
    const bool tmem = std::string(build::Field(build::Field(buffer, "ty"), "scope").as_str()) == "tmem";
    body.push_back(tmem ? build::Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", base}})
                        : build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}}));
  }
  return body;
}

std::string CompileKernel(const Any& kernel, bool analysis_capable) {
  const LoadedLibrary& frontend = FrontendWithTestHost();
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), frontend.Call("talvex_split_thresholds", {}).result},
                          {Any::Str("analysis_capable"), Any::Bool(analysis_capable)}});
  Outcome out = frontend.Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags});
  if (out.rc != 0) return "error: " + out.kind() + ": " + out.message();
  Any error = Entry(out.result, "error");
  if (!error.is_none()) return "error: " + std::string(Entry(error, "message").as_str());
  Any value = Entry(out.result, "value");
  if (!Item(value, 4).is_none()) return "failure: " + std::string(Entry(Item(value, 4), "message").as_str());
  const nlohmann::json manifest = nlohmann::json::parse(Item(value, 0).as_str());
  const auto& unsupported = manifest["kernels"][0]["unsupported"];
  if (!unsupported.empty()) return "unsupported: " + unsupported.dump();
  if (Item(value, 3).is_none()) return "no source";
  return std::string(Item(value, 3).as_str());
}

size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace e2e::tile_kernels
