// The layout proof instrument (layout_proof_check.h): linked into the
// checking library only, which exports it for the tests.
#include "frontend/analyze/tile_forms/layout_proof_check.h"

#include <optional>
#include <string>
#include <vector>

#include "ffi/error.h"
#include "ffi/map.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/schema.h"

namespace frontend::analyze::tile_forms::tcgen_layout {
namespace {

// Reports misuse of the check itself by throwing, whereas a layout that is refused comes back as
// text. Being noreturn, it can also end layout_proof_verdict without a return value.
[[noreturn]] void refuse(const std::string& why) { throw tvm_ffi::Error("ValueError", "layout proof check: " + why); }

// The prefix names the kind of failure, so a test can tell a refusal from a host error with the
// same message. A kind not listed falls through to "recorded".
std::string failure_text(const Failure& failure) {
  if (const auto* u = failure.get_if<Failure::Unsupported>()) return "unsupported: " + u->message;
  if (const auto* m = failure.get_if<Failure::Unmodeled>()) return "unmodeled " + m->target + ": " + m->message;
  if (const auto* n = failure.get_if<Failure::NotCovered>()) return "not covered: " + n->message;
  if (const auto* h = failure.get_if<Failure::Host>()) return "host " + h->error.kind() + ": " + h->error.message();
  return "recorded";
}

// The text callback runs only on success, so it may read the value freely.
template <class T, class Text>
std::string verdict_text(const Result<T>& result, Text&& text) {
  return result.ok() ? text(result.value()) : failure_text(result.failure());
}

// Ids are written in layout order, separated by spaces. An id whose text cannot be made raises
// instead of becoming part of the verdict.
std::string block_scale_text(const BlockScaleLayout& layout) {
  std::string text = "ok: stride " + std::to_string(layout.stride) + ", ids";
  for (const tvm::ir::PrimExpr& id : layout.ids) text += " " + value_or_raise(repr_text(id));
  return text;
}

}  // namespace

// Runs one named proof and returns its verdict as text: "ok", with details for two of the proofs,
// or the failure's text. Bad arguments throw, so a test cannot confuse them with a refused layout.
tvm_ffi::String layout_proof_verdict(tvm_ffi::String proof, tvm_ffi::Array regions, tvm_ffi::Array numbers,
                                     bool each_element) {
  // The context is built from a schema with just these two entries, both empty.
  const schema::Schema schema = schema::Schema::parse(
      tvm_ffi::Map{{tvm_ffi::Any(tvm_ffi::String("ptx_table_names")), tvm_ffi::Any(tvm_ffi::Array{})},
                   {tvm_ffi::Any(tvm_ffi::String("vector_dtype_abis")), tvm_ffi::Any(tvm_ffi::Map{})}});
  const Ctx ctx = value_or_raise(Ctx::new_(schema));
  std::vector<TileRegion> parsed;
  for (int64_t i = 0; i < regions.size(); ++i) {
    TileOperand operand = value_or_raise(parse::operand(ctx.analyzer, regions[i], "layout_proof_check"));
    if (!std::holds_alternative<TileRegion>(operand)) refuse("argument " + std::to_string(i) + " is no region");
    parsed.push_back(std::get<TileRegion>(std::move(operand)));
  }
  std::vector<int64_t> n;
  for (int64_t i = 0; i < numbers.size(); ++i) {
    std::optional<int64_t> number = tvm_ffi::try_convert<int64_t>(numbers[i]);
    if (!number) refuse("number " + std::to_string(i) + " is no integer");
    n.push_back(*number);
  }
  const std::string name(proof.str());
  // An unknown name falls into the defaults of one region and no numbers, so it may be refused for
  // its counts or axes before the last line is reached.
  const size_t want_regions = name == "tcgen05_ldst" ? 2 : 1;
  const size_t want_numbers = name == "block_scale" ? 3 : name == "ws_batched" ? 2 : 0;
  // This must come before the first use of parsed[0] and n[0] to n[2], which are indexed without
  // further tests.
  if (parsed.size() != want_regions || n.size() != want_numbers) {
    refuse(name + " takes " + std::to_string(want_regions) + " regions and " + std::to_string(want_numbers) +
           " numbers");
  }
  // As analysis calls them: scale factors of two logical axes, halves of
  // three.
  if (name != "tcgen05_ldst" && parsed[0].logical_shape().size() != (name == "block_scale" ? 2u : 3u)) {
    // The axis count is a precondition the proofs' callers meet, so breaking it is treated as a
    // bad argument and not as a verdict.
    refuse(name + " takes a region of " + (name == "block_scale" ? "two" : "three") + " logical axes");
  }
  const ProofMode mode = each_element ? ProofMode::kEachElement : ProofMode::kSymbolicFirst;
  // Accepts each charge without counting it, so no verdict here is a refusal for too much work,
  // even when every element is proven.
  const SpendProofWork spend_nothing = [](ProofCharge) -> std::optional<Failure> { return std::nullopt; };
  if (name == "block_scale") {
    return verdict_text(prove_block_scale_layout(spend_nothing, parsed[0], "SFA", n[0], n[1], n[2], mode),
                        block_scale_text);
  }
  if (name == "ws_batched") {
    // This proof yields an optional failure and not a Result, so its verdict is formed here
    // without verdict_text.
    std::optional<Failure> refused = prove_ws_batched_tmem_layout(spend_nothing, parsed[0], n[0], n[1], "C", mode);
    return refused ? failure_text(*refused) : "ok";
  }
  if (name == "tcgen05_ldst") {
    // The only proof here that takes two regions; its success text also gives the row mode, shape
    // and num it settled on.
    return verdict_text(validate_tcgen_ldst_layout_uncached(ctx, parsed[0], parsed[1], spend_nothing, mode),
                        [](const TcgenLdstAbi& abi) {
                          return "ok: " + std::string(abi.row_mode) + " " + std::string(abi.shape) + " num=" +
                                 std::to_string(abi.num);
                        });
  }
  refuse("unknown proof " + name);
}

}  // namespace frontend::analyze::tile_forms::tcgen_layout
