// The walk that counts what a host call is handed: every expression and
// statement once per path to it, path by path while the walk is small and
// past that meeting each distinct node once. It is made at every host call
// a pass makes, so the common kinds of expressions, statements, functions
// and containers are read through their fields in place, and only other
// objects go through the structural framework.
#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <vector>

#include "extra/occurrences.h"
#include "extra/structural_visit.h"
#include "ffi/array.h"
#include "ffi/map_bulk.h"
#include "ffi/object.h"
#include "ffi/type_answers.h"
#include "support/address_set.h"
#include "support/checked_int.h"
#include "support/inplace_changes.h"
#include "support/memo_switch.h"
#include "tvm/ir/call.h"
#include "tvm/ir/node.h"
#include "tvm/ir/operands.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/transform/host_work.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

namespace tvm::transform {
namespace {

using support::checked::saturating_add;
using tvm_ffi::AnyView;

// How the walk meets an object of a type index: its fields read in place by
// kind, or the structural framework's walk.
enum class Form : uint8_t {
  kNotEntered,  // no expression or statement under it: a leaf, text, an opaque state
  kBinary,      // the common expression kinds (tvm/ir/operands.h)
  kUnary,
  kCast,
  kSelect,
  kLoad,
  kCall,
  kLet,
  kSeq,
  kStore,
  kValue,       // Evaluate, Return
  kBind,
  kAttr,
  kIf,
  kFor,
  kWhile,
  kAssert,
  kDecl,
  kAlloc,
  kNothingUnder,  // Break, Continue
  kPrimFunc,
  kDictAttrs,   // not counted: its map
  kMap,         // not counted: its keys and values
  kArray,       // not counted: its items
  kRange,       // not counted: its minimum and extent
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

struct KindForm {
  int32_t (*type_index)();
  Form form;
};
const KindForm kKindForms[] = {
    {&prim::LetObj::type_index, Form::kLet},
    {&vura::SeqStmtObj::type_index, Form::kSeq},
    {&vura::BufferStoreObj::type_index, Form::kStore},
    {&vura::EvaluateObj::type_index, Form::kValue},
    {&vura::ReturnObj::type_index, Form::kValue},
    {&vura::BindObj::type_index, Form::kBind},
    {&vura::AttrStmtObj::type_index, Form::kAttr},
    {&vura::IfThenElseObj::type_index, Form::kIf},
    {&vura::ForObj::type_index, Form::kFor},
    {&vura::WhileObj::type_index, Form::kWhile},
    {&vura::AssertStmtObj::type_index, Form::kAssert},
    {&vura::DeclBufferObj::type_index, Form::kDecl},
    {&vura::AllocBufferObj::type_index, Form::kAlloc},
    {&vura::BreakObj::type_index, Form::kNothingUnder},
    {&vura::ContinueObj::type_index, Form::kNothingUnder},
    {&vura::stmt::PrimFuncObj::type_index, Form::kPrimFunc},
    {&ir::RangeObj::type_index, Form::kRange},
    {&ir::DictAttrsObj::type_index, Form::kDictAttrs},
};

Form classify(int32_t index) {
  switch (index) {
    case kTVMFFIArray: return Form::kArray;
    case kTVMFFIMap: return Form::kMap;
    case kTVMFFIStr:
    case kTVMFFIBytes:
    case kTVMFFIFunction:
    case kTVMFFIError: return Form::kNotEntered;
    default: break;
  }
  switch (ir::operand_layout(index)) {
    case ir::OperandLayout::kLeaf: return Form::kNotEntered;
    case ir::OperandLayout::kBinary: return Form::kBinary;
    case ir::OperandLayout::kUnary: return Form::kUnary;
    case ir::OperandLayout::kCast: return Form::kCast;
    case ir::OperandLayout::kSelect: return Form::kSelect;
    case ir::OperandLayout::kLoad: return Form::kLoad;
    case ir::OperandLayout::kCall: return Form::kCall;
    case ir::OperandLayout::kNone: break;
  }
  for (const KindForm& row : kKindForms) {
    if (index == row.type_index()) return row.form;
  }
  if (tvm_ffi::extra::leaf_occurrence_kind(index)) return Form::kNotEntered;
  return holds_nothing(index, tvm_ffi::known_type_info(index)) ? Form::kNotEntered : Form::kOther;
}

// The form of each type index asked so far (the form plus one; 0: not
// asked), kept once the host knows the index: the walk asks it for every
// operand, so its common path is one load.
constexpr int32_t kFormSlots = 4096;
std::atomic<uint8_t> known_forms[kFormSlots];

[[gnu::noinline]] Form form_asked(int32_t index) {
  const Form form = classify(index);
  if (index >= 0 && index < kFormSlots && tvm_ffi::known_type_info(index) != nullptr) {
    known_forms[index].store(static_cast<uint8_t>(static_cast<uint8_t>(form) + 1), std::memory_order_relaxed);
  }
  return form;
}

inline Form form_of(int32_t index) {
  if (static_cast<uint32_t>(index) < static_cast<uint32_t>(kFormSlots)) {
    const uint8_t known = known_forms[index].load(std::memory_order_relaxed);
    if (known != 0) return static_cast<Form>(known - 1);
  }
  return form_asked(index);
}

bool is_statement(Form form) {
  switch (form) {
    case Form::kSeq:
    case Form::kStore:
    case Form::kValue:
    case Form::kBind:
    case Form::kAttr:
    case Form::kIf:
    case Form::kFor:
    case Form::kWhile:
    case Form::kAssert:
    case Form::kDecl:
    case Form::kAlloc: return true;
    default: return false;
  }
}

bool counted(Form form) {
  switch (form) {
    case Form::kNotEntered:
    case Form::kDictAttrs:
    case Form::kMap:
    case Form::kArray:
    case Form::kRange:
    case Form::kOther: return false;
    default: return true;
  }
}

// The room a walk works in, one per thread and reused by every walk of a
// pass call: a host call is frequent and small, and a table allocated
// afresh for each would cost the allocator more than the walk (a block past
// a kilobyte makes it sort its free lists). A walk that grew the room past
// kKeptSlots gives that part back when it ends.
struct Step {
  const TVMFFIObject* object;
  uint64_t before;  // kEntering, or the total when the shared object was entered
  Form form;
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
    if (slots_.size() > kKeptSlots) release();
  }
  void release() noexcept {
    std::vector<Slot>().swap(slots_);
    used_ = 0;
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

// What a statement or a shared expression handed over again in the same
// pass call holds: as many occurrences as it did when first counted (a
// rebuilt function's body, handed to the host's purity check, its free
// variables and the like; an index every access of a kernel shares, handed
// with each access). The last few large statements and up to 64 large
// shared nodes are kept with their counts, each held by a weak reference so
// that no other object takes its address while the room lives; a lookup
// compares addresses, and takes a count only while no object has been
// changed in place since it was kept (support/inplace_changes.h).
struct CountedObject {
  TVMFFIObject* object;
  uint64_t occurrences;
  uint64_t changes;  // the thread's in-place changes when counted
};

class KeptCounts {
 public:
  explicit KeptCounts(size_t capacity) : capacity_(capacity) {}
  KeptCounts(const KeptCounts&) = delete;
  KeptCounts& operator=(const KeptCounts&) = delete;
  ~KeptCounts() {
    for (const CountedObject& kept : kept_) tvm_ffi::dec_weak_ref(kept.object);
  }
  const uint64_t* find(const TVMFFIObject* object) const noexcept {
    if (!support::memos_on()) return nullptr;
    for (auto at = kept_.rbegin(); at != kept_.rend(); ++at) {
      if (at->object == object) return at->changes == support::inplace_changes() ? &at->occurrences : nullptr;
    }
    return nullptr;
  }
  void keep(const TVMFFIObject* object, uint64_t occurrences) {
    if (kept_.size() == capacity_) {
      tvm_ffi::dec_weak_ref(kept_.front().object);
      kept_.erase(kept_.begin());
    }
    auto* held = const_cast<TVMFFIObject*>(object);
    tvm_ffi::inc_weak_ref(held);
    kept_.push_back(CountedObject{held, occurrences, support::inplace_changes()});
  }

 private:
  std::vector<CountedObject> kept_;  // oldest first
  size_t capacity_;
};

// The same for shared nodes under what is handed, one slot per address
// class: asked at every node a walk finds shared, so a lookup is one
// compare; a node kept takes its slot over.
class KeptByAddress {
 public:
  KeptByAddress() = default;
  KeptByAddress(const KeptByAddress&) = delete;
  KeptByAddress& operator=(const KeptByAddress&) = delete;
  ~KeptByAddress() {
    for (const CountedObject& kept : slots_) {
      if (kept.object != nullptr) tvm_ffi::dec_weak_ref(kept.object);
    }
  }
  const uint64_t* find(const TVMFFIObject* object) const noexcept {
    if (!support::memos_on()) return nullptr;
    const CountedObject& slot = slots_[slot_of(object)];
    return slot.object == object && slot.changes == support::inplace_changes() ? &slot.occurrences : nullptr;
  }
  void keep(const TVMFFIObject* object, uint64_t occurrences) {
    CountedObject& slot = slots_[slot_of(object)];
    auto* held = const_cast<TVMFFIObject*>(object);
    if (slot.object != held) {
      tvm_ffi::inc_weak_ref(held);
      if (slot.object != nullptr) tvm_ffi::dec_weak_ref(slot.object);
    }
    slot = CountedObject{held, occurrences, support::inplace_changes()};
  }

 private:
  static constexpr size_t kSlots = 64;
  static size_t slot_of(const TVMFFIObject* object) noexcept {
    const auto at = reinterpret_cast<uintptr_t>(object);
    return (at >> 4 ^ at >> 10) & (kSlots - 1);
  }
  std::array<CountedObject, kSlots> slots_{};
};
constexpr size_t kKeptStatements = 8;
constexpr uint64_t kStatementWorthKeeping = 256;
constexpr uint64_t kExpressionWorthKeeping = 16;

struct WalkRoom {
  std::vector<Step> stack;
  SharedCounts counts;
  KeptCounts statements{kKeptStatements};
  KeptByAddress expressions;  // shared ones met path by path
  bool busy = false;

  WalkRoom() = default;
  WalkRoom(const WalkRoom&) = delete;
  WalkRoom& operator=(const WalkRoom&) = delete;
};

// Made at the first walk of a pass call and given back when its outermost
// pass net closes, so that a thread keeps nothing between calls. Not
// inlined: the compiler would compute the thread-local address again after
// every call of the walk's loop.
constinit thread_local WalkRoom* t_room = nullptr;
[[gnu::noinline]] WalkRoom& thread_room() {
  if (t_room == nullptr) t_room = new WalkRoom();
  return *t_room;
}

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
    if (room_.stack.size() > kKeptSlots) std::vector<Step>().swap(room_.stack);
    room_.busy = false;
  }
  TakenRoom(const TakenRoom&) = delete;
  TakenRoom& operator=(const TakenRoom&) = delete;
  WalkRoom& operator*() const noexcept { return room_; }

 private:
  WalkRoom& room_;
};

const TVMFFIObject* object_of(const tvm_ffi::ObjectRef& ref) { return ref.ObjectRef::get(); }

// The steps of a walk over the room's storage, its top kept in a register
// while the walk's loop runs.
class Steps {
 public:
  explicit Steps(std::vector<Step>& storage) : storage_(storage) {
    if (storage_.size() < 64) storage_.resize(64);
    base_ = top_ = storage_.data();
    end_ = base_ + storage_.size();
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  bool empty() const noexcept { return top_ == base_; }
  void clear() noexcept { top_ = base_; }
  Step pop() noexcept { return *--top_; }
  [[gnu::always_inline]] void push(const Step& step) {
    if (top_ == end_) [[unlikely]] grow();
    *top_++ = step;
  }
  // `object` for the walk to meet unless no expression or statement is
  // under it.
  [[gnu::always_inline]] void push_entered(const TVMFFIObject* object) {
    if (object == nullptr) return;
    const Form form = form_of(object->type_index);
    if (form != Form::kNotEntered) push(Step{object, kEntering, form});
  }
  void push_ref(const tvm_ffi::ObjectRef& ref) { push_entered(object_of(ref)); }
  void push_any(AnyView value) {
    if (value.is_object()) push_entered(value.object());
  }
  void push_items(const TVMFFIObject* array) {
    for (AnyView item : tvm_ffi::items_of(array)) push_any(item);
  }
  void push_items(const tvm_ffi::Array& items) { push_items(object_of(items)); }

 private:
  [[gnu::noinline]] void grow() {
    const size_t at = static_cast<size_t>(top_ - base_);
    storage_.resize(storage_.size() * 2);
    base_ = storage_.data();
    top_ = base_ + at;
    end_ = base_ + storage_.size();
  }

  std::vector<Step>& storage_;
  Step* base_;
  Step* top_;
  Step* end_;
};

template <class Node>
const Node& as(const TVMFFIObject* object) {
  return *reinterpret_cast<const Node*>(object);
}

// Pushes what the walk meets under `object` (of a form read in place).
[[gnu::always_inline]] inline void push_children(Steps& stack, const TVMFFIObject* object, Form form) {
  switch (form) {
    case Form::kBinary:
      ir::for_each_operand(object, ir::OperandLayout::kBinary, [&](const TVMFFIObject* o) { stack.push_entered(o); });
      return;
    case Form::kUnary:
      ir::for_each_operand(object, ir::OperandLayout::kUnary, [&](const TVMFFIObject* o) { stack.push_entered(o); });
      return;
    case Form::kCast:
      ir::for_each_operand(object, ir::OperandLayout::kCast, [&](const TVMFFIObject* o) { stack.push_entered(o); });
      return;
    case Form::kSelect:
      ir::for_each_operand(object, ir::OperandLayout::kSelect, [&](const TVMFFIObject* o) { stack.push_entered(o); });
      return;
    case Form::kLoad:
      ir::for_each_operand(object, ir::OperandLayout::kLoad, [&](const TVMFFIObject* o) { stack.push_entered(o); });
      return;
    case Form::kCall:
      ir::for_each_operand(object, ir::OperandLayout::kCall, [&](const TVMFFIObject* o) { stack.push_entered(o); });
      return;
    case Form::kLet: {
      const auto& let = as<prim::LetObj>(object);
      stack.push_ref(let.value);
      stack.push_ref(let.body);
      return;
    }
    case Form::kSeq: stack.push_items(as<vura::SeqStmtObj>(object).stmts); return;
    case Form::kStore: {
      const auto& store = as<vura::BufferStoreObj>(object);
      stack.push_ref(store.value);
      stack.push_items(store.indices);
      return;
    }
    case Form::kValue:
      stack.push_ref(object->type_index == vura::EvaluateObj::type_index() ? as<vura::EvaluateObj>(object).value
                                                                             : as<vura::ReturnObj>(object).value);
      return;
    case Form::kBind: stack.push_ref(as<vura::BindObj>(object).value); return;
    case Form::kAttr: {
      const auto& attr = as<vura::AttrStmtObj>(object);
      stack.push_any(AnyView(attr.node));
      stack.push_ref(attr.value);
      stack.push_ref(attr.body);
      return;
    }
    case Form::kIf: {
      const auto& branch = as<vura::IfThenElseObj>(object);
      stack.push_ref(branch.condition);
      stack.push_ref(branch.then_branch);
      stack.push_ref(branch.else_branch.ref());
      return;
    }
    case Form::kFor: {
      const auto& loop = as<vura::ForObj>(object);
      stack.push_ref(loop.min);
      stack.push_ref(loop.extent);
      stack.push_ref(loop.step.ref());
      stack.push_ref(loop.thread_binding.ref());
      stack.push_ref(loop.annotations);
      stack.push_ref(loop.body);
      return;
    }
    case Form::kWhile: {
      const auto& loop = as<vura::WhileObj>(object);
      stack.push_ref(loop.condition);
      stack.push_ref(loop.body);
      return;
    }
    case Form::kAssert: stack.push_ref(as<vura::AssertStmtObj>(object).condition); return;
    case Form::kDecl: stack.push_ref(as<vura::DeclBufferObj>(object).data); return;
    case Form::kAlloc: stack.push_ref(as<vura::AllocBufferObj>(object).annotations); return;
    case Form::kPrimFunc: {
      const auto& func = as<vura::stmt::PrimFuncObj>(object);
      stack.push_ref(func.attrs);
      stack.push_ref(func.body.ref());
      return;
    }
    case Form::kDictAttrs: stack.push_ref(as<ir::DictAttrsObj>(object).dict); return;
    case Form::kMap:
      tvm_ffi::for_each_entry(
          object,
          [](void* to, AnyView key, AnyView value) {
            static_cast<Steps*>(to)->push_any(key);
            static_cast<Steps*>(to)->push_any(value);
          },
          &stack);
      return;
    case Form::kArray: stack.push_items(object); return;
    case Form::kRange: {
      const auto& range = as<ir::RangeObj>(object);
      stack.push_ref(range.min);
      stack.push_ref(range.extent);
      return;
    }
    default: return;
  }
}

// The structural framework's count of what is under an object of another
// kind, each shared node under it entered once.
class OtherCount {
 public:
  uint64_t under(const TVMFFIObject* object) {
    if (!count_) {
      count_.emplace(&tvm_ffi::extra::counted_occurrence_kind, &tvm_ffi::extra::leaf_occurrence_kind);
      count_->kept = &tvm_ffi::extra::every_kind;
    }
    const uint64_t before = count_->occurrences;
    tvm_ffi::extra::count_occurrences(*count_, AnyView(tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object))));
    return count_->occurrences - before;
  }

 private:
  std::optional<tvm_ffi::extra::OccurrenceCount> count_;  // made when needed
};

// The occurrences of a handing walked as the host walks it, path by path,
// with no table: exact while it meets at most kByPath objects; nullopt past
// that. A handing that large counts 8 for each of them into the pass's net,
// which refuses the call after a few such handings, so the walks given up
// cost a fixed part of what the net admits.
constexpr uint64_t kByPath = uint64_t{1} << 16;
// A shared expression or statement under a handed value whose count is
// kept is answered at once, on this path and in later handings of the pass
// call. The handed values themselves are not kept: most are made for the
// call, and would push out what the kernel's nodes share.
std::optional<uint64_t> walk_by_path(std::span<const AnyView> values, WalkRoom& room, OtherCount& other) {
  Steps stack(room.stack);
  uint64_t met = 0, total = 0;
  for (const AnyView& value : values) {
    const TVMFFIObject* const handed = value.is_object() ? value.object() : nullptr;
    stack.push_any(value);
    while (!stack.empty()) {
      const Step step = stack.pop();
      if (step.before != kEntering) {
        // Everything under the shared object has been met (a saturated
        // count is no count of it).
        const uint64_t under = total - step.before;
        if (under >= kExpressionWorthKeeping && total < support::checked::kMaxCount) {
          room.expressions.keep(step.object, under);
        }
        continue;
      }
      if (++met > kByPath) {
        stack.clear();
        return std::nullopt;
      }
      if (step.form == Form::kOther) {
        total = saturating_add(total, other.under(step.object));
        continue;
      }
      if (!counted(step.form)) {
        push_children(stack, step.object, step.form);
        continue;
      }
      if (step.object != handed && tvm_ffi::strong_count(step.object) > 1) {
        if (const uint64_t* known = room.expressions.find(step.object)) {
          total = saturating_add(total, *known);
          continue;
        }
        stack.push(Step{step.object, total, step.form});
      }
      total = saturating_add(total, 1);
      push_children(stack, step.object, step.form);
    }
  }
  return total;
}

// A walk over handed values that enters each object once, a shared one's
// occurrences kept and added at every further path to it.
class OccurrenceWalk {
 public:
  OccurrenceWalk(WalkRoom& room, OtherCount& other) : room_(room), stack_(room.stack), other_(other) {
    room_.counts.start();
  }

  void walk(AnyView root) {
    stack_.push_any(root);
    while (!stack_.empty()) {
      const Step step = stack_.pop();
      if (step.before != kEntering) {
        room_.counts.set(step.object, total_ - step.before);
        continue;
      }
      meet(step.object, step.form);
    }
  }
  uint64_t total() const noexcept { return total_; }

 private:
  void meet(const TVMFFIObject* object, Form form) {
    const bool shared = tvm_ffi::strong_count(object) > 1;
    if (shared) {
      if (const uint64_t* known = room_.counts.find(object)) {
        total_ = saturating_add(total_, *known);
        return;
      }
    }
    if (form == Form::kOther) {
      const uint64_t under = other_.under(object);
      total_ = saturating_add(total_, under);
      if (shared) room_.counts.set(object, under);
      return;
    }
    // The object's children are met before its own count is kept.
    if (shared) stack_.push(Step{object, total_, form});
    if (counted(form)) total_ = saturating_add(total_, 1);
    push_children(stack_, object, form);
  }

  WalkRoom& room_;
  Steps stack_;
  OtherCount& other_;
  uint64_t total_ = 0;
};

}  // namespace

namespace {

// The occurrences under `values`: path by path while that is small, else
// each distinct node once.
uint64_t occurrences_under(std::span<const AnyView> values, WalkRoom& room, OtherCount& other) {
  if (std::optional<uint64_t> by_path = walk_by_path(values, room, other)) return *by_path;
  OccurrenceWalk walk(room, other);
  for (const AnyView& value : values) walk.walk(value);
  return walk.total();
}

// The same for a statement, kept when large for a handing of it again.
uint64_t statement_occurrences(AnyView stmt, WalkRoom& room, OtherCount& other) {
  if (const uint64_t* known = room.statements.find(stmt.object())) return *known;
  const uint64_t occurrences = occurrences_under(std::span<const AnyView>(&stmt, 1), room, other);
  if (occurrences >= kStatementWorthKeeping) room.statements.keep(stmt.object(), occurrences);
  return occurrences;
}

}  // namespace

uint64_t handed_occurrences(std::span<const AnyView> values) {
  // Most host calls hand variables, literals, names and settings alone:
  // nothing to walk, and no room taken for it.
  bool any_entered = false;
  for (const AnyView& value : values) {
    if (value.is_object() && form_of(value.type_index()) != Form::kNotEntered) {
      any_entered = true;
      break;
    }
  }
  if (!any_entered) return 0;
  const TakenRoom room;
  OtherCount other;
  uint64_t total = 0;
  // A function and a statement handed whole are counted by their statement;
  // everything else together (a host call hands a few values).
  std::array<AnyView, 8> few;
  std::vector<AnyView> many;
  size_t count = 0;
  auto rest_push = [&](AnyView value) {
    if (count < few.size()) {
      few[count++] = value;
      return;
    }
    if (many.empty()) many.assign(few.begin(), few.end());
    many.push_back(value);
    ++count;
  };
  for (const AnyView& value : values) {
    const Form form = value.is_object() ? form_of(value.type_index()) : Form::kNotEntered;
    if (form == Form::kPrimFunc) {
      const auto& func = as<vura::stmt::PrimFuncObj>(value.object());
      total = saturating_add(total, 1);
      rest_push(AnyView(func.attrs));
      if (func.body.ref().defined()) {
        total = saturating_add(total, statement_occurrences(AnyView(func.body.ref()), *room, other));
      }
    } else if (is_statement(form)) {
      total = saturating_add(total, statement_occurrences(value, *room, other));
    } else {
      rest_push(value);
    }
  }
  const std::span<const AnyView> rest = many.empty() ? std::span<const AnyView>(few.data(), count) : many;
  return saturating_add(total, occurrences_under(rest, *room, other));
}

void record_handed_nodes(std::span<const AnyView> values, support::AddressSet& nodes,
                         support::LargeVector<TVMFFIObject*>& held) {
  const TakenRoom room;
  Steps stack((*room).stack);
  for (const AnyView& value : values) {
    stack.push_any(value);
    while (!stack.empty()) {
      const Step step = stack.pop();
      // An object of another kind counts as the framework's walk counts it,
      // entered there; its nodes are not recorded, and so count as made.
      if (step.form == Form::kOther || !nodes.insert(step.object)) continue;
      auto* object = const_cast<TVMFFIObject*>(step.object);
      tvm_ffi::inc_weak_ref(object);
      held.push_back(object);
      push_children(stack, step.object, step.form);
    }
  }
}

bool walked_when_handed(AnyView value) {
  return value.is_object() && form_of(value.type_index()) != Form::kNotEntered;
}

void release_host_walk_room() noexcept {
  delete t_room;
  t_room = nullptr;
}

}  // namespace tvm::transform
