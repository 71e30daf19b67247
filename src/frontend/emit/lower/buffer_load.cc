// Buffer loads: one engine load per warp at the element's physical index,
// under the active lanes narrowed to the element's owners, with storage-only
// float formats decoded to f32 per lane afterwards.
#include <array>
#include <utility>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/vector.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/calls.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/emit/lower/tmem.h"
#include "tvm/ir/type_index.h"

namespace frontend::emit {
namespace {

using analyze::MemorySpace;
using tvm::ir::Kind;
using tvm::ir::is_kind;

// Lowers a buffer read to the text of an engine load. emit_buffer_load settles the site number and
// passes a SettledLoad to load_element, which picks the route: a whole-vector read goes to
// vector_load, which comes back to load_element once per component; TMEM has its own emitter; the
// rest compute an index, narrow the mask, write one load and decode its bits if needed. The
// constant tables and warp_load_plan choose the carrier dtype and the decode helper. Emitted lines
// must keep their order, since later ones use names bound by earlier ones.
struct DecodeRow {
  std::string_view dtype;
  std::string_view helper;
};
constexpr std::array<DecodeRow, 4> kDecodeHelpers = {{
    {"float8_e4m3fn", "float8_e4m3fn_bits_to_f32"},
    {"float8_e8m0fnu", "float8_e8m0fnu_bits_to_f32"},
    {"bfloat16", "bf16_bits_to_f32"},
    {"float16", "fp16_bits_to_f32"},
}};

// The dtypes the engine moves as another carrier. The 16-bit floats have
// carriers of their own that already give f32, so their decode is dropped.
struct MemoryForm {
  std::string_view dtype;
  std::string_view memory_dtype;
  // True when the carrier delivers raw bits, so the helper chosen by warp_load_plan must still run
  // on them.
  bool decoded;
};
constexpr std::array<MemoryForm, 6> kMemoryForms = {{
    {"int128", "uint64x2", false},
    {"uint128", "uint64x2", false},
    {"float8_e4m3fn", "uint8", true},
    {"float8_e8m0fnu", "uint8", true},
    {"float16", "float16", false},
    {"bfloat16", "bfloat16", false},
}};

// The two loads that read a whole vector as contiguous scalar elements.
struct VectorLoadForm {
  std::string_view dtype;
  std::string_view lane_dtype;
  std::string_view lane_type;
  int64_t lanes;
  MemorySpace space;
  std::string_view space_name;
};
// A row ties the result to one source dtype, component count and storage space: float32x4 needs
// four float32 elements in shared memory, uint32x2 two uint32 elements in global memory.
constexpr std::array<VectorLoadForm, 2> kVectorLoads = {{
    {"float32x4", "float32", "f32", 4, MemorySpace::kShared, "shared"},
    {"uint32x2", "uint32", "u32", 2, MemorySpace::kGlobal, "global"},
}};

// Supplies wording for refusals; kLocal reads as "register" and kLocalScalar as "local".
std::string_view memory_space_name(MemorySpace space) {
  switch (space) {
    case MemorySpace::kGlobal: return "global";
    case MemorySpace::kShared: return "shared";
    case MemorySpace::kLocalScalar: return "local";
    case MemorySpace::kLocal: return "register";
    case MemorySpace::kTmem: return "tmem";
  }
  return "";
}

// Decides whether a register_mask applies; both local spaces count.
bool in_registers(MemorySpace space) { return space == MemorySpace::kLocalScalar || space == MemorySpace::kLocal; }

bool is_ramp(const tvm::ir::Expr& index) { return is_kind(index.type_index(), Kind::Ramp); }

// A load after its site is settled: `site` is absent when the site is to be
// a synthetic one taken as the engine call is written.
struct SettledLoad {
  // Rust text of the lanes to load; when absent, ctx.active_mask() is used.
  std::optional<std::string> mask;
  // Takes the place of mask for buffers held in registers and is ignored for other spaces. Giving
  // both masks is refused, whatever the space.
  std::optional<std::string> register_mask;
  bool zero_fill;
  // Absent means the buffer's own dtype; a different dtype sends the request to vector_load.
  std::optional<std::string> result_dtype;
  std::optional<uint64_t> site;
};

// Declared ahead because it and vector_load call each other. The recursion stops after one step,
// since component requests carry no result_dtype.
Result<RustValue> load_element(Emitter& e, const tvm::vura::BufferVar& buffer,
                               std::span<const tvm::ir::Expr> indices, SettledLoad request);

// Checks the dtype, the indices and the storage before any component is loaded, then joins the
// components into one value per warp lane. It dereferences result_dtype, which load_element
// guarantees by coming here only when the requested dtype differs from the element's.
Result<RustValue> vector_load(Emitter& e, const tvm::vura::BufferVar& buffer, std::span<const tvm::ir::Expr> indices,
                              const analyze::BufferPlan& plan, const std::string& element_dtype,
                              const SettledLoad& request) {
  const std::string& dtype = *request.result_dtype;
  const VectorLoadForm* form = nullptr;
  for (const VectorLoadForm& row : kVectorLoads) {
    if (row.dtype == dtype) form = &row;
  }
  if (form == nullptr) return Failure::unsupported("contiguous vector load dtype " + dtype + " is not implemented");
  if (element_dtype != form->lane_dtype) {
    return Failure::unsupported(dtype + " load requires " + std::string(form->lane_dtype) + " source elements");
  }
  if (indices.empty() || !is_ramp(indices.back())) {
    return Failure::unsupported(dtype + " load requires a final Ramp index");
  }
  for (size_t i = 0; i + 1 < indices.size(); ++i) {
    if (is_ramp(indices[i])) return Failure::unsupported(dtype + " load permits a Ramp only on the final axis");
  }
  Result<analyze::ContiguousRamp> ramp =
      analyze::classify_contiguous_ramp(e.ctx, tvm::prim::Ramp::unchecked(indices.back()), form->lanes);
  if (!ramp.ok()) return std::move(ramp).failure();
  if (plan.space != form->space) {
    return Failure::unsupported(dtype + " load requires " + std::string(form->space_name) + " storage, got " +
                                std::string(memory_space_name(plan.space)));
  }
  std::vector<tvm::ir::Expr> lane_indices(indices.begin(), indices.end());
  std::vector<std::string> lanes;
  // Component 0 uses the ramp's base unchanged and later ones add their number: a float32x4 load
  // with base b reads b, b + 1, b + 2 and b + 3. Only the last index is replaced; the outer axes
  // stay fixed.
  for (int64_t i = 0; i < form->lanes; ++i) {
    Result<tvm::ir::PrimExpr> index = ramp.value().base;
    if (i > 0) index = analyze::op_binary("_OpAdd", tvm_ffi::Any(ramp.value().base), tvm_ffi::Any(i));
    if (!index.ok()) return std::move(index).failure();
    lane_indices.back() = index.value();
    // The register mask is left out because load_element has already folded it into mask where it
    // applies. A given site is shared by the components; without one, each component load draws
    // its own.
    Result<RustValue> lane = load_element(
        e, buffer, lane_indices, SettledLoad{request.mask, std::nullopt, request.zero_fill, std::nullopt, request.site});
    if (!lane.ok()) return lane;
    if (lane.value().rust_type != form->lane_type) {
      return Failure::unsupported(dtype + " component load produced an invalid type");
    }
    lanes.push_back(lane.value().code);
  }
  if (dtype == "uint32x2") {
    // Component 0 fills the low 32 bits and component 1 the high ones: elements 1 and 2 give 1 |
    // (2 << 32) = 8589934593. The casts to u64 come first, so the shift has room.
    std::string name = e.control_name("packed_u32x2");
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| (" + lanes[0] + "[lane] as u64) | (((" + lanes[1] +
                "[lane]) as u64) << 32));");
    return RustValue::named(std::move(name), "u64", true);
  }
  std::string name = e.control_name("loaded_f32x4");
  std::string elements;
  for (const std::string& lane : lanes) elements += (elements.empty() ? "" : ", ") + lane + "[lane]";
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| [" + elements + "]);");
  return RustValue::named(std::move(name), "F32x4", true);
}

// Takes the request by value because it fills in the mask and the site as they are settled.
Result<RustValue> load_element(Emitter& e, const tvm::vura::BufferVar& buffer,
                               std::span<const tvm::ir::Expr> indices, SettledLoad request) {
  const std::string element_dtype = analyze::buffer_dtype(buffer);
  // This may refer into request, so result_dtype must stay in place until the last use of dtype.
  const std::string& dtype = request.result_dtype ? *request.result_dtype : element_dtype;
  Result<const BufferCode*> code = e.buffer_code(buffer);
  if (!code.ok()) return std::move(code).failure();
  const analyze::BufferPlan& plan = e.memory_plan->buffers[code.value()->plan_index];
  if (request.register_mask) {
    if (request.mask) return Failure::unsupported("TensorLoad cannot combine general and register-only access masks");
    if (in_registers(plan.space)) request.mask = std::move(request.register_mask);
  }
  if (dtype != element_dtype) return vector_load(e, buffer, indices, plan, element_dtype, request);
  // A buffer whose elements are themselves vectors is read one whole element at a time, so a Ramp
  // on any axis is refused.
  if (e.ctx.schema.vector_dtype_abi(dtype)) {
    if (plan.space == MemorySpace::kTmem) {
      return Failure::unsupported(dtype + " element loads do not support TMEM storage");
    }
    for (const tvm::ir::Expr& index : indices) {
      if (is_ramp(index)) return Failure::unsupported(dtype + " element load requires scalar indices");
    }
  }
  std::optional<std::string> rust_type = memory_support::stmt_rust_scalar_type(e.ctx.schema, dtype);
  if (!rust_type) return Failure::unsupported("TensorLoad scalar lowering is not implemented for " + dtype);
  std::string result = e.control_name("load");
  Result<std::string> storage = buffer_ref(e, buffer);
  if (!storage.ok()) return std::move(storage).failure();
  if (request.zero_fill && plan.space != MemorySpace::kShared) {
    return Failure::unsupported("Zero-filled padding reads are implemented only for shared memory");
  }
  Result<WarpLoadPlan> load_plan = warp_load_plan(dtype, plan.space);
  if (!load_plan.ok()) return std::move(load_plan).failure();
  const std::string base = request.mask.value_or("ctx.active_mask()");
  if (load_plan.value().kind == WarpLoadPlan::Kind::kTmem) {
    // Leaves before the physical index and access mask are computed; the TMEM emitter gets the
    // logical indices and the base mask instead.
    return emit_tmem_buffer_load(e, buffer, indices,
                                 TmemLoad{std::move(result), std::move(storage).value(), base, dtype,
                                          std::move(*rust_type), request.site});
  }
  Result<RustValue> index = physical_index(e, buffer, indices);
  if (!index.ok()) return std::move(index).failure();
  Result<std::string> mask = physical_access_mask(e, buffer, indices, base);
  if (!mask.ok()) return std::move(mask).failure();
  const std::string& idx = index.value().code;
  // The access below names this context, so its binding has to be written before the load.
  std::string context = e.control_name("load_context");
  e.emit_built_line([&] { return "let " + context + " = ctx.with_active_mask(" + mask.value() + ");"; });

  std::string memory_dtype = dtype;
  std::optional<std::string_view> decode = load_plan.value().decode;
  std::string element_index = idx;
  // For float16 the plan supplies fp16_bits_to_f32, but its row resets the decode because the load
  // already gives f32. float8_e4m3fn is read as uint8 and keeps its helper, and a dtype without a
  // row is its own carrier.
  for (const MemoryForm& form : kMemoryForms) {
    if (form.dtype != dtype) continue;
    memory_dtype = form.memory_dtype;
    if (!form.decoded) decode.reset();
  }
  const bool packed = load_plan.value().kind == WarpLoadPlan::Kind::kPackedFloat4;
  if (packed) {
    // Two 4-bit values share a byte, so the element index is halved: element 5 lies in byte 2.
    element_index = e.control_name("float4_byte_index");
    e.emit_built_line(
        [&] { return "let " + element_index + " = WarpValue::from_fn(|lane| " + idx + "[lane].div_euclid(2_i64));"; });
    memory_dtype = "uint8";
  }
  Result<std::string> label = logical_buffer_name(e, buffer);
  if (!label.ok()) return std::move(label).failure();
  // A separate name is needed only if a later line turns the bits into result; otherwise the load
  // binds result directly.
  const std::string bits = decode || packed ? e.control_name("load_bits") : result;
  if (!request.site) {
    // No node to name the load: a number outside every op id, never handed out twice.
    request.site = e.synthetic_site();
  }
  const memory_support::ElementAccess access{memory_support::buffer_space_marker(plan),
                                             memory_dtype,
                                             storage.value(),
                                             element_index,
                                             plan.layout.element_bytes,
                                             label.value(),
                                             abi::site(*request.site),
                                             context};
  Result<std::string> loaded = memory_support::element_load(e, access);
  if (!loaded.ok()) return std::move(loaded).failure();
  e.emit_built_line([&] { return "let " + bits + " = " + loaded.value() + ";"; });
  if (packed) {
    // The unhalved index picks the half of the byte: with byte 0xA3, element 4 takes 0x3 and
    // element 5 takes 0xA.
    e.emit_built_line([&] {
      return "let " + result + " = WarpValue::from_fn(|lane| { let byte = " + bits + "[lane]; let bits = if " + idx +
             "[lane].rem_euclid(2_i64) == 0 { byte & 0x0f_u8 } else { byte >> 4 }; "
             "float4_e2m1fn_bits_to_f32(bits) });";
    });
  } else if (decode) {
    e.emit_built_line([&] {
      return "let " + result + " = WarpValue::from_fn(|lane| " + std::string(*decode) + "(" + bits + "[lane]));";
    });
  }
  // Booleans are handed on as a lane mask, and the intersection with base keeps lanes outside the
  // request from being set.
  if (dtype == "bool") {
    std::string lanes = e.control_name("load_mask");
    e.emit_built_line([&] { return "let " + lanes + " = " + result + ".to_mask(|_, value| *value) & " + base + ";"; });
    RustValue value = RustValue::named(std::move(lanes), "bool", true);
    value.mask = true;
    return value;
  }
  return RustValue::named(std::move(result), std::move(*rust_type), true);
}

}  // namespace

// TMEM is settled first, so its plans never carry a decode helper. Elsewhere float4 gets the
// packed kind, and the table decides the rest; an unlisted dtype is not refused here but gets a
// plain element plan.
Result<WarpLoadPlan> warp_load_plan(std::string_view dtype, MemorySpace space) {
  const bool float4 = dtype == "float4_e2m1fn";
  if (space == MemorySpace::kTmem) {
    if (float4) return Failure::unsupported("float4 TMEM scalar loads are not implemented");
    return WarpLoadPlan{WarpLoadPlan::Kind::kTmem, std::nullopt};
  }
  if (float4) return WarpLoadPlan{WarpLoadPlan::Kind::kPackedFloat4, std::nullopt};
  for (const DecodeRow& row : kDecodeHelpers) {
    if (row.dtype == dtype) return WarpLoadPlan{WarpLoadPlan::Kind::kElement, row.helper};
  }
  return WarpLoadPlan{WarpLoadPlan::Kind::kElement, std::nullopt};
}

// The site has at most one source: source_op_id is used as given, and source_node is turned into a
// number. With neither it stays empty, and an ordinary element load draws a synthetic one.
Result<RustValue> emit_buffer_load(Emitter& e, const tvm::vura::BufferVar& buffer,
                                   std::span<const tvm::ir::Expr> indices, const BufferLoadOptions& options) {
  if (options.source_node && options.source_op_id) {
    return Failure::unsupported("TensorLoad cannot provide both source_node and source_op_id");
  }
  std::optional<uint64_t> site = options.source_op_id;
  if (options.source_node) site = calls::expr_site_number(e, *options.source_node);
  return load_element(e, buffer, indices,
              SettledLoad{options.mask, options.register_mask, options.zero_fill, options.result_dtype, std::move(site)});
}

}  // namespace frontend::emit
