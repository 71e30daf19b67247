// The front end's service exports, loaded with dlopen and called as a TVM
// host does, with IR built by the test host.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace exports_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// Uses EXPECT because the ASSERT macros need a function returning void. A failed call is thus
// reported but the outcome is still returned, and the caller goes on to read its result.
e2e::Outcome CallOk(const std::string& name, const std::vector<Any>& args) {
  e2e::Outcome out = Frontend().Call(name, args);
  EXPECT_EQ(out.rc, 0) << name << ": " << (out.rc == 0 ? "" : out.kind() + ": " + out.message());
  return out;
}

std::vector<std::string> Strings(const Any& array) {
  std::vector<std::string> out;
  for (int64_t i = 0, n = ffi_host::ArraySize(array.as_obj()); i < n; ++i) {
    // The text is copied into a std::string within this statement, while the temporary Any that
    // holds the item is still alive.
    out.emplace_back(Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)).as_str());
  }
  return out;
}

Any Item(const Any& array, int64_t i) {
  return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i));
}

// The defaults give the smallest schema that is accepted: both keys present, both empty. Leaving
// either key out is an error, as the schema error cases show.
Any Schema(std::vector<Any> ptx_names = {}, Any abis = build::Map({})) {
  return build::Map({{Any::Str("ptx_table_names"), build::Array(std::move(ptx_names))},
                     {Any::Str("vector_dtype_abis"), abis}});
}

// ---------------------------------------------------------------- plain exports

TEST(SplitThresholdsExport, FourteenDefaultsInOrder) {
  e2e::Outcome out = CallOk("talvex_split_thresholds", {});
  // A vector of pairs rather than a map, so that the order in which the export lists its entries
  // is part of the check. Any change to a default, or to its position, has to be made here too.
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"_ROOT_UNIFORM_IF_SPLIT_MIN_LINES", 1024},
      {"_ROOT_SYNC_SPLIT_MIN_LINES", 384},
      {"_ROOT_SYNC_SPLIT_TARGET_LINES", 512},
      {"_ROOT_ASYNC_SPLIT_MIN_LINES", 384},
      {"_ROOT_ASYNC_SPLIT_TARGET_LINES", 512},
      {"_INNER_UNIFORM_IF_SPLIT_MIN_LINES", 768},
      {"_INNER_ASYNC_SPLIT_MIN_LINES", 384},
      {"_INNER_VARYING_IF_SPLIT_MIN_LINES", 64},
      {"_INNER_FOR_BODY_SPLIT_MIN_LINES", 128},
      {"_MAX_TRANSFER_SPLIT_FOR_EXTENT", 4},
      {"_LARGE_TRANSFER_FOR_BODY_SPLIT_MIN_LINES", 2048},
      {"_MAX_LARGE_TRANSFER_FOR_BODY_SPLIT_EXTENT", 128},
      {"_INNER_ASYNC_SPLIT_TARGET_LINES", 64},
      {"_ANALYSIS_INNER_ASYNC_SPLIT_TARGET_LINES", 64},
  };
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& [k, v] : ffi_host::MapItems(out.result.as_obj())) {
    // Checks the type before the value is read as an integer, so a default exported as another
    // type is reported by key order and kind instead of only as a different number.
    EXPECT_TRUE(v.is_int());
    got.emplace_back(std::string(k.as_str()), v.as_int());
  }
  EXPECT_EQ(got, expected);
}

TEST(PtxPayloadSchemaExport, CallAndOperandKeys) {
  e2e::Outcome out = CallOk("talvex_ptx_payload_schema", {});
  auto items = ffi_host::MapItems(out.result.as_obj());
  // ASSERT stops the test here, since the lines below index both entries.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first.as_str(), "call");
  EXPECT_EQ(Strings(items[0].second),
            (std::vector<std::string>{"op_name", "modifiers", "predicate", "preserve_dst",
                                      "result_type", "operands", "error"}));
  EXPECT_EQ(items[1].first.as_str(), "operand");
  EXPECT_EQ(Strings(items[1].second),
            (std::vector<std::string>{"name", "kind", "rw", "lanes", "allow_imm_offset", "literal",
                                      "operand_type", "dtypes", "values"}));
}

// ---------------------------------------------------------------- ptx_call_parts

class PtxCallParts : public ::testing::Test {
 protected:
  // prim.call_extern(x, y, "sync", "aligned"): a host operator standing for a PTX one
  Any args_ = build::Array({build::Var("x", "int32"), build::Var("y", "int32"),
                            build::StringImm("sync"), build::StringImm("aligned")});
  // The last two arguments are strings and the first two are variables. The tests rely on this mix
  // to tell texts from arguments that have none.
  Any call_ = build::Node("ir.Call", {{"ty", build::PrimType("int32")},
                                      {"op", ffi_host::CallGlobal("ir.GetOp", {Any::Str("prim.call_extern")})},
                                      {"args", args_},
                                      {"type_list", build::Array({})}});

  // Returns the third item of the result, the trailing arguments' texts, with "None" written for
  // an argument that is not a string.
  std::vector<std::string> TextsFor(Any count) {
    e2e::Outcome out = CallOk("talvex_ptx_call_parts", {call_, count});
    std::vector<std::string> texts;
    Any taken = Item(out.result, 2);
    for (int64_t i = 0, n = ffi_host::ArraySize(taken.as_obj()); i < n; ++i) {
      Any t = Item(taken, i);
      texts.push_back(t.is_none() ? "None" : std::string(t.as_str()));
    }
    return texts;
  }
};

// The export looks at count + 1 arguments from the end. With count 2 it takes y, "sync" and
// "aligned", and y has no text, so the answer is None, sync, aligned.
TEST_F(PtxCallParts, TakesOneMoreThanTheModifierCount) {
  struct Case {
    Any count;
    std::vector<std::string> texts;
  };
  // A count beyond the four arguments is capped at all of them, so 3, 4 and 9 agree. The largest
  // int64 is included because adding one to it would overflow if the cap came after the addition.
  // A bool is accepted as a count, with true acting as 1.
  const Case cases[] = {
      {Any::Int(0), {"aligned"}},
      {Any::Bool(true), {"sync", "aligned"}},
      {Any::Int(1), {"sync", "aligned"}},
      {Any::Int(2), {"None", "sync", "aligned"}},
      {Any::Int(3), {"None", "None", "sync", "aligned"}},
      {Any::Int(4), {"None", "None", "sync", "aligned"}},
      {Any::Int(9), {"None", "None", "sync", "aligned"}},
      {Any::Int(std::numeric_limits<int64_t>::max()), {"None", "None", "sync", "aligned"}},
  };
  for (const Case& c : cases) {
    // Labels the bool case by name so that its trace differs from that of the integer 1.
    SCOPED_TRACE(c.count.is_bool() ? "true" : std::to_string(c.count.as_int()));
    EXPECT_EQ(TextsFor(c.count), c.texts);
  }
}

TEST_F(PtxCallParts, NameSameArgumentArraySpanAndType) {
  e2e::Outcome out = CallOk("talvex_ptx_call_parts", {call_, Any::Int(1)});
  ASSERT_EQ(ffi_host::ArraySize(out.result.as_obj()), 5);
  EXPECT_EQ(Item(out.result, 0).as_str(), "prim.call_extern");
  // Compares object pointers: the export hands back the call's own argument array, not an equal
  // copy. The type and the span are held to the same rule.
  EXPECT_EQ(Item(out.result, 1).as_obj(), args_.as_obj());
  // A call built without a span reports None in this slot.
  EXPECT_TRUE(Item(out.result, 3).is_none());
  EXPECT_EQ(Item(out.result, 4).as_obj(), build::Field(call_, "ty").as_obj());

  Any span = build::Node("ir.Span", {{"line", Any::Int(3)}, {"column", Any::Int(1)},
                                     {"end_line", Any::Int(3)}, {"end_column", Any::Int(5)}});
  Any with_span = build::Node("ir.Call", {{"span", span},
                                          {"ty", build::PrimType("int32")},
                                          {"op", build::Field(call_, "op")},
                                          {"args", build::Array({})},
                                          {"type_list", build::Array({})}});
  // With no arguments there is nothing to take, so even count 0, which asks for one, gives an
  // empty array and no error.
  e2e::Outcome spanned = CallOk("talvex_ptx_call_parts", {with_span, Any::Int(0)});
  EXPECT_EQ(Item(spanned.result, 3).as_obj(), span.as_obj());
  EXPECT_EQ(ffi_host::ArraySize(Item(spanned.result, 2).as_obj()), 0);
}

TEST_F(PtxCallParts, AcceptsCallsOfDerivedTypes) {
  // The type check must accept subtypes of ir.Call, not just the exact type. This node has the
  // same fields under a derived type key.
  Any derived = build::Node("testhost.DerivedCall", {{"ty", build::PrimType("int32")},
                                                     {"op", build::Field(call_, "op")},
                                                     {"args", args_},
                                                     {"type_list", build::Array({})}});
  e2e::Outcome out = CallOk("talvex_ptx_call_parts", {derived, Any::Int(0)});
  EXPECT_EQ(Item(out.result, 0).as_str(), "prim.call_extern");
}

TEST_F(PtxCallParts, Errors) {
  // A call whose callee is a function variable rather than an operator. It passes the argument
  // check as a valid ir.Call and fails later, when its op is read.
  Any global_callee = build::Node(
      "ir.Call", {{"ty", build::PrimType("int32")},
                  {"op", build::Node("ir.GlobalVar", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})},
                                                      {"name", Any::Str("f")}})},
                  {"args", build::Array({})},
                  {"type_list", build::Array({})}});
  struct Case {
    std::vector<Any> args;
    std::string kind;
    std::string message;
  };
  // Messages that start with "Argument #" come from converting the arguments, before the call is
  // looked at. The callee error has no such prefix because it arises from a field of a call that
  // was already accepted.
  const Case cases[] = {
      {{call_, Any::Int(-1)}, "ValueError", "invalid PTX modifier count"},
      {{global_callee, Any::Int(0)}, "TypeError",
       "Cannot convert from type `ir.GlobalVar` to `ir.Op`"},
      {{call_}, "ValueError", "Expected 2 arguments, got 1"},
      {{build::Var("x", "int32"), Any::Int(0)}, "TypeError",
       "Argument #0: Cannot convert from type `ir.Var` to `ir.Call`"},
      {{call_, Any::Str("1")}, "TypeError",
       "Argument #1: Cannot convert from type `ffi.String` to `int`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    e2e::Outcome out = Frontend().Call("talvex_ptx_call_parts", c.args);
    // ASSERT is needed because the kind and message are meaningful just for a failed call.
    ASSERT_EQ(out.rc, -1);
    EXPECT_EQ(out.kind(), c.kind);
    EXPECT_EQ(out.message(), c.message);
  }
}

// ---------------------------------------------------------------- registry

TEST(RegistryExport, ReportOfTheBuiltInRows) {
  // Names one PTX operation in the schema so that the report is made for a target that has it; its
  // rejected row is looked up near the end of this test.
  e2e::Outcome out = CallOk("talvex_registry", {Schema({Any::Str("vura.ptx.wgmma_fence")})});
  auto result = ffi_host::MapItems(out.result.as_obj());
  // The result is an envelope of two keys, value and error, in that order. On success the error is
  // None and the value is JSON text, not a nested map.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].first.as_str(), "value");
  EXPECT_EQ(result[1].first.as_str(), "error");
  EXPECT_TRUE(result[1].second.is_none());
  std::string text(result[0].second.as_str());

  // The text is compared as raw bytes, which also fixes the key order and the lack of spaces. A
  // parsed comparison would miss a change in either.
  EXPECT_TRUE(text.starts_with(
      R"({"contextual_op_paths":[{"name":"tensor_map","op":{"family":"raw_tma","ir_name":"vura.address_of","reason":"","support":"modeled","suspends":false}}],"external_grid_dependency_requirement":"external_grid_dependency_satisfied","ops":[{"family":"pure_scalar","ir_name":"prim.if_then_else","reason":"","support":"modeled","suspends":false},)"))
      << text.substr(0, 400);
  EXPECT_TRUE(text.ends_with(
      R"("tile_ops":["vura.tile.add","vura.tile.cast","vura.tile.copy","vura.tile.copy_async","vura.tile.exp","vura.tile.exp2","vura.tile.fdiv","vura.tile.fill","vura.tile.fma","vura.tile.gemm","vura.tile.gemm_async","vura.tile.log2","vura.tile.max","vura.tile.maximum","vura.tile.min","vura.tile.mul","vura.tile.permute_layout","vura.tile.reciprocal","vura.tile.silu","vura.tile.sqrt","vura.tile.sub","vura.tile.sum","vura.tile.zero"]})"));

  // The row objects: count, sort order, support levels, suspending rows.
  Any report = ffi_host::CallGlobal("ffi.json.Parse", {Any::Str(text)});
  Any ops = *ffi_host::MapGet(report.as_obj(), Any::Str("ops"));
  const int64_t n = ffi_host::ArraySize(ops.as_obj());
  // The five support counts below add up to this total: 473 + 50 + 43 + 1 + 45 = 612. A new row
  // changes the total, one support level and perhaps the suspending or empty reason counts.
  ASSERT_EQ(n, 612);
  std::map<std::string, int> support;
  int suspending = 0, empty_reasons = 0;
  std::string previous;
  for (int64_t i = 0; i < n; ++i) {
    Any row = Item(ops, i);
    std::string name(ffi_host::MapGet(row.as_obj(), Any::Str("ir_name"))->as_str());
    // A strict comparison, so the names must be sorted and no name may appear twice. The empty
    // start value sorts before the first name.
    EXPECT_LT(previous, name);
    previous = name;
    support[std::string(ffi_host::MapGet(row.as_obj(), Any::Str("support"))->as_str())]++;
    // The bool adds 0 or 1, which makes the sum the number of suspending rows. The next line
    // counts empty reasons in the same way.
    suspending += ffi_host::MapGet(row.as_obj(), Any::Str("suspends"))->as_bool();
    empty_reasons += ffi_host::MapGet(row.as_obj(), Any::Str("reason"))->as_str().empty();
  }
  EXPECT_EQ(support, (std::map<std::string, int>{{"modeled", 473},
                                                 {"deterministic_representative", 50},
                                                 {"ordering_only", 43},
                                                 {"exact_protocol", 1},
                                                 {"rejected", 45}}));
  EXPECT_EQ(suspending, 140);
  EXPECT_EQ(empty_reasons, 125);
  // A rejected row carries a written reason and does not suspend. The whole object is matched, so
  // the wording of the reason is fixed as well.
  EXPECT_NE(text.find(R"({"family":"architecture_rejection","ir_name":"vura.ptx.wgmma_fence","reason":"WGMMA is not supported by the SM100 TalVex target","support":"rejected","suspends":false})"),
            std::string::npos);
  // Matches the row just as far as its name, leaving its reason, support level and suspension
  // open.
  EXPECT_NE(text.find(R"({"family":"synchronization","ir_name":"vura.ptx.setmaxnreg",)"),
            std::string::npos);
}

TEST(RegistryExport, SchemaErrorsAreRaised) {
  // Three items where four are read, so fetching the last one runs past the end and raises an
  // IndexError instead of a schema message.
  Any abis_short = build::Map({{Any::Str("float32x2"),
                                build::Array({Any::Str("float32"), Any::Int(2), Any::Int(0)})}});
  // Has the right length but an integer in the first place, where the element dtype's name
  // belongs.
  Any abis_bad_item = build::Map({{Any::Str("float32x2"),
                                   build::Array({Any::Int(1), Any::Int(2), Any::Int(0), Any::Int(64)})}});
  struct Case {
    std::string label;
    std::vector<Any> args;
    std::string kind;
    std::string message;
  };
  // The first two rows fail while the arguments are unpacked and the rest while the map is read.
  // In the unknown name row the first PTX name is accepted and the error names the second, with
  // its quote and newline escaped so that the message stays on one line.
  const std::vector<Case> cases = {
      {"no argument", {}, "ValueError", "Expected 1 arguments, got 0"},
      {"not a map", {Any::Int(1)}, "TypeError",
       "Argument #0: Cannot convert from type `int` to `Map<ffi.String, Any>`"},
      {"missing ptx_table_names",
       {build::Map({{Any::Str("vector_dtype_abis"), build::Map({})}})}, "ValueError",
       "compile schema is missing \"ptx_table_names\""},
      {"missing vector_dtype_abis",
       {build::Map({{Any::Str("ptx_table_names"), build::Array({})}})}, "ValueError",
       "compile schema is missing \"vector_dtype_abis\""},
      {"ptx names not strings",
       {build::Map({{Any::Str("ptx_table_names"), build::Array({Any::Int(1)})},
                    {Any::Str("vector_dtype_abis"), build::Map({})}})},
       "TypeError", "Cannot convert from type `ffi.Array` to `Array<ffi.String>`"},
      {"unknown PTX name", {Schema({Any::Str("vura.ptx.mbarrier_init"), Any::Str("vura.ptx.x\"y\n")})},
       "ValueError", "target PTX operation \"vura.ptx.x\\\"y\\n\" has no reviewed registry row"},
      {"abis not a map", {Schema({}, build::Array({}))}, "TypeError",
       "Cannot convert from type `ffi.Array` to `Map<ffi.String, Array<Any>>`"},
      {"short abi", {Schema({}, abis_short)}, "IndexError", "Array get index out of bound"},
      {"abi item of the wrong type", {Schema({}, abis_bad_item)}, "TypeError",
       "Cannot convert from type `int` to `ffi.String`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Outcome out = Frontend().Call("talvex_registry", c.args);
    ASSERT_EQ(out.rc, -1);
    // These errors are raised through the return code and leave no result, unlike the error key of
    // a successful report.
    EXPECT_TRUE(out.result.is_none());
    EXPECT_EQ(out.kind(), c.kind);
    EXPECT_EQ(out.message(), c.message);
  }
}

TEST(RegistryExport, AcceptsWhatTheSchemaAllows) {
  // The lane count is a bool, which converts to an integer, and a fifth item is present, which is
  // ignored. At least four items are needed, but more are allowed.
  Any abis = build::Map({{Any::Str("bfloat16x2"),
                          build::Array({Any::Str("bfloat16"), Any::Bool(true), Any::Int(0),
                                        Any::Int(32), Any::Str("ignored")})}});
  // An unknown top-level key does not stop the schema from loading, so a host may send more than
  // the front end reads.
  Any extra = build::Map({{Any::Str("ptx_table_names"), build::Array({Any::Str("vura.ptx.fabric_wait")})},
                          {Any::Str("vector_dtype_abis"), abis},
                          {Any::Str("something_else"), Any::Int(7)}});
  e2e::Outcome out = CallOk("talvex_registry", {extra});
  EXPECT_TRUE(ffi_host::MapGet(out.result.as_obj(), Any::Str("error"))->is_none());
}

// ---------------------------------------------------------------- boundary

TEST(ServiceExports, ArgumentCounts) {
  struct Case {
    std::string name;
    size_t given;
    std::string message;
  };
  // Every export is called with one or two arguments too many. The integers passed would also be
  // of the wrong type for the last two exports, so these rows show that the count is checked
  // before any conversion.
  const Case cases[] = {
      {"talvex_frontend_identity", 1, "Expected 0 arguments, got 1"},
      {"talvex_split_thresholds", 1, "Expected 0 arguments, got 1"},
      {"talvex_ptx_payload_schema", 2, "Expected 0 arguments, got 2"},
      {"talvex_ptx_call_parts", 3, "Expected 2 arguments, got 3"},
      {"talvex_registry", 2, "Expected 1 arguments, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the given number of arguments, all the integer 0, since their values do not matter
    // here.
    e2e::Outcome out = Frontend().Call(c.name, std::vector<Any>(c.given, Any::Int(0)));
    ASSERT_EQ(out.rc, -1);
    EXPECT_EQ(out.kind(), "ValueError");
    EXPECT_EQ(out.message(), c.message);
  }
}

}  // namespace
}  // namespace exports_e2e_test
