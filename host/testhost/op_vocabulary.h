// The operators the test host registers at start, one row per operator,
// with the attributes a host's pipeline gives them.
#ifndef TALVEX_TESTHOST_OP_VOCABULARY_H_
#define TALVEX_TESTHOST_OP_VOCABULARY_H_

#include <cstdint>
#include <span>

namespace testhost {

// "TCallEffectKind": pure operators neither read memory nor change state;
// the ones that read state may be dropped but not bound or duplicated;
// opaque ones stay where they are.
inline constexpr int32_t kPure = 1;
inline constexpr int32_t kReadsState = 2;
inline constexpr int32_t kOpaque = 3;
// "TVectorizable": a call may take vector arguments and then returns a
// vector of the same width. Set only where it holds.
inline constexpr bool kVectorizable = true;
// "VURaOpCategory" of the operators a tile primitive call may apply.
inline constexpr const char* kTilePrimitive = "tile_primitive";

struct OpRow {
  const char* name;
  int32_t effect;
  bool vectorizable = false;
  const char* category = nullptr;
};

std::span<const OpRow> OpVocabulary();

}  // namespace testhost

#endif  // TALVEX_TESTHOST_OP_VOCABULARY_H_
