// copy_async: the transfer chosen per memory pair and dispatch text, the
// configuration each transfer accepts, the TMA and cache option rows, and
// the refusals in the order the checks run.
#include <gtest/gtest.h>

#include "frontend/analyze/tile_forms/copy.h"
#include "host_values.h"
#include "tile_values.h"

namespace copy_async_test {
namespace {

using namespace frontend::analyze::tile_forms;
using frontend_test::FailureText;
using frontend_test::I32;
using tile_test::Any;
using tile_test::Buf;
using tile_test::CallParts;
using tile_test::Region;
using tile_test::TileCall;

using Case = tile_test::ResolveCase;
using Config = std::vector<std::pair<std::string, Any>>;

// Each row pairs a call with the text it resolves to: the execution scope, the dtype and the
// options in their fixed order, or else the refusal. A change in option order therefore fails a
// row just as a wrong value does.
class CopyAsync : public tile_test::TileContext, public ::testing::Test {
 protected:
  // Str and Int wrap plain host values. They differ from tile_test::Imm, which builds a typed
  // literal, and some options treat the two kinds differently.
  static Any Str(std::string_view text) { return Any(text); }
  static Any Int(int64_t value) { return Any(value); }
  // The destination comes before the source, as in the call itself, while the messages read
  // source->destination. Leaving dispatch unset lets the memory pair choose the transfer: ldgsts
  // for global->shared and dsmem for shared->shared.
  static Any Copy(Any dst, Any src, std::string_view scope, Config config = {},
                  std::optional<std::string> dispatch = std::nullopt) {
    return TileCall("copy_async", {dst, src}, CallParts{.scope = scope, .config = std::move(config), .dispatch = dispatch});
  }

  // The regions below are built from these buffers by default member initializers, which run in
  // declaration order, so the buffers have to stay above them.
  Any g_ = Buf("G", "float32", {4, 64}, "global");
  Any s_ = Buf("S", "float32", {4, 64}, "shared.dyn");
  // A second shared buffer, needed for a shared->shared copy between different buffers. Its scope
  // is "shared" and that of S is "shared.dyn", yet results name both simply shared.
  Any s2_ = Buf("S2", "float32", {4, 64}, "shared");
  Any gr_ = Region(g_, {4, 64});
  Any sr_ = Region(s_, {4, 64});
  // A variable and not a literal, so the barrier has no static value; results show it as "any",
  // which records that the option is present.
  Any mbar_ = tvm_test::Var("bar", "int64");
};

// Most rows break one rule in an otherwise valid call, so the message can be tied to that rule.
// The row for tma outside thread scope, for instance, does pass a barrier, and the row that lacks
// the barrier does use thread scope.
TEST_F(CopyAsync, DispatchPerMemoryPair) {
  // The dispatch texts tma, tma_auto and tma_explicit all end up as dispatch=tma where they are
  // accepted. An explicit text is not replaced by the default of the pair: tma_explicit between
  // shared buffers is refused, although the same pair without a text resolves to dsmem once both
  // its keys are given. The dsmem message lists just the keys that are absent, so it shrinks from
  // two names to one when mbar is added. Unknown keys are sorted in the message, so zeta given
  // before alpha is still reported second, and a newline in a dispatch text appears escaped.
  const Case cases[] = {
      {"global->shared defaults to ldgsts and needs no barrier", Copy(sr_, gr_, "warp"),
       "warp | R:float32 | dispatch=ldgsts,source_scope=global,destination_scope=shared"},
      {"tma needs thread scope", Copy(sr_, gr_, "warp", {{"mbar", mbar_}}, "tma"),
       "Unsupported: TilePrimitiveCall(copy_async): tma requires thread scope, got warp"},
      {"tma needs a barrier", Copy(sr_, gr_, "thread", {}, "tma"),
       "Unsupported: TilePrimitiveCall(copy_async): TMA global->shared requires mbar"},
      {"tma with a barrier", Copy(sr_, gr_, "thread", {{"mbar", mbar_}}, "tma_auto"),
       "thread | R:float32 | dispatch=tma,source_scope=global,destination_scope=shared,mbar=any"},
      {"tma_explicit stores record tma", Copy(gr_, sr_, "thread", {}, "tma_explicit"),
       "thread | R:float32 | dispatch=tma,source_scope=shared,destination_scope=global"},
      {"tma_explicit between shared buffers", Copy(Region(s2_, {4, 64}), sr_, "thread", {}, "tma_explicit"),
       "Unsupported: TilePrimitiveCall(copy_async): unknown shared->shared dispatch \"tma_explicit\""},
      {"dsmem lacking both keys", Copy(Region(s2_, {4, 64}), sr_, "thread"),
       "Unsupported: TilePrimitiveCall(copy_async): dsmem requires config keys [\"mbar\", \"remote_cta_id\"]"},
      {"dsmem lacking the remote CTA", Copy(Region(s2_, {4, 64}), sr_, "thread", {{"mbar", mbar_}}),
       "Unsupported: TilePrimitiveCall(copy_async): dsmem requires config keys [\"remote_cta_id\"]"},
      {"dsmem", Copy(Region(s2_, {4, 64}), sr_, "thread", {{"mbar", mbar_}, {"remote_cta_id", Int(1)}}),
       "thread | R:float32 | dispatch=dsmem,source_scope=shared,destination_scope=shared,mbar=any,remote_cta_id=any"},
      {"global->global", Copy(gr_, Region(Buf("H", "float32", {4, 64}, "global"), {4, 64}), "warp"),
       "Unsupported: TilePrimitiveCall(copy_async): typed GMEM/SMEM lowering does not implement global->global"},
      {"unknown load dispatch quoted", Copy(sr_, gr_, "warp", {}, "bulk\n"),
       "Unsupported: TilePrimitiveCall(copy_async): unknown global->shared dispatch \"bulk\\n\""},
      {"shapes differ", Copy(sr_, Region(g_, {2, 64}), "warp"),
       "Unsupported: TilePrimitiveCall(copy_async): logical shape mismatch [4, 64] != [2, 64]"},
      {"mbar on ldgsts", Copy(sr_, gr_, "warp", {{"mbar", mbar_}}),
       "Unsupported: TilePrimitiveCall(copy_async): mbar is not an argument to TCGEN transfers"},
      {"remote_cta_id on a tma store", Copy(gr_, sr_, "thread", {{"remote_cta_id", Int(0)}}),
       "Unsupported: TilePrimitiveCall(copy_async): remote_cta_id is only valid for dsmem"},
      {"cta_mask on ldgsts", Copy(sr_, gr_, "warp", {{"cta_mask", Int(3)}}),
       "Unsupported: TilePrimitiveCall(copy_async): cta_mask is only valid for TMA global->shared"},
      {"mbarrier_addr on a store", Copy(gr_, sr_, "thread", {{"mbarrier_addr", Any(true)}}),
       "Unsupported: TilePrimitiveCall(copy_async): mbarrier_addr is only valid for global->shared TMA"},
      {"mbarrier_addr not a bool", Copy(sr_, gr_, "thread", {{"mbar", mbar_}, {"mbarrier_addr", Str("yes")}}, "tma"),
       "Unsupported: TilePrimitiveCall(copy_async.mbarrier_addr): expected a static bool, got yes"},
      {"shape outside tcgen05.cp", Copy(sr_, gr_, "warp", {{"shape", Int(1)}}),
       "Unsupported: TilePrimitiveCall(copy_async): shape is only valid for tcgen05.cp"},
      {"unknown keys sorted", Copy(sr_, gr_, "warp", {{"zeta", Int(0)}, {"alpha", Int(0)}}),
       "Unsupported: TilePrimitiveCall(copy_async): unsupported config keys [\"alpha\", \"zeta\"]"},
      {"scalar source", TileCall("copy_async", {sr_, Any(1.0)}),
       "Unsupported: TilePrimitiveCall(copy_async): source must be a buffer"},
      {"argument count", TileCall("copy_async", {sr_}),
       "Unsupported: TilePrimitiveCall(copy_async): expected 2 args, got 1"},
      {"cluster scope", Copy(sr_, gr_, "cluster"),
       "Unsupported: TilePrimitiveCall(copy_async): exec scope \"cluster\" is not implemented"},
  };
  // The rows share the fixture's regions, so the table relies on resolving one call leaving its
  // operands unchanged for the next.
  Check(cases);
}

TEST_F(CopyAsync, DtypeRules) {
  // Takes the source dtype first, the reverse of the operand order in Copy, so that a row reads
  // like the "int32->uint32" of the message.
  auto pair = [&](std::string_view src, std::string_view dst, std::optional<std::string> dispatch) {
    // Thread scope and a barrier are filled in so that the scope and barrier checks pass and the
    // dtype rule is what decides.
    return Copy(Region(Buf("D", dst, {64}, "shared"), {64}), Region(Buf("A", src, {64}, "global"), {64}),
                "thread", {{"mbar", mbar_}}, dispatch);
  };
  // The same dtype can pass for one transfer and fail for another: bool is accepted by ldgsts but
  // has no element form for tma. That row calls Copy directly, because the barrier that pair adds
  // would be refused on ldgsts. Differing dtypes are normally refused, as int32 to uint32 shows,
  // while int64 to uint64 is let through and the result carries int64, the dtype of the source. An
  // unmodelled dtype has its own prefix, distinct from Unsupported.
  const Case cases[] = {
      {"tma of bool is unmodelled", pair("bool", "bool", "tma"),
       "Unmodeled tile:vura.tile.copy_async: TilePrimitiveCall(copy_async, dispatch=tma): unsupported dtype "
       "\"bool\": the production TensorMap encoder has no bool element ABI"},
      {"ldgsts of bool passes", Copy(Region(Buf("D", "bool", {64}, "shared"), {64}),
                                     Region(Buf("A", "bool", {64}, "global"), {64}), "warp"),
       "warp | R:bool | dispatch=ldgsts,source_scope=global,destination_scope=shared"},
      {"tma of float8_e5m2", pair("float8_e5m2", "float8_e5m2", "tma"),
       "Unmodeled tile:vura.tile.copy_async: TilePrimitiveCall(copy_async, dispatch=tma): unsupported dtype "
       "\"float8_e5m2\": there is no reviewed production TensorMap element ABI"},
      {"tma int64 to uint64", pair("int64", "uint64", "tma"),
       "thread | R:int64 | dispatch=tma,source_scope=global,destination_scope=shared,mbar=any"},
      {"tma int32 to uint32", pair("int32", "uint32", "tma"),
       "Unsupported: TilePrimitiveCall(copy_async): physical copy requires matching dtypes, got int32->uint32"},
  };
  Check(cases);
  // Called directly, the function returns the bare reason, without the "Unmodeled tile:" prefix
  // that a resolved call puts in front.
  EXPECT_EQ(copy::typed_tma_dtype_rejection("int16"),
            "TilePrimitiveCall(copy_async, dispatch=tma): unsupported dtype \"int16\": the production TensorMap "
            "encoder has no signed int16 element ABI");
}

// Covers the options a TMA copy can carry and the direction in which each is valid. Loads and
// stores have separate builders because they accept different keys: oob belongs to loads and
// use_tma_reduce to stores, and each is refused on the other side.
TEST_F(CopyAsync, OptionRowsInOrder) {
  // Both buffers get the same dtype, so the rule for matching dtypes stays out of the way and a
  // row can vary the dtype for the option under test.
  auto tma_load = [&](Config extra, std::string_view dtype = "float32") {
    // A global->shared TMA is refused without mbar, so it is put in before the extras, and a row
    // lists just the option it checks.
    Config config = {{"mbar", mbar_}};
    // Moving the entries is fine because extra is a by-value parameter and is not read again.
    for (auto& entry : extra) config.push_back(std::move(entry));
    return Copy(Region(Buf("D", dtype, {64}, "shared"), {64}), Region(Buf("A", dtype, {64}, "global"), {64}),
                "thread", std::move(config), "tma");
  };
  // No barrier is added here: a store resolves without one, and its result then has no mbar entry.
  auto tma_store = [&](Config config, std::string_view dtype) {
    return Copy(Region(Buf("D", dtype, {64}, "global"), {64}), Region(Buf("A", dtype, {64}, "shared"), {64}),
                "thread", std::move(config), "tma");
  };
  // Ends in a comma so that a row appends just its own options. It fits float32 loads; rows for
  // stores or other dtypes spell out the full text.
  const std::string head = "thread | R:float32 | dispatch=tma,source_scope=global,destination_scope=shared,";
  // Results follow a fixed order and not that of the config: oob is given last in the first row
  // but printed first. A typed cta_mask literal has its set bits counted: 3 has two and gives
  // multicast=true, while 4 has one and 0 has none, giving false. A plain integer or an expression
  // gives true. The store row with oob=7 fails on direction and not on the value being no string,
  // which shows that direction is checked first. A reduction must suit the dtype: inc takes uint32
  // alone, add rejects int64, and "and" is accepted on float32.
  const Case cases[] = {
      {"rows in their order", tma_load({{"cta_mask", tile_test::Imm("int32", 3)}, {"oob", Str("zero")}}),
       head + "oob=zero,mbar=any,cta_mask=any,multicast=true"},
      {"cta_mask 4 is one CTA", tma_load({{"cta_mask", tile_test::Imm("int32", 4)}}),
       head + "mbar=any,cta_mask=any,multicast=false"},
      {"cta_mask 0", tma_load({{"cta_mask", tile_test::Imm("int32", 0)}}), head + "mbar=any,cta_mask=any,multicast=false"},
      {"cta_mask plain integer", tma_load({{"cta_mask", Int(1)}}), head + "mbar=any,cta_mask=any,multicast=true"},
      {"cta_mask expression", tma_load({{"cta_mask", tvm_test::Var("mask", "int32")}}),
       head + "mbar=any,cta_mask=any,multicast=true"},
      {"cta_group 2", tma_load({{"cta_group", Int(2)}}), head + "cta_group=2,mbar=any"},
      {"cta_group 3", tma_load({{"cta_group", Int(3)}}),
       "Unsupported: TilePrimitiveCall(copy_async): cta_group must be 1 or 2, got 3"},
      {"tf32 on float32", tma_load({{"tma_dtype", Str("tf32")}}), head + "tma_dtype=tf32,mbar=any"},
      {"bf16 text", tma_load({{"tma_dtype", Str("bf16")}}),
       "Unsupported: TilePrimitiveCall(copy_async): tma_dtype is only implemented as 'tf32' for float32 TMA "
       "global->shared copies"},
      {"tf32 on bfloat16", tma_load({{"tma_dtype", Str("tf32")}}, "bfloat16"),
       "Unsupported: TilePrimitiveCall(copy_async): tma_dtype is only implemented as 'tf32' for float32 TMA "
       "global->shared copies"},
      {"oob nan on float16", tma_load({{"oob", Str("nan")}}, "float16"),
       "thread | R:float16 | dispatch=tma,source_scope=global,destination_scope=shared,oob=nan,mbar=any"},
      {"oob nan on int32", tma_load({{"oob", Str("nan")}}, "int32"),
       "Unsupported: TilePrimitiveCall(copy_async): TMA oob='nan' requires a floating-point dtype"},
      {"oob upper case", tma_load({{"oob", Str("ZERO")}}),
       "Unsupported: TilePrimitiveCall(copy_async): unsupported TMA oob mode \"ZERO\""},
      {"oob on a store, before its value is read", tma_store({{"oob", Int(7)}}, "float32"),
       "Unsupported: TilePrimitiveCall(copy_async): oob is only valid for global->shared TMA"},
      {"reduce add into int64", tma_store({{"use_tma_reduce", Str("add")}}, "int64"),
       "Unsupported: TilePrimitiveCall(copy_async): TMA reduction \"add\" is invalid for dtype \"int64\"; expected "
       "one of [\"bfloat16\", \"float16\", \"float32\", \"int32\", \"uint32\", \"uint64\"]"},
      {"reduce and into float32", tma_store({{"use_tma_reduce", Str("and")}}, "float32"),
       "thread | R:float32 | dispatch=tma,source_scope=shared,destination_scope=global,reduction=and"},
      {"reduce inc into int32", tma_store({{"use_tma_reduce", Str("inc")}}, "int32"),
       "Unsupported: TilePrimitiveCall(copy_async): TMA reduction \"inc\" is invalid for dtype \"int32\"; expected "
       "one of [\"uint32\"]"},
      {"unknown reduction", tma_store({{"use_tma_reduce", Str("mul")}}, "float32"),
       "Unsupported: TilePrimitiveCall(copy_async): unsupported TMA reduction \"mul\"; expected one of [\"add\", "
       "\"and\", \"dec\", \"inc\", \"max\", \"min\", \"or\", \"xor\"]"},
      {"reduce on a load", tma_load({{"use_tma_reduce", Str("add")}}),
       "Unsupported: TilePrimitiveCall(copy_async): use_tma_reduce is only valid for shared->global TMA stores"},
      {"cache hint 0", tma_load({{"cache_hint", Int(0)}}), head + "mbar=any,cache_hint=0"},
      {"cache hint -1", tma_load({{"cache_hint", tile_test::Imm("int64", -1)}}),
       "Unsupported: TilePrimitiveCall(copy_async): integer cache_hint must fit uint64"},
      {"cache hint empty text", tma_load({{"cache_hint", Str("")}}), head + "mbar=any,cache_hint="},
      {"cache hint unknown text", tma_load({{"cache_hint", Str("evict_unchanged")}}),
       "Unsupported: TilePrimitiveCall(copy_async): unsupported TMA cache_hint \"evict_unchanged\"; expected one of "
       "[\"\", \"evict_first\", \"evict_last\", \"evict_last_use\", \"evict_normal\"]"},
      {"cache hint bool", tma_load({{"cache_hint", Any(true)}}),
       "Unsupported: TilePrimitiveCall(copy_async.cache_hint): expected a string, got true"},
      {"cache hint on ldgsts", Copy(sr_, gr_, "warp", {{"cache_hint", Str("evict_first")}}),
       "warp | R:float32 | dispatch=ldgsts,source_scope=global,destination_scope=shared,cache_hint=evict_first"},
      {"l2 promotion on ldgsts", Copy(sr_, gr_, "warp", {{"l2_promotion", Int(64)}}),
       "Unsupported: TilePrimitiveCall(copy_async): l2_promotion is only valid for TMA copies"},
      {"l2 promotion 96", tma_load({{"l2_promotion", Int(96)}}),
       "Unsupported: TilePrimitiveCall(copy_async): l2_promotion must be 64, 128, or 256 bytes, got 96"},
      {"tensormap promotion text", tma_load({{"tensormap_l2_promotion", Str("L2::128B")}, {"l2_promotion", Int(128)}}),
       head + "mbar=any,l2_promotion=128,tensormap_l2_promotion=2"},
      {"tensormap promotion integer", tma_load({{"tensormap_l2_promotion", Int(2)}}),
       head + "mbar=any,tensormap_l2_promotion=2"},
      {"tensormap promotion none", tma_load({{"tensormap_l2_promotion", Str("L2::none")}}),
       head + "mbar=any,tensormap_l2_promotion=0"},
      {"tensormap promotion 4", tma_load({{"tensormap_l2_promotion", Int(4)}}),
       "Unsupported: TilePrimitiveCall(copy_async): tensormap_l2_promotion integer must be in [0, 3], got 4"},
      {"tensormap promotion unknown", tma_load({{"tensormap_l2_promotion", Str("L2::512B")}}),
       "Unsupported: TilePrimitiveCall(copy_async): unsupported tensormap_l2_promotion \"L2::512B\""},
      {"prefetch after the cache rows", tma_load({{"prefetch_tensormap", Int(1)}, {"cache_hint", Int(5)}}),
       head + "mbar=any,cache_hint=5,prefetch_tensormap=any"},
  };
  // The later rows cover the cache options. A cache_hint is an unsigned 64-bit integer or one of
  // the listed texts, the empty one included, and a bool counts as neither. tensormap_l2_promotion
  // is turned into a number, so "L2::128B" and the integer 2 give the same result, and "L2::none"
  // gives 0.
  Check(cases);
}

TEST_F(CopyAsync, Gather4) {
  // The buffer has 128 rows but the region covers one, because gather4 wants a one-row source; the
  // four rows to fetch come from the option.
  Any src = Region(Buf("A", "float32", {128, 64}, "global"), {1, 64});
  Any dst = Region(Buf("D", "float32", {4, 64}, "shared"), {4, 64});
  // Keeps the four rows but has width 32 against the source's 64, so the equal-width rule is the
  // one it breaks.
  Any narrow = Region(Buf("N", "float32", {4, 32}, "shared"), {4, 32});
  // Builds the row list 0 to n - 1 as int32 literals; rows(4) is the valid list, and rows(3)
  // differs from it only in length.
  auto rows = [](size_t n) {
    std::vector<Any> items;
    for (size_t i = 0; i < n; ++i) items.push_back(I32(static_cast<int64_t>(i)));
    return Any(tvm_ffi::Array::from(std::move(items)));
  };
  // Four things must hold together: the tma_explicit dispatch, a global->shared pair, a list of
  // exactly four entries, and a one-row source whose width equals that of a four-row destination.
  // Plain tma is refused even with a correct list, although without gather4 both texts resolve to
  // dispatch=tma. The bare integer 4 is not read as a count; it is refused for not being a list.
  // An accepted list appears in the result by its length alone, as list(4), so this table does not
  // check the row numbers.
  const Case cases[] = {
      {"four rows", Copy(dst, src, "thread", {{"mbar", mbar_}, {"gather4", rows(4)}}, "tma_explicit"),
       "thread | R:float32 | dispatch=tma,source_scope=global,destination_scope=shared,mbar=any,gather4=list(4)"},
      {"narrow destination", Copy(narrow, src, "thread", {{"mbar", mbar_}, {"gather4", rows(4)}}, "tma_explicit"),
       "Unsupported: TilePrimitiveCall(copy_async): gather4 requires a rank-2 one-row source and four-row destination "
       "with equal row width"},
      {"three rows", Copy(dst, src, "thread", {{"mbar", mbar_}, {"gather4", rows(3)}}, "tma_explicit"),
       "Unsupported: TilePrimitiveCall(copy_async): gather4 requires four rows, got 3"},
      {"not a list", Copy(dst, src, "thread", {{"mbar", mbar_}, {"gather4", Int(4)}}, "tma_explicit"),
       "Unsupported: TilePrimitiveCall(copy_async): gather4 must contain four row coordinates"},
      {"plain tma", Copy(dst, src, "thread", {{"mbar", mbar_}, {"gather4", rows(4)}}, "tma"),
       "Unsupported: TilePrimitiveCall(copy_async): gather4 requires tma_explicit global->shared"},
      {"into tensor memory", Copy(Region(Buf("T", "float32", {4, 64}, "tmem"), {4, 64}), dst, "thread",
                                  {{"gather4", rows(4)}}),
       "Unsupported: TilePrimitiveCall(copy_async): gather4 requires tma_explicit global->shared"},
  };
  Check(cases);
}

// Tests the two predicates on the same values, because they do not agree: a value can be an
// integer and still have its bits left uncounted.
TEST_F(CopyAsync, MulticastAndIntLikeValues) {
  struct Row {
    const char* name;
    Any value;
    bool multicast;
    bool int_like;
  };
  // For a typed literal, multicast means more than one set bit: 3 is binary 11 and gives true, 4
  // is binary 100 and gives false, and 0 gives false. For the other values the answer is true,
  // including the plain integer 1 and an empty Any. Being int-like covers typed literals and plain
  // integers but not a bool, a float with the whole value 5.0, or an int32 variable.
  const Row rows[] = {
      {"literal 3", tile_test::Imm("int32", 3), true, true},
      {"literal 4", tile_test::Imm("int32", 4), false, true},
      {"literal 0", tile_test::Imm("int64", 0), false, true},
      {"plain integer 1", Int(1), true, true},
      {"bool", Any(true), true, false},
      {"float", Any(5.0), true, false},
      {"expression", tvm_test::Var("m", "int32"), true, false},
      {"none", Any(), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // value() is read without a check because neither predicate is expected to fail on these rows,
    // not even on the empty value.
    EXPECT_EQ(copy::multicast_modifier_enabled(row.value).value(), row.multicast);
    EXPECT_EQ(copy::is_int_like(row.value).value(), row.int_like);
  }
}

}  // namespace
}  // namespace copy_async_test
