// Script-like printing of IR nodes through "__ffi_repr__" hooks: `x + 1`,
// `prim.vscale()`, `let x = 1 in x + 1`, statements one per line with
// nested bodies indented. Kinds without a row print in the runtime's
// generic `TypeKey(field=value, ...)` form.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_functions.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using build::Field;
using build::KeyOf;
using ffi_host::Any;
using ffi_host::Args;

// Prints children through the runtime's printer (shared sub-objects and
// cycles are its business).
class Repr {
 public:
  explicit Repr(const TVMFFIAny& fn) : fn_(fn) {}
  std::string operator()(const Any& v) const {
    return std::string(ffi_host::Call(fn_.v_obj, {v}).as_str());
  }
  std::string Of(const Any& node, std::string_view field) const { return (*this)(Field(node, field)); }
  std::string List(const Any& array) const {
    std::string out;
    for (int64_t i = 0; i < ffi_host::ArraySize(array.as_obj()); ++i) {
      if (i > 0) out += ", ";
      out += (*this)(Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)));
    }
    return out;
  }
  std::string ListOf(const Any& node, std::string_view field) const { return List(Field(node, field)); }

 private:
  TVMFFIAny fn_;
};

using PrintFn = std::string (*)(const Any& self, const Repr& r, const char* symbol);

struct ReprRow {
  const char* key;
  PrintFn print;
  const char* symbol;
};

bool IsOperator(const Any& node);

std::string Operand(const Any& self, const Repr& r, std::string_view field) {
  Any child = Field(self, field);
  std::string text = r(child);
  return IsOperator(child) ? "(" + text + ")" : text;
}

std::string Indent(const std::string& text) {
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string Name(const Any& self) { return std::string(Field(self, "name").as_str()); }
std::string DTypeOf(const Any& typed, const Repr& r) { return r(Field(Field(typed, "ty"), "dtype")); }

std::string Infix(const Any& self, const Repr& r, const char* symbol) {
  return Operand(self, r, "lhs") + " " + symbol + " " + Operand(self, r, "rhs");
}
std::string Prefix(const Any& self, const Repr& r, const char* symbol) {
  return symbol + Operand(self, r, "operand");
}
std::string CallForm(const Any& self, const Repr& r, const char* symbol) {
  return std::string(symbol) + "(" + r.Of(self, "lhs") + ", " + r.Of(self, "rhs") + ")";
}
std::string VarName(const Any& self, const Repr&, const char*) { return Name(self); }
std::string GlobalName(const Any& self, const Repr&, const char*) { return "@" + Name(self); }
std::string IntLiteral(const Any& self, const Repr& r, const char*) {
  std::string dtype = DTypeOf(self, r);
  Any value = Field(self, "value");
  if (dtype == "int32") return r(value);
  if (dtype == "bool") return value.as_int() != 0 ? "True" : "False";
  return dtype + "(" + r(value) + ")";
}
std::string FloatLiteral(const Any& self, const Repr& r, const char*) {
  return DTypeOf(self, r) + "(" + r.Of(self, "value") + ")";
}
std::string StringLiteral(const Any& self, const Repr& r, const char*) { return r.Of(self, "value"); }
std::string PrimTypeText(const Any& self, const Repr& r, const char*) { return r.Of(self, "dtype"); }
std::string BufferTypeText(const Any& self, const Repr& r, const char*) {
  return "Buffer((" + r.ListOf(self, "shape") + "), " + r(Field(Field(self, "dtype"), "dtype")) +
         ", " + r.Of(self, "scope") + ")";
}
std::string OpName(const Any& self, const Repr&, const char*) { return Name(self); }
std::string Call(const Any& self, const Repr& r, const char*) {
  Any op = Field(self, "op");
  std::string callee = KeyOf(op) == "ir.Op" ? Name(op) : r(op);
  return callee + "(" + r.ListOf(self, "args") + ")";
}
std::string Fields(const Any& self, const Repr& r, const char* spec) {
  // `spec` is "name:field,field,...": name(field values...).
  const char* colon = std::strchr(spec, ':');
  std::string out(spec, colon);
  out += "(";
  std::string fields(colon + 1);
  size_t start = 0;
  while (start <= fields.size()) {
    size_t end = fields.find(',', start);
    if (end == std::string::npos) end = fields.size();
    if (start > 0) out += ", ";
    out += r.Of(self, fields.substr(start, end - start));
    start = end + 1;
  }
  return out + ")";
}
std::string Cast(const Any& self, const Repr& r, const char*) {
  return "cast(" + DTypeOf(self, r) + ", " + r.Of(self, "value") + ")";
}
std::string Let(const Any& self, const Repr& r, const char*) {
  return "let " + r.Of(self, "var") + " = " + r.Of(self, "value") + " in " + r.Of(self, "body");
}
std::string Load(const Any& self, const Repr& r, const char*) {
  return r.Of(self, "buffer") + "[" + r.ListOf(self, "indices") + "]";
}
std::string Store(const Any& self, const Repr& r, const char*) {
  return r.Of(self, "buffer") + "[" + r.ListOf(self, "indices") + "] = " + r.Of(self, "value");
}
// A call evaluated for its effect prints as the call, any other value as
// `T.evaluate(value)`.
std::string Evaluate(const Any& self, const Repr& r, const char*) {
  Any value = Field(self, "value");
  if (KeyOf(value) == "ir.Call") return r(value);
  return "T.evaluate(" + r(value) + ")";
}
std::string Bind(const Any& self, const Repr& r, const char*) {
  return r.Of(self, "var") + " = " + r.Of(self, "value");
}
std::string Seq(const Any& self, const Repr& r, const char*) {
  Any stmts = Field(self, "stmts");
  std::string out;
  for (int64_t i = 0; i < ffi_host::ArraySize(stmts.as_obj()); ++i) {
    if (i > 0) out += "\n";
    out += r(Any::FromView(ffi_host::ArrayAt(stmts.as_obj(), i)));
  }
  return out;
}
std::string Keyword(const Any&, const Repr&, const char* symbol) { return symbol; }
std::string Return(const Any& self, const Repr& r, const char*) { return "return " + r.Of(self, "value"); }
std::string For(const Any& self, const Repr& r, const char*) {
  static const char* const kKinds[] = {"range", "parallel", "vectorized", "unroll", "thread_binding"};
  int64_t kind = Field(self, "kind").as_int();
  std::string iter = kind >= 0 && kind < 5 ? kKinds[kind] : "loop_kind_" + std::to_string(kind);
  std::string min = r.Of(self, "min");
  std::string extent = r.Of(self, "extent");
  std::string bounds = min == "0" ? extent : min + ", " + min + " + " + extent;
  return "for " + r.Of(self, "loop_var") + " in " + iter + "(" + bounds + "):\n" +
         Indent(r.Of(self, "body"));
}
std::string While(const Any& self, const Repr& r, const char*) {
  return "while " + r.Of(self, "condition") + ":\n" + Indent(r.Of(self, "body"));
}
std::string If(const Any& self, const Repr& r, const char*) {
  std::string out = "if " + r.Of(self, "condition") + ":\n" + Indent(r.Of(self, "then_branch"));
  Any else_branch = Field(self, "else_branch");
  if (!else_branch.is_none()) out += "\nelse:\n" + Indent(r(else_branch));
  return out;
}
std::string Assert(const Any& self, const Repr& r, const char*) {
  return "assert " + r.Of(self, "condition") + ", " + r.Of(self, "error_kind") + ", [" +
         r.ListOf(self, "message_parts") + "]";
}
std::string Attr(const Any& self, const Repr& r, const char*) {
  return "with attr(" + r.Of(self, "node") + ", " + r.Of(self, "attr_key") + ", " +
         r.Of(self, "value") + "):\n" + Indent(r.Of(self, "body"));
}
std::string Function(const Any& self, const Repr& r, const char*) {
  Any params = Field(self, "params");
  std::string out = "def prim_func(";
  for (int64_t i = 0; i < ffi_host::ArraySize(params.as_obj()); ++i) {
    Any p = Any::FromView(ffi_host::ArrayAt(params.as_obj(), i));
    if (i > 0) out += ", ";
    out += r(p) + ": " + r.Of(p, "ty");
  }
  Any body = Field(self, "body");
  return out + "):\n" + Indent(body.is_none() ? "..." : r(body));
}

const ReprRow kRows[] = {
    {"prim.Add", &Infix, "+"},
    {"prim.Sub", &Infix, "-"},
    {"prim.Mul", &Infix, "*"},
    {"prim.Div", &Infix, "/"},
    {"prim.Mod", &Infix, "%"},
    {"prim.EQ", &Infix, "=="},
    {"prim.NE", &Infix, "!="},
    {"prim.LT", &Infix, "<"},
    {"prim.LE", &Infix, "<="},
    {"prim.GT", &Infix, ">"},
    {"prim.GE", &Infix, ">="},
    {"prim.And", &Infix, "and"},
    {"prim.Or", &Infix, "or"},
    {"prim.BitwiseAnd", &Infix, "&"},
    {"prim.BitwiseOr", &Infix, "|"},
    {"prim.BitwiseXor", &Infix, "^"},
    {"prim.LShift", &Infix, "<<"},
    {"prim.RShift", &Infix, ">>"},
    {"prim.Not", &Prefix, "not "},
    {"prim.BitwiseNot", &Prefix, "~"},
    {"prim.FloorDiv", &CallForm, "floordiv"},
    {"prim.FloorMod", &CallForm, "floormod"},
    {"prim.Min", &CallForm, "min"},
    {"prim.Max", &CallForm, "max"},
    {"prim.Cast", &Cast, nullptr},
    {"prim.Select", &Fields, "select:condition,true_value,false_value"},
    {"prim.Let", &Let, nullptr},
    {"prim.Ramp", &Fields, "ramp:base,stride,lanes"},
    {"prim.Broadcast", &Fields, "broadcast:value,lanes"},
    {"prim.Shuffle", &Fields, "shuffle:vectors,indices"},
    {"ir.Var", &VarName, nullptr},
    {"ir.GlobalVar", &GlobalName, nullptr},
    {"ir.IntImm", &IntLiteral, nullptr},
    {"ir.FloatImm", &FloatLiteral, nullptr},
    {"ir.StringImm", &StringLiteral, nullptr},
    {"ir.PrimType", &PrimTypeText, nullptr},
    {"ir.Op", &OpName, nullptr},
    {"ir.Call", &Call, nullptr},
    {"ir.Range", &Fields, "range:min,extent"},
    {"ir.TensorLoad", &Load, nullptr},
    {"vura.BufferType", &BufferTypeText, nullptr},
    {"vura.Evaluate", &Evaluate, nullptr},
    {"vura.Bind", &Bind, nullptr},
    {"vura.BufferStore", &Store, nullptr},
    {"vura.SeqStmt", &Seq, nullptr},
    {"vura.For", &For, nullptr},
    {"vura.While", &While, nullptr},
    {"vura.IfThenElse", &If, nullptr},
    {"vura.AssertStmt", &Assert, nullptr},
    {"vura.AttrStmt", &Attr, nullptr},
    {"vura.AllocBuffer", &Fields, "alloc_buffer:buffer"},
    {"vura.DeclBuffer", &Fields, "decl_buffer:buffer,data"},
    {"vura.Return", &Return, nullptr},
    {"vura.Break", &Keyword, "break"},
    {"vura.Continue", &Keyword, "continue"},
    {"vura.PrimFunc", &Function, nullptr},
};

bool IsOperatorRow(const ReprRow& row) { return row.print == &Infix || row.print == &Prefix || row.print == &Let; }

// The type indices of the operator kinds, filled when the hooks are
// registered (before any is called) and only read afterwards.
std::vector<int32_t>& OperatorKinds() {
  static auto* kinds = new std::vector<int32_t>();  // lives for the process
  return *kinds;
}

bool IsOperator(const Any& node) {
  if (!node.is_object()) return false;
  const std::vector<int32_t>& kinds = OperatorKinds();
  return std::find(kinds.begin(), kinds.end(), node.type_index()) != kinds.end();
}

}  // namespace

void RegisterReprHooks() {
  for (const ReprRow& row : kRows) {
    if (IsOperatorRow(row)) OperatorKinds().push_back(ffi_host::TypeIndexOf(row.key));
  }
  for (const ReprRow& row : kRows) {
    RegisterTypeFunction(row.key, "__ffi_repr__", [row](Args args) {
      ffi_host::CheckArgCount(args, 2, "__ffi_repr__");
      return Any::Str(row.print(Any::FromView(args[0]), Repr(args[1]), row.symbol));
    });
  }
}

}  // namespace testhost
