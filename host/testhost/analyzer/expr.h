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
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analyzer/atom_keys.h"
#include "analyzer/journal.h"
#include "tvm_ffi_rt/host.h"

namespace testhost::analyzer {

// Folds `v` into the running hash `h`.
inline uint64_t HashMix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (h >> 29); }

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
  // The deterministic order of terms: the order the node would be made in
  // were every binding learnt before every constraint, and both before a
  // query (see ExprTable::BeginWork).
  mutable uint64_t id = 0;
  uint32_t index = 0;  // the position in the session's table
  i128 value = 0;     // kInt: the value within the data type's range
  double fvalue = 0;  // kFloat
  std::vector<const Node*> ops;
  // kVar, kAtom: the host object. Others: a host node of this value (the
  // one it was imported from, or its first export), reused on export so
  // that unchanged parts keep their identity; given by ExprTable::SetHost.
  mutable Any host;
  // Which kind of work gave `host`: the one it would be first given by
  // when every binding is learnt before every constraint, and both before
  // a query, is kept (see HostPhase).
  mutable uint8_t host_phase = 0;
};

// The kinds of work of a session, in the order their nodes come and their
// host nodes win.
enum HostPhase : uint8_t { kBindingPhase, kConstraintPhase, kQueryPhase };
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

// Interns nodes for one session. Nodes live as long as the table, or until
// the journal goes back to a mark from before they were made.
class ExprTable : public Logged {
 public:
  using Logged::Logged;

  Expr Int(DLDataType t, i128 value);  // value wrapped into t
  Expr Bool(bool v) { return Int(BoolType(), v ? 1 : 0); }
  Expr Float(DLDataType t, double v);
  Expr Var(const Any& var, DLDataType t);
  // The variable node of a host variable; nullptr when there is none.
  Expr FindVar(TVMFFIObject* var) const;
  Expr Atom(const Any& expr, DLDataType t);
  Expr Op(Kind k, DLDataType t, std::vector<Expr> ops, const Any& host = Any());
  // Starts the work of learning one binding or constraint (`unit`: the
  // binding's turn among bindings, the constraint's place among
  // constraints), or of a query: its nodes come after those of earlier
  // work, in the order made.
  void BeginWork(HostPhase phase, uint32_t unit);
  HostPhase phase() const { return phase_; }
  // While on, a node met again that comes after the work under way moves
  // to it, as it would be made there first (`moved` is told).
  void SetReordering(bool on) { reordering_ = on; }
  bool reordering() const { return reordering_; }
  void SetMovedHandler(std::function<void(Expr)> moved) { moved_ = std::move(moved); }
  // Makes `host` the host node that `e` stands for.
  void SetHost(Expr e, Any host);
  size_t size() const { return nodes_.size(); }

  void UndoLast() override;

 private:
  struct Key {
    Kind kind;
    uint32_t dtype;
    i128 value;
    uint64_t fbits;
    std::vector<Expr> ops;
    bool operator==(const Key& o) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  // A node made, given another host node, or moved to other work.
  struct Change {
    enum What : uint8_t { kMade, kHost, kMoved } what;
    Expr node;
    Any old_host;
    uint8_t old_phase = 0;
    uint64_t old_id_or_hash = 0;  // kMoved: the id; kMade: an atom's hash
  };
  static Key KeyOf(const Node& n);
  Expr Add(Node n, uint64_t atom_hash = 0);
  // `e`, met again; moved when it comes after the work under way.
  Expr Met(Expr e);
  void Forget(const Change& made);

  HostPhase phase_ = kQueryPhase;
  uint64_t next_id_ = uint64_t{kQueryPhase} << 62;
  bool reordering_ = false;
  std::function<void(Expr)> moved_;
  std::deque<Node> nodes_;
  std::unordered_map<Key, Expr, KeyHash> interned_;
  std::unordered_map<TVMFFIObject*, Expr> vars_;
  std::unordered_map<uint64_t, std::vector<Expr>> atoms_;  // by structural key
  std::unordered_map<uint64_t, Expr> atom_identities_;     // of those with one
  // Not logged: a key is the same in every state of the session.
  AtomKeys keys_;
  std::vector<Change> log_;
};

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_EXPR_H_
