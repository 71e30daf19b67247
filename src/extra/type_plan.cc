/*
 * Builds one plan per type index, keeps it in a per-thread table, and replaces it when the host's
 * type information has changed. A lookup returns a plan already checked in the current run at
 * once; otherwise it compares the plan with the host's data, then stamps it or builds a new one.
 * Starting a run only advances a counter, so a plan is compared again at its next use. Field reads
 * use the plan to choose between the checked and the unchecked reader.
 */
#include "extra/type_plan.h"

#include <memory>
#include <unordered_map>

#include "support/call_cache.h"

namespace tvm_ffi::extra {
namespace {

// Indices past this are rare enough to be planned at each use.
constexpr int32_t kLargestRemembered = 1 << 16;

// The plans of a thread, kept for the call under way (support/call_cache.h).
struct PlanTable {
  std::vector<std::unique_ptr<TypePlan>> by_index;
  std::unordered_map<int32_t, std::unique_ptr<TypePlan>> large;
  // Plans replaced while walks may still hold them; freed with the call.
  std::vector<std::unique_ptr<TypePlan>> retired;
  uint64_t run = 1;  // the thread's current run of walks
};
PlanTable& plans() { return support::call_cache<PlanTable>(); }

// The upper bound is tested by subtraction, so offset plus size is never computed and cannot
// overflow: with a total of 40 and a size of 8, offset 32 passes and 33 fails.
bool field_readable(const TVMFFITypeInfo& info, const TVMFFIFieldInfo& field) {
  const int64_t total_size = info.metadata != nullptr ? info.metadata->total_size : 0;
  const int64_t field_size = field.size > 0 ? field.size : 0;
  return field.getter != nullptr && field.offset >= 0 &&
         (total_size <= 0 || field.offset <= total_size - field_size);
}

std::unique_ptr<TypePlan> make_plan(const TVMFFITypeInfo* info) {
  auto plan = std::make_unique<TypePlan>();
  plan->info = info;
  plan->structural_kind =
      info->metadata != nullptr ? info->metadata->structural_eq_hash_kind : kTVMFFISEqHashKindUnsupported;
  // One unreadable field turns this off for the whole plan. Ignored fields have no say, since they
  // are not in the plan's list.
  plan->reads_unchecked = true;
  plan->metadata = info->metadata;
  FieldLevels levels(*info);
  for (int32_t l = 0; l < levels.size(); ++l) {
    const TVMFFITypeInfo* level = levels[l];
    // A null level is stored as null and 0, so positions still match when still_current compares
    // level by level.
    plan->levels.emplace_back(level != nullptr ? level->fields : nullptr,
                              level != nullptr ? level->num_fields : 0);
  }
  for_each_field_info(*info, [&](const TVMFFIFieldInfo& field) {
    if ((field.flags & kTVMFFIFieldFlagBitMaskSEqHashIgnore) != 0) return true;
    plan->fields.push_back(&field);
    plan->reads_unchecked = plan->reads_unchecked && field_readable(*info, field);
    return true;
  });
  return plan;
}

bool still_current(const TypePlan& plan) {
  if (plan.info->metadata != plan.metadata) return false;
  FieldLevels levels(*plan.info);
  for (int32_t l = 0; l < levels.size(); ++l) {
    const TVMFFITypeInfo* level = levels[l];
    const auto& [fields, count] = plan.levels[static_cast<size_t>(l)];
    if (level == nullptr ? fields != nullptr || count != 0
                         : level->fields != fields || level->num_fields != count) {
      return false;
    }
  }
  return true;
}

}  // namespace

void begin_type_plan_run() noexcept { ++plans().run; }

const TypePlan* type_plan(int32_t type_index) {
  PlanTable& table = plans();
  // Index 65535 is the last one kept in the vector; 65536 and negative indices go to the map, and
  // the cast value below is then unused.
  const bool small = type_index >= 0 && type_index < kLargestRemembered;
  const auto i = static_cast<size_t>(type_index);
  if (small && i >= table.by_index.size()) table.by_index.resize(i + 1);
  std::unique_ptr<TypePlan>& slot = small ? table.by_index[i] : table.large[type_index];
  const uint64_t run = table.run;
  if (slot != nullptr && slot->checked_in_run == run) return slot.get();
  if (slot != nullptr && still_current(*slot)) {
    slot->checked_in_run = run;
    return slot.get();
  }
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(type_index);
  if (info == nullptr) return nullptr;
  // A walk further up the stack may be iterating this plan's fields, and assigning over the slot
  // would free it under that walk.
  if (slot != nullptr) table.retired.push_back(std::move(slot));
  slot = make_plan(info);
  slot->checked_in_run = run;
  return slot.get();
}

bool read_planned_field(const TypePlan& plan, TVMFFIObject* obj, const TVMFFIFieldInfo& field,
                        TraversalPhase phase, TVMFFIAny& slot, ObjectRef& error) {
  if (plan.reads_unchecked) return read_field_value(obj, field, phase, slot, error);
  return read_reflected_field(obj, *plan.info, field, phase, slot, error);
}

}  // namespace tvm_ffi::extra
