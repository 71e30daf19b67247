/*
 * Grades an expression by walking it in pre-order and keeping the highest effect met.
 * `side_effect` makes a new analyzer for each call, the walker hands it nodes through
 * `dispatch_walk`, and `raise_to` updates the grade and decides whether to go on. Operator grades
 * come from the host and are cached in the analyzer, so neither grades nor cache entries carry
 * over between calls. `operator_bool_attr` is a separate, uncached attribute lookup.
 */
#include "tvm/analysis/side_effect.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <string>

#include "extra/meeting.h"
#include "extra/structural_visit.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "ffi/string.h"
#include "tvm/ir/call.h"
#include "support/memo_switch.h"

namespace tvm::analysis {
namespace {

using tvm_ffi::extra::WalkDecision;

// Each step is invertible modulo 2^64, so distinct inputs give distinct outputs; `next_seed`
// relies on this to turn consecutive counter values into different seeds.
uint64_t mix(uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A different seed for every cache, so that no input can be built to
// collide in all of them.
uint64_t next_seed() {
  static const uint64_t base = (uint64_t{std::random_device()()} << 32) ^ std::random_device()();
  static std::atomic<uint64_t> counter{0};
  return mix(base + counter.fetch_add(1, std::memory_order_relaxed));
}

const TVMFFIObject* callee_of(const TVMFFIObject* call) noexcept {
  return reinterpret_cast<const ir::CallObj*>(call)->op.get();
}

}  // namespace

// The check must precede the cast: 2147483648 would otherwise wrap to -2147483648 and count as the
// weakest effect.
CallEffectKind call_effect_kind_from_int(int64_t value) {
  if (value < std::numeric_limits<CallEffectKind>::min() ||
      value > std::numeric_limits<CallEffectKind>::max()) {
    throw tvm_ffi::Error("ValueError", "vura.CallEffectKind value " + std::to_string(value) +
                                           " does not fit its native i32 representation");
  }
  return static_cast<CallEffectKind>(value);
}

size_t SideEffectAnalyzer::SeededHash::operator()(const TVMFFIObject* op) const noexcept {
  return static_cast<size_t>(mix(reinterpret_cast<uintptr_t>(op) ^ seed));
}

SideEffectAnalyzer::SideEffectAnalyzer() : cache_(0, SeededHash{next_seed()}) {}

// Clamps first, then takes the maximum, so the grade never falls: from 1, a kind of 0 leaves 1 and
// a kind of 7 gives 3. At 3 the walk stops, as nothing can raise it further.
WalkDecision SideEffectAnalyzer::raise_to(CallEffectKind kind) {
  effect_ = std::max(effect_, std::min(kind, kEffectCeiling));
  return effect_ > kEffectTensorLoad ? WalkDecision::stop() : WalkDecision::descend();
}

WalkDecision SideEffectAnalyzer::dispatch_walk(tvm_ffi::AnyView value, uint32_t /*kind*/) {
  const int32_t index = value.type_index();
  // Below this index the value is not an object, so `value.object()` must not be used.
  if (index < kTVMFFIStaticObjectBegin) return WalkDecision::not_handled();
  // `insert` comes last because it records the node: only shared, non-variable expressions enter
  // the set.
  if (tvm_ffi::extra::may_meet_again(value.object(), 1) && ir::is_kind(index, ir::Kind::Expr) &&
      !ir::is_kind(index, ir::Kind::Var) && !entered_.insert(value.object())) {
    return WalkDecision::skip_children();
  }
  // A load still descends, since a call beneath it may raise the grade to 3.
  if (index == ir::type_index(ir::Kind::TensorLoad)) return raise_to(kEffectTensorLoad);
  if (index != ir::type_index(ir::Kind::Call)) return WalkDecision::not_handled();
  const TVMFFIObject* callee = callee_of(value.object());
  // No effect attribute can be looked up for such a callee, so the strongest effect is assumed.
  if (callee == nullptr || callee->type_index != ir::type_index(ir::Kind::Op)) {
    return raise_to(kEffectCeiling);
  }
  // With memos off, a hit is ignored and the host is asked again.
  if (auto hit = cache_.find(callee); hit != cache_.end() && support::memos_on()) return raise_to(hit->second.kind);
  static tvm_ffi::GlobalFunction op_get_attr("ir.OpGetAttr");
  CallEffectKind kind;
  tvm_ffi::ObjectRef op = tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(callee));
  try {
    tvm_ffi::Any attr = op_get_attr(op, tvm_ffi::String("TCallEffectKind"));
    kind = call_effect_kind_from_int(tvm_ffi::convert<int64_t>(attr.view()));
  } catch (const tvm_ffi::Error& e) {
    // A failed lookup or conversion leaves through the walk's own result, before anything is
    // cached.
    return WalkDecision::fail(e);
  }
  // The entry takes over the reference, so the operator's address cannot be reused for another one
  // while it serves as a key.
  cache_.insert_or_assign(callee, Cached{std::move(op), kind});
  return raise_to(kind);
}

CallEffectKind side_effect(const ir::Expr& expr) {
  SideEffectAnalyzer analyzer;
  tvm_ffi::extra::VisitOutcome outcome = tvm_ffi::extra::run_structural_visitor(
      tvm_ffi::AnyView(expr), &analyzer,
      tvm_ffi::extra::pre_order_table<SideEffectAnalyzer>());
  // An interrupt is the walk's stop at the ceiling; its payload is unread.
  tvm_ffi::extra::into_run_result(std::move(outcome));
  // Still 1 if the walk met no tensor load and no call graded above 1.
  return analyzer.effect();
}

std::optional<bool> operator_bool_attr(tvm_ffi::AnyView op, std::string_view name) {
  if (op.type_index() < kTVMFFIStaticObjectBegin ||
      op.type_index() != ir::type_index(ir::Kind::Op)) {
    // Callers cannot tell this from an operator that lacks the attribute.
    return std::nullopt;
  }
  static tvm_ffi::GlobalFunction op_get_attr("ir.OpGetAttr");
  tvm_ffi::Any attr = op_get_attr(op, tvm_ffi::String(name));
  return tvm_ffi::convert<std::optional<bool>>(attr.view());
}

}  // namespace tvm::analysis
