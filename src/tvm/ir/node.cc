#include "tvm/ir/node.h"

namespace tvm::ir::detail {

void* allocate_node_block(size_t size) { return ::operator new(size); }

void free_node_block(void* block) noexcept { ::operator delete(block); }

}  // namespace tvm::ir::detail
