// The analysis context of one export call: the parsed schema, a host
// arithmetic analyzer and the caches that analysis and emission share
// across the kernels of the call.
#ifndef TALVEX_FRONTEND_ANALYZE_CTX_H_
#define TALVEX_FRONTEND_ANALYZE_CTX_H_

#include "frontend/analyze/failure.h"
#include "frontend/decode/cache.h"
#include "frontend/schema.h"
#include "tvm/analysis/analyzer.h"

namespace frontend::analyze {

struct Ctx {
  const schema::Schema& schema;  // outlives the context
  tvm::analysis::Analyzer analyzer;
  // Filled as analysis and emission ask; the cache guards itself.
  mutable decode::Cache ptx_cache;

  // A new host analyzer and empty caches; a Host failure when the host
  // cannot make the analyzer.
  static Result<Ctx> new_(const schema::Schema& schema);
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_CTX_H_
