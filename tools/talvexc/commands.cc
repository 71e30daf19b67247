#include "commands.h"

#include <iostream>
#include <optional>

#include "arguments.h"
#include "printer.h"

namespace talvexc {
namespace {

using ffi_host::Any;

constexpr const char* kDefaultSchema = R"({"ptx_table_names": [], "vector_dtype_abis": {}})";
constexpr int64_t kDefaultAbiVersion = 2;

[[noreturn]] void Usage(const std::string& message) { throw ffi_host::Error("UsageError", message); }

// The command's own options (--name VALUE or --flag) and its operands.
struct CommandLine {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::optional<std::string>>> options;

  std::optional<std::string> Value(const std::string& name) const {
    for (const auto& [n, v] : options) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  bool Has(const std::string& name) const {
    for (const auto& option : options) {
      if (option.first == name) return true;
    }
    return false;
  }
};

CommandLine ReadCommandLine(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& valued,
                            const std::vector<std::string>& flags) {
  CommandLine line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (!a.starts_with("--")) {
      line.operands.push_back(a);
    } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
      if (i + 1 >= arguments.size()) Usage(a + " needs a value");
      line.options.emplace_back(a, arguments[++i]);
    } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      line.options.emplace_back(a, std::nullopt);
    } else {
      Usage("unknown option " + a);
    }
  }
  return line;
}

std::string Text(const Any& value) { return std::string(value.as_str()); }

// A JSON text as it is, or indented.
std::string JsonText(const std::string& text, bool pretty) {
  if (!pretty) return text;
  Any value = ffi_host::CallGlobal("ffi.json.Parse", {Any::Str(text)});
  return Text(ffi_host::CallGlobal("ffi.json.Stringify", {value, Any::Int(2)}));
}

// "@FILE" is the JSON text in FILE; anything else is JSON text.
Any JsonValue(const std::string& text) {
  std::string json = text.starts_with("@") ? ReadTextFile(text.substr(1)) : text;
  return ffi_host::CallGlobal("ffi.json.Parse", {Any::Str(json)});
}

Any Schema(const CommandLine& line) { return JsonValue(line.Value("--schema").value_or(kDefaultSchema)); }

Any ReadGraph(const std::string& path) {
  return ffi_host::CallGlobal("ffi.FromJSONGraphString", {Any::Str(ReadTextFile(path))});
}

// The kernels of the files: each holds one function or an array of them.
Any Kernels(const CommandLine& line) {
  if (line.operands.empty()) Usage("no kernel file named");
  std::vector<Any> kernels;
  for (const std::string& path : line.operands) {
    Any value = ReadGraph(path);
    if (value.type_index() != kTVMFFIArray) {
      kernels.push_back(value);
      continue;
    }
    for (int64_t i = 0; i < ffi_host::ArraySize(value.as_obj()); ++i) {
      kernels.push_back(Any::FromView(ffi_host::ArrayAt(value.as_obj(), i)));
    }
  }
  return Any::Object(ffi_host::MakeArray(std::span<const Any>(kernels)));
}

Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }
Any Entry(const Any& map, std::string_view key) {
  return ffi_host::MapGet(map.as_obj(), Any::Str(key)).value_or(Any());
}

// A failure payload: its kind and message, then its unsupported items or
// its target and span.
void PrintFailure(const Any& payload) {
  std::cout << "failure (" << Text(Entry(payload, "kind")) << "): " << Text(Entry(payload, "message"))
            << "\n";
  Any items = Entry(payload, "unsupported");
  if (!items.is_none()) {
    for (int64_t i = 0; i < ffi_host::ArraySize(items.as_obj()); ++i) {
      std::cout << "  - " << Text(Item(items, i)) << "\n";
    }
  }
  Any target = Entry(payload, "target");
  if (!target.is_none()) std::cout << "  target: " << Text(target) << "\n";
  Any span = Entry(payload, "span");
  if (!span.is_none()) std::cout << "  span: " << Format(span) << "\n";
}

// The value of a service result, or nullopt after printing its failure.
std::optional<Any> ServiceValue(const Any& result) {
  Any error = Entry(result, "error");
  if (!error.is_none()) {
    PrintFailure(error);
    return std::nullopt;
  }
  return Entry(result, "value");
}

void PrintSection(const std::string& title, const std::string& text) {
  std::cout << title << ":\n" << text << "\n";
}

// [manifest, node lists, facts(, source, emission failure)].
int PrintModule(const Any& value, bool pretty) {
  PrintSection("manifest", JsonText(Text(Item(value, 0)), pretty));
  Any lists = Item(value, 1);
  std::cout << "kernel nodes:\n";
  for (int64_t k = 0; k < ffi_host::ArraySize(lists.as_obj()); ++k) {
    std::cout << "  kernel " << k << ": " << ffi_host::ArraySize(Item(lists, k).as_obj()) << " nodes\n";
  }
  PrintSection("host ABI facts", JsonText(Text(Item(value, 2)), pretty));
  if (ffi_host::ArraySize(value.as_obj()) < 5) return 0;
  Any source = Item(value, 3), failure = Item(value, 4);
  if (!source.is_none()) PrintSection("source", Text(source));
  if (failure.is_none()) return 0;
  std::cout << "rendering ";
  PrintFailure(failure);
  return 1;
}

int Analyze(const FrontendLibrary& frontend, const std::vector<std::string>& arguments, bool pretty) {
  CommandLine line = ReadCommandLine(arguments, {"--schema"}, {});
  std::optional<Any> value = ServiceValue(frontend.Call("talvex_analyze_module", std::vector<Any>{Kernels(line), Schema(line)}));
  return value ? PrintModule(*value, pretty) : 1;
}

int Compile(const FrontendLibrary& frontend, const std::vector<std::string>& arguments, bool pretty) {
  CommandLine line = ReadCommandLine(arguments, {"--schema", "--abi-version", "--checker"},
                                     {"--analysis-capable"});
  int64_t abi_version = kDefaultAbiVersion;
  if (std::optional<std::string> text = line.Value("--abi-version")) {
    Any parsed = ParseArgument(*text);
    if (!parsed.is_int()) Usage("--abi-version needs an integer");
    abi_version = parsed.as_int();
  }
  std::vector<std::pair<Any, Any>> flags = {
      {Any::Str("talvex_abi_version"), Any::Int(abi_version)},
      {Any::Str("split_thresholds"), frontend.Call("talvex_split_thresholds", {})},
      {Any::Str("analysis_capable"), Any::Bool(line.Has("--analysis-capable"))},
  };
  if (std::optional<std::string> checker = line.Value("--checker")) {
    flags.emplace_back(Any::Str("analysis_checker"), Any::Str(*checker));
  }
  Any flag_map = Any::Object(ffi_host::MakeMap(std::span<const std::pair<Any, Any>>(flags)));
  std::optional<Any> value =
      ServiceValue(frontend.Call("talvex_compile_module", std::vector<Any>{Kernels(line), Schema(line), flag_map}));
  return value ? PrintModule(*value, pretty) : 1;
}

int HostAbi(const FrontendLibrary& frontend, const std::vector<std::string>& arguments, bool pretty) {
  CommandLine line = ReadCommandLine(arguments, {}, {});
  if (line.operands.size() != 1) Usage("host-abi takes one manifest file");
  Any manifest = Any::Str(ReadTextFile(line.operands[0]));
  std::optional<Any> value = ServiceValue(frontend.Call("talvex_host_abi", std::vector<Any>{manifest}));
  if (!value) return 1;
  std::cout << JsonText(Text(*value), pretty) << "\n";
  return 0;
}

std::string SingleOperand(const CommandLine& line, const std::string& command) {
  if (line.operands.size() != 1) Usage(command + " takes one IR file");
  return line.operands[0];
}

int SemanticIr(const FrontendLibrary& frontend, const std::vector<std::string>& arguments, bool pretty) {
  CommandLine line = ReadCommandLine(arguments, {"--tvm-version"}, {});
  Any ir = ReadGraph(SingleOperand(line, "semantic-ir"));
  Any version = Any::Str(line.Value("--tvm-version").value_or(""));
  std::cout << JsonText(Text(frontend.Call("talvex_semantic_ir_json", std::vector<Any>{ir, version})), pretty)
            << "\n";
  return 0;
}

int PostOrder(const FrontendLibrary& frontend, const std::vector<std::string>& arguments, bool) {
  CommandLine line = ReadCommandLine(arguments, {}, {});
  Any ir = ReadGraph(SingleOperand(line, "post-order"));
  Any nodes = frontend.Call("talvex_post_order_nodes", std::vector<Any>{ir});
  for (int64_t n = 0; n < ffi_host::ArraySize(nodes.as_obj()); ++n) {
    Any node = Item(nodes, n);
    std::cout << "op#" << n << " " << ffi_host::TypeName(node.raw()) << ": " << Format(node) << "\n";
  }
  return 0;
}

struct CommandRow {
  const char* name;
  int (*run)(const FrontendLibrary&, const std::vector<std::string>&, bool);
};

constexpr CommandRow kCommands[] = {
    {"analyze", &Analyze},
    {"compile", &Compile},
    {"host-abi", &HostAbi},
    {"semantic-ir", &SemanticIr},
    {"post-order", &PostOrder},
};

}  // namespace

bool IsCommand(const std::string& name) {
  for (const CommandRow& row : kCommands) {
    if (name == row.name) return true;
  }
  return false;
}

int RunCommand(const FrontendLibrary& frontend, const std::string& name,
               const std::vector<std::string>& arguments, bool pretty) {
  // --pretty may also follow the command.
  std::vector<std::string> rest;
  for (const std::string& a : arguments) {
    if (a == "--pretty") {
      pretty = true;
    } else {
      rest.push_back(a);
    }
  }
  for (const CommandRow& row : kCommands) {
    if (name == row.name) return row.run(frontend, rest, pretty);
  }
  Usage("unknown command " + name);
}

}  // namespace talvexc
