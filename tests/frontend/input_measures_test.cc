// The two measures of a call's input, on small graphs, counted as README
// tells a host to count them: a pass call's by every object, an analyze or
// compile call's by the kernel's nodes. Each case holds only int32 types
// and the variable x, whose name no host holds as an object of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "extra/every_object_count.h"
#include "extra/occurrences.h"
#include "frontend/analyze/kernel/call_input.h"
#include "host_values.h"

namespace input_measures_test {
namespace {

using tvm_ffi::Any;
using tvm_test::IntImm;
using tvm_test::Node;
using tvm_test::PrimType;

Any Binary(const char* key, const Any& ty, const Any& lhs, const Any& rhs) {
  return Node(key, {{"ty", ty}, {"lhs", lhs}, {"rhs", rhs}});
}
Any Int(const Any& ty, int64_t value) { return Node("ir.IntImm", {{"ty", ty}, {"value", Any(value)}}); }

// x + 1, every node its own.
Any XPlusOne(const Any& x) { return Binary("prim.Add", PrimType("int32"), x, IntImm("int32", 1)); }

struct Counts {
  uint64_t objects;
  uint64_t references;
  uint64_t occurrences;
};

struct Case {
  const char* name;
  std::function<Any(const Any& x)> graph;
  Counts every_object;
  Counts kernel_nodes;
};

// x is a variable and its type (2 objects, 1 reference inside it); an
// integer literal and its type, 2 objects (1 reference inside it to a pass,
// none to the front end, which does not enter it); a binary node, itself
// and its type (its 3 fields references). The front end counts occurrences
// of the binary nodes alone.
const Case kCases[] = {
    // Add, its type, x, x's type, 1, 1's type.
    {"a tree: x + 1", [](const Any& x) { return XPlusOne(x); }, {6, 6, 6}, {6, 5, 1}},
    // The same x twice: its two objects once, its reference inside once;
    // a pass meets x and its type at both paths.
    {"a shared leaf: x + x", [](const Any& x) { return Binary("prim.Add", PrimType("int32"), x, x); },
     {4, 5, 6}, {4, 5, 1}},
    // A literal is a leaf to the front end: counted once, with its type.
    {"a shared literal: 1 + 1",
     [](const Any&) {
       Any one = IntImm("int32", 1);
       return Binary("prim.Add", PrimType("int32"), one, one);
     },
     {4, 5, 6}, {4, 4, 1}},
    // s = x + 1 under both fields of s * s: s's six objects once, its four
    // references inside (three to the front end) once, its occurrences at
    // both paths.
    {"a shared subtree: (x + 1) * (x + 1)",
     [](const Any& x) {
       Any s = XPlusOne(x);
       return Binary("prim.Mul", PrimType("int32"), s, s);
     },
     {8, 9, 14}, {8, 8, 3}},
    // The array an object and each of its 5 entries a reference.
    {"an array naming x + 1 five times",
     [](const Any& x) {
       Any e = XPlusOne(x);
       return Any(tvm_ffi::Array({e, e, e, e, e}));
     },
     {7, 11, 31}, {7, 10, 5}},
    // One type object for the sum and both literals: a pass counts it
    // once and meets it at each of its three paths; the front end counts
    // each literal with a type of its own, and the sum's once.
    {"literals sharing their type: 1 + 2",
     [](const Any&) {
       Any t = PrimType("int32");
       return Binary("prim.Add", t, Int(t, 1), Int(t, 2));
     },
     {4, 6, 6}, {6, 4, 1}},
};

Counts Measured(tvm_ffi::extra::OccurrenceCount count, const Any& root) {
  tvm_ffi::extra::count_occurrences(count, tvm_ffi::AnyView(root));
  return Counts{count.objects, count.references, count.occurrences};
}

void ExpectCounts(const Counts& measured, const Counts& expected) {
  EXPECT_EQ(measured.objects, expected.objects);
  EXPECT_EQ(measured.references, expected.references);
  EXPECT_EQ(measured.occurrences, expected.occurrences);
}

TEST(InputMeasures, APassCallsInputByEveryObject) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Any root = c.graph(tvm_test::Var("x", "int32"));
    ExpectCounts(Measured(tvm_ffi::extra::every_object_measure(), root), c.every_object);
    EXPECT_EQ(tvm_ffi::extra::input_references(tvm_ffi::AnyView(root)), c.every_object.references);
  }
}

TEST(InputMeasures, AnAnalyzeOrCompileCallsInputByTheKernelsNodes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectCounts(Measured(frontend::analyze::kernel_node_measure(), c.graph(tvm_test::Var("x", "int32"))),
                 c.kernel_nodes);
  }
}

// The pass call's measure reads the common kinds, arrays and maps in place
// and hands the rest to the structural framework: it counts what the
// framework's walk alone counts, for every kind of object and container,
// and across roots that share objects.
TEST(InputMeasures, ThePassCallsMeasureCountsWhatTheFrameworksWalkCounts) {
  struct Graph {
    const char* name;
    std::function<std::vector<Any>(const Any& x)> roots;
  };
  const Graph graphs[] = {
      {"a map naming a shared sum under string keys, with an integer value",
       [](const Any& x) {
         Any s = XPlusOne(x);
         return std::vector<Any>{Any(tvm_ffi::Map({{Any("a"), s}, {Any("b"), s}, {Any("c"), Any(int64_t{7})}}))};
       }},
      {"a list (read through the framework) holding an array and a heap string",
       [](const Any& x) {
         Any s = XPlusOne(x);
         Any array = tvm_ffi::Array({s, s});
         return std::vector<Any>{tvm_test::CallGlobal("ffi.List", {array, s, Any(std::string(40, 'n'))})};
       }},
      {"statements with spans and string literals",
       [](const Any& x) {
         Any s = Binary("prim.Mul", PrimType("int32"), XPlusOne(x), tvm_test::IntImm("int32", 3));
         Any e = tvm_test::Evaluate(Binary("prim.Add", PrimType("int32"), s, s));
         return std::vector<Any>{tvm_ffi::Array({e, e, tvm_test::Evaluate(tvm_test::StringImm(std::string(30, 's'))),
                                                 tvm_test::Span(4)})};
       }},
      {"two roots sharing a subtree",
       [](const Any& x) {
         Any s = XPlusOne(x);
         return std::vector<Any>{Binary("prim.Mul", PrimType("int32"), s, s), s, Any(), Any(int64_t{3})};
       }},
  };
  std::vector<Graph> cases(std::begin(graphs), std::end(graphs));
  for (const Case& c : kCases) {
    cases.push_back(Graph{c.name, [graph = c.graph](const Any& x) { return std::vector<Any>{graph(x)}; }});
  }
  for (const Graph& g : cases) {
    SCOPED_TRACE(g.name);
    const std::vector<Any> roots = g.roots(tvm_test::Var("x", "int32"));
    tvm_ffi::extra::OccurrenceCount in_place = tvm_ffi::extra::every_object_measure();
    tvm_ffi::extra::OccurrenceCount framework = tvm_ffi::extra::every_object_measure();
    ASSERT_TRUE(tvm_ffi::extra::counts_every_object(in_place));
    for (const Any& root : roots) {
      tvm_ffi::extra::count_every_object(in_place, tvm_ffi::AnyView(root));
      tvm_ffi::extra::count_occurrences_structurally(framework, tvm_ffi::AnyView(root));
    }
    EXPECT_GT(framework.objects, 0u);
    EXPECT_EQ(in_place.objects, framework.objects);
    EXPECT_EQ(in_place.references, framework.references);
    EXPECT_EQ(in_place.occurrences, framework.occurrences);
    EXPECT_EQ(in_place.distinct, framework.distinct);
  }
}

}  // namespace
}  // namespace input_measures_test
