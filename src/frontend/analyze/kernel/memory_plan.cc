// Building the memory plan. The steps run in a fixed order and the first
// failure ends the plan, so a kernel with several problems always reports
// the same one.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/layout/tmem_view.h"
#include "frontend/decode/decoded.h"
#include "frontend/manifest.h"
#include "support/checked_int.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;
using tvm::vura::BufferVar;
namespace checked = support::checked;

// Tensor memory: 128 lanes of 512 four-byte columns.
using limits::kTmemColumns;
using limits::kTmemLanes;
// One column across all 128 lanes takes 128 * 4 = 512 bytes.
constexpr int64_t kTmemColumnBytes = kTmemLanes * 4;

// The cast is unchecked, so the caller must have tested the node's kind with is_of for the same
// Obj.
template <class Obj>
const Obj& payload(tvm_ffi::AnyView value) {
  return *reinterpret_cast<const Obj*>(value.object());
}


std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// One storage while the plan is built: its views in order of first sight
// and its owner.
struct BackingBuilder {
  std::vector<std::pair<BufferVar, bool>> views;  // (buffer, is a parameter)
  IdSet view_set;
  // Kept so that capacity_of can find a pool capacity declared for this storage.
  tvm_ffi::ObjectRef storage_key;
  // read_group lets a storage through only when exactly one of these two owners is set.
  std::optional<BufferVar> parameter;
  std::optional<BufferVar> allocation;

  // The first sighting fixes a view's place and its parameter flag. Parameters are read before
  // declarations, so a parameter that is declared again stays marked as one.
  void append_view(const BufferVar& buffer, bool is_parameter) {
    if (view_set.add(buffer)) views.emplace_back(buffer, is_parameter);
  }
  void append_buffer(const BufferVar& buffer) { append_view(buffer, false); }
};

struct PointerView {
  BufferVar buffer;
  tvm::ir::Expr data;
  MemorySpace space;
};

// One storage group with its views' layouts, while it is placed.
struct Group {
  // A reference into the planner's builders_, which does not grow while groups are placed.
  // Position i means the same view in builder.views, layouts and names.
  const BackingBuilder& builder;
  std::vector<LayoutInfo> layouts;  // one per view
  std::vector<std::string> names;
  MemorySpace space;
  size_t owner;  // the owner's position among the views
  // In bytes, from the static element offset; read_group refuses an owner with a runtime offset.
  int64_t owner_start;

  const BufferVar& owner_buffer() const { return builder.views[owner].first; }
  const LayoutInfo& owner_layout() const { return layouts[owner]; }
  const std::string& owner_name() const { return names[owner]; }
  bool owned_by_parameter() const { return builder.parameter.has_value(); }
};

std::string scalar_text(const Scalar& value) {
  if (const int64_t* v = std::get_if<int64_t>(&value)) return std::to_string(*v);
  return "?";
}

tvm_ffi::Any scalar_operand(const Scalar& value) {
  if (const int64_t* v = std::get_if<int64_t>(&value)) return tvm_ffi::Any(*v);
  return tvm_ffi::Any(std::get<tvm::ir::PrimExpr>(value));
}

// Builds one plan by passing state from step to step through its members. The read steps collect
// references, capacities, the shape context and the storage groups; the place steps then turn
// groups, tensor-memory views and pointer views into entries of plan_. A step returns a Failure to
// stop the run, or nothing to go on.
class Planner {
 public:
  Planner(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func, const tvm_ffi::Array& statements,
          const tvm_ffi::Array& nodes, const BufferBindings& bindings)
      : ctx_(ctx), func_(func), statements_(statements), nodes_(nodes), bindings_(bindings) {}

  Result<MemoryPlan> run() {
    // The order carries dependencies as well as the choice of the reported failure. Layouts need
    // the Bind map from read_shape_context, parameters must be met before declarations, and
    // place_groups needs the pool capacities and the complete groups. check_pool_keys follows
    // place_groups, so a problem inside a group is reported ahead of a pool without an owner.
    for (auto step : {&Planner::read_references, &Planner::read_attributes, &Planner::read_shape_context,
                      &Planner::read_parameters, &Planner::read_declarations, &Planner::place_groups,
                      &Planner::check_pool_keys, &Planner::place_tmem, &Planner::place_pointer_views}) {
      if (std::optional<Failure> failure = (this->*step)()) return std::move(*failure);
    }
    // The plan is moved out, so a planner is good for one run.
    return std::move(plan_);
  }

  std::optional<ShapeExpressionContext> take_shapes() { return std::move(shapes_); }

 private:
  // Dereferences bind_map_, so it must not be called before read_shape_context has succeeded.
  Result<LayoutInfo> layout_of(const BufferVar& buffer) const {
    return ctx_.inspect_layout(buffer, *bind_map_);
  }

  // The buffers the kernel names directly (stores, regions, data
  // projections), and those it names at all (loads too).
  std::optional<Failure> read_references() {
    // The two sets serve different checks. A view outside its owner's range is an error only if it
    // is in direct_, while all_ decides the accessed flag of pointer-derived views.
    Result<std::vector<BufferVar>> direct = referenced_buffers(nodes_, false);
    if (!direct.ok()) return std::move(direct).failure();
    for (const BufferVar& buffer : direct.value()) direct_.add(buffer);
    Result<std::vector<BufferVar>> all = referenced_buffers(nodes_, true);
    if (!all.ok()) return std::move(all).failure();
    for (const BufferVar& buffer : all.value()) all_.add(buffer);
    return std::nullopt;
  }

  // The dynamic shared-memory size and the pool capacities.
  std::optional<Failure> read_attributes() {
    for (const tvm_ffi::AnyView statement : statements_) {
      if (!is_of(statement, Kind::AttrStmt)) continue;
      const auto& attr = payload<tvm::vura::AttrStmtObj>(statement);
      const std::string_view key = attr.attr_key.view();
      std::optional<Failure> failure;
      if (key == "vura.dyn_smem_bytes") failure = read_dyn_smem(attr);
      if (key == "vura.pool_max_bytes") failure = read_pool(attr);
      if (failure) return failure;
    }
    return std::nullopt;
  }

  std::optional<Failure> read_dyn_smem(const tvm::vura::AttrStmtObj& attr) {
    std::optional<int64_t> bytes = int_imm(attr.value);
    if (!bytes) return Failure::unsupported("vura.dyn_smem_bytes must be a non-negative IntImm");
    if (*bytes < 0) return Failure::unsupported("vura.dyn_smem_bytes cannot be negative");
    // Repeating the same size is accepted: 1024 twice is fine, 1024 and then 2048 is a conflict.
    if (dyn_smem_ && *dyn_smem_ != *bytes) {
      return Failure::unsupported("vura.dyn_smem_bytes has conflicting capacities " +
                                  std::to_string(*dyn_smem_) + " and " + std::to_string(*bytes));
    }
    dyn_smem_ = bytes;
    return std::nullopt;
  }

  std::optional<Failure> read_pool(const tvm::vura::AttrStmtObj& attr) {
    std::optional<int64_t> bytes = int_imm(attr.value);
    if (!bytes) {
      return Failure::unsupported("AttrStmt(vura.pool_max_bytes) must bind a buffer root to a non-negative IntImm");
    }
    if (!attr.node.is_object()) return Failure::host("ValueError", "pool_max_bytes node is not an object");
    tvm_ffi::ObjectRef key = tvm_ffi::ObjectRef::borrow(attr.node.view().object());
    Result<std::optional<BufferVar>> projected = decode::projected_buffer(key);
    if (!projected.ok()) return std::move(projected).failure();
    // A projection of a buffer is replaced by that buffer's storage key, so that capacities given
    // through different views of one storage meet under one key, the one capacity_of looks up. A
    // node that projects no buffer is itself used as the key, and check_pool_keys later tests that
    // it belongs to a group.
    if (projected.value()) {
      Result<tvm_ffi::ObjectRef> storage = bindings_.storage_key(*projected.value());
      if (!storage.ok()) return std::move(storage).failure();
      key = storage.value();
    }
    if (*bytes < 0) return Failure::unsupported("vura.pool_max_bytes cannot be negative");
    if (const int64_t* earlier = pools_.get(key)) {
      if (*earlier == *bytes) return std::nullopt;
      return Failure::unsupported("vura.pool_max_bytes has conflicting capacities " + std::to_string(*earlier) +
                                  " and " + std::to_string(*bytes));
    }
    pools_.insert(std::move(key), *bytes);
    return std::nullopt;
  }

  // The Bind map every layout inspection of the plan takes, and the shape
  // context that resolves runtime byte ends.
  std::optional<Failure> read_shape_context() {
    // Built once and shared: layout_of passes this map along for every view, and shapes_ later
    // resolves runtime byte ends. Both come from the same statements.
    Result<tvm_ffi::Map> map = map_from_pairs(statements_);
    if (!map.ok()) return std::move(map).failure();
    bind_map_ = std::move(map).value();
    Result<ShapeExpressionContext> shapes = ShapeExpressionContext::build(ctx_.analyzer, statements_, bindings_);
    if (!shapes.ok()) return std::move(shapes).failure();
    shapes_ = std::move(shapes).value();
    return std::nullopt;
  }

  // Returns the storage's builder and creates it on first sight. The pointer leads into a vector,
  // so the next call that adds a builder may invalidate it; callers finish with it before they ask
  // for another. The index is recorded before the push, when the vector's size equals the new
  // element's position.
  Result<BackingBuilder*> builder_for(const BufferVar& buffer) {
    Result<tvm_ffi::ObjectRef> key = bindings_.storage_key(buffer);
    if (!key.ok()) return std::move(key).failure();
    if (const size_t* index = builder_index_.get(key.value())) return &builders_[*index];
    builder_index_.insert(key.value(), builders_.size());
    builders_.push_back(BackingBuilder{{}, IdSet(), key.value(), std::nullopt, std::nullopt});
    return &builders_.back();
  }

  // Each buffer parameter owns its storage.
  std::optional<Failure> read_parameters() {
    Result<tvm_ffi::Array> parameters = catch_host([&] { return buffer_parameters(func_); });
    if (!parameters.ok()) return std::move(parameters).failure();
    for (const tvm_ffi::AnyView parameter : parameters.value()) {
      const BufferVar buffer = tvm_ffi::convert<BufferVar>(parameter);
      Result<BackingBuilder*> builder = builder_for(buffer);
      if (!builder.ok()) return std::move(builder).failure();
      BackingBuilder& b = *builder.value();
      // A second parameter on the same storage key fails, and the message names that second
      // parameter, since the first already holds the place of the owner.
      if (b.parameter) return buffer_failure(buffer_name(buffer), ":multiple parameters share one TIR data variable");
      b.parameter = buffer;
      b.append_view(buffer, true);
    }
    return std::nullopt;
  }

  // Allocations and declarations: tensor-memory views, pointer-derived
  // views, and views of a storage group.
  std::optional<Failure> read_declarations() {
    for (const tvm_ffi::AnyView statement : statements_) {
      const bool allocation = is_of(statement, Kind::AllocBuffer);
      if (!allocation && !is_of(statement, Kind::DeclBuffer)) continue;
      const BufferVar& buffer = allocation ? payload<tvm::vura::AllocBufferObj>(statement).buffer
                                           : payload<tvm::vura::DeclBufferObj>(statement).buffer;
      const std::string scope = buffer_scope(buffer);
      const std::string name = buffer_name(buffer);
      // Tensor-memory views leave the loop before builder_for is called, so they create no storage
      // group. Repeated declarations of one buffer are kept once, in order of first sight.
      if (is_tmem_scope(scope)) {
        if (allocation) return buffer_failure(name, ":TMEM must be declared, not allocated");
        if (tmem_seen_.add(buffer)) tmem_views_.push_back(buffer);
        continue;
      }
      if (!allocation) {
        const tvm::ir::Expr& data = payload<tvm::vura::DeclBufferObj>(statement).data;
        Result<std::optional<BufferVar>> projected = decode::projected_buffer(data);
        if (!projected.ok()) return std::move(projected).failure();
        // A declaration whose data projects no buffer has no storage to join and becomes a
        // pointer-derived view. One that does project a buffer falls through and joins the group
        // of its storage key.
        if (!projected.value()) {
          if (std::optional<Failure> failure = add_pointer_view(buffer, data, scope, name)) return failure;
          continue;
        }
      }
      Result<BackingBuilder*> builder = builder_for(buffer);
      if (!builder.ok()) return std::move(builder).failure();
      BackingBuilder& b = *builder.value();
      b.append_buffer(buffer);
      if (!allocation) continue;
      // Meeting the same allocated buffer again is harmless; a different buffer allocated on the
      // same storage is refused, since a group can have one owner.
      if (b.allocation && !same(*b.allocation, buffer)) {
        return buffer_failure(name, ":multiple AllocBuffer nodes share one data variable");
      }
      b.allocation = buffer;
    }
    return std::nullopt;
  }

  std::optional<Failure> add_pointer_view(const BufferVar& buffer, const tvm::ir::Expr& data,
                                          const std::string& scope, const std::string& name) {
    // The layout is inspected here for the check alone and not kept; place_pointer_views inspects
    // it again. Testing now makes a runtime shape fail at its declaration, before any group is
    // placed.
    Result<LayoutInfo> layout = layout_of(buffer);
    if (!layout.ok()) return std::move(layout).failure();
    if (!layout.value().physical_span) return buffer_failure(name, ":pointer-derived view has a runtime shape");
    Result<MemorySpace> space = space_of(scope, name);
    if (!space.ok()) return std::move(space).failure();
    pointer_views_.push_back({buffer, data, space.value()});
    return std::nullopt;
  }

  // One backing per storage group, in the order the groups were met.
  std::optional<Failure> place_groups() {
    for (const BackingBuilder& builder : builders_) {
      if (std::optional<Failure> failure = place_group(builder)) return failure;
    }
    return std::nullopt;
  }

  std::optional<Failure> place_group(const BackingBuilder& builder) {
    Result<Group> group = read_group(builder);
    if (!group.ok()) return std::move(group).failure();
    const Group& g = group.value();
    // Capacity and alias bounds are settled before plan_ is touched, so a failing group leaves no
    // partial entry behind.
    Result<Scalar> capacity = capacity_of(g);
    if (!capacity.ok()) return std::move(capacity).failure();
    if (std::optional<Failure> failure = check_alias_bounds(g, capacity.value())) return failure;
    // The index is the backing's position in plan_.backings, and the views below store it as their
    // link to the backing.
    const size_t index = plan_.backings.size();
    const int32_t alignment = g.owner_buffer().ty_in_place().data_alignment;
    BackingPlan backing{"backing_" + std::to_string(index), index, g.space, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt};
    // A capacity that is still an expression leaves capacity_bytes absent. Such a group is owned
    // by a parameter, because allocations with a runtime shape are refused in read_group.
    if (const int64_t* bytes = std::get_if<int64_t>(&capacity.value())) backing.capacity_bytes = *bytes;
    // An alignment of zero or less is left absent and not stored as a number.
    if (alignment > 0) backing.alignment = alignment;
    if (g.owned_by_parameter()) backing.parameter_name = g.owner_name();
    plan_.backings.push_back(std::move(backing));
    for (size_t i = 0; i < builder.views.size(); ++i) {
      const auto& [buffer, is_parameter] = builder.views[i];
      plan_.buffers.push_back(BufferPlan{index, g.layouts[i], g.names[i], buffer, std::nullopt, is_parameter,
                                         true, g.space});
    }
    return std::nullopt;
  }

  // The owner, the views' layouts and their one space.
  Result<Group> read_group(const BackingBuilder& builder) {
    std::vector<std::string> names;
    for (const auto& view : builder.views) names.push_back(buffer_name(view.first));
    if (builder.parameter && builder.allocation) {
      return buffer_failure(buffer_name(*builder.allocation), ":data variable is both parameter and allocated");
    }
    if (!builder.parameter && !builder.allocation) {
      return buffer_failure(joined_names(names), ":DeclBuffer data variable has no parameter or AllocBuffer owner");
    }
    std::vector<LayoutInfo> layouts;
    std::vector<MemorySpace> spaces;
    for (size_t i = 0; i < builder.views.size(); ++i) {
      const BufferVar& buffer = builder.views[i].first;
      Result<LayoutInfo> layout = layout_of(buffer);
      if (!layout.ok()) return std::move(layout).failure();
      Result<MemorySpace> space = space_of(buffer_scope(buffer), names[i]);
      if (!space.ok()) return std::move(space).failure();
      layouts.push_back(std::move(layout).value());
      spaces.push_back(space.value());
    }
    // Sorting brings equal spaces together so that unique can drop the repeats, and what remains
    // is the set of distinct spaces. Two shared views leave one entry and pass; one global and one
    // shared view leave two and fail.
    std::sort(spaces.begin(), spaces.end());
    spaces.erase(std::unique(spaces.begin(), spaces.end()), spaces.end());
    if (spaces.size() != 1) {
      return buffer_failure(joined_names(names), ":views sharing one data variable cross memory spaces");
    }
    const MemorySpace space = spaces[0];
    const BufferVar& owner = builder.parameter ? *builder.parameter : *builder.allocation;
    const std::string owner_name = buffer_name(owner);
    // Together with the next check this ties the space to the kind of owner: past both, a group is
    // global exactly when a parameter owns it. capacity_of and check_alias_bounds rely on that.
    if (space != MemorySpace::kGlobal && builder.parameter) {
      return buffer_failure(owner_name, ":parameter scope must be global");
    }
    if (space == MemorySpace::kGlobal && !builder.parameter) {
      return buffer_failure(owner_name, ":internal global allocation is unsupported");
    }
    const bool all_static = std::all_of(layouts.begin(), layouts.end(),
                                        [](const LayoutInfo& l) { return l.physical_span.has_value(); });
    if (!builder.parameter && !all_static) return buffer_failure(owner_name, ":internal allocation has a runtime shape");
    // The search below has no end test. It stops because the steps that set an owner also append
    // that buffer to the views.
    size_t owner_index = 0;
    while (!same(builder.views[owner_index].first, owner)) ++owner_index;
    const LayoutInfo& owner_layout = layouts[owner_index];
    if (owner_layout.runtime_elem_offset) {
      return buffer_failure(owner_name, ":allocation owner cannot have a runtime elem_offset");
    }
    Result<int64_t> owner_start = byte_start(owner_layout, owner_name);
    if (!owner_start.ok()) return std::move(owner_start).failure();
    return Group{builder, std::move(layouts), std::move(names), space, owner_index, owner_start.value()};
  }

  // Covers the static offset alone: offset 3 with 4-byte elements starts at byte 12. Callers rule
  // out a runtime offset first.
  static Result<int64_t> byte_start(const LayoutInfo& layout, const std::string& name) {
    return checked_size(name, "byte start",
                        [&] { return checked::mul(layout.element_bytes, layout.static_elem_offset); });
  }

  // The capacity: declared by a pool attribute (or the dynamic shared-memory
  // size), the owner's byte end, the largest view of a zero-extent shared
  // pool, or a runtime byte end of a runtime-sized parameter.
  Result<Scalar> capacity_of(const Group& g) {
    const LayoutInfo& owner = g.owner_layout();
    std::optional<int64_t> declared;
    // A pool capacity for the storage comes before the dynamic shared-memory size, which is a
    // fallback for owners in the "shared.dyn" scope. If neither exists, declared stays empty and
    // the layout decides.
    if (const int64_t* pool = pools_.get(g.builder.storage_key)) declared = *pool;
    if (!declared && buffer_scope(g.owner_buffer()) == "shared.dyn") declared = dyn_smem_;
    if (declared) {
      if (g.space != MemorySpace::kShared || g.owned_by_parameter()) {
        return Failure::unsupported("vura.pool_max_bytes requires an internal shared-memory allocation");
      }
      const std::string exceeds = ":declared allocation exceeds vura.pool_max_bytes=" + std::to_string(*declared);
      if (g.owner_start != 0) return buffer_failure(g.owner_name(), exceeds);
      if (owner.physical_span) {
        Result<int64_t> end = owner.byte_end();
        if (!end.ok()) return std::move(end).failure();
        // The owner may fill the pool exactly: with 4096 declared, an end of 4096 passes and 4100
        // fails. The result is the declared size even when the owner ends earlier.
        if (end.value() > *declared) return buffer_failure(g.owner_name(), exceeds);
      }
      return Scalar(*declared);
    }
    // Only a parameter can get here without a static span. Its byte end is built as an expression
    // and resolved through the shape context, which may yield a number or leave an expression.
    if (!owner.physical_span) {
      Result<Scalar> end = buffer_byte_end_expression(g.owner_buffer(), owner);
      if (!end.ok()) return end;
      return shapes_->resolve(ctx_.analyzer, end.value(), bindings_);
    }
    // A shared allocation of zero extent at byte 0 stands for a pool whose size must come from its
    // views. Every other owner with a static span is as large as its own byte end.
    const bool pool_owner = g.space == MemorySpace::kShared && !g.owned_by_parameter() && g.owner_start == 0 &&
                            *owner.physical_span == 0;
    if (!pool_owner) {
      Result<int64_t> end = owner.byte_end();
      if (!end.ok()) return std::move(end).failure();
      return Scalar(end.value());
    }
    int64_t largest = 0;
    for (size_t i = 0; i < g.layouts.size(); ++i) {
      const LayoutInfo& view = g.layouts[i];
      // Views without a static end cannot contribute a number, and the owner itself is empty.
      // Views ending at 256 and 1024 give the pool 1024 bytes.
      if (i == g.owner || view.runtime_elem_offset || !view.physical_span) continue;
      Result<int64_t> end = view.byte_end();
      if (!end.ok()) return std::move(end).failure();
      largest = std::max(largest, end.value());
    }
    if (largest == 0) {
      return buffer_failure(g.owner_name(),
                            ":zero-extent shared pool owner has no positive static view span or declared pool capacity");
    }
    return Scalar(largest);
  }

  // Every view but the owner lies inside the owner's range, except views
  // with a runtime offset or explicit strides, and what the rules below
  // accept without a proof.
  std::optional<Failure> check_alias_bounds(const Group& g, const Scalar& capacity) {
    const int64_t* static_capacity = std::get_if<int64_t>(&capacity);
    for (size_t i = 0; i < g.layouts.size(); ++i) {
      const LayoutInfo& view = g.layouts[i];
      if (i == g.owner || view.runtime_elem_offset || view.explicit_strides) continue;
      const BufferVar& buffer = g.builder.views[i].first;
      Result<int64_t> start = byte_start(view, g.names[i]);
      if (!start.ok()) return std::move(start).failure();
      // Groups outside global memory are owned by allocations: static.
      const bool static_check =
          static_capacity != nullptr && (g.space != MemorySpace::kGlobal || view.physical_span);
      // With numbers on both sides the ranges are compared directly. For an owner range of [0,
      // 1024), a view of [512, 1536) is outside, but it fails the plan only if a store, region or
      // data projection names it. Being loaded or merely declared is not enough.
      if (static_check) {
        Result<int64_t> end = view.byte_end();
        if (!end.ok()) return std::move(end).failure();
        const bool outside = start.value() < g.owner_start || end.value() > *static_capacity;
        if (outside && direct_.contains(buffer)) {
          return buffer_failure(g.names[i], ":byte range [" + std::to_string(start.value()) + ", " +
                                                std::to_string(end.value()) + ") exceeds owner " + g.owner_name() +
                                                " range [" + std::to_string(g.owner_start) + ", " +
                                                scalar_text(capacity) + ")");
        }
        continue;
      }
      Result<bool> proven = prove_within(buffer, view, start.value() >= g.owner_start, capacity);
      if (!proven.ok()) return std::move(proven).failure();
      // A runtime-sized owner accepts every view; a static one a view of
      // its own element size.
      const bool accepted = static_capacity == nullptr || view.element_bytes == g.owner_layout().element_bytes;
      // A missing proof alone does not fail the plan. Under a static owner with 4-byte elements, a
      // runtime-sized view with 4-byte elements is accepted unproven, while one with 2-byte
      // elements needs the proof.
      if (!proven.value() && !accepted) {
        return buffer_failure(g.names[i], ":cannot prove alias bounds within runtime-sized owner " + g.owner_name());
      }
    }
    return std::nullopt;
  }

  // Whether the view's resolved byte end provably stays within `capacity`.
  Result<bool> prove_within(const BufferVar& buffer, const LayoutInfo& view, bool starts_inside,
                            const Scalar& capacity) {
    Result<Scalar> end = buffer_byte_end_expression(buffer, view);
    if (!end.ok()) return std::move(end).failure();
    Result<Scalar> resolved = shapes_->resolve(ctx_.analyzer, end.value(), bindings_);
    if (!resolved.ok()) return std::move(resolved).failure();
    // Tested after the byte end is resolved, so a failure to resolve it is reported even for a
    // view that starts before its owner. False means unproven, which the caller weighs further.
    if (!starts_inside) return false;
    Result<tvm::ir::PrimExpr> bound =
        op_binary("_OpLE", scalar_operand(resolved.value()), scalar_operand(capacity));
    if (!bound.ok()) return std::move(bound).failure();
    return catch_host([&] { return ctx_.analyzer.can_prove(bound.value()); });
  }

  // Every pool capacity names a storage group.
  std::optional<Failure> check_pool_keys() {
    bool owned = true;
    // A key counts as owned if builder_for has met it, so variables behind nothing but
    // tensor-memory or pointer-derived views do not qualify. The check must wait until all
    // declarations are read.
    pools_.for_each([&](const tvm_ffi::ObjectRef& key, int64_t) { owned = owned && builder_index_.contains(key); });
    if (owned) return std::nullopt;
    return Failure::unsupported("vura.pool_max_bytes refers to a data variable without an allocation owner");
  }

  // One backing for every tensor-memory view.
  std::optional<Failure> place_tmem() {
    if (tmem_views_.empty()) return std::nullopt;
    std::vector<LayoutInfo> layouts;
    int64_t columns = 0;
    bool unknown_position = false;
    for (const BufferVar& buffer : tmem_views_) {
      Result<LayoutInfo> layout = layout_of(buffer);
      if (!layout.ok()) return std::move(layout).failure();
      const LayoutInfo& view = layout.value();
      // One view lacking an allocated address or a column base is enough to make the position
      // unknown for the shared backing, which then spans at least all 512 columns.
      unknown_position = unknown_position || !view.tmem_allocated_addr || !view.tmem_column_base;
      if (view.tmem_allocated_addr) {
        Result<int64_t> end = tmem_end_column(view, buffer_name(buffer));
        if (!end.ok()) return std::move(end).failure();
        columns = std::max(columns, end.value());
      }
      layouts.push_back(std::move(layout).value());
    }
    if (unknown_position) columns = std::max(columns, kTmemColumns);
    // The lower bound catches views that are all positioned but end at column 0; the upper one
    // catches views that reach past the last column.
    if (columns < 1 || columns > kTmemColumns) {
      return Failure::unsupported("TMEM physical column span " + std::to_string(columns) + " is outside 1..512");
    }
    const size_t index = plan_.backings.size();
    // A single backing holds every view. Ending at column 3, it gets 3 * 512 = 1536 bytes; all 512
    // columns give 262144.
    plan_.backings.push_back(BackingPlan{"backing_" + std::to_string(index), index, MemorySpace::kTmem,
                                         columns * kTmemColumnBytes, std::nullopt, std::nullopt,
                                         static_cast<uint64_t>(kTmemLanes), static_cast<uint64_t>(columns)});
    for (size_t i = 0; i < tmem_views_.size(); ++i) {
      plan_.buffers.push_back(BufferPlan{index, std::move(layouts[i]), buffer_name(tmem_views_[i]), tmem_views_[i],
                                         std::nullopt, false, true, MemorySpace::kTmem});
    }
    return std::nullopt;
  }

  // The 32-bit column after the view: a partial column counts as one.
  static Result<int64_t> tmem_end_column(const LayoutInfo& view, const std::string& name) {
    return checked_size(name, "tensor-memory end", [&] {
      // Adding 31 before the division rounds up to whole columns. Three 2-byte elements at offset
      // 0 take 8 * 2 * 3 = 48 bits, and (48 + 31) / 32 = 2 columns, so an allocated address of 10
      // ends at column 12. The address is dereferenced, so the caller must have tested it.
      const int64_t elements = checked::add(view.tmem_column_span.value_or(0), view.static_elem_offset);
      const int64_t bits = checked::mul(checked::mul(8, view.element_bytes), elements);
      return checked::add(*view.tmem_allocated_addr, checked::add(bits, 31) / 32);
    });
  }

  // Pointer-derived views, without a backing.
  std::optional<Failure> place_pointer_views() {
    for (const PointerView& view : pointer_views_) {
      Result<LayoutInfo> layout = layout_of(view.buffer);
      if (!layout.ok()) return std::move(layout).failure();
      // These entries come last in plan_.buffers and carry the data pointer where other views
      // carry a backing index. Loads count as access here.
      plan_.buffers.push_back(BufferPlan{std::nullopt, std::move(layout).value(), buffer_name(view.buffer),
                                         view.buffer, view.data, false, all_.contains(view.buffer), view.space});
    }
    return std::nullopt;
  }

  // The inputs are held by reference and must outlive the planner, which holds because
  // build_memory_plan keeps it as a local.
  const Ctx& ctx_;
  const tvm::vura::stmt::PrimFunc& func_;
  const tvm_ffi::Array& statements_;
  const tvm_ffi::Array& nodes_;
  const BufferBindings& bindings_;

  IdSet direct_;
  IdSet all_;
  std::optional<int64_t> dyn_smem_;
  IdMap<int64_t> pools_;  // pool capacities by storage key
  std::optional<tvm_ffi::Map> bind_map_;
  std::optional<ShapeExpressionContext> shapes_;
  // Order of first sight, parameters first; place_groups numbers the backings in this order.
  std::vector<BackingBuilder> builders_;
  IdMap<size_t> builder_index_;  // storage key -> position in builders_
  std::vector<BufferVar> tmem_views_;
  IdSet tmem_seen_;
  std::vector<PointerView> pointer_views_;
  MemoryPlan plan_;
};

}  // namespace

Result<MemoryPlan> build_memory_plan(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                                     const tvm_ffi::Array& statements, const tvm_ffi::Array& nodes,
                                     const BufferBindings& bindings,
                                     std::optional<ShapeExpressionContext>* shapes) {
  Planner planner(ctx, func, statements, nodes, bindings);
  Result<MemoryPlan> plan = planner.run();
  // The shape context is moved out only after a successful run. On failure the caller's optional
  // keeps what it held.
  if (plan.ok() && shapes != nullptr) *shapes = planner.take_shapes();
  return plan;
}

}  // namespace frontend::analyze
