// Values the library itself builds, for the tests of its constructors.
#ifndef TALVEX_TESTS_TVM_LIB_VALUES_H_
#define TALVEX_TESTS_TVM_LIB_VALUES_H_

#include <cstdint>
#include <string_view>

#include "ffi/dtype.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/typed.h"
#include "tvm/ir/var.h"

namespace tvm_lib {

using tvm::ir::Expr;
using tvm_ffi::DataType;

// A primitive variable.
tvm::ir::Var V(std::string_view dtype, std::string_view name = "x");
tvm::ir::IntImm I(std::string_view dtype, int64_t value);
tvm::ir::FloatImm F(std::string_view dtype, double value);
// A variable of the given data type with a scalable vscale * factor lanes.
tvm::ir::Var Scalable(uint8_t code, uint8_t bits, int16_t factor);
// Variables whose types are a pointer type, the missing type, a buffer type.
tvm::ir::Var PointerTyped();
tvm::ir::Var Untyped();
tvm::ir::Var BufferVar();
// The int32 call of the host operator "prim.vscale".
tvm::ir::Call VscaleCall();
tvm::ir::Span SpanAt(int32_t line);

DataType DTypeOf(const Expr& expr);
std::string KeyOf(const tvm_ffi::ObjectRef& ref);
// The object's strong count.
uint32_t Uses(const tvm_ffi::ObjectRef& ref);

}  // namespace tvm_lib

#endif  // TALVEX_TESTS_TVM_LIB_VALUES_H_
