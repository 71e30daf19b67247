// The commands of talvexc that run the front end's drivers and queries on
// kernels read from JSON graph files, printing their results readably.
#ifndef TALVEXC_COMMANDS_H_
#define TALVEXC_COMMANDS_H_

#include <string>
#include <vector>

#include "loader.h"

namespace talvexc {

// Whether `name` is a command rather than an export.
bool IsCommand(const std::string& name);
// Runs the command with its arguments and prints its result to stdout; the
// exit status: 0, or 1 when the front end reported a failure payload. JSON
// texts are pretty-printed when `pretty` is set. Usage faults are thrown as
// ffi_host::Error of kind "UsageError".
int RunCommand(const FrontendLibrary& frontend, const std::string& name,
               const std::vector<std::string>& arguments, bool pretty);

}  // namespace talvexc

#endif  // TALVEXC_COMMANDS_H_
