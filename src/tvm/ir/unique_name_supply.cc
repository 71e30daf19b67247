#include "tvm/ir/unique_name_supply.h"

#include "tvm/ir/host_call.h"

namespace tvm::ir::unique_name_supply {

UniqueNameSupply UniqueNameSupply::new_(std::string_view prefix) {
  static tvm_ffi::GlobalFunction make("ir.UniqueNameSupply");
  return call_host<UniqueNameSupply>(make, tvm_ffi::String(prefix));
}

tvm_ffi::String UniqueNameSupply::reserve_name(std::string_view name, bool add_prefix) const {
  static tvm_ffi::GlobalFunction reserve("ir.UniqueNameSupply_ReserveName");
  return call_host<tvm_ffi::String>(reserve, *this, tvm_ffi::String(name), add_prefix);
}

tvm_ffi::String UniqueNameSupply::fresh_name(std::string_view name, bool add_prefix,
                                             bool add_underscore) const {
  static tvm_ffi::GlobalFunction fresh("ir.UniqueNameSupply_FreshName");
  return call_host<tvm_ffi::String>(fresh, *this, tvm_ffi::String(name), add_prefix,
                                    add_underscore);
}

}  // namespace tvm::ir::unique_name_supply
