// The frame's memo: the answers a mutator keeps for shared nodes, and the
// shared nodes a read-only walk went through.
//
// The host's graph may hold one expression or statement under many parents;
// a walk that goes by occurrence meets it once per path (2^k times for a
// chain e(k+1) = e(k) + e(k)). A mutator type whose answer for a node
// depends only on the node, the definition-region kind in force and a state
// its version tells apart says so once, in its `MutatorType`:
//
//   const frame::MutatorType Simplifier::kType{
//       kSimplifierOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
//       frame::memo_by<&Simplifier::state_version>(frame::MemoKinds::kOutsideRegions)};
//
// and the frame's dispatch then answers a shared node met again under the
// same version and kind with the answer it made the first time. The frame
// knows how many references its own dispatch holds, so it tells a node that
// may be met again (extra/meeting.h) from one met once; a node met once goes
// straight to its rewrite, with a single test on the way.
//
// A version of `kNothingKept` keeps and reuses nothing while the state says
// so. A mutator type without a version function (`kStateFree`) answers from
// the node alone: its answers are kept for the run they were made in until
// the run's variable remap records something, for shared nodes of every
// kind (variables and types too). An override row whose answer is made anew
// at each meeting (it defines a variable, say) is marked
// `frame::exact<&M::method, frame::kEachMeeting>`. A method that rewrites its
// node's children a second time opens a `MeetAgainScope`, in which every
// node met is kept as a shared one is.
//
// A version that counts the reads of a state (`MemoReuse::kAnyVersion`)
// serves an answer whose rewrite read none of it at every later meeting; a
// mutator whose expressions read less of its state than its statements asks
// for them under a version of their own (`memo_answer_under`); and a
// mutator whose rows leave types and arrays to the framework default may
// keep answers for those too (`every_object`).
//
// Each meeting again of a shared node the memo keeps answers for is work
// the pass's node net counts as a node built, kept answer or not (the first
// costs nothing, so the count does not depend on who else holds the node,
// as its reference count would tell): a graph met
// along many paths under states that keep changing builds little but is
// walked per path. A meeting under a state not met before walks the node
// again up to the shared nodes below it, and counts that too (measured at
// its second walk, so that a node met once costs no measure).
#ifndef TALVEX_PASSES_FRAME_MEMO_H_
#define TALVEX_PASSES_FRAME_MEMO_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "extra/meeting.h"
#include "extra/mutate_result.h"
#include "extra/visit_chain.h"
#include "ffi/any.h"

namespace passes::frame {

class Mutator;
using tvm_ffi::extra::MutateResult;

// ---------------------------------------------------------------- declarations
// Under which definition-region kinds answers are kept: under each kind
// apart, or only where no kind is in force.
enum class MemoKinds : uint8_t { kEachKind, kOutsideRegions };

// Which answers the frame keeps: none (every answer is made per occurrence),
// those of the dispatch (the override rows not marked `kEachMeeting`, the
// default hook and the framework default), or only those the mutator asks
// for itself with `memo_answer`.
enum class MemoUse : uint8_t { kNone, kDispatch, kOwnCalls };

// The version of the state a mutator's answers depend on; `kNothingKept`
// while no answer may be kept or reused. Called once before a shared node's
// rewrite and once after it (when the rewrite gave an answer): an answer is
// kept only when the version after it is the version before it.
using StateVersion = uint64_t (*)(Mutator& mutator);
inline constexpr uint64_t kNothingKept = ~uint64_t{0};

// Which later meetings take a kept answer: those under the version it was
// made in, or every one, whatever the version then (for a version that
// counts the reads of a state: an answer whose rewrite did not move it read
// none of the state, and holds wherever the node is met).
enum class MemoReuse : uint8_t { kSameVersion, kAnyVersion };

// Which shared objects answers are kept for: expressions and statements
// (not variables nor literals, `kind_worth_keeping`), or every object but
// variables and literals (types, arrays and the like as well, for a mutator
// that leaves them to the framework default: their reflected walk costs
// more than a kept answer wherever one type object is met by every node).
enum class MemoObjects : uint8_t { kExpressionsAndStatements, kEveryObject };

struct Memo {
  MemoUse use = MemoUse::kNone;
  StateVersion version = nullptr;  // null: state free (the run's remap records alone)
  MemoKinds kinds = MemoKinds::kEachKind;
  MemoReuse reuse = MemoReuse::kSameVersion;
  MemoObjects objects = MemoObjects::kExpressionsAndStatements;
};

// Every answer made per occurrence.
inline constexpr Memo kPerOccurrence{};
// The dispatch's answers depend on the node and the kind alone.
inline constexpr Memo kStateFree{MemoUse::kDispatch, nullptr, MemoKinds::kEachKind};

// `memo` (a versioned one), keeping answers for every shared object but
// variables and literals. A state-free memo keeps them for every object
// already.
constexpr Memo every_object(Memo memo) {
  memo.objects = MemoObjects::kEveryObject;
  return memo;
}

namespace detail {
template <class Fn>
struct VersionForm;
template <class M, class R, bool kNoexcept>
struct VersionForm<R (M::*)() noexcept(kNoexcept)> {
  using Self = M;
};
template <class M, class R, bool kNoexcept>
struct VersionForm<R (M::*)() const noexcept(kNoexcept)> {
  using Self = M;
};

template <auto kVersion>
uint64_t call_version(Mutator& mutator) {
  using Self = typename VersionForm<decltype(kVersion)>::Self;
  return static_cast<uint64_t>((static_cast<Self&>(mutator).*kVersion)());
}
}  // namespace detail

// A memo keyed by the member function `kVersion` of the mutator type (a
// `uint64_t` it returns, `kNothingKept` for none).
template <auto kVersion>
constexpr Memo memo_by(MemoKinds kinds = MemoKinds::kEachKind, MemoUse use = MemoUse::kDispatch,
                       MemoReuse reuse = MemoReuse::kSameVersion) {
  return Memo{use, &detail::call_version<kVersion>, kinds, reuse};
}

// Whether an override row's answers are kept by the memo of its type, or
// made at each meeting.
enum class RowMemo : uint8_t { kKept, kEachMeeting };
inline constexpr RowMemo kEachMeeting = RowMemo::kEachMeeting;

// Whether work on an object of type index `index` is worth keeping, as far
// as its kind tells: an expression or statement, but not a variable (whose
// work is a lookup) nor a constant (whose work is the same along any number
// of paths). Tested once per type index; the same test tells an object of
// another kind (a type, an array), which `MemoObjects::kEveryObject` keeps
// too. A state-free memo keeps the answers for every kind, variables and
// literals included, and counts only expressions and statements.
namespace memo_detail {
enum : uint8_t { kKindNotTested = 0, kKindNotWorth = 1, kKindWorth = 2, kKindClass = 3, kOtherObject = 4 };
inline constexpr uint32_t kKindsRemembered = 1 << 16;
extern std::atomic<uint8_t> kind_worth_by_index[kKindsRemembered];
// The class tested (`kKindWorth`, or `kKindNotWorth` with `kOtherObject`
// for an object of another kind).
uint8_t test_kind_class(int32_t index) noexcept;
inline bool test_kind_worth(int32_t index) noexcept { return (test_kind_class(index) & kKindClass) == kKindWorth; }
inline uint8_t known_kind_class(int32_t index) noexcept {
  if (static_cast<uint32_t>(index) >= kKindsRemembered) return kKindNotTested;
  return kind_worth_by_index[static_cast<uint32_t>(index)].load(std::memory_order_relaxed);
}
inline uint8_t known_kind_worth(int32_t index) noexcept { return known_kind_class(index) & kKindClass; }
}  // namespace memo_detail

inline bool kind_worth_keeping(int32_t index) noexcept {
  const uint8_t known = memo_detail::known_kind_worth(index);
  if (known != memo_detail::kKindNotTested) return known == memo_detail::kKindWorth;
  return memo_detail::test_kind_worth(index);
}

// Whether work on an object of type index `index` is worth keeping for a
// memo that keeps every object: anything but a variable or a literal.
inline bool object_worth_keeping(int32_t index) noexcept {
  uint8_t known = memo_detail::known_kind_class(index);
  if (known == memo_detail::kKindNotTested) known = memo_detail::test_kind_class(index);
  return (known & memo_detail::kKindClass) == memo_detail::kKindWorth || (known & memo_detail::kOtherObject) != 0;
}

// False when `memo` keeps no answer for an object of type index `index`, as
// far as the kinds tested so far tell without a call (the dispatch's way to
// the rewrite of a shared type, say); true otherwise, `detail::memo_keeps`
// then deciding.
inline bool memo_may_keep_kind(const Memo& memo, int32_t index) noexcept {
  const uint8_t known = memo_detail::known_kind_class(index);
  if ((known & memo_detail::kKindClass) != memo_detail::kKindNotWorth) return true;
  return memo.objects == MemoObjects::kEveryObject && (known & memo_detail::kOtherObject) != 0;
}

// ---------------------------------------------------------------- a mutator's own calls
// The kept answers of one mutator (memo.cc), made at its first shared node.
class MemoTable;
struct MemoTableDeleter {
  void operator()(MemoTable* table) const noexcept;
};
using MemoTablePtr = std::unique_ptr<MemoTable, MemoTableDeleter>;

// Which of a mutator's kept answers a call asks for: the dispatch's, or one
// of the mutator's own kinds of answer.
enum class MemoChannel : uint8_t { kDispatch = 0, kOwn = 1, kOwnSecond = 2 };

namespace detail {
// A rewrite called from memo.cc.
struct RewriteRef {
  void* rewrite;
  MutateResult (*call)(void* rewrite);
};
// Whether the memo of `mutator`'s type may keep an answer for `node`
// (a shared expression or statement under a kind it keeps answers under).
bool memo_keeps(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind) noexcept;
// The answer kept for `node` under the state and kind now, or `rewrite`'s,
// kept when the state did not change meanwhile. Counts the meeting.
MutateResult memo_kept(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind, MemoChannel channel,
                       RewriteRef rewrite);
// A version called from memo.cc.
struct VersionRef {
  void* version;
  uint64_t (*call)(void* version);
};
// The same under `version` in place of the type's.
MutateResult memo_kept_under(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind, MemoChannel channel,
                             VersionRef version, RewriteRef rewrite);
}  // namespace detail

// `rewrite()` (a MutateResult) as the mutator's answer for `node` under
// `kind`, or the answer kept for it: for the mutator's own methods, in a
// memo type whose use is `kOwnCalls` or beside the dispatch's answers.
// `node` is the node the dispatch is answering now (the method's own node),
// or an object the caller holds one reference to. The memo's version and
// kinds are those the mutator type declares.
template <class Rewrite>
MutateResult memo_answer(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind, Rewrite&& rewrite,
                         MemoChannel channel = MemoChannel::kOwn) {
  if (!detail::memo_keeps(mutator, node, kind)) return rewrite();
  using R = std::remove_reference_t<Rewrite>;
  const detail::RewriteRef ref{const_cast<void*>(static_cast<const void*>(&rewrite)),
                               [](void* r) -> MutateResult { return (*static_cast<R*>(r))(); }};
  return detail::memo_kept(mutator, node, kind, channel, ref);
}

// The same, kept and taken under `version()` (a `uint64_t`, `kNothingKept`
// for none) in place of the type's version: for a second kind of answer of
// the mutator whose rewrite depends on a part of the state only (its
// expressions, say, beside statements that depend on more).
template <class Version, class Rewrite>
MutateResult memo_answer_under(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind, Version&& version,
                               Rewrite&& rewrite, MemoChannel channel = MemoChannel::kOwn) {
  if (!detail::memo_keeps(mutator, node, kind)) return rewrite();
  using R = std::remove_reference_t<Rewrite>;
  using V = std::remove_reference_t<Version>;
  const detail::RewriteRef ref{const_cast<void*>(static_cast<const void*>(&rewrite)),
                               [](void* r) -> MutateResult { return (*static_cast<R*>(r))(); }};
  const detail::VersionRef under{const_cast<void*>(static_cast<const void*>(&version)), [](void* v) -> uint64_t {
                                   return static_cast<uint64_t>((*static_cast<V*>(v))());
                                 }};
  return detail::memo_kept_under(mutator, node, kind, channel, under, ref);
}

// Forgets every answer the mutator's memo keeps (the state it was made in
// has ended, a function converted say).
void forget_memo(Mutator& mutator) noexcept;

// While it lives, every expression and statement the mutator meets may be
// met again, whatever holds it: for a method that rewrites its node's
// children a second time (under another state), so that the rewrites below
// are kept as a shared node's are. Without it a chain of such nodes would be
// rewritten again below each of its levels. The type's version and kinds
// still say what is kept.
class [[nodiscard]] MeetAgainScope {
 public:
  explicit MeetAgainScope(Mutator& mutator) noexcept;
  MeetAgainScope(const MeetAgainScope&) = delete;
  MeetAgainScope& operator=(const MeetAgainScope&) = delete;
  ~MeetAgainScope();

 private:
  Mutator& mutator_;
};

// ---------------------------------------------------------------- a pass's own kept answers
// A meeting of a shared node that a pass answers from a table of its own
// (what a walk recorded at the node's first meeting and replays at every
// further one) counts as a meeting of the frame's memo does: one node for
// the meeting, and one for each entry its answer brings back, so that a
// graph met along many paths is refused by the node net before its replays
// pass the call's allowance.
void count_kept_meeting(uint64_t replayed = 0);
// A meeting of a shared node whose kept answer is not taken (the memos are
// off, support/memo_switch.h): the node is walked again, and counted as a
// meeting and a walk of it up to the shared nodes below.
void count_meeting_again(tvm_ffi::AnyView node);

// ---------------------------------------------------------------- read-only walks
// The shared nodes a read-only walk went through, each with the state (and
// kind) it was walked under, for the first link of the walk's chain
// (`visit_once`).
class VisitMemo {
 public:
  VisitMemo() noexcept;
  VisitMemo(VisitMemo&&) noexcept;
  VisitMemo& operator=(VisitMemo&&) noexcept;
  ~VisitMemo();

  // Whether `value` is a node the walk may meet again and whose walk is
  // worth keeping (an expression or statement met through the walk's field
  // step, which holds one reference beside its parent's).
  bool worth(tvm_ffi::AnyView value) noexcept {
    if (meeting_ == nullptr) meeting_ = tvm_ffi::extra::this_thread_meeting();
    if (!tvm_ffi::extra::may_meet_again(*meeting_, value.object(), 1)) return false;
    return kind_worth_keeping(value.type_index());
  }
  // Whether the walk went through `value` last under `stamp`.
  bool walked_under(tvm_ffi::AnyView value, uint64_t stamp) const noexcept;
  // A walk of `value` about to start: a walk again counts its size into the
  // pass's node net (measured at the second walk).
  void start_walk(tvm_ffi::AnyView value);
  // The walk of `value` ended under `stamp`, which later meetings compare.
  void walked(tvm_ffi::AnyView value, uint64_t stamp);

  // The object the walk is about to hand through its whole chain (the
  // first link lets it pass).
  const TVMFFIObject* entering = nullptr;

 private:
  MemoTablePtr table_;
  const tvm_ffi::extra::detail::Meeting* meeting_ = nullptr;
};

// Which state a walk keeps as the one that makes a repeat needless: only a
// state the walk left as it found it, or the state the walk ended in (for a
// walk that may change the state but finds nothing new when repeated right
// after itself).
enum class KeepWalk : uint8_t { kUnchangedOnly, kLeftState };

// The first link of a walk's chain: a shared node walked before, whose walk
// left the state (and kind) as it is now (`kLeftState`: as it is now after
// the walk), is not walked again; one met for the first time goes through
// the whole chain (and its children) as before. `version()` counts the
// changes of the state the walk's findings depend on.
template <KeepWalk kKeep, class State, class Version>
tvm_ffi::extra::VisitOutcome visit_once(tvm_ffi::extra::VisitContext<State>& ctx, tvm_ffi::AnyView value,
                                        VisitMemo& memo, Version&& version) {
  using tvm_ffi::extra::VisitOutcome;
  const TVMFFIObject* object = value.object();
  if (object != nullptr && object == memo.entering) {
    memo.entering = nullptr;
    return VisitOutcome::not_handled();
  }
  if (!memo.worth(value)) return VisitOutcome::not_handled();
  const auto stamp = [&] { return static_cast<uint64_t>(version()) << 2 | (ctx.kind() & 3); };
  const uint64_t before = stamp();
  if (memo.walked_under(value, before)) return VisitOutcome::proceed();
  memo.start_walk(value);
  memo.entering = object;
  VisitOutcome outcome = ctx.visit_raw(value, ctx.kind());
  const uint64_t after = stamp();
  if (outcome.is_continue() && (kKeep == KeepWalk::kLeftState || after == before)) memo.walked(value, after);
  return outcome;
}

}  // namespace passes::frame

#endif  // TALVEX_PASSES_FRAME_MEMO_H_
