/*
 * Implements the two recording mutators and the node builders that the default-rewrite tests
 * share. A run hands values to a mutator's override or default hook, which records what it was
 * offered and answers with a replacement from a map, the value itself or the default's rewrite. To
 * execute a test's code in the middle of a run, run_inside stores it with a marker node and starts
 * a run on the marker; the hook calls the code on meeting that marker. ExpectRewrites sends one
 * node through two such mutators, one with an empty map and one with a single replacement, and
 * compares the results field by field.
 */
#include "defaults_fixtures.h"

#include <utility>

#include "ir_values.h"
#include "tvm/vura/tile_primitive.h"

namespace defaults_test {

// The marker is tested first, so it is neither recorded nor looked up, even if `replace` has a key
// -1.
MutateResult Rewriter::mutate_literal(tvm::ir::IntImm literal, uint32_t kind) {
  if (Same(literal, marker_)) {
    if (inside_) inside_(kind);
    return MutateResult::value(Any(std::move(literal)));
  }
  // Read before `literal` can be moved into the answer below.
  const int64_t value = literal->value_i64();
  offered.push_back(value);
  auto found = replace.find(value);
  return MutateResult::value(found == replace.end() ? Any(std::move(literal)) : found->second);
}

void Rewriter::run_inside(std::function<void(uint32_t kind)> body) {
  marker_ = Int(-1);
  inside_ = std::move(body);
  frame::run(*this, marker_);
  // Cleared after the run, so that the mutator keeps neither the closure's captures nor the marker
  // node alive.
  inside_ = nullptr;
  marker_ = Any();
}

// One table serves all three types, which differ only in the default hook and in how values are
// rewritten.
constexpr frame::Override kRewriterOverrides[] = {frame::exact<&Rewriter::mutate_literal>};
const frame::MutatorType Rewriter::kType{kRewriterOverrides, &defaults::mutate_stmt_expr_default};
const frame::MutatorType Rewriter::kRemapType{kRewriterOverrides,
                                              &defaults::buffer_remaps_default<&Rewriter::remaps>};
const frame::MutatorType Rewriter::kNestedRemapType{
    kRewriterOverrides, &defaults::buffer_remaps_default<&Rewriter::remaps>,
    frame::ValueRewrite::kNestedRun};

MutateResult Swapper::swap_or_default(frame::Mutator& self, AnyView value, uint32_t kind) {
  auto& swapper = static_cast<Swapper&>(self);
  if (value.is_object() && value.object() == swapper.marker_.object()) {
    if (swapper.inside_) swapper.inside_(kind);
    return MutateResult::value(Any(value));
  }
  // Recorded before the lookup, so a swapped object is listed too; its children are not, because
  // its replacement is returned without a descent.
  if (value.is_object()) swapper.offered.emplace_back(value);
  auto found = swapper.swaps.find(value.object());
  // The second is_object test keeps a plain value, such as an integer, from matching a key.
  if (value.is_object() && found != swapper.swaps.end()) return MutateResult::value(found->second);
  return defaults::mutate_stmt_expr_default(self, value, kind);
}

void Swapper::run_inside(std::function<void(uint32_t kind)> body) {
  marker_ = Eval(0);
  inside_ = std::move(body);
  frame::run(*this, marker_);
  inside_ = nullptr;
  marker_ = Any();
}

// With an empty override list, dispatch has nothing to match and goes straight to the hook.
const frame::MutatorType Swapper::kType{{}, &Swapper::swap_or_default};

std::vector<std::string> Offered(const Swapper& swapper) {
  std::vector<std::string> out;
  for (const Any& value : swapper.offered) out.push_back(Describe(value.view()));
  return out;
}

void ExpectRewrites(const RewriteCase& c) {
  SCOPED_TRACE(c.label);
  Rewriter unchanged;
  EXPECT_TRUE(Same(frame::run(unchanged, c.node), c.node));
  EXPECT_EQ(unchanged.offered, c.offered);
  Rewriter changer;
  // Adding 100 makes the new literal differ from the old: 2 becomes 102. A case that leaves
  // `changed_value` at -1 maps a literal its node does not contain.
  changer.replace[c.changed_value] = Int(c.changed_value + 100);
  Any out = frame::run(changer, c.node);
  if (c.changed_field == nullptr) {
    EXPECT_TRUE(Same(out, c.node));
    return;
  }
  // Fatal, since the field comparisons below mean nothing if the node itself came back.
  ASSERT_FALSE(Same(out, c.node));
  EXPECT_EQ(out.type_name(), c.node.type_name());
  EXPECT_FALSE(Same(FieldOf(out, c.changed_field), FieldOf(c.node, c.changed_field)));
  for (const char* field : c.kept_fields) {
    EXPECT_TRUE(Same(FieldOf(out, field), FieldOf(c.node, field))) << field;
  }
}

Any Eval(int64_t value) { return tvm_test::Evaluate(Int(value)); }

Any Str(std::string_view text) { return tvm_test::StringImm(text); }

Any Config(std::initializer_list<tvm_ffi::Map::Entry> entries) { return Any(tvm_ffi::Map(entries)); }

namespace {
Any ArrayOf(std::vector<Any> items) { return Any(tvm_ffi::Array::from(std::move(items))); }
}  // namespace

Any Buffer(std::vector<Any> shape, std::vector<Any> strides, Any elem_offset,
           std::vector<Any> allocated_addr, Any layout) {
  Any type = tvm_test::Node("vura.BufferType", {{"dtype", tvm_test::PrimType("int32")},
                                                {"scope", Any("global")},
                                                {"shape", ArrayOf(std::move(shape))},
                                                {"strides", ArrayOf(std::move(strides))},
                                                {"elem_offset", std::move(elem_offset)},
                                                {"data_alignment", Any(64)},
                                                {"offset_factor", Any(1)},
                                                {"layout", std::move(layout)},
                                                {"allocated_addr", ArrayOf(std::move(allocated_addr))}});
  return tvm_test::Node("ir.Var", {{"ty", type}, {"name", Any("B")}});
}

Any Range(const Any& min, const Any& extent) {
  return tvm_test::Node("ir.Range", {{"min", min}, {"extent", extent}});
}

Any Region(const Any& buffer, std::vector<Any> ranges) {
  return tvm_test::Node("ir.TensorRegion", {{"ty", tvm_test::MissingType()},
                                            {"buffer", buffer},
                                            {"region", ArrayOf(std::move(ranges))}});
}

Any TileCall(std::vector<Any> args, std::initializer_list<tvm_ffi::Map::Entry> config) {
  auto scope = tvm_ffi::convert<tvm::vura::ExecScope>(AnyView(tvm_lib::HostExecScope(5)));
  return Any(tvm::vura::TilePrimitiveCall::from_fields(
      tvm::ir::Op::get("vura.copy"), tvm_ffi::Array::from(std::move(args)), tvm_ffi::Array(),
      tvm_ffi::Map(config), Any(), std::move(scope), std::nullopt));
}

std::string Describe(AnyView value) {
  // Only an exact match of the type index makes the cast below valid. Literal 8 gives "8", an
  // array "ffi.Array".
  if (value.type_index() == tvm::ir::IntImmObj::type_index()) {
    return std::to_string(reinterpret_cast<const tvm::ir::IntImmObj*>(value.object())->value_i64());
  }
  return value.type_name();
}

}  // namespace defaults_test
