// Destination-passing conversions: calls that take pointers, return
// nothing and write their result through a destination pointer. Each is
// generic loads, a per-lane conversion and generic stores; the table at
// the top gives each operation its signature and destination.
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/cuda_helpers/cuda_helper.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::cuda_helper {
namespace cuda_helper_dps_detail {

struct DpsRow {
  std::string_view op;
  // Compared with the actual dtypes as a whole list, so both count and order matter. The
  // runtime_instr_desc row is the exception: emit_dps checks that call by a looser rule.
  std::vector<std::string> dtypes;
  // Index into the call's arguments of the pointer written through. It differs by operation:
  // float22half2 takes its destination first, the eight-element conversions take it second.
  size_t destination;
};
const DpsRow kDpsRows[] = {
    {"vura.cuda.float22half2", {"handle", "handle"}, 0},
    {"vura.cuda.half8tofloat8", {"handle", "handle"}, 1},
    {"vura.cuda.float8tohalf8", {"handle", "handle"}, 1},
    {"vura.cuda.runtime_instr_desc", {"handle", "uint32"}, 0},
};

// The eight-element conversions: load and store carriers and their steps
// in bytes, and the per-lane conversion of one loaded word.
struct Widening {
  std::string_view op;
  std::string_view load;
  // Serves both as the distance between successive words and as the access width given to
  // with_byte_offset, so it must equal the size of the load carrier: 4 for U32, 8 for U64.
  size_t source_step;
  std::string_view store;
  size_t destination_step;
  // Takes the name of the generated local, not a value, and returns Rust text that indexes it with
  // `lane`. The text is therefore valid only inside a closure whose parameter is called `lane`.
  std::string (*convert)(std::string_view loaded);
};

// Packs x into the low 16 bits and y into the high 16. Halves 0x3c00 and 0x4000 give the word
// 0x4000_3c00.
std::string halves_of_pair(std::string_view loaded) {
  const std::string l(loaded);
  return "u32::from(cuda_f32_to_fp16_bits(float2_x(" + l + "[lane]))) | (u32::from(cuda_f32_to_fp16_bits(float2_y(" +
         l + "[lane]))) << 16)";
}
// The inverse of halves_of_pair, with the same layout. The `as u16` cast drops the upper bits, so
// the low half needs no mask.
std::string pair_of_halves(std::string_view loaded) {
  const std::string l(loaded);
  return "make_float2(cuda_fp16_bits_to_f32(" + l + "[lane] as u16), cuda_fp16_bits_to_f32((" + l +
         "[lane] >> 16) as u16))";
}

constexpr Widening kWidenings[] = {
    {"vura.cuda.half8tofloat8", "U32", 4, "U64", 8, &pair_of_halves},
    {"vura.cuda.float8tohalf8", "U64", 8, "U32", 4, &halves_of_pair},
};

// The operand is one piece of text: a load passes a bare address, a store passes an already
// parenthesised "(address, value)" tuple.
std::string memory_call(std::string_view name, std::string_view variant, uint64_t site, std::string_view operand) {
  return abi::warp_call(name, abi::site(site), {std::string(operand)}, variant, std::nullopt, false, true);
}

// Clones the pointer in the generated code, so the same local can be named again, as
// runtime_instr_desc does for its load and its store.
std::string generic_address(std::string_view pointer) {
  return abi::address("v2::Generic", abi::cloned(pointer), std::nullopt);
}

std::string load_variant(std::string_view carrier) {
  return "v2::mem::variant::Ld<v2::reg::variant::" + std::string(carrier) + ", v2::Generic>";
}
std::string store_variant(std::string_view carrier) {
  return "v2::mem::variant::St<v2::reg::variant::" + std::string(carrier) + ", v2::Generic>";
}

// "let <prefix>_offsets_N = ...;" and the pointer `offset` bytes past
// `base`; the pointer's name.
std::string dps_offset_pointer(Emitter& e, std::string_view base, size_t offset, size_t width,
                               std::string_view prefix) {
  const std::string offsets = e.control_name(std::string(prefix) + "_offsets");
  const std::string pointer = e.control_name(std::string(prefix) + "_pointer");
  e.emit_line("let " + offsets + " = WarpValue::splat(" + std::to_string(offset) + "_i64);");
  // The generated line ends in `?`, so it has to stand in a generated function that can return the
  // error. The offset is applied under the active mask.
  e.emit_line("let " + pointer + " = " + std::string(base) + ".with_byte_offset(&" + offsets + ", " +
              std::to_string(width) + "_usize, ctx.active_mask())?;");
  return pointer;
}

// Resolves the pointers in argument order, destination first. One 64-bit load per lane brings in
// both floats, and one 32-bit store writes both halves.
Done float22half2(Emitter& e, const tvm::ir::Call& call, uint64_t site) {
  Result<std::string> d = helper_pointer(e, call->args[0], "float22half2 destination", "dps_pointer");
  if (!d.ok()) return std::move(d).failure();
  Result<std::string> s = helper_pointer(e, call->args[1], "float22half2 source", "dps_pointer");
  if (!s.ok()) return std::move(s).failure();
  const std::string loaded = e.control_name("float2_source"), half2 = e.control_name("half2_result");
  e.emit_line("let " + loaded + " = " + memory_call("mem::ld", load_variant("U64"), site, generic_address(s.value())) +
              ";");
  e.emit_line("let " + half2 + " = v2::R::from_fn(|lane| " + halves_of_pair(loaded) + ");");
  e.emit_line(memory_call("mem::st", store_variant("U32"), site, "(" + generic_address(d.value()) + ", " + half2 + ")") +
              ";");
  return done();
}

// Handles both directions, with the row supplying carriers, steps and conversion. Unlike
// float22half2, the source is argument 0 here and is resolved first.
Done widening(Emitter& e, const tvm::ir::Call& call, const Widening& row, uint64_t site) {
  const std::string op(row.op);
  Result<std::string> s = helper_pointer(e, call->args[0], op + " source", "dps_pointer");
  if (!s.ok()) return std::move(s).failure();
  Result<std::string> d = helper_pointer(e, call->args[1], op + " destination", "dps_pointer");
  if (!d.ok()) return std::move(d).failure();
  // Four words of two elements each make the eight elements. For half8tofloat8 the last step, i =
  // 3, reads at byte 12 and writes at byte 24, covering 16 source bytes and 32 destination bytes.
  // Each store is written out before the next load, so with overlapping ranges a later load would
  // come after an earlier store.
  for (size_t i = 0; i < 4; ++i) {
    const std::string source =
        dps_offset_pointer(e, s.value(), i * row.source_step, row.source_step, "convert_source");
    const std::string destination =
        dps_offset_pointer(e, d.value(), i * row.destination_step, row.destination_step, "convert_destination");
    const std::string loaded = e.control_name("convert_loaded"), result = e.control_name("convert_result");
    e.emit_line("let " + loaded + " = " + memory_call("mem::ld", load_variant(row.load), site, generic_address(source)) +
                ";");
    e.emit_line("let " + result + " = v2::R::from_fn(|lane| " + row.convert(loaded) + ");");
    e.emit_line(memory_call("mem::st", store_variant(row.store), site,
                            "(" + generic_address(destination) + ", " + result + ")") +
                ";");
  }
  return done();
}

// A read-modify-write of one 32-bit word per lane: the descriptor is loaded, patched with the id
// and stored back through the same pointer.
Done runtime_instr_desc(Emitter& e, const tvm::ir::Call& call, uint64_t site) {
  Result<std::string> d = helper_pointer(e, call->args[0], "runtime_instr_desc descriptor", "dps_pointer");
  if (!d.ok()) return std::move(d).failure();
  Result<RustValue> id = e.emit_expr(call->args[1]);
  if (!id.ok()) return std::move(id).failure();
  // The argument check admits any integer dtype for the id, so it is brought to u32 here before
  // the per-lane call uses it.
  id = e.coerce_value(std::move(id).value(), "u32", "runtime_instr_desc_sf_id");
  if (!id.ok()) return std::move(id).failure();
  const std::string w = e.as_warp_value(std::move(id).value()).code;
  const std::string loaded = e.control_name("runtime_instr_desc_loaded");
  const std::string patched = e.control_name("runtime_instr_desc_patched");
  e.emit_line("let " + loaded + " = " + memory_call("mem::ld", load_variant("U32"), site, generic_address(d.value())) +
              ";");
  e.emit_line("let " + patched + " = " +
              abi::per_lane("tcgen_runtime_instruction_descriptor(" + loaded + "[lane], " + w + "[lane])") + ";");
  e.emit_line(memory_call("mem::st", store_variant("U32"), site, "(" + generic_address(d.value()) + ", " + patched + ")") +
              ";");
  return done();
}

}  // namespace cuda_helper_dps_detail

// Writes the lines of one checked destination-passing call.
Done emit_dps_statement(Emitter& e, const tvm::ir::Call& call, std::string_view op, uint64_t site) {
  using namespace cuda_helper_dps_detail;
  if (op == "vura.cuda.float22half2") return float22half2(e, call, site);
  if (op == "vura.cuda.runtime_instr_desc") return runtime_instr_desc(e, call, site);
  for (const Widening& row : kWidenings) {
    if (row.op == op) return widening(e, call, row, site);
  }
  // A row added to kDpsRows without a branch above or an entry in kWidenings passes the signature
  // check and ends here, after the pointer write has been recorded and the call site requested.
  return Failure::not_covered("statement call " + std::string(op) + " has no lowering");
}

schema::HandlerResult emit_dps(Emitter& e, const decode::Decoded& call) {
  using namespace cuda_helper_dps_detail;
  // A node that is not a call is a host ValueError, whereas an unknown operation further down is
  // reported as not covered. The two failure types are distinct and should stay so.
  if (!tvm::ir::is_kind(call.expr.type_index(), tvm::ir::Kind::Call)) {
    return Failure::host("ValueError", "destination-passing lowering expects a VURa Call");
  }
  const DpsRow* row = nullptr;
  // The loop does not stop at a match, so operation names must stay unique in the table; with a
  // duplicate, the later row would win.
  for (const DpsRow& candidate : kDpsRows) {
    if (candidate.op == call.op_name) row = &candidate;
  }
  if (row == nullptr) return Failure::not_covered("statement call " + call.op_name + " has no lowering");
  std::vector<std::string> actual;
  for (const tvm::ir::Expr& arg : call.args) {
    Result<std::string> dtype = analyze::dtype_of(arg);
    if (!dtype.ok()) return std::move(dtype).failure();
    actual.push_back(std::move(dtype).value());
  }
  const std::string head = "Call(" + call.op_name + "): ";
  Result<std::string> result = analyze::dtype_of(call.expr);
  if (!result.ok()) return std::move(result).failure();
  // An empty dtype text stands for a call without a result, which is the only form accepted.
  if (!result.value().empty()) return Failure::unsupported(head + "destination-passing call must be void");
  if (call.op_name == "vura.cuda.runtime_instr_desc") {
    // The id may have any integer dtype, for instance int32, although the table row says uint32.
    // The size is tested first because the two index reads depend on it.
    if (actual.size() != 2 || actual[0] != "handle" || !tables::is_integer_dtype(actual[1])) {
      return Failure::unsupported(head + "expected handle descriptor and integer sf_id, got " + quoted_list(actual));
    }
  } else if (actual != row->dtypes) {
    return Failure::unsupported(head + "expected args " + quoted_list(row->dtypes) + ", got " + quoted_list(actual));
  }
  // Must follow the signature check, which proves that the argument count covers the destination
  // index.
  if (Done ok = memory_support::record_pointer_write(e, call.args[row->destination], std::string_view());
      !ok.ok()) {
    return std::move(ok).failure();
  }
  // One site number is taken per call and shared by all the loads and stores written for it,
  // including the eight accesses of a widening.
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  if (Done ok = emit_dps_statement(e, call.call, call.op_name, static_cast<uint64_t>(site.value())); !ok.ok()) {
    return std::move(ok).failure();
  }
  // The empty optional marks a statement: there is no value for an enclosing expression to use.
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::cuda_helper
