/*
 * Builds TVM IR kernels of a chosen shape and size and runs exported passes on them. Inputs turns
 * a table row into a maker of (part, size) inputs, and Run calls the row's export and answers with
 * a result or an error text. Inside a maker, Over gives the surrounding kernel's load and store
 * functions to a new PartBuilder and places the built part back in that kernel; some parts bypass
 * this with a kernel of their own. Shared parts reuse one node object many times, while tree parts
 * build equal nodes afresh.
 */
#include "shared_inputs.h"

#include <string_view>
#include <utility>

#include "frontend_host.h"
#include "tile_fill.h"
#include "talvex_testhost/build.h"

namespace e2e::shared_inputs {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

using LeafFn = std::function<Any()>;
using StoreFn = std::function<Any(Any value)>;

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any I64(int64_t v) { return build::IntImm("int64", v); }
Any Add(const Any& a, const Any& b) { return build::Binary("prim.Add", a, b); }
Any Mul(const Any& a, const Any& b) { return build::Binary("prim.Mul", a, b); }

Any Target(std::string_view description) {
  return ffi_host::CallGlobal("target.Target", {Any::Str(description)});
}
Any Target(std::string_view description, std::string_view host) {
  return ffi_host::CallGlobal("target.WithHost", {Target(description), Target(host)});
}
// A device without native bfloat16 and float8 arithmetic, with a host.
Any DeviceTarget() { return Target("cuda -arch=sm_70", "llvm"); }

// Sets attrs to a new dictionary of just these entries, so whatever a function should carry has to
// come in one call.
Any WithAttrs(Any func, std::vector<std::pair<Any, Any>> attrs) {
  build::SetField(func, "attrs", build::Node("ir.DictAttrs", {{"dict", build::Map(std::move(attrs))}}));
  return func;
}
// `func` exported as "k" for `target` (none when None).
Any Exported(Any func, const Any& target) {
  // The same name as the Global("k") under which RowInput files the function in a module.
  std::vector<std::pair<Any, Any>> attrs{{Any::Str("global_symbol"), Any::Str("k")}};
  if (!target.is_none()) attrs.emplace_back(Any::Str("target"), target);
  return WithAttrs(std::move(func), std::move(attrs));
}

// Makes a new GlobalVar object at each call, so a call and the module entry it refers to must use
// one returned object, as InlinedCallKernel does with f.
Any Global(std::string_view name) {
  return build::Node("ir.GlobalVar", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})}, {"name", Any::Str(name)}});
}
Any ModuleOf(std::vector<std::pair<Any, Any>> functions) {
  return ffi_host::CallGlobal("testhost.IRModule", {build::Map(std::move(functions))});
}

Any ThreadIter(const Any& var, std::string_view tag, int64_t extent) {
  return build::Node("vura.IterVar", {{"dom", build::Node("ir.Range", {{"min", I32(0)}, {"extent", I32(extent)}})},
                                      {"var", var},
                                      {"iter_type", Any::Int(1)},
                                      {"thread_tag", Any::Str(tag)}});
}
// The extent is needed twice, as the variable's range and as the attribute's value; one argument
// keeps them equal.
Any ThreadExtent(const Any& var, int64_t extent, const Any& body) {
  return build::Node("vura.AttrStmt", {{"node", ThreadIter(var, "threadIdx.x", extent)},
                                       {"attr_key", Any::Str("thread_extent")},
                                       {"value", I32(extent)},
                                       {"body", body}});
}
// A loop over [0, extent) of `kind` (2 vectorized, 3 unrolled).
Any Loop(const Any& var, int64_t extent, int64_t kind, const Any& body) {
  return build::Node("vura.For", {{"loop_var", var},
                                  {"min", I32(0)},
                                  {"extent", I32(extent)},
                                  {"kind", Any::Int(kind)},
                                  {"body", body},
                                  {"annotations", build::Map({})}});
}
Any Alloc(const Any& buffer) {
  return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
}

// ---- the parts ------------------------------------------------------------------

struct PartBuilder;
Any MixedNest(const PartBuilder& part, int64_t levels);

// Makes a part from two callbacks: leaf for the value read, store for the statement that writes.
// Both build a new node per call in the kernels below, so a method shares a subtree by keeping the
// returned handle and makes separate copies by calling again.
struct PartBuilder {
  LeafFn leaf;
  StoreFn store;
  std::string dtype;
  int64_t literals = 0;  // the chains' and the medium body's constants, each its own value

  Any Literal(double v) const { return build::FloatImm(dtype, v); }
  // Small values only: the narrow float types hold them exactly.
  Any NextLiteral() { return Literal(static_cast<double>(++literals % 7 + 1)); }
  // Calls leaf 2^levels times: levels = 3 gives 8 leaves and 7 additions, no addition used twice.
  // The recursion stops at exactly 0, so levels must not be negative.
  Any TreeSum(int64_t levels) const {
    return levels == 0 ? leaf() : Add(TreeSum(levels - 1), TreeSum(levels - 1));
  }
  // The counterpart of TreeSum for statements. The braced list evaluates its left half first, so
  // statements that draw from NextLiteral get their literals in program order.
  Any TreeSeq(int64_t levels, const std::function<Any()>& stmt) const {
    return levels == 0 ? stmt() : build::Seq({TreeSeq(levels - 1, stmt), TreeSeq(levels - 1, stmt)});
  }
  Any Statement() const { return store(Add(leaf(), Literal(1.0))); }
  Any SharedSum(int64_t levels) const {
    Any e = leaf();
    // Both operands are the same handle, so a level costs one node but doubles the occurrences:
    // levels = 20 makes 20 additions that read as 1048576 leaves. A pass that visits occurrences
    // instead of nodes takes time exponential in levels.
    for (int64_t k = 0; k < levels; ++k) e = Add(e, e);
    return e;
  }
  // `value` evaluated, then bound and stored.
  Any Values(const std::function<Any()>& value) const {
    // One Var object serves the binding and the store, since the object and not the name
    // identifies a variable.
    const Any bound = build::Var("v", dtype);
    // value is called twice: a callback that returns a kept node puts the same object in both
    // places, one that builds gives each its own tree.
    return build::Seq({build::Evaluate(value()), build::Bind(bound, value()), store(bound)});
  }

  // A branch on a literal condition at even levels and on the leaf at odd
  // ones, both arms the level below.
  Any Condition(int64_t level) const {
    // 0 < 1 can be decided at compile time, a comparison with a loaded leaf cannot, so nested
    // branches alternate between foldable and lasting ones.
    return level % 2 == 0 ? build::Binary("prim.LT", I32(0), I32(1))
                          : build::Binary("prim.LT", leaf(), Literal(2.0));
  }
  Any SharedBranches(int64_t levels) const {
    // Two nodes serve all levels, picked by k % 2: levels = 2 puts the leaf test on the inner
    // branch and the literal test on the outer one, the order TreeBranches gives too.
    const Any conditions[] = {Condition(0), Condition(1)};
    Any b = Statement();
    for (int64_t k = 1; k <= levels; ++k) b = build::IfThenElse(conditions[k % 2], b, b);
    return b;
  }
  Any TreeBranches(int64_t levels) const {
    if (levels == 0) return Statement();
    // Condition is called anew for each branch: levels = 2 gives 3 branches with 3 conditions and
    // 4 statements, none of them the same object.
    return build::IfThenElse(Condition(levels), TreeBranches(levels - 1), TreeBranches(levels - 1));
  }

  // A loop over `j` of the statement.
  Any LoopOver(const Any& j) const { return Loop(j, 2, 0, Statement()); }

  // A store of a value costly to simplify: the leaf and 300 additions.
  Any CostlyStatement() const {
    Any e = leaf();
    for (int64_t k = 1; k <= 300; ++k) e = Add(e, Literal(static_cast<double>(k % 7 + 1)));
    return store(e);
  }

  // Not const, because NextLiteral advances the counter. In the doubling parts size is the
  // exponent, in the chains it is the length, so a size fit for one kind can be far too large for
  // the other.
  Any Build(Part part, int64_t size) {
    switch (part) {
      case Part::kSharedExpression: return store(SharedSum(size));
      case Part::kSharedStatement: {
        Any s = Statement();
        // Each step uses s twice, so size = 3 makes 3 sequences over 8 occurrences of the one
        // statement.
        for (int64_t k = 0; k < size; ++k) s = build::Seq({s, s});
        return s;
      }
      case Part::kTreeExpression: return store(TreeSum(size));
      case Part::kTreeStatement: return TreeSeq(size, [&] { return Statement(); });
      case Part::kSharedValue: {
        // Built outside the callback, so both calls in Values return this one node.
        const Any e = SharedSum(size);
        return Values([&] { return e; });
      }
      case Part::kTreeValue: return Values([&] { return TreeSum(size); });
      case Part::kSharedBranch: return SharedBranches(size);
      case Part::kTreeBranch: return TreeBranches(size);
      case Part::kSharedLoop: {
        // The loop and its variable are made once, so every occurrence of the loop defines the
        // same j again.
        Any s = LoopOver(build::Var("j", "int32"));
        for (int64_t k = 0; k < size; ++k) s = build::Seq({s, s});
        return s;
      }
      case Part::kTreeLoop: {
        // One j for all 2^size loops: the loop nodes are separate but define the same variable,
        // which a pass that needs unique definitions has to rename.
        const Any j = build::Var("j", "int32");
        return TreeSeq(size, [&] { return LoopOver(j); });
      }
      case Part::kBranchPerLevel: {
        Any b = CostlyStatement();
        for (int64_t k = 1; k <= size; ++k) {
          // The literal grows with the level, 1001 innermost and 1002 around it, so no two levels
          // share a condition. Both arms are the same node: size = 3 makes 3 branches with 8 paths
          // to the costly statement.
          b = build::IfThenElse(build::Binary("prim.LT", leaf(), Literal(static_cast<double>(1000 + k))), b, b);
        }
        return b;
      }
      case Part::kLoopPerLevel: {
        Any l = CostlyStatement();
        // Each level has two loop variables of its own over the same node l. size = 3 makes 6
        // loops and 8 paths to the costly statement, each path under a different set of variables.
        for (int64_t k = 1; k <= size; ++k) {
          l = build::Seq({Loop(build::Var("i_" + std::to_string(k), "int32"), 2, 0, l),
                          Loop(build::Var("j_" + std::to_string(k), "int32"), 2, 0, l)});
        }
        return l;
      }
      case Part::kSharedGuard: {
        // Doubles by And instead of Add: size = 10 keeps one comparison under 10 conjunctions that
        // read as 1024 comparisons.
        Any g = build::Binary("prim.LT", leaf(), Literal(2.0));
        for (int64_t k = 0; k < size; ++k) g = build::Binary("prim.And", g, g);
        return build::IfThenElse(g, store(Add(leaf(), Literal(1.0))), store(Add(leaf(), Literal(2.0))));
      }
      case Part::kExpressionChain: {
        Any e = leaf();
        // The counter is incremented before use, so the literals run 2, 3, 4, 5, 6, 7, 1 and start
        // over. The chain leans left and is size additions deep, so a recursive visitor goes that
        // deep.
        for (int64_t k = 0; k < size; ++k) e = Add(e, NextLiteral());
        return store(e);
      }
      case Part::kStatementChain: {
        Any s = Statement();
        // Starts at 1 because Statement is already the first store, so size counts the stores;
        // sizes 0 and 1 both give a single one.
        for (int64_t k = 1; k < size; ++k) s = build::Seq({s, store(Add(leaf(), NextLiteral()))});
        return s;
      }
      // Each of the 2^size stores sums 16 leaves and one literal, so size = 6 gives 64 stores with
      // 1024 leaves and nothing doubled by sharing.
      case Part::kMedium: return TreeSeq(size, [&] { return store(Add(TreeSum(4), NextLiteral())); });
      case Part::kMixedNest: return MixedNest(*this, size);
      // Kernels of their own, not built over a kernel's leaf and store.
      case Part::kFloorDivChain:
      case Part::kLetDag:
      case Part::kSharedIndexLoops:
      case Part::kThreadExtents:
      case Part::kLoopExtents:
      case Part::kExtentOfEveryLoop: break;
    }
    // Over sends the parts that break above to KernelOfItsOwn before it makes a builder, so they
    // do not reach this None through it.
    return Any();
  }
};

// ---- the mixed nest -----------------------------------------------------------------

Any MixedNest(const PartBuilder& part, int64_t levels) {
  // t is the thread index the branches test, c a count the while loops test; both are known just
  // at run time.
  const Any t = build::Var("t", "int32"), c = build::Var("c", "int32");
  std::vector<Any> body;
  // Four stores, leaf + 1 to leaf + 4, and a barrier form one node that is reused at the centre
  // and again after each level's nest.
  for (int64_t s = 1; s <= 4; ++s) body.push_back(part.store(Add(part.leaf(), part.Literal(static_cast<double>(s)))));
  body.push_back(build::Evaluate(build::Call("vura.cuda.cta_sync", {}, build::PrimType("void"))));
  const Any shared_body = build::Seq(std::move(body));
  Any nest = shared_body;
  // A level adds four scopes: for i_k, while c > k, if t < 100 + k, for l_k. It uses the nest once
  // and shared_body once more, so growth is linear: levels = 10 is 40 scopes deep with shared_body
  // in 11 places.
  for (int64_t k = 1; k <= levels; ++k) {
    const std::string level = std::to_string(k);
    Any inner = Loop(build::Var("l_" + level, "int32"), 2, 0, build::Seq({nest, shared_body}));
    // With t in [0, 128) the test splits the threads up to level 27 (t < 127 fails for 127) and
    // holds for all of them from level 28 on.
    Any branch = build::IfThenElse(build::Binary("prim.LT", t, I32(100 + k)), inner, Any());
    // Nothing in the body changes c, so the break is what ends the loop: it runs at most once for
    // each i_k but still is a loop to the passes.
    Any loop = build::Node("vura.While", {{"condition", build::Binary("prim.GT", c, I32(k))},
                                          {"body", build::Seq({branch, build::Node("vura.Break", {})})}});
    nest = Loop(build::Var("i_" + level, "int32"), 2, 0, loop);
  }
  // Read once and bound ahead of the nest, so the while conditions compare a variable and not a
  // new load each.
  Any count = build::Node("prim.Cast", {{"ty", build::PrimType("int32")}, {"value", part.leaf()}});
  return build::Node("vura.AttrStmt", {{"node", ThreadIter(t, "threadIdx.y", 128)},
                                       {"attr_key", Any::Str("thread_extent")},
                                       {"value", I32(128)},
                                       {"body", build::Seq({build::Bind(c, count), nest})}});
}

// ---- what the host walks ------------------------------------------------------------

Any F32(double v) { return build::FloatImm("float32", v); }
// `from` + 1 + 2 + ... in `additions` additions, the literals cycling through 1 to 7.
Any SumChain(Any from, int64_t additions) {
  // k = 1 adds 2, k = 6 adds 7 and k = 7 adds 1, so seven additions come to 28. The handle is
  // taken by value, so the caller's expression stays as it was.
  for (int64_t k = 1; k <= additions; ++k) from = Add(from, I32(k % 7 + 1));
  return from;
}
// A thread extent of `var` along `tag` over [0, extent).
Any ThreadExtentOf(const Any& var, std::string_view tag, const Any& extent, const Any& body) {
  Any iter = build::Node("vura.IterVar", {{"dom", build::Node("ir.Range", {{"min", I32(0)}, {"extent", extent}})},
                                          {"var", var},
                                          {"iter_type", Any::Int(1)},
                                          {"thread_tag", Any::Str(tag)}});
  return build::Node("vura.AttrStmt",
                     {{"node", iter}, {"attr_key", Any::Str("thread_extent")}, {"value", extent}, {"body", body}});
}
// A serial loop of `var` over [0, extent).
Any LoopTo(const Any& var, const Any& extent, const Any& body) {
  return build::Node("vura.For", {{"loop_var", var},
                                  {"min", I32(0)},
                                  {"extent", extent},
                                  {"kind", Any::Int(0)},
                                  {"body", body},
                                  {"annotations", build::Map({})}});
}
// Levels of two scopes each around `body`, made by `scope(level, side, inner)`.
Any TwoScopesPerLevel(Any body, int64_t levels, const std::function<Any(int64_t, char, const Any&)>& scope) {
  // Both scopes of a level hold the same body, so 12 levels are 24 scopes whose innermost body
  // occurs 4096 times. The side letter lets the callback name a separate variable for each.
  for (int64_t k = 1; k <= levels; ++k) body = build::Seq({scope(k, 'a', body), scope(k, 'b', body)});
  return body;
}
std::string Named(std::string_view stem, int64_t level, char side) {
  return std::string(stem) + side + "_" + std::to_string(level);
}

// Fixed, so that size sets the length of the extent alone in ThreadExtents and LoopExtents. The 24
// scopes occur 2 + 4 + ... + 4096 = 8190 times, and a walk over occurrences meets the shared
// extent at each.
constexpr int64_t kExtentLevels = 12;
constexpr int64_t kSharedIndexAdditions = 10000;

Any FloorDivChain(int64_t depth) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any n = build::Var("n", "int32"), tx = build::Var("tx", "int32");
  Any e = n;
  // Doubles like SharedSum: depth = 3 is 3 divisions over 8 occurrences of n. The result is a
  // store index, so it is met where passes handle indices and not stored values.
  for (int64_t k = 0; k < depth; ++k) e = build::Binary("prim.FloorDiv", e, e);
  return Exported(build::PrimFunc({a, n}, ThreadExtent(tx, 128, build::BufferStore(a, F32(1.0), {e}))),
                  DeviceTarget());
}

Any LetDag(int64_t levels) {
  Any b = build::BufferVar("B", "int32", {I32(16)}, "global");
  Any tx = build::Var("tx", "int32");
  Any e = tx;
  for (int64_t k = 1; k <= levels; ++k) {
    // Both lets take the previous e as body, so its occurrences double per level. Level 1 binds
    // a_1 to tx + 2 and b_1 to tx * 3, but e is built from tx and reads neither, so one body
    // object fits under both bindings.
    Any with_a = build::Let(build::Var("a_" + std::to_string(k), "int32"), Add(tx, I32(k + 1)), e);
    Any with_b = build::Let(build::Var("b_" + std::to_string(k), "int32"), Mul(tx, I32(k + 2)), e);
    e = Add(with_a, with_b);
  }
  return Exported(build::PrimFunc({b}, ThreadExtent(tx, 128, build::BufferStore(b, e, {I32(0)}))), DeviceTarget());
}

Any SharedIndexLoops(int64_t levels) {
  Any a = build::BufferVar("A", "float32", {I32(4), I32(4)}, "global");
  Any tx = build::Var("tx", "int32");
  // One chain of 10000 additions is the row of one store and the column of the other, so it is
  // shared within the body as well as through the loops.
  const Any x = SumChain(tx, kSharedIndexAdditions);
  Any body = build::Seq({build::BufferStore(a, F32(1.0), {x, I32(0)}), build::BufferStore(a, F32(2.0), {I32(0), x})});
  body = TwoScopesPerLevel(body, levels, [](int64_t k, char side, const Any& inner) {
    return Loop(build::Var(Named("i", k, side), "int32"), 2, 0, inner);
  });
  return Exported(build::PrimFunc({a}, ThreadExtent(tx, 128, body)), DeviceTarget());
}

Any ThreadExtents(int64_t depth) {
  Any a = build::BufferVar("A", "float32", {I32(4), I32(4)}, "global");
  Any m = build::Var("m", "int32"), tx = build::Var("tx", "int32");
  // Depends on the parameter m, so the extent stays symbolic. All scopes hold this one node, and
  // depth sets its additions, not the number of scopes.
  const Any extent = SumChain(m, depth);
  Any body = build::BufferStore(a, Add(build::TensorLoad(a, {I32(1), I32(1)}), F32(1.0)), {I32(0), I32(0)});
  body = TwoScopesPerLevel(body, kExtentLevels, [&](int64_t k, char side, const Any& inner) {
    return ThreadExtentOf(build::Var(Named("ty", k, side), "int32"), "threadIdx.y", extent, inner);
  });
  return Exported(build::PrimFunc({a, m}, ThreadExtent(tx, 128, body)), DeviceTarget());
}

Any LoopExtents(int64_t depth) {
  // W and B hold two rows of 32 lanes: with i in {0, 1} and t below 32, i * 32 + t ends at 63, the
  // last element.
  Any w = build::BufferVar("W", "float32", {I32(64)}, "warp");
  Any b = build::BufferVar("B", "float32", {I32(64)}, "global");
  Any m = build::Var("m", "int32"), t = build::Var("t", "int32"), i = build::Var("i", "int32");
  auto at = [&](const Any& lane) { return Add(Mul(i, I32(32)), lane); };
  const Any extent = SumChain(m, depth);
  Any fill = Loop(i, 2, 0, build::BufferStore(w, F32(1.0), {at(t)}));
  Any body = build::BufferStore(b, build::TensorLoad(w, {at(I32(5))}), {at(t)});
  // The doubled loops go around the read alone; the fill stays outside them and runs ahead of the
  // loop that holds them.
  body = TwoScopesPerLevel(body, kExtentLevels, [&](int64_t k, char side, const Any& inner) {
    return LoopTo(build::Var(Named("j", k, side), "int32"), extent, inner);
  });
  Any kernel = build::Seq({Alloc(w), ThreadExtent(t, 32, build::Seq({fill, Loop(i, 2, 0, body)}))});
  return Exported(build::PrimFunc({b, m}, kernel), Target("cuda"));
}

// On m this chain comes to m + 397: 14 rounds of 28, then 2 and 3.
constexpr int64_t kSharedExtentAdditions = 100;

Any ExtentOfEveryLoop(int64_t loops) {
  Any b = build::BufferVar("B", "float32", {I32(16)}, "global");
  Any m = build::Var("m", "int32"), tx = build::Var("tx", "int32");
  const Any extent = SumChain(m, kSharedExtentAdditions);
  Any body = build::BufferStore(b, F32(1.0), {I32(0)});
  // A single nest with l_1 innermost, so the body is not doubled. What is shared is the extent:
  // loops = 50 puts one node under 50 loops.
  for (int64_t k = 1; k <= loops; ++k) body = LoopTo(build::Var("l_" + std::to_string(k), "int32"), extent, body);
  return Exported(build::PrimFunc({b, m}, ThreadExtent(tx, 128, body)), DeviceTarget());
}

// Has to cover the same parts as IsKernelOfItsOwn; one listed there but not here would give an
// empty input.
Any KernelOfItsOwn(Part part, int64_t size) {
  switch (part) {
    case Part::kFloorDivChain: return FloorDivChain(size);
    case Part::kLetDag: return LetDag(size);
    case Part::kSharedIndexLoops: return SharedIndexLoops(size);
    case Part::kThreadExtents: return ThreadExtents(size);
    case Part::kLoopExtents: return LoopExtents(size);
    case Part::kExtentOfEveryLoop: return ExtentOfEveryLoop(size);
    default: return Any();
  }
}

// The kernel around a part: given the part built over its leaf and store.
using Around = std::function<Any(const std::function<Any(const LeafFn&, const StoreFn&, std::string_view)>&)>;

InputMaker Over(Around around) {
  return [around = std::move(around)](Part part, int64_t size) {
    // The surrounding kernel plays no role here, so such a part gives the same kind of kernel
    // whichever row asks for it.
    if (IsKernelOfItsOwn(part)) return KernelOfItsOwn(part, size);
    return around([&](const LeafFn& leaf, const StoreFn& store, std::string_view dtype) {
      // A new builder for each input restarts the literal counter at 0, so the same part and size
      // get the same literals every time.
      PartBuilder builder{leaf, store, std::string(dtype)};
      return builder.Build(part, size);
    });
  };
}

// ---- the kernels ----------------------------------------------------------------

// k(A: float32[16] global) on 128 threads: the part over A[1], stored to
// A[0]; for `target` (none when None).
InputMaker ThreadsOver(Any target) {
  // Made once and captured by handle, so parameter list, loads and stores name the same variable
  // object, in every input this maker returns.
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any tx = build::Var("tx", "int32");
  return Over([=](const auto& part) {
    // The callbacks can hold references because the part is built to its end within this call, and
    // the builder that copied them is gone afterwards.
    Any body = part([&] { return build::TensorLoad(a, {I32(1)}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {I32(0)}); }, "float32");
    return Exported(build::PrimFunc({a}, ThreadExtent(tx, 128, body)), target);
  });
}
InputMaker DeviceKernel() { return ThreadsOver(DeviceTarget()); }
// Leaves the target attribute out altogether, so that the target binding rows have something to
// add.
InputMaker UnboundKernel() { return ThreadsOver(Any()); }

// The same without threads, for a host target.
InputMaker HostKernel() {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  return Over([=](const auto& part) {
    Any body = part([&] { return build::TensorLoad(a, {I32(1)}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {I32(0)}); }, "float32");
    return Exported(build::PrimFunc({a}, body), Target("llvm"));
  });
}

// The device kernel with an assertion on its parameter n before the part.
InputMaker AssertingKernel() {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any n = build::Var("n", "int32"), tx = build::Var("tx", "int32");
  return Over([=](const auto& part) {
    // Tests a parameter, so the assertion cannot be decided at compile time. It stands ahead of
    // the part, which a pass that removes it has to carry along.
    Any check = build::Node("vura.AssertStmt", {{"condition", build::Binary("prim.LT", n, I32(16))},
                                                {"error_kind", build::StringImm("RuntimeError")},
                                                {"message_parts", build::Array({build::StringImm("n is too large")})}});
    Any body = part([&] { return build::TensorLoad(a, {I32(1)}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {I32(0)}); }, "float32");
    return Exported(build::PrimFunc({a, n}, ThreadExtent(tx, 128, build::Seq({check, body}))), DeviceTarget());
  });
}

// The device kernel over int64 indices, A[int64(1)] stored to A[int64(0)].
InputMaker WideIndexKernel() {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any tx = build::Var("tx", "int32");
  return Over([=](const auto& part) {
    // Just the two indices are int64, while the part's values stay float32, so each leaf and each
    // store holds an index to narrow.
    Any body = part([&] { return build::TensorLoad(a, {I64(1)}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {I64(0)}); }, "float32");
    return Exported(build::PrimFunc({a}, ThreadExtent(tx, 128, body)), DeviceTarget());
  });
}

// The device kernel's part in a loop i over [0, extent) of `kind`, over
// A[i] stored to A[i].
InputMaker LoopKernel(int64_t extent, int64_t kind) {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any tx = build::Var("tx", "int32"), i = build::Var("i", "int32");
  return Over([=](const auto& part) {
    // Load and store use the loop variable, so an iteration touches its own element, and
    // vectorizing or unrolling the loop has to rewrite each leaf and store.
    Any body = part([&] { return build::TensorLoad(a, {i}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {i}); }, "float32");
    return Exported(build::PrimFunc({a}, ThreadExtent(tx, 128, Loop(i, extent, kind, body))), DeviceTarget());
  });
}
InputMaker SerialLoopKernel() { return LoopKernel(4, 0); }
InputMaker VectorizedLoopKernel() { return LoopKernel(4, 2); }
InputMaker UnrolledLoopKernel() { return LoopKernel(2, 3); }

// The device kernel over a two-dimensional A (float32[4, 4]): A[1, 1]
// stored to A[0, 0].
InputMaker TwoDimensionalKernel() {
  Any a = build::BufferVar("A", "float32", {I32(4), I32(4)}, "global");
  Any tx = build::Var("tx", "int32");
  return Over([=](const auto& part) {
    // Flattened row by row, A[1, 1] is element 1 * 4 + 1 = 5 and A[0, 0] is element 0.
    Any body = part([&] { return build::TensorLoad(a, {I32(1), I32(1)}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {I32(0), I32(0)}); }, "float32");
    return Exported(build::PrimFunc({a}, ThreadExtent(tx, 128, body)), DeviceTarget());
  });
}

// A kernel of no buffer parameters on 128 threads over a local buffer L of
// `dtype` it allocates: L[1] stored to L[0].
InputMaker LocalBufferKernel(const char* dtype) {
  // The maker keeps the dtype pointer, not the text, so the text has to outlive the maker; both
  // callers pass string literals.
  Any l = build::BufferVar("L", dtype, {I32(16)}, "local");
  Any tx = build::Var("tx", "int32");
  return Over([=](const auto& part) {
    Any body = part([&] { return build::TensorLoad(l, {I32(1)}); },
                    [&](Any v) { return build::BufferStore(l, std::move(v), {I32(0)}); }, dtype);
    // The allocation leads the sequence because the part loads from L and stores to it.
    return Exported(build::PrimFunc({}, ThreadExtent(tx, 128, build::Seq({Alloc(l), body}))), DeviceTarget());
  });
}
InputMaker Bf16Kernel() { return LocalBufferKernel("bfloat16"); }
InputMaker Fp8Kernel() { return LocalBufferKernel("float8_e4m3fn"); }

// 32 lanes t fill the warp buffer W (float32[64]) at i * 32 + t, then read
// it at i * 32 + 5 (a shuffle from lane 5) in the part, stored to the
// global B at i * 32 + t.
InputMaker WarpKernel() {
  Any w = build::BufferVar("W", "float32", {I32(64)}, "warp");
  Any b = build::BufferVar("B", "float32", {I32(64)}, "global");
  Any t = build::Var("t", "int32"), i = build::Var("i", "int32");
  return Over([=](const auto& part) {
    // Builds a new index at each call. For i = 1 and t = 7, at(t) is 39, the lane's own slot, and
    // at(I32(5)) is 37, the slot of lane 5 in the same row.
    auto at = [&](const Any& lane) { return Add(Mul(i, I32(32)), lane); };
    Any fill = Loop(i, 2, 0, build::BufferStore(w, build::FloatImm("float32", 1.0), {at(t)}));
    Any body = part([&] { return build::TensorLoad(w, {at(I32(5))}); },
                    [&](Any v) { return build::BufferStore(b, std::move(v), {at(t)}); }, "float32");
    Any kernel = build::Seq({Alloc(w), ThreadExtent(t, 32, build::Seq({fill, Loop(i, 2, 0, body)}))});
    return Exported(build::PrimFunc({b}, kernel), Target("cuda"));
  });
}

// Two shared buffers S and T, T first touched in the part after S was last
// read: T[1] stored to T[0].
InputMaker TwoAllocationsKernel() {
  Any s = build::BufferVar("S", "float32", {I32(16)}, "shared");
  Any t = build::BufferVar("T", "float32", {I32(16)}, "shared");
  Any o = build::BufferVar("O", "float32", {I32(16)}, "global");
  return Over([=](const auto& part) {
    Any body = part([&] { return build::TensorLoad(t, {I32(1)}); },
                    [&](Any v) { return build::BufferStore(t, std::move(v), {I32(0)}); }, "float32");
    // The order keeps the lifetimes apart: S is stored and read into O[0] before the part touches
    // T, so one buffer could serve both. The last read of T[0] into O[1] carries the part's result
    // to a parameter.
    return Exported(
        build::PrimFunc({o}, build::Seq({Alloc(s), Alloc(t), build::BufferStore(s, build::FloatImm("float32", 1.0), {I32(0)}),
                                         build::BufferStore(o, build::TensorLoad(s, {I32(0)}), {I32(0)}), body,
                                         build::BufferStore(o, build::TensorLoad(t, {I32(0)}), {I32(1)})})),
        Any());
  });
}

// A device entry of 64 threads that fills the shared A (int32[16]) with a
// tile primitive, then runs the part over the global G (float32[16]):
// G[1] stored to G[0].
InputMaker TileKernel() {
  Any a = build::BufferVar("A", "int32", {I32(16)}, "shared");
  Any g = build::BufferVar("G", "float32", {I32(16)}, "global");
  Any t = build::Var("t", "int32");
  return Over([=](const auto& part) {
    Any fill = WarpFillOfSixteen(a);
    // The 64 threads are declared by this definition of t, not by a thread_extent attribute as in
    // DeviceKernel.
    Any def = build::Node("vura.ScopeIdDef",
                          {{"vars", build::Array({t})}, {"extents", build::Array({I32(64)})}, {"binding", Any::Int(7)}});
    Any body = part([&] { return build::TensorLoad(g, {I32(1)}); },
                    [&](Any v) { return build::BufferStore(g, std::move(v), {I32(0)}); }, "float32");
    // The id definition comes first in the sequence, so it stands ahead of both the fill and the
    // part. The part works on G alone and shares no buffer with the fill.
    Any kernel = build::Node("vura.AttrStmt",
                             {{"node", I32(0)},
                              {"attr_key", Any::Str("vura.device_entry")},
                              {"value", I32(0)},
                              {"body", build::Seq({build::Node("vura.ScopeIdDefStmt", {{"def", def}}), fill, body})}});
    return Exported(build::PrimFunc({a, g}, kernel), Target("cuda"));
  });
}

// Two equal tensor-map encodings (the second one goes), then the part
// over A[1] stored to A[0].
InputMaker TensorMapsKernel() {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  auto pointer = [](const char* name) {
    Any ty = build::Node("ir.PointerType", {{"element_type", build::PrimType("uint8")}, {"storage_scope", Any::Str("global")}});
    return build::Node("ir.Var", {{"ty", ty}, {"name", Any::Str(name)}});
  };
  Any m1 = pointer("m1"), m2 = pointer("m2");
  return Over([=](const auto& part) {
    // The two calls differ in the map variable alone, which is what makes the encodings equal and
    // lets a pass merge them.
    auto encode = [&](const Any& map) {
      return build::Evaluate(build::Call("vura.tvm_call_packed",
                                         {build::StringImm("runtime.cuTensorMapEncodeTiled"), map, I32(1)},
                                         build::PrimType("int32")));
    };
    Any body = part([&] { return build::TensorLoad(a, {I32(1)}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {I32(0)}); }, "float32");
    return Exported(build::PrimFunc({a}, build::Seq({encode(m1), encode(m2), body})), Target("cuda"));
  });
}

// A loop over threadIdx.x bound as a thread loop (kind 4) around the part
// over A[1] stored to A[0]: opaque lowering makes it a thread extent.
InputMaker ThreadLoopKernel() {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any tx = build::Var("tx", "int32");
  return Over([=](const auto& part) {
    Any body = part([&] { return build::TensorLoad(a, {I32(1)}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {I32(0)}); }, "float32");
    // tx is both the loop variable and the variable of the binding, and both ranges are [0, 128),
    // so the loop describes the same threads as its binding.
    Any loop = build::Node("vura.For", {{"loop_var", tx},
                                        {"min", I32(0)},
                                        {"extent", I32(128)},
                                        {"kind", Any::Int(4)},
                                        {"body", body},
                                        {"thread_binding", ThreadIter(tx, "threadIdx.x", 128)},
                                        {"annotations", build::Map({})}});
    return Exported(build::PrimFunc({a}, loop), Target("cuda"));
  });
}

// main(A) calls the private f(x), whose body is the part over A[x] stored
// to A[0].
InputMaker InlinedCallKernel() {
  Any a = build::BufferVar("A", "float32", {I32(16)}, "global");
  Any x = build::Var("x", "int32");
  // Made once, because the callee in the call and the key in the module must be the same object
  // for the call to find f.
  Any main = Global("main"), f = Global("f");
  return Over([=](const auto& part) {
    // Passes the constant 1 for x, so once f is inlined the leaf A[x] reads A[1].
    Any call = build::Node("ir.Call", {{"ty", build::PrimType("int32")},
                                       {"op", f},
                                       {"args", build::Array({I32(1)})},
                                       {"type_list", build::Array({})}});
    // main alone gets a global_symbol; f is left without attributes, which is what makes it
    // private.
    Any caller = WithAttrs(build::PrimFunc({a}, build::Evaluate(call)), {{Any::Str("global_symbol"), Any::Str("main")}});
    Any body = part([&] { return build::TensorLoad(a, {x}); },
                    [&](Any v) { return build::BufferStore(a, std::move(v), {I32(0)}); }, "float32");
    return ModuleOf({{main, caller}, {f, build::PrimFunc({x}, body)}});
  });
}

// ---- the arguments ---------------------------------------------------------------

std::vector<Any> DeviceTargetArg() { return {DeviceTarget()}; }
std::vector<Any> EnableArg() { return {Any::Bool(true)}; }
std::vector<Any> Float16Arg() { return {Any::Str("float16")}; }
std::vector<Any> SixteenBitsArg() { return {Any::Int(16)}; }
// threadIdx.x renamed threadIdx.y.
std::vector<Any> RemapArg() {
  // The key is the old tag and the value the new variable. Its extent of 128 equals the kernel's
  // threadIdx.x extent, so the renamed scope covers the same range.
  return {build::Map({{Any::Str("threadIdx.x"), ThreadIter(build::Var("ty", "int32"), "threadIdx.y", 128)}})};
}

constexpr Call kApply = Call::kApply, kPipeline = Call::kPipeline;
constexpr SharedStatement kAnswers = SharedStatement::kAnswers, kPerOccurrence = SharedStatement::kPerOccurrence;
constexpr SharedExpression kHandedToTheHost = SharedExpression::kHandedToTheHost,
                           kHandedWhereStored = SharedExpression::kHandedWhereStored;
constexpr Input kFunction = Input::kFunction, kModule = Input::kModule;

}  // namespace

const char* NameOf(Part part) {
  switch (part) {
    case Part::kSharedExpression: return "shared_expression";
    case Part::kSharedStatement: return "shared_statement";
    case Part::kTreeExpression: return "tree_expression";
    case Part::kTreeStatement: return "tree_statement";
    case Part::kSharedValue: return "shared_value";
    case Part::kTreeValue: return "tree_value";
    case Part::kSharedBranch: return "shared_branch";
    case Part::kTreeBranch: return "tree_branch";
    case Part::kSharedLoop: return "shared_loop";
    case Part::kTreeLoop: return "tree_loop";
    case Part::kBranchPerLevel: return "branch_per_level";
    case Part::kLoopPerLevel: return "loop_per_level";
    case Part::kSharedGuard: return "shared_guard";
    case Part::kExpressionChain: return "expression_chain";
    case Part::kStatementChain: return "statement_chain";
    case Part::kMedium: return "medium";
    case Part::kMixedNest: return "mixed_nest";
    case Part::kFloorDivChain: return "floor_div_chain";
    case Part::kLetDag: return "let_dag";
    case Part::kSharedIndexLoops: return "shared_index_loops";
    case Part::kThreadExtents: return "thread_extents";
    case Part::kLoopExtents: return "loop_extents";
    case Part::kExtentOfEveryLoop: return "extent_of_every_loop";
  }
  // The switch has no default, so a compiler can warn about a part left out; a value that matches
  // no case ends here.
  return "?";
}

// Over asks this before it builds anything. If a part with its own kernel were missing here, Build
// would return None for it and the surrounding kernel would be built around that, so extend this
// list together with KernelOfItsOwn.
bool IsKernelOfItsOwn(Part part) {
  switch (part) {
    case Part::kFloorDivChain:
    case Part::kLetDag:
    case Part::kSharedIndexLoops:
    case Part::kThreadExtents:
    case Part::kLoopExtents:
    case Part::kExtentOfEveryLoop: return true;
    default: return false;
  }
}

// The rows hold functions, not inputs, so making the table builds no IR; Inputs and Run call them
// when a kernel or arguments are needed. A nullptr means no extra arguments, and a row that omits
// the last column takes that field's default.
const std::vector<PassRow>& PassRows() {
  // Built on first use and kept for the life of the process, so references to rows stay valid.
  // Every kPipeline row takes a module, since its pass object is run on one; kApply rows take a
  // function or a module, as their export does.
  static const std::vector<PassRow> rows = {
      // host and device
      {"bind_target", kApply, kModule, "no target", UnboundKernel, DeviceTargetArg, kAnswers},
      {"bind_target_pass", kPipeline, kModule, "no target", UnboundKernel, DeviceTargetArg, kAnswers},
      {"split_host_device", kApply, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"split_host_device_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"verify_memory", kApply, kFunction, "threads", DeviceKernel, nullptr, kAnswers},
      {"verify_memory_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kAnswers},
      {"decorate_device_scope", kApply, kFunction, "threads", DeviceKernel, nullptr, kAnswers},
      {"decorate_device_scope_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kAnswers},
      {"skip_assert", kApply, kFunction, "an assertion", AssertingKernel, nullptr, kPerOccurrence},
      {"skip_assert_pass", kPipeline, kModule, "an assertion", AssertingKernel, nullptr, kPerOccurrence},
      {"make_packed_api", kApply, kFunction, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"make_packed_api_module", kApply, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"make_packed_api_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"annotate_entry_func_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kAnswers},
      {"lower_tvm_builtin", kApply, kFunction, "host", HostKernel, nullptr, kPerOccurrence},
      {"lower_tvm_builtin_pass", kPipeline, kModule, "host", HostKernel, nullptr, kPerOccurrence},
      // legalization
      {"bf16_compute_legalize", kApply, kFunction, "bfloat16", Bf16Kernel, nullptr, kPerOccurrence},
      {"bf16_compute_legalize_pass", kPipeline, kModule, "bfloat16", Bf16Kernel, nullptr, kPerOccurrence},
      {"fp8_compute_legalize", kApply, kFunction, "float8", Fp8Kernel, Float16Arg, kPerOccurrence},
      {"fp8_compute_legalize_pass", kPipeline, kModule, "float8", Fp8Kernel, Float16Arg, kPerOccurrence},
      {"bf16_storage_legalize", kApply, kFunction, "bfloat16", Bf16Kernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"bf16_storage_legalize_pass", kPipeline, kModule, "bfloat16", Bf16Kernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"fp8_storage_legalize", kApply, kFunction, "float8", Fp8Kernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"fp8_storage_legalize_pass", kPipeline, kModule, "float8", Fp8Kernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"force_narrow_index_to_int32", kApply, kFunction, "int64 indices", WideIndexKernel, nullptr, kPerOccurrence},
      {"force_narrow_index_to_int32_pass", kPipeline, kModule, "int64 indices", WideIndexKernel, nullptr, kPerOccurrence},
      {"narrow_data_type", kApply, kFunction, "a loop", SerialLoopKernel, SixteenBitsArg, kPerOccurrence},
      {"narrow_data_type_pass", kPipeline, kModule, "a loop", SerialLoopKernel, SixteenBitsArg, kPerOccurrence},
      {"lower_intrin", kApply, kFunction, "threads", DeviceKernel, nullptr, kPerOccurrence},
      {"lower_intrin_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence},
      // SSA, simplification and loops
      {"stmt_simplify", kApply, kFunction, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"stmt_simplify_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"remove_no_op", kApply, kFunction, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedWhereStored},
      {"remove_no_op_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedWhereStored},
      {"remove_assume", kApply, kFunction, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedWhereStored},
      {"remove_assume_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedWhereStored},
      {"vectorize_loop", kApply, kFunction, "a vectorized loop", VectorizedLoopKernel, EnableArg, kPerOccurrence},
      {"vectorize_loop_pass", kPipeline, kModule, "a vectorized loop", VectorizedLoopKernel, EnableArg, kPerOccurrence},
      {"convert_ssa", kApply, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence},
      {"convert_ssa_prim_func", kApply, kFunction, "threads", DeviceKernel, nullptr, kPerOccurrence},
      {"convert_ssa_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence},
      {"verify_ssa", kApply, kFunction, "threads", DeviceKernel, nullptr, kAnswers},
      {"verify_ssa_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kAnswers},
      {"expr_complexity", kApply, kFunction, "threads", DeviceKernel, nullptr, kAnswers},
      {"common_subexpr_elim", kApply, kFunction, "threads", DeviceKernel, nullptr, kPerOccurrence},
      {"common_subexpr_elim_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence},
      {"unroll_loop", kApply, kFunction, "an unrolled loop", UnrolledLoopKernel, nullptr, kPerOccurrence},
      {"unroll_loop_pass", kPipeline, kModule, "an unrolled loop", UnrolledLoopKernel, nullptr, kPerOccurrence},
      // buffers and storage
      {"flatten_buffer", kApply, kFunction, "a 2-d buffer", TwoDimensionalKernel, nullptr, kPerOccurrence},
      {"flatten_buffer_pass", kPipeline, kModule, "a 2-d buffer", TwoDimensionalKernel, nullptr, kPerOccurrence},
      {"pointer_value_type_rewrite", kApply, kFunction, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"pointer_value_type_rewrite_pass", kPipeline, kModule, "threads", DeviceKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"lower_warp_memory", kApply, kFunction, "a warp buffer", WarpKernel, nullptr, kPerOccurrence},
      {"lower_warp_memory_pass", kPipeline, kModule, "a warp buffer", WarpKernel, nullptr, kPerOccurrence},
      {"storage_rewrite", kApply, kFunction, "two allocations", TwoAllocationsKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"storage_rewrite_pass", kPipeline, kModule, "two allocations", TwoAllocationsKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      // tile primitives and their companions
      {"tile_primitive_dispatch", kApply, kFunction, "a tile primitive", TileKernel, nullptr, kPerOccurrence},
      {"tile_primitive_dispatch_pass", kPipeline, kModule, "a tile primitive", TileKernel, nullptr, kPerOccurrence},
      {"lower_vura_pass", kPipeline, kModule, "a tile primitive", TileKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"lower_vura_cleanup", kApply, kFunction, "a tile primitive", TileKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"lower_vura_cleanup_pass", kPipeline, kModule, "a tile primitive", TileKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"lower_vura_dedup_cu_tensor_maps", kApply, kFunction, "tensor maps", TensorMapsKernel, nullptr, kPerOccurrence},
      {"lower_vura_dedup_cu_tensor_maps_pass", kPipeline, kModule, "tensor maps", TensorMapsKernel, nullptr, kPerOccurrence},
      {"lower_vura_opaque", kApply, kFunction, "a thread loop", ThreadLoopKernel, nullptr, kPerOccurrence},
      {"lower_vura_opaque_pass", kPipeline, kModule, "a thread loop", ThreadLoopKernel, nullptr, kPerOccurrence},
      {"remap_thread_axis", kApply, kFunction, "threads", DeviceKernel, RemapArg, kPerOccurrence},
      {"remap_thread_axis_pass", kPipeline, kModule, "threads", DeviceKernel, RemapArg, kPerOccurrence},
      {"inline_private_functions", kApply, kModule, "a private callee", InlinedCallKernel, nullptr, kPerOccurrence, kHandedToTheHost},
      {"inline_private_functions_pass", kPipeline, kModule, "a private callee", InlinedCallKernel, nullptr, kPerOccurrence, kHandedToTheHost},
  };
  return rows;
}

Any RowInput(const PassRow& row, Any func) {
  // InlinedCallKernel already returns a module, which must not be wrapped in a second one.
  if (row.input == Input::kFunction || build::KeyOf(func) == "ir.IRModule") return func;
  // The variable has the name Exported sets as global_symbol, so module entry and symbol agree.
  return ModuleOf({{Global("k"), std::move(func)}});
}

InputMaker Inputs(const PassRow& row) {
  // The kernel's maker is created once here, so inputs of all sizes are built over the same
  // variables.
  InputMaker kernel = row.kernel_inputs();
  if (row.input == Input::kFunction) return kernel;
  // Captures the row by reference, so the row must outlive the returned maker, as those of
  // PassRows do.
  return [&row, kernel = std::move(kernel)](Part part, int64_t size) { return RowInput(row, kernel(part, size)); };
}

Answer Run(const PassRow& row, const Any& input) { return Run(row, input, FrontendWithTestHost()); }

Answer Run(const PassRow& row, const Any& input, const LoadedLibrary& library) {
  std::vector<Any> args = row.args == nullptr ? std::vector<Any>() : row.args();
  // An apply export takes the input first, so vectorize_loop gets (func, true). A pipeline export
  // gets the arguments alone, so vectorize_loop_pass gets (true), and returns a pass that is yet
  // to be run.
  if (row.call == Call::kApply) args.insert(args.begin(), input);
  Outcome out = library.Call(row.export_name, args);
  // Covers both kinds of row: a transformation that failed on the input, and a pass that could not
  // be made.
  if (out.rc != 0) return {false, Any(), out.kind() + ": " + out.message()};
  if (row.call == Call::kApply) return {true, out.result, ""};
  try {
    // The host runs the pass on the module. A failure arrives here as an ffi_host::Error and not
    // as a return code, and the catch turns it into the same kind of failed Answer.
    return {true, ffi_host::CallGlobal("testhost.RunPass", {out.result, input, Any(), Any::Bool(false)}), ""};
  } catch (const ffi_host::Error& e) {
    return {false, Any(), e.text()};
  }
}

// Compares content, not object identity, so results built separately can be equal. A host call
// that fails raises here, whereas Run answers with the error text.
bool StructurallyEqual(const Any& a, const Any& b) {
  return ffi_host::CallGlobal("ffi.StructuralEqual", {a, b, Any::Bool(false), Any::Bool(false)}).as_bool();
}

}  // namespace e2e::shared_inputs
