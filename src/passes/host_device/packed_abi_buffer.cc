// The DLTensor of a tensor argument, checked and bound field by field: rank,
// dtype, shape, strides, byte offset, device and data pointer. Symbolic
// variables of the parameter's buffer type are bound to the caller's
// values the first time they are met and checked against that binding
// afterwards; constant parts are checked against their fixed value.
#include <limits>
#include <string>
#include <utility>

#include "ffi/error.h"
#include "passes/host_device/packed_abi_binder.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm::transform::utils::cast_prim_expr;
using tvm::transform::utils::int_value;
using tvm_ffi::AnyView;
using tvm_ffi::DataType;

// DLTensor fields, and element k of an int64 array.
enum TensorField : int64_t {
  kData = 1, kShape = 2, kStrides = 3, kNDim = 4, kCode = 5, kBits = 6, kLanes = 7,
  kByteOffset = 8, kDeviceId = 9, kDeviceType = 10, kArrayElement = 17,
};

struct DeviceName {
  int32_t device_type;
  const char* name;
};
constexpr DeviceName kDeviceNames[] = {
    {1, "cpu"}, {2, "cuda"}, {4, "opencl"}, {7, "vulkan"}, {8, "metal"}, {10, "rocm"}, {15, "webgpu"},
};

std::string device_name(int32_t device_type) {
  for (const DeviceName& row : kDeviceNames) {
    if (row.device_type == device_type) return row.name;
  }
  return "device";
}

// Sub-byte integers are passed in packed storage that DLPack describes in
// several ways, so neither their dtype nor their shape is checked.
bool exempt_from_checks(DataType dtype) {
  if (dtype.lanes() != 1) return false;
  return (dtype.code() == kDLInt && (dtype.bits() == 1 || dtype.bits() == 4)) ||
         (dtype.code() == kDLUInt && dtype.bits() == 4);
}

using packed_abi::either;
using packed_abi::equal;
using packed_abi::i32;
using packed_abi::prim;
ir::Expr both(const ir::Expr& a, const ir::Expr& b) { return packed_abi::binary("prim._OpAnd", a, b); }
ir::Expr multiply(const ir::Expr& a, const ir::Expr& b) { return packed_abi::binary("prim._OpMul", a, b); }

// The dtype of shape and stride arithmetic: the first extent's, int64 for
// rank 0.
DataType index_dtype(const vura::BufferType& type) {
  if (type->shape.empty()) return DataType(kDLInt, 64);
  return type->shape[0].dtype();
}

int64_t saturating_product(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

void PackedAbiBinder::decode_buffer(int64_t index, const ir::Var& param) {
  vura::BufferVar buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(param));
  vura::BufferType type = buffer.ty();
  const std::string name = param->name.str();
  const ir::Var* found = tensor_handles_.find(param);
  if (found == nullptr) throw tvm_ffi::Error("ValueError", "missing decoded DLTensor handle");
  const ir::Var handle = *found;
  auto field = [&](TensorField kind, std::string_view dtype) {
    return struct_get(ir::PrimType::new_(dtype), handle, 0, kind);
  };

  emit_type_check(index, not_null(handle), "Tensor");
  const int64_t rank = type->shape.size();
  emit_assert(equal(i32(rank), field(kNDim, "int32")), "ValueError",
              buffer_error_parts(index, param, "ndim", std::to_string(rank)));

  const DataType dtype = type->dtype->dtype;
  const bool exempt = exempt_from_checks(dtype);
  if (!exempt) {
    ir::Expr same = both(equal(field(kCode, "uint8"), ir::IntImm::new_("uint8", dtype.code())),
                         equal(field(kBits, "uint8"), ir::IntImm::new_("uint8", dtype.bits())));
    if (dtype.lanes() < 0) throw tvm_ffi::Error("ValueError", "scalable vector has no fixed lane count");
    same = both(same, equal(field(kLanes, "uint16"), ir::IntImm::new_("uint16", dtype.lanes())));
    emit_assert(same, "TypeError", buffer_error_parts(index, param, "dtype", dtype.str()));
  }

  const std::string prefix = function_name() + "." + name;
  ir::PointerType array_type = ir::PointerType::new_(ir::PrimType::new_("int64"), "");
  ir::Var shape = ir::Var::with_optional_type_and_span(prefix + "_shape", array_type, std::nullopt);
  init_nest.push_back(
      vura::Bind::with_span(shape, struct_get(array_type, handle, 0, kShape), std::nullopt));
  ir::PrimType int64 = ir::PrimType::new_("int64");
  auto element = [&](const ir::Var& array, int64_t k, const DataType& as) {
    return cast_prim_expr(prim(struct_get(int64, array, k, kArrayElement)), ir::PrimType::from_dtype(as));
  };
  if (!exempt) {
    for (int64_t k = 0; k < rank; ++k) {
      ir::PrimExpr extent = type->shape[k];
      bind_expected(extent, element(shape, k, extent.dtype()), true, index,
                    name + ".shape[" + std::to_string(k) + "]");
    }
  }

  ir::Var strides = ir::Var::with_optional_type_and_span(prefix + "_strides", array_type, std::nullopt);
  init_nest.push_back(
      vura::Bind::with_span(strides, struct_get(array_type, handle, 0, kStrides), std::nullopt));
  ir::PrimExpr strides_null =
      prim(ir::Call::with_metadata(ir::PrimType::new_("bool"), isnullptr_op_, {strides},
                                   tvm_ffi::ObjectRef(), {}, std::nullopt));
  if (type->strides.empty()) {
    bind_compact_strides(index, param, strides, strides_null);
  } else {
    bind_regular_strides(index, param, shape, strides, strides_null);
  }

  bind_byte_offset(index, param, handle);

  emit_assert(equal(field(kDeviceType, "int32"), i32(device_type_)), "ValueError",
              buffer_error_parts(index, param, "device_type", device_name(device_type_)));
  bind_scalar(device_id, field(kDeviceId, "int32"), true);

  ir::Expr data = ir::Call::with_metadata(
      ir::PointerType::new_(type->dtype, type->scope.view()), reinterpret_op_,
      {struct_get(opaque_handle_type(), handle, 0, kData)}, tvm_ffi::ObjectRef(), {}, std::nullopt);
  const DataType count_dtype = index_dtype(type);
  ir::Expr count = ir::IntImm::from_dtype(count_dtype, 1);
  for (int64_t k = 0; k < rank; ++k) count = analyzer_.simplify(multiply(count, type->shape[k]));
  ir::Expr data_ok = either(equal(count, ir::IntImm::from_dtype(count_dtype, 0)), not_null(data));
  value_asserts.push_back(assertion(data_ok, "ValueError",
                                    {name, " data pointer is NULL on argument #", std::to_string(index),
                                     " when calling:\n  `", signature_,
                                     "`,\n  expected non-NULL data pointer"}));

  init_nest.push_back(vura::AttrStmt::with_span(tvm_ffi::Any(param), "storage_alignment",
                                                i32(type->data_alignment), vura::Evaluate::from_i64(0),
                                                std::nullopt));
  buffer_decls.push_back(vura::DeclBuffer::with_span(param, std::move(data), std::nullopt));
}

void PackedAbiBinder::bind_byte_offset(int64_t index, const ir::Var& param, const ir::Expr& handle) {
  vura::BufferType type = tvm_ffi::convert<vura::BufferVar>(AnyView(param)).ty();
  const std::string field = param->name.str() + ".byte_offset";
  ir::Expr offset = struct_get(ir::PrimType::new_("uint64"), handle, 0, kByteOffset);
  const uint64_t element_bytes = tvm::transform::utils::storage_bytes(type->dtype);
  const ir::PrimExpr element_offset = type->elem_offset;
  if (std::optional<int64_t> constant = int_value(element_offset)) {
    ir::Expr expected = ir::IntImm::new_(
        "uint64", saturating_product(*constant, static_cast<int64_t>(element_bytes)));
    bind_expected(expected, offset, false, index, field);
    return;
  }
  const DataType offset_dtype = element_offset.dtype();
  ir::PrimExpr in_elements =
      prim(packed_abi::binary("prim._OpDiv", offset, ir::IntImm::new_("uint64", static_cast<int64_t>(element_bytes))));
  ir::Expr value = cast_prim_expr(std::move(in_elements), ir::PrimType::from_dtype(offset_dtype));
  const bool fresh = bind_expected(element_offset, value, true, index, field);
  const int64_t factor = type->offset_factor;
  if (!fresh || factor < 2) return;
  ir::Expr aligned = equal(packed_abi::binary("prim._OpMod", element_offset, ir::IntImm::from_dtype(offset_dtype, factor)),
                           ir::IntImm::from_dtype(offset_dtype, 0));
  ir::PrimExpr simplified = analyzer_.simplify(aligned);
  std::optional<int64_t> known = int_value(simplified);
  if (known == 0) throw tvm_ffi::Error("ValueError", "Bind has an unmet offset alignment assertion");
  if (known == 1) return;
  emit_assert(simplified, "ValueError",
              {"Misaligned Tensor data on argument #", std::to_string(index), " when calling:\n  `",
               signature_, "`,\n  expected data alignment=",
               std::to_string(static_cast<int64_t>(element_bytes) * factor), " bytes"});
}

void PackedAbiBinder::bind_compact_strides(int64_t index, const ir::Var& param, const ir::Var& strides,
                                           const ir::Expr& is_null) {
  vura::BufferType type = tvm_ffi::convert<vura::BufferVar>(AnyView(param)).ty();
  const DataType dtype = index_dtype(type);
  ir::PrimType int64 = ir::PrimType::new_("int64");
  ir::PrimType index_type = ir::PrimType::from_dtype(dtype);
  ir::Expr expected = ir::IntImm::from_dtype(dtype, 1);
  std::vector<ir::Expr> axes;
  for (int64_t k = type->shape.size() - 1; k >= 0; --k) {
    ir::PrimExpr extent = type->shape[k];
    ir::Expr stride = cast_prim_expr(prim(struct_get(int64, strides, k, kArrayElement)), index_type);
    ir::Expr matches = equal(expected, stride);
    std::optional<int64_t> constant = int_value(extent);
    if (constant == 1) {
      axes.push_back(ir::IntImm::new_("bool", 1));
    } else if (constant) {
      axes.push_back(matches);
    } else {
      axes.push_back(either(equal(extent, ir::IntImm::from_dtype(dtype, 1)), matches));
    }
    expected = analyzer_.simplify(multiply(expected, extent));
  }
  if (axes.empty()) return;
  ir::Expr compact = axes.front();
  for (size_t a = 1; a < axes.size(); ++a) compact = both(compact, axes[a]);
  const std::string name = param->name.str();
  vura::Stmt check = assertion(compact, "ValueError",
                               {"Mismatched ", name, ".strides on argument #", std::to_string(index),
                                " when calling:\n  `", signature_, "`,\n  expected to be compact array"});
  ir::Expr has_strides = tvm::prim::Not::with_span(is_null, std::nullopt);
  vura::Stmt guarded = vura::IfThenElse::with_span(has_strides, std::move(check), std::nullopt, std::nullopt);
  // Built as it stands: the trailing no-op is the place the binding nest
  // puts the rest of the function.
  value_asserts.push_back(ir::make_node<vura::SeqStmt>(
      ir::OptionalRef<ir::Span>(),
      tvm_ffi::TypedArray<vura::Stmt>(tvm_ffi::Array{tvm_ffi::Any(guarded),
                                                     tvm_ffi::Any(vura::Evaluate::from_i64(0))})));
}

void PackedAbiBinder::bind_regular_strides(int64_t index, const ir::Var& param, const ir::Var& shape,
                                           const ir::Var& strides, const ir::Expr& is_null) {
  vura::BufferType type = tvm_ffi::convert<vura::BufferVar>(AnyView(param)).ty();
  const DataType dtype = index_dtype(type);
  ir::PrimType int64 = ir::PrimType::new_("int64");
  ir::PrimType index_type = ir::PrimType::from_dtype(dtype);
  ir::Expr compact = ir::IntImm::from_dtype(dtype, 1);
  const std::string name = param->name.str();
  for (int64_t k = type->strides.size() - 1; k >= 0; --k) {
    ir::Expr stride = cast_prim_expr(prim(struct_get(int64, strides, k, kArrayElement)), index_type);
    ir::Expr value = ir::Call::with_metadata(index_type, if_then_else_op_, {is_null, compact, stride},
                                             tvm_ffi::ObjectRef(), {}, std::nullopt);
    bind_expected(type->strides[k], value, true, index, name + ".strides[" + std::to_string(k) + "]");
    ir::Expr extent = cast_prim_expr(prim(struct_get(int64, shape, k, kArrayElement)), index_type);
    compact = analyzer_.simplify(multiply(compact, extent));
  }
}

}  // namespace passes::host_device
