// Analyzer objects and their state.
#include "analyzer/state.h"

#include <algorithm>
#include <cstdlib>

#include "host_functions.h"

namespace testhost::analyzer {
namespace {

struct AnalyzerObject {
  TVMFFIObject header;
  AnalyzerState* state;
};

void DeleteAnalyzer(void* self, int flags) {
  auto* obj = static_cast<AnalyzerObject*>(self);
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0) {
    delete obj->state;
    obj->state = nullptr;
  }
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(obj);
}

}  // namespace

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

void AnalyzerState::SetEnabledExtensions(int64_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  extensions_ = flags;
}

Facts AnalyzerState::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  Facts facts;
  facts.bindings = bindings_;
  for (const Context& c : contexts_) facts.constraints.push_back(c.condition);
  facts.max_rewrite_steps = max_rewrite_steps_;
  return facts;
}

Any NewAnalyzer() {
  auto* obj = static_cast<AnalyzerObject*>(std::calloc(1, sizeof(AnalyzerObject)));
  if (obj == nullptr) throw ffi_host::Error("MemoryError", "out of memory allocating an analyzer");
  obj->header.combined_ref_count = (uint64_t{1} << 32) + 1;  // one strong, one weak
  obj->header.type_index = ffi_host::TypeIndexOf("sym.Analyzer");
  obj->header.deleter = &DeleteAnalyzer;
  obj->state = new AnalyzerState();
  return Any::Object(ffi_host::ObjPtr::Adopt(&obj->header));
}

AnalyzerState& StateArg(ffi_host::Args args, size_t i) {
  Any value = ObjectArg(args, i, "sym.Analyzer");
  auto* obj = reinterpret_cast<AnalyzerObject*>(value.as_obj());
  if (obj->header.deleter != &DeleteAnalyzer || obj->state == nullptr) {
    throw ffi_host::Error("TypeError", "argument #" + std::to_string(i) +
                                           " is a `sym.Analyzer` that \"sym.Analyzer\" did not make");
  }
  return *obj->state;
}

}  // namespace testhost::analyzer
