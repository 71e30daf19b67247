/*
 * Answers layout proofs from a memo shared through Ctx, and makes and records those it lacks.
 * remembered_proof drives it: an exact search by key, then an optional search for a success over
 * regions that move alike, then the prover itself, whose answer is stored with its charge. Entries
 * are only appended, so an entry's index serves as a lasting id, used by both lookup maps and by
 * the per-analysis flags in ctx.proofs_charged. Those flags are separate from the memo because a
 * remembered answer still has to be paid for once in each analysis.
 */
#include "frontend/analyze/tile_forms/proof_memo.h"

#include "ffi/array.h"
#include "ffi/function.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/values.h"
#include "tvm/ir/host_call.h"
#include "support/memo_switch.h"

namespace frontend::analyze::tile_forms {
namespace {

// Free variables are hashed by position, not identity, so structures that differ only in variable
// names share a bucket. An exact comparison can use the same bucket, since equal structures hash
// alike too.
Result<uint64_t> structural_hash_free_vars(const tvm_ffi::Any& value) {
  static tvm_ffi::GlobalFunction hash("ffi.StructuralHash");
  return catch_host([&] { return static_cast<uint64_t>(tvm::ir::call_host<int64_t>(hash, value, true, false)); });
}

// With `map_free_vars` set, a start of x + 1 matches y + 1; without it the variables themselves
// have to be the same.
Result<bool> structurally_equal(const tvm_ffi::Any& a, const tvm_ffi::Any& b, bool map_free_vars) {
  static tvm_ffi::GlobalFunction equal("ffi.StructuralEqual");
  return catch_host([&] { return tvm::ir::call_host<bool>(equal, a, b, map_free_vars, false); });
}

// Serves as part of the map keys, so each field that region comparison depends on has to appear in
// it.
std::string metadata_text(const RegionValidationMetadata& m) {
  std::string text = m.dtype + " " + m.scope + " " + parse::int_list(m.extents) + " " + std::to_string(m.rank) + " " +
                     std::to_string(m.buffer_rank);
  return text;
}

// A success that holds nothing of its regions stands for regions that
// differ only in the names of their free variables.
bool matches_up_to_names(const ProofAnswer& answer) {
  return std::holds_alternative<std::monostate>(answer) || std::holds_alternative<tcgen_layout::TcgenLdstAbi>(answer);
}

}  // namespace

RegionValidationMetadata region_validation_metadata(const TileRegion& region) {
  return RegionValidationMetadata{region.dtype, region.scope, region.extents, region.mins.size(),
                                  static_cast<size_t>(region.buffer.ty_in_place().shape.size())};
}

// The list is flat and does not mark where the starts end and the declared shape begins. Starts
// [0] with shape [8, 16] and starts [0, 8] with shape [16] list the same numbers; the ranks 1 and
// 2 against 2 and 1 in the metadata tell them apart, so metadata has to be compared as well.
tvm_ffi::Any region_structure(const TileRegion& region) {
  std::vector<tvm_ffi::Any> items;
  for (const tvm::ir::PrimExpr& min : region.mins) items.emplace_back(min);
  const tvm::vura::BufferTypeObj& type = region.buffer.ty_in_place();
  for (int64_t i = 0; i < type.shape.size(); ++i) items.emplace_back(type.shape[i]);
  items.emplace_back(type.layout);
  return tvm_ffi::Any(tvm_ffi::Array::from(std::move(items)));
}

Result<CallProofs::Key> CallProofs::key_of(const std::string& kind, const std::vector<TileRegion>& regions) const {
  Key key;
  key.bucket = kind;
  std::vector<tvm_ffi::Any> parts;
  for (const TileRegion& region : regions) {
    key.metadata.push_back(region_validation_metadata(region));
    key.bucket += " | " + metadata_text(key.metadata.back());
    parts.push_back(region_structure(region));
  }
  // All regions go into one array, so that a variable shared by two regions has to map to one
  // shared variable on the other side too.
  key.structure = tvm_ffi::Any(tvm_ffi::Array::from(std::move(parts)));
  Result<uint64_t> hash = structural_hash_free_vars(key.structure);
  if (!hash.ok()) return std::move(hash).failure();
  key.bucket += " | " + std::to_string(hash.value());
  return key;
}

// The bucket narrows the candidates, but two structures may collide on one hash, so equality is
// still tested. A failed comparison ends the search with that failure rather than counting as a
// miss.
Result<std::optional<size_t>> CallProofs::find_key(const Key& key) const {
  auto bucket = buckets_.find(key.bucket);
  if (bucket == buckets_.end()) return std::optional<size_t>();
  for (size_t id : bucket->second) {
    const ProofEntry& entry = entries_[id];
    if (entry.metadata != key.metadata) continue;
    // An entry with no answer yet is matched exactly, as it is not known whether its answer will
    // name variables.
    const bool up_to_names = entry.answer && matches_up_to_names(*entry.answer);
    Result<bool> equal = structurally_equal(key.structure, entry.structure, up_to_names);
    if (!equal.ok()) return std::move(equal).failure();
    if (equal.value()) return std::optional<size_t>(id);
  }
  return std::optional<size_t>();
}

Result<std::optional<size_t>> CallProofs::find(const std::string& kind, const std::vector<TileRegion>& regions) const {
  Result<Key> key = key_of(kind, regions);
  if (!key.ok()) return std::move(key).failure();
  return find_key(key.value());
}

// A new entry has no answer, charge or alike structure; it counts as made only once `answer` has
// been called with its id.
Result<size_t> CallProofs::find_or_add(const std::string& kind, std::vector<TileRegion> regions) {
  Result<Key> key = key_of(kind, regions);
  if (!key.ok()) return std::move(key).failure();
  Result<std::optional<size_t>> found = find_key(key.value());
  if (!found.ok()) return std::move(found).failure();
  if (found.value()) return *found.value();
  const size_t id = entries_.size();
  entries_.push_back(ProofEntry{kind, std::move(regions), key.value().metadata, key.value().structure, {}, {}, {}});
  buckets_[key.value().bucket].push_back(id);
  return id;
}

void CallProofs::answer(size_t id, ProofAnswer answer, std::optional<ProofCharge> charge) {
  ProofEntry& entry = entries_[id];
  // Has to be read before the answer is moved into the entry.
  const bool success = !std::holds_alternative<Failure>(answer);
  entry.answer = std::move(answer);
  entry.charge = std::move(charge);
  if (!success) return;
  // This key leaves out the structure hash on purpose of find_alike, which looks for regions whose
  // structures differ. Both functions have to build it the same way.
  std::string key = entry.kind;
  for (const RegionValidationMetadata& m : entry.metadata) key += " | " + metadata_text(m);
  successes_[key].push_back(id);
}

Result<std::optional<size_t>> CallProofs::find_alike(const std::string& kind, const std::vector<TileRegion>& regions,
                                                     const AlikeStructure& alike) {
  std::string key = kind;
  for (const TileRegion& region : regions) key += " | " + metadata_text(region_validation_metadata(region));
  auto found = successes_.find(key);
  if (found == successes_.end()) return std::optional<size_t>();
  // Any failure on the way only means "not shown alike".
  auto hashed = [](Result<tvm_ffi::Any> structure) -> std::optional<std::pair<uint64_t, tvm_ffi::Any>> {
    if (!structure.ok()) return std::nullopt;
    Result<uint64_t> hash = structural_hash_free_vars(structure.value());
    if (!hash.ok()) return std::nullopt;
    return std::pair(hash.value(), std::move(structure).value());
  };
  // Computed once for the regions asked about, then compared with each candidate.
  const std::optional<std::pair<uint64_t, tvm_ffi::Any>> mine = hashed(alike(regions));
  if (!mine) return std::optional<size_t>();
  for (size_t id : found->second) {
    ProofEntry& entry = entries_[id];
    // The outer optional says whether this was tried and the inner one whether it worked, so a
    // structure that could not be made is not tried again on later searches.
    if (!entry.alike) entry.alike = hashed(alike(entry.regions));
    // The cheap hash comparison comes first and spares most mismatches the full structural one.
    if (!*entry.alike || (*entry.alike)->first != mine->first) continue;
    Result<bool> equal = structurally_equal(mine->second, (*entry.alike)->second, true);
    if (equal.ok() && equal.value()) return std::optional<size_t>(id);
  }
  return std::optional<size_t>();
}

bool charged_in_analysis(const Ctx& ctx, size_t id) {
  // The flags grow on demand, so an id past the end has simply not been charged.
  return id < ctx.proofs_charged.size() && ctx.proofs_charged[id];
}

void mark_charged(const Ctx& ctx, size_t id) {
  if (ctx.proofs_charged.size() <= id) ctx.proofs_charged.resize(id + 1, false);
  ctx.proofs_charged[id] = true;
}

std::optional<Failure> spend_charge(const Ctx& ctx, const ProofCharge& charge) {
  std::vector<int64_t> factors;
  // Negative extents count as 0; otherwise -2 and -3 would multiply to a positive 6.
  for (int64_t extent : charge.extents) factors.push_back(std::max<int64_t>(extent, 0));
  std::optional<std::string> refused =
      ctx.budget.spend("TilePrimitiveCall(" + charge.label + "): " + charge.what, charge.work,
                       limits::checked_product(factors));
  if (!refused) return std::nullopt;
  return Failure::unsupported(*std::move(refused));
}

// A refusal just made comes back as a failed Result, while a remembered one is a Failure held
// inside a good Result, so callers have to look in both places.
Result<ProofAnswer> remembered_proof(const Ctx& ctx, const std::string& kind, std::vector<TileRegion> regions,
                                     const MakeProof& prove, const AlikeStructure& alike) {
  CallProofs& proofs = *ctx.proofs;
  Result<std::optional<size_t>> found = proofs.find(kind, regions);
  if (!found.ok()) return std::move(found).failure();
  std::optional<size_t> made = found.value();
  // An entry that was added but never answered is treated as absent, and the proof is made below.
  if (made && !proofs.entry(*made).answer) made.reset();
  if (!made && alike) {
    Result<std::optional<size_t>> alike_found = proofs.find_alike(kind, regions, alike);
    if (!alike_found.ok()) return std::move(alike_found).failure();
    made = alike_found.value();
  }
  if (made) {
    const ProofEntry& entry = proofs.entry(*made);
    if (entry.charge && !charged_in_analysis(ctx, *made)) {
      // Returning before mark_charged leaves the charge unpaid, so the next meeting in this
      // analysis tries to spend it again.
      if (auto refused = spend_charge(ctx, *entry.charge)) return *std::move(refused);
    }
    mark_charged(ctx, *made);
    if (support::memos_on()) return *entry.answer;
    // Made again without the memo, its charge spent as the memo spends it.
    return prove([](ProofCharge) { return std::optional<Failure>(); });
  }

  std::optional<ProofCharge> charge;
  bool refused_by_budget = false;
  // Passes the budget's verdict to the prover and notes what was spent. One charge is kept, so a
  // later call would replace an earlier one.
  const SpendProofWork spend = [&](ProofCharge spent) -> std::optional<Failure> {
    std::optional<Failure> refused = spend_charge(ctx, spent);
    charge = std::move(spent);
    refused_by_budget = refused.has_value();
    return refused;
  };
  Result<ProofAnswer> answer = prove(spend);
  // A budget refusal is itself Unsupported and would pass this test, which is why
  // refused_by_budget is tracked separately. Keeping it would turn a shortage of budget into a
  // lasting verdict on the layout.
  const bool kept = answer.ok() || answer.failure().get_if<Failure::Unsupported>() != nullptr;
  if (!kept || refused_by_budget) return answer;
  Result<size_t> id = proofs.find_or_add(kind, std::move(regions));
  if (!id.ok()) return std::move(id).failure();
  proofs.answer(id.value(), answer.ok() ? answer.value() : ProofAnswer(answer.failure()), std::move(charge));
  // The prover has already spent the charge in this analysis, so the next meeting must not spend
  // it again.
  mark_charged(ctx, id.value());
  return answer;
}

}  // namespace frontend::analyze::tile_forms
