/*
 * Collects what a statement list defines and uses it to reduce shape expressions to simpler ones.
 * Building the context makes two passes over the list: one gathers the scalar bindings, the other
 * picks out register stores whose value can stand in for a load. Resolving then alternates between
 * variable substitution and load replacement until a pass leaves the expression unchanged. Buffers
 * are matched through the caller's BufferBindings, so resolving should use the same bindings as
 * building. Host calls run inside catch_host, and failures travel back as Result values.
 */
#include "frontend/analyze/layout/shapes.h"

#include <algorithm>
#include <optional>

#include "extra/structural_map.h"
#include "ffi/function.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/ir_queries.h"
#include "tvm/ir/host_call.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;

// The cast is unchecked: callers must have tested for Kind::BufferStore first. The reference
// points into the node and owns nothing, so the statement list has to outlive it.
const tvm::vura::BufferStoreObj& as_store(tvm_ffi::AnyView value) {
  return *reinterpret_cast<const tvm::vura::BufferStoreObj*>(value.object());
}

// The stores inside loops and conditionals. Each statement is walked at
// most once: a guarded statement already met inside an earlier one adds
// nothing new.
Result<IdSet> guarded_stores(const tvm_ffi::Array& statements) {
  IdSet inside;
  IdSet stores;
  for (const tvm_ffi::AnyView statement : statements) {
    if (!is_of(statement, Kind::IfThenElse) && !is_of(statement, Kind::For) &&
        !is_of(statement, Kind::While)) {
      continue;
    }
    tvm_ffi::ObjectRef guard = tvm_ffi::ObjectRef::borrow(statement.object());
    // For an `if` nested in a `for`, walking the `for` already put the `if` and its stores into
    // the sets. Should the inner one come first in the list, the outer walk merely adds the same
    // objects again.
    if (inside.contains(guard)) continue;
    Result<tvm_ffi::Array> body = catch_host([&] { return walk_statements(guard); });
    if (!body.ok()) return std::move(body).failure();
    for (const tvm_ffi::AnyView nested : body.value()) {
      tvm_ffi::ObjectRef object = tvm_ffi::ObjectRef::borrow(nested.object());
      // The store is copied into `stores` before the next line moves `object` away, so these two
      // lines cannot be swapped.
      if (is_of(nested, Kind::BufferStore)) stores.add(object);
      inside.add(std::move(object));
    }
  }
  return stores;
}

// How many stores of the list write each storage, by storage key.
Result<IdMap<int64_t>> writes_per_storage(const tvm_ffi::Array& statements,
                                          const BufferBindings& bindings) {
  IdMap<int64_t> writes;
  for (const tvm_ffi::AnyView statement : statements) {
    if (!is_of(statement, Kind::BufferStore)) continue;
    // Counting by storage key rather than by buffer variable makes two variables over the same
    // storage share a count: one store through each gives 2, and neither then qualifies as the
    // only write. Guarded stores in the list are counted too.
    Result<tvm_ffi::ObjectRef> key = bindings.storage_key(as_store(statement).buffer);
    if (!key.ok()) return std::move(key).failure();
    if (int64_t* count = writes.get_mut(key.value())) {
      ++*count;
    } else {
      writes.insert(key.value(), 1);
    }
  }
  return writes;
}

// Whether `expr` simplifies to the literal 0.
Result<bool> simplifies_to_zero(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Expr& expr) {
  // An analyzer error is handed on as a failure; it is not taken to mean "not zero".
  Result<tvm::ir::PrimExpr> value = catch_host([&] { return analyzer.simplify(expr); });
  if (!value.ok()) return std::move(value).failure();
  return int_imm(value.value()) == 0;
}

constexpr std::string_view kRegisterScopes[] = {"reg", "local", "register", "local_scalar"};

// A store into a one-element register buffer, at index 0.
Result<bool> stores_single_register(const tvm::analysis::Analyzer& analyzer,
                                    const tvm::vura::BufferStoreObj& store) {
  const tvm::vura::BufferTypeObj& type = store.buffer.ty_in_place();
  const std::string_view scope = type.scope.view();
  // Scopes are compared whole, so a scope that merely starts with one of these names does not
  // match.
  if (std::find(std::begin(kRegisterScopes), std::end(kRegisterScopes), scope) == std::end(kRegisterScopes)) {
    return false;
  }
  // Only rank one is accepted; a shape such as [1, 1] is turned down although it also holds a
  // single element.
  if (type.shape.size() != 1) return false;
  // Testing extent - 1 against 0 lets the analyzer decide for symbolic extents as well. An extent
  // of 1 gives 0 and passes, an extent of 4 gives 3 and does not.
  Result<tvm::ir::PrimExpr> extent_minus_one =
      op_binary("_OpSub", tvm_ffi::Any(type.shape[0]), tvm_ffi::Any(int64_t{1}));
  if (!extent_minus_one.ok()) return std::move(extent_minus_one).failure();
  Result<bool> one_element = simplifies_to_zero(analyzer, extent_minus_one.value());
  // Returns both outcomes that end the check here: a failure, or a plain false.
  if (!one_element.ok() || !one_element.value()) return one_element;
  if (store.indices.size() != 1) return false;
  return simplifies_to_zero(analyzer, store.indices[0]);
}

}  // namespace

Result<bool> structural_equal(const tvm_ffi::ObjectRef& a, const tvm_ffi::ObjectRef& b) {
  // The handle is static, so it is constructed once, on the first call, and reused afterwards.
  static tvm_ffi::GlobalFunction equal("ffi.StructuralEqual");
  return catch_host([&] { return tvm::ir::call_host<bool>(equal, a, b, false, false); });
}

// Entries keep statement order, which is what lets a later binding of the same variable win when
// the map is made.
Result<tvm_ffi::Map> map_from_pairs(const tvm_ffi::Array& statements) {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (const tvm_ffi::AnyView statement : statements) {
    if (!is_of(statement, Kind::Bind)) continue;
    const auto* bind = reinterpret_cast<const tvm::vura::BindObj*>(statement.object());
    entries.emplace_back(tvm_ffi::Any(bind->var), tvm_ffi::Any(bind->value));
  }
  return catch_host([&] { return tvm_ffi::Map::from(entries); });
}

Result<ShapeExpressionContext> ShapeExpressionContext::build(const tvm::analysis::Analyzer& analyzer,
                                                             const tvm_ffi::Array& statements,
                                                             const BufferBindings& bindings) {
  ShapeExpressionContext context;
  for (const tvm_ffi::AnyView statement : statements) {
    if (!is_of(statement, Kind::Bind)) continue;
    const auto* bind = reinterpret_cast<const tvm::vura::BindObj*>(statement.object());
    context.scalars_.emplace_back(bind->var, bind->value);
  }
  // The guarded set must be complete before any store is judged, because a store in the list does
  // not itself show whether a loop or conditional encloses it.
  Result<IdSet> guarded = guarded_stores(statements);
  if (!guarded.ok()) return std::move(guarded).failure();
  std::optional<IdMap<int64_t>> writes;  // counted when first needed
  for (const tvm_ffi::AnyView statement : statements) {
    if (!is_of(statement, Kind::BufferStore)) continue;
    // A store under a condition may not run, and one in a loop may write a different value on each
    // iteration, so its value cannot stand for the buffer's content.
    if (guarded.value().contains(tvm_ffi::ObjectRef::borrow(statement.object()))) continue;
    const tvm::vura::BufferStoreObj& store = as_store(statement);
    Result<bool> candidate = stores_single_register(analyzer, store);
    if (!candidate.ok()) return std::move(candidate).failure();
    if (!candidate.value()) continue;
    // Counting asks for a storage key per store, so it waits for the first candidate; a kernel
    // without register stores skips it.
    if (!writes) {
      Result<IdMap<int64_t>> counted = writes_per_storage(statements, bindings);
      if (!counted.ok()) return std::move(counted).failure();
      writes = std::move(counted).value();
    }
    Result<tvm_ffi::ObjectRef> key = bindings.storage_key(store.buffer);
    if (!key.ok()) return std::move(key).failure();
    // The lookup cannot come back empty, since this store was itself counted from the same list. A
    // count of 1 therefore means that this store is the sole write.
    if (*writes->get(key.value()) == 1) context.buffers_.emplace_back(store.buffer, store.value);
  }
  return context;
}

Result<tvm_ffi::Map> ShapeExpressionContext::substitutions() const {
  // The map is built anew on each call; resolve() fetches it once and reuses it for all its
  // passes.
  std::vector<tvm_ffi::Map::Entry> entries;
  for (const auto& [var, value] : scalars_) entries.emplace_back(tvm_ffi::Any(var), tvm_ffi::Any(value));
  return catch_host([&] { return tvm_ffi::Map::from(entries); });
}

Result<Scalar> ShapeExpressionContext::resolve(const tvm::analysis::Analyzer& analyzer,
                                               const Scalar& value,
                                               const BufferBindings& bindings) const {
  const tvm::ir::PrimExpr* expr = std::get_if<tvm::ir::PrimExpr>(&value);
  if (expr == nullptr) return value;
  Result<tvm_ffi::Map> map = substitutions();
  if (!map.ok()) return std::move(map).failure();
  // Bounds the changing passes. With n bound to m * 2 and m to 8 the budget starts at 3: at one
  // level per pass, n becomes m * 2 (2 left), then 8 * 2 (1 left), and the third pass changes
  // nothing and ends the loop. With only n bound to n + 1 it starts at 2 and runs out on the
  // second pass.
  size_t budget = scalars_.size() + buffers_.size() + 1;
  tvm_ffi::ObjectRef current = *expr;
  while (true) {
    std::optional<Failure> load_failure;
    // The callback has to return a value, so a failure is parked in `load_failure` and the load is
    // put back untouched. The parked failure is checked once the pass is over, before its result
    // is used.
    auto resolve_each_load = [&](tvm::ir::TensorLoad load) -> tvm_ffi::Any {
      Result<tvm::ir::Expr> resolved = resolve_load(analyzer, load, bindings);
      if (resolved.ok()) return tvm_ffi::Any(std::move(resolved).value());
      load_failure = std::move(resolved).failure();
      return tvm_ffi::Any(std::move(load));
    };
    Result<tvm_ffi::ObjectRef> next = catch_host([&] {
      tvm_ffi::Any substituted(substitute(current, map.value()));
      return tvm_ffi::extra::structural_map(std::move(substituted),
                                            tvm_ffi::extra::map_on<tvm::ir::TensorLoad>(resolve_each_load),
                                            /*children_first=*/true)
          .as<tvm_ffi::ObjectRef>();
    });
    if (!next.ok()) return std::move(next).failure();
    if (load_failure) return std::move(*load_failure);
    // The comparison needs the expression from before the pass, so it precedes the assignment to
    // `current`.
    Result<bool> stable = structural_equal(current, next.value());
    if (!stable.ok()) return std::move(stable).failure();
    if (stable.value()) break;
    current = std::move(next).value();
    if (--budget == 0) return Failure::unsupported("runtime shape expression contains cyclic scalar definitions");
  }
  // The passes work on a general object reference; this turns it back into a primitive expression,
  // which the analyzer call and Scalar need.
  Result<tvm::ir::PrimExpr> final_expr = prim(current);
  if (!final_expr.ok()) return std::move(final_expr).failure();
  Result<tvm::ir::PrimExpr> simplified = catch_host([&] { return analyzer.simplify(final_expr.value()); });
  if (!simplified.ok()) return std::move(simplified).failure();
  return Scalar(std::move(simplified).value());
}

Result<tvm::ir::Expr> ShapeExpressionContext::resolve_load(const tvm::analysis::Analyzer& analyzer,
                                                           const tvm::ir::TensorLoad& load,
                                                           const BufferBindings& bindings) const {
  const tvm::ir::Expr& unresolved = load;
  if (load->indices.size() != 1) return unresolved;
  Result<bool> at_zero = simplifies_to_zero(analyzer, load->indices[0]);
  if (!at_zero.ok()) return std::move(at_zero).failure();
  if (!at_zero.value()) return unresolved;
  const tvm::ir::PrimExpr* match = nullptr;
  int64_t matches = 0;
  for (const auto& [buffer, value] : buffers_) {
    // Matching goes through the bindings instead of comparing variables, so a load can find a
    // value that was stored through a different variable.
    Result<bool> same_storage = same_buffer(bindings, buffer, load->buffer);
    if (!same_storage.ok()) return std::move(same_storage).failure();
    if (!same_storage.value()) continue;
    ++matches;
    match = &value;
  }
  // With no match there is nothing to substitute, and with several there is no single value to
  // choose; either way the load stays as it is.
  if (matches != 1) return unresolved;
  const tvm::ir::Expr& value = *match;
  return value;
}

}  // namespace frontend::analyze
