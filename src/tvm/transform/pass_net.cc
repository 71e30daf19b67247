#include "tvm/transform/pass_net.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "extra/occurrences.h"
#include "ffi/error.h"
#include "ffi/object.h"
#include "support/bounds.h"
#include "support/checked_int.h"
#include "tvm/transform/host_work.h"
#include "tvm/vura/prim_func.h"

namespace tvm::transform {
namespace {

using tvm_ffi::AnyView;

std::atomic<uint64_t> net_floor{support::bounds::kNodeNet.floor};

constinit thread_local PassNet* t_innermost_pass = nullptr;

constexpr uint64_t kLowMask = (uint64_t{1} << 32) - 1;

// What stands for `value` among what a call hands: a function by its body
// (a function rebuilt around the same body is the same work).
const TVMFFIObject* handed_key(AnyView value) noexcept {
  if (value.type_index() != vura::stmt::PrimFuncObj::type_index()) return value.object();
  return reinterpret_cast<const vura::stmt::PrimFuncObj*>(value.object())->body.ref().ObjectRef::get();
}

// A strong reference to `obj` if it is still alive.
tvm_ffi::ObjectRef promote(TVMFFIObject* obj) noexcept {
  std::atomic_ref<uint64_t> c(obj->combined_ref_count);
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
      outer_pass_(t_innermost_pass),
      host_calls_(&count_host_call) {
  t_innermost_pass = this;
  allowance_def_.floor = limit();
  for (const AnyView& arg : args) {
    if (!arg.is_object() || input_count_ == kMaxInputs) continue;
    auto* object = const_cast<TVMFFIObject*>(arg.object());
    tvm_ffi::inc_weak_ref(object);
    inputs_[input_count_++] = object;
    if (const TVMFFIObject* body = handed_key(arg); body != nullptr && body != object) {
      auto* held = const_cast<TVMFFIObject*>(body);
      tvm_ffi::inc_weak_ref(held);
      bodies_[body_count_++] = held;
    }
  }
}

PassNet::~PassNet() {
  t_innermost_pass = outer_pass_;
  for (size_t i = 0; i < input_count_; ++i) tvm_ffi::dec_weak_ref(inputs_[i]);
  for (size_t i = 0; i < body_count_; ++i) tvm_ffi::dec_weak_ref(bodies_[i]);
  for (TVMFFIObject* object : input_held_) tvm_ffi::dec_weak_ref(object);
  for (TVMFFIObject* object : made_held_) tvm_ffi::dec_weak_ref(object);
  if (host_calls_.outermost()) release_host_walk_room();
}

size_t PassNet::held_input(std::array<tvm_ffi::ObjectRef, kMaxInputs>& held,
                           std::array<AnyView, kMaxInputs>& views) const noexcept {
  size_t count = 0;
  for (size_t i = 0; i < input_count_; ++i) {
    held[count] = promote(inputs_[i]);
    if (held[count]) {
      views[count] = AnyView(held[count]);
      ++count;
    }
  }
  return count;
}

void PassNet::measure() {
  measured_ = true;
  // The measure's own host calls are not the pass's.
  try {
    const tvm_ffi::HostCallCounting paused(nullptr);
    std::array<tvm_ffi::ObjectRef, kMaxInputs> held;
    std::array<AnyView, kMaxInputs> views;
    const std::span<const AnyView> input(views.data(), held_input(held, views));
    occurrences_ = handed_occurrences(input);
    tvm_ffi::extra::OccurrenceCount size = tvm_ffi::extra::every_object_measure();
    for (const AnyView& arg : input) tvm_ffi::extra::count_occurrences(size, arg);
    objects_ = size.objects;
    // What the call handed before is weighed now: what is not of the input
    // as it stands (a part the pass changed in place counts as made).
    for (const Handed& handed : unweighed_) {
      if (!of_input(handed.object)) made_ = support::checked::saturating_add(made_, handed.occurrences);
    }
  } catch (...) {
    // What cannot be measured counts nothing: the net refuses at its floor,
    // as it refuses whatever passes it.
    objects_ = occurrences_ = made_ = 0;
  }
  unweighed_.clear();
  unweighed_.shrink_to_fit();
  raise_to_allowance();
}

bool PassNet::of_input(const TVMFFIObject* object) {
  for (size_t i = 0; i < input_count_; ++i) {
    if (object == inputs_[i]) return true;
  }
  for (size_t i = 0; i < body_count_; ++i) {
    if (object == bodies_[i]) return true;
  }
  // Anything else is looked up among the input's expressions and
  // statements, recorded when first needed.
  if (!recorded_) {
    recorded_ = true;
    const tvm_ffi::HostCallCounting paused(nullptr);
    std::array<tvm_ffi::ObjectRef, kMaxInputs> held;
    std::array<AnyView, kMaxInputs> views;
    record_handed_nodes(std::span<const AnyView>(views.data(), held_input(held, views)), input_nodes_, input_held_);
  }
  return input_nodes_.contains(object);
}

void PassNet::raise_to_allowance() {
  const uint64_t before = limit();
  const uint64_t after = allowance();
  if (after > before) raise_limit(after - before);
}

void PassNet::note_handed(AnyView value, uint64_t occurrences) {
  PassNet* net = t_innermost_pass;
  const TVMFFIObject* object = value.is_object() ? handed_key(value) : nullptr;
  if (net == nullptr || object == nullptr) return;
  if (net->made_handed_.contains(object)) return;
  if (net->measured_ && net->of_input(object)) return;
  net->made_handed_.insert(object);
  auto* held = const_cast<TVMFFIObject*>(object);
  tvm_ffi::inc_weak_ref(held);
  net->made_held_.push_back(held);
  if (!net->measured_) {
    // Weighed with the input once the call passes its floor.
    net->unweighed_.push_back(Handed{object, occurrences});
    return;
  }
  net->made_ = support::checked::saturating_add(net->made_, occurrences);
  net->raise_to_allowance();
}

uint64_t PassNet::counted_occurrences() const noexcept {
  using support::checked::saturating_add;
  using support::checked::saturating_mul;
  const uint64_t ceiling = std::max(support::bounds::kNodeNetOccurrences,
                                    saturating_mul(support::bounds::kNodeNetOccurrencesPerNode, objects_));
  // Past the ceiling by its input alone, a call counts the shared cap; below
  // it, what it made counts up to the ceiling, so that weighing more of it
  // never counts less.
  if (occurrences_ > ceiling) return std::min(occurrences_, support::bounds::kNodeNetShared.limit({objects_}));
  return std::min(saturating_add(occurrences_, made_), ceiling);
}

uint64_t PassNet::allowance() noexcept {
  counted_ = std::max(counted_, counted_occurrences());
  return support::checked::saturating_add(allowance_def_.limit({objects_, counted_}), granted());
}

uint64_t PassNet::check(ir::NodeNet& base) {
  auto& net = static_cast<PassNet&>(base);
  if (!net.measured_) {
    net.measure();
    if (net.built() <= net.limit()) return net.limit();
  }
  const uint64_t allowance = net.allowance();
  const uint64_t measures[] = {net.objects_, net.counted_};
  std::string text = std::string(net.name_) + ": " + std::to_string(net.built()) + " nodes built, more than the " +
                     std::to_string(allowance) + " nodes of the call's allowance for them " +
                     net.allowance_def_.terms(measures);
  if (net.granted() != 0) {
    text += " and of what its own bounds admitted (" + std::to_string(net.granted()) + " past the first " +
            std::to_string(net.free_grants()) + ")";
  }
  throw tvm_ffi::Error("RuntimeError", text);
}

}  // namespace tvm::transform
