// Variable lookup inside split captures: how each kind of outer value
// crosses into a helper, nesting, naming, and scope snapshots.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "host_values.h"

namespace emit_test {
namespace lookup_test {
namespace {

using frontend::emit::SplitArgument;
using frontend_test::Obj;

// Each variable is an int32, whatever value a test later binds to it. The row for "f" binds an f64
// value to such a variable and its failure names f64, so the type judged is that of the bound
// RustValue, not that of the variable.
tvm_ffi::ObjectRef NewVar(std::string_view name) { return Obj(tvm_test::Var(name, "int32")); }
tvm::vura::BufferVar BufferOf(std::string_view name) {
  return frontend_test::Buffer(name, "float32", {frontend_test::I32(4)}).as<tvm::vura::BufferVar>();
}

// A value whose code is already a plain name keeps it, while an expression such as
// buffers.scalar_0 gets a fresh split_arg name. The bare name buffers is the exception: it is
// renamed too. By reference, a varying value or a pointer needs a plain name to borrow from, so
// vals[0] is refused there but passes by value as a clone. Scalars and masks cross without a
// borrow even when by_reference is set.
TEST_F(EmitterTest, OuterValuesCrossIntoAHelperByTheirKind) {
  struct Case {
    std::string name;
    RustValue value;
    bool by_reference;
    std::string seen_as;
    std::optional<SplitArgument> argument;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"x", Uniform("x", "i32"), false, "x", SplitArgument{"x", "i32", "x"}, {}},
      {"s", Uniform("buffers.scalar_0", "i32"), false, "split_arg_0",
       SplitArgument{"split_arg_0", "i32", "buffers.scalar_0"}, {}},
      {"u", Uniform("u", "u32"), true, "u", SplitArgument{"u", "u32", "u"}, {}},
      {"f", Uniform("f", "f64"), false, "f", {}, "outer variable \"f\" has unsupported Rust type f64"},
      {"m", Mask("mk"), true, "mk", SplitArgument{"mk", "WarpMask", "mk"}, {}},
      {"w", Varying("vals[0]", "f32"), false, "split_arg_0",
       SplitArgument{"split_arg_0", "WarpValue<f32>", "(vals[0]).clone()"}, {}},
      {"w", Varying("vals[0]", "f32"), true, "vals[0]", {}, "outer varying value \"w\" is not materialized"},
      {"v", Varying("v", "f32"), true, "v", SplitArgument{"v", "&WarpValue<f32>", "&v"}, {}},
      {"p", Uniform("ptr", "PhysicalPtr"), false, "ptr", SplitArgument{"ptr", "PhysicalPtr", "ptr.clone()"}, {}},
      {"p", Uniform("ptr", "PhysicalPtr"), true, "ptr", SplitArgument{"ptr", "&PhysicalPtr", "&ptr"}, {}},
      {"p", Uniform("buffers.pointer_0.clone()", "PhysicalPtr"), true, "buffers.pointer_0.clone()", {},
       "outer physical pointer \"p\" is not materialized"},
      {"b", Uniform("buffers", "i32"), false, "split_arg_0", SplitArgument{"split_arg_0", "i32", "buffers"}, {}},
  };
  // Several rows expect split_arg_0, so each turn of the loop needs an emitter whose name counter
  // has not moved yet.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.value.code + (c.by_reference ? " by reference" : " by value"));
    Emitter& e = Plain();
    tvm_ffi::ObjectRef var = NewVar(c.name);
    e.bind(var, c.value);
    // The binding has to come before this call. A variable bound after the capture opens is local
    // to it and would produce no argument.
    e.push_split_effects(c.by_reference);
    std::optional<RustValue> seen = e.lookup_variable(var);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, c.seen_as);
    // The type seen inside is the bound one even when the argument is a borrow: the parameter may
    // be &PhysicalPtr while lookups still report PhysicalPtr.
    EXPECT_EQ(seen->rust_type, c.value.rust_type);
    const auto& capture = e.split_stack.back();
    // A refused value still returns from the lookup with its original code. The refusal shows only
    // in the capture, as a failure text and an empty argument list.
    EXPECT_EQ(capture.arguments.size(), c.argument ? 1u : 0u);
    if (c.argument && !capture.arguments.empty()) {
      EXPECT_EQ(capture.arguments[0], *c.argument);
    }
    EXPECT_EQ(capture.failure, c.failure);
  }
}

TEST_F(EmitterTest, AnOuterVariableBecomesAnArgumentOfEveryCaptureItCrosses) {
  Emitter& e = Plain();
  tvm_ffi::ObjectRef scalar = NewVar("n"), middle = NewVar("m"), inner = NewVar("i");
  e.bind(scalar, Uniform("buffers.scalar_0", "i32"));
  e.push_split_effects(false);
  // Bound inside the first capture, m is outer only to the two captures opened later, so the first
  // one's list must not mention it.
  e.bind(middle, Uniform("m", "i32"));
  e.push_split_effects(true);
  e.push_split_effects(false);
  e.bind(inner, Uniform("i", "i32"));

  EXPECT_EQ(e.lookup_variable(inner)->code, "i");
  // The outermost capture turns buffers.scalar_0 into split_arg_0. For the two captures inside,
  // that is already a plain name, so they pass it on unchanged, as split_arg_0 from split_arg_0.
  EXPECT_EQ(e.lookup_variable(scalar)->code, "split_arg_0");
  EXPECT_EQ(e.lookup_variable(scalar)->code, "split_arg_0");  // once per capture
  EXPECT_EQ(e.lookup_variable(middle)->code, "m");
  EXPECT_FALSE(e.lookup_variable(NewVar("unbound")));

  using Args = std::vector<SplitArgument>;
  EXPECT_EQ(e.split_stack[0].arguments, (Args{{"split_arg_0", "i32", "buffers.scalar_0"}}));
  // The captures opened inside the first already received their outer
  // values when they opened.
  EXPECT_EQ(e.split_stack[1].arguments, (Args{{"split_arg_0", "i32", "split_arg_0"}, {"m", "i32", "m"}}));
  EXPECT_EQ(e.split_stack[2].arguments, (Args{{"split_arg_0", "i32", "split_arg_0"}, {"m", "i32", "m"}}));
  // One fresh name served three captures and two lookups, so the counter moved from 0 to 1 only.
  EXPECT_EQ(e.late.counter(), 1);
}

TEST_F(EmitterTest, ArgumentNamesAvoidScopedBuffersAndEachOther) {
  Emitter& e = Plain();
  tvm_ffi::ObjectRef a = NewVar("a"), b = NewVar("b");
  // The buffer's name is taken before the capture opens. That is why a, although its code buf_a is
  // a plain name, cannot keep it and becomes split_arg_0.
  e.scoped_buffers.emplace_back(BufferOf("A"),
                                "buf_a");
  e.bind(a, Uniform("buf_a", "i32"));
  e.bind(b, Uniform("(1 + 2)", "i32"));
  e.push_split_effects(false);
  EXPECT_EQ(e.lookup_variable(a)->code, "split_arg_0");
  EXPECT_EQ(e.lookup_variable(b)->code, "split_arg_1");
  EXPECT_EQ(e.split_stack[0].reserved_names, std::vector<std::string>{"buf_a"});
}

TEST_F(EmitterTest, RestoringAScopeDropsWhatWasBoundOrDeclaredInIt) {
  Emitter& e = Plain();
  tvm_ffi::ObjectRef outer = NewVar("o"), inner = NewVar("i");
  e.bind(outer, Uniform("o", "i32"));
  frontend::emit::ScopeSnapshot scope = e.scope_snapshot();
  e.bind(inner, Uniform("i", "i32"));
  // Rebinding the same variable replaces what lookups see, so the restore has to bring back the
  // old value "o" as well as remove the new entry for inner.
  e.bind(outer, Uniform("shadow", "i32"));
  e.scoped_buffers.emplace_back(BufferOf("A"),
                                "buf_a");
  // The snapshot is moved in, so it serves for one restore.
  e.restore_scope(std::move(scope));
  EXPECT_FALSE(e.lookup_variable(inner));
  EXPECT_EQ(e.lookup_variable(outer)->code, "o");
  EXPECT_TRUE(e.scoped_buffers.empty());
}

}  // namespace
}  // namespace lookup_test
}  // namespace emit_test
