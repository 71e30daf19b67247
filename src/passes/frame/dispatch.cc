// The dispatch of every pass mutator, written once against `Mutator&`: the
// override walk, the default hook and the framework default, under the
// run's definition-region kind, with the value's error context and the
// unchanged marker resolved. All mutator types share one callback table, the
// run's state being the `Mutator` itself.
#include "passes/frame/mutator.h"

#include <vector>

#include "extra/meeting.h"
#include "extra/mutate_driver.h"
#include "extra/structural_mutate.h"
#include "ffi/error.h"
#include "tvm/ir/type_index.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::frame {
namespace {

namespace extra = tvm_ffi::extra;

bool matches(const Override& row, int32_t value_index) {
  if (value_index == tvm::ir::type_index(row.kind)) return true;
  return row.test == KindTest::kSubtype && tvm::ir::is_kind(value_index, row.kind);
}

int32_t first_match(const MutatorType& type, int32_t value_index) {
  for (size_t i = 0; i < type.overrides.size(); ++i) {
    if (matches(type.overrides[i], value_index)) return static_cast<int32_t>(i);
  }
  return -1;
}

constexpr int16_t kUnknownRow = -2;

MutateResult dispatch(Mutator& mutator, AnyView value, uint32_t kind, bool inplace, uint32_t holders);
MutateResult dispatch_field(Mutator& mutator, AnyView value, uint32_t kind, bool inplace);

// The slots' step and the reflected-field step of every mutator type; the
// run's state is the `Mutator*`. A field value is held by the field and by
// the reader's slot; a value met otherwise by at least one holder.
MutateResult entry_step(void* state, AnyView value, uint32_t kind, bool inplace) {
  return dispatch(*static_cast<Mutator*>(state), value, kind, inplace, 1);
}

MutateResult field_entry_step(void* state, AnyView value, uint32_t kind, bool inplace) {
  return dispatch_field(*static_cast<Mutator*>(state), value, kind, inplace);
}

MutateResult field_step(void* state, AnyView value, uint32_t kind) {
  return extra::run_under_kind(state, value, kind, false, &field_entry_step);
}

// A new version of a state-free mutator's answers, for a run or a remap
// record.
uint64_t next_free_version(Mutator::MemoState& memo) noexcept { return ++memo.next_free_version; }

// The run's remap record, which also starts a new version of a state-free
// mutator's answers.
tvm_ffi::ObjectRef remap_set_forgetting(void* state, AnyView key, const TVMFFIAny& value) {
  if (value.type_index != extra::kUnchangedMarker) {
    Mutator::MemoState& memo = static_cast<Mutator*>(state)->memo_state();
    memo.free_version = next_free_version(memo);
  }
  return extra::runtime_var_remap_set(state, key, value);
}

// The answers of a state-free mutator's run: a version of their own, and
// the outer run's again after it (runs of one mutator nest). The answers go
// with the outermost run.
class FreeVersionScope {
 public:
  explicit FreeVersionScope(Mutator::MemoState& memo) noexcept : memo_(memo), outer_(memo.free_version) {
    memo_.free_version = next_free_version(memo_);
  }
  FreeVersionScope(const FreeVersionScope&) = delete;
  FreeVersionScope& operator=(const FreeVersionScope&) = delete;
  ~FreeVersionScope() {
    memo_.free_version = outer_;
    if (outer_ == 0) memo_.table.reset();
  }

 private:
  Mutator::MemoState& memo_;
  uint64_t outer_;
};

constexpr const extra::MutatorCallbackTable* kCallbackTable = &extra::kMutatorTable<&entry_step>;

void* state_of(Mutator& mutator) noexcept { return static_cast<void*>(&mutator); }

// The override's or the default hook's answer; not handled when neither
// takes the value. Errors thrown by methods and kind lookups become values,
// the value a conversion refused first on their failing path.
MutateResult mutator_answer(Mutator& mutator, AnyView value, uint32_t kind) {
  const MutatorType& type = mutator.type();
  try {
    const int32_t row = mutator.override_row(value.type_index());
    if (row >= 0) return type.overrides[static_cast<size_t>(row)].method(mutator, value, kind);
    if (type.default_hook != nullptr) return type.default_hook(mutator, value, kind);
  } catch (const tvm_ffi::Error& e) {
    return MutateResult::error(extra::error_object_of(e));
  }
  return MutateResult::not_handled();
}

// The value's answer under the kind in force, raw (unchanged not
// resolved).
[[gnu::always_inline]] inline MutateResult answer_of(Mutator& mutator, AnyView value, uint32_t kind, bool inplace) {
  MutateResult answer = mutator_answer(mutator, value, kind);
  if (answer.is_not_handled()) answer = user_default_mutate(mutator, value, kind, inplace);
  return extra::with_value_context(std::move(answer), value);
}

// The same, for a value that may be met again, through the type's memo
// (memo.h) when it keeps the answer of the row or hook that takes it.
[[gnu::noinline]] MutateResult answer_kept(Mutator& mutator, AnyView value, uint32_t kind, bool inplace) {
  const auto rewrite = [&] { return answer_of(mutator, value, kind, inplace); };
  if (!detail::memo_keeps(mutator, value, kind)) return rewrite();
  const int32_t row = mutator.override_row(value.type_index());
  if (row >= 0 && mutator.type().overrides[static_cast<size_t>(row)].memo == RowMemo::kEachMeeting) {
    return rewrite();
  }
  using R = decltype(rewrite);
  const detail::RewriteRef ref{const_cast<void*>(static_cast<const void*>(&rewrite)),
                               [](void* r) -> MutateResult { return (*static_cast<const R*>(r))(); }};
  return detail::memo_kept(mutator, value, kind, MemoChannel::kDispatch, ref);
}

// The value's answer, once the meeting says whether it may be met again.
[[gnu::always_inline]] inline MutateResult answer_raw(Mutator& mutator, AnyView value, uint32_t kind, bool inplace,
                                                      uint32_t holders) {
  // A kind tested before as not worth keeping (a variable, a literal, a
  // type) goes straight to its answer, unless the memo is state free.
  const Memo& memo = mutator.type().memo;
  if (memo.use == MemoUse::kDispatch && value.is_object() &&
      (extra::may_meet_again(*mutator.thread_meeting(), value.object(), holders) ||
       mutator.memo_state().meets_again != 0) &&
      (memo.version == nullptr || memo_may_keep_kind(memo, value.type_index()))) {
    return answer_kept(mutator, value, kind, inplace);
  }
  return answer_of(mutator, value, kind, inplace);
}

[[gnu::noinline]] MutateResult answer_as_met(Mutator& mutator, AnyView value, uint32_t kind, bool inplace,
                                            uint32_t holders) {
  return answer_raw(mutator, value, kind, inplace, holders);
}

// The same under a meeting of the value, in one frame with the answer's.
[[gnu::noinline]] MutateResult answer_meeting(Mutator& mutator, AnyView value, uint32_t kind, bool inplace,
                                             uint32_t holders) {
  // Whether the value may be met again, for the answers kept on the way.
  const extra::MeetingScope meeting(mutator.thread_meeting(), value.object(), holders);
  return answer_raw(mutator, value, kind, inplace, holders);
}

// One level of every pass walk: the value under the kind in force, answered
// raw (unchanged not resolved). Every way in (`run_under_kind`, the callback
// table's entries) is already a guarded level of the stack guard.
MutateResult dispatch(Mutator& mutator, AnyView value, uint32_t kind, bool inplace, uint32_t holders) {
  if (extra::is_null_object(value)) return extra::owned_from_raw(value);  // its refusal
  return answer_meeting(mutator, value, kind, inplace, holders);
}

// A field value: the reflected rebuild that read it has said whether it may
// be met again (extra/mutate_driver.cc).
MutateResult dispatch_field(Mutator& mutator, AnyView value, uint32_t kind, bool inplace) {
  if (extra::is_null_object(value)) return extra::owned_from_raw(value);  // its refusal
  return answer_as_met(mutator, value, kind, inplace, 2);
}

}  // namespace

int32_t Mutator::override_row(int32_t type_index) {
  // Indices past this are rare enough to be matched each time.
  constexpr int32_t kLargestRemembered = 1 << 16;
  if (type_index < 0 || type_index >= kLargestRemembered) return first_match(*type_, type_index);
  const auto i = static_cast<size_t>(type_index);
  if (i >= override_rows_.size()) override_rows_.resize(i + 1, kUnknownRow);
  if (override_rows_[i] == kUnknownRow) override_rows_[i] = static_cast<int16_t>(first_match(*type_, type_index));
  return override_rows_[i];
}

namespace {

// The thread's meeting, looked up once for a run of the mutator.
class ThreadMeetingScope {
 public:
  explicit ThreadMeetingScope(Mutator& mutator) noexcept : mutator_(mutator) {
    mutator_.set_thread_meeting(extra::this_thread_meeting());
  }
  ThreadMeetingScope(const ThreadMeetingScope&) = delete;
  ThreadMeetingScope& operator=(const ThreadMeetingScope&) = delete;
  // A run nested in another of the same mutator leaves the outer one to
  // look the meeting up again.
  ~ThreadMeetingScope() { mutator_.set_thread_meeting(nullptr); }

 private:
  Mutator& mutator_;
};

}  // namespace

Any run(Mutator& mutator, Any root) {
  const ThreadMeetingScope meeting(mutator);
  // A pass's own rebuild of sequences takes the one just made below over too.
  const tvm::vura::stmt::MadeSequences made_sequences;
  const Memo& memo = mutator.type().memo;
  if (memo.use == MemoUse::kNone || memo.version != nullptr) {
    return extra::run_structural_mutator_with_context(std::move(root), state_of(mutator),
                                                      &extra::runtime_var_remap_get,
                                                      &extra::runtime_var_remap_set, kCallbackTable);
  }
  const FreeVersionScope versions(mutator.memo_state());
  return extra::run_structural_mutator_with_context(std::move(root), state_of(mutator),
                                                    &extra::runtime_var_remap_get,
                                                    &remap_set_forgetting, kCallbackTable);
}

MutateResult mutate(Mutator& mutator, AnyView value, uint32_t kind) {
  return extra::resolve_result(
      extra::run_under_kind(state_of(mutator), value, kind, false, &entry_step), value);
}

MutateResult default_mutate(Mutator& mutator, AnyView value, uint32_t kind) {
  return extra::resolve_result(user_default_mutate(mutator, value, kind, false), value);
}

MutateResult user_default_mutate(Mutator& mutator, AnyView value, uint32_t kind,
                                 bool inplace_request) {
  MutateResult failure = MutateResult::unchanged();
  extra::RuntimeStructuralMutatorObj* active = extra::active_mutator(failure);
  if (active == nullptr) return extra::with_value_context(std::move(failure), value);
  extra::ScopedDefRegion scoped(active->def_region_kind, kind);
  const extra::MutationDriver driver{state_of(mutator), &field_step, false, mutator.thread_meeting()};
  return extra::with_value_context(
      extra::default_mutate_driver(driver, value, active->def_region_kind,
                                   extra::Permit::inplace_mode(inplace_request, value)),
      value);
}

Any value_or_throw(MutateResult result) {
  if (result.is_error()) throw tvm_ffi::Error::from_object(result.take_error());
  return result.take_value();
}

}  // namespace passes::frame
