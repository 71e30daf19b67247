// Layout clean-up ("vura.LowerVURaCleanup") runs right after tile-primitive
// dispatch in the host's "vura.LowerVURa" pipeline, and is exported for
// direct use as well. Dispatch leaves buffers typed with tile layouts; this
// pass gives every buffer that is defined or accessed a flattened form
// without a layout, and every load and store the element offset (for a
// Trainium layout, the coordinate on each axis) that the layout assigns to
// its indices. A buffer parameter with a layout keeps its place in the
// signature, without the layout, and the body starts by declaring its
// flattened buffer over the parameter's data. The second stage then
// resolves "vura.buffer_offset" calls (buffer_offset_removal.cc).
//
// Each buffer is flattened once per run, when it is first defined or
// accessed, also when flattening leaves it as it is. A buffer declared as a
// view of another ("vura.buffer_data" of it) shares that buffer's storage
// root, whose flattened data its "vura.buffer_data" calls read.
//
//   Var          a flattened buffer becomes its replacement
//   Call         "vura.buffer_data"(buffer) reads its flattened root's data
//   AllocBuffer  allocates the flattened buffer
//   DeclBuffer   declares the flattened buffer; records the storage root
//   BufferStore  writes the flattened buffer at the layout's offset
//   TensorLoad   reads the flattened buffer at the layout's offset
#include "passes/tile/lower_vura_cleanup.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/store_rebuild.h"
#include "passes/frame/mutator.h"
#include "passes/tile/buffer_offset_removal.h"
#include "passes/tile/thread_hierarchy.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/arrays.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/layout.h"

namespace passes::tile {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;
using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;
using vura::BufferVar;
using vura::stmt::PrimFunc;

// What the pass makes of a buffer's layout.
enum class LayoutForm : uint8_t {
  kNone,        // no layout
  kTrainium,    // a tile layout over the Trainium axes
  kThreadTile,  // another tile layout that uses a thread axis
  kTile,        // any other tile layout
  kOther,       // a layout of another kind
};

// The dimensions of a flattened Trainium buffer: the layout's span or size
// along each axis, by the buffer's scope.
struct TrainiumDim {
  std::string_view axis;
  bool span;
};
constexpr TrainiumDim kPsumDims[] = {{"Bank", true}, {"P", false}, {"F", true}};
constexpr TrainiumDim kOtherDims[] = {{"P", false}, {"F", true}};

std::span<const TrainiumDim> trainium_dims(const vura::BufferTypeObj& type) {
  if (type.scope.view() == "trn.psum") return kPsumDims;
  return kOtherDims;
}

// The host's answers about one layout object, asked once per run.
struct LayoutFacts {
  LayoutForm form;
  std::optional<vura::Layout> canonical;  // asked at the first access
};

PrimExpr prim_expr(ir::Expr expr) { return PrimExpr::unchecked(std::move(expr)); }

struct LayoutApplier : frame::Mutator {
  explicit LayoutApplier(bool trainium_target)
      : Mutator(kType),
        trainium_target(trainium_target),
        analyzer(tvm::analysis::Analyzer::new_()),
        buffer_data_op(ir::Op::get("vura.buffer_data")) {}
  static const frame::MutatorType kType;

  bool trainium_target;  // the target's kind is "trn"
  tvm::analysis::Analyzer analyzer;
  // Every buffer flattened so far, to its flattened form (itself when
  // flattening left it unchanged).
  defaults::IdentityMap<BufferVar> flattened_buffers;
  defaults::IdentityMap<BufferVar> storage_roots;  // every buffer defined so far
  ir::Op buffer_data_op;
  defaults::IdentityMap<LayoutFacts> layouts;  // by layout object
  // The version of the type's memo: a statement's or expression's rewrite
  // depends on the buffer maps only where it read an entry that changes
  // later, a buffer used before it was flattened or a storage root recorded
  // again.
  defaults::IdentitySet used_unflattened;
  uint64_t changed_reads = 0;
  uint64_t state_version() const { return changed_reads; }

  void record_root(const BufferVar& buffer, const BufferVar& root) {
    auto [recorded, inserted] = storage_roots.try_emplace(buffer, root);
    if (inserted) return;
    *recorded = root;
    ++changed_reads;
  }
  BufferVar use_buffer(const BufferVar& buffer) {
    if (const BufferVar* flat = flattened_buffers.find(buffer)) return *flat;
    used_unflattened.try_emplace(buffer);
    return buffer;
  }
  BufferVar flatten_buffer(const BufferVar& buffer, bool for_allocation);
  TypedArray<PrimExpr> flattened_indices(const BufferVar& buffer,
                                         const TypedArray<PrimExpr>& indices);

  // ------------------------------------------------------------ overrides
  ir::Expr mutate_variable(ir::Var var) {
    if (!tvm_ffi::TypeTraits<BufferVar>::check_any_strict(AnyView(var))) return var;
    return use_buffer(BufferVar::unchecked(std::move(var)));
  }
  ir::Expr mutate_call(ir::Call call, uint32_t kind) { return read_buffer_data(call, kind); }
  vura::Stmt mutate_allocation(vura::AllocBuffer alloc);
  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind) { return rewrite_load(load, kind); }

 private:
  LayoutFacts& facts_of(const tvm_ffi::ObjectRef& layout);
  LayoutForm form_of(const vura::BufferTypeObj& type) {
    return type.layout.defined() ? facts_of(type.layout).form : LayoutForm::kNone;
  }
  BufferVar intermediate(const BufferVar& buffer, LayoutForm form, bool for_allocation);
  PrimExpr memory_span(const vura::TileLayout& layout);
  vura::BufferType finished_type(const vura::BufferType& type);
  // `expr` through this mutator, in a run of its own.
  PrimExpr rewrite(const PrimExpr& expr) {
    return tvm_ffi::convert<PrimExpr>(frame::run(*this, Any(expr)).view());
  }
  ir::Expr read_buffer_data(const ir::Call& call, uint32_t kind);
  ir::Expr rewrite_load(const ir::TensorLoad& load, uint32_t kind);
  // The buffer a declaration's data views: X in "vura.buffer_data"(X).
  std::optional<BufferVar> aliased_buffer(const ir::Expr& data) const;
};

LayoutFacts& LayoutApplier::facts_of(const tvm_ffi::ObjectRef& layout) {
  if (LayoutFacts* known = layouts.find(layout)) return *known;
  LayoutForm form = LayoutForm::kOther;
  if (layout.type_index() == vura::TileLayoutObj::type_index()) {
    auto tile = vura::TileLayout::unchecked(layout);
    form = tile.is_trainium()        ? LayoutForm::kTrainium
           : tile.has_thread_axis()  ? LayoutForm::kThreadTile
                                     : LayoutForm::kTile;
  }
  return *layouts.try_emplace(layout, LayoutFacts{form, std::nullopt}).first;
}

// 1 + the sum of (extent - 1) * stride over the iterators on memory axes,
// plus the offsets on memory axes: the elements one thread's part of the
// layout spans. The literals are "int32", so iterators of another integer
// type are refused by the arithmetic's constructors.
PrimExpr LayoutApplier::memory_span(const vura::TileLayout& layout) {
  PrimExpr acc = i32(1);
  for (const TypedArray<vura::Iter>& iters : {layout.shard(), layout.replica()}) {
    for (int64_t i = 0; i < iters.size(); ++i) {
      const vura::Iter iter = iters[i];
      if (!iter->axis.is_memory_axis()) continue;
      ir::Expr steps = prim::Sub::with_span(iter->extent, i32(1), std::nullopt);
      acc = prim_expr(prim::Add::with_span(
          acc, prim::Mul::with_span(std::move(steps), iter->stride, std::nullopt), std::nullopt));
    }
  }
  for (const auto& [axis, value] : layout.offset().items()) {
    if (!axis.as<vura::Axis>().is_memory_axis()) continue;
    acc = prim_expr(prim::Add::with_span(acc, value.as<ir::Expr>(), std::nullopt));
  }
  return analyzer.simplify(acc);
}

// The buffer whose type the flattened type is made from: the host's
// flattened buffer, except for Trainium layouts (the layout's extents on
// its axes) and allocations whose layout uses a thread axis (one dimension
// of the memory span).
BufferVar LayoutApplier::intermediate(const BufferVar& buffer, LayoutForm form,
                                      bool for_allocation) {
  const vura::BufferType type = buffer.ty();
  std::vector<PrimExpr> shape;
  if (form == LayoutForm::kTrainium) {
    auto layout = vura::Layout::unchecked(type->layout);
    for (const TrainiumDim& dim : trainium_dims(*type.get())) {
      shape.push_back(dim.span ? layout.get_span(dim.axis) : layout.get_size(dim.axis));
    }
  } else if (form == LayoutForm::kThreadTile && for_allocation) {
    shape.push_back(memory_span(vura::TileLayout::unchecked(type->layout)));
  } else {
    return vura::buffer::flattened(buffer);
  }
  return vura::buffer::with_type(
      buffer, vura::BufferType::copy_with(type, ir::typed_array(std::move(shape)), {},
                                          type->elem_offset, type->layout));
}

// `type` without its layout, its extents rewritten and put in canonical
// form, its strides and element offset rewritten.
vura::BufferType LayoutApplier::finished_type(const vura::BufferType& type) {
  std::vector<PrimExpr> shape;
  for (int64_t i = 0; i < type->shape.size(); ++i) {
    shape.push_back(analyzer.canonical_simplify(rewrite(type->shape[i])));
  }
  std::vector<PrimExpr> strides;
  for (int64_t i = 0; i < type->strides.size(); ++i) strides.push_back(rewrite(type->strides[i]));
  return vura::BufferType::copy_with(type, ir::typed_array(std::move(shape)),
                                     ir::typed_array(std::move(strides)),
                                     rewrite(type->elem_offset), tvm_ffi::ObjectRef());
}

BufferVar LayoutApplier::flatten_buffer(const BufferVar& buffer, bool for_allocation) {
  if (const BufferVar* known = flattened_buffers.find(buffer)) return *known;
  const LayoutForm form = form_of(buffer.ty_in_place());
  if (trainium_target && form == LayoutForm::kNone) return buffer;
  BufferVar flat = intermediate(buffer, form, for_allocation);
  vura::BufferType finished = finished_type(flat.ty());
  BufferVar result = buffer;
  if (!tvm::transform::utils::structural_equal(AnyView(buffer->ty), AnyView(finished))) {
    result = vura::buffer::with_type(flat, std::move(finished));
  }
  flattened_buffers.set(buffer, result);
  if (!result.same_as(buffer) && used_unflattened.contains(buffer)) ++changed_reads;
  return result;
}

TypedArray<PrimExpr> LayoutApplier::flattened_indices(const BufferVar& buffer,
                                                      const TypedArray<PrimExpr>& indices) {
  const vura::BufferType type = buffer.ty();
  std::vector<PrimExpr> offsets;
  switch (form_of(*type.get())) {
    case LayoutForm::kNone: {
      TypedArray<PrimExpr> flat = vura::buffer::offset_of(buffer, indices);
      if (flat.size() != 1) {
        throw tvm_ffi::Error("ValueError", "flattened buffer access must produce one element offset");
      }
      offsets.push_back(flat[0]);
      break;
    }
    case LayoutForm::kTrainium: {
      vura::AxisValues coordinates =
          vura::Layout::unchecked(type->layout).apply_with_shape(indices, type->shape);
      for (const TrainiumDim& dim : trainium_dims(*type.get())) {
        std::optional<Any> coordinate = coordinates.get(AnyView(tvm_ffi::String(dim.axis)));
        offsets.push_back(analyzer.simplify(coordinate ? coordinate->as<ir::Expr>() : i32(0)));
      }
      break;
    }
    case LayoutForm::kThreadTile:
      throw tvm_ffi::Error("ValueError", "direct buffer access cannot lower a thread-axis layout");
    case LayoutForm::kTile:
    case LayoutForm::kOther: {
      LayoutFacts& facts = facts_of(type->layout);
      if (!facts.canonical) facts.canonical = vura::Layout::unchecked(type->layout).canonicalize();
      std::vector<tvm_ffi::Map::Entry> coordinates =
          facts.canonical->apply_with_shape(indices, type->shape).items();
      if (coordinates.size() != 1) {
        throw tvm_ffi::Error("ValueError", "layout buffer access must produce one element offset");
      }
      offsets.push_back(analyzer.simplify(coordinates[0].second.as<ir::Expr>()));
      break;
    }
  }
  for (PrimExpr& offset : offsets) offset = analyzer.simplify(offset);
  return ir::typed_array(std::move(offsets));
}

ir::Expr LayoutApplier::read_buffer_data(const ir::Call& call, uint32_t kind) {
  if (!call->op.same_as(buffer_data_op) || call->args.size() != 1) {
    return defaults::mutate_expr_default(*this, call, kind);
  }
  auto source = tvm_ffi::convert<ir::Var>(AnyView(call->args[0]));
  if (!tvm_ffi::TypeTraits<BufferVar>::check_any_strict(AnyView(source))) {
    return defaults::mutate_expr_default(*this, call, kind);
  }
  const BufferVar* root = storage_roots.find(source);
  if (root == nullptr) {
    throw tvm_ffi::Error("ValueError", "buffer_data source has no visible definition");
  }
  return vura::buffer::data(use_buffer(*root));
}

std::optional<BufferVar> LayoutApplier::aliased_buffer(const ir::Expr& data) const {
  if (data.type_index() != ir::CallObj::type_index()) return std::nullopt;
  const auto& call = *static_cast<const ir::CallObj*>(data.get());
  if (!call.op.same_as(buffer_data_op) || call.args.size() != 1) return std::nullopt;
  return tvm_ffi::try_convert<BufferVar>(AnyView(call.args[0]));
}

vura::Stmt LayoutApplier::mutate_allocation(vura::AllocBuffer alloc) {
  record_root(alloc->buffer, alloc->buffer);
  BufferVar flat = flatten_buffer(alloc->buffer, true);
  if (flat.same_as(alloc->buffer)) return alloc;
  return vura::AllocBuffer::copy_with(alloc, std::move(flat));
}

vura::Stmt LayoutApplier::mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
  const BufferVar& buffer = decl->buffer;
  BufferVar root = buffer;
  if (std::optional<BufferVar> source = aliased_buffer(decl->data)) {
    const BufferVar* source_root = storage_roots.find(*source);
    if (source_root == nullptr) {
      throw tvm_ffi::Error("ValueError", "buffer alias source must be defined before its alias");
    }
    root = *source_root;
  }
  record_root(buffer, root);
  auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
  BufferVar flat = flatten_buffer(buffer, false);
  if (flat.same_as(buffer) && data.same_as(decl->data)) return decl;
  return ir::make_node<vura::DeclBuffer>(decl->span, std::move(flat), std::move(data));
}

vura::Stmt LayoutApplier::mutate_store(vura::BufferStore store, uint32_t kind) {
  if (trainium_target && !store->buffer.ty_in_place().layout.defined()) {
    BufferVar buffer = store->buffer;
    return defaults::mutate_store_with_buffer(*this, std::move(store), std::move(buffer), kind);
  }
  auto value = frame::mutate_to<PrimExpr>(*this, AnyView(store->value), kind);
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(store->indices), kind);
  TypedArray<PrimExpr> flat = flattened_indices(store->buffer, indices);
  return ir::make_node<vura::BufferStore>(store->span, flatten_buffer(store->buffer, false),
                                          std::move(value), std::move(flat));
}

ir::Expr LayoutApplier::rewrite_load(const ir::TensorLoad& load, uint32_t kind) {
  auto buffer = tvm_ffi::convert<BufferVar>(AnyView(load->buffer));
  if (trainium_target && !buffer.ty_in_place().layout.defined()) {
    return defaults::mutate_load_with_buffer(*this, load, std::move(buffer), kind);
  }
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(load->indices), kind);
  TypedArray<PrimExpr> flat = flattened_indices(buffer, indices);
  std::vector<ir::Expr> index_exprs = defaults::try_map_array(flat, [](ir::Expr e) { return e; });
  return ir::TensorLoad::from_buffer_with_span(flatten_buffer(buffer, false),
                                               std::move(index_exprs), load->span);
}

// Allocations and declarations are rewritten at each occurrence; every
// other shared node once per version (outside definition regions).
constexpr frame::Override kLayoutApplierOverrides[] = {
    frame::subtype<&LayoutApplier::mutate_variable>,                        // "ir.Var"
    frame::exact<&LayoutApplier::mutate_call>,                              // "ir.Call"
    frame::exact<&LayoutApplier::mutate_allocation, frame::kEachMeeting>,   // "vura.AllocBuffer"
    frame::exact<&LayoutApplier::mutate_declaration, frame::kEachMeeting>,  // "vura.DeclBuffer"
    frame::exact<&LayoutApplier::mutate_store>,                             // "vura.BufferStore"
    frame::exact<&LayoutApplier::mutate_load>,                              // "ir.TensorLoad"
};
const frame::MutatorType LayoutApplier::kType{
    kLayoutApplierOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&LayoutApplier::state_version>(frame::MemoKinds::kOutsideRegions)};

}  // namespace

PrimFunc lower_vura_cleanup_prim_func(PrimFunc func) {
  std::optional<tvm::target::Target> target = function_target(func);
  if (!target) throw tvm_ffi::Error("ValueError", "LowerVURaCleanup requires a function target");
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  LayoutApplier applier(target->kind_name().view() == "trn");

  // A buffer parameter with a layout keeps its name and shape; the body
  // declares its flattened buffer over the parameter's data.
  std::vector<ir::Var> params;
  std::vector<std::pair<BufferVar, BufferVar>> declarations;  // flattened buffer, parameter
  for (int64_t i = 0; i < func->params.size(); ++i) {
    ir::Var param = func->params[i];
    std::optional<BufferVar> buffer = tvm_ffi::try_convert<BufferVar>(AnyView(param));
    if (!buffer) {
      params.push_back(std::move(param));
      continue;
    }
    applier.record_root(*buffer, *buffer);
    const vura::BufferType type = buffer->ty();
    if (!type->layout.defined()) {
      params.push_back(std::move(param));
      continue;
    }
    BufferVar flat = applier.flatten_buffer(*buffer, false);
    BufferVar signature = vura::buffer::with_type(
        *buffer, vura::BufferType::copy_with(type, type->shape, type->strides, type->elem_offset,
                                             tvm_ffi::ObjectRef()));
    params.push_back(signature);
    declarations.emplace_back(std::move(flat), std::move(signature));
  }

  body = tvm_ffi::convert<vura::Stmt>(frame::run(applier, Any(std::move(body))).view());
  // Each declaration goes in front of what was built so far: the last
  // parameter's comes first.
  for (auto& [flat, signature] : declarations) {
    vura::Stmt declaration =
        vura::DeclBuffer::with_span(flat, vura::buffer::data(signature), std::nullopt);
    body = vura::Stmt::sequence_with_span({std::move(declaration), std::move(body)}, std::nullopt);
  }
  body = remove_buffer_offsets(std::move(body));
  return PrimFunc::copy_with(func, ir::typed_array(std::move(params)), std::move(body));
}

tvm::transform::Pass lower_vura_cleanup_pass() {
  return tvm::transform::create_prim_func_pass("vura.LowerVURaCleanup",
                                               &lower_vura_cleanup_prim_func);
}

}  // namespace passes::tile
