// Explicit destination stores: an instruction's result written into the
// buffer element its destination operand names, and the local-memory
// helper functions through which numeric modules reach per-lane buffers.
#include <string>
#include <utility>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/tables.h"
#include "tvm/ir/type_index.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit::memory_support {
namespace {

using analyze::MemorySpace;

// Register variants of the local-memory helpers, in rendering order.
constexpr std::pair<std::string_view, std::string_view> kLocalHelperTypes[] = {
    {"f32", "F32"}, {"i32", "I32"}, {"i64", "I64"}, {"u16", "U16"}, {"u32", "U32"}, {"u64", "U64"},
};

// Destination dtypes that emit_explicit_buffer_store refuses, even when the value has the right
// register type.
constexpr std::string_view kPackedDtypes[] = {"float8_e8m0fnu", "float8_e4m3fn", "float4_e2m1fn"};

// Rust text of the decoder that write_cvta calls. A lane whose address does not decode gets
// u32::MAX as a marker, and the error is raised only if an active lane holds it. Inactive lanes
// may therefore carry the marker in the result, so callers must not read them.
constexpr std::string_view kSharedAddressDecoder =
    "#[inline(never)]\n"
    "fn talvex_decode_shared_address(\n"
    "    pointer: &WarpValue<u64>, physical: &PhysicalMemory, ctx: WarpContext,\n"
    ") -> Result<WarpValue<u32>, EngineError> {\n"
    "    let result = WarpValue::from_fn(|lane| decode_generic_shared_address(pointer[lane]).unwrap_or(u32::MAX));\n"
    "if ctx.active_mask().into_iter().any(|lane| result[lane] == u32::MAX) { return "
    "Err(EngineError::message(\"cvta.to.shared requires a generic shared address\")); }\n"
    "    Ok(result)\n"
    "}";

// Gives buffer errors one shape: name "a" and detail "x" become "buffer:a:x".
Failure buffer_unsupported(const std::string& name, const std::string& detail) {
  return Failure::unsupported("buffer:" + name + ":" + detail);
}

// Builds the load and the store function for one register type. The pair "f32", "F32" yields
// talvex_local_ld_f32 and talvex_local_st_f32, the names that local_memory_call composes.
std::string local_helper_pair(std::string_view type, std::string_view variant) {
  const std::string t(type), v(variant);
  // This text uses the parameter names of the generated functions, so it must change together with
  // the parameter list below.
  const std::string address = "v2_buffer_address::<v2::Local>(buffer, index, itemsize, label)";
  const std::string load = abi::warp_call("mem::ld", "site", {address},
                                          "v2::mem::variant::Ld<v2::reg::variant::" + v + ", v2::Local>",
                                          std::nullopt, false, true);
  const std::string store =
      abi::warp_call("mem::st", "site", {"(" + address + ", v2_register(value.clone()))"},
                     "v2::mem::variant::St<v2::reg::variant::" + v + ", v2::Local>", std::nullopt, false, true);
  const std::string head = "#[inline(never)]\nfn talvex_local_";
  // The list is left without its closing parenthesis: the load closes it at once, while the store
  // first appends its value parameter.
  const std::string params = "(warp: &mut TalVexWarpEngine, ctx: WarpContext, site: v2::SiteId,\n"
                             "    buffer: &RuntimeBuffer, index: &WarpValue<i64>, itemsize: usize, label: &'static str";
  return head + "ld_" + t + params + ") -> Result<WarpValue<" + t + ">, EngineError> {\n" +
         "    Ok(v2_register_out(" + load + "))\n}\n" +
         head + "st_" + t + params + ", value: &WarpValue<" + t + ">) -> Result<(), EngineError> {\n" +
         "    " + store + ";\n    Ok(())\n}";
}

}  // namespace

// Tells whether generated code may call the helper functions. write_cvta asks this before it calls
// talvex_decode_shared_address, so a module for which this is true needs the text from
// local_memory_helpers.
bool local_memory_helpers_enabled(const Emitter& e) { return !e.analysis_capable && !e.diagnostic; }

// Checks the destination, brings the value to the element's register type, then emits one element
// store whose mask combines the owning lanes with the caller's lane selection. Without
// storage_dtype the value is converted to the buffer's dtype; with it the value is taken as raw
// bits.
Done emit_explicit_buffer_store(Emitter& e, const tvm::ir::Expr& destination, RustValue value, uint64_t site,
                                const std::optional<tvm::ir::Expr>& predicate,
                                const std::optional<std::string>& lane_mask,
                                const std::optional<std::string>& storage_dtype) {
  // The two are alternative ways to select lanes: predicate is an expression still to be lowered,
  // lane_mask is mask text already generated. Neither is required.
  if (predicate && lane_mask) {
    return Failure::host("ValueError", "explicit store requires one predicate authority");
  }
  // The static_cast below checks nothing itself, so the kind has to be established first.
  if (!tvm::ir::is_kind(destination.type_index(), tvm::ir::Kind::TensorLoad)) {
    return Failure::unsupported("explicit instruction destination must be a concrete TensorLoad lvalue");
  }
  const auto* load = static_cast<const tvm::ir::TensorLoadObj*>(destination.get());
  std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load->buffer);
  if (!buffer) return Failure::not_covered("explicit destination source is not a typed buffer");
  if (Done recorded = record_global_write(e, *buffer); !recorded.ok()) return recorded;

  std::vector<tvm::ir::Expr> indices;
  for (int64_t i = 0; i < load->indices.size(); ++i) indices.push_back(load->indices[i]);
  Result<const BufferCode*> code = e.buffer_code(*buffer);
  if (!code.ok()) return std::move(code).failure();
  const analyze::BufferPlan& plan = e.memory_plan->buffers[code.value()->plan_index];
  const std::string& name = plan.name;
  const std::string dtype = analyze::buffer_dtype(*buffer);
  if (plan.space == MemorySpace::kTmem) {
    return buffer_unsupported(name, "explicit instruction destinations do not support TMEM");
  }
  if (e.ctx.schema.vector_dtype_abi(dtype)) {
    return buffer_unsupported(name, "explicit instruction destination must be scalar");
  }
  // dtype is what the buffer declares; stored is the type under which the bits are written. They
  // differ only with an override.
  const std::string stored = storage_dtype.value_or(dtype);
  const int64_t item_size = plan.layout.element_bytes;
  if (storage_dtype) {
    // The one override allowed is a 16-bit float buffer written as uint16. For instance
    // bfloat16->uint16 passes, while float32->uint16 is refused.
    if ((dtype != "bfloat16" && dtype != "float16") || *storage_dtype != "uint16") {
      return buffer_unsupported(name, "raw storage override " + dtype + "->" + *storage_dtype + " is not implemented");
    }
    std::optional<int64_t> size = tables::dtype_itemsize(e.ctx.schema, *storage_dtype);
    // An unknown size is an empty optional, which never equals item_size, so it fails here too and
    // is printed as "None".
    if (size != item_size) {
      return buffer_unsupported(name, "raw storage override " + *storage_dtype + " has size " +
                                          (size ? std::to_string(*size) : "None") + ", expected " +
                                          std::to_string(item_size));
    }
  }
  std::optional<std::string> register_type = stmt_rust_scalar_type(e.ctx.schema, stored);
  if (!register_type) return buffer_unsupported(name, "explicit store is not implemented for " + stored);
  // Raw bits must not go through a numeric cast, which would change them, so an override skips the
  // conversion.
  if (!storage_dtype) {
    Result<RustValue> cast = e.coerce_dtype(std::move(value), dtype, "explicit_store_cast");
    if (!cast.ok()) return std::move(cast).failure();
    value = std::move(cast).value();
  }
  RustValue warp = e.as_warp_value(std::move(value));
  // With an override this is the only check on the value's own type, since no cast has run.
  if (warp.rust_type != *register_type) {
    return buffer_unsupported(name, "explicit store produced " + warp.rust_type + ", expected " + *register_type);
  }
  for (std::string_view packed : kPackedDtypes) {
    if (dtype == packed) return buffer_unsupported(name, "explicit store does not support packed " + dtype);
  }

  const std::string_view space = buffer_space_marker(plan);
  Result<RustValue> index = physical_index(e, *buffer, indices);
  if (!index.ok()) return std::move(index).failure();
  // Starts from the active lanes and asks which of them may access this element. The predicate or
  // lane mask can only narrow the result, as both are joined with &. Owners "m" and lane mask "s"
  // give "(m) & s".
  Result<std::string> owners = physical_access_mask(e, *buffer, indices, "ctx.active_mask()");
  if (!owners.ok()) return std::move(owners).failure();
  std::string mask = std::move(owners).value();
  if (predicate) {
    Result<std::string> lanes = instruction_predicate_mask(e, *predicate, "explicit_store_predicate",
                                                           "explicit instruction predicate must lower to bool or integer");
    if (!lanes.ok()) return std::move(lanes).failure();
    mask = "(" + mask + ") & " + lanes.value();
  } else if (lane_mask) {
    mask = "(" + mask + ") & " + *lane_mask;
  }
  Result<std::string> reference = buffer_ref(e, *buffer);
  if (!reference.ok()) return std::move(reference).failure();
  Result<std::string> label = logical_buffer_name(e, *buffer);
  if (!label.ok()) return std::move(label).failure();
  // Both 128-bit integers are stored as a pair of 64-bit words. Only the register dtype changes;
  // the item size still comes from the buffer's layout.
  const std::string register_dtype = stored == "int128" || stored == "uint128" ? "uint64x2" : stored;
  // The mask goes in by way of the context, so the store sees only the selected lanes as active.
  const ElementAccess access{space,
                             register_dtype,
                             std::move(reference).value(),
                             std::move(index).value().code,
                             item_size,
                             std::move(label).value(),
                             abi::site(site),
                             "ctx.with_active_mask(" + mask + ")"};
  return emit_element_store(e, access, warp.code);
}

// Composes a call whose argument order must match the signatures from local_helper_pair. With
// "ld", "f32", context ctx, site s, buffer b, index i, size 4 and label "x" it gives
// talvex_local_ld_f32(warp, ctx, s, &(b), &(i), 4_usize, "x"). The text has no trailing ?, so the
// generated Result is still to be handled by the user of the text.
std::string local_memory_call(std::string_view operation, std::string_view rust_type, std::string_view context,
                              std::string_view site, std::string_view buffer, std::string_view index,
                              uint64_t item_size, std::string_view label, const std::optional<std::string>& value) {
  std::string text = "talvex_local_" + std::string(operation) + "_" + std::string(rust_type) + "(warp, " +
                     std::string(context) + ", " + std::string(site) + ", &(" + std::string(buffer) + "), &(" +
                     std::string(index) + "), " + std::to_string(item_size) + "_usize, " + tables::json_string(label);
  // Only the store helper has this last parameter, so a value belongs with "st" and none with
  // "ld".
  if (value) text += ", &(" + *value + ")";
  return text + ")";
}

// Returns the decoder followed by a load and store pair for each table entry, separated by blank
// lines. The order is fixed by the table, so the text is the same on each call.
std::string local_memory_helpers() {
  std::string text(kSharedAddressDecoder);
  for (const auto& [type, variant] : kLocalHelperTypes) text += "\n\n" + local_helper_pair(type, variant);
  return text;
}

}  // namespace frontend::emit::memory_support
