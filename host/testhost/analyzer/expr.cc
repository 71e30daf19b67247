// Data types and the interning table of the analyzer's expressions.
#include "analyzer/expr.h"

#include <cstring>

namespace testhost::analyzer {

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

i128 MinOf(DLDataType t) {
  if (t.code != kDLInt) return 0;
  return -(i128{1} << (t.bits - 1));
}

i128 MaxOf(DLDataType t) {
  if (t.code == kDLBool) return 1;
  if (t.code == kDLInt) return (i128{1} << (t.bits - 1)) - 1;
  return (i128{1} << t.bits) - 1;
}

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

uint32_t TypeWord(DLDataType t) {
  return uint32_t{t.code} | (uint32_t{t.bits} << 8) | (uint32_t{t.lanes} << 16);
}

uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (h >> 29); }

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

size_t ExprTable::KeyHash::operator()(const Key& k) const {
  uint64_t h = Mix(static_cast<uint64_t>(k.kind), k.dtype);
  h = Mix(h, static_cast<uint64_t>(k.value));
  h = Mix(h, static_cast<uint64_t>(k.value >> 64));
  h = Mix(h, k.fbits);
  for (uint32_t op : k.ops) h = Mix(h, op);
  return static_cast<size_t>(h);
}

Expr ExprTable::Add(Node n) {
  n.id = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(std::move(n));
  return &nodes_.back();
}

Expr ExprTable::Int(DLDataType t, i128 value) {
  Key key{Kind::kInt, TypeWord(t), Wrap(value, t), 0, {}};
  auto it = interned_.find(key);
  if (it != interned_.end()) return it->second;
  Node n = Fresh(Kind::kInt, t);
  n.value = key.value;
  Expr e = Add(std::move(n));
  interned_.emplace(std::move(key), e);
  return e;
}

Expr ExprTable::Float(DLDataType t, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  Key key{Kind::kFloat, TypeWord(t), 0, bits, {}};
  auto it = interned_.find(key);
  if (it != interned_.end()) return it->second;
  Node n = Fresh(Kind::kFloat, t);
  n.fvalue = v;
  Expr e = Add(std::move(n));
  interned_.emplace(std::move(key), e);
  return e;
}

Expr ExprTable::Var(const Any& var, DLDataType t) {
  auto it = vars_.find(var.as_obj());
  if (it != vars_.end()) return it->second;
  Node n = Fresh(Kind::kVar, t);
  n.host = var;
  Expr e = Add(std::move(n));
  vars_.emplace(var.as_obj(), e);
  return e;
}

Expr ExprTable::Atom(const Any& expr, DLDataType t) {
  uint64_t h = static_cast<uint64_t>(
      Structural("ffi.StructuralHash", {expr, Any::Bool(false), Any::Bool(false)}).as_int());
  std::vector<Expr>& bucket = atoms_[h];
  for (Expr candidate : bucket) {
    if (candidate->host.as_obj() == expr.as_obj() ||
        Structural("ffi.StructuralEqual", {candidate->host, expr, Any::Bool(false), Any::Bool(false)})
            .as_bool()) {
      return candidate;
    }
  }
  Node n = Fresh(Kind::kAtom, t);
  n.host = expr;
  Expr e = Add(std::move(n));
  bucket.push_back(e);
  return e;
}

Expr ExprTable::Op(Kind k, DLDataType t, std::vector<Expr> ops, const Any& host) {
  Key key{k, TypeWord(t), 0, 0, {}};
  key.ops.reserve(ops.size());
  for (Expr op : ops) key.ops.push_back(op->id);
  auto it = interned_.find(key);
  if (it != interned_.end()) return it->second;
  Node n = Fresh(k, t);
  n.ops = std::move(ops);
  n.host = host;
  Expr e = Add(std::move(n));
  interned_.emplace(std::move(key), e);
  return e;
}

}  // namespace testhost::analyzer
