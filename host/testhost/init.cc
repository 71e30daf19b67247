// Start-up of the test host: node kinds (parents first), operators, host
// functions, printing hooks and switches, once per process.
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include "host_functions.h"
#include "node_rows.h"
#include "talvex_testhost/testhost.h"

namespace testhost {
namespace {

// The steps run in this order, and an exception from one skips the rest without undoing those
// already done. The field type check comes last, once every family of kinds is registered.
void RegisterEverything() {
  for (const auto* family : {&EarlyTestRows(), &IrRows(), &PrimRows(), &VuraRows(),
                             &ServiceRows(), &TestRows()}) {
    RegisterRows(*family);
  }
  RegisterOperators();
  RegisterPtxDecoder();
  RegisterPtxBuilder();
  InstallHostFunctions(IrHostFunctions());
  RegisterPrimOperatorFunctions();
  InstallHostFunctions(ConvertHostFunctions());
  InstallHostFunctions(TileHostFunctions());
  InstallHostFunctions(BufferHostFunctions());
  InstallHostFunctions(AnalysisHostFunctions());
  InstallHostFunctions(LowPrecisionHostFunctions());
  InstallHostFunctions(DefinitionHostFunctions());
  RegisterLayoutModel();
  RegisterFunctionTypes();
  InstallHostFunctions(SpecializeHostFunctions());
  RegisterAnalyzer();
  RegisterTargets();
  RegisterNameSupplies();
  RegisterPassMachinery();
  RegisterTileDispatcher();
  RegisterConstraintObserver();
  RegisterReprHooks();
  RegisterStructuralHooks();
  RegisterSwitchGlobals();
  RegisterRecorderGlobals();
  CheckFieldTypesResolved();
}

// Registers at load time; a failure is reported, not fatal, and returned
// again by every TalvexTestHostInit call.
struct InitAtLoad {
  // Goes through the exported function rather than RegisterEverything, so the load and later
  // explicit calls share one run.
  InitAtLoad() {
    if (TalvexTestHostInit() != 0) {
      try {
        ffi_host::ThrowRaised();
      } catch (const ffi_host::Error& e) {
        std::fprintf(stderr, "talvex test host: %s\n", e.text().c_str());
      }
    }
  }
} g_init_at_load;

}  // namespace
}  // namespace testhost

extern "C" int TalvexTestHostInit(void) {
  static std::once_flag once;
  static std::optional<ffi_host::Error> failure;
  std::call_once(once, [] {
    // Errors are caught inside the callable because call_once treats an escaping exception as a
    // run that did not happen: the next call would register everything again on top of what the
    // failed run left.
    try {
      testhost::RegisterEverything();
    } catch (const ffi_host::Error& e) {
      failure.emplace(e);
    } catch (const std::exception& e) {
      failure.emplace("RuntimeError", e.what());
    }
  });
  if (!failure) return 0;
  // The stored error is raised afresh on each call, so a caller arriving after the load still
  // finds the cause behind the -1.
  ffi_host::SetRaised(*failure);
  return -1;
}
