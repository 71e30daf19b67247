// topology: the launch topology of one kernel under values of its launch
// variables, named on the command line (--launch NAME=VALUE) and bound to
// every variable of that name in the kernel.
#include <charconv>
#include <iostream>
#include <map>
#include <set>

#include "command_support.h"
#include "inputs.h"
#include "output.h"

namespace talvexc {
namespace {

// "128" an integer, "true"/"false" a boolean, "0.5" a float.
std::optional<Any> LaunchValue(const std::string& text) {
  if (text == "true" || text == "false") return Any::Bool(text == "true");
  const char* first = text.data();
  const char* last = first + text.size();
  int64_t integer = 0;
  if (auto [end, ec] = std::from_chars(first, last, integer); ec == std::errc() && end == last) {
    return Any::Int(integer);
  }
  double real = 0;
  if (auto [end, ec] = std::from_chars(first, last, real); ec == std::errc() && end == last) {
    return Any::Float(real);
  }
  return std::nullopt;
}

// The kernel's variables by name, in the front end's node order.
std::map<std::string, std::vector<Any>, std::less<>> VariablesByName(const Run& run, const Any& kernel) {
  int32_t var_index = ffi_host::TypeIndexOf("ir.Var");
  Any nodes = run.frontend.Call("talvex_post_order_nodes", {kernel});
  std::map<std::string, std::vector<Any>, std::less<>> variables;
  for (int64_t n = 0; n < Size(nodes); ++n) {
    Any node = Item(nodes, n);
    if (!node.is_instance(var_index)) continue;
    variables[std::string(ffi_host::GetField(node, "name").as_str())].push_back(std::move(node));
  }
  return variables;
}

// The launch values map: each --launch NAME=VALUE for every variable of the
// kernel named NAME.
Any LaunchValues(const Run& run, const Any& kernel) {
  auto variables = VariablesByName(run, kernel);
  std::set<std::string> bound;
  std::vector<std::pair<Any, Any>> entries;
  for (const std::string& binding : run.inv.launch) {
    size_t equals = binding.find('=');
    if (equals == std::string::npos || equals == 0) {
      UsageError("--launch " + binding + ": expected NAME=VALUE");
    }
    std::string name = binding.substr(0, equals);
    std::optional<Any> value = LaunchValue(binding.substr(equals + 1));
    if (!value) UsageError("--launch " + binding + ": the value must be an integer, true/false or a float");
    if (!bound.insert(name).second) UsageError("--launch " + binding + ": `" + name + "` is bound twice");
    auto found = variables.find(name);
    if (found == variables.end()) {
      UsageError("--launch " + binding + ": " + run.inv.inputs.front() + " has no variable named `" + name + "`");
    }
    for (const Any& var : found->second) entries.emplace_back(var, *value);
  }
  return Any::Object(ffi_host::MakeMap(std::span<const std::pair<Any, Any>>(entries)));
}

}  // namespace

int Topology(const Run& run) {
  const std::string& path = run.inv.inputs.front();
  std::vector<Any> kernels = LoadKernels({path});
  if (kernels.size() != 1) {
    UsageError(path + " holds " + std::to_string(kernels.size()) + " kernels; topology takes one");
  }
  Any values = LaunchValues(run, kernels.front());
  std::optional<Any> value = ServiceValue(
      run, run.frontend.Call("talvex_launch_topology", {kernels.front(), CompileSchema(run.inv), values}));
  if (!value) return kExitFailure;
  PrintJson(LibraryJson(value->as_str(), "a launch topology"), run.inv.json);
  return kExitOk;
}

}  // namespace talvexc
