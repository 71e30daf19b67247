/*
 * Helpers for carrying bfloat16 and float8 values in unsigned integers of the same width. A dtype
 * is tested against the chosen family and mapped to its storage dtype; values are then
 * reinterpreted and buffer variables re-typed to match. Variables held by attributes are looked up
 * in the caller's replacement maps. A separate query asks the host whether a function's target
 * supports the family natively.
 */
#include "passes/legalize/low_precision.h"

#include <optional>
#include <utility>

#include "ffi/function.h"
#include "ffi/map.h"
#include "tvm/target/target.h"
#include "tvm/vura/buffer_type.h"

namespace passes::legalize {
namespace {
// The DLPack codes of the float8 formats, float8_e3m4 to float8_e8m0fnu.
constexpr uint8_t kFirstFloat8Code = 7;
constexpr uint8_t kLastFloat8Code = 14;
}  // namespace

// Lanes are not looked at, so vectors qualify like scalars. The float8 test is an inclusive range
// of type codes, while bfloat16 needs both its code and a width of 16.
bool is_legalized_dtype(LowPrecision family, tvm_ffi::DataType dtype) noexcept {
  if (family == LowPrecision::kBFloat16) return dtype.code() == kDLBfloat && dtype.bits() == 16;
  return dtype.code() >= kFirstFloat8Code && dtype.code() <= kLastFloat8Code;
}

// Width and lanes are kept: bfloat16x4 becomes uint16x4.
tvm_ffi::DataType storage_dtype(tvm_ffi::DataType dtype) noexcept {
  return tvm_ffi::DataType(kDLUInt, dtype.bits(), dtype.lanes());
}

tvm::ir::PrimExpr reinterpret_value(const tvm::ir::PrimType& type, const tvm::ir::PrimExpr& value) {
  static tvm_ffi::GlobalFunction reinterpret("vura.reinterpret");
  return tvm_ffi::convert<tvm::ir::PrimExpr>(reinterpret(type, value, nullptr).view());
}

// Makes a new variable with its own identity, so uses of the old one must be remapped by the
// caller. Everything in the type but the element is carried over unscaled.
tvm::vura::BufferVar with_element_type(const tvm::vura::BufferVar& buffer,
                                       tvm::ir::PrimType element) {
  const tvm::vura::BufferTypeObj& old = buffer.ty_in_place();
  auto type = tvm::ir::make_node<tvm::vura::BufferType>(
      old.span, std::move(element), old.scope, old.shape, old.strides, old.elem_offset,
      old.data_alignment, old.offset_factor, old.layout, old.allocated_addr);
  return tvm::vura::BufferVar::unchecked(
      tvm::ir::make_node<tvm::ir::Var>(buffer->span, tvm::ir::Type(std::move(type)), buffer->name));
}

std::optional<tvm_ffi::ObjectRef> remap_attribute_variable(
    const tvm_ffi::Any& node, const defaults::IdentityMap<tvm::vura::BufferVar>& buffers,
    const defaults::IdentityMap<tvm::ir::Var>& variables) {
  auto var = node.try_as<tvm::ir::Var>();
  if (!var) return std::nullopt;
  // A buffer variable is looked up among the buffers only and never falls through to the plain
  // variables. An empty result means there is nothing to replace.
  if (tvm_ffi::AnyView(*var).try_as<tvm::vura::BufferVar>()) {
    if (const tvm::vura::BufferVar* hit = buffers.find(*var)) return *hit;
    return std::nullopt;
  }
  if (const tvm::ir::Var* hit = variables.find(*var)) return *hit;
  return std::nullopt;
}

// A missing target, a target kind other than "cuda" or an unregistered host function all answer
// false. Otherwise the version computed for the target is handed to the family's own query.
bool target_has_native_support(const tvm::vura::stmt::PrimFunc& func, LowPrecision family) {
  std::optional<tvm_ffi::Any> attr =
      func->attrs->dict.get(tvm_ffi::AnyView(tvm_ffi::String("target")));
  if (!attr) return false;
  auto target = tvm_ffi::convert<tvm::target::Target>(attr->view());
  if (target.kind_name().view() != "cuda") return false;
  constexpr const char* kComputeVersion = "tvm.support.nvcc.get_compute_version";
  std::optional<tvm_ffi::Function> compute_version = tvm_ffi::Function::get_global(kComputeVersion);
  if (!compute_version) return false;
  const char* supports_name =
      family == LowPrecision::kBFloat16 ? "tvm.support.nvcc.supports_bf16" : "tvm.support.nvcc.supports_fp8";
  std::optional<tvm_ffi::Function> supports = tvm_ffi::Function::get_global(supports_name);
  if (!supports) return false;
  auto version = tvm_ffi::convert<tvm_ffi::String>(compute_version->call_as(tvm_ffi::HostCall{kComputeVersion}, target).view());
  return tvm_ffi::convert<bool>(supports->call_as(tvm_ffi::HostCall{supports_name}, version).view());
}

}  // namespace passes::legalize
