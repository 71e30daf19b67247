// The tcgen05 MMA handler: checks of the payload, operand collectors and
// the choice of engine variant. Every decision is read from the payload's
// op name, modifiers and operands, never from the registry row.
#include "frontend/emit/tcgen05/raw_tcgen_mma.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <utility>

#include "frontend/analyze/base/text.h"
#include "frontend/dtypes.h"
#include "frontend/emit/core/module_text.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/emit/tcgen05/raw_tcgen.h"
#include "frontend/emit/tcgen05/raw_tcgen_mma_issue.h"
#include "frontend/quote.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/literal.h"

namespace frontend::emit::raw_tcgen {
// File-local helpers, in a namespace of their own so that no other file's
// names meet them when sources are compiled together.
namespace mma_select {

using analyze::Failure;
using analyze::Result;
using decode::DecodedPtx;
using tvm::ir::Expr;
using Check = std::optional<Failure>;

// Dtypes accepted by role. Both signednesses pass for a tensor-memory address, yet an A operand of
// that role is always given the register type u32 by a_register_type.
constexpr std::string_view kTmemAddress[] = {"int32", "uint32"};
constexpr std::string_view kDescriptor[] = {"uint64"};
constexpr std::string_view kInstrDescriptor[] = {"uint32"};
constexpr std::string_view kFlag[] = {"bool", "int32", "uint32"};

// The kinds a sparse dense-path call may have.
constexpr std::string_view kSparseKinds[] = {"kind::f16", "kind::f8f6f4", "kind::ti16", "kind::tf32"};

// Maps a slot name to the bit it sets in the fill, use and discard masks of CollectorMasks.
struct CollectorSlot {
  std::string_view slot;
  uint32_t bit;
};
constexpr CollectorSlot kAbSlots[] = {{"a", 1}, {"b", 2}};
// Bits start at 2, because 1 belongs to slot a in kAbSlots; b0 therefore has the same bit as plain
// b. The values must stay distinct powers of two, since they are combined with OR.
constexpr CollectorSlot kWeightStationarySlots[] = {{"b0", 2}, {"b1", 4}, {"b2", 8}, {"b3", 16}};

// (modifier, default slot) in the order the masks are read.
struct CollectorEntry {
  // The modifier to read, and the slot that is assumed when the call leaves that modifier out.
  std::string_view modifier;
  std::string_view slot;
};
constexpr CollectorEntry kAbEntries[] = {{"collector_a", "a"}, {"collector_b", "b"}};
// A single modifier serves all four weight-stationary slots, so one call touches one of b0 to b3,
// and b0 if it names none.
constexpr CollectorEntry kWeightStationaryEntries[] = {{"collector_b", "b0"}};

struct BlockScaledVariant {
  std::string_view kind;
  std::string_view scale;
  std::string_view name;
};
// Each engine name has two rows, one spelled as a block size and one as a scale vector, because
// calls name the scale either way. The (kind, scale) pairs must stay unique. A pair without a row,
// such as kind::mxf4 with block16, is reported as unmodeled.
constexpr BlockScaledVariant kBlockScaledVariants[] = {
    {"kind::mxf4", "block32", "MmaBlockMxf4E8m0"},
    {"kind::mxf4", "scale_vec::2X", "MmaBlockMxf4E8m0"},
    {"kind::mxf4nvf4", "block16", "MmaBlockMxf4nvf4E2m1"},
    {"kind::mxf4nvf4", "scale_vec::4X", "MmaBlockMxf4nvf4E2m1"},
    {"kind::mxf4nvf4", "block32", "MmaBlockMxf4nvf4Vec2"},
    {"kind::mxf4nvf4", "scale_vec::2X", "MmaBlockMxf4nvf4Vec2"},
    {"kind::mxf8f6f4", "block32", "MmaBlockMxf8f6f4E8m0"},
    {"kind::mxf8f6f4", "scale_vec::1X", "MmaBlockMxf8f6f4E8m0"},
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One operand's dtype requirement; an absent optional operand is skipped.
struct DtypeCheck {
  std::string_view operand;
  // A reference, and `allowed` is a view too, so a DtypeCheck must not outlive the optional and
  // the array it was built from. Building it inside the check_dtypes call, as done here, keeps
  // that rule.
  const std::optional<Expr>& expr;
  std::span<const std::string_view> allowed;
};

// Runs the checks in list order and stops at the first failure, so the order of the list decides
// which operand the user is told about.
Check check_dtypes(std::string_view op, std::initializer_list<DtypeCheck> checks) {
  for (const DtypeCheck& c : checks) {
    if (!c.expr) continue;
    if (Check failure = require_operand_dtype(op, c.operand, *c.expr, c.allowed)) return failure;
  }
  return std::nullopt;
}

// The scalar operands of `names`, in order; the first failure is returned.
Result<std::vector<std::optional<Expr>>> scalar_operands(const DecodedPtx& ptx,
                                                         std::initializer_list<std::string_view> names) {
  // On success each element holds a value, which is why callers dereference them without a test.
  // The optional wrapper is there so that an element can be bound directly to DtypeCheck::expr.
  std::vector<std::optional<Expr>> operands;
  for (std::string_view name : names) {
    Result<Expr> operand = ptx.scalar_operand(name);
    if (!operand.ok()) return std::move(operand).failure();
    operands.emplace_back(std::move(operand).value());
  }
  return operands;
}

// The A operand of a form: a shared-memory descriptor for "ss", a
// tensor-memory address for "ts"; its allowed dtypes and its register type.
std::span<const std::string_view> a_dtypes(std::string_view form) {
  if (form == "ss") return kDescriptor;
  return kTmemAddress;
}
std::string a_register_type(std::string_view form) { return form == "ss" ? "u64" : "u32"; }

// The modifier must hold `expected`; Unsupported `refusal` + the quoted
// value found otherwise.
Check require_modifier(const DecodedPtx& ptx, std::string_view slot, std::string_view expected,
                       const std::string& refusal) {
  // A modifier that cannot be read gives its own failure; `refusal` is used just for a wrong
  // value, and must end where the quoted value is to follow, as in "got ".
  Result<std::string> value = ptx.modifier(slot);
  if (!value.ok()) return std::move(value).failure();
  if (value.value() != expected) return Failure::unsupported(refusal + frontend::quoted(value.value()));
  return std::nullopt;
}

// A descriptor given as a literal must select an engine variant now; one
// held in a variable is checked by the generated dispatch at run time.
Check validate_literal_descriptor(const DenseMmaCall& call, const Expr& idesc) {
  if (!tvm::ir::is_kind(idesc.type_index(), tvm::ir::Kind::IntImm)) return std::nullopt;
  // The unchecked cast relies on the IntImm test above. A failing integer conversion comes back as
  // a Failure through catch_host.
  Result<int64_t> value = analyze::catch_host([&] { return tvm_compat::int_value(tvm::ir::IntImm::unchecked(idesc)); });
  if (!value.ok()) return std::move(value).failure();
  // The variant text is dropped; what matters is whether the selection succeeds for this value.
  Result<std::string> variant = dense_mma_variant(call, value.value());
  if (!variant.ok()) return std::move(variant).failure();
  return std::nullopt;
}

// Collects a call without block scaling. Modifiers, CTA group, collectors and candidate variants
// are settled before the operands are read, so a form the engine lacks is refused ahead of an
// operand error. Unlike block_scaled_parts, which ends with one variant text, this returns a list
// of candidates, since the descriptor may be known only at run time.
Result<TcgenMmaParts> dense_parts(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  // The op name alone switches to the weight-stationary rules: a ws modifier, CTA group 1, an
  // optional zero_col_mask in place of the disable-output masks, and the b0 to b3 collector slots.
  const bool weight_stationary = contains(op, "_ws_");
  if (Check bad = require_modifier(ptx, "action", "mma", op + " requires action='mma', got ")) return std::move(*bad);
  if (weight_stationary) {
    if (Check bad = require_modifier(ptx, "ws", "ws", op + " requires ws='ws', got ")) return std::move(*bad);
  }
  Result<int64_t> cta_group = ptx.cta_group(false, 0);
  if (!cta_group.ok()) return std::move(cta_group).failure();
  if (weight_stationary && cta_group.value() != 1) return Failure::unsupported(op + " requires cta_group=1");

  // The form follows from which A operand the call carries, and then decides the A operand's name,
  // allowed dtypes and register type.
  const std::string form = ptx.has_operand("a_desc") ? "ss" : "ts";
  Result<std::string> kind = ptx.modifier("kind");
  if (!kind.ok()) return std::move(kind).failure();
  Result<CollectorMasks> collectors = collector_masks(ptx);
  if (!collectors.ok()) return std::move(collectors).failure();
  // This filter applies to sparse ops alone; for other ops the kind is judged by
  // dense_mma_candidate_variants.
  if (contains(op, "_sp_") && std::find(std::begin(kSparseKinds), std::end(kSparseKinds), kind.value()) ==
                                  std::end(kSparseKinds)) {
    return Failure::unmodeled(unmodeled_target(op), "sparse " + kind.value() + " has no exact TalVex engine variant");
  }
  const DenseMmaCall call{op, kind.value(), form, cta_group.value(), ptx.predicate.has_value()};
  Result<std::vector<DenseMmaCandidate>> candidates = dense_mma_candidate_variants(call);
  if (!candidates.ok()) return std::move(candidates).failure();

  const std::string_view a_name = form == "ss" ? "a_desc" : "a_tmem";
  // With decompress metadata present, B is passed under another name, so reading b_desc
  // unconditionally would miss it.
  const std::string_view b_name = ptx.has_operand("b_decompress_metadata") ? "b_compressed_desc" : "b_desc";
  // The results are used by position below: s[0] is d_tmem, s[1] A, s[2] B, s[3] idesc and s[4]
  // enable_input_d. Changing this list means changing those indices.
  Result<std::vector<std::optional<Expr>>> scalars =
      scalar_operands(ptx, {"d_tmem", a_name, b_name, "idesc", "enable_input_d"});
  if (!scalars.ok()) return std::move(scalars).failure();
  const std::vector<std::optional<Expr>>& s = scalars.value();

  std::optional<Expr> zero_col_mask;
  std::vector<std::optional<Expr>> disable_output_lanes;
  if (weight_stationary) {
    Result<std::optional<Expr>> zero_col = optional_operand(ptx, "zero_col_mask");
    if (!zero_col.ok()) return std::move(zero_col).failure();
    zero_col_mask = std::move(zero_col).value();
    if (Check bad = check_dtypes(op, {{"zero_col_mask", zero_col_mask, kDescriptor}})) return std::move(*bad);
    // Four empty entries stand for masks that this form does not take. They are deliberately
    // valueless, so the per-lane check further down has to skip weight-stationary calls.
    disable_output_lanes.resize(4);
  } else {
    Result<std::span<const decode::Lane>> lanes = ptx.operand("disable_output_lane");
    if (!lanes.ok()) return std::move(lanes).failure();
    // CTA group 1 takes 4 masks and any other group 8. With cta_group=2 and 4 lanes the call is
    // refused with "expects 8 disable-output masks, got 4".
    const size_t expected = cta_group.value() == 1 ? 4 : 8;
    if (lanes.value().size() != expected) {
      return Failure::unsupported(op + " cta_group=" + std::to_string(cta_group.value()) + " expects " +
                                  std::to_string(expected) + " disable-output masks, got " +
                                  std::to_string(lanes.value().size()));
    }
    disable_output_lanes.assign(lanes.value().begin(), lanes.value().end());
  }
  Result<std::optional<Expr>> lut_b = optional_operand(ptx, "b_decompress_metadata");
  if (!lut_b.ok()) return std::move(lut_b).failure();
  Result<std::optional<Expr>> sp_meta = optional_operand(ptx, "sp_meta_tmem");
  if (!sp_meta.ok()) return std::move(sp_meta).failure();

  // Optional operands can stand in this list unconditionally because check_dtypes passes over the
  // ones that are absent.
  if (Check bad = check_dtypes(op, {{"d_tmem", s[0], kTmemAddress},
                                    {a_name, s[1], a_dtypes(form)},
                                    {b_name, s[2], kDescriptor},
                                    {"b_decompress_metadata", lut_b.value(), kTmemAddress},
                                    {"idesc", s[3], kInstrDescriptor},
                                    {"sp_meta_tmem", sp_meta.value(), kTmemAddress},
                                    {"enable_input_d", s[4], kFlag}})) {
    return std::move(*bad);
  }
  if (!weight_stationary) {
    for (size_t i = 0; i < disable_output_lanes.size(); ++i) {
      const std::string operand = "disable_output_lane[" + std::to_string(i) + "]";
      // An empty lane must be caught here: check_dtypes would treat it as an absent optional
      // operand and let it through.
      if (!disable_output_lanes[i]) return sink_lane(op, operand);
      if (Check bad = check_dtypes(op, {{operand, disable_output_lanes[i], kTmemAddress}})) return std::move(*bad);
    }
  }
  // Comes after the dtype checks, so a literal of the wrong dtype is reported as such and not as a
  // descriptor that selects no variant.
  if (Check bad = validate_literal_descriptor(call, *s[3])) return std::move(*bad);

  return TcgenMmaParts(DenseMmaParts{
      .d_tmem = *s[0],
      .a = *s[1],
      .a_type = a_register_type(form),
      .b = *s[2],
      .idesc = *s[3],
      .enable_input_d = *s[4],
      .disable_output_lanes = std::move(disable_output_lanes),
      .predicate = ptx.predicate,
      .kind = kind.value(),
      .candidates = std::move(candidates).value(),
      .zero_col_mask = std::move(zero_col_mask),
      .sp_meta_tmem = std::move(sp_meta).value(),
      .b_decompress_metadata = std::move(lut_b).value(),
      .form = form,
      .cta_group = cta_group.value(),
      .collectors = collectors.value(),
  });
}

// The scale a block-scaled call names: fixed at "block32" for LUT-B and
// collector forms, else its block size or scale vector.
Result<std::string> block_scale_text(const DecodedPtx& ptx) {
  // The order of the tests matters. A call with decompress metadata or a collector_ab name gets
  // the fixed scale even if its name also ends in _block_ss or _block_ts, and its scale modifiers
  // are not read.
  const std::string& op = ptx.op_name;
  if (ptx.has_operand("b_decompress_metadata") || contains(op, "_collector_ab_")) return std::string("block32");
  if (op.ends_with("_block_ss") || op.ends_with("_block_ts")) return ptx.modifier("block_size");
  return ptx.modifier("scale_vec");
}

// Collects a block-scaled call and settles its one variant text. The text starts from a table row
// plus form and CTA group, gains template arguments for scale-vector spellings, and is then
// wrapped for decompress metadata and for sparsity, in that order.
Result<TcgenMmaParts> block_scaled_parts(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  Result<CollectorMasks> collectors = collector_masks(ptx);
  if (!collectors.ok()) return std::move(collectors).failure();
  // Both modifiers are required to hold a fixed value; here that value equals the slot name for
  // block_scale and is "mma" for action.
  for (std::string_view slot : {"action", "block_scale"}) {
    const std::string_view expected = slot == "action" ? "mma" : "block_scale";
    const std::string refusal = op + " requires " + std::string(slot) + "=" + frontend::quoted(expected) + ", got ";
    if (Check bad = require_modifier(ptx, slot, expected, refusal)) return std::move(*bad);
  }
  Result<int64_t> cta_group = ptx.cta_group(false, 0);
  if (!cta_group.ok()) return std::move(cta_group).failure();
  // Taken from the name's suffix, unlike in dense_parts; a name that does not end in _ss counts as
  // "ts".
  const std::string form = op.ends_with("_ss") ? "ss" : "ts";
  Result<std::string> kind = ptx.modifier("kind");
  if (!kind.ok()) return std::move(kind).failure();
  Result<std::string> scale = block_scale_text(ptx);
  if (!scale.ok()) return std::move(scale).failure();

  const std::string group = std::to_string(cta_group.value());
  const BlockScaledVariant* row = nullptr;
  for (const BlockScaledVariant& candidate : kBlockScaledVariants) {
    // The loop runs on after a match, which is harmless while the pairs in the table are unique;
    // with a duplicate the later row would win.
    if (candidate.kind == kind.value() && candidate.scale == scale.value()) row = &candidate;
  }
  if (!row) {
    return Failure::unmodeled(unmodeled_target(op), op + " cta_group=" + group + " " + kind.value() + " " +
                                                        scale.value() + " has no exact TalVex engine variant");
  }
  // The tensor-memory mode is not decided here, so a placeholder takes its place in the text. For
  // kind::mxf4, block32, form "ss" and CTA group 1 the variant is MmaBlockMxf4E8m0SsCta1 with that
  // placeholder as its one template argument.
  const std::string tmem_mode(kTmemModePlaceholder);
  std::string variant =
      "v2::tcgen05::variant::" + std::string(row->name) + analyze::upper_first(form) + "Cta" + group + "<" + tmem_mode + ">";
  // Scale-vector and block-size rows share a name, and this is where their texts part: the former
  // gain a descriptor-layout placeholder and `true`. So kind::mxf4 with scale_vec::2X has three
  // template arguments and with block32 one. kind::mxf8f6f4 keeps one argument in both spellings.
  // The closing bracket is part of the searched text so that the additions land inside the
  // argument list.
  if (scale.value().starts_with("scale_vec::") && kind.value() != "kind::mxf8f6f4") {
    variant = replace_all(variant, tmem_mode + ">", tmem_mode + ", " + std::string(kDescriptorLayoutPlaceholder) + ", true>");
  }

  const std::string_view a_name = form == "ss" ? "a_desc" : "a_tmem";
  const std::string_view b_name = ptx.has_operand("b_decompress_metadata") ? "b_compressed_desc" : "b_desc";
  Result<std::vector<std::optional<Expr>>> head = scalar_operands(ptx, {"d_tmem", a_name, b_name});
  if (!head.ok()) return std::move(head).failure();
  Result<std::optional<Expr>> lut_b = optional_operand(ptx, "b_decompress_metadata");
  if (!lut_b.ok()) return std::move(lut_b).failure();
  if (lut_b.value()) {
    if (Check bad = check_dtypes(op, {{"b_decompress_metadata", lut_b.value(), kTmemAddress}})) return std::move(*bad);
    // Must run before the sparse wrapper is added, so that a call with both operands reads
    // MmaSparseBlock around the decompress wrapper and not the reverse.
    variant = mma_effect_variant(std::move(variant), ptx);
  }
  Result<std::optional<Expr>> sp_meta = optional_operand(ptx, "sp_meta_tmem");
  if (!sp_meta.ok()) return std::move(sp_meta).failure();
  if (sp_meta.value()) {
    if (Check bad = check_dtypes(op, {{"sp_meta_tmem", sp_meta.value(), kTmemAddress}})) return std::move(*bad);
    variant = "v2::tcgen05::variant::MmaSparseBlock<" + variant + ">";
  }
  // Positions again carry meaning: t[0] is idesc, t[1] sfa_tmem, t[2] sfb_tmem and t[3]
  // enable_input_d, which differs from the field order of the result below.
  Result<std::vector<std::optional<Expr>>> tail = scalar_operands(ptx, {"idesc", "sfa_tmem", "sfb_tmem", "enable_input_d"});
  if (!tail.ok()) return std::move(tail).failure();
  const std::vector<std::optional<Expr>>& h = head.value();
  const std::vector<std::optional<Expr>>& t = tail.value();

  const std::vector<std::string>& predicate_dtypes = dtypes::predicate_dtypes();
  // These views point into the strings behind predicate_dtypes, and the check below takes a span
  // over this vector, so both have to stay alive until it returns.
  const std::vector<std::string_view> predicate_allowed(predicate_dtypes.begin(), predicate_dtypes.end());
  if (Check bad = check_dtypes(op, {{"d_tmem", h[0], kTmemAddress},
                                    {a_name, h[1], a_dtypes(form)},
                                    {b_name, h[2], kDescriptor},
                                    {"idesc", t[0], kInstrDescriptor},
                                    {"sfa_tmem", t[1], kTmemAddress},
                                    {"sfb_tmem", t[2], kTmemAddress},
                                    {"enable_input_d", t[3], kFlag},
                                    {"predicate", ptx.predicate, predicate_allowed}})) {
    return std::move(*bad);
  }
  return TcgenMmaParts(BlockScaledMmaParts{
      .d_tmem = *h[0],
      .a = *h[1],
      .a_type = a_register_type(form),
      .b = *h[2],
      .sfa_tmem = *t[1],
      .sfb_tmem = *t[2],
      .idesc = *t[0],
      .enable_input_d = *t[3],
      .predicate = ptx.predicate,
      .variant = std::move(variant),
      .sp_meta_tmem = std::move(sp_meta).value(),
      .b_decompress_metadata = std::move(lut_b).value(),
      .collectors = collectors.value(),
  });
}

// Reads the collector modifiers into three bit masks. A modifier has the shape
// collector::slot::action; the slot picks the bit and the action picks the masks that receive it.
Result<CollectorMasks> read_collector_masks(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  const bool weight_stationary = contains(op, "_ws_");
  // The two tables differ in length, so they are distinct array types; the explicit span gives
  // both branches of the conditional a common type.
  const std::span<const CollectorEntry> entries =
      weight_stationary ? std::span<const CollectorEntry>(kWeightStationaryEntries) : kAbEntries;
  const std::span<const CollectorSlot> slots =
      weight_stationary ? std::span<const CollectorSlot>(kWeightStationarySlots) : kAbSlots;
  CollectorMasks masks;
  for (const CollectorEntry& entry : entries) {
    std::string value = ptx.modifier_or_empty(entry.modifier);
    // The default is written as modifier text and goes through the same parsing as a given value.
    // A call with neither modifier thus ends with discard = 1 | 2 = 3, and a weight-stationary one
    // with discard = 2.
    if (value.empty()) value = "collector::" + std::string(entry.slot) + "::discard";
    // The parts are views into `value`, which must not be changed while they are in use.
    std::vector<std::string_view> parts;
    // Splits on "::", keeping empty pieces. "collector::b1::lastuse" gives "collector", "b1" and
    // "lastuse"; the last piece is taken when no further separator is found, and start moves by 2
    // to step over the separator.
    for (size_t start = 0;;) {
      const size_t end = value.find("::", start);
      parts.push_back(std::string_view(value).substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    // Exactly three pieces are needed before parts[1] and parts[2] may be read; "collector::a"
    // stops here with two.
    if (parts.size() != 3 || parts[0] != "collector") {
      return Failure::unsupported(op + " malformed collector " + frontend::quoted(value));
    }
    const CollectorSlot* slot = nullptr;
    for (const CollectorSlot& candidate : slots) {
      // Outside the weight-stationary form a modifier may name just its own slot, so collector_a
      // holding "collector::b::use" is refused. Weight-stationary calls may name any slot of their
      // table.
      if (candidate.slot == parts[1] && (weight_stationary || candidate.slot == entry.slot)) slot = &candidate;
    }
    if (!slot) return Failure::unsupported(op + " invalid collector slot " + frontend::quoted(parts[1]));
    const std::string_view action = parts[2];
    if (action == "fill") {
      masks.fill |= slot->bit;
    } else if (action == "use" || action == "lastuse") {
      masks.use |= slot->bit;
      // A last use is both a use and a discard: "collector::b1::lastuse" sets bit 4 in both masks
      // and leaves fill at 0. A plain use or fill does not mark the slot for discard.
      if (action == "lastuse") masks.discard |= slot->bit;
    } else if (action == "discard") {
      masks.discard |= slot->bit;
    } else {
      return Failure::unsupported(op + " invalid collector action " + frontend::quoted(action));
    }
  }
  return masks;
}

}  // namespace mma_select

// Validates fully before emitting: the parts are complete before a site is requested or the issue
// code is called, so a refused call returns without reaching either.
schema::HandlerResult emit_mma(Emitter& e, const decode::Decoded& call) {
  Result<const decode::DecodedPtx*> payload = ptx_tables::payload(call);
  if (!payload.ok()) return std::move(payload).failure();
  const decode::DecodedPtx& ptx = *payload.value();
  if (!ptx.result_type.empty()) return Failure::unsupported(ptx.op_name + " must return void");
  // The name test for block_scale comes first, so a sparse or decompressing block-scaled op also
  // goes to block_scaled_parts and not to the dense path.
  Result<TcgenMmaParts> parts = mma_select::contains(ptx.op_name, "block_scale") ? mma_select::block_scaled_parts(ptx)
                                                                                 : mma_select::dense_parts(ptx);
  if (!parts.ok()) return std::move(parts).failure();
  Result<uint64_t> site = ptx_tables::site(e, call);
  if (!site.ok()) return std::move(site).failure();
  return ptx_tables::written(emit_ptx_tcgen_mma(e, ptx, parts.value(), site.value()));
}

Result<CollectorMasks> collector_masks(const decode::DecodedPtx& ptx) { return mma_select::read_collector_masks(ptx); }

// The masks appear as decimal template arguments in the fixed order fill, use, discard. For a last
// use of b1 alone, the variant is followed by 0, 4, 4.
std::string collector_variant(std::string_view variant, const CollectorMasks& masks) {
  return "v2::tcgen05::variant::MmaCollectors<" + std::string(variant) + ", " + std::to_string(masks.fill) + ", " +
         std::to_string(masks.use) + ", " + std::to_string(masks.discard) + ">";
}

// Adds at most one wrapper. A non-empty ashift modifier is looked at first, then decompress
// metadata; a call with neither gets its variant back unchanged, so it can be called without
// testing for them.
std::string mma_effect_variant(std::string variant, const decode::DecodedPtx& ptx) {
  if (!ptx.modifier_or_empty("ashift").empty()) return "v2::tcgen05::variant::MmaAshift<" + variant + ">";
  if (ptx.has_operand("b_decompress_metadata")) return "v2::tcgen05::variant::MmaLutB<" + variant + ">";
  return variant;
}

}  // namespace frontend::emit::raw_tcgen
