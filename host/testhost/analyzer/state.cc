// Analyzer objects and their state.
#include "analyzer/state.h"

#include <algorithm>
#include <functional>

#include "analyzer/reflect.h"
#include "state_object.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {

// Keeps the analyzer's facts as a stack that runs in step with the session's undo marks. Push
// saves a mark and then learns one fact; Cut takes facts off the top and restores the mark of the
// lowest one removed. Binding a variable cuts, pushes and relearns, while leaving a context cuts
// and sets its bindings aside until Wake meets their variables in an input. The private helpers
// take no lock themselves: their callers hold mu_.
void AnalyzerState::Bind(const Any& var, const Any& value) {
  OnOneStack([&] { BindOnThisStack(var, value); });
}

void AnalyzerState::BindOnThisStack(const Any& var, const Any& value) {
  std::lock_guard<std::mutex> lock(mu_);
  Wake({value});
  TVMFFIObject* key = var.as_obj();
  auto [it, added] = bindings_.try_emplace(key, Binding{value, 0, false, 0});
  // The same value again changes nothing: a value is substituted wherever
  // its variable is imported, whenever it was bound.
  bool same_value = !added && it->second.value.as_obj() == value.as_obj();
  if (same_value && it->second.learnt && build::KeyOf(value) != "ir.Range") return;
  // The earlier binding leaves, and facts learnt since the session knew the
  // variable are learnt again with the new binding under them.
  size_t from = std::min(KnownSince(var), stack_.size());
  // Without a node for the variable KnownSince gives the stack size, so the old entry's own
  // position must also bound the cut.
  if (!added && it->second.learnt) from = std::min(from, it->second.position);
  std::vector<Entry> above = Cut(from);
  // The old entry must not reach Relearn, which would push the variable a second time.
  std::erase_if(above, [&](const Entry& e) { return e.id == 0 && e.subject.as_obj() == key; });
  set_aside_.erase(key);
  it->second.value = value;
  it->second.turn = next_turn_++;
  try {
    Push(Entry{0, 0, 0, var});
  } catch (...) {
    // After a failed Push the variable has no binding at all, the earlier one included, but the
    // other facts cut are learnt again.
    bindings_.erase(key);
    Relearn(std::move(above));
    throw;
  }
  Relearn(std::move(above));
}

uint64_t AnalyzerState::Enter(const Any& condition) {
  return OnOneStack([&] {
    std::lock_guard<std::mutex> lock(mu_);
    // Bindings woken here land below the new context, so leaving it does not take them away.
    Wake({condition});
    uint64_t id = next_id_++;
    Push(Entry{0, 0, id, condition});
    return id;
  });
}

// Leaving walks nothing: what the context taught is undone from the log.
void AnalyzerState::Exit(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto innermost = std::find_if(stack_.rbegin(), stack_.rend(), [](const Entry& e) { return e.id != 0; });
  if (innermost == stack_.rend() || innermost->id != id) {
    bool open = std::any_of(stack_.begin(), stack_.end(), [id](const Entry& e) { return e.id == id; });
    throw ffi_host::Error("RuntimeError", open ? "constraint contexts must be exited innermost first"
                                               : "constraint context already exited");
  }
  // With ids 0, 1, 0, 2, 0 from the bottom, leaving 2 finds index 3: rend() - innermost is 4, less
  // 1 is 3, so the context and the binding above it go.
  std::vector<Entry> left = Cut(static_cast<size_t>(stack_.rend() - innermost) - 1);
  for (const Entry& e : left) {
    if (e.id == 0) set_aside_.insert(e.subject.as_obj());
  }
}

void AnalyzerState::SetMaximumRewriteSteps(int64_t steps) {
  std::lock_guard<std::mutex> lock(mu_);
  session_.SetMaximumRewriteSteps(steps > 0 ? steps : 0);
}

void AnalyzerState::Push(Entry entry) {
  entry.before = session_.Save();
  entry.nodes = session_.table().size();
  try {
    if (entry.id == 0) {
      // The value comes from bindings_, not from the entry, so it must be stored there before Push
      // is called.
      const Binding& binding = bindings_.at(entry.subject.as_obj());
      session_.Bind(entry.subject, binding.value, binding.turn);
    } else {
      session_.Constrain(entry.subject, static_cast<uint32_t>(constraints_));
    }
  } catch (...) {
    session_.Restore(entry.before);
    throw;
  }
  if (entry.id == 0) {
    Binding& binding = bindings_.at(entry.subject.as_obj());
    binding.learnt = true;
    binding.position = stack_.size();
  } else {
    ++constraints_;
  }
  stack_.push_back(std::move(entry));
}

// A fact learnt before that fails to be learnt again leaves nothing: a
// binding is set aside, a context stays open without its facts.
void AnalyzerState::Relearn(std::vector<Entry> entries) {
  for (Entry& e : entries) {
    try {
      // A copy is pushed because the handler still needs the entry if learning fails.
      Push(e);
    } catch (const ffi_host::Error&) {
      if (e.id == 0) {
        set_aside_.insert(e.subject.as_obj());
      } else {
        // The entry is stacked with a fresh mark so that Exit still finds its id, and counted
        // because Cut will subtract it.
        e.before = session_.Save();
        e.nodes = session_.table().size();
        ++constraints_;
        stack_.push_back(std::move(e));
      }
    }
  }
}

std::vector<AnalyzerState::Entry> AnalyzerState::Cut(size_t position) {
  if (position >= stack_.size()) return {};
  std::vector<Entry> above(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(position)),
                           std::make_move_iterator(stack_.end()));
  stack_.resize(position);
  session_.Restore(above.front().before);
  for (const Entry& e : above) {
    if (e.id == 0) {
      // Only the flag is cleared here: the caller must push the binding again or add it to
      // set_aside_, or Wake will pass it over.
      bindings_.at(e.subject.as_obj()).learnt = false;
    } else {
      --constraints_;
    }
  }
  return above;
}

void AnalyzerState::Wake(std::initializer_list<Any> inputs) {
  if (set_aside_.empty()) return;
  std::unordered_set<TVMFFIObject*> seen;
  std::function<bool(const TVMFFIAny&)> visit = [&](const TVMFFIAny& value) {
    if (value.type_index < kTVMFFIStaticObjectBegin || value.v_obj == nullptr) return true;
    TVMFFIObject* obj = value.v_obj;
    if (!seen.insert(obj).second) return true;
    auto bound = bindings_.find(obj);
    if (bound != bindings_.end()) {
      // A variable stands for its value wherever it is imported, so what
      // the value mentions is learnt too, and first.
      Any var = Any::FromView(value);
      Any bound_value = bound->second.value;
      if (build::KeyOf(bound_value) != "ir.Range") ffi_host::GuardRecursion([&] { visit(bound_value.raw()); });
      if (set_aside_.count(obj) != 0) {
        Push(Entry{0, 0, 0, var});
        // Erased only after Push succeeds, so a binding that fails to be learnt stays set aside.
        set_aside_.erase(obj);
      }
    }
    ffi_host::GuardRecursion([&] { ForEachChild(value.type_index, obj, visit); });
    return true;
  };
  for (const Any& input : inputs) visit(input.raw());
}

size_t AnalyzerState::KnownSince(const Any& var) const {
  Expr node = session_.table().FindVar(var.as_obj());
  if (node == nullptr) return stack_.size();
  // Finds the last entry whose node count was not above the node's index, the one that brought the
  // node in: with counts 0, 4, 9 and index 5 the result is 1. The counts must not fall going up
  // the stack.
  auto after = std::upper_bound(stack_.begin(), stack_.end(), node->index,
                                [](uint32_t id, const Entry& e) { return id < e.nodes; });
  return after == stack_.begin() ? 0 : static_cast<size_t>(after - stack_.begin()) - 1;
}

Any NewAnalyzer() { return NewStateObject<AnalyzerState>("sym.Analyzer"); }

AnalyzerState& StateArg(ffi_host::Args args, size_t i) {
  return testhost::StateArg<AnalyzerState>(args, i, "sym.Analyzer");
}

}  // namespace testhost::analyzer
