#include "passes/legalize/low_precision.h"

#include <optional>

#include "ffi/function.h"
#include "ffi/map.h"
#include "tvm/target/target.h"

namespace passes::legalize {
namespace {
// The DLPack codes of the float8 formats, float8_e3m4 to float8_e8m0fnu.
constexpr uint8_t kFirstFloat8Code = 7;
constexpr uint8_t kLastFloat8Code = 14;
}  // namespace

bool is_legalized_dtype(LowPrecision family, tvm_ffi::DataType dtype) noexcept {
  if (family == LowPrecision::kBFloat16) return dtype.code() == kDLBfloat && dtype.bits() == 16;
  return dtype.code() >= kFirstFloat8Code && dtype.code() <= kLastFloat8Code;
}

tvm_ffi::DataType storage_dtype(tvm_ffi::DataType dtype) noexcept {
  return tvm_ffi::DataType(kDLUInt, dtype.bits(), dtype.lanes());
}

tvm::ir::PrimExpr reinterpret_value(const tvm::ir::PrimType& type, const tvm::ir::PrimExpr& value) {
  static tvm_ffi::GlobalFunction reinterpret("vura.reinterpret");
  return tvm_ffi::convert<tvm::ir::PrimExpr>(reinterpret(type, value, nullptr).view());
}

bool target_has_native_support(const tvm::vura::stmt::PrimFunc& func, LowPrecision family) {
  std::optional<tvm_ffi::Any> attr =
      func->attrs->dict.get(tvm_ffi::AnyView(tvm_ffi::String("target")));
  if (!attr) return false;
  auto target = tvm_ffi::convert<tvm::target::Target>(attr->view());
  if (target.kind_name().view() != "cuda") return false;
  std::optional<tvm_ffi::Function> compute_version =
      tvm_ffi::Function::get_global("tvm.support.nvcc.get_compute_version");
  if (!compute_version) return false;
  std::optional<tvm_ffi::Function> supports = tvm_ffi::Function::get_global(
      family == LowPrecision::kBFloat16 ? "tvm.support.nvcc.supports_bf16"
                                        : "tvm.support.nvcc.supports_fp8");
  if (!supports) return false;
  auto version = tvm_ffi::convert<tvm_ffi::String>((*compute_version)(target).view());
  return tvm_ffi::convert<bool>((*supports)(version).view());
}

}  // namespace passes::legalize
