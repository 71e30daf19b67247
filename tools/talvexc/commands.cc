// The command table, the shared helpers, and the commands that call one
// export on one input: call, host-abi, semantic-ir, post-order.
#include "commands.h"

#include <cstdint>
#include <iostream>

#include "command_support.h"
#include "inputs.h"
#include "node_list.h"
#include "output.h"

namespace talvexc {

void UsageError(const std::string& message) { throw ffi_host::Error("UsageError", message); }

Any CompileSchema(const Invocation& inv) {
  if (!inv.schema) return ParseJsonValue(R"({"ptx_table_names": [], "vector_dtype_abis": {}})", "schema");
  return JsonValueOrFile(*inv.schema, "--schema");
}

Any ArrayOf(const std::vector<Any>& items) {
  return Any::Object(ffi_host::MakeArray(std::span<const Any>(items)));
}

Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }

int64_t Size(const Any& array) { return ffi_host::ArraySize(array.as_obj()); }

Any Entry(const Any& map, std::string_view key) {
  return ffi_host::MapGet(map.as_obj(), Any::Str(key)).value_or(Any());
}

std::optional<Any> ServiceValue(const Run& run, const Any& result) {
  Any error = Entry(result, "error");
  if (error.is_none()) return Entry(result, "value");
  if (run.inv.json) {
    PrintJson(Json{{"error", ToJson(error)}}, true);
  } else {
    std::cout << FailureText(error);
  }
  return std::nullopt;
}

namespace {

// The host prints an object once per occurrence, so a result that shares a
// node under many parents prints it again under each: a condition built of
// 25 levels that each use the level below twice is some eighty distinct
// nodes and 2^25 occurrences. A result is printed whole while its text
// holds at most this many objects and this many for each distinct one;
// past that, by its distinct nodes, one line each, as post-order prints
// them.
constexpr uint64_t kWholeTextObjects = 100000;
constexpr uint64_t kWholeTextObjectsPerObject = 8;

bool PrintedWhole(const ObjectCount& count) {
  return count.occurrences <= kWholeTextObjects ||
         (count.occurrences - kWholeTextObjects) / kWholeTextObjectsPerObject <= count.distinct;
}

// The result by its distinct nodes: a note of why, the nodes' lines, and
// a line of the result itself unless it is the last of its nodes.
void PrintByNodes(const Run& run, const Any& result, const ObjectCount& count) {
  const Any nodes = run.frontend.Call("talvex_post_order_nodes", {result});
  NodeList list(nodes);
  const int64_t n = list.size();
  const std::string note = std::to_string(n) + " distinct nodes, one line each: printed whole, the result's " +
                           std::to_string(count.distinct) + " objects would appear " +
                           (count.occurrences == UINT64_MAX ? "more than " : "") +
                           std::to_string(count.occurrences) + " times";
  const bool own_line = n == 0 || ffi_host::ArrayAt(nodes.as_obj(), n - 1).v_obj != result.as_obj();
  if (run.inv.json) {
    Json document{{"note", note}, {"nodes", NodeListJson(nodes)}, {"result", nullptr}};
    if (own_line) {
      NodeLine line = list.ValueLine(result);
      Json children = Json::array();
      for (int64_t child : line.children) children.push_back("op#" + std::to_string(child));
      document["result"] = Json{{"type", line.type}, {"text", line.text}, {"children", std::move(children)}};
    }
    PrintJson(document, true);
    return;
  }
  std::cout << note << "\n";
  PrintNodeLines(nodes);
  if (own_line) {
    NodeLine line = list.ValueLine(result);
    std::cout << line.op << ' ' << line.type << ": " << line.text << "\n";
  }
}

int Call(const Run& run) {
  std::vector<Any> args;
  for (size_t i = 0; i < run.inv.arguments.size(); ++i) {
    args.push_back(ParseCallArgument(run.inv.arguments[i], i + 1));
  }
  Any result = run.frontend.Call(run.inv.export_name, args);
  // A node list is printed as post-order prints it, never as the host's
  // text of every node (which holds the node's whole subtree).
  const bool node_list = run.inv.export_name == "talvex_post_order_nodes" && result.type_index() == kTVMFFIArray;
  const bool module = run.inv.export_name == "talvex_analyze_module" || run.inv.export_name == "talvex_compile_module";
  if (node_list && !run.inv.json) {
    PrintNodeLines(result);
  } else if (node_list || module) {
    Json document = node_list ? NodeListJson(result) : ModuleResultJson(result);
    PrintJson(document, run.inv.json);
  } else if (const ObjectCount count = CountObjects(result, UINT64_MAX); !PrintedWhole(count)) {
    PrintByNodes(run, result, count);
  } else if (run.inv.json) {
    PrintJson(ToJson(result), true);
  } else {
    std::string text = ReadableText(result);
    std::cout << text;
    if (text.empty() || text.back() != '\n') std::cout << '\n';
  }
  return kExitOk;
}

// The facts of a manifest; their error form (names that collide) is a
// failure of the command.
int HostAbi(const Run& run) {
  const std::string& path = run.inv.inputs.front();
  Any manifest = Any::Str(ReadTextFile(path));
  Any result;
  try {
    result = run.frontend.Call("talvex_host_abi", {manifest});
  } catch (const ffi_host::Error& e) {
    throw ffi_host::Error(e.kind(), path + ": " + e.message());  // the manifest is the only input
  }
  std::optional<Any> value = ServiceValue(run, result);
  if (!value) return kExitFailure;
  Json facts = LibraryJson(value->as_str(), "host ABI facts");
  PrintJson(facts, run.inv.json);
  return facts.contains("error") ? kExitFailure : kExitOk;
}

int SemanticIr(const Run& run) {
  Any ir = LoadGraphFile(run.inv.inputs.front());
  Any text = run.frontend.Call("talvex_semantic_ir_json", {ir, Any::Str(run.inv.tvm_version)});
  PrintJson(LibraryJson(text.as_str(), "semantic IR JSON"), run.inv.json);
  return kExitOk;
}

int PostOrder(const Run& run) {
  Any ir = LoadGraphFile(run.inv.inputs.front());
  Any nodes = run.frontend.Call("talvex_post_order_nodes", {ir});
  if (run.inv.json) {
    PrintJson(NodeListJson(nodes), true);
  } else {
    PrintNodeLines(nodes);
  }
  return kExitOk;
}

struct CommandRow {
  const char* name;
  int (*run)(const Run&);
};

constexpr CommandRow kCommands[] = {
    {"call", &Call},
    {"analyze", &Analyze},
    {"compile", &Compile},
    {"topology", &Topology},
    {"host-abi", &HostAbi},
    {"semantic-ir", &SemanticIr},
    {"post-order", &PostOrder},
};

}  // namespace

int RunCommand(const FrontendLibrary& frontend, const Invocation& invocation) {
  for (const CommandRow& row : kCommands) {
    if (invocation.command == row.name) return row.run(Run{frontend, invocation});
  }
  UsageError("unknown command " + invocation.command);
}

}  // namespace talvexc
