#include "extra/every_object_count.h"

#include <array>
#include <cstdint>
#include <vector>

#include "extra/meeting.h"
#include "extra/structural_visit.h"
#include "extra/type_plan.h"
#include "ffi/array.h"
#include "ffi/map_bulk.h"
#include "ffi/object.h"
#include "support/call_cache.h"
#include "support/checked_int.h"
#include "support/stack_guard.h"

namespace tvm_ffi::extra {
namespace {

using support::checked::saturating_add;

// Where a field the framework reads holds its value, by the field's storage:
// an object reference (null: none), or a value cell.
enum class Storage : uint8_t { kReference, kCell };
struct HeldField {
  int64_t offset;
  Storage storage;
};

// How the walk reads an object of a type: its fields in place, an array's
// items or a map's entries in place (as their hooks visit them), or through
// the framework (a type with another hook, a field of a storage the walk
// does not read, no type information).
enum class Reading : uint8_t { kUnknown, kFields, kArray, kMap, kFramework };
struct Layout {
  Reading reading = Reading::kUnknown;
  std::vector<HeldField> fields;  // kFields: those that may hold an object, in the framework's order
};

// The storage of a field the framework reads, by its static type and size;
// false for one that holds no object (a number, a flag, a data type); an
// unknown storage sends the type to the framework.
bool storage_of(const TVMFFIFieldInfo& field, Storage& storage, bool& holds_object) {
  const int32_t index = field.field_static_type_index;
  holds_object = true;
  if (index >= kTVMFFIStaticObjectBegin && field.size == 8) {
    storage = Storage::kReference;
    return true;
  }
  if (index == kTVMFFIAny && (field.size == 8 || field.size == 16)) {
    storage = field.size == 8 ? Storage::kReference : Storage::kCell;
    return true;
  }
  if (index >= kTVMFFIInt && index <= kTVMFFIDLTensorPtr && !has_registered_visit_hook(index)) {
    holds_object = false;
    return true;
  }
  return false;
}

Layout make_layout(int32_t index) {
  Layout layout;
  layout.reading = Reading::kFramework;
  if (has_registered_visit_hook(index)) {
    if (index == kTVMFFIArray) layout.reading = Reading::kArray;
    if (index == kTVMFFIMap) layout.reading = Reading::kMap;
    return layout;
  }
  const TypePlan* plan = type_plan(index);
  if (plan == nullptr || !plan->reads_unchecked) return layout;
  for (const TVMFFIFieldInfo* field : plan->fields) {
    Storage storage{};
    bool holds_object = false;
    if (!storage_of(*field, storage, holds_object)) return layout;
    if (holds_object) layout.fields.push_back(HeldField{field->offset, storage});
  }
  layout.reading = Reading::kFields;
  return layout;
}

// The layouts of the types met in one walk; indices past the table are
// rare and read through the framework.
constexpr int32_t kLaidOutIndices = 4096;

class Layouts {
 public:
  const Layout& of(int32_t index) {
    if (index < 0 || index >= kLaidOutIndices) return framework_;
    const auto slot = static_cast<size_t>(index);
    if (slot >= layouts_.size()) layouts_.resize(slot + 1);
    Layout& layout = layouts_[slot];
    if (layout.reading == Reading::kUnknown) layout = make_layout(index);
    return layout;
  }

 private:
  std::vector<Layout> layouts_;
  Layout framework_{Reading::kFramework, {}};
};

// A value still to be met, at its depth in levels of the framework's walk
// (the root's is 1), or an entered shared object whose count is kept once
// everything under it has been met.
struct Pending {
  TVMFFIAny value;
  uint64_t before;
  uint32_t depth;
  bool leaving;
};

// The framework's walk of a value met at `depth`, its levels counted below
// the levels of the walk that meets it, as the framework's own walk would
// count them.
void count_structurally_at(OccurrenceCount& count, AnyView value, uint32_t depth) {
  support::detail::ThreadStack& stack = support::this_thread_stack();
  const size_t levels = depth - 1;
  stack.depth += levels;
  struct Restore {
    support::detail::ThreadStack& stack;
    size_t levels;
    ~Restore() { stack.depth -= levels; }
  } restore{stack, levels};
  count_occurrences_structurally(count, value);
}

class EveryObjectWalk {
 public:
  explicit EveryObjectWalk(OccurrenceCount& count) : count_(count) {}

  void walk(AnyView root) {
    const size_t base = support::this_thread_stack().depth;
    const size_t limit = support::depth_limit();
    const detail::Meeting& meeting = *this_thread_meeting();
    push_value(root.raw(), 1);
    while (!pending_.empty()) {
      const Pending next = pending_.back();
      pending_.pop_back();
      if (next.leaving) {
        const uint64_t under = count_.occurrences - next.before;
        count_.counts.set(next.value.v_obj, under);
        recent(next.value.v_obj) = Recent{next.value.v_obj, under};
        continue;
      }
      if (base + next.depth > limit) {
        // The framework's walk stops here with the depth limit's error, met
        // in the same order with the same counts kept: let it say so.
        pending_.clear();
        count_occurrences_structurally(count_, root);
        return;
      }
      if (next.value.type_index < kTVMFFIStaticObjectBegin) {
        count_structurally_at(count_, AnyView(next.value), next.depth);
        continue;
      }
      const TVMFFIObject* object = next.value.v_obj;
      const Layout& layout = layouts_.of(next.value.type_index);
      if (layout.reading == Reading::kFramework) {
        count_structurally_at(count_, AnyView(next.value), next.depth);
        continue;
      }
      OccurrenceCount& c = count_;
      ++c.references;
      const bool shared = next.depth == 1 ? may_meet_again(meeting, object, 1) : strong_count(object) > 1;
      if (shared) {
        Recent& last = recent(object);
        if (last.object == object) {
          c.occurrences = saturating_add(c.occurrences, last.count);
          continue;
        }
        if (const uint64_t* known = c.counts.find(object)) {
          c.occurrences = saturating_add(c.occurrences, *known);
          last = Recent{object, *known};
          continue;
        }
        pending_.push_back(Pending{next.value, c.occurrences, next.depth, true});
      }
      ++c.objects;
      ++c.distinct;
      c.occurrences = saturating_add(c.occurrences, 1);
      push_children(object, layout, next.depth + 1);
    }
  }

 private:
  // A value a field or an entry holds: an object, or another value with a
  // hook of its own; nothing else holds anything the walk counts.
  void push_value(const TVMFFIAny& value, uint32_t depth) {
    if (value.type_index == kTVMFFINone) return;
    if (value.type_index < kTVMFFIStaticObjectBegin && !plain_value_has_hook(value.type_index)) return;
    pending_.push_back(Pending{value, 0, depth, false});
  }
  // Asked of every string a field holds: looked up once per index.
  bool plain_value_has_hook(int32_t index) {
    if (index < 0) return has_registered_visit_hook(index);
    int8_t& known = plain_hooks_[static_cast<size_t>(index)];
    if (known < 0) known = has_registered_visit_hook(index) ? 1 : 0;
    return known != 0;
  }
  void push_object(const TVMFFIObject* object, uint32_t depth) {
    if (object == nullptr) return;
    TVMFFIAny value{};
    value.type_index = object->type_index;
    value.v_obj = const_cast<TVMFFIObject*>(object);
    pending_.push_back(Pending{value, 0, depth, false});
  }

  // Pushed last first, so that they are met in the framework's order.
  void push_children(const TVMFFIObject* object, const Layout& layout, uint32_t depth) {
    switch (layout.reading) {
      case Reading::kFields: {
        const char* base = reinterpret_cast<const char*>(object);
        for (auto field = layout.fields.rbegin(); field != layout.fields.rend(); ++field) {
          const char* at = base + field->offset;
          if (field->storage == Storage::kReference) {
            push_object(*reinterpret_cast<const TVMFFIObject* const*>(at), depth);
          } else {
            push_value(*reinterpret_cast<const TVMFFIAny*>(at), depth);
          }
        }
        return;
      }
      case Reading::kArray: {
        const std::span<const AnyView> items = items_of(object);
        for (auto item = items.rbegin(); item != items.rend(); ++item) push_value(item->raw(), depth);
        return;
      }
      case Reading::kMap: {
        entries_.clear();
        for_each_entry(
            object,
            [](void* to, AnyView key, AnyView value) {
              auto& entries = *static_cast<std::vector<TVMFFIAny>*>(to);
              entries.push_back(key.raw());
              entries.push_back(value.raw());
            },
            &entries_);
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) push_value(*entry, depth);
        return;
      }
      default: return;
    }
  }

  // The counts of shared objects met lately, in front of the count's own
  // table: a kernel's nodes name a few types, buffers and literals over and
  // over. Each slot holds what the table holds for its object.
  struct Recent {
    const TVMFFIObject* object;
    uint64_t count;
  };
  static constexpr size_t kRecentSlots = 256;
  Recent& recent(const TVMFFIObject* object) noexcept {
    return recent_[(reinterpret_cast<uintptr_t>(object) >> 4 ^ reinterpret_cast<uintptr_t>(object) >> 12) &
                   (kRecentSlots - 1)];
  }

  OccurrenceCount& count_;
  std::array<Recent, kRecentSlots> recent_{};
  Layouts layouts_;
  std::vector<Pending> pending_;
  std::vector<TVMFFIAny> entries_;
  std::array<int8_t, kTVMFFIStaticObjectBegin> plain_hooks_ = make_unknown_hooks();

  static std::array<int8_t, kTVMFFIStaticObjectBegin> make_unknown_hooks() {
    std::array<int8_t, kTVMFFIStaticObjectBegin> unknown{};
    unknown.fill(-1);
    return unknown;
  }
};

}  // namespace

bool counts_every_object(const OccurrenceCount& count) noexcept {
  return count.counted == &every_kind && count.kept == &every_kind && count.skipped == nullptr &&
         count.detached == nullptr && count.leaf_objects == nullptr && count.whole == nullptr &&
         count.marked == nullptr;
}

void count_every_object(OccurrenceCount& count, AnyView root) {
  // The plans met stay the thread's for the whole walk, as in a run of the
  // framework's.
  const support::CallScope call;
  begin_type_plan_run();
  EveryObjectWalk(count).walk(root);
}

}  // namespace tvm_ffi::extra
