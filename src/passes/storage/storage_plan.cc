// The storage plan: which allocations share one storage, and where in it.
//
// Scopes are replayed in the order their statements were entered and left.
// An allocation born at a scope's entry first tries to take over, in place,
// a buffer that dies in the same statement (when the statement reads that
// buffer only at the element it writes); else, with reuse on, a dead storage
// of its scope and attachment of about its size (at most 16 times larger or
// smaller); else it gets a storage of its own. At a scope's exit the
// storages attached to it are withdrawn and those of the buffers that die
// there are offered for reuse. Storages of one special tag (a tagged scope
// other than ".dyn", ".vtcm", ".workspace") under one attachment are then
// merged into one allocation at 32-bit aligned bit offsets.
#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "ffi/error.h"
#include "passes/storage/storage_plan.h"
#include "passes/storage/value_error.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"

namespace passes::storage {
namespace {

using tvm::transform::utils::binary_op;
using tvm_ffi::DataType;

// One planned storage while the scopes are replayed. The listed allocations occupy it one after
// another, in the order they were placed, and the first of them supplies the memory scope, tag and
// base buffer. The element type is stored with one lane even when the buffers hold vectors.
struct StorageEntry {
  std::vector<uint64_t> allocations;
  ir::PrimType element_type;
  std::optional<vura::Stmt> attach_scope;
  // A zero extent also gives 0, so such a buffer is handled like one of symbolic size. The value
  // can grow when a larger buffer takes the storage over.
  uint64_t size_bits;  // 0: not a constant
};

DataType element_of(const AllocationInfo& info) { return info.buffer.ty_in_place().dtype->dtype; }

// Attachments are compared by node identity, not by structure. Two absent scopes are equal, both
// meaning the front of the function, while an absent scope never equals a present one.
bool same_scope_node(const std::optional<vura::Stmt>& a, const std::optional<vura::Stmt>& b) {
  if (!a || !b) return !a && !b;
  return a->same_as(*b);
}

// Lanes of the requested type are ignored, so a four-lane float32 buffer matches a float32 entry.
// Code and bit width must both agree.
bool shares_scalar_of(const StorageEntry& entry, DataType type) {
  DataType e = entry.element_type->dtype;
  return e.code() == type.code() && e.bits() == type.bits() && e.lanes() == 1;
}

bool is_global_or_shared(const AllocationInfo& info) {
  return std::string_view(info.scope_rank) == "global" ||
         std::string_view(info.scope_rank) == "shared";
}

bool is_special_tag(std::string_view tag) {
  return !tag.empty() && tag != ".dyn" && tag != ".vtcm" && tag != ".workspace";
}

// Bits of a constant-sized allocation; 0 when a size is not a constant.
uint64_t constant_bits(const AllocationInfo& info) {
  const vura::BufferTypeObj& type = info.buffer.ty_in_place();
  uint64_t bits = type.dtype->dtype.bits();
  const int16_t lanes = type.dtype->dtype.lanes();
  // The magnitude of the lane count is used because scalable vectors carry a negative one. Callers
  // that must not treat such a buffer as fixed in size test the sign of its lanes themselves.
  if (__builtin_mul_overflow(bits, static_cast<uint64_t>(lanes < 0 ? -lanes : lanes), &bits)) {
    fail("allocation size overflow");
  }
  for (int64_t i = 0; i < type.shape.size(); ++i) {
    std::optional<int64_t> extent = tvm::transform::utils::int_value(type.shape[i]);
    // One symbolic or negative extent makes the whole size unknown. An empty shape skips the loop
    // and gives the bits of a single element.
    if (!extent || *extent < 0) return 0;
    if (__builtin_mul_overflow(bits, static_cast<uint64_t>(*extent), &bits)) {
      fail("allocation size overflow");
    }
  }
  return bits;
}

// Sizes from 1 to 32 bits count as small: one float32 does, two (64 bits) do not. An unknown size,
// 0, is not small and so stays eligible for reuse.
bool small_array(uint64_t bits) { return bits >= 1 && bits <= 32; }

// Replays the scopes and assigns each touched allocation to an entry. Entries are appended and
// never removed, so the indices kept in free_entries and entry_of stay valid throughout. The
// analysis is held by reference and must outlive the planner.
struct Planner {
  const StorageAnalysis& analysis;
  const bool reuse;
  const bool exact_types;
  std::vector<StorageEntry> entries;
  std::vector<uint64_t> free_entries;
  std::vector<std::optional<uint64_t>> entry_of;  // per allocation id
  // Set for a buffer whose storage was taken over in place. Its entry then belongs to the newer
  // buffer, so the older one must neither be taken over again nor offer the entry for reuse when
  // it dies.
  std::vector<bool> inplace_source;
  // The attachment scopes of entries: only their exits withdraw storage.
  defaults::IdentitySet attach_statements;

  const AllocationInfo& info(uint64_t id) const { return analysis.allocations[id]; }
  const AllocationInfo& first_of(const StorageEntry& entry) const {
    // The entry is empty only between its creation and the end of place(), which adds the
    // allocation at once; after that this check holds for each entry.
    if (entry.allocations.empty())
      throw tvm_ffi::Error("RuntimeError", "a storage entry has at least one allocation");
    return info(entry.allocations.front());
  }

  bool matches(const StorageEntry& entry, const AllocationInfo& request) const {
    const AllocationInfo& first = first_of(entry);
    return same_scope_node(entry.attach_scope, request.attach_scope) &&
           std::string_view(first.scope_rank) == request.scope_rank &&
           first.scope_tag == request.scope_tag;
  }

  // A buffer whose type reads a bound variable keeps a storage of its own,
  // allocated right after the binding.
  static bool pinned(const AllocationInfo& request) { return request.bind_anchor.has_value(); }

  bool may_look_for_free_entry(const AllocationInfo& request, uint64_t size) const {
    if (!reuse || pinned(request)) return false;
    if (request.buffer.ty_in_place().shape.size() != 1) return false;
    if (element_of(request).lanes() < 0) return false;
    // Tagged storage may be reused at any size, but untagged storage only in global or shared
    // scope and above the small size. leave() applies the same tests before it offers an entry, so
    // the two conditions should change together.
    return !request.scope_tag.empty() || (is_global_or_shared(request) && !small_array(size));
  }

  // The position in `free_entries` of the dead storage the request takes.
  std::optional<size_t> choose_free_entry(const AllocationInfo& request, uint64_t size) const {
    // The request keeps its full type here, lanes included, and with exact_types that full type
    // must equal the one-lane type recorded in the entry.
    const DataType type = element_of(request);
    auto qualifies = [&](const StorageEntry& e) {
      return e.size_bits != 0 && matches(e, request) &&
             (!exact_types || e.element_type->dtype == type);
    };
    std::optional<size_t> best;
    auto best_bits = [&] { return entries[free_entries[*best]].size_bits; };
    // Sizes that are unknown cannot be ranked, so the first free entry that is also of unknown
    // size and has the same scalar type wins. Known and unknown sizes never share through the free
    // list.
    if (size == 0) {
      for (size_t k = 0; k < free_entries.size(); ++k) {
        const StorageEntry& e = entries[free_entries[k]];
        if (e.size_bits == 0 && matches(e, request) && shares_scalar_of(e, type)) return k;
      }
      return std::nullopt;
    }
    // From 2^60 bits on, 16 * size would wrap around in 64 bits, so the upper limit is dropped for
    // such requests.
    const bool unbounded = size >= (uint64_t{1} << 60);
    // Best fit among entries already large enough; the earliest wins a tie. For a request of 256
    // bits with 512, 1024 and 8192 free, 8192 exceeds the limit of 4096 and 512 is chosen.
    for (size_t k = 0; k < free_entries.size(); ++k) {
      const StorageEntry& e = entries[free_entries[k]];
      if (!qualifies(e) || e.size_bits < size || (!unbounded && e.size_bits > 16 * size)) continue;
      if (!best || e.size_bits < best_bits()) best = k;
    }
    if (best) return best;
    // Reached when nothing large enough was found. The largest smaller entry is taken, the latest
    // on a tie, and place() then grows it: with 64 and 128 bits free, a request of 256 takes 128
    // and raises it to 256. The scalar type must match here even without exact_types.
    for (size_t k = 0; k < free_entries.size(); ++k) {
      const StorageEntry& e = entries[free_entries[k]];
      if (!qualifies(e) || e.size_bits >= size || e.size_bits < size / 16 ||
          !shares_scalar_of(e, type)) {
        continue;
      }
      if (!best || e.size_bits >= best_bits()) best = k;
    }
    return best;
  }

  // The storage of a buffer dying in `scope` that `id` may take over.
  std::optional<uint64_t> find_inplace(const AccessScope& scope, uint64_t id, uint64_t size) {
    const AllocationInfo& request = info(id);
    const DataType type = element_of(request);
    for (uint64_t c : scope.touched) {
      const AllocationInfo& dying = info(c);
      // A candidate must see its last use in this very statement and already have an entry. The
      // request has none yet, so it cannot choose itself.
      if (dying.last_touch != scope.end || inplace_source[c] || !entry_of[c] || pinned(dying)) {
        continue;
      }
      const StorageEntry& e = entries[*entry_of[c]];
      // Sizes must be equal, not merely sufficient. Two unknown sizes compare equal as 0, so in
      // that case the decision rests on verify_inplace.
      if (!matches(e, request) || !shares_scalar_of(e, type) || e.size_bits != size) continue;
      if (!verify_inplace(scope.statement, request.buffer, dying.buffer)) continue;
      inplace_source[c] = true;
      return *entry_of[c];
    }
    return std::nullopt;
  }

  void place(const AccessScope& scope, uint64_t id, bool few_born) {
    const AllocationInfo& request = info(id);
    const uint64_t size = constant_bits(request);
    std::optional<uint64_t> chosen;
    // The in-place attempt is made only when at most two buffers start their life in this scope.
    // It does not depend on the reuse flag, so storage can be shared even with reuse off.
    if (few_born && element_of(request).lanes() >= 0 && !scope.touched.empty() &&
        !pinned(request)) {
      chosen = find_inplace(scope, id, size);
    }
    if (!chosen && may_look_for_free_entry(request, size)) {
      if (std::optional<size_t> k = choose_free_entry(request, size)) {
        chosen = free_entries[*k];
        // Removing the entry from the free list makes the new buffer its sole live user until
        // leave() offers it again.
        free_entries.erase(free_entries.begin() + static_cast<std::ptrdiff_t>(*k));
      }
    }
    if (!chosen) {
      const DataType type = element_of(request);
      if (type.code() == 3) {
        throw tvm_ffi::Error("TypeError",
                             "PrimType cannot represent an opaque pointer; use a pointer type");
      }
      chosen = entries.size();
      // Recorded so that leave() searches the free list only at statements that some entry is
      // attached to.
      if (request.attach_scope) attach_statements.try_emplace(*request.attach_scope);
      entries.push_back(StorageEntry{{}, ir::PrimType::from_dtype(DataType(type.code(), type.bits(), 1)),
                                     request.attach_scope, size});
    }
    StorageEntry& entry = entries[*chosen];
    // The maximum matters when a smaller free entry was taken; otherwise the entry would stay too
    // small for its newest buffer.
    entry.size_bits = std::max(entry.size_bits, size);
    entry.allocations.push_back(id);
    entry_of[id] = *chosen;
  }

  // Collects the births first because place() needs their number. A buffer that is declared but
  // never touched appears in no scope, so it gets no entry and later no placement.
  void enter(const AccessScope& scope) {
    std::vector<uint64_t> born;
    for (uint64_t id : scope.touched) {
      if (info(id).first_touch == scope.begin) born.push_back(id);
    }
    for (uint64_t id : born) place(scope, id, born.size() <= 2);
  }

  void leave(const AccessScope& scope) {
    // Without reuse nothing is ever taken from the free list.
    if (!reuse) return;
    // Since attachments match by node identity, the same statement node entered again would
    // otherwise accept storage left over from its earlier occurrence.
    if (attach_statements.contains(scope.statement)) {
      std::erase_if(free_entries, [&](uint64_t e) {
        return entries[e].attach_scope && entries[e].attach_scope->same_as(scope.statement);
      });
    }
    for (uint64_t c : scope.touched) {
      if (info(c).last_touch != scope.end || inplace_source[c]) continue;
      if (!entry_of[c]) throw tvm_ffi::Error("RuntimeError", "no entry found for key");
      const uint64_t e = *entry_of[c];
      const AllocationInfo& first = first_of(entries[e]);
      // A pinned buffer's storage is allocated after its binding, so it is not offered to other
      // buffers.
      if (pinned(first)) continue;
      if (!first.scope_tag.empty() ||
          (is_global_or_shared(first) && element_of(first).lanes() >= 0 &&
           !small_array(entries[e].size_bits))) {
        free_entries.push_back(e);
      }
    }
  }

  void replay() {
    struct Event {
      uint64_t position;
      const AccessScope* scope;
      bool begin;
    };
    std::vector<Event> events;
    events.reserve(analysis.sequence.size() * 2);
    for (const AccessScope& scope : analysis.sequence) {
      events.push_back({scope.begin, &scope, true});
      events.push_back({scope.end, &scope, false});
    }
    // The analysis records scopes in the order they closed, inner before outer. Sorting by
    // position restores the nesting: an outer scope 0..3 and an inner one 1..2 replay as enter,
    // enter, leave, leave. The events point into analysis.sequence, which must not change
    // meanwhile.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.position < b.position; });
    for (const Event& event : events) {
      if (event.begin) {
        enter(*event.scope);
      } else {
        leave(*event.scope);
      }
    }
  }
};

// ---------------------------------------------------------------- layout
struct Layout {
  // Reads the finished planner, so it is used only after replay() has settled entry sizes and
  // members.
  const Planner& planner;
  tvm::analysis::Analyzer analyzer = tvm::analysis::Analyzer::new_();

  ir::PrimExpr int32(int64_t value) const {
    return ir::PrimExpr::unchecked(ir::IntImm::new_("int32", value));
  }

  // The storage of a group of tagged entries laid end to end at 32-bit
  // aligned offsets, which it fills in.
  vura::BufferVar merged(const std::vector<uint64_t>& group, std::vector<uint64_t>& offsets) const {
    // Each offset is the running total before the entry is added, and the total is then rounded up
    // to 32 bits. Entries of 40 and 64 bits get offsets 0 and 64, for a total of 128.
    uint64_t total = 0;
    for (uint64_t g : group) {
      const uint64_t size = planner.entries[g].size_bits;
      if (size == 0) fail("special tagged storage requires a constant allocation size");
      offsets.push_back(total);
      uint64_t end = 0;
      if (__builtin_add_overflow(total, size, &end)) fail("merged storage size overflow");
      // Guards the rounding below, where adding 31 could wrap around.
      if (end > std::numeric_limits<uint64_t>::max() - 31) fail("aligned storage size overflow");
      total = (end + 31) / 32 * 32;
    }
    const StorageEntry& head = planner.entries[group.front()];
    const uint64_t bits = head.element_type->dtype.bits();
    if (bits == 0) fail("storage element type has no width");
    // Converts bits to elements of the first entry's scalar type, rounding up so that a partial
    // element still gets room.
    const uint64_t count = total / bits + (total % bits != 0 ? 1 : 0);
    if (count >= (uint64_t{1} << 63)) fail("merged storage extent does not fit i64");
    const AllocationInfo& first = planner.first_of(head);
    auto first_extent = tvm_ffi::convert<ir::PrimExpr>(first.buffer.ty_in_place().shape.at(0));
    // The extent keeps the integer type of the first buffer's own extent.
    auto extent = ir::IntImm::from_dtype(first_extent.dtype(), static_cast<int64_t>(count));
    return resized_buffer(first.buffer, head.element_type, ir::PrimExpr::unchecked(extent));
  }

  // The storage of one entry: the first buffer itself when every buffer in
  // it has its type and shape, else a buffer of the widest element type
  // holding the largest of them.
  vura::BufferVar single(const StorageEntry& entry) const {
    const AllocationInfo& first = planner.first_of(entry);
    const vura::BufferTypeObj& first_type = first.buffer.ty_in_place();
    DataType type = first_type.dtype->dtype;
    bool uniform = true;
    for (size_t k = 1; k < entry.allocations.size(); ++k) {
      const vura::BufferTypeObj& other = planner.info(entry.allocations[k]).buffer.ty_in_place();
      const DataType other_type = other.dtype->dtype;
      // Lanes are compared as unsigned 16-bit values, so a scalable count, being negative, ranks
      // above any fixed one: -4 compares as 65532.
      if (static_cast<uint16_t>(other_type.lanes()) > static_cast<uint16_t>(type.lanes())) {
        type = other_type;
      }
      if (!uniform) continue;
      uniform = other_type == first_type.dtype->dtype && other.shape.size() == first_type.shape.size();
      for (int64_t i = 0; uniform && i < other.shape.size(); ++i) {
        uniform = expr_deep_equal(other.shape[i], first_type.shape[i]);
      }
    }
    if (is_special_tag(first.scope_tag) && entry.size_bits == 0) {
      fail("special tagged storage requires a constant allocation size");
    }
    if (uniform) return first.buffer;
    std::optional<ir::PrimExpr> combined;
    for (uint64_t id : entry.allocations) {
      const vura::BufferTypeObj& alloc = planner.info(id).buffer.ty_in_place();
      if (alloc.shape.size() != 1) fail("reused storage requires a flat allocation");
      const int64_t nbits = alloc.dtype->dtype.bits() * std::abs(alloc.dtype->dtype.lanes());
      if (nbits == 0) fail("storage element type has no width");
      ir::PrimExpr extent = alloc.shape[0];
      std::optional<int64_t> literal = tvm::transform::utils::int_value(extent);
      // Widens the extent before the multiplication could leave int32. With 32-bit elements the
      // limit is 2147483647 / 32 = 67108863, so an extent of 67108864 becomes int64.
      if (literal && *literal > std::numeric_limits<int32_t>::max() / nbits) {
        extent = ir::PrimExpr::unchecked(ir::IntImm::new_("int64", *literal));
      }
      ir::PrimExpr size = binary_op("prim._OpMul", extent, int32(nbits));
      // Sizes are compared in bits because the buffers may differ in element type; the result is
      // the maximum over all members.
      combined = combined ? binary_op("prim._OpMax", *combined, size) : size;
    }
    const int64_t type_bits = type.bits() * std::abs(type.lanes());
    if (type_bits == 0) fail("storage element type has no width");
    const ir::PrimExpr width = int32(type_bits);
    // Unless divisibility by the element width can be proved, one element is added after the floor
    // division. For 100 bits and a width of 32 this gives 3 + 1 = 4; 128 bits, provably divisible,
    // gives 4 with nothing added.
    const bool divided = analyzer.can_prove(
        binary_op("prim._OpEQ", binary_op("prim._OpFloorMod", *combined, width), int32(0)));
    ir::PrimExpr extent = binary_op("prim._OpFloorDiv", *combined, width);
    if (!divided) extent = binary_op("prim._OpAdd", extent, int32(1));
    return resized_buffer(first.buffer, ir::PrimType::from_dtype(type), analyzer.simplify(extent));
  }

  // One volatile member makes the whole storage volatile. An absent annotation, or one that does
  // not convert to bool, counts as not volatile.
  bool is_volatile(const StorageEntry& entry) const {
    for (uint64_t id : entry.allocations) {
      std::optional<tvm_ffi::Any> flag =
          planner.info(id).annotations.get(tvm_ffi::String("vura.volatile"));
      if (!flag) continue;
      std::optional<bool> value = tvm_ffi::try_convert<bool>(flag->view());
      if (value && *value) return true;
    }
    return false;
  }
};

}  // namespace

// Runs in two stages: replay assigns allocations to entries, then each entry or merged group
// becomes one planned storage with a placement for each of its buffers. Planned storages follow
// the order in which their first entries were created.
StoragePlan StoragePlan::build(StorageAnalysis analysis, bool reuse, bool exact_types) {
  const size_t count = analysis.allocations.size();
  Planner planner{analysis, reuse, exact_types, {}, {}, std::vector<std::optional<uint64_t>>(count),
                  std::vector<bool>(count, false), {}};
  planner.replay();

  StoragePlan plan;
  Layout layout{planner};
  std::vector<bool> merged(planner.entries.size(), false);
  for (size_t i = 0; i < planner.entries.size(); ++i) {
    if (merged[i]) continue;
    const StorageEntry& entry = planner.entries[i];
    const AllocationInfo& first = planner.first_of(entry);
    std::vector<uint64_t> group{i};
    if (is_special_tag(first.scope_tag)) {
      for (size_t k = i + 1; k < planner.entries.size(); ++k) {
        // Only later entries need testing, since earlier ones have been emitted or already belong
        // to a group. The mark makes the outer loop skip this entry.
        if (!merged[k] && planner.matches(planner.entries[k], first)) {
          group.push_back(k);
          merged[k] = true;
        }
      }
    }
    std::vector<uint64_t> offsets;
    vura::BufferVar buffer = group.size() > 1 ? layout.merged(group, offsets) : layout.single(entry);
    // The merged layout fills one offset per group member, while a single storage leaves the list
    // empty and starts at 0. From here on offsets runs parallel to group.
    if (offsets.empty()) offsets.push_back(0);
    bool volatile_storage = false;
    for (uint64_t g : group) volatile_storage = volatile_storage || layout.is_volatile(planner.entries[g]);
    tvm_ffi::Map annotations =
        volatile_storage ? tvm_ffi::Map{{tvm_ffi::Any(tvm_ffi::String("vura.volatile")), tvm_ffi::Any(true)}}
                         : tvm_ffi::Map();
    // A storage of its own whose type reads a binding inside its attachment
    // goes after that binding. A merged storage has a constant size and
    // serves buffers used before the binding: it stays at the attachment.
    std::optional<vura::Stmt> after_bind;
    if (group.size() == 1 && entry.allocations.size() == 1) after_bind = first.bind_anchor;
    const uint64_t s = plan.entries.size();
    plan.entries.push_back(PlannedStorage{
        buffer, vura::AllocBuffer::with_metadata(buffer, std::move(annotations), std::nullopt),
        entry.attach_scope, std::move(after_bind)});
    for (size_t k = 0; k < group.size(); ++k) {
      // Buffers sharing an entry all receive the same offset; only different entries of a group
      // lie at different ones.
      for (uint64_t id : planner.entries[group[k]].allocations) {
        plan.placements.set(planner.info(id).buffer, Placement{s, offsets[k]});
      }
    }
  }
  // The planner and layout still refer to this analysis, so the roots are moved out only after
  // their last use.
  plan.roots = std::move(analysis.roots);
  return plan;
}

vura::BufferVar StoragePlan::root(const vura::BufferVar& buffer) const {
  const vura::BufferVar* found = roots.find(buffer);
  return found != nullptr ? *found : buffer;
}

std::optional<std::pair<const PlannedStorage*, Placement>> StoragePlan::remap(
    const vura::BufferVar& buffer) const {
  // Placements are keyed by allocated buffers, so an alias is first resolved to its root and
  // shares that buffer's placement. The result is empty for a buffer that got no storage.
  const Placement* placement = placements.find(root(buffer));
  if (placement == nullptr) return std::nullopt;
  // The pointer refers into this plan's entries and becomes invalid when that vector is
  // reallocated or the plan is destroyed.
  return std::pair{&entries[placement->storage], *placement};
}

// Accepts a bare variable or a vura.buffer_data call on exactly one variable. An empty result
// makes analyze_declaration treat the declared buffer as its own root instead of an alias.
std::optional<ir::Var> buffer_data_var(const ir::Expr& expr) {
  if (ir::is_kind(expr.type_index(), ir::Kind::Var)) return tvm_ffi::convert<ir::Var>(tvm_ffi::AnyView(expr));
  if (expr.type_index() != ir::CallObj::type_index()) return std::nullopt;
  auto call = ir::Call::unchecked(expr);
  try {
    if (!call->op.same_as(ir::Op::get("vura.buffer_data"))) return std::nullopt;
  } catch (const tvm_ffi::Error&) {
    // An error raised while the operator is looked up or compared is taken as "not a buffer_data
    // call" and does not propagate.
    return std::nullopt;
  }
  if (call->args.size() != 1 || !ir::is_kind(call->args[0].type_index(), ir::Kind::Var)) {
    return std::nullopt;
  }
  return tvm_ffi::convert<ir::Var>(tvm_ffi::AnyView(call->args[0]));
}

// Keeps the buffer's memory scope but replaces its shape with a single dimension, so the result is
// flat whatever the original shape was.
vura::BufferVar resized_buffer(const vura::BufferVar& buffer, const ir::PrimType& element,
                               ir::PrimExpr extent) {
  auto type = vura::BufferType::new_(buffer.ty_in_place().scope.view(), element->dtype.str(),
                                     {std::move(extent)});
  return vura::buffer::with_type(buffer, std::move(type));
}

}  // namespace passes::storage
