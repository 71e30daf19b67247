/*
 * Answers queries on a decoded PTX payload: operands by name, modifiers by slot, and the rules
 * that tie the two together. The accessors build on each other, from the plain finders through
 * operand and scalar_lane to scalar_operand, and each layer adds one check and its own message. A
 * payload that lacks what was asked for is mostly a host ValueError, while a well-formed payload
 * with a value the lowering does not take is Unsupported.
 */
#include "frontend/decode/ptx.h"

#include <charconv>

#include "frontend/analyze/base/util.h"
#include "frontend/quote.h"

namespace frontend::decode {
namespace {

constexpr std::string_view kCtaGroupPrefix = "cta_group::";
constexpr std::string_view kCacheHint = "L2::cache_hint";

Failure malformed(std::string message) { return Failure::host("ValueError", std::move(message)); }

}  // namespace

// Null means no such operand. The pointer leads into this payload's own operands, as does the span
// that operand returns, so neither may outlive the payload.
const PtxOperand* DecodedPtx::find_operand(std::string_view name) const {
  for (const PtxOperand& operand : operands) {
    if (operand.name == name) return &operand;
  }
  return nullptr;
}

const std::string* DecodedPtx::find_modifier(std::string_view slot) const {
  for (const auto& [name, value] : modifiers) {
    if (name == slot) return &value;
  }
  return nullptr;
}

Result<std::span<const Lane>> DecodedPtx::operand(std::string_view name) const {
  if (const PtxOperand* found = find_operand(name)) return std::span<const Lane>(found->values);
  return malformed(op_name + " has no operand named " + frontend::quoted(name));
}

bool DecodedPtx::has_operand(std::string_view name) const { return find_operand(name) != nullptr; }

// One lane is required, but it may be a sunk one, returned as an empty Lane; scalar_operand is the
// variant that refuses it.
Result<Lane> DecodedPtx::scalar_lane(std::string_view name) const {
  Result<std::span<const Lane>> lanes = operand(name);
  if (!lanes.ok()) return std::move(lanes).failure();
  if (lanes.value().size() != 1) {
    return malformed(op_name + " operand " + frontend::quoted(name) + " has " +
                     std::to_string(lanes.value().size()) + " lanes, expected one");
  }
  return lanes.value().front();
}

Result<tvm::ir::Expr> DecodedPtx::scalar_operand(std::string_view name) const {
  Result<Lane> lane = scalar_lane(name);
  if (!lane.ok()) return std::move(lane).failure();
  if (!lane.value()) return malformed(op_name + " operand " + frontend::quoted(name) + " is a sunk lane");
  return *std::move(lane).value();
}

// The operand must be declared even when it is optional: an unknown name fails, a declared operand
// with no lanes gives none, and one lane gives its expression. A sunk lane is an error, so it
// cannot be mistaken for an omitted operand.
Result<std::optional<tvm::ir::Expr>> DecodedPtx::optional_scalar_operand(
    std::string_view name) const {
  Result<std::span<const Lane>> lanes = operand(name);
  if (!lanes.ok()) return std::move(lanes).failure();
  std::span<const Lane> values = lanes.value();
  if (values.empty()) return std::optional<tvm::ir::Expr>();
  if (values.size() > 1) {
    return Failure::unsupported(op_name + "." + std::string(name) + " has " +
                                std::to_string(values.size()) + " lanes, expected at most one");
  }
  if (!values.front()) return malformed("sunk lane in a scalar operand");
  return values.front();
}

Result<std::string> DecodedPtx::modifier(std::string_view slot) const {
  if (const std::string* value = find_modifier(slot)) return *value;
  return malformed(op_name + " has no modifier slot named " + frontend::quoted(slot));
}

// An absent slot and a slot holding empty text look the same to the caller; find_modifier tells
// them apart.
std::string DecodedPtx::modifier_or_empty(std::string_view slot) const {
  const std::string* value = find_modifier(slot);
  return value ? *value : std::string();
}

// Stops at the first mismatch in the order given. A slot the payload lacks is a host ValueError, a
// slot with another value Unsupported.
Check DecodedPtx::require_modifiers(
    std::span<const std::pair<std::string_view, std::string_view>> expected) const {
  for (const auto& [slot, want] : expected) {
    Result<std::string> actual = modifier(slot);
    if (!actual.ok()) return std::move(actual).failure();
    if (actual.value() != want) {
      return Failure::unsupported(op_name + " requires " + std::string(slot) + "=" + frontend::quoted(want) +
                                  ", got " + frontend::quoted(actual.value()));
    }
  }
  return std::nullopt;
}

Check DecodedPtx::require_cache_policy(const std::optional<tvm::ir::Expr>& policy,
                                       bool hinted) const {
  // Refuses both directions: a hint without a policy operand, and a policy operand without the
  // hint.
  if (policy.has_value() != hinted) {
    return Failure::unsupported(op_name + " cache modifier and cache-policy operand disagree");
  }
  if (!policy) return std::nullopt;
  Result<std::string> dtype = analyze::dtype_of(*policy);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (dtype.value() != "uint64") {
    return Failure::unsupported(op_name + ".cache_policy must be uint64, got " +
                                frontend::quoted(dtype.value()));
  }
  return std::nullopt;
}

Result<std::optional<tvm::ir::Expr>> DecodedPtx::cache_policy_operand() const {
  std::optional<tvm::ir::Expr> policy;
  // Tested first because optional_scalar_operand fails on an undeclared name, whereas an
  // instruction without this operand is acceptable here.
  if (has_operand("cache_policy")) {
    Result<std::optional<tvm::ir::Expr>> read = optional_scalar_operand("cache_policy");
    if (!read.ok()) return std::move(read).failure();
    policy = std::move(read).value();
  }
  const std::string* cache = find_modifier("cache");
  const bool hinted = cache != nullptr && *cache == kCacheHint;
  if (Check failed = require_cache_policy(policy, hinted)) return *std::move(failed);
  return policy;
}

// Reads "cta_group::1" as 1 and "cta_group::2" as 2. "cta_group::3" is refused with its number,
// and "cta_group::" or "cta_group::1x" as malformed. The default for an empty slot is returned as
// given, without the 1 or 2 test.
Result<int64_t> DecodedPtx::cta_group(bool allow_empty, int64_t default_number) const {
  Result<std::string> slot = modifier("cta_group");
  if (!slot.ok()) return std::move(slot).failure();
  const std::string& value = slot.value();
  if (value.empty() && allow_empty) return default_number;
  auto malformed_group = [&] {
    return Failure::unsupported(op_name + " has malformed cta_group modifier " + frontend::quoted(value));
  };
  if (!value.starts_with(kCtaGroupPrefix) || value.size() == kCtaGroupPrefix.size()) {
    return malformed_group();
  }
  const char* first = value.data() + kCtaGroupPrefix.size();
  const char* last = value.data() + value.size();
  // from_chars would accept a leading minus and would stop quietly at the first character that is
  // no digit, so "1x" would read as 1 without this scan.
  for (const char* p = first; p != last; ++p) {
    if (*p < '0' || *p > '9') return malformed_group();
  }
  int64_t number = 0;
  // With digits alone left, this can fail only for a number too large for int64_t.
  if (std::from_chars(first, last, number).ec != std::errc()) return malformed_group();
  if (number != 1 && number != 2) {
    return Failure::unsupported(op_name + " cta_group must be 1 or 2, got " +
                                std::to_string(number));
  }
  return number;
}

Failure unmodeled_form(const DecodedPtx& decoded, std::string_view detail) {
  return Failure::unmodeled("call:" + decoded.op_name,
                            decoded.op_name + " " + std::string(detail));
}

// A decode error the host reported becomes Unsupported, carrying the host's text and the op name;
// otherwise the caller gets its own copy of the payload.
Result<DecodedPtx> PtxDecode::decoded() const {
  if (const Failed* f = failed()) return Failure::unsupported(f->error, {f->op_name});
  return *parsed();
}

}  // namespace frontend::decode
