// The pointer-target analysis: the initial contents of every storage of the
// memory plan, one walk over the kernel's nodes for the Bind definitions,
// the writes into storages and the storages whose data escapes, then the
// fixed point of the storages' contents.
#include "frontend/analyze/kernel/pointer_targets.h"

#include <string_view>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "frontend/decode/decoded.h"
#include "support/stack_guard.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::analyze {

using tvm::ir::Kind;
using tvm::ir::is_kind;

// One evaluation: the expressions being evaluated (the guard against cyclic
// definitions) and the facts already known. A fact is remembered only when
// its evaluation never met the guard, so that it holds in any context.
struct PointerTargets::Evaluation {
  IdSet visiting;
  IdMap<Fact>& known;
  bool met_cycle = false;
};

namespace {

// A storage's values: one record per write, each a list of the values the
// write may store.
using WriteRecords = std::vector<std::vector<tvm::ir::Expr>>;

bool is_pointer_sized(std::string_view dtype) { return dtype == "handle" || dtype == "uint64"; }

// Plain for what is no pointer into tracked storage, Unbounded otherwise.
Fact as_operand(const Fact& fact) {
  Fact::Kind kind = fact.kind();
  return kind == Fact::Kind::kUnset || kind == Fact::Kind::kPlain ? Fact::plain() : Fact::unbounded();
}

// The buffer variable a TensorLoad reads; none for any other node.
std::optional<tvm::vura::BufferVar> loaded_buffer(const tvm_ffi::ObjectRef& node) {
  if (!is_kind(node.type_index(), Kind::TensorLoad)) return std::nullopt;
  return as_buffer(tvm::ir::TensorLoad::unchecked(node)->buffer);
}

std::optional<tvm::ir::Expr> first_argument(const tvm::ir::Call& call) {
  if (call->args.size() == 0) return std::nullopt;
  return call->args[0];
}

// The values 64-bit register moves and selects write into their
// destination registers: "a" then "b" of a selp, the one "a" of a mov into
// one register, nothing for any other PTX call.
Result<std::vector<tvm::ir::Expr>> register_sources(std::string_view op, const decode::DecodedPtx& ptx) {
  std::vector<tvm::ir::Expr> sources;
  std::string type = ptx.modifier_or_empty("type");
  if (type != "b64" && type != "u64") return sources;
  auto lanes_of = [&](std::string_view name) -> Result<std::vector<tvm::ir::Expr>> {
    std::vector<tvm::ir::Expr> values;
    if (!ptx.has_operand(name)) return values;
    Result<std::span<const decode::Lane>> lanes = ptx.operand(name);
    if (!lanes.ok()) return std::move(lanes).failure();
    for (const decode::Lane& lane : lanes.value()) {
      if (lane) values.push_back(*lane);
    }
    return values;
  };
  if (op == "vura.ptx.selp") {
    for (std::string_view name : {"a", "b"}) {
      Result<std::vector<tvm::ir::Expr>> values = lanes_of(name);
      if (!values.ok()) return std::move(values).failure();
      sources.insert(sources.end(), values.value().begin(), values.value().end());
    }
  } else if (op == "vura.ptx.mov") {
    size_t written = 0;
    for (const decode::PtxOperand& operand : ptx.operands) {
      if (operand.kind == "reg" && operand.rw.find('w') != std::string::npos) written += operand.values.size();
    }
    Result<std::vector<tvm::ir::Expr>> a = lanes_of("a");
    if (!a.ok()) return std::move(a).failure();
    if (a.value().size() == 1 && written == 1) sources = std::move(a).value();
  }
  return sources;
}

}  // namespace

Result<PointerTargets> PointerTargets::new_(const Ctx& ctx, const KernelPlan& plan) {
  if (!plan.memory) throw tvm_ffi::Error("RuntimeError", "pointer targets need the kernel's memory plan");
  PointerTargets targets(plan);
  const BufferBindings& bindings = plan.buffer_bindings;
  for (int64_t i = 0; i < plan.func->params.size(); ++i) {
    targets.parameters_.insert(plan.func->params[i], static_cast<size_t>(i));
  }

  IdMap<WriteRecords> writes;
  for (const BufferPlan& buffer : plan.memory->buffers) {
    Result<tvm_ffi::ObjectRef> key = bindings.storage_key(buffer.buffer);
    if (!key.ok()) return std::move(key).failure();
    const Fact* current = targets.storage_facts_.get(key.value());
    targets.storage_facts_.set(key.value(), Fact::join(current ? *current : Fact::unset(),
                                                       buffer.parameter ? Fact::plain() : Fact::unset()));
    writes.insert(key.value(), {});
  }

  IdSet escaped;
  auto escape = [&](const tvm::vura::BufferVar& buffer) -> std::optional<Failure> {
    Result<tvm_ffi::ObjectRef> key = bindings.storage_key(buffer);
    if (!key.ok()) return std::move(key).failure();
    escaped.add(key.value());
    return std::nullopt;
  };
  // Appends `record` to the writes of the storage `buffer` names, when it
  // is a tracked storage.
  auto write = [&](const tvm::vura::BufferVar& buffer, std::vector<tvm::ir::Expr> record) -> std::optional<Failure> {
    Result<tvm_ffi::ObjectRef> key = bindings.storage_key(buffer);
    if (!key.ok()) return std::move(key).failure();
    if (WriteRecords* records = writes.get_mut(key.value())) records->push_back(std::move(record));
    return std::nullopt;
  };
  for (const tvm_ffi::AnyView view : plan.nodes) {
    tvm_ffi::ObjectRef node = tvm_ffi::ObjectRef::borrow(view.object());
    std::optional<Failure> failure;
    if (is_kind(node.type_index(), Kind::Bind)) {
      tvm::vura::Bind bind = tvm::vura::Bind::unchecked(node);
      targets.bind_values_.set(bind->var, bind->value);
    } else if (is_kind(node.type_index(), Kind::BufferStore)) {
      tvm::vura::BufferStore store = tvm::vura::BufferStore::unchecked(node);
      failure = write(store->buffer, {store->value});
    } else if (is_kind(node.type_index(), Kind::TensorRegion)) {
      const tvm::vura::BufferVar& region = tvm::ir::TensorRegion::unchecked(node)->buffer;
      std::optional<tvm::vura::BufferVar> buffer = as_buffer(region);
      if (!buffer) {
        return Failure::host("TypeError", "Cannot convert from type `" + region.type_key() +
                                              "` to `TypedVar<vura.BufferType>`");
      }
      failure = escape(*buffer);
    } else if (is_kind(node.type_index(), Kind::Call)) {
      Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(node);
      if (!projected.ok()) return std::move(projected).failure();
      if (projected.value()) {
        failure = escape(*projected.value());
        if (failure) return std::move(*failure);
      }
      tvm::ir::Call call = tvm::ir::Call::unchecked(node);
      Result<std::optional<std::string>> op = call_op_name(node);
      if (!op.ok()) return std::move(op).failure();
      std::optional<tvm::ir::Expr> operand = first_argument(call);
      std::optional<tvm::vura::BufferVar> addressed = operand ? loaded_buffer(*operand) : std::nullopt;
      if (op.value() == "vura.address_of" && addressed) {
        failure = escape(*addressed);
        if (failure) return std::move(*failure);
      }
      Result<std::optional<decode::PtxDecode>> decode = ctx.ptx_cache.ptx_decode(node);
      if (!decode.ok()) return std::move(decode).failure();
      if (decode.value()) {
        Result<decode::DecodedPtx> ptx = decode.value()->decoded();
        if (!ptx.ok()) return std::move(ptx).failure();
        Result<std::vector<tvm::ir::Expr>> sources = register_sources(op.value().value_or(""), ptx.value());
        if (!sources.ok()) return std::move(sources).failure();
        for (const decode::PtxOperand& reg : ptx.value().operands) {
          if (reg.kind != "reg" || reg.rw.find('w') == std::string::npos) continue;
          for (const decode::Lane& lane : reg.values) {
            std::optional<tvm::vura::BufferVar> buffer = lane ? loaded_buffer(*lane) : std::nullopt;
            if (buffer && !failure) failure = write(*buffer, sources.value());
          }
        }
      }
    }
    if (failure) return std::move(*failure);
  }

  escaped.for_each([&](const tvm_ffi::ObjectRef& key) {
    Fact* fact = targets.storage_facts_.get_mut(key);
    if (fact != nullptr && fact->kind() == Fact::Kind::kUnset) *fact = Fact::unbounded();
  });

  // Each pass reads the facts of the one before; facts only grow through a
  // finite lattice, so the passes end.
  while (true) {
    IdMap<Fact> known;
    IdMap<Fact> next;
    std::optional<Failure> failure;
    writes.for_each([&](const tvm_ffi::ObjectRef& key, const WriteRecords& records) {
      const Fact* current = targets.storage_facts_.get(key);
      Fact fact = current ? *current : Fact::unset();
      for (const std::vector<tvm::ir::Expr>& record : records) {
        Fact stored = record.empty() ? Fact::plain() : Fact::unset();
        for (const tvm::ir::Expr& value : record) {
          if (failure || int_imm(value) == 0) continue;
          Evaluation evaluation{{}, known};
          Result<Fact> value_fact = targets.expr(value, evaluation);
          if (!value_fact.ok()) {
            failure = std::move(value_fact).failure();
            continue;
          }
          stored = Fact::join(stored, value_fact.value());
        }
        fact = Fact::join(fact, stored);
      }
      next.set(key, std::move(fact));
    });
    if (failure) return std::move(*failure);
    if (next.equals(targets.storage_facts_)) break;
    targets.storage_facts_ = std::move(next);
  }
  return targets;
}

Result<std::optional<std::vector<Target>>> PointerTargets::resolve(const tvm_ffi::ObjectRef& pointer) const {
  IdMap<Fact> known;
  Evaluation evaluation{{}, known};
  evaluation.visiting.add(pointer);
  Result<Fact> fact = expr_inner(pointer, evaluation);
  if (!fact.ok()) return std::move(fact).failure();
  if (fact.value().kind() != Fact::Kind::kTargets) return std::optional<std::vector<Target>>();
  return std::optional<std::vector<Target>>(fact.value().target_set());
}

Result<Fact> PointerTargets::expr(const tvm_ffi::ObjectRef& e, Evaluation& evaluation) const {
  if (evaluation.visiting.contains(e)) {
    evaluation.met_cycle = true;
    return Fact::unbounded();
  }
  if (const Fact* known = evaluation.known.get(e)) return *known;
  bool outer_met_cycle = std::exchange(evaluation.met_cycle, false);
  evaluation.visiting.add(e);
  Result<Fact> fact = support::guard_recursion([&] { return expr_inner(e, evaluation); });
  evaluation.visiting.remove(e);
  if (fact.ok() && !evaluation.met_cycle) evaluation.known.set(e, fact.value());
  evaluation.met_cycle = evaluation.met_cycle || outer_met_cycle;
  return fact;
}

Result<Fact> PointerTargets::expr_inner(const tvm_ffi::ObjectRef& e, Evaluation& evaluation) const {
  Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(e);
  if (!projected.ok()) return std::move(projected).failure();
  if (projected.value()) return buffer(*projected.value(), evaluation);
  const int32_t type = e.type_index();
  if (is_kind(type, Kind::TensorLoad)) return loaded(e);
  if (std::optional<tvm::ir::Var> var = as_var(e)) return variable(*var, evaluation);
  if (is_kind(type, Kind::Add) || is_kind(type, Kind::Sub)) {
    auto [a, b] = *topology_operands(e);
    Result<Fact> base = expr(a, evaluation);
    if (!base.ok()) return base;
    Result<Fact> delta = expr(b, evaluation);
    if (!delta.ok()) return delta;
    return Fact::offset(base.value(), delta.value(), is_kind(type, Kind::Sub));
  }
  if (is_kind(type, Kind::Cast)) {
    Result<Fact> value = expr(tvm::prim::Cast::unchecked(e)->value, evaluation);
    if (!value.ok()) return value;
    return as_operand(value.value());
  }
  if (is_kind(type, Kind::Select)) {
    tvm::prim::Select select = tvm::prim::Select::unchecked(e);
    Result<Fact> then = expr(select->true_value, evaluation);
    if (!then.ok()) return then;
    Result<Fact> otherwise = expr(select->false_value, evaluation);
    if (!otherwise.ok()) return otherwise;
    return Fact::join(then.value(), otherwise.value());
  }
  if (is_kind(type, Kind::Let)) return Fact::unbounded();
  if (is_kind(type, Kind::Call)) return call(e, evaluation);
  if (auto operands = topology_operands(e)) {
    Result<Fact> a = expr(operands->first, evaluation);
    if (!a.ok()) return a;
    Result<Fact> b = expr(operands->second, evaluation);
    if (!b.ok()) return b;
    return Fact::join(as_operand(a.value()), as_operand(b.value()));
  }
  Result<std::string> dtype = dtype_of(e);
  if (!dtype.ok()) return std::move(dtype).failure();
  return dtype.value() == "handle" ? Fact::unbounded() : Fact::plain();
}

Result<Fact> PointerTargets::variable(const tvm::ir::Var& var, Evaluation& evaluation) const {
  if (const tvm::ir::Expr* value = bind_values_.get(var)) return expr(*value, evaluation);
  const tvm::ir::Type& ty = var->ty;
  if (parameters_.contains(var) && is_kind(ty.type_index(), Kind::PointerType)) {
    tvm::ir::PointerType pointer = tvm::ir::PointerType::unchecked(ty);
    if (is_kind(pointer->element_type.type_index(), Kind::TensorMapType)) return Fact::unbounded();
    if (ffi_text(pointer->storage_scope) == "global") {
      return Fact::targets({Target{Target::Kind::kParameter, *parameters_.get(var)}});
    }
  }
  Result<std::string> dtype = dtype_of(var);
  if (!dtype.ok()) return std::move(dtype).failure();
  return is_pointer_sized(dtype.value()) ? Fact::unbounded() : Fact::plain();
}

Result<Fact> PointerTargets::call(const tvm_ffi::ObjectRef& e, Evaluation& evaluation) const {
  Result<decode::PointerCall> pointer = decode::pointer_call(tvm::ir::Call::unchecked(e));
  if (!pointer.ok()) return std::move(pointer).failure();
  const std::vector<tvm::ir::Expr>& operands = pointer.value().operands;
  switch (pointer.value().kind) {
    case decode::PointerCall::Kind::kAddressOf:
      if (std::optional<tvm::vura::BufferVar> addressed = loaded_buffer(operands[0])) {
        return buffer(*addressed, evaluation);
      }
      return expr(operands[0], evaluation);
    case decode::PointerCall::Kind::kForward:
      return expr(operands[0], evaluation);
    case decode::PointerCall::Kind::kSelect: {
      Result<Fact> then = expr(operands[0], evaluation);
      if (!then.ok()) return then;
      Result<Fact> otherwise = expr(operands[1], evaluation);
      if (!otherwise.ok()) return otherwise;
      return Fact::join(then.value(), otherwise.value());
    }
    case decode::PointerCall::Kind::kNotPointer:
      break;
  }
  Result<std::string> dtype = dtype_of(e);
  if (!dtype.ok()) return std::move(dtype).failure();
  return is_pointer_sized(dtype.value()) ? Fact::unbounded() : Fact::plain();
}

Result<Fact> PointerTargets::loaded(const tvm_ffi::ObjectRef& load) const {
  Result<std::string> dtype = dtype_of(load);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (!is_pointer_sized(dtype.value()) && dtype.value() != "uint32") return Fact::plain();
  std::optional<tvm::vura::BufferVar> buffer = loaded_buffer(load);
  if (!buffer) return Fact::unbounded();
  Result<tvm_ffi::ObjectRef> key = plan_->buffer_bindings.storage_key(*buffer);
  if (!key.ok()) return std::move(key).failure();
  const Fact* contents = storage_facts_.get(key.value());
  return contents ? *contents : Fact::unbounded();
}

Result<Fact> PointerTargets::buffer(const tvm::vura::BufferVar& buffer, Evaluation& evaluation) const {
  Result<const BufferPlan*> plan = plan_->memory->resolve(buffer);
  if (!plan.ok()) return std::move(plan).failure();
  if (plan.value()->data_pointer) return expr(*plan.value()->data_pointer, evaluation);
  if (plan.value()->backing) {
    return Fact::targets({Target{Target::Kind::kBacking, static_cast<uint64_t>(*plan.value()->backing)}});
  }
  return Fact::unbounded();
}

}  // namespace frontend::analyze
