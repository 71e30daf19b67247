/*
 * Builds the kernel's IR bottom-up in the constructor, so one `i + 1` node object serves all its
 * uses.
 */
#include "example_kernel.h"

namespace testhost_tests {

namespace b = testhost::build;

// Members initialise in declaration order, so `n` and `i` exist before `buffer` and `shared` read
// them.
ExampleKernel::ExampleKernel()
    : n(b::Var("n", "int32")),
      i(b::Var("i", "int32")),
      x(b::Var("x", "int32")),
      buffer(b::BufferVar("A", "float32", {n}, "global")),
      shared(b::Binary("prim.Add", i, b::IntImm("int32", 1))) {
  ffi_host::Any index = b::Let(x, shared, b::Binary("prim.Mul", x, shared));
  body = b::Seq({b::BufferStore(buffer, b::TensorLoad(buffer, {shared}), {index}),
                 b::Evaluate(b::Call("prim.vscale", {}, b::PrimType("int32")))});
  func = b::PrimFunc({n, buffer}, b::For(i, b::IntImm("int32", 0), n, body));
}

}  // namespace testhost_tests
