// PTX structured-sparsity compression and decompression over three groups
// of registers: data, mdata (the sparsity metadata) and cdata.
#ifndef TALVEX_FRONTEND_EMIT_PTX_SPDECOMPRESS_H_
#define TALVEX_FRONTEND_EMIT_PTX_SPDECOMPRESS_H_

#include <string>
#include <utility>
#include <vector>

#include "tvm/ir/expr.h"

namespace frontend::emit::ptx_spdecompress {

using NamedRegister = std::pair<std::string, tvm::ir::Expr>;

// "data[0]", ..., then "mdata[i]", then "cdata[i]", each with its register.
std::vector<NamedRegister> named_registers(const std::vector<tvm::ir::Expr>& data,
                                           const std::vector<tvm::ir::Expr>& mdata,
                                           const std::vector<tvm::ir::Expr>& cdata);

}  // namespace frontend::emit::ptx_spdecompress

#endif  // TALVEX_FRONTEND_EMIT_PTX_SPDECOMPRESS_H_
