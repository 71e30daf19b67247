/*
 * Makes the small expressions the tests use as operands: literals, a call, and variables with a
 * scalar, scalable, pointer, buffer or no type. Most come from the library's constructors; the
 * buffer variable and the span are made by the host and converted. The last helpers read facts
 * from a handle.
 */
#include "lib_values.h"

#include "host_values.h"

namespace tvm_lib {

tvm::ir::Var V(std::string_view dtype, std::string_view name) {
  return tvm::ir::Var::new_(name, dtype);
}

tvm::ir::IntImm I(std::string_view dtype, int64_t value) { return tvm::ir::IntImm::new_(dtype, value); }

tvm::ir::FloatImm F(std::string_view dtype, double value) {
  return tvm::ir::FloatImm::new_(dtype, value);
}

tvm::ir::Var Scalable(uint8_t code, uint8_t bits, int16_t factor) {
  // A scalable vector is marked by a negative lane count: factor 4 is stored as -4 lanes. The cast
  // is needed because negating an int16_t gives an int.
  return tvm::ir::Var::with_optional_type_and_span(
      "s", tvm::ir::PrimType::from_dtype(DataType(code, bits, static_cast<int16_t>(-factor))),
      std::nullopt);
}

tvm::ir::Var PointerTyped() {
  return tvm::ir::Var::with_optional_type_and_span(
      "p", tvm::ir::PointerType::new_(tvm::ir::PrimType::new_("float32"), ""), std::nullopt);
}

tvm::ir::Var Untyped() {
  return tvm::ir::Var::with_optional_type_and_span("u", std::nullopt, std::nullopt);
}

tvm::ir::Var BufferVar() {
  return tvm_test::BufferVar("buf", "float32", "global").as<tvm::ir::Var>();
}

tvm::ir::Call VscaleCall() {
  return tvm::ir::Call::with_metadata(tvm::ir::PrimType::new_("int32"),
                                      tvm::ir::Op::get("prim.vscale"), {}, {}, {}, std::nullopt);
}

tvm::ir::Span SpanAt(int32_t line) { return tvm_test::Span(line).as<tvm::ir::Span>(); }

// The conversion is checked, so an expression without a primitive type throws here.
DataType DTypeOf(const Expr& expr) { return tvm_ffi::AnyView(expr).as<tvm::ir::PrimExpr>().dtype(); }

std::string KeyOf(const tvm_ffi::ObjectRef& ref) { return ref.type_key(); }

uint32_t Uses(const tvm_ffi::ObjectRef& ref) { return ref.use_count(); }

}  // namespace tvm_lib
