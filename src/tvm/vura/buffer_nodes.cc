#include "tvm/vura/buffer_nodes.h"

#include <string>

#include "ffi/error.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/semantic.h"

namespace tvm::vura::buffer {
namespace {

// The buffer's type after the checks every access runs first.
BufferType checked_access(const ir::Var& buffer, const std::vector<ir::Expr>& indices) {
  BufferType ty = buffer_type(buffer);
  validate_access_dimensions(buffer, ty, indices);
  validate_nonfinal_indices(indices);
  return ty;
}

// The type of the accessed value: the element type itself for a buffer of
// rank 0, else widened by the last index, which `context` names.
ir::PrimType access_type(const BufferType& ty, const std::vector<ir::Expr>& indices,
                         std::string_view context) {
  if (indices.empty()) return ty->dtype;
  ir::PrimType last = prim::semantic::primitive_type(indices.back(), context);
  return vectorized_buffer_type(ty->dtype, last);
}

tvm_ffi::TypedArray<ir::PrimExpr> index_array(std::vector<ir::Expr> indices) {
  std::vector<ir::PrimExpr> checked;
  checked.reserve(indices.size());
  for (ir::Expr& index : indices) checked.push_back(ir::PrimExpr::unchecked(std::move(index)));
  return ir::typed_array(std::move(checked));
}

}  // namespace

void validate_access_dimensions(const ir::Var& buffer, const BufferType& ty,
                                const std::vector<ir::Expr>& indices) {
  int64_t rank = ty->shape.size();
  if (rank == static_cast<int64_t>(indices.size())) return;
  throw tvm_ffi::Error("ValueError", "buffer " + buffer->name.str() + " is " + std::to_string(rank) +
                                         "-dimensional but received " +
                                         std::to_string(indices.size()) + " indices");
}

void validate_nonfinal_indices(const std::vector<ir::Expr>& indices) {
  for (size_t i = 0; i + 1 < indices.size(); ++i) {
    ir::PrimType ty = prim::semantic::primitive_type(indices[i], "buffer index");
    if (ty->dtype.lanes() != 1) {
      throw tvm_ffi::Error("TypeError", "only the last index of a buffer access may be a vector type");
    }
  }
}

}  // namespace tvm::vura::buffer

namespace tvm::ir {

TensorLoad TensorLoad::from_buffer_with_span(Var buffer, std::vector<Expr> indices,
                                             const OptionalRef<Span>& span) {
  vura::BufferType ty = vura::buffer::checked_access(buffer, indices);
  PrimType load_type = vura::buffer::access_type(ty, indices, "buffer load index");
  return make_node<TensorLoad>(span, Type(std::move(load_type)),
                               vura::BufferVar::unchecked(std::move(buffer)),
                               vura::buffer::index_array(std::move(indices)));
}

TensorLoad TensorLoad::copy_with(const TensorLoad& load, vura::BufferVar buffer,
                                 tvm_ffi::TypedArray<PrimExpr> indices) {
  return make_node<TensorLoad>(load->span, load->ty, std::move(buffer), std::move(indices));
}

}  // namespace tvm::ir

namespace tvm::vura {

BufferStore BufferStore::with_span(ir::Var buffer, ir::Expr value, std::vector<ir::Expr> indices,
                                   const ir::OptionalRef<ir::Span>& span) {
  BufferType ty = buffer::checked_access(buffer, indices);
  tvm_ffi::DataType value_type =
      prim::semantic::primitive_type(value, "buffer store value")->dtype;
  tvm_ffi::DataType expected = buffer::access_type(ty, indices, "buffer store index")->dtype;
  if (value_type != expected) {
    throw tvm_ffi::Error("TypeError", "dtype mismatch on BufferStore: expected " + expected.str() +
                                          ", got " + value_type.str());
  }
  return ir::make_node<BufferStore>(span, BufferVar::unchecked(std::move(buffer)),
                                    ir::PrimExpr::unchecked(std::move(value)),
                                    buffer::index_array(std::move(indices)));
}

namespace {

// Scopes whose declarations view memory they do not allocate themselves.
constexpr std::string_view kAddresslessScopes[] = {"global", "shared", "shared.dyn", "local"};

void check_allocated_addresses(const BufferType& ty) {
  std::string_view scope = ty->scope.view();
  if (scope.empty()) scope = "global";
  int64_t count = ty->allocated_addr.size();
  for (std::string_view addressless : kAddresslessScopes) {
    if (scope == addressless && count != 0) {
      throw tvm_ffi::Error("ValueError",
                           "a " + std::string(scope) + " DeclBuffer does not accept allocated addresses");
    }
  }
  if (scope == "tmem" && count != 1) {
    throw tvm_ffi::Error("ValueError", "a tmem DeclBuffer requires exactly one allocated address");
  }
}

}  // namespace

DeclBuffer DeclBuffer::with_span(ir::Var buffer, ir::Expr data,
                                 const ir::OptionalRef<ir::Span>& span) {
  check_allocated_addresses(buffer::buffer_type(buffer));
  return ir::make_node<DeclBuffer>(span, BufferVar::unchecked(std::move(buffer)), std::move(data));
}

AllocBuffer AllocBuffer::new_(ir::Var buffer) {
  return with_metadata(std::move(buffer), tvm_ffi::Map(), std::nullopt);
}

AllocBuffer AllocBuffer::with_metadata(ir::Var buffer, tvm_ffi::Map annotations,
                                       const ir::OptionalRef<ir::Span>& span) {
  BufferVar checked = ir::narrow<BufferVar>(buffer);
  return ir::make_node<AllocBuffer>(span, std::move(checked), std::move(annotations));
}

AllocBuffer AllocBuffer::copy_with(const AllocBuffer& alloc, BufferVar buffer) {
  return ir::make_node<AllocBuffer>(alloc->span, std::move(buffer), alloc->annotations);
}

}  // namespace tvm::vura
