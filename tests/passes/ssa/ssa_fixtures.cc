#include "ssa_fixtures.h"

#include <utility>

#include "ffi/array.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/call.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/vura/iter_var.h"

namespace ssa_test {

namespace prim = tvm::prim;

ir::Var Var(std::string_view name) { return ir::Var::new_(name, "int32"); }
Expr Int(int64_t value) { return ir::IntImm::new_("int32", value); }
Expr Add(const Expr& a, const Expr& b) { return prim::Add::with_span(a, b, std::nullopt); }
Expr Sub(const Expr& a, const Expr& b) { return prim::Sub::with_span(a, b, std::nullopt); }
Expr Mul(const Expr& a, const Expr& b) { return prim::Mul::with_span(a, b, std::nullopt); }
Expr Div(const Expr& a, const Expr& b) { return prim::Div::with_span(a, b, std::nullopt); }
Expr FloorDiv(const Expr& a, const Expr& b) { return prim::FloorDiv::with_span(a, b, std::nullopt); }
Expr Less(const Expr& a, const Expr& b) { return prim::LT::with_span(a, b, std::nullopt); }
Expr Select(const Expr& cond, const Expr& a, const Expr& b) {
  return prim::Select::with_span(cond, a, b, std::nullopt);
}
Expr Let(const ir::Var& var, const Expr& value, const Expr& body) {
  return prim::Let::with_span(var, value, body, std::nullopt);
}
Expr IfThenElseCall(const Expr& cond, const Expr& a, const Expr& b) {
  return ir::Call::with_metadata(ir::PrimType::new_("int32"), ir::Op::get("prim.if_then_else"),
                                 {cond, a, b}, tvm_ffi::ObjectRef(), {}, std::nullopt);
}

vura::BufferVar Buffer(std::string_view name, std::vector<Expr> shape, std::string_view scope) {
  return tvm_lib::Buffer(name, "int32", std::move(shape), scope);
}

vura::BufferVar StridedBuffer(std::string_view name, std::vector<Expr> shape,
                              std::vector<Expr> strides) {
  return tvm_lib::BufferOfType(
      name, vura::BufferType::normalize_and_allocate("global", ir::PrimType::new_("int32"),
                                                     std::move(shape), std::move(strides),
                                                     std::nullopt, 0, 0, tvm_ffi::ObjectRef(), {},
                                                     std::nullopt));
}

Expr Load(const vura::BufferVar& buffer, std::vector<Expr> indices) {
  return ir::TensorLoad::from_buffer_with_span(buffer, std::move(indices), std::nullopt);
}

Stmt Store(const vura::BufferVar& buffer, const Expr& value, std::vector<Expr> indices) {
  return vura::BufferStore::with_span(buffer, value, std::move(indices), std::nullopt);
}
Stmt Eval(const Expr& value) { return vura::Evaluate::new_(value); }
Stmt Seq(std::vector<Stmt> stmts) { return vura::SeqStmt::with_span(std::move(stmts), std::nullopt); }
Stmt Bind(const ir::Var& var, const Expr& value) {
  return vura::Bind::with_span(var, value, std::nullopt);
}
Stmt Loop(const ir::Var& var, const Expr& min, const Expr& extent, const Stmt& body, int32_t kind,
          std::optional<Expr> step) {
  return vura::For::with_metadata(var, min, extent, kind, body, std::nullopt, tvm_ffi::Map(),
                                  std::move(step), std::nullopt);
}
Stmt If(const Expr& cond, const Stmt& then_branch, std::optional<Stmt> else_branch) {
  return vura::IfThenElse::with_span(cond, then_branch, std::move(else_branch), std::nullopt);
}
Stmt Attr(Any node, std::string_view key, const Expr& value, const Stmt& body) {
  return vura::AttrStmt::with_span(std::move(node), key, value, body, std::nullopt);
}
Stmt Alloc(const vura::BufferVar& buffer) { return vura::AllocBuffer::new_(buffer); }
Stmt Decl(const vura::BufferVar& buffer, const Expr& data) {
  return vura::DeclBuffer::with_span(buffer, data, std::nullopt);
}
Stmt While(const Expr& cond, const Stmt& body) {
  return ir::make_node<vura::While>(ir::OptionalRef<ir::Span>(), ir::PrimExpr::unchecked(cond),
                                    Stmt(body));
}

Any ThreadIterVar(const ir::Var& var, int64_t extent, std::string_view tag) {
  ir::Range dom = ir::Range::from_min_extent_with_span(Int(0), Int(extent), std::nullopt);
  return Any(vura::IterVar::with_metadata(dom, var, vura::IterVarType{1}, tag, std::nullopt));
}

PrimFunc Func(std::vector<ir::Var> params, const Stmt& body) {
  return PrimFunc::with_metadata(std::move(params), body, ir::Type(ir::TupleType::empty()),
                                 ir::DictAttrs::empty(), std::nullopt);
}

ir::IRModule Module(std::vector<PrimFunc> funcs) {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (size_t i = 0; i < funcs.size(); ++i) {
    entries.emplace_back(Any(ir::GlobalVar::with_span("f" + std::to_string(i), std::nullopt)),
                         Any(std::move(funcs[i])));
  }
  return tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map::from(entries))})
      .as<ir::IRModule>();
}

std::vector<Any> Functions(const ir::IRModule& module) {
  std::vector<Any> out;
  for (tvm_ffi::Map::Entry& entry : module->functions.items()) out.push_back(std::move(entry.second));
  return out;
}

std::string Repr(const ObjectRef& node) { return Repr(Any(node)); }
std::string Repr(const Any& value) {
  return tvm_test::CallGlobal("ffi.ReprPrint", {value}).as<tvm_ffi::String>().str();
}

Any RunPass(const tvm::transform::Pass& pass, const Any& value, tvm_ffi::Map config) {
  return tvm_test::CallGlobal("testhost.RunPass", {Any(pass), value, Any(std::move(config)), Any(false)});
}

Any FieldOf(const ObjectRef& node, std::string_view name) { return tvm_test::Field(Any(node), name); }
bool Same(const Any& a, const ObjectRef& b) { return a.object() == b.get(); }

}  // namespace ssa_test
