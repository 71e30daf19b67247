// The machinery every split of a kernel body shares: a capture lowers
// statements into lines of their own while recording what they need from
// the code around them; a split helper is the function a capture becomes;
// a partition checkpoint lets a tentative lowering be undone exactly.
#ifndef TALVEX_FRONTEND_EMIT_CORE_SCAFFOLD_H_
#define TALVEX_FRONTEND_EMIT_CORE_SCAFFOLD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/base/persistent_id_map.h"
#include "frontend/analyze/base/persistent_stack.h"
#include "frontend/emit/core/family_states.h"
#include "frontend/emit/core/late_numbers.h"
#include "frontend/emit/core/moves.h"
#include "frontend/emit/core/line_buffer.h"
#include "frontend/emit/core/scoped_buffers.h"
#include "frontend/emit/core/value.h"
#include "tvm/vura/buffer_type.h"

namespace frontend::emit {

// A parameter of a split helper: the helper sees the value as `name` of
// `type`; the call passes `value`, evaluated in the enclosing code.
struct SplitArgument {
  std::string name;
  std::string type;
  std::string value;
  // Carried from the value's `needs_statement`: a call inside a branch
  // binds such an argument by a `let` before branching.
  bool needs_statement = false;

  bool operator==(const SplitArgument&) const = default;
};

// An outer variable taken as a parameter: its value inside, its argument,
// the late parameter name it was given (when one was drawn), and the
// captures whose opening gave it (kNone for a use).
struct OuterArgument {
  RustValue value;
  size_t argument = 0;
  uint32_t name = LateNumbers::kNone;
  std::vector<uint32_t> openers;
};

// What an open capture gathers from the statements inside it: what a
// rejected attempt inside it takes back.
struct SplitGathered {
  std::vector<SplitArgument> arguments;  // unique by name, in order of first use
  // Each giving of an argument, in order, with the capture whose opening
  // gave it (kNone: a use or any other time). A capture opening inside this
  // one takes every outer variable as a parameter here; if that capture is
  // then moved in place, its givings lapse, and an argument stands at its
  // first giving that did not lapse (none: it is no parameter).
  struct Giving {
    size_t argument;
    uint32_t opener;
  };
  std::vector<Giving> givings;
  std::vector<std::string> runtime_buffers;
  std::vector<std::pair<std::string, std::string>> loop_transfers;
  // Why the captured code cannot become a helper; the first reason found.
  std::optional<std::string> failure;
  // The captures whose opening found a reason: it stands unless they are
  // moved in place.
  std::vector<uint32_t> failing_openers;
  // Outer variables turned into arguments, with the value the helper sees.
  analyze::PersistentIdMap<OuterArgument> argument_values;
  uint64_t suspensions = 0;  // suspending lines emitted while open
};

// One open capture on the emitter's split stack.
struct SplitEffects : SplitGathered {
  // Generated names of the buffers in scope when the capture opened:
  // candidate runtime-buffer parameters, and names no argument may take.
  std::vector<std::string> reserved_names;
  // How many loops were open when the capture opened: they stay open while
  // it is, and the loops opened inside it come after them on the stack.
  size_t outer_loops = 0;
  // The bindings when the capture opened: every variable bound outside it.
  analyze::PersistentIdMap<RustValue> outer_bindings;
  bool by_reference = false;  // context, warp values and pointers passed by reference
  bool loop_flag = false;
  // The record of a capture that may be moved in place when it is declined
  // (LateNumbers::kNone for one that never is).
  uint32_t late_capture = LateNumbers::kNone;
  CaptureKind kind = CaptureKind::kOther;
  uint64_t outer_level = 0;  // the async level outside it
  // A for body's capture: the size of the first loop flag stack with its
  // own flag on top, and whether the lowering in place has another there.
  size_t flag_depth = 0;
  bool flag_differs = false;
  // A helper the nesting of the text calls for (render/nested_helpers.cc):
  // its statements are lowered as in its place, it is never declined, and
  // it takes only the outer values they use, each as it comes.
  bool nested = false;
  // The body of a closure (tile/tile_loops.h): a helper called from it
  // takes no warp.
  bool closure = false;
  // What it gathered while it was open, once it has closed.
  MoveScope scope;

  // An argument of the same name is replaced in place, else appended;
  // given while `opener` opens. Its index.
  size_t set_argument(SplitArgument argument, uint32_t opener = LateNumbers::kNone);
  // Records why the capture cannot be split, unless a reason is recorded;
  // found while `opener` opens.
  void record_failure(std::string message, uint32_t opener = LateNumbers::kNone);
};

struct SplitHelper {
  std::string name;
  std::vector<SplitArgument> arguments;
  LineBuffer lines;  // the body while it is made; empty once held
  bool is_async = false;  // the body suspends
  bool inline_never = true;
  // Made for the nesting of the text (render/nested_helpers.cc): awaited as
  // a boxed future, so that a nest of such helpers thousands deep is no
  // deeper for rustc's checks of a future than one.
  bool nested = false;
  // Called from a closure, which holds no warp: it takes neither the warp
  // nor its context, and answers `Result<(), EngineError>`.
  bool takes_no_warp = false;
  // The body once the emitter holds it (Emitter::add_split_helper), with
  // its marks, until the kernel is lowered; then as written out
  // (Emitter::write_out_helpers), held until its module is written. Its
  // number of lines.
  std::optional<MarkedView> marked = std::nullopt;
  std::optional<std::string_view> held = std::nullopt;
  size_t held_lines = 0;

  // The body as written: the lines while it is made, then the written-out
  // text (a RuntimeError while only its marked text is held).
  std::string_view body() const;
  size_t line_count() const { return held || marked ? held_lines : lines.size(); }
};

// Lines lowered inside a closed capture, and the capture.
struct CapturedSplitBody {
  LineBuffer lines;
  SplitEffects effects;

  // The helper the body becomes. A synchronous helper (one that never
  // suspends) drops each borrowed "physical" and "services" parameter its
  // lines never name; an asynchronous one keeps every parameter.
  SplitHelper into_helper(std::string name, std::vector<SplitArgument> arguments) &&;
};

// The helper-name counters, one per kind of split; a helper is named
// "kernel_<index>_<kind>_<counter>".
struct HelperCounters {
  uint64_t root_if = 0;
  uint64_t root_sync = 0;
  uint64_t root_async = 0;
  uint64_t inner_if = 0;
  uint64_t inner_varying_if = 0;
  uint64_t inner_for = 0;
  uint64_t inner_async = 0;
  uint64_t nested = 0;
};

// The splits of an if statement: at the kernel's top level with a uniform
// condition, nested in asynchronous code with a uniform condition, or with
// a lane-varying condition directly inside a helper.
enum class IfSplitKind { kRoot, kInner, kInnerVarying };

// The helpers of a split if; an else helper exactly when the if has an
// else case.
struct IfSplit {
  SplitHelper then_helper;
  std::optional<SplitHelper> else_helper;
};

// What became of an if offered as split helpers: the helpers, or, declined,
// both branches' captured lines to stand in the if lowered in place (with
// the name a varying if's branch construct takes there); neither when the
// if is to be lowered in place.
struct IfAttempt {
  std::optional<IfSplit> split;
  std::optional<CapturedSplitBody> then_lines;
  std::optional<CapturedSplitBody> else_lines;
  std::string construct_name;
};

// What a rejected attempt must not leave behind: the counters behind every
// generated name, the family states, bindings, scoped buffers, what the
// open captures gathered and published helpers. The output lines are not
// part of it.
struct Checkpoint {
  FamilyStates families;
  ScopedBuffers scoped_buffers;
  std::vector<SplitGathered> split_stack;  // one per open capture
  analyze::PersistentIdMap<RustValue> bindings;
  int64_t temp_counter;
  HelperCounters helper_counters;
  uint64_t write_counter;
  size_t split_helpers;
  LateNumbers::Position late_numbers;  // and the control counter
  // In a compile that lowers once, what the call's budget had spent.
  std::optional<analyze::CallBudget::Spent> budget;
  uint64_t blocks;  // the blocks the lowering in place stood in
};

// The sum of the line counts of `helpers` from `start` on: the helpers a
// capture created inside itself.
size_t nested_split_lines(std::span<const SplitHelper> helpers, size_t start);
// `word` occurs in `text` with no identifier character (a Unicode letter or
// digit, or '_') right before or after it.
bool contains_word(std::string_view text, std::string_view word);
// An ASCII letter or '_' followed by ASCII letters, digits and '_'.
bool is_rust_identifier(std::string_view text);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_SCAFFOLD_H_
