// Integer index arithmetic over host expressions, in one data type: literals
// fold, multiplying by 1 and adding 0 vanish, 0 divided by anything is 0,
// and anything else becomes an arithmetic node. Literals of another integer
// type are re-typed, other integer expressions cast; no other
// simplification is attempted.
#ifndef TALVEX_TESTHOST_LAYOUT_INDEX_EXPR_H_
#define TALVEX_TESTHOST_LAYOUT_INDEX_EXPR_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace testhost::layout {

using ffi_host::Any;

// The value of an integer literal ("ir.IntImm"), else nullopt.
std::optional<int64_t> LiteralValue(const Any& expr);
// The data type of a primitive expression; a TypeError naming `what` for
// any other value.
DLDataType PrimDType(const Any& expr, std::string_view what);

// An index value of one data type: an expression node, or a literal known
// by its value whose node is made only when an answer holds it (most
// literals of index arithmetic fold away before that). A literal read from
// a node keeps that node, so an operand passed through is the same object.
class Index {
 public:
  Index() = default;
  static Index Of(Any expr);
  static Index Literal(int64_t value) { return Index(value); }

  const std::optional<int64_t>& literal() const { return value_; }

 private:
  friend class IndexArith;
  explicit Index(int64_t value) : value_(value) {}

  std::optional<int64_t> value_;
  Any node_;  // empty for a literal not made yet
};

class IndexArith {
 public:
  explicit IndexArith(DLDataType dtype);
  DLDataType dtype() const { return dtype_; }

  // The node of `value`: its own, or a new literal.
  Any Make(const Index& value) const;

  // `expr` in this data type; a TypeError naming `what` unless it is a
  // scalar integer expression.
  Index CoerceIndex(const Any& expr, std::string_view what) const;
  // The operands must already be in this data type.
  Index Add(const Index& a, const Index& b) const;
  Index Sub(const Index& a, const Index& b) const;
  Index Mul(const Index& a, const Index& b) const;
  Index FloorDiv(const Index& a, const Index& b) const;
  Index FloorMod(const Index& a, const Index& b) const;
  // Raises what FloorDiv(a, b) raises, without making its node.
  void CheckFloorDiv(const Index& a, const Index& b) const;
  // A node of `key` ("prim.BitwiseXor", ...) of this data type, unfolded.
  Index Node(std::string_view key, const Index& a, const Index& b) const;

  // The same on nodes.
  Any Literal(int64_t value) const;
  Any Coerce(const Any& expr, std::string_view what) const { return Make(CoerceIndex(expr, what)); }
  Any Add(const Any& a, const Any& b) const { return Make(Add(Index::Of(a), Index::Of(b))); }
  Any Sub(const Any& a, const Any& b) const { return Make(Sub(Index::Of(a), Index::Of(b))); }
  Any Mul(const Any& a, const Any& b) const { return Make(Mul(Index::Of(a), Index::Of(b))); }

 private:
  DLDataType dtype_;
  Any type_;  // the "ir.PrimType" every node built here shares
};

}  // namespace testhost::layout

#endif  // TALVEX_TESTHOST_LAYOUT_INDEX_EXPR_H_
