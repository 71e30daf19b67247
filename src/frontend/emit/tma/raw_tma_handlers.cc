// The registry handlers of the TMA rows. Each checks the call's form and
// builds its `RawTmaCall` before anything is written, records what the call
// writes, then hands the record to the statement writer.
#include <algorithm>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/emit/tma/raw_tma_statement.h"
#include "frontend/quote.h"

namespace frontend::emit::raw_tma {
namespace {

namespace ms = memory_support;
using Fixed = std::pair<std::string_view, std::string_view>;

// Matched against the full op name, unlike the tensor hint bases below, which are compared after
// tma_base has reduced the name.
constexpr std::string_view kBulkHints[] = {"vura.ptx.cp_async_bulk_prefetch", "vura.ptx.cp_async_bulk_prefetch_evict_last",
                                           "vura.ptx.applypriority_async_bulk"};
constexpr std::string_view kAddressHints[] = {"vura.ptx.prefetch", "vura.ptx.prefetchu", "vura.ptx.applypriority",
                                              "vura.ptx.prefetch_valid_addr"};
constexpr std::string_view kTensorHintBases[] = {"vura.ptx.cp_async_bulk_tensor_prefetch",
                                                 "vura.ptx.cp_async_bulk_tensor_prefetch_evict_last",
                                                 "vura.ptx.applypriority_async_bulk_tensor"};
// The empty string is not in the list, so a fence whose scope reads as empty is refused.
constexpr std::string_view kFenceScopes[] = {"cta", "gpu", "sys", "cluster"};
// Slot and required value pairs of the copying fence; all six must match exactly.
constexpr Fixed kFenceProxy[] = {{"dst", "global"},  {"src", "shared::cta"}, {"proxy", "tensormap::generic"},
                                 {"sem", "release"}, {"sync", "sync"},       {"aligned", "aligned"}};
// The ord bound of the replacements that take an element index.
constexpr std::pair<std::string_view, int64_t> kOrdBounds[] = {{"vura.ptx.tensormap_replace_dim", 4},
                                                                {"vura.ptx.tensormap_replace_stride", 3}};

// The common tail: the statement written at the call's site.
schema::HandlerResult write(Emitter& e, const decode::Decoded& call, const RawTmaCall& record) {
  // The site is resolved before the statement is written, so a failure here leaves no partial
  // statement behind.
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  if (Done ok = emit_raw_tma_statement(e, *call.ptx, record, site.value()); !ok.ok()) return std::move(ok).failure();
  // An empty optional marks success without a result value: these calls are statements.
  return std::optional<RustValue>();
}

// Each handler returns this before it dereferences call.ptx.
Failure no_payload(const decode::Decoded& call) { return Failure::not_covered(call.op_name + " has no PTX table payload"); }

// Notes what a store writes, in up to two ways: as a pointer write when the call has a
// global_address operand, and through the TensorMap parameters it may select.
Done record_store(Emitter& e, const DecodedPtx& ptx, const Store& store) {
  if (ptx.has_operand("global_address")) {
    Result<Expr> address = ptx.scalar_operand("global_address");
    if (!address.ok()) return std::move(address).failure();
    if (Done ok = ms::record_pointer_write(e, address.value(), "global"); !ok.ok()) return ok;
  }
  // Without map parameters there is no index to put in tma_records, so global_writes is reset
  // instead. This follows the pointer record above and so has the last word on global_writes.
  if (store.operands.parameters.empty()) e.families.global_writes.reset();
  for (const tvm::ir::Var& map : store.operands.parameters) {
    // Maps are recorded by their position in the function's parameter list. A map that is the
    // third parameter inserts 2, and one that matches no parameter inserts nothing.
    for (size_t i = 0; i < static_cast<size_t>(e.prim_func->params.size()); ++i) {
      if (analyze::same(e.prim_func->params[i], map)) e.families.tma_records.insert(i);
    }
  }
  return done();
}

// Returns the pointer found by the source resolution, not the operand as written; the rules
// argument decides which sources are accepted. Errors are labelled with op and operand, as in
// vura.ptx.prefetch.addr.
Result<Expr> scalar_of(const DecodedPtx& ptx, std::string_view name, const ms::SharedSourceRules& rules) {
  Result<Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return operand;
  Result<ms::SharedPointerSource> source =
      ms::shared_pointer_source(operand.value(), ptx.op_name + "." + std::string(name), rules);
  if (!source.ok()) return std::move(source).failure();
  return source.value().pointer;
}

// Builds the record for the three bulk hints. The plain prefetch resolves its address under the
// shared source rules, while the evict_last and applypriority forms use the cache hint resolver.
Result<RawTmaCall> bulk_hint(const DecodedPtx& ptx) {
  if (Done ok = validate(ptx); !ok.ok()) return std::move(ok).failure();
  const bool prefetch = ptx.op_name == "vura.ptx.cp_async_bulk_prefetch";
  const std::string_view name = ptx.op_name == "vura.ptx.applypriority_async_bulk" ? "addr" : "src_mem";
  Result<Expr> address = prefetch ? scalar_of(ptx, name, tma_shared_rules(std::vector<std::string>{}, false))
                                  : cache_hint_pointer_source(ptx, name);
  if (!address.ok()) return std::move(address).failure();
  Result<Expr> size = ptx.scalar_operand("size");
  if (!size.ok()) return std::move(size).failure();
  Result<std::string> dtype = analyze::dtype_of(size.value());
  if (!dtype.ok()) return std::move(dtype).failure();
  // The dtype is compared exactly, so a signed or 64-bit size is refused and not converted.
  if (dtype.value() != "uint32") return op_failure(ptx, ".size must be uint32, got " + frontend::quoted(dtype.value()));
  BulkHint hint{{}, address.value(), size.value()};
  if (prefetch) {
    // Called for its checks: a failure is passed on, but the flag itself is not used. The policy
    // operands that are present are then collected for the statement.
    Result<bool> hinted = cache_hint(ptx);
    if (!hinted.ok()) return std::move(hinted).failure();
    Result<std::vector<Expr>> policy = present_operands(ptx, "cache_policy");
    if (!policy.ok()) return std::move(policy).failure();
    hint.extra_operands = std::move(policy).value();
  }
  return RawTmaCall(std::move(hint));
}

// Last resort of emit_cache_hint, so it also receives op names that no earlier branch took.
Result<RawTmaCall> address_hint(const DecodedPtx& ptx) {
  if (Done ok = validate(ptx); !ok.ok()) return std::move(ok).failure();
  Result<Expr> address = ptx.op_name == "vura.ptx.prefetch"
                             ? scalar_of(ptx, "addr", tma_shared_rules(std::vector<std::string>{}, false))
                             : cache_hint_pointer_source(ptx, "addr");
  if (!address.ok()) return std::move(address).failure();
  // The size is compared as literal text and must read exactly 128.
  if (ptx.op_name == "vura.ptx.applypriority" && literal_operand(ptx) != "128") {
    return op_failure(ptx, ".size must be the immediate 128");
  }
  // Tested after the address has been resolved, so an unknown op with a bad address reports the
  // address first.
  if (!among(kAddressHints, ptx.op_name)) {
    return Failure::host("ValueError", "cache-hint resolution received " + ptx.op_name);
  }
  return RawTmaCall(AddressHint{address.value()});
}

// Checks the modifiers first, then the address, the new value and the ord, and keeps just the
// field and the optional index in the record.
Result<RawTmaCall> replace_call(const decode::Decoded& call) {
  const DecodedPtx& ptx = *call.ptx;
  if (Done ok = validate(ptx); !ok.ok()) return std::move(ok).failure();
  // Run for its failure alone; the operands it returns are not kept.
  if (auto operands = register_call::require_register_call(call, false); !operands.ok()) {
    return std::move(operands).failure();
  }
  Result<std::string> field = ptx.modifier("field");
  if (!field.ok()) return std::move(field).failure();
  // The two named fields take 64-bit values and all others 32-bit ones. A global_address
  // replacement typed b32 therefore fails the form check below, as does any other field typed b64.
  const std::string expected = field.value() == "global_stride" || field.value() == "global_address" ? "b64" : "b32";
  std::string slots[4];
  constexpr std::string_view kSlots[] = {"space", "mode", "width", "type"};
  for (size_t i = 0; i < 4; ++i) {
    // A failed lookup ends the call here, whereas an empty space value is let through by the test
    // below.
    Result<std::string> value = ptx.modifier(kSlots[i]);
    if (!value.ok()) return std::move(value).failure();
    slots[i] = std::move(value).value();
  }
  const std::string& space = slots[0];
  if (slots[1] != "tile" || !(space.empty() || space == "global" || space == "shared::cta") || slots[2] != "b1024" ||
      slots[3] != expected) {
    return op_failure(ptx, " requires tiled global/shared-CTA b1024." + expected + " replacement");
  }
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<std::string> address_dtype = analyze::dtype_of(address.value());
  if (!address_dtype.ok()) return std::move(address_dtype).failure();
  // A plain uint32 address is accepted for shared::cta alone; the global and empty spaces need a
  // handle.
  if (address_dtype.value() != "handle" && !(space == "shared::cta" && address_dtype.value() == "uint32")) {
    return op_failure(ptx, ".addr must be a physical descriptor pointer");
  }
  Result<Expr> value = ptx.scalar_operand("new_val");
  if (!value.ok()) return std::move(value).failure();
  // For these fields the value has to be known while emitting, so a register operand is refused.
  if (is_immediate_replace_field(field.value()) && !analyze::int_imm(value.value())) {
    return op_failure(ptx, ".new_val must be an immediate");
  }
  Replace replace{field.value(), std::nullopt};
  for (const auto& [op, bound] : kOrdBounds) {
    // Ops outside the table never have their ord read, and their record keeps an empty index.
    if (op != ptx.op_name) continue;
    Result<Expr> ord = ptx.scalar_operand("ord");
    if (!ord.ok()) return std::move(ord).failure();
    std::optional<int64_t> index = analyze::int_imm(ord.value());
    if (!index) return op_failure(ptx, ".ord must be an immediate");
    // Both ends are included: a dim replacement accepts 0 to 4 and a stride replacement 0 to 3, so
    // a stride ord of 4 fails.
    if (*index < 0 || *index > bound) {
      return op_failure(ptx, ".ord must be in [0, " + std::to_string(bound) + "], got " + std::to_string(*index));
    }
    replace.index = index;
  }
  return RawTmaCall(std::move(replace));
}

// Handles two shapes of fence. The copying one returns a record with its shared source pointer;
// the acquire and release ones return a record without a pointer.
Result<RawTmaCall> fence_call(const DecodedPtx& ptx) {
  if (Done ok = validate(ptx); !ok.ok()) return std::move(ok).failure();
  if (!among(kFenceScopes, ptx.modifier_or_empty("scope"))) return op_failure(ptx, " has invalid scope");
  if (ptx.op_name == "vura.ptx.tensormap_cp_fenceproxy") {
    for (const auto& [slot, want] : kFenceProxy) {
      if (ptx.modifier_or_empty(slot) != want) {
        return Failure::unsupported("tensormap.cp_fenceproxy requires global.shared::cta release.sync.aligned");
      }
    }
    Result<Expr> destination = ptx.scalar_operand("dst_mem");
    if (!destination.ok()) return std::move(destination).failure();
    Result<std::string> dtype = analyze::dtype_of(destination.value());
    if (!dtype.ok()) return std::move(dtype).failure();
    // The destination is checked for type and then left out of the record, which holds the source.
    if (dtype.value() != "handle") {
      return Failure::unsupported("tensormap.cp_fenceproxy destination must be a physical pointer");
    }
    Result<Expr> source = ptx.scalar_operand("src_mem");
    if (!source.ok()) return std::move(source).failure();
    // Unlike the prefetch hints, which pass an empty dtype list, this source passes uint32 to the
    // shared rules.
    Result<ms::SharedPointerSource> resolved = ms::shared_pointer_source(
        source.value(), "tensormap.cp_fenceproxy source", tma_shared_rules(std::vector<std::string>{"uint32"}, false));
    if (!resolved.ok()) return std::move(resolved).failure();
    if (literal_operand(ptx) != "128") return Failure::unsupported("tensormap.cp_fenceproxy size must be 128");
    return RawTmaCall(Fence{resolved.value().pointer});
  }
  // Any op that is neither the copying fence nor the acquire is checked as a release. A release op
  // whose sem reads acquire is thus refused with both values in the message.
  const bool acquire = ptx.op_name == "vura.ptx.fence_proxy_tensormap_acquire";
  const Fixed expected[] = {{"proxy", "proxy"}, {"proxykind", "tensormap::generic"}, {"sem", acquire ? "acquire" : "release"}};
  for (const auto& [slot, want] : expected) {
    const std::string actual = ptx.modifier_or_empty(slot);
    if (actual != want) {
      return op_failure(ptx, " requires " + std::string(slot) + "=" + frontend::quoted(want) + ", got " + frontend::quoted(actual));
    }
  }
  // Address and size are checked for the acquire form alone, and neither is carried into the
  // record.
  if (acquire) {
    Result<Expr> address = ptx.scalar_operand("addr");
    if (!address.ok()) return std::move(address).failure();
    Result<std::string> dtype = analyze::dtype_of(address.value());
    if (!dtype.ok()) return std::move(dtype).failure();
    if (dtype.value() != "handle") return op_failure(ptx, ".addr must be a physical descriptor pointer");
    if (literal_operand(ptx) != "128") return op_failure(ptx, ".size must be the immediate 128");
  }
  return RawTmaCall(Fence{std::nullopt});
}

}  // namespace

// The record is complete before record_store runs, so a call refused while decoding leaves the
// write families unchanged. Loads skip that step.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return no_payload(call);
  Result<RawTmaCall> record = ptx_tma_call(e.ctx, *call.ptx, call.tensor_map_params);
  if (!record.ok()) return std::move(record).failure();
  if (const Store* store = std::get_if<Store>(&record.value())) {
    if (Done ok = record_store(e, *call.ptx, *store); !ok.ok()) return std::move(ok).failure();
  }
  return write(e, call, record.value());
}

schema::HandlerResult emit_cache_hint(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return no_payload(call);
  const DecodedPtx& ptx = *call.ptx;
  // The address and bulk builders validate again themselves, but the TensorMap prefetch branch
  // below relies on this check.
  if (Done ok = validate(ptx); !ok.ok()) return std::move(ok).failure();
  Result<RawTmaCall> record = [&]() -> Result<RawTmaCall> {
    if (among(kTensorHintBases, tma_base(ptx.op_name))) return ptx_tma_call(e.ctx, ptx, call.tensor_map_params);
    if (among(kBulkHints, ptx.op_name)) return bulk_hint(ptx);
    // Must come before address_hint, which accepts the same op name: a prefetch with a non-empty
    // tensormap modifier takes maps, and one without it takes an address.
    if (ptx.op_name == "vura.ptx.prefetch" && !ptx.modifier_or_empty("tensormap").empty()) {
      Result<Vars> maps = tensor_map_transport(e.ctx, ptx, call.tensor_map_params, false);
      if (!maps.ok()) return std::move(maps).failure();
      return RawTmaCall(TensorMapPrefetch{std::move(maps).value()});
    }
    return address_hint(ptx);
  }();
  if (!record.ok()) return std::move(record).failure();
  return write(e, call, record.value());
}

// Treats a descriptor replacement as a write through addr. The write is recorded after
// replace_call has accepted the form and before the statement is emitted.
schema::HandlerResult emit_replace(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return no_payload(call);
  Result<RawTmaCall> record = replace_call(call);
  if (!record.ok()) return std::move(record).failure();
  // Read again from the call because the record does not keep them. The space goes on as written,
  // so it may be the empty string.
  Result<std::string> space = call.ptx->modifier("space");
  Result<Expr> address = call.ptx->scalar_operand("addr");
  if (!space.ok()) return std::move(space).failure();
  if (!address.ok()) return std::move(address).failure();
  if (Done ok = ms::record_pointer_write(e, address.value(), space.value()); !ok.ok()) return std::move(ok).failure();
  return write(e, call, record.value());
}

schema::HandlerResult emit_fence(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return no_payload(call);
  Result<RawTmaCall> record = fence_call(*call.ptx);
  if (!record.ok()) return std::move(record).failure();
  // The copying fence writes to dst_mem, which the required modifiers fix as global, and resets
  // global_writes for it. Acquire and release fences leave that state as it was.
  if (call.ptx->op_name == "vura.ptx.tensormap_cp_fenceproxy") e.families.global_writes.reset();
  return write(e, call, record.value());
}

}  // namespace frontend::emit::raw_tma
