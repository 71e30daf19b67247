// copy_async: the transfer that carries an asynchronous tile copy, chosen
// by the memory pair and the call's dispatch text, its configuration
// checked against what that transfer accepts, and the call normalised into
// the attribute rows the asynchronous transfer emitters read.
#include <algorithm>

#include "frontend/analyze/tile_forms/copy.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/quote.h"
#include "frontend/tvm_compat.h"
#include "support/checked_int.h"
#include "tvm/ir/literal.h"

namespace frontend::analyze::tile_forms::copy {
namespace {

using namespace parse;
namespace checked = support::checked;

// Keys accepted for at least one transfer. Being listed here only gets a key past the unknown-key
// test; validate_copy_async_config and the attribute readers decide which transfer may carry it.
constexpr std::string_view kCopyAsyncKeys[] = {
    "cache_hint", "cta_group", "cta_mask", "gather4", "l2_promotion", "mbar", "mbarrier_addr", "oob",
    "prefetch_tensormap", "remote_cta_id", "shape", "multicast", "tensormap_l2_promotion", "tma_dtype",
    "use_tma_reduce",
};
// Dtypes a TMA copy may carry when source and destination agree. One outside the list is refused
// with the text from typed_tma_dtype_rejection, so a dtype added here should lose its row in that
// method's table.
constexpr std::string_view kTypedTmaDtypes[] = {
    "int8", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32", "float64",
    "bfloat16", "float8_e4m3fn",
};

// A dispatch text and the transfer it selects; the first row of a table,
// without a text, is the pair's default.
struct DispatchRow {
  // Not compared in the first row, which pick_dispatch reaches only when the call gives no
  // dispatch text.
  std::string_view alias;
  std::string_view dispatch;
};
struct DispatchTable {
  std::vector<DispatchRow> rows;
  std::string_view unknown;  // the message, with "{dispatch!r}" for the text
};
// Without a text this pair uses ldgsts, so TMA has to be asked for. The three TMA texts select the
// same transfer, yet they are not interchangeable: gather4 is accepted with "tma_explicit" alone.
const DispatchTable kGlobalToShared{
    {{"", "ldgsts"}, {"ldgsts", "ldgsts"}, {"tma", "tma"}, {"tma_auto", "tma"}, {"tma_explicit", "tma"}},
    "TilePrimitiveCall(copy_async): unknown global->shared dispatch {dispatch!r}"};
const DispatchTable kSharedToGlobal{
    {{"", "tma"}, {"tma", "tma"}, {"tma_auto", "tma"}, {"tma_explicit", "tma"}},
    "TilePrimitiveCall(copy_async): unknown shared->global dispatch {dispatch!r}"};
const DispatchTable kSharedToShared{{{"", "dsmem"}, {"dsmem", "dsmem"}},
                                    "TilePrimitiveCall(copy_async): unknown shared->shared dispatch {dispatch!r}"};
const DispatchTable kSharedToTmem{{{"", "tcgen05_cp"}, {"smem->tmem", "tcgen05_cp"}},
                                  "TilePrimitiveCall(copy_async): unknown shared->tmem dispatch {dispatch!r}"};
// Serves both directions; the resolver later tells a load from a store by the destination scope.
const DispatchTable kTmemLocal{{{"", "tcgen05_ldst"}, {"tmem<->local", "tcgen05_ldst"}},
                               "TilePrimitiveCall(copy_async): unknown TMEM/local dispatch {dispatch!r}"};

struct PairRow {
  ScopePair scopes;
  const DispatchTable* table;
};
// Pairs whose regions must have the same logical shape. shared->tmem is absent because
// select_copy_async_dispatch handles it earlier, comparing element counts instead. The scope pairs
// must stay unique, since the lookup does not stop at its first match.
const PairRow kPairTables[] = {
    {{"global", "shared"}, &kGlobalToShared}, {{"shared", "global"}, &kSharedToGlobal},
    {{"shared", "shared"}, &kSharedToShared}, {{"local", "tmem"}, &kTmemLocal},
    {{"tmem", "local"}, &kTmemLocal},
};

// The exec scope each transfer needs; "ldgsts" runs at any.
struct ScopeRule {
  std::string_view dispatch;
  std::string_view scope;
};
// A transfer without a row here has no scope requirement, which is how ldgsts passes at any scope.
constexpr ScopeRule kDispatchScopes[] = {
    {"tma", "thread"}, {"dsmem", "thread"}, {"tcgen05_cp", "thread"}, {"tcgen05_ldst", "warpgroup"},
};

// A row that holds the config value itself.
TileAttr any_attr(const tvm_ffi::Any& value) { return TileAttr(std::in_place_index<3>, value); }

// Multiplies the extents with overflow checks, so {4, 32} gives 128 and an empty list gives 1. A
// product beyond int64 becomes a refusal instead of a wrapped count that might match by accident.
Result<int64_t> element_count(const TileRegion& region) {
  try {
    int64_t count = 1;
    for (int64_t extent : region.extents) count = checked::mul(count, extent);
    return count;
  } catch (const checked::IntegerOverflow&) {
    return tile_refusal(kCopyAsyncOp, "tile extents exceed the signed 64-bit range");
  }
}

// Maps the call's dispatch text to a transfer name. No text takes the first row; a text must equal
// an alias from the second row on, otherwise the table's own message is returned.
Result<std::string> pick_dispatch(const DispatchTable& table, const std::optional<std::string>& text) {
  if (!text) return std::string(table.rows.front().dispatch);
  for (size_t i = 1; i < table.rows.size(); ++i) {
    if (table.rows[i].alias == *text) return std::string(table.rows[i].dispatch);
  }
  std::string message(table.unknown);
  // 12 is the length of the placeholder "{dispatch!r}". Each table's message must contain it,
  // because replace throws when find returns npos.
  message.replace(message.find("{dispatch!r}"), 12, frontend::quoted(*text));
  return Failure::unsupported(std::move(message));
}

// Needs the chosen transfer, since the mismatches that are allowed depend on it.
std::optional<Failure> check_dtypes(std::string_view dispatch, const TileRegion& source,
                                    const TileRegion& destination) {
  const std::string& s = source.dtype;
  const std::string& d = destination.dtype;
  if (s == d) {
    // Equal dtypes are enough for the other transfers; TMA also needs the dtype in its own list.
    if (dispatch == "tma" && !is_one_of(d, kTypedTmaDtypes)) {
      return unmodeled_tile_form(kCopyAsyncOp, typed_tma_dtype_rejection(d));
    }
    return std::nullopt;
  }
  // The mismatches that pass. They work in one direction: int64->uint64 over TMA is accepted,
  // uint64->int64 is refused.
  const bool accepted = (dispatch == "tcgen05_cp" && s == "uint8" && (d == "float8_e8m0fnu" || d == "float8_e4m3fn")) ||
                        (dispatch == "tma" && s == "int64" && d == "uint64");
  if (accepted) return std::nullopt;
  return tile_refusal(kCopyAsyncOp, "physical copy requires matching dtypes, got " + s + "->" + d);
}

// The rows every accepted copy carries after its dispatch and scopes.
std::optional<Failure> append_option_rows(const CommonFacts& facts, std::string_view dispatch, ScopePair scopes,
                                          const TileRegion& source, const TileRegion& destination,
                                          std::vector<tvm_ffi::Any>& gather4, std::vector<TileAttrRow>& rows) {
  // Rows are appended in a fixed order: TMA options, cta_group, the keys passed through,
  // multicast, cache options, prefetch_tensormap and gather4.
  Result<std::vector<TileAttrRow>> tma = copy_async_tma_attrs(facts, dispatch, scopes, source.dtype, destination);
  if (!tma.ok()) return std::move(tma).failure();
  for (TileAttrRow& row : tma.value()) rows.push_back(std::move(row));
  if (const tvm_ffi::Any* value = facts.get("cta_group")) {
    Result<int64_t> group = literal_int(*value, "copy_async.cta_group");
    if (!group.ok()) return std::move(group).failure();
    if (group.value() != 1 && group.value() != 2) {
      return tile_refusal(kCopyAsyncOp, "cta_group must be 1 or 2, got " + std::to_string(group.value()));
    }
    rows.emplace_back("cta_group", group.value());
  }
  // These values may be expressions rather than literals, so they go into the rows as given and
  // are not read here.
  for (std::string_view key : {"mbar", "cta_mask", "remote_cta_id"}) {
    if (const tvm_ffi::Any* value = facts.get(key)) rows.emplace_back(key, any_attr(*value));
  }
  // The "multicast" row is derived from the mask, not from the config key of the same name. The
  // two cannot meet: cta_mask passes validation only for TMA loads, and the key only for
  // tcgen05_cp.
  if (const tvm_ffi::Any* mask = facts.get("cta_mask")) {
    Result<bool> multicast = multicast_modifier_enabled(*mask);
    if (!multicast.ok()) return std::move(multicast).failure();
    rows.emplace_back("multicast", multicast.value());
  }
  Result<std::vector<TileAttrRow>> cache = copy_async_cache_attrs(facts, dispatch);
  if (!cache.ok()) return std::move(cache).failure();
  for (TileAttrRow& row : cache.value()) rows.push_back(std::move(row));
  if (const tvm_ffi::Any* value = facts.get("prefetch_tensormap")) {
    rows.emplace_back("prefetch_tensormap", any_attr(*value));
  }
  // Moves the coordinates out of the caller's vector, so the caller must have taken their count
  // beforehand. Without a gather list no row is written.
  if (!gather4.empty()) rows.emplace_back("gather4", std::move(gather4));
  return std::nullopt;
}

}  // namespace

Result<std::vector<tvm_ffi::Any>> copy_async_gather4(const CommonFacts& facts) {
  const tvm_ffi::Any* value = facts.get("gather4");
  // An empty vector means that the key was not given. An empty array in the config cannot be
  // mistaken for it, because the size test below refuses it with "got 0".
  if (value == nullptr) return std::vector<tvm_ffi::Any>{};
  Result<AnyValue> read = any_value(*value);
  if (!read.ok()) return std::move(read).failure();
  const tvm_ffi::ObjectRef* object = read.value().object();
  // The type is tested before the object is viewed as an Array below, so other values get a
  // refusal about coordinates.
  if (object == nullptr || !*object || object->type_index() != kTVMFFIArray) {
    return tile_refusal(kCopyAsyncOp, "gather4 must contain four row coordinates");
  }
  // Walking a host array can throw, and catch_host turns that into a Failure. The items are copied
  // into owning Any values because the views last only as long as the array does.
  Result<std::vector<tvm_ffi::Any>> rows = catch_host([&] {
    std::vector<tvm_ffi::Any> items;
    for (const tvm_ffi::AnyView& item : tvm_ffi::Array(*object)) items.emplace_back(item);
    return items;
  });
  if (!rows.ok()) return rows;
  if (rows.value().size() != 4) {
    return tile_refusal(kCopyAsyncOp, "gather4 requires four rows, got " + std::to_string(rows.value().size()));
  }
  return rows;
}

Result<bool> multicast_modifier_enabled(tvm_ffi::AnyView value) {
  Result<AnyValue> read = any_value(value);
  if (!read.ok()) return std::move(read).failure();
  const tvm_ffi::ObjectRef* object = read.value().object();
  // A mask whose value is unknown here counts as multicast, the answer that still holds if it
  // names several CTAs at run time.
  if (object == nullptr || !*object || object->type_index() != tvm::ir::type_index(tvm::ir::Kind::IntImm)) {
    return true;
  }
  Result<int64_t> mask = catch_host([&] { return tvm_compat::int_value(tvm::ir::IntImm::unchecked(*object)); });
  if (!mask.ok()) return std::move(mask).failure();
  // Unsigned arithmetic keeps the subtraction below defined for any mask, including zero and the
  // smallest int64.
  const uint64_t bits = static_cast<uint64_t>(mask.value());
  // Clearing the lowest set bit leaves something only if there were two or more. Mask 6 gives 6 &
  // 5 = 4, so true; mask 4 gives 4 & 3 = 0, so false; mask 0 also gives false.
  return (bits & (bits - 1)) != 0;
}

// Takes one of three paths to a table: shared->tmem by element count, a gather by its special
// shape, or the ordinary pairs by equal logical shape. The call's text then picks a row of the
// table, and the dtypes are checked last, against the transfer found.
Result<std::string> select_copy_async_dispatch(const CommonFacts& facts, ScopePair scopes, const TileRegion& source,
                                               const TileRegion& destination, size_t gather4_count) {
  const auto [s, d] = scopes;
  const DispatchTable* table = nullptr;
  // The regions may differ in shape here as long as they hold the same number of elements: {8, 16}
  // and {128} both count 128 and pass.
  if (s == "shared" && d == "tmem") {
    Result<int64_t> dst_count = element_count(destination);
    if (!dst_count.ok()) return std::move(dst_count).failure();
    Result<int64_t> src_count = element_count(source);
    if (!src_count.ok()) return std::move(src_count).failure();
    if (dst_count.value() != src_count.value()) {
      return tile_refusal(kCopyAsyncOp, "tcgen05.cp element count mismatch " + std::to_string(dst_count.value()) +
                                   " != " + std::to_string(src_count.value()));
    }
    // A gather list belongs to TMA loads only, whichever pair names it.
    if (gather4_count != 0) return tile_refusal(kCopyAsyncOp, "gather4 requires tma_explicit global->shared");
    table = &kSharedToTmem;
  } else if (gather4_count != 0) {
    // Tests the text the caller wrote, not the selected transfer, so "tma", "tma_auto" and a
    // missing text are refused although the first two also select TMA.
    if (facts.dispatch != "tma_explicit" || s != "global" || d != "shared") {
      return tile_refusal(kCopyAsyncOp, "gather4 requires tma_explicit global->shared");
    }
    const std::vector<int64_t>& se = source.extents;
    const std::vector<int64_t>& de = destination.extents;
    // A gather reads four rows through a one-row source region, for example {1, 64} into {4, 64}.
    // Equal logical shapes are impossible here, which is why this branch stands apart from the
    // ordinary one. The rank tests come first and guard the indexing after them.
    if (se.size() != 2 || de.size() != 2 || se[0] != 1 || de[0] != 4 || se[1] != de[1]) {
      return tile_refusal(kCopyAsyncOp,
                          "gather4 requires a rank-2 one-row source and four-row destination with equal row width");
    }
    table = &kGlobalToShared;
  } else {
    const TileRegion* sources[] = {&source};
    if (auto failure = same_logical_shape(kCopyAsyncOp, destination, sources)) return *std::move(failure);
    for (const PairRow& row : kPairTables) {
      if (row.scopes == scopes) table = row.table;
    }
    // Reached by pairs without a row, such as global->local or local->shared.
    if (table == nullptr) {
      return tile_refusal(kCopyAsyncOp, "typed GMEM/SMEM lowering does not implement " + std::string(s) + "->" + std::string(d));
    }
  }
  Result<std::string> dispatch = pick_dispatch(*table, facts.dispatch);
  if (!dispatch.ok()) return dispatch;
  if (auto failure = check_dtypes(dispatch.value(), source, destination)) return *std::move(failure);
  return dispatch;
}

// Checks the exec scope first, then the keys a transfer requires, then the keys it must not carry.
// It needs the transfer from select_copy_async_dispatch, because the same key can be right for one
// transfer and wrong for another.
std::optional<Failure> validate_copy_async_config(const CommonFacts& facts, std::string_view dispatch,
                                                  ScopePair scopes) {
  for (const ScopeRule& rule : kDispatchScopes) {
    if (rule.dispatch == dispatch && rule.scope != facts.scope) {
      return tile_refusal(kCopyAsyncOp, std::string(dispatch) + " requires " + std::string(rule.scope) + " scope, got " +
                                   facts.scope);
    }
  }
  // "tma" also names the shared->global store, so the pair is needed to single out the load.
  const bool tma_load = dispatch == "tma" && scopes == ScopePair{"global", "shared"};
  if (tma_load && !facts.has("mbar")) return tile_refusal(kCopyAsyncOp, "TMA global->shared requires mbar");
  if (dispatch == "dsmem") {
    // Gathers the absent keys first, so one message can name both.
    std::vector<std::string> missing;
    for (std::string_view key : {"mbar", "remote_cta_id"}) {
      if (!facts.has(key)) missing.emplace_back(key);
    }
    if (!missing.empty()) return tile_refusal(kCopyAsyncOp, "dsmem requires config keys " + quoted_list(missing));
  }
  if (facts.has("cta_mask") && !tma_load) {
    return tile_refusal(kCopyAsyncOp, "cta_mask is only valid for TMA global->shared");
  }
  if (facts.has("remote_cta_id") && dispatch != "dsmem") {
    return tile_refusal(kCopyAsyncOp, "remote_cta_id is only valid for dsmem");
  }
  // A TMA store may carry mbar but is not required to, unlike the load and dsmem.
  if (facts.has("mbar") && dispatch != "tma" && dispatch != "dsmem") {
    return tile_refusal(kCopyAsyncOp, "mbar is not an argument to TCGEN transfers");
  }
  if (const tvm_ffi::Any* value = facts.get("mbarrier_addr")) {
    if (!tma_load) return tile_refusal(kCopyAsyncOp, "mbarrier_addr is only valid for global->shared TMA");
    Result<bool> flag = literal_bool(*value, "copy_async.mbarrier_addr");
    if (!flag.ok()) return std::move(flag).failure();
  }
  for (std::string_view key : {"shape", "multicast"}) {
    if (facts.has(key) && dispatch != "tcgen05_cp") {
      return tile_refusal(kCopyAsyncOp, std::string(key) + " is only valid for tcgen05.cp");
    }
  }
  return std::nullopt;
}

// Parses both regions, selects the transfer, validates the config against it, builds the rows and
// finally runs the layout check of the TCGEN transfers. Later steps trust what earlier ones
// established, so the order matters.
Result<ParsedTileCall> resolve_copy_async(const Ctx& ctx, const tvm_ffi::ObjectRef& node,
                                          const tvm::vura::TilePrimitiveCall& call) {
  if (auto failure = require_arg_count(kCopyAsyncOp, call, 2)) return *std::move(failure);
  Result<CommonFacts> common = check_common(call, kCopyAsyncOp, kAllScopes);
  if (!common.ok()) return std::move(common).failure();
  const CommonFacts& facts = common.value();
  // Runs before the regions are parsed, so a misspelt key is reported ahead of a bad operand.
  if (auto failure = refuse_config_keys(kCopyAsyncOp, facts.unknown_keys(kCopyAsyncKeys))) return *std::move(failure);

  Result<tvm_ffi::Any> dst_arg = argument(call, 0);
  if (!dst_arg.ok()) return std::move(dst_arg).failure();
  Result<TileRegion> dst = destination(ctx.analyzer, dst_arg.value(), kCopyAsyncOp);
  if (!dst.ok()) return std::move(dst).failure();
  Result<tvm_ffi::Any> src_arg = argument(call, 1);
  if (!src_arg.ok()) return std::move(src_arg).failure();
  Result<TileOperand> src_operand = operand(ctx.analyzer, src_arg.value(), "copy_async.src");
  if (!src_operand.ok()) return std::move(src_operand).failure();
  // Points into src_operand, which must therefore stay alive and unchanged until the region is
  // moved into operands at the end.
  TileRegion* src = std::get_if<TileRegion>(&src_operand.value());
  if (src == nullptr) return tile_refusal(kCopyAsyncOp, "source must be a buffer");

  // Read before the dispatch is chosen, because the number of rows decides which path the
  // selection takes.
  Result<std::vector<tvm_ffi::Any>> gather4 = copy_async_gather4(facts);
  if (!gather4.ok()) return std::move(gather4).failure();
  // Holds views of the two regions' scope strings, not copies. It must not be used after either
  // region has been moved.
  const ScopePair scopes{src->scope, dst.value().scope};
  Result<std::string> dispatch =
      select_copy_async_dispatch(facts, scopes, *src, dst.value(), gather4.value().size());
  if (!dispatch.ok()) return std::move(dispatch).failure();
  if (auto failure = validate_copy_async_config(facts, dispatch.value(), scopes)) return *std::move(failure);

  std::vector<TileAttrRow> rows;
  rows.reserve(8);  // also keeps GCC -O3 from a false stringop-overflow on regrowth
  rows.emplace_back("dispatch", dispatch.value());
  rows.emplace_back("source_scope", src->scope);
  rows.emplace_back("destination_scope", dst.value().scope);
  if (auto failure = append_option_rows(facts, dispatch.value(), scopes, *src, dst.value(), gather4.value(), rows)) {
    return *std::move(failure);
  }
  // The layout checks run after the option checks, so a bad option is reported first. tcgen05_cp
  // only needs a verdict, while tcgen05_ldst also yields values for the rows.
  if (dispatch.value() == "tcgen05_cp") {
    if (auto failure = tcgen_layout::validate_tcgen_cp_layout(node, *src, dst.value())) return *std::move(failure);
  } else if (dispatch.value() == "tcgen05_ldst") {
    const bool to_tmem = dst.value().scope == "tmem";
    // The validator is given the tmem region first and the local one second, whichever way the
    // copy goes. For tmem->local the source comes first; for local->tmem the destination does.
    Result<tcgen_layout::TcgenLdstAbi> abi = tcgen_layout::validate_tcgen_ldst_layout(
        ctx, to_tmem ? dst.value() : *src, to_tmem ? *src : dst.value());
    if (!abi.ok()) return std::move(abi).failure();
    rows.emplace_back("tmem_row_mode", std::string(abi.value().row_mode));
    rows.emplace_back("tcgen_shape", std::string(abi.value().shape));
    rows.emplace_back("tcgen_num", abi.value().num);
  }
  std::vector<TileOperand> operands;
  operands.emplace_back(std::move(*src));
  return ParsedTileCall(TileOpKind::kCopyAsync, facts.scope, std::move(dst).value(), std::move(operands),
                        std::move(rows));
}

}  // namespace frontend::analyze::tile_forms::copy
