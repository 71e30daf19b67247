/*
 * Builds call, range, tuple, tuple element and dictionary attribute nodes, and asks the host for
 * operators. Calls and ranges each have one function that sees every field, which the other
 * builders reach after turning lists into arrays or checking bounds. Tuples and element accesses
 * are different: their type is derived here from the operands' types, and a missing type is passed
 * on instead of raising an error.
 */
#include "tvm/ir/call.h"

#include <string>

#include "ffi/error.h"
#include "ffi/function.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/reflection.h"

namespace tvm::ir {

Op Op::get(std::string_view name) {
  static tvm_ffi::GlobalFunction get_op("ir.GetOp");
  return call_host<Op>(get_op, tvm_ffi::String(name));
}

// OpObj declares nothing beyond its header, so there is no member to read directly, and the
// reflected value is converted to a string here.
tvm_ffi::String Op::name() const {
  return read_reflected_field(*this, "name").as<tvm_ffi::String>();
}

Call Call::with_metadata(Type ty, tvm_ffi::ObjectRef op, std::vector<Expr> args,
                         tvm_ffi::ObjectRef attrs, std::vector<Type> type_list,
                         const OptionalRef<Span>& span) {
  return from_complete_fields(span, std::move(ty), std::move(op), typed_array(std::move(args)),
                              std::move(attrs), typed_array(std::move(type_list)));
}

Call Call::copy_with(const Call& call, Type ty, tvm_ffi::ObjectRef op,
                     tvm_ffi::TypedArray<Expr> args) {
  return from_complete_fields(call->span, std::move(ty), std::move(op), std::move(args),
                              call->attrs, call->type_list);
}

// Arguments keep the field order of ExprObj, then CallObj: span and type first, then the call's
// own fields.
Call Call::from_complete_fields(OptionalRef<Span> span, Type ty, tvm_ffi::ObjectRef op,
                                tvm_ffi::TypedArray<Expr> args, tvm_ffi::ObjectRef attrs,
                                tvm_ffi::TypedArray<Type> type_list) {
  return make_node<Call>(std::move(span), std::move(ty), std::move(op), std::move(args),
                         std::move(attrs), std::move(type_list));
}

// Two separate statements fix the order of the checks: when neither bound is primitive, the error
// names the minimum.
Range Range::from_min_extent_with_span(Expr min, Expr extent, const OptionalRef<Span>& span) {
  PrimExpr checked_min = require_primitive_expr(std::move(min), "Range minimum");
  PrimExpr checked_extent = require_primitive_expr(std::move(extent), "Range extent");
  return from_complete_fields(std::move(checked_min), std::move(checked_extent), span);
}

Range Range::from_complete_fields(PrimExpr min, PrimExpr extent, OptionalRef<Span> span) {
  return make_node<Range>(std::move(min), std::move(extent), std::move(span));
}

namespace {

// One missing field type makes the whole tuple's type missing, and the scan stops there. With no
// fields the loop never runs, so the tuple gets a TupleType without fields, not the missing type.
Tuple build_tuple(OptionalRef<Span> span, tvm_ffi::TypedArray<Expr> fields) {
  std::vector<Type> field_types;
  field_types.reserve(fields.size());
  for (int64_t i = 0; i < fields.size(); ++i) {
    const Type& ty = fields[i]->ty;
    if (ty.is_missing()) {
      return make_node<Tuple>(std::move(span), Type::missing(), std::move(fields));
    }
    field_types.push_back(ty);
  }
  TupleType ty = make_node<TupleType>(std::nullopt, typed_array(std::move(field_types)));
  return make_node<Tuple>(std::move(span), std::move(ty), std::move(fields));
}

}  // namespace

Tuple Tuple::with_span(std::vector<Expr> fields, const OptionalRef<Span>& span) {
  return build_tuple(span, typed_array(std::move(fields)));
}

Tuple Tuple::copy_with(const Tuple& tuple, tvm_ffi::TypedArray<Expr> fields) {
  return build_tuple(tuple->span, std::move(fields));
}

namespace {

// The field type at `index` of an "ir.TupleType", or the missing type for any
// other type.
Type element_type(const Type& tuple_type, int32_t index) {
  // Equality of type indices is enough for the cast below, because TupleType is a kFinal kind.
  if (tuple_type.type_index() != TupleTypeObj::type_index()) return Type::missing();
  const tvm_ffi::Array& fields = static_cast<const TupleTypeObj*>(tuple_type.get())->fields;
  // The bound is tested first, so `fields[index]` is read only below the size. Index 2 of a
  // two-field tuple fails here, and an element that is not a Type raises the same error. A
  // negative index must be rejected by the caller.
  if (index >= fields.size() || !is_kind(fields[index].type_index(), Kind::Type)) {
    throw tvm_ffi::Error("IndexError", "tuple of length " + std::to_string(fields.size()) +
                                           " cannot be accessed at index " + std::to_string(index));
  }
  return fields[index].as<Type>();
}

}  // namespace

TupleGetItem TupleGetItem::copy_with(const TupleGetItem& item, Expr tuple) {
  int32_t index = item->index;
  // element_type tests only the upper end, and -1 would pass that test.
  if (index < 0) throw tvm_ffi::Error("IndexError", "tuple index cannot be negative");
  // Reads the new tuple's type before the handle is moved into the node.
  Type ty = element_type(tuple->ty, index);
  return make_node<TupleGetItem>(item->span, std::move(ty), std::move(tuple), index);
}

DictAttrs DictAttrs::empty() { return from_dictionary(tvm_ffi::Map()); }

DictAttrs DictAttrs::from_dictionary(tvm_ffi::Map dict) { return make_node<DictAttrs>(std::move(dict)); }

}  // namespace tvm::ir
