// The test host's layout model: named axes, and tile layouts made of shard
// and replica iterators over those axes with an offset per axis.
//
// Axes. A fixed table of names, each a memory axis or a thread axis; any
// other name is unknown ("vura.AxisGet" answers None).
//
// Tile layouts. The shard iterators (extent e, stride s, axis a), outermost
// first, span the layout's logical elements: a coordinate (c_1 .. c_n) with
// 0 <= c_i < e_i, or the linear index of that coordinate taken row-major
// (the last iterator fastest). The element sits, on every axis a the layout
// names, at offset[a] + sum of c_i * s_i over the shard iterators on a. The
// replica iterators place further copies along their axes; queries report
// the copy at replica coordinate 0.
//   size()      product of the shard extents
//   size(a)     product of the extents of the shard iterators on a
//   span(a)     offset[a] + 1 + sum of (e - 1) * s over every iterator on
//               a: one past the last position of axis a the layout reaches,
//               counted from 0 (strides taken as non-negative)
//   span()      product of span(a) over the memory axes the layout names
//   apply       one coordinate per shard iterator, or one linear index;
//               a zero index of any rank is the first element
//   apply with shape   coordinates of a row-major shape of a whole number
//               of the layout's elements, linearised first (the layout
//               repeats along its outermost iterator)
//   canonical form     shard iterators of extent 1 dropped, neighbouring
//               shard iterators on one axis fused when the outer stride is
//               the inner extent times the inner stride, replica iterators
//               of extent 1 and zero offsets dropped
//   trivial     the canonical form places element i at "m" position i
//   Trainium    every axis named is "P", "F" or "Bank", and "P" is one
// Arithmetic is in int64 (index_expr.h): literal extents, strides and
// coordinates give literals, anything else expression nodes.
//
// Composed layouts are their tile layout followed by a swizzle of the "m"
// position when swizzle_inner is set: x ^ (((x >> (per_element +
// atom_len)) & (2^swizzle_len - 1)) << per_element), a literal folded,
// anything else bitwise nodes. Their size is the tile layout's; their span
// of "m" is one past the largest swizzled position below the tile layout's
// span (a symbolic span is refused). The base kind "vura.Layout" answers
// nothing.
#ifndef TALVEX_TESTHOST_LAYOUT_LAYOUT_MODEL_H_
#define TALVEX_TESTHOST_LAYOUT_LAYOUT_MODEL_H_

#include <string_view>
#include <vector>

#include "host_functions.h"

namespace testhost::layout {

using ffi_host::Any;

enum class AxisKind { kMemory, kThread };

// The kind of a known axis name; false for an unknown one.
bool LookupAxis(std::string_view name, AxisKind* kind);

struct IterView {
  Any extent;
  Any stride;
  std::string axis;
};

// The parts of a tile layout, as the model reads them.
struct TileView {
  std::vector<IterView> shard;
  std::vector<IterView> replica;
  std::vector<std::pair<std::string, Any>> offset;  // in the map's order
};

// The elements of an "ffi.Array", as owned values.
std::vector<Any> Elements(const Any& array);

TileView ReadTileLayout(const Any& layout);
Any MakeTileLayout(const std::vector<IterView>& shard, const std::vector<IterView>& replica,
                   const std::vector<std::pair<std::string, Any>>& offset);

const std::vector<HostFunctionRow>& AxisHostFunctions();
const std::vector<HostFunctionRow>& TileLayoutHostFunctions();
const std::vector<HostFunctionRow>& LayoutQueryHostFunctions();

}  // namespace testhost::layout

#endif  // TALVEX_TESTHOST_LAYOUT_LAYOUT_MODEL_H_
