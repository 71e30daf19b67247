// A handle over the host's unique-name supply ("ir.UniqueNameSupply"):
// passes that create global functions reserve the names in use and ask it
// for fresh ones. The set of names lives in the host object.
#ifndef TALVEX_TVM_IR_UNIQUE_NAME_SUPPLY_H_
#define TALVEX_TVM_IR_UNIQUE_NAME_SUPPLY_H_

#include <string_view>

#include "ffi/string.h"
#include "tvm/ir/node.h"

namespace tvm::ir::unique_name_supply {

struct UniqueNameSupplyObj {
  TALVEX_IR_PAYLOAD(UniqueNameSupply)
  TVMFFIObject header;
};

class UniqueNameSupply : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(UniqueNameSupply, tvm_ffi::ObjectRef)
  static UniqueNameSupply new_(std::string_view prefix);
  // The flags go to the host unchanged; the library passes false to
  // reserve_name and false, true to fresh_name.
  tvm_ffi::String reserve_name(std::string_view name, bool add_prefix) const;
  tvm_ffi::String fresh_name(std::string_view name, bool add_prefix, bool add_underscore) const;
};

}  // namespace tvm::ir::unique_name_supply

#endif  // TALVEX_TVM_IR_UNIQUE_NAME_SUPPLY_H_
