// Environment entries (streams, tensor allocator, signals, module context
// symbols) and the tensor entries, which this runtime does not implement.
#include <map>
#include <mutex>
#include <string>

#include "internal.h"

namespace ffirt {
namespace {

// Keeps settings that callers store and read back, and answers the tensor entries with an error.
// Streams live per thread under (device type, device id), the allocator lives per thread with a
// process-wide fallback, and the two symbol tables share one mutex. Failures found here go through
// SetError into the thread's error slot and return -1. Import lookup ignores the module and asks
// the global function registry, and the last two entries create and tear down a caller-held
// pointer once.
thread_local std::map<std::pair<int32_t, int32_t>, void*> t_streams;
thread_local DLPackManagedTensorAllocator t_allocator = nullptr;
DLPackManagedTensorAllocator g_dlpack_allocator = nullptr;

std::mutex g_symbols_mu;
// Built on first call and never deleted, so the table works from static initialisers in other
// files and during process exit.
std::map<std::string, void*>& ContextSymbols() {
  static auto* m = new std::map<std::string, void*>();
  return *m;
}
std::map<std::string, void*>& SystemLibSymbols() {
  static auto* m = new std::map<std::string, void*>();
  return *m;
}

int Unsupported(const char* what) {
  SetError("RuntimeError", std::string(what) + " is not supported by this runtime");
  return -1;
}

}  // namespace
}  // namespace ffirt

using namespace ffirt;

extern "C" {

int TVMFFIEnvSetStream(int32_t device_type, int32_t device_id, void* stream,
                       void** opt_out_original_stream) {
  // operator[] inserts a null stream for a new pair, so a thread's first set reports nullptr as
  // the original; setting A and then B reports A the second time.
  void*& slot = t_streams[{device_type, device_id}];
  if (opt_out_original_stream != nullptr) *opt_out_original_stream = slot;
  slot = stream;
  return 0;
}

void* TVMFFIEnvGetStream(int32_t device_type, int32_t device_id) {
  auto it = t_streams.find({device_type, device_id});
  return it == t_streams.end() ? nullptr : it->second;
}

int TVMFFIEnvSetDLPackManagedTensorAllocator(DLPackManagedTensorAllocator allocator,
                                             int write_to_global_context,
                                             DLPackManagedTensorAllocator* opt_out_original) {
  // Reports this thread's own setting, not the fallback: with just the global set to G, the getter
  // returns G but this yields nullptr. Passing that nullptr back later restores the fallback.
  if (opt_out_original != nullptr) *opt_out_original = t_allocator;
  t_allocator = allocator;
  if (write_to_global_context != 0) g_dlpack_allocator = allocator;
  return 0;
}

DLPackManagedTensorAllocator TVMFFIEnvGetDLPackManagedTensorAllocator(void) {
  return t_allocator != nullptr ? t_allocator : g_dlpack_allocator;
}

int TVMFFIEnvTensorAlloc(DLTensor*, TVMFFIObjectHandle*) { return Unsupported("Tensor allocation"); }

int TVMFFIEnvCheckSignals(void) { return 0; }

int TVMFFIEnvRegisterCAPI(const char* name, void*) {
  std::string n(name);
  if (n == "PyErr_CheckSignals" || n == "PyGILState_Ensure" || n == "PyGILState_Release") return 0;
  SetError("ValueError", "Unknown C API symbol `" + n + "`");
  return -1;
}

int TVMFFIEnvModLookupFromImports(TVMFFIObjectHandle, const char* func_name,
                                  TVMFFIObjectHandle* out) {
  TVMFFIByteArray name{func_name, std::strlen(func_name)};
  TVMFFIObjectHandle f = nullptr;
  if (TVMFFIFunctionGetGlobal(&name, &f) != 0) return -1;
  // TVMFFIFunctionGetGlobal treats an unknown name as success with a null handle, so the error has
  // to be raised here.
  if (f == nullptr) {
    SetError("RuntimeError", std::string("Cannot find function `") + func_name + "`");
    return -1;
  }
  // The result is borrowed: the registry keeps the function alive.
  TVMFFIObjectDecRef(f);
  *out = f;
  return 0;
}

int TVMFFIEnvModRegisterContextSymbol(const char* name, void* symbol) {
  std::lock_guard<std::mutex> lock(g_symbols_mu);
  ContextSymbols()[name] = symbol;
  return 0;
}

int TVMFFIEnvModRegisterSystemLibSymbol(const char* name, void* symbol) {
  std::lock_guard<std::mutex> lock(g_symbols_mu);
  SystemLibSymbols()[name] = symbol;
  return 0;
}

int TVMFFITensorFromDLPack(DLManagedTensor*, int32_t, int32_t, TVMFFIObjectHandle*) {
  return Unsupported("Tensors");
}
int TVMFFITensorToDLPack(TVMFFIObjectHandle, DLManagedTensor**) { return Unsupported("Tensors"); }
int TVMFFITensorFromDLPackVersioned(DLManagedTensorVersioned*, int32_t, int32_t,
                                    TVMFFIObjectHandle*) {
  return Unsupported("Tensors");
}
int TVMFFITensorToDLPackVersioned(TVMFFIObjectHandle, DLManagedTensorVersioned**) {
  return Unsupported("Tensors");
}
int TVMFFITensorCreateUnsafeView(TVMFFIObjectHandle, const DLTensor*, TVMFFIObjectHandle*) {
  return Unsupported("Tensors");
}

// One mutex serves every handle and is held while init_func runs, so init_func must not start
// another first-time initialisation through this function.
int TVMFFIHandleInitOnce(void** handle_addr, int (*init_func)(void** result)) {
  static std::mutex mu;
  auto* slot = reinterpret_cast<std::atomic<void*>*>(handle_addr);
  if (slot->load(std::memory_order_acquire) != nullptr) return 0;
  std::lock_guard<std::mutex> lock(mu);
  // Another thread may have filled the slot while this one waited for the lock; without the second
  // check init_func would run twice.
  if (slot->load(std::memory_order_acquire) != nullptr) return 0;
  void* result = nullptr;
  int rc = init_func(&result);
  // A failed init leaves the slot null, so the next call tries again.
  if (rc != 0) return rc;
  if (result == nullptr) {
    SetError("RuntimeError", "init function returned a null handle");
    return -1;
  }
  slot->store(result, std::memory_order_release);
  return 0;
}

int TVMFFIHandleDeinitOnce(void** handle_addr, int (*deinit_func)(void* handle)) {
  auto* slot = reinterpret_cast<std::atomic<void*>*>(handle_addr);
  // The exchange hands the old pointer to a single caller; a concurrent or repeated call sees
  // nullptr and returns 0 without running deinit_func.
  void* old = slot->exchange(nullptr, std::memory_order_acq_rel);
  return old != nullptr ? deinit_func(old) : 0;
}

}  // extern "C"
