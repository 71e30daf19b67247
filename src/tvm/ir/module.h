// Modules: functions keyed by global variable, with an index by name. A
// module never holds two functions of the same name, and is never changed
// in place: every update builds a new one.
#ifndef TALVEX_TVM_IR_MODULE_H_
#define TALVEX_TVM_IR_MODULE_H_

#include <array>

#include "ffi/map.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/var.h"

namespace tvm::ir {

using FunctionMap = tvm_ffi::TypedMap<GlobalVar, BaseFunc>;

struct IRModuleObj {
  TALVEX_IR_PAYLOAD(IRModule)
  TVMFFIObject header;
  FunctionMap functions;
  // The host's own fields (bytes 32, 40, 48), copied into every rebuild.
  std::array<tvm_ffi::ObjectRef, 3> host_fields;
  tvm_ffi::TypedMap<tvm_ffi::String, GlobalVar> global_vars_by_name;
};
TALVEX_IR_ASSERT_SIZE(IRModuleObj, 64);
TALVEX_IR_ASSERT_FIELD(IRModuleObj, functions, 24);
TALVEX_IR_ASSERT_FIELD(IRModuleObj, host_fields, 32);
TALVEX_IR_ASSERT_FIELD(IRModuleObj, global_vars_by_name, 56);

class IRModule : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(IRModule, tvm_ffi::ObjectRef)
  // The ValueError "duplicate global function name NAME" when two global
  // variables share a name.
  static IRModule with_metadata(FunctionMap functions,
                                std::array<tvm_ffi::ObjectRef, 3> host_fields);
  // A new module in which `gvar` maps to `func`: it replaces the function of
  // that very variable, and another variable of the same name is the
  // duplicate-name ValueError.
  static IRModule update_function_owned(IRModule module, const GlobalVar& gvar,
                                        const BaseFunc& func);
};

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_MODULE_H_
