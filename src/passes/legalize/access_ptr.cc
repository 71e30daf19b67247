// "vura.tvm_access_ptr" (element type carrier, data, offset, extent, access
// mask) lowered to "vura.address_of" of a one-dimensional load, so that
// later stages see an ordinary buffer access. Nested access pointers fold
// their offsets into one, and a "vura.buffer_data" of a buffer is the
// buffer. When the data is not already a one-dimensional buffer of the
// element type, an alias buffer ("NAME_access", of the element type with
// one lane, as long as the element reached) views the same memory; the
// statement hooks declare it ahead of the statement. Offsets count elements
// of the carrier's type: a vector element scales the offset by its lanes
// and loads them as a ramp.
#include <string>
#include <utility>

#include "ffi/error.h"
#include "passes/legalize/intrin_injecter.h"
#include "tvm/prim/vector.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_var.h"

namespace passes::legalize {
namespace {

using ir::PrimExpr;
using tvm::transform::utils::binary_op;
using tvm_ffi::AnyView;
using tvm_ffi::DataType;

[[noreturn]] void refuse(const char* message) { throw tvm_ffi::Error("ValueError", message); }

PrimExpr primitive_argument(const ir::Call& call, int64_t i) {
  return tvm_ffi::convert<PrimExpr>(AnyView(call->args[i]));
}

// The memory an alias buffer views, and its storage scope.
struct AliasSource {
  ir::Expr data;
  std::string scope;
};

// Where an alias of `var` with elements of `scalar` would read; none when
// `var` is itself a one-dimensional buffer of such elements.
std::optional<AliasSource> alias_source(const ir::Var& var, DataType scalar) {
  const ir::Type& type = var->ty;
  if (type.type_index() == vura::BufferTypeObj::type_index()) {
    auto buffer = vura::BufferVar::unchecked(var);
    const vura::BufferTypeObj& buffer_type = buffer.ty_in_place();
    const DataType stored = buffer_type.dtype->dtype;
    if (stored == scalar && buffer_type.shape.size() == 1) return std::nullopt;
    if (DataType(stored.code(), stored.bits(), 1) != scalar) {
      refuse("tvm_access_ptr element type must match the source buffer");
    }
    return AliasSource{vura::buffer::data(buffer), buffer_type.scope.str()};
  }
  if (!tvm::transform::utils::is_pointer_type(type)) {
    tvm_ffi::throw_conversion_error(AnyView(type), "ir.PointerType");
  }
  return AliasSource{var, static_cast<const ir::PointerTypeObj*>(type.get())->storage_scope.str()};
}

}  // namespace

ir::Expr IntrinInjecter::lower_access_ptr(const ir::Call& call) {
  if (call->args.size() != 5) refuse("tvm_access_ptr expects five arguments");
  const PrimExpr carrier = primitive_argument(call, 0);
  const DataType element = carrier.dtype();
  PrimExpr offset = primitive_argument(call, 2);
  ir::Expr data = call->args[1];
  while (is_call_of(data, tvm_access_ptr_op_)) {
    auto nested = ir::Call::unchecked(data);
    if (nested->args.size() != 5) refuse("nested tvm_access_ptr expects five arguments");
    if (primitive_argument(nested, 0).dtype() != element) {
      refuse("nested tvm_access_ptr calls must use the same element type");
    }
    PrimExpr nested_offset = primitive_argument(nested, 2);
    if (nested_offset.dtype() != offset.dtype()) {
      nested_offset = primitive(prim::Cast::with_span(offset.ty(), nested_offset, std::nullopt));
    }
    offset = binary_op("prim._OpAdd", nested_offset, offset);
    data = nested->args[1];
  }
  if (is_call_of(data, buffer_data_op_)) {
    auto buffer_data = ir::Call::unchecked(data);
    if (buffer_data->args.size() == 1) data = buffer_data->args[0];
  }
  if (!ir::is_kind(data.type_index(), ir::Kind::Var)) {
    refuse("tvm_access_ptr expects a buffer variable or nested tvm_access_ptr");
  }
  const auto var = ir::Var::unchecked(data);

  const ir::PrimType scalar = ir::PrimType::from_dtype(DataType(element.code(), element.bits(), 1));
  PrimExpr end = binary_op("prim._OpAdd", offset, int_like(offset, 1));
  PrimExpr index = offset;
  const int16_t lanes = element.lanes();
  if (lanes < 0) refuse("scalable vector has no fixed lane count");
  if (lanes > 1) {
    PrimExpr base = binary_op("prim._OpMul", offset, int_like(end, lanes));
    end = binary_op("prim._OpAdd", base, int_like(base, lanes));
    index = primitive(
        prim::Ramp::with_span(base, int_like(end, 1), int_like(end, lanes), std::nullopt));
  }

  ir::Var loaded = var;
  if (std::optional<AliasSource> source = alias_source(var, scalar->dtype)) {
    auto alias_type = vura::BufferType::new_(source->scope, scalar->dtype.str(), {end});
    loaded = ir::Var::with_optional_type_and_span(var->name.str() + "_access",
                                                  ir::Type(std::move(alias_type)), std::nullopt);
    access_ptr_aliases_.push_back(AccessPtrAlias{vura::BufferVar::unchecked(loaded), source->data});
  }
  auto load =
      ir::TensorLoad::from_buffer_with_span(std::move(loaded), {std::move(index)}, std::nullopt);
  return ir::Call::with_metadata(call->ty, address_of_op_, {std::move(load)}, tvm_ffi::ObjectRef(),
                                 {}, call->span);
}

}  // namespace passes::legalize
