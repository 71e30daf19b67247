/*
 * Assembles one tile-fill call node directly from IR nodes, over a one-axis region of the caller's
 * buffer.
 */
#include "tile_fill.h"

#include "talvex_testhost/build.h"

namespace e2e {

ffi_host::Any WarpFillOfSixteen(const ffi_host::Any& buffer) {
  namespace build = testhost::build;
  using ffi_host::Any;
  // The region has this one range, so `buffer` is expected to have a single axis of at least 16
  // elements.
  Any range = build::Node("ir.Range", {{"min", build::IntImm("int32", 0)}, {"extent", build::IntImm("int32", 16)}});
  Any region = build::Node("ir.TensorRegion", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})},
                                               {"buffer", buffer},
                                               {"region", build::Array({range})}});
  // Workspace, config and dispatch stay empty; kind 5 is what places the call at warp scope.
  return build::Node("vura.TilePrimitiveCall",
                     {{"op", ffi_host::CallGlobal("ir.GetOp", {Any::Str("vura.tile.fill")})},
                      {"args", build::Array({region, build::IntImm("int32", 7)})},
                      {"workspace", build::Array({})},
                      {"config", build::Map({})},
                      {"dispatch", Any()},
                      {"exec_scope", build::Node("vura.ExecScope", {{"kind", Any::Int(5)}})}});
}

}  // namespace e2e
