// The input of an analyze or compile call, counted before its first kernel
// is analysed, in one walk that enters each distinct node once:
//
//   - its measures by the kernel's nodes (kernel_node_measure): its
//     distinct objects and the references it holds, which every allowance
//     of the call is proportioned to;
//   - what sharing adds to the text the lowering writes: the host's graph
//     may reference one expression or statement from many parents, and the
//     lowering writes it once per occurrence, so the occurrences of
//     expressions (variables and literals aside) and statements beyond the
//     distinct ones are what sharing adds, over the call (a body several
//     kernels share counts once for each);
//   - what printing the kernels' node texts costs the host, which prints a
//     node with all of its subtree before its text is cut: each distinct
//     node printed whole adds the occurrences it prints past the first
//     support::bounds::kPrintedFree (about what its cut text can hold). The nodes of a
//     buffer's fields (its shape, strides, element offset, layout) are
//     nodes of the kernel printed on their own, counted once per buffer;
//     every occurrence of the buffer prints its name.
//
// A kernel whose count, with the kernels before it, passes the call's
// allowance for either (support::bounds::kSharedOccurrences, kNodeTexts) is
// refused before its analysis lowers or prints anything.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_CALL_INPUT_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_CALL_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extra/occurrences.h"
#include "ffi/array.h"
#include "frontend/analyze/base/failure.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

// The measure of a call's kernels by their nodes, the walk CallInput makes:
//   - `objects`: each distinct object once, arrays, maps and string objects
//     among them; a literal as two (itself and its type, shared or not) and
//     a type other than a buffer's as one, neither entered; spans and
//     operators not at all (nothing of the kernel is below them);
//   - `references`: each root and each field or entry that names an object
//     (a span or operator too) in every object entered, each entered once;
//     none in a literal or a type it does not enter;
//   - `occurrences`: the expressions and statements the lowering writes out
//     at each occurrence, once per path to each: not variables, whose every
//     occurrence writes a name, nor what is under them (a buffer's type),
//     nor literals; those past `distinct` are what sharing adds.
// It also counts what printing each node text costs (`whole_beyond`).
tvm_ffi::extra::OccurrenceCount kernel_node_measure();

class CallInput {
 public:
  // Counts `kernels` in order. A kernel whose count fails (the host's
  // error) ends the count: its failure is kept for it, and the allowances
  // follow what was counted before.
  explicit CallInput(const tvm_ffi::TypedArray<tvm::vura::stmt::PrimFunc>& kernels);
  // The input of a call of one kernel.
  explicit CallInput(const tvm::vura::stmt::PrimFunc& kernel);

  // The call's measures by its kernels' nodes (kernel_node_measure).
  uint64_t objects() const { return objects_; }
  uint64_t references() const { return references_; }
  uint64_t occurrences() const { return occurrences_; }

  // The failure of kernel `i`'s count, if it failed.
  std::optional<Failure> failure(size_t i) const;
  // Why kernel `i` is refused before its analysis (without its "op#N:"),
  // once the call's repeated occurrences, or what its node texts print,
  // through kernel `i` pass the call's allowance for them.
  std::optional<std::string> refusal(size_t i) const;
  // The first of those reasons alone: what sharing adds.
  std::optional<std::string> sharing_refusal(size_t i) const;
  // Whether some node of kernel `i`, or of a kernel before it, prints more
  // than the host is asked to print (support::bounds::kMaxPrinted
  // occurrences): its texts count first. Kept over the call, since a later
  // kernel may hold such a node through what it shares with an earlier one
  // (a body, a parameter), which the walk does not measure again.
  bool prints_too_much(size_t i) const;

 private:
  // The call's counts once kernel i is counted in.
  struct Through {
    uint64_t occurrences = 0;
    uint64_t distinct = 0;
    uint64_t printed_beyond = 0;
    bool prints_too_much = false;
  };
  void count(const tvm::vura::stmt::PrimFunc& kernel);

  std::vector<Through> through_;
  std::optional<Failure> failure_;  // of kernel through_.size(), which ends the count
  uint64_t objects_ = 0;
  uint64_t references_ = 0;
  uint64_t occurrences_ = 0;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_CALL_INPUT_H_
