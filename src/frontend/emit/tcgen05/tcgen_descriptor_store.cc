// Stores of tcgen05 instruction and shared-memory matrix descriptors.
#include "frontend/emit/tcgen05/tcgen_descriptor_store.h"

#include <string>
#include <utility>
#include <variant>

#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/tcgen05/raw_tcgen_operands.h"

namespace frontend::emit::raw_tcgen {
namespace {

using tcgen_descriptor::InstrDescriptorCall;
using tcgen_descriptor::MatrixDescriptorCall;

// Binds "<prefix>_N" to the destination's generic address; the name.
Result<std::string> descriptor_destination(Emitter& e, const tvm::ir::Expr& destination, std::string_view prefix,
                                           std::string_view description) {
  // The pointer is lowered before a name is taken, so a refused destination leaves no let line
  // here. Callers splice only the returned name into their store operands, which keeps the address
  // expression evaluated once.
  Result<RustValue> pointer = raw_tcgen_physical_pointer(e, destination, description);
  if (!pointer.ok()) return std::move(pointer).failure();
  std::string name = e.control_name(prefix);
  e.emit_line("let " + name + " = " + abi::address("v2::Generic", abi::cloned(pointer.value().code), std::nullopt) +
              ";");
  return name;
}

}  // namespace

// Parsing has three outcomes: a failure is passed on, a successful parse with no descriptor is a
// host error because the registry sent the wrong operation, and a descriptor goes on to be
// emitted. The handler returns an empty optional because the call is a statement and has no value
// to bind.
schema::HandlerResult emit_descriptor(Emitter& e, const decode::Decoded& call) {
  Result<std::optional<tcgen_descriptor::TcgenDescriptorCall>> parsed =
      tcgen_descriptor::parse_tcgen_descriptor_call(e.ctx, call.expr);
  if (!parsed.ok()) return std::move(parsed).failure();
  if (!parsed.value()) return Failure::host("ValueError", "TCGEN descriptor lowerer received " + call.op_name);
  const tcgen_descriptor::TcgenDescriptorCall& descriptor = *parsed.value();
  // Both descriptor forms keep the destination pointer as their first argument, so one generic
  // lambda serves either alternative.
  const tvm::ir::Expr& destination = std::visit([](const auto& c) -> const tvm::ir::Expr& { return c.args[0]; },
                                                descriptor);
  Done recorded = memory_support::record_pointer_write(e, destination, std::nullopt);
  if (!recorded.ok()) return std::move(recorded).failure();
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  const uint64_t number = static_cast<uint64_t>(site.value());
  // Whatever is not a matrix descriptor is taken as an instruction descriptor, and std::get throws
  // on a mismatch. A third alternative in the variant would need its own branch here.
  Done written = std::holds_alternative<MatrixDescriptorCall>(descriptor)
                     ? emit_matrix_descriptor(e, std::get<MatrixDescriptorCall>(descriptor), number)
                     : emit_instruction_descriptor(e, std::get<InstrDescriptorCall>(descriptor), number);
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

// The descriptor word is already a number in the parsed call, so no lane computation is emitted. A
// value of 5 becomes the literal 5_u32, splatted across the warp and stored as U32.
Done emit_instruction_descriptor(Emitter& e, const InstrDescriptorCall& call, uint64_t site) {
  Result<std::string> destination =
      descriptor_destination(e, call.args[0], "raw_tcgen_instr_destination", "instruction descriptor destination");
  if (!destination.ok()) return std::move(destination).failure();
  emit_raw_tcgen_stateful(e, "mem::st", site,
                          "(" + destination.value() + ", " + abi::splat(std::to_string(call.descriptor) + "_u32") + ")",
                          "v2::mem::variant::St<v2::reg::variant::U32, v2::Generic>", std::nullopt);
  return done();
}

// Statements come out in dependency order: destination, shared addresses, the three fields, the
// per-lane loop, then the store that reads the finished vector.
Done emit_matrix_descriptor(Emitter& e, const MatrixDescriptorCall& call, uint64_t site) {
  Result<std::string> destination =
      descriptor_destination(e, call.args[0], "raw_tcgen_matrix_destination", "matrix descriptor destination");
  if (!destination.ok()) return std::move(destination).failure();
  std::string shared;
  // A null address has no pointer to convert. A zero vector stands in for it, so the loop below
  // can index the same kind of value in both cases.
  if (call.null_address) {
    shared = e.control_name("raw_tcgen_null_shared_addresses");
    e.emit_line("let " + shared + " = " + abi::splat("0_u32") + ";");
  } else {
    Result<RustValue> pointer = emit_raw_shared_pointer(e, call.args[1], std::nullopt, "ctx.active_mask()");
    if (!pointer.ok()) return std::move(pointer).failure();
    shared = e.control_name("raw_tcgen_shared_addresses");
    // The descriptor needs a 32-bit shared address, while the lowered pointer is first wrapped as
    // a generic one, hence this conversion. It carries the same site number as the final store.
    e.emit_line("let " + shared + " = " +
                abi::warp_call("addr::cvta", abi::site(site),
                               {abi::address("v2::Generic", abi::cloned(pointer.value().code), std::nullopt)},
                               "v2::addr::variant::GenericToSharedU32<false>", std::nullopt, false, true) +
                ";");
  }
  const std::string values = e.control_name("raw_tcgen_matrix_values");
  std::string fields[3];  // leading offset, stride offset, swizzle
  // Arguments 2 to 4 fill the fields in order. They are lowered before the loop as warp values,
  // since the loop body indexes each by lane.
  for (size_t i = 0; i < 3; ++i) {
    Result<RustValue> lowered = e.emit_expr(call.args[2 + i]);
    if (!lowered.ok()) return std::move(lowered).failure();
    fields[i] = e.as_warp_value(std::move(lowered).value()).code;
  }
  // The loop writes only active lanes, so this initial zero is what the other lanes keep.
  e.emit_line("let mut " + values + " = " + abi::splat("0_u64") + ";");
  e.emit_line("for lane in v2_context(ctx).active_mask() {");
  // Indentation shapes only the emitted text. No early return lies between here and the matching
  // decrement, so the two stay balanced.
  ++e.indent;
  const std::string address = e.control_name("raw_tcgen_matrix_address");
  e.emit_line("let " + address + " = shared_address_byte_offset(" + shared + "[lane]);");
  const std::string layout = e.control_name("raw_tcgen_matrix_layout");
  // The swizzle operand is known only at run time, so its mapping is emitted as a match; values
  // outside 1 to 4 give 0.
  e.emit_line("let " + layout + ": u64 = match " + fields[2] + "[lane] { 1 => 6, 2 => 4, 3 => 2, 4 => 1, _ => 0 };");
  // Bits 0-13 hold the address in 16-byte units, 16-29 the leading offset, 32-45 the stride
  // offset, bit 46 is set, and 61-63 hold the layout. The masks keep a large field from spilling
  // into its neighbour. Address 0x120, offsets 8 and 4 and swizzle 4 give 0x2000400400080012.
  e.emit_line(values + "[lane] = u64::from((" + shared + "[lane] >> 4) & 0x3fff_u32) | ((" + fields[0] +
              "[lane] as u64 & 0x3fff_u64) << 16) | ((" + fields[1] +
              "[lane] as u64 & 0x3fff_u64) << 32) | (1_u64 << 46) | (" + layout + " << 61);");
  --e.indent;
  e.emit_line("}");
  emit_raw_tcgen_stateful(e, "mem::st", site, "(" + destination.value() + ", " + values + ")",
                          "v2::mem::variant::St<v2::reg::variant::U64, v2::Generic>", std::nullopt);
  return done();
}

}  // namespace frontend::emit::raw_tcgen
