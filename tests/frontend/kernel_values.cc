/*
 * Builds kernel IR by hand for the analysis tests: a builder names a node type by its string key
 * and fills the fields by name through tvm_test::Node. Types are stated at the leaves, on
 * variables, literals and buffers, and composite expressions mostly copy theirs from an operand
 * through TypeOf. The builders compare no operand types, lane counts or index counts with each
 * other, so consistency is up to the caller. KernelContext stands apart from the builders: it
 * parses a small schema and creates the analysis context from it.
 */
#include "kernel_values.h"

#include "ffi/array.h"
#include "ffi/map.h"
#include "host_values.h"
#include "schema_values.h"

namespace frontend_test {
namespace {

using tvm_test::Node;

// A comparison missing from this list would silently take its left operand's type in Bin, for
// example int32, so a new boolean kind has to be added here as well.
constexpr std::string_view kBooleanKinds[] = {"EQ", "NE", "LT", "LE", "GT", "GE", "And", "Or"};

// An empty vector becomes an empty array, which is not the same as None; ScopeId depends on that
// difference.
Any Arr(std::vector<Any> items) { return Any(tvm_ffi::Array::from(std::move(items))); }
// The argument must be a node with a "ty" field. For a buffer variable this is the whole
// BufferType node, not the element type, which is why Load reads "dtype" from the result.
Any TypeOf(const Any& expr) { return tvm_test::Field(expr, "ty"); }
std::string Key(std::string_view kind) { return "prim." + std::string(kind); }

// Unwraps the result of Ctx::new_ in one expression, so that KernelContext can initialize ctx_ in
// its initializer list.
frontend::analyze::Ctx NewKernelCtx(const frontend::schema::Schema& schema) {
  return frontend::analyze::value_or_raise(frontend::analyze::Ctx::new_(schema));
}

}  // namespace

Any I32(int64_t value) { return tvm_test::IntImm("int32", value); }

// The boolean type is the scalar "bool" even when the operands are vectors, and the type of `b` is
// not looked at: LT over two int32x4 operands is still typed "bool".
Any Bin(std::string_view kind, Any a, Any b) {
  bool boolean = false;
  for (std::string_view k : kBooleanKinds) boolean = boolean || k == kind;
  Any ty = boolean ? tvm_test::PrimType("bool") : TypeOf(a);
  return Node(Key(kind), {{"ty", ty}, {"lhs", a}, {"rhs", b}});
}

// The result type is the operand's, so "Not" is boolean only over a boolean operand.
Any Unary(std::string_view kind, Any operand) {
  return Node(Key(kind), {{"ty", TypeOf(operand)}, {"operand", operand}});
}

Any CastTo(std::string_view dtype, Any value) {
  return Node("prim.Cast", {{"ty", tvm_test::PrimType(dtype)}, {"value", value}});
}

// The type comes from the true value alone; a false value of another type still yields a node.
Any SelectOf(Any condition, Any true_value, Any false_value) {
  return Node("prim.Select", {{"ty", TypeOf(true_value)},
                              {"condition", condition},
                              {"true_value", true_value},
                              {"false_value", false_value}});
}

// Typed by the body, not by the bound value. `var` has to be the very object the body refers to,
// since IR variables are told apart by identity and not by name.
Any LetOf(Any var, Any value, Any body) {
  return Node("prim.Let", {{"ty", TypeOf(body)}, {"var", var}, {"value", value}, {"body", body}});
}

Any Ramp(Any base, Any stride, int64_t lanes, std::string_view dtype) {
  // Without a dtype the lanes decide: 4 gives "int32x4". An explicit dtype is taken as it is and
  // not compared with `lanes`.
  std::string type = dtype.empty() ? "int32x" + std::to_string(lanes) : std::string(dtype);
  return Node("prim.Ramp", {{"ty", tvm_test::PrimType(type)},
                            {"base", base},
                            {"stride", stride},
                            {"lanes", I32(lanes)}});
}

// The result type has to be passed in, because the lane count of a shuffle follows from its
// indices and not from any one input vector.
Any ShuffleOf(std::vector<Any> vectors, std::vector<Any> indices, std::string_view dtype) {
  return Node("prim.Shuffle", {{"ty", tvm_test::PrimType(dtype)},
                               {"vectors", Arr(std::move(vectors))},
                               {"indices", Arr(std::move(indices))}});
}

Any Seq(std::vector<Any> stmts) { return Node("vura.SeqStmt", {{"stmts", Arr(std::move(stmts))}}); }

Any BindStmt(Any var, Any value) { return Node("vura.Bind", {{"var", var}, {"value", value}}); }

// A statement without effect, for use where a body is required but does not matter.
Any Nop() { return tvm_test::Evaluate(I32(0)); }

Any Attr(Any node, std::string_view key, Any value, Any body) {
  return Node("vura.AttrStmt", {{"node", node}, {"attr_key", Any(key)}, {"value", value}, {"body", body}});
}

// The tag also serves as the name of the inner variable. Passing another dtype, such as "int64",
// makes a variable of the right tag but the wrong type.
Any ThreadVar(std::string_view tag, std::string_view dtype) {
  return Node("vura.IterVar", {{"var", tvm_test::Var(tag, dtype)},
                               {"iter_type", Any(int64_t{1})},
                               {"thread_tag", Any(tag)}});
}

// A deferred definition stores None for its extents and drops those passed in, but they still set
// the number of variables: two extents with `deferred` give s0 and s1 and no extents.
Any ScopeId(int32_t binding, std::vector<Any> extents, bool deferred) {
  std::vector<Any> vars;
  // At least one variable is made even for an empty list. The size is read here, before the
  // extents are moved away below.
  for (size_t i = 0; i < std::max<size_t>(extents.size(), 1); ++i) {
    vars.push_back(tvm_test::Var("s" + std::to_string(i), "int32"));
  }
  Any def = Node("vura.ScopeIdDef", {{"vars", Arr(std::move(vars))},
                                     {"extents", deferred ? Any() : Arr(std::move(extents))},
                                     {"binding", Any(int64_t{binding})}});
  return Node("vura.ScopeIdDefStmt", {{"def", def}});
}

// The loop starts at 0, so `extent` is also its end. Missing annotations become an empty map, so
// that the field holds a map; a missing thread binding stays None.
Any Loop(Any var, Any extent, Any body, int32_t kind, Any annotations, Any thread_binding) {
  return Node("vura.For", {{"loop_var", var},
                           {"min", I32(0)},
                           {"extent", extent},
                           {"kind", Any(int64_t{kind})},
                           {"body", body},
                           {"annotations", annotations.is_none() ? Any(tvm_ffi::Map()) : annotations},
                           {"thread_binding", thread_binding}});
}

Any Buffer(std::string_view name, std::string_view dtype, std::vector<Any> shape,
           std::string_view scope) {
  return BufferOf(name, {.dtype = dtype, .shape = std::move(shape), .scope = scope});
}

// The result is a variable whose type is the BufferType node. Two calls with equal parts give two
// distinct buffers, so a test must reuse one result for the accesses that belong together.
Any BufferOf(std::string_view name, BufferParts parts) {
  Any type = Node("vura.BufferType", {{"dtype", tvm_test::PrimType(parts.dtype)},
                                      {"scope", Any(parts.scope)},
                                      {"shape", Arr(std::move(parts.shape))},
                                      {"strides", Arr(std::move(parts.strides))},
                                      {"elem_offset", parts.elem_offset.is_none() ? I32(0) : parts.elem_offset},
                                      {"data_alignment", Any(int64_t{64})},
                                      {"offset_factor", Any(int64_t{1})},
                                      {"layout", parts.layout},
                                      {"allocated_addr", Arr(std::move(parts.allocated_addr))}});
  return Node("ir.Var", {{"ty", type}, {"name", Any(name)}});
}

Any Alloc(Any buffer) {
  return Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", Any(tvm_ffi::Map())}});
}

Any AxisOf(std::string_view name) { return tvm_test::CallGlobal("vura.AxisGet", {Any(name)}); }

Any IterOf(Any extent, Any stride, std::string_view axis) {
  return Node("vura.Iter", {{"extent", extent}, {"stride", stride}, {"axis", AxisOf(axis)}});
}

// Wraps plain integers as int32 literals and hands them to the overload above.
Any IterOf(int64_t extent, int64_t stride, std::string_view axis) {
  return IterOf(I32(extent), I32(stride), axis);
}

Any TileOf(std::vector<Any> shard, std::vector<Any> replica, std::vector<std::pair<Any, Any>> offset) {
  // The host function takes the offsets as one map, so the pairs are first converted to map
  // entries.
  std::vector<tvm_ffi::Map::Entry> entries(offset.begin(), offset.end());
  return tvm_test::CallGlobal("vura.TileLayout", {Arr(std::move(shard)), Arr(std::move(replica)),
                                                  Any(tvm_ffi::Map::from(entries))});
}

// These lengths are stored as plain integers, unlike the lanes of Ramp, which are an int32 literal
// node.
Any ComposeOf(Any tile, int64_t per_element, int64_t swizzle_len, int64_t atom_len) {
  return Node("vura.ComposeLayout", {{"per_element", Any(per_element)},
                                     {"swizzle_len", Any(swizzle_len)},
                                     {"atom_len", Any(atom_len)},
                                     {"swizzle_inner", Any(true)},
                                     {"inner_mask", Any(int64_t{0})},
                                     {"outer_mask", Any(int64_t{0})},
                                     {"tile_layout", tile}});
}

Any Load(Any buffer, std::vector<Any> indices, std::string_view dtype) {
  // By default a load has the buffer's element type. A vector load names its type: "float32x4"
  // over a float32 buffer reads four elements.
  Any ty = dtype.empty() ? tvm_test::Field(TypeOf(buffer), "dtype") : tvm_test::PrimType(dtype);
  return Node("ir.TensorLoad", {{"ty", ty}, {"buffer", buffer}, {"indices", Arr(std::move(indices))}});
}

Any Store(Any buffer, Any value, std::vector<Any> indices) {
  return Node("vura.BufferStore",
              {{"buffer", buffer}, {"value", value}, {"indices", Arr(std::move(indices))}});
}

Any Decl(Any buffer, Any data) { return Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", data}}); }

// The return type is an empty tuple, so the function returns no value, and its own type is left as
// the missing type.
Any Func(std::vector<Any> params, Any body, tvm_ffi::Map attrs) {
  return Node("vura.PrimFunc", {{"ty", tvm_test::MissingType()},
                                {"attrs", Node("ir.DictAttrs", {{"dict", Any(attrs)}})},
                                {"params", Arr(std::move(params))},
                                {"return_type", Node("ir.TupleType", {{"fields", Arr({})}})},
                                {"body", body}});
}

// In each row the last number equals lanes times element width: 4 * 32 = 128 for float32x4, 2 * 16
// = 32 for float16x2. The class must keep declaring schema_ before ctx_, because members are
// initialized in declaration order and ctx_ is made from schema_.
KernelContext::KernelContext()
    : schema_(ParseSchema({{"float32x4", "float32", 4, 128},
                           {"float16x2", "float16", 2, 32},
                           {"bfloat16x2", "bfloat16", 2, 32},
                           {"uint32x2", "uint32", 2, 64},
                           {"float32x2", "float32", 2, 64}})),
      ctx_(NewKernelCtx(schema_)) {}

}  // namespace frontend_test
