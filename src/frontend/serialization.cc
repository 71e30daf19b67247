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
// other entries stay as they are. An entry held by the edit alone whose data
// is held by the entry alone is edited in place (copy-on-write allows it:
// nothing else can see the change), so rewriting the host's graph makes no
// map at all; any other entry is rebuilt: each map listed once and rebuilt in
// the order of its entries, the lists and the host's map constructor kept
// from node to node.
class SpanEdit {
 public:
  explicit SpanEdit(int64_t null_index) : null_index_(null_index) {}

  void drop_span(tvm_ffi::Any& node) {
    if (node.type_index() != kTVMFFIMap) return;
    const TVMFFIAny* data = tvm_ffi::find_string_key(node.view(), "data");
    if (data == nullptr || data->type_index != kTVMFFIMap) return;
    TVMFFIAny* span = tvm_ffi::find_string_key(tvm_ffi::AnyView(*data), "span");
    if (span == nullptr) return;
    if (tvm_ffi::strong_count(node.object()) == 1 && tvm_ffi::strong_count(data->v_obj) == 1) {
      tvm_ffi::Any old = tvm_ffi::Any::adopt(*span);
      *span = tvm_ffi::Any(null_index_).release();
      return;
    }
    node = rebuilt(node.as<tvm_ffi::Map>());
  }

 private:
  tvm_ffi::Any rebuilt(const tvm_ffi::Map& entry) {
    tvm_ffi::items_into(entry, entry_items_);
    tvm_ffi::Any* data = find_entry(entry_items_, "data");
    tvm_ffi::items_into(data->as<tvm_ffi::Map>(), field_items_);
    *find_entry(field_items_, "span") = tvm_ffi::Any(null_index_);
    *data = tvm_ffi::Any(build_(field_items_));
    return tvm_ffi::Any(build_(entry_items_));
  }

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
  drop_spans(graph.nodes, static_cast<int64_t>(graph.nodes.size()));
  graph.nodes.emplace_back(tvm_ffi::Map({{tvm_ffi::Any("type"), tvm_ffi::Any("None")}}));

  // The edited graph is released before the text is written.
  tvm_ffi::Any rebuilt =
      from_graph(replace(graph.rest, "nodes", tvm_ffi::Any(tvm_ffi::Array::from(std::move(graph.nodes)))));
  return tvm::ir::call_host<tvm_ffi::String>(to_graph_string, rebuilt, metadata);
}

void drop_spans(std::vector<tvm_ffi::Any>& nodes, int64_t null_index) {
  SpanEdit edit(null_index);
  for (tvm_ffi::Any& node : nodes) edit.drop_span(node);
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
