// __tvm_ffi_tile_primitive_dispatch and its pass object loaded with dlopen
// and called as a TVM host does, over a kernel built by the test host, and
// the example kernel file written from it. Set TALVEX_REGENERATE_EXAMPLES=1
// to write the file again (then review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace tile_dispatch_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

Any I32(int64_t v) { return build::IntImm("int32", v); }

// def f(A): a kernel of 64 threads t filling A[0:16) with 7 at warp scope.
Any KernelFunc(bool with_target) {
  // Sixteen elements match the range [0, 16) that the fill writes, so no index leaves the buffer.
  Any a = build::BufferVar("A", "int32", {I32(16)}, "shared");
  Any fill = e2e::WarpFillOfSixteen(a);
  // The definition's extent of 64 becomes the thread_extent of the launch, and the expected texts
  // show its binding resolved to threadIdx.x. ThreadDef uses the same binding for its definitions.
  Any def = build::Node("vura.ScopeIdDef", {{"vars", build::Array({build::Var("t", "int32")})},
                                            {"extents", build::Array({I32(64)})},
                                            {"binding", Any::Int(7)}});
  Any body = build::Seq({build::Node("vura.ScopeIdDefStmt", {{"def", def}}), fill});
  Any kernel = build::Node("vura.AttrStmt", {{"node", I32(0)},
                                             {"attr_key", Any::Str("vura.device_entry")},
                                             {"value", I32(0)},
                                             {"body", body}});
  Any func = build::PrimFunc({a}, kernel);
  // ErrorsReachTheHost relies on this early return: the function keeps the attributes PrimFunc
  // gave it, and the pass then refuses it for want of a target.
  if (!with_target) return func;
  Any target = ffi_host::CallGlobal("target.Target", {Any::Str("cuda")});
  // The call changes the function in place and puts a new dictionary, holding just the target,
  // where its attributes were.
  build::SetField(
      func, "attrs",
      build::Node("ir.DictAttrs", {{"dict", build::Map({{Any::Str("target"), target}})}}));
  return func;
}

// Asks the host to print the value and copies the text into a std::string, so the result does not
// depend on the temporary that the host call returns.
std::string Repr(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {value}).as_str());
}

// Sets the attributes on the object it was given and returns that same object. Whatever attributes
// the function had before are replaced, not merged.
Any WithCudaTarget(Any func) {
  Any target = ffi_host::CallGlobal("target.Target", {Any::Str("cuda")});
  build::SetField(
      func, "attrs",
      build::Node("ir.DictAttrs", {{"dict", build::Map({{Any::Str("target"), target}})}}));
  return func;
}

// Variables and extents pair up by position: {a, b} with {4, 32} gives a four values and b
// thirty-two. Both vectors are taken by value and moved into the node.
Any ThreadDef(std::vector<Any> vars, std::vector<Any> extents) {
  return build::Node("vura.ScopeIdDefStmt",
                     {{"def", build::Node("vura.ScopeIdDef", {{"vars", build::Array(std::move(vars))},
                                                             {"extents", build::Array(std::move(extents))},
                                                             {"binding", Any::Int(7)}})}});
}

// def f(A): the 128 threads of a CTA defined as [4, 32] (a, b) and as [128]
// (v), in either order, storing a + b into A[v].
Any TwiceDefinedThreads(bool flat_first) {
  // The 128 elements equal 4 * 32, so the flat index v, from 0 to 127, reaches each element once.
  Any a_buffer = build::BufferVar("A", "int32", {I32(128)}, "global");
  Any a = build::Var("a", "int32"), b = build::Var("b", "int32"), v = build::Var("v", "int32");
  Any grid = ThreadDef({a, b}, {I32(4), I32(32)});
  Any flat = ThreadDef({v}, {I32(128)});
  Any store = build::BufferStore(a_buffer, build::Binary("prim.Add", a, b), {v});
  // The store comes last in both orders because it reads a, b and v, which the two definitions
  // introduce.
  Any body = flat_first ? build::Seq({flat, grid, store}) : build::Seq({grid, flat, store});
  Any kernel = build::Node("vura.AttrStmt", {{"node", I32(0)},
                                             {"attr_key", Any::Str("vura.device_entry")},
                                             {"value", I32(0)},
                                             {"body", body}});
  return WithCudaTarget(build::PrimFunc({a_buffer}, kernel));
}

// Lowers one function twice, by the direct export and through the pass object, and expects equal
// results. The direct call is checked against exact text first, so the later comparison has a
// known reference.
TEST(TileDispatchExports, ApplyNowAndAsAHostPass) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  Any func = KernelFunc(true);
  e2e::Outcome applied = library.Call("tile_primitive_dispatch", {func});
  // A fatal check, since the result is read below and has no meaning after a failed call; the
  // streamed kind and message show the host's error.
  ASSERT_EQ(applied.rc, 0) << applied.kind() << ": " << applied.message();
  // The mask 4294967295 is 2^32 - 1, all 32 bits set. With 64 threads, floordiv(threadIdx.x, 32)
  // gives warps 0 and 1: thread 40 is in warp 1. The fill itself has become a plain loop over 16
  // elements.
  EXPECT_EQ(Repr(build::Field(applied.result, "body")),
            R"(with attr(vura.IterVar(dom=range(0, 64), var=threadIdx.x, iter_type=1, thread_tag="threadIdx.x", span=None), "thread_extent", 64):
  warp_id_in_cta = vura.tvm_warp_shuffle(uint32(4294967295), floordiv(threadIdx.x, 32), 0, 32, 32)
  t = threadIdx.x
  for i0 in range(16):
    A[0 + i0] = 7)");

  e2e::Outcome pass = library.Call("tile_primitive_dispatch_pass", {});
  ASSERT_EQ(pass.rc, 0) << pass.kind() << ": " << pass.message();
  EXPECT_EQ(build::KeyOf(pass.result), "vura.transform.PrimFuncPass");
  // The pass gets the same func object that the direct call already lowered, so the test also
  // depends on that call leaving its input reusable.
  Any run = ffi_host::CallGlobal("testhost.RunPass", {pass.result, func, Any(), Any::Bool(false)});
  // The two runs build separate objects, so the results are compared by structure and not by
  // identity.
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual",
                                   {run, applied.result, Any::Bool(false), Any::Bool(false)})
                  .as_bool());
}

// A flat definition of the threads of a CTA launched in two dimensions
// runs over all of them, whichever definition comes first.
TEST(TileDispatchExports, AFlatThreadDefinitionOverATwoDimensionalLaunch) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  // The launch text is the same for both orders. The linear index counts x fastest, with 4 values
  // of x: thread (3, 1) is 3 + 1 * 4 = 7, and the last, (3, 31), is 127, which falls in warp 127 /
  // 32 = 3.
  const std::string launch =
      R"(with attr(vura.IterVar(dom=range(0, 4), var=threadIdx.x, iter_type=1, thread_tag="threadIdx.x", span=None), "thread_extent", 4):
  with attr(vura.IterVar(dom=range(0, 32), var=threadIdx.y, iter_type=1, thread_tag="threadIdx.y", span=None), "thread_extent", 32):
    warp_id_in_cta = vura.tvm_warp_shuffle(uint32(4294967295), floordiv(threadIdx.x + (threadIdx.y * 4), 32), 0, 32, 32)
)";
  // The four leading spaces place these lines inside the two nested launch attributes.
  const std::string grid = "    a = threadIdx.x\n    b = threadIdx.y\n";
  const std::string flat = "    v = threadIdx.x + (threadIdx.y * 4)\n";
  for (bool flat_first : {false, true}) {
    SCOPED_TRACE(flat_first ? "flat first" : "two dimensions first");
    e2e::Outcome applied = library.Call("tile_primitive_dispatch", {TwiceDefinedThreads(flat_first)});
    ASSERT_EQ(applied.rc, 0) << applied.kind() << ": " << applied.message();
    // The bindings keep the order of their definitions in the source, so the expected text swaps
    // the two pieces together with the input.
    EXPECT_EQ(Repr(build::Field(applied.result, "body")),
              launch + (flat_first ? flat + grid : grid + flat) + "    A[v] = a + b");
  }
}

TEST(TileDispatchExports, TheExampleFileIsTheKernel) {
  const std::string path = std::string(TALVEX_EXAMPLES_DIR) + "/tile_fill_kernel.json";
  Any func = KernelFunc(true);
  // Writing happens before the load below, so a regenerating run compares the new file. The test
  // is for presence alone: a variable set to an empty string also triggers the write.
  if (std::getenv("TALVEX_REGENERATE_EXAMPLES") != nullptr)
    testhost::SaveJSONGraphFile(path, func, Any());
  // Checks that the stored JSON loads back to the kernel KernelFunc builds today; a change to that
  // builder needs the file written again.
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual", {testhost::LoadJSONGraphFile(path), func,
                                                           Any::Bool(false), Any::Bool(false)})
                  .as_bool());
}

// A failure crosses the library boundary as a non-zero code with an error kind and a message,
// which the host side can read without catching a C++ exception.
TEST(TileDispatchExports, ErrorsReachTheHost) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  e2e::Outcome untargeted = library.Call("tile_primitive_dispatch", {KernelFunc(false)});
  EXPECT_NE(untargeted.rc, 0);
  EXPECT_EQ(untargeted.kind() + ": " + untargeted.message(),
            "ValueError: TilePrimitiveDispatch requires a target");
  // An integer in place of a function is refused while the argument is converted, which is why the
  // message names argument 0 and says nothing of targets.
  e2e::Outcome not_a_function = library.Call("tile_primitive_dispatch", {I32(0)});
  EXPECT_EQ(not_a_function.kind() + ": " + not_a_function.message(),
            "TypeError: Argument #0: Cannot convert from type `ir.IntImm` to `vura.PrimFunc`");
}

}  // namespace
}  // namespace tile_dispatch_e2e_test
