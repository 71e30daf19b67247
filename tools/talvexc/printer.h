// Printing a result: strings raw, containers JSON-like, other values in a
// readable form.
#ifndef TALVEXC_PRINTER_H_
#define TALVEXC_PRINTER_H_

#include <string>

#include "tvm_ffi_rt/host.h"

namespace talvexc {

// A top-level string is its raw text; everything else is Format's text.
std::string FormatResult(const ffi_host::Any& value);
// None, true, 42, 2.5, "quoted text", [a, b], {"k": v}, float16x4,
// device(2, 1), or the host's repr of an object (else <type key>).
std::string Format(const ffi_host::Any& value);

}  // namespace talvexc

#endif  // TALVEXC_PRINTER_H_
