#include "deep_text_kernels.h"

#include <string>
#include <utility>
#include <vector>

#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace e2e::deep_text_kernels {

using ffi_host::Any;
namespace build = testhost::build;

namespace {

Any I32(int64_t v) { return build::IntImm("int32", v); }

Any Literal(std::string_view dtype, int64_t v) {
  return dtype.starts_with("int") || dtype.starts_with("uint") ? build::IntImm(dtype, v)
                                                               : build::FloatImm(dtype, static_cast<double>(v));
}

}  // namespace

Any UniformChain(int64_t terms, std::string_view dtype) {
  Any o = build::BufferVar("O", dtype, {I32(16)}, "global");
  Any n = build::Var("n", dtype);
  Any sum = n;
  for (int64_t k = 1; k <= terms; ++k) sum = build::Binary("prim.Add", sum, Literal(dtype, k));
  Any tid = build::Var("threadIdx.x", "int32");
  return build::PrimFunc({o, n}, tile_kernels::ThreadLaunch(tid, 128, {build::BufferStore(o, sum, {I32(0)})}));
}

Any MaskNegations(int64_t nots) {
  Any o = build::BufferVar("O", "int32", {I32(16)}, "global");
  Any n = build::Var("n", "int32");
  Any tid = build::Var("threadIdx.x", "int32");
  Any condition = build::Binary("prim.GT", tid, I32(3));
  for (int64_t k = 0; k < nots; ++k) {
    condition = build::Node("prim.Not", {{"ty", build::PrimType("bool")}, {"operand", condition}});
  }
  Any body = build::IfThenElse(condition, build::BufferStore(o, I32(1), {I32(0)}), Any());
  return build::PrimFunc({o, n}, tile_kernels::ThreadLaunch(tid, 128, {body}));
}

Any LazyChain(Lazy kind, int64_t depth) {
  Any o = build::BufferVar("O", "int32", {I32(16)}, "global");
  Any n = build::Var("n", "int32");
  Any tid = build::Var("threadIdx.x", "int32");
  auto condition = [&](int64_t k) {
    return kind == Lazy::kUniformSelects ? build::Binary("prim.GT", n, I32(k))
                                         : build::Binary("prim.GT", tid, I32(k % 64));
  };
  Any body;
  if (kind == Lazy::kAnds) {
    Any all = condition(depth - 1);
    for (int64_t k = depth - 2; k >= 0; --k) all = build::Binary("prim.And", condition(k), all);
    body = build::IfThenElse(all, build::BufferStore(o, I32(1), {I32(0)}), Any());
  } else {
    Any value = I32(depth);
    for (int64_t k = depth - 1; k >= 0; --k) {
      value = build::Node("prim.Select", {{"ty", build::PrimType("int32")},
                                          {"condition", condition(k)},
                                          {"true_value", I32(k)},
                                          {"false_value", value}});
    }
    body = build::BufferStore(o, value, {I32(0)});
  }
  return build::PrimFunc({o, n}, tile_kernels::ThreadLaunch(tid, 128, {body}));
}

Any GuardedSequence(int64_t items) {
  Any o = build::BufferVar("O", "int32", {I32(16)}, "global");
  Any n = build::Var("n", "int32");
  Any tid = build::Var("threadIdx.x", "int32");
  std::vector<Any> stmts;
  for (int64_t k = 0; k < items; ++k) {
    Any leaves = build::Binary("prim.GT", tid, I32(k % 64));
    stmts.push_back(build::IfThenElse(leaves, build::Node("vura.Break", {}), Any()));
  }
  stmts.push_back(build::BufferStore(o, I32(1), {I32(0)}));
  Any loop = build::For(build::Var("i", "int32"), I32(0), I32(2), build::Seq(std::move(stmts)));
  // The loop straight under the launch, outside any sequence of the kernel's
  // that could split it into runs.
  Any iter = build::Node("vura.IterVar",
                         {{"var", tid}, {"iter_type", Any::Int(1)}, {"thread_tag", Any::Str("threadIdx.x")}});
  return build::PrimFunc({o, n}, build::Node("vura.AttrStmt", {{"node", iter},
                                                               {"attr_key", Any::Str("thread_extent")},
                                                               {"value", I32(128)},
                                                               {"body", loop}}));
}

}  // namespace e2e::deep_text_kernels
