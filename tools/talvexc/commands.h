// talvexc's commands: each runs exports of the front-end library on its
// inputs, prints the outcome and returns the exit status.
#ifndef TALVEXC_COMMANDS_H_
#define TALVEXC_COMMANDS_H_

#include "command_line.h"
#include "loader.h"

namespace talvexc {

// Usage faults found while running (a --launch that names no variable, a
// kernel file with several kernels) are thrown as ffi_host::Error of kind
// "UsageError"; every other error is thrown as it was raised.
int RunCommand(const FrontendLibrary& frontend, const Invocation& invocation);

}  // namespace talvexc

#endif  // TALVEXC_COMMANDS_H_
