// analyze and compile: the front end's drivers on kernel files, with the
// manifest and the generated source written to files on request.
#include <iostream>

#include "command_support.h"
#include "inputs.h"
#include "node_list.h"
#include "output.h"

namespace talvexc {
namespace {

// Positions in the array the module calls return. ModuleDocument reads the first three for both
// commands; Compile alone reads the last two.
constexpr int kManifest = 0, kNodeLists = 1, kFacts = 2, kSource = 3, kRenderingFailure = 4;

// The kernels' entries of the manifest, by position.
const Json& ManifestKernels(const Json& manifest) {
  // Static because the function returns a reference, which must outlive the call. A manifest
  // without a "kernels" array is treated as having no kernels. Otherwise the reference points into
  // `manifest`, which the caller must keep alive.
  static const Json kNone = Json::array();
  auto kernels = manifest.find("kernels");
  return kernels != manifest.end() && kernels->is_array() ? *kernels : kNone;
}

// Falls back to the position when the manifest has no entry or no string name for the kernel: the
// third kernel is then shown as "#2".
std::string KernelName(const Json& manifest, size_t k) {
  const Json& kernels = ManifestKernels(manifest);
  if (k < kernels.size() && kernels[k].contains("name") && kernels[k]["name"].is_string()) {
    return kernels[k]["name"].get<std::string>();
  }
  return "#" + std::to_string(k);
}

// Prints what analyze and compile share: [manifest, node lists, facts].
// The manifest goes to `manifest_file` when one is named; else it is shown
// when `show_manifest` (compile's product is the source, not the manifest).
Json ModuleDocument(const Run& run, const Any& value, const std::optional<std::string>& manifest_file,
                    bool show_manifest) {
  std::string_view manifest_text = Item(value, kManifest).as_str();
  // The file gets the library's text unchanged and before it is parsed; the screen gets the parsed
  // manifest, indented by 2.
  if (manifest_file) WriteTextFile(*manifest_file, manifest_text);
  Json manifest = LibraryJson(manifest_text, "a module manifest");
  Json counts = Json::array();
  Any lists = Item(value, kNodeLists);
  for (int64_t k = 0; k < Size(lists); ++k) counts.push_back(Size(Item(lists, k)));
  Json facts = LibraryJson(Item(value, kFacts).as_str(), "host ABI facts");
  if (!run.inv.json) {
    if (manifest_file) {
      std::cout << "manifest: written to " << *manifest_file << "\n";
    } else if (show_manifest) {
      std::cout << "manifest:\n" << manifest.dump(2) << "\n";
    }
    std::cout << "kernel nodes:\n";
    for (size_t k = 0; k < counts.size(); ++k) {
      std::cout << "  kernel " << KernelName(manifest, k) << ": " << counts[k] << " nodes (op#0..op#"
                << counts[k].get<int64_t>() - 1 << ")\n";
    }
    std::cout << "host ABI facts:\n" << facts.dump(2) << "\n";
  }
  // The values are moved out here, so anything that prints them has to come before this line.
  return Json{{"manifest", std::move(manifest)}, {"node_counts", std::move(counts)}, {"host_abi_facts", std::move(facts)}};
}

// Why no source was rendered although no rendering failed: the kernels'
// "unsupported" lists.
void PrintUnsupportedKernels(const Json& manifest) {
  std::cout << "not rendered: some kernel is unsupported\n";
  const Json& kernels = ManifestKernels(manifest);
  for (size_t k = 0; k < kernels.size(); ++k) {
    auto reasons = kernels[k].find("unsupported");
    // Kernels without reasons are passed over, so the list names just those that give a reason for
    // the missing source.
    if (reasons == kernels[k].end() || !reasons->is_array() || reasons->empty()) continue;
    std::cout << "  kernel " << KernelName(manifest, k) << ":\n";
    for (const Json& reason : *reasons) {
      std::cout << "    - " << (reason.is_string() ? reason.get<std::string>() : reason.dump()) << "\n";
    }
  }
}

Any CompileFlags(const Run& run) {
  std::vector<std::pair<Any, Any>> flags = {
      {Any::Str("talvex_abi_version"), Any::Int(run.inv.abi_version)},
      {Any::Str("split_thresholds"), run.frontend.Call("talvex_split_thresholds", {})},
      {Any::Str("analysis_capable"), Any::Bool(run.inv.analysis_capable)},
  };
  // Without a checker the key is left out of the map rather than set to None.
  if (run.inv.checker) flags.emplace_back(Any::Str("analysis_checker"), Any::Str(*run.inv.checker));
  return Any::Object(ffi_host::MakeMap(std::span<const std::pair<Any, Any>>(flags)));
}

}  // namespace

// Converts a module call's result map, giving the node lists a form of their own. If "value" is
// [manifest, lists, facts], items 0 and 2 go through ToJson, while item 1 becomes one NodeListJson
// array per kernel. A result that is not a map, or a "value" too short to hold node lists, is
// converted by ToJson throughout.
Json ModuleResultJson(const Any& result) {
  if (result.type_index() != kTVMFFIMap && result.type_index() != kTVMFFIDict) return ToJson(result);
  Json document = Json::object();
  for (const auto& [key, entry] : ffi_host::MapItems(result.as_obj())) {
    std::string name = key.is_string() ? std::string(key.as_str()) : ToJson(key).dump();
    // The type is tested before Size, which is meant for arrays; the size test ensures that
    // position kNodeLists exists.
    if (name != "value" || entry.type_index() != kTVMFFIArray || Size(entry) <= kNodeLists) {
      document[name] = ToJson(entry);
      continue;
    }
    Json items = Json::array();
    for (int64_t i = 0; i < Size(entry); ++i) {
      Any item = Item(entry, i);
      if (i != kNodeLists || item.type_index() != kTVMFFIArray) {
        items.push_back(ToJson(item));
        continue;
      }
      Json lists = Json::array();
      for (int64_t k = 0; k < Size(item); ++k) {
        Any list = Item(item, k);
        lists.push_back(list.type_index() == kTVMFFIArray ? NodeListJson(list) : ToJson(list));
      }
      items.push_back(std::move(lists));
    }
    document[name] = std::move(items);
  }
  return document;
}

int Analyze(const Run& run) {
  Any kernels = ArrayOf(LoadKernels(run.inv.inputs));
  std::optional<Any> value =
      ServiceValue(run, run.frontend.Call("talvex_analyze_module", {kernels, CompileSchema(run.inv)}));
  if (!value) return kExitFailure;
  // For analyze the output option names the manifest file; Compile uses that option for the source
  // and takes the manifest path from manifest_output.
  Json document = ModuleDocument(run, *value, run.inv.output, true);
  if (run.inv.json) PrintJson(document, true);
  return kExitOk;
}

// Exit status 1 unless the module was rendered.
int Compile(const Run& run) {
  Any kernels = ArrayOf(LoadKernels(run.inv.inputs));
  Any schema = CompileSchema(run.inv);
  std::optional<Any> value =
      ServiceValue(run, run.frontend.Call("talvex_compile_module", {kernels, schema, CompileFlags(run)}));
  if (!value) return kExitFailure;
  Json document = ModuleDocument(run, *value, run.inv.manifest_output, false);
  // There are three outcomes: a source, a rendering failure, or neither, in which case the
  // manifest's "unsupported" lists explain why.
  Any source = Item(*value, kSource), failure = Item(*value, kRenderingFailure);
  // The source file is written in JSON mode too, and the JSON document still carries the full
  // source.
  if (!source.is_none() && run.inv.output) WriteTextFile(*run.inv.output, source.as_str());
  if (run.inv.json) {
    // A default-constructed Json is null, so the "source" key is present even when nothing was
    // rendered.
    document["source"] = source.is_none() ? Json() : Json(std::string(source.as_str()));
    document["rendering_failure"] = ToJson(failure);
    PrintJson(document, true);
  } else if (!source.is_none()) {
    if (run.inv.output) {
      std::cout << "source: written to " << *run.inv.output << "\n";
    } else {
      std::cout << "source:\n" << source.as_str() << "\n";
    }
  } else if (!failure.is_none()) {
    std::cout << "rendering " << FailureText(failure);
  } else {
    PrintUnsupportedKernels(document["manifest"]);
  }
  // The status depends on the source alone, so JSON output also ends with a failure status when
  // nothing was rendered.
  return source.is_none() ? kExitFailure : kExitOk;
}

}  // namespace talvexc
