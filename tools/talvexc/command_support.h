// What the commands share: the compile schema, reading arrays and maps, and
// turning a service result into its value or a printed failure.
#ifndef TALVEXC_COMMAND_SUPPORT_H_
#define TALVEXC_COMMAND_SUPPORT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "loader.h"
#include "output.h"
#include "tvm_ffi_rt/host.h"

namespace talvexc {

using ffi_host::Any;

// A command's view of one run.
struct Run {
  const FrontendLibrary& frontend;
  const Invocation& inv;
};

[[noreturn]] void UsageError(const std::string& message);

// --schema, or the default schema (no PTX table names, no vector dtypes).
Any CompileSchema(const Invocation& inv);

Any ArrayOf(const std::vector<Any>& items);
Any Item(const Any& array, int64_t i);
int64_t Size(const Any& array);
// The entry under `key`, or None.
Any Entry(const Any& map, std::string_view key);

// The value of a service result; nullopt after printing its failure payload
// (with --json as {"error": payload}).
std::optional<Any> ServiceValue(const Run& run, const Any& result);

// The JSON form of a result of talvex_analyze_module or
// talvex_compile_module, its kernels' node lists as NodeListJson gives them.
Json ModuleResultJson(const Any& result);

int Analyze(const Run& run);
int Compile(const Run& run);
int Topology(const Run& run);

}  // namespace talvexc

#endif  // TALVEXC_COMMAND_SUPPORT_H_
