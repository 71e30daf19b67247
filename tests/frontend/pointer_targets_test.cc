// Where raw pointers of small kernels may point: parameters, backings,
// pointer-derived views, Bind definitions and pointers kept in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_values.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/kernel/pointer_targets.h"
#include "host_values.h"
#include "kernel_values.h"

namespace pointer_targets_test {
namespace {

using frontend::analyze::PointerTargets;
using frontend::analyze::Target;
using frontend_test::Any;
using frontend_test::Bin;
using frontend_test::Buffer;
using frontend_test::Decl;
using frontend_test::I32;
using frontend_test::Load;
using frontend_test::Obj;
using frontend_test::Store;

// The call is typed as a handle, and the cases below expect it to resolve to the backing of the
// buffer it is given: DataOf(b) gives {B1}.
Any DataOf(const Any& buffer) { return frontend_test::OpCall("vura.buffer_data", {buffer}, "handle"); }
// The scope is part of the variable's pointer type. In the cases it alone decides the answer for a
// bare parameter: global resolves to {P2}, shared to none.
Any Pointer(std::string_view name, std::string_view scope) {
  return tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("float32", scope)}, {"name", Any(name)}});
}
Any U64(int64_t value) { return tvm_test::IntImm("uint64", value); }

// Keeps two answers apart: no value prints none, while an empty list prints {}. Targets appear in
// the order received, unsorted, so an expected string fixes that order too: backing 1 followed by
// parameter 2 gives {B1 P2}.
std::string Show(const std::optional<std::vector<Target>>& targets) {
  if (!targets) return "none";
  std::string out;
  for (const Target& t : *targets) {
    // The std::string around the letter is needed, since two character pointers cannot be added.
    out += (out.empty() ? "" : " ") + std::string(t.kind == Target::Kind::kBacking ? "B" : "P") +
           std::to_string(t.index);
  }
  return "{" + out + "}";
}

class PointerTargetsTest : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  // The targets of `pointer` in the kernel of `params` and `body`, or the
  // failure of the analysis.
  std::string Resolve(std::vector<Any> params, std::vector<Any> body, const Any& pointer) {
    Any func = frontend_test::Func(std::move(params), frontend_test::Seq(std::move(body)));
    auto plan = frontend::analyze::analyze_primfunc(ctx_, func.as<tvm::vura::stmt::PrimFunc>());
    // Failures come back as text instead of asserting, so the caller's comparison prints them
    // beside the expected targets.
    if (!plan.ok()) return frontend_test::FailureText(plan);
    if (!plan.value().memory) return "no memory plan";
    auto targets = PointerTargets::new_(ctx_, plan.value());
    if (!targets.ok()) return frontend_test::FailureText(targets);
    // The pointer is resolved against the finished plan and need not occur in the body. Several
    // cases pass a body that is just a Nop.
    auto resolved = targets.value().resolve(Obj(pointer));
    return resolved.ok() ? Show(resolved.value()) : frontend_test::FailureText(resolved);
  }
};

TEST_F(PointerTargetsTest, PointersOfAKernel) {
  Any a = Buffer("A", "float32", {I32(64)}), b = Buffer("B", "float32", {I32(16)});
  Any global = Pointer("p", "global"), shared = Pointer("q", "shared");
  Any slot = Buffer("S", "uint64", {I32(1)}, "shared");
  Any escaping = Buffer("E", "uint64", {I32(1)}, "shared");
  // The view's data is B's pointer plus 16, still inside B's 64 bytes (16 float32 values), so the
  // view must resolve to B and not to a backing of its own.
  Any view = frontend_test::BufferOf("V", {.shape = {I32(4)}});
  Any view_data = Bin("Add", DataOf(b), U64(16));
  Any x = tvm_test::Var("x", "uint64");
  // Names E's buffer without loading or storing an element. Evaluating it is what makes E's data
  // escape.
  Any region = tvm_test::Node("ir.TensorRegion",
                              {{"ty", tvm_test::MissingType()}, {"buffer", escaping},
                               {"region", tvm_test::Array({tvm_test::Node("ir.Range", {{"min", I32(0)}, {"extent", I32(1)}})})}});
  // Order matters: the digits in the expected strings follow these positions, A being 0, B 1, p 2
  // and q 3.
  const std::vector<Any> params = {a, b, global, shared};
  struct Case {
    const char* name;
    std::vector<Any> body;
    Any pointer;
    std::string expected;
  };
  // Some cases differ in one respect. Storing a zero beside A's data keeps {B0}, so a null adds no
  // target. Loading the same slot as float32 gives none. An unfilled E adds nothing to a
  // selection, but once its data escapes the whole selection becomes none.
  const Case cases[] = {
      {"a global pointer parameter", {frontend_test::Nop()}, global, "{P2}"},
      {"moved by an integer", {frontend_test::Nop()}, Bin("Add", global, U64(8)), "{P2}"},
      {"a pointer parameter outside global memory", {frontend_test::Nop()}, shared, "none"},
      {"a buffer's data", {frontend_test::Nop()}, DataOf(b), "{B1}"},
      {"a view over a pointer into that buffer", {Decl(view, view_data), tvm_test::Evaluate(Load(view, {I32(0)}))},
       DataOf(view), "{B1}"},
      {"a Bind that refers to itself", {frontend_test::BindStmt(x, Bin("Add", x, U64(1)))}, x, "none"},
      {"a pointer kept in shared memory", {frontend_test::Alloc(slot), Store(slot, DataOf(a), {I32(0)})},
       Load(slot, {I32(0)}, "uint64"), "{B0}"},
      {"a pointer and a zero kept in shared memory",
       {frontend_test::Alloc(slot), Store(slot, DataOf(a), {I32(0)}), Store(slot, U64(0), {I32(0)})},
       Load(slot, {I32(0)}, "uint64"), "{B0}"},
      {"a selection of two pointers", {frontend_test::Nop()},
       frontend_test::SelectOf(tvm_test::Var("c", "bool"), DataOf(b), global), "{B1 P2}"},
      // What nothing fills reaches nothing, unless its data escapes.
      {"a storage that nothing fills", {frontend_test::Alloc(escaping)},
       frontend_test::SelectOf(tvm_test::Var("c", "bool"), Load(escaping, {I32(0)}, "uint64"), DataOf(b)), "{B1}"},
      {"a storage whose data escapes and that nothing fills",
       {frontend_test::Alloc(escaping), tvm_test::Evaluate(region)},
       frontend_test::SelectOf(tvm_test::Var("c", "bool"), Load(escaping, {I32(0)}, "uint64"), DataOf(b)), "none"},
      {"an integer loaded", {frontend_test::Alloc(slot), Store(slot, DataOf(a), {I32(0)})},
       Load(slot, {I32(0)}, "float32"), "none"},
  };
  for (const Case& c : cases) {
    // The trace names the failing case, and the non-fatal check lets the later ones run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve(params, c.body, c.pointer), c.expected);
  }
}

}  // namespace
}  // namespace pointer_targets_test
