// Every export of the pass library beside a kernel it has work to do in,
// and the parts that fill such a kernel: a node shared by many parents, the
// same IR written as a tree, plain chains and an ordinary medium body. For
// the test that runs every pass on shared inputs and for the benchmark of
// how the passes grow with sharing and depth.
//
// A kernel holds its part where the pass works: in a thread environment, a
// vectorized or unrolled loop, a loop over a warp buffer, after a tile
// primitive, in a private function that is inlined, ... Each part is built
// over the kernel's leaf (a load, `A[1]` in most kernels) and its store:
//   kSharedExpression  store(e_n), e_0 = leaf, e_k = e_{k-1} + e_{k-1}
//                      (n + 1 distinct expressions, 2^n paths)
//   kSharedStatement   s_n, s_0 = store(leaf + 1), s_k = SeqStmt[s_{k-1}, s_{k-1}]
//   kTreeExpression    kSharedExpression with every occurrence a node of its own
//   kTreeStatement     kSharedStatement likewise
//   kSharedValue       SeqStmt[Evaluate(e_n), Bind(v, e_n), store(v)]: e_n as a
//                      value that a statement computes or binds
//   kTreeValue         kSharedValue with every occurrence a node of its own
//   kSharedBranch      b_n, b_0 = store(leaf + 1), b_k = IfThenElse(c_k, b_{k-1}, b_{k-1}),
//                      c_k = 0 < 1 at even k and leaf < 2 at odd k, each one object
//   kTreeBranch        kSharedBranch with every occurrence a node of its own
//   kSharedLoop        l_n, l_0 = for j in [0, 2): store(leaf + 1), l_k = SeqStmt[l_{k-1}, l_{k-1}]:
//                      a loop that binds its variable at each occurrence
//   kTreeLoop          kSharedLoop with every occurrence a node of its own
//   kBranchPerLevel    p_n, p_0 = store(leaf + 1 + 2 + ... + 300), p_k =
//                      IfThenElse(leaf < 1000 + k, p_{k-1}, p_{k-1}): each level its
//                      own condition, so every path meets p_0 under other facts
//   kLoopPerLevel      q_n, q_0 as p_0, q_k = SeqStmt[for i_k in [0, 2): q_{k-1},
//                      for j_k in [0, 2): q_{k-1}]: each level its own loop variables
//   kSharedGuard       IfThenElse(g_n, store(leaf + 1), store(leaf + 2)), g_0 = leaf < 2,
//                      g_k = g_{k-1} && g_{k-1}: a guard of n + 1 distinct nodes
//   kExpressionChain   store(leaf + 1 + 2 + ... + n), nested on the left
//   kStatementChain    c_n, c_1 = store(leaf + 1), c_k = SeqStmt[c_{k-1}, store(leaf + k)]
//   kMedium            2^n distinct stores, each of a sum of 16 leaves (no sharing)
//   kMixedNest         a nest of n levels of loops, while loops and branches, the
//                      same body at every level (below)
#ifndef TALVEX_TESTS_E2E_SHARED_INPUTS_H_
#define TALVEX_TESTS_E2E_SHARED_INPUTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_loader.h"
#include "tvm_ffi_rt/host.h"

namespace e2e::shared_inputs {

enum class Part {
  kSharedExpression,
  kSharedStatement,
  kTreeExpression,
  kTreeStatement,
  kSharedValue,
  kTreeValue,
  kSharedBranch,
  kTreeBranch,
  kSharedLoop,
  kTreeLoop,
  kBranchPerLevel,
  kLoopPerLevel,
  kSharedGuard,
  kExpressionChain,
  kStatementChain,
  kMedium,
  // ---- nesting
  // kMixedNest: 128 threads t along threadIdx.y around
  //   SeqStmt[Bind(c, int32(leaf)), m_n], m_0 = B,
  //   m_k = for i_k in [0, 2) { while (c > k) {
  //           if (t < 100 + k) { for l_k in [0, 2) { SeqStmt[m_{k-1}, B] } }  break } }
  // with B = SeqStmt[store(leaf + 1), ..., store(leaf + 4), cta_sync()] one
  // object at every level: every level opens four scopes (two loops, a loop
  // that may run zero times, a branch on a thread) and meets B again, so a
  // pass that hands the analyzer every enclosing scope for each query pays
  // the square of the depth.
  kMixedNest,
  // ---- what the host walks: kernels of their own (the row's kernel aside)
  // kFloorDivChain     the device kernel storing A[e_n] = 1 (A: float32[16], n: int32),
  //                    e_0 = n, e_k = e_{k-1} // e_{k-1}: n distinct divisions, 2^n paths
  // kLetDag            the device kernel storing B[0] = e_n (B: int32[16], tx its thread),
  //                    e_0 = tx, e_k = (let a_k = tx + (k + 1) in e_{k-1}) +
  //                    (let b_k = tx * (k + 2) in e_{k-1}): both lets of a level share
  //                    their body
  // kSharedIndexLoops  the two-dimensional kernel's SeqStmt[A[x, 0] = 1, A[0, x] = 2],
  //                    x = tx + 1 + 2 + ... (10,000 additions), under n levels of two
  //                    loops each (as kLoopPerLevel)
  // kThreadExtents     the two-dimensional kernel's A[0, 0] = A[1, 1] + 1 under 12 levels
  //                    of two thread extents along threadIdx.y (fresh variables),
  //                    every extent one expression m + 1 + 2 + ... n deep (m: int32)
  // kLoopExtents       the warp kernel's body under 12 levels of two loops whose
  //                    extent is one expression m + 1 + 2 + ... n deep (m: int32)
  // kExtentOfEveryLoop the device kernel storing B[0] = 1 under a plain nest of n
  //                    loops, each from 0 to one expression m + 1 + 2 + ... of 100
  //                    additions (m: int32): work linear in the loops, while the
  //                    host is handed the extent at every loop
  kFloorDivChain,
  kLetDag,
  kSharedIndexLoops,
  kThreadExtents,
  kLoopExtents,
  kExtentOfEveryLoop,
};
// Whether `part` is a kernel of its own, whatever the row's kernel.
bool IsKernelOfItsOwn(Part part);
const char* NameOf(Part part);

// How a row calls its export: applied to the input (the input first, then
// the row's arguments), or made into a pass object from the row's
// arguments and run over the input by the host's pipeline runner.
enum class Call { kApply, kPipeline };
// What the export takes: the kernel's function, or a module holding it.
enum class Input { kFunction, kModule };

// The input of one row at a part and size. Made once per row: inputs built
// by one maker share the kernel's variables and buffers, so that two of
// them are structurally equal where their parts are.
using InputMaker = std::function<ffi_host::Any(Part part, int64_t size)>;

// What the export answers for the shared statement (or branch) deep down. Its answer
// on the tree may hold a node per occurrence: a rewritten sequence comes
// back in normal form, every nested sequence spliced into it (2^n
// statements for s_n), and a copy or a conversion to SSA form defines its
// variables afresh in each occurrence, and an inlined call's statements
// are counted per path. The pass's node net (or the inliner's bound) then
// refuses the call, quickly, with the count and the allowance.
enum class SharedStatement { kAnswers, kPerOccurrence };

// What the export does with the shared expression deep down (stored, and
// as a value computed and bound): answers, or hands it to the host (a
// simplifier, the purity analysis of the rebuilt function, specialization),
// which walks it once per path, so that the call's node net refuses it
// before the host is called: wherever it stands, or where it is stored.
enum class SharedExpression { kAnswers, kHandedToTheHost, kHandedWhereStored };

struct PassRow {
  const char* export_name;
  Call call;
  Input input;
  const char* kernel;  // what the kernel holds, in a word or two
  InputMaker (*kernel_inputs)();  // the kernel's function (or module) at a part and size
  std::vector<ffi_host::Any> (*args)();  // nullptr: none
  SharedStatement shared_statement;
  SharedExpression shared_expression = SharedExpression::kAnswers;
};

// One row per export of the pass library (the `*_pass` forms included).
const std::vector<PassRow>& PassRows();

// The inputs of `row`: its kernel's, in a module when the row takes one.
InputMaker Inputs(const PassRow& row);

// What a call answered: its value, or "Kind: message".
struct Answer {
  bool ok = false;
  ffi_host::Any value;
  std::string error;
};
Answer Run(const PassRow& row, const ffi_host::Any& input);
// The same through `library`.
Answer Run(const PassRow& row, const ffi_host::Any& input, const LoadedLibrary& library);
// `func` as `row` takes it: itself, or in a module of its own.
ffi_host::Any RowInput(const PassRow& row, ffi_host::Any func);

bool StructurallyEqual(const ffi_host::Any& a, const ffi_host::Any& b);

}  // namespace e2e::shared_inputs

#endif  // TALVEX_TESTS_E2E_SHARED_INPUTS_H_
