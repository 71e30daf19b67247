// Source spans, made only by the host. An "ir.SequentialSpan" is an
// "ir.Span" for the kind test.
#ifndef TALVEX_TVM_IR_SPAN_H_
#define TALVEX_TVM_IR_SPAN_H_

#include "ffi/array.h"
#include "tvm/ir/node.h"

namespace tvm::ir {

struct SpanObj {
  TALVEX_IR_PAYLOAD(Span)
  TVMFFIObject header;
  // The host's source-name object (its `name` String sits at its byte 24).
  tvm_ffi::ObjectRef source_name;
  int32_t line;
  int32_t column;
  int32_t end_line;
  int32_t end_column;
};
TALVEX_IR_ASSERT_SIZE(SpanObj, 48);
TALVEX_IR_ASSERT_FIELD(SpanObj, source_name, 24);
TALVEX_IR_ASSERT_FIELD(SpanObj, line, 32);
TALVEX_IR_ASSERT_FIELD(SpanObj, column, 36);
TALVEX_IR_ASSERT_FIELD(SpanObj, end_line, 40);
TALVEX_IR_ASSERT_FIELD(SpanObj, end_column, 44);

class Span : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Span, tvm_ffi::ObjectRef)
};

class SequentialSpan;

struct SequentialSpanObj : SpanObj {
  TALVEX_IR_PAYLOAD(SequentialSpan)
  tvm_ffi::TypedArray<Span> spans;
};
TALVEX_IR_ASSERT_SIZE(SequentialSpanObj, 56);
TALVEX_IR_ASSERT_FIELD(SequentialSpanObj, spans, 48);

class SequentialSpan : public Span {
  TALVEX_IR_HANDLE(SequentialSpan, Span)
};

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_SPAN_H_
