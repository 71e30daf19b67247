// What sharing adds to a call's text. The host's graph may reference one
// expression or statement from many parents, and the generated text writes
// it once per occurrence; so before a kernel is analysed, its occurrences of
// expressions (variables and literals aside) and statements are counted, in
// one walk that visits each distinct node once (a node's count is kept and
// added at its every further occurrence, saturating). The occurrences beyond
// the distinct nodes are what sharing adds: over the call (a body several
// kernels share counts once for each), past an allowance of a fixed floor
// and a number per distinct node, a kernel is refused before its work.
//
// The same walk counts what the kernels' node texts cost: the host prints a
// node with all of its subtree before its text is cut, so a deep chain of
// distinct nodes prints the square of its depth. Each distinct node printed
// whole adds the occurrences it prints past the first kPrintedFree (about
// what its cut text can hold); past kPrintedBeyond over the call, a kernel
// is refused before its work too.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_SHARING_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_SHARING_H_

#include <cstdint>
#include <optional>
#include <string>

#include "extra/occurrences.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

class SharingCount {
 public:
  // The repeated occurrences a call may write without any refused:
  // kFloor, and kPerDistinct more for each distinct counted node.
  static constexpr uint64_t kFloor = 100000;
  static constexpr uint64_t kPerDistinct = 8;
  // Occurrences a node text prints without counting, and the call's
  // allowance for what they print past that.
  static constexpr uint64_t kPrintedFree = 1000;
  static constexpr uint64_t kPrintedBeyond = uint64_t{1} << 24;

  SharingCount();

  // Counts the kernel `func` into the call's totals.
  void add(const tvm::vura::stmt::PrimFunc& func);
  // Once the call's repeated occurrences pass its allowance: the reason,
  // without its "op#N:".
  std::optional<std::string> refusal() const;
  // Once what the call's node texts print past their first kPrintedFree
  // occurrences passes kPrintedBeyond: the reason, without its "op#N:".
  std::optional<std::string> print_refusal() const;

  uint64_t occurrences() const { return walk_.occurrences; }
  uint64_t distinct() const { return walk_.distinct; }

 private:
  tvm_ffi::extra::OccurrenceCount walk_;  // over the call's kernels so far
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_SHARING_H_
