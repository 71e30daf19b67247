// Address intrinsics: the address of a buffer element as an engine pointer
// (or its per-lane generic address), shared and tensor-memory addresses
// through the engine's support functions, and the null test of a pointer.
#include <algorithm>
#include <string>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/quote.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit::pure {
namespace {

// Scopes whose element address stays an engine pointer: they have no
// generic address.
constexpr std::string_view kPointerScopes[] = {"local", "local_scalar", "reg", "register"};

// The inner parentheses make the cast cover the whole atom: f and "a + b" give "f((a + b) as
// u64)", whereas without them Rust would cast b alone.
std::string shared_address_text(std::string_view function, std::string_view a0) {
  return std::string(function) + "((" + std::string(a0) + ") as u64)";
}

// The shared-address atom; a token that already is a pointer stays one.
Result<RustValue> emit_shared_address(Emitter& e, const tvm::ir::Expr& call, std::string_view atom,
                                      std::string_view function) {
  // The first argument is read without a count test, so callers must have passed
  // shared_address_signature, which requires exactly one.
  Result<std::vector<RustValue>> arguments = e.emit_arguments(call);
  if (!arguments.ok()) return std::move(arguments).failure();
  const RustValue& token = arguments.value()[0];
  // Returning before the atoms are built means that a pointer token uses neither `atom` nor
  // `function` and keeps its own nesting and varying flag.
  if (token.rust_type == "PhysicalPtr") return RustValue::counted(token.code, token.nesting, "PhysicalPtr", token.varying);
  Result<std::vector<std::string>> atoms = e.operand_atoms(arguments.value());
  if (!atoms.ok()) return std::move(atoms).failure();
  // "<function>((<atom>) as u64)": the atom stands two deep.
  return e.finish_atom(atom, shared_address_text(function, atoms.value()[0]), token.nesting + 3, "u32",
                       arguments.value());
}

// Signed and unsigned words are accepted in any mix, because emit_get_tmem_addr coerces each
// operand to a fixed type afterwards.
Expectation get_tmem_addr_rule(const CallSignature& sig) {
  auto word = [](const std::string& dtype) { return dtype == "int32" || dtype == "uint32"; };
  if (sig.result != "uint32" || sig.arguments.size() != 3) {
    return "expected encoded address and row/column offsets returning uint32";
  }
  if (!word(sig.arguments[0]) || !word(sig.arguments[1])) return "encoded address and row offset must be int32 or uint32";
  if (!word(sig.arguments[2])) return "column offset must be int32 or uint32";
  return std::nullopt;
}

Result<RustValue> emit_get_tmem_addr(Emitter& e, const tvm::ir::Expr& call) {
  Result<std::vector<RustValue>> arguments = e.emit_arguments(call);
  if (!arguments.ok()) return std::move(arguments).failure();
  // Entries stand in operand order: the target type, then the label handed to the coercion. Only
  // the row offset becomes signed.
  static constexpr std::pair<std::string_view, std::string_view> kCoercions[] = {
      {"u32", "get_tmem_addr_encoded"}, {"i32", "get_tmem_addr_row"}, {"u32", "get_tmem_addr_column"}};
  std::vector<RustValue> coerced;
  // The bound of three relies on get_tmem_addr_rule having accepted the call. Values are moved out
  // of `arguments`, so only `coerced` may be read after this loop.
  for (size_t i = 0; i < 3; ++i) {
    Result<RustValue> value = e.coerce_value(std::move(arguments.value()[i]), kCoercions[i].first, kCoercions[i].second);
    if (!value.ok()) return value;
    coerced.push_back(std::move(value).value());
  }
  Result<std::vector<std::string>> atoms = e.operand_atoms(coerced);
  if (!atoms.ok()) return std::move(atoms).failure();
  const auto& a = atoms.value();
  // The call adds one pair of parentheses around its operands, so it nests one deeper than the
  // deepest of them: nestings 1, 4 and 2 give 5.
  const std::vector<uint32_t> nestings = Emitter::atom_nestings(coerced);
  return e.finish_atom("get_tmem_addr", "get_tmem_addr(" + a[0] + ", " + a[1] + ", " + a[2] + ")",
                       *std::max_element(nestings.begin(), nestings.end()) + 1, "u32", coerced);
}

// The cast below is unchecked, so the operand must be a TensorLoad; `address` tests that before it
// calls here.
Result<RustValue> emit_address_of(Emitter& e, const tvm::ir::Expr& operand) {
  const auto* load = static_cast<const tvm::ir::TensorLoadObj*>(operand.get());
  std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load->buffer);
  if (!buffer) return Failure::not_covered("address_of source is not a typed buffer");
  std::vector<tvm::ir::Expr> indices;
  for (int64_t i = 0; i < load->indices.size(); ++i) indices.push_back(load->indices[i]);
  Result<RustValue> pointer = emit_buffer_address(e, *buffer, indices);
  if (!pointer.ok()) return pointer;
  const std::string scope = analyze::buffer_scope(*buffer);
  // The pointer is built for every scope, and this test decides whether it is the result or only
  // the source of a generic address.
  if (std::find(std::begin(kPointerScopes), std::end(kPointerScopes), scope) != std::end(kPointerScopes)) {
    return pointer;
  }
  // Binding to a fresh name makes the emitted fallible call run once, at this point and under the
  // mask active here; later uses mention only the name.
  const std::string name = e.temp("address_of");
  e.emit_line("let " + name + " = (" + pointer.value().code + ").generic_addresses_u64(&ctx, ctx.active_mask())?;");
  return RustValue::named(name, "u64", true);
}

}  // namespace

// Builds the pointer in stages: memory plan, layout, index, storage. The refusals for tensor
// memory and owner axes come before the index is lowered, so a refused buffer never gets that far.
Result<RustValue> emit_buffer_address(Emitter& e, const tvm::vura::BufferVar& buffer,
                                      std::span<const tvm::ir::Expr> indices) {
  Result<const analyze::BufferPlan*> plan = e.memory_plan->resolve(buffer);
  if (!plan.ok()) return std::move(plan).failure();
  const std::string name = analyze::buffer_name(buffer);
  if (plan.value()->space == analyze::MemorySpace::kTmem) {
    return Failure::unsupported("buffer:" + name + ":address_of on TMEM is not implemented");
  }
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  std::vector<std::string> owners;
  // Every axis other than "m" counts as an owner, and a single one is enough to refuse the buffer.
  for (const std::string& axis : layout.value().axes) {
    if (axis != "m") owners.push_back(axis);
  }
  // Sorting and removing duplicates keeps the message stable: axes t, m, Z, t are reported as Z
  // and t. The sort must come first, since std::unique drops only adjacent repeats.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  if (!owners.empty()) {
    return Failure::unsupported("buffer:" + name + ":address_of with owner axes " + quoted_list(owners) +
                                " is not implemented");
  }
  Result<RustValue> index = physical_index(e, buffer, indices);
  if (!index.ok()) return index;
  Result<std::string> storage = buffer_ref(e, buffer);
  if (!storage.ok()) return std::move(storage).failure();
  std::string element = index.value().code;
  // Two four-bit elements share a byte, so each lane's element index is halved into a byte index:
  // 6 and 7 both give 3. With div_euclid the result rounds down for negative indices as well, -1
  // giving -1 where plain division would give 0.
  if (layout.value().dtype == "float4_e2m1fn") {
    element = e.control_name("float4_address_byte_index");
    e.emit_line("let " + element + " = WarpValue::from_fn(|lane| " + index.value().code + "[lane].div_euclid(2_i64));");
  }
  return RustValue::new_(abi::physical_ptr(storage.value(), element, layout.value().element_bytes), "PhysicalPtr",
                         true);
}

// Dispatches on the operation name. Each branch has the signature accepted before its emitter
// runs, because the emitters index the arguments without counting them.
schema::HandlerResult address(Emitter& e, const decode::Decoded& call) {
  const std::string& op = call.op_name;
  if (op == "vura.address_of") {
    Result<CallSignature> sig = address_of_signature(e.ctx, call.expr);
    if (!sig.ok()) return std::move(sig).failure();
    // The signature covers dtypes only, so an operand of an addressable dtype that is no load
    // would pass it. This test is what makes the cast in emit_address_of valid.
    if (!tvm::ir::is_kind(call.args[0].type_index(), tvm::ir::Kind::TensorLoad)) {
      return Failure::unsupported("Call(" + sig.value().render() + "): address_of requires a concrete TensorLoad");
    }
    return lowered_value(e, call.expr, [&](Emitter& inner) { return emit_address_of(inner, call.args[0]); });
  }
  if (op == "vura.cuda.smem_addr_from_uint64" || op == "vura.cuda.sm100_2sm_leader_smem_addr") {
    Result<CallSignature> sig = shared_address_signature(call.expr);
    if (!sig.ok()) return std::move(sig).failure();
    const bool leader = op == "vura.cuda.sm100_2sm_leader_smem_addr";
    // Both operations share one signature and one emitter, differing only in the atom name and the
    // engine function.
    return lowered_value(e, call.expr, [&](Emitter& inner) {
      return leader ? emit_shared_address(inner, call.expr, "sm100_mbar_addr", "sm100_tma_2sm_mbarrier_address_from_u64")
                    : emit_shared_address(inner, call.expr, "smem_addr_from_u64", "shared_address_from_u64");
    });
  }
  if (op == "vura.cuda.get_tmem_addr") {
    Result<CallSignature> sig = accepted_signature(call.expr, get_tmem_addr_rule);
    if (!sig.ok()) return std::move(sig).failure();
    return lowered_value(e, call.expr, [&](Emitter& inner) { return emit_get_tmem_addr(inner, call.expr); });
  }
  // The operand must be exactly a handle; a uint64 address, which the shared-address operations
  // take, is refused here.
  if (op == "vura.isnullptr") {
    static constexpr std::string_view kArguments[] = {"handle"};
    return exact_handler(e, call, "bool", kArguments, [&](Emitter& inner) -> Result<RustValue> {
      Result<RustValue> pointer = inner.emit_expr(call.args[0]);
      if (!pointer.ok()) return pointer;
      return inner.emit_pointer_is_null(pointer.value());
    });
  }
  // Reached when the registry binds an operation to this handler that none of the branches names.
  return missing_row("address", op);
}

}  // namespace frontend::emit::pure
