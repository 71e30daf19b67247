#include "frontend/serialization.h"

#include <vector>

#include "ffi/array.h"
#include "ffi/array_take.h"
#include "ffi/function.h"
#include "ffi/map_bulk.h"
#include "tvm/ir/host_call.h"

namespace frontend::serialization {
namespace {

// The value under `key` among `entries`, or null.
tvm_ffi::Any* find_entry(std::vector<tvm_ffi::Map::Entry>& entries, std::string_view key) {
  for (tvm_ffi::Map::Entry& entry : entries) {
    std::optional<tvm_ffi::String> name = entry.first.try_as<tvm_ffi::String>();
    if (name && name->view() == key) return &entry.second;
  }
  return nullptr;
}

// Rewrites node entries so that their data's "span" points at node
// `null_index`, when the entry is a map whose "data" is a map with a "span";
// other entries stay as they are. Each map is listed once and rebuilt in the
// order of its entries; the lists and the host's map constructor are kept
// from node to node.
class SpanEdit {
 public:
  explicit SpanEdit(int64_t null_index) : null_index_(null_index) {}

  tvm_ffi::Any without_span(tvm_ffi::AnyView node) {
    std::optional<tvm_ffi::Map> entry = node.try_as<tvm_ffi::Map>();
    if (!entry) return tvm_ffi::Any(node);
    tvm_ffi::items_into(*entry, entry_items_);
    tvm_ffi::Any* data = find_entry(entry_items_, "data");
    std::optional<tvm_ffi::Map> fields = data != nullptr ? data->try_as<tvm_ffi::Map>() : std::nullopt;
    if (!fields) return tvm_ffi::Any(node);
    tvm_ffi::items_into(*fields, field_items_);
    tvm_ffi::Any* span = find_entry(field_items_, "span");
    if (span == nullptr) return tvm_ffi::Any(node);
    *span = tvm_ffi::Any(null_index_);
    *data = tvm_ffi::Any(build_(field_items_));
    return tvm_ffi::Any(build_(entry_items_));
  }

 private:
  int64_t null_index_;
  tvm_ffi::MapBuilder build_;
  std::vector<tvm_ffi::Map::Entry> entry_items_;
  std::vector<tvm_ffi::Map::Entry> field_items_;
};

// The host's graph split into its node entries and the rest (the graph with
// "nodes" set to None). The host's node list is left with no other holder,
// so its entries are moved out and each is freed as soon as it is rewritten:
// the rewritten graph then mostly reuses the memory of the original.
struct SplitGraph {
  tvm_ffi::Map rest;
  std::vector<tvm_ffi::Any> nodes;
};

SplitGraph split_nodes(tvm_ffi::Map graph) {
  auto nodes = tvm_ffi::convert<tvm_ffi::Array>(graph.at(tvm_ffi::String("nodes")).view());
  tvm_ffi::Map rest = replace(graph, "nodes", tvm_ffi::Any());
  { tvm_ffi::Map released = std::move(graph); }
  return SplitGraph{std::move(rest), tvm_ffi::take_items(std::move(nodes))};
}

}  // namespace

tvm_ffi::String semantic_ir_json(const tvm_ffi::ObjectRef& object, const tvm_ffi::Any& version) {
  static tvm_ffi::GlobalFunction to_graph("ffi.ToJSONGraph");
  static tvm_ffi::GlobalFunction from_graph("ffi.FromJSONGraph");
  static tvm_ffi::GlobalFunction to_graph_string("ffi.ToJSONGraphString");
  tvm_ffi::Map metadata({{tvm_ffi::Any("tvm_version"), version}});

  SplitGraph graph = split_nodes(tvm::ir::call_host<tvm_ffi::Map>(to_graph, object, metadata));
  SpanEdit edit(static_cast<int64_t>(graph.nodes.size()));
  for (tvm_ffi::Any& node : graph.nodes) node = edit.without_span(node);
  graph.nodes.emplace_back(tvm_ffi::Map({{tvm_ffi::Any("type"), tvm_ffi::Any("None")}}));

  // The edited graph is released before the text is written.
  tvm_ffi::Any rebuilt =
      from_graph(replace(graph.rest, "nodes", tvm_ffi::Any(tvm_ffi::Array::from(std::move(graph.nodes)))));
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
