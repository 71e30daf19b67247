// The bodies of the front-end exports that rest only on the calling
// contract, service results and host services.
#ifndef TALVEX_FRONTEND_SURFACE_H_
#define TALVEX_FRONTEND_SURFACE_H_

#include <cstdint>

#include "ffi/any.h"
#include "ffi/array.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/ir/call.h"

namespace frontend {

using CompileSchema = tvm_ffi::TypedMap<tvm_ffi::String, tvm_ffi::Any>;

// An "ir.Call" argument of an export: a call or an object of a type the
// host derives from it.
struct CallArgument {
  tvm::ir::Call call;
};

// The fourteen default split thresholds under their keys.
tvm_ffi::Map split_thresholds();
// {"call": [keys of a PTX payload], "operand": [keys of one operand]}.
tvm_ffi::Map ptx_payload_schema();
// The parts of one PTX call for the host's decoder: [operator name, the
// call's argument Array itself, the last count + 1 arguments mapped to their
// string values (None for a non-string), span or None, type]. ValueError
// "invalid PTX modifier count" for a negative count; a callee that is not an
// "ir.Op" is a conversion TypeError.
tvm_ffi::Array ptx_call_parts(CallArgument call, int64_t modifier_count);
// The service result whose value is the registry report text; a schema
// error is raised.
tvm_ffi::Map registry(CompileSchema compile_schema);

}  // namespace frontend

template <>
struct tvm_ffi::TypeTraits<frontend::CallArgument> {
  static std::string type_str() { return "ir.Call"; }
  static bool check_any_strict(AnyView v);
  static frontend::CallArgument copy_from_any_view_after_check(AnyView v);
  static std::optional<frontend::CallArgument> try_cast_from_any_view(AnyView) noexcept {
    return std::nullopt;
  }
};

#endif  // TALVEX_FRONTEND_SURFACE_H_
