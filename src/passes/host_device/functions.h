// What the host/device passes read of functions and modules, and how they
// rebuild them: bodies, attributes of the integer, string and target kinds,
// several attributes set in one rebuild, and a module rebuilt from a new
// list of functions with the old module's other fields.
#ifndef TALVEX_PASSES_HOST_DEVICE_FUNCTIONS_H_
#define TALVEX_PASSES_HOST_DEVICE_FUNCTIONS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/any.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/ir/module.h"
#include "tvm/target/target.h"
#include "tvm/vura/prim_func.h"

namespace passes::host_device {

using tvm::vura::stmt::PrimFunc;

// The function's body; a function without one is the RuntimeError
// "PrimFunc has no body".
tvm::vura::Stmt function_body(const PrimFunc& func);

// The attribute `key` of the function, or nullopt when it has none.
std::optional<tvm_ffi::Any> function_attr(const PrimFunc& func, std::string_view key);
// An integer-like attribute: an integer, or a boolean read as 0 or 1;
// another value is the conversion TypeError naming `int`.
std::optional<int64_t> function_int_attr(const PrimFunc& func, std::string_view key);
// "global_symbol": a string, nullopt when absent; another value is the
// conversion TypeError naming `ffi.String`.
std::optional<tvm_ffi::String> function_symbol(const PrimFunc& func);
// "target" as a target, nullopt when absent; another value is the
// conversion TypeError naming `target.Target`.
std::optional<tvm::target::Target> function_target_attr(const PrimFunc& func);

// `func` with each (key, value) set in order, as setting them one by one
// would: a key already present is dropped from its place and the value
// appended at the end. One rebuild; a function without a body is the
// RuntimeError "PrimFunc has no body".
using AttrUpdate = std::pair<std::string_view, tvm_ffi::Any>;
// `entries` (an attribute dictionary's items) with each update applied that
// way, in order.
void replace_attributes(std::vector<tvm_ffi::Map::Entry>& entries, std::span<AttrUpdate> updates);
PrimFunc with_attrs(const PrimFunc& func, std::vector<AttrUpdate> updates);
// `func` without the attribute `key`; the same refusal.
PrimFunc without_attr(const PrimFunc& func, std::string_view key);

// The entries of a module's function map in the map's order.
std::vector<tvm_ffi::Map::Entry> module_functions(const tvm::ir::IRModule& module);
// A module of `functions`, in order, with `module`'s other fields.
tvm::ir::IRModule rebuild_module(const tvm::ir::IRModule& module,
                                 const std::vector<tvm_ffi::Map::Entry>& functions);
// The function of a module entry when it is a "vura.PrimFunc".
std::optional<PrimFunc> as_prim_func(const tvm_ffi::Any& function);

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_FUNCTIONS_H_
