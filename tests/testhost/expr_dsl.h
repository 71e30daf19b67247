// Building host expressions in tests with operators, and a reference
// evaluator of integer expressions, written apart from the analyzer so
// that it can check it.
#ifndef TALVEX_TESTS_TESTHOST_EXPR_DSL_H_
#define TALVEX_TESTS_TESTHOST_EXPR_DSL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvex_testhost/build.h"

namespace dsl {

using ffi_host::Any;

// An expression; integer operands take the other operand's data type.
struct E {
  Any node;
};

E Var(std::string_view name, std::string_view dtype = "int32");
E Lit(std::string_view dtype, int64_t value);
E Flt(std::string_view dtype, double value);
// A literal of the data type of `like`.
E LitLike(const E& like, int64_t value);
DLDataType TypeOf(const E& e);
// The script-like text of the host's printer.
std::string Text(const Any& node);
inline std::string Text(const E& e) { return Text(e.node); }

E Bin(std::string_view key, const E& a, const E& b);
E Bin(std::string_view key, const E& a, int64_t b);
E operator+(const E& a, const E& b);
E operator+(const E& a, int64_t b);
E operator-(const E& a, const E& b);
E operator-(const E& a, int64_t b);
E operator*(const E& a, const E& b);
E operator*(const E& a, int64_t b);
E FloorDiv(const E& a, const E& b);
E FloorDiv(const E& a, int64_t b);
E FloorMod(const E& a, const E& b);
E FloorMod(const E& a, int64_t b);
E Div(const E& a, int64_t b);
E Mod(const E& a, int64_t b);
E Min(const E& a, const E& b);
E Max(const E& a, const E& b);
E Lt(const E& a, const E& b);
E Lt(const E& a, int64_t b);
E Le(const E& a, const E& b);
E Le(const E& a, int64_t b);
E Ge(const E& a, int64_t b);
E Eq(const E& a, const E& b);
E Eq(const E& a, int64_t b);
E Ne(const E& a, int64_t b);
E And(const E& a, const E& b);
E Or(const E& a, const E& b);
E Not(const E& a);
E Select(const E& c, const E& a, const E& b);
E Cast(std::string_view dtype, const E& a);
Any Range(const E& min, const E& extent);

// Values of variables, by variable object.
using Env = std::map<TVMFFIObject*, __int128>;

// The value of an integer expression at a point, with each data type's
// rules. nullopt when it is undefined there: a division by zero, a kind it
// does not know, an unbound variable, or (when `signed_overflow_undefined`)
// a signed operation whose exact result leaves its type.
class Evaluator {
 public:
  explicit Evaluator(const Any& node);
  std::optional<__int128> operator()(const Env& env, bool signed_overflow_undefined) const;

 private:
  struct Step {
    std::string key;
    DLDataType dtype;
    __int128 literal = 0;
    TVMFFIObject* var = nullptr;
    std::vector<size_t> operands;
  };
  size_t Compile(const Any& node);
  std::vector<Step> steps_;  // operands before their users; the root last
  std::vector<Any> keep_;
};

std::optional<__int128> Evaluate(const Any& node, const Env& env, bool signed_overflow_undefined);

}  // namespace dsl

#endif  // TALVEX_TESTS_TESTHOST_EXPR_DSL_H_
