// The two mutations of pointer value-type rewriting. The first gives
// allocations, declarations, binds and "vura.buffer_data" calls the
// re-typed variables, and each access of a re-typed buffer its new index:
// with lane factor f (new lanes / old lanes) an f-lane ramp at f·k becomes
// element k, a wider ramp a ramp of elements, and a scalar read at f·k + j
// lane j of element k. The second replaces every remaining use of an old
// variable by its new one (all accesses, when accesses are not re-typed).
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/frame/downcast.h"
#include "passes/storage/access_args.h"
#include "passes/storage/value_type_rewrite.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/vector.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"

namespace passes::storage {
namespace {

using ir::PrimExpr;
using tvm::transform::utils::int_value;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;

// Both mutators answer a node from the decisions made before they run: a
// shared node is rewritten once (an allocation at each meeting).
constexpr frame::Override kVectorTypeRewriterOverrides[] = {
    frame::exact<&VectorTypeRewriter::mutate_load>,                             // "ir.TensorLoad"
    frame::exact<&VectorTypeRewriter::mutate_store>,                            // "vura.BufferStore"
    frame::exact<&VectorTypeRewriter::mutate_call>,                             // "ir.Call"
    frame::exact<&VectorTypeRewriter::mutate_binding>,                          // "vura.Bind"
    frame::exact<&VectorTypeRewriter::mutate_allocation, frame::kEachMeeting>,  // "vura.AllocBuffer"
    frame::exact<&VectorTypeRewriter::mutate_declaration>,                      // "vura.DeclBuffer"
};

// The variable entry matches derived kinds as well, so a buffer variable met as an expression
// reaches it. The load, store, allocation and declaration entries instead replace their buffer
// field themselves through buffer().
constexpr frame::Override kPointerVarSubstituterOverrides[] = {
    frame::subtype<&PointerVarSubstituter::mutate_variable>,                       // "ir.Var" and derived kinds
    frame::exact<&PointerVarSubstituter::mutate_load>,                             // "ir.TensorLoad"
    frame::exact<&PointerVarSubstituter::mutate_store>,                            // "vura.BufferStore"
    frame::exact<&PointerVarSubstituter::mutate_call>,                             // "ir.Call"
    frame::exact<&PointerVarSubstituter::mutate_allocation, frame::kEachMeeting>,  // "vura.AllocBuffer"
    frame::exact<&PointerVarSubstituter::mutate_declaration>,                      // "vura.DeclBuffer"
    frame::exact<&PointerVarSubstituter::mutate_attribute>,                        // "vura.AttrStmt"
};

// `indices` with the last one replaced.
TypedArray<PrimExpr> with_last_index(const TypedArray<PrimExpr>& indices, PrimExpr last) {
  // Works on a copy, so the array held by the original node keeps its contents. The array must not
  // be empty, since back() has no element to name then; rewrite_access throws on empty indices
  // before it calls this.
  std::vector<tvm_ffi::Any> items(indices.begin(), indices.end());
  items.back() = tvm_ffi::Any(std::move(last));
  return TypedArray<PrimExpr>(tvm_ffi::Array::from(std::move(items)));
}

// Mutates just the index arguments of a masked access, which are those from layout.first_index up
// to but not including layout.mask. For a load with arguments (buffer, i, j, mask) the result is
// the new i and j; the callers handle the buffer, the stored value and the mask themselves.
std::vector<PrimExpr> mutate_indices(frame::Mutator& mutator, const ir::Call& call,
                                     const MaskedAccessLayout& layout, uint32_t kind) {
  std::vector<PrimExpr> indices;
  for (int64_t i = layout.first_index; i < layout.mask; ++i) {
    indices.push_back(frame::mutate_to<PrimExpr>(mutator, AnyView(call->args[i]), kind));
  }
  return indices;
}

// [first] + middle + [last] as call arguments.
TypedArray<ir::Expr> call_args(std::vector<tvm_ffi::Any> first, const TypedArray<PrimExpr>& middle,
                               tvm_ffi::Any last) {
  // The indices go between the two ends, so a masked load becomes (buffer, indices..., mask) and a
  // masked store (buffer, value, indices..., mask), the same order that mutate_indices reads.
  for (AnyView item : middle) first.emplace_back(item);
  first.push_back(std::move(last));
  return TypedArray<ir::Expr>(tvm_ffi::Array::from(std::move(first)));
}

}  // namespace

// ---------------------------------------------------------------- VectorTypeRewriter
const frame::MutatorType VectorTypeRewriter::kType{
    kVectorTypeRewriterOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&VectorTypeRewriter::state_version>()};

// The operators are looked up once here, so mutate_call can recognise a call by comparing object
// identity instead of names.
VectorTypeRewriter::VectorTypeRewriter(const RewriteRecords& records,
                                       defaults::IdentityMap<ir::Var> aliases,
                                       tvm::analysis::Analyzer analyzer, bool retype_accesses)
    : Mutator(kType),
      records(records),
      aliases(std::move(aliases)),
      analyzer(std::move(analyzer)),
      masked_load_op(ir::Op::get("vura.masked_load")),
      masked_store_op(ir::Op::get("vura.masked_store")),
      access_ptr_op(ir::Op::get("vura.tvm_access_ptr")),
      buffer_data_op(ir::Op::get("vura.buffer_data")),
      retype_accesses(retype_accesses) {}

// Records are looked up under the root of an alias, so an access through a view finds the decision
// made for the buffer it views. A variable without an alias entry is looked up as itself, and the
// result is null when nothing was decided for it.
const RewriteInfo* VectorTypeRewriter::record_of(const ir::Var& var) const {
  const ir::Var* root = aliases.find(var);
  return records.find(root != nullptr ? *root : var);
}

// Gives the one new variable that stands for `buffer` in declarations, accesses and data calls.
// The cache matters for views: their variable is made here by retyped_buffer and not taken from
// the record, and a declaration and its loads must name the same object.
vura::BufferVar VectorTypeRewriter::remap_buffer(const vura::BufferVar& buffer) {
  if (const vura::BufferVar* cached = buffer_cache.find(buffer)) return *cached;
  const ir::Var* root = aliases.find(buffer);
  // A root entry may point back to the buffer itself, which counts as no alias. Only such a buffer
  // takes the record's own new_var; a view must keep a variable of its own.
  const bool own = root == nullptr || root->same_as(buffer);
  const RewriteInfo* record = records.find(own ? buffer : *root);
  vura::BufferVar result = buffer;
  if (record != nullptr && own) {
    result = tvm_ffi::convert<vura::BufferVar>(AnyView(record->new_var));
  } else if (record != nullptr) {
    // A view of a re-typed buffer: the same element type, the last extent
    // divided alike.
    result = retyped_buffer(buffer, record->new_element_type, lane_factor(*record));
  }
  // Buffers without a record are cached too, mapped to themselves, so the callers' same_as tests
  // see no change for them.
  buffer_cache.set(buffer, result);
  return result;
}

// Expects indices that are already mutated and changes just the last one; leading indices pass
// through. The returned lane is set only for a scalar read inside a wider element, and the caller
// must then either extract that lane or refuse the access.
RewrittenAccess VectorTypeRewriter::rewrite_access(const vura::BufferVar& buffer,
                                                   TypedArray<PrimExpr> indices) {
  RewrittenAccess unchanged{buffer, indices, std::nullopt};
  if (!retype_accesses) return unchanged;
  const RewriteInfo* record = record_of(buffer);
  if (record == nullptr) return unchanged;
  if (indices.empty()) {
    throw tvm_ffi::Error("ValueError", "rewritten buffer access requires at least one index");
  }
  PrimExpr last = indices[indices.size() - 1];
  // A negative lane count marks a scalable vector, whose width is not a constant, so its index
  // cannot be divided by a fixed factor. Such an access keeps its old buffer at this step.
  if (buffer.ty_in_place().dtype->dtype.lanes() < 0 || last.dtype().lanes() < 0) return unchanged;
  const int64_t factor = lane_factor(*record);

  // From here on the access names the re-typed buffer, even on the paths that leave the index as
  // it was.
  RewrittenAccess result{remap_buffer(buffer), indices, std::nullopt};
  if (std::optional<tvm::prim::Ramp> ramp = frame::clone_downcast<tvm::prim::Ramp>(last)) {
    std::optional<int64_t> lanes = int_value((*ramp)->lanes);
    // A symbolic stride gives an empty optional, which also compares unequal to 1, so only a ramp
    // with a literal unit stride and a literal lane count goes on to the division.
    if (int_value((*ramp)->stride) != 1 || !lanes) return result;
    // The check comes before the cast to uint16_t below, which would otherwise drop the high bits
    // of a large count and divide by the wrong number.
    if (*lanes >= kMaxLanes) throw tvm_ffi::Error("ValueError", "ramp lane count exceeds u16");
    // Divides by the full width of the ramp, not by the lane factor, so it relies on the base
    // being a multiple of that width.
    PrimExpr base = divide_by_factor((*ramp)->base, static_cast<uint16_t>(*lanes));
    // The ramp covers exactly one new element, so a plain scalar index replaces it: with factor 4,
    // a 4-lane ramp at 12 becomes index 3.
    if (*lanes == factor) {
      result.indices = with_last_index(indices, std::move(base));
      return result;
    }
    // The zero test comes first so that the remainder is never taken by zero. A 6-lane ramp with
    // factor 4 fails here, because it would cover one and a half elements.
    if (factor == 0 || *lanes % factor != 0) {
      throw tvm_ffi::Error("ValueError",
                           "ramp lane count is incompatible with rewritten buffer type");
    }
    // The base was divided by the whole ramp width, so it is scaled back up to count elements.
    // With factor 4, an 8-lane ramp at 16 has base 16 / 8 = 2 and 8 / 4 = 2 elements, giving a
    // 2-lane ramp at 2 * 2 = 4, which is 16 / 4.
    const int64_t elements = *lanes / factor;
    auto scaled = tvm::transform::utils::binary_op(
        "prim._OpMul", base, PrimExpr::unchecked(ir::IntImm::from_dtype(base.dtype(), elements)));
    auto element_ramp = tvm::prim::Ramp::with_span(
        std::move(scaled), (*ramp)->stride, ir::IntImm::new_("int32", elements), (*ramp)->span);
    result.indices = with_last_index(indices, PrimExpr::unchecked(std::move(element_ramp)));
    return result;
  }
  // With a factor of 1 the old and new elements are equally wide and the index already counts
  // elements. A vector index that is not a ramp also keeps its form.
  if (factor < 2 || last.dtype().lanes() > 1) return result;
  // The lane must be known at compile time, so the index has to be a multiple of the factor plus a
  // constant. With factor 4, 8x + 5 passes as 8 % 4 is 0, while 2x + 1 fails as its lane would
  // depend on x. A constant index has coefficient 0 and passes.
  tvm::analysis::ModularSet alignment = analyzer.modular_set(last);
  if (alignment->coefficient % factor != 0) {
    throw tvm_ffi::Error("ValueError",
                         "scalar access alignment is incompatible with rewritten buffer type");
  }
  result.indices = with_last_index(indices, divide_by_factor(last, static_cast<uint16_t>(factor)));
  // For 8x + 5 and factor 4 the lane is 5 % 4 = 1, and the index above becomes (8x + 5) / 4 = 2x +
  // 1. The remainder is reduced again because it may exceed the factor when the coefficient is a
  // larger multiple of it.
  result.lane = alignment->remainder % factor;
  return result;
}

// The indices are mutated before the access is rewritten, so a load nested inside an index is
// already in its final form when the alignment of that index is analysed.
ir::Expr VectorTypeRewriter::mutate_load(ir::TensorLoad load, uint32_t kind) {
  auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(load->indices), kind);
  RewrittenAccess access = rewrite_access(buffer, std::move(indices));
  // Returning the same object when nothing changed lets the enclosing nodes notice that they need
  // no rebuilding either.
  if (access.buffer.same_as(load->buffer) &&
      defaults::array_same_as(access.indices, load->indices)) {
    return load;
  }
  // The load is built from the new buffer, not copied from the old node, whose type would still be
  // that of the old element.
  auto rewritten =
      ir::TensorLoad::from_buffer_with_span(access.buffer, index_exprs(access.indices), load->span);
  if (!access.lane) return rewritten;
  // The new load yields a whole vector element while the users of the old one expect a scalar.
  // With factor 4, a read at 4k + 3 becomes lane 3 extracted from element k.
  return tvm::prim::Shuffle::extract_element(PrimExpr::unchecked(std::move(rewritten)),
                                             static_cast<int32_t>(*access.lane), load->span);
}

vura::Stmt VectorTypeRewriter::mutate_store(vura::BufferStore store, uint32_t kind) {
  auto value = frame::mutate_to<PrimExpr>(*this, AnyView(store->value), kind);
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(store->indices), kind);
  RewrittenAccess access = rewrite_access(store->buffer, std::move(indices));
  // A lane here means a scalar write into part of a wider element. One store can only replace the
  // whole element, so the access cannot be expressed and the rewrite stops.
  if (access.lane) throw tvm_ffi::Error("ValueError", "a buffer store cannot use a scalar shuffle");
  if (access.buffer.same_as(store->buffer) && value.same_as(store->value) &&
      defaults::array_same_as(access.indices, store->indices)) {
    return store;
  }
  return ir::make_node<vura::BufferStore>(store->span, std::move(access.buffer), std::move(value),
                                          std::move(access.indices));
}

ir::Expr VectorTypeRewriter::mutate_call(ir::Call call, uint32_t kind) {
  const tvm_ffi::ObjectRef& op = call->op;
  if (op.same_as(masked_load_op)) {
    const MaskedAccessLayout layout = masked_access_layout(call, false);
    auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(call->args[0]));
    std::vector<PrimExpr> indices = mutate_indices(*this, call, layout, kind);
    auto mask = frame::mutate_to<ir::Expr>(*this, AnyView(call->args[layout.mask]), kind);
    // The indices are copied because they are needed twice: here to work out the type, and then
    // moved into rewrite_access.
    std::vector<ir::Expr> index_exprs(indices.begin(), indices.end());
    // The result type is derived from the old buffer before the access is rewritten, so the call
    // keeps the type that its users were built against.
    ir::Type type =
        ir::TensorLoad::from_buffer_with_span(buffer, std::move(index_exprs), call->span)->ty;
    RewrittenAccess access = rewrite_access(buffer, ir::typed_array(std::move(indices)));
    // Only mutate_load wraps its result in an extraction, so a lane returned for a masked call has
    // nowhere to go and must be an error.
    if (access.lane) {
      throw tvm_ffi::Error("ValueError",
                           "a masked vector load cannot be rewritten into a scalar shuffle");
    }
    return ir::Call::copy_with(
        call, std::move(type), call->op,
        call_args({tvm_ffi::Any(access.buffer)}, access.indices, tvm_ffi::Any(mask)));
  }
  if (op.same_as(masked_store_op)) {
    const MaskedAccessLayout layout = masked_access_layout(call, true);
    auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(call->args[0]));
    auto value = frame::mutate_to<PrimExpr>(*this, AnyView(call->args[1]), kind);
    // Value, indices and mask are mutated in argument order; the buffer argument is not mutated
    // but replaced through rewrite_access.
    std::vector<PrimExpr> indices = mutate_indices(*this, call, layout, kind);
    auto mask = frame::mutate_to<ir::Expr>(*this, AnyView(call->args[layout.mask]), kind);
    RewrittenAccess access = rewrite_access(buffer, ir::typed_array(std::move(indices)));
    if (access.lane) {
      throw tvm_ffi::Error("ValueError",
                           "a masked vector store cannot be rewritten into a scalar shuffle");
    }
    return ir::Call::copy_with(call, ir::PrimType::from_dtype(DataType()), call->op,
                               call_args({tvm_ffi::Any(access.buffer), tvm_ffi::Any(value)},
                                         access.indices, tvm_ffi::Any(mask)));
  }
  // Goes through remap_buffer, so the data of a view becomes the data of the re-typed view and not
  // that of its root. The call is built anew, so its pointer type follows the new buffer.
  if (op.same_as(buffer_data_op) && call->args.size() == 1) {
    auto var = tvm_ffi::convert<ir::Var>(AnyView(call->args[0]));
    return vura::buffer::data(remap_buffer(tvm_ffi::convert<vura::BufferVar>(AnyView(var))));
  }
  if (op.same_as(access_ptr_op)) return mutate_access_ptr(std::move(call), kind);
  return defaults::mutate_expr_default(*this, std::move(call), kind);
}

// (type annotation, data, offset, extent, access mask): the data of the
// re-typed variable, offset and extent counted in its elements.
ir::Expr VectorTypeRewriter::mutate_access_ptr(ir::Call call, uint32_t kind) {
  auto rewritten =
      ir::narrow<ir::Call>(defaults::mutate_expr_default(*this, std::move(call), kind));
  // The code below reads arguments 1 to 4, so a call with fewer than five arguments is returned
  // after the default mutation alone.
  if (!retype_accesses || rewritten->args.size() <= 4) return rewritten;
  std::optional<ir::Var> data = get_buffer_data_var(rewritten->args[1], buffer_data_op);
  const RewriteInfo* record = data ? record_of(*data) : nullptr;
  if (record == nullptr) return rewritten;
  const uint16_t factor = lane_factor(*record);
  PrimExpr offset =
      divide_by_factor(tvm_ffi::convert<PrimExpr>(AnyView(rewritten->args[2])), factor);
  PrimExpr extent =
      divide_by_factor(tvm_ffi::convert<PrimExpr>(AnyView(rewritten->args[3])), factor);
  ir::Expr new_data = record->new_var;
  if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(new_data))) {
    new_data = vura::buffer::data(*buffer);
  }
  // Only the element type of the pointer comes from the record; the storage scope is carried over
  // from the data, so the pointer stays in the same memory space.
  auto pointer = tvm_ffi::convert<ir::PointerType>(AnyView(new_data->ty));
  ir::Type type = ir::PointerType::new_(ir::PrimType::from_dtype(record->new_element_type),
                                        pointer->storage_scope.view());
  std::vector<ir::Expr> args{type_annotation(record->new_element_type), std::move(new_data),
                             std::move(offset), std::move(extent), rewritten->args[4]};
  return ir::Call::copy_with(rewritten, std::move(type), rewritten->op,
                             ir::typed_array(std::move(args)));
}

vura::Stmt VectorTypeRewriter::mutate_binding(vura::Bind bind, uint32_t kind) {
  auto value = frame::mutate_to<ir::Expr>(*this, AnyView(bind->value), kind);
  ir::Var var = bind->var;
  // Looks up the bound variable directly and not through record_of, because a binding introduces
  // its own variable and must not take the one of an alias root.
  if (const RewriteInfo* record = records.find(bind->var)) {
    var = record->new_var;
    // The bound value has to be a call, and the conversion fails for anything else. The call is
    // rebuilt with the same operator, arguments and attributes but the type of the new variable,
    // so that both sides of the binding agree.
    auto call = tvm_ffi::convert<ir::Call>(AnyView(value));
    value = ir::Call::from_complete_fields(call->span, var->ty, call->op, call->args, call->attrs,
                                           call->type_list);
  }
  if (var.same_as(bind->var) && value.same_as(bind->value)) return bind;
  return ir::make_node<vura::Bind>(bind->span, std::move(var), std::move(value));
}

// Only the variable is swapped: element type and extents belong to the buffer's type, which the
// new variable already carries.
vura::Stmt VectorTypeRewriter::mutate_allocation(vura::AllocBuffer alloc) {
  vura::BufferVar buffer = remap_buffer(alloc->buffer);
  if (buffer.same_as(alloc->buffer)) return alloc;
  return vura::AllocBuffer::copy_with(alloc, std::move(buffer));
}

// The data is mutated first, so it already points at the re-typed root. The variable then comes
// from the same cache that the accesses use, which makes this declaration define exactly what they
// name.
vura::Stmt VectorTypeRewriter::mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
  auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
  vura::BufferVar buffer = remap_buffer(decl->buffer);
  if (buffer.same_as(decl->buffer) && data.same_as(decl->data)) return decl;
  return ir::make_node<vura::DeclBuffer>(decl->span, std::move(buffer), std::move(data));
}

// ---------------------------------------------------------------- PointerVarSubstituter
const frame::MutatorType PointerVarSubstituter::kType{
    kPointerVarSubstituterOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&PointerVarSubstituter::state_version>()};

PointerVarSubstituter::PointerVarSubstituter(defaults::IdentityMap<ir::Var> substitutions)
    : Mutator(kType),
      substitutions(std::move(substitutions)),
      buffer_data_op(ir::Op::get("vura.buffer_data")) {}

// Makes a single step: with a mapped to b and b mapped to c, a gives b. A variable without an
// entry is returned as the same object, which the callers rely on to detect that nothing changed.
ir::Var PointerVarSubstituter::variable(const ir::Var& var) const {
  const ir::Var* substitute = substitutions.find(var);
  return substitute != nullptr ? *substitute : var;
}

// Follows the rule of variable(), but the substitute must itself be a buffer variable, otherwise
// the conversion throws.
vura::BufferVar PointerVarSubstituter::buffer(const vura::BufferVar& buffer) const {
  const ir::Var* substitute = substitutions.find(buffer);
  if (substitute == nullptr) return buffer;
  return tvm_ffi::convert<vura::BufferVar>(AnyView(*substitute));
}

// Unlike VectorTypeRewriter::mutate_load, this never divides an index: only the buffer is
// exchanged, and the indices change just where they mention a substituted variable themselves.
ir::Expr PointerVarSubstituter::mutate_load(ir::TensorLoad load, uint32_t kind) {
  vura::BufferVar new_buffer = buffer(tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer)));
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(load->indices), kind);
  if (new_buffer.same_as(load->buffer) && defaults::array_same_as(indices, load->indices))
    return load;
  return ir::TensorLoad::from_buffer_with_span(std::move(new_buffer), index_exprs(indices),
                                               load->span);
}

vura::Stmt PointerVarSubstituter::mutate_store(vura::BufferStore store, uint32_t kind) {
  vura::BufferVar new_buffer = buffer(store->buffer);
  auto value = frame::mutate_to<PrimExpr>(*this, AnyView(store->value), kind);
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(store->indices), kind);
  if (new_buffer.same_as(store->buffer) && value.same_as(store->value) &&
      defaults::array_same_as(indices, store->indices)) {
    return store;
  }
  return ir::make_node<vura::BufferStore>(store->span, std::move(new_buffer), std::move(value),
                                          std::move(indices));
}

// The default mutation runs first and puts the new variable into the argument. A
// "vura.buffer_data" call is then built again from that variable, since the copied call would keep
// the pointer type of the old one.
ir::Expr PointerVarSubstituter::mutate_call(ir::Call call, uint32_t kind) {
  auto rewritten =
      ir::narrow<ir::Call>(defaults::mutate_expr_default(*this, std::move(call), kind));
  if (!rewritten->op.same_as(buffer_data_op) || rewritten->args.size() != 1) return rewritten;
  // An argument that is not a buffer variable is left alone here instead of raising an error.
  if (auto target = tvm_ffi::try_convert<vura::BufferVar>(AnyView(rewritten->args[0]))) {
    return vura::buffer::data(*target);
  }
  return rewritten;
}

vura::Stmt PointerVarSubstituter::mutate_allocation(vura::AllocBuffer alloc) {
  vura::BufferVar new_buffer = buffer(alloc->buffer);
  if (new_buffer.same_as(alloc->buffer)) return alloc;
  return vura::AllocBuffer::copy_with(alloc, std::move(new_buffer));
}

vura::Stmt PointerVarSubstituter::mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
  auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
  vura::BufferVar new_buffer = buffer(decl->buffer);
  if (new_buffer.same_as(decl->buffer) && data.same_as(decl->data)) return decl;
  return ir::make_node<vura::DeclBuffer>(decl->span, std::move(new_buffer), std::move(data));
}

// An attribute attached to an old variable has to follow it to the new one, or it would refer to a
// variable that is no longer allocated. The value and body are mutated first by the default.
vura::Stmt PointerVarSubstituter::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  auto rewritten =
      ir::narrow<vura::AttrStmt>(defaults::mutate_stmt_default(*this, std::move(attr), kind));
  // The node of an attribute can be of many kinds, such as an iteration variable, so one that is
  // not a variable is no error and keeps its place.
  auto node = tvm_ffi::try_convert<ir::Var>(rewritten->node.view());
  if (!node) return rewritten;
  ir::Var substitute = variable(*node);
  if (substitute.same_as(*node)) return rewritten;
  return vura::AttrStmt::copy_with(rewritten, tvm_ffi::Any(std::move(substitute)),
                                   rewritten->attr_key, rewritten->value, rewritten->body);
}

}  // namespace passes::storage
