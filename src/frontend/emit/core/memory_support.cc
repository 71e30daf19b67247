// Markers, instruction predicates, predicated regions, pointer operands,
// shared-address conversions and the write records of the memory-support
// writer protocol.
#include "frontend/emit/core/memory_support.h"

#include <algorithm>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/analyze/kernel/pointer_targets.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/call.h"
#include "tvm/ir/type_index.h"

namespace frontend::emit::memory_support {
namespace {

// Lowers the operands of memory instructions to generated Rust text and keeps track of which
// global memory a kernel writes. Type and space names become markers through small tables. A
// predicate becomes a named mask, and a region may be opened under it, closed, and then finished
// for the lanes it left out. Address operands are brought to a `PhysicalPtr`, with shared-memory
// conversions peeled back to the pointer beneath them. The write recorders gather into
// `e.families`, and `racecheck_write_seed` renders what was gathered, so it has to run after the
// writes it should cover are recorded.
struct SubWordRow {
  std::string_view ptx_type;
  std::string_view dtype;
  std::string_view marker;
};

// Loads and stores whose PTX type is narrower than the register dtype.
constexpr SubWordRow kSubWordMarkers[] = {
    {"b16", "uint32", "v2::mem::variant::U16AsU32"},
    {"u16", "uint32", "v2::mem::variant::U16AsU32"},
    {"s16", "int32", "v2::mem::variant::S16AsI32"},
    {"b8", "int8", "v2::mem::variant::S8AsI32"},
    {"b8", "uint8", "v2::mem::variant::U8AsU32"},
    {"b8", "uint16", "v2::mem::variant::U8AsU32"},
    {"b8", "uint32", "v2::mem::variant::U8AsU32"},
    {"u8", "uint8", "v2::mem::variant::U8AsU32"},
    {"u8", "uint32", "v2::mem::variant::U8AsU32"},
    {"s8", "int8", "v2::mem::variant::S8AsI32"},
    {"s8", "int32", "v2::mem::variant::S8AsI32"},
};

// Names match whole, so "shared::cta" gets its own marker and not the one of "shared". A name
// without a row, such as "generic", is an unsupported failure in `v2_memory_space_rust`.
constexpr std::pair<std::string_view, std::string_view> kSpaceMarkers[] = {
    {"", "v2::Generic"},
    {"global", "v2::Global"},
    {"shared", "v2::Shared"},
    {"shared::cta", "v2::SharedCta"},
    {"shared::cluster", "v2::SharedCluster"},
    {"local", "v2::Local"},
};

// Dtypes without a row, such as "int8", have no element type here, and `shared_local_rust_type`
// answers nullopt for them.
constexpr std::pair<std::string_view, std::string_view> kStorageElementTypes[] = {
    {"int32", "i32"}, {"int64", "i64"}, {"uint16", "u16"}, {"uint32", "u32"}, {"uint64", "u64"}, {"float32", "f32"},
};

// This is generated text, so it means the mask of whichever `ctx` is in scope where it is pasted.
// Inside a predicated region `ctx` is shadowed, and the same text gives the region's lanes.
constexpr std::string_view kActive = "ctx.active_mask()";

// A prefix match, so "shared::cta" and "shared::cluster" take the same pointer path as "shared".
bool is_shared_space(std::string_view space) { return space.size() >= 6 && space.starts_with("shared"); }

}  // namespace

// The PTX type matters only where it is narrower than the register. For example "b8" with "uint16"
// finds the U8AsU32 row, while "u8" with "uint16" has no row and takes the general marker of
// "uint16".
Result<std::string> v2_memory_type_rust_ptx(const schema::Schema& schema, std::string_view dtype,
                                            std::optional<std::string_view> ptx_type) {
  if (ptx_type) {
    for (const SubWordRow& row : kSubWordMarkers) {
      if (row.ptx_type == *ptx_type && row.dtype == dtype) return std::string(row.marker);
    }
  }
  Result<std::string_view> general = tables::v2_memory_type_rust(schema, dtype);
  if (!general.ok()) return std::move(general).failure();
  return std::string(general.value());
}

Result<std::string_view> v2_memory_space_rust(std::string_view space) {
  for (const auto& [text, marker] : kSpaceMarkers) {
    if (text == space) return marker;
  }
  return Failure::unsupported("no v2 memory state-space marker for " + frontend::quoted(space));
}

// Scalars are tried before vectors. Nullopt means neither table knows the dtype, which is left to
// the caller to judge and is not a failure here.
std::optional<std::string> stmt_rust_scalar_type(const schema::Schema& schema, std::string_view dtype) {
  if (auto scalar = tables::stmt_rust_scalar_by_dtype(dtype)) return std::string(*scalar);
  if (auto vector = tables::vector_rust_type(schema, dtype)) return std::string(*vector);
  return std::nullopt;
}

std::optional<std::string_view> shared_local_rust_type(std::string_view dtype) {
  for (const auto& [name, type] : kStorageElementTypes) {
    if (name == dtype) return type;
  }
  return std::nullopt;
}

// Emits one `let` binding and returns its name. Each form is cut to the active lanes, so the
// result is a subset of `ctx.active_mask()`; `finish_predicated_destinations` relies on that when
// it subtracts the mask. `message` is the failure text for a predicate that is neither an integer
// nor a bool.
Result<std::string> instruction_predicate_mask(Emitter& e, const tvm::ir::Expr& predicate, std::string_view prefix,
                                               std::string_view message) {
  Result<RustValue> lowered = e.emit_expr(predicate);
  if (!lowered.ok()) return std::move(lowered).failure();
  RustValue value = std::move(lowered).value();
  const bool integer = tables::is_integer_rust_type(value.rust_type);
  if (!integer && value.rust_type != "bool") return Failure::unsupported(std::string(message));
  std::string name = e.control_name(prefix);
  const std::string let = "let " + name + " = ";
  // The order of these cases matters: integers are compared with zero lane by lane, a value that
  // is already a mask is used directly, and only the remaining varying bools need a mask built
  // from their lanes.
  if (value.varying && integer) {
    RustValue warp = e.as_warp_value(std::move(value));
    e.emit_line(let + warp.code + ".to_mask(|_, value| *value != 0) & ctx.active_mask();");
  } else if (value.varying && value.mask) {
    e.emit_line(let + value.code + " & ctx.active_mask();");
  } else if (value.varying) {
    Result<std::string> lane = e.boolean_lane(value);
    if (!lane.ok()) return std::move(lane).failure();
    RustValue mask = e.emit_varying_mask(lane.value());
    e.emit_line(let + mask.code + " & ctx.active_mask();");
  } else if (integer) {
    // A uniform predicate decides for the whole warp at once: all the active lanes, or none.
    e.emit_line(let + "if " + value.code + " != 0 { ctx.active_mask() } else { WarpMask::EMPTY };");
  } else {
    e.emit_line(let + "if " + value.code + " { ctx.active_mask() } else { WarpMask::EMPTY };");
  }
  return name;
}

// Without a predicate no line is emitted and the region is the active mask, marked as not opened.
// With one, the caller emits its lines inside the braces and must hand the region to
// `close_predicated_region`.
Result<PredicatedRegion> open_shadow_predicated_region(Emitter& e, const std::optional<tvm::ir::Expr>& predicate,
                                                       std::string_view prefix, std::string_view message) {
  if (!predicate) return PredicatedRegion{std::string(kActive), std::nullopt, false};
  Result<std::string> mask = instruction_predicate_mask(e, *predicate, std::string(prefix) + "_mask", message);
  if (!mask.ok()) return std::move(mask).failure();
  // The mask is bound before this brace, so its name is still visible after the region closes,
  // where the inactive lanes are worked out from it.
  e.emit_line("if !" + mask.value() + ".is_empty() {");
  ++e.indent;
  // Shadowing `ctx` narrows every later line in the block that asks for the active mask, without
  // those lines knowing about the predicate.
  e.emit_line("let mut ctx = ctx.with_active_mask(" + mask.value() + ");");
  return PredicatedRegion{std::move(mask).value(), "v2_context(ctx)", true};
}

// Accepts a region that was never opened and then does nothing, so callers need not test for a
// predicate themselves.
void close_predicated_region(Emitter& e, PredicatedRegion region) {
  if (!region.opened) return;
  --e.indent;
  e.emit_line("}");
}

// Gives the destinations a value in the lanes the predicate switched off. Its lines belong after
// the region is closed: inside it `ctx.active_mask()` would already be the region's mask, and the
// difference would be empty.
Done finish_predicated_destinations(Emitter& e, const std::optional<tvm::ir::Expr>& predicate, bool preserve,
                                    std::span<const std::optional<tvm::ir::Expr>> destinations,
                                    std::string_view dtype, std::string_view region_mask, uint64_t site,
                                    bool predicate_destinations) {
  // Lanes that keep their old value need no store, except where the destinations are predicates,
  // which are rewritten below.
  if (!predicate || (preserve && !predicate_destinations)) return done();
  Result<std::string_view> type = tables::expr_rust_type(e.ctx.schema, dtype);
  if (!type.ok()) return std::move(type).failure();
  const std::string inactive = e.control_name("instruction_inactive");
  // With lanes 0 to 3 active and a region mask of lanes 0 and 2, this leaves lanes 1 and 3.
  e.emit_line("let " + inactive + " = ctx.active_mask() - " + std::string(region_mask) + ";");
  // Without preservation the inactive lanes get zero. One splat serves all destinations, and each
  // store is limited by passing the inactive mask explicitly.
  if (!preserve) {
    const std::string zero_name = e.control_name("instruction_undefined_zero");
    Result<std::string> zero = zero_literal(type.value());
    if (!zero.ok()) return std::move(zero).failure();
    e.emit_line("let " + zero_name + " = WarpValue::splat(" + zero.value() + ");");
    for (const std::optional<tvm::ir::Expr>& destination : destinations) {
      // An absent destination is a result the instruction does not write; it is skipped and the
      // others are still handled.
      if (!destination) continue;
      Done stored = emit_explicit_buffer_store(e, *destination, RustValue::named(zero_name, std::string(type.value()), true),
                                               site, std::nullopt, inactive, std::nullopt);
      if (!stored.ok()) return stored;
    }
    return done();
  }
  e.emit_line("if !" + inactive + ".is_empty() {");
  ++e.indent;
  // Here the context itself is narrowed, so both the read of the old value and the store below
  // touch only inactive lanes, and the store is given no mask of its own.
  e.emit_line("let mut ctx = ctx.with_active_mask(" + inactive + ");");
  for (const std::optional<tvm::ir::Expr>& destination : destinations) {
    if (!destination) continue;
    Result<RustValue> current = e.emit_expr(*destination);
    if (!current.ok()) return std::move(current).failure();
    // The old value goes through bool and back to `dtype`, so what is stored is its truth value in
    // the carrier type and not a copy of its former bits.
    Result<RustValue> truth = e.coerce_value(std::move(current).value(), "bool", "kept_predicate");
    if (!truth.ok()) return std::move(truth).failure();
    Result<RustValue> kept = e.coerce_dtype(std::move(truth).value(), dtype, "kept_predicate_carrier");
    if (!kept.ok()) return std::move(kept).failure();
    Done stored = emit_explicit_buffer_store(e, *destination, std::move(kept).value(), site, std::nullopt,
                                             std::nullopt, std::nullopt);
    if (!stored.ok()) return stored;
  }
  --e.indent;
  e.emit_line("}");
  return done();
}

// A variable with no lowered value is taken as a buffer's data pointer; anything else is lowered
// as an expression. The result is a `PhysicalPtr`, converted from generic addresses when it is not
// one yet.
Result<RustValue> emit_pointer_handle(Emitter& e, const tvm::ir::Expr& pointer) {
  Result<RustValue> value = analyze::as_var(pointer) && !e.lookup_variable(pointer)
                                ? emit_buffer_data_pointer(e, pointer)
                                : e.emit_expr(pointer);
  if (!value.ok()) return value;
  if (value.value().rust_type == "PhysicalPtr") return value;
  return emit_raw_address_pointer(e, std::move(value).value(), kActive, "physical_ptr_from_generic_addresses_u64");
}

// A caller that has already lowered the address passes it as `lowered`, which keeps the expression
// from being emitted twice. `address` is still needed then, because the shared path looks at the
// expression as well as its value.
Result<RustValue> emit_address_pointer(Emitter& e, const tvm::ir::Expr& address, std::string_view space,
                                       std::optional<RustValue> lowered, std::string_view mask) {
  if (!lowered) {
    Result<RustValue> value = e.emit_expr(address);
    if (!value.ok()) return value;
    lowered = std::move(value).value();
  }
  // A finished pointer is returned whatever `space` says; the space only chooses how a plain
  // integer address is converted.
  if (lowered->rust_type == "PhysicalPtr") return std::move(*lowered);
  if (is_shared_space(space)) return emit_raw_shared_pointer(e, address, std::move(lowered), mask);
  // Local addresses are only widened to u64 and wrapped as integers, with no lookup of generic
  // addresses, and `mask` plays no part.
  if (space == "local") {
    RustValue warp = e.as_warp_value(std::move(*lowered));
    // The warp value stands two deep, as the map does.
    return RustValue::counted("PhysicalPtr::integer((" + warp.code + ").clone().map(|_, value| value as u64))",
                              std::max<uint32_t>(warp.nesting + 2, 2), "PhysicalPtr", true);
  }
  return emit_raw_address_pointer(e, std::move(*lowered), mask, "physical_ptr_from_generic_addresses_u64");
}

// Unlike `emit_address_pointer`, this insists on the outcome: if the conversion still gives
// something other than a `PhysicalPtr`, it fails with `what` naming the operand.
Result<RustValue> shared_pointer(Emitter& e, const tvm::ir::Expr& operand, std::string_view what) {
  Result<RustValue> value = e.emit_expr(operand);
  if (!value.ok() || value.value().rust_type == "PhysicalPtr") return value;
  Result<RustValue> pointer = emit_raw_shared_pointer(e, operand, std::move(value).value(), kActive);
  if (!pointer.ok() || pointer.value().rust_type == "PhysicalPtr") return pointer;
  return Failure::unsupported(std::string(what) + " must be a physical SMEM pointer");
}

// With no dtype list, an operand of any dtype may stay unconverted, and with no analyzer the
// masked form of a leader address is not looked for.
const SharedSourceRules& default_shared_source_rules() {
  static const SharedSourceRules rules{std::nullopt, nullptr, true, false, false};
  return rules;
}

// No conversion is recognized under these rules, so a handle, a "uint32" or a "uint64" is used as
// it stands and any other dtype is refused.
const SharedSourceRules& mbarrier_address_rules() {
  static const SharedSourceRules rules{std::vector<std::string>{"uint32", "uint64"}, nullptr, false, false, false};
  return rules;
}

// Looks through a conversion to the handle it was made from. An unrecognized form is not an error
// but the default, unconverted result; failures come only from the analyses it calls.
Result<SharedConversion> shared_conversion(const tvm::ir::Expr& operand, const SharedSourceRules& rules) {
  using Kind = SharedConversion::Kind;
  if (tvm::ir::is_kind(operand.type_index(), tvm::ir::Kind::Call)) {
    Result<std::optional<std::string>> name = analyze::call_op_name(operand);
    if (!name.ok()) return std::move(name).failure();
    std::optional<Kind> kind;
    if (name.value() == "vura.cuda.cvta_generic_to_shared" && rules.accept_cvta) kind = Kind::kPlain;
    if (name.value() == "vura.cuda.sm100_2sm_leader_smem_addr" && rules.accept_leader_address) kind = Kind::kLeader;
    const auto& args = tvm::ir::Call::unchecked(operand).get()->args;
    // A call by the right name still counts only with a single argument of dtype "handle";
    // otherwise there is no pointer to return and the search goes on.
    if (kind && args.size() == 1) {
      Result<std::string> dtype = analyze::dtype_of(args[0]);
      if (!dtype.ok()) return std::move(dtype).failure();
      if (dtype.value() == "handle") return SharedConversion{*kind, args[0]};
    }
  }
  if (rules.analyzer != nullptr) {
    std::optional<analyze::BitwiseExpr> bitwise = analyze::bitwise_expr(operand);
    if (bitwise && bitwise->operation == "bitwise_and" && bitwise->operands.size() == 2) {
      // The mask may stand on either side of the `bitwise_and`, so both orders are tried.
      for (int order = 0; order < 2; ++order) {
        const tvm_ffi::ObjectRef& candidate = bitwise->operands[order];
        const tvm_ffi::ObjectRef& other = bitwise->operands[1 - order];
        Result<tvm::ir::PrimExpr> mask = analyze::simplified(*rules.analyzer, tvm::ir::Expr::unchecked(other));
        if (!mask.ok()) return std::move(mask).failure();
        // The comparison is made after simplification, so a mask written as a constant expression
        // matches too.
        if (analyze::int_imm(mask.value()) != 4278190079) continue;
        Result<SharedConversion> inner = shared_conversion(tvm::ir::Expr::unchecked(candidate), rules);
        if (!inner.ok()) return inner;
        // Only a plain conversion under the mask makes a leader address. A plain result comes from
        // the cvta call alone, so this form needs `accept_cvta` as well as an analyzer.
        if (inner.value().kind == Kind::kPlain) return SharedConversion{Kind::kLeader, inner.value().pointer};
      }
    }
  }
  return SharedConversion{};
}

// A handle is returned before the rules are consulted. Otherwise the result is the pointer under
// the conversion, with a flag that is true for a leader address, or the operand itself when its
// dtype may stay unconverted.
Result<SharedPointerSource> shared_pointer_source(const tvm::ir::Expr& operand, std::string_view what,
                                                  const SharedSourceRules& rules) {
  Result<std::string> dtype = analyze::dtype_of(operand);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (dtype.value() == "handle") return SharedPointerSource{operand, false};
  Result<SharedConversion> conversion = shared_conversion(operand, rules);
  if (!conversion.ok()) return std::move(conversion).failure();
  switch (conversion.value().kind) {
    case SharedConversion::Kind::kNotConverted: {
      const auto& allowed = rules.allowed_dtypes;
      if (!allowed || std::find(allowed->begin(), allowed->end(), dtype.value()) != allowed->end()) {
        return SharedPointerSource{operand, false};
      }
      Result<std::string> text = analyze::repr_text(operand);
      if (!text.ok()) return std::move(text).failure();
      return Failure::unsupported(std::string(what) + " must retain a concrete shared-memory source pointer, got " +
                                  text.value());
    }
    case SharedConversion::Kind::kLeader:
      // Recognizing a leader address and allowing it are separate rules, so an operand can be
      // identified and then refused with a precise message.
      if (!rules.allow_leader_address) {
        return Failure::unsupported(std::string(what) + " cannot use an SM100 two-SM mbarrier address");
      }
      return SharedPointerSource{*conversion.value().pointer, true};
    case SharedConversion::Kind::kPlain:
      break;
  }
  return SharedPointerSource{*conversion.value().pointer, false};
}

// Does nothing once `global_writes` is empty as an optional: the set of writes is then unknown,
// and adding one index would make it look complete.
Done record_global_write(Emitter& e, const tvm::vura::BufferVar& buffer) {
  if (!e.families.global_writes) return done();
  Result<const BufferCode*> code = e.buffer_code(buffer);
  if (!code.ok()) return std::move(code).failure();
  const analyze::BufferPlan& plan = e.memory_plan->buffers[code.value()->plan_index];
  if (plan.space != analyze::MemorySpace::kGlobal) return done();
  // A buffer with its own storage is recorded by that index. A view without one is traced through
  // its data pointer instead.
  if (code.value()->storage_index) {
    e.families.global_writes->insert(*code.value()->storage_index);
    return done();
  }
  if (!plan.data_pointer) return Failure::not_covered("global buffer view without a storage or a pointer");
  return record_pointer_write(e, *plan.data_pointer, "global");
}

// A missing, empty or "generic" space may still reach global memory, so those are resolved like
// "global"; any other space is ignored.
Done record_pointer_write(Emitter& e, const tvm::ir::Expr& pointer, std::optional<std::string_view> space) {
  if (!e.families.global_writes) return done();
  if (space && !space->empty() && *space != "global" && *space != "generic") return done();
  Result<const analyze::PointerTargets*> analysis = e.pointer_target_analysis();
  if (!analysis.ok()) return std::move(analysis).failure();
  Result<std::optional<std::vector<analyze::Target>>> targets = analysis.value()->resolve(pointer);
  if (!targets.ok()) return std::move(targets).failure();
  // An unresolved pointer could write to any allocation, so the whole set is dropped, including
  // what was recorded before, and the seed falls back to all allocations.
  if (!targets.value()) {
    e.families.global_writes.reset();
    return done();
  }
  for (const analyze::Target& target : *targets.value()) {
    // For a parameter `index` is a position in `e.parameters`, kept in a separate set because its
    // allocation is known only at run time. For the other targets it is a backing in the memory
    // plan.
    if (target.kind == analyze::Target::Kind::kParameter) {
      e.families.pointer_writes.insert(target.index);
      continue;
    }
    if (e.memory_plan->backings[target.index].space != analyze::MemorySpace::kGlobal) continue;
    std::optional<uint64_t> storage;
    // Buffers over the same backing share its memory, so the first one with a storage index is
    // enough to stand for it.
    for (const auto& [buffer, code] : e.buffer_codes) {
      if (code.storage_index && e.memory_plan->buffers[code.plan_index].backing == target.index) {
        storage = code.storage_index;
        break;
      }
    }
    // A global backing that no storage index names cannot be listed, so precision is given up here
    // as well.
    if (!storage) {
      e.families.global_writes.reset();
      return done();
    }
    e.families.global_writes->insert(*storage);
  }
  return done();
}

std::string racecheck_write_seed(const Emitter& e) {
  // The conservative seed: every allocation counts as written.
  if (!e.families.global_writes || e.families.global_writes_unrendered) return "allocation_ids.to_vec()";
  std::string indices;
  // Indices 0 and 3 become "0, 3", and the generated text starts with `[0, 3].map(`.
  for (uint64_t index : *e.families.global_writes) indices += (indices.empty() ? "" : ", ") + std::to_string(index);
  const std::string base = "[" + indices + "].map(|index: usize| match &buffers.buffers[index] {\n" +
                           std::string(20, ' ') + "RuntimeBuffer::Global(view) => view.allocation(),\n" +
                           std::string(20, ' ') + "_ => unreachable!(\"statically global buffer\"),\n" +
                           std::string(16, ' ') + "}).to_vec()";
  std::vector<std::string> entries;
  // A parameter bound to a global buffer adds just that buffer's allocation; bound to anything
  // else, it adds all of them, since its target cannot be narrowed.
  for (uint64_t position : e.families.pointer_writes) {
    for (const PointerCode& code : e.pointer_codes) {
      if (position < e.parameters.size() && analyze::same(code.var, e.parameters[position])) {
        entries.push_back("match buffers." + code.code +
                          ".buffer() { RuntimeBuffer::Global(view) => writes.push(view.allocation()), _ => "
                          "writes.extend_from_slice(&allocation_ids), };");
      }
    }
  }
  for (uint64_t position : e.families.tma_records) {
    for (const raw_tma::TensorMapCode& code : e.families.tma.codes) {
      if (position < e.parameters.size() && analyze::same(code.parameter, e.parameters[position])) {
        entries.push_back("writes.push(buffers." + code.handle + ".allocation());");
      }
    }
  }
  // With nothing to add, the list is returned as a plain expression; otherwise it becomes a block
  // that extends a mutable copy and yields it, so either form fits where a value is expected.
  if (entries.empty()) return base;
  std::string joined;
  for (const std::string& entry : entries) joined += (joined.empty() ? "" : "\n") + entry;
  return "{ let mut writes = " + base + "; " + joined + " writes }";
}

}  // namespace frontend::emit::memory_support
