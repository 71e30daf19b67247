// Script-like printing of IR nodes through "__ffi_repr__" hooks: `x + 1`,
// `prim.vscale()`, `let x = 1 in x + 1`, statements one per line with
// nested bodies indented. Kinds without a row print in the runtime's
// generic `TypeKey(field=value, ...)` form. A hook prints the nodes with a
// row below its own in the same call, into one text.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "field_access.h"
#include "host_functions.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/print_memo.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;

// Values are passed around borrowed: a node's fields are read in place
// (they live as long as the node, and the hook's argument keeps every node
// below it alive), so printing takes no references.
using View = TVMFFIAny;

class Writer;
using PrintFn = void (*)(const View& self, Writer& w, const char* symbol);

struct ReprRow {
  const char* key;
  PrintFn print;
  const char* symbol;
};

// The row of an object's exact type, or nullptr.
const ReprRow* RowOf(const View& value);
// Whether the row prints no node of its own below it (so it can neither
// meet a cycle nor repeat a shared node's work).
bool IsLeafRow(const ReprRow& row);

std::string_view KeyOfView(const View& value) {
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(value.type_index);
  return info == nullptr ? std::string_view() : std::string_view(info->type_key.data, info->type_key.size);
}

// The text of a data type, as the runtime writes it; each data type is
// converted once per thread.
std::string_view DTypeText(DLDataType dtype) {
  static_assert(sizeof(DLDataType) == sizeof(uint32_t));
  uint32_t key;
  std::memcpy(&key, &dtype, sizeof(key));
  thread_local std::deque<std::pair<uint32_t, std::string>> texts;  // stable addresses
  for (const auto& [k, text] : texts) {
    if (k == key) return text;
  }
  TVMFFIAny text{};
  ffi_host::Check(TVMFFIDataTypeToString(&dtype, &text));
  return texts.emplace_back(key, std::string(Any::Adopt(text).as_str())).second;
}

std::string_view StrOf(const View& v) {
  if (auto text = ffi_host::StringView(v)) return *text;
  return Any::FromView(v).as_str();  // raises the usual TypeError
}

int64_t IntOf(const View& v) { return Any::FromView(v).as_int(); }

// The sequence object a value holds (raising the usual TypeError for any
// other value).
TVMFFIObject* SeqOf(const View& v) {
  return v.type_index >= kTVMFFIStaticObjectBegin ? v.v_obj : Any::FromView(v).as_obj();
}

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
  // A field of a node by name, borrowed; for a kind with a row, read in
  // place through the field table kept for the kind (below).
  View Field(const View& node, std::string_view name);

  // Integers, floats, booleans, None and data types are written as the
  // runtime's printer writes them.
  void Value(const View& v) {
    switch (v.type_index) {
      case kTVMFFIInt: {
        char digits[24];
        text_.append(digits, std::to_chars(digits, digits + sizeof(digits), v.v_int64).ptr);
        return;
      }
      case kTVMFFIDataType: DType(v.v_dtype); return;
      case kTVMFFIFloat: ffi_host::AppendFloatText(text_, v.v_float64); return;
      case kTVMFFIBool: text_ += v.v_int64 != 0 ? "True" : "False"; return;
      case kTVMFFINone: text_ += "None"; return;
      default: break;
    }
    if (const ReprRow* row = RowOf(v)) {
      Node(v, *row);
    } else {
      text_ += ffi_host::Call(fn_.v_obj, {Any::FromView(v)}).as_str();
    }
  }
  void Of(const View& node, std::string_view field) { Value(Field(node, field)); }
  void List(const View& array) {
    TVMFFIObject* seq = SeqOf(array);
    const int64_t size = ffi_host::ArraySize(seq);
    for (int64_t i = 0; i < size; ++i) {
      if (i > 0) text_ += ", ";
      Value(ffi_host::ArrayAt(seq, i));
    }
  }
  void ListOf(const View& node, std::string_view field) { List(Field(node, field)); }
  // The value on lines of its own, each indented by two spaces.
  void Indented(const View& v) {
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
  std::string Text(const View& v) {
    size_t start = text_.size();
    Value(v);
    std::string text = text_.substr(start);
    text_.resize(start);
    return text;
  }

  void Node(const View& node, const ReprRow& row) {
    if (IsLeafRow(row)) {
      row.print(node, *this, row.symbol);
      return;
    }
    if (!memo_.Enter(node.v_obj, text_)) return;
    size_t start = text_.size();
    ffi_host::GuardRecursion([&] { row.print(node, *this, row.symbol); });
    memo_.Leave(node.v_obj, text_, start);
  }

 private:
  // A print meets few data types, mostly one after another.
  void DType(DLDataType dtype) {
    uint32_t key;
    std::memcpy(&key, &dtype, sizeof(key));
    if (last_dtype_.data() == nullptr || key != last_dtype_key_) {
      last_dtype_ = DTypeText(dtype);
      last_dtype_key_ = key;
    }
    text_ += last_dtype_;
  }
  TVMFFIAny fn_;
  std::string text_;
  ffi_host::PrintMemo memo_;
  uint32_t last_dtype_key_ = 0;
  std::string_view last_dtype_;
  std::vector<Any> held_;  // fields read through a getter, kept for the views handed out
};

bool IsOperator(const View& node);

void Operand(const View& self, Writer& w, std::string_view field) {
  View child = w.Field(self, field);
  if (!IsOperator(child)) {
    w.Value(child);
    return;
  }
  w << "(";
  w.Value(child);
  w << ")";
}

void DTypeOf(const View& typed, Writer& w) { w.Value(w.Field(w.Field(typed, "ty"), "dtype")); }

void Infix(const View& self, Writer& w, const char* symbol) {
  Operand(self, w, "lhs");
  w << " " << symbol << " ";
  Operand(self, w, "rhs");
}
void Prefix(const View& self, Writer& w, const char* symbol) {
  w << symbol;
  Operand(self, w, "operand");
}
void CallForm(const View& self, Writer& w, const char* symbol) {
  w << symbol << "(";
  w.Of(self, "lhs");
  w << ", ";
  w.Of(self, "rhs");
  w << ")";
}
void VarName(const View& self, Writer& w, const char*) {
  w << StrOf(w.Field(self, "name"));
}
void GlobalName(const View& self, Writer& w, const char*) {
  w << "@" << StrOf(w.Field(self, "name"));
}
void IntLiteral(const View& self, Writer& w, const char*) {
  View dtype_value = w.Field(w.Field(self, "ty"), "dtype");
  std::string dtype_text;
  std::string_view dtype;
  if (dtype_value.type_index == kTVMFFIDataType) {
    dtype = DTypeText(dtype_value.v_dtype);
  } else {
    dtype = dtype_text = w.Text(dtype_value);
  }
  View value = w.Field(self, "value");
  if (dtype == "int32") {
    w.Value(value);
  } else if (dtype == "bool") {
    w << (IntOf(value) != 0 ? "True" : "False");
  } else {
    w << dtype << "(";
    w.Value(value);
    w << ")";
  }
}
void FloatLiteral(const View& self, Writer& w, const char*) {
  DTypeOf(self, w);
  w << "(";
  w.Of(self, "value");
  w << ")";
}
void StringLiteral(const View& self, Writer& w, const char*) { w.Of(self, "value"); }
void PrimTypeText(const View& self, Writer& w, const char*) { w.Of(self, "dtype"); }
void BufferTypeText(const View& self, Writer& w, const char*) {
  w << "Buffer((";
  w.ListOf(self, "shape");
  w << "), ";
  w.Value(w.Field(w.Field(self, "dtype"), "dtype"));
  w << ", ";
  w.Of(self, "scope");
  w << ")";
}
void OpName(const View& self, Writer& w, const char*) { VarName(self, w, nullptr); }
void Call(const View& self, Writer& w, const char*) {
  View op = w.Field(self, "op");
  if (KeyOfView(op) == "ir.Op") {
    VarName(op, w, nullptr);
  } else {
    w.Value(op);
  }
  w << "(";
  w.ListOf(self, "args");
  w << ")";
}
void Fields(const View& self, Writer& w, const char* spec) {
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
void Cast(const View& self, Writer& w, const char*) {
  w << "cast(";
  DTypeOf(self, w);
  w << ", ";
  w.Of(self, "value");
  w << ")";
}
void Let(const View& self, Writer& w, const char*) {
  w << "let ";
  w.Of(self, "var");
  w << " = ";
  w.Of(self, "value");
  w << " in ";
  w.Of(self, "body");
}
void Load(const View& self, Writer& w, const char*) {
  w.Of(self, "buffer");
  w << "[";
  w.ListOf(self, "indices");
  w << "]";
}
void Store(const View& self, Writer& w, const char*) {
  Load(self, w, nullptr);
  w << " = ";
  w.Of(self, "value");
}
// A call evaluated for its effect prints as the call, any other value as
// `T.evaluate(value)`.
void Evaluate(const View& self, Writer& w, const char*) {
  View value = w.Field(self, "value");
  if (KeyOfView(value) == "ir.Call") {
    w.Value(value);
    return;
  }
  w << "T.evaluate(";
  w.Value(value);
  w << ")";
}
void Bind(const View& self, Writer& w, const char*) {
  w.Of(self, "var");
  w << " = ";
  w.Of(self, "value");
}
void Seq(const View& self, Writer& w, const char*) {
  TVMFFIObject* stmts = SeqOf(w.Field(self, "stmts"));
  for (int64_t i = 0; i < ffi_host::ArraySize(stmts); ++i) {
    if (i > 0) w << "\n";
    w.Value(ffi_host::ArrayAt(stmts, i));
  }
}
void Keyword(const View&, Writer& w, const char* symbol) { w << symbol; }
void Return(const View& self, Writer& w, const char*) {
  w << "return ";
  w.Of(self, "value");
}
void For(const View& self, Writer& w, const char*) {
  static const char* const kKinds[] = {"range", "parallel", "vectorized", "unroll", "thread_binding"};
  int64_t kind = IntOf(w.Field(self, "kind"));
  std::string iter = kind >= 0 && kind < 5 ? kKinds[kind] : "loop_kind_" + std::to_string(kind);
  std::string min = w.Text(w.Field(self, "min"));
  std::string extent = w.Text(w.Field(self, "extent"));
  w << "for ";
  w.Of(self, "loop_var");
  w << " in " << iter << "(";
  if (min == "0") {
    w << extent;
  } else {
    w << min << ", " << min << " + " << extent;
  }
  w << "):\n";
  w.Indented(w.Field(self, "body"));
}
void While(const View& self, Writer& w, const char*) {
  w << "while ";
  w.Of(self, "condition");
  w << ":\n";
  w.Indented(w.Field(self, "body"));
}
void If(const View& self, Writer& w, const char*) {
  w << "if ";
  w.Of(self, "condition");
  w << ":\n";
  w.Indented(w.Field(self, "then_branch"));
  View else_branch = w.Field(self, "else_branch");
  if (else_branch.type_index == kTVMFFINone) return;
  w << "\nelse:\n";
  w.Indented(else_branch);
}
void Assert(const View& self, Writer& w, const char*) {
  w << "assert ";
  w.Of(self, "condition");
  w << ", ";
  w.Of(self, "error_kind");
  w << ", [";
  w.ListOf(self, "message_parts");
  w << "]";
}
void Attr(const View& self, Writer& w, const char*) {
  w << "with attr(";
  w.Of(self, "node");
  w << ", ";
  w.Of(self, "attr_key");
  w << ", ";
  w.Of(self, "value");
  w << "):\n";
  w.Indented(w.Field(self, "body"));
}
void Function(const View& self, Writer& w, const char*) {
  TVMFFIObject* params = SeqOf(w.Field(self, "params"));
  w << "def prim_func(";
  for (int64_t i = 0; i < ffi_host::ArraySize(params); ++i) {
    const View& p = ffi_host::ArrayAt(params, i);
    if (i > 0) w << ", ";
    w.Value(p);
    w << ": ";
    w.Of(p, "ty");
  }
  w << "):\n";
  View body = w.Field(self, "body");
  if (body.type_index == kTVMFFINone) {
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

bool IsLeafRow(const ReprRow& row) {
  static constexpr PrintFn kLeaves[] = {&VarName,   &GlobalName,   &IntLiteral, &FloatLiteral,
                                        &StringLiteral, &PrimTypeText, &OpName,     &Keyword};
  return std::find(std::begin(kLeaves), std::end(kLeaves), row.print) != std::end(kLeaves);
}

// How a field is read in place, by the storage its getter reads.
enum class ReadAs : uint8_t { kRef, kCell, kI32, kI64, kBool, kF64, kDType, kGetter };

ReadAs ReadAsOf(TVMFFIFieldGetter getter) {
  static constexpr std::pair<FieldKind, ReadAs> kReads[] = {
      {FieldKind::kRef, ReadAs::kRef},   {FieldKind::kOptRef, ReadAs::kRef}, {FieldKind::kAny, ReadAs::kCell},
      {FieldKind::kStr, ReadAs::kCell},  {FieldKind::kI32, ReadAs::kI32},    {FieldKind::kI64, ReadAs::kI64},
      {FieldKind::kBool, ReadAs::kBool}, {FieldKind::kF64, ReadAs::kF64},    {FieldKind::kDType, ReadAs::kDType},
  };
  for (const auto& [kind, read] : kReads) {
    if (KindInfo(kind).getter == getter) return read;
  }
  return ReadAs::kGetter;  // not stored here: asked of its getter
}

// What the hooks know of a kind: its row and its fields (its own, then its
// ancestors'), filled when the hooks are registered (before any is called)
// and only read afterwards; a type's fields never change once registered.
struct KindEntry {
  struct FieldSlot {
    std::string_view name;  // the registry's text, kept for the process
    int64_t offset;
    TVMFFIFieldGetter getter;
    ReadAs read;
  };
  const ReprRow* row = nullptr;
  std::vector<FieldSlot> fields;
};

// By type index, made by the first registration; lives for the process.
std::vector<KindEntry>* kinds_by_index = nullptr;

std::vector<KindEntry>& KindsByIndex() {
  if (kinds_by_index == nullptr) kinds_by_index = new std::vector<KindEntry>();
  return *kinds_by_index;
}

const KindEntry* KindOf(const View& value) {
  if (value.type_index < kTVMFFIStaticObjectBegin || kinds_by_index == nullptr) return nullptr;
  const std::vector<KindEntry>& kinds = *kinds_by_index;
  auto index = static_cast<size_t>(value.type_index);
  return index < kinds.size() && kinds[index].row != nullptr ? &kinds[index] : nullptr;
}

const ReprRow* RowOf(const View& value) {
  const KindEntry* kind = KindOf(value);
  return kind == nullptr ? nullptr : kind->row;
}

// Field names are short: compared here rather than through a call.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

View ReadInPlace(const char* addr, ReadAs read) {
  View out{};
  switch (read) {
    case ReadAs::kRef: {
      TVMFFIObject* obj;
      std::memcpy(&obj, addr, sizeof(obj));
      if (obj != nullptr) {
        out.type_index = obj->type_index;
        out.v_obj = obj;
      }
      return out;
    }
    case ReadAs::kCell: std::memcpy(&out, addr, sizeof(out)); return out;
    case ReadAs::kI32: {
      int32_t v;
      std::memcpy(&v, addr, sizeof(v));
      out.type_index = kTVMFFIInt;
      out.v_int64 = v;
      return out;
    }
    case ReadAs::kI64:
      out.type_index = kTVMFFIInt;
      std::memcpy(&out.v_int64, addr, sizeof(out.v_int64));
      return out;
    case ReadAs::kBool:
      out.type_index = kTVMFFIBool;
      out.v_int64 = *reinterpret_cast<const uint8_t*>(addr) != 0 ? 1 : 0;
      return out;
    case ReadAs::kF64:
      out.type_index = kTVMFFIFloat;
      std::memcpy(&out.v_float64, addr, sizeof(out.v_float64));
      return out;
    case ReadAs::kDType:
      out.type_index = kTVMFFIDataType;
      std::memcpy(&out.v_dtype, addr, sizeof(out.v_dtype));
      return out;
    case ReadAs::kGetter: break;
  }
  return out;
}

View Writer::Field(const View& node, std::string_view name) {
  if (const KindEntry* kind = KindOf(node)) {
    for (const KindEntry::FieldSlot& f : kind->fields) {
      if (!SameName(f.name, name)) continue;
      char* addr = reinterpret_cast<char*>(node.v_obj) + f.offset;
      if (f.read != ReadAs::kGetter) return ReadInPlace(addr, f.read);
      TVMFFIAny out{};
      ffi_host::Check(f.getter(addr, &out));
      return held_.emplace_back(Any::Adopt(out)).raw();
    }
  }
  return held_.emplace_back(build::Field(Any::FromView(node), name)).raw();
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
      kind.fields.push_back({std::string_view(f.name.data, f.name.size), f.offset, f.getter, ReadAsOf(f.getter)});
    }
  }
}

bool IsOperator(const View& node) {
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
      writer.Node(args[0], row);
      return Any::Str(writer.text());
    });
  }
}

}  // namespace testhost
