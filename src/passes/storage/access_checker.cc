// The access analysis of pointer value-type rewriting: one walk that
// declares every buffer and typed pointer variable and records, for each,
// the types through which it is accessed. An access counts as a vector
// access of L lanes only when its last index is a stride-1 ramp of L lanes
// whose base the analyzer proves a multiple of L; accesses through a
// declaration over another buffer count for that buffer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extra/visit_chain.h"
#include "ffi/error.h"
#include "passes/defaults/visit.h"
#include "passes/frame/downcast.h"
#include "passes/frame/memo.h"
#include "passes/storage/access_args.h"
#include "passes/storage/value_type_rewrite.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_type.h"

namespace passes::storage {
namespace {

using ir::PrimExpr;
using tvm::transform::utils::int_value;
using tvm_ffi::AnyView;
using tvm_ffi::extra::VisitContext;
using tvm_ffi::extra::VisitOutcome;

constexpr uint8_t kBoolCode = 6;

// bool is stored as int8 of the same lanes.
DataType storage_type(DataType type) {
  // Declared element types and access types both pass through here, so a bool access to an int8
  // buffer of the same lanes counts as a match, not as a second type.
  return type.code() == kBoolCode ? DataType(kDLInt, 8, type.lanes()) : type;
}

// The extent a buffer's element type is chosen against: its last one.
PrimExpr last_extent(const vura::BufferTypeObj& type) {
  // A buffer without dimensions answers 0; the early return also keeps `size() - 1` below from
  // being taken on an empty shape.
  if (type.shape.empty()) return PrimExpr::unchecked(ir::IntImm::new_("int32", 0));
  return type.shape[type.shape.size() - 1];
}

DataType dtype_of(const ir::Type& type) {
  return tvm_ffi::convert<ir::PrimType>(AnyView(type))->dtype;
}

std::vector<PrimExpr> prim_exprs(const tvm_ffi::Array& items) {
  std::vector<PrimExpr> out;
  out.reserve(static_cast<size_t>(items.size()));
  for (AnyView item : items) out.push_back(tvm_ffi::convert<PrimExpr>(item));
  return out;
}

// The walk's state is only a non-owning pointer, so what the callbacks record lands in the
// AccessChecker itself and is still there once the walker is gone.
struct CheckerRef {
  AccessChecker* checker;
};
using CheckerContext = VisitContext<CheckerRef>;

AccessChecker& checker_of(CheckerContext& ctx) { return *ctx.state_mut().checker; }

VisitOutcome visit(CheckerContext& ctx, const tvm_ffi::ObjectRef& child) {
  return ctx.visit_raw(AnyView(child), ctx.kind());
}

// Each element that is not None, in order; the first failure ends it.
VisitOutcome visit_values(CheckerContext& ctx, const tvm_ffi::Array& values) {
  for (AnyView value : values) {
    if (value.is_none()) continue;
    VisitOutcome outcome = ctx.visit_raw(value, ctx.kind());
    if (outcome.is_error()) return outcome;
  }
  return VisitOutcome::proceed();
}

// A load's buffer and type as the access it records.
void record_load(AccessChecker& checker, const ir::TensorLoad& load, bool is_read) {
  auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
  checker.record_access(dtype_of(load->ty), buffer, prim_exprs(load->indices), is_read);
}

VisitOutcome check_load(CheckerContext& ctx, const ir::TensorLoad& load) {
  // The load is recorded before its indices are walked, so an outer access comes ahead of the
  // loads nested in its indices.
  record_load(checker_of(ctx), load, true);
  return visit_values(ctx, load->indices);
}

VisitOutcome check_store(CheckerContext& ctx, const vura::BufferStore& store) {
  // The access type is that of the stored value, not of the buffer; record_access compares the two
  // and may change the buffer's element type.
  checker_of(ctx).record_access(store->value.dtype(), store->buffer, prim_exprs(store->indices),
                                false);
  VisitOutcome outcome = visit(ctx, store->value);
  return outcome.is_continue() ? visit_values(ctx, store->indices) : std::move(outcome);
}

void record_masked_access(AccessChecker& checker, const ir::Call& call, bool is_store) {
  // The mask is not an index and stays out of the list, so the last index passed on is the one
  // whose ramp or alignment record_access examines. A load has its access type in the call's own
  // type, a store in its value argument.
  const MaskedAccessLayout layout = masked_access_layout(call, is_store);
  auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(call->args[0]));
  DataType access_type =
      is_store ? tvm_ffi::convert<PrimExpr>(AnyView(call->args[1])).dtype() : dtype_of(call->ty);
  std::vector<PrimExpr> indices;
  for (int64_t i = layout.first_index; i < layout.mask; ++i) {
    indices.push_back(tvm_ffi::convert<PrimExpr>(AnyView(call->args[i])));
  }
  checker.record_access(access_type, buffer, indices, !is_store);
}

// Records the access that the call itself makes, if it is one of the four known ops, then walks
// the arguments in every case, since they can hold further accesses.
VisitOutcome check_call(CheckerContext& ctx, const ir::Call& call) {
  AccessChecker& checker = checker_of(ctx);
  const tvm_ffi::ObjectRef& op = call->op;
  const tvm_ffi::TypedArray<ir::Expr>& args = call->args;
  if (op.same_as(checker.masked_load_op) || op.same_as(checker.masked_store_op)) {
    record_masked_access(checker, call, op.same_as(checker.masked_store_op));
  } else if (op.same_as(checker.access_ptr_op) && args.size() >= 3) {
    // Only the type of the first argument matters here, not its value. The offset serves as a
    // single index, and the access counts as a non-read because the call yields a pointer rather
    // than a value. When no buffer variable is found behind the second argument, nothing is
    // recorded.
    DataType access_type = tvm_ffi::convert<PrimExpr>(AnyView(args[0])).dtype();
    if (std::optional<ir::Var> data = get_buffer_data_var(args[1], checker.buffer_data_op)) {
      auto offset = tvm_ffi::convert<PrimExpr>(AnyView(args[2]));
      checker.record_access(access_type, *data, {offset}, false);
    }
  } else if (op.same_as(checker.address_of_op) && args.size() >= 1) {
    // The walk over the arguments below meets this same load again and treats it as a read.
    // Recording it here as a non-read puts its type among `access_types` even when scalar reads
    // are tracked apart.
    if (auto load = tvm_ffi::try_convert<ir::TensorLoad>(AnyView(args[0]))) {
      record_load(checker, *load, false);
    }
  }
  if (ir::is_kind(op.type_index(), ir::Kind::OpaqueExpr)) {
    VisitOutcome outcome = visit(ctx, op);
    if (!outcome.is_continue()) return outcome;
  }
  return visit_values(ctx, args);
}

VisitOutcome check_allocation(CheckerContext& ctx, const vura::AllocBuffer& alloc) {
  checker_of(ctx).declare_buffer(alloc->buffer, DeclarationSite::kAllocation);
  return defaults::visit_buffer_definition(ctx, alloc->buffer);
}

VisitOutcome check_declaration(CheckerContext& ctx, const vura::DeclBuffer& decl) {
  AccessChecker& checker = checker_of(ctx);
  // A buffer is its own root unless its data comes from another buffer variable. Roots are stored
  // already resolved: with B declared over A and C over B, C takes B's root, which is A, so
  // record_access needs a single lookup.
  ir::Var root = decl->buffer;
  std::optional<ir::Var> source = get_buffer_data_var(decl->data, checker.buffer_data_op);
  if (source && tvm_ffi::TypeTraits<vura::BufferVar>::check_any_strict(AnyView(*source))) {
    const ir::Var* source_root = checker.aliases.find(*source);
    if (source_root == nullptr)
      throw tvm_ffi::Error("ValueError", "buffer alias source was not declared");
    root = *source_root;
  }
  checker.aliases.set(decl->buffer, std::move(root));
  ++checker.version;
  const vura::BufferTypeObj& type = decl->buffer.ty_in_place();
  // The declaration gets an entry of its own even when its accesses are counted on another root's
  // entry.
  checker.declare(decl->buffer, type.dtype->dtype, last_extent(type),
                  DeclarationSite::kDeclaration);
  VisitOutcome outcome = visit(ctx, decl->data);
  return outcome.is_continue() ? defaults::visit_buffer_definition(ctx, decl->buffer)
                               : std::move(outcome);
}

VisitOutcome check_let(CheckerContext& ctx, const tvm::prim::Let& let) {
  // The variable is declared before the body is walked because an access through it there looks up
  // its entry and throws when there is none.
  checker_of(ctx).declare_pointer_binding(let->var);
  VisitOutcome outcome = visit(ctx, let->value);
  return outcome.is_continue() ? visit(ctx, let->body) : std::move(outcome);
}

VisitOutcome check_binding(CheckerContext& ctx, const vura::Bind& bind) {
  checker_of(ctx).declare_pointer_binding(bind->var);
  return visit(ctx, bind->value);
}

// A shared node is walked again only after a declaration, an alias or an
// element type changed: a repeat under the same facts records nothing new.
VisitOutcome check_once(CheckerContext& ctx, AnyView value) {
  // What record_access does depends on the aliases, the declarations and the element types, so
  // each change to one of them advances `version`. A new kind of change must do so too, or a
  // shared node would be skipped although its accesses now count differently.
  AccessChecker& checker = checker_of(ctx);
  return frame::visit_once<frame::KeepWalk::kUnchangedOnly>(ctx, value, checker.once,
                                                            [&] { return checker.version; });
}

VisitOutcome check_default(CheckerContext& ctx, AnyView value) {
  return defaults::visit_stmt_expr_default(ctx, value);
}

}  // namespace

// The ops are looked up once, and check_call compares them by object identity. Inside the
// initializers' parentheses, `analyzer` and `options` name the parameters, not the members.
AccessChecker::AccessChecker(tvm::analysis::Analyzer analyzer,
                             const ValueTypeRewriteOptions& options)
    : analyzer(std::move(analyzer)),
      masked_load_op(ir::Op::get("vura.masked_load")),
      masked_store_op(ir::Op::get("vura.masked_store")),
      access_ptr_op(ir::Op::get("vura.tvm_access_ptr")),
      address_of_op(ir::Op::get("vura.address_of")),
      buffer_data_op(ir::Op::get("vura.buffer_data")),
      options(options) {}

// Buffers and pointers that the body uses but does not define must be declared beforehand, since a
// fixed-length access to an undeclared variable throws.
void AccessChecker::check(const vura::Stmt& body) {
  using tvm_ffi::extra::catch_all;
  using tvm_ffi::extra::on;
  // The order of the callbacks matters: check_once comes first so that a repeat is caught before
  // any rule records it, and check_default comes last to take what no other rule handles.
  tvm_ffi::extra::VisitCallbacks walker(
      CheckerRef{this}, catch_all(&check_once), on<ir::TensorLoad>(&check_load), on<vura::BufferStore>(&check_store),
      on<ir::Call>(&check_call), on<vura::AllocBuffer>(&check_allocation),
      on<vura::DeclBuffer>(&check_declaration), on<tvm::prim::Let>(&check_let),
      on<vura::Bind>(&check_binding), catch_all(&check_default));
  tvm_ffi::extra::structural_visit(body, walker);
}

void AccessChecker::declare(const ir::Var& var, DataType element_type, ir::PrimExpr extent,
                            DeclarationSite site) {
  // The map holds positions in `infos`, not pointers, so entries stay reachable when the vector
  // grows. The position is the size before the append below, which keeps the two in step.
  auto [index, inserted] = info_index.try_emplace(var, infos.size());
  if (!inserted) {
    throw tvm_ffi::Error("ValueError",
                         "array declaration of " + var->name.str() + " occurred multiple times");
  }
  infos.push_back(BufferInfo{{}, {}, var, storage_type(element_type), std::move(extent), site});
  ++version;
}

void AccessChecker::declare_buffer(const vura::BufferVar& buffer, DeclarationSite site) {
  // The alias to itself makes the buffer a valid source for a later DeclBuffer, which throws when
  // its source has no alias entry.
  aliases.set(buffer, buffer);
  ++version;
  const vura::BufferTypeObj& type = buffer.ty_in_place();
  declare(buffer, type.dtype->dtype, last_extent(type), site);
}

void AccessChecker::declare_pointer_binding(const ir::Var& var) {
  std::optional<DataType> element = pointer_element_type(var);
  // A default DataType marks a pointer whose element type is unknown. It is declared only when
  // inference is on, and its first recorded access then supplies the type. A variable skipped here
  // has no entry, so a fixed-length access through it throws.
  if (!element || (*element == DataType() && !options.infer_untyped_pointers)) return;
  declare(var, *element, PrimExpr::unchecked(ir::IntImm::new_("int32", 0)),
          DeclarationSite::kPointerBinding);
}

// Checks one access against the root's element type, correcting that type if needed, then files
// the access under the lane count it supports. The steps build on each other: the element type
// must be settled before lanes are compared, and the comparison gives the count that an aligned
// ramp may replace.
void AccessChecker::record_access(DataType access_type, const ir::Var& var,
                                  const std::vector<ir::PrimExpr>& indices, bool is_read) {
  if (access_type.lanes() < 0) return;  // a scalable access says nothing of the element
  // Pointer bindings have no alias entry and are looked up under their own name.
  const ir::Var* root = aliases.find(var);
  const size_t* slot = info_index.find(root != nullptr ? *root : var);
  if (slot == nullptr) {
    throw tvm_ffi::Error("ValueError", "load/store of buffer " + var->name.str() +
                                           " occurred before its declaration");
  }
  // The reference stays valid to the end because nothing below appends to `infos`.
  BufferInfo& info = infos[*slot];
  access_type = storage_type(access_type);
  if (info.element_type == DataType()) {
    if (!options.infer_untyped_pointers) {
      throw tvm_ffi::Error("ValueError", "pointer declaration is missing an element type");
    }
    // The first access decides, with its lanes dropped: a float32x4 access makes the element
    // float32. Since bool was converted just above, a bool access makes it int8.
    info.element_type = with_lanes(access_type, 1);
    ++version;
  }
  // Writing `i + 1 < size` leaves out the last index and also holds for an empty list, where `size
  // - 1` would wrap around.
  for (size_t i = 0; i + 1 < indices.size(); ++i) {
    if (indices[i].dtype().lanes() != 1) {
      throw tvm_ffi::Error("ValueError",
                           "only the last index of a buffer access may be vector-valued");
    }
  }
  const PrimExpr* last = indices.empty() ? nullptr : &indices.back();
  const int64_t element_lanes = static_cast<uint16_t>(info.element_type.lanes());
  const int64_t index_lanes = last != nullptr ? static_cast<uint16_t>(last->dtype().lanes()) : 1;
  const int64_t access_lanes = static_cast<uint16_t>(access_type.lanes());
  int64_t lanes = element_lanes;
  // Element lanes times index lanes must give the access lanes. A float32x4 element with a scalar
  // index fits a float32x4 access, 4 * 1 = 4. With a 4-lane index the product is 16, but index and
  // access agree, so the element becomes scalar. A 2-lane access at a scalar index fits neither
  // way and throws.
  if (element_lanes * index_lanes != access_lanes) {
    if (index_lanes != access_lanes) {
      throw tvm_ffi::Error("ValueError",
                           "buffer access lane count is incompatible with its element type");
    }
    // A vector index over a vector element: the element is a scalar after all.
    info.element_type = ir::PrimType::from_dtype(with_lanes(info.element_type, 1))->dtype;
    ++version;
    lanes = 1;
  }
  // Only an index that is itself a Ramp qualifies; any other vector index keeps the lane count
  // found above.
  std::optional<tvm::prim::Ramp> ramp =
      last != nullptr ? frame::clone_downcast<tvm::prim::Ramp>(*last) : std::nullopt;
  if (ramp) {
    std::optional<int64_t> ramp_lanes = int_value((*ramp)->lanes);
    // An unknown stride compares unequal to 1, and the test for positive lanes keeps the
    // remainders below from dividing by zero.
    if (int_value((*ramp)->stride) == 1 && ramp_lanes && *ramp_lanes > 0) {
      // The base is known as coefficient * k + remainder, so both parts must divide by the lanes.
      // For 4 lanes, base 4 * i passes, while 4 * i + 2 leaves remainder 2 and the access keeps
      // its earlier count.
      tvm::analysis::ModularSet base = analyzer.modular_set((*ramp)->base);
      if (base->coefficient % *ramp_lanes == 0 && base->remainder % *ramp_lanes == 0) {
        if (*ramp_lanes >= kMaxLanes)
          throw tvm_ffi::Error("ValueError", "ramp lane count exceeds u16");
        lanes = *ramp_lanes;
      }
    }
  }
  // A scalar read is filed apart, under the lanes its index stride would allow: a float32 read at
  // 4 * i gives float32x4. It then returns, so the read does not enter `access_types`. A
  // coefficient too large for a lane count falls through and is recorded like other accesses.
  if (is_read && options.track_scalar_reads && last != nullptr && last->dtype().lanes() == 1) {
    tvm::analysis::ModularSet alignment = analyzer.modular_set(*last);
    if (alignment->coefficient < kMaxLanes) {
      insert_unique_dtype(info.scalar_read_types, with_lanes(access_type, alignment->coefficient));
      return;
    }
  }
  // The lanes recorded can be fewer than the access has: a float32x4 access to a scalar element
  // through an unaligned ramp is recorded as plain float32.
  insert_unique_dtype(info.access_types, with_lanes(access_type, lanes));
}

}  // namespace passes::storage
