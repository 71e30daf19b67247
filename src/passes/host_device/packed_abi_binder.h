// The decoding of one function's packed arguments: the statements that a
// packed function runs before its body to check the argument count, the
// type of each argument slot and, for tensors, every DLTensor field, and to
// bind each parameter and each symbolic variable of a buffer type to what
// the caller passed. MakePackedAPI builds one binder per function and wraps
// its four lists around the body.
#ifndef TALVEX_PASSES_HOST_DEVICE_PACKED_ABI_BINDER_H_
#define TALVEX_PASSES_HOST_DEVICE_PACKED_ABI_BINDER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "passes/defaults/identity_map.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/stmt.h"

namespace passes::host_device {

// A pointer to void: the type of self, argument, result and tensor handles.
tvm::ir::PointerType opaque_handle_type();

namespace packed_abi {
// The host operator `op` ("prim._OpEQ", "prim._OpOr", ...) of two primitive
// expressions, which promotes and folds; an operand of another kind is the
// conversion TypeError naming `TypedExpr<ir.PrimType>`.
tvm::ir::Expr binary(std::string_view op, const tvm::ir::Expr& lhs, const tvm::ir::Expr& rhs);
// `expr` as a primitive expression (the conversion TypeError otherwise).
tvm::ir::PrimExpr prim(const tvm::ir::Expr& expr);
tvm::ir::Expr i32(int64_t value);
tvm::ir::Expr equal(const tvm::ir::Expr& a, const tvm::ir::Expr& b);
tvm::ir::Expr either(const tvm::ir::Expr& a, const tvm::ir::Expr& b);
}  // namespace packed_abi

class PackedAbiBinder {
 public:
  // Renders the signature "symbol(param: ..., ...)" and emits the argument
  // count check and, with parameters, the null check of `args`.
  PackedAbiBinder(std::string_view symbol, tvm_ffi::TypedArray<tvm::ir::Var> params,
                  tvm::ir::Var args, tvm::ir::Var num_args, int32_t device_type);

  // Decodes every parameter in order, then every tensor's DLTensor; the
  // fixed-value checks end up at the end of `value_asserts`.
  void decode_all();
  // Whether a tensor argument supplied the device id `device_id`.
  bool device_id_is_bound() const { return bindings_.contains(device_id); }

  // Definitions and checks in program order.
  std::vector<tvm::vura::Stmt> init_nest;
  // Checks of variables bound again, strides, data pointers and fixed values.
  std::vector<tvm::vura::Stmt> value_asserts;
  // The declaration of each tensor parameter over the caller's data.
  std::vector<tvm::vura::Stmt> buffer_decls;
  // "dev_id", bound to the device id of the first tensor argument.
  tvm::ir::Var device_id;

 private:
  using MessageParts = std::vector<std::string>;

  tvm::ir::Expr struct_get(const tvm::ir::Type& type, const tvm::ir::Expr& array, int64_t index,
                           int64_t kind) const;
  tvm::ir::Expr load_union_primitive(int64_t index, std::string_view dtype) const;
  tvm::ir::Expr not_null(const tvm::ir::Expr& value) const;
  tvm::ir::Expr decode_opaque_handle(int64_t index, const tvm::ir::Var& type_index,
                                     std::string_view expected);
  void decode_scalar(int64_t index, const tvm::ir::Var& param, const tvm::ir::Var& type_index);
  void decode_buffer(int64_t index, const tvm::ir::Var& param);
  void bind_byte_offset(int64_t index, const tvm::ir::Var& param, const tvm::ir::Expr& handle);
  void bind_compact_strides(int64_t index, const tvm::ir::Var& param,
                            const tvm::ir::Var& strides, const tvm::ir::Expr& is_null);
  void bind_regular_strides(int64_t index, const tvm::ir::Var& param, const tvm::ir::Var& shape,
                            const tvm::ir::Var& strides, const tvm::ir::Expr& is_null);

  bool bind_scalar(const tvm::ir::Var& var, const tvm::ir::Expr& value, bool emit_bind);
  bool bind_expected(const tvm::ir::Expr& expected, const tvm::ir::Expr& actual, bool emit_bind,
                     int64_t index, const std::string& field);

  tvm::vura::Stmt assertion(const tvm::ir::Expr& condition, std::string_view kind,
                            const MessageParts& parts) const;
  void emit_assert(const tvm::ir::Expr& condition, std::string_view kind, const MessageParts& parts);
  void emit_type_check(int64_t index, const tvm::ir::Expr& condition, std::string_view expected);
  MessageParts buffer_error_parts(int64_t index, const tvm::ir::Var& param, std::string_view field,
                                  std::string expected) const;
  // The text before the signature's "(".
  std::string function_name() const;

  std::string signature_;
  tvm::ir::StringImm signature_imm_;
  tvm::ir::StringImm when_calling_imm_;
  tvm_ffi::TypedArray<tvm::ir::Var> params_;
  tvm::ir::Var args_;
  std::vector<tvm::vura::Stmt> expected_asserts_;
  defaults::IdentityMap<tvm::ir::Expr> bindings_;
  defaults::IdentityMap<tvm::ir::Var> tensor_handles_;
  tvm::ir::Op struct_get_op_, isnullptr_op_, reinterpret_op_, if_then_else_op_,
      handle_add_byte_offset_op_;
  tvm::analysis::Analyzer analyzer_;
  int32_t device_type_;
};

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_PACKED_ABI_BINDER_H_
