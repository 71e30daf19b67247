// Operators, calls, ranges, tuples, tuple element access and attribute
// dictionaries.
#ifndef TALVEX_TVM_IR_CALL_H_
#define TALVEX_TVM_IR_CALL_H_

#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/typed.h"

namespace tvm::ir {

// Only the host allocates operators, one object per name, so operators are
// compared by identity; the library reads their name by reflection only.
struct OpObj {
  TALVEX_IR_PAYLOAD(Op)
  TVMFFIObject header;
};

class Op : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Op, tvm_ffi::ObjectRef)
  // The host's operator of that name ("ir.GetOp", asked at every call).
  static Op get(std::string_view name);
  // The reflected "name", read through a getter found at each call.
  tvm_ffi::String name() const;
};

struct CallObj : ExprObj {
  TALVEX_IR_PAYLOAD(Call)
  tvm_ffi::ObjectRef op;  // an Op or a GlobalVar
  tvm_ffi::TypedArray<Expr> args;
  tvm_ffi::ObjectRef attrs;  // an attributes object, or null
  tvm_ffi::TypedArray<Type> type_list;
};
TALVEX_IR_ASSERT_SIZE(CallObj, 72);
TALVEX_IR_ASSERT_FIELD(CallObj, op, 40);
TALVEX_IR_ASSERT_FIELD(CallObj, args, 48);
TALVEX_IR_ASSERT_FIELD(CallObj, attrs, 56);
TALVEX_IR_ASSERT_FIELD(CallObj, type_list, 64);

class Call : public Expr {
  TALVEX_IR_HANDLE(Call, Expr)
  // Validates nothing: not the callee, the arguments or the result type.
  static Call with_metadata(Type ty, tvm_ffi::ObjectRef op, std::vector<Expr> args,
                            tvm_ffi::ObjectRef attrs, std::vector<Type> type_list,
                            const OptionalRef<Span>& span);
  // Keeps `call`'s span, attributes and type list.
  static Call copy_with(const Call& call, Type ty, tvm_ffi::ObjectRef op,
                        tvm_ffi::TypedArray<Expr> args);
  static Call from_complete_fields(OptionalRef<Span> span, Type ty, tvm_ffi::ObjectRef op,
                                   tvm_ffi::TypedArray<Expr> args, tvm_ffi::ObjectRef attrs,
                                   tvm_ffi::TypedArray<Type> type_list);
};

// Not an expression: no type, and the span comes last.
struct RangeObj {
  TALVEX_IR_PAYLOAD(Range)
  TVMFFIObject header;
  PrimExpr min;
  PrimExpr extent;
  OptionalRef<Span> span;
};
TALVEX_IR_ASSERT_SIZE(RangeObj, 48);
TALVEX_IR_ASSERT_FIELD(RangeObj, min, 24);
TALVEX_IR_ASSERT_FIELD(RangeObj, extent, 32);
TALVEX_IR_ASSERT_FIELD(RangeObj, span, 40);

class Range : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Range, tvm_ffi::ObjectRef)
  // Both bounds must be primitive ("Range minimum" / "Range extent" + " must
  // have a primitive type"); their data types need not agree.
  static Range from_min_extent_with_span(Expr min, Expr extent, const OptionalRef<Span>& span);
  static Range from_complete_fields(PrimExpr min, PrimExpr extent, OptionalRef<Span> span);
};

// `ty` is the tuple type of the field types, or the missing type when a
// field's type is missing.
struct TupleObj : ExprObj {
  TALVEX_IR_PAYLOAD(Tuple)
  tvm_ffi::TypedArray<Expr> fields;
};
TALVEX_IR_ASSERT_SIZE(TupleObj, 48);
TALVEX_IR_ASSERT_FIELD(TupleObj, fields, 40);

class Tuple : public Expr {
  TALVEX_IR_HANDLE(Tuple, Expr)
  static Tuple with_span(std::vector<Expr> fields, const OptionalRef<Span>& span);
  // Keeps `tuple`'s span and derives the type again.
  static Tuple copy_with(const Tuple& tuple, tvm_ffi::TypedArray<Expr> fields);
};

struct TupleGetItemObj : ExprObj {
  TALVEX_IR_PAYLOAD(TupleGetItem)
  Expr tuple;
  int32_t index;
};
TALVEX_IR_ASSERT_SIZE(TupleGetItemObj, 56);
TALVEX_IR_ASSERT_FIELD(TupleGetItemObj, tuple, 40);
TALVEX_IR_ASSERT_FIELD(TupleGetItemObj, index, 48);

class TupleGetItem : public Expr {
  TALVEX_IR_HANDLE(TupleGetItem, Expr)
  // Keeps `item`'s index and span; the type is the tuple type's field at the
  // index (IndexError past its end), else the missing type.
  static TupleGetItem copy_with(const TupleGetItem& item, Expr tuple);
};

struct DictAttrsObj {
  TALVEX_IR_PAYLOAD(DictAttrs)
  TVMFFIObject header;
  tvm_ffi::Map dict;
};
TALVEX_IR_ASSERT_SIZE(DictAttrsObj, 32);
TALVEX_IR_ASSERT_FIELD(DictAttrsObj, dict, 24);

class DictAttrs : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(DictAttrs, tvm_ffi::ObjectRef)
  static DictAttrs empty();
  static DictAttrs from_dictionary(tvm_ffi::Map dict);
};

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_CALL_H_
