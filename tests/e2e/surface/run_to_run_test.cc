// The same output in every run: every export over every example it accepts,
// each call made in two talvexc processes whose memory is laid out
// differently, answers byte for byte the same (status, stdout, stderr and
// every file written, manifests and generated modules included). A result
// that depends on where objects lie in memory (a hash of an address, an order
// of addresses) differs between the two: besides address-space layout
// randomisation, the second run's allocator keeps no per-thread cache of
// freed blocks (its objects land elsewhere even where randomisation is
// off) and its environment is larger (its stack starts elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "talvexc_runner.h"

namespace run_to_run_test {
namespace {

namespace fs = std::filesystem;
namespace build = testhost::build;
using ffi_host::Any;
using Json = nlohmann::json;
using Command = std::vector<std::string>;

// The apply-at-once pass exports that take a `PrimFunc`, with their further
// arguments.
const std::vector<Command> kFunctionPasses = {
    {"tile_primitive_dispatch"},
    {"lower_vura_cleanup"},
    {"lower_vura_opaque"},
    {"remap_thread_axis", "json:{}"},
    {"lower_vura_dedup_cu_tensor_maps"},
    {"convert_ssa_prim_func"},
    {"verify_ssa"},
    {"expr_complexity"},
    {"common_subexpr_elim"},
    {"unroll_loop"},
    {"stmt_simplify"},
    {"remove_no_op"},
    {"remove_assume"},
    {"vectorize_loop", "true"},
    {"flatten_buffer"},
    {"pointer_value_type_rewrite"},
    {"lower_warp_memory"},
    {"storage_rewrite"},
    {"make_packed_api"},
    {"lower_tvm_builtin"},
    {"verify_memory"},
    {"decorate_device_scope"},
    {"skip_assert"},
    {"lower_intrin"},
    {"bf16_storage_legalize"},
    {"fp8_storage_legalize"},
    {"bf16_compute_legalize"},
    {"fp8_compute_legalize", "str:float16"},
    {"force_narrow_index_to_int32"},
    {"narrow_data_type", "16"},
};

// Those that take an `IRModule` ("TARGET" stands for the target's file).
const std::vector<Command> kModulePasses = {
    {"inline_private_functions"},
    {"convert_ssa"},
    {"split_host_device"},
    {"make_packed_api_module"},
    {"bind_target", "@TARGET"},
};

// The front end's commands over one kernel file ("KERNEL"); host-abi reads
// its manifest.
const std::vector<Command> kKernelCommands = {
    {"analyze", "KERNEL", "-o", "manifest.json"},
    {"--json", "compile", "KERNEL", "--manifest", "manifest.json"},
    {"--json", "compile", "--analysis-capable", "KERNEL", "--manifest", "manifest.json"},
    {"--json", "compile", "--analysis-capable", "--checker", "racecheck", "KERNEL", "--manifest", "manifest.json"},
    {"topology", "KERNEL"},
    {"call", "talvex_normalize_host_tensor_maps", "@KERNEL", "str:0.21"},
    {"semantic-ir", "KERNEL", "--tvm-version", "0.21"},
    {"post-order", "KERNEL"},
};

// The front-end exports that take no IR.
const std::vector<Command> kPlainCommands = {
    {"call", "talvex_registry", R"(json:{"ptx_table_names": [], "vector_dtype_abis": {}})"},
    {"call", "talvex_ptx_payload_schema"},
    {"call", "talvex_split_thresholds"},
    {"call", "talvex_frontend_identity"},
};

Command With(Command command, const std::string& placeholder, const std::string& value) {
  for (std::string& word : command) {
    if (word == placeholder) word = value;
    if (word == "@" + placeholder) word = "@" + value;
  }
  return command;
}

// `talvexc call` of a pass export over the IR in the file `ir`.
Command Call(const Command& pass, const std::string& ir) {
  Command command{"call", pass[0], "@" + ir};
  command.insert(command.end(), pass.begin() + 1, pass.end());
  return command;
}

std::string WriteGraph(const e2e::ScratchDir& dir, const std::string& name, const Any& value) {
  Any text = ffi_host::CallGlobal("ffi.ToJSONGraphString", {value, Any()});
  return dir.Write(name, std::string(text.as_str())).string();
}

Any Attributes(const Any& func) { return build::Field(build::Field(func, "attrs"), "dict"); }

Any Attribute(const Any& func, std::string_view key) {
  std::optional<Any> value = ffi_host::MapGet(Attributes(func).as_obj(), Any::Str(key));
  return value ? *value : Any();
}

// `func` (changed in place) with the attribute "target" added.
Any WithTarget(Any func, const Any& target) {
  std::vector<std::pair<Any, Any>> entries = ffi_host::MapItems(Attributes(func).as_obj());
  entries.emplace_back(Any::Str("target"), target);
  build::SetField(func, "attrs", build::Node("ir.DictAttrs", {{"dict", build::Map(entries)}}));
  return func;
}

// The manifest of the kernel, when it can be analysed.
std::optional<std::string> ManifestOf(const Any& func) {
  Any schema = build::Map(
      {{Any::Str("ptx_table_names"), build::Array({})}, {Any::Str("vector_dtype_abis"), build::Map({})}});
  e2e::Outcome out = e2e::FrontendWithTestHost().Call("talvex_analyze_module", {build::Array({func}), schema});
  if (out.rc != 0) return std::nullopt;
  Any value = *ffi_host::MapGet(out.result.as_obj(), Any::Str("value"));
  if (value.is_none()) return std::nullopt;
  return std::string(Any::FromView(ffi_host::ArrayAt(value.as_obj(), 0)).as_str());
}

Any ModuleOf(const Any& func, const std::string& name) {
  Any global = build::Node("ir.GlobalVar", {{"name", Any::Str(name)}, {"ty", build::Node("ir.Type", {})}});
  return ffi_host::CallGlobal("testhost.IRModule", {build::Map({{global, func}})});
}

// Every command, over inputs written to `dir`: the example files; each
// kernel with a "target" (CUDA sm_90 with an LLVM host) where it has none,
// so that the passes that need one do their work; each kernel with its
// target in a module of its own; every call node of the examples; a tile
// layout (no example holds one).
std::vector<Command> Commands(const e2e::ScratchDir& dir) {
  e2e::FrontendWithTestHost();
  std::vector<std::string> kernels, modules;
  for (const fs::directory_entry& file : fs::directory_iterator(TALVEX_EXAMPLES_DIR)) {
    std::string name = file.path().filename().string();
    if (name.ends_with("_kernel.json")) kernels.push_back(file.path().string());
    if (name.ends_with("_module.json")) modules.push_back(file.path().string());
  }
  std::sort(kernels.begin(), kernels.end());
  std::sort(modules.begin(), modules.end());
  auto target_of = [](const char* text) { return ffi_host::CallGlobal("target.Target", {Any::Str(text)}); };
  Any target = ffi_host::CallGlobal("target.WithHost", {target_of("cuda -arch=sm_90"), target_of("llvm")});
  const std::string target_file = WriteGraph(dir, "target.json", target);

  std::vector<Command> commands = kPlainCommands;
  Any iter = build::Node("vura.Iter", {{"extent", build::IntImm("int32", 4)},
                                       {"stride", build::IntImm("int32", 2)},
                                       {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str("m")})}});
  Any layout = ffi_host::CallGlobal("vura.TileLayout", {build::Array({iter}), build::Array({}), build::Map({})});
  commands.push_back({"call", "talvex_layout_linear_offsets", "@" + WriteGraph(dir, "layout.json", layout), "6"});
  Command all_kernels{"--json", "compile", "--analysis-capable"};
  all_kernels.insert(all_kernels.end(), kernels.begin(), kernels.end());
  commands.push_back(all_kernels);

  std::vector<std::string> functions = kernels;
  for (const std::string& kernel : kernels) {
    const std::string name = fs::path(kernel).stem().string();
    std::string text = e2e::ReadFile(kernel);
    Any func = ffi_host::CallGlobal("ffi.FromJSONGraphString", {Any::Str(text)});
    for (const Command& command : kKernelCommands) commands.push_back(With(command, "KERNEL", kernel));
    if (std::optional<std::string> manifest = ManifestOf(func)) {
      commands.push_back({"host-abi", dir.Write(name + ".manifest.json", *manifest).string()});
    }

    Json graph = Json::parse(text);
    for (size_t i = 0; i < graph["nodes"].size(); ++i) {
      if (graph["nodes"][i]["type"] != "ir.Call") continue;
      graph["root_index"] = i;
      const std::string call = dir.Write(name + ".call" + std::to_string(i) + ".json", graph.dump()).string();
      commands.push_back({"call", "talvex_ptx_call_parts", "@" + call, "0"});
    }

    if (Attribute(func, "target").is_none()) {
      func = WithTarget(func, target);
      functions.push_back(WriteGraph(dir, name + ".targeted.json", func));
    }
    Any symbol = Attribute(func, "global_symbol");
    modules.push_back(WriteGraph(dir, name + ".module.json",
                                 ModuleOf(func, symbol.is_string() ? std::string(symbol.as_str()) : "main")));
  }
  for (const std::string& ir : functions) {
    for (const Command& pass : kFunctionPasses) commands.push_back(Call(pass, ir));
  }
  for (const std::string& ir : modules) {
    for (const Command& pass : kModulePasses) commands.push_back(With(Call(pass, ir), "TARGET", target_file));
    commands.push_back({"post-order", ir});
    commands.push_back({"semantic-ir", ir});
  }
  return commands;
}

// Where two texts first differ, with a little of each around it.
std::string FirstDifference(const std::string& what, const std::string& a, const std::string& b) {
  if (a == b) return "";
  const size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
  const size_t from = at < 60 ? 0 : at - 60;
  auto near = [&](const std::string& text) { return text.substr(from, at - from + 60); };
  return what + ", byte " + std::to_string(at) + ":\n  " + near(a) + "\n  " + near(b) + "\n";
}

std::string Difference(const e2e::TalvexcRun& a, const e2e::TalvexcRun& b) {
  std::string text;
  if (a.status != b.status) text += "status " + std::to_string(a.status) + " / " + std::to_string(b.status) + "\n";
  text += FirstDifference("stdout", a.out, b.out) + FirstDifference("stderr", a.err, b.err);
  std::map<std::string, std::string> files = a.files;
  files.insert(b.files.begin(), b.files.end());
  for (const auto& [name, content] : files) {
    auto mine = a.files.find(name), theirs = b.files.find(name);
    if (mine == a.files.end() || theirs == b.files.end()) {
      text += name + " written in one run only\n";
    } else {
      text += FirstDifference(name, mine->second, theirs->second);
    }
  }
  return text;
}

TEST(RunToRun, EveryExportAnswersTheSameInEveryProcess) {
  e2e::ScratchDir dir;
  const std::vector<Command> commands = Commands(dir);
  const std::vector<e2e::TalvexcRun> first = e2e::RunTalvexcEach(commands, {});
  const std::vector<e2e::TalvexcRun> second = e2e::RunTalvexcEach(
      commands, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0", "TALVEX_RUN_TO_RUN_PADDING=" + std::string(5000, 'x')});
  ASSERT_EQ(first.size(), commands.size());
  ASSERT_EQ(second.size(), commands.size());
  size_t differing = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string command = "talvexc";
    for (const std::string& word : commands[i]) command += " " + word;
    SCOPED_TRACE(command);
    // Neither a usage error (a wrong row here) nor a process ended by a signal.
    EXPECT_NE(first[i].status, 2) << first[i].err;
    EXPECT_NE(first[i].status, -1) << first[i].err;
    if (first[i] != second[i] && ++differing <= 5) ADD_FAILURE() << Difference(first[i], second[i]);
  }
  EXPECT_EQ(differing, 0u) << "of " << commands.size() << " commands answer differently in the two runs";
}

}  // namespace
}  // namespace run_to_run_test
