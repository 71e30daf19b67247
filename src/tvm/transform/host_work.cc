#include "tvm/transform/host_work.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "extra/occurrences.h"
#include "extra/structural_visit.h"
#include "ffi/array.h"
#include "ffi/object.h"
#include "ffi/type_answers.h"
#include "support/bounds.h"
#include "support/checked_int.h"
#include "tvm/ir/call.h"
#include "tvm/ir/node.h"
#include "tvm/ir/node_net.h"
#include "tvm/ir/operands.h"

namespace tvm::transform {
namespace {

using support::checked::saturating_add;
using support::checked::saturating_mul;
using tvm_ffi::AnyView;

// ---------------------------------------------------------------- what the host walks
// The host functions that read only the objects they are handed, by name
// (`prefix`: every name that starts so). Every other function walks all of
// what it is handed: the analyzer's queries, bindings and constraints, the
// simplifiers, the index and buffer rewrites, structural equality and
// hashing, deep equality, the function rewrites and analyses, printing.
struct HandedOnlyRow {
  std::string_view name;
  bool prefix;
};
constexpr HandedOnlyRow kHandedOnly[] = {
    // containers
    {"ffi.Map", false},
    {"ffi.MapSize", false},
    {"ffi.MapGetItem", false},
    {"ffi.MapCount", false},
    {"ffi.List", false},
    {"ffi.ListSize", false},
    {"ffi.ListGetItem", false},
    {"ffi.MakeObjectFromPackedArgs", false},
    // operators, names and types
    {"ir.GetOp", false},
    {"ir.OpGetAttr", false},
    {"ir.OpHasAttr", false},
    {"ir.TypeMissing", false},
    {"ir.UniqueNameSupply", true},
    {"relax.", true},
    // one node built over its operands
    {"prim._Op", true},
    {"prim._cast", false},
    {"prim.Cast", false},
    {"prim.convert", false},
    {"prim.bitwise_", true},
    {"prim.left_shift", false},
    {"prim.right_shift", false},
    {"vura.BufferLoad", false},
    {"vura.BufferData", false},
    {"vura.IterVar", false},
    {"vura.reinterpret", false},
    // analyzer settings and interval sets
    {"sym.Analyzer", false},
    {"sym.AnalyzerSetMaximumRewriteSteps", false},
    {"sym.AnalyzerSetEnabledExtensions", false},
    {"sym.intset_interval", false},
    {"sym.IntervalSetGetMax", false},
    // targets, passes and the compiler's support queries
    {"target.", true},
    {"transform.", true},
    {"vura.transform.", true},
    {"tvm.support.", true},
};

// ---------------------------------------------------------------- the walk
// How the walk meets an object of a type index.
enum class Form : uint8_t {
  kNotEntered,  // no expression or statement under it: a leaf, text, an opaque state
  kInPlace,     // the common expression kinds, counted, their operands in place
  kArray,       // its items
  kRange,       // its minimum and extent
  kOther,       // through the structural framework
};

// Whether objects of `info`'s type hold nothing a walk enters: no reflected
// field (nor an ancestor's) and no visit hook.
bool holds_nothing(int32_t index, const TVMFFITypeInfo* info) {
  if (info == nullptr || tvm_ffi::extra::has_registered_visit_hook(index)) return false;
  if (info->num_fields != 0) return false;
  for (int32_t depth = 0; depth < info->type_depth; ++depth) {
    const TVMFFITypeInfo* ancestor = info->type_ancestors[depth];
    if (ancestor == nullptr || ancestor->num_fields != 0) return false;
  }
  return true;
}

Form classify(int32_t index) {
  switch (index) {
    case kTVMFFIArray: return Form::kArray;
    case kTVMFFIMap: return Form::kOther;
    case kTVMFFIStr:
    case kTVMFFIBytes:
    case kTVMFFIFunction:
    case kTVMFFIError: return Form::kNotEntered;
    default: break;
  }
  switch (ir::operand_form(index)) {
    case ir::OperandForm::kLeaf: return Form::kNotEntered;
    case ir::OperandForm::kInPlace: return Form::kInPlace;
    case ir::OperandForm::kOther: break;
  }
  if (index == ir::RangeObj::type_index()) return Form::kRange;
  if (tvm_ffi::extra::leaf_occurrence_kind(index)) return Form::kNotEntered;
  return holds_nothing(index, tvm_ffi::known_type_info(index)) ? Form::kNotEntered : Form::kOther;
}

struct FormAnswers;
Form form_of(int32_t index) {
  return tvm_ffi::TypeAnswers<FormAnswers, Form>::get(index, [&] { return classify(index); });
}

// The room a walk works in, one per thread and reused by every walk on it:
// a host call is frequent and small, and a table allocated afresh for each
// would cost the allocator more than the walk (a block past a kilobyte
// makes it sort its free lists). A walk that grew the room past
// kKeptSlots gives it back when it ends.
struct Step {
  const TVMFFIObject* object;
  uint64_t before;  // kEntering, or the total when the shared object was entered
};
constexpr uint64_t kEntering = ~uint64_t{0};
constexpr size_t kKeptSlots = 4096;

// The occurrences under each shared object walked so far, by address, for
// the walk of one stamp: slots of an earlier walk read as empty.
class SharedCounts {
 public:
  void start() noexcept {
    used_ = 0;
    if (++stamp_ == 0) {
      for (Slot& slot : slots_) slot.stamp = 0;
      stamp_ = 1;
    }
  }
  void finish() noexcept {
    if (slots_.size() > kKeptSlots) std::vector<Slot>().swap(slots_);
  }
  const uint64_t* find(const TVMFFIObject* key) const noexcept {
    if (used_ == 0) return nullptr;
    const Slot& slot = slots_[slot_of(key)];
    return slot.stamp == stamp_ ? &slot.count : nullptr;
  }
  void set(const TVMFFIObject* key, uint64_t count) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[slot_of(key)];
    if (slot.stamp != stamp_) ++used_;
    slot = Slot{key, count, stamp_};
  }

 private:
  struct Slot {
    const TVMFFIObject* key = nullptr;
    uint64_t count = 0;
    uint32_t stamp = 0;
  };
  size_t slot_of(const TVMFFIObject* key) const noexcept {
    const size_t mask = slots_.size() - 1;
    size_t i = (reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull >> 24 & mask;
    while (slots_[i].stamp == stamp_ && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(256, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.stamp == stamp_) slots_[slot_of(slot.key)] = slot;
    }
  }

  std::vector<Slot> slots_;  // empty, or a power of two at most half full
  size_t used_ = 0;
  uint32_t stamp_ = 0;
};

struct WalkRoom {
  std::vector<Step> stack;
  SharedCounts counts;
  bool busy = false;
};

// The thread's room; a walk never runs inside another on one thread (the
// door's counter is paused while it walks), so the room is free.
class TakenRoom {
 public:
  TakenRoom() : room_(thread_room()) {
    if (room_.busy) throw std::logic_error("a walk of what a host call is handed runs inside another");
    room_.busy = true;
  }
  ~TakenRoom() {
    room_.counts.finish();
    if (room_.stack.capacity() > kKeptSlots) std::vector<Step>().swap(room_.stack);
    room_.stack.clear();
    room_.busy = false;
  }
  TakenRoom(const TakenRoom&) = delete;
  TakenRoom& operator=(const TakenRoom&) = delete;
  WalkRoom& operator*() const noexcept { return room_; }

 private:
  static WalkRoom& thread_room() {
    thread_local WalkRoom room;
    return room;
  }
  WalkRoom& room_;
};

// Pushes `object` for a walk to meet unless no expression or statement is
// under it.
void push_entered(std::vector<Step>& stack, const TVMFFIObject* object) {
  if (object != nullptr && form_of(object->type_index) != Form::kNotEntered) stack.push_back(Step{object, kEntering});
}

// Pushes what the walk meets under `object` (of an in-place form, an array
// or a range).
void push_children(std::vector<Step>& stack, const TVMFFIObject* object, Form form) {
  switch (form) {
    case Form::kInPlace:
      ir::push_operands(
          object,
          [](void* to, const TVMFFIObject* operand) { push_entered(*static_cast<std::vector<Step>*>(to), operand); },
          &stack);
      return;
    case Form::kArray:
      for (AnyView item : tvm_ffi::Array(tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object)))) {
        if (item.is_object()) push_entered(stack, item.object());
      }
      return;
    case Form::kRange: {
      const auto* range = reinterpret_cast<const ir::RangeObj*>(object);
      push_entered(stack, range->min.ObjectRef::get());
      push_entered(stack, range->extent.ObjectRef::get());
      return;
    }
    default: return;
  }
}

// The occurrences of a small handing walked as the host walks it, path by
// path, with no table: exact while it meets at most kSmallWalk objects of
// the in-place forms, arrays and ranges; nullopt past that or at an object
// of another kind.
constexpr uint64_t kSmallWalk = 256;
std::optional<uint64_t> walk_by_path(std::span<const AnyView> values, WalkRoom& room) {
  std::vector<Step>& stack = room.stack;
  uint64_t met = 0, total = 0;
  for (const AnyView& value : values) {
    if (value.is_object()) push_entered(stack, value.object());
    while (!stack.empty()) {
      const TVMFFIObject* object = stack.back().object;
      stack.pop_back();
      const Form form = form_of(object->type_index);
      if (form == Form::kOther || ++met > kSmallWalk) {
        stack.clear();
        return std::nullopt;
      }
      if (form == Form::kInPlace) ++total;
      push_children(stack, object, form);
    }
  }
  return total;
}

// A walk over handed values that enters each object once, a shared one's
// occurrences kept and added at every further path to it.
class OccurrenceWalk {
 public:
  explicit OccurrenceWalk(WalkRoom& room) : room_(room) { room_.counts.start(); }

  void walk(const TVMFFIObject* root) {
    std::vector<Step>& stack = room_.stack;
    push_entered(stack, root);
    while (!stack.empty()) {
      const Step step = stack.back();
      stack.pop_back();
      if (step.before != kEntering) {
        room_.counts.set(step.object, total_ - step.before);
        continue;
      }
      meet(step.object);
    }
  }
  uint64_t total() const noexcept { return total_; }

 private:
  void meet(const TVMFFIObject* object) {
    const Form form = form_of(object->type_index);
    const bool shared = tvm_ffi::strong_count(object) > 1;
    if (shared) {
      if (const uint64_t* known = room_.counts.find(object)) {
        total_ = saturating_add(total_, *known);
        return;
      }
    }
    if (form == Form::kOther) {
      if (!other_) {
        other_.emplace(&tvm_ffi::extra::counted_occurrence_kind, &tvm_ffi::extra::leaf_occurrence_kind);
        other_->kept = &tvm_ffi::extra::every_kind;
      }
      const uint64_t before = other_->occurrences;
      tvm_ffi::extra::count_occurrences(*other_, AnyView(tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object))));
      const uint64_t under = other_->occurrences - before;
      total_ = saturating_add(total_, under);
      if (shared) room_.counts.set(object, under);
      return;
    }
    // The object's children are met before its own count is kept.
    if (shared) room_.stack.push_back(Step{object, total_});
    if (form == Form::kInPlace) total_ = saturating_add(total_, 1);
    push_children(room_.stack, object, form);
  }

  WalkRoom& room_;
  uint64_t total_ = 0;
  std::optional<tvm_ffi::extra::OccurrenceCount> other_;  // the structural framework's walk, made when needed
};

}  // namespace

HostWalk host_walk_of(std::string_view name) {
  static const std::unordered_map<std::string_view, HostWalk> exact = [] {
    std::unordered_map<std::string_view, HostWalk> names;
    for (const HandedOnlyRow& row : kHandedOnly) {
      if (!row.prefix) names.emplace(row.name, HostWalk::kHandedOnly);
    }
    return names;
  }();
  if (name.empty()) return HostWalk::kEveryPath;
  if (auto found = exact.find(name); found != exact.end()) return found->second;
  for (const HandedOnlyRow& row : kHandedOnly) {
    if (row.prefix && name.starts_with(row.name)) return HostWalk::kHandedOnly;
  }
  return HostWalk::kEveryPath;
}

uint64_t handed_occurrences(std::span<const AnyView> values) {
  const TakenRoom room;
  if (std::optional<uint64_t> small = walk_by_path(values, *room)) return *small;
  OccurrenceWalk walk(*room);
  for (const AnyView& value : values) {
    if (value.is_object()) walk.walk(value.object());
  }
  return walk.total();
}

uint64_t host_call_work(const tvm_ffi::HostCall& call, std::span<const AnyView> args) {
  if (call.reach == tvm_ffi::HostReach::kHandedOnly || host_walk_of(call.name) == HostWalk::kHandedOnly) return 0;
  const uint64_t occurrences = handed_occurrences(args);
  if (occurrences == 0) return 0;
  return saturating_add(support::bounds::kHostCallWork,
                        saturating_mul(support::bounds::kHostNodeWork, occurrences));
}

void count_host_call(const tvm_ffi::HostCall& call, std::span<const AnyView> args) {
  uint64_t work = 0;
  {
    // The walk's own calls (a map's entries read, a host's visit hook) are
    // not the pass's.
    const tvm_ffi::HostCallCounting paused(nullptr);
    work = host_call_work(call, args);
  }
  ir::NodeNet::count_nodes(work);
}

}  // namespace tvm::transform
