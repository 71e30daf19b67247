// The decoded PTX payload of one PTX-table call ("vura.ptx." + a form of
// the host's target table): the instruction form the host's decoder names,
// its modifier slots and, per operand, the call arguments that carry its
// lanes. Emitters read operands and modifiers only through the accessors,
// which also make the failures for forms the front end does not model.
#ifndef TALVEX_FRONTEND_DECODE_PTX_H_
#define TALVEX_FRONTEND_DECODE_PTX_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/analyze/base/failure.h"
#include "tvm/ir/call.h"

namespace frontend::decode {

using analyze::Failure;
using analyze::Result;
// A lane's expression; empty for a lane without one (a sunk lane).
using Lane = std::optional<tvm::ir::Expr>;

struct PtxOperand {
  std::string name;
  std::string kind;  // "addr" marks an address operand
  std::string rw;
  int64_t lanes;     // as the host's table states it
  bool allow_imm_offset;
  std::optional<std::string> literal;
  std::string operand_type;
  std::vector<std::string> dtypes;
  std::vector<Lane> values;  // the call's own argument objects, shared
};

// What an accessor reports when it fails, if anything.
using Check = std::optional<Failure>;

class DecodedPtx {
 public:
  std::string op_name;
  std::vector<PtxOperand> operands;
  std::vector<std::pair<std::string, std::string>> modifiers;  // (slot, value)
  std::string result_type;
  std::optional<tvm::ir::Expr> predicate;
  bool preserve_dst = false;

  // Names compare by exact bytes; the first operand or slot of a name counts.
  Result<std::span<const Lane>> operand(std::string_view name) const;
  bool has_operand(std::string_view name) const;
  Result<Lane> scalar_lane(std::string_view name) const;
  Result<tvm::ir::Expr> scalar_operand(std::string_view name) const;
  // None for an operand of no lanes.
  Result<std::optional<tvm::ir::Expr>> optional_scalar_operand(std::string_view name) const;
  Result<std::string> modifier(std::string_view slot) const;
  std::string modifier_or_empty(std::string_view slot) const;
  Check require_modifiers(std::span<const std::pair<std::string_view, std::string_view>> expected) const;
  // The cache-policy operand and the "cache" slot's L2::cache_hint must come
  // together, and the policy must be a uint64.
  Check require_cache_policy(const std::optional<tvm::ir::Expr>& policy, bool hinted) const;
  Result<std::optional<tvm::ir::Expr>> cache_policy_operand() const;
  // 1 or 2 from the "cta_group" slot ("cta_group::N"); an empty value gives
  // `default_number` when `allow_empty`.
  Result<int64_t> cta_group(bool allow_empty, int64_t default_number) const;

 private:
  const PtxOperand* find_operand(std::string_view name) const;
  const std::string* find_modifier(std::string_view slot) const;
};

// A form the emitters do not model: Unmodeled, target "call:" + op name,
// message op name + " " + detail, no span.
Failure unmodeled_form(const DecodedPtx& decoded, std::string_view detail);

// The outcome of asking the host's decoder: the payload, or the decode error
// the host reported (which only fails once the decoded form is asked for).
class PtxDecode {
 public:
  struct Failed {
    std::string error;
    std::string op_name;
  };

  PtxDecode(DecodedPtx parsed) : v_(std::move(parsed)) {}
  PtxDecode(Failed failed) : v_(std::move(failed)) {}

  const DecodedPtx* parsed() const noexcept { return std::get_if<DecodedPtx>(&v_); }
  const Failed* failed() const noexcept { return std::get_if<Failed>(&v_); }
  // A copy of the payload; for a host decode error the Unsupported failure
  // of its text, listing the op name as the one unsupported item.
  Result<DecodedPtx> decoded() const;

 private:
  std::variant<DecodedPtx, Failed> v_;
};

// Asks the host's "talvex.frontend.decode_ptx_call" (looked up at every
// call) for the payload of `call` and reads it. Malformed payloads, a
// missing decoder and the decoder's own errors are Host failures.
Result<PtxDecode> decode_call(const tvm::ir::Call& call);

}  // namespace frontend::decode

#endif  // TALVEX_FRONTEND_DECODE_PTX_H_
