// The handlers of the atomic and bulk-copy rows and the writer of atomic
// statements: one awaited engine atomic or reduction per call, its old
// value stored into the destination with its raw bits kept. The CUDA-level
// atomics are expressions whose value is the old value.
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/calls.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/memory/atomic_bulk.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/type_index.h"

namespace frontend::emit::atomic_bulk {
namespace {

using decode::DecodedPtx;
using Expr = tvm::ir::Expr;
namespace ms = memory_support;

// Matches only the two scalar half types. Packed names such as "float16x2" do not match, so the
// vector writer does its own prefix test.
bool is_half(std::string_view dtype) { return dtype == "float16" || dtype == "bfloat16"; }

std::string predicate_message(const DecodedPtx& ptx) { return ptx.op_name + " predicate must lower to bool or integer"; }

// Builds the text of one engine call and emits nothing itself. The caller either binds the text to
// a name or hands it to the emitter as a statement of its own.
std::string engine_call(std::string_view operation, int64_t site, std::string_view argument,
                        std::string_view type_argument, const std::optional<std::string>& context, bool suspends) {
  // The view borrows the caller's string, which outlives this call. An absent context stays absent
  // instead of turning into an empty string.
  std::optional<std::string_view> ctx;
  if (context) ctx = *context;
  return abi::warp_call(operation, abi::site(static_cast<uint64_t>(site)), {std::string(argument)}, type_argument, ctx,
                        suspends, true);
}

// The lowered pointer of an atomic's address: the generic pointer behind a
// converted shared address, else the address resolved in its space.
Result<RustValue> decoded_atomic_pointer(Emitter& e, const Expr& address, std::string_view op, std::string_view space,
                                         std::string_view mask, std::optional<std::string_view> dtype) {
  // Used only in failure messages, so that they name the operation and its address operand.
  const std::string label = std::string(op) + ".addr";
  Result<ms::SharedPointerSource> source = ms::shared_pointer_source(address, label, ms::default_shared_source_rules());
  if (!source.ok()) return std::move(source).failure();
  Result<RustValue> pointer = e.emit_expr(source.value().pointer);
  if (!pointer.ok()) return pointer;
  // The pointer source may already lower to a physical pointer, and is then used as it stands.
  // Otherwise it is resolved within its space under the given mask, and the type is tested again
  // because the engine call takes nothing but a PhysicalPtr.
  if (pointer.value().rust_type != "PhysicalPtr") {
    pointer = ms::emit_address_pointer(e, address, space, std::move(pointer).value(), mask);
    if (!pointer.ok()) return pointer;
    if (pointer.value().rust_type != "PhysicalPtr") {
      return Failure::unsupported(label + " address must resolve to a physical address");
    }
  }
  // 128-bit exchanges and compare-and-swaps address 16-byte items.
  if (dtype == "uint128") {
    // The parentheses make the method apply to the whole pointer expression rather than to its
    // last term. The nesting count goes up along with the extra level of wrapping.
    pointer.value().code = "(" + pointer.value().code + ").with_pointee_itemsize(16_usize)";
    ++pointer.value().nesting;
  }
  return pointer;
}

// Gives the value as a per-lane warp value of exactly the requested register type. If the type
// already matches, no line is emitted. Otherwise a new binding reinterprets each lane's bits, so
// an f32 asked for as u32 keeps its bit pattern and is not converted numerically.
Result<RustValue> atomic_register_bits(Emitter& e, RustValue value, std::string_view register_type) {
  RustValue warp = e.as_warp_value(std::move(value));
  if (warp.rust_type == register_type) return warp;
  const std::string name = e.control_name("atomic_register_bits");
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " +
              pure::reinterpret_atom(warp.code + "[lane]", warp.rust_type, register_type) + ");");
  return RustValue::named(name, std::string(register_type), true);
}

// The value of `expr` in the register type of `dtype`.
Result<RustValue> register_operand(Emitter& e, const Expr& expr, std::string_view register_type) {
  // Lowering may emit lines of its own, so the order in which callers lower their operands is also
  // the order of those lines in the generated code.
  Result<RustValue> lowered = e.emit_expr(expr);
  if (!lowered.ok()) return lowered;
  return atomic_register_bits(e, std::move(lowered).value(), register_type);
}

// Half-precision destinations keep the raw bits of the old value.
Done atomic_result_store(Emitter& e, const Expr& destination, RustValue result, int64_t site, std::string_view mask) {
  Result<std::string> dtype = analyze::dtype_of(destination);
  if (!dtype.ok()) return std::move(dtype).failure();
  // A half destination is handled as uint16 twice: to choose the register type here, and as the
  // dtype override of the store below. Both must agree, or the bits would be stored under a type
  // they were not prepared for.
  const bool half = is_half(dtype.value());
  Result<std::string_view> register_type = tables::expr_rust_type(e.ctx.schema, half ? "uint16" : dtype.value());
  if (!register_type.ok()) return std::move(register_type).failure();
  Result<RustValue> value = atomic_register_bits(e, std::move(result), register_type.value());
  if (!value.ok()) return std::move(value).failure();
  return ms::emit_explicit_buffer_store(e, destination, std::move(value).value(), static_cast<uint64_t>(site),
                                        std::nullopt, std::string(mask),
                                        half ? std::optional<std::string>("uint16") : std::nullopt);
}

// Writes a one-value atomic or reduction. Pointer and operand are lowered first, because the call
// text refers to the names they bind. Next comes the variant type, then the call, and for an
// atomic with a destination the store of the old value.
Done write_scalar(Emitter& e, const DecodedPtx& ptx, const ScalarAtomic& a, int64_t site,
                  const ms::PredicatedRegion& region) {
  const std::string& op = ptx.op_name;
  Result<RustValue> pointer = decoded_atomic_pointer(e, a.address, op, a.space, region.mask, a.dtype);
  if (!pointer.ok()) return std::move(pointer).failure();
  Expr value_expr = a.value;
  // The operand arrives as an integer carrier, so it is relabelled as the half type before
  // lowering. Lowering the integer directly would give it the carrier's type instead of the one
  // that a.dtype selects below.
  if (is_half(a.dtype)) {
    // Decoding admits only a 16-bit integer carrier for half values.
    Result<Expr> reinterpreted = raw_tma::reinterpret(a.dtype, value_expr);
    if (!reinterpreted.ok()) return std::move(reinterpreted).failure();
    value_expr = reinterpreted.value();
  }
  Result<std::string_view> register_type = tables::expr_rust_type(e.ctx.schema, a.dtype);
  if (!register_type.ok()) return std::move(register_type).failure();
  Result<RustValue> value = register_operand(e, value_expr, register_type.value());
  if (!value.ok()) return std::move(value).failure();
  Result<std::string_view> space = v2_atomic_space_rust(a.space);
  if (!space.ok()) return std::move(space).failure();
  const bool reduction = is_scalar_reduction(op);
  Result<bool> noftz = f32_noftz(ptx);
  if (!noftz.ok()) return std::move(noftz).failure();
  // The marker chosen here and the operation name used for the call below both follow from
  // `reduction`, so "Red" goes with mem::red and "Atom" with mem::atom. Change them together.
  Result<std::string> variant = decoded_atomic_variant(
      e.ctx.schema, {reduction ? "Red" : "Atom", a.op, a.dtype, a.space, a.sem, a.scope, noftz.value(), false});
  if (!variant.ok()) return std::move(variant).failure();
  const std::string argument =
      "(" + address_operand(space.value(), pointer.value()) + ", " + abi::register_value(value.value().code) + ")";
  // A reduction yields no old value, so it is emitted as a bare statement and the function returns
  // before the destination is looked at.
  if (reduction) {
    emit_stateful(e, "mem::red", site, argument, variant.value(), region.context, true);
    return done();
  }
  const std::string result = e.control_name("decoded_atomic_result");
  e.emit_suspend_line("let " + result + " = " +
                      engine_call("mem::atom", site, argument, variant.value(), region.context, true) + ";");
  // Without a destination the atomic has still been emitted and takes effect in memory; only the
  // unpacking and storing of the old value are left out.
  if (!a.destination) return done();
  // The generated Rust shadows the name: the same identifier first holds the raw call result and
  // from here on the register value taken out of it.
  e.emit_line("let " + result + " = v2_register_out(" + result + ");");
  std::string result_type(register_type.value());
  // The old value of a half atomic comes back in a half type. Each lane is turned into its 16-bit
  // pattern and the tracked type becomes u16, so that the store receives raw bits and no numeric
  // conversion takes place.
  if (is_half(a.dtype)) {
    const std::string_view to_bits = a.dtype == "float16" ? "decoded_fp16_to_bits" : "decoded_bf16_to_bits";
    e.emit_line("let " + result + " = WarpValue::from_fn(|lane| " + std::string(to_bits) + "(" + result +
                "[lane]));");
    result_type = "u16";
  }
  return atomic_result_store(e, *a.destination, RustValue::named(result, result_type, true), site, region.mask);
}

// Writes a compare-and-swap. Unlike the scalar writer it spells out the variant type itself, from
// a memory carrier type, a space and the semantics with scope; no operation marker or flush
// setting is involved.
Done write_compare_and_swap(Emitter& e, const DecodedPtx& ptx, const CompareAndSwap& a, int64_t site,
                            const ms::PredicatedRegion& region) {
  Result<RustValue> pointer = decoded_atomic_pointer(e, a.address, ptx.op_name, a.space, kActive, a.dtype);
  if (!pointer.ok()) return std::move(pointer).failure();
  Result<std::string_view> register_type = tables::expr_rust_type(e.ctx.schema, a.dtype);
  if (!register_type.ok()) return std::move(register_type).failure();
  std::vector<RustValue> operands;
  // The order matters: operands[0] becomes the compare value and operands[1] the new value in the
  // argument tuple below. Swapping them would still produce two operands of the same type, so
  // nothing here would catch it.
  for (const Expr& operand : {a.compare, a.value}) {
    Result<std::string> dtype = analyze::dtype_of(operand);
    if (!dtype.ok()) return std::move(dtype).failure();
    Expr bits = operand;
    // The test is on the operand's own dtype, not on a.dtype. A half operand is relabelled as
    // uint16 so that its bit pattern, rather than its numeric value, reaches the register.
    if (is_half(dtype.value())) {
      Result<Expr> reinterpreted = raw_tma::reinterpret("uint16", operand);
      if (!reinterpreted.ok()) return std::move(reinterpreted).failure();
      bits = reinterpreted.value();
    }
    Result<RustValue> value = register_operand(e, bits, register_type.value());
    if (!value.ok()) return std::move(value).failure();
    operands.push_back(std::move(value).value());
  }
  Result<std::string_view> space = v2_atomic_space_rust(a.space);
  if (!space.ok()) return std::move(space).failure();
  Result<std::string_view> carrier = tables::v2_memory_type_rust(e.ctx.schema, a.dtype);
  if (!carrier.ok()) return std::move(carrier).failure();
  const std::string variant = "v2::mem::variant::AtomCas<" + std::string(carrier.value()) + ", " +
                              std::string(space.value()) + ", " + decoded_atomic_semantics_rust(a.sem, a.scope) + ">";
  const std::string argument = "(" + address_operand(space.value(), pointer.value()) + ", " +
                               abi::register_value(operands[0].code) + ", " + abi::register_value(operands[1].code) +
                               ")";
  const std::string result = e.control_name("decoded_atom_cas_result");
  e.emit_suspend_line("let " + result + " = " + engine_call("mem::atom", site, argument, variant, region.context, true) +
                      ";");
  // As in the scalar writer, the swap itself is already emitted at this point, and a missing
  // destination only drops the old value.
  if (!a.destination) return done();
  e.emit_line("let " + result + " = v2_register_out(" + result + ");");
  return atomic_result_store(e, *a.destination, RustValue::named(result, std::string(register_type.value()), true), site,
                             region.mask);
}

// The packing of a vector atomic's lanes into one engine register.
struct VectorLayout {
  // Either 16 or 32, as set by write_vector. For half types a 32-bit lane holds a packed pair of
  // halves.
  int64_t width;          // bits of one lane
  std::string lane_type;  // "f32", "u16" or "u32"
  bool half;
  // Lanes that fit in one 64-bit word: 4 at 16 bits, 2 at 32 bits.
  int64_t per_word() const { return 64 / width; }
};

// Builds the Rust expression that packs `count` lanes, starting at `first`, into one word with the
// earliest lane in the lowest bits. Shifts count from the start of the word, not of the vector: at
// 16 bits, lanes 4 to 7 of the second word are shifted by 0, 16, 32 and 48. Each lane is widened
// before its shift so that its bits are not shifted out of the narrow type.
std::string half_word(const std::vector<RustValue>& lanes, size_t first, size_t count, const VectorLayout& layout,
                      std::string_view word_type) {
  std::string word;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) word += " | ";
    word += "(" + std::string(word_type) + "::from(" + lanes[first + i].code + "[lane]) << " +
            std::to_string(layout.width * static_cast<int64_t>(i)) + ")";
  }
  return word;
}

// Binds the packed operand; gives its register type.
std::string emit_vector_operand(Emitter& e, const std::string& name, const std::vector<RustValue>& lanes,
                                const VectorLayout& layout) {
  const int64_t n = static_cast<int64_t>(lanes.size());
  // Two f32 lanes share one u64, with lane 0 in the low half. to_bits is needed because shifts and
  // ORs work on integers, not on floats.
  if (!layout.half && n == 2) {
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| u64::from(" + lanes[0].code + "[lane].to_bits()) | (u64::from(" +
                lanes[1].code + "[lane].to_bits()) << 32));");
    return "u64";
  }
  // Other f32 vectors stay an array of floats in lane order, with no bit packing. The returned
  // type name tells vector_component to index the lanes instead of shifting.
  if (!layout.half) {
    std::string items;
    for (int64_t i = 0; i < n; ++i) items += (i > 0 ? ", " : "") + lanes[i].code + "[lane]";
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| [" + items + "]);");
    return "F32x4";
  }
  // Total size capped at one word. Two 16-bit lanes give 32 and so u32; four 16-bit lanes or two
  // 32-bit lanes give u64; eight 16-bit lanes make 128, which the cap turns into u64 as the
  // element type of a two-word array.
  const int64_t bits = std::min<int64_t>(layout.width * n, 64);
  const std::string word_type = "u" + std::to_string(bits);
  if (n <= layout.per_word()) {
    e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " +
                half_word(lanes, 0, static_cast<size_t>(n), layout, word_type) + ");");
    return word_type;
  }
  // The two-word form reads exactly 2 * per_word lanes: eight at 16 bits or four at 32 bits. The
  // low word comes first in the array.
  const size_t per_word = static_cast<size_t>(layout.per_word());
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| [" + half_word(lanes, 0, per_word, layout, word_type) +
              ", " + half_word(lanes, per_word, per_word, layout, word_type) + "]);");
  return "U64x2";
}

// Undoes emit_vector_operand for lane i, so the two must change together; register_type has to be
// the name that function returned. With 16-bit lanes in U64x2, lane 5 is found in word 5 / 4 = 1
// at shift 16 * (5 % 4) = 16.
std::string vector_component(const std::string& result, std::string_view register_type, size_t i,
                             const VectorLayout& layout) {
  if (layout.half) {
    const size_t per_word = static_cast<size_t>(layout.per_word());
    std::string word = result + "[lane]";
    // Only the two-word register is an array. The u32 and u64 forms are plain integers per warp
    // lane and must not get a second index.
    if (register_type == "U64x2") word += "[" + std::to_string(i / per_word) + "]";
    // The cast to the lane type cuts off the higher neighbours that remain after the shift, so no
    // mask is needed.
    return "(" + word + " >> " + std::to_string(layout.width * static_cast<int64_t>(i % per_word)) + ") as " +
           layout.lane_type;
  }
  // Reads one half of the packed f32 pair: shift 0 for lane 0, 32 for lane 1. The cast to u32
  // drops the other half before the bits become a float again.
  if (register_type == "u64") return "f32::from_bits((" + result + "[lane] >> " + std::to_string(32 * i) + ") as u32)";
  return result + "[lane][" + std::to_string(i) + "]";
}

// Writes a vector atomic or reduction as a single engine call: the lanes are packed into one
// register, the call is made on a pointer resized to the whole vector, and the returned register
// is split into one store per destination lane.
Done write_vector(Emitter& e, const DecodedPtx& ptx, const VectorAtomic& a, int64_t site,
                  const ms::PredicatedRegion& region) {
  const std::string& op = ptx.op_name;
  Result<RustValue> pointer = decoded_atomic_pointer(e, a.address, op, a.space, kActive, std::nullopt);
  if (!pointer.ok()) return std::move(pointer).failure();
  std::vector<RustValue> lanes;
  for (const Expr& lane : a.value_lanes) {
    Result<RustValue> value = e.emit_expr(lane);
    if (!value.ok()) return std::move(value).failure();
    lanes.push_back(e.as_warp_value(std::move(value).value()));
  }
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  VectorLayout layout;
  layout.half = a.vector_dtype.starts_with("float16x") || a.vector_dtype.starts_with("bfloat16x");
  // The conditional covers the whole `||` expression: the width is 32 for f32 or for any type that
  // ends in "x2", and 16 otherwise.
  layout.width = type.value() == "f32" || type.value().ends_with("x2") ? 32 : 16;
  layout.lane_type = layout.half ? "u" + std::to_string(layout.width) : "f32";
  // The packing code is plain text built around one lane type: it calls to_bits on f32 and from()
  // on integers. A lane of another type is refused here, before that text is generated.
  for (const RustValue& lane : lanes) {
    if (lane.rust_type != layout.lane_type) return Failure::unsupported(op + ".value lanes must lower to " + layout.lane_type);
  }
  const std::string operand = e.control_name("decoded_vector_atomic_operand");
  const std::string register_type = emit_vector_operand(e, operand, lanes, layout);
  const std::string resized = e.control_name("decoded_vector_atomic_pointer");
  // The item size is that of the whole vector in bytes, so that one access covers all lanes: four
  // 32-bit lanes give 32 * 4 / 8 = 16, two 16-bit lanes give 4.
  e.emit_line("let " + resized + " = " + pointer.value().code + ".with_pointee_itemsize(" +
              std::to_string(layout.width * static_cast<int64_t>(lanes.size()) / 8) + "_usize);");
  Result<std::string_view> space = v2_atomic_space_rust(a.space);
  if (!space.ok()) return std::move(space).failure();
  const bool reduction = is_vector_reduction(op);
  Result<bool> noftz = f32_noftz(ptx);
  if (!noftz.ok()) return std::move(noftz).failure();
  // The last field passes layout.half, where the scalar writer passes false.
  Result<std::string> variant =
      decoded_atomic_variant(e.ctx.schema, {reduction ? "Red" : "Atom", a.op, a.vector_dtype, a.space, a.sem, a.scope,
                                            noftz.value(), layout.half});
  if (!variant.ok()) return std::move(variant).failure();
  const std::string argument = "(" + abi::address(space.value(), abi::cloned(resized), std::nullopt) + ", " +
                               abi::register_value(operand) + ")";
  if (reduction) {
    emit_stateful(e, "mem::red", site, argument, variant.value(), region.context, true);
    return done();
  }
  const std::string result = e.control_name("decoded_vector_atomic_result");
  e.emit_suspend_line("let " + result + " = " +
                      engine_call("mem::atom", site, argument, variant.value(), region.context, true) + ";");
  e.emit_line("let " + result + " = v2_register_out(" + result + ");");
  // Destination lane i receives position i of the old vector. Each component gets its own binding
  // and its own store under the region's mask, all with the site of the one atomic. If there are
  // no destination lanes, the atomic still runs and nothing is stored.
  for (size_t i = 0; i < a.destination_lanes.size(); ++i) {
    const std::string component = e.control_name("decoded_vector_atomic_component");
    e.emit_line("let " + component + " = WarpValue::from_fn(|lane| " +
                vector_component(result, register_type, i, layout) + ");");
    Done stored = ms::emit_explicit_buffer_store(e, a.destination_lanes[i],
                                                 RustValue::named(component, layout.lane_type, true),
                                                 static_cast<uint64_t>(site), std::nullopt, region.mask, std::nullopt);
    if (!stored.ok()) return stored;
  }
  return done();
}

// ---- CUDA-level atomics ------------------------------------------------------
struct CudaAtomicCall {
  Expr node;
  std::string op;
  std::string dtype;
  Expr address, value;
  std::optional<Expr> compare;
  std::optional<AtomicOp> atomic;
};

constexpr std::string_view kCudaAddDtypes[] = {"int32",    "uint32",     "uint64",     "float16",
                                               "bfloat16", "float32",    "float64",    "float16x2",
                                               "bfloat16x2", "float32x2", "float32x4"};
// Not the full set: cuda_atomic_call also admits vector types that the schema reports as 128 bits
// wide.
constexpr std::string_view kCudaCasDtypes[] = {"uint16", "uint32", "uint64", "int32", "uint64x2"};

template <class List>
bool listed(const List& list, std::string_view text) {
  for (std::string_view item : list) {
    if (item == text) return true;
  }
  return false;
}

// Checks a call and sorts its arguments into a CudaAtomicCall without emitting anything. Any
// operation other than the add is taken as a compare-and-swap with the arguments address, compare,
// value, so a new operation needs a branch of its own here.
Result<CudaAtomicCall> cuda_atomic_call(const Emitter& e, const decode::Decoded& call) {
  const std::string& op = call.op_name;
  if (!tvm::ir::is_kind(call.expr.type_index(), tvm::ir::Kind::Call)) {
    return Failure::host("ValueError", "atomic lowering expects a VURa Call");
  }
  const bool add = op == "vura.cuda.atomic_add";
  const size_t expected = add ? 2 : 3;
  if (call.args.size() != expected) {
    return Failure::unsupported(op + " expects " + std::to_string(expected) + " arguments, got " +
                                std::to_string(call.args.size()));
  }
  Result<std::string> address = analyze::dtype_of(call.args[0]);
  if (!address.ok()) return std::move(address).failure();
  if (address.value() != "handle") {
    return Failure::unsupported(op + ".address must be a handle, got " + frontend::quoted(address.value()));
  }
  if (add) {
    Result<std::string> value = analyze::dtype_of(call.args[1]);
    if (!value.ok()) return std::move(value).failure();
    // The operand's type must equal the result's, since the result is the old value of the same
    // memory item.
    if (value.value() != call.dtype || !listed(kCudaAddDtypes, call.dtype)) {
      return Failure::unsupported(op + " requires matching supported operands, got result=" +
                                  frontend::quoted(call.dtype) + ", value=" + frontend::quoted(value.value()));
    }
    return CudaAtomicCall{call.expr, op, call.dtype, call.args[0], call.args[1], std::nullopt, AtomicOp::Add};
  }
  bool supported = listed(kCudaCasDtypes, call.dtype);
  if (const auto abi = e.ctx.schema.vector_dtype_abi(call.dtype)) supported = supported || abi->total_bits == 128;
  // The loop condition includes `supported`, so an unlisted dtype skips the operand checks and the
  // first mismatch ends them. Both cases reach the same failure below.
  for (size_t i = 1; i < 3 && supported; ++i) {
    Result<std::string> operand = analyze::dtype_of(call.args[i]);
    if (!operand.ok()) return std::move(operand).failure();
    supported = operand.value() == call.dtype;
  }
  if (!supported) return Failure::unsupported(op + " requires matching supported scalar or 128-bit vector operands");
  // The struct holds value before compare while the call passes compare before value, hence
  // args[2] ahead of args[1].
  return CudaAtomicCall{call.expr, op, call.dtype, call.args[0], call.args[2], call.args[1], std::nullopt};
}

// Builds the variant type for the generic space with relaxed ordering at Gpu scope, which is fixed
// for these calls. The `cas` flag is also passed to the element type lookup, so one dtype may be
// admitted for an add and refused for a swap, or the reverse.
Result<std::string> cuda_atomic_variant_rust(const schema::Schema& schema, const CudaAtomicCall& call,
                                             std::string_view kind) {
  const bool cas = kind == "AtomCas";
  Result<std::string> element = v2_atomic_type_rust(schema, call.dtype, cas);
  if (!element.ok()) return element;
  constexpr std::string_view kOrdering = "v2::mem::variant::Relaxed<v2::mem::variant::Gpu>";
  if (cas) return "v2::mem::variant::AtomCas<" + element.value() + ", v2::Generic, " + std::string(kOrdering) + ">";
  // An add always carries its operation, so an empty one is reported as an internal error and not
  // as unsupported input.
  if (!call.atomic) return Failure::host("RuntimeError", "atomic operation");
  return "v2::mem::variant::Atom<" + element.value() + ", v2::Generic, " + marker(*call.atomic) + ", " +
         std::string(kOrdering) + ">";
}

Result<RustValue> write_cuda_atomic(Emitter& e, const CudaAtomicCall& call) {
  Result<RustValue> pointer = ms::emit_pointer_handle(e, call.address);
  if (!pointer.ok()) return pointer;
  if (pointer.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported(call.op + " address must resolve to a physical address");
  }
  Result<std::string_view> register_type = tables::expr_rust_type(e.ctx.schema, call.dtype);
  if (!register_type.ok()) return std::move(register_type).failure();
  const std::string type(register_type.value());
  std::vector<RustValue> operands;
  if (call.compare) {
    // Compare goes in before value, and the argument tuple below keeps that order. Both must
    // already have the register type; unlike the add operand, they are not reinterpreted.
    for (const Expr& operand : {*call.compare, call.value}) {
      Result<RustValue> value = e.emit_expr(operand);
      if (!value.ok()) return value;
      operands.push_back(e.as_warp_value(std::move(value).value()));
      if (operands.back().rust_type != type) return Failure::unsupported(call.op + " compare/value must lower to " + type);
    }
  } else {
    Result<RustValue> value = e.emit_expr(call.value);
    if (!value.ok()) return value;
    RustValue warp = e.as_warp_value(std::move(value).value());
    // An add operand in another register type is carried over by its bits, lane by lane, under a
    // new name.
    if (warp.rust_type != type) {
      const std::string bits = e.temp("atomic_operand_bits");
      e.emit_line("let " + bits + " = WarpValue::from_fn(|lane| " +
                  pure::reinterpret_atom(warp.code + "[lane]", warp.rust_type, type) + ");");
      warp = RustValue::named(bits, type, true);
    }
    operands.push_back(std::move(warp));
  }
  const std::string result = e.temp(call.compare ? "atomic_cas" : "atomic_scalar");
  const uint64_t site = calls::expr_site_number(e, call.node);
  Result<std::string> variant = cuda_atomic_variant_rust(e.ctx.schema, call, call.compare ? "AtomCas" : "Atom");
  if (!variant.ok()) return std::move(variant).failure();
  std::string argument = "(" + address_operand("v2::Generic", pointer.value());
  // Appends one operand for an add and two for a compare-and-swap, so both kinds share the rest of
  // the function.
  for (const RustValue& operand : operands) argument += ", " + abi::register_value(operand.code);
  argument += ")";
  e.emit_suspend_line("let " + result + " = " +
                      abi::warp_call("mem::atom", abi::site(site), {argument}, variant.value(), std::nullopt, true,
                                     true) +
                      ";");
  e.emit_line("let " + result + " = v2_register_out(" + result + ");");
  // The expression's value is the bound name, not the call text. A parent expression may therefore
  // use it more than once without repeating the atomic.
  return RustValue::named(result, type, true);
}

}  // namespace

std::string address_operand(std::string_view space, const RustValue& pointer) {
  return abi::address(space, abi::cloned(pointer.code), std::nullopt);
}

// Emits an engine call whose result is not bound. `suspends` goes into the call text and also
// picks the emitter method, so the two stay in step.
void emit_stateful(Emitter& e, std::string_view operation, int64_t site, std::string_view argument,
                   std::string_view type_argument, const std::optional<std::string>& context, bool suspends) {
  const std::string line = engine_call(operation, site, argument, type_argument, context, suspends) + ";";
  if (suspends) {
    e.emit_suspend_line(line);
  } else {
    e.emit_line(line);
  }
}

Result<RustValue> decoded_shared_pointer(Emitter& e, const Expr& address, std::string_view label) {
  Result<ms::SharedPointerSource> source = ms::shared_pointer_source(address, label, ms::default_shared_source_rules());
  if (!source.ok()) return std::move(source).failure();
  return shared_source_pointer(e, address, source.value().pointer, label);
}

// Lowers an already extracted source and, if it is not yet a physical pointer, resolves it in the
// shared space. Failures and finished pointers leave through the same early returns; only a value
// that still has another type after resolving gets the labelled failure.
Result<RustValue> shared_source_pointer(Emitter& e, const Expr& address, const Expr& source, std::string_view label) {
  Result<RustValue> pointer = e.emit_expr(source);
  if (!pointer.ok() || pointer.value().rust_type == "PhysicalPtr") return pointer;
  pointer = ms::emit_address_pointer(e, address, "shared", std::move(pointer).value(), kActive);
  if (!pointer.ok() || pointer.value().rust_type == "PhysicalPtr") return pointer;
  return Failure::unsupported(std::string(label) + " must resolve to a physical address");
}

// Frames every row in the same way: open the predicated region, write the body for the kind held
// in `parts`, close the region. The prefix depends on the kind of row as well.
Done emit_atomic_statement(Emitter& e, const DecodedPtx& ptx, const AtomicBulkParts& parts, int64_t site) {
  const bool vector = std::holds_alternative<VectorAtomic>(parts);
  const bool atomic = vector || std::holds_alternative<ScalarAtomic>(parts) || std::holds_alternative<CompareAndSwap>(parts);
  const std::string_view prefix = !atomic ? "decoded_bulk" : vector ? "decoded_vector_atomic" : "decoded_atomic";
  Result<ms::PredicatedRegion> region =
      ms::open_shadow_predicated_region(e, ptx.predicate, prefix, predicate_message(ptx));
  if (!region.ok()) return std::move(region).failure();
  const ms::PredicatedRegion& r = region.value();
  Done written = done();
  if (const auto* scalar = std::get_if<ScalarAtomic>(&parts)) {
    written = write_scalar(e, ptx, *scalar, site, r);
  } else if (const auto* cas = std::get_if<CompareAndSwap>(&parts)) {
    written = write_compare_and_swap(e, ptx, *cas, site, r);
  } else if (const auto* vec = std::get_if<VectorAtomic>(&parts)) {
    written = write_vector(e, ptx, *vec, site, r);
  } else {
    // Whatever is not one of the three atomic kinds is a bulk row. It needs only the region's
    // context, not its mask.
    written = emit_decoded_bulk(e, ptx, parts, site, r.context);
  }
  // `r` refers into `region`, which is moved from when it is closed, so the close has to come
  // after the last use of `r`. It is reached only when the body was written without a failure.
  if (!written.ok()) return written;
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  Result<AtomicBulkParts> parts = atomic_parts(*call.ptx);
  if (!parts.ok()) return std::move(parts).failure();
  // The write is recorded before any code is emitted for it. The three atomic kinds each have one
  // address and space to record; bulk rows pass the whole variant on, because their handling
  // depends on which kind they are.
  Done recorded = std::visit(
      [&](const auto& p) -> Done {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ScalarAtomic> || std::is_same_v<T, CompareAndSwap> ||
                      std::is_same_v<T, VectorAtomic>) {
          return ms::record_pointer_write(e, p.address, p.space);
        } else {
          return record_bulk_write(e, parts.value());
        }
      },
      parts.value());
  if (!recorded.ok()) return std::move(recorded).failure();
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  Done written = emit_atomic_statement(e, *call.ptx, parts.value(), site.value());
  if (!written.ok()) return std::move(written).failure();
  // Success without a value: a table row is a statement, and its old value has already gone to the
  // destination.
  return std::optional<RustValue>();
}

// Handles the CUDA-level calls, which are expressions: after the checks and the recording of the
// write, the lowering returns the old value to the caller. It runs inside with_call_expr, so the
// emitter it uses is tied to this call's expression.
schema::HandlerResult emit_legacy(Emitter& e, const decode::Decoded& call) {
  Result<CudaAtomicCall> decoded = cuda_atomic_call(e, call);
  if (!decoded.ok()) return std::move(decoded).failure();
  if (Done recorded = ms::record_pointer_write(e, decoded.value().address, ""); !recorded.ok()) {
    return std::move(recorded).failure();
  }
  Result<RustValue> value =
      e.with_call_expr(call.expr, [&](Emitter& inner) { return write_cuda_atomic(inner, decoded.value()); });
  if (!value.ok()) return std::move(value).failure();
  return std::optional<RustValue>(std::move(value).value());
}

}  // namespace frontend::emit::atomic_bulk
