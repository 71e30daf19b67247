// Typed views: a borrowed value is exactly a node of a kind, or not.
#include <gtest/gtest.h>

#include "extra/structural_view.h"
#include "ffi/map.h"
#include "visit_fixtures.h"

namespace visit_test {
namespace structural_view_test {
namespace {

using tvm_ffi::extra::StructuralView;

TEST(StructuralView, ExactKindsOnlyWithoutTakingReferences) {
  Any i = tvm_test::Var("i", "int32");
  Any zero = tvm_test::IntImm("int32", 0);
  Any loop = tvm_test::Node("vura.For", {{"loop_var", i},
                                         {"min", zero},
                                         {"extent", tvm_test::IntImm("int32", 4)},
                                         {"kind", Any(int64_t{0})},
                                         {"body", tvm_test::Evaluate(i)},
                                         {"annotations", Any(tvm_ffi::Map())}});
  // The low 32 bits of the combined count hold the strong references. They are read before the
  // view exists, so the equal reading below shows that neither building the view nor as_node kept
  // one.
  uint32_t count = loop.object()->combined_ref_count & 0xffffffffu;
  StructuralView view(loop.view());
  EXPECT_EQ(static_cast<const void*>(view.as_node<tvm::vura::ForObj>()), loop.object());
  EXPECT_EQ(view.as_node<tvm::vura::WhileObj>(), nullptr);
  EXPECT_EQ(loop.object()->combined_ref_count & 0xffffffffu, count);
  // A kind derived from another is not that kind here.
  Any derived = tvm_test::Node("testhost.DerivedVar", {{"ty", tvm_test::PrimType("int32")}, {"name", Any("d")}});
  // Matching by ancestry would give a non-null pointer here, which is what separates as_node from
  // an is-a check.
  EXPECT_EQ(StructuralView(derived.view()).as_node<tvm::ir::VarObj>(), nullptr);
  // None, an integer and a string are not nodes of the asked kind, so as_node has to answer null
  // without treating their payload as one.
  for (const Any& plain : {Any(), Any(int64_t{3}), Any("abc")}) {
    EXPECT_EQ(StructuralView(plain.view()).as_node<tvm::vura::ForObj>(), nullptr);
  }
}

}  // namespace
}  // namespace structural_view_test
}  // namespace visit_test
