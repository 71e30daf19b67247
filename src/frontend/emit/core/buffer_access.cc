// Buffer elements and raw addresses as generated code reaches them. The
// element index of an access comes from the buffer's layout, which the host
// applies to the indices: the "m" axis is the element's place in storage,
// the owner axes say which lane, warp or thread of the warpgroup holds it.
#include "frontend/emit/core/buffer_access.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/layout.h"
#include "frontend/emit/core/tmem_naming.h"

namespace frontend::emit {
namespace {

using analyze::AxisCoordinates;
using analyze::BufferPlan;
using analyze::MemorySpace;
using tvm::ir::PrimExpr;

// A pointer to element 0 of the storage, of item size 1.
RustValue element_zero_pointer(const std::string& storage) {
  return RustValue::new_("PhysicalPtr::new(" + storage + ".clone(), WarpValue::splat(0_i64), 1)", "PhysicalPtr", false);
}

// `code_index` counts entries of `buffer_codes`, not plans; the entry's `plan_index` leads to the
// plan. The two kinds of index are not interchangeable.
const BufferPlan& plan_of(const Emitter& e, size_t code_index) {
  return e.memory_plan->buffers[e.buffer_codes[code_index].second.plan_index];
}

// A storage region a raw address may point into: a backing and a byte
// range of it, with the code of the first buffer viewing that region.
struct Candidate {
  size_t backing;
  int64_t byte_offset;
  int64_t byte_size;
  size_t code;

  // Leaves out `code`, so two buffers over the same bytes compare equal. The tuple holds
  // references and must not outlive the candidate.
  auto key() const { return std::tie(backing, byte_offset, byte_size); }
};

// Gives none for a data-pointer view, a plan without a backing or a layout of unknown span, since
// no fixed byte range can be stated for them. With 4-byte elements, a static offset of 16 and a
// span of 64, the region starts at byte 64 and is 256 bytes long.
std::optional<Candidate> on_chip_candidate(const Emitter& e, size_t code_index) {
  const BufferPlan& plan = plan_of(e, code_index);
  if (plan.data_pointer || !plan.backing || !plan.layout.physical_span) return std::nullopt;
  const int64_t bytes = plan.layout.element_bytes;
  return Candidate{*plan.backing, bytes * plan.layout.static_elem_offset, bytes * *plan.layout.physical_span,
                   code_index};
}

// The first buffer seen for a region stays its representative; later ones over the same bytes are
// dropped.
void add_unique_region(std::vector<Candidate>& records, const Candidate& candidate) {
  for (const Candidate& c : records) {
    if (c.key() == candidate.key()) return;
  }
  records.push_back(candidate);
}

// The storage indices of the records, by backing, offset and size.
std::vector<uint64_t> storage_indices(const Emitter& e, std::vector<Candidate> records) {
  // Sorting by region makes the order independent of the order in which buffers were declared. The
  // records are taken by value, so the caller's list is left as it was.
  std::stable_sort(records.begin(), records.end(),
                   [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); });
  std::vector<uint64_t> out;
  out.reserve(records.size());
  for (const Candidate& c : records) out.push_back(e.buffer_codes[c.code].second.storage_index.value_or(0));
  return out;
}

// Whether the walk from a view to the buffer it projects may go on: both
// name the same bytes of the same storage, and the view only reshapes
// them or one of the two has no name of its own.
Result<bool> names_the_same_region(const BufferPlan& view, const BufferPlan& parent) {
  const analyze::LayoutInfo& a = view.layout;
  const analyze::LayoutInfo& b = parent.layout;
  if (view.backing != parent.backing) return false;
  // A runtime offset or an unknown span makes equality unprovable, which counts as a different
  // region.
  if (a.runtime_elem_offset || b.runtime_elem_offset || !a.physical_span || !b.physical_span) return false;
  // Offsets are compared in bytes because the element types may differ: offset 8 of 4-byte
  // elements and offset 4 of 8-byte elements both start at byte 32.
  if (a.element_bytes * a.static_elem_offset != b.element_bytes * b.static_elem_offset) return false;
  Result<int64_t> end_a = a.byte_end();
  if (!end_a.ok()) return std::move(end_a).failure();
  Result<int64_t> end_b = b.byte_end();
  if (!end_b.ok()) return std::move(end_b).failure();
  if (end_a.value() != end_b.value()) return false;
  if (view.name.empty() || parent.name.empty()) return true;
  // With two names present, the walk passes only through a view that changes the geometry. A view
  // that merely renames its parent stops it and so keeps its own name.
  return BufferPlan::view_geometry_changed(view, parent);
}

// The plan of `buffer`; an unsupported failure ends a naming walk quietly
// (none), any other is returned.
Result<std::optional<const BufferPlan*>> walk_plan(const Emitter& e, const tvm::vura::BufferVar& buffer) {
  Result<const BufferPlan*> plan = e.memory_plan->resolve(buffer);
  if (plan.ok()) return std::optional<const BufferPlan*>(plan.value());
  if (plan.failure().get_if<Failure::Unsupported>() != nullptr) return std::optional<const BufferPlan*>();
  return std::move(plan).failure();
}

// The logical name of the root of the buffer's view chain: views are
// followed to the buffer their data projects while they name the same
// region of its storage.
Result<std::string> view_chain_name(const Emitter& e, const tvm::vura::BufferVar& buffer) {
  tvm::vura::BufferVar current = buffer;
  analyze::IdSet visited;
  // The visited set ends the walk if the chain ever returns to a buffer it has already passed.
  while (visited.add(current)) {
    const analyze::BufferBindings::Declaration* declaration = e.buffer_bindings.declaration_of(current);
    if (declaration == nullptr) break;
    Result<std::optional<tvm::vura::BufferVar>> parent = decode::projected_buffer(declaration->data);
    if (!parent.ok()) return std::move(parent).failure();
    // Data that projects no buffer marks the root of the chain.
    if (!parent.value()) break;
    Result<std::optional<const BufferPlan*>> view_plan = walk_plan(e, current);
    if (!view_plan.ok()) return std::move(view_plan).failure();
    if (!view_plan.value()) break;
    Result<std::optional<const BufferPlan*>> parent_plan = walk_plan(e, *parent.value());
    if (!parent_plan.ok()) return std::move(parent_plan).failure();
    if (!parent_plan.value()) break;
    Result<bool> same_region = names_the_same_region(**view_plan.value(), **parent_plan.value());
    if (!same_region.ok()) return std::move(same_region).failure();
    if (!same_region.value()) break;
    current = *parent.value();
  }
  // Resolved again outside `walk_plan`, so an unsupported failure that ended the walk quietly is
  // reported here if it concerns the buffer the walk stopped at. The name returned may be empty;
  // `logical_buffer_name` replaces it.
  Result<const BufferPlan*> root = e.memory_plan->resolve(current);
  if (!root.ok()) return std::move(root).failure();
  return root.value()->name;
}

// A tensor-memory view is named after the first earlier named view on its
// backing whose region provably holds it, unless that view is the same
// region and shape under another name (a renaming view keeps its own name).
Result<std::string> tmem_region_name(const Emitter& e, const TmemNaming& naming, const tvm::vura::BufferVar& buffer) {
  const std::vector<BufferPlan>& plans = e.memory_plan->buffers;
  // The position matters as well as the plan: only views up to and including this one compete for
  // the name.
  size_t i = 0;
  while (i < plans.size() && !analyze::same(plans[i].buffer, buffer)) ++i;
  if (i == plans.size()) return Failure::host("ValueError", "TMEM view has no memory plan");
  const BufferPlan& inner = plans[i];
  const auto same_storage = [&](const BufferPlan& p) {
    return p.space == MemorySpace::kTmem && p.backing == inner.backing;
  };
  // The loop includes the view itself. A named view that is proved to contain itself is therefore
  // accepted at the latest when j reaches i.
  for (size_t j = 0; j <= i; ++j) {
    const BufferPlan& outer = plans[j];
    // An unnamed view has no name to lend, though it can still count as a view in between further
    // down.
    if (!same_storage(outer) || outer.name.empty()) continue;
    Result<bool> holds = naming.prove_contains(outer, inner);
    if (!holds.ok()) return std::move(holds).failure();
    if (!holds.value()) continue;
    bool accepted = j == i;
    if (!accepted) {
      // Containment both ways means the same region. If the inner view does not hold the outer
      // one, the outer is taken as the enclosing region and its name is accepted; equal names are
      // accepted too.
      Result<bool> held = naming.prove_contains(inner, outer);
      if (!held.ok()) return std::move(held).failure();
      accepted = !held.value() || outer.name == inner.name;
    }
    if (!accepted) {
      // Same region under two different names: a changed geometry makes the inner view a reshape,
      // which takes the outer name.
      Result<bool> changed = BufferPlan::view_geometry_changed(outer, inner);
      if (!changed.ok()) return std::move(changed).failure();
      accepted = changed.value();
    }
    // Last chance for a view with the same region and geometry but another name: the outer name is
    // still accepted if an unnamed view planned between the two covers exactly the inner region,
    // proved by containment in both directions.
    for (size_t k = j + 1; !accepted && k < i; ++k) {
      const BufferPlan& between = plans[k];
      if (!same_storage(between) || !between.name.empty()) continue;
      Result<bool> holds_inner = naming.prove_contains(between, inner);
      if (!holds_inner.ok()) return std::move(holds_inner).failure();
      if (!holds_inner.value()) continue;
      Result<bool> held_by_inner = naming.prove_contains(inner, between);
      if (!held_by_inner.ok()) return std::move(held_by_inner).failure();
      accepted = held_by_inner.value();
    }
    if (accepted) return outer.name;
  }
  // Reached when no candidate was accepted. This name can be empty as well.
  return inner.name;
}

// The name of a tensor-memory view under the emitter's naming context,
// built here when there is none. The context is kept for the next question
// only when this one is answered.
Result<std::string> tmem_view_name(Emitter& e, const tvm::vura::BufferVar& buffer) {
  // Moving the context out leaves the member null, so each failing return below drops it without
  // further work, and the next question builds a new one.
  std::shared_ptr<const TmemNaming> naming = std::move(e.families.tmem.naming);
  if (!naming) {
    Result<TmemNaming> built = TmemNaming::build(e);
    if (!built.ok()) return std::move(built).failure();
    naming = std::make_shared<const TmemNaming>(std::move(built).value());
  }
  Result<std::string> name = tmem_region_name(e, *naming, buffer);
  if (name.ok()) e.families.tmem.naming = std::move(naming);
  return name;
}

}  // namespace

// Searches the views in scope from the latest to the earliest, so an inner declaration hides an
// outer one of the same buffer. Only a buffer with no view in scope is reached through its storage
// field.
Result<std::string> buffer_ref(Emitter& e, const tvm::vura::BufferVar& buffer) {
  for (auto it = e.scoped_buffers.end(); it != e.scoped_buffers.begin();) {
    --it;
    if (!analyze::same(it->first, buffer)) continue;
    // A capture that opened with the view in scope passes it to its helper.
    for (SplitEffects& capture : e.split_stack) {
      // Each open capture is updated, not just the innermost, because a nested helper can receive
      // the view only through the ones around it. A name missing from `reserved_names` was not
      // there when the capture opened and is not passed; the second test keeps the list free of
      // duplicates.
      const auto& outer = capture.reserved_names;
      auto& used = capture.runtime_buffers;
      if (std::find(outer.begin(), outer.end(), it->second) != outer.end() &&
          std::find(used.begin(), used.end(), it->second) == used.end()) {
        used.push_back(it->second);
      }
    }
    return it->second;
  }
  return buffer_storage_field(e, buffer);
}

Result<std::string> buffer_storage_field(Emitter& e, const tvm::vura::BufferVar& buffer) {
  Result<const BufferCode*> code = e.buffer_code(buffer);
  if (!code.ok()) return std::move(code).failure();
  const BufferPlan& plan = e.memory_plan->buffers[code.value()->plan_index];
  // A data-pointer view has no storage field of its own and is reachable only by its scoped name.
  // Arriving here with one means `buffer_ref` found no such name yet.
  if (plan.data_pointer || !code.value()->storage_index) {
    return Failure::unsupported("buffer:" + plan.name + ":dynamic DeclBuffer view is used before declaration");
  }
  return "buffers.buffers[" + std::to_string(*code.value()->storage_index) + "]";
}

Result<std::string> logical_buffer_name(Emitter& e, const tvm::vura::BufferVar& buffer) {
  // Names are remembered by buffer identity, so a buffer keeps its first answer even if later
  // lookups would decide otherwise.
  for (const auto& [known, name] : e.logical_buffers) {
    if (analyze::same(known, buffer)) return name;
  }
  Result<const BufferPlan*> plan = e.memory_plan->resolve(buffer);
  if (!plan.ok()) return std::move(plan).failure();
  Result<std::string> name = plan.value()->space == MemorySpace::kTmem ? tmem_view_name(e, buffer)
                                                                        : view_chain_name(e, buffer);
  if (!name.ok()) return name;
  // Neither naming path promises a name, so the buffer's code serves to build one.
  if (name.value().empty()) {
    Result<const BufferCode*> code = e.buffer_code(buffer);
    if (!code.ok()) return std::move(code).failure();
    name = "anonymous_" + code.value()->code;
  }
  // Reached on success only; a failed lookup is not remembered and is tried again next time.
  e.logical_buffers.emplace_back(buffer, name.value());
  return name;
}

Result<RustValue> physical_index(Emitter& e, const tvm::vura::BufferVar& buffer,
                                 std::span<const tvm::ir::Expr> indices) {
  Result<const analyze::LayoutInfo*> info = e.ctx.inspected_layout(buffer, e.layout_bindings);
  if (!info.ok()) return std::move(info).failure();
  const std::vector<std::string>& axes = info.value()->axes;
  // Without an "m" axis the layout gives no place in storage, so this is refused before any index
  // expression is lowered.
  if (std::find(axes.begin(), axes.end(), "m") == axes.end()) {
    return Failure::unsupported("buffer:" + buffer.get()->name.str() + ":does not have a linear physical index");
  }
  Result<PrimExpr> offset = physical_element_offset(e, buffer, indices);
  if (!offset.ok()) return std::move(offset).failure();
  Result<RustValue> lowered = e.emit_expr(offset.value());
  if (!lowered.ok()) return std::move(lowered).failure();
  // Widened first and spread over the lanes second, giving the i64 warp value that pointer indices
  // use here, as in `element_zero_pointer`.
  Result<RustValue> wide = e.as_i64(std::move(lowered).value());
  if (!wide.ok()) return std::move(wide).failure();
  return e.as_warp_value(std::move(wide).value());
}

// Narrows `base` to the lanes that own the element they address. Lines are emitted at the current
// position, and the returned text is an expression to use as the mask after them.
Result<std::string> physical_access_mask(Emitter& e, const tvm::vura::BufferVar& buffer,
                                         std::span<const tvm::ir::Expr> indices, std::string_view base) {
  Result<AxisCoordinates> owners = physical_owner_coordinates(e, buffer, indices);
  if (!owners.ok()) return std::move(owners).failure();
  // A layout without owner axes restricts nothing, so the base mask is returned unchanged and no
  // line is emitted.
  if (owners.value().empty()) return std::string(base);
  std::string terms;
  for (const auto& [axis, coordinate] : owners.value()) {
    Result<RustValue> lowered = e.emit_expr(coordinate);
    if (!lowered.ok()) return std::move(lowered).failure();
    Result<RustValue> value = e.as_i64(std::move(lowered).value());
    if (!value.ok()) return std::move(value).failure();
    std::string name = e.control_name("layout_owner_" + axis);
    // Bound to a name outside the closure, so the coordinate is computed once rather than again
    // for each lane.
    e.emit_line("let " + name + " = " + value.value().code + ";");
    std::optional<std::string> own = owner_lane_coordinate(e, axis, "lane");
    if (!own) return Failure::not_covered("owner axis " + axis + " without a coordinate");
    // A varying coordinate is indexed by lane and a uniform one used as it is. For the lane axis
    // the term reads like "(owner[lane]) == (lane as i64)".
    const std::string at_lane = value.value().varying ? name + "[lane]" : name;
    terms += (terms.empty() ? "" : " && ") + ("(" + at_lane + ") == (" + *own + ")");
  }
  std::string mask = e.control_name("layout_owner_mask");
  // The parentheses around `base` keep the "&" applying to the whole of it, whatever operators it
  // contains.
  e.emit_line("let " + mask + " = (" + std::string(base) + ") & WarpMask::from_predicate(|lane| " + terms + ");");
  return mask;
}

// Writes the executing lane's own position along an owner axis. With 4 warps per warpgroup, warp 6
// of the block is warp 6 % 4 = 2 of its group, and if WARP_SIZE is 32 its lane 5 is thread 2 * 32
// + 5 = 69. Other axes give none, which the mask builder reports as not covered.
std::optional<std::string> owner_lane_coordinate(const Emitter& e, std::string_view axis, std::string_view lane) {
  const std::string warps = std::to_string(e.warps_per_warpgroup);
  const std::string at(lane);
  if (axis == "laneid") return at + " as i64";
  if (axis == "wid_in_wg") return "(ctx.warp_id_in_cta() % " + warps + ") as i64";
  if (axis == "tid_in_wg") return "((ctx.warp_id_in_cta() % " + warps + ") * WARP_SIZE + " + at + ") as i64";
  return std::nullopt;
}

// Finds the storage behind a buffer-data expression and points at its first element. A projected
// buffer is matched by backing; data that projects no buffer, or one whose plan has no backing, is
// matched by storage key.
Result<RustValue> emit_buffer_data_pointer(Emitter& e, const tvm::ir::Expr& data) {
  Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(data);
  if (!projected.ok()) return std::move(projected).failure();
  std::optional<size_t> backing;
  if (projected.value()) {
    Result<const BufferPlan*> plan = e.memory_plan->resolve(*projected.value());
    if (!plan.ok()) return std::move(plan).failure();
    // A data-pointer view is itself the storage to point at, so the search over backings is
    // skipped.
    if (plan.value()->data_pointer) {
      Result<std::string> view = buffer_ref(e, *projected.value());
      if (!view.ok()) return std::move(view).failure();
      return element_zero_pointer(view.value());
    }
    backing = plan.value()->backing;
  }
  std::vector<size_t> candidates;
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    const BufferPlan& plan = plan_of(e, i);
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
  // Matches by storage key can carry different backings, and one pointer cannot stand for several.
  // Matches by backing pass this test by construction.
  for (size_t i : candidates) {
    if (plan_of(e, i).backing != plan_of(e, candidates.front()).backing) {
      return Failure::unsupported("Buffer-data projection spans multiple physical backings");
    }
  }
  std::optional<size_t> root;
  std::optional<int64_t> root_size;
  for (size_t i : candidates) {
    const analyze::LayoutInfo& layout = plan_of(e, i).layout;
    // Only a view starting at offset zero can serve, since the pointer built at the end refers to
    // element 0.
    if (layout.static_elem_offset != 0 || layout.runtime_elem_offset) continue;
    std::optional<int64_t> size;
    if (layout.physical_span) size = layout.element_bytes * *layout.physical_span;
    // Prefers the largest known size: any known size beats an unknown one, and a tie keeps the
    // earlier view. Sizes unknown, 64, 256, 256 select the third. Both variables must change
    // together, or the next comparison would use another view's size.
    if (!root || (size && (!root_size || *size > *root_size))) root = i, root_size = size;
  }
  if (!root) return Failure::unsupported("Buffer-data projection has no zero-offset physical root");
  // Goes through `buffer_ref` so that a scoped name is honoured and open captures learn of the
  // use.
  Result<std::string> storage = buffer_ref(e, e.buffer_codes[*root].first);
  if (!storage.ok()) return std::move(storage).failure();
  return element_zero_pointer(storage.value());
}

// Lists one storage index per distinct shared-memory region, ordered by region. An empty result is
// a failure, which `emit_raw_shared_pointer` uses as its precondition.
Result<std::vector<uint64_t>> raw_shared_candidate_storage_indices(const Emitter& e) {
  std::vector<Candidate> records;
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    if (plan_of(e, i).space != MemorySpace::kShared) continue;
    if (std::optional<Candidate> candidate = on_chip_candidate(e, i)) add_unique_region(records, *candidate);
  }
  if (records.empty()) return Failure::unsupported("raw shared address requires a declared physical shared-memory view");
  return storage_indices(e, std::move(records));
}

Result<std::vector<uint64_t>> raw_generic_candidate_storage_indices(const Emitter& e) {
  std::vector<Candidate> global;
  std::vector<Candidate> on_chip;
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    const BufferPlan& plan = plan_of(e, i);
    if (plan.data_pointer || !plan.backing) continue;
    if (plan.space == MemorySpace::kGlobal) {
      // Global memory is recorded once per backing, with offset and size left at zero, since no
      // byte range is needed to tell the entries apart. Only parameters qualify.
      const bool known = std::any_of(global.begin(), global.end(),
                                     [&](const Candidate& c) { return c.backing == *plan.backing; });
      if (plan.parameter && !known) global.push_back(Candidate{*plan.backing, 0, 0, i});
    } else if (plan.space != MemorySpace::kTmem) {
      if (std::optional<Candidate> candidate = on_chip_candidate(e, i)) add_unique_region(on_chip, *candidate);
    }
  }
  // Pointer codes or TMA codes are enough to go on without any view, so a successful result can be
  // an empty list.
  if (global.empty() && on_chip.empty() && e.pointer_codes.empty() && e.families.tma.codes.empty()) {
    return Failure::unsupported("integer pointer resolution requires a declared global or shared-memory view");
  }
  // The two groups are sorted separately and then joined, so the global entries come before the
  // on-chip ones whatever their backing numbers.
  std::vector<uint64_t> out = storage_indices(e, std::move(global));
  std::vector<uint64_t> rest = storage_indices(e, std::move(on_chip));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Turns an integer address into a pointer through lines of generated code. The caller may pass the
// address already lowered; otherwise it is lowered here.
Result<RustValue> emit_raw_shared_pointer(Emitter& e, const tvm::ir::Expr& address, std::optional<RustValue> lowered,
                                          std::string_view mask) {
  if (!lowered) {
    Result<RustValue> value = e.emit_expr(address);
    if (!value.ok()) return std::move(value).failure();
    lowered = std::move(value).value();
  }
  // An address that is already a pointer needs no resolving and is returned without applying the
  // mask.
  if (lowered->rust_type == "PhysicalPtr") return std::move(*lowered);
  // The generated lines index the value with "[lane]", so a uniform address has to be spread over
  // the lanes first.
  RustValue w = e.as_warp_value(std::move(*lowered));
  if (w.rust_type != "u64" && w.rust_type != "u32") {
    return Failure::unsupported("raw shared address lowered to " + w.rust_type + ", expected u32 or u64");
  }
  const std::string m(mask);
  if (w.rust_type == "u64") {
    std::string decoded = e.control_name("raw_shared_address_u32");
    // Must run before the narrowing line, whose "as u32" truncates: an undecodable 2^32 + 16 would
    // otherwise turn into address 16. An undecodable address that fits 32 bits passes and is taken
    // as it stands. Lanes outside the mask are not checked.
    e.emit_line("if (" + m + ").into_iter().any(|lane| decode_generic_shared_address(" + w.code +
                "[lane]).is_none() && " + w.code +
                "[lane] > u64::from(u32::MAX)) { return Err(EngineError::message(\"shared instruction received an "
                "address outside shared memory\")); }");
    e.emit_line("let " + decoded + " = WarpValue::from_fn(|lane| decode_generic_shared_address(" + w.code +
                "[lane]).unwrap_or(" + w.code + "[lane] as u32));");
    w = RustValue::named(std::move(decoded), "u32", true);
  }
  std::string pointer = e.control_name("raw_shared_pointer");
  // Called for its failure only and the list is dropped, because the generated line reads the
  // candidates from `buffers`. The flag below is set only once this has succeeded.
  if (auto listed = raw_shared_candidate_storage_indices(e); !listed.ok()) return std::move(listed).failure();
  e.families.uses_raw_shared_pointer = true;
  e.emit_line("let " + pointer + " = physical_ptr_from_shared_addresses_u32(&buffers.raw_shared_candidates, &" +
              w.code + ", &ctx, (" + m + "))?;");
  return RustValue::named(std::move(pointer), "PhysicalPtr", true);
}

// Resolves addresses that may lie in global or on-chip memory. `resolver` is pasted in as a
// function name, so it must take the arguments in the order written below and return something "?"
// can unwrap.
Result<RustValue> emit_raw_address_pointer(Emitter& e, RustValue value, std::string_view mask,
                                           std::string_view resolver) {
  if (value.rust_type == "PhysicalPtr") return value;
  RustValue w = e.as_warp_value(std::move(value));
  // Unlike the shared form this accepts no u32, and a narrower address is refused instead of
  // widened.
  if (w.rust_type != "u64") return Failure::unsupported("generic address lowered to " + w.rust_type + ", expected u64");
  std::string pointer = e.control_name("raw_generic_pointer");
  // As in the shared form, only the failure matters, and it stops the emission before a pointer
  // line is written.
  if (auto listed = raw_generic_candidate_storage_indices(e); !listed.ok()) return std::move(listed).failure();
  e.families.uses_raw_address_pointer = true;
  e.emit_line("let " + pointer + " = " + std::string(resolver) + "(&physical, &buffers.raw_generic_candidates, &" +
              w.code + ", &ctx, (" + std::string(mask) + "))?;");
  return RustValue::named(std::move(pointer), "PhysicalPtr", true);
}

}  // namespace frontend::emit
