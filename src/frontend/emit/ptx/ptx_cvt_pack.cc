/*
 * Lowers a saturating pack to one engine lane call and stores the packed 32-bit word in the
 * destination register. pack_form reads the modifiers and register operands into a CvtPackForm and
 * refuses unsupported spellings, so the writer can rely on its width, sign and optional c.
 * emit_ptx_cvt_pack then runs pack_body inside the predicated region and passes the mask that the
 * region yields on to finish_destination.
 */
#include "frontend/emit/ptx/ptx_cvt_pack.h"

#include <algorithm>

#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_cvt_pack {
namespace {

using decode::DecodedPtx;

// Each entry is one sign letter followed by a decimal width. pack_form splits the spelling on that
// basis, so an entry of another shape would break its parsing.
constexpr std::string_view kConvertTypes[] = {"u16", "s16", "u8", "s8", "u4", "s4", "u2", "s2"};

Result<CvtPackForm> pack_form(const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  const bool with_c = ptx.op_name == "vura.ptx.cvt_pack_c";
  std::vector<std::string> slots;
  // The order of the names fixes the indexes used below: slots[0] is sat, slots[1] is abtype and
  // slots[2] is convert.
  for (std::string_view name : {"sat", "abtype", "convert"}) {
    Result<std::string> value = ptx.modifier(name);
    if (!value.ok()) return std::move(value).failure();
    slots.push_back(std::move(value).value());
  }
  const std::string& convert = slots[2];
  if (slots[0] != "sat" || slots[1] != "s32") return Failure::unsupported(ptx.op_name + " requires cvt.pack.sat.*.s32");
  if (std::find(std::begin(kConvertTypes), std::end(kConvertTypes), convert) == std::end(kConvertTypes)) {
    return Failure::unsupported(ptx.op_name + " has unreviewed convert type " + frontend::quoted(convert));
  }
  const bool is_signed = convert.starts_with("s");
  // The table check above leaves only digits after the first letter, so the parsed value can be
  // dereferenced directly: "s16" gives 16.
  const int64_t width = *ptx_tables::parse_decimal(std::string_view(convert).substr(1));
  // A c operand goes with the narrow fields alone: cvt_pack_c with "u8" passes, since 8 is below
  // 16, while cvt_pack with "u8" and cvt_pack_c with "u16" are refused.
  if (with_c != (width < 16)) {
    return Failure::unsupported(ptx.op_name + "." + convert + " operand shape disagrees with the PTX syntax line");
  }
  if (with_c) {
    Result<std::string> ctype = ptx.modifier("ctype");
    if (!ctype.ok()) return std::move(ctype).failure();
    if (ctype.value() != "b32") return Failure::unsupported(ptx.op_name + " requires the .b32 c-type");
  }
  const std::vector<tvm::ir::Expr>& destinations = registers.value().destinations;
  const std::vector<tvm::ir::Expr>& sources = registers.value().sources;
  // The indexing below depends on this count, as sources[2] exists only in the form with c.
  if (destinations.size() != 1 || sources.size() != (with_c ? 3u : 2u)) {
    return Failure::unsupported(ptx.op_name + " operand shape disagrees with its schema");
  }
  return CvtPackForm{destinations[0], sources[0], sources[1],
                     with_c ? std::optional<tvm::ir::Expr>(sources[2]) : std::nullopt, width, is_signed};
}

Done pack_body(Emitter& e, const DecodedPtx& ptx, const CvtPackForm& form, uint64_t site) {
  std::vector<std::string> operands;
  for (const tvm::ir::Expr* source : {&form.a, &form.b}) {
    Result<RustValue> value = e.emit_expr(*source);
    if (!value.ok()) return std::move(value).failure();
    const RustValue lanes = e.as_warp_value(std::move(value).value());
    if (lanes.rust_type != "i32") return Failure::unsupported(ptx.op_name + ".a and .b must lower to i32");
    operands.push_back(abi::register_value(lanes.code));
  }
  if (form.c) {
    // Unlike a and b, which must arrive as i32, c is lowered to 32 unsigned bits.
    Result<RustValue> bits = emit_as_unsigned_bits(e, *form.c, 32, ptx.op_name, "cvt_pack_c_bits");
    if (!bits.ok()) return std::move(bits).failure();
    operands.push_back(abi::register_value(bits.value().code));
  }
  const std::string raw = e.control_name("cvt_pack_raw");
  const std::string result = e.control_name("cvt_pack");
  const std::string marker = "v2::reg::variant::CvtPack<" + std::to_string(form.width) + ", " +
                             (form.is_signed ? "true" : "false") + ">";
  // The operands travel as one tuple argument, "(a, b)" or "(a, b, c)"; the closing parenthesis is
  // added in the lane call below.
  std::string tuple = "(";
  for (size_t i = 0; i < operands.size(); ++i) tuple += (i > 0 ? ", " : "") + operands[i];
  e.emit_line("let " + raw + " = " + abi::lane_call("reg::cvt_pack", abi::site(site), {tuple + ")"}, marker) + ";");
  e.emit_line("let " + result + " = v2_register_out(" + raw + ");");
  // The result is named u32 even for signed fields, because the register holds several packed
  // fields and not one signed number.
  return memory_support::emit_explicit_buffer_store(e, form.destination, RustValue::named(result, "u32", true), site,
                                                    std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  return ptx_tables::handle(e, call, [&](const DecodedPtx& ptx) { return pack_form(call, ptx); }, &emit_ptx_cvt_pack);
}

Done emit_ptx_cvt_pack(Emitter& e, const DecodedPtx& ptx, const CvtPackForm& form, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(
      e, ptx, "cvt_pack", ptx.op_name + " predicate must lower to bool or integer",
      [&] { return pack_body(e, ptx, form, site); });
  if (!mask.ok()) return std::move(mask).failure();
  return ptx_tables::finish_destination(e, ptx, form.destination, mask.value(), site, false);
}

}  // namespace frontend::emit::ptx_cvt_pack
