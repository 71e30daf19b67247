// The normalised shape of a never-inlined split helper, what the shared-block
// factoring compares: parameters and bindings get canonical names, capturable
// literals become slots of per-kind pools, white space and comments do not
// count. A token's normalised form is recorded as its role (kept, the n-th
// local, a pool slot) rather than written out, so that a candidate is hashed
// and compared without building a text.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_CANDIDATE_SHAPE_H_
#define TALVEX_FRONTEND_EMIT_RENDER_CANDIDATE_SHAPE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/emit/core/scaffold.h"
#include "frontend/emit/render/text_tokens.h"

namespace frontend::emit::shared_blocks {

// The canonical names of a shared helper's parameters and locals
// ("talvex_local_<n>") and of its literal arrays ("talvex_block_<pool>").
inline constexpr std::string_view kLocalPrefix = "talvex_local_";
inline constexpr std::string_view kBlockPrefix = "talvex_block_";

// What a token stands for in the normalised text.
enum class TokRole : uint8_t { Kept, Local, Slot };

struct NormTok {
  TokRole role = TokRole::Kept;
  uint8_t pool = 0;    // Slot: the pool's position among the candidate's pools
  uint32_t index = 0;  // Local: the local's number; Slot: the literal's position in its pool

  bool operator==(const NormTok&) const = default;
};

// The literals of one kind that a candidate uses, in order of first use.
struct Pool {
  uint8_t kind = 0;  // row of the pool table
  std::vector<std::string> values;

  std::string_view name() const;
  std::string_view type() const;
};

// Per pool and value of a group's representative: the slot it takes in the
// shared helper's array, or nothing when every member has the same literal.
using Slots = std::vector<std::vector<std::optional<size_t>>>;

// What every two candidates of one shape agree on, read in one pass over a
// helper's text without normalising it: the number of tokens and a hash of
// the tokens that no candidate could rename or capture.
struct TokenOutline {
  size_t tokens = 0;
  uint64_t kept = 0;
};
TokenOutline token_outline(std::string_view text);

// Less than the token outline, and read without reading tokens: a hash of
// the punctuation outside strings and comments and of the plain decimal
// numbers not after "[", which every candidate of one shape also has
// (white space, comments, names, strings and every other number are left
// out), up to the first 512 such bytes. Two candidates of one shape have
// the same byte outline.
uint64_t byte_outline(std::string_view text);

// A normalised candidate kept to be compared with later ones; its texts are
// views of the helper's body.
struct Shape {
  struct Token {
    std::string_view text;
    NormTok norm;
  };
  const SplitHelper* helper = nullptr;
  std::vector<Token> tokens;
  std::vector<std::pair<uint8_t, size_t>> pools;  // (kind, number of values)
};

// Normalises one candidate at a time, keeping its working storage from one
// candidate to the next. What it reports refers to the last candidate.
class Normaliser {
 public:
  // Normalises `text`, the joined lines of `helper` (both must outlive the
  // use of the result); false when the helper cannot be shared. `with_leading`
  // keeps what stands between the tokens, for `shared_text`.
  bool normalise(const SplitHelper& helper, std::string_view text, bool with_leading);

  // Equal for candidates of one shape: parameter types, async flag, pool
  // kinds and sizes and normalised tokens.
  uint64_t hash() const { return hash_; }
  bool same_shape(const Shape& other) const;
  Shape shape() const;
  // The captured literals, pool by pool, as the slots' arrays spell them.
  std::vector<Pool> pools() const;
  // The body of the shared helper this candidate represents: its own white
  // space, comments as single spaces, each captured literal written back or
  // indexing its slot.
  std::string shared_text(const Slots& slots) const;

 private:
  // A pool while normalising: its literals as they stand in the text.
  struct PoolScratch {
    uint8_t kind = 0;
    std::vector<std::string_view> literals;
  };

  // A map from text views (under a tag) to numbers that keeps its storage
  // from one candidate to the next; cleared in time linear in its use.
  class ViewIndex {
   public:
    // The number of (tag, key), or nothing.
    std::optional<uint32_t> find(uint32_t tag, std::string_view key, uint64_t key_hash) const;
    // The number of (tag, key), given `value` when it is new; whether it was.
    std::pair<uint32_t, bool> emplace(uint32_t tag, std::string_view key, uint64_t key_hash, uint32_t value);
    size_t size() const { return used_.size(); }
    void clear();

   private:
    struct Entry {
      std::string_view key;
      uint64_t hash = 0;
      uint32_t tag = 0;
      uint32_t value = 0;
      bool used = false;
    };
    size_t slot_of(uint32_t tag, std::string_view key, uint64_t key_hash) const;
    void grow();

    std::vector<Entry> entries_;
    std::vector<size_t> used_;  // positions in `entries_`
  };

  bool walk();
  bool bind(size_t j);
  bool names_format_argument() const;
  // The role of token j, whose text hashes to `hashed`.
  NormTok normalised(size_t j, uint64_t hashed);
  NormTok capture(size_t j, uint64_t hashed, uint8_t kind);
  bool is_named_address_label(size_t j) const;
  std::string_view text_at(size_t j) const { return j < toks_.size() ? toks_[j].text : std::string_view(); }
  std::string literal(size_t pool, size_t value) const;

  const SplitHelper* helper_ = nullptr;
  std::vector<TokView> toks_;
  std::vector<std::string> leading_;
  std::vector<NormTok> norms_;
  ViewIndex renames_;   // tag 0: name -> local number
  ViewIndex literals_;  // tag = pool kind: literal -> position in its pool
  std::vector<PoolScratch> pools_;
  uint64_t hash_ = 0;
};

}  // namespace frontend::emit::shared_blocks

#endif  // TALVEX_FRONTEND_EMIT_RENDER_CANDIDATE_SHAPE_H_
