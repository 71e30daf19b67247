// The front end's exports, one line each: the exported name (without the
// `__tvm_ffi_` prefix) and the function that implements it.
#include "ffi/export.h"
#include "frontend/drivers.h"
#include "frontend/emit/tma/host_prelude.h"
#include "frontend/host_abi.h"
#include "frontend/identity.h"
#include "frontend/ir_queries.h"
#include "frontend/serialization.h"
#include "frontend/surface.h"

// Publishes the front end's entry points by handing each name and its implementing function to
// TALVEX_FFI_EXPORT, so a call to the name reaches the function beside it. The two are
// independent: a C++ function can be renamed or moved while callers keep the same name. For
// example, talvex_host_abi runs host_abi::host_abi_facts, which takes the manifest text and
// returns its result in a map.
TALVEX_FFI_EXPORT(talvex_frontend_identity, frontend::frontend_identity)
TALVEX_FFI_EXPORT(talvex_split_thresholds, frontend::split_thresholds)
TALVEX_FFI_EXPORT(talvex_ptx_payload_schema, frontend::ptx_payload_schema)
TALVEX_FFI_EXPORT(talvex_registry, frontend::registry)
TALVEX_FFI_EXPORT(talvex_ptx_call_parts, frontend::ptx_call_parts)
TALVEX_FFI_EXPORT(talvex_compile_module, frontend::compile_module)
TALVEX_FFI_EXPORT(talvex_analyze_module, frontend::analyze_module)
TALVEX_FFI_EXPORT(talvex_launch_topology, frontend::launch_topology)
TALVEX_FFI_EXPORT(talvex_host_abi, frontend::host_abi::host_abi_facts)
TALVEX_FFI_EXPORT(talvex_semantic_ir_json, frontend::serialization::semantic_ir_json_export)
TALVEX_FFI_EXPORT(talvex_post_order_nodes, frontend::post_order_nodes)
TALVEX_FFI_EXPORT(talvex_layout_linear_offsets, frontend::layout_linear_offsets)
TALVEX_FFI_EXPORT(talvex_normalize_host_tensor_maps, frontend::normalize_host_tensor_maps)
