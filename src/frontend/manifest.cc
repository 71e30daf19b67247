#include "frontend/manifest.h"

#include "frontend/analyze/base/util.h"
#include "frontend/json.h"

namespace frontend {

namespace {

constexpr std::string_view kManifestWhat = "module manifest";
constexpr std::string_view kSourceMapKey = "source_map";

// A kernel's facts object as the JSON writer writes it (compact, keys in
// ascending order), with "source_map" written from the kernel's own source
// map text at its key's place.
void write_kernel_facts(std::string& out, const nlohmann::json& facts,
                        const std::optional<analyze::SourceMap>& source_map) {
  if (!source_map) {
    out += json::write(facts, kManifestWhat);
    return;
  }
  bool first = true;
  auto key = [&](std::string_view name) {
    out += first ? "{" : ",";
    first = false;
    json::append_string(out, name);
    out += ':';
  };
  bool source_map_written = false;
  auto write_source_map = [&] {
    key(kSourceMapKey);
    source_map->write(out);
    source_map_written = true;
  };
  if (facts.is_object()) {
    for (auto it = facts.begin(); it != facts.end(); ++it) {
      if (!source_map_written && it.key() > kSourceMapKey) write_source_map();
      key(it.key());
      out += json::write(it.value(), kManifestWhat);
    }
  }
  if (!source_map_written) write_source_map();
  out += '}';
}

}  // namespace

ModuleManifest module_manifest(std::vector<analyze::KernelPlan> plans) {
  nlohmann::json kernels = nlohmann::json::array();
  std::vector<std::optional<analyze::SourceMap>> source_maps;
  std::vector<tvm_ffi::Any> node_lists;
  source_maps.reserve(plans.size());
  node_lists.reserve(plans.size());
  size_t source_map_bytes = 0;
  for (analyze::KernelPlan& plan : plans) {
    kernels.push_back(std::move(plan.facts));
    if (plan.source_map) source_map_bytes += plan.source_map->text_bytes();
    source_maps.push_back(std::move(plan.source_map));
    node_lists.emplace_back(std::move(plan.nodes));
  }
  plans.clear();
  nlohmann::json document = {{"kernels", std::move(kernels)}};
  host_abi::ContractOutcome contract = host_abi::contract(document);
  // The source maps make up almost all of a large manifest.
  std::string text;
  text.reserve(source_map_bytes + 4096 * source_maps.size() + 16);
  text += "{\"kernels\":[";
  const nlohmann::json& facts = document["kernels"];
  for (size_t k = 0; k < source_maps.size(); ++k) {
    if (k > 0) text += ',';
    write_kernel_facts(text, facts[k], source_maps[k]);
  }
  text += "]}";
  return {tvm_ffi::String(text), tvm_ffi::Array::from(std::move(node_lists)), std::move(contract)};
}

tvm_ffi::Array buffer_parameters(const tvm::vura::stmt::PrimFunc& func) {
  std::vector<tvm_ffi::Any> buffers;
  const auto& params = func->params;
  for (int64_t i = 0; i < params.size(); ++i) {
    tvm_ffi::AnyView param = params.Array::operator[](i);
    if (!param.is_object()) continue;
    if (analyze::as_buffer(tvm_ffi::ObjectRef::borrow(param.object()))) buffers.emplace_back(param);
  }
  return tvm_ffi::Array::from(std::move(buffers));
}

}  // namespace frontend
