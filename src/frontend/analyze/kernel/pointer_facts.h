// The lattice of the pointer-target analysis: what may reach an expression
// or a storage's contents, from nothing through a plain value or a set of
// targets to an unbounded pointer.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_POINTER_FACTS_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_POINTER_FACTS_H_

#include <compare>
#include <cstdint>
#include <utility>
#include <vector>

namespace frontend::analyze {

// A storage a pointer may reach; every backing orders before every parameter.
struct Target {
  enum class Kind : uint8_t { kBacking, kParameter };
  Kind kind;
  uint64_t index;  // of the backing in the memory plan, of the parameter in the function

  auto operator<=>(const Target&) const = default;
};

// The lattice value of an expression or of a storage's contents.
class Fact {
 public:
  enum class Kind : uint8_t {
    kUnset,      // nothing reaches it yet (bottom)
    kPlain,      // no pointer into tracked storage
    kTargets,    // a pointer into one of `targets`
    kUnbounded,  // a pointer whose targets cannot be bounded (top)
  };

  static Fact unset() { return Fact(Kind::kUnset, {}); }
  static Fact plain() { return Fact(Kind::kPlain, {}); }
  static Fact unbounded() { return Fact(Kind::kUnbounded, {}); }
  // A non-empty set; sorted and made unique here.
  static Fact targets(std::vector<Target> targets);

  // The least upper bound.
  static Fact join(const Fact& a, const Fact& b);
  // The fact of base + delta, or base - delta with `subtract`.
  static Fact offset(const Fact& base, const Fact& delta, bool subtract);

  Kind kind() const noexcept { return kind_; }
  const std::vector<Target>& target_set() const noexcept { return targets_; }
  bool operator==(const Fact&) const = default;

 private:
  Fact(Kind kind, std::vector<Target> targets) : kind_(kind), targets_(std::move(targets)) {}
  Kind kind_;
  std::vector<Target> targets_;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_POINTER_FACTS_H_
