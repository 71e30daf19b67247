// The command table, the shared helpers, and the commands that call one
// export on one input: call, host-abi, semantic-ir, post-order.
#include "commands.h"

#include <iostream>

#include "command_support.h"
#include "inputs.h"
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

int Call(const Run& run) {
  std::vector<Any> args;
  for (size_t i = 0; i < run.inv.arguments.size(); ++i) {
    args.push_back(ParseCallArgument(run.inv.arguments[i], i + 1));
  }
  Any result = run.frontend.Call(run.inv.export_name, args);
  if (run.inv.json) {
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

// A statement's text holds its children, numbered before it: one line says
// which node it is.
std::string FirstLine(const std::string& text) {
  size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end) + " ...";
}

int PostOrder(const Run& run) {
  Any ir = LoadGraphFile(run.inv.inputs.front());
  Any nodes = run.frontend.Call("talvex_post_order_nodes", {ir});
  Json listed = Json::array();
  for (int64_t n = 0; n < Size(nodes); ++n) {
    Any node = Item(nodes, n);
    std::string op = "op#" + std::to_string(n);
    std::string type = ffi_host::TypeName(node.raw());
    Json text = ToJson(node);
    if (run.inv.json) {
      listed.push_back(Json{{"op", op}, {"type", type}, {"text", text}});
    } else {
      std::cout << op << " " << type << ": " << FirstLine(text.is_string() ? text.get<std::string>() : text.dump())
                << "\n";
    }
  }
  if (run.inv.json) PrintJson(listed, true);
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
