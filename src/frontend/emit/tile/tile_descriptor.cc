// The descriptor table of the 23 tile op kinds, one row per kind.
#include "frontend/emit/tile/tile_descriptor.h"

#include <array>

namespace frontend::emit::tile {
namespace {

using analyze::tile_forms::TileOpKind;
using V = TileOpVariant;

// kind, variant, owner_driven, op, wrapping_op, f32_variant, f64_variant,
// requirement, native_op, name, cast, plain_copy, f32_identity,
// reduce_kind, rounded
constexpr std::array<TileOpDescriptor, 23> kDescriptors = {{
    {TileOpKind::kCopy, V::kCopy, false, "", "", "", "", "", "", "", false, true, "", 0, false},
    {TileOpKind::kCopyAsync, V::kCopyAsync, false, "", "", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kCast, V::kCopy, false, "", "", "", "", "", "", "", true, false, "", 0, false},
    {TileOpKind::kZero, V::kZero, false, "", "", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kSqrt, V::kUnary, false, "", "", "", "", "", "sqrt", "sqrt", false, false, "", 0, false},
    {TileOpKind::kFill, V::kFill, false, "", "", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kAdd, V::kArithmetic, true, "add", "wrapping_add", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kSub, V::kArithmetic, true, "sub", "wrapping_sub", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kMul, V::kArithmetic, true, "mul", "wrapping_mul", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kMaximum, V::kNativeFloat, false, "max", "", "v2::reg::variant::F32", "v2::reg::variant::F64",
     "Native maximum tile lowering requires uniform floating-point values", "", "", false, false, "", 0, false},
    {TileOpKind::kFdiv, V::kNativeFloat, true, "div", "", "v2::reg::variant::F32Rn", "v2::reg::variant::F64Rn",
     "Native fdiv tile lowering requires uniform f32 or f64 values", "", "", false, false, "", 0, false},
    {TileOpKind::kFma, V::kFma, true, "", "", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kReciprocal, V::kReciprocal, false, "", "", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kSilu, V::kSilu, false, "", "", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kExp, V::kUnary, false, "", "", "", "", "", "", "exp", false, false, "", 0, false},
    {TileOpKind::kExp2, V::kUnary, false, "", "", "", "", "", "", "exp2", false, false, "", 0, false},
    {TileOpKind::kLog2, V::kUnary, false, "", "", "", "", "", "lg2", "log2", false, false, "", 0, false},
    {TileOpKind::kSum, V::kReduction, false, "add", "wrapping_add", "", "", "", "", "", false, false, "0.0_f32", 0,
     true},
    {TileOpKind::kMax, V::kReduction, false, "max", "max", "", "", "", "", "", false, false, "f32::NEG_INFINITY", 1,
     false},
    {TileOpKind::kMin, V::kReduction, false, "min", "min", "", "", "", "", "", false, false, "f32::INFINITY", 2,
     false},
    {TileOpKind::kGemm, V::kGemm, false, "", "", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kGemmAsync, V::kGemmAsync, false, "", "", "", "", "", "", "", false, false, "", 0, false},
    {TileOpKind::kPermuteLayout, V::kCopy, false, "", "", "", "", "", "", "", false, true, "", 0, false},
}};

}  // namespace

// Returns a copy of the row, whose string views still point at literals and so outlive the copy.
// No kind appears twice, and the lookup does not depend on the order of the rows.
std::optional<TileOpDescriptor> tile_op_descriptor(TileOpKind kind) {
  // The rows are filled by position, so their values must follow the field order of
  // TileOpDescriptor. A field added in the middle of that struct shifts the later values of every
  // row.
  for (const TileOpDescriptor& row : kDescriptors) {
    if (row.kind == kind) return row;
  }
  // A kind without a row ends here, so callers test the optional before passing a descriptor to
  // dispatch_group.
  return std::nullopt;
}

// Only the variant counts, and several kinds may share one. Cast and PermuteLayout both go to the
// copy writer, told apart by the cast and plain_copy flags; Sum, Max and Min all go to the
// reduction writer with reduce_kind 0, 1 and 2.
TileDispatchGroup dispatch_group(const TileOpDescriptor& descriptor) {
  switch (descriptor.variant) {
    case V::kCopy: return TileDispatchGroup::kCopy;
    case V::kCopyAsync: return TileDispatchGroup::kCopyAsync;
    case V::kReduction: return TileDispatchGroup::kReduction;
    case V::kGemm: return TileDispatchGroup::kGemm;
    case V::kGemmAsync: return TileDispatchGroup::kGemmAsync;
    // The eight variants left over, from kZero to kSilu, are the ones tile_emit_result has a case
    // for; kExp, for instance, is kUnary and so lands here. A variant added to the enum without a
    // case above also falls into this group, and tile_emit_result then refuses it as not covered
    // until it gets a form there.
    default: return TileDispatchGroup::kElementwise;
  }
}

}  // namespace frontend::emit::tile
