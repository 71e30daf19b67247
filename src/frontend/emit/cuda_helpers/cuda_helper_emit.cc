// Lowering of recognised CUDA helper calls: each reviewed helper has one
// fixed writer onto engine operations, module functions or per-lane
// arithmetic that does what its reviewed body does on the GPU. The table
// at the top gives each kind its writer.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/cuda_helpers/cuda_helper.h"
#include "frontend/emit/sync/sync.h"
#include "frontend/emit/tcgen05/raw_tcgen_mma.h"
#include "frontend/emit/tcgen05/raw_tcgen_mma_issue.h"
#include "frontend/tables.h"
#include "tvm/ir/type.h"
#include "tvm/prim/cast_select_let.h"

namespace frontend::emit::cuda_helper {
namespace cuda_helper_emit_detail {

using Kind8 = KnownCudaFuncKind;
using abi::address;
using abi::cloned;
using abi::register_value;
using Writer = Result<RustValue> (*)(Emitter&, const tvm::ir::Expr&, const KnownCudaFuncCall&);

// Rust text that is pasted into generated lines as the receiver of acquire and release and as the
// source of the registry clones, so it must name something in scope there.
constexpr std::string_view kRegistry = "buffers.tensor_map_registry";
constexpr std::string_view kPairRn = "v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn>";

RustValue unit() { return RustValue::new_("()", "()", false); }

Failure unsupported(std::string message) { return Failure::unsupported(std::move(message)); }

// Fixes the two trailing flags of abi::warp_call for this file. The context is normally left out;
// predicated_gamma passes one to run its loads under a narrower mask.
std::string warp(std::string_view name, std::string_view site, std::string_view generic, abi::Texts operands,
                 std::optional<std::string_view> context = std::nullopt) {
  return abi::warp_call(name, site, operands, generic, context, false, true);
}

// Evaluates the operands in argument order and stops at the first failure, so values[i]
// corresponds to arguments[i] in the result.
Result<std::vector<RustValue>> lowered(Emitter& e, const KnownCudaFuncCall& known) {
  std::vector<RustValue> values;
  for (const tvm::ir::Expr& operand : known.arguments) {
    Result<RustValue> value = e.emit_expr(operand);
    if (!value.ok()) return std::move(value).failure();
    values.push_back(std::move(value).value());
  }
  return values;
}

// ---- Tensor-map kinds ------------------------------------------------------------

void emit_tensor_map_replace(Emitter& e, uint64_t site, std::string_view operands, std::string_view variant) {
  e.emit_line(warp("sync::tensormap_replace", abi::site(site), variant, {std::string(operands)}) + ";");
}

// Writes the five tensor-map kinds, 4 to 8. The static id is taken once per call and becomes the
// site of the emitted operation.
Result<RustValue> tensor_map(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known) {
  Result<int64_t> id = e.static_op_id(call);
  if (!id.ok()) return std::move(id).failure();
  // Each line below refers to the registry by name, so without the declaration the generated
  // module would mention something that does not exist. requires_tensor_map_registry is the query
  // that tells whether a kernel needs it.
  if (!e.families.tma.registry_declared) {
    return unsupported("raw TensorMap registry was not declared by the semantic manifest");
  }
  const auto site_id = static_cast<uint64_t>(id.value());
  const std::string registry(kRegistry), site = abi::site(site_id);
  // The subject doubles as the prefix of the generated local, so it must be usable as a Rust
  // identifier as well as readable in the failure text.
  auto pointer = [&](size_t operand, std::string_view subject) {
    return helper_pointer(e, known.arguments[operand], subject, subject);
  };
  switch (known.kind) {
    case Kind8::kTensorMapAcquire: {
      Result<std::string> d = pointer(0, "tensor_map_acquire_descriptor");
      if (!d.ok()) return std::move(d).failure();
      e.emit_line(registry + ".acquire(warp, v2_context(ctx), " + site + ", &" + d.value() + ", MemoryScope::Gpu)?;");
      break;
    }
    // Release works on the registry alone: no operand is evaluated here, and so no code is written
    // for one.
    case Kind8::kTensorMapRelease:
      e.emit_line(registry + ".release(warp, v2_context(ctx), " + site + ", MemoryScope::Gpu)?;");
      break;
    case Kind8::kTensorMapReplaceGlobalAddress: {
      Result<std::string> d = pointer(0, "tensor_map_replace_descriptor");
      if (!d.ok()) return std::move(d).failure();
      // The descriptor is resolved before the new address, which keeps the generated lines in
      // operand order.
      Result<std::string> a = pointer(1, "tensor_map_replace_global_address");
      if (!a.ok()) return std::move(a).failure();
      emit_tensor_map_replace(e, site_id,
                              "(" + address("v2::Global", d.value(), std::nullopt) + ", " + registry + ".clone(), " +
                                  address("v2::Global", a.value(), std::nullopt) + ")",
                              "v2::sync::variant::TensorMapAddress<v2::Global>");
      break;
    }
    default: {
      // The earlier cases take the other three tensor-map kinds, so only the dimension and stride
      // replacements arrive here, and this flag tells them apart.
      const bool dim = known.kind == Kind8::kTensorMapReplaceGlobalDim;
      Result<std::string> d = pointer(0, "tensor_map_replace_descriptor");
      if (!d.ok()) return std::move(d).failure();
      Result<tvm::ir::PrimExpr> value = analyze::prim(known.arguments[1]);
      if (!value.ok()) return std::move(value).failure();
      // A dimension is first cut to 32 bits, while a stride keeps 64; both are then handed over in
      // a u64 register. A dimension of 0x1_0000_0005 is thus written as 5. Building the cast can
      // raise a host error, which catch_host turns into a failure result.
      Result<tvm::ir::Expr> cast = analyze::catch_host([&]() -> tvm::ir::Expr {
        return tvm::prim::Cast::with_span(tvm::ir::PrimType::new_(dim ? "uint32" : "uint64"), value.value(), {});
      });
      if (!cast.ok()) return std::move(cast).failure();
      Result<std::string> v = sync::v2_register_operand(e, cast.value(), "u64", "tensor_map_replace_value");
      if (!v.ok()) return std::move(v).failure();
      // The ordinal from the helper's name becomes the field index, so a global-dimension
      // replacement with ordinal 2 emits "global_dim" and Some(2_usize). The parser sets it for
      // these two kinds, so the fallback 0 is not expected to be used.
      emit_tensor_map_replace(e, site_id,
                              "(" + address("v2::Global", d.value(), std::nullopt) + ", " + registry + ".clone(), " +
                                  tables::json_string(dim ? "global_dim" : "global_stride") + ", Some(" +
                                  std::to_string(known.replacement_index.value_or(0)) + "_usize), " + v.value() + ")",
                              "v2::sync::variant::TensorMapField<v2::Global>");
    }
  }
  return unit();
}

// ---- Kinds reaching memory or other engines ----------------------------------------

Result<RustValue> predicated_gamma(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known) {
  // The predicate is the third operand but is evaluated first, because the mask built from it must
  // exist before either load is written.
  Result<RustValue> pred = e.emit_expr(known.arguments[2]);
  if (!pred.ok()) return pred;
  pred = e.coerce_value(std::move(pred).value(), "u32", "gdn_cp_prefill_gamma_predicate");
  if (!pred.ok()) return pred;
  const RustValue predicate = e.as_warp_value(std::move(pred).value());
  const std::string mask = e.temp("gdn_cp_prefill_gamma_mask"), context = e.temp("gdn_cp_prefill_gamma_context");
  // Intersecting with the active mask keeps a non-zero predicate in an inactive lane from enabling
  // that lane.
  e.emit_line("let " + mask + " = " + predicate.code + ".to_mask(|_, value| *value != 0_u32) & ctx.active_mask();");
  e.emit_line("let " + context + " = ctx.with_active_mask(" + mask + ");");
  const std::string site = e.expr_site(call);
  std::array<std::string, 2> values;
  const std::pair<std::string_view, size_t> loads[] = {{"s", 0}, {"t", 1}};
  // The letter only labels the generated locals. The number is both the operand to load and its
  // slot in `values`, which fixes the order of the subtraction below.
  for (const auto& [letter, operand] : loads) {
    // The address is resolved under the full active mask; the narrower context applies to the load
    // alone.
    Result<RustValue> a = emit_raw_shared_pointer(e, known.arguments[operand], std::nullopt, "ctx.active_mask()");
    if (!a.ok()) return a;
    if (a.value().rust_type != "PhysicalPtr") {
      return unsupported("gdn_cp_prefill_predicated_gamma address did not resolve to a physical address");
    }
    const std::string raw = e.temp("gdn_cp_prefill_gamma_" + std::string(letter) + "_raw");
    const std::string value = e.temp("gdn_cp_prefill_gamma_" + std::string(letter));
    // Passing the narrowed context is what keeps lanes with a zero predicate from reading memory.
    // Under the ordinary context their addresses would be accessed too.
    e.emit_line("let " + raw + " = " +
                warp("mem::ld", site, "v2::mem::variant::Ld<v2::reg::variant::F32, v2::Shared>",
                     {address("v2::Shared", cloned(a.value().code), std::nullopt)}, "v2_context(" + context + ")") +
                ";");
    e.emit_line("let " + value + " = v2_register_out(" + raw + ");");
    values[operand] = value;
  }
  const std::string gamma = e.temp("gdn_cp_prefill_gamma");
  // The mask is tested again so that lanes which loaded nothing do not use the loaded registers.
  // With values -1.0 and -3.0 an enabled lane gets about 4.0, the exp2 of 2.0.
  e.emit_line("let " + gamma + " = WarpValue::from_fn(|lane| if " + mask + ".contains(lane) { ptx_exp2_approx_ftz_f32(" +
              values[0] + "[lane] - " + values[1] + "[lane]) } else { 0.0_f32 });");
  return RustValue::named(gamma, "f32", true);
}

Result<RustValue> mma_mxf4_block32(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known) {
  Result<int64_t> id = e.static_op_id(call);
  if (!id.ok()) return std::move(id).failure();
  const std::string_view name = kind_value(known.kind);
  // The count is checked before the operands are indexed, since the reads up to a[6] are not
  // bounds-checked.
  if (known.arguments.size() != 7) return unsupported(std::string(name) + " expects seven operands");
  const std::vector<tvm::ir::Expr>& a = known.arguments;
  // Operands go into the parts by position, and not in sequence: the scale-factor addresses are
  // operands 5 and 6, while the descriptor and the enable flag are 3 and 4. Designated
  // initialisers must follow the declaration order of the struct, so the lines cannot be re-sorted
  // by operand number.
  const raw_tcgen::BlockScaledMmaParts parts{
      .d_tmem = a[0],
      .a = a[1],
      .a_type = "u64",
      .b = a[2],
      .sfa_tmem = a[5],
      .sfb_tmem = a[6],
      .idesc = a[3],
      .enable_input_d = a[4],
      .predicate = std::nullopt,
      .variant = "v2::tcgen05::variant::MmaBlockMxf4E8m0SsCta1<<artifact-tmem-mode>>",
      .sp_meta_tmem = std::nullopt,
      .b_decompress_metadata = std::nullopt,
      .collectors = {0, 0, 3},
  };
  if (Done ok = emit_mma_block_scale_operands(e, name, parts, static_cast<uint64_t>(id.value())); !ok.ok()) {
    return std::move(ok).failure();
  }
  return unit();
}

// Loads a 64-bit descriptor per lane, replaces its low word with the one lane 0 holds, and stores
// it back through the same pointer. The high word stays that of each lane.
Result<RustValue> make_lo_uniform(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known) {
  Result<RustValue> v = e.emit_expr(known.arguments[0]);
  if (!v.ok()) return v;
  // Only an operand that already lowers to a physical pointer is accepted; no generic address is
  // resolved here, unlike in helper_pointer.
  if (v.value().rust_type != "PhysicalPtr") {
    return unsupported("smem_desc_make_lo_uniform destination did not resolve to a physical address");
  }
  const std::string pointer = e.temp("smem_desc_uniform_pointer"), loaded = e.temp("smem_desc_uniform_loaded"),
                    low = e.temp("smem_desc_uniform_low"), members = e.temp("smem_desc_uniform_member_mask"),
                    selector = e.temp("smem_desc_uniform_selector"), control = e.temp("smem_desc_uniform_control"),
                    shuffled_raw = e.temp("smem_desc_uniform_shuffled_raw"),
                    shuffled = e.temp("smem_desc_uniform_shuffled"), result = e.temp("smem_desc_uniform_result");
  // Binding the pointer to a local writes the operand's expression once, although both the load
  // and the store need it.
  e.emit_line("let " + pointer + " = (" + v.value().code + ").clone();");
  const std::string generic = address("v2::Generic", cloned(pointer), std::nullopt);
  e.emit_line("let " + loaded + " = v2_register_out(" +
              warp("mem::ld", e.expr_site(call), "v2::mem::variant::Ld<v2::reg::variant::U64, v2::Generic>", {generic}) +
              ");");
  e.emit_line("let " + low + " = WarpValue::from_fn(|lane| " + loaded + "[lane] as u32);");
  // The member mask names all 32 lanes, the selector picks lane 0, and the control value 31 is the
  // highest lane number, as in an indexed PTX shuffle over a full warp.
  e.emit_line("let " + members + " = WarpValue::splat(0xffff_ffff_u32);");
  e.emit_line("let " + selector + " = WarpValue::splat(0_u32);");
  e.emit_line("let " + control + " = WarpValue::splat(31_u32);");
  e.emit_line("let " + shuffled_raw + " = " +
              warp("warp::shfl_sync", e.expr_site(call),
                   "v2::warp::variant::Shfl<v2::reg::variant::U32, v2::warp::variant::Index>",
                   {"(" + register_value(members) + ", " + register_value(low) + ", " + register_value(selector) +
                    ", " + register_value(control) + ")"}) +
              ";");
  e.emit_line("let " + shuffled + " = v2_register_out(" + shuffled_raw + ");");
  // If lane 5 loaded 0x7_0000_2000 and lane 0 holds the low word 0x1000, lane 5 stores
  // 0x7_0000_1000.
  e.emit_line("let " + result + " = WarpValue::from_fn(|lane| (" + loaded + "[lane] & 0xffff_ffff_0000_0000_u64) | " +
              shuffled + "[lane] as u64);");
  e.emit_line(warp("mem::st", e.expr_site(call), "v2::mem::variant::St<v2::reg::variant::U64, v2::Generic>",
                   {"(" + generic + ", " + register_value(result) + ")"}) +
              ";");
  return unit();
}

// Sends 32 bytes as two asynchronous stores of four 32-bit words each. Operands are the
// destination, the barrier, the cluster rank and then the eight words.
Result<RustValue> st_async_task_info(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known) {
  const std::vector<tvm::ir::Expr>& a = known.arguments;
  Result<RustValue> dst = emit_raw_shared_pointer(e, a[0], std::nullopt, "ctx.active_mask()");
  if (!dst.ok()) return dst;
  Result<RustValue> bar = emit_raw_shared_pointer(e, a[1], std::nullopt, "ctx.active_mask()");
  if (!bar.ok()) return bar;
  // Both pointers are checked before either is cloned, so a failure here leaves no half-used
  // locals behind.
  if (dst.value().rust_type != "PhysicalPtr" || bar.value().rust_type != "PhysicalPtr") {
    return unsupported("tvm_builtin_st_async_cluster_task_info pointers did not resolve to physical addresses");
  }
  const std::string destination = e.temp("st_async_destination"), barrier = e.temp("st_async_barrier");
  e.emit_line("let " + destination + " = (" + dst.value().code + ").clone();");
  e.emit_line("let " + barrier + " = (" + bar.value().code + ").clone();");
  // Evaluates one operand, coerces it to the wanted Rust type and widens it to a warp value.
  // Callers invoke it in operand order, which is then also the order of the generated code.
  auto operand = [&](size_t i, std::string_view type, std::string_view label) -> Result<std::string> {
    Result<RustValue> value = e.emit_expr(a[i]);
    if (!value.ok()) return std::move(value).failure();
    value = e.coerce_value(std::move(value).value(), type, label);
    if (!value.ok()) return std::move(value).failure();
    return e.as_warp_value(std::move(value).value()).code;
  };
  Result<std::string> rank = operand(2, "i64", "st_async_cluster_rank");
  if (!rank.ok()) return std::move(rank).failure();
  std::vector<std::string> values;
  // Operands 3 to 10 fill slots 0 to 7 of `values`, so operand i sits at slot i - 3.
  for (size_t i = 3; i < 11; ++i) {
    Result<std::string> value = operand(i, "u32", "st_async_cluster_value");
    if (!value.ok()) return std::move(value).failure();
    values.push_back(register_value(value.value()));
  }
  const std::string site = e.expr_site(call);
  const std::string second = e.temp("st_async_second_destination");
  // The first store covers four words of 4 bytes, so the second starts 16 bytes further on.
  e.emit_line("let " + second + " = (" + destination +
              ").with_byte_offset(&WarpValue::splat(16_i64), 1_usize, ctx.active_mask())?;");
  // The number is the first slot of each group: operands 3 to 6 go to the destination and 7 to 10
  // to the address 16 bytes past it. Both stores name the same barrier, rank and site.
  const std::pair<std::string, size_t> stores[] = {{destination, 0}, {second, 4}};
  for (const auto& [target, first] : stores) {
    std::string list;
    for (size_t i = first; i < first + 4; ++i) list += (i == first ? "" : ", ") + values[i];
    e.emit_line(warp("async_copy::st_async", site, "v2::async_copy::variant::StAsyncClusterCompleteTxBytesU32x4",
                     {"(" + address("v2::Shared", cloned(target), std::nullopt) + ", " +
                      address("v2::Shared", cloned(barrier), std::nullopt) + ", " + register_value(rank.value()) +
                      ", [" + list + "])"}) +
                ";");
  }
  return unit();
}

// ---- Kinds lowered from their evaluated operands ----------------------------------

Result<RustValue> identity(Emitter& e, const tvm::ir::Expr&, const KnownCudaFuncCall& known) {
  Result<std::vector<RustValue>> values = lowered(e, known);
  if (!values.ok()) return std::move(values).failure();
  return values.value().front();
}

// Looks up the formula by the kind's name and lets the emitter apply it to the evaluated operands.
// The lookup result is used directly, so each kind that kWriters sends here must have its row in
// kHelpers.
Result<RustValue> per_lane_formula(Emitter& e, const tvm::ir::Expr&, const KnownCudaFuncCall& known) {
  Result<std::vector<RustValue>> values = lowered(e, known);
  if (!values.ok()) return std::move(values).failure();
  const std::string_view name = kind_value(known.kind);
  const QuantizedHelper* helper = quantized_helper(name);
  return e.emit_quantized_call_atom(name, values.value(), helper->atom);
}

// Writes no prefetch operation. The address is still evaluated and resolved, so one that cannot be
// resolved fails the lowering.
Result<RustValue> prefetch_l2(Emitter& e, const tvm::ir::Expr&, const KnownCudaFuncCall& known) {
  Result<std::vector<RustValue>> values = lowered(e, known);
  if (!values.ok()) return std::move(values).failure();
  RustValue v = values.value().front();
  if (v.rust_type != "PhysicalPtr") {
    Result<RustValue> resolved =
        emit_raw_address_pointer(e, std::move(v), "ctx.active_mask()", "physical_ptr_from_generic_addresses_u64");
    if (!resolved.ok()) return resolved;
    v = std::move(resolved).value();
  }
  const std::string name = e.temp("prefetch_l2_pointer");
  e.emit_line("let " + name + " = (" + v.code + ").clone();");
  // Counts as a use of the local, which keeps Rust from reporting an unused variable.
  e.emit_line("let _ = &" + name + ";");
  return unit();
}

// Doubles the positive part of each packed float by adding its magnitude, then applies a fused
// multiply-add and stores the pair. For x = (1.5, -2.0), factor (2, 2) and addend (1, 1), the sum
// is (3, 0) and the stored pair is (7, 1).
Result<RustValue> relu2_fma(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known) {
  Result<std::vector<RustValue>> values = lowered(e, known);
  if (!values.ok()) return std::move(values).failure();
  const RustValue& d = values.value()[0];
  if (d.rust_type != "PhysicalPtr") {
    return unsupported("vura_relu2_fma_f32x2 destination requires a resolved physical address");
  }
  std::array<std::string, 3> packed;
  // Operand 0 is the destination, so the three packed inputs are operands 1 to 3, hence the i + 1.
  for (size_t i = 0; i < 3; ++i) {
    RustValue value = e.as_warp_value(RustValue(values.value()[i + 1]));
    // A pair of floats travels in one u64. Nothing is coerced here, because converting a value of
    // another type would not produce such a pair.
    if (value.rust_type != "u64") return unsupported("vura_relu2_fma_f32x2 operands must lower to packed uint64 values");
    packed[i] = value.code;
  }
  const std::string magnitudes = e.temp("relu2_magnitudes"), add_raw = e.temp("relu2_add_raw"),
                    add = e.temp("relu2_add"), fma_raw = e.temp("relu2_fma_raw"), fma = e.temp("relu2_fma");
  e.emit_line("let " + magnitudes + " = WarpValue::from_fn(|lane| make_float2(float2_x(" + packed[0] +
              "[lane]).abs(), float2_y(" + packed[0] + "[lane]).abs()));");
  // The sum and the multiply-add stay two separate operations, each with the variant in kPairRn,
  // so the sum is rounded before it is multiplied.
  e.emit_line("let " + add_raw + " = " +
              abi::lane_call("reg::add", e.expr_site(call),
                             {"(" + register_value(packed[0]) + ", " + register_value(magnitudes) + ")"}, kPairRn) +
              ";");
  e.emit_line("let " + add + " = v2_register_out(" + add_raw + ");");
  e.emit_line("let " + fma_raw + " = " +
              abi::lane_call("reg::fma", e.expr_site(call),
                             {"(" + register_value(add) + ", " + register_value(packed[1]) + ", " +
                              register_value(packed[2]) + ")"},
                             kPairRn) +
              ";");
  e.emit_line("let " + fma + " = v2_register_out(" + fma_raw + ");");
  e.emit_line(warp("mem::st", e.expr_site(call), "v2::mem::variant::St<v2::reg::variant::U64, v2::Generic>",
                   {"(" + address("v2::Generic", cloned(d.code), std::nullopt) + ", " + register_value(fma) + ")"}) +
              ";");
  return unit();
}

// The writer of each kind, by kind value.
constexpr std::array<Writer, kKnownCudaFuncKinds> kWriters = {
    &per_lane_formula,  &per_lane_formula, &per_lane_formula, &per_lane_formula, &tensor_map,
    &tensor_map,        &tensor_map,       &tensor_map,       &tensor_map,       &per_lane_formula,
    &predicated_gamma,  &per_lane_formula, &identity,         &identity,         &mma_mxf4_block32,
    &per_lane_formula,  &emit_mqa_wrelu_reduce_64, &emit_mqa_wrelu_reduce_64, &prefetch_l2, &relu2_fma,
    &per_lane_formula,  &make_lo_uniform,  &st_async_task_info,
};

}  // namespace cuda_helper_emit_detail

// Evaluates the operand once and takes the address-resolving path only when the result is not yet
// a physical pointer. Lines are appended to the emitter as it goes, so the returned name is in
// scope for whatever the caller writes next.
Result<std::string> helper_pointer(Emitter& e, const tvm::ir::Expr& operand, std::string_view subject,
                                   std::string_view prefix) {
  Result<RustValue> value = e.emit_expr(operand);
  if (!value.ok()) return std::move(value).failure();
  if (value.value().rust_type != "PhysicalPtr") {
    value = emit_raw_address_pointer(e, std::move(value).value(), "ctx.active_mask()",
                                     "physical_ptr_from_generic_addresses_u64");
    if (!value.ok()) return std::move(value).failure();
  }
  // Tested a second time because the resolver can succeed and still return another type.
  if (value.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported(std::string(subject) + " did not resolve to a physical address");
  }
  const std::string name = e.control_name(prefix);
  // The clone gives the local its own pointer, so callers may borrow it or clone it again by name.
  e.emit_line("let " + name + " = (" + value.value().code + ").clone();");
  return name;
}

// The kind value is the index into kWriters, so the table must keep the order of the enumeration;
// inserting or moving an entry would send kinds to the wrong writer.
Result<RustValue> emit_cuda_helper(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known) {
  return cuda_helper_emit_detail::kWriters[static_cast<size_t>(known.kind)](e, call, known);
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  using Kind8 = KnownCudaFuncKind;
  Result<KnownCudaFuncCall> known = parse_known_cuda_func_call(call.expr);
  if (!known.ok()) return std::move(known).failure();
  const KnownCudaFuncCall& helper = known.value();
  // Two levels with three states: an empty outer optional records no write, an engaged one with an
  // empty inner optional records a write without naming a space, and a full one names the space.
  std::optional<std::optional<std::string_view>> space;
  if (helper.kind == Kind8::kTensorMapReplaceGlobalAddress || helper.kind == Kind8::kTensorMapReplaceGlobalDim ||
      helper.kind == Kind8::kTensorMapReplaceGlobalStride) {
    space = std::optional<std::string_view>("global");
  } else if (helper.kind == Kind8::kRelu2FmaF32x2 || helper.kind == Kind8::kSmemDescMakeLoUniform) {
    // Assigning an empty inner optional engages the outer one. Writing std::nullopt instead would
    // clear the outer one, and the write would go unrecorded.
    space = std::optional<std::string_view>();
  }
  if (space) {
    // For all five kinds selected above, operand 0 is the pointer written through. The write is
    // recorded before any line of the helper is emitted.
    if (Done ok = memory_support::record_pointer_write(e, helper.arguments[0], *space); !ok.ok()) {
      return std::move(ok).failure();
    }
  }
  // Going through with_call_expr puts the call on the emitter's stack, which emit_cuda_helper
  // requires; calling the writer directly would break that precondition.
  Result<RustValue> value =
      e.with_call_expr(call.expr, [&](Emitter& inner) { return emit_cuda_helper(inner, call.expr, helper); });
  if (!value.ok()) return std::move(value).failure();
  // The optional is engaged even for helpers that only act, whose value is "()". This differs from
  // emit_dps, which returns an empty one.
  return std::optional<RustValue>(std::move(value).value());
}

}  // namespace frontend::emit::cuda_helper
