// Callback-chain visitors and walkers: a traversal written as its own state
// and an ordered chain of callbacks, each bound to one node kind or to every
// value.
//
//   struct Calls { std::vector<ir::Call> seen; };
//   VisitCallbacks visitor(Calls{},
//       on<ir::Call>([](VisitContext<Calls>& ctx, const ir::Call& call) {
//         ctx.state_mut().seen.push_back(call);
//         return VisitOutcome::not_handled();  // the framework descends
//       }));
//   structural_visit(root, visitor);
//   Calls calls = std::move(visitor).into_state();
//
// A callback answers continue (handled, children not visited unless it
// visited them itself), an interrupt, an error, or not handled (the next link
// is asked; when none takes the value its children are visited). Callbacks
// return errors as outcomes; an exception they throw ends the run with that
// exception once the host's frames have returned.
#ifndef TALVEX_EXTRA_VISIT_CHAIN_H_
#define TALVEX_EXTRA_VISIT_CHAIN_H_

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "extra/structural_visit.h"

namespace tvm_ffi::extra {

// ---------------------------------------------------------------- context and driver
// The untyped operations of a visitor driving a callback-chain run.
class VisitDriver {
 public:
  // `value` through the whole visitor again (callbacks and descent).
  virtual VisitOutcome visit_raw(AnyView value, uint32_t kind) = 0;
  // The children of `value`: its type's hook, else its reflected fields.
  virtual VisitOutcome visit_children_raw(AnyView value, uint32_t kind) = 0;

 protected:
  ~VisitDriver() = default;
};

template <class State>
class VisitContextDriver : public VisitDriver {
 public:
  virtual const State& state() const = 0;
  virtual State& state_mut() = 0;

 protected:
  ~VisitContextDriver() = default;
};

// What every callback receives: the driver, the current value and the
// definition-region kind it is visited under. Lives for one callback call.
class VisitContextBase {
 public:
  AnyView value() const noexcept { return value_; }
  uint32_t kind() const noexcept { return kind_; }
  VisitOutcome visit_raw(AnyView value, uint32_t kind) { return driver_.visit_raw(value, kind); }
  // The children of `value`, under 1 when this context's kind is 1.
  VisitOutcome default_visit_children_raw(AnyView value, uint32_t kind);
  // The children of this context's own value.
  VisitOutcome visit_children() { return default_visit_children_raw(value_, kind_); }

 protected:
  VisitContextBase(VisitDriver& driver, AnyView value, uint32_t kind) noexcept
      : driver_(driver), value_(value), kind_(kind) {}

  VisitDriver& driver_;
  AnyView value_;
  uint32_t kind_;
};

template <class State>
class VisitContext : public VisitContextBase {
 public:
  VisitContext(VisitContextDriver<State>& driver, AnyView value, uint32_t kind) noexcept
      : VisitContextBase(driver, value, kind), typed_driver_(driver) {}
  const State& state() const { return typed_driver_.state(); }
  State& state_mut() { return typed_driver_.state_mut(); }

 private:
  VisitContextDriver<State>& typed_driver_;
};

// ---------------------------------------------------------------- links
// Offered every value: `fn(VisitContext<State>&, AnyView) -> VisitOutcome`.
template <class F>
struct CatchAllLink {
  F fn;
};
// Offered the values that are a T by T's kind test: `fn(VisitContext<State>&,
// const T&) -> VisitOutcome`, given a new reference to the node.
template <class T, class F>
struct KindLink {
  F fn;
};
// Its members in order; the first that takes the value decides.
template <class... Links>
struct ChainLink {
  std::tuple<Links...> links;
};

template <class F>
CatchAllLink<F> catch_all(F fn) {
  return {std::move(fn)};
}
template <class T, class F>
KindLink<T, F> on(F fn) {
  return {std::move(fn)};
}
template <class... Links>
ChainLink<Links...> chain(Links... links) {
  return {std::tuple<Links...>(std::move(links)...)};
}

template <class State, class F>
VisitOutcome try_visit(CatchAllLink<F>& link, AnyView value, VisitContext<State>& ctx) {
  return link.fn(ctx, value);
}

template <class State, class T, class F>
VisitOutcome try_visit(KindLink<T, F>& link, AnyView value, VisitContext<State>& ctx) {
  if (!TypeTraits<T>::check_any_strict(value)) return VisitOutcome::not_handled();
  const T node = TypeTraits<T>::copy_from_any_view_after_check(value);
  return link.fn(ctx, node);
}

template <class State, class... Links>
VisitOutcome try_visit(ChainLink<Links...>& link, AnyView value, VisitContext<State>& ctx) {
  VisitOutcome outcome = VisitOutcome::not_handled();
  std::apply(
      [&](auto&... member) {
        ((outcome.is_not_handled() ? (void)(outcome = try_visit(member, value, ctx)) : (void)0),
         ...);
      },
      link.links);
  return outcome;
}

// ---------------------------------------------------------------- visitors
namespace detail {

// A field value of a callback-chain run with no run active on the thread.
VisitOutcome chain_field_refused(AnyView value);

// A field value of a callback-chain run: visited under the field's kind (1
// while the run object holds 1), with the value's context on errors.
template <class V>
VisitOutcome chain_field_value(void* driver, AnyView value, uint32_t kind) {
  ActiveVisitorRecord* record = active_visitor_record();
  if (record == nullptr) return chain_field_refused(value);
  RuntimeStructuralVisitorObj* visitor = record->visitor;
  ScopedDefRegion scoped(visitor->def_region_kind, kind);
  return with_value_context(static_cast<V*>(driver)->visit(value, visitor->def_region_kind), value);
}

template <class V>
VisitOutcome chain_entry_value(void* driver, AnyView value, uint32_t kind) {
  return with_value_context(static_cast<V*>(driver)->visit(value, kind), value);
}

template <class V>
TVMFFIAny chain_entry(TVMFFIObjectHandle self, TVMFFIAny value) noexcept {
  return visit_entry(self, value, &chain_entry_value<V>);
}

template <class V>
inline constexpr VisitorCallbackTable kChainTable{&chain_entry<V>};

// Step 4 of a chain visit: the children of a value no link took.
VisitOutcome descend_not_handled(void* driver, AnyView value, uint32_t kind, ValueStep field_step);

}  // namespace detail

template <class State, class... Links>
class VisitCallbacks final : public VisitContextDriver<State> {
 public:
  explicit VisitCallbacks(State state, Links... links)
      : state_(std::move(state)), chain_{std::tuple<Links...>(std::move(links)...)} {}
  VisitCallbacks(const VisitCallbacks&) = delete;
  VisitCallbacks& operator=(const VisitCallbacks&) = delete;

  State into_state() && { return std::move(state_); }

  // One value under `kind`: the chain, else the default child visit.
  VisitOutcome visit(AnyView value, uint32_t kind) {
    VisitContext<State> ctx(*this, value, kind);
    VisitOutcome outcome = try_visit(chain_, value, ctx);
    if (!outcome.is_not_handled()) return outcome;
    return detail::descend_not_handled(identity(), value, kind, &detail::chain_field_value<VisitCallbacks>);
  }

  const State& state() const override { return state_; }
  State& state_mut() override { return state_; }
  VisitOutcome visit_raw(AnyView value, uint32_t kind) override {
    return extra::visit_raw(identity(), value, kind);
  }
  VisitOutcome visit_children_raw(AnyView value, uint32_t kind) override {
    return default_user_visit_children(identity(), value, kind,
                                       &detail::chain_field_value<VisitCallbacks>);
  }

  static const VisitorCallbackTable* table() noexcept { return &detail::kChainTable<VisitCallbacks>; }
  void* identity() noexcept { return static_cast<void*>(this); }

 private:
  State state_;
  ChainLink<Links...> chain_;
};

// Visits `root` (an object, or None) with a callback-chain visitor.
template <class V>
std::optional<VisitInterrupt> structural_visit(const ObjectRef& root, V& visitor) {
  return into_run_result(run_structural_visitor(AnyView(root), visitor.identity(), V::table()));
}

// The same for any root value.
template <class V>
std::optional<VisitInterrupt> visit_root(V& visitor, AnyView root) {
  return into_run_result(run_structural_visitor(root, visitor.identity(), V::table()));
}

namespace policy {

// The descent of callback-chain visitors: the driver's own child visit.
template <class V>
class VisitDescent {
 public:
  explicit VisitDescent(V& driver) noexcept : driver_(driver) {}
  VisitOutcome visit_children_raw(AnyView value, uint32_t kind) {
    return driver_.visit_children_raw(value, kind);
  }

 private:
  V& driver_;
};

}  // namespace policy

// ---------------------------------------------------------------- walkers
// A walker of one callback bound to node kind T: `fn(const T&)` runs for
// every T and the walk goes on into its children. A callback may return
// std::optional<tvm_ffi::Error> instead of void: an error ends the walk.
template <class T, class F>
class ChainWalker {
 public:
  explicit ChainWalker(F fn) : fn_(std::move(fn)) {}

  WalkDecision visit(AnyView value) {
    if (!TypeTraits<T>::check_any_strict(value)) return WalkDecision::descend();
    const T node = TypeTraits<T>::copy_from_any_view_after_check(value);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const T&>>) {
      fn_(node);
    } else if (std::optional<Error> error = fn_(node)) {
      return WalkDecision::fail(*error);
    }
    return WalkDecision::descend();
  }
  WalkDecision dispatch_walk(AnyView value, uint32_t /*kind*/) { return visit(value); }

 private:
  F fn_;
};

template <class T, class F>
ChainWalker<T, F> walk_on(F fn) {
  return ChainWalker<T, F>(std::move(fn));
}

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_VISIT_CHAIN_H_
