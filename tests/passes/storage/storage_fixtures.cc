/*
 * Builds small IR trees on the test host and reads back what a pass made of them. The builders
 * fill a host node from named fields and nest: variables and buffers go into loads and stores,
 * those into loops and sequences, and a function wraps the body with its parameters and
 * attributes. A variable is its node and not its name, so a test makes it once and passes the same
 * value wherever it is used. The result is then walked field by field and compared either as an
 * object or as printed text.
 */
#include "storage_fixtures.h"

#include <utility>

#include "ffi/map.h"
#include "ffi/string.h"
#include "host_values.h"

namespace storage_test {

using tvm_test::CallGlobal;
using tvm_test::Node;

namespace {

Any ArrayOf(std::vector<Any> items) { return Any(tvm_ffi::Array::from(std::move(items))); }

}  // namespace

Any I32(int64_t value) { return tvm_test::IntImm("int32", value); }
Any Int(std::string_view dtype, int64_t value) { return tvm_test::IntImm(dtype, value); }
Any Var(std::string_view name, std::string_view dtype) { return tvm_test::Var(name, dtype); }

// Comparisons and conjunctions are boolean, the others of the left type.
Any Bin(std::string_view key, const Any& lhs, const Any& rhs) {
  // The key alone decides the result type, so a new comparison must be added to this list, or its
  // result would take the type of its left operand.
  static const std::string_view kBoolean[] = {"prim.LT", "prim.LE", "prim.GT",  "prim.GE",
                                              "prim.EQ", "prim.NE", "prim.And", "prim.Or"};
  bool boolean = false;
  for (std::string_view b : kBoolean) boolean = boolean || b == key;
  // The left operand's type object is passed on as it is, not copied. The in-place verifier's
  // cases depend on this, since a sum built here shares its type with the load inside it. Operands
  // are not checked for having the same type.
  Any ty = boolean ? tvm_test::PrimType("bool") : At(lhs, "ty");
  return Node(key, {{"ty", ty}, {"lhs", lhs}, {"rhs", rhs}});
}
Any Add(const Any& lhs, const Any& rhs) { return Bin("prim.Add", lhs, rhs); }
Any Mul(const Any& lhs, const Any& rhs) { return Bin("prim.Mul", lhs, rhs); }
Any Lt(const Any& lhs, const Any& rhs) { return Bin("prim.LT", lhs, rhs); }

Any Ramp(const Any& base, int64_t stride, int64_t lanes) {
  // The vector type is spelled from the base's own type: a base of int32 with 4 lanes gives
  // int32x4. The base must therefore be scalar. The stride takes the scalar type, while the lane
  // count is int32 in any case.
  std::string dtype = At(At(base, "ty"), "dtype").as<tvm_ffi::DataType>().str();
  std::string vector = dtype + "x" + std::to_string(lanes);
  return Node("prim.Ramp", {{"ty", tvm_test::PrimType(vector)},
                            {"base", base},
                            {"stride", Int(dtype, stride)},
                            {"lanes", I32(lanes)}});
}

Any Buffer(std::string_view name, std::vector<Any> shape, BufferSpec spec) {
  // None stands for an offset that was not given and becomes an int32 zero, so the buffer type
  // holds an expression in this field either way.
  Any offset = spec.elem_offset.type_index() == kTVMFFINone ? I32(0) : spec.elem_offset;
  Any type = Node("vura.BufferType", {{"dtype", tvm_test::PrimType(spec.dtype)},
                                      {"scope", Any(spec.scope)},
                                      {"shape", ArrayOf(std::move(shape))},
                                      {"strides", ArrayOf(std::move(spec.strides))},
                                      {"elem_offset", offset},
                                      {"data_alignment", Any(64)},
                                      {"offset_factor", Any(1)},
                                      {"allocated_addr", ArrayOf({})}});
  // Each call makes a new variable, even for a name used before, so two buffers called the same
  // are still different buffers to the passes.
  return Node("ir.Var", {{"ty", type}, {"name", Any(name)}});
}

Any Pointer(std::string_view name, std::string_view dtype, std::string_view scope) {
  return Node("ir.Var", {{"ty", tvm_test::PointerType(dtype, scope)}, {"name", Any(name)}});
}

Any Eval(const Any& value) { return tvm_test::Evaluate(value); }
Any Seq(std::vector<Any> stmts) {
  return Node("vura.SeqStmt", {{"stmts", ArrayOf(std::move(stmts))}});
}

Any If(const Any& condition, const Any& then_branch, const Any& else_branch) {
  return Node(
      "vura.IfThenElse",
      {{"condition", condition}, {"then_branch", then_branch}, {"else_branch", else_branch}});
}

Any For(const Any& var, const Any& min, const Any& extent, const Any& body) {
  // The kind is fixed here. Tests that need a parallel or vectorized loop build the node by hand
  // with another kind.
  return Node("vura.For", {{"loop_var", var},
                           {"min", min},
                           {"extent", extent},
                           {"kind", Any(0)},
                           {"body", body},
                           {"annotations", Any(tvm_ffi::Map())}});
}

Any Store(const Any& buffer, const Any& value, std::vector<Any> indices) {
  return Node("vura.BufferStore",
              {{"buffer", buffer}, {"value", value}, {"indices", ArrayOf(std::move(indices))}});
}

Any Load(const Any& buffer, std::vector<Any> indices, std::string_view dtype) {
  // The result type is what the caller says and is not read from the buffer, so a load from a
  // buffer of another type than float32 has to name it.
  return Node("ir.TensorLoad", {{"ty", tvm_test::PrimType(dtype)},
                                {"buffer", buffer},
                                {"indices", ArrayOf(std::move(indices))}});
}

Any Alloc(const Any& buffer, tvm_ffi::Map annotations) {
  return Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", Any(std::move(annotations))}});
}
Any Decl(const Any& buffer, const Any& data) {
  return Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", data}});
}
Any BindStmt(const Any& var, const Any& value) {
  return Node("vura.Bind", {{"var", var}, {"value", value}});
}

Any Call(std::string_view op, std::vector<Any> args, const Any& type) {
  // The operator is looked up by name in the host's registry, so the call refers to the registered
  // operator and not to a bare string.
  return Node("ir.Call", {{"ty", type},
                          {"op", CallGlobal("ir.GetOp", {Any(op)})},
                          {"args", ArrayOf(std::move(args))},
                          {"type_list", ArrayOf({})}});
}
Any CallOp(std::string_view op, std::vector<Any> args, std::string_view dtype) {
  return Call(op, std::move(args), tvm_test::PrimType(dtype));
}

Any IterVar(const Any& var, std::string_view tag, int64_t extent) {
  // The extent is given here as the domain of the variable and once more as the value of the
  // attribute that binds it. Nothing ties the two together, so callers pass the same number to
  // both.
  Any dom = Node("ir.Range", {{"min", I32(0)}, {"extent", I32(extent)}});
  return Node("vura.IterVar",
              {{"dom", dom}, {"var", var}, {"iter_type", Any(1)}, {"thread_tag", Any(tag)}});
}

Any ThreadExtent(const Any& iter_var, const Any& extent, const Any& body) {
  return Node(
      "vura.AttrStmt",
      {{"node", iter_var}, {"attr_key", Any("thread_extent")}, {"value", extent}, {"body", body}});
}

Any Target(std::string_view description) { return CallGlobal("target.Target", {Any(description)}); }

Any Func(std::vector<Any> params, const Any& body, const Any& target) {
  // Without a target the attributes stay an empty map. The key is then absent, not present with
  // None, which is the case a pass has to handle.
  tvm_ffi::Map attrs =
      target.type_index() == kTVMFFINone ? tvm_ffi::Map() : tvm_ffi::Map{{Any("target"), target}};
  return Node("vura.PrimFunc", {{"ty", tvm_test::MissingType()},
                                {"attrs", Node("ir.DictAttrs", {{"dict", Any(attrs)}})},
                                {"params", ArrayOf(std::move(params))},
                                {"return_type", Node("ir.TupleType", {{"fields", ArrayOf({})}})},
                                {"body", body}});
}

Any At(const Any& node, std::string_view field) { return tvm_test::Field(node, field); }
Any Item(const Any& array, int64_t index) { return Any(array.as<tvm_ffi::Array>()[index]); }
int64_t Size(const Any& array) { return array.as<tvm_ffi::Array>().size(); }
// This asks whether both values are one object. Equal but separately built nodes differ here,
// which lets a test tell a node that was kept from one that was rebuilt.
bool Same(const Any& a, const Any& b) { return a.view().object() == b.view().object(); }

std::string Repr(const Any& value) {
  // Printed text ignores which objects are behind it, so it can compare trees built separately,
  // but it cannot tell apart two variables of one name.
  return CallGlobal("ffi.ReprPrint", {value}).as<tvm_ffi::String>().str();
}
std::string TypeOf(const Any& buffer) { return Repr(At(buffer, "ty")); }

Any RunPass(const Any& pass, const Any& func, const Any& config) {
  return CallGlobal("testhost.RunPass", {pass, func, config, Any(false)});
}

}  // namespace storage_test
