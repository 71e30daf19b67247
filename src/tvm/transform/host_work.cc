#include "tvm/transform/host_work.h"

#include <algorithm>

#include "support/bounds.h"
#include "support/checked_int.h"
#include "ffi/array.h"
#include "tvm/ir/node_net.h"
#include "tvm/transform/pass_net.h"

namespace tvm::transform {
namespace {

using support::checked::saturating_add;
using support::checked::saturating_mul;
using tvm_ffi::AnyView;

// The host functions that read only the objects they are handed, by name
// (`prefix`: every name that starts so), in byte order. Every other
// function walks all of what it is handed: the analyzer's queries, bindings
// and constraints, the simplifiers, the index and buffer rewrites,
// structural equality and hashing, deep equality, the function rewrites and
// analyses, printing.
struct HandedOnlyRow {
  std::string_view name;
  bool prefix;
};
constexpr HandedOnlyRow kHandedOnly[] = {
    {"ffi.List", false},  // containers
    {"ffi.ListGetItem", false},
    {"ffi.ListSize", false},
    {"ffi.MakeObjectFromPackedArgs", false},
    {"ffi.Map", false},
    {"ffi.MapCount", false},
    {"ffi.MapGetItem", false},
    {"ffi.MapSize", false},
    {"ir.GetOp", false},  // operators, names and types
    {"ir.OpGetAttr", false},
    {"ir.OpHasAttr", false},
    {"ir.TypeMissing", false},
    {"ir.UniqueNameSupply", true},
    {"prim.Cast", false},  // one node built over its operands
    {"prim._Op", true},
    {"prim._cast", false},
    {"prim.bitwise_", true},
    {"prim.convert", false},
    {"prim.left_shift", false},
    {"prim.right_shift", false},
    {"relax.", true},
    {"sym.Analyzer", false},  // analyzer settings, interval sets
    {"sym.AnalyzerSetEnabledExtensions", false},
    {"sym.AnalyzerSetMaximumRewriteSteps", false},
    {"sym.IntervalSetGetMax", false},
    {"sym.intset_interval", false},
    {"target.", true},  // targets, passes, support queries
    {"transform.", true},
    {"tvm.support.", true},
    {"vura.BufferData", false},
    {"vura.BufferLoad", false},
    {"vura.IterVar", false},
    {"vura.reinterpret", false},
    {"vura.transform.", true},
};

constexpr bool in_byte_order() {
  for (size_t i = 1; i < std::size(kHandedOnly); ++i) {
    if (!(kHandedOnly[i - 1].name < kHandedOnly[i].name)) return false;
  }
  return true;
}
static_assert(in_byte_order(), "kHandedOnly is searched in byte order");

}  // namespace

HostWalk host_walk_of(std::string_view name) {
  if (name.empty()) return HostWalk::kEveryPath;
  // The rows at or before `name` in byte order that it starts with: every
  // row between such a row and the name starts with that row too.
  const auto* at = std::upper_bound(std::begin(kHandedOnly), std::end(kHandedOnly), name,
                                    [](std::string_view key, const HandedOnlyRow& row) { return key < row.name; });
  while (at != std::begin(kHandedOnly)) {
    const HandedOnlyRow& row = *--at;
    if (row.name == name || (row.prefix && name.starts_with(row.name))) return HostWalk::kHandedOnly;
    if (!name.starts_with(row.name.substr(0, std::min<size_t>(row.name.size(), 3)))) break;
  }
  return HostWalk::kEveryPath;
}

HostWalk host_walk_of(const tvm_ffi::HostCall& call) {
  if (call.reach == tvm_ffi::HostReach::kHandedOnly) return HostWalk::kHandedOnly;
  if (call.kept != nullptr) {
    if (const uint8_t kept = call.kept->load(std::memory_order_relaxed); kept != 0) {
      return kept == tvm_ffi::HostCall::kKeptHandedOnly ? HostWalk::kHandedOnly : HostWalk::kEveryPath;
    }
  }
  const HostWalk walk = host_walk_of(call.name);
  if (call.kept != nullptr) {
    call.kept->store(walk == HostWalk::kHandedOnly ? tvm_ffi::HostCall::kKeptHandedOnly : 1, std::memory_order_relaxed);
  }
  return walk;
}

namespace {

// The nodes a call handing the host `occurrences` counts.
uint64_t work_of(uint64_t occurrences) {
  if (occurrences == 0) return 0;
  return saturating_add(support::bounds::kHostCallWork, saturating_mul(support::bounds::kHostNodeWork, occurrences));
}

}  // namespace

uint64_t host_call_work(HostWalk walk, std::span<const AnyView> args) {
  return walk == HostWalk::kHandedOnly ? 0 : work_of(handed_occurrences(args));
}

namespace {

// What the call made is weighed as input where a handing passes this many
// occurrences: below it, it weighs little either way.
constexpr uint64_t kWeighedAlone = 1024;

// Tells the pass net of each value a call hands the host past
// kWeighedAlone occurrences (each item of an argument array on its own),
// `total` the occurrences of all of them when it is the only value that
// holds any.
void note_values(std::span<const AnyView> args, uint64_t total) {
  size_t entered = 0;
  for (const AnyView& arg : args) entered += walked_when_handed(arg) ? 1 : 0;
  auto note = [&](AnyView value, uint64_t occurrences) {
    if (occurrences > kWeighedAlone) PassNet::note_handed(value, occurrences);
  };
  for (const AnyView& arg : args) {
    if (!arg.is_object()) continue;
    if (arg.type_index() == kTVMFFIArray) {
      for (AnyView item : tvm_ffi::items_of(arg.object())) {
        if (item.is_object()) note(item, handed_occurrences(std::span<const AnyView>(&item, 1)));
      }
    } else if (entered == 1) {
      note(arg, total);
    } else {
      note(arg, handed_occurrences(std::span<const AnyView>(&arg, 1)));
    }
  }
}

}  // namespace

void count_host_call(const tvm_ffi::HostCall& call, std::span<const AnyView> args) {
  const HostWalk walk = host_walk_of(call);
  if (walk == HostWalk::kHandedOnly) return;
  uint64_t occurrences = 0;
  {
    // The walk's own calls (a map's entries read, a host's visit hook) are
    // not the pass's.
    const tvm_ffi::HostCallCounting paused(nullptr);
    occurrences = handed_occurrences(args);
    if (occurrences > kWeighedAlone) note_values(args, occurrences);
  }
  if (occurrences != 0) ir::NodeNet::count_nodes(work_of(occurrences));
}

}  // namespace tvm::transform
