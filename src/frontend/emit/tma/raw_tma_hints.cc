// The TMA statements that change no data: tensor prefetch and apply-priority
// over a TensorMap, bulk prefetch and apply-priority over an address range,
// single-address prefetches and hints, and the prefetch of a TensorMap
// descriptor. The engine checks what it is given; plain prefetches only
// evaluate their address.
#include "frontend/emit/core/abi.h"
#include "frontend/emit/tma/raw_tma_statement.h"

namespace frontend::emit::raw_tma {
namespace {

namespace ms = memory_support;


// Emits the generated Rust for each hint inside a predicated region opened by in_region, which
// supplies the context and lane mask. Operands are lowered first, in a fixed order, and the
// statement then ends in an engine call through emit_raw_tma_stateful or, for the two plain
// prefetches, in a discarded address binding. Tensor hints find their engine function in a table
// and leave the choice of map to issue_selections, which calls back with a context and map text. A
// failed step returns its failure at once, leaving the lines emitted so far in the Emitter.
struct TensorHintName {
  // Compared for equality with what tma_base makes of the op name.
  std::string_view base;
  // Appended to "v2::async_copy::variant::" to build the marker type.
  std::string_view hint;
  // Appended to "async_copy::" to build the called function.
  std::string_view engine;
};
// The two prefetch rows share an engine function, so their marker is what tells them apart. Rows
// are matched on the whole string, so their order does not matter although one name is a prefix of
// another.
constexpr TensorHintName kTensorHints[] = {
    {"vura.ptx.cp_async_bulk_tensor_prefetch_evict_last", "TensorPrefetchEvictLast", "cp_async_bulk_prefetch_tensor"},
    {"vura.ptx.applypriority_async_bulk_tensor", "TensorApplyPriority", "applypriority"},
    {"vura.ptx.cp_async_bulk_tensor_prefetch", "TensorPrefetch", "cp_async_bulk_prefetch_tensor"},
};

// Lowers each value for its effects only: "let _ = <code>;".
Done evaluate(Emitter& e, std::span<const Expr> values) {
  for (const Expr& value : values) {
    Result<RustValue> lowered = e.emit_expr(value);
    if (!lowered.ok()) return std::move(lowered).failure();
    // Rust still runs the expression on the right of "let _", so effects and errors in the operand
    // code are kept while its value is dropped.
    e.emit_line("let _ = " + lowered.value().code + ";");
  }
  return done();
}

// Evaluates the lanes of an optional operand through evaluate. A statement without the operand
// succeeds and emits nothing.
Done evaluate_operand(Emitter& e, const DecodedPtx& ptx, std::string_view name) {
  if (!ptx.has_operand(name)) return done();
  Result<std::span<const decode::Lane>> lanes = ptx.operand(name);
  if (!lanes.ok()) return std::move(lanes).failure();
  std::vector<Expr> present;
  for (const decode::Lane& lane : lanes.value()) {
    // A lane may be empty in the decoded operand; it has no expression to lower and is skipped.
    if (lane) present.push_back(*lane);
  }
  return evaluate(e, present);
}

// Resolves a global address and rejects a result that is not a physical pointer, so callers may
// hand the code straight to global_address or bind_pointer.
Result<RustValue> hint_pointer(Emitter& e, const DecodedPtx& ptx, const Expr& address) {
  Result<RustValue> pointer = raw_tma_global_pointer(e, address);
  if (!pointer.ok()) return pointer;
  if (Done ok = require_physical_pointer(pointer.value(), ptx.op_name + " address did not resolve to a physical address");
      !ok.ok()) {
    return std::move(ok).failure();
  }
  return pointer;
}

// A prefetch that only evaluates its address.
void bind_prefetch_address(Emitter& e, const RustValue& pointer) {
  // The address is computed by this binding; the line after it merely counts as a use of the name.
  const std::string name = bind_pointer(e, "ptx_prefetch_address", pointer.code);
  e.emit_line("let _ = " + name + ";");
}

}  // namespace

// Emits one engine call per issue of the selected map, so a map operand that chooses between
// parameters gives several calls. They share the site, the marker and the coordinate text.
Done emit_tensor_hint(Emitter& e, const DecodedPtx& ptx, const TensorHint& hint, int64_t site) {
  const std::string_view base = tma_base(ptx.op_name);
  const TensorHintName* name = nullptr;
  for (const TensorHintName& row : kTensorHints) {
    if (row.base == base) name = &row;
  }
  if (name == nullptr) return Failure::host("ValueError", "tensor cache-hint emitter received " + ptx.op_name);
  const TensorOperands& operands = hint.operands;
  // A TensorPrefetch row with rank 2 gives "v2::async_copy::variant::TensorPrefetch<2>". Under
  // "tile::gather4" it gives "v2::async_copy::variant::TensorPrefetchGather4", with no rank
  // parameter.
  const std::string marker = "v2::async_copy::variant::" + std::string(name->hint) +
                             (operands.load_mode == "tile::gather4" ? "Gather4" : "<" + std::to_string(operands.rank) + ">");
  const std::string engine = "async_copy::" + std::string(name->engine);
  return in_region(e, ptx, "raw_tensor_cache_hint", [&](const ms::PredicatedRegion& region) -> Done {
    // im2col_info and cache_policy are evaluated for their effects, ahead of the coordinates, and
    // do not enter the engine's argument tuple.
    if (Done ok = evaluate_operand(e, ptx, "im2col_info"); !ok.ok()) return ok;
    if (Done ok = evaluate_operand(e, ptx, "cache_policy"); !ok.ok()) return ok;
    Result<std::string> coordinates = raw_tma_coordinate_code(e, operands.coordinates);
    if (!coordinates.ok()) return std::move(coordinates).failure();
    // Taken once, ahead of the selection blocks, so that the bound names are in scope in each of
    // them. It is empty when the op is not an override form.
    Result<std::optional<TensorMapOverride>> snapshot = raw_tma_snapshot_tensor_map_override(e, ptx);
    if (!snapshot.ok()) return std::move(snapshot).failure();
    return issue_selections(e, ptx, operands.parameters, operands.rank, region.context, region.mask, snapshot.value(),
                            site, [&](std::string_view context, std::string_view map) {
                              // The context comes from the callback and not from region, because
                              // inside a selection block or lane loop it must refer to the
                              // narrowed ctx.
                              emit_raw_tma_stateful(e, engine, site, "(" + std::string(map) + ", " + coordinates.value() + ")",
                                                    marker, context);
                            });
  });
}

// Lowers address, size and extra operands in that order, then passes address and size to the
// engine as a pair.
Done emit_bulk_hint(Emitter& e, const DecodedPtx& ptx, const BulkHint& hint, int64_t site) {
  return in_region(e, ptx, "raw_cache_hint", [&](const ms::PredicatedRegion& region) -> Done {
    Result<RustValue> pointer = hint_pointer(e, ptx, hint.address);
    if (!pointer.ok()) return std::move(pointer).failure();
    Result<RustValue> size = e.emit_expr(hint.size);
    if (!size.ok()) return std::move(size).failure();
    const RustValue lanes = e.as_warp_value(std::move(size).value());
    // No conversion is tried: a size of another type is reported with the type it lowered to.
    if (lanes.rust_type != "u32") {
      return Failure::unsupported(ptx.op_name + " size lowered to " + lanes.rust_type + ", expected u32");
    }
    if (Done ok = evaluate(e, hint.extra_operands); !ok.ok()) return ok;
    const std::string operand = "(" + global_address(pointer.value().code) + ", " + abi::register_value(lanes.code) + ")";
    // The op name is tested once, and another name takes the prefetch branch, so the caller must
    // have classified the statement. Apply-priority shares its engine function with the tensor and
    // single-address forms and needs the marker to tell them apart.
    if (ptx.op_name == "vura.ptx.applypriority_async_bulk") {
      emit_raw_tma_stateful(e, "async_copy::applypriority", site, operand, "v2::async_copy::variant::BulkApplyPriority",
                            region.context);
    } else {
      emit_raw_tma_stateful(e, "async_copy::cp_async_bulk_prefetch", site, operand, std::nullopt, region.context);
    }
    return done();
  });
}

// Plain prefetch is handled first because it reads a "space" modifier; the remaining ops resolve
// their address as global through hint_pointer.
Done emit_address_hint(Emitter& e, const DecodedPtx& ptx, const AddressHint& hint, int64_t site) {
  if (ptx.op_name == "vura.ptx.prefetch") {
    return in_region(e, ptx, "raw_prefetch", [&](const ms::PredicatedRegion&) -> Done {
      Result<std::string> space = ptx.modifier("space");
      if (!space.ok()) return std::move(space).failure();
      Result<RustValue> pointer = ms::emit_address_pointer(e, hint.address, space.value(), std::nullopt, kActiveMask);
      if (!pointer.ok()) return std::move(pointer).failure();
      if (Done ok = require_physical_pointer(pointer.value(), ptx.op_name + " address did not resolve to a physical address");
          !ok.ok()) {
        return ok;
      }
      bind_prefetch_address(e, pointer.value());
      return done();
    });
  }
  return in_region(e, ptx, "raw_cache_hint", [&](const ms::PredicatedRegion& region) -> Done {
    Result<RustValue> pointer = hint_pointer(e, ptx, hint.address);
    if (!pointer.ok()) return std::move(pointer).failure();
    // This op stops after binding its address and never reaches the engine, though the address
    // must still resolve to a physical pointer.
    if (ptx.op_name == "vura.ptx.prefetchu") {
      bind_prefetch_address(e, pointer.value());
      return done();
    }
    // A single operand is passed bare, not as a parenthesised tuple like the address and size pair
    // of the bulk form.
    const std::string operand = global_address(pointer.value().code);
    if (ptx.op_name == "vura.ptx.prefetch_valid_addr") {
      emit_raw_tma_stateful(e, "async_copy::prefetch_valid_address", site, operand, std::nullopt, region.context);
    } else {
      emit_raw_tma_stateful(e, "async_copy::applypriority", site, operand, "v2::async_copy::variant::ApplyPriority",
                            region.context);
    }
    return done();
  });
}

Done emit_tensor_map_prefetch(Emitter& e, const DecodedPtx& ptx, const TensorMapPrefetch& prefetch, int64_t site) {
  return in_region(e, ptx, "raw_prefetch", [&](const ms::PredicatedRegion& region) -> Done {
    Result<Expr> map = tensor_map_expression(ptx);
    if (!map.ok()) return std::move(map).failure();
    // Passing false for uniform lets the first active lane decide a varying selector. No rank is
    // given, so a map that is not tied to a typed parameter fails in raw_tma_tensor_map instead of
    // being looked up.
    Result<std::string> text = raw_tma_tensor_map(e, map.value(), prefetch.parameters, std::nullopt, kActiveMask, false, site);
    if (!text.ok()) return std::move(text).failure();
    const std::string name = e.control_name("raw_tma_addressed_tensor_map");
    e.emit_line("let " + name + " = " + text.value() + ";");
    emit_raw_tma_stateful(e, "async_copy::prefetch_tensormap", site, name, std::nullopt, region.context);
    return done();
  });
}

}  // namespace frontend::emit::raw_tma
