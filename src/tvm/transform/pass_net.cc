#include "tvm/transform/pass_net.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "extra/occurrences.h"
#include "ffi/error.h"
#include "ffi/object.h"
#include "support/bounds.h"
#include "support/checked_int.h"
#include "tvm/transform/host_work.h"

namespace tvm::transform {
namespace {

using tvm_ffi::AnyView;

std::atomic<uint64_t> net_floor{support::bounds::kNodeNet.floor};

constexpr uint64_t kLowMask = (uint64_t{1} << 32) - 1;

std::atomic_ref<uint64_t> counts(TVMFFIObject* obj) noexcept {
  return std::atomic_ref<uint64_t>(obj->combined_ref_count);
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

}  // namespace

uint64_t set_node_net_floor(uint64_t floor) noexcept { return net_floor.exchange(floor, std::memory_order_relaxed); }

PassNet::PassNet(std::string_view name, std::span<const AnyView> args) noexcept
    : ir::NodeNet(net_floor.load(std::memory_order_relaxed), &PassNet::check, support::bounds::kNodeNet.floor),
      name_(name),
      allowance_def_(support::bounds::kNodeNet),
      host_calls_(&count_host_call) {
  allowance_def_.floor = limit();
  for (const AnyView& arg : args) {
    if (input_count_ == kMaxInputs) break;
    if (!arg.is_object()) continue;
    TVMFFIObject* obj = const_cast<TVMFFIObject*>(arg.object());
    tvm_ffi::inc_weak_ref(obj);
    inputs_[input_count_++] = obj;
  }
}

PassNet::~PassNet() {
  for (size_t i = 0; i < input_count_; ++i) tvm_ffi::dec_weak_ref(inputs_[i]);
  if (host_calls_.outermost()) release_host_walk_room();
}

uint64_t PassNet::check(ir::NodeNet& base) {
  auto& net = static_cast<PassNet&>(base);
  if (!net.measured_) {
    net.measured_ = true;
    tvm_ffi::extra::OccurrenceCount size = tvm_ffi::extra::every_object_measure();
    for (size_t i = 0; i < net.input_count_; ++i) {
      tvm_ffi::ObjectRef input = promote(net.inputs_[i]);
      if (input) tvm_ffi::extra::count_occurrences(size, AnyView(input));
    }
    net.objects_ = size.objects;
    net.repeated_ = std::min(size.occurrences - std::min(size.occurrences, size.distinct),
                             support::bounds::kNodeNetRepeated.limit({net.objects_}));
    net.allowance_ = net.allowance_def_.limit({net.objects_, net.repeated_});
    const uint64_t limit = support::checked::saturating_add(net.allowance_, net.granted());
    if (net.built() <= limit) return limit;
  }
  const uint64_t measures[] = {net.objects_, net.repeated_};
  std::string text = std::string(net.name_) + ": " + std::to_string(net.built()) + " nodes built, more than the " +
                     std::to_string(support::checked::saturating_add(net.allowance_, net.granted())) +
                     " nodes of the call's allowance for them " + net.allowance_def_.terms(measures);
  if (net.granted() != 0) {
    text += " and of what its own bounds admitted (" + std::to_string(net.granted()) + " past the first " +
            std::to_string(net.free_grants()) + ")";
  }
  throw tvm_ffi::Error("RuntimeError", text);
}

}  // namespace tvm::transform
