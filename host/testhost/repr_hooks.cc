// Script-like printing of IR nodes through "__ffi_repr__" hooks: `x + 1`,
// `prim.vscale()`, `let x = 1 in x + 1`, statements one per line with
// nested bodies indented. Kinds without a row print in the runtime's
// generic `TypeKey(field=value, ...)` form. A hook prints the nodes with a
// row below its own in the same call, into one text.
#include <charconv>
#include <string>
#include <vector>

#include "host_functions.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/print_memo.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using build::KeyOf;
using ffi_host::Any;
using ffi_host::Args;

// A field of a node by name; for a kind with a row, read through the
// field table kept for the kind (below) rather than looked up by name.
Any ReprField(const Any& node, std::string_view name);

class Writer;
using PrintFn = void (*)(const Any& self, Writer& w, const char* symbol);

struct ReprRow {
  const char* key;
  PrintFn print;
  const char* symbol;
};

// The row of an object's exact type, or nullptr.
const ReprRow* RowOf(const Any& value);

// One hook call writes the whole script-like text of its node into one
// buffer: nodes with a row below it are printed here, depth first, and only
// other values go to the runtime's printer (the hook's second argument).
// Shared nodes and cycles are treated as the runtime's printer treats them.
class Writer {
 public:
  explicit Writer(const TVMFFIAny& fn) : fn_(fn) {}

  std::string& text() { return text_; }
  Writer& operator<<(std::string_view piece) {
    text_ += piece;
    return *this;
  }
  // Integers and data types are written as the runtime's printer writes
  // them.
  void Value(const Any& v) {
    if (v.is_int()) {
      char digits[24];
      text_.append(digits, std::to_chars(digits, digits + sizeof(digits), v.as_int()).ptr);
    } else if (v.raw().type_index == kTVMFFIDataType) {
      TVMFFIAny dtype{};
      ffi_host::Check(TVMFFIDataTypeToString(&v.raw().v_dtype, &dtype));
      text_ += Any::Adopt(dtype).as_str();
    } else if (const ReprRow* row = RowOf(v)) {
      Node(v, *row);
    } else {
      text_ += ffi_host::Call(fn_.v_obj, {v}).as_str();
    }
  }
  void Of(const Any& node, std::string_view field) { Value(ReprField(node, field)); }
  void List(const Any& array) {
    for (int64_t i = 0; i < ffi_host::ArraySize(array.as_obj()); ++i) {
      if (i > 0) text_ += ", ";
      Value(Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)));
    }
  }
  void ListOf(const Any& node, std::string_view field) { List(ReprField(node, field)); }
  // The value on lines of its own, each indented by two spaces.
  void Indented(const Any& v) {
    size_t start = text_.size();
    Value(v);
    std::string body = text_.substr(start);
    text_.resize(start);
    text_ += "  ";
    for (char c : body) {
      text_ += c;
      if (c == '\n') text_ += "  ";
    }
  }
  // The value's text, for a hook that writes it more than once.
  std::string Text(const Any& v) {
    size_t start = text_.size();
    Value(v);
    std::string text = text_.substr(start);
    text_.resize(start);
    return text;
  }

  void Node(const Any& node, const ReprRow& row) {
    if (!memo_.Enter(node.as_obj(), text_)) return;
    size_t start = text_.size();
    ffi_host::GuardRecursion([&] { row.print(node, *this, row.symbol); });
    memo_.Leave(node.as_obj(), text_, start);
  }

 private:
  TVMFFIAny fn_;
  std::string text_;
  ffi_host::PrintMemo memo_;
};

bool IsOperator(const Any& node);

void Operand(const Any& self, Writer& w, std::string_view field) {
  Any child = ReprField(self, field);
  if (!IsOperator(child)) {
    w.Value(child);
    return;
  }
  w << "(";
  w.Value(child);
  w << ")";
}

void DTypeOf(const Any& typed, Writer& w) { w.Value(ReprField(ReprField(typed, "ty"), "dtype")); }

void Infix(const Any& self, Writer& w, const char* symbol) {
  Operand(self, w, "lhs");
  w << " " << symbol << " ";
  Operand(self, w, "rhs");
}
void Prefix(const Any& self, Writer& w, const char* symbol) {
  w << symbol;
  Operand(self, w, "operand");
}
void CallForm(const Any& self, Writer& w, const char* symbol) {
  w << symbol << "(";
  w.Of(self, "lhs");
  w << ", ";
  w.Of(self, "rhs");
  w << ")";
}
void VarName(const Any& self, Writer& w, const char*) {
  Any name = ReprField(self, "name");
  w << name.as_str();
}
void GlobalName(const Any& self, Writer& w, const char*) {
  Any name = ReprField(self, "name");
  w << "@" << name.as_str();
}
void IntLiteral(const Any& self, Writer& w, const char*) {
  std::string dtype = w.Text(ReprField(ReprField(self, "ty"), "dtype"));
  Any value = ReprField(self, "value");
  if (dtype == "int32") {
    w.Value(value);
  } else if (dtype == "bool") {
    w << (value.as_int() != 0 ? "True" : "False");
  } else {
    w << dtype << "(";
    w.Value(value);
    w << ")";
  }
}
void FloatLiteral(const Any& self, Writer& w, const char*) {
  DTypeOf(self, w);
  w << "(";
  w.Of(self, "value");
  w << ")";
}
void StringLiteral(const Any& self, Writer& w, const char*) { w.Of(self, "value"); }
void PrimTypeText(const Any& self, Writer& w, const char*) { w.Of(self, "dtype"); }
void BufferTypeText(const Any& self, Writer& w, const char*) {
  w << "Buffer((";
  w.ListOf(self, "shape");
  w << "), ";
  w.Value(ReprField(ReprField(self, "dtype"), "dtype"));
  w << ", ";
  w.Of(self, "scope");
  w << ")";
}
void OpName(const Any& self, Writer& w, const char*) { VarName(self, w, nullptr); }
void Call(const Any& self, Writer& w, const char*) {
  Any op = ReprField(self, "op");
  if (KeyOf(op) == "ir.Op") {
    VarName(op, w, nullptr);
  } else {
    w.Value(op);
  }
  w << "(";
  w.ListOf(self, "args");
  w << ")";
}
void Fields(const Any& self, Writer& w, const char* spec) {
  // `spec` is "name:field,field,...": name(field values...).
  std::string_view rest(spec);
  size_t colon = rest.find(':');
  w << rest.substr(0, colon) << "(";
  rest.remove_prefix(colon + 1);
  for (bool first = true; !rest.empty() || first; first = false) {
    size_t comma = rest.find(',');
    if (!first) w << ", ";
    w.Of(self, rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  w << ")";
}
void Cast(const Any& self, Writer& w, const char*) {
  w << "cast(";
  DTypeOf(self, w);
  w << ", ";
  w.Of(self, "value");
  w << ")";
}
void Let(const Any& self, Writer& w, const char*) {
  w << "let ";
  w.Of(self, "var");
  w << " = ";
  w.Of(self, "value");
  w << " in ";
  w.Of(self, "body");
}
void Load(const Any& self, Writer& w, const char*) {
  w.Of(self, "buffer");
  w << "[";
  w.ListOf(self, "indices");
  w << "]";
}
void Store(const Any& self, Writer& w, const char*) {
  Load(self, w, nullptr);
  w << " = ";
  w.Of(self, "value");
}
// A call evaluated for its effect prints as the call, any other value as
// `T.evaluate(value)`.
void Evaluate(const Any& self, Writer& w, const char*) {
  Any value = ReprField(self, "value");
  if (KeyOf(value) == "ir.Call") {
    w.Value(value);
    return;
  }
  w << "T.evaluate(";
  w.Value(value);
  w << ")";
}
void Bind(const Any& self, Writer& w, const char*) {
  w.Of(self, "var");
  w << " = ";
  w.Of(self, "value");
}
void Seq(const Any& self, Writer& w, const char*) {
  Any stmts = ReprField(self, "stmts");
  for (int64_t i = 0; i < ffi_host::ArraySize(stmts.as_obj()); ++i) {
    if (i > 0) w << "\n";
    w.Value(Any::FromView(ffi_host::ArrayAt(stmts.as_obj(), i)));
  }
}
void Keyword(const Any&, Writer& w, const char* symbol) { w << symbol; }
void Return(const Any& self, Writer& w, const char*) {
  w << "return ";
  w.Of(self, "value");
}
void For(const Any& self, Writer& w, const char*) {
  static const char* const kKinds[] = {"range", "parallel", "vectorized", "unroll", "thread_binding"};
  int64_t kind = ReprField(self, "kind").as_int();
  std::string iter = kind >= 0 && kind < 5 ? kKinds[kind] : "loop_kind_" + std::to_string(kind);
  std::string min = w.Text(ReprField(self, "min"));
  std::string extent = w.Text(ReprField(self, "extent"));
  w << "for ";
  w.Of(self, "loop_var");
  w << " in " << iter << "(";
  if (min == "0") {
    w << extent;
  } else {
    w << min << ", " << min << " + " << extent;
  }
  w << "):\n";
  w.Indented(ReprField(self, "body"));
}
void While(const Any& self, Writer& w, const char*) {
  w << "while ";
  w.Of(self, "condition");
  w << ":\n";
  w.Indented(ReprField(self, "body"));
}
void If(const Any& self, Writer& w, const char*) {
  w << "if ";
  w.Of(self, "condition");
  w << ":\n";
  w.Indented(ReprField(self, "then_branch"));
  Any else_branch = ReprField(self, "else_branch");
  if (else_branch.is_none()) return;
  w << "\nelse:\n";
  w.Indented(else_branch);
}
void Assert(const Any& self, Writer& w, const char*) {
  w << "assert ";
  w.Of(self, "condition");
  w << ", ";
  w.Of(self, "error_kind");
  w << ", [";
  w.ListOf(self, "message_parts");
  w << "]";
}
void Attr(const Any& self, Writer& w, const char*) {
  w << "with attr(";
  w.Of(self, "node");
  w << ", ";
  w.Of(self, "attr_key");
  w << ", ";
  w.Of(self, "value");
  w << "):\n";
  w.Indented(ReprField(self, "body"));
}
void Function(const Any& self, Writer& w, const char*) {
  Any params = ReprField(self, "params");
  w << "def prim_func(";
  for (int64_t i = 0; i < ffi_host::ArraySize(params.as_obj()); ++i) {
    Any p = Any::FromView(ffi_host::ArrayAt(params.as_obj(), i));
    if (i > 0) w << ", ";
    w.Value(p);
    w << ": ";
    w.Of(p, "ty");
  }
  w << "):\n";
  Any body = ReprField(self, "body");
  if (body.is_none()) {
    w << "  ...";
  } else {
    w.Indented(body);
  }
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

// What the hooks know of a kind: its row and its fields (its own, then its
// ancestors'), filled when the hooks are registered (before any is called)
// and only read afterwards; a type's fields never change once registered.
struct KindEntry {
  struct FieldSlot {
    std::string name;
    int64_t offset;
    TVMFFIFieldGetter getter;
  };
  const ReprRow* row = nullptr;
  std::vector<FieldSlot> fields;
};

std::vector<KindEntry>& KindsByIndex() {
  static auto* kinds = new std::vector<KindEntry>();  // lives for the process
  return *kinds;
}

const KindEntry* KindOf(const Any& value) {
  if (!value.is_object()) return nullptr;
  const std::vector<KindEntry>& kinds = KindsByIndex();
  auto index = static_cast<size_t>(value.type_index());
  return index < kinds.size() && kinds[index].row != nullptr ? &kinds[index] : nullptr;
}

const ReprRow* RowOf(const Any& value) {
  const KindEntry* kind = KindOf(value);
  return kind == nullptr ? nullptr : kind->row;
}

Any ReprField(const Any& node, std::string_view name) {
  if (const KindEntry* kind = KindOf(node)) {
    for (const KindEntry::FieldSlot& f : kind->fields) {
      if (f.name != name) continue;
      TVMFFIAny out{};
      ffi_host::Check(f.getter(reinterpret_cast<char*>(node.as_obj()) + f.offset, &out));
      return Any::Adopt(out);
    }
  }
  return build::Field(node, name);
}

void AddKind(int32_t type_index, const ReprRow& row) {
  std::vector<KindEntry>& kinds = KindsByIndex();
  auto index = static_cast<size_t>(type_index);
  if (index >= kinds.size()) kinds.resize(index + 1);
  KindEntry& kind = kinds[index];
  kind.row = &row;
  kind.fields.clear();
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(type_index);
  for (const TVMFFITypeInfo* t = info; t != nullptr;
       t = t->type_depth > 0 ? t->type_ancestors[t->type_depth - 1] : nullptr) {
    for (int32_t i = 0; i < t->num_fields; ++i) {
      const TVMFFIFieldInfo& f = t->fields[i];
      kind.fields.push_back({std::string(f.name.data, f.name.size), f.offset, f.getter});
    }
  }
}

bool IsOperator(const Any& node) {
  const ReprRow* row = RowOf(node);
  return row != nullptr && IsOperatorRow(*row);
}

}  // namespace

void RegisterReprHooks() {
  for (const ReprRow& row : kRows) {
    int32_t type_index = ffi_host::TypeIndexOf(row.key);
    if (type_index >= 0) AddKind(type_index, row);
  }
  for (const ReprRow& row : kRows) {
    RegisterTypeFunction(row.key, "__ffi_repr__", [&row](Args args) {
      ffi_host::CheckArgCount(args, 2, "__ffi_repr__");
      Writer writer(args[1]);
      writer.Node(Any::FromView(args[0]), row);
      return Any::Str(writer.text());
    });
  }
}

}  // namespace testhost
