// Service results and failure payloads: how an export that can meet a
// modelled failure hands its outcome to the host.
#ifndef TALVEX_FRONTEND_SERVICE_H_
#define TALVEX_FRONTEND_SERVICE_H_

#include <nlohmann/json.hpp>

#include "ffi/any.h"
#include "ffi/map.h"
#include "frontend/analyze/base/failure.h"

namespace frontend {

// The payload object of a failure ("kind", "message" and by variant
// "unsupported", "span", "target"). A Host failure has no payload: its
// error is thrown, unchanged.
nlohmann::json failure_payload(analyze::Failure failure);

// A JSON value as a TVM FFI value: objects become Maps (keys inserted in
// ascending byte order), arrays Arrays, integers from 2^63 up floats.
tvm_ffi::Any payload_value(const nlohmann::json& value);

// {"value": value, "error": None}.
tvm_ffi::Map service_result(tvm_ffi::Any value);
// {"value": None, "error": payload}; a Host failure is thrown instead.
tvm_ffi::Map service_result(analyze::Failure failure);
tvm_ffi::Map service_result(analyze::Result<tvm_ffi::Any> outcome);

}  // namespace frontend

#endif  // TALVEX_FRONTEND_SERVICE_H_
