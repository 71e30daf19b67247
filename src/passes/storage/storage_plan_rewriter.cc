// The body moved onto a storage plan. Every allocation of the input goes
// away; each planned storage is allocated once, at the front of its
// attachment scope (a launch attribute or parallel loop; the function body
// for the rest, placed by the driver) or right after the binding its type
// needs. A buffer that shares another's storage is declared over that
// storage's data, and its accesses reach it at the buffer's offset inside
// the storage, added to the last index.
#include <optional>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/frame/mutator.h"
#include "passes/storage/access_args.h"
#include "passes/storage/storage_plan.h"
#include "passes/storage/value_error.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::storage {
namespace {

using ir::PrimExpr;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;

// `index` moved `offset_bits` further into a storage of `bits`-wide elements.
PrimExpr remap_offset(PrimExpr index, uint64_t offset_bits, uint64_t bits) {
  // The width check comes before the zero-offset return, so an access type of zero width fails
  // even at offset 0. An offset of 96 bits is element 3 of 32-bit elements, but lies inside a
  // 64-bit element and is refused, since no whole index can name it.
  if (bits == 0 || offset_bits % bits != 0) {
    fail("a merged storage offset is not aligned to the accessed element type");
  }
  if (offset_bits == 0) return index;
  const uint64_t elements = offset_bits / bits;
  // The count is cast to int64_t for the literal below, so a value of 2^63 or more would turn
  // negative.
  if (elements >= (uint64_t{1} << 63)) fail("a merged storage offset does not fit i64");
  // The literal takes the index's own dtype, so both operands of the addition agree. The dtype has
  // to be read before the index is moved from.
  const tvm_ffi::DataType dtype = index.dtype();
  auto literal = ir::IntImm::from_dtype(dtype, static_cast<int64_t>(elements));
  if (dtype.code() == 3 && (dtype.bits() != 0 || dtype.lanes() != 0)) {
    throw tvm_ffi::Error("TypeError", "PrimType cannot represent an opaque pointer; use a pointer type");
  }
  // With an offset of 96 bits and 32-bit elements, index i becomes 3 + i.
  return tvm::transform::utils::binary_op("prim._OpAdd", PrimExpr::unchecked(std::move(literal)),
                                          std::move(index));
}

// Only the last index moves; the ones before it are kept. `buffer` must be the buffer the access
// named in the input, because the bit width of its dtype turns the offset from bits into elements.
TypedArray<PrimExpr> remap_indices(const vura::BufferVar& buffer, TypedArray<PrimExpr> indices,
                                   uint64_t offset_bits) {
  // Returning the same array at offset 0 also lets an access without indices through; such an
  // access fails only when there is an offset to add.
  if (offset_bits == 0) return indices;
  if (indices.size() == 0) fail("a remapped buffer access requires an index");
  std::vector<PrimExpr> out;
  for (int64_t i = 0; i < indices.size(); ++i) out.push_back(indices[i]);
  out.back() = remap_offset(std::move(out.back()), offset_bits,
                            buffer.ty_in_place().dtype->dtype.bits());
  return ir::typed_array(std::move(out));
}

using Statements = std::vector<vura::Stmt>;

// Holds a reference to the plan and pointers into its entries, so the plan must outlive the
// rewriter and stay unchanged during the run. Lookups in the plan and in the two allocation maps
// go by node identity and are keyed by nodes of the input body, so each method looks up the node
// it was given, not its mutated copy.
struct StoragePlanRewriter : frame::Mutator {
  explicit StoragePlanRewriter(const StoragePlan& plan)
      : Mutator(kType),
        plan(plan),
        masked_load_op(ir::Op::get("vura.masked_load")),
        masked_store_op(ir::Op::get("vura.masked_store")),
        access_ptr_op(ir::Op::get("vura.tvm_access_ptr")) {
    // Each entry goes into at most one list, and a binding wins over an attachment scope. An entry
    // with neither is skipped here, because the caller puts its allocation in front of the
    // rewritten body.
    for (const PlannedStorage& entry : plan.entries) {
      if (entry.after_bind) {
        // An existing list is returned as it is, so a second storage waiting for the same binding
        // is appended behind the first.
        after_binds.try_emplace(*entry.after_bind).first->push_back(entry.allocation);
      } else if (entry.attach_scope) {
        attached.try_emplace(*entry.attach_scope).first->push_back(entry.allocation);
      }
    }
  }
  static const frame::MutatorType kType;

  const StoragePlan& plan;
  // Input buffer to the variable that replaces it. The declaration and all accesses must name the
  // same variable, so it is made on first request and then reused.
  defaults::IdentityMap<vura::BufferVar> remapped_buffers;
  // The allocations emitted at the front of each attachment scope's body,
  // and after each binding, in plan order.
  defaults::IdentityMap<Statements> attached;
  defaults::IdentityMap<Statements> after_binds;
  ir::Op masked_load_op;
  ir::Op masked_store_op;
  ir::Op access_ptr_op;

  // Where an access goes. The offset stays in bits because the element width depends on the
  // access, and `storage` points into the plan's entries.
  struct Remapped {
    vura::BufferVar buffer;
    uint64_t offset_bits;
    const PlannedStorage* storage;
  };

  // Gives nothing for a buffer the plan does not place, the buffer itself when it is the storage's
  // own variable, and otherwise its replacement variable.
  std::optional<Remapped> remap_buffer(const vura::BufferVar& buffer) {
    auto found = plan.remap(buffer);
    if (!found) return std::nullopt;
    auto [storage, placement] = *found;
    if (buffer.same_as(storage->buffer)) return Remapped{buffer, placement.offset_bits, storage};
    // The buffer is stored first as a placeholder and overwritten when the entry is new. The
    // replacement has the storage's name but keeps the buffer's own type, so accesses still see
    // their own element type and shape.
    auto [entry, inserted] = remapped_buffers.try_emplace(buffer, buffer);
    if (inserted) {
      *entry = vura::buffer::with_name_and_type(buffer, storage->buffer->name, buffer.ty());
    }
    return Remapped{*entry, placement.offset_bits, storage};
  }

  // `body` behind the allocations attached to `original`, if any.
  vura::Stmt with_attached(const vura::Stmt& original, vura::Stmt body) const {
    // Handing back the very same body when nothing is attached lets the callers detect that case
    // with same_as and keep their node.
    const Statements* allocations = attached.find(original);
    if (allocations == nullptr) return body;
    // The list is copied, since the map keeps its own, and the body goes last so that it can use
    // every storage allocated before it.
    Statements stmts = *allocations;
    stmts.push_back(std::move(body));
    return vura::Stmt::sequence_with_span(std::move(stmts), std::nullopt);
  }

  PrimExpr mutate_prim(const PrimExpr& expr, uint32_t kind) {
    return frame::mutate_to<PrimExpr>(*this, AnyView(expr), kind);
  }
  TypedArray<PrimExpr> mutate_indices(const TypedArray<PrimExpr>& indices, uint32_t kind) {
    return frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(indices), kind);
  }

  // These three calls carry a buffer among their arguments together with indices or an offset. The
  // default walk would treat the buffer as a bare variable, which mutate_variable swaps for the
  // storage without adjusting any index, and refuses at a non-zero offset.
  ir::Expr mutate_call(ir::Call call, uint32_t kind) {
    if (call->op.same_as(masked_load_op)) return mutate_masked(call, false, kind);
    if (call->op.same_as(masked_store_op)) return mutate_masked(call, true, kind);
    if (call->op.same_as(access_ptr_op)) return mutate_access_ptr(call, kind);
    return defaults::mutate_expr_default(*this, std::move(call), kind);
  }

  // The arguments are the buffer, the value for a store, the indices from first_index up to the
  // mask, and the mask itself. They are rebuilt in that order below.
  ir::Expr mutate_masked(const ir::Call& call, bool is_store, uint32_t kind) {
    const MaskedAccessLayout layout = masked_access_layout(call, is_store);
    const TypedArray<ir::Expr>& args = call->args;
    auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(args[0]));
    std::optional<PrimExpr> value;
    if (is_store) value = mutate_prim(tvm_ffi::convert<PrimExpr>(AnyView(args[1])), kind);
    std::vector<PrimExpr> indices;
    for (int64_t i = layout.first_index; i < layout.mask; ++i) {
      indices.push_back(mutate_prim(tvm_ffi::convert<PrimExpr>(AnyView(args[i])), kind));
    }
    std::optional<Remapped> remapped = remap_buffer(buffer);
    vura::BufferVar target = remapped ? remapped->buffer : buffer;
    // A buffer without a placement passes offset 0, which leaves its indices as mutated. The width
    // comes from the input buffer, not from the storage, whose element type may differ.
    TypedArray<PrimExpr> new_indices =
        remap_indices(buffer, ir::typed_array(std::move(indices)), remapped ? remapped->offset_bits : 0);
    // The type of a masked load is found by building a plain load of the new buffer at the new
    // indices and taking its type; that load is then dropped.
    ir::Type type = is_store ? ir::Type(ir::PrimType::from_dtype(tvm_ffi::DataType(3, 0, 0)))
                             : ir::TensorLoad::from_buffer_with_span(target, index_exprs(new_indices),
                                                                     call->span)
                                   ->ty;
    auto predicate = frame::mutate_to<ir::Expr>(*this, AnyView(args[layout.mask]), kind);
    std::vector<ir::Expr> new_args{target};
    if (value) new_args.push_back(*value);
    for (int64_t i = 0; i < new_indices.size(); ++i) new_args.push_back(new_indices[i]);
    new_args.push_back(std::move(predicate));
    return ir::Call::copy_with(call, std::move(type), call->op, ir::typed_array(std::move(new_args)));
  }

  // The result points straight at the storage's own variable, so the plan is asked directly and no
  // replacement variable is made. The type annotation and the fifth argument are passed on
  // unmutated.
  ir::Expr mutate_access_ptr(ir::Call call, uint32_t kind) {
    const TypedArray<ir::Expr>& args = call->args;
    if (args.size() != 5) fail("tvm_access_ptr requires five arguments");
    std::optional<ir::Var> data = buffer_data_var(args[1]);
    std::optional<vura::BufferVar> buffer;
    if (data) buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(*data));
    auto found = buffer ? plan.remap(*buffer) : std::nullopt;
    // A second argument that stands for no variable, for one that is not a buffer, or for a buffer
    // without a placement takes the default walk.
    if (!found) return defaults::mutate_expr_default(*this, std::move(call), kind);
    auto [storage, placement] = *found;
    auto type_annotation = tvm_ffi::convert<PrimExpr>(AnyView(args[0]));
    PrimExpr offset = mutate_prim(tvm_ffi::convert<PrimExpr>(AnyView(args[2])), kind);
    PrimExpr extent = mutate_prim(tvm_ffi::convert<PrimExpr>(AnyView(args[3])), kind);
    const tvm_ffi::DataType access = type_annotation.dtype();
    // The offset counts elements of the annotated access type, lanes included. For a placement at
    // 256 bits, an access of four 32-bit lanes is 128 bits wide and moves by 2, while a scalar
    // 32-bit access moves by 8.
    offset = remap_offset(std::move(offset), placement.offset_bits,
                          uint64_t{access.bits()} * static_cast<uint64_t>(access.lanes()));
    return ir::Call::with_metadata(call->ty, call->op,
                                   {std::move(type_annotation), storage->buffer, std::move(offset),
                                    std::move(extent), args[4]},
                                   call->attrs, {}, call->span);
  }

  // Vectorized loops are refused before anything inside them is rewritten.
  vura::Stmt mutate_loop(vura::For loop, uint32_t kind) {
    if (loop->kind == vura::VECTORIZED) fail("VectorizeLoop must run before StorageRewrite");
    auto mutated = tvm_ffi::convert<vura::For>(
        AnyView(defaults::mutate_stmt_default(*this, loop, kind)));
    // The allocations are added after the body has been walked. Added earlier, they would reach
    // mutate_allocation, which turns a storage's own allocation into a no-op.
    vura::Stmt body = with_attached(loop, mutated->body);
    if (body.same_as(mutated->body)) return mutated;
    std::optional<ir::Expr> step;
    if (std::optional<PrimExpr> given = mutated->step.value()) step = *std::move(given);
    return vura::For::with_metadata(mutated->loop_var, mutated->min, mutated->extent,
                                    mutated->kind, std::move(body), mutated->thread_binding.value(),
                                    mutated->annotations, std::move(step), std::nullopt);
  }

  // Works as mutate_loop does: the body is walked first, then the allocations attached to the
  // input statement go in front of it, and the node is rebuilt only if there were some.
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
    auto mutated = tvm_ffi::convert<vura::AttrStmt>(
        AnyView(defaults::mutate_stmt_default(*this, attr, kind)));
    vura::Stmt body = with_attached(attr, mutated->body);
    if (body.same_as(mutated->body)) return mutated;
    return vura::AttrStmt::with_span(mutated->node, mutated->attr_key.view(), mutated->value,
                                     std::move(body), std::nullopt);
  }

  // The binding must stay in front, because the types of the buffers allocated behind it read the
  // variable it defines. One statement may thus become a sequence.
  vura::Stmt mutate_bind(vura::Bind bind, uint32_t kind) {
    vura::Stmt mutated = defaults::mutate_stmt_default(*this, bind, kind);
    const Statements* allocations = after_binds.find(bind);
    if (allocations == nullptr) return mutated;
    Statements stmts{std::move(mutated)};
    stmts.insert(stmts.end(), allocations->begin(), allocations->end());
    return vura::Stmt::sequence_with_span(std::move(stmts), std::nullopt);
  }

  // If a owns a storage and b shares it, the allocation of a becomes a no-op, since the planned
  // one stands elsewhere, and that of b becomes a declaration over a's data. An allocation without
  // a placement also becomes a no-op. The declaration starts at the front of the storage; the
  // offset is added at each access.
  vura::Stmt mutate_allocation(vura::AllocBuffer alloc) {
    std::optional<Remapped> remapped = remap_buffer(alloc->buffer);
    if (!remapped || alloc->buffer.same_as(remapped->storage->buffer)) return vura::Evaluate::from_i64(0);
    return vura::DeclBuffer::with_span(remapped->buffer, vura::buffer::data(remapped->storage->buffer),
                                       std::nullopt);
  }

  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
    auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
    std::optional<Remapped> remapped = remap_buffer(decl->buffer);
    // A placed buffer is declared over its storage's data, and the mutated data expression is used
    // only when there is no placement.
    if (remapped) {
      return ir::make_node<vura::DeclBuffer>(decl->span, remapped->buffer,
                                             vura::buffer::data(remapped->storage->buffer));
    }
    if (data.same_as(decl->data)) return decl;
    return ir::make_node<vura::DeclBuffer>(decl->span, decl->buffer, std::move(data));
  }

  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind) {
    auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
    TypedArray<PrimExpr> indices = mutate_indices(load->indices, kind);
    static tvm_ffi::GlobalFunction buffer_load("vura.BufferLoad");
    // A placed buffer gets a new load even at offset 0, because its variable may have changed.
    // Otherwise the input node is returned when no index changed, which keeps untouched parts of
    // the tree shared.
    if (std::optional<Remapped> remapped = remap_buffer(buffer)) {
      return ir::call_host<ir::Expr>(buffer_load, remapped->buffer,
                                     remap_indices(buffer, std::move(indices), remapped->offset_bits),
                                     load->span.ref());
    }
    if (defaults::array_same_as(indices, load->indices)) return load;
    return ir::call_host<ir::Expr>(buffer_load, buffer, indices, load->span.ref());
  }

  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind) {
    PrimExpr value = mutate_prim(store->value, kind);
    TypedArray<PrimExpr> indices = mutate_indices(store->indices, kind);
    // For a buffer of 32-bit elements placed at 128 bits, a store at [i, j] goes to [i, 4 + j] of
    // the replacement variable. The value was mutated above, so loads inside it are already
    // redirected.
    if (std::optional<Remapped> remapped = remap_buffer(store->buffer)) {
      return ir::make_node<vura::BufferStore>(
          store->span, remapped->buffer, std::move(value),
          remap_indices(store->buffer, std::move(indices), remapped->offset_bits));
    }
    if (value.same_as(store->value) && defaults::array_same_as(indices, store->indices)) return store;
    return ir::make_node<vura::BufferStore>(store->span, store->buffer, std::move(value),
                                            std::move(indices));
  }

  // A bare reference names the storage; one at a non-zero offset would
  // silently name the storage's start instead of the buffer.
  ir::Expr mutate_variable(ir::Var var) {
    auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(var));
    if (!buffer) return var;
    auto found = plan.remap(*buffer);
    if (!found) return var;
    if (found->second.offset_bits != 0) {
      fail("a buffer placed at a non-zero offset of merged storage cannot be referenced directly");
    }
    // This is the storage's own variable, with the storage's type, and not the replacement that
    // loads and stores use.
    return found->first->buffer;
  }
};

// A method runs for a node kind only if it is listed here; the masked and access-pointer methods
// are reached through mutate_call. Other kinds take the default walk named in kType.
constexpr frame::Override kStoragePlanRewriterOverrides[] = {
    frame::exact<&StoragePlanRewriter::mutate_call>,         // "ir.Call"
    frame::exact<&StoragePlanRewriter::mutate_loop>,         // "vura.For"
    frame::exact<&StoragePlanRewriter::mutate_attribute>,    // "vura.AttrStmt"
    frame::exact<&StoragePlanRewriter::mutate_allocation>,   // "vura.AllocBuffer"
    frame::exact<&StoragePlanRewriter::mutate_declaration>,  // "vura.DeclBuffer"
    frame::exact<&StoragePlanRewriter::mutate_load>,         // "ir.TensorLoad"
    frame::exact<&StoragePlanRewriter::mutate_store>,        // "vura.BufferStore"
    frame::exact<&StoragePlanRewriter::mutate_bind>,         // "vura.Bind"
    frame::subtype<&StoragePlanRewriter::mutate_variable>,   // "ir.Var" and derived kinds
};
// The plan is fixed for the run and a remapped buffer is made once, so a
// node's answer depends on the node alone.
const frame::MutatorType StoragePlanRewriter::kType{kStoragePlanRewriterOverrides,
                                                    &defaults::mutate_stmt_expr_default,
                                                    frame::ValueRewrite::kInRun,
                                                    frame::kStateFree};

}  // namespace

// The result lacks the allocations of entries that have neither an attachment scope nor a binding;
// the caller must put them in front. A new rewriter is made for each call, so replacement
// variables are not shared between runs.
vura::Stmt rewrite_onto_plan(const vura::Stmt& body, const StoragePlan& plan) {
  StoragePlanRewriter rewriter(plan);
  return tvm_ffi::convert<vura::Stmt>(frame::run(rewriter, tvm_ffi::Any(body)).view());
}

}  // namespace passes::storage
