// Data types and the interning table of the analyzer's expressions.
#include "analyzer/expr.h"

#include <cstring>

namespace testhost::analyzer {

// Describes scalar data types as exact 128-bit ranges and keeps one node per distinct expression
// for a session. Int, Float, Var, Atom and Op first look in an index and pass a hit through Met,
// which may give the node an earlier place; on a miss, Add makes the node and the caller indexes
// it. Making a node, moving it and replacing its host each leave a log entry, and UndoLast takes
// back the newest one, so undoing has to run strictly backwards.
bool IsScalar(DLDataType t) { return t.lanes == 1; }
bool IsBool(DLDataType t) { return t.code == kDLBool && IsScalar(t); }

bool IsIntegral(DLDataType t) {
  if (!IsScalar(t)) return false;
  if (t.code == kDLBool) return true;
  return (t.code == kDLInt || t.code == kDLUInt) && t.bits >= 1 && t.bits <= 64;
}

bool IsSigned(DLDataType t) { return t.code == kDLInt; }

bool IsFloat(DLDataType t) {
  return IsScalar(t) && ((t.code == kDLFloat && (t.bits == 16 || t.bits == 32 || t.bits == 64)) ||
                         (t.code == kDLBfloat && t.bits == 16));
}

// For int8 this is -128. Booleans and unsigned types start at 0. The i128 arithmetic also holds
// the ends of 64-bit types exactly.
i128 MinOf(DLDataType t) {
  if (t.code != kDLInt) return 0;
  return -(i128{1} << (t.bits - 1));
}

i128 MaxOf(DLDataType t) {
  if (t.code == kDLBool) return 1;
  if (t.code == kDLInt) return (i128{1} << (t.bits - 1)) - 1;
  return (i128{1} << t.bits) - 1;
}

// C++ `%` keeps the sign of `v`, hence the step up for a negative remainder: -1 as uint8 gives -1,
// then 255. For int8, 200 is above 127 and becomes 200 - 256 = -56. A boolean maps every nonzero
// value to 1 instead of keeping the low bit.
i128 Wrap(i128 v, DLDataType t) {
  if (t.code == kDLBool) return v != 0 ? 1 : 0;
  i128 modulus = i128{1} << t.bits;
  i128 r = v % modulus;
  if (r < 0) r += modulus;
  if (t.code == kDLInt && r > MaxOf(t)) r -= modulus;
  return r;
}

bool Fits(i128 v, DLDataType t) { return v >= MinOf(t) && v <= MaxOf(t); }

DLDataType BoolType() { return DLDataType{kDLBool, 8, 1}; }

bool SameType(DLDataType a, DLDataType b) {
  return a.code == b.code && a.bits == b.bits && a.lanes == b.lanes;
}

namespace {

// Code, bits and lanes take separate bit ranges, so two types share a word only when SameType
// holds.
uint32_t TypeWord(DLDataType t) {
  return uint32_t{t.code} | (uint32_t{t.bits} << 8) | (uint32_t{t.lanes} << 16);
}


Any Structural(const char* fn, std::initializer_list<Any> args) {
  return ffi_host::CallGlobal(fn, args);
}

Node Fresh(Kind k, DLDataType t) {
  Node n;
  n.kind = k;
  n.dtype = t;
  return n;
}

}  // namespace

// Operands are hashed by address, which works because they are interned themselves and the deque
// does not move them. The 128-bit value goes in as two halves.
size_t ExprTable::KeyHash::operator()(const Key& k) const {
  uint64_t h = HashMix(static_cast<uint64_t>(k.kind), k.dtype);
  h = HashMix(h, static_cast<uint64_t>(k.value));
  h = HashMix(h, static_cast<uint64_t>(k.value >> 64));
  h = HashMix(h, k.fbits);
  for (Expr op : k.ops) h = HashMix(h, reinterpret_cast<uintptr_t>(op));
  return static_cast<size_t>(h);
}

// The phase sits in the top two bits and the unit above a 32-bit counter, so comparing ids
// compares phase, then unit, then order made. `unit` must stay below 2^30 to keep out of the phase
// bits.
void ExprTable::BeginWork(HostPhase phase, uint32_t unit) {
  phase_ = phase;
  next_id_ = (uint64_t{phase} << 62) | (uint64_t{unit} << 32);
}

// Must build the same key as Int, Float and Op do, since Forget finds the index entry to erase
// through it.
ExprTable::Key ExprTable::KeyOf(const Node& n) {
  Key key{n.kind, TypeWord(n.dtype), n.kind == Kind::kInt ? n.value : 0, 0, n.ops};
  if (n.kind == Kind::kFloat) std::memcpy(&key.fbits, &n.fvalue, sizeof(key.fbits));
  return key;
}

Expr ExprTable::Add(Node n, uint64_t atom_hash) {
  n.id = next_id_++;
  n.index = static_cast<uint32_t>(nodes_.size());
  n.host_phase = phase_;
  nodes_.push_back(std::move(n));
  Expr e = &nodes_.back();
  log_.push_back({Change::kMade, e, Any(), 0, atom_hash});
  Changed();
  return e;
}

// Without reordering, or when the node already precedes the work under way, nothing changes. The
// handler runs after the new id is set, because the session sorts fact terms by it.
Expr ExprTable::Met(Expr e) {
  if (!reordering_ || e->id < next_id_) return e;
  log_.push_back({Change::kMoved, e, Any(), 0, e->id});
  Changed();
  e->id = next_id_++;
  if (moved_) moved_(e);
  return e;
}

void ExprTable::SetHost(Expr e, Any host) {
  // The old host and its phase are saved before they are overwritten, so that UndoLast can restore
  // both.
  log_.push_back({Change::kHost, e, std::move(e->host), e->host_phase, 0});
  e->host = std::move(host);
  e->host_phase = phase_;
  Changed();
}

// Takes a node made since the mark out of the indexes; it is always the
// newest node.
void ExprTable::Forget(const Change& made) {
  // `n` refers into `nodes_`, so every index entry must go before the pop at the end.
  const Node& n = *made.node;
  if (n.kind == Kind::kVar) {
    vars_.erase(n.host.as_obj());
  } else if (n.kind == Kind::kAtom) {
    // The hash comes from the log entry, as the node does not store it. Undoing in reverse makes
    // this atom the last of its bucket.
    auto bucket = atoms_.find(made.old_id_or_hash);
    bucket->second.pop_back();
    if (bucket->second.empty()) atoms_.erase(bucket);
    // The host it was made with (any later one is given back by now).
    uint64_t identity = keys_.Of(n.host).identity;
    if (identity != 0) atom_identities_.erase(identity);
  } else {
    interned_.erase(KeyOf(n));
  }
  nodes_.pop_back();
}

void ExprTable::UndoLast() {
  Change& c = log_.back();
  switch (c.what) {
    case Change::kMade:
      Forget(c);
      break;
    case Change::kHost:
      c.node->host = std::move(c.old_host);
      c.node->host_phase = c.old_phase;
      break;
    case Change::kMoved:
      c.node->id = c.old_id_or_hash;
      break;
  }
  log_.pop_back();
}

// The key holds the wrapped value, so 256 and 0 as uint8 are the same node.
Expr ExprTable::Int(DLDataType t, i128 value) {
  Key key{Kind::kInt, TypeWord(t), Wrap(value, t), 0, {}};
  auto it = interned_.find(key);
  if (it != interned_.end()) return Met(it->second);
  Node n = Fresh(Kind::kInt, t);
  n.value = key.value;
  Expr e = Add(std::move(n));
  interned_.emplace(std::move(key), e);
  return e;
}

// Keyed by bit pattern: 0.0 and -0.0 stay separate nodes, and a NaN finds itself again, which `==`
// on doubles would prevent.
Expr ExprTable::Float(DLDataType t, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  Key key{Kind::kFloat, TypeWord(t), 0, bits, {}};
  auto it = interned_.find(key);
  if (it != interned_.end()) return Met(it->second);
  Node n = Fresh(Kind::kFloat, t);
  n.fvalue = v;
  Expr e = Add(std::move(n));
  interned_.emplace(std::move(key), e);
  return e;
}

Expr ExprTable::Var(const Any& var, DLDataType t) {
  auto it = vars_.find(var.as_obj());
  if (it != vars_.end()) return Met(it->second);
  Node n = Fresh(Kind::kVar, t);
  n.host = var;
  Expr e = Add(std::move(n));
  vars_.emplace(var.as_obj(), e);
  return e;
}

// A plain lookup that does not go through Met, so asking never moves the node.
Expr ExprTable::FindVar(TVMFFIObject* var) const {
  auto it = vars_.find(var);
  return it == vars_.end() ? nullptr : it->second;
}

// An atom with an identity is the one atom of that identity (which any
// other equal atom would have); one without is compared with the atoms of
// its key.
Expr ExprTable::Atom(const Any& expr, DLDataType t) {
  AtomKeys::Found found = keys_.Of(expr);
  uint64_t h = found.key;
  if (found.identity != 0) {
    auto known = atom_identities_.find(found.identity);
    if (known != atom_identities_.end()) return Met(known->second);
  } else {
    auto bucket = atoms_.find(h);
    if (bucket != atoms_.end()) {
      for (Expr candidate : bucket->second) {
        // The address test comes first and spares the host call for the very same object.
        if (candidate->host.as_obj() == expr.as_obj() ||
            Structural("ffi.StructuralEqual", {candidate->host, expr, Any::Bool(false), Any::Bool(false)})
                .as_bool()) {
          return Met(candidate);
        }
      }
    }
  }
  Node n = Fresh(Kind::kAtom, t);
  n.host = expr;
  Expr e = Add(std::move(n), h);
  // Atoms with an identity go in the bucket too: an atom without one may equal them, and Forget
  // pops the bucket for every atom.
  atoms_[h].push_back(e);
  if (found.identity != 0) atom_identities_.emplace(found.identity, e);
  return e;
}

// `host` is not part of the key. When the node exists it keeps the host it has, and the one passed
// here is ignored.
Expr ExprTable::Op(Kind k, DLDataType t, std::vector<Expr> ops, const Any& host) {
  Key key{k, TypeWord(t), 0, 0, ops};
  auto it = interned_.find(key);
  if (it != interned_.end()) return Met(it->second);
  Node n = Fresh(k, t);
  n.ops = std::move(ops);
  n.host = host;
  Expr e = Add(std::move(n));
  interned_.emplace(std::move(key), e);
  return e;
}

}  // namespace testhost::analyzer
