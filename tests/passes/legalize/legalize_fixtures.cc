/*
 * Builds small IR trees, runs intrinsic lowering over them and computes integer expressions, so
 * that a lowered form can be checked by its text or by its value. A statement goes through Func,
 * Lower and BodyOf and is then printed; a bare expression is first wrapped in an Evaluate and
 * unwrapped afterwards. Rules set on operators live in the host, outside the fixture object, which
 * is why the fixture records them and clears them in TearDown. The evaluator walks an expression
 * recursively in 128-bit integers and wraps casts and two-operand results to the data type of
 * their node.
 */
#include "legalize_fixtures.h"

#include <functional>

#include "host_values.h"
#include "ir_values.h"
#include "passes/legalize/lower_intrin.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/prim/vector.h"
#include "tvm/target/target.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/loops.h"

namespace legalize_test {

namespace prim = tvm::prim;
using tvm_test::CallGlobal;

ir::Var Var(std::string_view name, std::string_view dtype) { return ir::Var::new_(name, dtype); }
Expr Int(int64_t value, std::string_view dtype) { return ir::IntImm::new_(dtype, value); }
Expr Float(double value, std::string_view dtype) { return ir::FloatImm::new_(dtype, value); }
// The builders that take a span pass std::nullopt, so a test that cares about spans has to call
// the library's constructors itself.
Expr Add(const Expr& a, const Expr& b) { return prim::Add::with_span(a, b, std::nullopt); }
Expr Sub(const Expr& a, const Expr& b) { return prim::Sub::with_span(a, b, std::nullopt); }
Expr Mul(const Expr& a, const Expr& b) { return prim::Mul::with_span(a, b, std::nullopt); }
Expr FloorDiv(const Expr& a, const Expr& b) {
  return prim::FloorDiv::with_span(a, b, std::nullopt);
}
Expr FloorMod(const Expr& a, const Expr& b) {
  return prim::FloorMod::with_span(a, b, std::nullopt);
}
Expr Max(const Expr& a, const Expr& b) { return prim::Max::with_span(a, b, std::nullopt); }
Expr Eq(const Expr& a, const Expr& b) { return prim::EQ::with_span(a, b, std::nullopt); }
Expr Ne(const Expr& a, const Expr& b) { return prim::NE::with_span(a, b, std::nullopt); }
Expr Lt(const Expr& a, const Expr& b) { return prim::LT::with_span(a, b, std::nullopt); }
Expr Ge(const Expr& a, const Expr& b) { return prim::GE::with_span(a, b, std::nullopt); }
Expr Gt(const Expr& a, const Expr& b) { return prim::GT::with_span(a, b, std::nullopt); }
Expr Le(const Expr& a, const Expr& b) { return prim::LE::with_span(a, b, std::nullopt); }
Expr And(const Expr& a, const Expr& b) { return prim::And::with_span(a, b, std::nullopt); }
Expr Select(const Expr& cond, const Expr& a, const Expr& b) {
  return prim::Select::with_span(cond, a, b, std::nullopt);
}
Expr Let(const ir::Var& var, const Expr& value, const Expr& body) {
  return prim::Let::with_span(var, value, body, std::nullopt);
}
Expr Cast(std::string_view dtype, const Expr& value) {
  return prim::Cast::with_span(ir::PrimType::new_(dtype), value, std::nullopt);
}
Expr Broadcast(const Expr& value, int64_t lanes) {
  return prim::Broadcast::with_span(value, Int(lanes), std::nullopt);
}
// The result type is what the caller says, not something derived from the operator, so a call used
// as a condition must ask for "bool".
Expr Call(std::string_view op, std::vector<Expr> args, std::string_view dtype) {
  return ir::Call::with_metadata(ir::PrimType::new_(dtype), ir::Op::get(op), std::move(args),
                                 tvm_ffi::ObjectRef(), {}, std::nullopt);
}
Expr Load(const ir::Var& buffer, std::vector<Expr> indices) {
  return ir::TensorLoad::from_buffer_with_span(buffer, std::move(indices), std::nullopt);
}

vura::BufferVar Buffer(std::string_view name, std::string_view dtype, std::vector<Expr> shape,
                       std::string_view scope) {
  return tvm_lib::Buffer(name, dtype, std::move(shape), scope);
}
ir::Var Pointer(std::string_view name, std::string_view dtype, std::string_view scope) {
  return ir::Var::with_optional_type_and_span(
      name, ir::PointerType::new_(ir::PrimType::new_(dtype), scope), std::nullopt);
}

Stmt Eval(const Expr& value) { return vura::Evaluate::new_(value); }
Stmt Seq(std::vector<Stmt> stmts) {
  return vura::SeqStmt::with_span(std::move(stmts), std::nullopt);
}
Stmt Store(const ir::Var& buffer, const Expr& value, std::vector<Expr> indices) {
  return vura::BufferStore::with_span(buffer, value, std::move(indices), std::nullopt);
}
Stmt Bind(const ir::Var& var, const Expr& value) {
  return vura::Bind::with_span(var, value, std::nullopt);
}
Stmt Loop(const ir::Var& var, const Expr& min, const Expr& extent, const Stmt& body) {
  return vura::For::new_(var, min, extent, body);
}
Stmt If(const Expr& cond, const Stmt& then_branch, std::optional<Stmt> else_branch) {
  return vura::IfThenElse::with_span(cond, then_branch, std::move(else_branch), std::nullopt);
}
// The error kind and message are fixed, and expected printings elsewhere spell them out, so
// changing either changes those strings.
Stmt Assert(const Expr& cond) { return vura::AssertStmt::new_(cond, "RuntimeError", "failed"); }
Stmt Attr(Any node, std::string_view key, const Expr& value, const Stmt& body) {
  return vura::AttrStmt::with_span(std::move(node), key, value, body, std::nullopt);
}
// The IterVar gets no range of its own; for a thread attribute the extent is the attribute's
// value, as Int(128) gives range(0, 128).
Any ThreadIterVar(const ir::Var& var, std::string_view tag) {
  return Any(
      vura::IterVar::with_metadata(std::nullopt, var, vura::IterVarType{1}, tag, std::nullopt));
}

// The parameter list is empty, so variables used in the body are free in it.
PrimFunc FuncWithAttrs(const Stmt& body, tvm_ffi::Map attrs) {
  return PrimFunc::with_metadata({}, body, ir::Type(ir::TupleType::empty()),
                                 ir::DictAttrs::from_dictionary(std::move(attrs)), std::nullopt);
}
PrimFunc Func(const Stmt& body, std::string_view target) {
  // An empty target leaves the attribute out altogether instead of storing an empty one, which
  // lets a test reach the untargeted case.
  if (target.empty()) return FuncWithAttrs(body, tvm_ffi::Map());
  return FuncWithAttrs(body, tvm_ffi::Map{{Any("target"), Any(tvm::target::Target::new_(target))}});
}
Stmt BodyOf(const PrimFunc& func) { return *func->body.value(); }

std::string Lowered(const Stmt& body, std::string_view target) {
  return Repr(BodyOf(Lower(Func(body, target))));
}
// Relies on an Evaluate staying an Evaluate when lowered. The body is kept in a named variable
// because AnyView does not own what it looks at.
Expr LoweredValue(const Expr& value, std::string_view target) {
  Stmt body = BodyOf(Lower(Func(Eval(value), target)));
  return tvm_ffi::AnyView(body).as<vura::Evaluate>()->value;
}

PrimFunc Lower(const PrimFunc& func) { return passes::legalize::lower_intrin_prim_func(func); }
Any RunPass(const Any& func, tvm_ffi::Map config) {
  return CallGlobal("testhost.RunPass", {Any(passes::legalize::lower_intrin()), func,
                                         Any(std::move(config)), Any(false)});
}

std::string Repr(const tvm_ffi::ObjectRef& node) { return Repr(Any(node)); }
std::string Repr(const Any& value) {
  return CallGlobal("ffi.ReprPrint", {value}).as<tvm_ffi::String>().str();
}

// Rules are cleared by setting an empty value, and this comes before the base class's TearDown so
// that its work starts with the operators free of them. A pair set twice is cleared twice, with
// the same outcome.
void WithRules::TearDown() {
  for (const auto& [op, attr] : set_) CallGlobal("testhost.SetOpAttr", {Any(op), Any(attr), Any()});
  set_.clear();
  NoLeaks::TearDown();
}

void WithRules::SetRule(std::string_view op, std::string_view attr, const Any& rule) {
  // The pair is recorded only after the host has accepted the rule, so a call that throws leaves
  // nothing to clear.
  CallGlobal("testhost.SetOpAttr", {Any(op), Any(attr), rule});
  set_.emplace_back(op, attr);
}

Any WithRules::HostRule(std::string_view behaviour, std::string_view replacement) {
  return CallGlobal("testhost.LoweringRule",
                    {Any(behaviour), replacement.empty() ? Any() : Any(replacement)});
}

namespace {

using Int128 = __int128;

// Brings a 128-bit result into the range of dtype. Working in 128 bits leaves room for the full
// product of two 64-bit operands before this step.
Int128 Wrap(Int128 value, tvm_ffi::DataType dtype) {
  if (dtype.code() == kDLBool) return value != 0;
  const int bits = dtype.bits();
  if (bits >= 64) return dtype.code() == kDLUInt ? value : static_cast<int64_t>(value);
  const Int128 span = Int128{1} << bits;
  // The C++ remainder takes the sign of the dividend, so span is added before the second
  // remainder: -1 as uint8 gives -1 + 256 = 255. For int8, 200 stays 200 here and the next line
  // makes it 200 - 256 = -56.
  Int128 low = ((value % span) + span) % span;
  if (dtype.code() == kDLInt && low >= span / 2) low -= span;
  return low;
}

// C++ division truncates toward zero, so the quotient steps down by one when the division is
// inexact and the signs differ: -7 by 6 gives -1, then -2, with remainder -7 + 12 = 5. An exact
// -12 by 6 stays -2. The divisor must not be zero.
Int128 Floor(Int128 a, Int128 b, bool remainder) {
  Int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return remainder ? a - q * b : q;
}

using BinaryFn = std::function<Int128(Int128, Int128)>;

// Keys are the type names of nodes, and results are not yet wrapped; Eval does that with the
// node's data type. Div and Mod truncate as C++ does, unlike the two floor kinds. The table is
// built once, on first use.
const std::map<std::string, BinaryFn>& BinaryKinds() {
  static const std::map<std::string, BinaryFn> kinds = {
      {"prim.Add", [](Int128 a, Int128 b) { return a + b; }},
      {"prim.Sub", [](Int128 a, Int128 b) { return a - b; }},
      {"prim.Mul", [](Int128 a, Int128 b) { return a * b; }},
      {"prim.Div", [](Int128 a, Int128 b) { return a / b; }},
      {"prim.Mod", [](Int128 a, Int128 b) { return a % b; }},
      {"prim.FloorDiv", [](Int128 a, Int128 b) { return Floor(a, b, false); }},
      {"prim.FloorMod", [](Int128 a, Int128 b) { return Floor(a, b, true); }},
      {"prim.Min", [](Int128 a, Int128 b) { return a < b ? a : b; }},
      {"prim.Max", [](Int128 a, Int128 b) { return a < b ? b : a; }},
      {"prim.BitwiseAnd", [](Int128 a, Int128 b) { return a & b; }},
      {"prim.BitwiseOr", [](Int128 a, Int128 b) { return a | b; }},
      {"prim.BitwiseXor", [](Int128 a, Int128 b) { return a ^ b; }},
      {"prim.LShift", [](Int128 a, Int128 b) { return a << static_cast<int>(b); }},
      // Arithmetic for signed values: the operand is already sign-extended.
      {"prim.RShift", [](Int128 a, Int128 b) { return a >> static_cast<int>(b); }},
      {"prim.EQ", [](Int128 a, Int128 b) { return Int128{a == b}; }},
      {"prim.NE", [](Int128 a, Int128 b) { return Int128{a != b}; }},
      {"prim.LT", [](Int128 a, Int128 b) { return Int128{a < b}; }},
      {"prim.LE", [](Int128 a, Int128 b) { return Int128{a <= b}; }},
      {"prim.GT", [](Int128 a, Int128 b) { return Int128{a > b}; }},
      {"prim.GE", [](Int128 a, Int128 b) { return Int128{a >= b}; }},
      {"prim.And", [](Int128 a, Int128 b) { return Int128{a != 0 && b != 0}; }},
      {"prim.Or", [](Int128 a, Int128 b) { return Int128{a != 0 || b != 0}; }},
  };
  return kinds;
}

// Names the kinds whose zero divisor Eval must catch before calling the table's function; a new
// dividing kind belongs here as well as in the table.
bool Divides(const std::string& key) {
  return key == "prim.Div" || key == "prim.Mod" || key == "prim.FloorDiv" || key == "prim.FloorMod";
}

// Callers compare the type key first, so the conversion matches the node's type.
template <class T>
T As(const Expr& e) {
  return tvm_ffi::AnyView(e).as<T>();
}

Int128 Eval(const Expr& e, const Env& env) {
  const std::string key = tvm_ffi::AnyView(e).type_name();
  const tvm_ffi::DataType dtype = tvm_ffi::AnyView(e).as<ir::PrimExpr>().dtype();
  if (key == "ir.IntImm") return As<ir::IntImm>(e)->value_i64();
  if (key == "ir.Var") {
    // Variables are found by object address, not by name, so two variables both called "x" are
    // distinct.
    auto found = env.find(tvm_ffi::AnyView(e).object());
    if (found == env.end()) {
      // The failure does not stop the test; 0 stands in so that the rest of the expression can
      // still be evaluated.
      ADD_FAILURE() << "no value for " << Repr(e);
      return 0;
    }
    return found->second;
  }
  if (key == "prim.Cast") return Wrap(Eval(As<prim::Cast>(e)->value, env), dtype);
  // All lanes hold the same value, so one lane stands for the vector.
  if (key == "prim.Broadcast") return Eval(As<prim::Broadcast>(e)->value, env);
  if (key == "prim.Not") return Eval(As<prim::Not>(e)->operand, env) == 0;
  if (key == "prim.Select") {
    auto select = As<prim::Select>(e);
    // Only the chosen side is evaluated, so a division by zero on the other side is not reported.
    return Eval(select->condition, env) != 0 ? Eval(select->true_value, env)
                                             : Eval(select->false_value, env);
  }
  if (key == "prim.Let") {
    auto let = As<prim::Let>(e);
    // The binding goes into a copy, so it is seen by the body alone and hides an outer value of
    // the same variable only there. The bound value itself is computed in the outer environment.
    Env inner = env;
    inner[tvm_ffi::AnyView(let->var).object()] = static_cast<int64_t>(Eval(let->value, env));
    return Eval(let->body, inner);
  }
  auto binary = BinaryKinds().find(key);
  if (binary == BinaryKinds().end()) {
    ADD_FAILURE() << "the evaluator has no rule for " << key;
    return 0;
  }
  // This cast is valid only because the key was found in the table, whose entries are all
  // two-operand nodes; an entry of another shape would be misread here.
  const auto* operands = static_cast<const prim::BinaryOpObj*>(e.get());
  // Both operands are evaluated even for And and Or, so the left one does not shield a division by
  // zero in the right one.
  const Int128 a = Eval(operands->lhs, env), b = Eval(operands->rhs, env);
  if (Divides(key) && b == 0) {
    ADD_FAILURE() << "division by zero in " << Repr(e);
    return 0;
  }
  // Wrapping at each node makes overflow happen where the typed operation has it: 2147483647 + 1
  // in int32 becomes -2147483648 before a parent uses it.
  return Wrap(binary->second(a, b), dtype);
}

}  // namespace

int64_t Evaluate(const Any& expr, const Env& env) {
  return static_cast<int64_t>(Eval(expr.as<Expr>(), env));
}

// The key is a bare address that holds no reference, so var must stay alive as long as the
// environment is used.
Env ValueOf(const ir::Var& var, int64_t value) {
  return Env{{tvm_ffi::AnyView(var).object(), value}};
}

// These share Floor with the evaluator's own floor kinds but apply no wrapping to a node's type; b
// must not be zero.
int64_t FloorDivOf(int64_t a, int64_t b) { return static_cast<int64_t>(Floor(a, b, false)); }
int64_t FloorModOf(int64_t a, int64_t b) { return static_cast<int64_t>(Floor(a, b, true)); }

}  // namespace legalize_test
