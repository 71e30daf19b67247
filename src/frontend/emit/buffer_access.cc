// Buffer elements and raw addresses as generated code reaches them. The
// element index of an access comes from the buffer's layout, which the host
// applies to the indices: the "m" axis is the element's place in storage,
// the owner axes say which lane, warp or thread of the warpgroup holds it.
#include "frontend/emit/buffer_access.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "frontend/analyze/memory.h"
#include "frontend/analyze/util.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/layout.h"

namespace frontend::emit {
namespace {

using analyze::AxisCoordinates;
using analyze::BufferPlan;
using analyze::MemorySpace;
using tvm::ir::PrimExpr;

// The lane's own coordinate of an owner axis.
std::optional<std::string> lane_coordinate(const Emitter& e, std::string_view axis) {
  // The text is Rust evaluated inside a per-lane closure, where `lane` is bound. With 4 warps per
  // warpgroup and a WARP_SIZE of 32, lane 3 of warp 6 has wid_in_wg 6 % 4 = 2 and tid_in_wg 2 * 32
  // + 3 = 67.
  const std::string warps = std::to_string(e.warps_per_warpgroup);
  if (axis == "laneid") return "lane as i64";
  if (axis == "wid_in_wg") return "(ctx.warp_id_in_cta() % " + warps + ") as i64";
  if (axis == "tid_in_wg") return "((ctx.warp_id_in_cta() % " + warps + ") * WARP_SIZE + lane) as i64";
  return std::nullopt;
}

// Candidate records of the raw address lists, in the order they sort.
struct Candidate {
  size_t backing;
  int64_t byte_offset;
  int64_t byte_size;
  // Index into e.buffer_codes. It takes no part in add_unique_region's comparison, so two views of
  // the same bytes count as one region and the first one found is kept.
  size_t code;
};

// Gives the byte region of a view whose extent is known statically: with 4-byte elements, an
// element offset of 16 and a span of 256, it starts at byte 64 and is 1024 bytes long.
// Data-pointer views and views without a backing or physical span give nothing. The memory space
// is not tested here; the callers do that.
std::optional<Candidate> on_chip_candidate(const Emitter& e, size_t code_index) {
  const BufferCode& code = e.buffer_codes[code_index].second;
  const BufferPlan& plan = e.memory_plan->buffers[code.plan_index];
  if (plan.data_pointer || !plan.backing || !plan.layout.physical_span) return std::nullopt;
  const int64_t bytes = plan.layout.element_bytes;
  return Candidate{*plan.backing, bytes * plan.layout.static_elem_offset, bytes * *plan.layout.physical_span,
                   code_index};
}

void add_unique_region(std::vector<Candidate>& records, const Candidate& candidate) {
  for (const Candidate& c : records) {
    if (c.backing == candidate.backing && c.byte_offset == candidate.byte_offset &&
        c.byte_size == candidate.byte_size) {
      return;
    }
  }
  records.push_back(candidate);
}

// Decides while generating code whether a raw shared address has anything to resolve against, so
// that a kernel without a suitable shared view is refused here and not when it runs. The collected
// records serve just for this emptiness test.
std::optional<Failure> check_shared_candidates(const Emitter& e) {
  std::vector<Candidate> records;
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    const BufferPlan& plan = e.memory_plan->buffers[e.buffer_codes[i].second.plan_index];
    if (plan.space != MemorySpace::kShared) continue;
    if (std::optional<Candidate> candidate = on_chip_candidate(e, i)) add_unique_region(records, *candidate);
  }
  if (records.empty()) return Failure::unsupported("raw shared address requires a declared physical shared-memory view");
  return std::nullopt;
}

// One possible target is enough: a global buffer that is a parameter, a view with a static region
// in a space other than global and tmem, or an entry among the pointer or tma codes. Failure means
// that none of these exists.
std::optional<Failure> check_generic_candidates(const Emitter& e) {
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    const BufferPlan& plan = e.memory_plan->buffers[e.buffer_codes[i].second.plan_index];
    if (plan.data_pointer || !plan.backing) continue;
    if (plan.space == MemorySpace::kGlobal && plan.parameter) return std::nullopt;
    if (plan.space != MemorySpace::kGlobal && plan.space != MemorySpace::kTmem && on_chip_candidate(e, i)) {
      return std::nullopt;
    }
  }
  if (!e.pointer_codes.empty() || !e.families.tma.codes.empty()) return std::nullopt;
  return Failure::unsupported("integer pointer resolution requires a declared global or shared-memory view");
}

}  // namespace

Result<std::string> buffer_ref(Emitter& e, const tvm::vura::BufferVar& buffer) {
  std::optional<std::string> declared;
  for (const auto& [scoped, name] : e.scoped_buffers) {
    // The scan deliberately runs to the end, so when a buffer has several entries the latest one
    // in e.scoped_buffers supplies the name.
    if (analyze::same(scoped, buffer)) declared = name;
  }
  if (declared) return *declared;
  Result<const BufferCode*> code = e.buffer_code(buffer);
  if (!code.ok()) return std::move(code).failure();
  const BufferPlan& plan = e.memory_plan->buffers[code.value()->plan_index];
  // Such a view has no storage slot of its own and can be named only through its entry in
  // e.scoped_buffers; getting here means there is none yet.
  if (plan.data_pointer && !code.value()->storage_index) {
    return Failure::unsupported("buffer:" + plan.name + ":dynamic DeclBuffer view is used before declaration");
  }
  return "buffers.buffers[" + std::to_string(code.value()->storage_index.value_or(0)) + "]";
}

// The first answer is remembered in e.logical_buffers, so later calls for the same buffer return
// the same name without resolving it again. A buffer whose plan has an empty name is called
// "anonymous_" plus its code.
Result<std::string> logical_buffer_name(Emitter& e, const tvm::vura::BufferVar& buffer) {
  for (const auto& [known, name] : e.logical_buffers) {
    if (analyze::same(known, buffer)) return name;
  }
  Result<const BufferPlan*> plan = e.memory_plan->resolve(buffer);
  if (!plan.ok()) return std::move(plan).failure();
  std::string name = plan.value()->name;
  if (name.empty()) {
    Result<const BufferCode*> code = e.buffer_code(buffer);
    if (!code.ok()) return std::move(code).failure();
    name = "anonymous_" + code.value()->code;
  }
  e.logical_buffers.emplace_back(buffer, name);
  return name;
}

Result<RustValue> physical_index(Emitter& e, const tvm::vura::BufferVar& buffer,
                                 std::span<const tvm::ir::Expr> indices) {
  Result<analyze::LayoutInfo> info = e.ctx.inspect_layout(buffer, e.layout_bindings);
  if (!info.ok()) return std::move(info).failure();
  const std::vector<std::string>& axes = info.value().axes;
  // Without an "m" axis the layout gives no place in storage to compute, so this is refused before
  // any expression is lowered.
  if (std::find(axes.begin(), axes.end(), "m") == axes.end()) {
    return Failure::unsupported("buffer:" + buffer.get()->name.str() + ":does not have a linear physical index");
  }
  Result<PrimExpr> offset = physical_element_offset(e, buffer, indices);
  if (!offset.ok()) return std::move(offset).failure();
  Result<RustValue> lowered = e.emit_expr(offset.value());
  if (!lowered.ok()) return std::move(lowered).failure();
  Result<RustValue> wide = e.as_i64(std::move(lowered).value());
  if (!wide.ok()) return std::move(wide).failure();
  // Widened to i64 first and then made a per-warp value, so callers get one form whether the
  // offset was uniform or varied by lane.
  return e.as_warp_value(std::move(wide).value());
}

// Narrows `base` to the lanes that own the element addressed. For a single "laneid" axis with a
// varying coordinate, the emitted predicate has the form (layout_owner_laneid[lane]) == (lane as
// i64); further axes are joined with &&. A layout without owner axes returns `base` unchanged and
// emits nothing.
Result<std::string> physical_access_mask(Emitter& e, const tvm::vura::BufferVar& buffer,
                                         std::span<const tvm::ir::Expr> indices, std::string_view base) {
  Result<AxisCoordinates> owners = physical_owner_coordinates(e, buffer, indices);
  if (!owners.ok()) return std::move(owners).failure();
  if (owners.value().empty()) return std::string(base);
  std::string terms;
  for (const auto& [axis, coordinate] : owners.value()) {
    Result<RustValue> lowered = e.emit_expr(coordinate);
    if (!lowered.ok()) return std::move(lowered).failure();
    Result<RustValue> value = e.as_i64(std::move(lowered).value());
    if (!value.ok()) return std::move(value).failure();
    std::string name = e.control_name("layout_owner_" + axis);
    // Bound to a local ahead of the mask line, so the closure compares a ready value and does not
    // evaluate the coordinate again for each lane.
    e.emit_line("let " + name + " = " + value.value().code + ";");
    std::optional<std::string> own = lane_coordinate(e, axis);
    if (!own) return Failure::not_covered("owner axis " + axis + " without a coordinate");
    // A varying coordinate is a per-lane value and must be indexed; a uniform one is a plain
    // scalar that cannot be.
    const std::string at_lane = value.value().varying ? name + "[lane]" : name;
    terms += (terms.empty() ? "" : " && ") + ("(" + at_lane + ") == (" + *own + ")");
  }
  std::string mask = e.control_name("layout_owner_mask");
  e.emit_line("let " + mask + " = (" + std::string(base) + ") & WarpMask::from_predicate(|lane| " + terms + ");");
  return mask;
}

// Finds the physical buffer behind a data expression and returns a pointer to its start. If the
// expression projects a known buffer with a backing, candidates are the views sharing that
// backing; otherwise they are those whose storage key is the same object as `data`. One candidate
// is then chosen as the root that the pointer is built on.
Result<RustValue> emit_buffer_data_pointer(Emitter& e, const tvm::ir::Expr& data) {
  Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(data);
  if (!projected.ok()) return std::move(projected).failure();
  std::optional<size_t> backing;
  if (projected.value()) {
    Result<const BufferPlan*> plan = e.memory_plan->resolve(*projected.value());
    if (!plan.ok()) return std::move(plan).failure();
    backing = plan.value()->backing;
  }
  std::vector<size_t> candidates;
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    const BufferPlan& plan = e.memory_plan->buffers[e.buffer_codes[i].second.plan_index];
    if (plan.data_pointer) continue;
    if (backing) {
      if (plan.backing == backing) candidates.push_back(i);
      continue;
    }
    Result<tvm_ffi::ObjectRef> key = e.buffer_bindings.storage_key(e.buffer_codes[i].first);
    if (!key.ok()) return std::move(key).failure();
    if (analyze::same(key.value(), data)) candidates.push_back(i);
  }
  if (candidates.empty()) return Failure::unsupported("No physical buffer backing owns the requested buffer-data projection");
  const auto plan_of = [&](size_t i) -> const BufferPlan& {
    return e.memory_plan->buffers[e.buffer_codes[i].second.plan_index];
  };
  // Matters for candidates found by storage key, which says nothing about backings; those found by
  // backing agree already.
  for (size_t i : candidates) {
    if (plan_of(i).backing != plan_of(candidates.front()).backing) {
      return Failure::unsupported("Buffer-data projection spans multiple physical backings");
    }
  }
  std::optional<size_t> root;
  std::optional<int64_t> root_size;
  for (size_t i : candidates) {
    const analyze::LayoutInfo& layout = plan_of(i).layout;
    // The pointer below is built with offset 0, so a root that began further in, or at an offset
    // known only at run time, would shift every access made through it.
    if (layout.static_elem_offset != 0 || layout.runtime_elem_offset) continue;
    std::optional<int64_t> size;
    if (layout.physical_span) size = layout.element_bytes * *layout.physical_span;
    // Prefers the largest known span, and a known span over an unknown one; ties keep the earlier
    // view. For spans unknown, 64, 256, 256 the root moves from the first to the second to the
    // third and stays there. The comma joins both assignments under the one condition, keeping
    // root and root_size in step.
    if (!root || (size && (!root_size || *size > *root_size))) root = i, root_size = size;
  }
  if (!root) return Failure::unsupported("Buffer-data projection has no zero-offset physical root");
  Result<std::string> storage = buffer_ref(e, e.buffer_codes[*root].first);
  if (!storage.ok()) return std::move(storage).failure();
  return RustValue::new_("PhysicalPtr::new(" + storage.value() + ".clone(), WarpValue::splat(0_i64), 1)",
                         "PhysicalPtr", false);
}

// A caller that has already lowered the address passes it in `lowered`, which avoids emitting its
// code a second time. An address that is already a PhysicalPtr is returned as it is, without the
// mask or the candidate check.
Result<RustValue> emit_raw_shared_pointer(Emitter& e, const tvm::ir::Expr& address, std::optional<RustValue> lowered,
                                          std::string_view mask) {
  if (!lowered) {
    Result<RustValue> value = e.emit_expr(address);
    if (!value.ok()) return std::move(value).failure();
    lowered = std::move(value).value();
  }
  if (lowered->rust_type == "PhysicalPtr") return std::move(*lowered);
  RustValue w = e.as_warp_value(std::move(*lowered));
  if (w.rust_type != "u64" && w.rust_type != "u32") {
    return Failure::unsupported("raw shared address lowered to " + w.rust_type + ", expected u32 or u64");
  }
  const std::string m(mask);
  if (w.rust_type == "u64") {
    std::string decoded = e.control_name("raw_shared_address_u32");
    // For lanes in the mask, a 64-bit address must either decode as a generic shared address or
    // fit in 32 bits. This has to precede the narrowing below, which would otherwise drop the high
    // bits unnoticed: 0x100000040 would turn into 0x40.
    e.emit_line("if (" + m + ").into_iter().any(|lane| decode_generic_shared_address(" + w.code +
                "[lane]).is_none() && " + w.code +
                "[lane] > u64::from(u32::MAX)) { return Err(EngineError::message(\"shared instruction received an "
                "address outside shared memory\")); }");
    // from_fn fills every lane, including those outside the mask, whose addresses were not
    // checked; their truncated values are harmless as long as the same mask guards the use. For
    // lanes in the mask the cast loses nothing after the test above.
    e.emit_line("let " + decoded + " = WarpValue::from_fn(|lane| decode_generic_shared_address(" + w.code +
                "[lane]).unwrap_or(" + w.code + "[lane] as u32));");
    w = RustValue::new_(std::move(decoded), "u32", true);
  }
  std::string pointer = e.control_name("raw_shared_pointer");
  if (auto failure = check_shared_candidates(e)) return std::move(*failure);
  // Set once the candidate check has passed, next to the emitted line that reads
  // buffers.raw_shared_candidates.
  e.families.uses_raw_shared_pointer = true;
  e.emit_line("let " + pointer + " = physical_ptr_from_shared_addresses_u32(&buffers.raw_shared_candidates, &" +
              w.code + ", &ctx, (" + m + "))?;");
  return RustValue::new_(std::move(pointer), "PhysicalPtr", true);
}

// Resolves a 64-bit address through the runtime function named by `resolver`, which must accept
// the five arguments written below and return something that `?` can unwrap. Unlike the shared
// form, u32 is refused here. A PhysicalPtr passes through untouched, so neither mask nor resolver
// is applied to it.
Result<RustValue> emit_raw_address_pointer(Emitter& e, RustValue value, std::string_view mask,
                                           std::string_view resolver) {
  if (value.rust_type == "PhysicalPtr") return value;
  RustValue w = e.as_warp_value(std::move(value));
  if (w.rust_type != "u64") return Failure::unsupported("generic address lowered to " + w.rust_type + ", expected u64");
  std::string pointer = e.control_name("raw_generic_pointer");
  if (auto failure = check_generic_candidates(e)) return std::move(*failure);
  e.families.uses_raw_address_pointer = true;
  e.emit_line("let " + pointer + " = " + std::string(resolver) + "(&physical, &buffers.raw_generic_candidates, &" +
              w.code + ", &ctx, (" + std::string(mask) + "))?;");
  return RustValue::new_(std::move(pointer), "PhysicalPtr", true);
}

}  // namespace frontend::emit
