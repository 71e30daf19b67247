// The generated code of the explicit PTX memory instructions: every access
// is one engine "mem::ld", "mem::st", "mem::ldmatrix" or "mem::discard"
// warp call; loaded values reach their destination elements through
// explicit stores, and a predicate wraps the access in a predicated region.
#include <utility>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/memory/raw_memory.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/type_index.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit::raw_memory {
namespace {

using decode::DecodedPtx;
using Destinations = std::vector<std::optional<tvm::ir::Expr>>;

// This is Rust source text spliced into emitted lines, so the mask is evaluated where the
// generated statement runs, not here.
constexpr std::string_view kActive = "ctx.active_mask()";

// The result points into `label`, so the optional passed in must outlive the call that uses the
// view. The callers pass a named Result's value or a reference parameter, not a temporary.
std::optional<std::string_view> view(const std::optional<std::string>& label) {
  return label ? std::optional<std::string_view>(*label) : std::nullopt;
}

// One engine memory call: "v2::<op>[::<variant>](warp, v2_context(ctx),
// site, argument)?".
std::string memory_call(std::string_view operation, std::optional<std::string_view> variant, int64_t site,
                        std::string argument) {
  // Returns an expression with no semicolon. Callers end the line themselves or wrap the call in
  // `v2_register_out(...)`.
  return abi::warp_call(operation, abi::site(static_cast<uint64_t>(site)), {std::move(argument)}, variant,
                        std::nullopt, false, true);
}

// Only the pointer's code text is kept. Callers splice it into more than one kind of line, so they
// clone it in the generated code, through `abi::cloned` or a `.clone()` into a local.
Result<std::string> pointer_in(Emitter& e, const tvm::ir::Expr& address, std::string_view space) {
  Result<RustValue> pointer = memory_support::emit_address_pointer(e, address, space, std::nullopt, kActive);
  if (!pointer.ok()) return std::move(pointer).failure();
  return pointer.value().code;
}

Result<std::string_view> space_marker(std::string_view space) { return memory_support::v2_memory_space_rust(space); }

// "let V = v2_register_out(v2::mem::ld::<variant>(...)?);" of a pointer.
Result<std::string> emit_load_line(Emitter& e, std::string_view name_prefix, const std::string& pointer,
                                   std::string_view variant, std::string_view space,
                                   std::optional<std::string_view> label, int64_t site) {
  // The marker is resolved before a name is taken or a line written, so an unknown space fails
  // without leaving a stray `let`.
  Result<std::string_view> marker = space_marker(space);
  if (!marker.ok()) return std::move(marker).failure();
  std::string name = e.control_name(name_prefix);
  e.emit_line("let " + name + " = v2_register_out(" +
              memory_call("mem::ld", variant, site, abi::address(marker.value(), abi::cloned(pointer), label)) + ");");
  return name;
}


// The loaded register value widened to the carrier dtype.
Result<ExtendedValue> memory_load_value(Emitter& e, RustValue value, std::string_view carrier,
                                        std::string_view ptx_type) {
  // The sign flag comes from the first letter of the PTX type: "s16" sets it, while "u16" and
  // "b16" do not. The width also comes from the PTX type, because the carrier may be wider than
  // what was read.
  return emit_extended_register_value(e, std::move(value), carrier, ptx_bits(ptx_type), ptx_type.starts_with("s"),
                                      "PTX memory load", "memory_register_extend");
}

// The widened value's own `storage_dtype` is passed along with it, and the store is limited to the
// active lanes. The ldmatrix writer bypasses this helper because its fragments need no widening.
Done store_loaded(Emitter& e, const tvm::ir::Expr& destination, ExtendedValue value, int64_t site) {
  return memory_support::emit_explicit_buffer_store(e, destination, std::move(value.value), static_cast<uint64_t>(site),
                                                    std::nullopt, std::string(kActive), value.storage_dtype);
}

// Writes a run-time check that the active lanes share one address and that its offset is a
// multiple of `bytes`. For four b32 lanes `bytes` is 16, so offset 24 leaves 8 and returns an
// error. `bytes` is a divisor in the generated code and must not be zero; both callers first pass
// the type through `memory_storage_dtype`, so an unaccepted type fails before this point.
void emit_ldu_address_check(Emitter& e, const std::string& pointer, int64_t bytes) {
  const std::string uniform = e.control_name("ldu_uniform_address");
  const std::string count = std::to_string(bytes);
  // With no active lane there is no address to resolve, so the whole check is skipped.
  e.emit_line("if !ctx.active_mask().is_empty() {");
  e.emit_line("let " + uniform + " = (" + pointer + ").resolve_uniform(&ctx, ctx.active_mask())?;");
  e.emit_line("if " + uniform + ".byte_offset() % " + count + "_usize != 0 {");
  e.emit_line("return Err(EngineError::message(\"ldu requires " + count + "-byte alignment\"));");
  e.emit_line("}");
  e.emit_line("}");
}

// Splits a 16-byte load into two b64 loads at byte offsets 0 and 8, both with the requested
// semantics and scope, then joins them per lane as a two-element array. Returns the name of the
// joined value.
Result<std::string> emit_decoded_ordered_b128_load(Emitter& e, const std::string& pointer, int64_t site,
                                                   std::string_view space, std::string_view sem,
                                                   std::string_view scope, const std::optional<std::string>& label) {
  const std::string source = e.control_name("decoded_b128_load_source");
  const std::string offset = e.control_name("decoded_b128_physical_offset");
  // Binding the pointer once lets the lane checks and both halves work from the same value instead
  // of evaluating the pointer expression again.
  e.emit_line("let " + source + " = (" + pointer + ").clone();");
  e.emit_line("for b128_lane in ctx.active_mask() {");
  // Called only for its error: the offset is dropped, but the `?` stops the kernel when a lane's
  // 16-byte read is refused.
  e.emit_line("    let _ = " + source + ".lane_read_byte_offset(b128_lane, 16_usize)?;");
  e.emit_line("    let " + offset + " = " + source + ".lane_physical_byte_offset(b128_lane, 16_usize)?;");
  // The 16-byte rule has to be checked here because the halves are only 8 bytes wide. Offset 24
  // gives 24 % 16 = 8 and is rejected, although 24 and 32 are both multiples of 8.
  e.emit_line("    if " + offset + " % 16_usize != 0 {");
  // `{b128_lane}` is filled in by Rust's `format!` when the kernel runs; on the C++ side it is
  // plain text.
  e.emit_line("        return Err(EngineError::message(format!(\"load b128 requires 16-byte alignment on lane "
              "{b128_lane}\")));");
  e.emit_line("    }");
  e.emit_line("}");
  // The variant is that of a b64 access, since each half is one. The mmio flag is fixed to false
  // because `write_load` comes here only for loads that are not mmio.
  Result<std::string> variant = decoded_load_variant(e.ctx.schema, "b64", space, sem, scope, false);
  if (!variant.ok()) return variant;
  Result<std::string_view> marker = space_marker(space);
  if (!marker.ok()) return std::move(marker).failure();
  std::vector<std::string> halves;
  // The order matters: `halves[0]` must be the half at offset 0, because the join below puts it in
  // element 0.
  for (const char* byte_offset : {"0", "8"}) {
    const std::string offsets = e.control_name("decoded_b128_load_offsets");
    const std::string half_pointer = e.control_name("decoded_b128_load_pointer");
    const std::string half = e.control_name("decoded_b128_load_half");
    e.emit_line("let " + offsets + " = WarpValue::splat(" + byte_offset + "_i64);");
    e.emit_line("let " + half_pointer + " = physical_ptr_byte_offset(&" + source + ", &" + offsets +
                ", 8_usize, ctx.active_mask())?;");
    e.emit_line("let " + half + " = " +
                memory_call("mem::ld", variant.value(), site, abi::address(marker.value(), half_pointer, view(label))) + ";");
    // The second `let` shadows the first under the same name, so later lines see the register
    // value rather than the raw call result.
    e.emit_line("let " + half + " = v2_register_out(" + half + ");");
    halves.push_back(half);
  }
  const std::string value = e.control_name("decoded_b128_load_value");
  e.emit_line("let " + value + " = WarpValue::from_fn(|lane| [" + halves[0] + "[lane], " + halves[1] + "[lane]]);");
  return value;
}

// Discard opens its own predicated region, since `emit_ptx_raw_memory` sends it straight to the
// body even when a predicate is present. The region is opened before the address is lowered, so
// lines written for the address also fall inside it.
Done write_discard(Emitter& e, const DecodedPtx& ptx, int64_t site) {
  Result<memory_support::PredicatedRegion> region = memory_support::open_shadow_predicated_region(
      e, ptx.predicate, "discard", "discard predicate must be bool or integer");
  if (!region.ok()) return std::move(region).failure();
  Result<tvm::ir::Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<std::string> pointer = pointer_in(e, address.value(), "global");
  if (!pointer.ok()) return std::move(pointer).failure();
  e.emit_line(memory_call("mem::discard", std::nullopt, site, abi::address("v2::Global", abi::cloned(pointer.value()), std::nullopt)) +
              ";");
  memory_support::close_predicated_region(e, std::move(region).value());
  return done();
}

// Lowers the address, reads a value of the PTX type's register type, widens it to the carrier and
// stores it to the destination. The logical buffer label is taken from the address expression, not
// from the generated pointer text.
Done write_load(Emitter& e, const DecodedPtx& ptx, const LoadParts& load, int64_t site) {
  std::string space = load.space;
  Result<std::optional<std::string>> label = address_logical_buffer(e, load.address);
  if (!label.ok()) return std::move(label).failure();
  Result<std::string> pointer = pointer_in(e, load.address, space);
  if (!pointer.ok()) return std::move(pointer).failure();
  if (ptx.op_name == "vura.ptx.ldu") {
    // Only the failure matters here; the dtype itself is not used. It turns away an unaccepted
    // type before its width is used for the alignment check.
    Result<std::string> storage = memory_storage_dtype(load.ptx_type);
    if (!storage.ok()) return std::move(storage).failure();
    emit_ldu_address_check(e, pointer.value(), ptx_bits(load.ptx_type) / 8);
    // The pointer was lowered in the load's own space, but from here on the variant and the space
    // marker are those of a global access.
    space = "global";
  }
  Result<std::string> loaded = std::string();
  // Only acquire and relaxed b128 loads outside mmio are split into halves. A b128 load with other
  // semantics, or with mmio set, goes through the single-call path below.
  if (load.ptx_type == "b128" && (load.sem == "acquire" || load.sem == "relaxed") && !load.mmio) {
    loaded = emit_decoded_ordered_b128_load(e, pointer.value(), site, space, load.sem, load.scope, label.value());
  } else {
    Result<std::string> variant =
        decoded_load_variant(e.ctx.schema, load.ptx_type, space, load.sem, load.scope, load.mmio);
    if (!variant.ok()) return std::move(variant).failure();
    loaded = emit_load_line(e, "decoded_raw_load", pointer.value(), variant.value(), space, view(label.value()), site);
  }
  if (!loaded.ok()) return std::move(loaded).failure();
  // The register type follows the PTX type, not the carrier, because it describes what the engine
  // call returned before widening.
  Result<std::string> register_type = decoded_memory_register_type(e.ctx.schema, load.ptx_type);
  if (!register_type.ok()) return std::move(register_type).failure();
  Result<ExtendedValue> widened =
      memory_load_value(e, RustValue::new_(loaded.value(), register_type.value(), true), load.carrier, load.ptx_type);
  if (!widened.ok()) return std::move(widened).failure();
  return store_loaded(e, load.destination, std::move(widened).value(), site);
}

// Issues one scalar load per lane at offset `i * bytes`, so four b32 lanes read at 0, 4, 8 and 12.
// Destination stores are held back until every lane has been read.
Done write_vector_load(Emitter& e, const DecodedPtx& ptx, const VectorLoad& load, int64_t site) {
  std::string space = load.space;
  Result<std::optional<std::string>> label = address_logical_buffer(e, load.address);
  if (!label.ok()) return std::move(label).failure();
  Result<std::string> pointer = pointer_in(e, load.address, space);
  if (!pointer.ok()) return std::move(pointer).failure();
  const std::string source = e.control_name("decoded_vector_load_source");
  e.emit_line("let " + source + " = (" + pointer.value() + ").clone();");
  Result<std::string> storage = memory_storage_dtype(load.ptx_type);
  if (!storage.ok()) return std::move(storage).failure();
  const int64_t bytes = ptx_bits(load.ptx_type) / 8;
  if (ptx.op_name == "vura.ptx.ldu_vec") {
    // The address must be aligned to the whole vector, not to one element: four b32 lanes require
    // 4 * 4 = 16 bytes.
    emit_ldu_address_check(e, pointer.value(), load.lanes * bytes);
    space = "global";
  }
  Result<std::string> register_type = decoded_memory_register_type(e.ctx.schema, load.ptx_type);
  if (!register_type.ok()) return std::move(register_type).failure();
  // Widened lanes wait here until the loop ends. Storing inside the loop would let a destination
  // that overlaps the source change what a later lane reads.
  std::vector<std::pair<tvm::ir::Expr, ExtendedValue>> kept;
  for (int64_t i = 0; i < load.lanes; ++i) {
    const std::string offsets = e.control_name("decoded_vector_load_offsets");
    const std::string lane_pointer = e.control_name("decoded_vector_load_pointer");
    e.emit_line("let " + offsets + " = WarpValue::splat(" + std::to_string(i * bytes) + "_i64);");
    e.emit_line("let " + lane_pointer + " = physical_ptr_byte_offset(&" + source + ", &" + offsets + ", " +
                std::to_string(bytes) + "_usize, ctx.active_mask())?;");
    Result<std::string> variant = decoded_load_variant(e.ctx.schema, load.ptx_type, space, load.sem, load.scope, false);
    if (!variant.ok()) return std::move(variant).failure();
    Result<std::string_view> marker = space_marker(space);
    if (!marker.ok()) return std::move(marker).failure();
    const std::string value = e.control_name("decoded_vector_load_value");
    e.emit_line("let " + value + " = " +
                memory_call("mem::ld", variant.value(), site, abi::address(marker.value(), lane_pointer, view(label.value()))) +
                ";");
    e.emit_line("let " + value + " = v2_register_out(" + value + ");");
    // A sink lane is still read, so its address is checked and the access takes place; only the
    // widening and the store are skipped. `destinations` is indexed by lane and needs at least
    // `lanes` entries.
    if (!load.destinations[i]) continue;
    Result<ExtendedValue> widened =
        memory_load_value(e, RustValue::named(value, register_type.value(), true), load.carrier, load.ptx_type);
    if (!widened.ok()) return std::move(widened).failure();
    kept.emplace_back(*load.destinations[i], std::move(widened).value());
  }
  for (auto& [destination, value] : kept) {
    if (Done stored = store_loaded(e, destination, std::move(value), site); !stored.ok()) return stored;
  }
  return done();
}

// Lowers the address, then every lane's value, then shapes the values to the register type, and
// writes one `mem::st` call that covers all lanes.
Done write_store(Emitter& e, const DecodedPtx& ptx, const Store& store, int64_t site) {
  Result<std::optional<std::string>> label = address_logical_buffer(e, store.address);
  if (!label.ok()) return std::move(label).failure();
  Result<std::string> pointer = pointer_in(e, store.address, store.space);
  if (!pointer.ok()) return std::move(pointer).failure();
  std::optional<int64_t> item_size = tables::dtype_itemsize(e.ctx.schema, store.carrier);
  if (!item_size) return Failure::unsupported("raw pointer dtype " + frontend::quoted(store.carrier) + " is not implemented");
  const int64_t bits = 8 * *item_size;
  std::vector<std::optional<RustValue>> lowered;
  // While the values are lowered, loads nested in them are tied to this store's site. The previous
  // setting must come back on the failure path as well as after the loop, or later expressions
  // would keep this site. The address was lowered earlier, under the old setting.
  const std::optional<NestedLoadSite> saved = e.nested_load_site;
  e.nested_load_site = NestedLoadSite{NestedLoadSite::Kind::kOperation, site, ""};
  for (const std::optional<tvm::ir::Expr>& lane : store.values) {
    if (!lane) {
      // An empty entry keeps `lowered` in step with the lane numbers, which the sink mask below
      // depends on.
      lowered.emplace_back();
      continue;
    }
    // An unsigned carrier of the same width needs no conversion: "uint32" has 4 bytes, so `bits`
    // is 32 and the names match. "float32" also gives 32 but does not match, so its value is
    // turned into its bit pattern.
    Result<RustValue> value = store.carrier == "uint" + std::to_string(bits)
                                  ? e.emit_expr(*lane)
                                  : emit_as_unsigned_bits(e, *lane, bits, ptx.op_name, "memory_store_bits");
    if (!value.ok()) {
      e.nested_load_site = saved;
      return std::move(value).failure();
    }
    lowered.emplace_back(std::move(value).value());
  }
  e.nested_load_site = saved;
  Result<std::string> register_type = decoded_memory_register_type(e.ctx.schema, store.ptx_type);
  if (!register_type.ok()) return std::move(register_type).failure();
  std::vector<std::string> codes;
  uint64_t sinks = 0;
  for (size_t i = 0; i < lowered.size(); ++i) {
    RustValue value;
    if (!lowered[i]) {
      // Each sink lane sets its own bit: sinks in lanes 1 and 3 give 2 + 8 = 10. The value list
      // still needs an entry for that lane, so a zero of the register type fills the place and the
      // mask in the variant marks it as a sink.
      sinks |= uint64_t{1} << i;
      Result<std::string> zero = zero_literal(register_type.value());
      if (!zero.ok()) return std::move(zero).failure();
      value = RustValue::new_(zero.value(), register_type.value(), false);
    } else {
      value = e.observe_pointer_bits(std::move(*lowered[i]));
    }
    value = e.as_warp_value(std::move(value));
    // A 128-bit value stored through a narrower type keeps element 0, its low 64 bits. The
    // coercion that follows then brings the u64 to the register type.
    if (value.rust_type == "U64x2" && register_type.value() != "U64x2") {
      const std::string low = e.control_name("memory_store_low_half");
      e.emit_line("let " + low + " = WarpValue::from_fn(|lane| " + value.code + "[lane][0]);");
      value = RustValue::named(low, "u64", true);
    }
    Result<RustValue> coerced = e.coerce_value(std::move(value), register_type.value(), "memory_store_low_bits");
    if (!coerced.ok()) return std::move(coerced).failure();
    codes.push_back(coerced.value().code);
  }
  // A single value is passed bare, while several become an array such as `[a, b]`. In the loop an
  // empty `values` means the first item, which opens the bracket.
  std::string values = codes.size() == 1 ? codes.front() : "";
  if (codes.size() != 1) {
    for (const std::string& code : codes) values += (values.empty() ? "[" : ", ") + code;
    values += "]";
  }
  // The variant can be chosen only after the loop above, because the sink mask is part of it.
  Result<std::string> variant = decoded_store_variant(e.ctx.schema, store.ptx_type, store.space, store.sem,
                                                      store.scope, store.mmio, store.lanes, sinks);
  if (!variant.ok()) return std::move(variant).failure();
  Result<std::string_view> marker = space_marker(store.space);
  if (!marker.ok()) return std::move(marker).failure();
  const std::string argument =
      "(" + abi::address(marker.value(), abi::cloned(pointer.value()), view(label.value())) + ", " + values + ")";
  e.emit_line(memory_call("mem::st", variant.value(), site, argument) + ";");
  return done();
}

// One engine call returns all fragments of a lane together; each is then picked out by index and
// stored to the destination at the same index. The address is lowered in shared space.
Done write_ldmatrix(Emitter& e, const DecodedPtx& ptx, const Ldmatrix& matrix, int64_t site) {
  Result<std::optional<std::string>> label = address_logical_buffer(e, matrix.address);
  if (!label.ok()) return std::move(label).failure();
  Result<std::string> pointer = pointer_in(e, matrix.address, "shared");
  if (!pointer.ok()) return std::move(pointer).failure();
  const std::string fragments = e.control_name("decoded_ldmatrix_fragments");
  // The four arguments are fragment count, transpose flag, element bits and whether this is the
  // s8_s4 form. Four destinations of 16-bit elements without transpose give `Ldmatrix<4, false,
  // 16, false>` for the plain form.
  const std::string variant = "v2::mem::variant::Ldmatrix<" + std::to_string(matrix.destinations.size()) + ", " +
                              (matrix.trans ? "true" : "false") + ", " + std::to_string(matrix.element_bits) + ", " +
                              (ptx.op_name == "vura.ptx.ldmatrix_s8_s4" ? "true" : "false") + ">";
  e.emit_line("let " + fragments + " = " +
              memory_call("mem::ldmatrix", variant, site,
                          abi::address("v2::Shared", abi::cloned(pointer.value()), view(label.value()))) +
              ";");
  for (size_t i = 0; i < matrix.destinations.size(); ++i) {
    const std::string fragment = e.control_name("decoded_ldmatrix_fragment");
    // The clone leaves the fragment array available for the next destination.
    e.emit_line("let " + fragment + " = " + fragments + ".clone().map(|_lane, fragments| fragments[" +
                std::to_string(i) + "]);");
    e.emit_line("let " + fragment + " = v2_register_out(" + fragment + ");");
    // Fragments are already u32, so no storage dtype is given. No mask text is passed either,
    // unlike in `store_loaded`.
    Done stored = memory_support::emit_explicit_buffer_store(e, matrix.destinations[i],
                                                             RustValue::named(fragment, "u32", true),
                                                             static_cast<uint64_t>(site), std::nullopt,
                                                             std::nullopt, std::nullopt);
    if (!stored.ok()) return stored;
  }
  return done();
}

Done emit_raw_memory_body(Emitter& e, const DecodedPtx& ptx, const RawMemoryParts& parts, int64_t site) {
  if (std::holds_alternative<Discard>(parts)) return write_discard(e, ptx, site);
  if (const auto* load = std::get_if<Load>(&parts)) return write_load(e, ptx, load->parts, site);
  if (const auto* load = std::get_if<VectorLoad>(&parts)) return write_vector_load(e, ptx, *load, site);
  if (const auto* store = std::get_if<Store>(&parts)) return write_store(e, ptx, *store, site);
  // Ldmatrix is the one alternative left, so `std::get` succeeds. A new alternative in
  // `RawMemoryParts` needs its own test above, or it would throw here.
  return write_ldmatrix(e, ptx, std::get<Ldmatrix>(parts), site);
}

// The destinations a predicate completes, and their dtype.
std::pair<Destinations, std::string> predicated_destinations(const RawMemoryParts& parts) {
  // The copy wraps each destination in an optional so that it has the same shape as a vector
  // load's list, where an empty entry is a sink.
  if (const auto* matrix = std::get_if<Ldmatrix>(&parts)) {
    return {Destinations(matrix->destinations.begin(), matrix->destinations.end()), "uint32"};
  }
  if (const auto* load = std::get_if<VectorLoad>(&parts)) return {load->destinations, load->carrier};
  if (const auto* load = std::get_if<Load>(&parts)) return {{load->parts.destination}, load->parts.carrier};
  // Stores and discards have no destinations; the caller returns before asking for them.
  return {};
}

}  // namespace

// Without a predicate the body is written directly. With one, the order is: open the region, write
// the access, close the region, then complete the destinations outside it, where lanes that
// skipped the access can also be handled.
Done emit_ptx_raw_memory(Emitter& e, const DecodedPtx& ptx, const RawMemoryParts& parts, int64_t site) {
  if (!ptx.predicate || std::holds_alternative<Discard>(parts)) return emit_raw_memory_body(e, ptx, parts, site);
  Result<memory_support::PredicatedRegion> region = memory_support::open_shadow_predicated_region(
      e, ptx.predicate, "raw_memory", ptx.op_name + " predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  if (Done body = emit_raw_memory_body(e, ptx, parts, site); !body.ok()) return body;
  // The mask name is copied first because the next statement moves the region away, and the
  // destinations still need the mask afterwards.
  const std::string mask = region.value().mask;
  memory_support::close_predicated_region(e, std::move(region).value());
  if (std::holds_alternative<Store>(parts)) return done();
  auto [destinations, dtype] = predicated_destinations(parts);
  return memory_support::finish_predicated_destinations(e, ptx.predicate, ptx.preserve_dst, destinations, dtype, mask,
                                                        static_cast<uint64_t>(site), false);
}

// Strips an optional generic-to-shared conversion, then requires an `address_of` around a buffer
// load. Both `address_of(buf[i])` and the same expression inside the conversion give the name of
// `buf`; other shapes give an empty answer, not a failure, and the access is then written without
// a label.
Result<std::optional<std::string>> address_logical_buffer(Emitter& e, const tvm::ir::Expr& address) {
  using Answer = std::optional<std::string>;
  tvm::ir::Expr current = address;
  // The order is outermost first: the conversion may wrap `address_of`, and the reverse nesting is
  // not recognised.
  for (std::string_view op : {"vura.cuda.cvta_generic_to_shared", "vura.address_of"}) {
    Result<std::optional<std::string>> name = analyze::call_op_name(current);
    if (!name.ok()) return std::move(name).failure();
    // The two ops differ on a mismatch: a missing conversion just moves on to the next op with the
    // same expression, while a missing `address_of` ends the search.
    if (name.value() != op) {
      if (op == "vura.address_of") return Answer();
      continue;
    }
    // The matching op name shows that `current` is a call, which the unchecked cast relies on.
    const auto& args = tvm::ir::Call::unchecked(current).get()->args;
    if (args.size() != 1) return Answer();
    current = args[0];
  }
  // This kind test must stay ahead of the `static_cast` below, which does no checking of its own.
  if (!tvm::ir::is_kind(current.type_index(), tvm::ir::Kind::TensorLoad)) return Answer();
  std::optional<tvm::vura::BufferVar> buffer =
      analyze::as_buffer(static_cast<const tvm::ir::TensorLoadObj*>(current.get())->buffer);
  if (!buffer) return Answer();
  Result<std::string> name = logical_buffer_name(e, *buffer);
  if (!name.ok()) return std::move(name).failure();
  return Answer(std::move(name).value());
}

}  // namespace frontend::emit::raw_memory
