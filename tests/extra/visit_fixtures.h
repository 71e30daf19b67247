// Shared pieces of the structural-visit tests: the example statement, a
// recording walker, and object types the tests register themselves, playing
// a host whose hooks and fields misbehave in chosen ways.
#ifndef TALVEX_TESTS_EXTRA_VISIT_FIXTURES_H_
#define TALVEX_TESTS_EXTRA_VISIT_FIXTURES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tvm/host_values.h"
#include "extra/visit_chain.h"
#include "ffi/function.h"

namespace visit_test {

using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::ObjectRef;
using tvm_ffi::extra::catch_all;
using tvm_ffi::extra::on;
using tvm_ffi::extra::RuntimeStructuralVisitorObj;
using tvm_ffi::extra::structural_visit;
using tvm_ffi::extra::structural_walk;
using tvm_ffi::extra::VisitCallbacks;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitInterrupt;
using tvm_ffi::extra::VisitOutcome;
using tvm_ffi::extra::walk_on;
using tvm_ffi::extra::WalkDecision;
using Trace = std::vector<std::string>;

// SeqStmt[Evaluate(x + 1), Evaluate(prim.exp(x))].
struct Example {
  Any x;
  Any add;
  Any call;
  Any root;
};
Example MakeExample();

// A value's kind name: the type key of an object, "int", "DataType", ...
std::string NameOf(AnyView value);
// `n` as an ObjectRef (for the run entry points that take one).
ObjectRef Ref(const Any& value);

// Records the objects it meets (kind names, or "KEY@kind" when `with_kinds`)
// and stops with the value at the first object of `stop_at`.
struct TraceWalker {
  std::vector<std::string>* trace;
  const char* stop_at = "";
  bool with_kinds = false;
  WalkDecision dispatch_walk(AnyView value, uint32_t kind);
};

// ---- a host of the tests' own
// Objects of a type registered here hold values in 16-byte cells from
// offset 24 on.
struct Holder {
  TVMFFIObject header;
  TVMFFIAny cells[3];
};
// A new type under `parent` (ffi.Object by default), depth given by the
// parent, with the given structural kind in its metadata.
int32_t RegisterType(std::string_view key, int32_t parent = kTVMFFIObject,
                     int32_t structural_kind = kTVMFFISEqHashKindTreeNode);
// The getter and setter of a Holder cell.
int CellGetter(void* field, TVMFFIAny* out);
int CellSetter(void* field, const TVMFFIAny* value);
// A field of a type (a cell of Holder with CellGetter and no setter, unless
// told otherwise).
struct FieldSpec {
  const char* name;
  int64_t offset;
  int64_t flags = 0;
  TVMFFIFieldGetter getter = &CellGetter;
  void* setter = nullptr;
};
void RegisterField(int32_t type_index, const FieldSpec& spec);
// A new object of a registered type holding `cells`.
Any MakeHolder(int32_t type_index, std::vector<Any> cells = {});
// Holders made by MakeHolder or HolderShallowCopy and not yet freed.
int64_t LiveHolders();
// A "__ffi_shallow_copy__" function for holder types: a new holder with the
// same cells.
Any HolderShallowCopy();
// Sets a type attribute (once per type and name).
void SetTypeAttr(int32_t type_index, const char* name, const Any& entry);
// Sets the type's "__s_visit__" entry.
void SetVisitHook(int32_t type_index, const Any& entry);
// A hook given as a function object.
Any HookFunction(tvm_ffi::Function::Body body);
// The value a Holder hook is given, and its first cell.
AnyView FirstCell(AnyView holder);

// Calls the `visit` entry of a runtime visitor object the way a host does.
Any CallVisitEntry(TVMFFIObject* visitor, AnyView value);
// "Kind: message" of an error object (or of the error a value holds).
std::string ErrorText(const Any& error);
// The "[native structural ...]" lines of an error's backtrace, in order.
std::vector<std::string> ContextLines(const tvm_ffi::Error& error);
// The objects of the error's "ffi.VisitErrorContext" path (none: empty) and
// whether it has one.
std::vector<Any> ContextPath(const tvm_ffi::Error& error, bool* has_context = nullptr);

// "Kind: message" of what `run` throws as tvm_ffi::Error, "" when nothing.
using tvm_test::ErrorOf;

}  // namespace visit_test

#endif  // TALVEX_TESTS_EXTRA_VISIT_FIXTURES_H_
