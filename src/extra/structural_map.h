// Closure-chain mapping: a rewrite written as one closure over a node kind T.
//
//   Any rewritten = structural_map(
//       Any(root),
//       map_on<tvm::ir::Var>([&](tvm::ir::Var v) -> Any { return v.same_as(x) ? Any(z) : Any(v); }),
//       /*children_first=*/true);
//
// Each call is a mutation run of its own, even inside another run (the outer
// run is active again when it returns). Every node of kind T the walk meets
// is offered to the closure: children first (the closure sees the node with
// its children already mapped, and its answer is final) or node first (the
// children of whatever the closure answers are mapped afterwards, each
// offered to the closure in turn). Everything else (host hooks, variable
// remap, copy-on-write rebuilds) is the framework default; a graph the
// closure leaves alone comes back as the same root object.
//
// The closure takes an owned T and answers any value (the node itself means
// no change; a value of another kind is allowed where the enclosing field's
// setter accepts it), or a MutateResult (a value or an error). An exception
// it throws leaves `structural_map` once the run has ended.
#ifndef TALVEX_EXTRA_STRUCTURAL_MAP_H_
#define TALVEX_EXTRA_STRUCTURAL_MAP_H_

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "extra/mutate_result.h"
#include "ffi/any.h"

namespace tvm_ffi::extra {

// A chain's answer for one value: not handled (no closure took it), a value
// (the unchanged marker included) or an error. Chains take objects only, so
// the plain values of reflected fields are not offered to them.
using MapDispatchFn = MutateResult (*)(void* chain, AnyView value);

namespace detail {
Any structural_map(Any root, void* chain, MapDispatchFn dispatch, bool children_first);

inline MutateResult map_answer(MutateResult answer) noexcept { return answer; }
template <class R>
MutateResult map_answer(R&& answer) {
  Any value(std::forward<R>(answer));
  if (value.type_index() == kUnchangedMarker) return MutateResult::unchanged();
  return MutateResult::value(std::move(value));
}
}  // namespace detail

// The closure takes its node as an owned handle of T.
template <class T>
struct ByMapOwned {};

template <class Link, class Marker>
class MapChain;

// The answers of a kind test that depends on the type index alone, kept
// for the run: the test then costs one table read per node.
class KindTestMemo {
 public:
  // The remembered answer for `type_index`, or -1 when not known yet.
  int known(int32_t type_index) const noexcept {
    const auto i = static_cast<size_t>(type_index);
    return i < answers_.size() && answers_[i] != kUnknown ? answers_[i] : -1;
  }
  bool remember(int32_t type_index, bool answer);

 private:
  static constexpr int8_t kUnknown = -1;
  std::vector<int8_t> answers_;
};

template <class T>
concept KindTestByTypeIndex = requires(int32_t index) {
  { TypeTraits<T>::check_type_index(index) } -> std::same_as<bool>;
};

template <class Link, class T>
class MapChain<Link, ByMapOwned<T>> {
 public:
  explicit MapChain(Link link) : link_(std::move(link)) {}

  MutateResult dispatch_map(AnyView value) {
    if (value.object() == nullptr || !accepts(value)) return MutateResult::not_handled();
    return detail::map_answer(link_(TypeTraits<T>::copy_from_any_view_after_check(value)));
  }
  static MutateResult dispatch(void* chain, AnyView value) {
    return static_cast<MapChain*>(chain)->dispatch_map(value);
  }

 private:
  bool accepts(AnyView value) {
    if constexpr (KindTestByTypeIndex<T>) {
      const int32_t index = value.type_index();
      const int known = memo_.known(index);
      if (known >= 0) return known != 0;
      return memo_.remember(index, TypeTraits<T>::check_type_index(index));
    } else {
      return TypeTraits<T>::check_any_strict(value);
    }
  }

  Link link_;
  KindTestMemo memo_;
};

template <class T, class F>
MapChain<F, ByMapOwned<T>> map_on(F fn) {
  return MapChain<F, ByMapOwned<T>>(std::move(fn));
}

// Rewrites `root` (consumed) with `chain`, which is destroyed before the call
// returns. Returns the mapped root, or the root itself when nothing changed;
// a failure is thrown as tvm_ffi::Error.
template <class Chain>
Any structural_map(Any root, Chain chain, bool children_first) {
  Chain owned = std::move(chain);
  return detail::structural_map(std::move(root), &owned, &Chain::dispatch, children_first);
}

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_STRUCTURAL_MAP_H_
