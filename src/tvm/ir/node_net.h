// The net on the nodes a pass call builds. Every IR node the library
// allocates (make_node) is counted into the innermost net open on the
// thread; outside any net nothing is counted and nothing is kept. A net is
// opened where a pass is entered (pass_net.h) and closed when it returns,
// restoring the net it found, so nets nest and only the innermost counts.
//
// The count is plain arithmetic on a thread-local pointer: no clock, no
// check-point, the same count on every run of a call (where memos decide
// by the references that hold a node, another thread holding the same
// input may move it by a few nodes: docs/passes.md). When it passes the net's limit,
// the net's check runs once: it may raise the limit (the allowance it then
// measures) or throw, which ends the allocation, and with it the pass, with
// that error.
//
// A pass whose own bound admits work before doing it (the copies unrolling
// makes) grants the net the nodes that work stands for: past the first
// `free_grants` of the call, which the limit already stands for, each
// raises the limit by as much. What no bound predicts still meets the limit.
#ifndef TALVEX_TVM_IR_NODE_NET_H_
#define TALVEX_TVM_IR_NODE_NET_H_

#include <cstdint>

namespace tvm::ir {

class NodeNet {
 public:
  // Runs when the count passes `limit()`; returns the new limit or throws.
  using Check = uint64_t (*)(NodeNet& net);

  NodeNet(uint64_t limit, Check check, uint64_t free_grants = 0) noexcept;
  ~NodeNet();
  NodeNet(const NodeNet&) = delete;
  NodeNet& operator=(const NodeNet&) = delete;

  uint64_t built() const noexcept { return built_; }
  uint64_t limit() const noexcept { return limit_; }
  // What the grants so far added to the limit: their sum past the free part.
  uint64_t granted() const noexcept { return granted_ > free_grants_ ? granted_ - free_grants_ : 0; }
  uint64_t free_grants() const noexcept { return free_grants_; }

  // One node allocated under the innermost net, if any.
  static void count_node();
  // `n` nodes at once (work that stands for that many), saturating.
  static void count_nodes(uint64_t n);
  // `n` nodes of work a pass's own bound admitted, granted to the innermost
  // net, if any (saturating).
  static void grant(uint64_t n);

 protected:
  void raise_limit(uint64_t by) noexcept;

 private:
  uint64_t built_ = 0;
  uint64_t limit_;
  uint64_t granted_ = 0;  // every grant, the free part included
  uint64_t free_grants_;
  Check check_;
  NodeNet* outer_;
};

// The innermost net of this thread, or null.
NodeNet* current_node_net() noexcept;

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_NODE_NET_H_
