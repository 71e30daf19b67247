#include "tvm/ir/node.h"

#include "tvm/ir/node_net.h"

#include <cstdint>

#include "support/checked_int.h"

namespace tvm::ir {
namespace {

thread_local NodeNet* innermost_net = nullptr;

}  // namespace

NodeNet::NodeNet(uint64_t limit, Check check, uint64_t free_grants) noexcept
    : limit_(limit), free_grants_(free_grants), check_(check), outer_(innermost_net) {
  innermost_net = this;
}

NodeNet::~NodeNet() { innermost_net = outer_; }

NodeNet* current_node_net() noexcept { return innermost_net; }

void NodeNet::count_node() { count_nodes(1); }

void NodeNet::count_nodes(uint64_t n) {
  NodeNet* net = innermost_net;
  if (net == nullptr || n == 0) return;
  net->built_ = n > UINT64_MAX - net->built_ ? UINT64_MAX : net->built_ + n;
  if (net->built_ <= net->limit_) return;
  innermost_net = nullptr;
  struct Restore {
    NodeNet* net;
    ~Restore() { innermost_net = net; }
  } restore{net};
  // The check may walk the graph; nothing it allocates is counted. The
  // first check may raise the limit (it measures the input); a count still
  // past the new limit is checked again, which refuses it.
  for (int checks = 0; checks < 2 && net->built_ > net->limit_; ++checks) net->limit_ = net->check_(*net);
}

void NodeNet::raise_limit(uint64_t by) noexcept { limit_ = support::checked::saturating_add(limit_, by); }

void NodeNet::grant(uint64_t n) {
  NodeNet* net = innermost_net;
  if (net == nullptr) return;
  const uint64_t before = net->granted();
  net->granted_ = support::checked::saturating_add(net->granted_, n);
  net->limit_ = support::checked::saturating_add(net->limit_, net->granted() - before);
}

namespace detail {

void* allocate_node_block(size_t size) {
  NodeNet::count_node();
  return ::operator new(size);
}

void free_node_block(void* block) noexcept { ::operator delete(block); }

}  // namespace detail
}  // namespace tvm::ir
