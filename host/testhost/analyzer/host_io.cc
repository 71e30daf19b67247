// Import of host expressions and export of results as new host nodes.
//
// Variables bound to values are replaced by their values, and let bodies
// see their variable's value: the analyzer reasons about values, not names.
// A kind it does not understand, or a vector, becomes an atom.
#include <string>

#include "analyzer/kinds.h"
#include "analyzer/reflect.h"
#include "analyzer/session.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {

using build::Field;
using build::KeyOf;

namespace {

DLDataType OpaqueType() { return DLDataType{kDLOpaqueHandle, 64, 1}; }


uint32_t Word(DLDataType t) {
  return uint32_t{t.code} | (uint32_t{t.bits} << 8) | (uint32_t{t.lanes} << 16);
}

std::vector<const char*> OperandFields(Shape shape) {
  switch (shape) {
    case Shape::kBinary:
      return {"lhs", "rhs"};
    case Shape::kUnary:
      return {"operand"};
    case Shape::kSelect:
      return {"condition", "true_value", "false_value"};
    case Shape::kCast:
      return {"value"};
    case Shape::kLeaf:
      break;
  }
  return {};
}

int64_t LiteralPayload(const Node& n) {
  // uint64 values above the signed range travel as their bit pattern.
  return static_cast<int64_t>(static_cast<uint64_t>(n.value));
}

}  // namespace

// A node takes the host node it is imported from unless it has one from
// work that comes first: every binding before every constraint, both
// before a query, and within each, in turn.
bool Session::TakesHost(Expr e) const { return e->host.is_none() || table_.phase() < e->host_phase; }

size_t Session::ScopeStepHash::operator()(const ScopeStep& s) const {
  uint64_t h = HashMix(s.parent, reinterpret_cast<uintptr_t>(s.var));
  return static_cast<size_t>(HashMix(h, reinterpret_cast<uintptr_t>(s.value)));
}

size_t Session::ScopedObjectHash::operator()(const ScopedObject& s) const {
  return static_cast<size_t>(HashMix(reinterpret_cast<uintptr_t>(s.obj), s.scope));
}

// A let binding of `var` to `value` (nullptr: the substitution of `var` by
// its bound value) open while its body (the value) is imported.
class Session::ScopeOpened {
 public:
  ScopeOpened(Session& s, TVMFFIObject* var, Expr value) : s_(s), parent_(s.scope_), var_(var), let_(value) {
    auto [it, added] = s_.scopes_.try_emplace(ScopeStep{parent_, var, value}, 0);
    if (added) it->second = static_cast<uint32_t>(s_.scopes_.size());
    s_.scope_ = it->second;
    if (let_) {
      s_.let_scope_.emplace_back(var, value);
    } else {
      s_.substituting_.insert(var);
    }
  }
  ~ScopeOpened() {
    if (let_) {
      s_.let_scope_.pop_back();
    } else {
      s_.substituting_.erase(var_);
    }
    s_.scope_ = parent_;
  }
  ScopeOpened(const ScopeOpened&) = delete;
  ScopeOpened& operator=(const ScopeOpened&) = delete;

 private:
  Session& s_;
  uint32_t parent_;
  TVMFFIObject* var_;
  bool let_;
};

// One import from outside: what it found in scopes is forgotten when it
// ends (the objects it keyed are only known to live that long).
class Session::ImportCall {
 public:
  explicit ImportCall(Session& s) : s_(s) { ++s_.import_depth_; }
  ~ImportCall() {
    if (--s_.import_depth_ != 0) return;
    if (!s_.scoped_imports_.empty()) s_.scoped_imports_ = {};
    if (!s_.scopes_.empty()) s_.scopes_ = {};
  }
  ImportCall(const ImportCall&) = delete;
  ImportCall& operator=(const ImportCall&) = delete;

 private:
  Session& s_;
};

Expr Session::Import(const Any& host) {
  if (!host.is_instance(ffi_host::TypeIndexOf("ir.Expr"))) {
    throw ffi_host::Error("TypeError", "Cannot convert from type `" + ffi_host::TypeName(host.raw()) +
                                           "` to `ir.Expr`");
  }
  ImportCall call(*this);
  return ImportNode(host);
}

DLDataType Session::TypeOf(const Any& host) {
  Any ty = Field(host, "ty");
  if (KeyOf(ty) != "ir.PrimType") return OpaqueType();
  DLDataType t = Field(ty, "dtype").as_dtype();
  host_types_.Insert(Word(t), ty);
  return t;
}

Any Session::HostType(DLDataType t) {
  if (const Any* known = host_types_.Find(Word(t))) return *known;
  Any ty = build::Node("ir.PrimType", {{"dtype", Any::DType(t)}});
  host_types_.Insert(Word(t), ty);
  return ty;
}

Expr Session::ImportVar(const Any& host, DLDataType t) {
  TVMFFIObject* obj = host.as_obj();
  for (auto it = let_scope_.rbegin(); it != let_scope_.rend(); ++it) {
    if (it->first == obj) return it->second;
  }
  const Any* bound = substitutions_.Find(obj);
  if (bound == nullptr || substituting_.count(obj) != 0) return table_.Var(host, t);
  // A value that mentions its own variable sees the variable itself.
  ScopeOpened substituting(*this, obj, nullptr);
  return ImportNode(*bound);
}

Expr Session::ImportNode(const Any& host) {
  return ffi_host::GuardRecursion([&] { return ImportLevel(host); });
}

Expr Session::ImportLevel(const Any& host) {
  TVMFFIObject* obj = host.as_obj();
  // Inside a let body a node's meaning depends on the let's value; and
  // while substituting, on which variables are being replaced. A binding's
  // import meets every node again, to move the ones that come after it.
  // Within one import, each object is imported once in each scope: met
  // again, it imports to the same node, and a binding's import has moved
  // every node below it already.
  bool plain = let_scope_.empty() && substituting_.empty();
  bool memo = plain && !table_.reordering();
  if (memo) {
    if (const Imported* known = imported_.Find(obj)) return known->node;
  } else if (auto known = scoped_imports_.find(ScopedObject{obj, scope_}); known != scoped_imports_.end()) {
    return known->second;
  }
  std::string_view key = KeyOf(host);
  DLDataType t = TypeOf(host);
  Expr e = nullptr;
  if (key == "ir.IntImm" && IsIntegral(t)) {
    Any value = Field(host, "value");
    if (value.is_int() || value.is_bool()) e = table_.Int(t, value.as_int());
    if (e != nullptr && TakesHost(e)) table_.SetHost(e, host);
  } else if (key == "ir.FloatImm" && IsFloat(t)) {
    e = table_.Float(t, Field(host, "value").as_float());
    if (TakesHost(e)) table_.SetHost(e, host);
  } else if (host.is_instance(ffi_host::TypeIndexOf("ir.Var"))) {
    e = ImportVar(host, t);
  } else if (key == "prim.Let") {
    Expr value = ImportNode(Field(host, "value"));
    ScopeOpened let(*this, Field(host, "var").as_obj(), value);
    e = ImportNode(Field(host, "body"));
  } else if (auto kind = KindOfKey(key); kind && IsScalar(t)) {
    std::vector<Any> fields;
    for (const char* name : OperandFields(kind->second)) fields.push_back(Field(host, name));
    std::vector<Expr> ops;
    // The host node stands for the result only when its operands are
    // exactly the imported ones (no substitution happened below it).
    bool same_operands = true;
    bool scalar_operands = true;
    for (const Any& field : fields) {
      Expr op = ImportNode(field);
      same_operands = same_operands && op->host.as_obj() == field.as_obj();
      scalar_operands = scalar_operands && IsScalar(op->dtype);
      ops.push_back(op);
    }
    if (scalar_operands) {
      e = table_.Op(kind->first, t, std::move(ops));
      if (same_operands && TakesHost(e)) table_.SetHost(e, host);
    }
  }
  if (e == nullptr) {
    // Under a let or with variables bound to values, the atom's children
    // see the same values as everything else.
    Any atom = plain && substitutions_.empty() ? host : MapAtomChildren(host, [this](const Any& child) {
      return Export(ImportNode(child));
    });
    e = table_.Atom(atom, t);
    if (e->host.as_obj() != atom.as_obj() && TakesHost(e)) table_.SetHost(e, atom);
  }
  if (memo) {
    imported_.Insert(obj, Imported{e, journal_.Save()});
  } else {
    scoped_imports_.emplace(ScopedObject{obj, scope_}, e);
  }
  return e;
}

Any Session::MapAtomChildren(const Any& host, const std::function<Any(const Any&)>& child) {
  static const int32_t kExpr = ffi_host::TypeIndexOf("ir.Expr");
  auto map_value = [&](const Any& value, bool& changed) -> Any {
    if (value.is_instance(kExpr)) {
      Any r = child(value);
      changed = changed || r.as_obj() != value.as_obj();
      return r;
    }
    if (value.type_index() != kTVMFFIArray) return value;
    std::vector<Any> items;
    bool items_changed = false;
    for (int64_t i = 0; i < ffi_host::ArraySize(value.as_obj()); ++i) {
      Any item = Any::FromView(ffi_host::ArrayAt(value.as_obj(), i));
      if (!item.is_instance(kExpr)) return value;
      Any r = child(item);
      items_changed = items_changed || r.as_obj() != item.as_obj();
      items.push_back(std::move(r));
    }
    if (!items_changed) return value;
    changed = true;
    return build::Array(std::move(items));
  };
  std::vector<Any> packed{Any::Str(KeyOf(host))};
  bool changed = false;
  ForEachField(host.as_obj(), [&](std::string_view name, Any value) {
    packed.push_back(Any::Str(name));
    packed.push_back(map_value(value, changed));
    return true;
  });
  if (!changed) return host;
  return ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs", std::span<const Any>(packed));
}

Expr Session::SimplifyAtom(Expr atom) {
  Any host = MapAtomChildren(atom->host, [this](const Any& child) { return Export(Simplify(Import(child))); });
  return host.as_obj() == atom->host.as_obj() ? atom : table_.Atom(host, atom->dtype);
}

Any Session::Export(Expr e) {
  if (!e->host.is_none()) return e->host;
  return ffi_host::GuardRecursion([&] { return ExportLevel(e); });
}

Any Session::ExportLevel(Expr e) {
  Any ty = HostType(e->dtype);
  Any out;
  if (e->kind == Kind::kInt) {
    out = build::Node("ir.IntImm", {{"ty", ty}, {"value", Any::Int(LiteralPayload(*e))}});
  } else if (e->kind == Kind::kFloat) {
    out = build::Node("ir.FloatImm", {{"ty", ty}, {"value", Any::Float(e->fvalue)}});
  } else {
    std::string_view key = HostKey(e->kind);
    switch (ShapeOf(e->kind)) {
      case Shape::kBinary:
        out = build::Node(key, {{"ty", ty}, {"lhs", Export(e->ops[0])}, {"rhs", Export(e->ops[1])}});
        break;
      case Shape::kUnary:
        out = build::Node(key, {{"ty", ty}, {"operand", Export(e->ops[0])}});
        break;
      case Shape::kSelect:
        out = build::Node(key, {{"ty", ty},
                                {"condition", Export(e->ops[0])},
                                {"true_value", Export(e->ops[1])},
                                {"false_value", Export(e->ops[2])}});
        break;
      case Shape::kCast:
        out = build::Node(key, {{"ty", ty}, {"value", Export(e->ops[0])}});
        break;
      case Shape::kLeaf:
        throw ffi_host::Error("InternalError", "analyzer node without a host form");
    }
  }
  table_.SetHost(e, out);
  return out;
}

}  // namespace testhost::analyzer
