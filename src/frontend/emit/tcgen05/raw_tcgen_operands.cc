// Operand helpers of the raw tcgen05 emitters.
#include "frontend/emit/tcgen05/raw_tcgen_operands.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/tcgen05/raw_tcgen.h"

namespace frontend::emit {
namespace {

using analyze::BufferPlan;
using analyze::MemorySpace;

// The declared views of `space`: a buffer binding whose plan is in that
// space and is not a view over a run-time pointer.
std::vector<size_t> declared_views(const Emitter& e, MemorySpace space) {
  // The results are positions in `e.buffer_codes`, in rising order, not plan indices. Callers
  // index `buffer_codes` with them again to reach both the buffer and its plan.
  std::vector<size_t> views;
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    const BufferPlan& plan = e.memory_plan->buffers[e.buffer_codes[i].second.plan_index];
    if (plan.space == space && !plan.data_pointer) views.push_back(i);
  }
  return views;
}

// One byte range inside a physical backing. `code` is the `buffer_codes` position of the view that
// supplied it and stays out of `key()`, so two views over the same range compare equal.
struct SharedCandidate {
  uint64_t backing;
  int64_t byte_offset;
  int64_t byte_length;
  size_t code;

  // The tuple holds references to the fields, so it must not outlive the candidate. It orders by
  // backing, then offset, then length.
  auto key() const { return std::tie(backing, byte_offset, byte_length); }
};

}  // namespace

// Lowers the expression and turns the result into a `PhysicalPtr` if it is not one already. Each
// early return passes on both a failure and a finished pointer, so the unsupported message is left
// for a conversion that succeeded with some other type.
Result<RustValue> raw_tcgen_physical_pointer(Emitter& e, const tvm::ir::Expr& expr, std::string_view description) {
  Result<RustValue> lowered = e.emit_expr(expr);
  if (!lowered.ok() || lowered.value().rust_type == "PhysicalPtr") return lowered;
  Result<RustValue> pointer = emit_raw_address_pointer(e, std::move(lowered).value(), "ctx.active_mask()",
                                                       "physical_ptr_from_generic_addresses_u64");
  if (!pointer.ok() || pointer.value().rust_type == "PhysicalPtr") return pointer;
  return Failure::unsupported(std::string(description) + " must resolve to a physical address");
}

// Lowers one operand and binds it to a new `let` name of type `target`. The conversion depends on
// the type pair: equal types pass through, an integer becomes a bool by comparison, a bool becomes
// an integer by selection, and other pairs use a convert call.
Result<std::string> raw_tcgen_v2_register(Emitter& e, const tvm::ir::Expr& expr, std::string_view target,
                                          std::string_view description, uint64_t site) {
  Result<RustValue> lowered = e.emit_expr(expr);
  if (!lowered.ok()) return std::move(lowered).failure();
  // A copy, because `lowered` is moved from below while the type name is still needed.
  const std::string source = lowered.value().rust_type;
  const std::optional<std::string_view> source_marker = raw_tcgen::v2_register_marker(source);
  // A bool may go on without a marker. The branches below that dereference `source_marker` are
  // reached only with a non-bool source.
  if (source != "bool" && !source_marker) {
    return Failure::unsupported(std::string(description) + " lowered to " + source +
                                ", expected a scalar integer or bool");
  }
  const std::string reg = abi::register_value(e.as_warp_value(std::move(lowered).value()).code);
  const std::string name = e.control_name("raw_tcgen_operand");
  const std::string site_text = abi::site(site);
  const std::string t(target);
  std::string value;
  if (source == target) {
    value = reg;
  } else if (target == "bool") {
    // Comparing with zero makes every nonzero value true: a `u32` of 2 gives true, where keeping
    // only the low bit would give false.
    value = abi::lane_call("reg::setp", site_text, {"(" + reg + ", " + abi::splat("0_" + source) + ")"},
                           "v2::reg::variant::Setp<v2::reg::variant::" + std::string(*source_marker) +
                               ", v2::reg::variant::Ne>");
  } else {
    const std::optional<std::string_view> target_marker = raw_tcgen::v2_register_marker(target);
    if (!target_marker) {
      return Failure::unsupported(std::string(description) + " cannot convert " + source + " to " + t);
    }
    if (source == "bool") {
      // True selects 1 and false selects 0, both written in the target type.
      value = abi::lane_call("reg::selp", site_text,
                             {"(" + reg + ", " + abi::splat("1_" + t) + ", " + abi::splat("0_" + t) + ")"},
                             "v2::reg::variant::" + std::string(*target_marker));
    } else {
      value = abi::lane_call("reg::cvt", site_text, {reg},
                             "v2::reg::variant::Cvt<v2::reg::variant::" + std::string(*source_marker) +
                                 ", v2::reg::variant::" + std::string(*target_marker) + ">");
    }
  }
  e.emit_line("let " + name + " = " + value + ";");
  return name;
}

// Picks the first declared tensor-memory view as the anchor, but walks all views, since the
// single-backing rule and the mode depend on every one of them.
Result<TmemAnchor> tmem_anchor(Emitter& e) {
  std::optional<TmemAnchor> first;
  std::vector<size_t> backings;
  bool dynamic = e.uses_dynamic_tmem_lifecycle;
  const std::vector<size_t> views = declared_views(e, MemorySpace::kTmem);
  for (size_t code : views) {
    const auto& [buffer, buffer_code] = e.buffer_codes[code];
    const BufferPlan& plan = e.memory_plan->buffers[buffer_code.plan_index];
    if (!plan.backing) return Failure::unsupported("raw TCGEN TMEM view has no physical backing");
    if (!first) {
      Result<std::string> anchor = buffer_ref(e, buffer);
      if (!anchor.ok()) return std::move(anchor).failure();
      Result<std::string> name = logical_buffer_name(e, buffer);
      if (!name.ok()) return std::move(name).failure();
      first = TmemAnchor{std::move(anchor).value(), "", std::move(name).value()};
    }
    // Several views of one backing count once, so only truly different backings trigger the
    // refusal below.
    if (std::find(backings.begin(), backings.end(), *plan.backing) == backings.end()) backings.push_back(*plan.backing);
    // One view without an allocated address makes the whole kernel's mode dynamic, even if the
    // other views have one.
    dynamic = dynamic || !plan.layout.tmem_allocated_addr;
  }
  // Tested before the missing-view failure, because a kernel with implicit tensor memory has no
  // declared view and `first` is then empty.
  if (e.requires_implicit_tmem) {
    if (!views.empty()) return Failure::unsupported("raw TCGEN cannot mix implicit TMEM with declared physical views");
    return TmemAnchor{"buffers.implicit_tmem", "v2::tcgen05::variant::DynamicTmem", "implicit_tmem"};
  }
  if (!first) return Failure::unsupported("raw TCGEN transfer requires a declared TMEM physical view");
  if (backings.size() > 1) return Failure::unsupported("raw TCGEN TMEM views span multiple physical backings");
  first->marker = dynamic ? "v2::tcgen05::variant::DynamicTmem" : "v2::tcgen05::variant::StaticTmem";
  return std::move(*first);
}

// Builds the engine expression for the shared memory that descriptors may refer to: a registered
// domain shared between calls when every range has a storage index, else a domain built in place.
Result<std::string> raw_tcgen_shared_candidates(Emitter& e) {
  std::vector<SharedCandidate> candidates;
  for (size_t code : declared_views(e, MemorySpace::kShared)) {
    const BufferPlan& plan = e.memory_plan->buffers[e.buffer_codes[code].second.plan_index];
    if (!plan.backing) return Failure::host("ValueError", "shared physical view has no backing index");
    if (!plan.layout.physical_span) return Failure::host("ValueError", "shared physical view has no static element count");
    const int64_t bytes = plan.layout.element_bytes;
    // Element counts become bytes: with 4-byte elements, an offset of 16 and a span of 256 give
    // byte offset 64 and length 1024.
    const SharedCandidate candidate{*plan.backing, plan.layout.static_elem_offset * bytes,
                                    *plan.layout.physical_span * bytes, code};
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const SharedCandidate& c) { return c.key() == candidate.key(); });
    if (!known) candidates.push_back(candidate);
  }
  if (candidates.empty()) {
    return Failure::unsupported("raw TCGEN descriptor requires a declared physical shared-memory backing");
  }
  // Keys are unique by now, so the order does not depend on the order of declaration. The storage
  // list compared below relies on this to match an earlier equal domain.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SharedCandidate& a, const SharedCandidate& b) { return a.key() < b.key(); });
  std::vector<uint64_t> persistent;
  for (const SharedCandidate& c : candidates) {
    const std::optional<uint64_t>& storage = e.buffer_codes[c.code].second.storage_index;
    // Stopping early leaves `persistent` shorter than `candidates`, which the size test below
    // reads as "not all have storage".
    if (!storage) break;
    persistent.push_back(*storage);
  }
  if (persistent.size() == candidates.size()) {
    std::vector<raw_tcgen::SharedDescriptorDomain>& domains = e.families.tcgen.domains;
    auto found = std::find_if(domains.begin(), domains.end(),
                              [&](const raw_tcgen::SharedDescriptorDomain& d) { return d.storage_indices == persistent; });
    if (found == domains.end()) {
      // The name takes the list size before insertion, so the first domain ends in 0 and the next
      // in 1.
      domains.push_back({std::move(persistent), "shared_descriptor_domain_" + std::to_string(domains.size())});
      // `push_back` may reallocate the vector, so the old iterator cannot be used.
      found = domains.end() - 1;
    }
    return "(buffers." + found->name + ").clone()";
  }
  std::string references;
  for (const SharedCandidate& c : candidates) {
    Result<std::string> reference = buffer_ref(e, e.buffer_codes[c.code].first);
    if (!reference.ok()) return std::move(reference).failure();
    references += (references.empty() ? "" : ", ") + abi::cloned(reference.value());
  }
  return "v2_descriptor_domain::<v2::Shared>(vec![" + references + "])";
}

void emit_raw_tcgen_stateful(Emitter& e, std::string_view operation, uint64_t site, std::string_view argument,
                             std::optional<std::string_view> type_argument, std::optional<std::string_view> context) {
  // The operand tuple, already joined into one text, is passed as a single argument.
  e.emit_line(abi::warp_call(operation, abi::site(site), {std::string(argument)}, type_argument, context, false, true) +
              ";");
}

}  // namespace frontend::emit
