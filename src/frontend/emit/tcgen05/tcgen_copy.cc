// tcgen05 copies from shared memory into tensor memory.
#include "frontend/emit/tcgen05/tcgen_copy.h"

#include <string>
#include <utility>
#include <vector>

#include "frontend/dtypes.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/tcgen05/raw_tcgen.h"
#include "frontend/emit/tcgen05/raw_tcgen_operands.h"
#include "frontend/emit/tcgen05/tcgen_descriptor_call.h"
#include "frontend/quote.h"

namespace frontend::emit::raw_tcgen {
namespace {

using decode::DecodedPtx;
namespace ms = memory_support;

// Rows in code order: the code is the row's position.
struct CpForm {
  std::string_view shape;
  std::string_view multicast;
  std::string_view marker;
};
constexpr CpForm kCpForms[] = {
    {"32x128b", "warpx4", "Cp32x128bWarpx4"},
    {"64x128b", "warpx2::02_13", "Cp64x128bWarpx2_02_13"},
    {"128x128b", "", "Cp128x128b"},
    {"128x256b", "", "Cp128x256b"},
    {"4x256b", "", "Cp4x256b"},
    {"64x128b", "warpx2::01_23", "Cp64x128bWarpx2_01_23"},
};

struct CpDecompression {
  std::string_view dst_fmt;
  std::string_view src_fmt;
  std::string_view marker;
};
constexpr CpDecompression kCpDecompressions[] = {
    {"", "", "NoDecompress"},
    {"b8x16", "b4x16_p64", "DecompressB4"},
    {"b8x16", "b6x16_p32", "DecompressB6"},
};

constexpr std::string_view kTaddrDtypes[] = {"int32", "uint32"};
constexpr std::string_view kDescriptorDtypes[] = {"uint64"};

// The values of `names`, in order; a missing modifier fails.
Result<std::vector<std::string>> cp_modifiers(const DecodedPtx& ptx, std::initializer_list<std::string_view> names) {
  std::vector<std::string> values;
  for (std::string_view name : names) {
    Result<std::string> value = ptx.modifier(name);
    if (!value.ok()) return std::move(value).failure();
    values.push_back(std::move(value).value());
  }
  return values;
}

Result<CpParts> cp_parts(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (!ptx.result_type.empty()) return Failure::unsupported(op + " must return void");
  Result<std::string> action = ptx.modifier("action");
  if (!action.ok()) return std::move(action).failure();
  if (action.value() != "cp") {
    return Failure::unsupported(op + " requires action='cp', got " + frontend::quoted(action.value()));
  }
  Result<int64_t> group = ptx.cta_group(false, 0);
  if (!group.ok()) return std::move(group).failure();
  Result<std::vector<std::string>> form = cp_modifiers(ptx, {"shape", "multicast"});
  if (!form.ok()) return std::move(form).failure();
  const std::optional<int64_t> form_code = cp_form_code(form.value()[0], form.value()[1]);
  if (!form_code) {
    return analyze::unmodeled(unmodeled_target(op), op + " shape=" + frontend::quoted(form.value()[0]) +
                                                        " multicast=" + frontend::quoted(form.value()[1]) +
                                                        " has no engine ABI");
  }
  Result<std::vector<std::string>> formats = cp_modifiers(ptx, {"dst_fmt", "src_fmt"});
  if (!formats.ok()) return std::move(formats).failure();
  const std::optional<int64_t> decompress_code = cp_decompress_code(formats.value()[0], formats.value()[1]);
  if (!decompress_code) {
    return analyze::unmodeled(unmodeled_target(op), op + " decompression format (" +
                                                        frontend::quoted(formats.value()[0]) + ", " +
                                                        frontend::quoted(formats.value()[1]) + ") has no engine ABI");
  }
  Result<tvm::ir::Expr> taddr = ptx.scalar_operand("taddr");
  if (!taddr.ok()) return std::move(taddr).failure();
  Result<tvm::ir::Expr> s_desc = ptx.scalar_operand("s_desc");
  if (!s_desc.ok()) return std::move(s_desc).failure();
  if (std::optional<Failure> bad = require_operand_dtype(op, "taddr", taddr.value(), kTaddrDtypes)) {
    return *std::move(bad);
  }
  if (std::optional<Failure> bad = require_operand_dtype(op, "s_desc", s_desc.value(), kDescriptorDtypes)) {
    return *std::move(bad);
  }
  if (ptx.predicate) {
    const std::vector<std::string>& names = dtypes::predicate_dtypes();
    const std::vector<std::string_view> allowed(names.begin(), names.end());
    if (std::optional<Failure> bad = require_operand_dtype(op, "predicate", *ptx.predicate, allowed)) {
      return *std::move(bad);
    }
  }
  return CpParts{std::move(taddr).value(), std::move(s_desc).value(), *form_code, *decompress_code, group.value(),
                 ptx.predicate};
}

}  // namespace

std::optional<int64_t> cp_form_code(std::string_view shape, std::string_view multicast) {
  for (size_t i = 0; i < std::size(kCpForms); ++i) {
    if (kCpForms[i].shape == shape && kCpForms[i].multicast == multicast) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

std::optional<int64_t> cp_decompress_code(std::string_view dst_fmt, std::string_view src_fmt) {
  for (size_t i = 0; i < std::size(kCpDecompressions); ++i) {
    if (kCpDecompressions[i].dst_fmt == dst_fmt && kCpDecompressions[i].src_fmt == src_fmt) {
      return static_cast<int64_t>(i);
    }
  }
  return std::nullopt;
}

Done emit_ptx_tcgen_cp(Emitter& e, const DecodedPtx& ptx, const CpParts& parts, uint64_t site) {
  Result<ms::PredicatedRegion> region = ms::open_shadow_predicated_region(
      e, parts.predicate, "raw_tcgen_cp_issue", ptx.op_name + " predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  Result<std::string> address = raw_tcgen_v2_register(e, parts.taddr, "u32", ptx.op_name + " address", site);
  if (!address.ok()) return std::move(address).failure();
  Result<std::string> descriptor = raw_tcgen_v2_register(e, parts.s_desc, "u64", ptx.op_name + " descriptor", site);
  if (!descriptor.ok()) return std::move(descriptor).failure();
  Result<TmemAnchor> anchor = tmem_anchor(e);
  if (!anchor.ok()) return std::move(anchor).failure();
  Result<std::string> domain = raw_tcgen_shared_candidates(e);
  if (!domain.ok()) return std::move(domain).failure();
  Result<std::string> layout = tcgen_descriptor::tcgen_descriptor_variant(e.prim_func);
  if (!layout.ok()) return std::move(layout).failure();
  const std::string variant = "v2::tcgen05::variant::Cp<v2::tcgen05::variant::" +
                              std::string(kCpForms[parts.form].marker) + ", v2::tcgen05::variant::" +
                              std::string(kCpDecompressions[parts.decompress].marker) + ", " +
                              std::to_string(parts.cta_group) + ", " + anchor.value().marker + ", " + layout.value() +
                              ">";
  const std::string zero = abi::splat("0_i64");
  const std::string argument = "(" + abi::named_buffer("v2::Tmem", anchor.value().anchor, anchor.value().name) + ", " +
                               domain.value() + ", " + address.value() + ", " + descriptor.value() + ", " + zero +
                               ", " + zero + ")";
  const std::optional<std::string>& context = region.value().context;
  emit_raw_tcgen_stateful(e, "tcgen05::cp", site, argument, variant,
                          context ? std::optional<std::string_view>(*context) : std::nullopt);
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

schema::HandlerResult emit_copy(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  Result<CpParts> parts = cp_parts(*call.ptx);
  if (!parts.ok()) return std::move(parts).failure();
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  Done written = emit_ptx_tcgen_cp(e, *call.ptx, parts.value(), static_cast<uint64_t>(site.value()));
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::raw_tcgen
