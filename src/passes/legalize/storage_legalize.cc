// Storage legalisation ("vura.BF16StorageLegalize", "vura.FP8StorageLegalize")
// runs after the packed calling convention is generated, for targets that
// cannot hold bfloat16 or float8 values: every buffer and pointer of the
// family's element types is re-typed to the unsigned integer of the same bits
// and lanes, and the reinterpretations around them follow. Arithmetic is
// left alone; compute legalisation promotes it.
//
// One mutation run of the body with a `StorageLegalizer`, after the pointer
// parameters are re-typed:
//
//   - an allocation or declaration of such a buffer defines a new buffer
//     variable of the storage type, and every later load, store and masked
//     access uses it (a use of such a buffer never defined in the body is
//     the ValueError "cannot find storage remap for buffer NAME");
//   - a pointer variable bound by a let or a binding is re-typed the same
//     way, so is the type of a call that yields such a pointer;
//   - a stored value of the family becomes a reinterpretation to the storage
//     type, and a reinterpretation that the new types made a no-op goes.
#include "passes/legalize/storage_legalize.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/frame/downcast.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/call.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::legalize {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using defaults::array_same_as;
using defaults::IdentityMap;
using frame::AnyView;
using ir::PrimExpr;
using tvm_ffi::DataType;
using tvm_ffi::TypedArray;
using vura::stmt::PrimFunc;

std::optional<DataType> prim_dtype_of(const ir::Type& type) {
  if (auto prim = frame::clone_downcast<ir::PrimType>(type)) return (*prim)->dtype;
  return std::nullopt;
}

class StorageLegalizer : public frame::Mutator {
 public:
  static const frame::MutatorType kType;

  explicit StorageLegalizer(LowPrecision family)
      : Mutator(kType),
        reinterpret_op_(ir::Op::get("vura.reinterpret")),
        masked_load_op_(ir::Op::get("vura.masked_load")),
        masked_store_op_(ir::Op::get("vura.masked_store")),
        family_(family) {}

  // A node's answer depends on the node and the records made so far.
  uint64_t state_version() const noexcept { return records_; }

  // A pointer variable to the family's elements becomes a new variable (no
  // span) pointing to the storage type, recorded for its later uses; any
  // other variable stays.
  ir::Var remap_variable_definition(const ir::Var& var) {
    auto pointer = frame::clone_downcast<ir::PointerType>(var->ty);
    if (!pointer) return var;
    std::optional<DataType> element = prim_dtype_of((*pointer)->element_type);
    if (!element || !legalized(*element)) return var;
    ir::Var retyped = ir::Var::with_optional_type_and_span(
        var->name.view(),
        ir::PointerType::new_(ir::PrimType::from_dtype(storage_dtype(*element)),
                              (*pointer)->storage_scope.view()),
        std::nullopt);
    record(variable_remap_, var, retyped);
    return retyped;
  }

  // The buffer to use in place of `buffer`; one of the family's element type
  // seen before its definition is an error unless `allow_unmapped`.
  vura::BufferVar remap_buffer(const vura::BufferVar& buffer, bool allow_unmapped) {
    if (const vura::BufferVar* hit = buffer_remap_.find(buffer)) return *hit;
    if (const ir::Var* hit = variable_remap_.find(buffer)) {
      auto replacement = tvm_ffi::convert<vura::BufferVar>(AnyView(*hit));
      record(buffer_remap_, buffer, replacement);
      return replacement;
    }
    if (!allow_unmapped && legalized(buffer.ty_in_place().dtype->dtype)) {
      throw tvm_ffi::Error("ValueError",
                           "cannot find storage remap for buffer " + buffer->name.str());
    }
    record(buffer_remap_, buffer, buffer);
    return buffer;
  }

  // The buffer a definition of `buffer` defines: a new variable of the
  // storage element type when its element type is of the family.
  vura::BufferVar force_buffer_storage_type(const vura::BufferVar& buffer) {
    vura::BufferVar current = remap_buffer(buffer, true);
    const DataType element = current.ty_in_place().dtype->dtype;
    if (!legalized(element)) return current;
    vura::BufferVar retyped =
        with_element_type(current, ir::PrimType::from_dtype(storage_dtype(element)));
    record(variable_remap_, buffer, retyped);
    record(buffer_remap_, buffer, retyped);
    return retyped;
  }

  // A value stored into `buffer` (already remapped): a reinterpretation to
  // the family becomes one to the storage type; a plain value of the family
  // stored into a re-typed buffer is reinterpreted to it.
  PrimExpr change_to_uint(PrimExpr value, const vura::BufferVar& old_buffer,
                          const vura::BufferVar& buffer) {
    const DataType dtype = value.dtype();
    if (!legalized(dtype)) return value;
    const ir::PrimType storage = ir::PrimType::from_dtype(storage_dtype(dtype));
    if (auto call = frame::clone_downcast<ir::Call>(value);
        call && (*call)->op.same_as(reinterpret_op_) && (*call)->args.size() == 1) {
      return reinterpret_value(storage, tvm_ffi::convert<PrimExpr>(AnyView((*call)->args[0])));
    }
    if (buffer.same_as(old_buffer)) return value;
    return reinterpret_value(storage, value);
  }

  ir::Expr mutate_variable(const ir::Var& var) {
    if (const ir::Var* hit = variable_remap_.find(var)) return *hit;
    return var;
  }

  vura::Stmt mutate_allocation(vura::AllocBuffer alloc) {
    vura::BufferVar buffer = force_buffer_storage_type(alloc->buffer);
    if (buffer.same_as(alloc->buffer)) return alloc;
    return ir::make_node<vura::AllocBuffer>(alloc->span, std::move(buffer), alloc->annotations);
  }

  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
    vura::BufferVar buffer = force_buffer_storage_type(decl->buffer);
    auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
    if (buffer.same_as(decl->buffer) && data.same_as(decl->data)) return decl;
    return ir::make_node<vura::DeclBuffer>(decl->span, std::move(buffer), std::move(data));
  }

  ir::Expr mutate_let(tvm::prim::Let let, uint32_t kind) {
    auto value = frame::mutate_to<PrimExpr>(*this, AnyView(let->value), kind);
    ir::Var var = remap_variable_definition(let->var);
    auto body = frame::mutate_to<PrimExpr>(*this, AnyView(let->body), kind);
    if (value.same_as(let->value) && var.same_as(let->var) && body.same_as(let->body)) return let;
    return tvm::prim::Let::copy_with(let, tvm_ffi::convert<ir::PrimVar>(AnyView(var)),
                                     std::move(value), std::move(body));
  }

  vura::Stmt mutate_binding(vura::Bind bind, uint32_t kind) {
    auto value = frame::mutate_to<ir::Expr>(*this, AnyView(bind->value), kind);
    ir::Var var = remap_variable_definition(bind->var);
    if (value.same_as(bind->value) && var.same_as(bind->var)) return bind;
    return ir::make_node<vura::Bind>(bind->span, std::move(var), std::move(value));
  }

  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind) {
    auto value = frame::mutate_to<PrimExpr>(*this, AnyView(store->value), kind);
    vura::BufferVar buffer = remap_buffer(store->buffer, false);
    value = change_to_uint(std::move(value), store->buffer, buffer);
    auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(store->indices), kind);
    if (buffer.same_as(store->buffer) && value.same_as(store->value) &&
        array_same_as(indices, store->indices)) {
      return store;
    }
    return ir::make_node<vura::BufferStore>(store->span, std::move(buffer), std::move(value),
                                            std::move(indices));
  }

  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
    auto rebuilt = tvm_ffi::convert<vura::AttrStmt>(
        AnyView(defaults::mutate_stmt_default(*this, std::move(attr), kind)));
    std::optional<tvm_ffi::ObjectRef> node =
        remap_attribute_variable(rebuilt->node, buffer_remap_, variable_remap_);
    if (!node) return rebuilt;
    return vura::AttrStmt::with_span(tvm_ffi::Any(*std::move(node)), rebuilt->attr_key.view(),
                                     rebuilt->value, rebuilt->body, std::nullopt);
  }

  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind) {
    auto old_buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
    auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(load->indices), kind);
    vura::BufferVar buffer = remap_buffer(old_buffer, false);
    if (buffer.same_as(load->buffer) && array_same_as(indices, load->indices)) return load;
    return ir::TensorLoad::from_buffer_with_span(
        std::move(buffer), defaults::try_map_array(indices, [](PrimExpr e) { return ir::Expr(e); }),
        load->span);
  }

  ir::Expr mutate_call(ir::Call call, uint32_t kind) {
    if (call->op.same_as(masked_load_op_) || call->op.same_as(masked_store_op_)) {
      return mutate_masked_access(std::move(call), kind);
    }
    if (auto pointer = frame::clone_downcast<ir::PointerType>(call->ty)) {
      ir::Expr rebuilt = defaults::mutate_expr_default(*this, call, kind);
      std::optional<DataType> element = prim_dtype_of((*pointer)->element_type);
      if (!element || !legalized(*element)) return rebuilt;
      auto rebuilt_call = tvm_ffi::convert<ir::Call>(AnyView(rebuilt));
      return ir::Call::copy_with(
          rebuilt_call,
          ir::PointerType::new_(ir::PrimType::from_dtype(storage_dtype(*element)),
                                (*pointer)->storage_scope.view()),
          rebuilt_call->op, rebuilt_call->args);
    }
    std::optional<DataType> dtype = prim_dtype_of(call->ty);
    if (!dtype || !call->op.same_as(reinterpret_op_) || call->args.size() != 1) {
      return defaults::mutate_expr_default(*this, std::move(call), kind);
    }
    auto argument = tvm_ffi::convert<PrimExpr>(AnyView(call->args[0]));
    auto inner = frame::mutate_to<PrimExpr>(*this, AnyView(argument), kind);
    if (inner.dtype() == *dtype) return inner;
    if (legalized(*dtype))
      return reinterpret_value(ir::PrimType::from_dtype(storage_dtype(*dtype)), inner);
    if (!inner.same_as(argument)) {
      return reinterpret_value(ir::PrimType::unchecked(call->ty), inner);
    }
    return call;
  }

 private:
  bool legalized(DataType dtype) const noexcept { return is_legalized_dtype(family_, dtype); }

  // Every record can change later answers (an attribute re-pointed at a
  // buffer, a use of a re-typed variable), so each one is counted.
  template <class V>
  void record(IdentityMap<V>& remap, const tvm_ffi::ObjectRef& key, std::type_identity_t<V> value) {
    remap.set(key, std::move(value));
    ++records_;
  }

  // "vura.masked_load"(buffer, indices..., predicate) and
  // "vura.masked_store"(buffer, value, indices..., predicate): always rebuilt.
  ir::Expr mutate_masked_access(ir::Call call, uint32_t kind) {
    const bool store = call->op.same_as(masked_store_op_);
    const int64_t first_index = store ? 2 : 1;
    if (call->args.size() < first_index + 2) {
      throw tvm_ffi::Error("ValueError", "masked access requires a buffer, index, and predicate");
    }
    auto old_buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(call->args[0]));
    vura::BufferVar buffer = remap_buffer(old_buffer, false);
    std::vector<ir::Expr> args{buffer};
    args.reserve(static_cast<size_t>(call->args.size()));
    if (store) {
      auto value = tvm_ffi::convert<PrimExpr>(AnyView(call->args[1]));
      value = frame::mutate_to<PrimExpr>(*this, AnyView(value), kind);
      args.push_back(change_to_uint(std::move(value), old_buffer, buffer));
    }
    const int64_t last = call->args.size() - 1;
    for (int64_t i = first_index; i < last; ++i) {
      args.push_back(frame::mutate_to<PrimExpr>(*this, AnyView(call->args[i]), kind));
    }
    args.push_back(frame::mutate_to<ir::Expr>(*this, AnyView(call->args[last]), kind));
    ir::Type type =
        store ? ir::Type(ir::PrimType::from_dtype(DataType()))
              : ir::Type(ir::TensorLoad::from_buffer_with_span(
                             buffer, std::vector<ir::Expr>(args.begin() + 1, args.end() - 1),
                             std::nullopt)
                             ->ty);
    std::vector<tvm_ffi::Any> items(args.begin(), args.end());
    return ir::Call::copy_with(call, std::move(type), call->op,
                               TypedArray<ir::Expr>(tvm_ffi::Array::from(std::move(items))));
  }

  IdentityMap<ir::Var> variable_remap_;
  IdentityMap<vura::BufferVar> buffer_remap_;
  ir::Op reinterpret_op_;
  ir::Op masked_load_op_;
  ir::Op masked_store_op_;
  LowPrecision family_;
  uint64_t records_ = 0;
};

// The node kinds the legaliser rewrites itself, in the order tried; any other
// value takes the expression and statement defaults.
using S = StorageLegalizer;
constexpr frame::Override kStorageLegalizerOverrides[] = {
    frame::subtype<&S::mutate_variable>,   // "ir.Var" and derived kinds
    frame::exact<&S::mutate_allocation>,   // "vura.AllocBuffer"
    frame::exact<&S::mutate_declaration>,  // "vura.DeclBuffer"
    frame::exact<&S::mutate_let>,          // "prim.Let"
    frame::exact<&S::mutate_binding>,      // "vura.Bind"
    frame::exact<&S::mutate_store>,        // "vura.BufferStore"
    frame::exact<&S::mutate_attribute>,    // "vura.AttrStmt"
    frame::exact<&S::mutate_load>,         // "ir.TensorLoad"
    frame::exact<&S::mutate_call>,         // "ir.Call"
};

}  // namespace

const frame::MutatorType StorageLegalizer::kType{
    kStorageLegalizerOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&S::state_version>(frame::MemoKinds::kOutsideRegions)};

PrimFunc storage_legalize_prim_func(PrimFunc func, LowPrecision family) {
  if (target_has_native_support(func, family)) return func;
  for (int64_t i = 0; i < func->params.size(); ++i) {
    if (AnyView(func->params[i]).try_as<vura::BufferVar>()) {
      throw tvm_ffi::Error("ValueError", "storage legalization must run after MakePackedAPI");
    }
  }
  StorageLegalizer legalizer(family);
  std::vector<tvm_ffi::Any> params;
  params.reserve(static_cast<size_t>(func->params.size()));
  for (int64_t i = 0; i < func->params.size(); ++i) {
    params.push_back(legalizer.remap_variable_definition(func->params[i]));
  }
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  auto new_body =
      tvm_ffi::convert<vura::Stmt>(frame::run(legalizer, tvm_ffi::Any(std::move(body))).view());
  return PrimFunc::copy_with(func, TypedArray<ir::Var>(tvm_ffi::Array::from(std::move(params))),
                             std::move(new_body));
}

PrimFunc bf16_storage_legalize(PrimFunc func) {
  return storage_legalize_prim_func(std::move(func), LowPrecision::kBFloat16);
}
PrimFunc fp8_storage_legalize(PrimFunc func) {
  return storage_legalize_prim_func(std::move(func), LowPrecision::kFloat8);
}

namespace {
tvm::transform::Pass storage_legalize_pass(std::string_view name, LowPrecision family) {
  return tvm::transform::create_prim_func_pass_with_module_context(
      name, 0, {}, false,
      [family](PrimFunc func, tvm::ir::IRModule /*module*/,
               tvm::transform::PassContext /*context*/) {
        return storage_legalize_prim_func(std::move(func), family);
      });
}
}  // namespace

tvm::transform::Pass bf16_storage_legalize_pass() {
  return storage_legalize_pass("vura.BF16StorageLegalize", LowPrecision::kBFloat16);
}
tvm::transform::Pass fp8_storage_legalize_pass() {
  return storage_legalize_pass("vura.FP8StorageLegalize", LowPrecision::kFloat8);
}

}  // namespace passes::legalize
