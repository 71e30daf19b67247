// The older pointer-based matrix calls: an mma.sync whose fragments live in
// buffers (addressed register by register, read through generic loads
// before the instruction), and the fill and store of accumulator fragments,
// written as loops of engine memory accesses. These calls write through
// pointers without recording their targets, so the kernel's global writes
// become untracked.
#include <utility>
#include <vector>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/emit/tcgen05/matrix.h"
#include "frontend/emit/tcgen05/matrix_variants.h"
#include "frontend/emit/tcgen05/tcgen_descriptor_call.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/literal.h"

namespace frontend::emit::matrix {
namespace {

using Expr = tvm::ir::Expr;

// The single name that selects legacy_mma_call; emit_legacy hands every other name to
// legacy_fragment_call.
constexpr std::string_view kLegacyMma = "vura.ptx_legacy.mma";
// Names outside this list that reach legacy_fragment_call are parsed as a store, so a further fill
// spelling has to be added here to get the three-argument form.
constexpr std::string_view kFillOps[] = {"vura.mma_fill", "vura.mma_fill_legacy"};
// The refusal text in legacy_fragment_call spells these four names out again, so a change here
// needs the same change there.
constexpr std::string_view kAccumulatorDtypes[] = {"float16", "float32", "float64", "int32"};

// The legacy spellings of the PTX element types, before the table shared
// with mma.sync.
constexpr std::pair<std::string_view, std::string_view> kLegacyPtxDtypes[] = {
    {"fp16", "float16"}, {"fp32", "float32"}, {"fp64", "float64"}};

// (register bytes, element bytes) of a fragment held in a buffer.
struct RegisterStorage {
  // The lookup key, in host spelling, that is, after legacy_ptx_dtype has translated the PTX name.
  std::string_view dtype;
  // register_bytes is the distance between consecutive registers of one lane; element_bytes is the
  // unit in which the caller's offset counts. For float16 the registers lie 4 bytes apart while an
  // offset of 3 means 6 bytes. The sub-byte types int4 and int1 count whole bytes.
  int64_t register_bytes, element_bytes;
};
// Each dtype appears once. legacy_register_group scans to the end without stopping, so with a
// duplicate the later row would win.
constexpr RegisterStorage kRegisterStorage[] = {
    {"int8", 4, 1},     {"int4", 4, 1},     {"int1", 4, 1},  {"uint8", 4, 1},   {"uint4", 4, 1},
    {"float8_e5m2", 4, 1}, {"float8_e4m3fn", 4, 1}, {"float16", 4, 2}, {"bfloat16", 4, 2},
    {"float32", 4, 4},  {"tf32", 4, 4},     {"int32", 4, 4}, {"float64", 8, 8},
};

// The checked call, as the writers need it.
struct LegacyMatrixCall {
  // The op name, which also prefixes the refusal messages.
  std::string name;
  // The arguments at their original positions; the writers index them directly, so the position
  // checks of the parsers must hold before a writer runs.
  std::vector<Expr> args;
  // All three are set for the mma, m and n for the store, and none for the fill.
  int64_t m = 0, n = 0, k = 0;
  // Positive for a fill and zero otherwise; emit_legacy tells fill from store by this value alone.
  int64_t local_size = 0;
  // Element types in host spelling. The mma sets all four, with d equal to c; fill and store set d
  // alone.
  std::string d, a, b, c;
  std::string a_layout, b_layout;
  // Engaged just for the 14-argument mma, so its absence is distinct from any operator text.
  std::optional<std::string> bit_op;
  bool with_c = false;
  bool satfinite = false;

  // Fills in the name and arguments and leaves the rest at the defaults, among them the zero
  // local_size that marks a call as not a fill.
  static LegacyMatrixCall new_(std::string name, std::vector<Expr> args) {
    LegacyMatrixCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    return call;
  }
};

Failure refused(const std::string& message) { return Failure::unsupported(message); }

// Removes every leading dot, so ".m16n8k16" becomes "m16n8k16". For a text of dots alone, or an
// empty one, the search finds nothing and the erase clears the whole string.
std::string strip_dots(std::string text) {
  text.erase(0, text.find_first_not_of('.'));
  return text;
}

// Needs the argument to be a static string. The refusal quotes the text after its dots are gone,
// and a parsed shape may still lack an engine form, which emit_legacy_mma finds out from the type
// table.
Result<ParsedShape> legacy_shape(const Expr& arg, const std::string& label) {
  Result<std::string> text = analyze::static_string(arg, label);
  if (!text.ok()) return std::move(text).failure();
  const std::string shape = strip_dots(std::move(text).value());
  if (std::optional<ParsedShape> parsed = parse_mma_shape(shape)) return *parsed;
  return refused(label + " must be mMxNxK, got " + frontend::quoted(shape));
}

// Tries the legacy spellings, then the shared PTX table: ".fp16" loses its dot and becomes
// "float16". A name neither knows is returned unchanged and not refused here; it then matches no
// row in dense_entry, and that refusal names the whole combination.
Result<std::string> legacy_ptx_dtype(const Expr& arg, const std::string& label) {
  Result<std::string> text = analyze::static_string(arg, label);
  if (!text.ok()) return text;
  const std::string type = strip_dots(std::move(text).value());
  for (const auto& [legacy, host] : kLegacyPtxDtypes) {
    if (legacy == type) return std::string(host);
  }
  if (std::optional<std::string_view> host = ptx_mma_dtype(type)) return std::string(*host);
  return type;
}

// Simplifies the expression first, so a flag that folds to a constant is accepted as well as a
// literal one. Simplifier exceptions come back as failures through catch_host.
Result<bool> legacy_static_bool(const Emitter& e, const Expr& arg, const std::string& label) {
  Result<tvm::ir::PrimExpr> prim = analyze::prim(arg);
  if (!prim.ok()) return std::move(prim).failure();
  Result<tvm::ir::PrimExpr> simplified = analyze::catch_host([&] { return e.ctx.analyzer.simplify(prim.value()); });
  if (!simplified.ok()) return std::move(simplified).failure();
  // The dtype must be bool itself: an integer constant 1 falls through to the refusal, as does a
  // bool that stays symbolic.
  if (analyze::prim_dtype_text(simplified.value()) == "bool") {
    if (std::optional<int64_t> value = analyze::int_imm(simplified.value())) return *value != 0;
  }
  Result<std::string> printed = analyze::repr_text(simplified.value());
  if (!printed.ok()) return std::move(printed).failure();
  return refused(label + " must specialize to bool, got " + printed.value());
}

Result<int64_t> static_count(const Emitter& e, const Expr& arg, const std::string& label) {
  return tcgen_descriptor::static_int(e.ctx, arg, label, "must specialize to an integer");
}

// Folds "void" into the empty name, so callers compare against one spelling for an argument
// without a value type.
Result<std::string> dtype(const Expr& arg) {
  Result<std::string> text = analyze::dtype_of(arg);
  if (text.ok() && text.value() == "void") text.value().clear();
  return text;
}

// Each of `indices` has a dtype passing `test`.
template <class Test>
Result<bool> dtypes_pass(const std::vector<Expr>& args, std::initializer_list<size_t> indices, Test test) {
  // Stops at the first argument that does not pass. A dtype that cannot be determined is a
  // failure, whereas one that fails the test is a plain false, for which the caller words the
  // refusal. The indices are not bounds-checked here, so callers check the argument count first.
  for (size_t i : indices) {
    Result<std::string> d = dtype(args[i]);
    if (!d.ok()) return std::move(d).failure();
    if (!test(d.value())) return false;
  }
  return true;
}

bool is_handle(std::string_view d) { return d == "handle"; }
bool is_integer(std::string_view d) { return tables::is_integer_dtype(d); }

// The allowed dtypes of the first 13 arguments of the legacy mma, sorted.
const std::vector<std::string>& mma_argument_dtypes(size_t index) {
  // Function-local statics, so the returned references stay valid after the call.
  static const std::vector<std::string> string_arg = {""}, handle = {"handle"}, offset = {"int32", "int64"},
                                        flag = {"bool"};
  // Arguments 0 to 5 are the strings and 12 is the saturate flag. Between them handles sit at the
  // even positions 6, 8 and 10, each followed by its offset at 7, 9 and 11, the pairing
  // legacy_operand relies on.
  if (index <= 5) return string_arg;
  if (index == 12) return flag;
  return index % 2 == 0 ? handle : offset;
}

// Argument order: shape, A and B layouts, A, B and C element types, then pointer and offset for A,
// B and the accumulator, then saturate and an optional bit operator. Nothing is emitted here, so a
// refusal leaves no partial code behind.
Result<LegacyMatrixCall> legacy_mma_call(const Emitter& e, const decode::Decoded& call) {
  const std::string& name = call.op_name;
  // An empty result dtype counts as void.
  if (!call.dtype.empty() && call.dtype != "void") return refused(name + " must return void, got " + call.dtype);
  const std::vector<Expr>& args = call.args;
  // Has to precede the loop below, which indexes the first 13 arguments without a bounds check.
  if (args.size() != 13 && args.size() != 14) {
    return refused(name + " expects 13 or 14 arguments, got " + std::to_string(args.size()));
  }
  for (size_t i = 0; i < 13; ++i) {
    Result<std::string> d = dtype(args[i]);
    if (!d.ok()) return std::move(d).failure();
    const std::vector<std::string>& allowed = mma_argument_dtypes(i);
    if (std::find(allowed.begin(), allowed.end(), d.value()) == allowed.end()) {
      return refused(name + " argument " + std::to_string(i) + " must be one of " + frontend::quoted_list(allowed) +
                     ", got " + d.value());
    }
  }
  LegacyMatrixCall parts = LegacyMatrixCall::new_(name, args);
  Result<ParsedShape> shape = legacy_shape(args[0], name + ".shape");
  if (!shape.ok()) return std::move(shape).failure();
  parts.m = shape.value().m, parts.n = shape.value().n, parts.k = shape.value().k;
  // The 14th argument is outside the dtype loop; static_string is what checks it.
  if (args.size() == 14) {
    Result<std::string> bit_op = analyze::static_string(args[13], name + ".operator");
    if (!bit_op.ok()) return std::move(bit_op).failure();
    parts.bit_op = std::move(bit_op).value();
  }
  // Pairs an argument index with the field it fills. The order matters twice: labels below runs
  // parallel to it, so entry 0 is argument 5 and ".c_dtype", and it decides which bad argument is
  // reported first.
  const std::pair<size_t, std::string*> reads[] = {{5, &parts.c}, {1, &parts.a_layout}, {2, &parts.b_layout},
                                                   {3, &parts.a}, {4, &parts.b}};
  const char* const labels[] = {".c_dtype", ".a_layout", ".b_layout", ".a_dtype", ".b_dtype"};
  for (size_t r = 0; r < std::size(reads); ++r) {
    const auto& [index, target] = reads[r];
    const std::string label = name + labels[r];
    // Layouts are taken verbatim, without dot stripping, and must later equal "row" or "col"
    // exactly; the element types go through the spelling translation.
    Result<std::string> text = (index == 1 || index == 2) ? analyze::static_string(args[index], label)
                                                          : legacy_ptx_dtype(args[index], label);
    if (!text.ok()) return std::move(text).failure();
    *target = std::move(text).value();
  }
  Result<bool> satfinite = legacy_static_bool(e, args[12], name + ".saturate");
  if (!satfinite.ok()) return std::move(satfinite).failure();
  // The call carries one accumulator type for input and result. Table rows whose d and c differ,
  // such as the m8n8k4 form with float32 result and float16 input, therefore cannot be selected
  // from here.
  parts.d = parts.c;
  parts.with_c = true;
  parts.satfinite = satfinite.value();
  return parts;
}

// Here the call's own dtype is the accumulator element type, unlike the mma, which must return
// void. The name then decides between the fill's three arguments and the store's six.
Result<LegacyMatrixCall> legacy_fragment_call(const Emitter& e, const decode::Decoded& call) {
  const std::string& name = call.op_name;
  const std::vector<Expr>& args = call.args;
  if (std::find(std::begin(kAccumulatorDtypes), std::end(kAccumulatorDtypes), call.dtype) ==
      std::end(kAccumulatorDtypes)) {
    return refused(name + " accumulator dtype must be one of " +
                   frontend::quoted_list({"float16", "float32", "float64", "int32"}) + ", got " +
                   frontend::quoted(call.dtype));
  }
  LegacyMatrixCall parts = LegacyMatrixCall::new_(name, args);
  parts.d = call.dtype;
  // Fill arguments are the register count per lane, the destination handle and the element offset.
  if (std::find(std::begin(kFillOps), std::end(kFillOps), name) != std::end(kFillOps)) {
    if (args.size() != 3) return refused(name + " expects 3 arguments, got " + std::to_string(args.size()));
    Result<int64_t> local_size = static_count(e, args[0], name + ".local_size");
    if (!local_size.ok()) return std::move(local_size).failure();
    // Beyond rejecting a meaningless count, this keeps the dispatch right: a fill with local_size
    // 0 would be sent to the store writer, which reads arguments 3 to 5 that a fill does not have.
    if (local_size.value() < 1) return refused(name + ".local_size must be positive");
    Result<bool> handle = dtypes_pass(args, {1}, is_handle);
    if (!handle.ok()) return std::move(handle).failure();
    Result<bool> integer = dtypes_pass(args, {2}, is_integer);
    if (!integer.ok()) return std::move(integer).failure();
    if (!handle.value() || !integer.value()) return refused(name + " requires a handle destination and integer offset");
    parts.local_size = local_size.value();
    return parts;
  }
  // Store arguments are m, n, destination, source, source offset and destination stride.
  if (args.size() != 6) return refused(name + " expects 6 arguments, got " + std::to_string(args.size()));
  Result<int64_t> m = static_count(e, args[0], name + ".m");
  if (!m.ok()) return std::move(m).failure();
  Result<int64_t> n = static_count(e, args[1], name + ".n");
  if (!n.ok()) return std::move(n).failure();
  // The store writer has this size built into its index formulas: 8 elements on each of 32 lanes
  // make 256, which is 16 by 16. Another size would need other formulas, not just another loop
  // bound.
  if (m.value() != 16 || n.value() != 16) return refused(name + " supports only m=16, n=16");
  Result<bool> handles = dtypes_pass(args, {2, 3}, is_handle);
  if (!handles.ok()) return std::move(handles).failure();
  if (!handles.value()) return refused(name + " source and destination must be handles");
  Result<bool> integers = dtypes_pass(args, {4, 5}, is_integer);
  if (!integers.ok()) return std::move(integers).failure();
  if (!integers.value()) return refused(name + " source offset and destination stride must be integers");
  parts.m = m.value(), parts.n = n.value();
  return parts;
}

// The buffer whose storage `expr` names: a projection of its data, or a
// variable that is the storage of one of the kernel's bound buffers.
Result<std::optional<tvm::vura::BufferVar>> named_buffer(const Emitter& e, const Expr& expr) {
  // A projection is recognised from the expression alone, which avoids the scan over the bound
  // buffers.
  Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(expr);
  // Three cases leave here: a failure, a projection that was found, and an expression that is no
  // variable. In the last one projected holds an empty optional, which callers read as "not a
  // buffer".
  if (!projected.ok() || projected.value() || !analyze::as_var(expr)) return projected;
  Result<tvm_ffi::ObjectRef> storage = e.buffer_bindings.storage_key(expr);
  if (!storage.ok()) return std::move(storage).failure();
  // Compares storage keys rather than variables, so a variable other than the buffer's own still
  // finds it when both resolve to the same storage. The first match is returned.
  for (const auto& [buffer, code] : e.buffer_codes) {
    Result<tvm_ffi::ObjectRef> key = e.buffer_bindings.storage_key(buffer);
    if (!key.ok()) return std::move(key).failure();
    if (analyze::same(key.value(), storage.value())) return std::optional<tvm::vura::BufferVar>(buffer);
  }
  return std::optional<tvm::vura::BufferVar>();
}

// The element-zero address of a buffer.
Result<RustValue> buffer_origin(Emitter& e, const tvm::vura::BufferVar& buffer) {
  // Builds one int32 zero per dimension, since the address is formed from a full index list; a
  // buffer without dimensions gets an empty list.
  const auto& shape = buffer.ty_in_place().shape;
  std::vector<Expr> zeros;
  for (int64_t i = 0; i < shape.size(); ++i) {
    // Node construction can raise a host exception, which catch_host turns into a failure.
    Result<tvm::ir::IntImm> zero = analyze::catch_host([] { return tvm::ir::IntImm::new_("int32", 0); });
    if (!zero.ok()) return std::move(zero).failure();
    zeros.push_back(std::move(zero).value());
  }
  return pure::emit_buffer_address(e, buffer, zeros);
}

// Returns the name of an emitted variable that holds the pointer. A buffer is addressed at its
// element zero; anything else is emitted as an ordinary expression.
Result<std::string> matrix_named_pointer(Emitter& e, const Expr& expr, const std::string& label) {
  Result<std::optional<tvm::vura::BufferVar>> buffer = named_buffer(e, expr);
  if (!buffer.ok()) return std::move(buffer).failure();
  Result<RustValue> pointer = buffer.value() ? buffer_origin(e, *buffer.value()) : e.emit_expr(expr);
  if (!pointer.ok()) return std::move(pointer).failure();
  // A value that is not yet a physical pointer is treated as generic addresses and converted under
  // the active mask. The type is tested again afterwards, because the code emitted later builds an
  // engine address from it.
  if (pointer.value().rust_type != "PhysicalPtr") {
    pointer = emit_raw_address_pointer(e, std::move(pointer).value(), "ctx.active_mask()",
                                       "physical_ptr_from_generic_addresses_u64");
    if (!pointer.ok()) return std::move(pointer).failure();
    if (pointer.value().rust_type != "PhysicalPtr") return refused(label + " must resolve to a physical address");
  }
  // Binding to a fresh name evaluates the expression once although the text is used several times:
  // the mma's accumulator pointer serves both the destination list and the source list.
  const std::string name = e.control_name("matrix_physical_pointer");
  e.emit_line("let " + name + " = " + abi::cloned(pointer.value().code) + ";");
  return name;
}

// Converts to i64 before widening to lanes, so a value shared by the warp and a per-lane one end
// up in the same form. The result is the name of a variable, which the store writer indexes by
// lane.
Result<std::string> matrix_warp_i64(Emitter& e, const Expr& expr) {
  Result<RustValue> value = e.emit_expr(expr);
  if (!value.ok()) return std::move(value).failure();
  Result<RustValue> index = e.as_i64(std::move(value).value());
  if (!index.ok()) return std::move(index).failure();
  const RustValue lanes = e.as_warp_value(std::move(index).value());
  const std::string name = e.control_name("matrix_warp_integer");
  e.emit_line("let " + name + ": WarpValue<i64> = " + lanes.code + ";");
  return name;
}

// Source text, not a value: the mask is evaluated wherever this text lands in the generated
// kernel.
std::string active_mask() { return "v2_mask(ctx.active_mask())"; }

// Emits a line for the base address but returns the register list as text, for the caller to
// place. Two float16 registers give a base at offset times 2 bytes, then items at byte offsets 0
// and 4 from it; for float64 the items would lie at 0 and 8.
Result<std::string> legacy_register_group(Emitter& e, const std::string& pointer, const std::string& offset,
                                          size_t count, const std::string& dtype, const std::string& prefix,
                                          std::string_view space) {
  const RegisterStorage* storage = nullptr;
  for (const RegisterStorage& row : kRegisterStorage) {
    if (row.dtype == dtype) storage = &row;
  }
  // Refuses before the base line is written.
  if (storage == nullptr) return refused("matrix register storage does not support " + dtype);
  const std::string element = std::to_string(storage->element_bytes) + "_usize";
  const std::string base = e.control_name(prefix + "_base");
  // The caller's offset is applied once, in elements and per lane. The trailing question mark
  // makes the generated code return early if forming the address fails.
  e.emit_line("let " + base + " = " + abi::address(space, abi::cloned(pointer), std::nullopt) +
              ".element_offset(&" + abi::register_value(offset) + ", " + element + ", " + active_mask() + ")?;");
  std::string items;
  for (size_t i = 0; i < count; ++i) {
    // The displacement is the same for all lanes, hence the splat; lanes differ through the base
    // alone.
    items += (i > 0 ? ", " : "") + base + ".byte_offset(&" +
             abi::splat(std::to_string(static_cast<int64_t>(i) * storage->register_bytes) + "_i64") + ", " + element +
             ", " + active_mask() + ")?";
  }
  return "[" + items + "]";
}

struct Operand {
  // Names of emitted variables, so they can be pasted into more than one expression without
  // repeating work.
  std::string pointer, offset;
};

// index is the position of the handle; its offset is taken from the next position.
Result<Operand> legacy_operand(Emitter& e, const LegacyMatrixCall& call, size_t index, const char* label) {
  Result<std::string> pointer = matrix_named_pointer(e, call.args[index], call.name + label);
  if (!pointer.ok()) return std::move(pointer).failure();
  Result<std::string> offset = matrix_warp_i64(e, call.args[index + 1]);
  if (!offset.ok()) return std::move(offset).failure();
  return Operand{std::move(pointer).value(), std::move(offset).value()};
}

// Looks up the form, names the operands, builds the address lists, loads the inputs, and writes
// the instruction last. The loads have to come first because the instruction takes loaded values
// for A, B and C, but addresses for its destination.
Done emit_legacy_mma(Emitter& e, const LegacyMatrixCall& call, const std::string& site) {
  const MmaDtypes dtypes{call.d, call.a, call.b, call.c};
  const MmaLayouts layouts{call.a_layout, call.b_layout};
  const std::optional<std::string_view> bit_op =
      call.bit_op ? std::optional<std::string_view>(*call.bit_op) : std::nullopt;
  // The casts keep the values: a parsed shape consists of digits and fits 64 signed bits, so it is
  // never negative.
  std::optional<MmaTypes> entry =
      MmaTypes::dense_entry(dtypes, {static_cast<uint64_t>(call.m), static_cast<uint64_t>(call.n),
                                     static_cast<uint64_t>(call.k)},
                            layouts, call.satfinite, bit_op);
  // A row may exist and still be closed to this call: m16n8k16 with 8-bit floats and a float16
  // accumulator is in the table with its legacy flag off.
  if (!entry || !entry->legacy_supported) {
    return refused(call.name + " has no engine ABI for m" + std::to_string(call.m) + "n" + std::to_string(call.n) + "k" +
                   std::to_string(call.k) + " " + call.a_layout + "." + call.b_layout + " " + call.d + "/" + call.a +
                   "/" + call.b + "/" + call.c);
  }
  // Positions 6, 8 and 10 are the handles. The order of these calls is also the order in which the
  // operands are evaluated in the generated code.
  Result<Operand> a = legacy_operand(e, call, 6, ".A");
  if (!a.ok()) return std::move(a).failure();
  Result<Operand> b = legacy_operand(e, call, 8, ".B");
  if (!b.ok()) return std::move(b).failure();
  Result<Operand> accumulator = legacy_operand(e, call, 10, ".accumulator");
  if (!accumulator.ok()) return std::move(accumulator).failure();
  struct RegisterGroup {
    // operand and dtype borrow from the locals and the call above, which outlive the groups.
    const Operand* operand;
    size_t count;
    const std::string* dtype;
    const char* prefix;
    std::string_view space;
  };
  // The accumulator appears twice over the same addresses: in the Register space as the
  // destination and in the Generic space as the source of the C loads. The positions are used
  // below, where list 2 is the destination and lists 0, 1 and 3 are loaded.
  const RegisterGroup groups[] = {
      {&a.value(), entry->a_registers, &call.a, "legacy_mma_a_registers", "v2::Generic"},
      {&b.value(), entry->b_registers, &call.b, "legacy_mma_b_registers", "v2::Generic"},
      {&accumulator.value(), entry->c_registers, &call.c, "legacy_mma_accumulator_registers", "v2::Register"},
      {&accumulator.value(), entry->c_registers, &call.c, "legacy_mma_c_sources", "v2::Generic"},
  };
  std::vector<std::string> lists;
  for (const RegisterGroup& g : groups) {
    Result<std::string> list =
        legacy_register_group(e, g.operand->pointer, g.operand->offset, g.count, *g.dtype, g.prefix, g.space);
    if (!list.ok()) return std::move(list).failure();
    lists.push_back(std::move(list).value());
  }
  // One load type serves all three inputs, chosen from A. That works because the dense table pairs
  // float64 operands with a float64 accumulator and with no other; the remaining types move as
  // 32-bit registers.
  const std::string load_variant = std::string("v2::mem::variant::Ld<v2::reg::variant::") +
                                   (call.a == "float64" ? "F64" : "U32") + ", v2::Generic>";
  // The operand tuple opens with the destination, and the loop appends the loaded A, B and C in
  // that order.
  std::string operands = lists[2];
  // Pairs a position in lists with its register count. For m16n8k16 with float16 operands and a
  // float32 accumulator the counts are 4, 2 and 4.
  const std::pair<size_t, size_t> sources[] = {{0, entry->a_registers}, {1, entry->b_registers}, {3, entry->c_registers}};
  for (const auto& [list, count] : sources) {
    const std::string source = e.control_name("legacy_mma_sources");
    // The address list is bound before the loads, so each load clones one entry instead of forming
    // all the addresses again.
    e.emit_line("let " + source + " = " + lists[list] + ";");
    std::string loads;
    for (size_t r = 0; r < count; ++r) {
      loads += (r > 0 ? ", " : "") + abi::warp_call("mem::ld", site, {source + "[" + std::to_string(r) + "].clone()"},
                                                    load_variant, std::nullopt, false, true);
    }
    const std::string values = e.control_name("legacy_mma_values");
    // The accumulator's old values are held in a variable by the time the instruction writes to
    // the same addresses.
    e.emit_line("let " + values + " = [" + loads + "];");
    operands += ", " + values;
  }
  // For m16n8k16 with float16 operands and a float32 accumulator this names F32B16 with k 16, the
  // Fp16 marker and WithC.
  Result<std::string> variant =
      v2_dense_variant_values(entry->kind, static_cast<uint64_t>(call.m), static_cast<uint64_t>(call.k), dtypes,
                              layouts, call.with_c, call.satfinite, bit_op, "");
  if (!variant.ok()) return std::move(variant).failure();
  e.emit_line(abi::warp_call("matrix::mma_sync", site, {"(" + operands + ")"}, variant.value(), std::nullopt, false,
                             true) +
              ";");
  return done();
}

// operand is the text of a tuple of address and value. The result has no semicolon, so the caller
// ends the statement.
std::string store_call(const std::string& site, const std::string& operand, std::string_view memory_type) {
  return abi::warp_call("mem::st", site, {operand}, "v2::mem::variant::St<" + std::string(memory_type) + ", v2::Generic>",
                        std::nullopt, false, true);
}

// Emits a loop that runs in the generated kernel, one pass per register of the fragment, so the
// emitted text does not grow with local_size.
Done emit_legacy_fill(Emitter& e, const LegacyMatrixCall& call, const std::string& site) {
  Result<std::string_view> memory_type = tables::v2_memory_type_rust(e.ctx.schema, call.d);
  if (!memory_type.ok()) return std::move(memory_type).failure();
  Result<int64_t> bytes = tables::dtype_byte_len(e.ctx.schema, call.d);
  if (!bytes.ok()) return std::move(bytes).failure();
  Result<std::string> pointer = matrix_named_pointer(e, call.args[1], call.name + ".destination");
  if (!pointer.ok()) return std::move(pointer).failure();
  Result<std::string> offset = matrix_warp_i64(e, call.args[2]);
  if (!offset.ok()) return std::move(offset).failure();
  const std::string item = std::to_string(bytes.value()) + "_usize";
  const std::string base = e.control_name("mma_fill_base");
  const std::string slot = e.control_name("mma_fill_slot");
  const std::string address = e.control_name("mma_fill_address");
  // The literal must suit the memory type of the store; float16 shares the f32 zero with float32.
  const std::string zero = call.d == "int32" ? "0_i32" : call.d == "float64" ? "0.0_f64" : "0.0_f32";
  // The offset counts elements and may differ per lane; it is applied once, ahead of the loop.
  e.emit_line("let " + base + " = v2_address::<v2::Generic>(" + pointer.value() + ").element_offset(&v2_register(" +
              offset.value() + "), " + item + ", " + active_mask() + ")?;");
  e.emit_line("for " + slot + " in 0.." + std::to_string(call.local_size) + "_usize {");
  // Slots are packed at the element size: with float32, slot 3 lies 12 bytes past the base. This
  // differs from the mma's fragments, where float16 registers are 4 bytes apart.
  e.emit_line("    let " + address + " = " + base + ".byte_offset(&v2::R::splat((" + slot + " * " + item +
              ") as i64), " + item + ", " + active_mask() + ")?;");
  e.emit_line("    " + store_call(site, "(" + address + ", " + abi::splat(zero) + ")", memory_type.value()) + ";");
  e.emit_line("}");
  return done();
}

// Copies a 16 by 16 accumulator from per-lane fragments to a row-major destination. All four
// operands are evaluated ahead of the loop, whose body then just uses their names.
Done emit_legacy_store(Emitter& e, const LegacyMatrixCall& call, const std::string& site) {
  Result<std::string_view> memory_type = tables::v2_memory_type_rust(e.ctx.schema, call.d);
  if (!memory_type.ok()) return std::move(memory_type).failure();
  Result<int64_t> bytes = tables::dtype_byte_len(e.ctx.schema, call.d);
  if (!bytes.ok()) return std::move(bytes).failure();
  Result<std::string> destination = matrix_named_pointer(e, call.args[2], call.name + ".destination");
  if (!destination.ok()) return std::move(destination).failure();
  Result<std::string> source = matrix_named_pointer(e, call.args[3], call.name + ".source");
  if (!source.ok()) return std::move(source).failure();
  Result<std::string> source_offset = matrix_warp_i64(e, call.args[4]);
  if (!source_offset.ok()) return std::move(source_offset).failure();
  Result<std::string> stride = matrix_warp_i64(e, call.args[5]);
  if (!stride.ok()) return std::move(stride).failure();
  const std::string element = std::to_string(bytes.value()) + "_usize";
  const std::string id = e.control_name("mma_store_local_id");
  const std::string se = e.control_name("mma_store_source_elements");
  const std::string de = e.control_name("mma_store_destination_elements");
  const std::string sa = e.control_name("mma_store_source_address");
  const std::string da = e.control_name("mma_store_destination_address");
  const std::string value = e.control_name("mma_store_value");
  const std::string& so = source_offset.value();
  const std::string& ds = stride.value();
  // Every lane holds 8 elements of the fragment, and each pass moves one of them per lane.
  e.emit_line("for " + id + " in 0..8_usize {");
  // On the source side the fragment is contiguous: element id lies id elements after the lane's
  // own offset.
  e.emit_line("    let " + se + " = WarpValue::from_fn(|lane| " + so + "[lane].wrapping_add(" + id + " as i64));");
  e.emit_line("    let " + de + " = WarpValue::from_fn(|lane| {");
  // The id picks the 8-row half and the lane the row within it, four lanes to a row. For lane 13
  // and id 5 that is 8 * ((5 % 4) / 2) + 13 / 4 = 0 + 3, so row 3.
  e.emit_line("        let row = 8_usize * ((" + id + " % 4_usize) / 2_usize) + lane / 4_usize;");
  // The id picks the 8-column half and the even or odd column, the lane the pair of columns. Lane
  // 13 and id 5 give 8 * 1 + 2 * 1 + 1 = 11. Over 32 lanes and 8 ids, row and col together reach
  // each of the 256 places once.
  e.emit_line("        let col = 8_usize * (" + id + " / 4_usize) + 2_usize * (lane % 4_usize) + " + id + " % 2_usize;");
  // The stride counts elements, not bytes: with a stride of 20, row 3 and column 11 become element
  // 71. Wrapping arithmetic keeps a lane with an extreme stride from panicking on overflow.
  e.emit_line("        (row as i64).wrapping_mul(" + ds + "[lane]).wrapping_add(col as i64)");
  e.emit_line("    });");
  // element_offset scales by the element size, which is why both index values above stay in
  // elements.
  e.emit_line("    let " + sa + " = v2_address::<v2::Generic>((" + source.value() + ").clone()).element_offset(&v2_register(" +
              se + "), " + element + ", " + active_mask() + ")?;");
  e.emit_line("    let " + da + " = v2_address::<v2::Generic>((" + destination.value() +
              ").clone()).element_offset(&v2_register(" + de + "), " + element + ", " + active_mask() + ")?;");
  // Load and store use the same memory type, so the value is moved without conversion.
  e.emit_line("    let " + value + " = " +
              abi::warp_call("mem::ld", site, {sa}, "v2::mem::variant::Ld<" + std::string(memory_type.value()) + ", v2::Generic>",
                             std::nullopt, false, true) +
              ";");
  e.emit_line("    " + store_call(site, "(" + da + ", " + value + ")", memory_type.value()) + ";");
  e.emit_line("}");
  return done();
}

}  // namespace

// Parses and checks first, then takes a call site, then writes. Parsing emits nothing, but a
// writer can still fail after emitting some lines, for instance when a later operand is refused.
schema::HandlerResult emit_legacy(Emitter& e, const decode::Decoded& call) {
  // Runs before any check, so the tracking is dropped even when the call is then refused.
  e.families.global_writes.reset();
  const bool mma = call.op_name == kLegacyMma;
  Result<LegacyMatrixCall> parts = mma ? legacy_mma_call(e, call) : legacy_fragment_call(e, call);
  if (!parts.ok()) return std::move(parts).failure();
  // One site number is taken per call, and all loads, stores and the instruction written for that
  // call share it.
  Result<int64_t> site_number = memory_ops::call_site(e, call);
  if (!site_number.ok()) return std::move(site_number).failure();
  const std::string site = abi::site(static_cast<uint64_t>(site_number.value()));
  // A fill has passed the check for a positive local_size, while a store leaves it at zero, so the
  // two cannot be confused.
  Done written = mma                 ? emit_legacy_mma(e, parts.value(), site)
                 : parts.value().local_size > 0 ? emit_legacy_fill(e, parts.value(), site)
                                                : emit_legacy_store(e, parts.value(), site);
  if (!written.ok()) return std::move(written).failure();
  // Success without a value: these calls act through memory and have no result expression.
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::matrix
