/*
 * Composes kernels whose control flow is `depth` levels deep or `depth` levels long. NestKernel
 * first works out how many waits it needs, since NestBuilder makes them all in its constructor and
 * hands them out one at a time. It then makes leaves, wraps them with Level and lets Kernel add
 * parameters, local declarations and the thread launch. One builder serves one kernel: buffer,
 * scalar, thread variable and waits are members, so that all levels refer to the same ones.
 */
#include "nest_kernels.h"

#include <string>
#include <utility>

#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace e2e::nest_kernels {

using ffi_host::Any;
namespace build = testhost::build;

std::string_view NameOf(Shape shape) {
  switch (shape) {
    case Shape::kFor: return "for";
    case Shape::kWhileBreak: return "while_break";
    case Shape::kUniformIf: return "uniform_if";
    case Shape::kVaryingIf: return "varying_if";
    case Shape::kSeqAroundNext: return "seq_around_next";
    case Shape::kMix: return "mix";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers that check
  // switches over enums can report a new shape that has no name.
  return "?";
}

std::string_view NameOf(Leaf leaf) {
  switch (leaf) {
    case Leaf::kWait: return "wait";
    case Leaf::kStoreInSuspendingKernel: return "store_suspending";
    case Leaf::kStoreNeverSuspends: return "store";
    case Leaf::kSyncs: return "syncs";
  }
  return "?";
}

std::string_view NameOf(Arrangement arrangement) {
  return arrangement == Arrangement::kNested ? "nest" : "sequence";
}

namespace {

Any I32(int64_t v) { return build::IntImm("int32", v); }

class NestBuilder {
 public:
  NestBuilder(Leaf leaf, int waits, std::vector<Any>* leaves)
      : leaf_(leaf),
        leaves_(leaves),
        a_(build::BufferVar("A", "float32", {I32(16)}, "global")),
        n_(build::Var("n", "int32")),
        tid_(build::Var("threadIdx.x", "int32")) {
    // One local buffer for all the waits, so that a sequence declares no
    // more than a nest does.
    if (waits > 0) waits_ = tile_kernels::CandidateIndexedWaits(1, waits, 1);
  }

  // A kWait leaf uses up one of the waits made in the constructor; the other leaves are new
  // statements at each call.
  Any NewLeaf() {
    Any stmt = leaf_ == Leaf::kWait    ? NextWait()
               : leaf_ == Leaf::kSyncs ? Syncs()
                                       : build::BufferStore(a_, build::FloatImm("float32", 1.0), {I32(0)});
    if (leaves_ != nullptr) leaves_->push_back(stmt);
    return stmt;
  }

  // at() throws once more waits are asked for than the constructor was told to make.
  Any NextWait() { return waits_.body.at(next_wait_++); }

  // Level k of `shape` around `inner`.
  Any Level(Shape shape, int64_t k, Any inner) {
    switch (shape) {
      case Shape::kFor:
        return build::For(LoopVar(k), I32(0), I32(1), inner);
      case Shape::kWhileBreak:
        // The break ends the body, so the loop runs at most once each time it is reached.
        return build::Node("vura.While", {{"condition", build::Binary("prim.GT", n_, I32(k))},
                                          {"body", build::Seq({inner, build::Node("vura.Break", {})})}});
      case Shape::kUniformIf:
        return build::IfThenElse(build::Binary("prim.GT", n_, I32(k)), inner, Store(k % 16, k));
      case Shape::kVaryingIf:
        // The bound stays below 64, so 128 threads take both sides: at k = 70 it is 6, and threads
        // 0 to 6 store while 7 to 127 go inward.
        return build::IfThenElse(build::Binary("prim.GT", tid_, I32(k % 64)), inner, Store(k % 16, k));
      case Shape::kSeqAroundNext:
        return build::Seq({Store(k % 16, k), build::For(LoopVar(k), I32(0), I32(2), inner), Store((k + 1) % 16, k)});
      case Shape::kMix:
        // Modulo 5 leaves out kMix itself, the sixth entry of kShapes, so this recurses only once:
        // level 7 becomes kShapes[2], a uniform if.
        return Level(kShapes[k % 5], k, std::move(inner));
    }
    return inner;
  }

  Any Kernel(std::vector<Any> body) {
    std::vector<Any> params = {a_, n_};
    if (leaf_ == Leaf::kSyncs) params.push_back(bar_);
    // No parameters means that no waits were made, and then there is nothing to declare.
    if (!waits_.params.empty()) {
      params.push_back(waits_.params[0]);
      std::vector<Any> declarations = tile_kernels::LocalDeclarations(waits_.locals);
      body.insert(body.begin(), declarations.begin(), declarations.end());
    }
    return build::PrimFunc(std::move(params), tile_kernels::ThreadLaunch(tid_, 128, std::move(body)));
  }

 private:
  Any Store(int64_t index, int64_t value) {
    return build::BufferStore(a_, build::FloatImm("float32", static_cast<double>(value)), {I32(index)});
  }
  static Any LoopVar(int64_t k) { return build::Var("i_" + std::to_string(k), "int32"); }
  Any Syncs() const {
    auto call = [](std::string_view callee, std::vector<Any> args) {
      return build::Evaluate(build::Call(callee, std::move(args), build::PrimType("void")));
    };
    return build::Seq({call("vura.cuda.cta_sync", {}), call("vura.cuda.mbarrier_wait", {bar_, I32(0)})});
  }

  Leaf leaf_;
  std::vector<Any>* leaves_;
  Any a_, n_, tid_;
  Any bar_ = build::Node("ir.Var", {{"name", Any::Str("bar")},
                                    {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("uint64")},
                                                                          {"storage_scope", Any::Str("global")}})}});
  tile_kernels::KernelParts waits_;
  size_t next_wait_ = 0;
};

}  // namespace

Any NestKernel(Shape shape, Leaf leaf, Arrangement arrangement, int64_t depth, std::vector<Any>* leaves) {
  const bool nested = arrangement == Arrangement::kNested;
  int waits = 0;
  // A nest has one innermost leaf, a sequence one per level: depth 5 takes 1 wait or 5.
  if (leaf == Leaf::kWait) waits = nested ? 1 : static_cast<int>(depth);
  if (leaf == Leaf::kStoreInSuspendingKernel) waits = 1;
  NestBuilder builder(leaf, waits, leaves);
  std::vector<Any> body;
  // Takes the only wait; the leaves of this kind are stores and ask for none.
  if (leaf == Leaf::kStoreInSuspendingKernel) body.push_back(builder.NextWait());
  if (nested) {
    // Built from the inside out, without recursion, so that any depth can be built.
    Any stmt = builder.NewLeaf();
    // Level 0 is wrapped last and so ends up outermost.
    for (int64_t k = depth - 1; k >= 0; --k) stmt = builder.Level(shape, k, stmt);
    body.push_back(stmt);
  } else {
    for (int64_t k = 0; k < depth; ++k) body.push_back(builder.Level(shape, k, builder.NewLeaf()));
  }
  return builder.Kernel(std::move(body));
}

}  // namespace e2e::nest_kernels
