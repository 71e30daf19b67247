// The issue of a validated tcgen05 MMA: registers, the operand tuple, the
// completed variant and the "tcgen05::mma" call, behind a run-time dispatch
// on the instruction descriptor when a dense call has several candidate
// variants.
#include "frontend/emit/tcgen05/raw_tcgen_mma_issue.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/module_text.h"
#include "frontend/emit/tcgen05/raw_tcgen_operands.h"
#include "frontend/emit/tcgen05/tcgen_descriptor_call.h"
#include "frontend/quote.h"

namespace frontend::emit {
// File-local helpers, in a namespace of their own so that no other file's
// names meet them when sources are compiled together.
namespace mma_issue {

using analyze::Failure;
using analyze::Result;
using raw_tcgen::BlockScaledMmaParts;
using raw_tcgen::DenseMmaParts;
using raw_tcgen::kDescriptorLayoutPlaceholder;
using raw_tcgen::kTmemModePlaceholder;

// Instruction-descriptor bits that tell dense variants apart: the D, A and
// B formats for a dense f8f6f4 call, else the A and B formats.
constexpr uint32_t kFormatsKeyMask = 8112;   // 0x1fb0
constexpr uint32_t kOperandsKeyMask = 8064;  // 0x1f80

// One completed variant and the descriptor keys that select it.
struct VariantGroup {
  std::string variant;
  std::vector<uint32_t> keys;
};

// What every engine call of one MMA shares: the site, the operand tuple,
// the tensor-memory mode and the region's context.
struct MmaCall {
  uint64_t site;
  std::string tuple;
  std::string tmem_marker;
  std::optional<std::string> context;
};

void write_mma_call(Emitter& e, const MmaCall& call, std::string_view variant) {
  const std::string completed = replace_all(std::string(variant), kTmemModePlaceholder, call.tmem_marker);
  emit_raw_tcgen_stateful(e, "tcgen05::mma", call.site, call.tuple, completed, call.context);
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : std::string(separator)) + text;
  return out;
}

// One operand to bind to a register of an exact type; `expr` is null for
// an operand the call does not have.
struct RegisterOperand {
  const tvm::ir::Expr* expr;
  std::string_view type;
  std::string_view label;  // names the operand in failures, after the op
};

const tvm::ir::Expr* present(const std::optional<tvm::ir::Expr>& operand) { return operand ? &*operand : nullptr; }

// The register names in operand order; none for an absent operand.
Result<std::vector<std::optional<std::string>>> bind_registers(Emitter& e, std::string_view op, uint64_t site,
                                                               const std::vector<RegisterOperand>& operands) {
  std::vector<std::optional<std::string>> names;
  for (const RegisterOperand& o : operands) {
    if (!o.expr) {
      names.emplace_back();
      continue;
    }
    Result<std::string> name = raw_tcgen_v2_register(e, *o.expr, o.type, std::string(op) + " " + std::string(o.label), site);
    if (!name.ok()) return std::move(name).failure();
    names.emplace_back(std::move(name).value());
  }
  return names;
}

// The tensor memory the MMA writes, as the engine's named buffer, and its mode.
struct TmemOperand {
  std::string buffer;
  std::string marker;
};
Result<TmemOperand> tmem_operand(Emitter& e) {
  Result<TmemAnchor> anchor = tmem_anchor(e);
  if (!anchor.ok()) return std::move(anchor).failure();
  return TmemOperand{abi::named_buffer("v2::Tmem", anchor.value().anchor, anchor.value().name),
                     std::move(anchor).value().marker};
}

// The candidates' variants completed for this kernel and call, grouped by
// text in order of first appearance. A CTA-group-2 variant that needs the
// descriptor layout needs the kernel's architecture to be named.
Result<std::vector<VariantGroup>> variant_groups(const Emitter& e, const decode::DecodedPtx& ptx,
                                                 const DenseMmaParts& parts, uint32_t key_mask) {
  std::optional<std::string> layout;
  std::vector<VariantGroup> groups;
  for (const auto& [descriptor, text] : parts.candidates) {
    std::string variant = text;
    if (variant.find(kDescriptorLayoutPlaceholder) != std::string::npos) {
      if (!layout) {
        if (parts.cta_group == 2) {
          Result<std::string> required = tcgen_descriptor::require_tcgen_descriptor_layout(e.prim_func);
          if (!required.ok()) return std::move(required).failure();
        }
        Result<std::string> marker = tcgen_descriptor::tcgen_descriptor_variant(e.prim_func);
        if (!marker.ok()) return std::move(marker).failure();
        layout = std::move(marker).value();
      }
      variant = replace_all(variant, kDescriptorLayoutPlaceholder, *layout);
    }
    variant = raw_tcgen::collector_variant(raw_tcgen::mma_effect_variant(std::move(variant), ptx), parts.collectors);
    const uint32_t key = static_cast<uint32_t>(descriptor) & key_mask;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const VariantGroup& g) { return g.variant == variant; });
    if (group == groups.end()) {
      groups.push_back({std::move(variant), {key}});
    } else {
      group->keys.push_back(key);
    }
  }
  return groups;
}

// One arm per variant group, chosen by the first active lane's descriptor;
// a descriptor outside every group is an engine error, not a guess.
void write_dispatch(Emitter& e, std::string_view op, const MmaCall& call, const std::vector<VariantGroup>& groups,
                    std::string_view idesc, uint32_t key_mask) {
  const std::string lane = e.control_name("tcgen_mma_dispatch_lane");
  const std::string context = call.context.value_or(abi::context("ctx"));
  e.emit_line("if let Some(" + lane + ") = " + context + ".active_mask().first_active() {");
  ++e.indent;
  e.emit_line("match " + std::string(idesc) + "[" + lane + "] & " + std::to_string(key_mask) + "_u32 {");
  ++e.indent;
  for (const VariantGroup& group : groups) {
    std::vector<std::string> keys;
    for (uint32_t key : group.keys) keys.push_back(std::to_string(key) + "_u32");
    e.emit_line(joined(keys, " | ") + " => {");
    ++e.indent;
    write_mma_call(e, call, group.variant);
    --e.indent;
    e.emit_line("}");
  }
  e.emit_line("_ => {");
  ++e.indent;
  e.emit_line("return Err(EngineError::message(" +
              rust_string_literal(std::string(op) + " instruction descriptor has no modeled engine variant") + "));");
  --e.indent;
  e.emit_line("}");
  --e.indent;
  e.emit_line("}");
  --e.indent;
  e.emit_line("}");
}

Done emit_dense(Emitter& e, const decode::DecodedPtx& ptx, const DenseMmaParts& parts, uint64_t site) {
  const std::string& op = ptx.op_name;
  const bool weight_stationary = op.find("_ws_") != std::string::npos;
  const bool dense_formats = parts.kind == "kind::f8f6f4" && op.find("_sp_") == std::string::npos;
  const uint32_t key_mask = dense_formats ? kFormatsKeyMask : kOperandsKeyMask;
  Result<std::vector<VariantGroup>> groups = variant_groups(e, ptx, parts, key_mask);
  if (!groups.ok()) return std::move(groups).failure();

  Result<memory_support::PredicatedRegion> region = memory_support::open_shadow_predicated_region(
      e, parts.predicate, "tcgen_mma", op + " predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  std::vector<std::string> lane_labels;
  for (size_t i = 0; i < parts.disable_output_lanes.size(); ++i) {
    lane_labels.push_back("disable_output_lane[" + std::to_string(i) + "]");
  }
  std::vector<RegisterOperand> order = {
      {&parts.d_tmem, "u32", "destination address"},  {&parts.a, parts.a_type, "A operand"},
      {&parts.b, "u64", "B descriptor"},              {&parts.idesc, "u32", "instruction descriptor"},
      {&parts.enable_input_d, "bool", "enable_input_d"},
  };
  for (size_t i = 0; i < parts.disable_output_lanes.size(); ++i) {
    order.push_back({present(parts.disable_output_lanes[i]), "u32", lane_labels[i]});
  }
  order.push_back({present(parts.zero_col_mask), "u64", "zero-column mask"});
  order.push_back({present(parts.sp_meta_tmem), "u32", "sparse metadata"});
  order.push_back({present(parts.b_decompress_metadata), "u32", "LUT-B address"});
  Result<std::vector<std::optional<std::string>>> bound = bind_registers(e, op, site, order);
  if (!bound.ok()) return std::move(bound).failure();
  const std::vector<std::optional<std::string>>& r = bound.value();
  const size_t lane_count = parts.disable_output_lanes.size();
  std::vector<std::string> registers;  // D, A, B, instruction descriptor, accumulate flag
  for (size_t i = 0; i < 5; ++i) registers.push_back(*r[i]);
  std::vector<std::string> lanes;
  for (size_t i = 0; i < lane_count; ++i) lanes.push_back(r[5 + i].value_or(abi::splat("0_u32")));
  const std::optional<std::string>& zero_col = r[5 + lane_count];
  const std::optional<std::string>& sp_meta = r[6 + lane_count];
  const std::optional<std::string>& lut_b = r[7 + lane_count];
  const bool predicate_one = !parts.sp_meta_tmem && !weight_stationary && parts.predicate;

  Result<TmemOperand> tmem = tmem_operand(e);
  if (!tmem.ok()) return std::move(tmem).failure();
  Result<std::string> domain = raw_tcgen_shared_candidates(e);
  if (!domain.ok()) return std::move(domain).failure();

  std::vector<std::string> operands = {tmem.value().buffer, domain.value()};
  operands.insert(operands.end(), registers.begin(), registers.end());
  operands.push_back("[" + joined(lanes, ", ") + "]");
  if (!parts.sp_meta_tmem && !weight_stationary) {
    if (predicate_one) operands.push_back(abi::splat("1_u32"));
  } else {
    std::string zero = zero_col.value_or(abi::splat("0_u64"));
    if (!parts.sp_meta_tmem) {
      operands.back() = std::move(zero);
    } else {
      operands.push_back(std::move(zero));
      operands.push_back(*sp_meta);
    }
  }
  std::string tuple = "(" + joined(operands, ", ") + ")";
  if (lut_b) tuple = "(" + tuple + ", " + *lut_b + ")";

  const MmaCall call{site, std::move(tuple), tmem.value().marker, region.value().context};
  if (groups.value().size() == 1) {
    write_mma_call(e, call, groups.value().front().variant);
  } else {
    write_dispatch(e, op, call, groups.value(), registers[3], key_mask);
  }
  memory_support::close_predicated_region(e, std::move(region).value());
  return done();
}

}  // namespace mma_issue

Done emit_ptx_tcgen_mma(Emitter& e, const decode::DecodedPtx& ptx, const raw_tcgen::TcgenMmaParts& parts,
                        uint64_t site) {
  if (const auto* block = std::get_if<raw_tcgen::BlockScaledMmaParts>(&parts)) {
    return emit_mma_block_scale_operands(e, ptx.op_name, *block, site);
  }
  return mma_issue::emit_dense(e, ptx, std::get<raw_tcgen::DenseMmaParts>(parts), site);
}

Done emit_mma_block_scale_operands(Emitter& e, std::string_view op, const raw_tcgen::BlockScaledMmaParts& parts,
                                   uint64_t site) {
  Result<std::string> layout = tcgen_descriptor::tcgen_descriptor_variant(e.prim_func);
  if (!layout.ok()) return std::move(layout).failure();
  const std::string tmem_mode(raw_tcgen::kTmemModePlaceholder);
  std::string variant = replace_all(parts.variant, tmem_mode + ">", tmem_mode + ", " + layout.value() + ">");
  variant = replace_all(variant, raw_tcgen::kDescriptorLayoutPlaceholder, layout.value());

  Result<memory_support::PredicatedRegion> region = memory_support::open_shadow_predicated_region(
      e, parts.predicate, "raw_tcgen_block_mma_issue", std::string(op) + " predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  // D, A, B, SFA, SFB, instruction descriptor, accumulate flag, then the
  // sparse and LUT-B metadata of the calls that have them.
  const std::vector<mma_issue::RegisterOperand> order = {
      {&parts.d_tmem, "u32", "destination address"},
      {&parts.a, parts.a_type, "A operand"},
      {&parts.b, "u64", "B descriptor"},
      {&parts.sfa_tmem, "u32", "SFA address"},
      {&parts.sfb_tmem, "u32", "SFB address"},
      {&parts.idesc, "u32", "instruction descriptor"},
      {&parts.enable_input_d, "bool", "enable_input_d"},
      {mma_issue::present(parts.sp_meta_tmem), "u32", "sparsity metadata"},
      {mma_issue::present(parts.b_decompress_metadata), "u32", "LUT-B address"},
  };
  Result<std::vector<std::optional<std::string>>> bound = mma_issue::bind_registers(e, op, site, order);
  if (!bound.ok()) return std::move(bound).failure();
  const std::vector<std::optional<std::string>>& registers = bound.value();

  Result<mma_issue::TmemOperand> tmem = mma_issue::tmem_operand(e);
  if (!tmem.ok()) return std::move(tmem).failure();
  Result<std::string> domain = raw_tcgen_shared_candidates(e);
  if (!domain.ok()) return std::move(domain).failure();

  std::string tuple = "(" + tmem.value().buffer + ", " + domain.value();
  for (size_t i = 0; i < 7; ++i) tuple += ", " + *registers[i];
  tuple += ")";
  for (size_t i = 7; i < registers.size(); ++i) {
    if (registers[i]) tuple = "(" + tuple + ", " + *registers[i] + ")";
  }
  const mma_issue::MmaCall call{site, std::move(tuple), tmem.value().marker, region.value().context};
  mma_issue::write_mma_call(e, call, raw_tcgen::collector_variant(variant, parts.collectors));
  memory_support::close_predicated_region(e, std::move(region).value());
  return done();
}

}  // namespace frontend::emit
