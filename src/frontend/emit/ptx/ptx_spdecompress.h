// PTX structured-sparsity compression and decompression over three groups
// of 32-bit registers: data, mdata (the sparsity metadata) and cdata. Each
// instruction is one engine lane call whose results are unpacked into its
// destinations; before writing, every pair of register operands is proven
// not to share storage.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_SPDECOMPRESS_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_SPDECOMPRESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"
#include "tvm/ir/expr.h"

namespace frontend::emit::ptx_spdecompress {

struct SpDecompressForm {
  std::vector<tvm::ir::Expr> data, mdata, cdata;  // lanes in order, each a TensorLoad
  std::string variant;
};

// The static shape of the instruction: elemsize, idxsize, the sparsity
// factor's numerator and denominator, num.
struct StaticShape {
  int64_t elemsize = 0, idxsize = 0, numerator = 0, denominator = 0, num = 0;
};

// Where one register element lives: its owning thread coordinates and its
// byte range in a backing storage.
struct RegisterLocation {
  std::vector<std::pair<std::string, tvm::ir::PrimExpr>> owner_coordinates;
  tvm::ir::PrimExpr start, end;
  size_t backing = 0;
};

enum class Relation { kDisjoint, kOverlap, kUnknown };

using NamedRegister = std::pair<std::string, tvm::ir::Expr>;

// "data[0]", ..., then "mdata[i]", then "cdata[i]", each with its register.
std::vector<NamedRegister> named_registers(const std::vector<tvm::ir::Expr>& data,
                                           const std::vector<tvm::ir::Expr>& mdata,
                                           const std::vector<tvm::ir::Expr>& cdata);
// The slot's integer after one optional `prefix` character; a ValueError
// naming the slot and its value otherwise.
Result<int64_t> shape_field(const decode::DecodedPtx& ptx, std::string_view slot, char prefix);
Result<StaticShape> static_shape(const decode::DecodedPtx& ptx);
// The operand's lanes; a sunk lane is a ValueError.
Result<std::vector<tvm::ir::Expr>> present_lanes(const decode::DecodedPtx& ptx, std::string_view operand);

// None for a register whose buffer has no place in a backing storage.
Result<std::optional<RegisterLocation>> register_location(const Emitter& e, const tvm::ir::Expr& register_load);
Result<Relation> register_relation(const tvm::analysis::Analyzer& analyzer, const std::optional<RegisterLocation>& a,
                                   const std::optional<RegisterLocation>& b);

// The registry handler of spdecompress and spcompress.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_spdecompress(Emitter& e, const decode::DecodedPtx& ptx, const SpDecompressForm& form, uint64_t site);

}  // namespace frontend::emit::ptx_spdecompress

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_SPDECOMPRESS_H_
