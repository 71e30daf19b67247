// Every bound and allowance of the library, in one table with its unit
// (docs/frontend.md and docs/passes.md give the same table for hosts):
//
//   - the bounds of one construct, each a capacity of the hardware the
//     construct models or a size no kernel comes near, past which the
//     construct is refused before its work; and the bound of what the
//     library writes that the tools after it hold (the nesting of a
//     generated module), which it keeps to by writing the text otherwise;
//   - the allowances of one export call, each a floor and a fixed amount for
//     each unit of the call's input (support/allowance.h), which refuse only
//     what grows faster than the input;
//   - the weights the call's budget and the node net charge for work that
//     is not a node built.
//
// What is not here bounds no work: the limits of the IR's own fields (16-bit
// lane counts, 32-bit trip counts) and the indentation of generated lines,
// which stops growing at 32 levels.
//
// The amounts were measured on the test host: a call under 1 MB of JSON is
// answered or refused within a minute and 2 GB, and the kernels a host's
// schedules produce (unrolled tiles, arrays of many kernels, shared
// loop-invariant indices, unrolled nests) are admitted at ten times their
// usual size (unrolled nests answered, the nests past the unrolling
// allowance left loops).
#ifndef TALVEX_SUPPORT_BOUNDS_H_
#define TALVEX_SUPPORT_BOUNDS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/allowance.h"

namespace support::bounds {

// ---- bounds of one construct ----------------------------------------------------

// A hardware capacity: `bound` units of `capacity`.
struct Limit {
  int64_t bound;
  std::string_view unit;
  std::string_view capacity;
};

// Tensor memory: 128 lanes x 512 columns of 32-bit cells a CTA. A view of
// it spans 1..kTmemLanes lanes and at least one column, one at a run-time
// column what fits in kTmemColumns from its allocated address on; a view
// outside them is refused in the layout's own words ("buffer:T:TMEM TLane
// span 129 is outside 1..128").
inline constexpr int64_t kTmemLanes = 128;
inline constexpr int64_t kTmemColumns = 512;
inline constexpr int64_t kTmemCellBytes = 4;
inline constexpr int64_t kRegistersPerThread = 255;
inline constexpr int64_t kWarpLanes = 32;

// The most local memory one thread addresses.
inline constexpr Limit kThreadLocalMemory{512 * 1024, "bytes", "per-thread local memory"};
// The cells of a CTA's tensor memory; a tcgen05 tile spans at most the
// tensor memory of a CTA pair.
inline constexpr Limit kTensorMemoryCells{kTmemLanes * kTmemColumns, "cells", "tensor memory"};
inline constexpr Limit kCtaPairTensorMemory{2 * kTmemLanes * kTmemColumns * kTmemCellBytes, "bytes",
                                            "a CTA pair's tensor memory"};
// 255 32-bit registers on each of 32 lanes.
inline constexpr Limit kWarpRegisters{kRegistersPerThread * kWarpLanes * 4, "bytes", "one warp's registers"};
// Layout inspection evaluates a partial layout atom element by element.
inline constexpr int64_t kPartialAtomElements = 1000000;
// The shared memory a CTA's backings span together, alignment included, is
// at most what the shared-memory descriptor addresses: 2^18 bytes, 2^19 on
// "sm_107a". Past it the kernel's rendering fails in the descriptor's own
// words ("shared-memory virtual address span 262160 exceeds the 18-bit
// descriptor address space").
inline constexpr int64_t kSharedDescriptorBits = 18;
inline constexpr int64_t kWideSharedDescriptorBits = 19;

// No statement is copied by unrolling more often than this (far above any
// unrolled loop of a kernel, a few thousand trips at most).
inline constexpr int64_t kMaxUnrolledCopies = 65536;
// No loop is unrolled into copies holding more expressions and statements
// than this, the loops expanded inside it included (at 1 to 3 us and 70 to
// 250 bytes a copied node, 1 to 3 s and 70 to 250 MB; 65,536 copies of a
// 400-deep chain took a minute and 3.7 GB).
inline constexpr uint64_t kMaxUnrolledNodes = uint64_t{1} << 20;
// A node text whose print would write out more expressions and statements
// than this is not asked of the host: the text says how many there are.
inline constexpr uint64_t kMaxPrinted = 1'000'000;
// What printing a node text costs the host is counted past this many
// occurrences of each text, about what a text cut to 1,000 characters
// holds (kNodeTexts).
inline constexpr uint64_t kPrintedFree = 1000;
// At most this many split captures are tried around one statement of the
// lowering (each capture a trial of the statements under it).
inline constexpr size_t kMaxSplitNesting = 16;
// A body several kernels of a call share keeps at most this many plans
// that may stand for its later kernels, so that kernels sharing a body but
// differing in their parameters or attributes are matched in linear time.
inline constexpr size_t kPlansPerBody = 4;
// Rule replacements of intrinsic lowering nested inside one another, at
// most this deep: a rule whose replacement leads back to an equivalent call
// fails with the RuntimeError "intrinsic lowering rules did not converge
// for OP" instead of recursing without end. Operands a rule was given count
// as input again, so a deep nest of calls in the input is no nesting of
// replacements.
inline constexpr uint32_t kMaxRuleNesting = 1000;
// The deepest nesting of brackets ("(", "[" and "{" together) in a generated
// module, whatever the input's depth: rustc's parser and the passes after it
// recurse at every level, and at rustc's default stack (8 MiB) `cargo check`
// of a generated module overflowed it from about 750 levels of blocks (a nest
// of 380 loops in an async function) and 1,200 of parentheses (a chain of 600
// additions; rustc 1.95). A third of the first leaves room for a later rustc
// that spends more stack a level; the generated modules of ordinary kernels
// nest at most 45 deep.
inline constexpr uint64_t kMaxGeneratedNesting = 256;

// ---- the call's allowances, per reference of its input ---------------------------

// The size-driven work of the front end (work per element of a declared
// shape, weighed by `kWorkWeights`), summed over every kernel of an analyze
// or compile call. A work unit is about 10 us of compile time.
inline constexpr Allowance kCallBudget = per_node("work units", "the call's compile budget", 1'000'000, 200);

// What the front end writes once per occurrence of a node shared by several
// parents, past the node's first occurrence, over the call's kernels.
inline constexpr Allowance kSharedOccurrences =
    per_reference("repeated occurrences", "the call's allowance for them", 100'000, 8);

// What printing the call's node texts costs the host (each the print of a
// node with all under it).
inline constexpr Allowance kNodeTexts =
    per_node("occurrences past the first 1000 of each text", "the call's allowance for them", uint64_t{1} << 24, 2500);

// The lines of generated code the front end's lowering writes, kept or
// thrown away, each counted once where it is written however often it is
// moved, per expression and statement occurrence and per work unit spent.
inline constexpr Allowance kGeneratedLines{"lines",
                                           "the call's allowance for them",
                                           1'000'000,
                                           {Share{400, "expression and statement occurrences"}, Share{20, "work units"}},
                                           2};

// The nodes a pass call builds (and the work that stands for nodes built,
// what it hands the host among it: kHostNodeWork for each occurrence), per
// distinct object of its input and per occurrence of the expressions and
// statements of its input and of what the host hands back (the door's
// unit: a shared node once per path), these counted up to
// `kNodeNetOccurrences`, and what the pass's own bounds granted it past the
// first `floor` granted (tvm/ir/node_net.h, tvm/transform/pass_net.h). 40
// for each occurrence: every pass hands each part of what it is given to
// the host at most three times (docs/passes.md names each), 8 a handing,
// and builds and walks about 16 more for it.
inline constexpr Allowance kNodeNet{"nodes",
                                    "the call's allowance for them",
                                    4'000'000,
                                    {Share{16, "distinct nodes"}, Share{40, "occurrences counted"}},
                                    2};
// The occurrences the net's allowance counts: all of them up to 2^20, or
// up to 1,024 for each distinct object of the input (an ordinary kernel
// whose stores share one index or base holds 10 to 50 for each, a body of
// lets over one shared value 500); past both only sharing compounded over
// many levels reaches (2^20 paths through 20 objects), and the allowance
// counts at most `kNodeNetShared` of them (past the ceiling a host may
// spend a microsecond on a unit), so that such a call is refused within a
// second or two.
inline constexpr uint64_t kNodeNetOccurrences = uint64_t{1} << 20;
inline constexpr uint64_t kNodeNetOccurrencesPerNode = 1024;
inline constexpr Allowance kNodeNetShared = per_node("occurrences", "", 10'000, 1);

// The expressions and statements that inlining private functions adds to
// the functions of a module the call rewrites (each copy of a callee, and
// one for each parameter a copy binds). Measured (bench/unroll_bounds_bench,
// BM_InlineFan, Release): about 5 us and 230 bytes for each. 1 MB of JSON
// holds at most about 500,000 references (an array of one object, 2 bytes
// an entry), so a call on it may add about 4.3 million: copies of a helper
// of seven stores at the allowance took 21 s and 1 GB; of a helper of 4,551
// parameters, which the test host specialises in time quadratic in them,
// 35 s.
inline constexpr Allowance kInlinedNodes = per_reference(
    "expressions and statements", "the call's allowance for what inlining adds", uint64_t{1} << 18, 8);

// The expressions and statements the copies of unrolled loops hold, summed
// over the call's loops in the order they are decided; a loop whose copies
// would pass what is left stays a loop. A copied node costs at most about
// 3 us and 250 bytes (bench/unroll_bounds_bench, BM_UnrollKinds), so at 2
// for each of the at most 500,000 references 1 MB of JSON holds, a call
// under 1 MB stays within about 20 s and 1.5 GB; the floor holds eight
// sibling nests of three loops of 16 around 15 stores (616,176 each).
inline constexpr Allowance kUnrolledNodes = per_reference(
    "expressions and statements", "the call's allowance for unrolled copies", 5'000'000, 2);

// ---- weights -------------------------------------------------------------------

// The work units of one unit of each kind of size-driven work of the front
// end, measured at about 10 us a work unit (bench/kernel_budget_bench).
enum class Work : uint8_t {
  kWaitElement,         // a local-buffer element a wait predicate captures
  kTmemElement,         // a tensor-memory element proven one by one
  kFragmentElement,     // an mma.sync fragment element proven, per k-step tried
  kCopyEntry,           // a tcgen05.cp destination replica of one CTA
  kPartialAtomElement,  // a partial layout atom element evaluated
};
struct WorkWeight {
  Work work;
  int64_t weight;  // work units per unit
};
inline constexpr WorkWeight kWorkWeights[] = {
    {Work::kWaitElement, 5},
    {Work::kTmemElement, 3},
    {Work::kFragmentElement, 8},
    {Work::kCopyEntry, 10},
    {Work::kPartialAtomElement, 1},
};

// The nodes the node net counts for work of a pass that builds no node of
// its own: a statement scalarized by loop vectorization (substituted anew,
// all under it included) and a variable defined again by SSA conversion
// (everything converted under it converted again).
inline constexpr uint64_t kScalarizedStatementWork = 32;
inline constexpr uint64_t kRedefinitionWork = 32;
// And for each call a pass makes to the host (an analyzer query, a binding,
// a structural comparison), and for each expression and statement
// occurrence it hands over (the nodes the host walks): the test host's
// simplifier spends about 2 us on a node handed over, six times what a pass
// spends on a node it builds.
inline constexpr uint64_t kHostCallWork = 8;
inline constexpr uint64_t kHostNodeWork = 8;

// The nodes the node net is granted for what the unrolling allowance
// admitted: each expression and statement copied (its copy, the literal of
// its iteration, its rebuild by the conversion to SSA form, and the walk of
// what the copies share by that conversion) and each definition copied
// (defined again by that conversion: kRedefinitionWork, its fresh variable
// and the definition rebuilt).
inline constexpr uint64_t kUnrolledNodeWork = 4;
inline constexpr uint64_t kUnrolledDefinitionWork = kRedefinitionWork + 2;

}  // namespace support::bounds

#endif  // TALVEX_SUPPORT_BOUNDS_H_
