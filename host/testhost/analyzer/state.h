// The state of a "sym.Analyzer" object: one session that learns each
// binding and constraint when it is made and forgets a constraint when its
// context is left, so that a query costs what its own expressions cost, not
// what the analyzer knows. The object is allocated here with room for the
// state (the kind's reflected layout has no fields: the library never reads
// one).
//
// Facts are kept in the order they were learnt, as a stack; a context left
// takes the facts above it with it. Bindings outlive contexts: a binding
// made inside a context that is left is set aside, and learnt again, on top
// of the stack, by the first fact or query that mentions its variable.
#ifndef TALVEX_TESTHOST_ANALYZER_STATE_H_
#define TALVEX_TESTHOST_ANALYZER_STATE_H_

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analyzer/session.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {

// Runs one host call's work as one guarded level: called on a stack the
// guard cannot measure (a caller's own stack segment), the walks of the
// call move to a fresh stack once, together, rather than one by one.
template <class Work>
auto OnOneStack(Work&& work) {
  return ffi_host::GuardRecursion(std::forward<Work>(work));
}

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

  // Runs `query` on the session of what the analyzer knows now, which
  // forgets afterwards whatever the query added to it. `inputs` are the host
  // values the query reads.
  template <class Query>
  auto Ask(std::initializer_list<Any> inputs, Query&& query) {
    return OnOneStack([&] {
      std::lock_guard<std::mutex> lock(mu_);
      Wake(inputs);
      struct Forget {
        Session& session;
        Session::Mark mark;
        ~Forget() { session.Restore(mark); }
      } forget{session_, session_.Save()};
      session_.BeginQuery();
      return query(session_);
    });
  }

 private:
  // A fact on the stack: a constraint (id > 0) or a binding of `subject`.
  struct Entry {
    Session::Mark before;  // the session before it was learnt
    size_t nodes;          // the session's node count before it was learnt
    uint64_t id;
    Any subject;  // the condition, or the bound variable
  };
  struct Binding {
    Any value;
    uint32_t turn;    // the order of the calls that made the bindings
    bool learnt;      // on the stack; else set aside
    size_t position;  // on the stack, while learnt
  };

  void BindOnThisStack(const Any& var, const Any& value);
  // Learns the fact of `entry` on top of the stack.
  void Push(Entry entry);
  // Learns the facts from `position` up again (after the stack was cut
  // there), each binding with its current value.
  void Relearn(std::vector<Entry> entries);
  // Forgets the facts from `position` up; bindings among them are set aside.
  std::vector<Entry> Cut(size_t position);
  // Learns again the bindings set aside whose variables `inputs` mention.
  void Wake(std::initializer_list<Any> inputs);
  // The stack position from which the session has known `var` as a
  // variable node; the stack size when it does not.
  size_t KnownSince(const Any& var) const;

  std::mutex mu_;
  Session session_;
  std::vector<Entry> stack_;
  std::unordered_map<TVMFFIObject*, Binding> bindings_;
  std::unordered_set<TVMFFIObject*> set_aside_;
  size_t constraints_ = 0;  // on the stack
  uint32_t next_turn_ = 0;
  uint64_t next_id_ = 1;
};

// A new "sym.Analyzer" object with an empty state.
Any NewAnalyzer();
// The state of argument `i`, which must be an analyzer made by NewAnalyzer.
AnalyzerState& StateArg(ffi_host::Args args, size_t i);

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_STATE_H_
