// Structural mutations of a JSON graph (the host's "ffi.ToJSONGraphString"
// text) for json_graph_fuzz: they work on the nodes, not the bytes, so that
// inputs reach the shapes that cost the most per byte: nesting, sharing and
// repetition of subgraphs.
#ifndef TALVEX_FUZZ_GRAPH_MUTATOR_H_
#define TALVEX_FUZZ_GRAPH_MUTATOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// One structural mutation of the graph `text`, chosen by `seed` alone (the
// same text and seed give the same result). Each is one of:
//  - nest: an expression becomes the operand of a new addition (or other
//    binary operation) of its own type, a statement the body of a new
//    SeqStmt, For, IfThenElse or AttrStmt; a chain of 1 to 40 such levels,
//    each level using the one below it twice (e_k = e_{k-1} + e_{k-1},
//    s_k = SeqStmt[s_{k-1}, s_{k-1}]), so that a few hundred bytes stand for
//    2^40 occurrences;
//  - share: a reference to an expression or a statement is pointed at
//    another node of the graph of the same kind (an expression of the same
//    type), one that does not reach the referring node;
//  - repeat: an element of an array (a sequence's statement, a call's
//    argument, a kernel of the root array) is repeated up to 1023 times, or
//    a kernel is repeated as kernels of their own names that share its
//    parameters and body.
// No value when the text is no graph or nothing applies. The result is
// the graph as the host writes it out again when the host reads it (unused
// nodes dropped, children first), else as mutated.
std::optional<std::string> MutateGraph(std::string_view text, uint32_t seed);

}  // namespace fuzz

#endif  // TALVEX_FUZZ_GRAPH_MUTATOR_H_
