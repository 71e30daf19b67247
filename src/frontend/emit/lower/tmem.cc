// Tensor-memory addressing, access markers, and the element reads and
// writes of tensor-memory buffers.
#include "frontend/emit/lower/tmem.h"

#include <utility>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/layout.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/literal.h"

namespace frontend::emit {
namespace {

using analyze::MemorySpace;
using tvm::ir::PrimExpr;

// The float8 formats tensor memory holds as raw bytes, converted to and
// from "f32" at the access.
const StorageFloatCodec* float8_form(std::string_view dtype) {
  const StorageFloatCodec* codec = storage_float_codec(dtype);
  // Only codecs of one byte per element count; for any other dtype the result is null, and the
  // load and store below then move the element without a bit conversion.
  return codec != nullptr && codec->bytes == 1 ? codec : nullptr;
}

std::string name_of(const tvm::vura::BufferVar& buffer) { return buffer.get()->name.str(); }

Result<std::string> carrier_type(const Emitter& e, std::string_view dtype) {
  // A float8 dtype is looked up as "uint8", so the access itself moves raw bytes and the
  // conversion stays in the load and store below. Every other dtype is looked up under its own
  // name.
  Result<std::string_view> carrier =
      tables::v2_memory_type_rust(e.ctx.schema, float8_form(dtype) != nullptr ? "uint8" : dtype);
  if (!carrier.ok()) return std::move(carrier).failure();
  return std::string(carrier.value());
}

// A lowered coordinate as a warp value of "i64".
Result<RustValue> coordinate_lanes(Emitter& e, Result<RustValue> lowered) {
  // A failed lowering passes straight through, so callers can wrap an `emit_expr` call directly
  // and test one result. Widening comes before the spread over the lanes, which gives lane, column
  // and base the same type whatever their expressions produced.
  if (!lowered.ok()) return lowered;
  Result<RustValue> wide = e.as_i64(std::move(lowered).value());
  if (!wide.ok()) return wide;
  return e.as_warp_value(std::move(wide).value());
}
}  // namespace

std::string tmem_reference(std::string_view named, const TmemCoordinates& at, std::optional<std::string_view> value) {
  std::string text = "(" + std::string(named);
  // Operands are positional: lane, column, base, then the value for a write. With `named` as "b"
  // the tuple has four entries for a read and five for a write.
  for (const RustValue* part : {&at.lane, &at.column, &at.base}) text += ", " + abi::register_value(part->code);
  if (value) text += ", " + abi::register_value(*value);
  return text + ")";
}

std::string access_variant(std::string_view carrier, std::string_view marker) {
  return "v2::tmem::variant::Access<" + std::string(carrier) + ", " + std::string(marker) + ">";
}

Result<std::pair<PrimExpr, PrimExpr>> physical_tmem_coordinates(const Emitter& e, const tvm::vura::BufferVar& buffer,
                                                                std::span<const tvm::ir::Expr> indices) {
  // The checks go from the view to the access: the axes must be the tensor-memory pair, the index
  // count must match the shape, and the mapping may reach no further axis. The expressions are
  // only derived here; `tmem_coordinates` lowers them.
  Result<analyze::LayoutInfo> info = e.ctx.inspect_layout(buffer, e.layout_bindings);
  if (!info.ok()) return std::move(info).failure();
  const std::string name = name_of(buffer);
  // The comparison covers order as well as names, so it relies on `inspect_layout` listing "TCol"
  // before "TLane".
  if (info.value().axes != std::vector<std::string>{"TCol", "TLane"}) {
    return Failure::unsupported("buffer:" + name + ":is not a TMEM TLane/TCol view");
  }
  if (indices.size() != info.value().shape.size()) {
    return Failure::unsupported("buffer:" + name + ":expected " + std::to_string(info.value().shape.size()) +
                                " indices, got " + std::to_string(indices.size()));
  }
  if (buffer.ty_in_place().layout.get() == nullptr) return Failure::not_covered("buffer without a layout");
  Result<const analyze::AxisCoordinates*> mapped = mapped_axes(e, buffer, indices);
  if (!mapped.ok()) return std::move(mapped).failure();
  // All names are gathered before the test so that the failure can quote the whole mapping and not
  // just the axis that broke it. The layout signature is worked out only on that path.
  std::vector<std::string> names;
  for (const auto& pair : *mapped.value()) names.push_back(pair.first);
  for (const std::string& axis : names) {
    if (axis == "TCol" || axis == "TLane") continue;
    Result<tvm::vura::Layout> layout = analyze::buffer_layout(buffer);
    if (!layout.ok()) return std::move(layout).failure();
    Result<std::string> signature = analyze::layout_signature(layout.value());
    if (!signature.ok()) return std::move(signature).failure();
    return Failure::unsupported("buffer:" + name + ":TMEM layout maps to unsupported axes " +
                                frontend::quoted_list(names) + ": " + signature.value());
  }
  std::optional<PrimExpr> lane, column;
  // After the loop above only "TLane" and "TCol" can be left, so whatever is not the lane is the
  // column. A mapping that holds just "TCol" with coordinate c leaves `lane` empty, and the result
  // is (0, c).
  for (const auto& [axis, coordinate] : *mapped.value()) (axis == "TLane" ? lane : column) = coordinate;
  Result<PrimExpr> zero =
      analyze::catch_host([] { return PrimExpr::unchecked(tvm::ir::IntImm::new_("int32", 0)); });
  if (!zero.ok()) return std::move(zero).failure();
  return std::make_pair(lane.value_or(zero.value()), column.value_or(zero.value()));
}

Result<RustValue> emit_expr_with_load_site(Emitter& e, const tvm::ir::Expr& expr,
                                           std::optional<uint64_t> source_op_id) {
  // The site is installed even when the id is empty, so one set by an outer caller does not reach
  // the loads in `expr`; it is back in place once the lowering returns.
  return with_load_site(e, source_site(source_op_id), [&](Emitter& inner) { return inner.emit_expr(expr); });
}

Result<TmemCoordinates> tmem_coordinates(Emitter& e, const tvm::vura::BufferVar& buffer,
                                         std::span<const tvm::ir::Expr> indices,
                                         std::optional<uint64_t> source_op_id) {
  Result<analyze::LayoutInfo> info = e.ctx.inspect_layout(buffer, e.layout_bindings);
  if (!info.ok()) return std::move(info).failure();
  // Tested before any coordinate is lowered, so a view without an address fails before lines for
  // its lane or column can be emitted.
  if (!info.value().tmem_allocated_addr_expr) {
    return Failure::unsupported("buffer:" + name_of(buffer) + ":TMEM view has no allocated_addr");
  }
  Result<std::pair<PrimExpr, PrimExpr>> physical = physical_tmem_coordinates(e, buffer, indices);
  if (!physical.ok()) return std::move(physical).failure();
  // Lane and column are lowered under the load site already in force; only the base gets a site of
  // its own. Lowering may emit lines, so this order is also their order in the generated code.
  Result<RustValue> lane = coordinate_lanes(e, e.emit_expr(physical.value().first));
  if (!lane.ok()) return std::move(lane).failure();
  Result<RustValue> column = coordinate_lanes(e, e.emit_expr(physical.value().second));
  if (!column.ok()) return std::move(column).failure();
  Result<RustValue> base =
      coordinate_lanes(e, emit_expr_with_load_site(e, *info.value().tmem_allocated_addr_expr, source_op_id));
  if (!base.ok()) return std::move(base).failure();
  return TmemCoordinates{std::move(lane).value(), std::move(column).value(), std::move(base).value()};
}

Result<std::string> tmem_access_marker(const Emitter& e, const tvm::vura::BufferVar& buffer) {
  Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(buffer);
  if (!plan.ok()) return std::move(plan).failure();
  if (plan.value()->space != MemorySpace::kTmem) {
    return Failure::unsupported("buffer:" + plan.value()->name + ":does not have a TMEM access mode");
  }
  // This tests the plan's `tmem_allocated_addr`, not the `tmem_allocated_addr_expr` that
  // `tmem_coordinates` lowers. A view that has the expression but not the former is therefore
  // addressable and marked dynamic.
  return std::string(plan.value()->layout.tmem_allocated_addr ? "v2::tcgen05::variant::StaticTmem"
                                                               : "v2::tcgen05::variant::DynamicTmem");
}

Result<RustValue> emit_tmem_buffer_load(Emitter& e, const tvm::vura::BufferVar& buffer,
                                        std::span<const tvm::ir::Expr> indices, const TmemLoad& load) {
  Result<TmemCoordinates> at = tmem_coordinates(e, buffer, indices, load.source_op_id);
  if (!at.ok()) return std::move(at).failure();
  Result<std::string> marker = tmem_access_marker(e, buffer);
  if (!marker.ok()) return std::move(marker).failure();
  Result<std::string> carrier = carrier_type(e, load.dtype);
  if (!carrier.ok()) return std::move(carrier).failure();
  const StorageFloatCodec* float8 = float8_form(load.dtype);
  // For float8 the engine returns bits, so they go to a variable of their own and `load.result` is
  // bound by the conversion that follows. For other dtypes the read binds `load.result` itself.
  const std::string receiver = float8 != nullptr ? e.control_name("tmem_load_bits") : load.result;
  // The fresh number serves the read alone; loads inside the address were already lowered above
  // with the empty id.
  const uint64_t site = load.source_op_id ? *load.source_op_id
                                          : e.synthetic_site();
  Result<std::string> label = logical_buffer_name(e, buffer);
  if (!label.ok()) return std::move(label).failure();
  const std::string named = abi::named_buffer("v2::Tmem", load.buffer_code, label.value());
  // The mask travels in the call's own context and no `set_active_mask` line is emitted, so the
  // code after the read keeps its active lanes.
  const std::string context = abi::context("ctx.with_active_mask(" + load.mask + ")");
  const std::string variant = access_variant(carrier.value(), marker.value());
  const std::string call = abi::warp_call("tmem::read", abi::site(site), {tmem_reference(named, at.value(), {})},
                                          variant, context, false, true);
  e.emit_line("let " + receiver + " = v2_register_out(" + call + ");");
  if (float8 != nullptr) {
    e.emit_line("let " + load.result + " = WarpValue::from_fn(|lane| " + std::string(float8->from_bits) + "(" +
                receiver + "[lane]));");
  }
  // A bool leaves as a lane set, the form a varying `while` condition must have. The intersection
  // drops lanes that did not read: if lanes 0 to 3 read and the value is true in lanes 0 and 5,
  // the set holds lane 0 only. `load.rust_type` plays no part here.
  if (load.dtype == "bool") {
    std::string lanes = e.control_name("load_mask");
    e.emit_line("let " + lanes + " = " + load.result + ".to_mask(|_, value| *value) & " + load.mask + ";");
    RustValue value = RustValue::named(std::move(lanes), "bool", true);
    value.mask = true;
    return value;
  }
  return RustValue::new_(load.result, load.rust_type, true);
}

Done emit_tmem_store(Emitter& e, const tvm::vura::BufferStore& store, uint64_t site, std::string_view dtype,
                     std::string_view value, std::string_view buffer_code) {
  const tvm::vura::BufferVar& buffer = store->buffer;
  std::vector<tvm::ir::Expr> indices;
  for (int64_t i = 0; i < store->indices.size(); ++i) indices.push_back(store->indices[i]);
  Result<TmemCoordinates> at = tmem_coordinates(e, buffer, indices, site);
  if (!at.ok()) return std::move(at).failure();
  Result<std::string> marker = tmem_access_marker(e, buffer);
  if (!marker.ok()) return std::move(marker).failure();
  std::string stored(value);
  // The bits go to a new variable, so the caller's f32 value stays usable after the store. `value`
  // is indexed per lane here, so its text must be something `[lane]` can follow, such as a
  // variable name.
  if (const StorageFloatCodec* float8 = float8_form(dtype)) {
    stored = e.control_name("tmem_float8_store_bits");
    e.emit_line("let " + stored + " = WarpValue::from_fn(|lane| " + std::string(float8->to_bits) + "(" +
                std::string(value) + "[lane]));");
  }
  Result<std::string> carrier = carrier_type(e, dtype);
  if (!carrier.ok()) return std::move(carrier).failure();
  Result<std::string> label = logical_buffer_name(e, buffer);
  if (!label.ok()) return std::move(label).failure();
  const std::string named = abi::named_buffer("v2::Tmem", buffer_code, label.value());
  // Unlike the read, the write gets no context with a mask, as the function takes none.
  const std::string call =
      abi::warp_call("tmem::write", abi::site(site), {tmem_reference(named, at.value(), stored)},
                     access_variant(carrier.value(), marker.value()), std::nullopt, false, false);
  e.emit_line(call + "?;");
  // Counts emitted writes: each failure return comes before this line.
  ++e.write_counter;
  return done();
}

}  // namespace frontend::emit
