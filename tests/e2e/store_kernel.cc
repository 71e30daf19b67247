/*
 * Builds a function whose body is a sequence of loops, each with kStoresPerLoop stores into one
 * global buffer, so the IR grows linearly with the requested count.
 */
#include "store_kernel.h"

#include <vector>

#include "talvex_testhost/build.h"

namespace e2e {

namespace build = testhost::build;
using ffi_host::Any;

Any DistinctStoresKernel(int64_t statements) {
  Any n = build::Var("n", "int32");
  Any a = build::BufferVar("A", "float32", {build::IntImm("int32", statements)}, "global");
  std::vector<Any> loops;
  // The division rounds down: a remainder adds no stores, though A's extent still counts it.
  for (int64_t l = 0; l < statements / kStoresPerLoop; ++l) {
    Any i = build::Var("i", "int32");
    std::vector<Any> stores;
    for (int64_t s = 0; s < kStoresPerLoop; ++s) {
      Any index = build::Binary("prim.Add", build::Binary("prim.Mul", i, build::IntImm("int32", kStoresPerLoop)),
                                build::IntImm("int32", s));
      // The factor numbers stores across loops: l = 2, s = 3 gives 2 * kStoresPerLoop + 3, while
      // the index repeats in every loop.
      Any scaled = build::Binary("prim.Mul", build::TensorLoad(a, {index}),
                                 build::FloatImm("float32", static_cast<double>(l * kStoresPerLoop + s)));
      // n is a parameter, so the element read here is unknown until the call.
      Any value = build::Binary("prim.Add", scaled, build::TensorLoad(a, {n}));
      stores.push_back(build::BufferStore(a, value, {index}));
    }
    loops.push_back(build::For(i, build::IntImm("int32", 0), build::IntImm("int32", 1), build::Seq(stores)));
  }
  return build::PrimFunc({a, n}, build::Seq(loops));
}

}  // namespace e2e
