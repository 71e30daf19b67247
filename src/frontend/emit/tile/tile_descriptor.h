// The operation descriptor of a tile call: built once from its op kind, it
// names the engine operation, rounding variant and identity the writers
// use and fixes the writer the call goes to.
#ifndef TALVEX_FRONTEND_EMIT_TILE_TILE_DESCRIPTOR_H_
#define TALVEX_FRONTEND_EMIT_TILE_TILE_DESCRIPTOR_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "frontend/analyze/tile_forms/records.h"

namespace frontend::emit::tile {

enum class TileOpVariant : uint8_t {
  kZero,
  kFill,
  kArithmetic,
  kNativeFloat,
  kFma,
  kUnary,
  kReciprocal,
  kSilu,
  kCopy,
  kCopyAsync,
  kReduction,
  kGemm,
  kGemmAsync,
};

// Which writer a call goes to.
enum class TileDispatchGroup : uint8_t { kElementwise, kCopy, kCopyAsync, kReduction, kGemm, kGemmAsync };

// One row per op kind; the fields a variant does not use are empty.
struct TileOpDescriptor {
  analyze::tile_forms::TileOpKind kind;
  TileOpVariant variant;
  bool owner_driven = false;
  // Arithmetic, NativeFloat and Reduction: the engine register operation
  // for floats and the one for integers.
  std::string_view op;
  std::string_view wrapping_op;
  // NativeFloat: the register variants and the refusal for other operands.
  std::string_view f32_variant;
  std::string_view f64_variant;
  std::string_view requirement;
  // Unary: the engine's own operation (empty: the writer builds the
  // function per lane) and the per-lane function name.
  std::string_view native_op;
  std::string_view name;
  // Copy.
  bool cast = false;
  bool plain_copy = false;
  // Reduction.
  std::string_view f32_identity;
  uint8_t reduce_kind = 0;
  bool rounded = false;
};

// None only for TileOpKind::kNone.
std::optional<TileOpDescriptor> tile_op_descriptor(analyze::tile_forms::TileOpKind kind);
TileDispatchGroup dispatch_group(const TileOpDescriptor& descriptor);

}  // namespace frontend::emit::tile

#endif  // TALVEX_FRONTEND_EMIT_TILE_TILE_DESCRIPTOR_H_
