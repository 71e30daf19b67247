// The parsed compile schema, handler binding, split thresholds and compile
// options, in process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "ffi/string.h"
#include "frontend/compile_options.h"
#include "frontend/emit/core/split_thresholds.h"
#include "frontend/handlers.h"
#include "frontend/registry.h"
#include "frontend/schema.h"
#include "host_values.h"
#include "schema_values.h"

namespace schema_test {
namespace {

using frontend::analyze::Failure;
using frontend::schema::HandlerId;
using frontend::schema::OpRow;
using frontend::schema::Schema;
using frontend::schema::Support;
using tvm_ffi::Any;

// The parse argument supplies only a vector ABI, so the operation and node tables checked here do
// not come from the test's own map. The counts are exact: adding or removing a row in one of these
// tables means changing its number here.
TEST(SchemaParse, TablesOfTheBuiltInSchema) {
  Schema s = frontend_test::ParseSchema({{"float32x2", "float32", 2, 64}});
  EXPECT_EQ(s.ops.size(), 612u);
  EXPECT_EQ(s.node_kinds.size(), 43u);
  EXPECT_TRUE(s.node_kinds.contains("FloorMod"));
  EXPECT_TRUE(s.structural_node_kinds.contains("SeqStmt"));
  EXPECT_EQ(s.arithmetic_node_kinds.size(), 9u);
  EXPECT_TRUE(s.register_scopes.contains("reg"));
  EXPECT_EQ(s.cast_dtypes.size(), 16u);
  EXPECT_EQ(s.buffer_dtypes.size(), 18u);
  EXPECT_EQ(s.scalar_dtypes.size(), 13u);
  EXPECT_EQ(s.reinterpret_raw_dtypes.size(), 10u);
  EXPECT_TRUE(s.raw_16bit_dtypes.contains("float16"));
  EXPECT_FALSE(s.is_supported_buffer_dtype_name("float8_e5m2"));
  EXPECT_TRUE(s.is_supported_buffer_dtype_name("float32x2"));
  EXPECT_TRUE(s.is_supported_buffer_dtype_name("int128"));

  // The two names differ only in the middle part and lead to different handlers, so an operation
  // has to be looked up by its full name.
  const OpRow* elect_cuda = s.op("vura.cuda.elect_sync");
  const OpRow* elect_ptx = s.op("vura.ptx.elect_sync");
  // Both pointers are asserted before use, since a failed lookup gives null and the next checks
  // dereference them.
  ASSERT_NE(elect_cuda, nullptr);
  ASSERT_NE(elect_ptx, nullptr);
  EXPECT_EQ(elect_cuda->handler, HandlerId::pure_cuda_elect_sync);
  EXPECT_EQ(elect_ptx->handler, HandlerId::ptx_warp_emit);
  EXPECT_EQ(s.op("vura.ptx.setmaxnreg")->support, Support::exact_protocol);
  EXPECT_TRUE(s.op("vura.ptx.setmaxnreg")->suspends);
  EXPECT_EQ(s.op("vura.ptx.addr")->family, "ptx_address_wrapper");
  // An unknown name gives a null pointer and not an error, so a caller has to test the result
  // before reading the row.
  EXPECT_EQ(s.op("vura.ptx.nope"), nullptr);
}

TEST(SchemaParse, IntegerBitsAndVectorAbis) {
  Schema s = frontend_test::ParseSchema({{"bfloat16x2", "bfloat16", 2, 32}});
  // The result may be empty, so this assertion has to come before the dereferences that follow.
  ASSERT_TRUE(s.integer_dtype_bits("int8"));
  EXPECT_EQ(s.integer_dtype_bits("int8")->bits, 8);
  EXPECT_TRUE(s.integer_dtype_bits("int8")->is_signed);
  EXPECT_FALSE(s.integer_dtype_bits("uint8")->is_signed);
  EXPECT_EQ(s.integer_dtype_bits("uint64")->bits, 64);
  EXPECT_FALSE(s.integer_dtype_bits("float32"));
  // int128 is accepted as a buffer dtype in the test above, yet it has no integer width here.
  // Being storable and being an integer dtype are separate questions.
  EXPECT_FALSE(s.integer_dtype_bits("int128"));
  auto abi = s.vector_dtype_abi("bfloat16x2");
  ASSERT_TRUE(abi);
  EXPECT_EQ(abi->element_dtype, "bfloat16");
  EXPECT_EQ(abi->lanes, 2);
  EXPECT_EQ(abi->total_bits, 32);
  // The lookup is case sensitive: the same name in upper case finds nothing.
  EXPECT_FALSE(s.vector_dtype_abi("BFLOAT16X2"));
}

TEST(SchemaParse, BooleanLanesCountAsOne) {
  // This map is built by hand because the VectorAbi helper keeps lanes as an int64_t and so cannot
  // carry a boolean. The array has the usual order of element, lanes, 0, bits, with true in the
  // lanes place.
  tvm_ffi::Map map({{Any("ptx_table_names"), Any(tvm_ffi::Array{})},
                    {Any("vector_dtype_abis"),
                     Any(tvm_ffi::Map({{Any("bfloat16"), Any(tvm_ffi::Array{Any("bfloat16"), Any(true),
                                                                           Any(0), Any(32)})}}))}});
  // A boolean converts to an integer, so true is read as one lane instead of raising a type error.
  EXPECT_EQ(Schema::parse(map).vector_dtype_abi("bfloat16")->lanes, 1);
}

TEST(SchemaParse, DuplicateRowsAreRefused) {
  // The rows agree in name and family but differ in support, reason and handler. The shared name
  // alone is enough to make parsing fail, so neither row silently wins over the other.
  const OpRow rows[] = {
      {"vura.x", "f", Support::modeled, "", HandlerId::sync_emit, false},
      {"vura.x", "f", Support::rejected, "r", HandlerId::calls_rejected, false},
  };
  EXPECT_EQ(tvm_test::ErrorOf([&] { Schema::parse(frontend_test::SchemaMap({}, {}), rows); }),
            "ValueError: duplicate registry operation \"vura.x\"");
}

TEST(SchemaParse, RegistryReportRowsAndContextualPath) {
  Schema s = frontend_test::ParseSchema();
  nlohmann::json report = s.registry_json();
  ASSERT_EQ(report["ops"].size(), 612u);
  // Each comparison adds 1 when it holds, so this counts the matching rows. A total of exactly 1
  // rules out both a lost row and a repeated one.
  int address_rows = 0;
  for (const auto& row : report["ops"]) address_rows += row["ir_name"] == "vura.address_of";
  EXPECT_EQ(address_rows, 1);
  EXPECT_EQ(report["contextual_op_paths"][0]["op"]["family"], "raw_tma");
  EXPECT_EQ(frontend::schema::tensor_map_address_row().handler, HandlerId::raw_tma_emit_address);
  // The row's JSON carries the name passed in, together with the family, reason, support and
  // suspends values. The handler is not part of it, so binding a different handler leaves the
  // report unchanged.
  EXPECT_EQ(frontend::schema::row_json("vura.ptx.fabric_wait", *s.op("vura.ptx.fabric_wait")),
            nlohmann::json({{"family", "unreviewed_target_ptx"},
                            {"ir_name", "vura.ptx.fabric_wait"},
                            {"reason", "target-table PTX operation has no reviewed TalVex semantics"},
                            {"support", "rejected"},
                            {"suspends", false}}));
}

TEST(RegistryRows, EveryHandlerHasAPathAndRejectedRowsShareOneHandler) {
  for (const OpRow& row : frontend::schema::builtin_registry()) {
    EXPECT_TRUE(frontend::schema::handler_path(row.handler).starts_with("emit::")) << row.ir_name;
    // Comparing the two conditions for equality tests both directions: a rejected row must use
    // calls_rejected, and a row with any other support must not use it.
    EXPECT_EQ(row.support == Support::rejected, row.handler == HandlerId::calls_rejected)
        << row.ir_name;
    // The right side needs a reason and one of the two rejecting families together. A row that is
    // not rejected may therefore still carry a reason, as long as its family is neither of these.
    EXPECT_EQ(row.support == Support::rejected, !row.reason.empty() &&
                                                    (row.family == "architecture_rejection" ||
                                                     row.family == "unreviewed_target_ptx"))
        << row.ir_name;
  }
  EXPECT_EQ(frontend::schema::handler_path(HandlerId::sync_emit_legacy), "emit::sync::emit_legacy");
}

// Only its address is bound and compared: a real handler needs the
// emitter's types, which the emitters define.
void Marker() {}
// A function pointer may be cast to another function pointer type and compared, but calling it
// through the wrong type is undefined. This value must therefore never be invoked.
const frontend::schema::Handler kMarker = reinterpret_cast<frontend::schema::Handler>(&Marker);

TEST(HandlerBinding, UnboundHandlersAreUnsupportedUntilBound) {
  // The row is made locally and never added to a registry. handler_for needs only the row it is
  // given: the handler id selects the binding, and the name appears in the failure message.
  const OpRow row{"vura.ptx.clusterlaunchcontrol_query_cancel_get_first_ctaid", "cluster_launch_control_query",
                  Support::modeled, "", HandlerId::clc_emit, false};
  // Every handler is bound once the built-in bindings apply: unbind this
  // one for the test and put its binding back afterwards.
  auto builtin = frontend::schema::handler_for(row);
  // This has to hold before anything is unbound, because the value saved here is what the last
  // line binds again.
  ASSERT_TRUE(builtin.ok());
  // bind_handler takes no schema or context, so the change is seen by other code in the process
  // until it is undone. A null function marks the handler as unbound.
  frontend::schema::bind_handler(HandlerId::clc_emit, nullptr);
  auto before = frontend::schema::handler_for(row);
  ASSERT_FALSE(before.ok());
  const auto* unsupported = before.failure().get_if<Failure::Unsupported>();
  ASSERT_NE(unsupported, nullptr);
  // The message joins the operation name from the row with the path of its handler id, so it tells
  // the user which operation failed and which lowering it needed.
  EXPECT_EQ(unsupported->message,
            "vura.ptx.clusterlaunchcontrol_query_cancel_get_first_ctaid is unsupported: its lowering emit::clc::emit is "
            "not available");
  // The explanation is wholly in the message; the list of unsupported items stays empty for this
  // failure.
  EXPECT_TRUE(unsupported->unsupported.empty());

  frontend::schema::bind_handler(HandlerId::clc_emit, kMarker);
  auto after = frontend::schema::handler_for(row);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.value().function == kMarker);
  // Binding null over the marker removes it again, which shows that unbinding works after a new
  // binding as well as on the built-in one.
  frontend::schema::bind_handler(HandlerId::clc_emit, nullptr);
  EXPECT_FALSE(frontend::schema::handler_for(row).ok());
  frontend::schema::bind_handler(HandlerId::clc_emit, builtin.value().function);
}

// ---------------------------------------------------------------- thresholds

tvm_ffi::Map WithEntry(const tvm_ffi::Map& base, const std::string& key, Any value) {
  // The entry is appended without looking for an equal key. To replace a value, remove the old
  // entry with Without first, or the list would hold the key twice.
  std::vector<tvm_ffi::Map::Entry> entries = base.items();
  entries.emplace_back(Any(key), std::move(value));
  return tvm_ffi::Map::from(entries);
}

// Entries are copied in order except those whose key matches, and the base map is not changed. The
// keys are read as strings, so this suits only maps with string keys. A key that is absent leaves
// the entries as they were.
tvm_ffi::Map Without(const tvm_ffi::Map& base, const std::string& key) {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (auto& e : base.items()) {
    if (e.first.as<tvm_ffi::String>().view() != key) entries.push_back(e);
  }
  return tvm_ffi::Map::from(entries);
}

// The parser returns its failure in a result and does not throw, so this turns a host failure into
// the same "Kind: message" form that the tests expect from thrown errors. Any other failure
// variant gives a fixed text that matches none of the expected messages.
std::string ParseError(const tvm_ffi::Map& map) {
  auto r = frontend::emit::SplitThresholds::parse(map);
  if (r.ok()) return "";
  const auto* host = r.failure().get_if<Failure::Host>();
  return host ? host->error.kind() + ": " + host->error.message() : "not a host failure";
}

TEST(SplitThresholds, DefaultsParseBackUnchanged) {
  auto r = frontend::emit::SplitThresholds::parse(frontend::emit::default_split_thresholds());
  ASSERT_TRUE(r.ok());
  auto d = frontend::emit::SplitThresholds::defaults();
  // The whole objects are compared byte by byte, so a field added later is covered without being
  // listed here. The two checks below then pin actual values, which a comparison of defaults with
  // themselves could not do.
  EXPECT_EQ(std::memcmp(&r.value(), &d, sizeof d), 0);
  EXPECT_EQ(d.root_uniform_if_split_min_lines, 1024u);
  EXPECT_EQ(d.max_large_transfer_for_body_split_extent, 128);
}

TEST(SplitThresholds, ValuesAndErrors) {
  const tvm_ffi::Map defaults = frontend::emit::default_split_thresholds();
  // Removing the key before adding it keeps it unique in the map. The other thresholds stay at
  // their defaults, so each check depends on one changed value.
  auto set = [&](const std::string& key, Any value) {
    return WithEntry(Without(defaults, key), key, std::move(value));
  };
  // A negative line count is raised to 0, since the field is unsigned: -5 becomes 0 and does not
  // wrap to a huge number.
  auto parsed = frontend::emit::SplitThresholds::parse(set("_ROOT_SYNC_SPLIT_MIN_LINES", Any(-5)));
  EXPECT_EQ(parsed.value().root_sync_split_min_lines, 0u);
  // This extent is signed and is not clamped, so -1 comes back as -1.
  parsed = frontend::emit::SplitThresholds::parse(set("_MAX_TRANSFER_SPLIT_FOR_EXTENT", Any(-1)));
  EXPECT_EQ(parsed.value().max_transfer_split_for_extent, -1);
  // Booleans are taken as integers here too, so true gives a threshold of 1.
  parsed = frontend::emit::SplitThresholds::parse(set("_INNER_FOR_BODY_SPLIT_MIN_LINES", Any(true)));
  EXPECT_EQ(parsed.value().inner_for_body_split_min_lines, 1u);

  // This map has one entry for each threshold row but uses the row names as keys. The parser
  // expects the underscored upper-case keys, so having the right number of entries is not enough
  // and the first expected key is reported missing.
  std::vector<tvm_ffi::Map::Entry> lower;
  for (const auto& row : frontend::emit::split_threshold_rows()) {
    lower.emplace_back(Any(std::string(row.name)), Any(int64_t{1}));
  }
  EXPECT_EQ(ParseError(tvm_ffi::Map::from(lower)),
            "ValueError: missing split threshold _ROOT_UNIFORM_IF_SPLIT_MIN_LINES");
  // With every required key present, one extra key is still refused. The message does not say
  // which key it was.
  EXPECT_EQ(ParseError(WithEntry(defaults, "_EXTRA", Any(1))), "ValueError: unknown split threshold");
  // One key is removed and one added, so the size equals that of a valid map. The missing key is
  // reported ahead of the unknown one.
  EXPECT_EQ(ParseError(WithEntry(Without(defaults, "_INNER_ASYNC_SPLIT_TARGET_LINES"), "_EXTRA", Any(1))),
            "ValueError: missing split threshold _INNER_ASYNC_SPLIT_TARGET_LINES");
  // A value of the wrong type surfaces as the host's own conversion error, kept as a TypeError and
  // not reworded as a threshold problem.
  EXPECT_EQ(ParseError(set("_ROOT_SYNC_SPLIT_MIN_LINES", Any("many"))),
            "TypeError: Cannot convert from type `ffi.String` to `int`");
}

// ---------------------------------------------------------------- compile flags

TEST(CompileOptions, FlagsInOrderWithTheirDefaults) {
  const tvm_ffi::Map thresholds = frontend::emit::default_split_thresholds();
  auto flags = [&](std::vector<tvm_ffi::Map::Entry> entries) { return tvm_ffi::Map::from(entries); };
  using E = tvm_ffi::Map::Entry;
  // Unlike the threshold parser, this one hands back the options directly and raises on bad input,
  // which is why the error cases below run it inside ErrorOf.
  auto parse = [&](std::vector<E> entries) {
    return frontend::CompileOptions::parse(flags(std::move(entries)));
  };

  // Only the two required flags are given. The version accepts true as 1, and the omitted analysis
  // flags fall back to no checker and false.
  auto o = parse({{Any("talvex_abi_version"), Any(true)}, {Any("split_thresholds"), Any(thresholds)}});
  EXPECT_EQ(o.abi_version, 1);
  EXPECT_FALSE(o.analysis_checker);
  EXPECT_FALSE(o.analysis_capable);

  struct CheckerCase {
    Any value;
    std::optional<std::string> checker;
  };
  // A None value means no checker, just like leaving the flag out. A name such as "other" is kept
  // as given, so parsing does not check it against a list of known checkers.
  const CheckerCase checkers[] = {
      {Any("racecheck"), "racecheck"}, {Any(""), std::nullopt}, {Any(), std::nullopt},
      {Any("other"), "other"},
  };
  for (const CheckerCase& c : checkers) {
    // The integer 3 counts as true for the boolean flag. The key "ignored" raises nothing, whereas
    // the split threshold map refuses keys it does not know.
    auto with = parse({{Any("talvex_abi_version"), Any(2)},
                       {Any("analysis_checker"), c.value},
                       {Any("split_thresholds"), Any(thresholds)},
                       {Any("analysis_capable"), Any(3)},
                       {Any("ignored"), Any("x")}});
    EXPECT_EQ(with.analysis_checker, c.checker);
    EXPECT_TRUE(with.analysis_capable);
  }

  struct ErrorCase {
    std::vector<E> entries;
    std::string error;
  };
  // The empty map lacks both required flags and reports the version, so that flag is checked
  // first. The fifth case shows a failure from the nested threshold map coming out as a raised
  // error. The last shows that text is refused for a boolean flag, although an integer is
  // accepted.
  const ErrorCase errors[] = {
      {{}, "ValueError: missing talvex_abi_version flag"},
      {{{Any("talvex_abi_version"), Any(1)}}, "ValueError: missing split_thresholds flag"},
      {{{Any("talvex_abi_version"), Any("1")}, {Any("split_thresholds"), Any(thresholds)}},
       "TypeError: Cannot convert from type `ffi.String` to `int`"},
      {{{Any("talvex_abi_version"), Any(1)}, {Any("analysis_checker"), Any(1)},
        {Any("split_thresholds"), Any(thresholds)}},
       "TypeError: Cannot convert from type `int` to `ffi.String`"},
      {{{Any("talvex_abi_version"), Any(1)}, {Any("split_thresholds"), Any(flags({}))}},
       "ValueError: missing split threshold _ROOT_UNIFORM_IF_SPLIT_MIN_LINES"},
      {{{Any("talvex_abi_version"), Any(1)}, {Any("split_thresholds"), Any(thresholds)},
        {Any("analysis_capable"), Any("yes")}},
       "TypeError: Cannot convert from type `ffi.String` to `bool`"},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(tvm_test::ErrorOf([&] { parse(c.entries); }), c.error);
  }
}

}  // namespace
}  // namespace schema_test
