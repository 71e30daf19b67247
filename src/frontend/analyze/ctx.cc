/*
 * Makes the host analyzer first and returns its failure, so a context is built only around a
 * working analyzer.
 */
#include "frontend/analyze/ctx.h"

namespace frontend::analyze {

Result<Ctx> Ctx::new_(const schema::Schema& schema) {
  Result<tvm::analysis::Analyzer> analyzer =
      catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!analyzer.ok()) return std::move(analyzer).failure();
  return Ctx{schema, std::move(analyzer).value(), decode::Cache()};
}

}  // namespace frontend::analyze
