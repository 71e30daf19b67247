// Kernel facts node by node: source-map entries, unknown kinds, the reasons
// of each node kind, and the node text's header form, cut and fallback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

#include "decode_values.h"
#include "ffi/function.h"
#include "frontend/analyze/kernel/facts.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/ir_queries.h"
#include "host_values.h"
#include "kernel_values.h"

namespace facts_test {
namespace {

using frontend::analyze::KernelFacts;
using frontend_test::Any;
using frontend_test::Bin;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;

// Runs single nodes through KernelFacts and turns the outcome into one string. Record fills
// facts_, and Text and Entries then read what it left there, so they describe the latest Record
// call.
class RecordNode : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  // The facts of `nodes` recorded in order, or the failure.
  std::string Record(const std::vector<Any>& nodes) {
    // Starting from empty facts makes the op ids begin at 0 again, which is why the cases expect
    // "op#0" whatever ran before them.
    facts_ = KernelFacts();
    for (const Any& node : nodes) {
      // The first failure ends the run. Facts from earlier nodes stay in facts_ and can still be
      // inspected.
      if (auto failure = facts_.record_node(ctx_, Obj(node))) return FailureText(*failure);
    }
    std::string out;
    // Unknown kinds come first and reasons after, whatever order they were recorded in. Each ends
    // in a bar, so an empty string means that nothing was objected to.
    for (const std::string& kind : facts_.unsupported_kinds) out += kind + "|";
    for (const std::string& reason : facts_.reasons) out += reason + "|";
    return out;
  }
  std::string Text(const Any& node) {
    std::string failure = Record({node});
    // A source map without exactly one entry means the node was not recorded, so the text returned
    // is the failure.
    if (facts_.source_map.size() != 1) return failure;
    return Entries()[0]["text"].get<std::string>();
  }
  // The source map's entries, read back from its text.
  nlohmann::json Entries() const {
    std::string text;
    facts_.source_map.write(text);
    return nlohmann::json::parse(text);
  }
  KernelFacts facts_;
};

TEST_F(RecordNode, SourceMapEntriesInPostOrder) {
  // Both variables are shared between the loop and the branch below, to show that a shared node
  // gets one entry.
  Any i = tvm_test::Var("i", "int32"), n = tvm_test::Var("n", "int32");
  Any rank = frontend_test::OpCall("vura.cuda_thread_rank", {}, "int32");
  Any loop = frontend_test::Loop(i, n, tvm_test::Evaluate(rank));
  Any branch = tvm_test::Node("vura.IfThenElse", {{"condition", Bin("LT", i, n)},
                                                  {"then_branch", frontend_test::Nop()},
                                                  {"else_branch", tvm_test::Evaluate(i)}});
  Any span = tvm_test::Node("ir.Span", {{"source_name", tvm_test::Node("ir.SourceName", {{"name", Any("k.py")}})},
                                        {"line", Any(int64_t{3})}, {"column", Any(int64_t{1})},
                                        {"end_line", Any(int64_t{3})}, {"end_column", Any(int64_t{9})}});
  Any spanned = tvm_test::Node("vura.Evaluate", {{"value", I32(5)}, {"span", span}});
  Any body = frontend_test::Seq({loop, branch, spanned});
  std::vector<Any> nodes;
  // Children come before their parents in this order, and the position in it becomes the op id.
  for (const tvm_ffi::AnyView node : frontend::post_order_nodes(Obj(body))) nodes.emplace_back(node);
  EXPECT_EQ(Record(nodes), "");
  const nlohmann::json entries = Entries();
  ASSERT_EQ(entries.size(), facts_.source_map.size());
  std::vector<std::string> texts;
  for (const auto& entry : entries) {
    texts.push_back(entry["kind"].get<std::string>() + " " + entry["text"].get<std::string>());
  }
  // The variables i and n appear once although they are used in several places, while "IntImm 0"
  // appears twice because the loop's start and the empty statement hold separate objects. Compound
  // statements show their header with "..." for the body, and a sequence shows just its length.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Var i", "IntImm 0", "Var n", "Call vura.cuda_thread_rank()", "Evaluate vura.cuda_thread_rank()",
                       "For for i in range(n):\n  ...", "LT i < n", "IntImm 0", "Evaluate T.evaluate(0)",
                       "Evaluate T.evaluate(i)", "IfThenElse if i < n:\n  ...\nelse:\n  ...", "IntImm 5",
                       "Evaluate T.evaluate(5)", "SeqStmt SeqStmt(3 statements)"}));
  // The operator name and the printed text are separate facts: op_name has "vura.cuda.thread_rank"
  // where the text has "vura.cuda_thread_rank()". A node without a span writes null.
  EXPECT_EQ(entries[3].dump(),
            R"json({"kind":"Call","op_id":3,"op_name":"vura.cuda.thread_rank","span":null,"text":"vura.cuda_thread_rank()"})json");
  // The op_name key is left out for a variable rather than written as null.
  EXPECT_FALSE(entries[0].contains("op_name"));
  // Entry 12 is the statement that was given the span. The nested source name node is flattened to
  // its string.
  EXPECT_EQ(entries[12]["span"].dump(),
            R"({"column":1,"end_column":9,"end_line":3,"kind":"span","line":3,"source_name":"k.py"})");
  for (size_t k = 0; k < entries.size(); ++k) EXPECT_EQ(entries[k]["op_id"], k);
}

TEST_F(RecordNode, ReasonsByNodeKind) {
  Any flag = tvm_test::Var("b", "bool"), x = tvm_test::Var("x", "float32");
  Any v = tvm_test::Var("v", "float32x4"), i = tvm_test::Var("i", "int32");
  // The two handle buffers differ in storage scope: a one-element local_scalar handle may be
  // loaded, a shared one may not.
  Any handle = frontend_test::Buffer("H", "handle", {I32(1)}, "local_scalar");
  Any shared_handle = frontend_test::Buffer("G", "handle", {I32(1)}, "shared");
  // float8_e5m2 is a known dtype without the buffer or the cast capability, so it serves for the
  // store case here and by name in the cast case.
  Any fp8 = frontend_test::Buffer("F", "float8_e5m2", {I32(4)});
  struct Case {
    const char* name;
    Any node;
    std::string expected;
  };
  // An expected empty string marks a node that is accepted. "and of floats" yields its reason
  // twice, once per operand, while the shift has one unsuitable operand and yields one. The
  // shuffle index 4 is the first value past the four lanes of float32x4, and 8 lanes is past the
  // two sizes a ramp allows.
  const Case cases[] = {
      {"let is an unknown kind",
       tvm_test::Node("prim.Let", {{"ty", tvm_test::PrimType("int32")}, {"var", i}, {"value", I32(1)}, {"body", i}}),
       "op#0:Let|"},
      {"shift of a bool", Bin("LShift", I32(1), flag),
       "op#0:shift_left requires scalar integer or boolean operands, got bool|"},
      {"and of bools", Bin("BitwiseAnd", flag, flag), ""},
      {"and of floats", Bin("BitwiseAnd", x, x),
       "op#0:bitwise_and requires scalar integer or boolean operands, got float32|"
       "op#0:bitwise_and requires scalar integer or boolean operands, got float32|"},
      {"cast without the capability", frontend_test::CastTo("float8_e5m2", x), "op#0:Cast(float32->float8_e5m2)|"},
      {"packed comparison", Bin("EQ", v, v),
       "op#0:EQ on packed vector storage requires an explicit CUDA/PTX vector operation|"},
      {"packed arithmetic", Bin("Add", v, v),
       "op#0:Add on packed vector storage requires an explicit CUDA/PTX vector operation|"},
      {"store of an unsupported dtype", frontend_test::Store(fp8, tvm_test::FloatImm("float8_e5m2", 0.0), {I32(0)}),
       "op#0:BufferStore(dtype=float8_e5m2)|"},
      {"register handle", frontend_test::Load(handle, {I32(0)}), ""},
      {"shared handle", frontend_test::Load(shared_handle, {I32(0)}), "op#0:TensorLoad(dtype=handle)|"},
      {"vector load", frontend_test::Load(frontend_test::Buffer("I", "int32", {I32(8)}), {frontend_test::Ramp(i, I32(1), 4)}, "float32x4"),
       "op#0:float32x4 vload requires float32 elements, got int32|"},
      {"ramp", frontend_test::Ramp(I32(0), I32(1), 8), "op#0:Ramp lane count must be 2 or 4, got 8|"},
      {"shuffle", frontend_test::ShuffleOf({v}, {I32(4)}, "float32"),
       "op#0:Shuffle index 4 is outside float32x4 lane range [0, 4)|"},
      {"attribute", frontend_test::Attr(I32(0), "pragma_x", I32(1), frontend_test::Nop()),
       "op#0:AttrStmt(attr_key=\"pragma_x\") has unsupported numerical semantics|"},
      {"loop", frontend_test::Loop(i, I32(4), frontend_test::Nop(), 2), "op#0:For(kind=VECTORIZED) is unsupported|"},
      {"tile call",
       tvm_test::Node("vura.TilePrimitiveCall",
                      {{"op", tvm_test::CallGlobal("ir.GetOp", {Any("vura.copy")})},
                       {"args", tvm_test::Array({})},
                       {"workspace", tvm_test::Array({})},
                       {"config", Any(tvm_ffi::Map())},
                       {"dispatch", Any()},
                       {"exec_scope", tvm_test::Node("vura.ExecScope", {{"kind", Any(int64_t{3})}})}}),
       "op#0:TilePrimitiveCall(vura.copy, scope=cta): unregistered tile operation|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case records its node alone; the operands are not recorded, so the reasons come from
    // the node itself.
    EXPECT_EQ(Record({c.node}), c.expected);
  }
  // The op id counts every node recorded before.
  EXPECT_EQ(Record({I32(1), Bin("LShift", I32(1), flag)}),
            "op#1:shift_left requires scalar integer or boolean operands, got bool|");
}

TEST_F(RecordNode, TextIsTrimmedCutAndNeverTheAddressPrinter) {
  // The host's printer of ir.Tuple answers what the case gives it.
  static std::string printed;
  // A static initialiser registers the printer once per process, even if the test is repeated. The
  // callable captures nothing and reads the static string when called, so each case can change the
  // answer without registering again.
  static const bool hooked = [] {
    tvm_ffi::Function hook = tvm_ffi::Function::from_callable(
        [](std::span<const tvm_ffi::AnyView>) -> Any { return Any(tvm_ffi::String(printed)); });
    // The name is passed with its length, 12 bytes, and without relying on a terminator.
    const TVMFFIByteArray name{"__ffi_repr__", 12};
    TVMFFIAny value = Any(hook).raw();
    return TVMFFITypeRegisterAttr(tvm_test::HostIndexOf("ir.Tuple"), &name, &value) == 0;
  }();
  // If the printer was not registered, the cases below would compare against the host's usual
  // text, so the test stops here.
  ASSERT_TRUE(hooked);
  // A fresh tuple per case: a call prints each node once and keeps a cut text by node.
  auto tuple_node = [] {
    return tvm_test::Node("ir.Tuple", {{"ty", tvm_test::Node("ir.TupleType", {{"fields", tvm_test::Array({})}})},
                                       {"fields", tvm_test::Array({})}});
  };
  // The two UTF-8 bytes of one character, used to tell a limit in characters from a limit in
  // bytes.
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& unit, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += unit;
    return s;
  };
  const std::string fallback = "NotCovered: node text falls back to the address printer";
  struct Case {
    std::string printed;
    std::string text;
  };
  // A text may have 1000 characters; one more cuts it to 997 plus "...", again 1000. The accented
  // case is 2002 bytes long and keeps 997 whole characters, so the limit counts characters. The
  // address form needs a name that does not start with a digit, then "(0x", at least one hex digit
  // and ")". The five rows at the end each miss one part of it and are kept as they are.
  const Case cases[] = {
      {" \n\t(x, y)\xe3\x80\x80\n", "(x, y)"},  // ideographic space trimmed too
      {repeat("a", 1000), repeat("a", 1000)},
      {repeat("a", 1001), repeat("a", 997) + "..."},
      {repeat(e_acute, 1001), repeat(e_acute, 997) + "..."},
      {"vura.Tuple_2(0x1f)", fallback},
      {"  _T(0xABCdef0)\n", fallback},
      {"T(0x)", "T(0x)"},
      {"T(0x1g)", "T(0x1g)"},
      {"(0x1f)", "(0x1f)"},
      {"9T(0x1f)", "9T(0x1f)"},
      {"T-1(0x1f)", "T-1(0x1f)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed.substr(0, 20));
    // Must be set before the node is recorded, since the printer reads it at that moment.
    printed = c.printed;
    EXPECT_EQ(Text(tuple_node()), c.text);
    // Skips the fallback cases, where recording failed and the source map is empty. A tuple that
    // did print is still reported as an unknown kind, so having a text does not make a node
    // supported.
    if (facts_.source_map.size() != 0) {
      EXPECT_EQ(facts_.unsupported_kinds, std::vector<std::string>{"op#0:Tuple"});
    }
  }
}

class KernelQueries : public frontend_test::KernelContext, public ::testing::Test {};

TEST_F(KernelQueries, CudaArchAndRegisterHandles) {
  // Returns the architecture, "none" for a function without the attribute, or the failure text, so
  // that all three outcomes compare as strings.
  auto arch = [](Any value) {
    tvm_ffi::Map attrs = value.is_none() ? tvm_ffi::Map() : tvm_ffi::Map({{Any("vura.cuda_arch"), value}});
    auto func = frontend_test::Func({}, frontend_test::Nop(), attrs).as<tvm::vura::stmt::PrimFunc>();
    auto r = frontend::analyze::cuda_arch(func);
    return r.ok() ? r.value().value_or("none") : FailureText(r);
  };
  EXPECT_EQ(arch(Any()), "none");
  EXPECT_EQ(arch(Any("sm_100a")), "sm_100a");
  // Short strings can be stored inside the value itself and long ones as an object, so both forms
  // of attribute are read here.
  EXPECT_EQ(arch(Any("an architecture name longer than a small string")),
            "an architecture name longer than a small string");
  // An attribute of the wrong type is a failure and is not treated as absent.
  EXPECT_EQ(arch(Any(int64_t{90})), "NotCovered: vura.cuda_arch attribute is not a string");

  auto supported = [&](std::string_view dtype, std::vector<Any> shape, std::string_view scope) {
    Any buffer = frontend_test::Buffer("B", dtype, std::move(shape), scope);
    return frontend::analyze::is_supported_buffer_dtype(ctx_, buffer.as<tvm::vura::BufferVar>());
  };
  // Plain dtypes pass through the registry and float32x4 through the schema. A handle depends on
  // its scope and its shape too: the extent must be the constant 1, so an extent of 2 and a
  // variable n are both refused in "reg".
  EXPECT_TRUE(supported("float32", {I32(4)}, "shared"));
  EXPECT_TRUE(supported("float32x4", {I32(4)}, "global"));  // a vector ABI of the schema
  EXPECT_TRUE(supported("handle", {I32(1)}, "local_scalar"));
  EXPECT_FALSE(supported("handle", {I32(1)}, "shared"));
  EXPECT_FALSE(supported("handle", {I32(2)}, "reg"));
  EXPECT_FALSE(supported("handle", {tvm_test::Var("n", "int32")}, "reg"));
  EXPECT_FALSE(supported("float8_e5m2", {I32(1)}, "local"));
}

}  // namespace
}  // namespace facts_test
