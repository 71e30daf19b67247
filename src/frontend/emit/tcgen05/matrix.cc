// Warp mma.sync and mma.sp: the decoded register groups are validated
// against the engine's form of the instruction, then handed over as one
// engine call — destination register addresses and snapshots of the source
// registers — inside the region of the instruction's predicate. The engine
// does the arithmetic.
#include "frontend/emit/tcgen05/matrix.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/emit/tcgen05/matrix_variants.h"
#include "frontend/emit/tcgen05/raw_tcgen.h"
#include "frontend/emit/tcgen05/tcgen_descriptor_call.h"
#include "frontend/quote.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit::matrix {
namespace {

using decode::DecodedPtx;
using Expr = tvm::ir::Expr;
using Group = std::vector<Expr>;
namespace ms = memory_support;

// Membership here decides the route in emit: any other name goes to sparse_parts, which refuses
// whatever kSparseOps does not list.
constexpr std::string_view kDenseOps[] = {
    "vura.ptx.mma", "vura.ptx.mma_f16acc", "vura.ptx.mma_f16c_f32d", "vura.ptx.mma_f64", "vura.ptx.mma_int",
};
constexpr std::string_view kSparseOps[] = {
    "vura.ptx.mma_sp",         "vura.ptx.mma_sp_all",     "vura.ptx.mma_sp_pair",    "vura.ptx.mma_sp_f16acc",
    "vura.ptx.mma_sp_f16acc_pair", "vura.ptx.mma_sp_int_all", "vura.ptx.mma_sp_int_pair",
};

struct PtxDtype {
  std::string_view ptx, host;
};
// Maps the type spelling in the instruction's modifiers to the host dtype name that the variant
// tables and zero_accumulator compare against. A spelling without a row makes decoded_mma_dtype
// refuse the call.
constexpr PtxDtype kPtxDtypes[] = {
    {"f16", "float16"}, {"bf16", "bfloat16"}, {"f32", "float32"},        {"f64", "float64"},
    {"tf32", "tf32"},   {"s8", "int8"},       {"u8", "uint8"},           {"s4", "int4"},
    {"u4", "uint4"},    {"b1", "int1"},       {"s32", "int32"},          {"e4m3", "float8_e4m3fn"},
    {"e5m2", "float8_e5m2"},
};

// The validated call: its engine variant and register groups; the sparse
// form adds its metadata register and selector.
struct MmaParts {
  std::string variant;
  Group d, a, b, c;
  // False only for a dense call whose accumulator is all literal zeros. It feeds both the variant
  // text and the operand tuple, and the two must agree on whether C is passed.
  bool with_c = true;
  // Its presence is also what tells emit_ptx_warp_mma that the call is sparse, so dense_parts must
  // leave it empty.
  std::optional<Expr> metadata;
  int64_t selector = 0;
};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Failure unsupported(const DecodedPtx& ptx, const std::string& detail) {
  return Failure::unsupported(ptx.op_name + detail);
}

// Runs before the other modifiers and operands are read. Each of the two slots must hold its own
// name as value, so a call whose "sync" modifier is anything but "sync" is refused with the value
// it had.
std::optional<Failure> decoded_mma_call(const decode::Decoded& call) {
  Result<register_call::RegisterOperands> operands = register_call::require_register_call(call, false);
  if (!operands.ok()) return std::move(operands).failure();
  const DecodedPtx& ptx = *call.ptx;
  for (std::string_view slot : {"sync", "aligned"}) {
    Result<std::string> value = ptx.modifier(slot);
    if (!value.ok()) return std::move(value).failure();
    if (value.value() != slot) {
      return unsupported(ptx, " requires " + std::string(slot) + "=" + frontend::quoted(slot) + ", got " +
                                  frontend::quoted(value.value()));
    }
  }
  return std::nullopt;
}

// Keeps the written text beside the parsed numbers so that later failures can quote the shape as
// the instruction gave it.
struct ShapeText {
  ParsedShape shape;
  std::string text;  // the modifier as written
};

Result<ShapeText> decoded_mma_shape(const DecodedPtx& ptx) {
  Result<std::string> text = ptx.modifier("shape");
  if (!text.ok()) return std::move(text).failure();
  std::optional<ParsedShape> shape = parse_mma_shape(text.value());
  if (!shape) return unsupported(ptx, " has malformed shape modifier " + frontend::quoted(text.value()));
  return ShapeText{*shape, std::move(text).value()};
}

Result<std::string> decoded_mma_dtype(const DecodedPtx& ptx, std::string_view slot) {
  Result<std::string> value = ptx.modifier(slot);
  if (!value.ok()) return value;
  if (std::optional<std::string_view> host = ptx_mma_dtype(value.value())) return std::string(*host);
  return unsupported(ptx, " has unsupported " + std::string(slot) + " modifier " + frontend::quoted(value.value()));
}

// The lanes of an operand as a group; `sunk` is the refusal of an absent lane.
Result<Group> lanes_of(const DecodedPtx& ptx, std::string_view name, const std::string& empty,
                       std::string_view sunk) {
  // An empty operand and an absent lane are different refusals: the first is unsupported and uses
  // the `empty` text after the op name, the second is reported as not covered. A returned group
  // therefore has at least one lane, and every lane holds an expression.
  Result<std::span<const decode::Lane>> lanes = ptx.operand(name);
  if (!lanes.ok()) return std::move(lanes).failure();
  if (lanes.value().empty()) return unsupported(ptx, empty);
  Group group;
  for (const decode::Lane& lane : lanes.value()) {
    if (!lane) return Failure::not_covered(std::string(sunk));
    group.push_back(*lane);
  }
  return group;
}

Result<Group> decoded_register_group(const DecodedPtx& ptx, std::string_view name) {
  return lanes_of(ptx, name, "." + std::string(name) + " register group must not be empty",
                  "sunk lane in an MMA register group");
}

// Whether `expr` is a literal zero of the accumulator type: +0.0, or an
// integer 0, of that dtype or of the packed uint32 carrier of int32 and
// float16 accumulators.
Result<bool> zero_accumulator(const Expr& expr, std::string_view c_dtype) {
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  // The carrier counts as a match for these two accumulator types only. A uint32 literal 0 is a
  // zero for an int32 accumulator, but for a float32 one it returns false and C is kept.
  const bool packed = dtype.value() == "uint32" && (c_dtype == "int32" || c_dtype == "float16");
  if (dtype.value() != c_dtype && !packed) return false;
  if (analyze::is_object_of(expr, tvm::ir::Kind::IntImm)) {
    Result<int64_t> value = analyze::catch_host([&] { return tvm_compat::int_value(tvm::ir::IntImm::unchecked(expr)); });
    if (!value.ok()) return std::move(value).failure();
    return value.value() == 0;
  }
  if (analyze::is_object_of(expr, tvm::ir::Kind::FloatImm)) {
    // Comparing the bit pattern accepts +0.0 alone. -0.0 has its sign bit set and compares equal
    // to zero as a number, but it can change the sign of a zero result, so it must stay a real
    // accumulator.
    return std::bit_cast<uint64_t>(tvm::ir::FloatImm::unchecked(expr)->value) == 0;
  }
  // Anything that is not a literal, such as a register load, counts as nonzero because its value
  // is unknown here.
  return false;
}

// Returns the C lanes and whether the engine must be given them. One lane that is not a literal
// zero is enough: lanes {0, 0, x, 0} give true. The full group is returned even when all lanes are
// zero, because the register count is still checked against the engine ABI.
Result<std::pair<Group, bool>> decoded_dense_c_group(const DecodedPtx& ptx, std::string_view c_dtype) {
  Result<Group> group =
      lanes_of(ptx, "c", ".c operand group must not be empty", "sunk lane in an MMA accumulator group");
  if (!group.ok()) return std::move(group).failure();
  bool with_c = false;
  for (const Expr& expr : group.value()) {
    Result<bool> zero = zero_accumulator(expr, c_dtype);
    if (!zero.ok()) return std::move(zero).failure();
    with_c = with_c || !zero.value();
  }
  return std::pair<Group, bool>{std::move(group).value(), with_c};
}

std::string counts_text(std::initializer_list<size_t> counts) {
  std::string text = "(";
  // The text starts as "(", so a size above 1 means a count has already been written. Counts 4, 2,
  // 2, 4 give "(4, 2, 2, 4)".
  for (size_t count : counts) text += (text.size() > 1 ? ", " : "") + std::to_string(count);
  return text + ")";
}

// `expected` must be in the order D, A, B, C, the order in which the sizes are collected. The
// four-iterator comparison also fails when the two lists differ in length.
std::optional<Failure> require_counts(const DecodedPtx& ptx, const MmaParts& parts,
                                      std::initializer_list<size_t> expected) {
  const std::initializer_list<size_t> sizes = {parts.d.size(), parts.a.size(), parts.b.size(), parts.c.size()};
  if (std::equal(sizes.begin(), sizes.end(), expected.begin(), expected.end())) return std::nullopt;
  return unsupported(ptx, " register counts " + counts_text(sizes) + " do not match engine ABI " +
                              counts_text(expected));
}

// The element types D, A, B, C in host names, with the texts the tables
// read them through.
struct Dtypes {
  std::string d, a, b, c;
  matrix::MmaDtypes view() const { return {d, a, b, c}; }
  std::string joined() const { return d + "/" + a + "/" + b + "/" + c; }
};

Result<Dtypes> decoded_dtypes(const DecodedPtx& ptx) {
  Dtypes dtypes;
  // Pairs each modifier slot with the member it fills, so the first slot that fails to decode ends
  // the walk and no partly filled Dtypes is returned.
  const std::pair<std::string_view, std::string*> slots[] = {
      {"dtype", &dtypes.d}, {"atype", &dtypes.a}, {"btype", &dtypes.b}, {"ctype", &dtypes.c}};
  for (const auto& [slot, target] : slots) {
    Result<std::string> dtype = decoded_mma_dtype(ptx, slot);
    if (!dtype.ok()) return std::move(dtype).failure();
    *target = std::move(dtype).value();
  }
  return dtypes;
}

// The register groups "d", "a", "b" and, unless `dense_c`, "c".
std::optional<Failure> take_groups(const DecodedPtx& ptx, MmaParts& parts, bool dense_c) {
  const std::pair<std::string_view, Group*> groups[] = {{"d", &parts.d}, {"a", &parts.a}, {"b", &parts.b},
                                                          {"c", &parts.c}};
  for (const auto& [name, target] : groups) {
    // C must stay last in the list for this break to skip nothing else. Dense calls read C through
    // decoded_dense_c_group instead, which also looks for literal zeros.
    if (dense_c && name == "c") break;
    Result<Group> group = decoded_register_group(ptx, name);
    if (!group.ok()) return std::move(group).failure();
    *target = std::move(group).value();
  }
  return std::nullopt;
}

struct Layouts {
  std::string a, b;
};

Result<Layouts> decoded_layouts(const DecodedPtx& ptx) {
  Result<std::string> a = ptx.modifier("alayout");
  if (!a.ok()) return std::move(a).failure();
  Result<std::string> b = ptx.modifier("blayout");
  if (!b.ok()) return std::move(b).failure();
  return Layouts{std::move(a).value(), std::move(b).value()};
}

// The casts keep the values because shape_number accepts digits only, so no dimension is negative.
MmaShape unsigned_shape(const ParsedShape& shape) {
  return {static_cast<uint64_t>(shape.m), static_cast<uint64_t>(shape.n), static_cast<uint64_t>(shape.k)};
}

// Validates a dense call completely without touching the emitter. The groups are read first, the
// type table is then asked for an entry matching dtypes, shape, layouts, saturation and bit
// operation, and only then are the register counts compared with that entry. The variant text
// comes last, from the same values.
Result<MmaParts> dense_parts(const decode::Decoded& call) {
  const DecodedPtx& ptx = *call.ptx;
  if (std::optional<Failure> failure = decoded_mma_call(call)) return std::move(*failure);
  Result<ShapeText> shape = decoded_mma_shape(ptx);
  if (!shape.ok()) return std::move(shape).failure();
  Result<Dtypes> dtypes = decoded_dtypes(ptx);
  if (!dtypes.ok()) return std::move(dtypes).failure();
  Result<Layouts> layouts = decoded_layouts(ptx);
  if (!layouts.ok()) return std::move(layouts).failure();
  // Optional modifiers are read with modifier_or_empty, so absence means no saturation, no bit
  // operation and an empty rounding text rather than a failure.
  const bool satfinite = ptx.modifier_or_empty("satfinite") == "satfinite";
  const std::string bitop = ptx.modifier_or_empty("bitop");
  const std::string rounding = ptx.modifier_or_empty("rnd");
  MmaParts parts;
  if (std::optional<Failure> failure = take_groups(ptx, parts, true)) return std::move(*failure);
  Result<std::pair<Group, bool>> c = decoded_dense_c_group(ptx, dtypes.value().c);
  if (!c.ok()) return std::move(c).failure();
  parts.c = std::move(c.value().first);
  parts.with_c = c.value().second;
  const Layouts& l = layouts.value();
  // An empty modifier becomes nullopt, which keeps "no bit operation" apart from a named one in
  // the table lookup. The view points into the local `bitop`, which has to live until the variant
  // has been built.
  const std::optional<std::string_view> bit_op =
      bitop.empty() ? std::nullopt : std::optional<std::string_view>(bitop);
  std::optional<MmaTypes> entry = MmaTypes::dense_entry(dtypes.value().view(), unsigned_shape(shape.value().shape),
                                                        {l.a, l.b}, satfinite, bit_op);
  if (!entry) {
    return Failure::unmodeled(raw_tcgen::unmodeled_target(ptx.op_name),
                              ptx.op_name + " has no engine ABI for " + shape.value().text + " " + l.a + "." + l.b +
                                  " " + dtypes.value().joined());
  }
  if (std::optional<Failure> failure =
          require_counts(ptx, parts, {entry->d_registers, entry->a_registers, entry->b_registers, entry->c_registers})) {
    return std::move(*failure);
  }
  const ParsedShape& s = shape.value().shape;
  Result<std::string> variant = v2_dense_variant_values(
      entry->kind, static_cast<uint64_t>(s.m), static_cast<uint64_t>(s.k), dtypes.value().view(), {l.a, l.b},
      parts.with_c, satfinite, bit_op, rounding);
  if (!variant.ok()) return std::move(variant).failure();
  parts.variant = std::move(variant).value();
  return parts;
}

// The largest selector a sparse name accepts.
uint64_t selector_bound(std::string_view op) {
  if (op.ends_with("_all")) return 0;
  if (op.ends_with("_pair")) return 1;
  return 3;
}

// Follows the same path as dense_parts, with three differences: C must be a register group like
// the others, a single metadata register comes from operand "e", and the selector comes from
// operand "f". The emitter is used only for its context when the selector is resolved.
Result<MmaParts> sparse_parts(Emitter& e, const decode::Decoded& call) {
  const DecodedPtx& ptx = *call.ptx;
  if (std::optional<Failure> failure = decoded_mma_call(call)) return std::move(*failure);
  if (!listed(kSparseOps, ptx.op_name)) {
    return Failure::host("ValueError", "sparse PTX MMA emitter received " + ptx.op_name);
  }
  Result<std::string> spvariant = ptx.modifier("spvariant");
  if (!spvariant.ok()) return std::move(spvariant).failure();
  const bool ordered_metadata = spvariant.value() == "sp::ordered_metadata";
  Result<ShapeText> shape = decoded_mma_shape(ptx);
  if (!shape.ok()) return std::move(shape).failure();
  Result<Dtypes> dtypes = decoded_dtypes(ptx);
  if (!dtypes.ok()) return std::move(dtypes).failure();
  Result<Layouts> layouts = decoded_layouts(ptx);
  if (!layouts.ok()) return std::move(layouts).failure();
  const bool satfinite = ptx.modifier_or_empty("satfinite") == "satfinite";
  MmaParts parts;
  if (std::optional<Failure> failure = take_groups(ptx, parts, false)) return std::move(*failure);
  Result<Group> metadata = decoded_register_group(ptx, "e");
  if (!metadata.ok()) return std::move(metadata).failure();
  if (metadata.value().size() != 1) {
    return unsupported(ptx, ".e expects one metadata register, got " + std::to_string(metadata.value().size()));
  }
  parts.metadata = metadata.value().front();
  Result<Expr> selector_operand = ptx.scalar_operand("f");
  if (!selector_operand.ok()) return std::move(selector_operand).failure();
  Result<tvm::ir::PrimExpr> selector_expr = analyze::prim(selector_operand.value());
  if (!selector_expr.ok()) return std::move(selector_expr).failure();
  // The selector is written into the generated call as a literal, so it has to resolve to a
  // constant now; a value known only at run time is a failure.
  Result<int64_t> selector = tcgen_descriptor::static_int(e.ctx, selector_expr.value(), ptx.op_name + ".selector",
                                                          "must specialize to an integer");
  if (!selector.ok()) return std::move(selector).failure();
  const uint64_t bound = selector_bound(ptx.op_name);
  // The unsigned cast covers both ends of the range in one comparison: -1 becomes the largest
  // 64-bit value and exceeds every bound.
  if (static_cast<uint64_t>(selector.value()) > bound) {
    return unsupported(ptx, ".selector must be in [0, " + std::to_string(bound) + "], got " +
                                std::to_string(selector.value()));
  }
  parts.selector = selector.value();
  const ParsedShape& s = shape.value().shape;
  // The sparse table lookup below receives only k, so M, N and the layouts must be settled here or
  // a different shape could match an entry.
  if (s.m != 16 || s.n != 8 || layouts.value().a != "row" || layouts.value().b != "col") {
    return unsupported(ptx, " sparse engine requires m16n8 row.col");
  }
  std::optional<SparseMmaTypes> entry =
      MmaTypes::sparse(dtypes.value().view(), static_cast<uint64_t>(s.k), satfinite);
  if (!entry) {
    return Failure::unmodeled(raw_tcgen::unmodeled_target(ptx.op_name),
                              ptx.op_name + " has no sparse engine ABI for " + shape.value().text + " " +
                                  dtypes.value().joined());
  }
  // The accumulator count is used twice, for D and for C, so both groups must have the same size.
  if (std::optional<Failure> failure = require_counts(
          ptx, parts,
          {entry->accumulator_registers, entry->a_registers, entry->b_registers, entry->accumulator_registers})) {
    return std::move(*failure);
  }
  const Dtypes& t = dtypes.value();
  Result<std::string> variant =
      v2_sparse_variant_values(*entry, static_cast<uint64_t>(s.k), t.a, t.b, t.c, satfinite, ordered_metadata);
  if (!variant.ok()) return std::move(variant).failure();
  parts.variant = std::move(variant).value();
  return parts;
}

// One source register as an engine register operand: its bits, read back
// as a float64 for the 64-bit forms.
Result<std::string> decoded_register_value(Emitter& e, const Expr& expr, const std::string& prefix, bool wide,
                                           const std::optional<std::string>& mask) {
  // The register is first brought to raw bits of the operand's width. A 32-bit operand is passed
  // on in that form, and only the wide form is converted back, to float64. The optional mask is
  // handed to the bit read.
  Result<RustValue> bits = emit_as_unsigned_bits(e, expr, wide ? 64 : 32, "warp MMA", prefix, mask);
  if (!bits.ok()) return std::move(bits).failure();
  if (!wide) return abi::register_value(bits.value().code);
  Result<RustValue> value = emit_from_unsigned_bits(e, std::move(bits).value(), "float64", 64, "warp MMA", prefix);
  if (!value.ok()) return std::move(value).failure();
  return abi::register_value(value.value().code);
}

Result<std::string> decoded_register_values(Emitter& e, const Group& group, const std::string& prefix, bool wide) {
  const std::string name = e.control_name(prefix);
  std::string items;
  for (size_t i = 0; i < group.size(); ++i) {
    Result<std::string> value = decoded_register_value(e, group[i], prefix + "_" + std::to_string(i), wide, std::nullopt);
    if (!value.ok()) return value;
    items += (i > 0 ? ", " : "") + value.value();
  }
  // Written after the loop, so any statements the elements emit for themselves stand before the
  // array that uses them. The caller gets the array's name, not its text.
  e.emit_line("let " + name + " = [" + items + "];");
  return name;
}

// Destinations are passed as addresses rather than values. Each lane must be a load from a typed
// buffer, and the load is taken apart into buffer and indices so that its address can be emitted.
// The result is an array text with one address per lane, in lane order.
Result<std::string> decoded_register_addresses(Emitter& e, const Group& group, const std::string& prefix) {
  std::string items;
  for (size_t i = 0; i < group.size(); ++i) {
    std::optional<tvm::vura::BufferVar> buffer;
    if (analyze::is_object_of(group[i], tvm::ir::Kind::TensorLoad)) {
      buffer = analyze::as_buffer(tvm::ir::TensorLoad::unchecked(group[i]).get()->buffer);
    }
    // This return also protects the unchecked cast below: an expression that is not a load leaves
    // `buffer` empty and never gets that far.
    if (!buffer) return Failure::not_covered("MMA register source is not a typed buffer");
    // The lane is written as a load expression but serves as an output, so the write to its buffer
    // is recorded explicitly.
    if (Done recorded = ms::record_global_write(e, *buffer); !recorded.ok()) return std::move(recorded).failure();
    const auto& indices = tvm::ir::TensorLoad::unchecked(group[i]).get()->indices;
    std::vector<Expr> index_exprs;
    for (int64_t j = 0; j < indices.size(); ++j) index_exprs.push_back(indices[j]);
    Result<RustValue> pointer = pure::emit_buffer_address(e, *buffer, index_exprs);
    if (!pointer.ok()) return std::move(pointer).failure();
    const std::string name = e.control_name(prefix + "_" + std::to_string(i));
    e.emit_line("let " + name + " = " + pointer.value().code + ";");
    items += (i > 0 ? ", " : "") + abi::address("v2::Register", abi::cloned(name), std::nullopt);
  }
  return "[" + items + "]";
}

// Appends ", " + text to a tuple under construction.
void add_member(std::string& tuple, const std::string& text) { tuple += (tuple.empty() ? "" : ", ") + text; }

// The engine call's operand tuple, without its parentheses.
Result<std::string> dense_operands(Emitter& e, const DecodedPtx& ptx, const MmaParts& parts) {
  // The A type alone decides the width, and it then applies to A, B and C alike.
  const bool wide = ptx.modifier_or_empty("atype") == "f64";
  std::string tuple;
  Result<std::string> d = decoded_register_addresses(e, parts.d, "decoded_mma_d");
  if (!d.ok()) return d;
  add_member(tuple, d.value());
  const std::pair<const Group*, std::string_view> sources[] = {
      {&parts.a, "decoded_mma_a"}, {&parts.b, "decoded_mma_b"}, {&parts.c, "decoded_mma_c"}};
  for (const auto& [group, prefix] : sources) {
    // The test compares addresses, so it singles out the C group itself. Leaving C out must match
    // the variant, which was built from the same with_c flag; C is last, so A and B are already in
    // the tuple.
    if (group == &parts.c && !parts.with_c) break;
    Result<std::string> values = decoded_register_values(e, *group, std::string(prefix), wide);
    if (!values.ok()) return values;
    add_member(tuple, values.value());
  }
  return tuple;
}

Result<std::string> sparse_operands(Emitter& e, const MmaParts& parts) {
  const std::string selector = std::to_string(parts.selector) + "_usize";
  const std::string mask = e.control_name("decoded_sparse_mma_metadata_mask");
  // The variant itself says which lanes supply metadata for this selector, and that set is cut
  // down to the active lanes. The line must come before the metadata read, which uses the mask by
  // name.
  e.emit_line("let " + mask + " = WarpMask::from_bits(<" + parts.variant + ">::metadata_source_mask(" + selector +
              ")?.bits()) & ctx.active_mask();");
  Result<std::string> metadata = decoded_register_value(e, *parts.metadata, "decoded_sparse_mma_metadata", false, mask);
  if (!metadata.ok()) return metadata;
  std::string tuple;
  Result<std::string> d = decoded_register_addresses(e, parts.d, "decoded_sparse_mma_d");
  if (!d.ok()) return d;
  add_member(tuple, d.value());
  const std::pair<const Group*, std::string_view> sources[] = {
      {&parts.a, "decoded_sparse_mma_a"}, {&parts.b, "decoded_sparse_mma_b"}, {&parts.c, "decoded_sparse_mma_c"}};
  for (const auto& [group, prefix] : sources) {
    Result<std::string> values = decoded_register_values(e, *group, std::string(prefix), false);
    if (!values.ok()) return values;
    add_member(tuple, values.value());
  }
  // The metadata was read first but goes in after C, with the selector last, so the tuple order is
  // D, A, B, C, metadata, selector. A selector of 1 appears as "1_usize".
  add_member(tuple, metadata.value());
  add_member(tuple, selector);
  return tuple;
}

// Opens the predicate's region first so that the operand reads and the engine call all fall inside
// it. The destinations are finished only after the region is closed, using the mask the region was
// opened with.
Done emit_ptx_warp_mma(Emitter& e, const DecodedPtx& ptx, const MmaParts& parts, int64_t site) {
  Result<ms::PredicatedRegion> region =
      ms::open_shadow_predicated_region(e, ptx.predicate, "warp_mma", ptx.op_name + " predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  const bool sparse = parts.metadata.has_value();
  Result<std::string> operands = sparse ? sparse_operands(e, parts) : dense_operands(e, ptx, parts);
  if (!operands.ok()) return std::move(operands).failure();
  e.emit_line(abi::warp_call(sparse ? "matrix::mma_sp_sync" : "matrix::mma_sync", abi::site(static_cast<uint64_t>(site)),
                             {"(" + operands.value() + ")"}, parts.variant, std::nullopt, false, true) +
              ";");
  // Copied out because the next line moves the region away, while the mask name is still needed
  // for the destinations.
  const std::string mask = region.value().mask;
  ms::close_predicated_region(e, std::move(region).value());
  Result<std::span<const decode::Lane>> destinations = ptx.operand("d");
  if (!destinations.ok()) return std::move(destinations).failure();
  // The dtype for all destination lanes is taken from the first one, so it must exist before it is
  // dereferenced.
  if (destinations.value().empty() || !destinations.value().front()) {
    return Failure::not_covered("warp MMA without a register destination");
  }
  Result<std::string> dtype = analyze::dtype_of(*destinations.value().front());
  if (!dtype.ok()) return std::move(dtype).failure();
  return ms::finish_predicated_destinations(e, ptx.predicate, ptx.preserve_dst, destinations.value(), dtype.value(),
                                            mask, static_cast<uint64_t>(site), false);
}

// A run of ASCII digits that fits 64 signed bits.
std::optional<int64_t> shape_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so the signed arithmetic cannot overflow. With value
    // 922337203685477580, a next digit 7 gives exactly INT64_MAX and is accepted, while 8 lowers
    // the limit by one and is refused.
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// Splits at the first 'n' and at the first 'k' after it, and leaves everything else to
// shape_number. "m16n8k32" gives 16, 8 and 32; "m16nk8" fails on the empty N, and a stray letter
// or sign in any part fails as a non-digit.
std::optional<ParsedShape> parse_mma_shape(std::string_view text) {
  if (!text.starts_with('m')) return std::nullopt;
  const size_t n = text.find('n', 1);
  if (n == std::string_view::npos) return std::nullopt;
  const size_t k = text.find('k', n + 1);
  if (k == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> m_value = shape_number(text.substr(1, n - 1));
  std::optional<int64_t> n_value = shape_number(text.substr(n + 1, k - n - 1));
  std::optional<int64_t> k_value = shape_number(text.substr(k + 1));
  if (!m_value || !n_value || !k_value) return std::nullopt;
  return ParsedShape{*m_value, *n_value, *k_value};
}

std::optional<std::string_view> ptx_mma_dtype(std::string_view ptx_type) {
  for (const PtxDtype& row : kPtxDtypes) {
    if (row.ptx == ptx_type) return row.host;
  }
  return std::nullopt;
}

// Validation finishes before emit_ptx_warp_mma writes the engine call, so a call refused for its
// shape, types or counts leaves no half-written region behind. Success returns an empty optional:
// the results go into the destination registers and the call itself has no value.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  Result<MmaParts> parts = listed(kDenseOps, call.ptx->op_name) ? dense_parts(call) : sparse_parts(e, call);
  if (!parts.ok()) return std::move(parts).failure();
  Done written = emit_ptx_warp_mma(e, *call.ptx, parts.value(), site.value());
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::matrix
