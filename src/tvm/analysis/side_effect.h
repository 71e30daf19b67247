// Grading expressions by the strongest call effect inside them, so that
// rewriting passes know whether an expression may be dropped, duplicated or
// moved; and boolean operator attributes.
#ifndef TALVEX_TVM_ANALYSIS_SIDE_EFFECT_H_
#define TALVEX_TVM_ANALYSIS_SIDE_EFFECT_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "extra/dispatch.h"
#include "ffi/any.h"
#include "support/address_set.h"
#include "tvm/ir/expr.h"

namespace tvm::analysis {

// The host's effect grade of an operator ("TCallEffectKind"); higher is
// stronger. The grading starts at 1, a tensor load is 2, and 3 is the
// ceiling: a call of anything that is not an operator, or an operator of 3
// or more.
using CallEffectKind = int32_t;
inline constexpr CallEffectKind kEffectStart = 1;
inline constexpr CallEffectKind kEffectTensorLoad = 2;
inline constexpr CallEffectKind kEffectCeiling = 3;

// The ValueError "vura.CallEffectKind value V does not fit its native i32
// representation" for a value outside 32 bits.
CallEffectKind call_effect_kind_from_int(int64_t value);

// The strongest effect in `expr`, from 1 to 3. Each distinct operator is
// asked for "TCallEffectKind" once per call; an operator without an integer
// attribute is the TypeError "Cannot convert from type `T` to `int`", with
// the walk's context.
CallEffectKind side_effect(const ir::Expr& expr);

// The boolean attribute `name` of `op` when it is exactly an "ir.Op" (nonzero
// integers are true); nullopt for an absent attribute or anything else than
// an operator. Another kind of attribute is the TypeError "Cannot convert
// from type `T` to `Optional<bool>`".
std::optional<bool> operator_bool_attr(tvm_ffi::AnyView op, std::string_view name);

// The walker of `side_effect`.
class SideEffectAnalyzer {
 public:
  SideEffectAnalyzer();
  tvm_ffi::extra::WalkDecision dispatch_walk(tvm_ffi::AnyView value, uint32_t kind);
  CallEffectKind effect() const noexcept { return effect_; }

 private:
  struct SeededHash {
    uint64_t seed;
    size_t operator()(const TVMFFIObject* op) const noexcept;
  };
  struct Cached {
    tvm_ffi::ObjectRef op;  // keeps the key alive
    CallEffectKind kind;
  };

  tvm_ffi::extra::WalkDecision raise_to(CallEffectKind kind);

  std::unordered_map<const TVMFFIObject*, Cached, SeededHash> cache_;
  // Expressions held by more than one reference that the walk has entered:
  // a subexpression shared by many parents is graded once, since meeting it
  // again cannot raise the grade.
  support::AddressSet entered_;
  CallEffectKind effect_ = kEffectStart;
};

}  // namespace tvm::analysis

#endif  // TALVEX_TVM_ANALYSIS_SIDE_EFFECT_H_
