#include "ssa_host.h"

#include "frontend_host.h"

namespace ssa_e2e {

namespace {
std::vector<Any> Items(const Any& array) {
  std::vector<Any> items;
  for (int64_t i = 0; i < ffi_host::ArraySize(array.as_obj()); ++i) {
    items.push_back(Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)));
  }
  return items;
}
}  // namespace

Any Export(const std::string& name, const std::vector<Any>& args) {
  e2e::Outcome out = e2e::FrontendWithTestHost().Call(name, args);
  if (out.rc != 0) throw ffi_host::Error(out.error.release());
  return out.result;
}

Any RunPass(const std::string& name, const Any& func, const Any& config,
            const std::vector<Any>& pass_args) {
  Any pass = Export(name, pass_args);
  Any result = ffi_host::CallGlobal("testhost.RunPass", {pass, func, config, Any::Bool(false)});
  bool function_in = func.is_instance(ffi_host::TypeIndexOf("vura.PrimFunc"));
  if (!function_in || !result.is_instance(ffi_host::TypeIndexOf("ir.IRModule"))) return result;
  return ffi_host::MapItems(build::Field(result, "functions").as_obj()).at(0).second;
}

std::string Text(const Any& node) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {node}).as_str());
}

bool Same(const Any& a, const Any& b) { return a.as_obj() == b.as_obj(); }

Any FieldOf(const Any& node, std::string_view name) { return build::Field(node, name); }

Any I32(int64_t value) { return build::IntImm("int32", value); }
Any Bool(bool value) { return build::IntImm("bool", value ? 1 : 0); }
Any Nop() { return build::Evaluate(I32(0)); }
Any Add(Any a, Any b) { return build::Binary("prim.Add", std::move(a), std::move(b)); }
Any Sub(Any a, Any b) { return build::Binary("prim.Sub", std::move(a), std::move(b)); }
Any Mul(Any a, Any b) { return build::Binary("prim.Mul", std::move(a), std::move(b)); }
Any Lt(Any a, Any b) { return build::Binary("prim.LT", std::move(a), std::move(b)); }
Any Gt(Any a, Any b) { return build::Binary("prim.GT", std::move(a), std::move(b)); }
Any Eq(Any a, Any b) { return build::Binary("prim.EQ", std::move(a), std::move(b)); }
Any Not(Any a) {
  Any ty = build::Field(a, "ty");
  return build::Node("prim.Not", {{"ty", ty}, {"operand", a}});
}

Any Load(const Any& buffer, std::vector<Any> indices) { return build::TensorLoad(buffer, std::move(indices)); }
Any Store(const Any& buffer, Any value, std::vector<Any> indices) {
  return build::BufferStore(buffer, std::move(value), std::move(indices));
}

Any CallOp(std::string_view op, std::vector<Any> args, Any ty) {
  return build::Call(op, std::move(args), std::move(ty));
}
Any EvalCall(std::string_view op, std::vector<Any> args) {
  return build::Evaluate(CallOp(op, std::move(args)));
}

Any Loop(const Any& var, Any min, Any extent, Any body, int64_t kind) {
  return build::Node("vura.For", {{"loop_var", var},
                                  {"min", min},
                                  {"extent", extent},
                                  {"kind", Any::Int(kind)},
                                  {"body", body},
                                  {"annotations", build::Map({})}});
}

Any If(Any condition, Any then_branch, Any else_branch) {
  return build::IfThenElse(std::move(condition), std::move(then_branch), std::move(else_branch));
}
Any While(Any condition, Any body) {
  return build::Node("vura.While", {{"condition", condition}, {"body", body}});
}
Any Assert(Any condition) {
  return build::Node("vura.AssertStmt", {{"condition", condition},
                                         {"error_kind", build::StringImm("RuntimeError")},
                                         {"message_parts", build::Array({build::StringImm("failed")})}});
}
Any Attr(Any node, std::string_view key, Any value, Any body) {
  return build::Node("vura.AttrStmt",
                     {{"node", node}, {"attr_key", Any::Str(key)}, {"value", value}, {"body", body}});
}
Any ThreadIter(const Any& var, std::string_view tag) {
  return build::Node("vura.IterVar", {{"var", var}, {"iter_type", Any::Int(1)}, {"thread_tag", Any::Str(tag)}});
}
Any Seq(std::vector<Any> stmts) { return build::Seq(std::move(stmts)); }
Any Func(std::vector<Any> params, Any body) { return build::PrimFunc(std::move(params), std::move(body)); }

Any Module(const Any& func) {
  Any gvar = build::Node("ir.GlobalVar", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})},
                                          {"name", Any::Str("main")}});
  return ffi_host::CallGlobal("testhost.IRModule", {build::Map({{gvar, func}})});
}

Any BodyOf(const Any& func) { return build::Field(func, "body"); }

Any StrMap(std::vector<std::pair<std::string_view, Any>> entries) {
  std::vector<std::pair<Any, Any>> items;
  for (auto& [key, value] : entries) items.emplace_back(Any::Str(key), std::move(value));
  return build::Map(std::move(items));
}

Any ConfigNode(std::string_view key, std::initializer_list<std::pair<std::string_view, Any>> fields) {
  return build::Node(key, fields);
}

Recording::Recording(std::vector<std::string> names) {
  std::vector<Any> items;
  for (const std::string& name : names) items.push_back(Any::Str(name));
  ffi_host::CallGlobal("testhost.StartRecording", {Any::Object(ffi_host::MakeArray(std::span<const Any>(items)))});
}
Recording::~Recording() { ffi_host::CallGlobal("testhost.StopRecording", {}); }

std::vector<std::vector<Any>> Recording::calls() const {
  std::vector<std::vector<Any>> out;
  for (const Any& call : Items(ffi_host::CallGlobal("testhost.RecordedCalls", {}))) {
    out.push_back(Items(Items(call)[1]));
  }
  return out;
}

}  // namespace ssa_e2e
