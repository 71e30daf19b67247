// The TMA statements that maintain TensorMap descriptors in memory through
// the module's tensor-map registry: tensormap.replace of one descriptor
// field, the proxy fences that publish or acquire descriptor writes, and
// the combined copy-and-fence tensormap.cp_fenceproxy. The kernel's manifest
// must declare the registry.
#include "frontend/analyze/base/text.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/sync/sync.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/emit/tma/raw_tma_statement.h"
#include "frontend/quote.h"

namespace frontend::emit::raw_tma {
namespace {

namespace ms = memory_support;


// Emits descriptor updates and fences as calls that work on the registry, and refuses them when it
// was not declared. Both entry points open a predicated region and run a body in it, which makes
// this check before lowering an operand. A replacement resolves the descriptor pointer, then has
// replace_value build the argument tuple and the matching generic. A fence branches on the op
// name: the copying form goes through emit_raw_tma_stateful, while acquire and release are written
// as direct method calls on the registry.
Done require_registry(const Emitter& e) {
  if (e.families.tma.registry_declared) return done();
  return Failure::unsupported("raw TensorMap registry was not declared by the semantic manifest");
}

// The value operand of a replacement and its engine generic.
struct ReplaceValue {
  // The complete parenthesised argument tuple, with descriptor and registry already in it.
  std::string operand;
  // The variant type, parameterised by the marker of the descriptor's memory space.
  std::string generic;
};

// Builds one of two argument shapes. The address form carries a global pointer and ignores
// replace.field and replace.index; the field form carries the field name, an optional index and
// the value lanes.
Result<ReplaceValue> replace_value(Emitter& e, const DecodedPtx& ptx, const Replace& replace,
                                   std::string_view descriptor, std::string_view space) {
  Result<Expr> value = ptx.scalar_operand("new_val");
  if (!value.ok()) return std::move(value).failure();
  // The tuple takes a clone, which leaves the registry itself available to later statements in the
  // generated kernel.
  const std::string registry = std::string(kRegistry) + ".clone()";
  if (ptx.op_name == "vura.ptx.tensormap_replace_address") {
    // The new value is an address held in a register, so its bits are viewed as uint64 before
    // being resolved to a pointer.
    Result<Expr> bits = reinterpret("uint64", value.value());
    if (!bits.ok()) return std::move(bits).failure();
    Result<RustValue> pointer = raw_tma_global_pointer(e, bits.value());
    if (!pointer.ok()) return std::move(pointer).failure();
    const std::string name = bind_pointer(e, "tensor_map_replace_global_address", pointer.value().code);
    return ReplaceValue{"(" + std::string(descriptor) + ", " + registry + ", v2_address::<v2::Global>(" + name + "))",
                        "v2::sync::variant::TensorMapAddress<" + std::string(space) + ">"};
  }
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  // Drops the type's leading letter and keeps the width: "b32" gives "uint32". The empty test
  // matters because substr(1) throws on an empty string.
  const std::string dtype = "uint" + (type.value().empty() ? std::string() : type.value().substr(1));
  Result<Expr> typed = reinterpret(dtype, value.value());
  if (!typed.ok()) return std::move(typed).failure();
  // The lanes are requested as u64 whatever the width in dtype, so the engine call has one value
  // type for the fields.
  Result<std::string> lanes = sync::v2_register_operand(e, typed.value(), "u64", "tensor_map_replace_value");
  if (!lanes.ok()) return std::move(lanes).failure();
  // Index 3 becomes "Some(3_usize)", and a field without an index becomes "None".
  const std::string index = replace.index ? "Some(" + std::to_string(*replace.index) + "_usize)" : "None";
  return ReplaceValue{"(" + std::string(descriptor) + ", " + registry + ", " + rust_string_literal(replace.field) + ", " +
                          index + ", " + lanes.value() + ")",
                      "v2::sync::variant::TensorMapField<" + std::string(space) + ">"};
}

// Resolves the descriptor before the new value, so the generated code evaluates them in that
// order. The descriptor is bound to a name and then wrapped with the marker of its space.
Done replace_body(Emitter& e, const DecodedPtx& ptx, const Replace& replace, int64_t site,
                  const ms::PredicatedRegion& region) {
  if (Done ok = require_registry(e); !ok.ok()) return ok;
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  // The descriptor lives in the space named by the statement, unlike a replacement address, which
  // is always treated as global.
  Result<RustValue> pointer = ms::emit_address_pointer(e, address.value(), space.value(), std::nullopt, kActiveMask);
  if (!pointer.ok()) return std::move(pointer).failure();
  const std::string message = ptx.op_name + " descriptor did not resolve to a physical address";
  if (Done ok = require_physical_pointer(pointer.value(), message); !ok.ok()) return ok;
  const std::string descriptor = bind_pointer(e, "tensor_map_replace_descriptor", pointer.value().code);
  // The same marker goes into the v2_address wrapper and into the variant's generic, which keeps
  // the two in agreement on the space.
  Result<std::string_view> marker = ms::v2_memory_space_rust(space.value());
  if (!marker.ok()) return std::move(marker).failure();
  const std::string descriptor_address = "v2_address::<" + std::string(marker.value()) + ">(" + descriptor + ")";
  Result<ReplaceValue> value = replace_value(e, ptx, replace, descriptor_address, marker.value());
  if (!value.ok()) return std::move(value).failure();
  emit_raw_tma_stateful(e, "sync::tensormap_replace", site, value.value().operand, value.value().generic, region.context);
  return done();
}

// "v2_address::<marker>((<pointer>).clone())" of one tensormap.cp_fenceproxy operand.
Result<std::string> fenceproxy_address(Emitter& e, const Expr& expr, std::string_view space, std::string_view marker,
                                       std::string_view operand) {
  Result<RustValue> pointer = ms::emit_address_pointer(e, expr, space, std::nullopt, kActiveMask);
  if (!pointer.ok()) return std::move(pointer).failure();
  // Tested here so that the message can name the operand, since both operands of the statement
  // pass through this helper.
  if (pointer.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported("tensormap.cp_fenceproxy " + std::string(operand) + " lost pointer provenance");
  }
  // The parentheses make clone apply to the whole pointer expression and not just to its last
  // term.
  return "v2_address::<" + std::string(marker) + ">((" + pointer.value().code + ").clone())";
}

// Handles three fences. The scope modifier is required by each of them and is read before the op
// name is examined.
Done fence_body(Emitter& e, const DecodedPtx& ptx, const Fence& fence, int64_t site,
                const ms::PredicatedRegion& region) {
  if (Done ok = require_registry(e); !ok.ok()) return ok;
  Result<std::string> scope = ptx.modifier("scope");
  if (!scope.ok()) return std::move(scope).failure();
  const std::string registry(kRegistry);
  if (ptx.op_name == "vura.ptx.tensormap_cp_fenceproxy") {
    Result<Expr> destination = ptx.scalar_operand("dst_mem");
    if (!destination.ok()) return std::move(destination).failure();
    // Destination and source spaces are fixed by the statement, global and shared, so no "space"
    // modifier is read.
    Result<std::string> global = fenceproxy_address(e, destination.value(), "global", "v2::Global", "dst_mem");
    if (!global.ok()) return std::move(global).failure();
    Result<std::string> shared = fenceproxy_address(e, *fence.source, "shared::cta", "v2::SharedCta", "src_mem");
    if (!shared.ok()) return std::move(shared).failure();
    // The scope becomes a nested variant type: "cta" gives
    // "v2::sync::variant::TensorMapCopy<v2::sync::variant::Cta>".
    emit_raw_tma_stateful(e, "sync::tensormap_cp_fenceproxy", site,
                          "(" + global.value() + ", " + shared.value() + ", " + registry + ".clone())",
                          "v2::sync::variant::TensorMapCopy<v2::sync::variant::" + analyze::upper_first(scope.value()) +
                              ">",
                          region.context);
    return done();
  }
  // The direct registry calls below do not pass through emit_raw_tma_stateful, so site, context
  // and scope are written into the call text by hand.
  const std::string site_text = abi::site(static_cast<uint64_t>(site));
  const std::string memory_scope = "MemoryScope::" + analyze::upper_first(scope.value());
  if (ptx.op_name == "vura.ptx.fence_proxy_tensormap_acquire") {
    Result<Expr> address = ptx.scalar_operand("addr");
    if (!address.ok()) return std::move(address).failure();
    Result<RustValue> pointer = raw_tma_global_pointer(e, address.value());
    if (!pointer.ok()) return std::move(pointer).failure();
    // Acquire takes the address of one descriptor, which must be physical before it can be bound
    // and lent to the registry.
    if (Done ok = require_physical_pointer(pointer.value(), ptx.op_name + " descriptor did not resolve to a physical address");
        !ok.ok()) {
      return ok;
    }
    const std::string name = bind_pointer(e, "tensor_map_acquire_descriptor", pointer.value().code);
    // The pointer is passed by reference, hence the binding just before. The trailing "?" makes
    // the generated kernel return the registry's error.
    e.emit_line(registry + ".acquire(warp, v2_context(ctx), " + site_text + ", &" + name + ", " + memory_scope + ")?;");
    return done();
  }
  // Reached by an op that matched neither name above. Release takes no descriptor address, just
  // the scope.
  e.emit_line(registry + ".release(warp, v2_context(ctx), " + site_text + ", " + memory_scope + ")?;");
  return done();
}

}  // namespace

// Opens the predicated region and forwards it, so that replace_body can issue under the region's
// context.
Done emit_replace_statement(Emitter& e, const DecodedPtx& ptx, const Replace& replace, int64_t site) {
  return in_region(e, ptx, "tensor_map_replace", [&](const ms::PredicatedRegion& region) {
    return replace_body(e, ptx, replace, site, region);
  });
}

// Same arrangement as for replacements, with its own region label.
Done emit_fence_statement(Emitter& e, const DecodedPtx& ptx, const Fence& fence, int64_t site) {
  return in_region(e, ptx, "tensor_map_fence",
                   [&](const ms::PredicatedRegion& region) { return fence_body(e, ptx, fence, site, region); });
}

}  // namespace frontend::emit::raw_tma
