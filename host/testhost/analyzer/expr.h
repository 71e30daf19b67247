// The analyzer's own expression model. Host expressions are imported into
// interned nodes (structurally equal nodes are one node), reasoned about in
// exact integer arithmetic, and exported back as host nodes.
//
// Integer semantics: every integer node has a value of its data type.
// Signed arithmetic is taken not to overflow (the IR's index arithmetic
// leaves signed overflow undefined), so a signed node's value is the exact
// value of its operation. Unsigned arithmetic wraps, so a rewrite that needs
// an exact unsigned value first proves from bounds that no wrap happens.
// Literals always fold with the data type's wrapping.
#ifndef TALVEX_TESTHOST_ANALYZER_EXPR_H_
#define TALVEX_TESTHOST_ANALYZER_EXPR_H_

#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace testhost::analyzer {

using i128 = __int128;
using ffi_host::Any;

enum class Kind : uint8_t {
  kInt,
  kFloat,
  kVar,
  kAtom,  // any other host expression: a leaf compared structurally
  kAdd,
  kSub,
  kMul,
  kDiv,  // truncating
  kMod,  // truncating
  kFloorDiv,
  kFloorMod,
  kMin,
  kMax,
  kEQ,
  kNE,
  kLT,
  kLE,
  kGT,
  kGE,
  kAnd,
  kOr,
  kNot,
  kBitAnd,
  kBitOr,
  kBitXor,
  kShl,
  kShr,
  kBitNot,
  kSelect,
  kCast,
};

struct Node {
  Kind kind = Kind::kInt;
  DLDataType dtype{};
  uint32_t id = 0;  // creation order within a session: the deterministic order of terms
  i128 value = 0;     // kInt: the value within the data type's range
  double fvalue = 0;  // kFloat
  std::vector<const Node*> ops;
  // kVar, kAtom: the host object. Others: a host node of this value (the
  // one it was imported from, or its first export), reused on export so
  // that unchanged parts keep their identity.
  mutable Any host;
};
using Expr = const Node*;

// ---- data types
bool IsScalar(DLDataType t);
bool IsBool(DLDataType t);
// Scalar signed or unsigned integers of 1 to 64 bits, and booleans.
bool IsIntegral(DLDataType t);
bool IsSigned(DLDataType t);
bool IsFloat(DLDataType t);
i128 MinOf(DLDataType t);
i128 MaxOf(DLDataType t);
// The value of `v` in `t` after two's-complement wrapping.
i128 Wrap(i128 v, DLDataType t);
bool Fits(i128 v, DLDataType t);
DLDataType BoolType();
bool SameType(DLDataType a, DLDataType b);

// ---- kinds
bool IsComparison(Kind k);
bool IsCommutative(Kind k);
// The host type key of an operator kind.
std::string_view HostKey(Kind k);

// Interns nodes for one session. Nodes live as long as the table.
class ExprTable {
 public:
  Expr Int(DLDataType t, i128 value);  // value wrapped into t
  Expr Bool(bool v) { return Int(BoolType(), v ? 1 : 0); }
  Expr Float(DLDataType t, double v);
  Expr Var(const Any& var, DLDataType t);
  Expr Atom(const Any& expr, DLDataType t);
  Expr Op(Kind k, DLDataType t, std::vector<Expr> ops, const Any& host = Any());
  size_t size() const { return nodes_.size(); }

 private:
  struct Key {
    Kind kind;
    uint32_t dtype;
    i128 value;
    uint64_t fbits;
    std::vector<uint32_t> ops;
    bool operator==(const Key& o) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  Expr Add(Node n);

  std::deque<Node> nodes_;
  std::unordered_map<Key, Expr, KeyHash> interned_;
  std::unordered_map<TVMFFIObject*, Expr> vars_;
  std::unordered_map<uint64_t, std::vector<Expr>> atoms_;  // by structural hash
};

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_EXPR_H_
