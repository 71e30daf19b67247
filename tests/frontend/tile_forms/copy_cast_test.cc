// The copy, permute_layout and cast resolvers: accepted forms and their
// records, and each refusal in the order the checks run.
#include <gtest/gtest.h>

#include "host_values.h"
#include "tile_values.h"

namespace copy_cast_test {
namespace {

using frontend_test::I32;
using tile_test::Any;
using tile_test::Buf;
using tile_test::LaneLayout;
using tile_test::Region;
using tile_test::TileCall;

using Case = tile_test::ResolveCase;

// Base fixture for the resolver tests. Each TEST_F below builds its own buffers, lists its calls
// beside the text expected for them, and hands the whole table over in one call at the end.
class TileResolve : public tile_test::TileContext, public ::testing::Test {};

// Takes a string_view so that a literal becomes a string value before it is wrapped. Config
// entries that must not be strings wrap an int64_t instead, as the l1_evict row does.
Any Str(std::string_view text) { return Any(text); }

// An accepted call reads as scope, operands and attributes, separated by bars. The scope follows
// the call: rows that set none come out as warp, and the thread row comes out as thread. Only one
// R entry appears because the destination is not listed among the operands.
TEST_F(TileResolve, Copy) {
  Any g = Buf("G", "float32", {4, 64}, "global");
  // The shared.dyn buffer serves on both sides: as the destination of the global copies, and as
  // the source in the first cache hint row, which is refused because the hint needs a source in
  // global memory.
  Any s = Buf("S", "float32", {64}, "shared.dyn");
  Any l = Buf("L", "float32", {64});
  // The source region is [1, 64] and the destination [64], yet they match, so the unit axis does
  // not count in the logical shape. An equal element count is not enough: [2, 32] also holds 64
  // elements and is refused against [64].
  Any dst = Region(s, {64}), src = Region(g, {1, 64});
  // The two buffers with a LaneLayout are the distributed ones, and those without a layout (plain
  // and l) are per-lane. Copies within one kind are accepted, while a copy from plain to lanes is
  // refused even though shape, dtype and memory agree.
  Any lanes = Buf("D", "float32", {32}, "local", LaneLayout(32));
  Any lanes2 = Buf("E", "float32", {32}, "local", LaneLayout(32));
  Any plain = Buf("P", "float32", {32});
  // Destination first, source second, as the operation takes them. The optional third argument
  // carries the config or the scope, so a row names just the part in which it differs from the
  // plain copy.
  auto copy = [](Any d, Any s2, tile_test::CallParts parts = {}) { return TileCall("copy", {d, s2}, parts); };
  // Several rows hold two problems at once to pin the order of the checks. The stride row passes
  // two empty arguments and still gets the config message, so keys are checked before arguments
  // are read. The cluster row has one argument and reports the count, not the scope. The accepted
  // cache and vec_len rows give the same record as the plain copy, so neither key leaves a trace
  // in it.
  const Case cases[] = {
      {"global row into shared", copy(dst, src), "warp | R:float32 | snapshot_source=true"},
      {"cache hint on a shared source", copy(Region(l, {64}), dst, {.config = {{"cache", Str("nc")}}}),
       "Unsupported: TilePrimitiveCall(copy): load cache hints require a global-memory source"},
      {"cache hint on a global source", copy(dst, src, {.config = {{"cache", Str("nc")}}}),
       "warp | R:float32 | snapshot_source=true"},
      {"cache other than nc", copy(dst, src, {.config = {{"cache", Str("ca")}}}),
       "Unsupported: TilePrimitiveCall(copy): cache must be 'nc', got \"ca\""},
      {"l2 eviction outside its list", copy(dst, src, {.config = {{"l2_evict", Str("L2::evict_last")}}}),
       "Unsupported: TilePrimitiveCall(copy): unsupported l2_evict \"L2::evict_last\"; expected one of "
       "[\"L2::evict_first\", \"L2::evict_normal\"]"},
      {"l1 eviction not a string", copy(dst, src, {.config = {{"l1_evict", Any(int64_t{1})}}}),
       "Unsupported: TilePrimitiveCall(copy.l1_evict): expected a string, got 1"},
      {"vector length is never read", copy(dst, src, {.config = {{"vec_len", Any(int64_t{8})}}}),
       "warp | R:float32 | snapshot_source=true"},
      {"unknown key before the arguments", TileCall("copy", {Any(), Any()}, {.config = {{"stride", Any()}}}),
       "Unsupported: TilePrimitiveCall(copy): unsupported config keys [\"stride\"]"},
      {"argument count first", TileCall("copy", {dst}, {.scope = "cluster"}),
       "Unsupported: TilePrimitiveCall(copy): expected 2 args, got 1"},
      {"scalar source", copy(dst, Any(1.0)), "Unsupported: TilePrimitiveCall(copy): source must be a buffer"},
      {"shapes differ", copy(dst, Region(g, {2, 32})),
       "Unsupported: TilePrimitiveCall(copy): logical shape mismatch [64] != [2, 32]"},
      {"dtypes differ", copy(Region(Buf("I", "int32", {8}), {8}), Region(Buf("J", "int8", {8}), {8})),
       "Unsupported: TilePrimitiveCall(copy): dtype mismatch int32 != int8"},
      {"float8_e5m2 is not a snapshot dtype",
       copy(Region(Buf("X", "float8_e5m2", {8}), {8}), Region(Buf("Y", "float8_e5m2", {8}), {8})),
       "Unmodeled tile:vura.tile.copy: Snapshot copy lowering is not implemented for float8_e5m2"},
      {"float4 is one", copy(Region(Buf("X", "float4_e2m1fn", {8}), {8}), Region(Buf("Y", "float4_e2m1fn", {8}), {8})),
       "warp | R:float4_e2m1fn | snapshot_source=true"},
      {"tensor memory", copy(Region(l, {64}), Region(Buf("T", "float32", {64}, "tmem"), {64})),
       "Unsupported: TilePrimitiveCall(copy): unsupported memory pair tmem->local"},
      {"per-lane to distributed local", copy(Region(lanes, {32}), Region(plain, {32})),
       "Unsupported: TilePrimitiveCall(copy): canonical copy between a per-lane local buffer and a "
       "distributed local layout is not implemented"},
      {"distributed to distributed", copy(Region(lanes, {32}), Region(lanes2, {32})),
       "warp | R:float32 | snapshot_source=true"},
      {"per-lane to per-lane", copy(Region(plain, {32}), Region(l, {32})), "warp | R:float32 | snapshot_source=true"},
      {"thread scope", copy(dst, src, {.scope = "thread"}), "thread | R:float32 | snapshot_source=true"},
  };
  Check(cases);
}

// The accepted rows show how zero_fill_invalid_source is chosen: it is true for the shared source
// and false for the local and global ones. snapshot_source stays true in all three.
TEST_F(TileResolve, PermuteLayout) {
  // The three buffers share one dtype and length, so the memory each lives in is what separates
  // the accepted rows. A new row with another dtype or length would blur that comparison.
  Any s = Buf("S", "float16", {32}, "shared");
  Any l = Buf("L", "float16", {32});
  Any g = Buf("G", "float16", {32}, "global");
  // Same argument order as the copy helper: destination, then source, then optional parts. Without
  // parts the call gets warp scope, the one scope this resolver accepts here.
  auto permute = [](Any d, Any s2, tile_test::CallParts parts = {}) {
    return TileCall("permute_layout", {d, s2}, parts);
  };
  // Two scopes are refused with different messages: cta is reported as not implemented, while
  // thread breaks the warp requirement. Config is refused as a whole, so vec_len, which copy
  // accepts, fails here. The last row gives the source a symbolic extent n with a literal minimum,
  // and the refusal names the exact slot, src.extent[0].
  const Case cases[] = {
      {"from shared", permute(Region(l, {32}), Region(s, {32})),
       "warp | R:float16 | snapshot_source=true,zero_fill_invalid_source=true"},
      {"from local", permute(Region(s, {32}), Region(l, {32})),
       "warp | R:float16 | snapshot_source=true,zero_fill_invalid_source=false"},
      {"from global", permute(Region(l, {32}), Region(g, {32})),
       "warp | R:float16 | snapshot_source=true,zero_fill_invalid_source=false"},
      {"cta scope", permute(Region(l, {32}), Region(s, {32}), {.scope = "cta"}),
       "Unsupported: TilePrimitiveCall(permute_layout): exec scope \"cta\" is not implemented"},
      {"thread scope", permute(Region(l, {32}), Region(s, {32}), {.scope = "thread"}),
       "Unsupported: TilePrimitiveCall(permute_layout): requires warp scope, got thread"},
      {"any config", permute(Region(l, {32}), Region(s, {32}), {.config = {{"vec_len", Any(int64_t{2})}}}),
       "Unsupported: TilePrimitiveCall(permute_layout): config is not implemented"},
      {"scalar source", permute(Region(l, {32}), Any(int64_t{1})),
       "Unsupported: TilePrimitiveCall(permute_layout): source must be a buffer region"},
      {"source extent label", permute(Region(l, {32}), tile_test::RegionOf(s, {I32(0)}, {tvm_test::Var("n", "int32")})),
       "Unsupported: TilePrimitiveCall(permute_layout.src.extent[0]): requires a static integer, got n"},
  };
  Check(cases);
}

// The R entry in an accepted record is the source dtype, not the destination's: casting int32 to
// float16 gives R:int32. The storage_scope attribute records the memory both operands share.
TEST_F(TileResolve, Cast) {
  // Arguments run destination dtype, then source dtype, so cast("bfloat16", "float32") reads from
  // float32. Both buffers are local with 16 elements, which leaves the dtype pair, scope and
  // config as the things that vary. Rows about shape, storage or argument count call TileCall
  // directly.
  auto cast = [](std::string_view to, std::string_view from, tile_test::CallParts parts = {}) {
    return TileCall("cast", {Region(Buf("D", to, {16}), {16}), Region(Buf("S", from, {16}), {16})}, parts);
  };
  // The shape row uses a float8_e5m2 destination, a dtype refused a few rows earlier, yet gets the
  // shape message, so shapes are checked first. Source [8] is lined up from the right with [4],
  // and 8 is neither 1 nor 4. The dtype list keeps the destination first and keeps duplicates. The
  // storage list does not follow that order: it prints local before shared although the
  // destination is the shared buffer. float4_e2m1fn, which copy accepts, is refused here.
  const Case cases[] = {
      {"float32 to bfloat16", cast("bfloat16", "float32"), "warp | R:float32 | storage_scope=local"},
      {"int32 to float16", cast("float16", "int32"), "warp | R:int32 | storage_scope=local"},
      {"float8 to float32", cast("float32", "float8_e4m3fn"), "warp | R:float8_e4m3fn | storage_scope=local"},
      {"bool to uint8", cast("uint8", "bool", {.scope = "cta"}), "cta | R:bool | storage_scope=local"},
      {"three arguments", TileCall("cast", {Any(), Any(), Any()}, {.scope = "cluster"}),
       "Unsupported: TilePrimitiveCall(cast): expected 2 args, got 3"},
      {"any config key", cast("float16", "float32", {.config = {{"rounding_mode", Str("rn")}}}),
       "Unsupported: TilePrimitiveCall(cast): unsupported config keys [\"rounding_mode\"]"},
      {"scalar source", TileCall("cast", {Region(Buf("D", "float32", {4}), {4}), Any(1.5)}),
       "Unsupported: TilePrimitiveCall(cast): source must be a buffer"},
      {"foreign dtypes listed destination first", cast("float8_e5m2", "int128"),
       "Unmodeled tile:vura.tile.cast: TilePrimitiveCall(cast): dtype is not implemented for "
       "[\"float8_e5m2\", \"int128\"]"},
      {"a shared foreign dtype twice", cast("float4_e2m1fn", "float4_e2m1fn"),
       "Unmodeled tile:vura.tile.cast: TilePrimitiveCall(cast): dtype is not implemented for "
       "[\"float4_e2m1fn\", \"float4_e2m1fn\"]"},
      {"shape before dtype",
       TileCall("cast", {Region(Buf("D", "float8_e5m2", {4}), {4}), Region(Buf("S", "float32", {8}), {8})}),
       "Unsupported: TilePrimitiveCall(cast): source shape [8] cannot right-align broadcast to [4]; source axis 0 "
       "has extent 8, expected 1 or 4"},
      {"mixed storage",
       TileCall("cast", {Region(Buf("D", "float16", {4}, "shared"), {4}), Region(Buf("S", "float32", {4}), {4})}),
       "Unsupported: TilePrimitiveCall(cast): elementwise operands must all reside in local or all reside in "
       "shared memory, got [\"local\", \"shared\"]"},
  };
  Check(cases);
}

// Checks the step before the individual resolvers, where the operation name selects one. An
// unregistered name is reported with its full name and scope. A registered name shows which
// resolver it reached through that resolver's own refusal.
TEST_F(TileResolve, EntryRefusesUnregisteredOpsAndOtherNodes) {
  // One valid local region fills both slots, so the operands themselves are well formed. Refusals
  // then come from the name, the argument count or, for copy_async, the local to local memory
  // pair.
  Any l = Region(Buf("L", "float32", {8}), {8});
  // max and maximum go to different resolvers, and the argument counts tell them apart: 4 for the
  // reduction, 3 for the elementwise form. The integer literal in the last row is not a tile call
  // at all and gives a host ValueError instead of an Unsupported refusal.
  const Case cases[] = {
      {"transpose", TileCall("transpose", {l, l}), "Unsupported: TilePrimitiveCall(vura.tile.transpose, scope=warp): unregistered tile operation"},
      {"no tile prefix", TileCall("vura.copy", {l, l}, {.scope = "cta"}),
       "Unsupported: TilePrimitiveCall(vura.copy, scope=cta): unregistered tile operation"},
      {"max is a reduction", TileCall("max", {l, l}), "Unsupported: TilePrimitiveCall(max): expected 4 args, got 2"},
      {"maximum is elementwise", TileCall("maximum", {l, l}), "Unsupported: TilePrimitiveCall(maximum): expected 3 args, got 2"},
      {"copy_async reaches its resolver", TileCall("copy_async", {l, l}),
       "Unsupported: TilePrimitiveCall(copy_async): typed GMEM/SMEM lowering does not implement local->local"},
      {"gemm reaches its resolver", TileCall("gemm", {l, l}), "Unsupported: TilePrimitiveCall(gemm): expected 8 args, got 2"},
      {"not a tile call", I32(1), "Host ValueError: resolve_tile_call expects a TilePrimitiveCall"},
  };
  Check(cases);
}

}  // namespace
}  // namespace copy_cast_test
