// Buffer offset removal, the second stage of "vura.LowerVURaCleanup". The
// layout stage (lower_vura_cleanup.cc) leaves every load of a flattened
// buffer with a single element index; a "vura.buffer_offset" call of such a
// load asks for that index. A declared buffer whose element offset held
// such a call is declared again under a new variable, and since
// declarations are met before the statements after them, every later use
// names the new variable.
//
//   Var          a re-declared buffer becomes its new variable
//   Call         "vura.buffer_offset"(load) becomes the load's index
//   DeclBuffer   a new variable when the element offset changed
//   BufferStore  follows the re-declarations
//   TensorLoad   follows the re-declarations
#include "passes/tile/buffer_offset_removal.h"

#include <utility>

#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/store_rebuild.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/call.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_var.h"

namespace passes::tile {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using vura::BufferVar;

struct BufferOffsetRemover : frame::Mutator {
  BufferOffsetRemover() : Mutator(kType), buffer_offset_op(ir::Op::get("vura.buffer_offset")) {}
  static const frame::MutatorType kType;

  defaults::IdentityMap<BufferVar> redeclared_buffers;
  ir::Op buffer_offset_op;
  // The version of the type's memo: a statement's or expression's rewrite
  // depends on the re-declarations made so far.
  uint64_t redeclarations = 0;
  uint64_t state_version() const { return redeclarations; }

  BufferVar use_buffer(const BufferVar& buffer) const {
    const BufferVar* redeclared = redeclared_buffers.find(buffer);
    return redeclared != nullptr ? *redeclared : buffer;
  }

  ir::Expr mutate_variable(ir::Var var) {
    if (!tvm_ffi::TypeTraits<BufferVar>::check_any_strict(AnyView(var))) return var;
    return use_buffer(BufferVar::unchecked(std::move(var)));
  }

  ir::Expr mutate_call(ir::Call call, uint32_t kind) { return offset_of_load(call, kind); }

  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
    auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
    const BufferVar& buffer = decl->buffer;
    const vura::BufferType type = buffer.ty();
    auto offset = frame::mutate_to<ir::PrimExpr>(*this, AnyView(type->elem_offset), kind);
    BufferVar declared = buffer;
    if (!offset.same_as(type->elem_offset)) {
      declared = vura::buffer::with_type(
          buffer, vura::BufferType::copy_with(type, type->shape, type->strides, std::move(offset),
                                              type->layout));
      redeclared_buffers.set(buffer, declared);
      ++redeclarations;
    }
    if (declared.same_as(buffer) && data.same_as(decl->data)) return decl;
    return ir::make_node<vura::DeclBuffer>(decl->span, std::move(declared), std::move(data));
  }

  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind) {
    BufferVar buffer = use_buffer(store->buffer);
    return defaults::mutate_store_with_buffer(*this, std::move(store), std::move(buffer), kind);
  }

  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind) {
    BufferVar buffer = use_buffer(tvm_ffi::convert<BufferVar>(AnyView(load->buffer)));
    return defaults::mutate_load_with_buffer(*this, load, std::move(buffer), kind);
  }

 private:
  // The load's one index, rewritten like any expression, so that a buffer
  // declared again is named by its new variable there too.
  ir::Expr offset_of_load(const ir::Call& call, uint32_t kind) {
    if (!call->op.same_as(buffer_offset_op) || call->args.size() != 1) {
      return defaults::mutate_expr_default(*this, call, kind);
    }
    auto load = tvm_ffi::convert<ir::TensorLoad>(AnyView(call->args[0]));
    if (load->indices.size() != 1) {
      throw tvm_ffi::Error("ValueError", "buffer_offset requires a one-dimensional load");
    }
    return frame::mutate_to<ir::Expr>(*this, AnyView(load->indices[0]), kind);
  }
};

// Declarations are rewritten at each occurrence; every other shared node
// once per version (outside definition regions).
constexpr frame::Override kBufferOffsetRemoverOverrides[] = {
    frame::subtype<&BufferOffsetRemover::mutate_variable>,                        // "ir.Var"
    frame::exact<&BufferOffsetRemover::mutate_call>,                              // "ir.Call"
    frame::exact<&BufferOffsetRemover::mutate_declaration, frame::kEachMeeting>,  // "vura.DeclBuffer"
    frame::exact<&BufferOffsetRemover::mutate_store>,                             // "vura.BufferStore"
    frame::exact<&BufferOffsetRemover::mutate_load>,                              // "ir.TensorLoad"
};
const frame::MutatorType BufferOffsetRemover::kType{
    kBufferOffsetRemoverOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&BufferOffsetRemover::state_version>(frame::MemoKinds::kOutsideRegions)};

}  // namespace

vura::Stmt remove_buffer_offsets(vura::Stmt body) {
  BufferOffsetRemover remover;
  return tvm_ffi::convert<vura::Stmt>(frame::run(remover, Any(std::move(body))).view());
}

}  // namespace passes::tile
