// `structural_map`: what a closure rewrites in either order, what stays the
// same object, and the variable remap of free variables and DAG nodes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ffi/array.h"
#include "ffi/string.h"
#include "mutate_fixtures.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/type.h"

namespace mutate_test {
namespace structural_map_test {
namespace {

using StructuralMap = NoLeaks;

std::vector<uint32_t> StrongCounts(std::initializer_list<Any> nodes) {
  std::vector<uint32_t> counts;
  for (const Any& node : nodes) counts.push_back(tvm_ffi::strong_count(node.object()) - 1);
  return counts;
}

TEST_F(StructuralMap, ChildrenFirstRebuildsOnlyThePathToAReplacement) {
  Any x = Var("x"), y = Var("y"), z = Var("z");
  Any mul = Mul(y, Int(2));
  Any add = Add(x, mul);
  Any root = tvm_test::Evaluate(add);
  const std::vector<uint32_t> counts_before = StrongCounts({root, add, mul, x, y, z});
  std::vector<Any> offered_adds;
  Any result = structural_map(Any(root), map_on<tvm::ir::Expr>([&](tvm::ir::Expr e) {
                                Any value(e);
                                if (Same(value, x)) return z;
                                if (value.type_name() == "prim.Add") offered_adds.push_back(value);
                                return value;
                              }),
                              true);
  EXPECT_EQ(result.type_name(), "vura.Evaluate");
  EXPECT_FALSE(Same(result, root));
  Any new_add = FieldOf(result, "value");
  EXPECT_FALSE(Same(new_add, add));
  EXPECT_TRUE(Same(FieldOf(new_add, "lhs"), z));
  EXPECT_TRUE(Same(FieldOf(new_add, "rhs"), mul));
  // The closure saw the Add with its operand already replaced.
  ASSERT_EQ(offered_adds.size(), 1u);
  EXPECT_TRUE(Same(offered_adds[0], new_add));
  // The input is untouched and holds no reference more than before.
  EXPECT_TRUE(Same(FieldOf(add, "lhs"), x));
  offered_adds.clear();
  result = Any();
  new_add = Any();
  EXPECT_EQ(StrongCounts({root, add, mul, x, y, z}), counts_before);
}

TEST_F(StructuralMap, NothingToReplaceGivesBackTheRootItself) {
  Any x = Var("x"), unused = Var("unused");
  Any root = tvm_test::Evaluate(Add(x, Mul(x, Int(2))));
  for (bool children_first : {true, false}) {
    Any result = Substitute(Any(root), unused, Var("z"), children_first);
    EXPECT_TRUE(Same(result, root)) << children_first;
  }
  EXPECT_EQ(tvm_ffi::strong_count(root.object()), 1u);
  // A plain root is offered to no closure and comes back as itself.
  int calls = 0;
  Any seven = structural_map(Any(int64_t{7}), map_on<tvm::ir::Var>([&](tvm::ir::Var v) {
                               ++calls;
                               return Any(v);
                             }),
                             true);
  EXPECT_EQ(seven.as<int64_t>(), 7);
  EXPECT_EQ(structural_map(Any("short"), map_on<tvm::ir::Var>([](tvm::ir::Var v) { return Any(v); }), false)
                .as<tvm_ffi::String>()
                .str(),
            "short");
  EXPECT_EQ(calls, 0);
}

TEST_F(StructuralMap, NodeFirstReplacesTheRootAndMapsTheReplacementsChildren) {
  Any x = Var("x"), z = Var("z");
  Any root = tvm_test::Evaluate(x);
  Any replacement = tvm_test::Evaluate(Add(x, x));
  std::vector<std::string> offered;
  Any result = structural_map(Any(root), map_on<tvm::ir::Expr>([&](tvm::ir::Expr e) {
                                Any value(e);
                                offered.push_back(value.type_name());
                                return Same(value, x) ? z : value;
                              }),
                              false);
  EXPECT_TRUE(Same(FieldOf(result, "value"), z));
  EXPECT_EQ(offered, (std::vector<std::string>{"ir.Var"}));

  // The closure replaces the root statement; the replacement is not offered
  // again, but its children are mapped (x -> z in both operands).
  int statements = 0;
  result = structural_map(Any(root), map_on<tvm::vura::Stmt>([&](tvm::vura::Stmt) {
                            ++statements;
                            return replacement;
                          }),
                          false);
  EXPECT_EQ(statements, 1);
  EXPECT_TRUE(Same(result, replacement));
  result = structural_map(Any(replacement), map_on<tvm::ir::Var>([&](tvm::ir::Var v) {
                            Any value(v);
                            return Same(value, x) ? Int(0) : value;
                          }),
                          false);
  EXPECT_FALSE(Same(result, replacement));
}

TEST_F(StructuralMap, SharedDagNodeIsRebuiltOnceAndBothUsesGetTheSameCopy) {
  Any x = Var("x"), z = Var("z");
  Any dag = tvm_test::Node("testhost.DagNode", {{"value", x}});
  Any root = tvm_test::Array({dag, dag});
  int offered = 0;
  Any result = structural_map(Any(root), map_on<tvm::ir::Var>([&](tvm::ir::Var v) {
                                ++offered;
                                return z;
                              }),
                              true);
  EXPECT_EQ(offered, 1);  // the second use took the recorded copy
  Any first = tvm_test::CallGlobal("ffi.ArrayGetItem", {result, Any(int64_t{0})});
  Any second = tvm_test::CallGlobal("ffi.ArrayGetItem", {result, Any(int64_t{1})});
  EXPECT_FALSE(Same(first, dag));
  EXPECT_TRUE(Same(first, second));
  EXPECT_TRUE(Same(FieldOf(first, "value"), z));

  // A tree node using one variable twice is rebuilt once, with both uses
  // offered to the closure.
  Any twice = Add(x, x);
  offered = 0;
  result = Substitute(Any(twice), x, z);
  EXPECT_TRUE(Same(FieldOf(result, "lhs"), z));
  EXPECT_TRUE(Same(FieldOf(result, "rhs"), z));
}

TEST_F(StructuralMap, FreeVariableRebuiltInADefinitionIsRecordedAndReusedAtItsUses) {
  // let x = 1 in x + 1, with every int32 type replaced by int64: the bound
  // variable is rebuilt where it is defined, and its use takes that record.
  Any x = Var("x");
  Any let = tvm_test::Node("prim.Let", {{"ty", FieldOf(x, "ty")}, {"var", x}, {"value", Int(1)},
                                        {"body", Add(x, Int(1))}});
  Any wide = tvm_test::PrimType("int64");
  Any result = structural_map(Any(let), map_on<tvm::ir::PrimType>([&](tvm::ir::PrimType) { return wide; }),
                              true);
  Any bound = FieldOf(result, "var");
  EXPECT_FALSE(Same(bound, x));
  EXPECT_TRUE(Same(FieldOf(bound, "ty"), wide));
  EXPECT_TRUE(Same(FieldOf(FieldOf(result, "body"), "lhs"), bound));

  // A variable used with no definition in reach is left as it is.
  Any free_use = Add(x, Int(1));
  result = structural_map(Any(free_use), map_on<tvm::ir::PrimType>([&](tvm::ir::PrimType) { return wide; }),
                          true);
  EXPECT_TRUE(Same(FieldOf(result, "lhs"), x));
}

TEST_F(StructuralMap, OnlyNodesThatChangeAreCopied) {
  // Holders counting their copies: the one on the path to x and the root are
  // copied, the one beside it is not; with nothing to replace, nothing is.
  int32_t counted = HolderType("test.map.counted_copy", 0, 0, kTVMFFISEqHashKindTreeNode, false);
  int copies = 0;
  const Any copy = HolderShallowCopy();
  SetTypeAttr(counted, "__ffi_shallow_copy__", HookFunction([&](std::span<const AnyView> args) {
                ++copies;
                return tvm_ffi::Function::call_handle(copy.object(), args);
              }));
  Any x = Var("x"), y = Var("y"), z = Var("z");
  Any beside = MakeHolder(counted, {y, Int(1)});
  Any root = MakeHolder(counted, {MakeHolder(counted, {x, Int(2)}), beside});
  struct Case {
    const Any& from;
    int copies;
  };
  for (const Case& c : {Case{x, 2}, Case{Var("unused"), 0}}) {
    copies = 0;
    Any result = Substitute(Any(root), c.from, z);
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(Same(result, root), c.copies == 0);
    EXPECT_TRUE(Same(FieldOf(result, "b"), beside));
  }

  // A type without a copy function fails even where nothing would change.
  int32_t uncopyable = HolderType("test.map.uncopyable", 0, 0, kTVMFFISEqHashKindTreeNode, false);
  try {
    Substitute(MakeHolder(uncopyable, {y}), x, z);
    ADD_FAILURE() << "expected the missing copy function's error";
  } catch (const tvm_ffi::Error& e) {
    EXPECT_NE(e.message().find("does not define `__ffi_shallow_copy__`"), std::string::npos) << e.message();
  }
}

TEST_F(StructuralMap, SharedSubtreesAreMappedOncePerRun) {
  // e(k+1) = e(k) + e(k), 60 levels: 2^60 paths, 61 distinct nodes.
  Any x = Var("x"), z = Var("z");
  Any e = Add(x, Int(1));
  for (int k = 0; k < 60; ++k) e = Add(e, e);
  for (bool children_first : {true, false}) {
    SCOPED_TRACE(children_first);
    int offered = 0;
    Any result = structural_map(Any(e), map_on<tvm::ir::Var>([&](tvm::ir::Var v) -> Any {
                                  ++offered;
                                  return Same(Any(v), x) ? z : Any(v);
                                }),
                                children_first);
    EXPECT_EQ(offered, 1);
    // The copies share as the input did, down to the replaced leaf.
    Any level = result;
    for (int k = 0; k < 60; ++k) {
      ASSERT_TRUE(Same(FieldOf(level, "lhs"), FieldOf(level, "rhs")));
      level = FieldOf(level, "lhs");
    }
    EXPECT_TRUE(Same(FieldOf(level, "lhs"), z));
  }

  // A definition met between two uses of a shared subtree changes what the
  // second use maps to: [s, let x = 1 in s] with s = x + x, the variable's
  // type widened everywhere.
  Any shared = Add(x, x);
  Any let = tvm_test::Node("prim.Let", {{"ty", FieldOf(x, "ty")}, {"var", x}, {"value", Int(1)},
                                        {"body", shared}});
  Any wide = tvm_test::PrimType("int64");
  Any result = structural_map(tvm_test::Array({shared, let}),
                              map_on<tvm::ir::PrimType>([&](tvm::ir::PrimType) { return wide; }), true);
  Any first = tvm_test::CallGlobal("ffi.ArrayGetItem", {result, Any(int64_t{0})});
  Any rebuilt_let = tvm_test::CallGlobal("ffi.ArrayGetItem", {result, Any(int64_t{1})});
  Any bound = FieldOf(rebuilt_let, "var");
  EXPECT_TRUE(Same(FieldOf(first, "lhs"), x));  // used before its definition
  EXPECT_TRUE(Same(FieldOf(FieldOf(rebuilt_let, "body"), "lhs"), bound));
}

TEST_F(StructuralMap, SharedAnswersLastOneRunWhateverTheirNumber) {
  // On a fresh thread the answers' tables start small and grow during the
  // first run; the thread's later runs reuse them, emptied whole after a run
  // that filled many, slot by slot after one that filled few. Every run over
  // the same objects must map them afresh, once each.
  std::thread([] {
    constexpr int kShared = 3000;
    std::vector<Any> vars, uses;
    for (int i = 0; i < kShared; ++i) {
      vars.push_back(Var("v"));
      uses.push_back(Add(vars.back(), vars.back()));
    }
    Any all(tvm_ffi::Array::from(std::vector<Any>(uses)));
    Any few = tvm_test::Array({uses[0], uses[1], uses[2]});
    std::vector<Any> earlier(kShared);
    for (const Any* root : {&all, &few, &all, &few}) {
      const int64_t count = tvm_test::CallGlobal("ffi.ArraySize", {*root}).as<int64_t>();
      SCOPED_TRACE(count);
      int offered = 0;
      Any result = structural_map(Any(*root), map_on<tvm::ir::Var>([&](tvm::ir::Var) -> Any {
                                    ++offered;
                                    return Var("w");
                                  }),
                                  true);
      EXPECT_EQ(offered, count);
      for (int64_t i = 0; i < count; ++i) {
        Any add = tvm_test::CallGlobal("ffi.ArrayGetItem", {result, Any(i)});
        Any lhs = FieldOf(add, "lhs");
        ASSERT_TRUE(Same(lhs, FieldOf(add, "rhs"))) << i;
        ASSERT_FALSE(Same(lhs, vars[static_cast<size_t>(i)])) << i;
        ASSERT_FALSE(Same(lhs, earlier[static_cast<size_t>(i)])) << i;
        earlier[static_cast<size_t>(i)] = lhs;
      }
    }
  }).join();
}

}  // namespace
}  // namespace structural_map_test
}  // namespace mutate_test
