#include "frontend/manifest.h"

#include "frontend/analyze/base/util.h"
#include "frontend/json.h"

namespace frontend {

namespace {

constexpr std::string_view kManifestWhat = "module manifest";
constexpr std::string_view kSourceMapKey = "source_map";

// A kernel's facts object as the JSON writer writes it (compact, keys in
// ascending order), with "source_map" at its key's place: the text before
// the source map's array (through its key) and the text after it.
struct FactsAround {
  std::string head;
  std::string tail;
};

FactsAround facts_around_source_map(const nlohmann::json& facts) {
  FactsAround out;
  std::string* text = &out.head;
  bool first = true;
  auto key = [&](std::string_view name) {
    *text += first ? "{" : ",";
    first = false;
    json::append_string(*text, name);
    *text += ':';
  };
  auto source_map_key = [&] {
    key(kSourceMapKey);
    text = &out.tail;
  };
  if (facts.is_object()) {
    for (auto it = facts.begin(); it != facts.end(); ++it) {
      if (text == &out.head && it.key() > kSourceMapKey) source_map_key();
      key(it.key());
      *text += json::write(it.value(), kManifestWhat);
    }
  }
  if (text == &out.head) source_map_key();
  *text += '}';
  return out;
}

// One kernel's part of the manifest: its facts, written around its source
// map when it has one.
struct KernelPart {
  std::string facts;  // without a source map: the whole object
  std::string tail;   // with one: what follows its array
  std::optional<analyze::SourceMap> source_map;
};

}  // namespace

ManifestText take_manifest_text(std::vector<analyze::KernelPlan>& plans) {
  nlohmann::json kernels = nlohmann::json::array();
  for (analyze::KernelPlan& plan : plans) kernels.push_back(std::move(plan.facts));
  nlohmann::json document = {{"kernels", std::move(kernels)}};
  host_abi::ContractOutcome contract = host_abi::contract(document);
  std::vector<KernelPart> parts;
  parts.reserve(plans.size());
  size_t size = 0;
  for (size_t k = 0; k < plans.size(); ++k) {
    const nlohmann::json& facts = document["kernels"][k];
    KernelPart part;
    part.source_map = std::move(plans[k].source_map);
    plans[k].source_map.reset();
    if (part.source_map) {
      FactsAround around = facts_around_source_map(facts);
      part.facts = std::move(around.head);
      part.tail = std::move(around.tail);
      size += part.source_map->text_bytes();
    } else {
      part.facts = json::write(facts, kManifestWhat);
    }
    size += part.facts.size() + part.tail.size() + 1;
    parts.push_back(std::move(part));
  }
  document = nlohmann::json();
  // The source maps make up almost all of a large manifest: the text is
  // written into the buffer of the first one, the text before it moved to
  // its front, and each is released once written.
  constexpr std::string_view kHead = "{\"kernels\":[";
  constexpr std::string_view kEnd = "]}";
  size += kHead.size() + kEnd.size();
  std::string text;
  std::string head(kHead);
  std::string* out = &head;
  for (KernelPart& part : parts) {
    if (&part != &parts.front()) *out += ',';
    *out += part.facts;
    if (!part.source_map) continue;
    if (out == &head) {
      text = std::move(*part.source_map).take_array_text(head, size);
      out = &text;
    } else {
      part.source_map->write(text);
    }
    part.source_map.reset();
    text += part.tail;
  }
  if (out == &head) text = std::move(head);
  text += kEnd;
  return {tvm_ffi::String::take(std::move(text)), std::move(contract)};
}

tvm_ffi::Array node_lists(std::vector<analyze::KernelPlan> plans) {
  std::vector<tvm_ffi::Any> lists;
  lists.reserve(plans.size());
  for (analyze::KernelPlan& plan : plans) lists.emplace_back(std::move(plan.nodes));
  plans.clear();
  return tvm_ffi::Array::from(std::move(lists));
}

ModuleManifest module_manifest(std::vector<analyze::KernelPlan> plans) {
  ManifestText manifest = take_manifest_text(plans);
  return {std::move(manifest.text), node_lists(std::move(plans)), std::move(manifest.contract)};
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
