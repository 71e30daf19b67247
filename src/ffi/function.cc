/*
 * Carries calls across the function boundary in both directions. C++ callables are wrapped as
 * function objects whose calls enter through call_body, while calls to function objects leave
 * through call_handle, which first tells this thread's counter, if there is one. Failures become
 * raised errors on the way in and thrown Errors on the way out.
 */
#include "ffi/function.h"

#include <memory>
#include <string>

#include "ffi/error.h"
#include "support/call_cache.h"

namespace tvm_ffi {
namespace {

int call_body(void* self, const TVMFFIAny* args, int32_t num_args, TVMFFIAny* result) {
  try {
    support::CallScope call;
    detail::SafeCallArgs views(args, num_args);
    Any value = (*static_cast<Function::Body*>(self))(views.views());
    *result = value.release();
    return 0;
  } catch (...) {
    return raise_current_exception();
  }
}

void delete_body(void* self) { delete static_cast<Function::Body*>(self); }

constinit thread_local HostCallCounter t_host_call_counter = nullptr;

}  // namespace

// Scopes nest by saving the previous counter, so they must end in reverse order and on the thread
// that began them.
HostCallCounting::HostCallCounting(HostCallCounter counter) noexcept : outer_(t_host_call_counter) {
  t_host_call_counter = counter;
}

HostCallCounting::~HostCallCounting() { t_host_call_counter = outer_; }

// Without an rvalue reference the views lie directly over the caller's cells, which must outlive
// this object. A single reference makes the whole list be copied, and views_ then points into
// normalised_.
detail::SafeCallArgs::SafeCallArgs(const TVMFFIAny* args, int32_t num_args) {
  for (int32_t i = 0; i < num_args; ++i) {
    if (args[i].type_index == kTVMFFIObjectRValueRef) {
      normalised_.assign(args, args + num_args);
      views_ = normalised_;
      return;
    }
  }
  views_ = {reinterpret_cast<const AnyView*>(args), static_cast<size_t>(num_args)};
}

Function Function::from_callable(Body body) {
  auto self = std::make_unique<Body>(std::move(body));
  TVMFFIObjectHandle out = nullptr;
  if (TVMFFIFunctionCreate(self.get(), &call_body, &delete_body, &out) != 0) {
    throw Error::from_raised("TVMFFIFunctionCreate");
  }
  // Released only after creation succeeded; on the throw above, the unique_ptr still frees the
  // body.
  self.release();  // owned by the function object now
  return Function(ObjectRef::adopt(static_cast<TVMFFIObject*>(out)));
}

std::optional<Function> Function::get_global(std::string_view name) {
  TVMFFIByteArray bytes{name.data(), name.size()};
  TVMFFIObjectHandle out = nullptr;
  if (TVMFFIFunctionGetGlobal(&bytes, &out) != 0) {
    throw Error::from_raised("TVMFFIFunctionGetGlobal");
  }
  // A missing name is a successful call with a null handle, distinct from the failure above.
  if (out == nullptr) return std::nullopt;
  return Function(ObjectRef::adopt(static_cast<TVMFFIObject*>(out)));
}

Function Function::get_global_required(std::string_view name) {
  if (std::optional<Function> f = get_global(name)) return *std::move(f);
  throw Error("RuntimeError", "global function `" + std::string(name) + "` is not registered");
}

Any Function::call_handle(TVMFFIObject* function, std::span<const AnyView> args, const HostCall& as) {
  if (!as.reads_only_handed()) {
    if (HostCallCounter counter = t_host_call_counter) counter(as, args);
  }
  TVMFFIAny result{};
  // The callee only reads the argument cells, whatever the C prototype says.
  auto* cells = const_cast<TVMFFIAny*>(reinterpret_cast<const TVMFFIAny*>(args.data()));
  int rc = TVMFFIFunctionCall(function, cells, static_cast<int32_t>(args.size()), &result);
  // Adopted before the return code is checked, so whatever the callee left in `result` has an
  // owner even when the next line throws.
  Any value = Any::adopt(result);
  if (rc != 0) throw Error::from_raised("function call");
  return value;
}

// The acquire load pairs with the release store below, so later calls skip the mutex. The second
// load finds a handle stored by a thread that held the lock first. If the lookup throws, handle_
// stays null.
TVMFFIObject* GlobalFunction::handle() const {
  if (TVMFFIObject* h = handle_.load(std::memory_order_acquire)) return h;
  std::lock_guard<std::mutex> lock(fill_mutex_);
  if (TVMFFIObject* h = handle_.load(std::memory_order_relaxed)) return h;
  TVMFFIObject* h = Function::get_global_required(name_).release();
  handle_.store(h, std::memory_order_release);
  return h;
}

}  // namespace tvm_ffi
