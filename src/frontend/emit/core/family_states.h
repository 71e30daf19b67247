// The lowering states of the emitter families that live in the `Emitter` for
// a whole kernel: what the TMA, tcgen05, tensor-memory and memory-write
// emitters remember between calls. They are one value so that a partition
// checkpoint can copy and restore all of them at once: a rejected attempt
// then leaves no trace in their names, numbers or records. Every member must
// stay cheap to copy (a checkpoint is taken per diagnostic statement).
#ifndef TALVEX_FRONTEND_EMIT_CORE_FAMILY_STATES_H_
#define TALVEX_FRONTEND_EMIT_CORE_FAMILY_STATES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "frontend/analyze/base/failure.h"
#include "tvm/ir/var.h"

namespace frontend::analyze {
struct KernelPlan;
}

namespace frontend::emit {

namespace raw_tma {

// One tensor-map parameter of a kernel plan, in ascending parameter order.
struct TensorMapParameter {
  std::string name;
  uint64_t parameter_index;
  bool implicit;  // built from a host prelude rather than passed in
};

// The emitter's record of one tensor-map parameter.
struct TensorMapCode {
  std::string name;
  // The name the generated module's tensor-map registry knows the map by:
  // the name alone in a one-kernel module, else "k<index>:<name>".
  std::string key;
  std::string handle;  // "tensor_map_" + ordinal; reached as "buffers." + handle
  tvm::ir::Var parameter;
};

struct State {
  std::vector<TensorMapCode> codes;  // in the order of the plan's tensor-map parameters
  bool registry_declared = false;    // the plan requires the raw tensor-map registry

  // NotCovered "manifest parameter index is out of range" for a plan
  // parameter index beyond `parameters`.
  static analyze::Result<State> new_(const analyze::KernelPlan& plan,
                                     std::span<const tvm::ir::Var> parameters,
                                     size_t kernel_index, size_t kernel_count);
};

}  // namespace raw_tma

namespace raw_tcgen {

// A set of shared-memory buffers that one shared-memory matrix descriptor
// of the kernel may address; generated code names it "buffers." + name.
struct SharedDescriptorDomain {
  std::vector<uint64_t> storage_indices;  // in candidate order
  std::string name;                       // "shared_descriptor_domain_" + position
};

struct State {
  std::vector<SharedDescriptorDomain> domains;  // in order of first use
};

}  // namespace raw_tcgen

class TmemNaming;

namespace tmem {

// The tensor-memory lowering state. The naming context is built by the
// first naming question about a tensor-memory view and kept for the later
// ones; a question that fails drops it, so the next one builds it anew at
// its own statement. Shared, so that a checkpoint copies a pointer.
struct State {
  std::shared_ptr<const TmemNaming> naming;
  bool implicit_tmem = false;
  bool dynamic_tmem = false;
};

}  // namespace tmem

namespace sync {

// What the kernel's setmaxnreg calls fix for its initial register count.
struct State {
  bool used = false;
  // The largest count of a valid increasing call so far.
  std::optional<int64_t> register_bound;
};

}  // namespace sync

struct FamilyStates {
  raw_tma::State tma;
  raw_tcgen::State tcgen;
  tmem::State tmem;
  sync::State sync;
  // Storage indices of the global buffers the kernel writes; absent when
  // the writes cannot be bounded (kernel rendering then assumes any).
  std::optional<std::set<uint64_t>> global_writes;
  // Recorded only for the failures recording meets (a rendering that stands
  // in for diagnostic collection): the module still assumes any.
  bool global_writes_unrendered = false;
  // Positions of the pointer and tensor-map parameters the kernel writes.
  std::set<uint64_t> pointer_writes;
  std::set<uint64_t> tma_records;
  bool uses_raw_shared_pointer = false;
  bool uses_raw_address_pointer = false;
};

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_FAMILY_STATES_H_
