// Whether an expression mentions some variables, looking inside atoms (calls,
// loads, vectors) through the host's reflection.
#ifndef TALVEX_TESTHOST_ANALYZER_MENTIONS_H_
#define TALVEX_TESTHOST_ANALYZER_MENTIONS_H_

#include <unordered_map>
#include <unordered_set>

#include "analyzer/expr.h"

namespace testhost::analyzer {

class Mentions {
 public:
  explicit Mentions(std::unordered_set<TVMFFIObject*> vars) : vars_(std::move(vars)) {}
  bool operator()(Expr e);

 private:
  bool InHost(const TVMFFIAny& value, std::unordered_set<TVMFFIObject*>& seen);
  bool InHostChildren(int32_t type_index, TVMFFIObject* obj, std::unordered_set<TVMFFIObject*>& seen);

  std::unordered_set<TVMFFIObject*> vars_;
  std::unordered_map<Expr, bool> memo_;
};

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_MENTIONS_H_
