// The analysed form of one tile primitive call: its op kind, exec scope,
// destination region, operands, reduction facts and the ordered attribute
// rows each resolver appends for the tile emitters.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_RECORDS_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_RECORDS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ffi/any.h"
#include "frontend/analyze/base/failure.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/tile_primitive.h"

namespace frontend::analyze::tile_forms {

// The modelled tile ops by value; kNone (23) wherever a lookup finds none.
enum class TileOpKind : uint8_t {
  kCopy = 0,
  kCopyAsync = 1,
  kCast = 2,
  kZero = 3,
  kSqrt = 4,
  kFill = 5,
  kAdd = 6,
  kSub = 7,
  kMul = 8,
  kMaximum = 9,
  kFdiv = 10,
  kFma = 11,
  kReciprocal = 12,
  kSilu = 13,
  kExp = 14,
  kExp2 = 15,
  kLog2 = 16,
  kSum = 17,
  kMax = 18,
  kMin = 19,
  kGemm = 20,
  kGemmAsync = 21,
  kPermuteLayout = 22,
  kNone = 23,
};

// The short name ("copy", "gemm_async", ...) of one of the 23 kinds.
std::string_view tile_op_value(TileOpKind kind);
// The kind of "vura.tile." + a short name, byte for byte; kNone otherwise.
TileOpKind tile_op_from_name(std::string_view name);

// One buffer-region operand whose extents were proven static.
struct TileRegion {
  tvm::vura::BufferVar buffer;
  std::vector<tvm::ir::PrimExpr> mins;  // per axis, symbolic
  std::vector<int64_t> extents;         // per axis, each at least 1
  std::string dtype;
  std::string scope;  // "shared.*" reads "shared"

  // The extents without the unit ones; [1] when nothing is left.
  std::vector<int64_t> logical_shape() const;
};

// One scalar operand: an "ir.IntImm"/"ir.FloatImm" built for a literal, or
// the expression object itself.
struct TileScalar {
  std::string dtype;
  tvm_ffi::Any value;
};

using TileOperand = std::variant<TileRegion, TileScalar>;

// The value of one attribute row. The variant index is the row's tag:
// Bool 0, Int 1, Str 2, Any 3, list 4.
using TileAttr = std::variant<bool, int64_t, std::string, tvm_ffi::Any, std::vector<tvm_ffi::Any>>;
using TileAttrRow = std::pair<std::string_view, TileAttr>;

// How a gemm_async call lays out A and C: plain, weight-stationary batched
// ([2, 64, *] halves) or CTA2 bank-batched A. One fixed record per form.
struct GemmAsyncAMapping {
  std::optional<std::string_view> map_variant;  // the engine's map variant type, none when plain
  bool ws_batched = false;
  bool cta2_banked_a = false;
};
extern const GemmAsyncAMapping kPlainAMapping;
extern const GemmAsyncAMapping kWsBatchedAMapping;
extern const GemmAsyncAMapping kCta2BankedAMapping;

// The block-scaled instruction's scale-factor geometry.
struct GemmAsyncScaleNumbers {
  int64_t scale_block = 0;  // elements per scale factor: 32 or 16
  int64_t scale_width = 0;  // scale bytes per row per MMA K step: 1, 2 or 4
  int64_t sfa_stride = 0;   // column stride between K steps
  int64_t sfb_stride = 0;
};

struct GemmAsyncScaleFactors {
  TileRegion sfa;
  TileRegion sfb;
  GemmAsyncScaleNumbers numbers;
};

// What a resolved gemm_async call tells its emitter: the operands besides
// the destination C, the A mapping, the chosen tcgen05 instruction and its
// descriptor, the problem shape and the flags.
struct GemmAsyncFacts {
  GemmAsyncFacts(TileRegion a, TileRegion b, TileScalar accumulate)
      : a_region(std::move(a)), b_region(std::move(b)), accumulate(std::move(accumulate)) {}

  TileRegion a_region;
  TileRegion b_region;
  TileScalar accumulate;
  std::optional<GemmAsyncScaleFactors> scale_factors;
  std::optional<TileScalar> desc_i;
  std::optional<TileScalar> pred;
  const GemmAsyncAMapping* a_mapping = &kPlainAMapping;
  int64_t mma_m = 0, mma_n = 0, mma_k = 0;
  int64_t instr_desc = 0;  // 32 bits
  int64_t cta_group = 1;
  int64_t m = 0, n_total = 0, n = 0, k = 0;
  bool is_ab_tf32 = false;
  bool trans_a = false, trans_b = false;
  bool weight_stationary = false;

  // A, B, then SFA and SFB when block-scaled, the accumulate flag, then
  // descI and pred when given.
  std::vector<TileOperand> operands() const;
};

struct ParsedTileCall {
  ParsedTileCall(TileOpKind kind, std::string exec_scope, TileRegion destination,
                 std::vector<TileOperand> operands, std::vector<TileAttrRow> attributes)
      : kind(kind),
        exec_scope(std::move(exec_scope)),
        destination(std::move(destination)),
        operands(std::move(operands)),
        attributes(std::move(attributes)) {}

  TileOpKind kind;
  std::string exec_scope;
  TileRegion destination;
  std::vector<TileOperand> operands;
  std::vector<int64_t> reduce_axes;
  std::vector<TileAttrRow> attributes;
  // Never changed once set, so the copies of a call (the plans of kernels
  // sharing a body) hold one.
  std::shared_ptr<const GemmAsyncFacts> gemm_async;
  bool accum = false;

  // Replaces any facts the call holds.
  ParsedTileCall with_gemm_async(GemmAsyncFacts facts) &&;

  // Lookups take the first row of the key; a missing key, or a row of
  // another kind, gives the empty answer.
  const TileAttr* attribute(std::string_view key) const;
  bool attr_bool(std::string_view key) const;             // Bool, or Int != 0
  std::optional<int64_t> attr_int(std::string_view key) const;  // Int, or Bool as 0/1
  std::optional<std::string_view> attr_str(std::string_view key) const;
};

// The resolved tile calls of a kernel by op id, over the nodes recorded so
// far. Only the nodes that are resolved tile calls hold a record, so a
// kernel of a million other nodes keeps nothing per node.
class TileCalls {
 public:
  // The number of nodes recorded.
  size_t size() const noexcept { return nodes_; }
  // Records the next node, not (yet) a resolved tile call.
  void append_node() noexcept { ++nodes_; }
  // Makes the last node recorded the resolved call `call`.
  void resolve_last(ParsedTileCall call);
  // The resolved call of node `op_id`, or null.
  const ParsedTileCall* find(size_t op_id) const;

  // The resolved calls in op-id order.
  auto begin() const { return calls_.begin(); }
  auto end() const { return calls_.end(); }

 private:
  std::vector<std::pair<size_t, ParsedTileCall>> calls_;  // by ascending op id
  size_t nodes_ = 0;
};

// The name of the call's op ("vura.tile.copy"); a host failure is returned.
Result<std::string> tile_op_name(const tvm::vura::TilePrimitiveCall& call);

}  // namespace frontend::analyze::tile_forms

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_RECORDS_H_
