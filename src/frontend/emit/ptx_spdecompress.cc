/*
 * Flattens three register lists into one labelled list.
 */
#include "frontend/emit/ptx_spdecompress.h"

namespace frontend::emit::ptx_spdecompress {

std::vector<NamedRegister> named_registers(const std::vector<tvm::ir::Expr>& data,
                                           const std::vector<tvm::ir::Expr>& mdata,
                                           const std::vector<tvm::ir::Expr>& cdata) {
  std::vector<NamedRegister> named;
  named.reserve(data.size() + mdata.size() + cdata.size());
  // This order of groups fixes the order of the result, and numbering restarts in each: two data
  // registers and one cdata register give data[0], data[1], cdata[0], the empty group adding
  // nothing.
  for (const auto& [group, registers] : {std::pair{"data", &data}, std::pair{"mdata", &mdata}, std::pair{"cdata", &cdata}}) {
    for (size_t i = 0; i < registers->size(); ++i) {
      named.emplace_back(std::string(group) + "[" + std::to_string(i) + "]", (*registers)[i]);
    }
  }
  return named;
}

}  // namespace frontend::emit::ptx_spdecompress
