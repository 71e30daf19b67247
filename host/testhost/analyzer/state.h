// The state of a "sym.Analyzer" object: its variable bindings, its stack of
// constraint contexts and its rewrite-step limit. The object is allocated here with
// room for the state (the kind's reflected layout has no fields: the
// library never reads one).
#ifndef TALVEX_TESTHOST_ANALYZER_STATE_H_
#define TALVEX_TESTHOST_ANALYZER_STATE_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "analyzer/session.h"

namespace testhost::analyzer {

class AnalyzerState {
 public:
  // Binds `var` to an "ir.Range" or to an expression. A variable bound again
  // loses its earlier binding: the latest binding of a variable wins.
  void Bind(const Any& var, const Any& value);
  // Enters a constraint context; returns its id.
  uint64_t Enter(const Any& condition);
  // Leaves the innermost context, which must be `id`.
  void Exit(uint64_t id);
  void SetMaximumRewriteSteps(int64_t steps);
  // What the analyzer knows now.
  Facts Snapshot();

 private:
  struct Context {
    uint64_t id;
    Any condition;
  };
  std::mutex mu_;
  std::vector<Facts::Binding> bindings_;
  std::vector<Context> contexts_;
  uint64_t next_id_ = 1;
  int64_t max_rewrite_steps_ = 0;
};

// A new "sym.Analyzer" object with an empty state.
Any NewAnalyzer();
// The state of argument `i`, which must be an analyzer made by NewAnalyzer.
AnalyzerState& StateArg(ffi_host::Args args, size_t i);

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_STATE_H_
