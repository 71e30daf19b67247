#include "frontend/serialization.h"

#include <vector>

#include "ffi/array.h"
#include "ffi/function.h"
#include "tvm/ir/host_call.h"

namespace frontend::serialization {
namespace {

// The node with its data's "span" pointing at node `null_index`, when it is
// a map whose "data" is a map with a "span"; otherwise the node as it is.
tvm_ffi::Any without_span(tvm_ffi::AnyView node, int64_t null_index) {
  std::optional<tvm_ffi::Map> entry = node.try_as<tvm_ffi::Map>();
  if (!entry) return tvm_ffi::Any(node);
  std::optional<tvm_ffi::Any> data = entry->get(tvm_ffi::String("data"));
  if (!data) return tvm_ffi::Any(node);
  std::optional<tvm_ffi::Map> fields = data->try_as<tvm_ffi::Map>();
  if (!fields || !fields->contains(tvm_ffi::String("span"))) return tvm_ffi::Any(node);
  return tvm_ffi::Any(replace(*entry, "data", tvm_ffi::Any(replace(*fields, "span", null_index))));
}

}  // namespace

tvm_ffi::String semantic_ir_json(const tvm_ffi::ObjectRef& object, const tvm_ffi::Any& version) {
  static tvm_ffi::GlobalFunction to_graph("ffi.ToJSONGraph");
  static tvm_ffi::GlobalFunction from_graph("ffi.FromJSONGraph");
  static tvm_ffi::GlobalFunction to_graph_string("ffi.ToJSONGraphString");
  tvm_ffi::Map metadata({{tvm_ffi::Any("tvm_version"), version}});

  auto graph = tvm::ir::call_host<tvm_ffi::Map>(to_graph, object, metadata);
  auto nodes = tvm_ffi::convert<tvm_ffi::Array>(graph.at(tvm_ffi::String("nodes")).view());
  const int64_t n = nodes.size();
  std::vector<tvm_ffi::Any> edited;
  edited.reserve(static_cast<size_t>(n) + 1);
  for (tvm_ffi::AnyView node : nodes) edited.push_back(without_span(node, n));
  edited.emplace_back(tvm_ffi::Map({{tvm_ffi::Any("type"), tvm_ffi::Any("None")}}));

  tvm_ffi::Map spanless_graph =
      replace(graph, "nodes", tvm_ffi::Any(tvm_ffi::Array::from(std::move(edited))));
  tvm_ffi::Any rebuilt = from_graph(spanless_graph);
  return tvm::ir::call_host<tvm_ffi::String>(to_graph_string, rebuilt, metadata);
}

tvm_ffi::String semantic_ir_json_export(tvm_ffi::ObjectRef object, tvm_ffi::String version) {
  return semantic_ir_json(object, tvm_ffi::Any(version));
}

tvm_ffi::Map replace(const tvm_ffi::Map& map, std::string_view key, tvm_ffi::Any value) {
  std::vector<tvm_ffi::Map::Entry> entries = map.items();
  for (tvm_ffi::Map::Entry& entry : entries) {
    std::optional<tvm_ffi::String> name = entry.first.try_as<tvm_ffi::String>();
    if (name && name->view() == key) entry.second = value;
  }
  return tvm_ffi::Map::from(entries);
}

}  // namespace frontend::serialization
