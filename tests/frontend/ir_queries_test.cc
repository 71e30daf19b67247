// The IR queries of the service surface, semantic IR JSON and the module
// manifest, over IR built by the test host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_values.h"
#include "ffi/array.h"
#include "ffi/string.h"
#include "frontend/ir_queries.h"
#include "frontend/json.h"
#include "frontend/manifest.h"
#include "frontend/serialization.h"
#include "host_values.h"
#include "kernel_values.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/layout.h"

namespace ir_queries_test {
namespace {

using frontend_test::Obj;
using tvm_ffi::Any;

// The type keys of a node list, in order.
std::vector<std::string> Keys(const tvm_ffi::Array& nodes) {
  std::vector<std::string> keys;
  for (tvm_ffi::AnyView v : nodes) keys.push_back(v.type_name());
  return keys;
}

bool Same(tvm_ffi::AnyView a, const Any& b) { return a.object() == b.object(); }

// The sum takes its type from the left operand, so a must be a node with a "ty" field. The type
// object is shared, not rebuilt.
Any Add(Any a, Any b) { return tvm_test::Node("prim.Add", {{"ty", tvm_test::Field(a, "ty")}, {"lhs", a}, {"rhs", b}}); }
Any Seq(std::initializer_list<Any> stmts) { return tvm_test::Node("vura.SeqStmt", {{"stmts", tvm_test::Array(stmts)}}); }

// ---------------------------------------------------------------- post order

TEST(PostOrderNodes, EachNodeOnceChildrenFirst) {
  Any x = tvm_test::Var("x", "int32");
  tvm_ffi::Array shared = frontend::post_order_nodes(Obj(Add(x, x)));
  // x is both operands but is listed once, and the type objects are not listed at all.
  EXPECT_EQ(Keys(shared), (std::vector<std::string>{"ir.Var", "prim.Add"}));

  // Two literals with equal content but separate objects: both must appear in the list, because
  // nodes are told apart by identity.
  Any one = tvm_test::IntImm("int32", 1), twin = tvm_test::IntImm("int32", 1);
  Any first = tvm_test::Evaluate(Add(one, twin)), second = tvm_test::Evaluate(x);
  Any seq = Seq({first, second});
  tvm_ffi::Array nodes = frontend::post_order_nodes(Obj(seq));
  // The order follows the fields: the operands one and twin, their sum, the first Evaluate, then x
  // and the second Evaluate, and the sequence last at index 6.
  EXPECT_EQ(Keys(nodes), (std::vector<std::string>{"ir.IntImm", "ir.IntImm", "prim.Add", "vura.Evaluate",
                                                   "ir.Var", "vura.Evaluate", "vura.SeqStmt"}));
  EXPECT_TRUE(Same(nodes[0], one));
  EXPECT_TRUE(Same(nodes[1], twin));
  EXPECT_TRUE(Same(nodes[6], seq));
  // A null root gives an empty list, not an error.
  EXPECT_TRUE(frontend::post_order_nodes(tvm_ffi::ObjectRef()).empty());
}

// ---------------------------------------------------------------- statements

TEST(WalkStatements, ParentsFirstAndOnlyTheBodyOfAnAttribute) {
  Any i = tvm_test::Var("i", "int32");
  Any inner = tvm_test::Evaluate(tvm_test::Var("y", "int32"));
  // The loop's variable, min and extent are expressions, so its body is the only thing under it
  // that the walk should list.
  Any loop = tvm_test::Node("vura.For", {{"loop_var", i},
                                         {"min", tvm_test::IntImm("int32", 0)},
                                         {"extent", tvm_test::IntImm("int32", 4)},
                                         {"kind", Any(0)},
                                         {"body", inner},
                                         {"annotations", Any(tvm_ffi::Map())}});
  // The attribute's node is a statement: it is not entered.
  Any hidden = tvm_test::Evaluate(tvm_test::IntImm("int32", 7));
  Any attr = tvm_test::Node("vura.AttrStmt", {{"node", hidden},
                                              {"attr_key", Any("pragma")},
                                              {"value", tvm_test::IntImm("int32", 1)},
                                              {"body", loop}});
  tvm_ffi::Array statements = frontend::walk_statements(Obj(attr));
  // The three are the attribute, the loop and the loop's body. If the walk entered the attribute's
  // node, hidden would make a fourth.
  ASSERT_EQ(statements.size(), 3);
  EXPECT_TRUE(Same(statements[0], attr));
  EXPECT_TRUE(Same(statements[1], loop));
  EXPECT_TRUE(Same(statements[2], inner));

  // The same hidden statement is listed here, because a sequence's children are entered, unlike an
  // attribute's node.
  Any seq = Seq({inner, hidden});
  EXPECT_EQ(Keys(frontend::walk_statements(Obj(seq))),
            (std::vector<std::string>{"vura.SeqStmt", "vura.Evaluate", "vura.Evaluate"}));
  // A root that is an expression holds no statements, so the result is empty.
  EXPECT_TRUE(frontend::walk_statements(Obj(Add(i, i))).empty());
}

// ---------------------------------------------------------------- substitute

TEST(Substitute, ReplacesMappedVariablesCopyOnWrite) {
  Any x = tvm_test::Var("x", "int32"), y = tvm_test::Var("y", "int32"), z = tvm_test::Var("z", "int32");
  // x occurs in both the outer and the inner sum, so replacing it has to rebuild both, while y can
  // stay as it is.
  Any sum = Add(x, Add(x, y));
  tvm_ffi::ObjectRef root = Obj(sum);
  // When nothing is replaced the very same root object comes back, both for an empty map and, on
  // the next line, for a map whose variable z does not occur.
  EXPECT_TRUE(frontend::substitute(root, tvm_ffi::Map()).same_as(root));
  EXPECT_TRUE(frontend::substitute(root, tvm_ffi::Map({{z, Any(tvm_test::IntImm("int32", 1))}})).same_as(root));

  Any seven = tvm_test::IntImm("int32", 7);
  tvm_ffi::ObjectRef replaced = frontend::substitute(root, tvm_ffi::Map({{x, seven}}));
  EXPECT_FALSE(replaced.same_as(root));
  tvm_ffi::Array nodes = frontend::post_order_nodes(replaced);
  // The new tree is seven + (seven + y). The replacement is one object used in both places, so it
  // is listed once, followed by y, the inner sum and the outer sum.
  EXPECT_EQ(Keys(nodes), (std::vector<std::string>{"ir.IntImm", "ir.Var", "prim.Add", "prim.Add"}));
  EXPECT_TRUE(Same(nodes[0], seven));
  // The untouched variable is the original object, not a copy.
  EXPECT_TRUE(Same(nodes[1], y));
  // A variable equal to a mapped one but another object stays.
  Any twin = tvm_test::Var("x", "int32");
  EXPECT_TRUE(frontend::substitute(Obj(twin), tvm_ffi::Map({{x, seven}})).same_as(Obj(twin)));
}

// ---------------------------------------------------------------- layouts

tvm::vura::Iter Iter(int64_t extent, int64_t stride, std::string_view axis) {
  return tvm::vura::Iter::new_(tvm::ir::IntImm::new_("int32", extent), tvm::ir::IntImm::new_("int32", stride),
                               tvm::vura::Axis::get(axis));
}

// Reads the "value" field of each expression, so it works only when the offsets have been folded
// to integer literals.
std::vector<int64_t> Offsets(const tvm_ffi::Array& exprs) {
  std::vector<int64_t> out;
  for (tvm_ffi::AnyView e : exprs) out.push_back(tvm_test::Field(Any(e), "value").as<int64_t>());
  return out;
}

TEST(LayoutLinearOffsets, MemoryOffsetsOfTheFirstIndices) {
  auto layout = tvm::vura::TileLayout::new_({Iter(2, 8, "m"), Iter(4, 1, "m")}, {}, tvm::vura::AxisOffsets(tvm_ffi::Map()));
  // The last iterator varies fastest: an index splits into outer * 4 + inner, and its offset is
  // outer * 8 + inner * 1. Index 3 is (0, 3) and gives 3, index 4 is (1, 0) and gives 8, index 5
  // is (1, 1) and gives 9.
  EXPECT_EQ(Offsets(frontend::layout_linear_offsets(layout, 6)), (std::vector<int64_t>{0, 1, 2, 3, 8, 9}));
  // A count of zero, or a negative one as on the next line, gives an empty list.
  EXPECT_TRUE(frontend::layout_linear_offsets(layout, 0).empty());
  EXPECT_TRUE(frontend::layout_linear_offsets(layout, -3).empty());

  auto lanes = tvm::vura::TileLayout::new_({Iter(4, 1, "laneid")}, {}, tvm::vura::AxisOffsets(tvm_ffi::Map()));
  // A lane iterator picks a lane, not a place in memory, so index 1 has offset 0 just like index
  // 0, although the iterator's stride is 1.
  EXPECT_EQ(Offsets(frontend::layout_linear_offsets(lanes, 2)), (std::vector<int64_t>{0, 0}));
}

// ---------------------------------------------------------------- semantic IR JSON

// x + 2, its nodes with spans or without.
Any SpannedSum(bool with_spans) {
  // One type object serves all three nodes, so the two variants of the graph share types in the
  // same way and differ only in their spans.
  Any ty = tvm_test::PrimType("int32");
  // Without spans the field is still given, holding a null value.
  auto span = [&](int32_t line) { return with_spans ? tvm_test::Span(line) : Any(); };
  Any x = tvm_test::Node("ir.Var", {{"ty", ty}, {"name", Any("x")}, {"span", span(3)}});
  Any two = tvm_test::Node("ir.IntImm", {{"ty", ty}, {"value", Any(2)}, {"span", span(3)}});
  return tvm_test::Node("prim.Add", {{"ty", ty}, {"lhs", x}, {"rhs", two}, {"span", span(4)}});
}

TEST(SemanticIrJson, SpansLeaveNoTrace) {
  tvm_ffi::Any version("0.21");
  std::string plain = frontend::serialization::semantic_ir_json(Obj(SpannedSum(false)), version).str();
  std::string spanned = frontend::serialization::semantic_ir_json(Obj(SpannedSum(true)), version).str();
  EXPECT_EQ(plain, spanned);
  EXPECT_NE(plain.find("\"tvm_version\":\"0.21\""), std::string::npos) << plain;
  EXPECT_EQ(spanned.find("ir.Span"), std::string::npos);

  std::string other = frontend::serialization::semantic_ir_json(Obj(SpannedSum(true)), Any("0.22")).str();
  size_t at = plain.find("0.21");
  ASSERT_NE(at, std::string::npos);
  // The version is the only difference between the two texts: cutting the four characters of
  // "0.21" out of plain and putting "0.22" there must give the other text exactly.
  EXPECT_EQ(other, plain.substr(0, at) + "0.22" + plain.substr(at + 4));
}

TEST(SemanticIrJson, ReplaceKeepsEntriesAndTheirOrder) {
  tvm_ffi::Map map({{Any("a"), Any(1)}, {Any("b"), Any(2)}, {Any("c"), Any(3)}});
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& [k, v] : frontend::serialization::replace(map, "b", Any(20)).items()) {
    got.emplace_back(k.as<tvm_ffi::String>().str(), v.as<int64_t>());
  }
  // The replaced entry keeps its place between "a" and "c"; it is not moved to the end.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", 20}, {"c", 3}}));
  // Replacing an absent key adds nothing: the map keeps its three entries.
  EXPECT_EQ(frontend::serialization::replace(map, "z", Any(9)).items().size(), 3u);
  EXPECT_FALSE(frontend::serialization::replace(map, "z", Any(9)).contains(Any("z")));
}

// The span edit on node entries: entries held by the list alone are edited
// in place, shared ones (the entry or its data held elsewhere too) are
// replaced by edited copies that keep their entries' order, and the holder
// elsewhere sees no change; entries of other shapes stay as they are.
TEST(SemanticIrJson, SpanEditLeavesSharedEntriesUntouched) {
  auto data = [](int64_t span) {
    // The span sits between two other fields, so a copy that moved it to the end would show up in
    // the key order checked below.
    return tvm_ffi::Map({{Any("a longer field"), Any(1)}, {Any("span"), Any(span)}, {Any("z"), Any(2)}});
  };
  auto node = [](tvm_ffi::Map fields) {
    return tvm_ffi::Map({{Any("type"), Any("ir.Var")}, {Any("data"), Any(std::move(fields))}});
  };
  auto span_of = [](const Any& entry) {
    return entry.as<tvm_ffi::Map>().at(Any("data")).as<tvm_ffi::Map>().at(Any("span")).as<int64_t>();
  };
  // This local keeps a second reference to the whole entry. For shared_data below, the entry
  // belongs to the list alone but the data map inside it has a second holder.
  tvm_ffi::Map shared_entry = node(data(3));
  tvm_ffi::Map shared_data = data(4);
  // Shapes without a span to edit: two values that are no maps, a map without "data", one whose
  // "data" is an integer, and a node whose data has no "span".
  const Any others[] = {Any(5), Any("text"), Any(tvm_ffi::Map({{Any("type"), Any("None")}})),
                        Any(tvm_ffi::Map({{Any("data"), Any(6)}})), Any(node(tvm_ffi::Map({{Any("x"), Any(7)}})))};
  std::vector<Any> nodes = {Any(node(data(2))), Any(shared_entry), Any(node(shared_data))};
  nodes.insert(nodes.end(), std::begin(others), std::end(others));
  // A raw pointer, because another Any would count as a second holder and turn the in-place case
  // into the shared one.
  const TVMFFIObject* alone = nodes[0].object();  // no reference kept

  frontend::serialization::drop_spans(nodes, 9);

  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(span_of(nodes[i]), 9) << i;
  // The same address as before shows that the entry was edited in place.
  EXPECT_EQ(nodes[0].object(), alone);
  // The shared entry was replaced by a copy in the list; its other holder still reads span 3 on
  // the next line.
  EXPECT_NE(nodes[1].object(), shared_entry.ObjectRef::get());
  EXPECT_EQ(span_of(Any(shared_entry)), 3);
  EXPECT_EQ(shared_data.at(Any("span")).as<int64_t>(), 4);
  std::vector<std::string> keys;
  for (const auto& [k, v] : nodes[2].as<tvm_ffi::Map>().at(Any("data")).as<tvm_ffi::Map>().items()) {
    keys.push_back(k.as<tvm_ffi::String>().str());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a longer field", "span", "z"}));
  // Compares the raw payloads: the number for an integer, the address for a map. An equal copy of
  // a map would therefore fail here.
  for (size_t i = 0; i < std::size(others); ++i) EXPECT_EQ(nodes[3 + i].raw().v_int64, others[i].raw().v_int64) << i;
}

// ---------------------------------------------------------------- manifest

frontend::analyze::KernelPlan Plan(std::string name, std::vector<Any> nodes) {
  frontend::analyze::KernelPlan plan(
      frontend_test::Func({}, frontend_test::Nop()).as<tvm::vura::stmt::PrimFunc>());
  // The facts are a JSON object with sorted keys, so "buffers" is written before "name" in the
  // expected texts whatever the order here.
  plan.facts = {{"name", std::move(name)}, {"buffers", nlohmann::json::array()}};
  plan.nodes = tvm_ffi::Array::from(std::move(nodes));
  return plan;
}

TEST(ModuleManifest, KernelsInOrderWithTheirNodeLists) {
  Any a = tvm_test::Var("a", "int32"), b = tvm_test::Var("b", "int32");
  std::vector<frontend::analyze::KernelPlan> plans;
  // The quote and the newline in the name check that strings are escaped when the manifest text is
  // written.
  plans.push_back(Plan("first \"q\"\nline", {a, b}));
  plans.push_back(Plan("second", {b}));
  frontend::ModuleManifest manifest = frontend::module_manifest(std::move(plans));
  EXPECT_EQ(manifest.text.str(),
            R"({"kernels":[{"buffers":[],"name":"first \"q\"\nline"},{"buffers":[],"name":"second"}]})");
  ASSERT_EQ(manifest.node_lists.size(), 2);
  auto first = manifest.node_lists[0].as<tvm_ffi::Array>();
  ASSERT_EQ(first.size(), 2);
  // b appears in the lists of both kernels; the manifest refers to the original object, not to a
  // copy.
  EXPECT_TRUE(Same(first[1], b));
  EXPECT_EQ(manifest.node_lists[1].as<tvm_ffi::Array>().size(), 1);
  // No slots at all: the contract is built from the same document.
  EXPECT_TRUE(std::holds_alternative<frontend::host_abi::Contract>(manifest.contract));

  frontend::ModuleManifest empty = frontend::module_manifest({});
  EXPECT_EQ(empty.text.str(), R"({"kernels":[]})");
  EXPECT_TRUE(empty.node_lists.empty());
  // The contract is a variant of a Contract or an error message. With no kernels it holds the
  // message, while the text and the node lists are still produced.
  EXPECT_EQ(std::get<std::string>(empty.contract), "TalVex host ABI requires at least one kernel");
}

// The source map joins the facts at its key's place in key order; its text
// is checked like every other text of the manifest.
TEST(ModuleManifest, SourceMapAmongTheFactsInKeyOrder) {
  Any span = tvm_test::Node("ir.Span", {{"source_name", tvm_test::Node("ir.SourceName", {{"name", Any("k.py")}})},
                                        {"line", Any(int64_t{3})}, {"column", Any(int64_t{1})},
                                        {"end_line", Any(int64_t{3})}, {"end_column", Any(int64_t{9})}});
  frontend::analyze::SourceMap two;
  // Entries are numbered from 0 in the order they are appended. This one has no op name, so the
  // key "op_name" is left out of its text, while its null span is written as null.
  two.append("Var", std::nullopt, tvm_ffi::ObjectRef(), "x");
  two.append("Call", std::string("vura.cuda.thread_rank"), Obj(span), "f(\"q\")\n\x01");
  const std::string two_text =
      R"([{"kind":"Var","op_id":0,"span":null,"text":"x"},{"kind":"Call","op_id":1,"op_name":"vura.cuda.thread_rank",)"
      R"("span":{"column":1,"end_column":9,"end_line":3,"kind":"span","line":3,"source_name":"k.py"},)"
      R"("text":"f(\"q\")\n\u0001"}])";
  struct Case {
    const char* label;
    nlohmann::json facts;
    frontend::analyze::SourceMap source_map;
    std::string text;
  };
  // The three cases put source_map at each possible place in key order: "scalars" < "source_map" <
  // "structural_hash", after "name", and before "tensor_maps". An empty source map is still
  // written, as [].
  const Case cases[] = {
      {"between keys", {{"name", "k"}, {"structural_hash", "7"}, {"scalars", nlohmann::json::array()}}, two,
       R"({"kernels":[{"name":"k","scalars":[],"source_map":)" + two_text + R"(,"structural_hash":"7"}]})"},
      {"last", {{"name", "k"}}, {}, R"({"kernels":[{"name":"k","source_map":[]}]})"},
      {"first", {{"tensor_maps", nlohmann::json::array()}}, {}, R"({"kernels":[{"source_map":[],"tensor_maps":[]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<frontend::analyze::KernelPlan> plans;
    plans.push_back(Plan("unused", {}));
    // Replaces the facts that Plan filled in, so the name "unused" must not show up in the text.
    plans.back().facts = c.facts;
    plans.back().source_map = c.source_map;
    EXPECT_EQ(frontend::module_manifest(std::move(plans)).text.str(), c.text);
  }
  // Kernels without a source map before and between those with one: the
  // text is written around the first source map's own entries, and the
  // plans keep their node lists.
  std::vector<frontend::analyze::KernelPlan> four;
  for (int k = 0; k < 4; ++k) {
    four.push_back(Plan("unused", {tvm_test::Var("v", "int32")}));
    four.back().facts = {{"name", "k" + std::to_string(k)}};
    // Kernels 1 and 3 get a source map, 0 and 2 do not, so the text has to handle a plain kernel
    // both first and between two with maps.
    if (k % 2 == 1) four.back().source_map = two;
  }
  frontend::ManifestText taken = frontend::take_manifest_text(four);
  const std::string with_map = R"(,"source_map":)" + two_text + "}";
  EXPECT_EQ(taken.text.str(), R"({"kernels":[{"name":"k0"},{"name":"k1")" + with_map + R"(,{"name":"k2"},{"name":"k3")" +
                                  with_map + "]}");
  // Taking the text also takes the source maps out of the plans. The node lists stay behind and
  // can still be moved out afterwards, as the next line does.
  for (const frontend::analyze::KernelPlan& plan : four) EXPECT_FALSE(plan.source_map);
  EXPECT_EQ(frontend::node_lists(std::move(four)).size(), 4);

  // Text that is not valid UTF-8 is held with U+FFFD in its place, and the
  // source map remembers where it first met such text.
  frontend::analyze::SourceMap invalid;
  invalid.append("Var", std::nullopt, tvm_ffi::ObjectRef(), "ok");
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so entries 1 and 2 are both invalid and
  // entry 0 is not.
  invalid.append("Var", std::nullopt, tvm_ffi::ObjectRef(), "a\xff");
  invalid.append("Var", std::nullopt, tvm_ffi::ObjectRef(), "\xfe");
  ASSERT_TRUE(invalid.first_invalid());
  EXPECT_EQ(invalid.first_invalid()->op_id, 1u);
  // The record keeps the original bytes, while the manifest text below holds the replacement
  // character instead.
  EXPECT_EQ(invalid.first_invalid()->text, "a\xff");
  std::vector<frontend::analyze::KernelPlan> plans;
  plans.push_back(Plan("k", {}));
  plans.back().source_map = invalid;
  std::string text = frontend::module_manifest(std::move(plans)).text.str();
  EXPECT_TRUE(frontend::json::is_valid_utf8(text));
  EXPECT_NE(text.find(R"({"kind":"Var","op_id":1,"span":null,"text":"a)" "\uFFFD" R"("})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"kind":"Var","op_id":2,"span":null,"text":")" "\uFFFD" R"("})"), std::string::npos) << text;
}

TEST(ModuleManifest, BufferParametersInOrder) {
  Any a = tvm_test::BufferVar("A", "float32", "global"), n = tvm_test::Var("n", "int32");
  Any b = tvm_test::BufferVar("B", "float16", "global");
  Any func = tvm_test::Node("vura.PrimFunc", {{"params", tvm_test::Array({a, n, b})},
                                              {"body", tvm_test::Evaluate(n)},
                                              {"attrs", tvm_test::Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map())}})},
                                              {"return_type", tvm_test::MissingType()},
                                              {"ty", tvm_test::MissingType()}});
  // The scalar n stands between the two buffers and must be skipped, leaving A and B in parameter
  // order.
  tvm_ffi::Array buffers = frontend::buffer_parameters(func.as<tvm::vura::stmt::PrimFunc>());
  ASSERT_EQ(buffers.size(), 2);
  EXPECT_TRUE(Same(buffers[0], a));
  EXPECT_TRUE(Same(buffers[1], b));
}

}  // namespace
}  // namespace ir_queries_test
