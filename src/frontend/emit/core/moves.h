// What lets a declined capture's lines stand as the lowering in its place.
// A capture lowers its statements with one more capture open, one async
// level deeper (or at a level of its own), for a run or a whole loop one
// nesting level deeper, and into lines of its own; when it is declined, the
// same statements are lowered again without it, one declined capture
// around them in place of the open one. When none of the capture's
// decisions read the level, the nesting or a line position in a way the
// change would turn, and no line names the capture's own parameters, the
// captured lines are that second lowering: they are kept in its place
// instead, so that a nest of declined captures is lowered once rather than
// once per enclosing capture.
//
// A decision that the change would turn into a split attempt (a shallower
// level) leaves the lines as they are when that attempt would be declined.
// Whether it would is judged from the lowering the statements got here (a
// trial): an outer value the attempt's capture could not take declines it
// wherever it stands, and so do fewer lines than its threshold when nothing
// inside could change either, the one more declined capture around them
// included.
#ifndef TALVEX_FRONTEND_EMIT_CORE_MOVES_H_
#define TALVEX_FRONTEND_EMIT_CORE_MOVES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffi/object.h"
#include "frontend/analyze/base/persistent_id_map.h"
#include "frontend/emit/core/value.h"
#include "tvm/vura/stmt.h"

namespace frontend::emit {

// How far the context of the lowering gathered in one scope may change
// before one of its decisions would come out differently.
struct MoveConstraints {
  static constexpr int64_t kAny = INT64_MAX;
  int64_t level = kAny;    // async levels lower
  int64_t nesting = kAny;  // nesting levels lower
  // Line positions in the scope's lines: the highest at which a run was
  // not tried for want of lines before it, the lowest at which one was.
  int64_t short_line = -1;
  int64_t long_line = kAny;

  // Whether the decisions hold wherever the lines start.
  bool settled() const { return level == kAny && nesting == kAny; }
};

// The captures whose lines may be moved in place, by how they relate to
// the lowering in their place.
enum class CaptureKind : uint8_t {
  kOther,         // never moved: root runs and ifs, closures
  kForBody,       // one level deeper
  kForStatement,  // one level and one nesting level deeper
  kIf,            // one level deeper (a uniform if's branch)
  kVaryingIf,     // one level deeper (a lane-varying if's branch)
  kInnerRun,      // at level 2 and one nesting level deeper
};

// One scope of the lowering: a capture while it is open, or a trial.
struct MoveScope {
  MoveConstraints constraints;
  // The bindings when it opened: the outer variables of a capture here.
  analyze::PersistentIdMap<RustValue> outer;
  // Outer variables looked up inside whose values no by-reference capture
  // can take, with the capture whose opening looked each up (kNone: a use):
  // what an opening looked up stands only if that capture is kept.
  struct Refusal {
    tvm_ffi::ObjectRef var;
    uint32_t opener;
  };
  std::vector<Refusal> failing;
  // A trial: the lines and helpers when it opened, the loops around it and
  // whether a capture opened here could take its loop's live mask.
  bool trial = false;
  size_t lines_start = 0;
  size_t helpers_start = 0;
  size_t loops = 0;
  bool loop_flag = false;
  // The open captures when it opened: a capture here would be the next.
  size_t depth = 0;
  // The fewest loops around any break inside: a break of the loop around
  // the trial when it equals `loops`.
  size_t break_loops = SIZE_MAX;
  // The emitter's count of answers at the edge of the cap when it opened.
  uint64_t edge_answers = 0;
};

// What a closed trial says about a capture of the same statements.
struct Trial {
  size_t lines = 0;  // lines and lines of helpers made inside
  bool declined = false;  // certainly: an outer value it cannot take
  bool settled = false;   // the lines stay what they are wherever it stands
  int64_t long_line = MoveConstraints::kAny;  // relative to its start
};

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_MOVES_H_
