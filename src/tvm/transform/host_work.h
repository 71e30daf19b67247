// What a pass hands the host, counted where every host call goes through:
// the door of function calls (ffi/function.h), which tells the counter a
// pass net installs of each call before it is made. No call site charges
// anything itself, so a host call a pass adds is counted without anyone
// remembering to.
//
// A call is counted by what the host walks (the table in host_work.cc, by
// the function's name): a query, a binding, a rewrite or a structural
// comparison walks every expression and statement it is handed once per
// path to it (a host walks a shared expression again under each parent),
// and counts support::bounds::kHostCallWork and kHostNodeWork for each such
// occurrence; a constructor, an accessor, a setting, a hook of the
// structural framework or an operator's lowering rule reads the objects it
// is handed and counts nothing. A function the table does not name, and a
// function object called without a name, walks everything.
#ifndef TALVEX_TVM_TRANSFORM_HOST_WORK_H_
#define TALVEX_TVM_TRANSFORM_HOST_WORK_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "ffi/any.h"
#include "ffi/function.h"
#include "support/address_set.h"
#include "support/large_block.h"

namespace tvm::transform {

// How much of what it is handed a host function walks.
enum class HostWalk : uint8_t {
  kEveryPath,   // every expression and statement under it, once per path
  kHandedOnly,  // the handed objects alone
};
HostWalk host_walk_of(std::string_view name);

// The expressions and statements under `values`, each once per path to it
// (variables, literals, types, spans and operators not entered), saturating;
// the walk meets each distinct node once.
uint64_t handed_occurrences(std::span<const tvm_ffi::AnyView> values);

// What the host walks in `call`: by its reach, else by the table (kept in
// the call's cell once looked up).
HostWalk host_walk_of(const tvm_ffi::HostCall& call);

// The nodes a call that walks as `walk` counts into the innermost pass net.
uint64_t host_call_work(HostWalk walk, std::span<const tvm_ffi::AnyView> args);

// The door's counter while a pass net is open: the call's work counted into
// the innermost net, which may refuse the call before it is made.
void count_host_call(const tvm_ffi::HostCall& call, std::span<const tvm_ffi::AnyView> args);

// Records in `nodes` every object under `values` that handed_occurrences
// reads in place (expressions, statements, functions, containers), each once,
// each held by a weak reference in `held` (the caller releases them), so that
// no object made later takes its address.
void record_handed_nodes(std::span<const tvm_ffi::AnyView> values, support::AddressSet& nodes,
                         support::LargeVector<TVMFFIObject*>& held);

// Whether the walk of a handed value enters `value` (an expression, a
// statement, a function, a container).
bool walked_when_handed(tvm_ffi::AnyView value);

// The thread's room for those walks (a stack and a table of shared nodes,
// reused by every call while a pass runs) given back: when the outermost
// pass net closes.
void release_host_walk_room() noexcept;

}  // namespace tvm::transform

#endif  // TALVEX_TVM_TRANSFORM_HOST_WORK_H_
