// How deep the brackets of a generated module nest. rustc recurses at every
// level of parentheses, brackets and braces, and overflows its stack long
// before a deep input's text ends, so the emitter keeps every module under
// `support::bounds::kMaxGeneratedNesting` whatever the input's depth:
//   - a lane-uniform value whose text nests deeper than `kMaxValueNesting`
//     is bound to a named step ("let step_N = ...;"), so a long chain of
//     operations is written as a sequence of steps (Emitter::emit_expr);
//   - a loop, while or if statement, or the rest of a sequence after a
//     guard, that would stand in more than `kHelperBlocks` blocks of one
//     function goes on in a helper function of its own
//     ("kernel_<k>_nested_<n>", render/nested_helpers.cc), whose lines
//     start again at the top; so does an operand evaluated only on the
//     lanes that take it (of a select, an if_then_else, And or Or), which
//     the helper gives back through a variable of the caller's.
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
// stands for would at its place.
size_t bracket_nesting(std::string_view text, MarkReader marks = {});

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_NESTING_H_
