// What sharing adds to a call's text. The host's graph may reference one
// expression or statement from many parents, and the generated text writes
// it once per occurrence; so before a kernel is analysed, its occurrences of
// expressions (variables and literals aside) and statements are counted, in
// one walk that visits each distinct node once (a node's count is kept and
// added at its every further occurrence, saturating). The occurrences beyond
// the distinct nodes are what sharing adds: over the call (a body several
// kernels share counts once for each), past an allowance of a fixed floor
// and a number per distinct node, a kernel is refused before its work.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_SHARING_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_SHARING_H_

#include <cstdint>
#include <optional>
#include <string>

#include "passes/defaults/occurrences.h"
#include "tvm/vura/prim_func.h"

namespace frontend::analyze {

class SharingCount {
 public:
  // The repeated occurrences a call may write without any refused:
  // kFloor, and kPerDistinct more for each distinct counted node.
  static constexpr uint64_t kFloor = 100000;
  static constexpr uint64_t kPerDistinct = 8;

  SharingCount();

  // Counts the kernel `func` into the call's totals.
  void add(const tvm::vura::stmt::PrimFunc& func);
  // Once the call's repeated occurrences pass its allowance: the reason,
  // without its "op#N:".
  std::optional<std::string> refusal() const;

  uint64_t occurrences() const { return walk_.occurrences; }
  uint64_t distinct() const { return walk_.distinct; }

 private:
  passes::defaults::OccurrenceCount walk_;  // over the call's kernels so far
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_SHARING_H_
