// Mutation runs, the admission of callbacks, the four slots of the callback
// table, the run's variable remap and the value and error routines of the
// mutation side.
#include "extra/structural_mutate.h"

#include <string>
#include <utility>

#include "extra/type_plan.h"
#include "ffi/error.h"
#include "support/call_cache.h"

namespace tvm_ffi::extra {
namespace {

// The innermost live run of this thread, or null outside a run. A nested run hides the outer one
// until it ends, and a callback arriving on another thread compares against that thread's own
// slot, so it can't match this run.
thread_local RuntimeStructuralMutatorObj* g_active_mutator = nullptr;

RuntimeStructuralMutatorObj* as_mutator(TVMFFIObjectHandle handle) noexcept {
  return static_cast<RuntimeStructuralMutatorObj*>(handle);
}

// Ownership of the error passes to the caller through the raw value.
TVMFFIAny error_value(ObjectRef error) noexcept { return MutateResult::error(std::move(error)).into_raw(); }

// Puts the state a callback took back into the run object, however the
// callback ends.
class MutatorStateReturn {
 public:
  // The state must already have been taken with take_runtime_context. This object only puts it
  // back, so building it after a refused call would overwrite the null that marks the state as
  // lent.
  MutatorStateReturn(RuntimeStructuralMutatorObj* mutator, void* state) noexcept
      : mutator_(mutator), state_(state) {}
  MutatorStateReturn(const MutatorStateReturn&) = delete;
  MutatorStateReturn& operator=(const MutatorStateReturn&) = delete;
  ~MutatorStateReturn() { mutator_->state = state_; }

 private:
  RuntimeStructuralMutatorObj* mutator_;
  void* state_;
};

// Ends a run however its root call ends, in this order: the thread's slot
// goes back to the outer run, then the remap is emptied and the object
// forgets the driver. Whatever releasing the remap's entries runs (a
// deleter, a nested run) so never sees this run as the active one.
class MutatorRunScope {
 public:
  // Saving the previous slot value makes nested runs a stack: an inner run started by a callback
  // restores the outer run, not null.
  explicit MutatorRunScope(RuntimeStructuralMutatorObj* mutator) noexcept
      : mutator_(mutator), outer_(std::exchange(g_active_mutator, mutator)) {}
  MutatorRunScope(const MutatorRunScope&) = delete;
  MutatorRunScope& operator=(const MutatorRunScope&) = delete;
  ~MutatorRunScope() {
    g_active_mutator = outer_;
    mutator_->var_remap.clear();
    mutator_->state = nullptr;
    mutator_->driver = nullptr;
  }

 private:
  RuntimeStructuralMutatorObj* mutator_;
  RuntimeStructuralMutatorObj* outer_;
};

// The answer of a callback that could not even make its error object: the
// exception is kept for the run when the object is this thread's live run,
// and the callback answers "unchanged", which the run then never uses.
TVMFFIAny fatal_answer(RuntimeStructuralMutatorObj* mutator) noexcept {
  // Called from a catch handler, so there is a current exception to keep. Once the run has ended
  // nothing would collect it, and another thread's exception is not written into the run.
  if (mutator != nullptr && mutator->driver != nullptr &&
      mutator->owner_thread == current_thread_identity()) {
    mutator->caught_failure = std::current_exception();
  }
  return MutateResult::unchanged().into_raw();
}

// The borrow of the run's remap by a default remap function.
class RemapBorrow {
 public:
  // The counter is 0 when free, n > 0 under n shared borrows and -1 under an exclusive one. A
  // lookup inside a lookup goes 0, 1, 2, and an insertion attempted then throws. The throw comes
  // before the counter changes, and since the destructor doesn't run for a failed constructor, the
  // borrows already held stay counted.
  RemapBorrow(int64_t& counter, bool exclusive) : counter_(counter), exclusive_(exclusive) {
    if (exclusive ? counter_ != 0 : counter_ < 0) {
      throw Error("InternalError", "structural var-remap borrowed while in use");
    }
    counter_ = exclusive ? -1 : counter_ + 1;
  }
  RemapBorrow(const RemapBorrow&) = delete;
  RemapBorrow& operator=(const RemapBorrow&) = delete;
  // An exclusive borrow is granted only at 0, so it goes back to 0, while a shared one gives up
  // just its own count.
  ~RemapBorrow() { counter_ = exclusive_ ? 0 : counter_ - 1; }

 private:
  int64_t& counter_;
  bool exclusive_;
};

// The active run when its driver is `state`; null with `failure` set.
RuntimeStructuralMutatorObj* default_remap_owner(void* state, MutateResult& failure) {
  RuntimeStructuralMutatorObj* mutator = active_mutator(failure);
  if (mutator == nullptr) return nullptr;
  // The comparison uses `driver`, not `state`, because `state` is null while a callback holds it,
  // which is just when the remap functions are called from the table.
  if (mutator->driver != state) {
    failure = MutateResult::error(
        runtime_error("default structural var-remap used by a non-active mutator"));
    return nullptr;
  }
  return mutator;
}

}  // namespace

int32_t RuntimeStructuralMutatorObj::type_index() {
  // A throwing initialiser leaves the static unset: the next run asks again.
  static const int32_t index = registered_type_index("ffi.StructuralMutator");
  return index;
}

// The root is held here by value for the whole call, so the view handed to the slot stays valid.
// The slot's answer is sorted out only after the run scope has closed, so whatever is thrown or
// returned leaves with the outer run active again.
Any run_structural_mutator_with_context(Any root, void* state, VarRemapGetFn var_remap_get,
                                        VarRemapSetFn var_remap_set,
                                        const MutatorCallbackTable* table) {
  // The plans met stay the thread's for the whole run, callbacks into the
  // library included.
  support::CallScope call;
  begin_type_plan_run();
  uint64_t thread = current_thread_identity();
  // The state goes in twice: one copy is lent to callbacks and nulled meanwhile, the other
  // identifies the run until it ends. A callback may keep a reference to this object beyond the
  // run, which is why the scope clears both instead of relying on its destruction.
  ObjectRef object = allocate_run_object<RuntimeStructuralMutatorObj>(
      RuntimeStructuralMutatorObj::type_index(), table, kDefRegionNone, state, state, thread,
      var_remap_get, var_remap_set, int64_t{0}, StructuralVarRemap(), std::exception_ptr());
  auto* mutator = reinterpret_cast<RuntimeStructuralMutatorObj*>(object.get());
  // Declared outside the block so that the answer outlives the run scope.
  MutateResult result = MutateResult::unchanged();
  {
    MutatorRunScope scope(mutator);
    AnyView view = root.view();
    MutateEntry slot = Permit::inplace_mode(true, view) ? table->maybe_inplace_mutate : table->mutate;
    ScopedDefRegion kind(mutator->def_region_kind, kDefRegionNone);
    result = MutateResult::from_raw(slot(&mutator->header, view.raw()));
  }
  if (std::exception_ptr caught = std::exchange(mutator->caught_failure, nullptr)) {
    std::rethrow_exception(caught);
  }
  if (result.is_error()) throw Error::from_object(result.take_error());
  if (result.is_unchanged()) return root;
  return result.take_value();
}

// `failure` is written only when null is returned.
RuntimeStructuralMutatorObj* active_mutator(MutateResult& failure) {
  if (g_active_mutator != nullptr) return g_active_mutator;
  failure = MutateResult::error(
      runtime_error("structural mutator helper called outside structural_mutate"));
  return nullptr;
}

// Admits a callback by moving the state out of the run object. Until MutatorStateReturn puts it
// back, a further slot call on the same object finds null and is refused. On refusal `failure`
// holds the reason and nothing has been taken.
void* take_runtime_context(RuntimeStructuralMutatorObj* mutator, MutateResult& failure) {
  if (mutator == nullptr || mutator != g_active_mutator) {
    failure = MutateResult::error(inactive_mutator_error(mutator));
    return nullptr;
  }
  if (mutator->state == nullptr) {
    failure = MutateResult::error(runtime_error(
        mutator->driver == nullptr
            ? "structural mutator was retained after its active call"
            : "structural mutator may only be called by its active registered hook"));
    return nullptr;
  }
  return std::exchange(mutator->state, nullptr);
}

bool def_region_from_raw(uint32_t raw, MutateResult& failure) {
  if (is_def_region_kind(raw)) return true;
  failure = MutateResult::error(runtime_error(kInvalidDefRegionMessage));
  return false;
}

// Turns a borrowed value into an owned one. Plain values carry no reference and are adopted as
// they are, objects gain a reference first, and the remaining kinds go through the C API
// conversion.
MutateResult owned_from_raw(AnyView value) {
  const TVMFFIAny& raw = value.raw();
  if (is_plain_index(raw.type_index)) return MutateResult::value(Any::adopt(raw));
  if (raw.type_index >= kTVMFFIStaticObjectBegin) {
    if (raw.v_obj == nullptr) {
      return MutateResult::error(
          runtime_error("native structural map: object-backed value has a null pointer"));
    }
    // The adopted value will release one reference, so one is added first; without it the lender's
    // reference would be dropped.
    inc_ref(raw.v_obj);
    return MutateResult::value(Any::adopt(raw));
  }
  TVMFFIAny owned{};
  if (TVMFFIAnyViewToOwnedAny(&raw, &owned) != 0) {
    // Adopts whatever the failed conversion left in the output, so that it is released on return.
    Any partial = Any::adopt(owned);
    return MutateResult::error(Error::from_raised("TVMFFIAnyViewToOwnedAny").to_object());
  }
  return MutateResult::value(Any::adopt(owned));
}

// For callers that need a real value: "unchanged" becomes an owned copy of the input, while every
// other answer, errors included, passes through.
MutateResult resolve_result(MutateResult raw, AnyView input) {
  if (raw.is_unchanged()) return owned_from_raw(input);
  return raw;
}

// The tests run from the most specific cause to the least. The last message is left for a live run
// on its own thread that isn't the active one, such as an outer run used while a nested run is
// going.
ObjectRef inactive_mutator_error(const RuntimeStructuralMutatorObj* mutator) {
  if (mutator == nullptr) return runtime_error("null active structural mutator");
  if (mutator->owner_thread != current_thread_identity()) {
    return runtime_error("structural mutator callback invoked from a different thread");
  }
  if (mutator->driver == nullptr) {
    return runtime_error("structural mutator was retained after its active call");
  }
  return runtime_error("structural mutator callback may only be used by its active registered hook");
}

// The returned error only carries the failure up through the callbacks; the run itself rethrows
// the kept exception. A later failure replaces an earlier one.
ObjectRef mutation_failure_result(RuntimeStructuralMutatorObj* mutator,
                                  std::exception_ptr exception, std::string_view message) {
  mutator->caught_failure = std::move(exception);
  return runtime_error(message);
}

// Adds two layers, the visit context of the value and then a mapping entry naming its type key.
// Plain values and null objects add nothing.
ObjectRef with_value_context(ObjectRef error, AnyView value) {
  if (!value.is_object() || value.object() == nullptr) return error;
  error = with_visit_error_context(std::move(error), value);
  return with_structural_error_context(std::move(error), kMapPhase.context,
                                       "object `" + type_key_of(value.type_index()) + "`");
}

MutateResult with_value_context(MutateResult result, AnyView value) {
  if (!result.is_error() || !value.is_object()) return result;
  return MutateResult::error(with_value_context(result.take_error(), value));
}

MutateResult with_error_context(MutateResult result, std::string_view detail) {
  if (!result.is_error()) return result;
  return MutateResult::error(
      with_structural_error_context(result.take_error(), kMapPhase.context, detail));
}

MutateResult runtime_var_remap_get(void* state, AnyView key) {
  MutateResult failure = MutateResult::unchanged();
  RuntimeStructuralMutatorObj* mutator = default_remap_owner(state, failure);
  if (mutator == nullptr) return failure;
  RemapBorrow borrow(mutator->remap_borrow, false);
  return mutator->var_remap.get(key);
}

// Needs the remap to itself: an insertion made while a default lookup or insertion is still in
// progress throws an InternalError.
ObjectRef runtime_var_remap_set(void* state, AnyView key, const TVMFFIAny& value) {
  MutateResult failure = MutateResult::unchanged();
  RuntimeStructuralMutatorObj* mutator = default_remap_owner(state, failure);
  if (mutator == nullptr) return failure.take_error();
  RemapBorrow borrow(mutator->remap_borrow, true);
  return mutator->var_remap.set(key, value);
}

// For use inside a callback, when the state is already lent: it takes the state as an argument and
// looks up the active run instead of asking for admission again, which would be refused.
MutateResult run_under_kind(void* state, AnyView value, uint32_t kind, bool inplace,
                            EntryStep step) {
  MutateResult failure = MutateResult::unchanged();
  RuntimeStructuralMutatorObj* mutator = active_mutator(failure);
  if (mutator == nullptr) return failure;
  ScopedDefRegion scoped(mutator->def_region_kind, kind);
  // Read back from the run object, so the step gets the same kind that nested slot calls will read
  // there.
  const uint32_t used = mutator->def_region_kind;
  return guarded_level<MutateResult>(value, [&] { return step(state, value, used, inplace); });
}

namespace {

// A slot call: admitted (refusals answered as error values, nothing lent),
// then `body` with the state lent; an exception escaping `body` is kept for
// the run and answered with the RuntimeError `panic_message`.
template <class Body>
TVMFFIAny admitted_call(TVMFFIObjectHandle self, std::string_view panic_message, Body&& body) noexcept {
  // The inner handler turns a failure of `body` into an error answer. The outer one covers
  // failures while making an error object, since nothing may leave a noexcept function. The state
  // is given back on both paths.
  RuntimeStructuralMutatorObj* mutator = as_mutator(self);
  try {
    MutateResult failure = MutateResult::unchanged();
    void* state = take_runtime_context(mutator, failure);
    // Returns before `give_back` exists, so a refused nested call leaves the outer callback's loan
    // untouched.
    if (state == nullptr) return std::move(failure).into_raw();
    MutatorStateReturn give_back(mutator, state);
    try {
      return body(mutator, state);
    } catch (...) {
      return error_value(mutation_failure_result(mutator, std::current_exception(), panic_message));
    }
  } catch (...) {
    return fatal_answer(mutator);
  }
}

}  // namespace

namespace detail {

TVMFFIAny mutate_entry(TVMFFIObjectHandle self, TVMFFIAny raw_value, bool inplace_slot,
                       EntryStep step) noexcept {
  return admitted_call(self, "panic in structural mutator callback",
                       [&](RuntimeStructuralMutatorObj* mutator, void* state) {
                         MutateResult failure = MutateResult::unchanged();
                         if (!def_region_from_raw(mutator->def_region_kind, failure)) {
                           return std::move(failure).into_raw();
                         }
                         AnyView value(raw_value);
                         // A null object is answered here with its refusal error, so no step is
                         // run on it.
                         if (is_null_object(value)) return owned_from_raw(value).into_raw();
                         // The in-place slot is only a request: when Permit declines this value,
                         // the step runs without in-place changes.
                         const bool inplace = inplace_slot && Permit::inplace_mode(true, value);
                         const uint32_t kind = mutator->def_region_kind;
                         return guarded_level<MutateResult>(value, [&] {
                                  return step(state, value, kind, inplace);
                                }).into_raw();
                       });
}

}  // namespace detail

TVMFFIAny table_var_remap_get(TVMFFIObjectHandle self, TVMFFIAny key) noexcept {
  return admitted_call(self, "panic in structural var-remap lookup",
                       [&](RuntimeStructuralMutatorObj* mutator, void* state) {
                         MutateResult found = mutator->var_remap_get(state, AnyView(key));
                         // A missing key is answered with a zeroed value, which is None in the
                         // FFI, and not with an error.
                         if (found.is_not_handled()) return TVMFFIAny{};
                         return found.is_error() ? std::move(found).into_raw()
                                                 : found.take_value().release();
                       });
}

TVMFFIAny table_var_remap_set(TVMFFIObjectHandle self, TVMFFIAny key, TVMFFIAny value) noexcept {
  return admitted_call(self, "panic in structural var-remap insertion",
                       [&](RuntimeStructuralMutatorObj* mutator, void* state) {
                         // Taking ownership first means a null object or a failed conversion is
                         // refused before the remap is touched. The set function sees a value that
                         // `owned` keeps alive during the call and releases afterwards.
                         MutateResult owned = owned_from_raw(AnyView(value));
                         if (owned.is_error()) return std::move(owned).into_raw();
                         ObjectRef error = mutator->var_remap_set(state, AnyView(key), owned.raw());
                         return error ? error_value(std::move(error)) : TVMFFIAny{};
                       });
}

}  // namespace tvm_ffi::extra
