#include "tvm/transform/pass_net.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>

#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "ffi/object.h"
#include "support/checked_int.h"

namespace tvm::transform {
namespace {

using support::checked::saturating_add;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

std::atomic<uint64_t> net_floor{kNodeNetFloor};

constexpr uint64_t kLowMask = (uint64_t{1} << 32) - 1;

std::atomic_ref<uint64_t> counts(TVMFFIObject* obj) noexcept {
  return std::atomic_ref<uint64_t>(obj->combined_ref_count);
}

void inc_weak(TVMFFIObject* obj) noexcept {
  counts(obj).fetch_add(uint64_t{1} << 32, std::memory_order_relaxed);
}

void dec_weak(TVMFFIObject* obj) noexcept {
  const uint64_t old = counts(obj).fetch_sub(uint64_t{1} << 32, std::memory_order_release);
  if (old == (uint64_t{1} << 32)) {
    std::atomic_thread_fence(std::memory_order_acquire);
    obj->deleter(obj, kTVMFFIObjectDeleterFlagBitMaskWeak);
  }
}

// A strong reference to `obj` if it is still alive.
tvm_ffi::ObjectRef promote(TVMFFIObject* obj) noexcept {
  std::atomic_ref<uint64_t> c = counts(obj);
  uint64_t value = c.load(std::memory_order_relaxed);
  while ((value & kLowMask) != 0) {
    if (c.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return tvm_ffi::ObjectRef::adopt(obj);
    }
  }
  return {};
}

// Every object reachable from the inputs, each entered once: D counts each
// once, the occurrences each once per path (a shared object's count taken
// at its first path and added at every further one).
struct InputSize {
  uint64_t occurrences = 0;
  uint64_t distinct = 0;
  std::unordered_map<const TVMFFIObject*, uint64_t> shared;  // occurrences under one path
};

VisitOutcome count_value(VisitContext<InputSize>& ctx, AnyView value) {
  if (value.is_none()) return VisitOutcome::proceed();
  if (!value.is_object()) {
    if (!tvm_ffi::extra::has_registered_visit_hook(value.type_index())) return VisitOutcome::proceed();
    return ctx.visit_children();
  }
  InputSize& size = ctx.state_mut();
  const TVMFFIObject* obj = value.object();
  const bool shared = tvm_ffi::strong_count(obj) > 1;
  if (shared) {
    auto known = size.shared.find(obj);
    if (known != size.shared.end()) {
      size.occurrences = saturating_add(size.occurrences, known->second);
      return VisitOutcome::proceed();
    }
  }
  const uint64_t before = size.occurrences;
  size.occurrences = saturating_add(before, 1);
  ++size.distinct;
  VisitOutcome outcome = ctx.visit_children();
  if (shared && outcome.is_continue()) {
    InputSize& after = ctx.state_mut();
    after.shared.emplace(obj, after.occurrences - before);
  }
  return outcome;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > support::checked::kMaxCount / a) return support::checked::kMaxCount;
  return a * b;
}

}  // namespace

uint64_t set_node_net_floor(uint64_t floor) noexcept { return net_floor.exchange(floor, std::memory_order_relaxed); }

PassNet::PassNet(std::string_view name, std::span<const AnyView> args) noexcept
    : ir::NodeNet(net_floor.load(std::memory_order_relaxed), &PassNet::check), name_(name), floor_(limit()) {
  for (const AnyView& arg : args) {
    if (input_count_ == kMaxInputs) break;
    if (!arg.is_object()) continue;
    TVMFFIObject* obj = const_cast<TVMFFIObject*>(arg.object());
    inc_weak(obj);
    inputs_[input_count_++] = obj;
  }
}

PassNet::~PassNet() {
  for (size_t i = 0; i < input_count_; ++i) dec_weak(inputs_[i]);
}

uint64_t PassNet::check(ir::NodeNet& base) {
  auto& net = static_cast<PassNet&>(base);
  if (!net.measured_) {
    net.measured_ = true;
    tvm_ffi::extra::VisitCallbacks walk(InputSize{}, tvm_ffi::extra::catch_all(&count_value));
    for (size_t i = 0; i < net.input_count_; ++i) {
      tvm_ffi::ObjectRef input = promote(net.inputs_[i]);
      if (input) tvm_ffi::extra::visit_root(walk, AnyView(input));
    }
    const InputSize size = std::move(walk).into_state();
    net.distinct_ = size.distinct;
    net.repeated_ = size.occurrences - std::min(size.occurrences, size.distinct);
    const uint64_t repeated_cap =
        saturating_add(kNodeNetRepeatedBase, saturating_mul(kNodeNetRepeatedPerDistinct, net.distinct_));
    const uint64_t counted = saturating_add(net.distinct_, std::min(net.repeated_, repeated_cap));
    net.allowance_ = saturating_add(net.floor_, saturating_mul(kNodeNetPerInputNode, counted));
    if (net.built() <= net.allowance_) return net.allowance_;
  }
  throw tvm_ffi::Error(
      "RuntimeError",
      std::string(net.name_) + ": " + std::to_string(net.built()) + " nodes built, more than the " +
          std::to_string(net.allowance_) + " nodes of the call's allowance for them (" +
          std::to_string(net.floor_) + ", and " + std::to_string(kNodeNetPerInputNode) +
          " for each of its " + std::to_string(net.distinct_) + " distinct nodes and " +
          std::to_string(net.repeated_) + " repeated occurrences)");
}

}  // namespace tvm::transform
