/*
 * Builds kernels whose expressions or statement lists grow to a length the caller chooses, so that
 * code which walks or prints them meets deep nests. The builders share no state: each creates its
 * variables, grows one or more chains in a loop, places them in a body and returns the function.
 * Whether a condition is uniform or varies by lane depends on what it compares, the parameter `n`
 * or the thread index. The variable handles in the parameter list must be the ones the body uses,
 * while local and shared buffers are declared in the body instead.
 */
#include "deep_text_kernels.h"

#include <span>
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

// The prefix test covers integer dtypes of any width; the rest, such as "float16", get a floating
// constant of the same value.
Any Literal(std::string_view dtype, int64_t v) {
  return dtype.starts_with("int") || dtype.starts_with("uint") ? build::IntImm(dtype, v)
                                                               : build::FloatImm(dtype, static_cast<double>(v));
}

// The result type is passed in, not derived from the values, so that PointerSelectWait can select
// between pointers as well as numbers.
Any Select(const Any& ty, Any condition, Any then_value, Any else_value) {
  return build::Node("prim.Select", {{"ty", ty},
                                     {"condition", std::move(condition)},
                                     {"true_value", std::move(then_value)},
                                     {"false_value", std::move(else_value)}});
}

Any PointerType() {
  return build::Node("ir.PointerType",
                     {{"element_type", build::PrimType("uint32")}, {"storage_scope", Any::Str("global")}});
}

Any Pointer(std::string_view name) { return build::Node("ir.Var", {{"name", Any::Str(name)}, {"ty", PointerType()}}); }

// The wait on `pointer` until `predicate` over the word R[0] holds.
Any Wait(const Any& r, Any pointer, Any predicate) {
  // The first argument is the word R[0], which `predicate` must load for itself too; the wait does
  // not link the two.
  return build::Evaluate(build::Call("vura.cuda.wait_until",
                                     {build::TensorLoad(r, {I32(0)}), std::move(pointer), std::move(predicate),
                                      build::StringImm("gpu"), build::StringImm("global"), build::StringImm(""),
                                      I32(0)},
                                     build::PrimType("void")));
}

Any Alloc(const Any& buffer) {
  return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
}

}  // namespace

// The sum nests to the left with a different constant at each level: three terms give ((n + 1) +
// 2) + 3, and zero terms store `n` itself.
Any UniformChain(int64_t terms, std::string_view dtype) {
  Any o = build::BufferVar("O", dtype, {I32(16)}, "global");
  Any n = build::Var("n", dtype);
  Any sum = n;
  for (int64_t k = 1; k <= terms; ++k) sum = build::Binary("prim.Add", sum, Literal(dtype, k));
  Any tid = build::Var("threadIdx.x", "int32");
  return build::PrimFunc({o, n}, tile_kernels::ThreadLaunch(tid, 128, {build::BufferStore(o, sum, {I32(0)})}));
}

// Each type has its own 16-element buffer, and operator i stores its chain to element i. The 14
// integer operators fill elements 0 to 13, and int32 uses 14 for its conditions and 15 for its
// casts, so another integer operator would collide with element 14.
Any OperatorChains(int64_t depth) {
  struct Type {
    std::string_view dtype;
    bool integer;
  };
  constexpr Type kTypes[] = {{"int32", true}, {"int64", true}, {"uint32", true}, {"float32", false}, {"float16", false}};
  constexpr std::string_view kIntegerOps[] = {"prim.Add", "prim.Sub", "prim.Mul", "prim.Div", "prim.Mod",
                                              "prim.FloorDiv", "prim.FloorMod", "prim.Min", "prim.Max",
                                              "prim.BitwiseAnd", "prim.BitwiseOr", "prim.BitwiseXor",
                                              "prim.LShift", "prim.RShift"};
  constexpr std::string_view kFloatOps[] = {"prim.Add", "prim.Sub", "prim.Mul", "prim.Div", "prim.Min", "prim.Max"};
  std::vector<Any> params, body;
  // Applies `next` with k from 1 to `depth`, each time to the previous result; a depth of 0
  // returns `start` unchanged.
  auto chain = [&](Any start, auto next) {
    for (int64_t k = 1; k <= depth; ++k) start = next(std::move(start), k);
    return start;
  };
  for (const Type& type : kTypes) {
    const std::string dtype(type.dtype);
    Any o = build::BufferVar("O_" + dtype, dtype, {I32(16)}, "global");
    Any n = build::Var("n_" + dtype, dtype);
    params.insert(params.end(), {o, n});
    const std::span<const std::string_view> ops = type.integer ? std::span<const std::string_view>(kIntegerOps)
                                                               : std::span<const std::string_view>(kFloatOps);
    for (size_t i = 0; i < ops.size(); ++i) {
      const bool shift = ops[i] == "prim.LShift" || ops[i] == "prim.RShift";
      Any value = chain(n, [&](Any v, int64_t k) {
        // Shift amounts stay within 0 to 2. The other constants run from 1 to 5 (k = 4 gives 5, k
        // = 5 gives 1), so a division or remainder never has a zero divisor.
        return build::Binary(ops[i], std::move(v), Literal(dtype, shift ? k % 3 : k % 5 + 1));
      });
      body.push_back(build::BufferStore(o, value, {I32(static_cast<int64_t>(i))}));
    }
    if (dtype == "int32") {
      Any casts = chain(n, [&](Any v, int64_t k) {
        return build::Node("prim.Cast", {{"ty", build::PrimType(k % 2 ? "int64" : "int32")}, {"value", std::move(v)}});
      });
      // Odd steps cast to int64 and even ones to int32, so an odd depth ends in int64 and needs
      // one more cast to match the int32 buffer.
      if (depth % 2) casts = build::Node("prim.Cast", {{"ty", build::PrimType("int32")}, {"value", casts}});
      body.push_back(build::BufferStore(o, casts, {I32(15)}));
      Any nots = chain(build::Binary("prim.GT", n, I32(3)), [](Any v, int64_t) {
        return build::Node("prim.Not", {{"ty", build::PrimType("bool")}, {"operand", std::move(v)}});
      });
      // This chain deepens in the right operand, unlike the arithmetic ones, which deepen in the
      // left.
      Any equals = chain(build::Binary("prim.GT", n, I32(0)),
                         [&](Any v, int64_t k) { return build::Binary("prim.EQ", build::Binary("prim.GT", n, I32(k)), v); });
      body.push_back(build::IfThenElse(nots, build::BufferStore(o, I32(1), {I32(14)}), Any()));
      body.push_back(build::IfThenElse(equals, build::BufferStore(o, I32(2), {I32(14)}), Any()));
    }
  }
  Any tid = build::Var("threadIdx.x", "int32");
  return build::PrimFunc(std::move(params), tile_kernels::ThreadLaunch(tid, 128, std::move(body)));
}

// The innermost condition holds for threads 4 to 127 of the 128. An even number of negations keeps
// that mask, and an odd number selects threads 0 to 3.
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
    // Only kUniformSelects compares the parameter. The thread bounds wrap at 64, so however deep
    // the chain is, they stay below the 128 thread indices.
    return kind == Lazy::kUniformSelects ? build::Binary("prim.GT", n, I32(k))
                                         : build::Binary("prim.GT", tid, I32(k % 64));
  };
  Any body;
  if (kind == Lazy::kAnds || kind == Lazy::kOrs) {
    const std::string_view op = kind == Lazy::kAnds ? "prim.And" : "prim.Or";
    // Starts from the last term, so `depth` must be at least 1. The chain nests to the right with
    // condition 0 outermost: c0 && (c1 && c2) for a depth of 3.
    Any all = condition(depth - 1);
    for (int64_t k = depth - 2; k >= 0; --k) all = build::Binary(op, condition(k), all);
    body = build::IfThenElse(all, build::BufferStore(o, I32(1), {I32(0)}), Any());
  } else {
    // Yields the first k whose condition holds, or `depth` when none does: for a depth of 2, c0 ?
    // 0 : (c1 ? 1 : 2).
    Any value = I32(depth);
    for (int64_t k = depth - 1; k >= 0; --k) {
      value = kind == Lazy::kIfThenElses
                  ? build::Call("prim.if_then_else", {condition(k), I32(k), value}, build::PrimType("int32"))
                  : Select(build::PrimType("int32"), condition(k), I32(k), value);
    }
    body = build::BufferStore(o, value, {I32(0)});
  }
  return build::PrimFunc({o, n}, tile_kernels::ThreadLaunch(tid, 128, {body}));
}

// Lanes leave the loop one guard after another, so the active mask can change at each item. Guard
// 0 already breaks for each thread above 0, which leaves thread 0 alone to reach the store when
// there is at least one item.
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

Any PointerSelectWait(int64_t depth, bool varying) {
  Any p = Pointer("p");
  Any q = Pointer("q");
  Any n = build::Var("n", "int32");
  Any tid = build::Var("threadIdx.x", "int32");
  Any r = build::BufferVar("R", "uint32", {I32(1)}, "local");
  Any pointer = p;
  for (int64_t k = depth - 1; k >= 0; --k) {
    Any condition = varying ? build::Binary("prim.GT", tid, I32(k % 64)) : build::Binary("prim.GT", n, I32(k));
    // Even levels choose p and odd ones q, with p as the last resort: a depth of 2 gives c0 ? p :
    // (c1 ? q : p).
    pointer = Select(PointerType(), condition, k % 2 == 0 ? p : q, pointer);
  }
  Any predicate = build::Binary("prim.GE", build::TensorLoad(r, {I32(0)}), build::IntImm("uint32", 1));
  return build::PrimFunc({p, q, n}, tile_kernels::ThreadLaunch(tid, 128, {Alloc(r), Wait(r, pointer, predicate)}));
}

// Copies 32 elements of a 64-element global buffer, starting at the chained offset. Offsets are 0
// or 16 for the logical chains and 0 to 31 for the selects, so the region ends at element 63 at
// the latest.
Any LaneCopyOffset(int64_t depth, LaneChain chain, bool varying) {
  namespace tk = tile_kernels;
  Any gh = tk::Buf("GH", "float16", {64}, "global");
  Any sh = tk::Buf("SH", "float16", {64}, "shared");
  Any n = build::Var("n", "int32");
  Any tid = build::Var("threadIdx.x", "int32");
  auto condition = [&](int64_t k) { return build::Binary("prim.GT", varying ? tid : n, I32(varying ? k % 32 : k)); };
  Any offset;
  if (chain != LaneChain::kSelects) {
    const std::string_view op = chain == LaneChain::kAnds ? "prim.And" : "prim.Or";
    Any all = condition(depth - 1);
    for (int64_t k = depth - 2; k >= 0; --k) all = build::Binary(op, condition(k), all);
    offset = Select(build::PrimType("int32"), all, I32(16), I32(0));
  } else {
    offset = I32(0);
    for (int64_t k = depth - 1; k >= 0; --k) {
      offset = Select(build::PrimType("int32"), condition(k), I32(k % 32), offset);
    }
  }
  Any copy = tk::TileCall("copy_async", {tk::Region(sh, {32}), tk::Region(gh, {32}, {offset})}, tk::kWarp);
  std::vector<Any> body = tk::LocalDeclarations({sh});
  body.push_back(copy);
  // The uniform kernel has no thread launch around the copy; only the varying one needs `tid` and
  // gets a launch of 32 threads.
  if (!varying) return build::PrimFunc({gh, n}, build::Seq(std::move(body)));
  return build::PrimFunc({gh, n}, tk::ThreadLaunch(tid, 32, std::move(body)));
}

Any WaitPredicateChain(int64_t depth, bool mixed) {
  Any p = Pointer("p");
  Any n = build::Var("n", "uint32");
  Any tid = build::Var("threadIdx.x", "int32");
  Any r = build::BufferVar("R", "uint32", {I32(1)}, "local");
  auto u32 = [](int64_t v) { return build::IntImm("uint32", v); };
  Any chain = n;
  for (int64_t k = 1; k <= depth; ++k) {
    // Unmixed chains take case 0 at each step and are all subtractions. Mixed ones rotate by k %
    // 4: a depth of 4 gives n + 1, the maximum of that and 2, a select on n > 3 with 3 as the
    // other value, then minus 4.
    switch (mixed ? k % 4 : 0) {
      case 0: chain = build::Binary("prim.Sub", chain, u32(k % 7)); break;
      case 1: chain = build::Binary("prim.Add", chain, u32(k % 5)); break;
      case 2: chain = build::Binary("prim.Max", chain, u32(k % 3)); break;
      default:
        chain = Select(build::PrimType("uint32"), build::Binary("prim.GT", n, u32(k)), chain, u32(k));
        break;
    }
  }
  Any predicate = build::Binary("prim.GE", build::TensorLoad(r, {I32(0)}), chain);
  return build::PrimFunc({p, n}, tile_kernels::ThreadLaunch(tid, 128, {Alloc(r), Wait(r, p, predicate)}));
}

}  // namespace e2e::deep_text_kernels
