// Statements: the constructors' error tables and the normal form of
// statement lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_values.h"
#include "lib_values.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/vura/stmt_nodes.h"

namespace stmt_test {
namespace {

using namespace tvm_lib;
using tvm::vura::AssertStmt;
using tvm::vura::AttrStmt;
using tvm::vura::Bind;
using tvm::vura::Evaluate;
using tvm::vura::IfThenElse;
using tvm::vura::SeqStmt;
using tvm::vura::Stmt;
namespace stmt = tvm::vura::stmt;

Stmt Eval(Expr value) { return Evaluate::new_(std::move(value)); }
Stmt Nop() { return Evaluate::from_i64(0); }
// A sequence the host builds, of any length.
SeqStmt HostSeq(const std::vector<Stmt>& stmts) {
  // Going through the host's node builder skips the checks of SeqStmt::with_span. That is how the
  // tests get sequences the constructor refuses, such as HostSeq({b}) with its single statement.
  std::vector<tvm_test::Any> items(stmts.begin(), stmts.end());
  tvm_test::Any array(tvm_ffi::Array::from(std::move(items)));
  return tvm_test::Node("vura.SeqStmt", {{"stmts", array}}).as<SeqStmt>();
}
// The statements of a sequence, or the one statement.
std::vector<Stmt> Items(const Stmt& s) {
  // The key decides whether the static_cast below is valid, since the cast itself checks nothing.
  // Nested sequences are not opened, so a result that is still nested shows up as a wrong item.
  if (KeyOf(s) != "vura.SeqStmt") return {s};
  const auto& stmts = static_cast<const tvm::vura::SeqStmtObj*>(s.get())->stmts;
  std::vector<Stmt> out;
  for (int64_t i = 0; i < stmts.size(); ++i) out.push_back(stmts[i]);
  return out;
}
bool SameItems(const std::vector<Stmt>& got, const std::vector<Stmt>& expected) {
  // Comparing the sizes first keeps expected[i] in range in the loop.
  if (got.size() != expected.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    // Identity is compared, not structure. Two calls of Nop() build equal but distinct statements,
    // so a list whose statements were rebuilt fails here.
    if (!got[i].same_as(expected[i])) return false;
  }
  return true;
}
// A new no-op of the library's own: int32 literal 0, no spans.
void ExpectNewNop(const Stmt& s) {
  // The assertion has to be fatal because the cast to EvaluateObj depends on it. It leaves only
  // this helper, so the calling test goes on after a failure.
  ASSERT_TRUE(stmt::is_evaluate_zero(s));
  const auto& eval = *static_cast<const tvm::vura::EvaluateObj*>(s.get());
  EXPECT_FALSE(eval.span.has_value());
  EXPECT_FALSE(eval.value->span.has_value());
  EXPECT_EQ(DTypeOf(eval.value), DataType(kDLInt, 32));
}

// ------------------------------------------------------------ normal form

TEST(StatementLists, NormalForm) {
  const std::string empty = "ValueError: an empty SeqStmt is prohibited; use Evaluate(0) for a no-op";
  const std::string single =
      "ValueError: a SeqStmt of length one is prohibited; use its single statement directly";
  Stmt a = Eval(V("int32", "a")), b = Eval(V("int32", "b")), c = Eval(V("int32", "c"));
  Stmt nop = Nop(), nop2 = Nop();
  struct Case {
    const char* name;
    std::vector<Stmt> input;
    std::string seq_error;            // of SeqStmt::with_span
    std::vector<Stmt> seq_items;      // of SeqStmt::with_span
    std::vector<Stmt> sequence_items; // of Stmt::sequence_with_span; empty: a new no-op
  };
  // SeqStmt::with_span leaves a list without nesting as it is, so {a, nop} keeps both items. One
  // nested sequence makes it flatten everything and drop the no-ops: {HostSeq({a, nop}), nop}
  // shrinks to {a}, which is then refused as a sequence of length one. Stmt::sequence_with_span
  // drops no-ops in either case and has a result for each length: a new no-op for none, the
  // statement itself for one, a sequence for more.
  const Case cases[] = {
      {"empty", {}, empty, {}, {}},
      {"one", {a}, single, {}, {a}},
      {"no-op kept without nesting", {a, nop}, "", {a, nop}, {a}},
      {"nested then no-op", {HostSeq({a, b}), nop}, "", {a, b}, {a, b}},
      {"shrinks to one", {HostSeq({a, nop}), nop}, single, {}, {a}},
      {"only no-ops", {nop, nop2}, "", {nop, nop2}, {}},
      {"deep nesting", {HostSeq({a, HostSeq({b})}), c}, "", {a, b, c}, {a, b, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tvm::ir::Span span = SpanAt(21);
    std::string error = tvm_test::ErrorOf([&] {
      // For the rows with a seq_error this call throws, so the checks after it do not run and the
      // empty seq_items of those rows are not compared.
      SeqStmt seq = SeqStmt::with_span(k.input, span);
      std::vector<Stmt> got = Items(seq);
      EXPECT_TRUE(SameItems(got, k.seq_items));
      EXPECT_TRUE(seq->span.ref().same_as(span));
    });
    EXPECT_EQ(error, k.seq_error);

    // This call stands outside ErrorOf because no row may make it throw, not even the empty list.
    Stmt sequence = Stmt::sequence_with_span(k.input, span);
    if (k.sequence_items.empty()) {
      ExpectNewNop(sequence);
    } else {
      EXPECT_TRUE(SameItems(Items(sequence), k.sequence_items));
      // The span goes only to a sequence it builds.
      EXPECT_EQ(sequence->span.ref().same_as(span), k.sequence_items.size() > 1);
    }
  }
}

TEST(StatementLists, FlattenKeepsNormalSequences) {
  Stmt a = Eval(V("int32", "a")), b = Eval(V("int32", "b"));
  SeqStmt normal = SeqStmt::with_span({a, b}, std::nullopt);
  // A sequence already in normal form comes back as the same object, not as an equal copy.
  EXPECT_TRUE(SeqStmt::flatten(normal).same_as(normal));

  // Unlike SeqStmt::with_span, flatten drops a no-op even where nothing is nested. With one
  // statement left it returns that statement, not a sequence around it.
  EXPECT_TRUE(SeqStmt::flatten(HostSeq({a, Nop()})).same_as(a));
  ExpectNewNop(SeqStmt::flatten(HostSeq({Nop(), Nop()})));

  tvm::ir::Span span = SpanAt(4);
  // The statement a occurs twice, once inside the nested sequence and once after it. Flattening
  // must keep both in order, giving a, b, a, because a repeated statement is not a duplicate to
  // remove.
  SeqStmt with_span = tvm_test::Node("vura.SeqStmt", {{"span", tvm_test::Any(span)},
                                                      {"stmts", tvm_test::Array({HostSeq({a, b}), tvm_test::Any(a)})}})
                          .as<SeqStmt>();
  Stmt flat = SeqStmt::flatten(with_span);
  EXPECT_TRUE(SameItems(Items(flat), {a, b, a}));
  // The list had to be rebuilt here, so the new sequence must take over the span of the outer one.
  EXPECT_TRUE(flat->span.ref().same_as(span));
}

TEST(StatementLists, WhatCountsAsANoOp) {
  // The value is passed as decimal text because 18446744073709551616 has no int64_t form. The same
  // route yields a zero stored as a big integer, which must count as zero just like a plain one.
  auto big = [](const char* decimal) {
    return tvm_test::Node("ir.IntImm", {{"ty", tvm_test::PrimType("int64")},
                                        {"value", tvm_test::CallGlobal("ffi.BigInt", {tvm_test::Any(decimal)})}})
        .as<Expr>();
  };
  struct Case {
    const char* name;
    Expr value;
    bool no_op;
  };
  // Only an integer or boolean literal of value zero counts, whatever its width. A float zero does
  // not, nor does a cast of a zero, since the cast is not folded. The last row is 2 to the power
  // 64, whose low 64 bits are all zero: code that cut the value to 64 bits would wrongly drop the
  // statement.
  const Case cases[] = {
      {"int64 0", I("int64", 0), true},
      {"uint8 0", I("uint8", 0), true},
      {"false", I("bool", 0), true},
      {"big 0", big("0"), true},
      {"int32 1", I("int32", 1), false},
      {"float 0.0", F("float32", 0.0), false},
      {"cast of 0", tvm::prim::Cast::with_span(tvm::ir::PrimType::new_("int64"), I("int32", 0), std::nullopt), false},
      {"call", VscaleCall(), false},
      {"beyond 64 bits", big("18446744073709551616"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stmt eval = Eval(c.value);
    EXPECT_EQ(stmt::is_evaluate_zero(eval), c.no_op);
    std::vector<Stmt> out;
    // The function appends to the vector it is given. As out starts empty, it stays empty exactly
    // when the statement was dropped.
    stmt::flatten_statement(eval, out);
    EXPECT_EQ(out.empty(), c.no_op);
  }
  // The predicate looks at the node itself and does not look into a sequence, even if a no-op is
  // all it holds.
  EXPECT_FALSE(stmt::is_evaluate_zero(HostSeq({Nop()})));
}

// ------------------------------------------------------------ constructors

TEST(Bind, ValueTypeMustEqualTheVariableType) {
  struct Case {
    tvm::ir::Var var;
    Expr value;
    std::string expected_error;
  };
  // There is no implicit conversion: an int64 value for an int32 variable is refused, not
  // narrowed. The same message covers a value whose type is of another kind, as in the last row.
  const Case cases[] = {
      {V("int32"), V("int32", "y"), ""},
      {V("int32"), V("int64"), "TypeError: Bind value type must match the bound variable type"},
      {BufferVar(), BufferVar(), ""},  // equal buffer types
      {V("int32"), BufferVar(), "TypeError: Bind value type must match the bound variable type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_error);
    std::string error = tvm_test::ErrorOf([&] {
      Bind bind = Bind::with_span(c.var, c.value, std::nullopt);
      EXPECT_TRUE(bind->value.same_as(c.value));  // stored without a cast
      EXPECT_TRUE(bind->var.same_as(c.var));
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(AttrStmt, NodeAndKeyAreStoredAsValues) {
  Stmt body = Nop();
  struct Case {
    tvm_ffi::Any node;
    const char* key;
    int32_t node_index;
    int32_t key_index;
  };
  tvm::ir::Var var = V("int32");
  const Case cases[] = {
      {tvm_ffi::Any(var), "pragma1", var.type_index(), kTVMFFISmallStr},
      {tvm_ffi::Any(int64_t{7}), "thread_extent", kTVMFFIInt, kTVMFFIStr},
      {tvm_ffi::Any(), "", kTVMFFINone, kTVMFFISmallStr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    AttrStmt attr = AttrStmt::with_span(c.node, c.key, I("int32", 1), body, SpanAt(3));
    EXPECT_EQ(attr->node.type_index(), c.node_index);
    EXPECT_EQ(attr->attr_key.any().type_index(), c.key_index);
    EXPECT_EQ(attr->attr_key, c.key);
    EXPECT_TRUE(attr->body.same_as(body));
    // The host reads the same values.
    EXPECT_EQ(tvm_test::Field(tvm_test::Any(attr), "attr_key").as<tvm_ffi::String>(), c.key);
  }
  AttrStmt old = AttrStmt::with_span(var, "k", I("int32", 1), body, SpanAt(30));
  // copy_with has no span parameter. The copy takes the span of the old statement while node, key,
  // value and body are all replaced, here even with a node of another kind.
  AttrStmt copy = AttrStmt::copy_with(old, tvm_ffi::Any(int64_t{1}), "other", I("int32", 2), Nop());
  EXPECT_TRUE(copy->span.ref().same_as(old->span.ref()));
  EXPECT_EQ(copy->attr_key, "other");
}

TEST(IfThenElse, ConditionOfAnyPrimitiveType) {
  struct Case {
    Expr condition;
    std::string expected_error;
  };
  // Only the kind of type is checked, so an integer and even a vector pass as a condition.
  // AssertStmt below is stricter.
  const Case cases[] = {
      {V("bool"), ""},
      {V("int32"), ""},
      {V("int32x4"), ""},
      {PointerTyped(), "TypeError: IfThenElse condition must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_error);
    std::string error = tvm_test::ErrorOf([&] {
      IfThenElse node = IfThenElse::with_span(c.condition, Nop(), std::nullopt, std::nullopt);
      EXPECT_TRUE(node->condition.same_as(c.condition));
      EXPECT_FALSE(node->else_branch.has_value());
    });
    EXPECT_EQ(error, c.expected_error);
  }
  Stmt otherwise = Nop();
  IfThenElse with_else = IfThenElse::with_span(V("bool"), Nop(), otherwise, std::nullopt);
  EXPECT_TRUE(with_else->else_branch.ref().same_as(otherwise));
}

TEST(AssertStmt, BooleanCondition) {
  struct Case {
    Expr condition;
    std::string expected_error;
  };
  // The element type decides, so a vector of booleans passes. The two refusals differ: a type that
  // is not primitive has no dtype to report, while int32 gets as far as the boolean check and is
  // named in the message.
  const Case cases[] = {
      {V("bool"), ""},
      {V("boolx4"), ""},
      {V("int32"), "TypeError: AssertStmt condition must have bool type, but received int32"},
      {PointerTyped(), "TypeError: AssertStmt condition must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_error);
    std::string error = tvm_test::ErrorOf([&] {
      AssertStmt node = AssertStmt::with_metadata(c.condition, tvm::ir::StringImm::new_("ValueError"),
                                                  {tvm::ir::StringImm::new_("a"), tvm::ir::StringImm::new_("b")},
                                                  SpanAt(2));
      EXPECT_EQ(node->message_parts.size(), 2);
      EXPECT_EQ(node->message_parts[1]->value, "b");
    });
    EXPECT_EQ(error, c.expected_error);
  }
  // The short constructor wraps its plain strings in StringImm nodes and makes the message a
  // single part. Neither the statement nor those nodes get a span.
  AssertStmt simple = AssertStmt::new_(V("bool"), "ValueError", "Mismatched value");
  EXPECT_FALSE(simple->span.has_value());
  EXPECT_EQ(simple->error_kind->value, "ValueError");
  EXPECT_FALSE(simple->error_kind->span.has_value());
  // The size check is fatal because the lines after it read element 0.
  ASSERT_EQ(simple->message_parts.size(), 1);
  EXPECT_EQ(simple->message_parts[0]->value, "Mismatched value");
  EXPECT_FALSE(simple->message_parts[0]->span.has_value());
}

TEST(Evaluate, AnythingButABufferVariable) {
  struct Case {
    const char* name;
    Expr value;
    std::string expected_error;
  };
  const Case cases[] = {
      {"primitive variable", V("int32"), ""},
      {"call", VscaleCall(), ""},
      {"pointer", PointerTyped(), ""},
      {"buffer variable", BufferVar(), "ValueError: a buffer variable cannot be used as a scalar Evaluate value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before the node exists and compared after it is gone. It must be
    // unchanged both when eval is destroyed at the end of the lambda and when the constructor
    // throws, so a refused value must not keep an extra reference.
    uint32_t uses = Uses(c.value);
    std::string error = tvm_test::ErrorOf([&] {
      Evaluate eval = Evaluate::with_span(c.value, SpanAt(1));
      EXPECT_TRUE(eval->value.same_as(c.value));
    });
    EXPECT_EQ(error, c.expected_error);
    EXPECT_EQ(Uses(c.value), uses);
  }
  ExpectNewNop(Evaluate::from_i64(0));
  // The literal is an int32, whose largest value is 2147483647. One more must be refused, not
  // wrapped to a negative number.
  EXPECT_EQ(tvm_test::ErrorOf([] { Evaluate::from_i64(2147483648); }),
            "ValueError: literal value 2147483648 is outside the range of int32");
}

}  // namespace
}  // namespace stmt_test
