// The command table, the shared helpers, and the commands that call one
// export on one input: call, host-abi, semantic-ir, post-order.
#include "commands.h"

#include <cstdint>
#include <iostream>
#include <string>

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

// A result that holds IR nodes has two forms: the host's text of it, and
// its distinct nodes, one line each, as post-order prints them (after a
// note, with a line of the result itself unless it is the last of its
// nodes). The host prints an object once per occurrence, so a result that
// shares a node under many parents prints it again under each (a
// condition of 25 levels that each use the level below twice is some
// eighty distinct nodes and 2^25 occurrences), while the node list writes
// each node once but names every field. Both sizes are counted, as they
// would be printed, before either is, and the smaller is printed (the
// host's text where they are equal). The host's text is made only where it
// holds at most this many objects for each byte of the node list; past
// that (it would hold more objects than the list has bytes many times
// over) the node list is printed without it.
constexpr uint64_t kTextObjectsPerListByte = 16;

// The host's text of the result, as printed.
std::string Whole(const Run& run, const Any& result) {
  if (run.inv.json) return JsonText(ToJson(result), true);
  std::string text = ReadableText(result);
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

// The result by its distinct `nodes`, as printed.
std::string ByNodes(const Run& run, const Any& result, const Any& nodes, const ObjectCount& count) {
  NodeList list(nodes);
  const int64_t n = list.size();
  const std::string note = std::to_string(n) + " distinct nodes, one line each: printed whole, the result's " +
                           std::to_string(count.distinct) + " objects would appear " +
                           (count.occurrences == UINT64_MAX ? "more than " : "") +
                           std::to_string(count.occurrences) + " times";
  const bool own_line = ffi_host::ArrayAt(nodes.as_obj(), n - 1).v_obj != result.as_obj();
  if (run.inv.json) {
    Json document{{"note", note}, {"nodes", NodeListJson(nodes)}, {"result", nullptr}};
    if (own_line) {
      NodeLine line = list.ValueLine(result);
      Json children = Json::array();
      for (int64_t child : line.children) children.push_back("op#" + std::to_string(child));
      document["result"] = Json{{"type", line.type}, {"text", line.text}, {"children", std::move(children)}};
    }
    return JsonText(document, true);
  }
  std::string text = note + "\n";
  for (int64_t i = 0; i < n; ++i) text += LineText(list.Line(i));
  if (own_line) {
    NodeLine line = list.ValueLine(result);
    text += line.op + ' ' + line.type + ": " + line.text + "\n";
  }
  return text;
}

// The smaller form of the result (above); the host's text of a result
// that holds no IR node (nor any object but containers).
std::string SmallerForm(const Run& run, const Any& result) {
  const ObjectCount count = CountObjects(result, UINT64_MAX);
  if (count.distinct == count.containers) return Whole(run, result);
  const Any nodes = run.frontend.Call("talvex_post_order_nodes", {result});
  if (Size(nodes) == 0) return Whole(run, result);
  std::string listed = ByNodes(run, result, nodes, count);
  if (count.occurrences / kTextObjectsPerListByte > listed.size()) return listed;
  std::string whole = Whole(run, result);
  return whole.size() <= listed.size() ? whole : listed;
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
  } else {
    std::cout << SmallerForm(run, result);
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
