// Shared pieces of the structural-mutation tests: a fixture that checks no
// node outlives a case, example expressions, holder types whose fields can be
// written back, and calls of the run object's slots made as a host makes them.
#ifndef TALVEX_TESTS_EXTRA_MUTATE_FIXTURES_H_
#define TALVEX_TESTS_EXTRA_MUTATE_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "extra/mutate_driver.h"
#include "extra/structural_map.h"
#include "extra/structural_mutate.h"
#include "extra/structural_mutator.h"
#include "tvm/ir/var.h"
#include "tvm/vura/stmt.h"
#include "visit_fixtures.h"

namespace mutate_test {

using namespace visit_test;  // NOLINT: the visit fixtures' names
using tvm_ffi::extra::map_on;
using tvm_ffi::extra::MutateResult;
using tvm_ffi::extra::RuntimeStructuralMutatorObj;
using tvm_ffi::extra::structural_map;

// Test-host nodes and test holders alive now.
int64_t LiveNodes();

// Every node a case makes is gone when it ends (results, shallow copies,
// records of the remap included).
class NoLeaks : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int64_t nodes_ = 0;
  int64_t holders_ = 0;
};

Any Var(std::string_view name);  // int32
Any Int(int64_t value);          // int32
Any Add(const Any& a, const Any& b);
Any Mul(const Any& a, const Any& b);
// The object a field holds (or its value), read through the host's getter.
Any FieldOf(const Any& node, std::string_view name);
bool Same(const Any& a, const Any& b);

// A holder type under ffi.Object whose cells 0 and 1 are the fields "a" and
// "b" (with setters, flags as given) and which copies through
// HolderShallowCopy unless `with_copy` is false.
int32_t HolderType(std::string_view key, int64_t a_flags = 0, int64_t b_flags = 0,
                   int32_t structural_kind = kTVMFFISEqHashKindTreeNode, bool with_copy = true);
// Sets the type's "__s_mutate__" (or "__s_maybe_inplace_mutate__") entry.
void SetMutateHook(int32_t type_index, const Any& entry, bool inplace = false);

RuntimeStructuralMutatorObj* AsMutator(AnyView value);
// The slots of a run object, called as a host calls them; the answer is owned.
Any CallMutate(TVMFFIObject* mutator, AnyView value, bool inplace_slot = false);
Any CallRemapGet(TVMFFIObject* mutator, AnyView key);
Any CallRemapSet(TVMFFIObject* mutator, AnyView key, AnyView value);
// The unchanged marker's index, as a hook answers it.
bool IsUnchanged(const Any& answer);

// A children-first (or node-first) mapping replacing the variable `from` by `to`.
Any Substitute(Any root, const Any& from, const Any& to, bool children_first = true);

}  // namespace mutate_test

#endif  // TALVEX_TESTS_EXTRA_MUTATE_FIXTURES_H_
