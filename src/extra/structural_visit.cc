// Runs, the `visit` entry, host hooks and the error context of visiting.
#include "extra/structural_visit.h"

#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "extra/type_plan.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "support/call_cache.h"

namespace tvm_ffi::extra {
namespace {

// Points at a record on the stack of `run_structural_visitor`, null while the thread has no run. A
// nested run replaces it for its own length, so callbacks on the outer visitor are refused
// meanwhile.
thread_local ActiveVisitorRecord* g_active_visitor = nullptr;

RuntimeStructuralVisitorObj* as_visitor(TVMFFIObjectHandle handle) noexcept {
  return static_cast<RuntimeStructuralVisitorObj*>(handle);
}

// Moves the error's reference into the raw result, which the receiver must adopt or release. The
// index is read before `release` gives the pointer up.
TVMFFIAny error_result(ObjectRef error) noexcept {
  TVMFFIAny result{};
  result.type_index = error.type_index();
  result.v_obj = error.release();
  return result;
}

// The two bits are tested apart because the last strong and the last weak reference may go at
// different times: the first drops the payload, the second frees the memory. With both set, the
// payload must go first, since it is read from that memory.
void release_interrupt(void* self, int flags) noexcept {
  auto* obj = static_cast<RuntimeVisitInterruptObj*>(self);
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0 &&
      obj->payload.type_index >= kTVMFFIStaticObjectBegin) {
    dec_ref(obj->payload.v_obj);
  }
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(self);
}

void delete_interrupt(void* self, int flags) noexcept {
  release_object(self, flags, &release_interrupt);
}

TVMFFIAny interrupt_result(Any payload) {
  auto* obj = static_cast<RuntimeVisitInterruptObj*>(std::malloc(sizeof(RuntimeVisitInterruptObj)));
  // Thrown before `payload` is released into the object, so a failed allocation leaves the payload
  // owned by the parameter, which drops it.
  if (obj == nullptr) throw std::bad_alloc();
  init_object_header(&obj->header, kVisitInterruptIndex, &delete_interrupt);
  obj->payload = payload.release();
  TVMFFIAny result{};
  result.type_index = kVisitInterruptIndex;
  result.v_obj = &obj->header;
  return result;
}

// Takes the outcome apart into the raw form the table slot returns. An outcome that neither
// interrupts nor fails becomes the zeroed value, which `call_visitor` reads as None and takes as
// leave to go on.
TVMFFIAny outcome_result(VisitOutcome outcome) {
  switch (outcome.kind()) {
    case VisitOutcome::Kind::kInterrupt:
      return interrupt_result(outcome.take_payload());
    case VisitOutcome::Kind::kError:
      return error_result(outcome.take_error());
    default:
      return TVMFFIAny{};
  }
}

// Puts the state a `visit` entry took back into the record.
class VisitorStateReturn {
 public:
  VisitorStateReturn(ActiveVisitorRecord* record, void* state) noexcept : record_(record), state_(state) {}
  VisitorStateReturn(const VisitorStateReturn&) = delete;
  VisitorStateReturn& operator=(const VisitorStateReturn&) = delete;
  // Runs on every way out of the entry once the state was taken, early returns and exceptions
  // included. Without it the hook that made this call would be refused when it visits its next
  // child.
  ~VisitorStateReturn() { record_->exposed_state = state_; }

 private:
  ActiveVisitorRecord* record_;
  void* state_;
};

// Ends a run: the thread's slot goes back to the outer run and the object
// forgets the state, however the root call ended.
class VisitorRunScope {
 public:
  VisitorRunScope(RuntimeStructuralVisitorObj* visitor, ActiveVisitorRecord* record) noexcept
      : visitor_(visitor), active_(g_active_visitor, record) {}
  VisitorRunScope(const VisitorRunScope&) = delete;
  VisitorRunScope& operator=(const VisitorRunScope&) = delete;
  // The host may still hold a reference to the object after the run. The null state is how
  // `inactive_structural_visitor_error` recognises such a leftover and reports it as retained.
  ~VisitorRunScope() { visitor_->state = nullptr; }

 private:
  RuntimeStructuralVisitorObj* visitor_;
  ScopedActiveRun<ActiveVisitorRecord> active_;
};

}  // namespace

int32_t RuntimeStructuralVisitorObj::type_index() {
  // If the lookup throws, the static stays uninitialised and the next call asks again; a
  // successful answer is kept for the process.
  static const int32_t index = registered_type_index("ffi.StructuralVisitor");
  return index;
}

ActiveVisitorRecord* active_visitor_record() noexcept { return g_active_visitor; }

// The root goes through the same table slot that hooks call back through, so the record must start
// with the state exposed or the first `visit` would be refused. The same pointer also serves as
// the state's identity, which stays set while the exposed one is taken and returned.
VisitOutcome run_structural_visitor(AnyView root, void* state, const VisitorCallbackTable* table) {
  // The plans met stay the thread's for the whole run, callbacks into the
  // library included.
  support::CallScope call;
  begin_type_plan_run();
  uint64_t thread = current_thread_identity();
  ObjectRef object = allocate_run_object<RuntimeStructuralVisitorObj>(
      RuntimeStructuralVisitorObj::type_index(), table, kDefRegionNone, state, thread,
      std::exception_ptr());
  auto* visitor = reinterpret_cast<RuntimeStructuralVisitorObj*>(object.get());
  ActiveVisitorRecord record{visitor, state, state};
  VisitOutcome outcome;
  {
    VisitorRunScope scope(visitor, &record);
    outcome = call_visitor(visitor, root, kDefRegionNone);
  }
  // Looked at only after the scope has closed, so the outer run is active again when the exception
  // leaves. The exception takes precedence over `outcome`, which then holds at most the substitute
  // error made in the callback.
  if (std::exception_ptr caught = std::exchange(visitor->caught, nullptr)) {
    std::rethrow_exception(caught);
  }
  return outcome;
}

// Splits the three endings for the caller: an interrupt is returned with its payload, an error is
// thrown, and a completed visit gives an empty optional.
std::optional<VisitInterrupt> into_run_result(VisitOutcome outcome) {
  switch (outcome.kind()) {
    case VisitOutcome::Kind::kInterrupt:
      return VisitInterrupt{outcome.take_payload()};
    case VisitOutcome::Kind::kError:
      throw Error::from_object(outcome.take_error());
    default:
      return std::nullopt;
  }
}

RuntimeStructuralVisitorObj* active_structural_visitor(VisitOutcome& failure) {
  if (g_active_visitor == nullptr) {
    failure = VisitOutcome::error(runtime_error(
        "structural visitor helper called outside structural_visit or structural_walk"));
    return nullptr;
  }
  return g_active_visitor->visitor;
}

// Admits a helper only while the state is lent out. Inside a step, `visit_entry` has set
// `exposed_state` to null and the call passes; while a hook runs with the state exposed, it is
// refused. `identity` must be the state pointer the run was started with, so a helper of another
// driver cannot act on this run.
ActiveVisitorRecord* checked_visitor_context(RuntimeStructuralVisitorObj* visitor, void* identity,
                                             VisitOutcome& failure) {
  ActiveVisitorRecord* record = g_active_visitor;
  if (record == nullptr || record->visitor != visitor) {
    failure = VisitOutcome::error(inactive_structural_visitor_error(visitor, "helper"));
    return nullptr;
  }
  if (record->state_identity != identity) {
    failure = VisitOutcome::error(
        runtime_error("structural visitor helper called on a non-active visitor"));
    return nullptr;
  }
  if (record->exposed_state != nullptr) {
    failure = VisitOutcome::error(runtime_error("structural visitor context is already exposed"));
    return nullptr;
  }
  return record;
}

VisitOutcome call_visitor(RuntimeStructuralVisitorObj* visitor, AnyView value, uint32_t kind) {
  // Tested before the visitor, so a None child succeeds even with a null visitor.
  if (value.is_none()) return {};
  if (visitor == nullptr) return VisitOutcome::error(runtime_error("no active structural visitor"));
  TVMFFIAny result;
  {
    // The slot has no parameter for the kind: `visit_entry` reads it from the object, so it has to
    // be stored before the call and only for the call's length.
    ScopedDefRegion scoped(visitor->def_region_kind, kind);
    result = visitor->table->visit(&visitor->header, value.raw());
  }
  if (result.type_index == kTVMFFINone) return {};
  return visit_result_from_any(Any::adopt(result));
}

// Consumes a hook's or slot's answer. None means go on, an interrupt or error object halts the
// visit, and a value of another type, such as an integer a hook returned by mistake, becomes a
// TypeError.
VisitOutcome visit_result_from_any(Any result) {
  switch (result.type_index()) {
    case kTVMFFINone:
      return {};
    case kVisitInterruptIndex: {
      TVMFFIObject* obj = result.object();
      if (obj == nullptr) {
        return VisitOutcome::error(runtime_error("structural visit returned a null interrupt"));
      }
      const auto* interrupt = reinterpret_cast<const RuntimeVisitInterruptObj*>(obj);
      // The interrupt object still owns its payload and drops it in `release_interrupt`, so the
      // outcome is built from a view instead of taking the payload out.
      return VisitOutcome::interrupt(Any(AnyView(interrupt->payload)));
    }
    case kTVMFFIError:
      // The reference moves from `result` to the outcome, with no change to the count.
      return VisitOutcome::error(ObjectRef::adopt(result.release().v_obj));
    default:
      return VisitOutcome::error(make_error_object(
          "TypeError", "structural visit hook must return None or ffi.VisitInterrupt"));
  }
}

// The exception is stored first and the returned error only stands in for it: the error stops the
// visit on its way through the host's frames, then `run_structural_visitor` throws the stored
// exception.
ObjectRef visit_panic_result(RuntimeStructuralVisitorObj* visitor, std::exception_ptr exception) {
  visitor->caught = std::move(exception);
  return runtime_error("panic in structural visitor callback");
}

ObjectRef inactive_structural_visitor_error(RuntimeStructuralVisitorObj* visitor,
                                            std::string_view what) {
  std::string w(what);
  if (visitor == nullptr) return runtime_error("null active structural visitor");
  // The thread is compared before `state` is read, because the owning thread clears that field
  // when its run ends and a foreign thread must not look at it meanwhile.
  if (visitor->owner_thread != current_thread_identity()) {
    return runtime_error("structural visitor " + w + " invoked from a different thread");
  }
  if (visitor->state != nullptr) {
    return runtime_error("structural visitor " + w + " may only be used by its active registered hook");
  }
  return runtime_error("structural visitor was retained after its active call");
}

// Runs one type's hook, given either as an ffi.Function or as a C function pointer. The state is
// not exposed here: a hook that calls `visit` back is refused unless the caller has put the state
// into the record beforehand.
VisitOutcome call_structural_visit_hook(RuntimeStructuralVisitorObj* visitor, AnyView value,
                                        uint32_t kind, const TVMFFIAny& entry) {
  ScopedDefRegion scoped(visitor->def_region_kind, kind);
  switch (entry.type_index) {
    case kTVMFFIFunction: {
      ObjectRef hook = ObjectRef::borrow(entry.v_obj);
      TVMFFIAny self{};
      self.type_index = visitor->header.type_index;
      self.v_obj = &visitor->header;
      const AnyView args[2] = {AnyView(self), value};
      Any result;
      try {
        // A hook reads its node; the visit it calls back walks what is under it.
        result = Function::call_handle(hook.get(), args, HostCall{{}, HostReach::kHandedOnly});
      } catch (const Error& e) {
        // Only `Error` becomes an outcome here. Other exceptions travel on and, inside a step,
        // reach the handler in `visit_entry` that keeps them for the run.
        return VisitOutcome::error(e.to_object());
      }
      return visit_result_from_any(std::move(result));
    }
    case kTVMFFIOpaquePtr: {
      auto hook = reinterpret_cast<VisitEntry>(entry.v_ptr);
      if (hook == nullptr) return VisitOutcome::error(runtime_error("structural visit hook is null"));
      TVMFFIAny result = hook(&visitor->header, value.raw());
      if (result.type_index == kTVMFFINone) return {};
      // A C hook returns a value its caller owns, so it is adopted at once and released however
      // the conversion ends. The None answered above holds no reference.
      return visit_result_from_any(Any::adopt(result));
    }
    default:
      return VisitOutcome::error(make_error_object(
          "TypeError", "__s_visit__ must be an opaque function pointer or ffi.Function"));
  }
}

// Adds context in two steps, first the object itself and then a line naming its type key.
// Interrupts, completed visits and values that are not objects pass through untouched.
VisitOutcome with_value_context(VisitOutcome halt, AnyView value) {
  if (!value.is_object() || !halt.is_error()) return halt;
  ObjectRef error = with_visit_error_context(halt.take_error(), value);
  return with_error_context(VisitOutcome::error(std::move(error)),
                            "object `" + type_key_of(value.type_index()) + "`");
}

VisitOutcome with_error_context(VisitOutcome halt, std::string_view detail) {
  if (!halt.is_error()) return halt;
  return VisitOutcome::error(with_structural_error_context(halt.take_error(), "visit", detail));
}

namespace detail {

// The body of the `visit` slot. It takes the state out of the record for the length of `step`, so
// a second entry during that time finds null and is refused unless the state has been exposed
// again for a hook. Being noexcept, it must turn every exception into a result, since one that
// escaped would end the process.
TVMFFIAny visit_entry(TVMFFIObjectHandle self, TVMFFIAny raw_value, ValueStep step) noexcept {
  RuntimeStructuralVisitorObj* visitor = as_visitor(self);
  try {
    ActiveVisitorRecord* record = g_active_visitor;
    if (record == nullptr || record->visitor != visitor) {
      return error_result(inactive_structural_visitor_error(visitor, "callback"));
    }
    if (record->exposed_state == nullptr) {
      return error_result(
          runtime_error("structural visitor may only be called by its active registered hook"));
    }
    void* state = std::exchange(record->exposed_state, nullptr);
    VisitorStateReturn give_back(record, state);
    // The state is already in `give_back`'s care, so this refusal and the None return below put it
    // back too.
    if (!is_def_region_kind(visitor->def_region_kind)) {
      return error_result(runtime_error(kInvalidDefRegionMessage));
    }
    AnyView value(raw_value);
    if (value.is_none()) return TVMFFIAny{};
    VisitOutcome outcome;
    try {
      // Copied to a local because nested `call_visitor` calls store other kinds in the same field
      // while `step` is at work.
      const uint32_t kind = visitor->def_region_kind;
      outcome = guarded_level<VisitOutcome>(value, [&] { return step(state, value, kind); });
    } catch (...) {
      outcome = VisitOutcome::error(visit_panic_result(visitor, std::current_exception()));
    }
    return outcome_result(std::move(outcome));
  } catch (...) {
    // Not even an error object could be made: the run throws this exception
    // when it ends, if the object is a live run's.
    if (visitor != nullptr && visitor->state != nullptr &&
        visitor->owner_thread == current_thread_identity()) {
      visitor->caught = std::current_exception();
    }
    return TVMFFIAny{};
  }
}

// Translates a walk callback's decision. A plain stop becomes an interrupt with an empty payload,
// so `into_run_result` returns a `VisitInterrupt` holding None, which differs from the empty
// optional of a walk that ran to its end.
VisitOutcome finish_walk_decision(WalkDecision decision, AnyView value) {
  switch (decision.step()) {
    case WalkStep::kStop:
      return VisitOutcome::interrupt(Any());
    case WalkStep::kStopWith:
      return VisitOutcome::interrupt(decision.take_value());
    case WalkStep::kFail: {
      // The decision carries the error as a plain value; its reference is moved into the outcome
      // before the context of `value` is added.
      Any error = decision.take_value();
      return with_value_context(VisitOutcome::error(ObjectRef::adopt(error.release().v_obj)), value);
    }
    default:
      return {};
  }
}

}  // namespace detail
}  // namespace tvm_ffi::extra
