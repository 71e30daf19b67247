// "vura.cuda.wait_until": the warp waits until a synchronisation word, read
// with acquire semantics, satisfies a predicate. The engine spins; the
// front end writes one suspending "mem::declared_wait" whose closure gets
// each candidate word and lane and answers the predicate, then stores the
// word that satisfied it into the thread-local destination.
//
// Everything the closure reads besides the candidate is computed once,
// before the wait: variables and loads are captured by name, and a
// thread-local buffer indexed by the candidate is captured element by
// element (frozen) and read inside the closure through a `match`. A part of
// the predicate whose text nests past kMaxValueNesting becomes a closure of
// its own at the top of the body ("let declared_wait_step_N = || ->
// Result<T, EngineError> { Ok(...) };"), called where the part stood, so
// that a part that a select or And/Or leaves unevaluated still is.
#ifndef TALVEX_FRONTEND_EMIT_SYNC_WAIT_UNTIL_H_
#define TALVEX_FRONTEND_EMIT_SYNC_WAIT_UNTIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::wait_until {

// The host's "large_uint_imm" takes its 32-bit words as (low, high): the
// argument that holds the low word.
inline constexpr size_t kLargeUintImmLowWord = 0;

struct FrozenBuffer {
  std::vector<int64_t> extents;               // outermost first
  std::vector<std::optional<std::string>> elements;  // none: the destination
  tvm::vura::BufferVar buffer;
};

// The lowering of one wait's predicate into the closure body.
class Predicate {
 public:
  Predicate(Emitter& emitter, tvm::ir::Expr destination)
      : emitter_(emitter), destination_(std::move(destination)) {}

  // The closure-side text of `expr`; capture lines are written before it,
  // and the steps it calls are `steps()`.
  Result<NestedText> emit(const tvm::ir::Expr& expr);
  // The closures of the parts of the predicate that nest too deep, in
  // order, each a statement of the closure body before the answer.
  const std::string& steps() const { return steps_; }

  static Result<bool> deep_equal(const tvm::ir::Expr& a, const tvm::ir::Expr& b);
  static std::string lane_value(std::string_view name, bool varying, bool mask);

 private:
  Result<NestedText> emit_node(const tvm::ir::Expr& expr);
  // `text`, of the value of `expr`, as a call of a step of its own.
  Result<NestedText> step(const tvm::ir::Expr& expr, NestedText text);
  Result<NestedText> dynamic_local_load(const tvm::ir::Expr& load, std::string_view rust_type);
  Result<const FrozenBuffer*> frozen(const tvm::vura::BufferVar& buffer);
  Result<NestedText> large_uint_imm(const tvm::ir::Call& call, std::string_view rust_type);

  Emitter& emitter_;
  tvm::ir::Expr destination_;
  std::vector<std::pair<tvm::ir::Expr, NestedText>> captures_;
  std::vector<FrozenBuffer> frozen_buffers_;
  std::string steps_;
};

// The PTX type of a dtype's word ("int32" -> "s32"), and a PTX type's width.
std::optional<std::string_view> scalar_suffix(std::string_view dtype);
std::optional<int64_t> width(std::string_view ptx_type);

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
// The acquire load of the word, built by the host and decoded like any raw
// PTX load.
Result<decode::DecodedPtx> raw_load(std::string_view op_text, const tvm::ir::Expr& destination,
                                    const tvm::ir::Expr& pointer);

}  // namespace frontend::emit::wait_until

#endif  // TALVEX_FRONTEND_EMIT_SYNC_WAIT_UNTIL_H_
