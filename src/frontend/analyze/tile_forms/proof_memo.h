// The layout proofs one export call has made. A proof depends on its kind
// (which proof, with its numbers) and on its regions' layouts, declared
// shapes, starts, extents, dtypes and scopes, not on their buffers' names:
// met again in the call (the gemms of a kernel over one accumulator, the
// kernels of an autotuner's array), it is answered from the first, in every
// analysis of the call (a compile analyses its kernels twice when the
// first analysis does not render them). What the first spent of the call's
// budget before its work element by element is spent once in each
// analysis, where the proof is first met, and not again.
//
// A refusal or a success is kept; a refusal by the budget, or a host error,
// is not. A success keeps nothing of its regions and is matched up to the
// names of the free variables of their starts; a refusal's text, and a
// block-scale layout's ids, may name them, so those match exactly. The
// memo lives as long as the call.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_PROOF_MEMO_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_PROOF_MEMO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ffi/any.h"
#include "frontend/analyze/base/budget.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/tile_forms/records.h"
#include "frontend/analyze/tile_forms/tcgen_cache.h"

namespace frontend::analyze {
struct Ctx;
}  // namespace frontend::analyze

namespace frontend::analyze::tile_forms {

// What a proof spends of the call's budget before its work element by
// element: `extents` multiplied, in units of `work`, for "TilePrimitiveCall(
// <label>): <what>".
struct ProofCharge {
  std::string label;
  std::string what;
  limits::Work work;
  std::vector<int64_t> extents;
};

// Proven (with what the proof found) or refused.
using ProofAnswer =
    std::variant<std::monostate, tcgen_layout::TcgenLdstAbi, tcgen_layout::BlockScaleLayout, Failure>;

// What must agree before two regions' structures are compared at all.
struct RegionValidationMetadata {
  std::string dtype;
  std::string scope;
  std::vector<int64_t> extents;
  size_t rank;         // number of mins
  size_t buffer_rank;  // extents of the buffer's declared shape

  bool operator==(const RegionValidationMetadata&) const = default;
};
RegionValidationMetadata region_validation_metadata(const TileRegion& region);
// The region's mins, its buffer's declared shape and its layout.
tvm_ffi::Any region_structure(const TileRegion& region);

// What a kind of proof compares when the regions' structures differ: for a
// success that also answers regions that only move alike.
using AlikeStructure = std::function<Result<tvm_ffi::Any>(const std::vector<TileRegion>&)>;

struct ProofEntry {
  std::string kind;
  std::vector<TileRegion> regions;
  std::vector<RegionValidationMetadata> metadata;
  tvm_ffi::Any structure;              // of every region, in order
  std::optional<ProofAnswer> answer;   // none: not made yet
  std::optional<ProofCharge> charge;   // what making it spent
  // The regions' alike structure and its hash, made at the first search
  // that needs it; none when it cannot be made.
  std::optional<std::optional<std::pair<uint64_t, tvm_ffi::Any>>> alike;
};

class CallProofs {
 public:
  // The proof of `kind` over `regions` made before, if any.
  Result<std::optional<size_t>> find(const std::string& kind, const std::vector<TileRegion>& regions) const;
  // That proof, added not yet made when the call has none.
  Result<size_t> find_or_add(const std::string& kind, std::vector<TileRegion> regions);
  const ProofEntry& entry(size_t id) const { return entries_[id]; }
  size_t size() const { return entries_.size(); }
  // Proof `id` made: its answer and what it spent.
  void answer(size_t id, ProofAnswer answer, std::optional<ProofCharge> charge);
  // The oldest success of `kind` whose regions agree with `regions` in
  // their metadata and whose alike structure equals theirs (free variables
  // mapped), if any.
  Result<std::optional<size_t>> find_alike(const std::string& kind, const std::vector<TileRegion>& regions,
                                           const AlikeStructure& alike);

 private:
  struct Key {
    std::string bucket;  // kind, metadata and structural hash
    std::vector<RegionValidationMetadata> metadata;
    tvm_ffi::Any structure;
  };
  Result<Key> key_of(const std::string& kind, const std::vector<TileRegion>& regions) const;
  Result<std::optional<size_t>> find_key(const Key& key) const;

  std::vector<ProofEntry> entries_;
  std::map<std::string, std::vector<size_t>> buckets_;
  std::map<std::string, std::vector<size_t>> successes_;  // by kind and metadata, oldest first
};

// Spends a proof's work element by element in the analysis under way; the
// budget's refusal when it is spent.
using SpendProofWork = std::function<std::optional<Failure>(ProofCharge)>;
using MakeProof = std::function<Result<ProofAnswer>(const SpendProofWork&)>;

// The answer of the proof of `kind` over `regions`: from the call's memo
// when it was made before (its charge spent first where this analysis has
// not spent it; with the memos off, support/memo_switch.h, made again
// without spending), else made by `prove`, which spends through the
// function it is given. `alike`, when given, also answers from a success over regions
// that move alike (CallProofs::find_alike).
Result<ProofAnswer> remembered_proof(const Ctx& ctx, const std::string& kind, std::vector<TileRegion> regions,
                                     const MakeProof& prove, const AlikeStructure& alike = nullptr);

// Whether the analysis under way has spent the charge of proof `id`, and
// marking it spent.
bool charged_in_analysis(const Ctx& ctx, size_t id);
void mark_charged(const Ctx& ctx, size_t id);
// The charge spent: the budget's refusal when it is spent.
std::optional<Failure> spend_charge(const Ctx& ctx, const ProofCharge& charge);

}  // namespace frontend::analyze::tile_forms

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_PROOF_MEMO_H_
