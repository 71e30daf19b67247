// The shared-memory operands of gemm_async. A tcgen05 matrix descriptor
// addresses only tiles of 8-row atoms built from 16-byte chunks: plain core
// matrices of 8 rows x 16 bytes, or atoms 32, 64 or 128 bytes wide under
// the swizzle of that width. The buffer's layout is applied to one symbolic
// index per axis and the host analyzer must prove the offset from the
// slice origin equal to the descriptor's formula; nothing is enumerated, so
// the cost does not depend on the operand's size.
#include <algorithm>
#include <cctype>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/quote.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/var.h"

namespace frontend::analyze::tile_forms::tcgen_layout {
namespace {

using coordinates::PhysicalCoordinates;
using parse::tile_refusal;

// Decides whether a shared buffer's layout and slice start fit what a matrix descriptor can
// express, giving no failure when they do and a worded refusal when they do not. The entry point
// reads static extents and element width, builds the symbolic indices, then branches on the
// layout's kind. Both tiled branches end in the same offset proof, fed with different widths, and
// then check the slice start. Host errors travel as failed results, or as text where the layout
// itself is applied, so each step returns early and later steps may rely on earlier checks.
constexpr std::string_view kSmemOp = "gemm_async";
// Used by the swizzled branch alone, which requires the row count to be a multiple of it.
constexpr int64_t kAtomRows = 8;

// The symbolic index of every buffer axis (literal 0 on unit axes) and the
// same with the two matrix axes at 0, with the range of each variable.
struct SymbolicIndex {
  // Holds one entry per buffer axis, in axis order, so the last two entries are the row and the
  // contiguous column.
  std::vector<tvm::ir::PrimExpr> full;
  // Keeps the leading axes' variables, so subtracting its offset from the full one leaves just the
  // movement inside a single slice.
  std::vector<tvm::ir::PrimExpr> origin;
  // Pairs each variable with its axis extent. Unit axes have no entry because their index is
  // already the literal 0.
  std::vector<std::pair<tvm::ir::Var, int64_t>> ranges;
};

// Needs a rank of at least 2, which the caller checks first. For dims {4, 1, 16} and name "A",
// full becomes {talvex_a_0, 0, talvex_a_2}, origin becomes {talvex_a_0, 0, 0}, and ranges holds
// extents 4 and 16.
Result<SymbolicIndex> symbolic_index(const tvm::vura::BufferTypeObj& type, const std::vector<int64_t>& dims,
                                     std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char matters because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return catch_host([&] {
    SymbolicIndex index;
    std::vector<std::string> dtypes;
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] == 1) {
        index.full.push_back(tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_("int32", 0)));
        // A placeholder keeps dtypes parallel to the axes, since the loop below looks types up by
        // axis number.
        dtypes.emplace_back("int32");
        continue;
      }
      // The variable takes the integer type of the axis's own shape expression. A failure raised
      // here is turned back into a failed result by the enclosing catch_host.
      std::string dtype = value_or_raise(dtype_of(type.shape[static_cast<int64_t>(i)]));
      tvm::ir::Var var = tvm::ir::Var::new_("talvex_" + lower + "_" + std::to_string(i), dtype);
      index.full.push_back(tvm::ir::PrimExpr::unchecked(var));
      index.ranges.emplace_back(var, dims[i]);
      dtypes.push_back(std::move(dtype));
    }
    index.origin = index.full;
    for (size_t i = dims.size() - 2; i < dims.size(); ++i) {
      // The zero has the type of the index it replaces, so full and origin entries agree axis by
      // axis.
      index.origin[i] = tvm::ir::PrimExpr::unchecked(tvm::ir::IntImm::new_(dtypes[i], 0));
    }
    return index;
  });
}

// The result both selects the branch in validate_tcgen_smem_layout and appears in its last
// refusal. The comparison is with exact type indices, so any other defined layout is reported as
// plain "Layout".
std::string layout_kind(const tvm_ffi::ObjectRef& layout) {
  if (!layout) return "NoneType";
  if (layout.type_index() == tvm::ir::type_index(tvm::ir::Kind::TileLayout)) return "TileLayout";
  if (layout.type_index() == tvm::ir::type_index(tvm::ir::Kind::ComposeLayout)) return "ComposeLayout";
  return "Layout";
}

// floordiv(c, width) * rows * width + r * width + floormod(c, width): rows
// of `width` elements, all `rows` of one atom column before the next. The
// swizzle atoms (width W) and the no-swizzle core matrices (width 8, 16
// bytes of 16-bit elements) share it.
Result<Val> descriptor_offset(const Val& r, const Val& c, int64_t rows, int64_t width) {
  using coordinates::val_op;
  // With rows 64 and width 16, element (r=3, c=20) lies in atom 20 / 16 = 1, so its offset is 1 *
  // 1024 + 3 * 16 + 20 % 16 = 1076.
  Result<Val> atom = val_op("_OpFloorDiv", c, Val{width});
  if (!atom.ok()) return atom;
  // rows x width runs on the user's extent: folded with an overflow check.
  Result<Val> atom_elements = val_op("_OpMul", Val{rows}, Val{width});
  if (!atom_elements.ok()) return atom_elements;
  Result<Val> atom_offset = val_op("_OpMul", atom.value(), atom_elements.value());
  if (!atom_offset.ok()) return atom_offset;
  Result<Val> row_offset = val_op("_OpMul", r, Val{width});
  if (!row_offset.ok()) return row_offset;
  Result<Val> within = val_op("_OpFloorMod", c, Val{width});
  if (!within.ok()) return within;
  Result<Val> partial = val_op("_OpAdd", atom_offset.value(), row_offset.value());
  if (!partial.ok()) return partial;
  return val_op("_OpAdd", partial.value(), within.value());
}

// Whether full.m - origin.m is provably `expected` with every index
// variable bound to its axis.
Result<bool> proves_relative_offset(const SymbolicIndex& index, const PhysicalCoordinates& full,
                                    const PhysicalCoordinates& origin, const Val& expected) {
  // Only the origin's axes are tested here; the caller has already tested those of full. Both
  // tests must come before the dereferences below, which assume an "m" entry.
  if (!coordinates::axes_are(origin, {"m"})) return false;
  Result<tvm::analysis::Analyzer> made = coordinates::analyzer_over(index.ranges);
  if (!made.ok()) return std::move(made).failure();
  // Taking the difference cancels whatever the leading indices add equally to both offsets, so
  // slices may sit anywhere in memory as long as each is laid out correctly inside.
  Result<Val> delta = coordinates::val_op("_OpSub", Val{*coordinates::physical_get(full, "m")},
                                          Val{*coordinates::physical_get(origin, "m")});
  if (!delta.ok()) return std::move(delta).failure();
  // False means that equality was not proven, which the caller treats the same as a mismatch.
  return coordinates::prove_equal(made.value(), delta.value(), expected);
}

struct SwizzleFields {
  int64_t per_element, swizzle_len, atom_len, inner_mask, outer_mask;
  bool swizzle_inner;
};

// Read in the order a mismatch is looked for.
SwizzleFields swizzle_fields(const tvm::vura::ComposeLayout& compose) {
  SwizzleFields f{};
  f.swizzle_len = compose.swizzle_len();
  f.atom_len = compose.atom_len();
  f.per_element = compose.per_element();
  f.swizzle_inner = compose.swizzle_inner();
  f.inner_mask = compose.inner_mask();
  f.outer_mask = compose.outer_mask();
  return f;
}

// Rounds down and gives 0 for any value of 1 or less. The caller passes elements per 16 bytes, so
// 32, 16, 8 and 4 give 5, 4, 3 and 2.
int64_t floor_log2(int64_t value) {
  int64_t log = 0;
  while (value > 1) {
    value >>= 1;
    ++log;
  }
  return log;
}

// The words of the refusals of one descriptor form.
struct DescriptorProof {
  std::string full_what;    // "cannot apply <name> <full_what>: ..."
  std::string origin_what;  // "cannot apply <name> <origin_what>: ..."
  std::string mismatch;     // the whole reason when the offsets differ
};

// The layout applied at the symbolic index and at the slice origin, their
// "m" offsets proven `width`-element rows of atoms stacked column-atom by
// column-atom.
std::optional<Failure> prove_descriptor_layout(const tvm::vura::Layout& layout, const SymbolicIndex& index,
                                               const tvm_ffi::TypedArray<tvm::ir::PrimExpr>& shape, int64_t rows,
                                               int64_t width, const std::string& name, const DescriptorProof& words) {
  // The full index goes first, so a layout that cannot be applied at all is reported with
  // full_what rather than origin_what.
  std::variant<PhysicalCoordinates, std::string> full = apply_layout(layout, index.full, shape);
  if (const std::string* error = std::get_if<std::string>(&full)) {
    return tile_refusal(kSmemOp, "cannot apply " + name + " " + words.full_what + ": " + *error);
  }
  const PhysicalCoordinates& physical = std::get<PhysicalCoordinates>(full);
  // The descriptor formula yields a single linear offset, so a layout with several physical axes,
  // or one under another name, has nothing to compare it with.
  if (!coordinates::axes_are(physical, {"m"})) {
    return tile_refusal(kSmemOp, name + " " + words.full_what + " must map to one physical memory axis, got " +
                                 quoted_list(coordinates::physical_axes(physical)));
  }
  std::variant<PhysicalCoordinates, std::string> origin = apply_layout(layout, index.origin, shape);
  if (const std::string* error = std::get_if<std::string>(&origin)) {
    return tile_refusal(kSmemOp, "cannot apply " + name + " " + words.origin_what + ": " + *error);
  }
  const size_t rank = index.full.size();
  // Row and column are the same symbolic entries the layout was applied to. On a unit axis the
  // entry is the literal 0, and the formula folds accordingly.
  Result<Val> expected = descriptor_offset(Val{index.full[rank - 2]}, Val{index.full[rank - 1]}, rows, width);
  if (!expected.ok()) return std::move(expected).failure();
  Result<bool> proved = proves_relative_offset(index, physical, std::get<PhysicalCoordinates>(origin), expected.value());
  if (!proved.ok()) return std::move(proved).failure();
  // An origin that lacks the single "m" axis also ends here, because proves_relative_offset
  // answers false for it.
  if (!proved.value()) return tile_refusal(kSmemOp, words.mismatch);
  return std::nullopt;
}

// Tests the region's start on the last axis against unit, the number of elements in 16 bytes. With
// unit 8, a start of 16 passes and a start of 4 is refused.
std::optional<Failure> check_slice_alignment(const TileRegion& region, int64_t unit, const std::string& name) {
  Result<tvm::ir::PrimExpr> start = catch_host([&] {
    return tvm::analysis::Analyzer::new_().simplify(region.mins.back());
  });
  if (!start.ok()) return std::move(start).failure();
  Result<Val> remainder = coordinates::val_op("_OpFloorMod", Val{start.value()}, Val{unit});
  if (!remainder.ok()) return std::move(remainder).failure();
  // This analyzer has no variable ranges bound, so a symbolic start passes only if its
  // divisibility follows from the expression itself; an undecided one is refused.
  Result<tvm::analysis::Analyzer> analyzer = catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!analyzer.ok()) return std::move(analyzer).failure();
  Result<bool> aligned = coordinates::prove_equal(analyzer.value(), remainder.value(), Val{0});
  if (!aligned.ok()) return std::move(aligned).failure();
  if (aligned.value()) return std::nullopt;
  Result<std::string> text = repr_text(start.value());
  if (!text.ok()) return std::move(text).failure();
  return tile_refusal(kSmemOp, name + " contiguous-axis slice start must be 16B-aligned (" +
                               std::to_string(unit) + " " + region.dtype + " elements), got " + text.value());
}

}  // namespace

// The string alternative carries the host's error message, which callers wrap in their own
// refusal. Only tvm_ffi::Error is converted; any other exception propagates.
std::variant<PhysicalCoordinates, std::string> apply_layout(const tvm::vura::Layout& layout,
                                                            const std::vector<tvm::ir::PrimExpr>& index,
                                                            const tvm_ffi::TypedArray<tvm::ir::PrimExpr>& shape) {
  try {
    std::vector<tvm_ffi::Any> items(index.begin(), index.end());
    tvm::vura::AxisValues physical = layout.apply_with_shape(
        tvm_ffi::TypedArray<tvm::ir::PrimExpr>(tvm_ffi::Array::from(std::move(items))), shape);
    PhysicalCoordinates coordinates;
    for (auto& [axis, value] : physical.items()) {
      // Physical axes keep the order in which the layout returns them.
      coordinates.emplace_back(axis.as<tvm_ffi::String>().str(), value.as<tvm::ir::PrimExpr>());
    }
    return coordinates;
  } catch (const tvm_ffi::Error& e) {
    return std::string(e.message());
  }
}

// An empty optional means the operand is accepted. Refusals come in a fixed order: extents, rank,
// element type, then the checks of the layout's kind, with the slice start last.
std::optional<Failure> validate_tcgen_smem_layout(const Ctx& ctx, const TileRegion& region, std::string_view name) {
  const std::string n(name);
  const tvm::vura::BufferTypeObj& type = region.buffer.ty_in_place();
  std::vector<int64_t> dims;
  for (int64_t i = 0; i < type.shape.size(); ++i) {
    // Extents must resolve to integers because the divisibility checks and the atom size below are
    // computed on plain numbers.
    Result<int64_t> extent = parse::static_int_expr(ctx.analyzer, type.shape[i],
                                                    "gemm_async." + n + ".shape[" + std::to_string(i) + "]");
    if (!extent.ok()) return std::move(extent).failure();
    dims.push_back(extent.value());
  }
  // Later code indexes the last two axes directly, so rank 2 is a precondition for everything
  // below, including symbolic_index.
  if (dims.size() < 2 || std::any_of(dims.begin(), dims.end(), [](int64_t d) { return d < 1; })) {
    return tile_refusal(kSmemOp, n + " shared buffer must have a positive rank-2-or-higher shape, got " +
                                 parse::int_list(dims));
  }
  const int64_t rows = dims[dims.size() - 2];
  const int64_t cols = dims.back();
  const std::string kind = layout_kind(type.layout);
  Result<tvm_ffi::DataType> dtype = catch_host([&] { return tvm_ffi::DataType::parse(region.dtype); });
  if (!dtype.ok()) return std::move(dtype).failure();
  const int64_t bits = dtype.value().bits();
  // These widths divide 128 evenly, so the elements per 16 bytes come out exact: 32, 16, 8 or 4.
  // Vector element types are refused whatever their width.
  if (dtype.value().lanes() != 1 || (bits != 4 && bits != 8 && bits != 16 && bits != 32)) {
    return tile_refusal(kSmemOp, n + " shared dtype " + region.dtype + " has no supported TCGEN descriptor element width");
  }
  const int64_t chunk = 128 / bits;  // elements per 16 bytes
  Result<SymbolicIndex> index = symbolic_index(type, dims, name);
  if (!index.ok()) return std::move(index).failure();

  if (kind == "ComposeLayout") {
    // The unchecked cast relies on layout_kind having just matched the exact type index.
    const tvm::vura::ComposeLayout compose = tvm::vura::ComposeLayout::unchecked(type.layout);
    Result<tvm::vura::TileLayout> tile = catch_host([&] { return compose.tile_layout(); });
    if (!tile.ok()) return std::move(tile).failure();
    Result<bool> trivial = tile_layout_is_trivial(tile.value());
    if (!trivial.ok()) return std::move(trivial).failure();
    Result<SwizzleFields> fields = catch_host([&] { return swizzle_fields(compose); });
    if (!fields.ok()) return std::move(fields).failure();
    const SwizzleFields& f = fields.value();
    const int64_t s = f.swizzle_len;
    // The range test on s stands first so that short-circuiting keeps the shifts to 1, 2 or 3. For
    // s = 2 and 16-bit elements, the fields must be per_element 3, inner_mask 3 and outer_mask 24.
    const bool atom = (s >= 1 && s <= 3) && f.atom_len == 3 && f.per_element == floor_log2(chunk) && f.swizzle_inner &&
                      f.inner_mask == (int64_t{1} << s) - 1 && f.outer_mask == ((int64_t{1} << s) - 1) * 8;
    if (!atom) return tile_refusal(kSmemOp, n + " shared swizzle is not a 32B/64B/128B TCGEN matrix-descriptor atom");
    const int64_t atom_bytes = int64_t{16} << s;
    // This is the atom's width in elements: s = 2 gives 64 bytes, which is 512 / 16 = 32 elements
    // of 16 bits.
    const int64_t width = (int64_t{128} << s) / bits;
    if (rows % kAtomRows != 0 || cols % width != 0) {
      return tile_refusal(kSmemOp, n + " shared shape " + parse::int_list(dims) + " cannot tile " +
                                   std::to_string(atom_bytes) + "B descriptor atoms (requires rows multiple of 8 and "
                                   "contiguous extent multiple of " + std::to_string(width) + ")");
    }
    // A trivial tile layout sets no order for a second column of atoms, so the extent must equal
    // one atom exactly. The row count is free beyond being a multiple of 8, and no offset proof is
    // run.
    if (trivial.value()) {
      if (cols != width) {
        return tile_refusal(kSmemOp, n + " bare SwizzleLayout covers one " + std::to_string(width) +
                                     "-element atom, but contiguous extent is " + std::to_string(cols));
      }
    } else {
      const DescriptorProof proof{"descriptor tile", "descriptor origin",
                                  n + " outer layout does not tile " + std::to_string(atom_bytes) +
                                      "B descriptor atoms in column-atom/row order within each leading-index slice"};
      // Only the tile part is applied here; the swizzle was already matched field by field, and
      // its permutation would not fit the linear formula.
      if (auto failure = prove_descriptor_layout(tile.value(), index.value(), type.shape, rows, width, n, proof)) {
        return failure;
      }
    }
    // The start is held to 16 bytes, not to the full atom width, so chunk is passed rather than
    // width.
    return check_slice_alignment(region, chunk, n);
  }
  if (kind == "TileLayout") {
    // The proof below uses 8-element rows, which are 16 bytes only when elements have 16 bits.
    if (bits != 16) {
      return tile_refusal(kSmemOp, n + " no-swizzle shared operands require a 16-bit dtype, got " + region.dtype);
    }
    if (cols % 8 != 0) {
      return tile_refusal(kSmemOp, n + " no-swizzle shared shape " + parse::int_list(dims) +
                                   " must have a contiguous extent divisible by 8");
    }
    const DescriptorProof proof{"no-swizzle descriptor layout", "no-swizzle descriptor origin",
                                n + " TileLayout is not the descriptor-encodable packed-16B no-swizzle layout within "
                                    "each leading-index slice"};
    // Width 8 makes each column atom rows * 8 elements long, so with 64 rows column 8 must start
    // at offset 512 within its slice.
    if (auto failure = prove_descriptor_layout(tvm::vura::Layout::unchecked(type.layout), index.value(), type.shape,
                                               rows, 8, n, proof)) {
      return failure;
    }
    return check_slice_alignment(region, chunk, n);
  }
  // Reached by a buffer with no layout, shown as "NoneType", and by any layout that is neither of
  // the two kinds above.
  return tile_refusal(kSmemOp, n + " shared operand requires an explicit MMA ComposeLayout or packed-16B no-swizzle "
                               "TileLayout, got " + kind);
}

}  // namespace frontend::analyze::tile_forms::tcgen_layout
