// Buffer access and declaration nodes: loads and regions (expressions),
// stores, declarations and allocations (statements). Loads and stores share
// the access rules: one index per dimension, every index but the last a
// primitive scalar, and a vector last index widens the access type.
#ifndef TALVEX_TVM_VURA_BUFFER_NODES_H_
#define TALVEX_TVM_VURA_BUFFER_NODES_H_

#include <vector>

#include "ffi/array.h"
#include "ffi/map.h"
#include "tvm/ir/call.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/stmt.h"

namespace tvm::ir {

// `ty` is the buffer's element type widened by the last index's lanes.
struct TensorLoadObj : ExprObj {
  TALVEX_IR_PAYLOAD(TensorLoad)
  vura::BufferVar buffer;
  tvm_ffi::TypedArray<PrimExpr> indices;
};
TALVEX_IR_ASSERT_SIZE(TensorLoadObj, 56);
TALVEX_IR_ASSERT_FIELD(TensorLoadObj, buffer, 40);
TALVEX_IR_ASSERT_FIELD(TensorLoadObj, indices, 48);

class TensorLoad : public Expr {
  TALVEX_IR_HANDLE(TensorLoad, Expr)
  static TensorLoad from_buffer_with_span(Var buffer, std::vector<Expr> indices,
                                          const OptionalRef<Span>& span);
  // Keeps `load`'s span and type; checks nothing.
  static TensorLoad copy_with(const TensorLoad& load, vura::BufferVar buffer,
                              tvm_ffi::TypedArray<PrimExpr> indices);
};

// Built field by field only (the type is the host's).
struct TensorRegionObj : ExprObj {
  TALVEX_IR_PAYLOAD(TensorRegion)
  vura::BufferVar buffer;
  tvm_ffi::TypedArray<Range> region;
};
TALVEX_IR_ASSERT_SIZE(TensorRegionObj, 56);
TALVEX_IR_ASSERT_FIELD(TensorRegionObj, buffer, 40);
TALVEX_IR_ASSERT_FIELD(TensorRegionObj, region, 48);

class TensorRegion : public Expr {
  TALVEX_IR_HANDLE(TensorRegion, Expr)
};

}  // namespace tvm::ir

namespace tvm::vura {

// There is no predicate: the value's type equals the access type.
struct BufferStoreObj : StmtObj {
  TALVEX_IR_PAYLOAD(BufferStore)
  BufferVar buffer;
  ir::PrimExpr value;
  tvm_ffi::TypedArray<ir::PrimExpr> indices;
};
TALVEX_IR_ASSERT_SIZE(BufferStoreObj, 56);
TALVEX_IR_ASSERT_FIELD(BufferStoreObj, buffer, 32);
TALVEX_IR_ASSERT_FIELD(BufferStoreObj, value, 40);
TALVEX_IR_ASSERT_FIELD(BufferStoreObj, indices, 48);

class BufferStore : public Stmt {
  TALVEX_IR_HANDLE(BufferStore, Stmt)
  static BufferStore with_span(ir::Var buffer, ir::Expr value, std::vector<ir::Expr> indices,
                               const ir::OptionalRef<ir::Span>& span);
};

// The buffer as a view of the address `data`.
struct DeclBufferObj : StmtObj {
  TALVEX_IR_PAYLOAD(DeclBuffer)
  BufferVar buffer;
  ir::Expr data;
};
TALVEX_IR_ASSERT_SIZE(DeclBufferObj, 48);
TALVEX_IR_ASSERT_FIELD(DeclBufferObj, buffer, 32);
TALVEX_IR_ASSERT_FIELD(DeclBufferObj, data, 40);

class DeclBuffer : public Stmt {
  TALVEX_IR_HANDLE(DeclBuffer, Stmt)
  // The global, shared and local scopes take no allocated address, "tmem"
  // exactly one, every other scope any number.
  static DeclBuffer with_span(ir::Var buffer, ir::Expr data, const ir::OptionalRef<ir::Span>& span);
};

struct AllocBufferObj : StmtObj {
  TALVEX_IR_PAYLOAD(AllocBuffer)
  BufferVar buffer;
  tvm_ffi::Map annotations;  // empty when there are none
};
TALVEX_IR_ASSERT_SIZE(AllocBufferObj, 48);
TALVEX_IR_ASSERT_FIELD(AllocBufferObj, buffer, 32);
TALVEX_IR_ASSERT_FIELD(AllocBufferObj, annotations, 40);

class AllocBuffer : public Stmt {
  TALVEX_IR_HANDLE(AllocBuffer, Stmt)
  // Without annotations or span.
  static AllocBuffer new_(ir::Var buffer);
  static AllocBuffer with_metadata(ir::Var buffer, tvm_ffi::Map annotations,
                                   const ir::OptionalRef<ir::Span>& span);
  // Keeps `alloc`'s span and annotations; checks nothing.
  static AllocBuffer copy_with(const AllocBuffer& alloc, BufferVar buffer);
};

}  // namespace tvm::vura

namespace tvm::vura::buffer {

// The ValueError "buffer NAME is R-dimensional but received N indices"
// unless there is one index per dimension of `ty`.
void validate_access_dimensions(const ir::Var& buffer, const BufferType& ty,
                                const std::vector<ir::Expr>& indices);
// Every index but the last must be a primitive scalar.
void validate_nonfinal_indices(const std::vector<ir::Expr>& indices);

}  // namespace tvm::vura::buffer

#endif  // TALVEX_TVM_VURA_BUFFER_NODES_H_
