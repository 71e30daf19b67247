// The test host's table of host global functions. Each family of functions
// lives in its own file as a list of rows; InstallHostFunctions registers
// them with the wrong-kind switch in front of every body.
#ifndef TALVEX_TESTHOST_HOST_FUNCTIONS_H_
#define TALVEX_TESTHOST_HOST_FUNCTIONS_H_

#include <vector>

#include "tvm_ffi_rt/host.h"

namespace testhost {

struct HostFunctionRow {
  const char* name;
  ffi_host::Any (*body)(ffi_host::Args args);
};

void InstallHostFunctions(const std::vector<HostFunctionRow>& rows);
// Registers the switch globals "testhost.SetWrongKind" and
// "testhost.ReinstallHostFunction".
void RegisterSwitchGlobals();

// Families.
const std::vector<HostFunctionRow>& IrHostFunctions();
// The operator functions "prim._OpAdd", ..., "prim.bitwise_and", ...
void RegisterPrimOperatorFunctions();
// The arithmetic analyzer: its node kinds and its "sym." functions.
void RegisterAnalyzer();

// The call recorder: logs a call when its name is being recorded, and the
// globals "testhost.StartRecording", "testhost.RecordedCalls" and
// "testhost.StopRecording".
void RecordCall(std::string_view name, ffi_host::Args args);
void RegisterRecorderGlobals();
// A KeyError unless `name` is a test-host function.
void CheckHostFunction(std::string_view name);

// Host services of the passes: targets (with the switch
// "testhost.SetCurrentTarget"), unique-name supplies, the pass machinery
// (its node kinds, the printing pass "transform.PrintIR", the runner
// "testhost.RunPass", the module builder "testhost.IRModule" and the
// readers "testhost.PrintedIR", "testhost.PassName" and
// "testhost.PassMembers") and the observer of constraint contexts, which
// wraps the analyzer's entry function and so registers after it.
void RegisterTargets();
void RegisterNameSupplies();
void RegisterPassMachinery();
void RegisterConstraintObserver();

// Buffer variables: "vura.BufferData", "vura.BufferLoad", "vura.BufferGetFlattenedBuffer",
// "vura.BufferOffsetOf".
const std::vector<HostFunctionRow>& BufferHostFunctions();
// Drops the data variables of buffer variables that died.
void DropDeadBufferData();
// Bit reinterpretation, "prim._OpIfThenElse" and the nvcc support queries.
const std::vector<HostFunctionRow>& LowPrecisionHostFunctions();
// "prim.convert" (functions_convert.cc).
const std::vector<HostFunctionRow>& ConvertHostFunctions();
// The tcgen05.cp verdict "talvex.frontend.tcgen05_cp_plan_error"
// (functions_tile.cc).
const std::vector<HostFunctionRow>& TileHostFunctions();
// Analyses of statements: "vura.analysis.UndefinedVars".
const std::vector<HostFunctionRow>& AnalysisHostFunctions();
// Copies of functions with every definition renewed: "s_tir.RenewDefs".
const std::vector<HostFunctionRow>& DefinitionHostFunctions();
// The layout model (layout/layout_model.h): axes, tile layouts and the
// layout queries.
void RegisterLayoutModel();
// Native function types ("relax.*" kinds and builders) and the purity
// analysis "s_tir.analysis.is_pure_function".
void RegisterFunctionTypes();
// "vura.Specialize": functions with parameters replaced by values.
const std::vector<HostFunctionRow>& SpecializeHostFunctions();

// The tile-primitive dispatcher "vura.f_op_dispatcher" and its switches
// "testhost.SetTileDispatchMode", "testhost.SetTileDispatch" and
// "testhost.SetField".
void RegisterTileDispatcher();

// Operators: one object per registered name, and their attributes.
void RegisterOperators();
ffi_host::Any GetOp(std::string_view name);
// Registers operators of these names (a name already registered stays).
void AddOperators(const std::vector<std::string>& names);
// The PTX decoder "talvex.frontend.decode_ptx_call" over the PTX form table
// (ptx/ptx_forms.h), its operators and the switch "testhost.SetPtxPayload".
void RegisterPtxDecoder();
// The PTX call builder "talvex.frontend.build_ptx_call" (ptx/builder.cc).
void RegisterPtxBuilder();
// An operator's attribute, or None.
ffi_host::Any OpAttr(const ffi_host::Any& op, std::string_view attr);
// One "vura.Axis" object per name.
ffi_host::Any InternAxis(std::string_view name);

// Sets a type attribute of the type `type_index` to `value`.
void RegisterTypeAttr(int32_t type_index, const char* attr, const ffi_host::Any& value);
// Sets a type attribute of `type_key` to a function with this body.
void RegisterTypeFunction(std::string_view type_key, const char* attr, ffi_host::Body body);

// "__ffi_repr__" hooks of the IR kinds.
void RegisterReprHooks();

// Structural visiting: the visitor, interrupt and error-context types and
// the "__s_visit__" hooks of arrays, lists and maps.
void RegisterStructuralHooks();

// Argument helpers of host function bodies.
ffi_host::Any Arg(ffi_host::Args args, size_t i);
// The object argument `i` when it is of `type_key` (or derived from it);
// a TypeError naming the argument otherwise. None passes when allowed.
ffi_host::Any ObjectArg(ffi_host::Args args, size_t i, std::string_view type_key,
                        bool allow_none = false);
// A type key with its index, looked up once, for the arguments of host
// functions that run on every access the library lowers.
struct ArgKind {
  explicit ArgKind(std::string_view type_key) : key(type_key), index(ffi_host::TypeIndexOf(type_key)) {}
  std::string_view key;
  int32_t index;
};
ffi_host::Any ObjectArg(ffi_host::Args args, size_t i, const ArgKind& kind, bool allow_none = false);

}  // namespace testhost

#endif  // TALVEX_TESTHOST_HOST_FUNCTIONS_H_
