// The packed-argument decoding of MakePackedAPI: argument slots, scalar and
// pointer parameters, and the bindings and messages every check shares. A
// message repeats the function's signature, whose two shared literals are
// one object each across all the checks of a function.
#include "passes/host_device/packed_abi_binder.h"

#include <string>
#include <utility>

#include "ffi/error.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm::transform::utils::binary_op;
using tvm::transform::utils::cast_prim_expr;
using tvm_ffi::AnyView;

// Any-slot fields and type indices of TVM FFI.
constexpr int64_t kSlotTypeIndex = 13;
constexpr int64_t kSlotValue = 15;
constexpr int64_t kNone = 0, kInt = 1, kBool = 2, kFloat = 3, kOpaquePointer = 4, kDLTensorPtr = 7,
                  kObjectBegin = 64, kTensorObject = 70;
// A Tensor object holds its DLTensor after the object header.
constexpr int64_t kTensorObjectHeaderBytes = 24;

constexpr std::string_view kWhenCalling = " when calling:\n  `";
constexpr std::string_view kExpected = "`,\n  expected ";

using packed_abi::either;
using packed_abi::equal;
using packed_abi::i32;
using packed_abi::prim;

ir::Expr call(ir::Type type, const ir::Op& op, std::vector<ir::Expr> args) {
  return ir::Call::with_metadata(std::move(type), op, std::move(args), tvm_ffi::ObjectRef(), {},
                                 std::nullopt);
}

std::string render_signature_expression(const ir::Expr& expr) {
  if (std::optional<ir::Var> var = tvm_ffi::try_convert<ir::Var>(AnyView(expr))) {
    return (*var)->name.empty() ? "v" : (*var)->name.str();
  }
  if (auto literal = tvm::transform::utils::int_dtype_and_value(expr)) {
    const auto& [dtype, value] = *literal;
    if (dtype == tvm_ffi::DataType(kDLInt, 32)) return std::to_string(value);
    return "T." + dtype.str() + "(" + std::to_string(value) + ")";
  }
  return "?";
}

std::string render_parameter(const ir::Var& param) {
  std::string out = param->name.str();
  if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(param))) {
    vura::BufferType type = buffer->ty();
    out += ": Tensor([";
    for (int64_t k = 0; k < type->shape.size(); ++k) {
      out += (k ? ", " : "") + render_signature_expression(type->shape[k]);
    }
    return out + "], " + type->dtype->dtype.str() + ")";
  }
  if (auto type = tvm_ffi::try_convert<ir::PrimType>(AnyView(param->ty))) return out + ": " + (*type)->dtype.str();
  return out + ": pointer";
}

std::string render_signature(std::string_view symbol, const tvm_ffi::TypedArray<ir::Var>& params) {
  std::string out = std::string(symbol) + "(";
  for (int64_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + render_parameter(params[i]);
  return out + ")";
}

}  // namespace

ir::Expr packed_abi::binary(std::string_view op, const ir::Expr& lhs, const ir::Expr& rhs) {
  ir::PrimExpr left = prim(lhs);
  return binary_op(op, std::move(left), prim(rhs));
}

ir::PrimExpr packed_abi::prim(const ir::Expr& expr) { return tvm_ffi::convert<ir::PrimExpr>(AnyView(expr)); }
ir::Expr packed_abi::i32(int64_t value) { return ir::IntImm::new_("int32", value); }
ir::Expr packed_abi::equal(const ir::Expr& a, const ir::Expr& b) { return binary("prim._OpEQ", a, b); }
ir::Expr packed_abi::either(const ir::Expr& a, const ir::Expr& b) { return binary("prim._OpOr", a, b); }

ir::PointerType opaque_handle_type() {
  return ir::PointerType::new_(ir::PrimType::from_dtype(tvm_ffi::DataType()), "");
}

PackedAbiBinder::PackedAbiBinder(std::string_view symbol, tvm_ffi::TypedArray<ir::Var> params,
                                 ir::Var args, ir::Var num_args, int32_t device_type)
    : device_id(ir::Var::new_("dev_id", "int32")),
      signature_(render_signature(symbol, params)),
      signature_imm_(ir::StringImm::new_(signature_)),
      when_calling_imm_(ir::StringImm::new_(kWhenCalling)),
      params_(std::move(params)),
      args_(std::move(args)),
      struct_get_op_(ir::Op::get("vura.tvm_struct_get")),
      isnullptr_op_(ir::Op::get("vura.isnullptr")),
      reinterpret_op_(ir::Op::get("vura.reinterpret")),
      if_then_else_op_(ir::Op::get("prim.if_then_else")),
      handle_add_byte_offset_op_(ir::Op::get("vura.handle_add_byte_offset")),
      analyzer_(tvm::analysis::Analyzer::new_()),
      device_type_(device_type) {
  const std::string count = std::to_string(params_.size());
  emit_assert(equal(num_args, i32(params_.size())), "TypeError",
              {"Expected ", count, " arguments", std::string(kWhenCalling), signature_, "`"});
  if (!params_.empty()) {
    emit_assert(not_null(args_), "TypeError",
                {"args pointer is NULL", std::string(kWhenCalling), signature_, "`"});
  }
}

void PackedAbiBinder::decode_all() {
  for (int64_t i = 0; i < params_.size(); ++i) {
    ir::Var param = params_[i];
    ir::Var type_index = ir::Var::new_(param->name.str() + ".type_index", "int32");
    init_nest.push_back(vura::Bind::with_span(
        type_index, struct_get(ir::PrimType::new_("int32"), args_, i, kSlotTypeIndex), std::nullopt));
    const int32_t type_kind = param->ty.type_index();
    if (type_kind == vura::BufferTypeObj::type_index()) {
      ir::Var handle = ir::Var::with_optional_type_and_span(param->name.str() + ".handle",
                                                            opaque_handle_type(), std::nullopt);
      ir::Expr value = decode_opaque_handle(i, type_index, "Tensor");
      init_nest.push_back(vura::Bind::with_span(handle, std::move(value), std::nullopt));
      tensor_handles_.set(param, std::move(handle));
    } else if (type_kind == ir::PointerTypeObj::type_index()) {
      ir::Expr value = decode_opaque_handle(i, type_index, "pointer");
      init_nest.push_back(
          vura::Bind::with_span(param, call(param->ty, reinterpret_op_, {std::move(value)}), std::nullopt));
    } else {
      decode_scalar(i, param, type_index);
    }
  }
  for (int64_t i = 0; i < params_.size(); ++i) {
    ir::Var param = params_[i];
    if (param->ty.type_index() == vura::BufferTypeObj::type_index()) decode_buffer(i, param);
  }
  for (vura::Stmt& check : expected_asserts_) value_asserts.push_back(std::move(check));
  expected_asserts_.clear();
}

void PackedAbiBinder::decode_scalar(int64_t index, const ir::Var& param, const ir::Var& t) {
  ir::PrimType type = tvm_ffi::convert<ir::PrimType>(AnyView(param->ty));
  const tvm_ffi::DataType dtype = type->dtype;
  if (dtype.lanes() > 1) throw tvm_ffi::Error("ValueError", "Cannot pass vector type through packed API");
  auto is = [&](int64_t kind) { return equal(t, i32(kind)); };
  auto load_as = [&](std::string_view api_dtype) {
    return cast_prim_expr(prim(load_union_primitive(index, api_dtype)), type);
  };
  struct Decoded {
    ir::Expr condition;
    std::string_view expected;
    ir::Expr value;
  };
  auto decode = [&]() -> Decoded {
    switch (dtype.code()) {
      case kDLInt:
      case kDLUInt:
        return {either(is(kInt), is(kBool)), "int", load_as("int64")};
      case kDLFloat: {
        ir::Expr accepted = either(is(kFloat), either(is(kInt), is(kBool)));
        ir::PrimExpr from_float = load_as("float64");
        ir::Type result_type = from_float->ty;
        return {std::move(accepted), "float",
                call(std::move(result_type), if_then_else_op_, {is(kFloat), from_float, load_as("int64")})};
      }
      case kDLBool:
        return {either(is(kBool), is(kInt)), "boolean", load_as("int64")};
      default:
        throw tvm_ffi::Error("ValueError", "unsupported packed parameter type");
    }
  };
  auto [condition, expected, value] = decode();
  emit_type_check(index, condition, expected);
  bind_scalar(param, value, true);
}

ir::Expr PackedAbiBinder::struct_get(const ir::Type& type, const ir::Expr& array, int64_t index,
                                     int64_t kind) const {
  return call(type, struct_get_op_, {array, i32(index), i32(kind)});
}

ir::Expr PackedAbiBinder::load_union_primitive(int64_t index, std::string_view dtype) const {
  return prim(struct_get(ir::PrimType::new_(dtype), args_, index, kSlotValue));
}

ir::Expr PackedAbiBinder::not_null(const ir::Expr& value) const {
  ir::PrimExpr is_null = prim(call(ir::PrimType::new_("bool"), isnullptr_op_, {value}));
  return tvm::prim::Not::with_span(std::move(is_null), std::nullopt);
}

ir::Expr PackedAbiBinder::decode_opaque_handle(int64_t index, const ir::Var& t,
                                               std::string_view expected) {
  auto is = [&](int64_t kind) { return equal(t, i32(kind)); };
  ir::Expr accepted = either(either(either(is(kNone), is(kOpaquePointer)), is(kDLTensorPtr)),
                             packed_abi::binary("prim._OpGE", t, i32(kObjectBegin)));
  emit_type_check(index, accepted, expected);
  ir::PointerType handle = opaque_handle_type();
  ir::Expr raw = struct_get(handle, args_, index, kSlotValue);
  ir::Expr inner = call(handle, handle_add_byte_offset_op_, {raw, i32(kTensorObjectHeaderBytes)});
  return call(handle, if_then_else_op_, {is(kTensorObject), std::move(inner), raw});
}

bool PackedAbiBinder::bind_scalar(const ir::Var& var, const ir::Expr& value, bool emit_bind) {
  if (const ir::Expr* bound = bindings_.find(var)) {
    value_asserts.push_back(assertion(equal(*bound, value), "ValueError", {"Mismatched value"}));
    return false;
  }
  bindings_.set(var, value);
  if (emit_bind) init_nest.push_back(vura::Bind::with_span(var, value, std::nullopt));
  return true;
}

bool PackedAbiBinder::bind_expected(const ir::Expr& expected, const ir::Expr& actual, bool emit_bind,
                                    int64_t index, const std::string& field) {
  if (std::optional<ir::Var> var = tvm_ffi::try_convert<ir::Var>(AnyView(expected))) {
    return bind_scalar(*var, actual, emit_bind);
  }
  const bool unsigned_expected = prim(expected).dtype().code() == kDLUInt;
  ir::Expr condition = unsigned_expected ? equal(expected, actual) : equal(actual, expected);
  std::optional<int64_t> constant = tvm::transform::utils::int_value(expected);
  std::string text = constant ? std::to_string(*constant) : render_signature_expression(expected);
  expected_asserts_.push_back(assertion(condition, "ValueError",
                                        {"Invalid ", field, " on argument #", std::to_string(index),
                                         std::string(kWhenCalling), signature_,
                                         std::string(kExpected), std::move(text)}));
  return false;
}

vura::Stmt PackedAbiBinder::assertion(const ir::Expr& condition, std::string_view kind,
                                      const MessageParts& parts) const {
  std::vector<ir::StringImm> literals;
  literals.reserve(parts.size());
  for (const std::string& part : parts) {
    if (part == kWhenCalling) {
      literals.push_back(when_calling_imm_);
    } else if (part == signature_) {
      literals.push_back(signature_imm_);
    } else {
      literals.push_back(ir::StringImm::new_(part));
    }
  }
  return vura::AssertStmt::with_metadata(condition, ir::StringImm::new_(kind), std::move(literals),
                                         std::nullopt);
}

void PackedAbiBinder::emit_assert(const ir::Expr& condition, std::string_view kind,
                                  const MessageParts& parts) {
  init_nest.push_back(assertion(condition, kind, parts));
}

void PackedAbiBinder::emit_type_check(int64_t index, const ir::Expr& condition,
                                      std::string_view expected) {
  emit_assert(condition, "TypeError",
              {"Mismatched type on argument #", std::to_string(index), std::string(kWhenCalling),
               signature_, std::string(kExpected), std::string(expected)});
}

PackedAbiBinder::MessageParts PackedAbiBinder::buffer_error_parts(int64_t index, const ir::Var& param,
                                                                  std::string_view field,
                                                                  std::string expected) const {
  return {"Mismatched ",
          param->name.str(),
          "." + std::string(field) + " on argument #",
          std::to_string(index),
          std::string(kWhenCalling),
          signature_,
          std::string(kExpected),
          std::move(expected)};
}

std::string PackedAbiBinder::function_name() const {
  return signature_.substr(0, signature_.find('('));
}

}  // namespace passes::host_device
