// Buffer stores: the value converted to the buffer's element type and
// written by the active lanes that own the element, float8 formats as their
// bits. A store is the mirror of a scalar load, without caller masks.
#include <array>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/emit/lower/tmem.h"

namespace frontend::emit {
namespace {

// Pairs a float8 storage dtype with the name of the generated-code function that turns one f32
// lane into that format's bits.
struct Float8Encoding {
  std::string_view dtype;
  std::string_view helper;
};
// Being listed here is what makes `emit_store` encode a value: a dtype found in the table is
// written as "uint8" bits, and one that is not keeps its own dtype and value text.
constexpr std::array<Float8Encoding, 2> kFloat8Encodings = {{
    {"float8_e4m3fn", "f32_to_float8_e4m3fn_bits"},
    {"float8_e8m0fnu", "f32_to_float8_e8m0fnu_bits"},
}};

}  // namespace

Done emit_store(Emitter& e, const tvm::vura::BufferStore& store) {
  const tvm::vura::BufferVar& buffer = store->buffer;
  // Recorded first: the race checker must see the write even when the
  // store itself cannot be lowered.
  if (Done recorded = memory_support::record_global_write(e, buffer); !recorded.ok()) return recorded;
  // The op id of the store node ends up as the site argument of the emitted memory call, so a
  // store without one fails before its value is lowered.
  Result<int64_t> site = e.static_op_id(store);
  if (!site.ok()) return std::move(site).failure();
  const std::string dtype = analyze::buffer_dtype(buffer);
  Result<const BufferCode*> code = e.buffer_code(buffer);
  if (!code.ok()) return std::move(code).failure();
  const analyze::BufferPlan& plan = e.memory_plan->buffers[code.value()->plan_index];
  Result<RustValue> lowered = e.emit_expr(store->value);
  if (!lowered.ok()) return std::move(lowered).failure();
  RustValue value = std::move(lowered).value();
  // A pointer is stored as its 64-bit addresses. They are bound to a name first, and from here on
  // the value is an ordinary varying u64 that goes through the same conversion and type check as
  // other values.
  if (value.rust_type == "PhysicalPtr") {
    std::string name = e.control_name("stored_generic_address");
    e.emit_built_line(
        [&] { return "let " + name + " = (" + value.code + ").generic_addresses_u64(&ctx, ctx.active_mask())?;"; });
    value = RustValue::named(std::move(name), "u64", true);
  }
  // The Rust type a lane of this dtype must have. It is compared with the converted value further
  // down, so a conversion that yields another type is refused instead of being written.
  std::optional<std::string> rust_type = memory_support::stmt_rust_scalar_type(e.ctx.schema, dtype);
  if (!rust_type) return Failure::unsupported("BufferStore scalar lowering is not implemented for " + dtype);
  const bool tmem = plan.space == analyze::MemorySpace::kTmem;
  if (tmem && e.ctx.schema.vector_dtype_abi(dtype)) {
    return Failure::unsupported("BufferStore for " + dtype + " does not support TMEM storage");
  }
  // Refused before the conversion, which has no float4 form of its own and
  // would otherwise hide why the store cannot be written.
  if (dtype == "float4_e2m1fn" && !tmem) {
    return Failure::unsupported("float4 BufferStore requires an explicit packed-byte frontend lowering");
  }
  Result<RustValue> converted = e.coerce_dtype(std::move(value), dtype, "store_cast");
  if (!converted.ok()) return std::move(converted).failure();
  // The lane-wise form is needed below, where the float8 encoding indexes the value with `[lane]`.
  RustValue lanes = e.as_warp_value(std::move(converted).value());
  if (lanes.rust_type != *rust_type) {
    return Failure::unsupported("BufferStore for " + dtype + " produced Rust value " + lanes.rust_type);
  }
  Result<std::string> storage = buffer_ref(e, buffer);
  if (!storage.ok()) return std::move(storage).failure();
  // Tensor memory leaves here with the value already converted and checked. The physical index and
  // the ownership mask below are computed for the other spaces.
  if (tmem) {
    return emit_tmem_store(e, store, static_cast<uint64_t>(site.value()), dtype, lanes.code, storage.value());
  }
  std::vector<tvm::ir::Expr> indices;
  for (int64_t i = 0; i < store->indices.size(); ++i) indices.push_back(store->indices[i]);
  Result<RustValue> index = physical_index(e, buffer, indices);
  if (!index.ok()) return std::move(index).failure();
  // Starts from the active lanes and keeps those that own the element. The result goes into the
  // context expression of this one access.
  Result<std::string> mask = physical_access_mask(e, buffer, indices, "ctx.active_mask()");
  if (!mask.ok()) return std::move(mask).failure();
  std::string stored = lanes.code;
  std::string memory_dtype = dtype;
  // For "float8_e4m3fn" with lanes in `v`, this emits `WarpValue::from_fn(|lane|
  // f32_to_float8_e4m3fn_bits(v[lane]))` under a new name, and the access then uses that name with
  // the memory dtype "uint8". At most one row matches, since the two dtypes differ.
  for (const Float8Encoding& row : kFloat8Encodings) {
    if (row.dtype != dtype) continue;
    stored = e.control_name("float8_store_bits");
    e.emit_built_line([&] {
      return "let " + stored + " = WarpValue::from_fn(|lane| " + std::string(row.helper) + "(" + lanes.code +
             "[lane]));";
    });
    memory_dtype = "uint8";
  }
  Result<std::string> label = logical_buffer_name(e, buffer);
  if (!label.ok()) return std::move(label).failure();
  // `storage`, `index` and `label` are moved from here and must not be read afterwards.
  const memory_support::ElementAccess access{memory_support::buffer_space_marker(plan),
                                             memory_dtype,
                                             std::move(storage).value(),
                                             std::move(index).value().code,
                                             plan.layout.element_bytes,
                                             std::move(label).value(),
                                             abi::site(static_cast<uint64_t>(site.value())),
                                             "ctx.with_active_mask(" + mask.value() + ")"};
  if (Done written = memory_support::emit_element_store(e, access, stored); !written.ok()) return written;
  // Counted after the write has been emitted, so a store refused on the way here leaves the
  // counter as it was.
  ++e.write_counter;
  return done();
}

}  // namespace frontend::emit
