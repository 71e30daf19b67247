#include "frontend/analyze/layout/access_coordinates.h"

#include <cstdint>
#include <utility>

namespace frontend::analyze {
namespace {

size_t mix_address(size_t seed, const void* address) {
  const size_t bits = static_cast<size_t>(reinterpret_cast<uintptr_t>(address) >> 3) * 0x9E3779B97F4A7C15ull;
  return (seed ^ bits) * 0x100000001B3ull + (bits >> 29);
}

}  // namespace

bool AccessCoordinates::Entry::is(const tvm_ffi::ObjectRef& other_buffer,
                                  std::span<const tvm::ir::Expr> other_indices) const {
  if (buffer.get() != other_buffer.get() || indices.size() != other_indices.size()) return false;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (indices[i].get() != other_indices[i].get()) return false;
  }
  return true;
}

size_t AccessCoordinates::hash(const tvm_ffi::ObjectRef& buffer, std::span<const tvm::ir::Expr> indices) {
  size_t seed = mix_address(indices.size(), buffer.get());
  for (const tvm::ir::Expr& index : indices) seed = mix_address(seed, index.get());
  return seed;
}

const AxisCoordinates* AccessCoordinates::find(const tvm_ffi::ObjectRef& buffer,
                                               std::span<const tvm::ir::Expr> indices) const {
  auto [first, last] = entries_.equal_range(hash(buffer, indices));
  for (auto it = first; it != last; ++it) {
    if (it->second.is(buffer, indices)) return &it->second.coordinates;
  }
  return nullptr;
}

const AxisCoordinates& AccessCoordinates::insert(const tvm_ffi::ObjectRef& buffer,
                                                 std::span<const tvm::ir::Expr> indices,
                                                 AxisCoordinates coordinates) {
  Entry entry{buffer, std::vector<tvm::ir::Expr>(indices.begin(), indices.end()), std::move(coordinates)};
  return entries_.emplace(hash(buffer, indices), std::move(entry))->second.coordinates;
}

}  // namespace frontend::analyze
