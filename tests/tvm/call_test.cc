// Operators, calls, ranges, tuples, element accesses and attribute
// dictionaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_values.h"
#include "lib_values.h"
#include "tvm/ir/call.h"
#include "tvm/te/reduce.h"

namespace call_test {
namespace {

using namespace tvm_lib;
using tvm::ir::Call;
using tvm::ir::Op;
using tvm::ir::Range;
using tvm::ir::Tuple;
using tvm::ir::TupleGetItem;
using tvm::ir::Type;

// Asking twice for a name must give the same object, since operators are compared by identity
// elsewhere in these tests.
TEST(Operators, OneObjectPerNameReadByReflection) {
  Op vscale = Op::get("prim.vscale");
  EXPECT_TRUE(vscale.same_as(Op::get("prim.vscale")));
  EXPECT_EQ(vscale.name(), "prim.vscale");
  // Short names travel inline, and reach the host all the same.
  EXPECT_EQ(tvm_test::ErrorOf([] { Op::get("nope"); }), "ValueError: Operator `nope` is not registered");
  // This name has 15 bytes and is passed as a string object, while "nope" above fits inline. Both
  // forms have to lead to the same message.
  EXPECT_EQ(tvm_test::ErrorOf([] { Op::get("prim.no_such_op"); }),
            "ValueError: Operator `prim.no_such_op` is not registered");
}

TEST(Operators, ResultOfAnotherKindIsRefused) {
  // The switch stays on in the host until it is turned off. ErrorOf turns the exception into a
  // string, so the reset two lines down runs before anything is compared, and later tests get a
  // real operator again.
  tvm_test::SetWrongKind("ir.GetOp", true);
  std::string error = tvm_test::ErrorOf([] { Op::get("prim.vscale"); });
  tvm_test::SetWrongKind("ir.GetOp", false);
  EXPECT_EQ(error, "TypeError: Cannot convert from type `ffi.String` to `ir.Op`");
}

TEST(Calls, BuiltWithoutValidation) {
  Op op = Op::get("prim.vscale");
  // No arguments, attributes or span are given, and the node is built all the same, with empty
  // arrays and undefined attributes.
  Call empty = Call::with_metadata(tvm::ir::PrimType::new_("int32"), op, {}, {}, {}, std::nullopt);
  EXPECT_TRUE(empty->args.empty());
  EXPECT_TRUE(empty->type_list.empty());
  EXPECT_FALSE(empty->attrs.defined());
  EXPECT_TRUE(empty->op.same_as(op));

  // Neither the callee's kind nor the argument count is looked at.
  Expr a = V("int32"), b = V("float32");
  tvm::ir::GlobalVar callee = tvm::ir::GlobalVar::with_span("helper", std::nullopt);
  // A missing result type is accepted as well. The arguments are stored as the handles passed in,
  // which the identity check on the second one confirms.
  Call call = Call::with_metadata(Type::missing(), callee, {a, b}, {}, {tvm::ir::PrimType::new_("int8")},
                                  SpanAt(2));
  ASSERT_EQ(call->args.size(), 2);
  EXPECT_TRUE(call->args[1].same_as(b));
  EXPECT_EQ(call->type_list.size(), 1);

  // The type, the callee and the arguments come from the caller, while the attributes and
  // type_list come from the old call. Both arrays are shared with their sources rather than
  // rebuilt, so a change made in place to either would show in two nodes.
  Call copy = Call::copy_with(empty, tvm::ir::PrimType::new_("int64"), op, call->args);
  EXPECT_FALSE(copy->attrs.defined());
  EXPECT_TRUE(copy->type_list.same_as(empty->type_list));
  EXPECT_TRUE(copy->args.same_as(call->args));
  EXPECT_EQ(DTypeOf(copy), DataType(kDLInt, 64));
}

// Each bound is checked by itself for a primitive type. The two are not compared with each other,
// so an int32 minimum with an int64 extent is accepted.
TEST(Ranges, BoundsMustBePrimitive) {
  struct Case {
    const char* name;
    Expr min;
    Expr extent;
    std::string expected_error;
  };
  // In the "minimum first" row both bounds are wrong and the minimum is blamed, which fixes the
  // order of the checks.
  const Case cases[] = {
      {"mixed widths", I("int32", 0), I("int64", 16), ""},
      {"symbolic", V("int32"), V("int32"), ""},
      {"minimum first", PointerTyped(), Untyped(), "TypeError: Range minimum must have a primitive type"},
      {"extent", V("int32"), tvm::ir::StringImm::new_("x"), "TypeError: Range extent must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the attempt, so that the check after a failure can show that no reference to
    // the extent was left behind by the refused range.
    uint32_t extent_uses = Uses(c.extent);
    std::string error = tvm_test::ErrorOf([&] {
      Range range = Range::from_min_extent_with_span(c.min, c.extent, SpanAt(5));
      EXPECT_TRUE(range->min.same_as(c.min));
      EXPECT_TRUE(range->extent.same_as(c.extent));
      EXPECT_EQ(range->span.get()->line, 5);
    });
    EXPECT_EQ(error, c.expected_error);
    if (!error.empty()) {
      EXPECT_EQ(Uses(c.extent), extent_uses);
    }
  }
}

TEST(Tuples, TypeIsDerivedFromTheFields) {
  Tuple none = Tuple::with_span({}, std::nullopt);
  // The assertion has to stop the test on another kind of type, because the static_cast below
  // would then read the object with the wrong layout.
  ASSERT_EQ(none->ty.type_index(), tvm::ir::TupleTypeObj::type_index());
  EXPECT_TRUE(static_cast<const tvm::ir::TupleTypeObj*>(none->ty.get())->fields.empty());

  Expr a = V("int32"), b = V("float16");
  Tuple pair = Tuple::with_span({a, b}, SpanAt(8));
  // This reference points into the type object that pair owns, so pair must stay alive while it is
  // used.
  const auto& fields = static_cast<const tvm::ir::TupleTypeObj*>(pair->ty.get())->fields;
  ASSERT_EQ(fields.size(), 2);
  EXPECT_TRUE(fields[0].same_as(a->ty));
  EXPECT_TRUE(fields[1].same_as(b->ty));

  // One field without a type is enough to make the type of the whole tuple missing; no partial
  // tuple type is built.
  Tuple partly_untyped = Tuple::with_span({a, Untyped()}, std::nullopt);
  EXPECT_TRUE(partly_untyped->ty.is_missing());

  // A copy derives the type again and keeps the span.
  Tuple copy = Tuple::copy_with(pair, partly_untyped->fields);
  // The new fields include an untyped one, so the complete tuple type of pair must not survive in
  // the copy.
  EXPECT_TRUE(copy->ty.is_missing());
  EXPECT_EQ(copy->span.get()->line, 8);
}

// The rebuilt access keeps the index and span of the old node and takes the new tuple. Its type is
// worked out again from that tuple, so the index has to be checked against it again.
TEST(Tuples, ElementAccessRebuilds) {
  Tuple pair = Tuple::with_span({V("int32"), V("float16")}, std::nullopt);
  Tuple untyped = Tuple::with_span({Untyped()}, std::nullopt);
  // The nodes are made by the host through reflection, which accepts out-of-range indices such as
  // -1 and 7. This happens outside ErrorOf, so the errors in the table can come only from the
  // rebuild.
  auto item_at = [](int32_t index) {
    return tvm_test::Node("ir.TupleGetItem", {{"span", tvm_test::Span(6)},
                                              {"ty", tvm_test::MissingType()},
                                              {"tuple", tvm_test::Var("t", "int32")},
                                              {"index", tvm_test::Any(int64_t{index})}})
        .as<TupleGetItem>();
  };
  struct Case {
    int32_t index;
    Tuple tuple;
    std::string expected_error;
  };
  // A tuple of length 2 allows indices 0 and 1, so 2 is the first one past the end. The sign is
  // checked before the tuple's type is looked at, which is why -1 fails for the untyped tuple too,
  // while 7 passes there for want of a length.
  const Case cases[] = {
      {1, pair, ""},
      {2, pair, "IndexError: tuple of length 2 cannot be accessed at index 2"},
      {-1, pair, "IndexError: tuple index cannot be negative"},
      {-1, untyped, "IndexError: tuple index cannot be negative"},
      {7, untyped, ""},  // a missing type is compared with nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    TupleGetItem old = item_at(c.index);
    std::string error = tvm_test::ErrorOf([&] {
      TupleGetItem item = TupleGetItem::copy_with(old, c.tuple);
      EXPECT_EQ(item->index, c.index);
      EXPECT_TRUE(item->span.ref().same_as(old->span.ref()));
      // The one row that succeeds with pair has index 1, hence the fixed field number below.
      if (c.tuple.same_as(pair)) {
        EXPECT_TRUE(item->ty.same_as(pair->fields[1]->ty));
      } else {
        EXPECT_TRUE(item->ty.is_missing());
      }
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(AttributeDictionaries, EmptyAndGiven) {
  EXPECT_EQ(tvm::ir::DictAttrs::empty()->dict.size(), 0);
  tvm_ffi::Map dict{{tvm_ffi::Any("global_symbol"), tvm_ffi::Any("main")}};
  tvm::ir::DictAttrs attrs = tvm::ir::DictAttrs::from_dictionary(dict);
  // The dictionary is wrapped, not copied.
  EXPECT_TRUE(attrs->dict.same_as(dict));
}

// Reductions are only read and carried; their layout is checked against
// what the host's creators fill in.
TEST(Reductions, HostMadeNodesAreReadInPlace) {
  using tvm_test::Any;
  Any x = tvm_test::Var("x", "int32"), y = tvm_test::Var("y", "int32");
  // The sum uses the same x and y objects that the combiner lists as its two sides, as a reducer's
  // result refers to its own variables.
  Any sum = tvm_test::Node("prim.Add", {{"ty", tvm_test::PrimType("int32")}, {"lhs", x}, {"rhs", y}});
  Any combiner = tvm_test::Node("te.CommReducer", {{"lhs", tvm_test::Array({x})},
                                                   {"rhs", tvm_test::Array({y})},
                                                   {"result", tvm_test::Array({sum})},
                                                   {"identity_element", tvm_test::Array({tvm_test::IntImm("int32", 0)})},
                                                   {"span", tvm_test::Span(4)}});
  Any k = tvm_test::Var("k", "int32");
  Any axis = tvm_test::CallGlobal("vura.IterVar", {Any(), k, Any(int64_t{2}), Any(""), Any()});
  Any source = tvm_test::Array({tvm_test::Var("a", "int32")});
  Any reduce = tvm_test::Node("te.Reduce", {{"ty", tvm_test::PrimType("int32")},
                                            {"combiner", combiner},
                                            {"source", source},
                                            {"init", tvm_test::Array({})},
                                            {"axis", tvm_test::Array({axis})},
                                            {"condition", tvm_test::IntImm("bool", 1)},
                                            {"value_index", Any(int64_t{3})}});
  // The conversion checks the kind of the node; the reads after it go straight to the C++ members.
  // Comparing object addresses shows that each member lies where the host stored the value.
  auto node = reduce.as<tvm::te::Reduce>();
  EXPECT_EQ(node->combiner.get(), combiner.object());
  EXPECT_EQ(node->source.get(), source.object());
  EXPECT_TRUE(node->init.empty());
  ASSERT_EQ(node->axis.size(), 1);
  EXPECT_TRUE(node->axis[0]->var().same_as(k.as<tvm::ir::Var>()));
  // The source has a single element, so 3 could not select anything from it. The node carries the
  // number unexamined, and a nonzero value would also reveal a member read from a zeroed place.
  EXPECT_EQ(node->value_index, 3);
  auto reducer = combiner.as<tvm::te::CommReducer>();
  EXPECT_TRUE(reducer->result[0].same_as(sum.as<tvm::ir::Expr>()));
  EXPECT_EQ(reducer->identity_element.size(), 1);
  EXPECT_EQ(reducer->span.get()->line, 4);
}

}  // namespace
}  // namespace call_test
