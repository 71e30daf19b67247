// tcgen05 loads and stores between registers and tensor memory.
#include "frontend/emit/tcgen05/tcgen_ldst.h"

#include <algorithm>
#include <span>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/emit/tcgen05/raw_tcgen.h"
#include "frontend/emit/tcgen05/raw_tcgen_operands.h"
#include "frontend/quote.h"

namespace frontend::emit::raw_tcgen {
namespace {

using decode::DecodedPtx;
using decode::Lane;
namespace ms = memory_support;

// One row ties an operation name to the checks it gets. The kind is both the required action
// modifier and the source of the engine call's name, while the flags choose the variant text, the
// allowed shape and the operands to read.
struct LdstForm {
  std::string_view op;
  std::string_view kind;
  bool reduction;
  bool split;
  bool spcompress;
};
// Rows are found by exact operation name. No row sets split together with spcompress, and no store
// row sets reduction or spcompress, so the code below does not handle those pairings. A new
// operation needs a row here before emit_ldst accepts it.
constexpr LdstForm kLdstForms[] = {
    {"vura.ptx.tcgen05_ld", "ld", false, false, false},
    {"vura.ptx.tcgen05_ld_red", "ld", true, false, false},
    {"vura.ptx.tcgen05_ld_red_split", "ld", true, true, false},
    {"vura.ptx.tcgen05_ld_split", "ld", false, true, false},
    {"vura.ptx.tcgen05_ld_spcompress", "ld", false, false, true},
    {"vura.ptx.tcgen05_ld_red_spcompress", "ld", true, false, true},
    {"vura.ptx.tcgen05_st", "st", false, false, false},
    {"vura.ptx.tcgen05_st_split", "st", false, true, false},
};

struct LdstShapeRow {
  std::string_view shape;
  LdstShape value;
};
// The number is how many 32-bit registers one repeat takes: 16x256b with x8 needs 4 * 8 = 32
// registers, while 32x32b with x8 needs 8.
constexpr LdstShapeRow kLdstShapes[] = {
    {"16x64b", {"Shape16x64b", 1}},   {"32x32b", {"Shape32x32b", 1}},     {"16x128b", {"Shape16x128b", 2}},
    {"16x256b", {"Shape16x256b", 4}}, {"16x32bx2", {"Shape16x32bx2", 1}},
};

struct ReductionType {
  std::string_view type;
  std::string_view name;
};
// These are the element types a plain reduction may have. The PTX spelling s32 becomes I32 in the
// engine's variant name.
constexpr ReductionType kReductionTypes[] = {{"f32", "F32"}, {"u32", "U32"}, {"s32", "I32"}};

constexpr std::string_view kRegisterDtypes[] = {"int32", "uint32", "float32"};
constexpr std::string_view kSplitShape = "16x32bx2";

std::string rust_bool(bool value) { return value ? "true" : "false"; }

// Builds the engine's reduction type from five modifiers. An f32 max with NaN and no abs gives
// ReduceF32<true, false, true>, and an s32 min gives ReduceI32<false>.
Result<std::string> reduction_variant(const DecodedPtx& ptx) {
  std::string values[5];
  // The order of these names fixes which slot of the values array each reference below reads, so
  // the two must change together.
  const std::string_view names[5] = {"type", "redop", "abs", "nan", "red"};
  for (size_t i = 0; i < 5; ++i) {
    Result<std::string> value = ptx.modifier(names[i]);
    if (!value.ok()) return value;
    values[i] = std::move(value).value();
  }
  const std::string& type = values[0];
  const std::string& redop = values[1];
  const std::string& abs = values[2];
  const std::string& nan = values[3];
  const std::string& red = values[4];
  const ReductionType* row = std::find_if(std::begin(kReductionTypes), std::end(kReductionTypes),
                                          [&](const ReductionType& r) { return r.type == type; });
  // The abs and NaN modifiers are accepted only for f32; for u32 and s32 both must be empty.
  // Checking the row here also makes the later use of row->name valid.
  const bool accepted = red == "red" && (redop == "min" || redop == "max") && row != std::end(kReductionTypes) &&
                        (abs.empty() || abs == "abs") && (nan.empty() || nan == "NaN") &&
                        (type == "f32" || (abs.empty() && nan.empty()));
  if (!accepted) return Failure::unsupported(ptx.op_name + " has unsupported reduction modifiers");
  std::string flags = rust_bool(redop == "max");
  // Only the f32 variant takes the abs and NaN flags; the integer variants take the max flag
  // alone.
  if (type == "f32") flags += ", " + rust_bool(abs == "abs") + ", " + rust_bool(nan == "NaN");
  return "Reduce" + std::string(row->name) + "<" + flags + ">";
}

// The compression type always carries the row choice and abs, then nests either a reduction or
// NoReduction. Reducing with max and NaN but no abs gives Compress<true, false, ...ReduceF32<true,
// false, true>>; the first two flags appear at both levels.
Result<std::string> compression_variant(const DecodedPtx& ptx, bool reducing) {
  const std::string_view names[3] = {"rowop", "abs", "nan"};
  bool set[3] = {false, false, false};
  const std::string_view wanted[3] = {"max", "abs", "NaN"};
  // The nan modifier is read only for the reducing form, since NoReduction has no place for it.
  for (size_t i = 0; i < (reducing ? 3u : 2u); ++i) {
    Result<std::string> value = ptx.modifier(names[i]);
    if (!value.ok()) return std::move(value).failure();
    set[i] = value.value() == wanted[i];
  }
  const std::string inner =
      reducing ? "ReduceF32<" + rust_bool(set[0]) + ", " + rust_bool(set[1]) + ", " + rust_bool(set[2]) + ">" : "NoReduction";
  return "Compress<" + rust_bool(set[0]) + ", " + rust_bool(set[1]) + ", v2::tcgen05::variant::" + inner + ">";
}

// The repeat count of "x<digits>".
Result<int64_t> repeat_count(const DecodedPtx& ptx) {
  Result<std::string> num = ptx.modifier("num");
  if (!num.ok()) return std::move(num).failure();
  const std::string& text = num.value();
  // At least one digit must follow the x, so a bare "x" is refused, as are signs and spaces. The
  // loop below can then subtract '0' without further checks.
  if (text.size() < 2 || text[0] != 'x' ||
      !std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Failure::unsupported(ptx.op_name + " has malformed num modifier " + frontend::quoted(text));
  }
  int64_t value = 0;
  for (char c : std::string_view(text).substr(1)) {
    // Each step is checked because the digit string has no length limit and signed overflow is
    // undefined in C++. For "x16" the value goes 1, then 10 + 6 = 16.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return Failure::host("ValueError", "num digits overflow");
    }
  }
  return value;
}

// The register lanes of the call and how many the shape and repeat count
// ask for.
Result<std::vector<Lane>> register_lanes(const DecodedPtx& ptx, const LdstForm& form, std::string_view shape,
                                         const LdstShape& row, int64_t repeat) {
  // Gathers the operands into one flat list whose order becomes the order of the engine call's
  // register vector: mdata before cdata for spcompress, otherwise r, with redval last for a
  // reduction.
  std::vector<Lane> lanes;
  for (std::string_view name : form.spcompress ? std::vector<std::string_view>{"mdata", "cdata"}
                                               : std::vector<std::string_view>{"r"}) {
    Result<std::span<const Lane>> operand = ptx.operand(name);
    if (!operand.ok()) return std::move(operand).failure();
    lanes.insert(lanes.end(), operand.value().begin(), operand.value().end());
  }
  int64_t expected = 0;
  // A compressed load needs one mdata register per started group of 32 repeats plus one cdata
  // register per two repeats. With x48 that is 2 + 24 = 26, and with x64 it is 2 + 32 = 34. Other
  // forms multiply the repeat by the shape's register count.
  const bool overflow = form.spcompress
                            ? __builtin_add_overflow(repeat / 32 + (repeat % 32 != 0), repeat / 2, &expected)
                            : __builtin_mul_overflow(repeat, row.registers_per_repeat, &expected);
  if (overflow) return Failure::host("ValueError", "num digits overflow");
  // The comparison runs before redval is appended, so the expected count covers only the data
  // registers.
  if (static_cast<int64_t>(lanes.size()) != expected) {
    return Failure::unsupported(ptx.op_name + " shape=" + std::string(shape) + " num=" + std::to_string(repeat) +
                                " expects " + std::to_string(expected) + " registers, got " +
                                std::to_string(lanes.size()));
  }
  // The reduction result goes last in the list, after every data register, and passes through the
  // same register checks as the rest.
  if (form.reduction) {
    Result<Lane> redval = ptx.scalar_lane("redval");
    if (!redval.ok()) return std::move(redval).failure();
    lanes.push_back(std::move(redval).value());
  }
  return lanes;
}

// Loads write TensorLoad destinations; stores read 32-bit input values.
Result<std::vector<tvm::ir::Expr>> checked_registers(const DecodedPtx& ptx, std::string_view kind,
                                                     const std::vector<Lane>& lanes) {
  // The kind decides what a register may be: a load needs a place to write, a store only a value
  // to read. Indices in the messages count through the combined list, so r[i] may refer to a cdata
  // or redval entry.
  const bool load = kind == "ld";
  const std::string what = load ? "TensorLoad destination" : "input value";
  std::vector<tvm::ir::Expr> registers;
  for (size_t i = 0; i < lanes.size(); ++i) {
    const std::string name = "r[" + std::to_string(i) + "]";
    const std::string refusal = ptx.op_name + "." + name + " must be a 32-bit " + what + ", got ";
    // An empty lane is a sink with no expression behind it. It must be refused before the
    // dereference below; stores use the shared sink_lane failure, while loads report it as a bad
    // destination.
    if (!lanes[i]) return load ? Failure::unsupported(refusal + "PTX_SINK") : sink_lane(ptx.op_name, name);
    const tvm::ir::Expr& value = *lanes[i];
    Result<std::string> dtype = analyze::dtype_of(value);
    if (!dtype.ok()) return std::move(dtype).failure();
    const bool word = std::find(std::begin(kRegisterDtypes), std::end(kRegisterDtypes), dtype.value()) !=
                      std::end(kRegisterDtypes);
    // Loads must pass the TensorLoad test here because register_operand later casts them to
    // TensorLoadObj with no check of its own.
    if (!word || (load && !tvm::ir::is_kind(value.type_index(), tvm::ir::Kind::TensorLoad))) {
      Result<std::string> text = analyze::repr_text(value);
      if (!text.ok()) return std::move(text).failure();
      return Failure::unsupported(refusal + text.value());
    }
    registers.push_back(value);
  }
  return registers;
}

// The offset becomes part of the shape's type text, so it must be known at compile time. An offset
// of 64 yields "<64>", which ldst_parts appends to make Shape16x32bx2<64>.
Result<std::string> split_offset(const analyze::Ctx& ctx, const DecodedPtx& ptx) {
  Result<tvm::ir::Expr> operand = ptx.scalar_operand("imm_half_splitoff");
  if (!operand.ok()) return std::move(operand).failure();
  Result<int64_t> offset = analyze::static_int(ctx.analyzer, operand.value(), ptx.op_name + ".imm_half_splitoff",
                                               "must be a compile-time integer");
  if (!offset.ok()) return std::move(offset).failure();
  // Both ends of the range are accepted: 0 and 65535 pass, while -1 and 65536 are reported as
  // unmodeled.
  if (offset.value() < 0 || offset.value() > 65535) {
    return analyze::unmodeled(unmodeled_target(ptx.op_name),
                              ptx.op_name + " requires a 16-bit nonnegative column split offset, got " +
                                  std::to_string(offset.value()));
  }
  return "<" + std::to_string(offset.value()) + ">";
}

// Does the whole validation of a call and emits nothing, since it gets only the analysis context.
// The checks run from modifiers to operands, and the first one that fails decides the message the
// user sees.
Result<LdstParts> ldst_parts(const analyze::Ctx& ctx, const DecodedPtx& ptx, const LdstForm& form) {
  const std::string& op = ptx.op_name;
  if (!ptx.result_type.empty()) return Failure::unsupported(op + " must return void");
  std::optional<std::string> variant;
  // Compression is tested first because the reducing compressed load sets both flags, and its
  // reduction is nested inside the Compress variant.
  if (form.spcompress) {
    Result<std::string> text = compression_variant(ptx, form.reduction);
    if (!text.ok()) return std::move(text).failure();
    variant = std::move(text).value();
  } else if (form.reduction) {
    Result<std::string> text = reduction_variant(ptx);
    if (!text.ok()) return std::move(text).failure();
    variant = std::move(text).value();
  }
  std::vector<std::pair<std::string_view, std::string_view>> rules = {
      {"action", form.kind}, {"sync", "sync"}, {"aligned", "aligned"}};
  // Only plain transfers must have type b32. A plain reduction carries f32, u32 or s32 there,
  // which reduction_variant has already checked.
  if (!variant) rules.push_back({"type", "b32"});
  if (decode::Check bad = ptx.require_modifiers(rules)) return *std::move(bad);

  Result<std::string> shape = ptx.modifier("shape");
  if (!shape.ok()) return std::move(shape).failure();
  // The equality refuses both mistakes at once: a split operation with another shape, and a
  // non-split operation with 16x32bx2.
  if (form.split != (shape.value() == kSplitShape)) {
    return Failure::unsupported(op + " requires shape " +
                                (form.split ? std::string(kSplitShape) : "one of 16x64b/16x128b/16x256b/32x32b") +
                                ", got " + frontend::quoted(shape.value()));
  }
  // The split test above lets any other string through for non-split forms, so an unknown shape is
  // caught here, before row is dereferenced.
  const std::optional<LdstShape> row = ldst_shape(shape.value());
  if (!row) return Failure::unsupported(op + " has unsupported shape " + frontend::quoted(shape.value()));
  Result<int64_t> repeat = repeat_count(ptx);
  if (!repeat.ok()) return std::move(repeat).failure();
  // Stays false for reduction and compression variants, which never read the pack modifier.
  bool pack = false;
  if (variant) {
    // Both shapes allowed here use one register per repeat. A reduction or compression with x1 is
    // refused even when its shape fits.
    const std::string_view reduction_shape = form.split ? kSplitShape : "32x32b";
    if (repeat.value() < 2 || shape.value() != reduction_shape) {
      return Failure::unsupported(op + " requires x2 or larger and a reduction shape");
    }
  } else {
    // Loads spell the modifier pack and stores unpack; any non-empty text turns on the same flag
    // in the variant.
    Result<std::string> packing = ptx.modifier(form.kind == "ld" ? "pack" : "unpack");
    if (!packing.ok()) return std::move(packing).failure();
    pack = !packing.value().empty();
  }
  Result<tvm::ir::Expr> taddr = ptx.scalar_operand("taddr");
  if (!taddr.ok()) return std::move(taddr).failure();
  Result<std::string> taddr_dtype = analyze::dtype_of(taddr.value());
  if (!taddr_dtype.ok()) return std::move(taddr_dtype).failure();
  if (taddr_dtype.value() != "int32" && taddr_dtype.value() != "uint32") {
    return Failure::unsupported(op + ".taddr must be int32 or uint32, got " + frontend::quoted(taddr_dtype.value()));
  }
  Result<std::vector<Lane>> lanes = register_lanes(ptx, form, shape.value(), *row, repeat.value());
  if (!lanes.ok()) return std::move(lanes).failure();
  Result<std::vector<tvm::ir::Expr>> registers = checked_registers(ptx, form.kind, lanes.value());
  if (!registers.ok()) return std::move(registers).failure();
  std::string marker(row->marker);
  // The offset is read only for split forms, the only ones whose marker takes a parameter.
  if (form.split) {
    Result<std::string> offset = split_offset(ctx, ptx);
    if (!offset.ok()) return std::move(offset).failure();
    marker += offset.value();
  }
  return LdstParts{std::move(marker),  std::move(registers).value(), repeat.value(), pack,
                   std::move(variant), std::string(form.kind),       std::move(taddr).value()};
}

// The register operand of one destination or source word.
Result<std::string> register_operand(Emitter& e, const LdstParts& parts, const tvm::ir::Expr& value) {
  // A load passes the engine the address of each destination element, while a store passes values.
  // The cast relies on checked_registers having admitted only TensorLoad nodes for loads.
  if (parts.kind == "ld") {
    const auto* load = static_cast<const tvm::ir::TensorLoadObj*>(value.get());
    std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load->buffer);
    if (!buffer) return Failure::not_covered("tcgen05 register source is not a typed buffer");
    // The engine writes this element through its address, with no ordinary assignment to show it,
    // so the write is recorded explicitly.
    Done recorded = ms::record_global_write(e, *buffer);
    if (!recorded.ok()) return std::move(recorded).failure();
    std::vector<tvm::ir::Expr> indices;
    for (int64_t i = 0; i < load->indices.size(); ++i) indices.push_back(load->indices[i]);
    Result<RustValue> pointer = pure::emit_buffer_address(e, *buffer, indices);
    if (!pointer.ok()) return std::move(pointer).failure();
    const std::string name = e.control_name("raw_tcgen_ld_register");
    e.emit_line("let " + name + " = " + pointer.value().code + ";");
    return abi::address("v2::Register", abi::cloned(name), std::nullopt);
  }
  Result<RustValue> lowered = e.emit_expr(value);
  if (!lowered.ok()) return std::move(lowered).failure();
  const RustValue word = e.as_warp_value(std::move(lowered).value());
  const std::string name = e.control_name("raw_tcgen_st_value");
  // The engine takes untyped 32-bit words, so int32 and float32 inputs are reinterpreted lane by
  // lane as u32 before they enter the register vector.
  e.emit_line("let " + name + " = v2::R::from_fn(|lane| " +
              pure::reinterpret_atom(word.code + "[lane]", word.rust_type, "u32") + ");");
  return name;
}

}  // namespace

// A linear search over the shape table; an unknown name gives nullopt, which ldst_parts turns into
// a refusal. The returned marker views a string literal, so it stays valid for the program's life.
std::optional<LdstShape> ldst_shape(std::string_view shape) {
  for (const LdstShapeRow& row : kLdstShapes) {
    if (row.shape == shape) return row.value;
  }
  return std::nullopt;
}

std::string ldst_variant(const LdstParts& parts, std::string_view access_marker) {
  std::string kind = parts.kind;
  // Capitalizes the first letter by ASCII offset, turning "ld" into "Ld". This needs a non-empty,
  // lower-case kind, which the form table provides.
  kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
  std::string text = "v2::tcgen05::variant::" + kind + "<v2::tcgen05::variant::" + parts.shape_marker +
                     ", v2::tcgen05::variant::Num<" + std::to_string(parts.repeat) + ">, " + rust_bool(parts.pack) + ", " +
                     std::string(access_marker);
  if (parts.variant) text += ", v2::tcgen05::variant::" + *parts.variant;
  return text + ">";
}

// The region is opened first so that address, register and call lines all land inside the
// predicate's scope, and it is closed after the engine call. The parts must come from ldst_parts,
// whose checks are not repeated here.
Done emit_ptx_tcgen_ldst(Emitter& e, const DecodedPtx& ptx, const LdstParts& parts, uint64_t site) {
  Result<ms::PredicatedRegion> region = ms::open_shadow_predicated_region(
      e, ptx.predicate, "raw_tcgen_transfer", ptx.op_name + " predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  Result<std::string> address = raw_tcgen_v2_register(e, parts.taddr, "u32", ptx.op_name + ".address", site);
  if (!address.ok()) return std::move(address).failure();
  Result<TmemAnchor> anchor = tmem_anchor(e);
  if (!anchor.ok()) return std::move(anchor).failure();
  std::string registers;
  // Each operand may emit its own let lines, so the list is built before the engine call that
  // names them. Registers keep the order set by register_lanes.
  for (const tvm::ir::Expr& value : parts.registers) {
    Result<std::string> operand = register_operand(e, parts, value);
    if (!operand.ok()) return std::move(operand).failure();
    registers += (registers.empty() ? "" : ", ") + operand.value();
  }
  const std::string zero = abi::splat("0_i64");
  const std::string operands = "(" + abi::named_buffer("v2::Tmem", anchor.value().anchor, anchor.value().name) + ", " +
                               address.value() + ", " + zero + ", " + zero + ", vec![" + registers + "])";
  // This reference points into the region, so it must be used before the region is moved into the
  // closing call below.
  const std::optional<std::string>& context = region.value().context;
  emit_raw_tcgen_stateful(e, "tcgen05::" + parts.kind, site, operands, ldst_variant(parts, anchor.value().marker),
                          context ? std::optional<std::string_view>(*context) : std::nullopt);
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

// Validation finishes before a call site is requested or a line emitted, so a refused call leaves
// no partial output from this handler.
schema::HandlerResult emit_ldst(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  const DecodedPtx& ptx = *call.ptx;
  const LdstForm* form = std::find_if(std::begin(kLdstForms), std::end(kLdstForms),
                                      [&](const LdstForm& f) { return f.op == ptx.op_name; });
  // A missing row means the registry routed an operation this table does not know. That is a host
  // error, unlike the unsupported results given for bad modifiers.
  if (form == std::end(kLdstForms)) {
    return Failure::host("ValueError", "tcgen05 load/store lowering received " + ptx.op_name);
  }
  Result<LdstParts> parts = ldst_parts(e.ctx, ptx, *form);
  if (!parts.ok()) return std::move(parts).failure();
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  Done written = emit_ptx_tcgen_ldst(e, ptx, parts.value(), static_cast<uint64_t>(site.value()));
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::raw_tcgen
