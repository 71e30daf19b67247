// The statement forms of the legacy memory calls. Neither has one engine
// operation that covers it, so both are spelled out around ordinary engine
// calls: ldmatrix scatters its fragments to per-lane destination offsets
// (and the 8-bit transposed form gathers single bytes), ldg32 loads under
// its guard and fills guarded-off lanes with 0.0. Offset arithmetic is
// checked in the generated code.
#include <utility>

#include "frontend/analyze/kernel/memory.h"
#include "tvm/vura/buffer_nodes.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/memory/raw_memory.h"
#include "frontend/tables.h"

namespace frontend::emit::raw_memory {
namespace {

using Expr = tvm::ir::Expr;

// The message goes through json_string, so the generated code receives a quoted and escaped
// literal. Callers therefore pass plain text without quotes of their own.
std::string engine_error(std::string_view message) {
  return "EngineError::message(" + tables::json_string(message) + ")";
}

// Yields a suffix, not a statement: it follows a chain of checked_* calls, turns their None into
// an engine error and unwraps the value otherwise. The trailing ? leaves the generated function at
// once, so the text fits only where that function returns a Result.
std::string overflow(std::string_view message) { return ".ok_or_else(|| " + engine_error(message) + ")?"; }

// The value becomes i64 first and a warp value second, because the generated loops index the
// result as [lane] and a plain scalar has no lanes. Emitting the expression can add lines of its
// own, so the order in which callers use this helper is the order of evaluation in the output.
Result<RustValue> warp_i64(Emitter& e, const Expr& expr) {
  Result<RustValue> value = e.emit_expr(expr);
  if (!value.ok()) return value;
  Result<RustValue> index = e.as_i64(std::move(value).value());
  if (!index.ok()) return index;
  return e.as_warp_value(std::move(index).value());
}

// The text borrows pointer with &, so callers pass the name of a generated variable, while value
// is inserted as it stands and may be a whole expression. The line also needs a variable called
// physical in the generated scope, and its ? hands a failed write on to the caller.
std::string register_write(std::string_view type, std::string_view pointer, std::string_view value) {
  return "write_frontend_register_result::<" + std::string(type) + ">(&physical, " + abi::context("ctx") + ", &" +
         std::string(pointer) + ", " + std::string(value) + ")?;";
}

// Here the source offset of the call is a row stride, not a position. Each thread derives 16
// source addresses from its index t in the block, loads one byte from each and stores it at its
// destination offset plus the byte number. The row is 16 * q + 4 * (t % 4) + r, the column is t /
// 4 + h, and the address is row * stride + column. The matrix count of the call is not passed in,
// so 16 bytes are moved whatever it says.
void emit_i8_gather(Emitter& e, const std::string& source, const std::string& destination, const std::string& stride,
                    const std::string& offsets, const std::string& site) {
  for (int byte = 0; byte < 16; ++byte) {
    const std::string b = std::to_string(byte);
    // These are settled while emitting and reach the generated code as literals. Byte 13 gives q =
    // (13 % 8) / 4 = 1, r = 13 % 4 = 1 and h = 8 * (13 / 8) = 8: the second group of 16 rows, the
    // second of the thread's four rows there, and eight columns further right.
    const int q = (byte % 8) / 4, r = byte % 4, h = 8 * (byte / 8);
    const std::string s = e.control_name("legacy_ldmatrix_gather_source_" + b);
    const std::string l = e.control_name("legacy_ldmatrix_gather_lane_" + b);
    const std::string t = e.control_name("legacy_ldmatrix_gather_thread_" + b);
    const std::string w = e.control_name("legacy_ldmatrix_gather_stride_" + b);
    const std::string el = e.control_name("legacy_ldmatrix_gather_element_" + b);
    // Lanes outside the active mask keep offset 0; the pointer step after the loop is given the
    // same mask.
    e.emit_line("let mut " + s + " = WarpValue::splat(0_i64);");
    e.emit_line("for " + l + " in ctx.active_mask() {");
    // The pattern depends on the thread's place in the whole block, not on its lane alone, so the
    // warp's first thread index is added to the lane.
    e.emit_line("    let " + t + " = ctx.warp_id_in_cta().checked_mul(WARP_SIZE).and_then(|value| value.checked_add(" +
                l + "))" + overflow("legacy ldmatrix thread index overflow") + ";");
    // The sum below runs in usize while the stride arrives as i64. Converting here stops a
    // negative stride with its own message before it can take part in an address.
    e.emit_line("    let " + w + " = usize::try_from(" + stride + "[" + l + "]).map_err(|_| " +
                engine_error("negative legacy ldmatrix shared stride") + ")?;");
    // For thread 5, byte 6 and stride 32, q = 1, r = 2 and h = 0. The terms are 1 * 32 * 16 = 512,
    // (5 % 4) * 4 * 32 = 128, 2 * 32 = 64, 5 / 4 = 1 and 0, together 705, which is row 22, column
    // 1.
    e.emit_line("    let " + el + " = " + std::to_string(q) + "_usize.checked_mul(" + w +
                ").and_then(|value| value.checked_mul(16_usize)).and_then(|value| value.checked_add((" + t +
                " % 4_usize) * 4_usize * " + w + ")).and_then(|value| value.checked_add(" + std::to_string(r) +
                "_usize * " + w + ")).and_then(|value| value.checked_add(" + t +
                " / 4_usize)).and_then(|value| value.checked_add(" + std::to_string(h) + "_usize))" +
                overflow("legacy ldmatrix source offset overflow") + ";");
    e.emit_line("    " + s + "[" + l + "] = i64::try_from(" + el + ").map_err(|_| " +
                engine_error("legacy ldmatrix source offset exceeds i64") + ")?;");
    e.emit_line("}");
    const std::string p = e.control_name("legacy_ldmatrix_gather_source_pointer_" + b);
    const std::string v = e.control_name("legacy_ldmatrix_gather_value_" + b);
    // Elements are one byte wide on this route, so the element offset serves as the byte offset
    // without scaling.
    e.emit_line("let " + p + " = physical_ptr_byte_offset(&" + source + ", &" + s + ", 1_usize, ctx.active_mask())?;");
    e.emit_line("let " + v + " = " +
                abi::warp_call("mem::ld", site, {abi::address("v2::Shared", p, std::nullopt)},
                               "v2::mem::variant::Ld<v2::reg::variant::U8, v2::Shared>", std::nullopt, false, true) + ";");
    const std::string d = e.control_name("legacy_ldmatrix_gather_destination_" + b);
    const std::string m = e.control_name("legacy_ldmatrix_gather_destination_lane_" + b);
    // Each round starts from a fresh copy of the offsets, so the byte numbers do not pile up: byte
    // 3 lands at offset + 3, not at offset + 0 + 1 + 2 + 3.
    e.emit_line("let mut " + d + " = (" + offsets + ").clone();");
    e.emit_line("for " + m + " in ctx.active_mask() {");
    e.emit_line("    " + d + "[" + m + "] = " + d + "[" + m + "].checked_add(" + b + "_i64)" +
                overflow("legacy ldmatrix destination offset overflow") + ";");
    e.emit_line("}");
    const std::string q_ptr = e.control_name("legacy_ldmatrix_gather_destination_pointer_" + b);
    e.emit_line("let " + q_ptr + " = physical_ptr_byte_offset(&" + destination + ", &" + d +
                ", 1_usize, ctx.active_mask())?;");
    e.emit_line(register_write("u8", q_ptr, v));
  }
}

}  // namespace

// Both pointers and both offsets are resolved first, then one of two routes is taken. On the
// ldmatrix route the offsets count elements of target_dtype and are scaled to bytes in the
// generated code, and one load supplies all fragments. On the gather route the source offset is
// handed on as a stride and nothing is scaled.
Done emit_raw_ldmatrix_legacy(Emitter& e, const LegacyMemoryCall& call, int64_t site_number) {
  const std::string& n = call.name;
  Result<RustValue> source = memory_support::emit_pointer_handle(e, *call.address);
  if (!source.ok()) return std::move(source).failure();
  Result<RustValue> destination = memory_support::emit_pointer_handle(e, *call.destination);
  if (!destination.ok()) return std::move(destination).failure();
  // The generated address arithmetic calls physical_ptr_byte_offset on both values, so any other
  // handle type is refused before the offsets are emitted.
  if (source.value().rust_type != "PhysicalPtr" || destination.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported(n + " source/destination did not resolve to physical addresses");
  }
  Result<RustValue> source_offset = warp_i64(e, *call.source_offset);
  if (!source_offset.ok()) return std::move(source_offset).failure();
  Result<RustValue> destination_offset = warp_i64(e, *call.destination_offset);
  if (!destination_offset.ok()) return std::move(destination_offset).failure();
  Result<int64_t> bytes = tables::dtype_byte_len(e.ctx.schema, *call.target_dtype);
  if (!bytes.ok()) return std::move(bytes).failure();
  const std::string site = abi::site(static_cast<uint64_t>(site_number));
  // These four are references into the Result locals above, which must stay alive and unmoved
  // until the last line is emitted.
  const std::string& src = source.value().code;
  const std::string& dst = destination.value().code;
  const std::string& so = source_offset.value().code;
  const std::string& dof = destination_offset.value().code;
  // Both conditions are needed: a 1-byte dtype without trans still takes the ldmatrix route. The
  // gather emits its own loads and writes, so returning here keeps the call from being emitted
  // twice.
  if (bytes.value() == 1 && call.trans) {
    emit_i8_gather(e, src, dst, so, dof, site);
    return done();
  }
  const std::string b = std::to_string(bytes.value());
  const std::string offsets = e.control_name("legacy_ldmatrix_source_byte_offsets");
  const std::string lane = e.control_name("legacy_ldmatrix_source_lane");
  e.emit_line("let mut " + offsets + " = WarpValue::splat(0_i64);");
  e.emit_line("for " + lane + " in ctx.active_mask() {");
  // Scales elements to bytes: offset 6 with a 2-byte dtype becomes 12.
  e.emit_line("    " + offsets + "[" + lane + "] = " + so + "[" + lane + "].checked_mul(" + b + "_i64)" +
              overflow("legacy ldmatrix source byte offset overflow") + ";");
  e.emit_line("}");
  const std::string pointer = e.control_name("legacy_ldmatrix_source_pointer");
  e.emit_line("let " + pointer + " = physical_ptr_byte_offset(&" + src + ", &" + offsets + ", " + b +
              "_usize, ctx.active_mask())?;");
  const std::string fragments = e.control_name("legacy_ldmatrix_fragments");
  const std::string variant =
      "v2::mem::variant::Ldmatrix<" + std::to_string(call.num) + ", " + (call.trans ? "true" : "false") + ">";
  e.emit_line("let " + fragments + " = " +
              abi::warp_call("mem::ldmatrix", site, {abi::address("v2::Shared", pointer, std::nullopt)}, variant,
                             std::nullopt, false, true) +
              ";");
  for (uint64_t i = 0; i < call.num; ++i) {
    const std::string index = std::to_string(i);
    const std::string g = e.control_name("legacy_ldmatrix_fragment_" + index);
    const std::string c = e.control_name("legacy_ldmatrix_destination_byte_offsets_" + index);
    const std::string k = e.control_name("legacy_ldmatrix_destination_lane_" + index);
    const std::string q = e.control_name("legacy_ldmatrix_destination_pointer_" + index);
    // Every round picks one fragment out of the same load result, so it maps over a clone and
    // leaves the original for the next round.
    e.emit_line("let " + g + " = " + fragments + ".clone().map(|_lane, fragments| fragments[" + index + "]);");
    e.emit_line("let mut " + c + " = WarpValue::splat(0_i64);");
    e.emit_line("for " + k + " in ctx.active_mask() {");
    // Only the element offset is scaled by the dtype size. The step between fragments is 4 bytes
    // for every dtype, because a fragment is one 32-bit register. With 2-byte elements,
    // destination offset 6 and fragment 1, the write goes to byte 6 * 2 + 4 = 16.
    e.emit_line("    " + c + "[" + k + "] = " + dof + "[" + k + "].checked_mul(" + b +
                "_i64).and_then(|value| value.checked_add(" + std::to_string(4 * i) + "_i64))" +
                overflow("legacy ldmatrix destination byte offset overflow") + ";");
    e.emit_line("}");
    e.emit_line("let " + q + " = physical_ptr_byte_offset(&" + dst + ", &" + c + ", 4_usize, ctx.active_mask())?;");
    e.emit_line(register_write("u32", q, g));
  }
  return done();
}

// The guard becomes a mask, the load runs under it, the other active lanes get 0.0, and the merged
// value is written for the whole active mask. The destination is thus overwritten in guarded-off
// lanes too: with active lanes 0b1111 and guard 0b0101, lanes 0 and 2 store what they loaded while
// lanes 1 and 3 store 0.0.
Done emit_ldg32(Emitter& e, const LegacyMemoryCall& call, int64_t site_number) {
  const std::string& n = call.name;
  Result<RustValue> destination = memory_support::emit_pointer_handle(e, *call.destination);
  if (!destination.ok()) return std::move(destination).failure();
  if (destination.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported(n + " destination did not resolve to a physical address");
  }
  Result<RustValue> guard = e.emit_expr(*call.predicate);
  if (!guard.ok()) return std::move(guard).failure();
  // The setp below compares as u32, so the guard is brought to that type first, whatever type its
  // expression has.
  Result<RustValue> guard_bits = e.coerce_value(std::move(guard).value(), "u32", "ldg32_guard");
  if (!guard_bits.ok()) return std::move(guard_bits).failure();
  const RustValue g = e.as_warp_value(std::move(guard_bits).value());
  const std::string site = abi::site(static_cast<uint64_t>(site_number));
  const std::string predicate = e.control_name("ldg32_predicate");
  const std::string values = e.control_name("ldg32_predicate_values");
  const std::string guard_mask = e.control_name("ldg32_guard_mask");
  // Any nonzero guard counts as true, since the comparison is Ne against 0: a guard of 2 loads
  // just as a guard of 1 does.
  e.emit_line("let " + predicate + " = " +
              abi::lane_call_context("reg::setp", site,
                                     {"(" + abi::register_value(g.code) + ", " + abi::splat("0_u32") + ")"},
                                     "v2::reg::variant::Setp<v2::reg::variant::U32, v2::reg::variant::Ne>",
                                     std::nullopt) +
              ";");
  e.emit_line("let " + values + " = v2_register_out(" + predicate + ");");
  // The intersection keeps inactive lanes out whatever the predicate holds for them. The zero fill
  // and the merge below rely on this mask being a subset of the active lanes.
  e.emit_line("let " + guard_mask + " = " + values + ".to_mask(|_, value| *value) & ctx.active_mask();");
  // The cast does not test the node kind, so source_load must already be known to be a TensorLoad
  // when the call arrives here.
  const auto& load = tvm::ir::TensorLoad::unchecked(*call.source_load);
  std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load.get()->buffer);
  if (!buffer) return Failure::not_covered("ldg32 source is not a typed buffer");
  Result<const BufferCode*> code = e.buffer_code(*buffer);
  if (!code.ok()) return std::move(code).failure();
  // The load variant below names v2::Global outright, so the space planned for the buffer has to
  // agree with it.
  if (e.memory_plan->buffers[code.value()->plan_index].space != analyze::MemorySpace::kGlobal) {
    return Failure::unsupported(n + " source must be global memory");
  }
  std::vector<Expr> indices;
  for (int64_t i = 0; i < load.get()->indices.size(); ++i) indices.push_back(load.get()->indices[i]);
  Result<RustValue> index = physical_index(e, *buffer, indices);
  if (!index.ok()) return std::move(index).failure();
  // The guard mask goes into the access computation, so the load's context is derived from the
  // guard and not from all active lanes.
  Result<std::string> access = physical_access_mask(e, *buffer, indices, guard_mask);
  if (!access.ok()) return std::move(access).failure();
  Result<std::string> reference = buffer_ref(e, *buffer);
  if (!reference.ok()) return std::move(reference).failure();
  Result<std::string> label = logical_buffer_name(e, *buffer);
  if (!label.ok()) return std::move(label).failure();
  const std::string context = e.control_name("ldg32_source_context");
  const std::string loaded = e.control_name("ldg32_loaded");
  // The narrowed mask lives in a context of its own. ctx keeps its full mask, which the zero fill
  // and the destination write still need.
  e.emit_line("let " + context + " = ctx.with_active_mask(" + access.value() + ");");
  e.emit_line("let " + loaded + " = v2_register_out(" +
              abi::warp_call("mem::ld", site,
                             {abi::buffer_address("v2::Global", reference.value(), index.value().code, 4, label.value())},
                             "v2::mem::variant::Ld<v2::reg::variant::F32, v2::Global, v2::mem::variant::Plain>",
                             abi::context(context), false, true) +
              ");");
  const std::string result = e.control_name("ldg32_result");
  const std::string zero = e.control_name("ldg32_zero");
  // Subtracting the guard from the active mask leaves the active lanes that do not load, and only
  // for these does the mov run.
  e.emit_line("let " + zero + " = " +
              abi::lane_call_context("reg::mov", site, {abi::splat("0.0_f32")}, "v2::reg::variant::F32",
                                     abi::context("ctx.with_active_mask(ctx.active_mask() - " + guard_mask + ")")) +
              ";");
  // The zeros are the base and the loaded lanes are laid over them in place, so lanes outside the
  // guard mask keep what the mov gave them.
  e.emit_line("let mut " + result + " = v2_register_out(" + zero + ");");
  e.emit_line(result + ".masked_assign(" + guard_mask + ", &" + loaded + ");");
  Result<RustValue> offset = warp_i64(e, *call.destination_offset);
  if (!offset.ok()) return std::move(offset).failure();
  const std::string extent = e.control_name("ldg32_destination_extent");
  const std::string target = e.control_name("ldg32_destination");
  e.emit_line("let " + extent + " = WarpValue::splat(1_i64);");
  // The offset is passed on unscaled, next to the element size of 4, whereas the ldmatrix route
  // multiplies by the element size itself.
  e.emit_line("let " + target + " = " + destination.value().code + ".with_element_offset_extent(&" +
              offset.value().code + ", &" + extent + ", 4_usize, ctx.active_mask(), 2_u8, \"" + n + "\")?;");
  // The value was taken out of its register form for the merge, so it is wrapped again for the
  // write.
  e.emit_line(register_write("f32", target, "v2_register(" + result + ")"));
  return done();
}

}  // namespace frontend::emit::raw_memory
