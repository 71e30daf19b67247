// The input of an analyze or compile call, counted before its first kernel
// is analysed, in one walk that enters each distinct node once:
//
//   - its measures, its distinct objects and the references it holds
//     (extra/occurrences.h), which every allowance of the call is
//     proportioned to;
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

#include "ffi/array.h"
#include "frontend/analyze/base/failure.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

class CallInput {
 public:
  // Counts `kernels` in order. A kernel whose count fails (the host's
  // error) ends the count: its failure is kept for it, and the allowances
  // follow what was counted before.
  explicit CallInput(const tvm_ffi::TypedArray<tvm::vura::stmt::PrimFunc>& kernels);
  // The input of a call of one kernel.
  explicit CallInput(const tvm::vura::stmt::PrimFunc& kernel);

  // The call's measures (its distinct objects and the references it
  // holds) and its expression and statement occurrences.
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
  // Whether some node of kernel `i` prints more than the host is asked to
  // print (support::bounds::kMaxPrinted occurrences): its texts count first.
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
