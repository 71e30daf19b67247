#include "frontend/analyze/kernel/pointer_facts.h"

#include <algorithm>

namespace frontend::analyze {

Fact Fact::targets(std::vector<Target> targets) {
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return Fact(Kind::kTargets, std::move(targets));
}

Fact Fact::join(const Fact& a, const Fact& b) {
  if (a.kind_ == Kind::kUnset) return b;
  if (b.kind_ == Kind::kUnset) return a;
  if (a.kind_ == Kind::kUnbounded || b.kind_ == Kind::kUnbounded) return unbounded();
  if (a.kind_ != b.kind_) return unbounded();  // a pointer joined with a plain value
  if (a.kind_ == Kind::kPlain) return plain();
  std::vector<Target> all = a.targets_;
  all.insert(all.end(), b.targets_.begin(), b.targets_.end());
  return targets(std::move(all));
}

Fact Fact::offset(const Fact& base, const Fact& delta, bool subtract) {
  if (base.kind_ == Kind::kUnbounded || delta.kind_ == Kind::kUnbounded) return unbounded();
  if (base.kind_ == Kind::kUnset || delta.kind_ == Kind::kUnset) return unset();
  if (delta.kind_ == Kind::kPlain) return base;
  if (base.kind_ == Kind::kPlain && !subtract) return delta;  // integer + pointer
  return unbounded();
}

}  // namespace frontend::analyze
