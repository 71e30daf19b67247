// Analyzer objects and their state.
#include "analyzer/state.h"

#include <algorithm>

#include "state_object.h"

namespace testhost::analyzer {

void AnalyzerState::Bind(const Any& var, const Any& value) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(bindings_, [&](const Facts::Binding& b) { return b.var.as_obj() == var.as_obj(); });
  bindings_.push_back({var, value});
}

uint64_t AnalyzerState::Enter(const Any& condition) {
  std::lock_guard<std::mutex> lock(mu_);
  contexts_.push_back({next_id_, condition});
  return next_id_++;
}

void AnalyzerState::Exit(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!contexts_.empty() && contexts_.back().id == id) {
    contexts_.pop_back();
    return;
  }
  bool open = std::any_of(contexts_.begin(), contexts_.end(), [id](const Context& c) { return c.id == id; });
  throw ffi_host::Error("RuntimeError", open ? "constraint contexts must be exited innermost first"
                                             : "constraint context already exited");
}

void AnalyzerState::SetMaximumRewriteSteps(int64_t steps) {
  std::lock_guard<std::mutex> lock(mu_);
  max_rewrite_steps_ = steps > 0 ? steps : 0;
}

Facts AnalyzerState::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  Facts facts;
  facts.bindings = bindings_;
  for (const Context& c : contexts_) facts.constraints.push_back(c.condition);
  facts.max_rewrite_steps = max_rewrite_steps_;
  return facts;
}

Any NewAnalyzer() { return NewStateObject<AnalyzerState>("sym.Analyzer"); }

AnalyzerState& StateArg(ffi_host::Args args, size_t i) {
  return testhost::StateArg<AnalyzerState>(args, i, "sym.Analyzer");
}

}  // namespace testhost::analyzer
