/*
 * Builds small IR trees for the dispatch tests, mostly by handing named fields to the test host
 * and otherwise through the library's typed constructors, and returns them as Any so that builders
 * nest freely. A test wraps statements into a function, applies the dispatch directly or through
 * the host's pass runner, and inspects the result. What the dispatcher does is steered by switches
 * set through host calls, which outlast a single test unless they are reset. Contexts handed to a
 * test's dispatch are flattened into sorted text, so expectations do not depend on map order.
 */
#include "tile_fixtures.h"

#include <algorithm>

#include "ffi/array.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "ir_values.h"
#include "passes/tile/tile_primitive_dispatch.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/prim_func.h"

namespace tile_test {

using tvm_test::CallGlobal;
using tvm_test::Node;

namespace {

Any ArrayOf(std::vector<Any> items) { return Any(tvm_ffi::Array::from(std::move(items))); }

// A string as it is, an integer literal as its value, anything else as
// the host prints it.
std::string Text(const Any& value) {
  if (auto text = value.try_as<tvm_ffi::String>()) return text->str();
  // The type index is compared exactly, so a literal of a derived kind, or a plain integer that is
  // not a literal node, goes on to the host's printer instead.
  if (value.type_index() == tvm::ir::IntImmObj::type_index()) {
    return std::to_string(value.as<tvm::ir::IntImm>()->value_i64());
  }
  if (auto items = value.try_as<tvm_ffi::Array>()) {
    std::string out;
    // Elements go through Text again, so literals inside arrays print as bare numbers: an array of
    // the int32 literals 4 and 0 gives "[4, 0]", and a nested array keeps its own brackets.
    for (tvm_ffi::AnyView item : *items) out += (out.empty() ? "" : ", ") + Text(Any(item));
    return "[" + out + "]";
  }
  return Repr(value);
}

// Entries of a host map as "key=value" texts, sorted.
std::string Entries(const tvm_ffi::Map& map) {
  std::vector<std::string> items;
  for (const auto& [key, value] : map.items()) items.push_back(Text(key) + "=" + Text(value));
  // Sorting whole "key=value" texts removes the map's iteration order from the result: entries b=1
  // and a=2 come out as "a=2 b=1".
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

}  // namespace

Any I32(int64_t value) { return tvm_test::IntImm("int32", value); }
Any Var(std::string_view name, std::string_view dtype) { return tvm_test::Var(name, dtype); }
Any Eval(int64_t value) { return tvm_test::Evaluate(I32(value)); }
Any Seq(std::vector<Any> stmts) {
  return Node("vura.SeqStmt", {{"stmts", ArrayOf(std::move(stmts))}});
}

Any If(Any condition, Any then_branch, Any else_branch) {
  return Node(
      "vura.IfThenElse",
      {{"condition", condition}, {"then_branch", then_branch}, {"else_branch", else_branch}});
}

// The kind is a plain integer and not an int32 literal node, unlike the bounds callers usually
// build with I32. The annotations are an empty map rather than None.
Any For(Any var, Any min, Any extent, Any body) {
  return Node("vura.For", {{"loop_var", var},
                           {"min", min},
                           {"extent", extent},
                           {"kind", Any(0)},
                           {"body", body},
                           {"annotations", Any(tvm_ffi::Map())}});
}

// The operator is looked up by name in the host, so the name must be registered there. The result
// dtype is the caller's word and is not derived from the operands.
Any CallOp(std::string_view op, std::vector<Any> args, std::string_view dtype) {
  return Node("ir.Call", {{"ty", tvm_test::PrimType(dtype)},
                          {"op", CallGlobal("ir.GetOp", {Any(op)})},
                          {"args", ArrayOf(std::move(args))},
                          {"type_list", tvm_test::Array({})}});
}

Any ScopeDef(int32_t binding, std::vector<Any> vars, std::optional<std::vector<Any>> extents,
             std::optional<std::vector<Any>> preferred) {
  return Node("vura.ScopeIdDef",
              {{"vars", ArrayOf(std::move(vars))},
               {"extents", extents ? ArrayOf(*std::move(extents)) : Any()},
               {"binding", Any(binding)},
               {"preferred_extents", preferred ? ArrayOf(*std::move(preferred)) : Any()}});
}

Any ScopeDefStmt(int32_t binding, std::vector<Any> vars, std::optional<std::vector<Any>> extents,
                 std::optional<std::vector<Any>> preferred) {
  return Node(
      "vura.ScopeIdDefStmt",
      {{"def", ScopeDef(binding, std::move(vars), std::move(extents), std::move(preferred))}});
}

Any Kernel(Any body) {
  // The node and value fields hold int32 zeros as fillers; a test varies the body alone.
  return Node("vura.AttrStmt", {{"node", I32(0)},
                                {"attr_key", Any("vura.device_entry")},
                                {"value", I32(0)},
                                {"body", body}});
}

// One dimension of `size` int32 elements, with the type's fields written out as given. Each call
// makes a new variable, so a test that refers to one buffer several times must keep the returned
// value and not rebuild it by name.
Any Buffer(std::string_view name, int64_t size, std::string_view scope) {
  Any type = Node("vura.BufferType", {{"dtype", tvm_test::PrimType("int32")},
                                      {"scope", Any(scope)},
                                      {"shape", tvm_test::Array({I32(size)})},
                                      {"strides", tvm_test::Array({})},
                                      {"elem_offset", I32(0)},
                                      {"data_alignment", Any(64)},
                                      {"offset_factor", Any(1)},
                                      {"allocated_addr", tvm_test::Array({})}});
  return Node("ir.Var", {{"ty", type}, {"name", Any(name)}});
}

// The second number is a length, not an end: a minimum of 4 with an extent of 8 covers elements 4
// to 11.
Any Region(const Any& buffer, int64_t min, int64_t extent) {
  Any range = Node("ir.Range", {{"min", I32(min)}, {"extent", I32(extent)}});
  return Node(
      "ir.TensorRegion",
      {{"ty", tvm_test::MissingType()}, {"buffer", buffer}, {"region", tvm_test::Array({range})}});
}

Any TileCall(std::string_view op, std::vector<Any> args, int32_t scope) {
  // The scope number is first made into a host scope object and then converted to the library's
  // type, because from_fields below takes typed fields.
  auto exec_scope =
      tvm_ffi::convert<tvm::vura::ExecScope>(tvm_ffi::AnyView(tvm_lib::HostExecScope(scope)));
  return Any(tvm::vura::TilePrimitiveCall::from_fields(
      tvm::ir::Op::get(op), tvm_ffi::Array::from(std::move(args)), tvm_ffi::Array(), tvm_ffi::Map(),
      Any(), std::move(exec_scope), std::nullopt));
}

Any Fill(const Any& buffer, int64_t extent, int32_t scope) {
  // Two operands: the region starting at element 0 and the int32 literal 7. With the default
  // extent of 16 the region covers elements 0 to 15.
  return TileCall("vura.tile.fill", {Region(buffer, 0, extent), I32(7)}, scope);
}

Any LayoutBuffer(std::string_view name, std::vector<int64_t> shape, tvm_ffi::ObjectRef layout,
                 std::string_view scope) {
  std::vector<tvm::ir::Expr> extents;
  for (int64_t extent : shape) extents.push_back(tvm::ir::IntImm::new_("int32", extent));
  // Unlike Buffer, which spells out each field of the type, this lets the library work out the
  // type from the extents and the layout.
  auto type = tvm::vura::BufferType::normalize_and_allocate(
      scope, tvm::ir::PrimType::new_("int32"), std::move(extents), {}, std::nullopt, 0, 0,
      std::move(layout), {}, std::nullopt);
  return Any(tvm_lib::BufferOfType(name, std::move(type)));
}

// Both the buffer and the indices arrive untyped: the buffer must hold a variable and each index
// an expression, since the library's constructor takes typed handles.
Any Load(const Any& buffer, std::vector<Any> indices) {
  std::vector<tvm::ir::Expr> exprs;
  for (const Any& index : indices) exprs.push_back(index.as<tvm::ir::Expr>());
  return Any(tvm::ir::TensorLoad::from_buffer_with_span(buffer.as<tvm::ir::Var>(), std::move(exprs),
                                                        std::nullopt));
}

Any Alloc(const Any& buffer) {
  return Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", Any(tvm_ffi::Map())}});
}

Any Decl(const Any& buffer, Any data) {
  return Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", data}});
}

Any Store(const Any& buffer, Any value, std::vector<Any> indices) {
  std::vector<tvm::ir::Expr> exprs;
  for (const Any& index : indices) exprs.push_back(index.as<tvm::ir::Expr>());
  return Any(tvm::vura::BufferStore::with_span(buffer.as<tvm::ir::Var>(), value.as<tvm::ir::Expr>(),
                                               std::move(exprs), std::nullopt));
}

Any Target(std::string_view description) { return CallGlobal("target.Target", {Any(description)}); }

Any Func(Any body, Any target, std::vector<Any> params) {
  // Without a target the key is left out of the dictionary altogether instead of being stored with
  // a None value.
  tvm_ffi::Map attrs =
      target.type_index() == kTVMFFINone ? tvm_ffi::Map() : tvm_ffi::Map{{Any("target"), target}};
  return Node("vura.PrimFunc",
              {{"ty", tvm_test::MissingType()},
               {"attrs", Node("ir.DictAttrs", {{"dict", Any(attrs)}})},
               {"params", ArrayOf(std::move(params))},
               {"return_type", Node("ir.TupleType", {{"fields", tvm_test::Array({})}})},
               {"body", body}});
}

Any BodyOf(const Any& func) { return tvm_test::Field(func, "body"); }

std::string Repr(const Any& value) {
  return CallGlobal("ffi.ReprPrint", {value}).as<tvm_ffi::String>().str();
}

// Calls the library's function with no host in between, so `func` must already hold a PrimFunc.
// RunPass below reaches the same transformation through the pass object.
Any Dispatch(const Any& func) {
  return Any(passes::tile::tile_primitive_dispatch_prim_func(func.as<tvm::vura::stmt::PrimFunc>()));
}

Any RunPass(const Any& func) {
  return CallGlobal("testhost.RunPass",
                    {Any(passes::tile::tile_primitive_dispatch_pass()), func, Any(), Any(false)});
}

Any RunPassObject(const tvm_ffi::ObjectRef& pass, const Any& value) {
  return CallGlobal("testhost.RunPass", {Any(pass), value, Any(), Any(false)});
}

void TileDispatchTest::TearDown() {
  // The switches go first: an installed dispatch can keep host nodes alive through what it
  // captured, and the base class's check would then count them as leaked.
  ResetSwitches();
  NoLeaks::TearDown();
}

void TileDispatchTest::ResetSwitches() {
  // None takes out the function a test installed, which also drops the reference held to it.
  CallGlobal("testhost.SetTileDispatch", {Any()});
  CallGlobal("testhost.SetTileDispatchMode", {Any("lower")});
  CallGlobal("testhost.SetCurrentTarget", {Any()});
}

void TileDispatchTest::SetDispatch(
    std::function<Any(const Any& call, const Any& context)> dispatch) {
  auto function = tvm_ffi::Function::from_callable(
      [dispatch = std::move(dispatch)](std::span<const tvm_ffi::AnyView> args) {
        // The arguments arrive as views that own nothing. Wrapping them in Any gives the callback
        // values it may keep after the call returns, as Recorder does with its contexts.
        return dispatch(Any(args[0]), Any(args[1]));
      });
  CallGlobal("testhost.SetTileDispatch", {Any(function)});
}

void TileDispatchTest::SetMode(std::string_view mode) {
  CallGlobal("testhost.SetTileDispatchMode", {Any(mode)});
}

Told TellOf(const Any& context) {
  auto ctx = context.as<tvm::vura::DispatchContext>();
  std::vector<std::string> tags;
  // Only the tags are kept, not the variables they map to. They are sorted for the same reason as
  // in Entries.
  for (const auto& entry : ctx->launch_vars.items())
    tags.push_back(entry.first.as<tvm_ffi::String>().str());
  std::sort(tags.begin(), tags.end());
  std::string launch;
  for (const std::string& tag : tags) launch += (launch.empty() ? "" : " ") + tag;
  return Told{ctx->scope_name.str(), Entries(ctx->split_first), Entries(ctx->split_second), launch,
              Entries(ctx->var_ranges)};
}

Any Implementation(Any body) {
  // The same shape as Func with a None target and no parameters, so the attribute dictionary is
  // empty.
  return Node("vura.PrimFunc",
              {{"ty", tvm_test::MissingType()},
               {"attrs", Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map())}})},
               {"params", tvm_test::Array({})},
               {"return_type", Node("ir.TupleType", {{"fields", tvm_test::Array({})}})},
               {"body", body}});
}

std::function<Any(const Any&, const Any&)> Recorder::dispatch(int64_t value) {
  // The returned function holds a pointer to this recorder, so the recorder must outlive every
  // call of it. Each call appends to both vectors, which keeps told[i] and contexts[i] about the
  // same call.
  return [this, value](const Any&, const Any& context) {
    // The text is taken before the context is stored, so a context that TellOf fails on adds to
    // neither vector.
    told.push_back(TellOf(context));
    contexts.push_back(context);
    return Implementation(Eval(value));
  };
}

}  // namespace tile_test
