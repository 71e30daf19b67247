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

class IndexArith {
 public:
  explicit IndexArith(DLDataType dtype);
  DLDataType dtype() const { return dtype_; }

  Any Literal(int64_t value) const;
  // `expr` in this data type; a TypeError naming `what` unless it is a
  // scalar integer expression.
  Any Coerce(const Any& expr, std::string_view what) const;
  // The operands must already be in this data type.
  Any Add(const Any& a, const Any& b) const;
  Any Sub(const Any& a, const Any& b) const;
  Any Mul(const Any& a, const Any& b) const;
  Any FloorDiv(const Any& a, const Any& b) const;
  Any FloorMod(const Any& a, const Any& b) const;
  // A node of `key` ("prim.BitwiseXor", ...) of this data type, unfolded.
  Any Node(std::string_view key, const Any& a, const Any& b) const;

 private:

  DLDataType dtype_;
  Any type_;  // the "ir.PrimType" every node built here shares
};

}  // namespace testhost::layout

#endif  // TALVEX_TESTHOST_LAYOUT_INDEX_EXPR_H_
