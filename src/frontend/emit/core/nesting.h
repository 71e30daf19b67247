// How deep the brackets of a generated module nest. rustc recurses at every
// level of parentheses, brackets and braces, and overflows its stack long
// before a deep input's text ends, so the emitter keeps every module under
// `support::bounds::kMaxGeneratedNesting` whatever the input's depth. The
// nesting is counted where text is written, never read back from it:
//   - blocks: every line goes through Emitter::emit_line_of, which counts
//     the bracket a line leaves open at its end and the one it closes at
//     its start (`Emitter::blocks`: the blocks the lowering in place stands
//     in, a line of a multi-line call among them);
//   - values: a value's text carries how deep it nests
//     (RustValue::nesting), counted as it is composed from the texts of its
//     parts; a text given whole is counted as it is given.
// Past a threshold the text is split where it is written, whatever
// evaluates it (a warp, one lane, the host side, a closure):
//   - a value that nests deeper than `kMaxValueNesting` is bound to a named
//     step ("let step_N = ...;"; in a wait's predicate a closure of its own,
//     called where the value stood), so a long chain of operations is
//     written as a sequence of steps (Emitter::emit_expr);
//   - a loop, while or if statement, or the rest of a sequence after a
//     guard, that would stand in more than `kHelperBlocks` blocks of one
//     function goes on in a helper function of its own
//     ("kernel_<k>_nested_<n>", render/nested_helpers.cc), whose lines
//     start again at the top; so does an operand evaluated only on the
//     lanes that take it (of a select, an if_then_else, And or Or), which
//     the helper gives back through a variable of the caller's typed from
//     the value it gives.
// Below both, nothing changes: no ordinary kernel comes near them.
//
// A line thus stands in at most 2 brackets of its item (a helper's module
// and function), kHelperBlocks + 2 blocks and a few brackets of its
// statement's own form, around a value of at most kMaxValueNesting and the
// brackets of the one operation that passed it.
#ifndef TALVEX_FRONTEND_EMIT_CORE_NESTING_H_
#define TALVEX_FRONTEND_EMIT_CORE_NESTING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/bounds.h"

namespace frontend::emit {

inline constexpr size_t kMaxValueNesting = support::bounds::kMaxGeneratedNesting / 4;
inline constexpr uint64_t kHelperBlocks = support::bounds::kMaxGeneratedNesting / 2;
// The most blocks one statement opens around the statements inside it (a
// loop: the test of its lanes and the iteration loop).
inline constexpr uint64_t kBlocksOfOneStatement = 2;

// What a mark of the text stands for: at a byte with its high bit set,
// `at` answers the nesting of the text the bytes from there stand for and
// how many bytes they take (0: no mark there).
struct MarkReader {
  struct Mark {
    size_t nesting = 0;
    size_t size = 0;
  };
  const void* context = nullptr;
  Mark (*at)(const void* context, std::string_view text, size_t position) = nullptr;
};

// The deepest nesting of "(", "[" and "{" in `text`, each closing bracket
// ending a level and string literals skipped; a mark counts as the text it
// stands for would at its place (without a reader, as a name). The count
// of a text given whole, as it is given.
size_t bracket_nesting(std::string_view text, MarkReader marks = {});

// The nesting of the text some function writes around its parts, from
// what it writes for placeholder parts: `glue` holds the byte i + 1 where
// part i stands, whose text nests `parts[i]` deep.
uint32_t nesting_around(std::string_view glue, std::span<const uint32_t> parts);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_NESTING_H_
