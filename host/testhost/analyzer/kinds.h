// Host expression kinds known to the analyzer and their field shapes.
#ifndef TALVEX_TESTHOST_ANALYZER_KINDS_H_
#define TALVEX_TESTHOST_ANALYZER_KINDS_H_

#include <optional>
#include <string_view>
#include <utility>

#include "analyzer/expr.h"

namespace testhost::analyzer {

// Which fields hold a kind's operands.
enum class Shape : uint8_t {
  kLeaf,
  kBinary,  // "lhs", "rhs"
  kUnary,   // "operand"
  kSelect,  // "condition", "true_value", "false_value"
  kCast,    // "value"
};

std::optional<std::pair<Kind, Shape>> KindOfKey(std::string_view key);
Shape ShapeOf(Kind k);

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_KINDS_H_
