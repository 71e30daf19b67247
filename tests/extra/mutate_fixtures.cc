/*
 * Builds small IR nodes and holder types for the mutation tests, and calls a mutator's table
 * entries directly, as a host hook would. The leak check compares object counts taken before and
 * after each test. The table calls take ownership of the value they get back, while the mutator
 * itself is only borrowed.
 */
#include "mutate_fixtures.h"

namespace mutate_test {

int64_t LiveNodes() { return tvm_test::CallGlobal("testhost.LiveNodeCount").as<int64_t>(); }

void NoLeaks::SetUp() {
  nodes_ = LiveNodes();
  holders_ = LiveHolders();
}

// Runs after the test body, so its locals are already gone. A node kept in a static or a fixture
// member during the test would count as left behind.
void NoLeaks::TearDown() {
  EXPECT_EQ(LiveNodes(), nodes_) << "test-host nodes left behind";
  EXPECT_EQ(LiveHolders(), holders_) << "holders left behind";
}

Any Var(std::string_view name) { return tvm_test::Var(name, "int32"); }
Any Int(int64_t value) { return tvm_test::IntImm("int32", value); }

// The result type is copied from the left operand, so `a` needs a `ty` field; `b` is not compared
// with it.
Any Add(const Any& a, const Any& b) {
  return tvm_test::Node("prim.Add", {{"ty", FieldOf(a, "ty")}, {"lhs", a}, {"rhs", b}});
}
Any Mul(const Any& a, const Any& b) {
  return tvm_test::Node("prim.Mul", {{"ty", FieldOf(a, "ty")}, {"lhs", a}, {"rhs", b}});
}

Any FieldOf(const Any& node, std::string_view name) { return tvm_test::Field(node, name); }

bool Same(const Any& a, const Any& b) { return tvm_ffi::extra::identical(a.raw(), b.raw()); }

// One getter and setter pair serves both cells because the accessors are handed the field's
// address. Without `with_copy` the type gets no shallow-copy attribute from here.
int32_t HolderType(std::string_view key, int64_t a_flags, int64_t b_flags, int32_t structural_kind,
                   bool with_copy) {
  int32_t type = RegisterType(key, kTVMFFIObject, structural_kind);
  void* setter = reinterpret_cast<void*>(&CellSetter);
  RegisterField(type, {"a", 24, a_flags, &CellGetter, setter});
  RegisterField(type, {"b", 40, b_flags, &CellGetter, setter});
  if (with_copy) SetTypeAttr(type, "__ffi_shallow_copy__", HolderShallowCopy());
  return type;
}

void SetMutateHook(int32_t type_index, const Any& entry, bool inplace) {
  SetTypeAttr(type_index, inplace ? "__s_maybe_inplace_mutate__" : "__s_mutate__", entry);
}

// An unchecked cast that takes no reference: `value` must hold a mutator object and outlive the
// pointer.
RuntimeStructuralMutatorObj* AsMutator(AnyView value) {
  return reinterpret_cast<RuntimeStructuralMutatorObj*>(value.object());
}

Any CallMutate(TVMFFIObject* mutator, AnyView value, bool inplace_slot) {
  const auto* table = reinterpret_cast<RuntimeStructuralMutatorObj*>(mutator)->table;
  return Any::adopt((inplace_slot ? table->maybe_inplace_mutate : table->mutate)(mutator, value.raw()));
}

Any CallRemapGet(TVMFFIObject* mutator, AnyView key) {
  const auto* table = reinterpret_cast<RuntimeStructuralMutatorObj*>(mutator)->table;
  return Any::adopt(table->var_remap_get(mutator, key.raw()));
}

Any CallRemapSet(TVMFFIObject* mutator, AnyView key, AnyView value) {
  const auto* table = reinterpret_cast<RuntimeStructuralMutatorObj*>(mutator)->table;
  return Any::adopt(table->var_remap_set(mutator, key.raw(), value.raw()));
}

bool IsUnchanged(const Any& answer) {
  return answer.type_index() == tvm_ffi::extra::kUnchangedMarker;
}

// `root` is taken by value and moved into the map, so a caller that still needs the original
// passes a copy. Other variables are returned as they came, which leaves them unchanged.
Any Substitute(Any root, const Any& from, const Any& to, bool children_first) {
  return structural_map(
      std::move(root),
      map_on<tvm::ir::Var>([&](tvm::ir::Var v) {
        Any value(v);
        return Same(value, from) ? to : value;
      }),
      children_first);
}

}  // namespace mutate_test
