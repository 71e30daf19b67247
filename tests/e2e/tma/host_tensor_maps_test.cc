// The host tensor-map export, loaded with dlopen and called as a TVM host
// does: host functions whose prelude encodes tensor-map descriptors before
// the device entry, and what comes back (the same function, a kernel with
// trailing TensorMap parameters and their records, or the refusal).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace host_tensor_maps_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

int64_t Size(const Any& array) { return ffi_host::ArraySize(array.as_obj()); }
// I32 and Str build IR expressions, for call arguments and the like; plain host values such as
// Any::Str go where a node stores a bare name or key.
Any I32(int64_t v) { return build::IntImm("int32", v); }
Any Str(std::string_view s) { return build::StringImm(s); }

// Each call makes a new variable, so two maps can share a name and still be distinct.
Any MapVar(std::string_view name) {
  Any map_type = build::Node("vura.TensorMapType", {});
  return build::Node("ir.Var", {{"name", Any::Str(name)},
                                {"ty", build::Node("ir.PointerType", {{"element_type", map_type},
                                                                      {"storage_scope", Any::Str("")}})}});
}

// Binds the map variable itself to stack storage for one descriptor. Encode takes the same
// variable, which links an encode to its allocation; the allocation must come first in the
// prelude.
Any Alloca(const Any& var) {
  return build::Bind(var, build::Call("vura.tvm_stack_alloca", {Str("tensormap"), I32(1)}, build::PrimType("handle")));
}

Any Data(const Any& buffer) { return build::Call("vura.buffer_data", {buffer}, build::PrimType("handle")); }

// An encode call of `map` over `address` with the given integer arguments
// (shapes, strides, enums and the optional forced dtype) after the rank.
Any Encode(const Any& map, int64_t rank, const Any& address, std::vector<Any> rest) {
  // Five arguments lead, then `rest`. For rank r that holds r extents, r - 1 strides, r box
  // extents, r element strides and four enums, which makes 4r + 8 in all, or 4r + 9 with the
  // forced dtype. Rank 2 gives 5 + 11 = 16.
  std::vector<Any> args = {Str("runtime.cuTensorMapEncodeTiled"), map, Str("float16"), I32(rank), address};
  args.insert(args.end(), rest.begin(), rest.end());
  return build::Evaluate(build::Call("vura.tvm_call_packed", args, build::PrimType("int32")));
}

// Rank 2 over the extents (m, 64): strides 128, box 64 x 64, unit element
// strides, interleave 0, swizzle 128B, L2 128B, zero fill.
std::vector<Any> Rank2(const Any& m, int64_t swizzle = 3) {
  // The stride is in bytes: a row of 64 float16 elements takes 64 * 2 = 128. The innermost
  // dimension has no stride of its own, so rank 2 passes just one.
  return {m, I32(64), I32(128), I32(64), I32(64), I32(1), I32(1), I32(0), I32(swizzle), I32(2), I32(0)};
}

// This attribute is the border within a function: statements before it are the host prelude, and
// its body is the kernel.
Any DeviceEntry(Any body) {
  return build::Node("vura.AttrStmt", {{"node", I32(0)}, {"attr_key", Any::Str("vura.device_entry")},
                                       {"value", build::IntImm("bool", 1)}, {"body", std::move(body)}});
}

Any AddressOf(const Any& map) { return build::Evaluate(build::Call("vura.address_of", {map}, build::PrimType("handle"))); }

e2e::Outcome Normalize(const Any& func) {
  return Frontend().Call("talvex_normalize_host_tensor_maps", {func, Any::Str("0.21")});
}

// "ok", the failure payload's message, or "Kind: message" of a raised error.
std::string Refusal(const e2e::Outcome& out) {
  // A raised error is handled before the result is read, and it alone gets a kind prefix, so the
  // expected texts also tell the two ways of refusing apart.
  if (out.rc != 0) return out.kind() + ": " + out.message();
  Any error = Entry(out.result, "error");
  return error.is_none() ? "ok" : std::string(Entry(error, "message").as_str());
}

// Holds one set of variables so that prelude, kernel body and parameter list refer to the same
// objects. Func reads the members when called, so a test may replace `a` or `t` beforehand.
struct Fixture {
  Any m = build::Var("M", "int32");
  Any a = build::BufferVar("A", "float16", {m, I32(64)}, "global");
  Any b = build::BufferVar("B", "float16", {m, I32(64)}, "global");
  Any t = MapVar("t");

  // The device entry is appended after the prelude. An absent body becomes a use of `t`, and empty
  // params become {a, m}. `b` is not in that default, so a map over it has no matching parameter
  // unless the test passes its own list.
  Any Func(std::vector<Any> prelude, Any kernel_body = Any(), std::vector<Any> params = {}) {
    if (kernel_body.is_none()) kernel_body = AddressOf(t);
    prelude.push_back(DeviceEntry(kernel_body));
    if (params.empty()) params = {a, m};
    return e2e::Kernel(params, build::Seq(prelude));
  }
};

TEST(NormalizeHostTensorMaps, RefusalsAndUnchangedFunctions) {
  Fixture f;
  Any u = MapVar("u");
  Any declared = build::BufferVar("D", "float16", {f.m, I32(64)}, "global");
  // D is declared over A's data in the prelude and then read by the kernel body, so it would lose
  // its declaration once the prelude is removed.
  Any declaration = build::Node("vura.DeclBuffer", {{"buffer", declared}, {"data", Data(f.a)}});
  Any use_declared = build::Evaluate(build::TensorLoad(declared, {I32(0), I32(0)}));
  // Seventeen entries behind Encode's five leading arguments make 22; the closing -1 is the
  // surplus one.
  std::vector<Any> rank3 = {f.m, I32(8), I32(8), I32(128), I32(1024), I32(64), I32(8), I32(8), I32(1), I32(1),
                            I32(1), I32(0), I32(3), I32(2), I32(0), I32(0), I32(-1)};  // one beyond 4r + 9 = 21
  struct Case {
    std::string name;
    Any func;
    std::string refusal;  // "same" for the input returned unchanged
  };
  // The refusals are expected as payloads with return code 0, except in the last case: a function
  // without a body raises, hence the "RuntimeError: " prefix. It is assembled field by field
  // because Func always supplies a body.
  const std::vector<Case> cases = {
      {"no prelude", f.Func({}), "same"},
      {"no device entry", e2e::Kernel({f.a}, AddressOf(f.t)), "same"},
      {"prelude without maps", f.Func({build::Bind(build::Var("k", "int32"), I32(2))}), "same"},
      {"two device entries", e2e::Kernel({f.a}, build::Seq({Alloca(f.t), DeviceEntry(AddressOf(f.t)), DeviceEntry(AddressOf(f.t))})),
       "TalVex requires exactly one top-level vura.device_entry"},
      {"encode before allocation", f.Func({Encode(f.t, 2, Data(f.a), Rank2(f.m)), Alloca(f.t)}),
       "host TensorMap encode targets no preceding allocation"},
      {"allocation never encoded", f.Func({Alloca(f.t), Alloca(u), Encode(f.t, 2, Data(f.a), Rank2(f.m))}),
       R"(host TensorMaps are not encoded: ["u"])"},
      {"rank 3 with 22 arguments", f.Func({Alloca(f.t), Encode(f.t, 3, Data(f.a), rank3)}),
       "host TensorMap rank-3 encode has 22 arguments; expected 20 or 21"},
      {"swizzle 4", f.Func({Alloca(f.t), Encode(f.t, 2, Data(f.a), Rank2(f.m, 4))}),
       "host TensorMap swizzle enum value 4 is not supported by TalVex"},
      {"used prelude declaration",
       f.Func({declaration, Alloca(f.t), Encode(f.t, 2, Data(declared), Rank2(f.m))}, use_declared),
       R"(host buffer declaration "D" before vura.device_entry is used by the kernel)"},
      {"base buffer not a parameter", f.Func({Alloca(f.t), Encode(f.t, 2, Data(f.b), Rank2(f.m))}),
       R"(host TensorMap base buffer "B" is not a PrimFunc parameter)"},
      {"no body", build::Node("vura.PrimFunc", {{"ty", build::Field(f.Func({}), "ty")},
                                                {"attrs", build::Field(f.Func({}), "attrs")},
                                                {"params", build::Array({})},
                                                {"return_type", build::Field(f.Func({}), "return_type")},
                                                {"body", Any()}}),
       "RuntimeError: PrimFunc has no body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Outcome out = Normalize(c.func);
    if (c.refusal == "same") {
      // Fatal, because there is no value to inspect after a refusal. The next check compares
      // object identity, so an equal copy would fail it.
      ASSERT_EQ(Refusal(out), "ok");
      EXPECT_EQ(Entry(out.result, "value").as_obj(), c.func.as_obj());
    } else {
      EXPECT_EQ(Refusal(out), c.refusal);
      // A payload refusal must not carry a value as well; a raised error is left out because it is
      // reported through the return code instead.
      if (out.rc == 0) {
        EXPECT_TRUE(Entry(out.result, "value").is_none());
      }
    }
  }
}

// The prelude holds a bound scalar, an assertion, the allocation and the encode, all of which have
// to go. What remains is the kernel, with `t` added after A and M and the encode's arguments kept
// as a JSON record in the attributes.
TEST(NormalizeHostTensorMaps, ARank2PreludeBecomesATrailingParameterAndItsRecord) {
  Fixture f;
  Any k = build::Var("k", "int32");
  Any assertion = build::Node("vura.AssertStmt", {{"condition", build::Binary("prim.LT", I32(1), I32(2))},
                                                  {"error_kind", Str("RuntimeError")},
                                                  {"message_parts", build::Array({})}});
  // `k` serves as the second extent, so the record is right only if the bind is resolved to 64
  // before the prelude is dropped.
  Any func = f.Func({build::Bind(k, I32(64)), assertion, Alloca(f.t),
                     Encode(f.t, 2, Data(f.a), {f.m, k, I32(128), I32(64), I32(64), I32(1), I32(1), I32(0), I32(3),
                                                I32(2), I32(0)})});
  e2e::Outcome out = Normalize(func);
  ASSERT_EQ(Refusal(out), "ok");
  Any normalized = Entry(out.result, "value");
  Any params = build::Field(normalized, "params");
  ASSERT_EQ(Size(params), 3);
  EXPECT_EQ(Item(params, 0).as_obj(), f.a.as_obj());
  EXPECT_EQ(Item(params, 1).as_obj(), f.m.as_obj());
  EXPECT_EQ(Item(params, 2).as_obj(), f.t.as_obj());
  // The body is the device entry alone.
  EXPECT_EQ(build::KeyOf(build::Field(normalized, "body")), "vura.AttrStmt");

  Any attrs = build::Field(build::Field(normalized, "attrs"), "dict");
  std::string text(Entry(attrs, "talvex.implicit_tensor_maps").as_str());
  json records = json::parse(text);
  ASSERT_EQ(records.size(), 1u);
  // nlohmann::json iterates object keys in sorted order, so the expected list is alphabetical
  // whatever order the text has. Comparing whole vectors also catches an added field.
  std::vector<std::string> keys;
  for (const auto& [key, value] : records[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"base_buffer", "base_byte_offset", "box_shape", "dtype",
                                            "element_strides", "fill_mode", "fp4_shared_layout", "global_shape",
                                            "global_strides", "interleave", "l2_promotion", "name", "swizzle",
                                            "tma_dtype"}));
  // The text is compact throughout, including the expressions nested in it as strings.
  EXPECT_EQ(text.find(' '), std::string::npos);
  const json& r = records[0];
  EXPECT_EQ(r["name"], "t");
  EXPECT_EQ(r["base_buffer"], "A");
  EXPECT_EQ(r["dtype"], "float16");
  // Enums come back as names: swizzle 3 and promotion 2 both read "128B", and fill 0 reads "zero".
  // Interleave 0 becomes null, and so does tma_dtype, since this encode has 16 arguments and no
  // forced dtype.
  EXPECT_EQ(r["swizzle"], "128B");
  EXPECT_EQ(r["l2_promotion"], "128B");
  EXPECT_EQ(r["fill_mode"], "zero");
  EXPECT_TRUE(r["interleave"].is_null());
  EXPECT_TRUE(r["tma_dtype"].is_null());
  EXPECT_EQ(r["global_shape"].size(), 2u);
  EXPECT_EQ(r["global_strides"].size(), 1u);
  // Serialized expressions are the host's graph text: the bound k became 64.
  EXPECT_EQ(json::parse(r["global_shape"][1].get<std::string>()),
            json::parse(std::string(Frontend().Call("talvex_semantic_ir_json", {I32(64), Any::Str("0.21")}).result.as_str())));

  // A second pass finds no prelude left and must hand back the same object, which makes
  // normalizing idempotent.
  e2e::Outcome again = Normalize(normalized);
  ASSERT_EQ(Refusal(again), "ok");
  EXPECT_EQ(Entry(again.result, "value").as_obj(), normalized.as_obj());
}

TEST(NormalizeHostTensorMaps, MapsSharingANameAreNamedByTheirBaseBuffers) {
  Fixture f;
  Any first = MapVar("tmap"), second = MapVar("tmap");
  Any body = build::Seq({AddressOf(first), AddressOf(second)});
  // Both variables are called "tmap", so the base buffer's name is put in front to tell them
  // apart. The parameters are listed here because the default leaves out `b`; with A, B and M
  // first, the maps take indices 3 and 4.
  Any func = f.Func({Alloca(first), Alloca(second), Encode(first, 2, Data(f.a), Rank2(f.m)),
                     Encode(second, 2, Data(f.b), Rank2(f.m))},
                    body, {f.a, f.b, f.m});
  e2e::Outcome out = Normalize(func);
  ASSERT_EQ(Refusal(out), "ok");
  Any normalized = Entry(out.result, "value");
  Any params = build::Field(normalized, "params");
  ASSERT_EQ(Size(params), 5);
  EXPECT_EQ(build::Field(Item(params, 3), "name").as_str(), "A_tmap");
  EXPECT_EQ(build::Field(Item(params, 4), "name").as_str(), "B_tmap");
  json records = json::parse(std::string(
      Entry(build::Field(build::Field(normalized, "attrs"), "dict"), "talvex.implicit_tensor_maps").as_str()));
  EXPECT_EQ(records[0]["name"], "A_tmap");
  EXPECT_EQ(records[1]["name"], "B_tmap");
  // The kernel body refers to the renamed variables.
  Any seq = build::Field(build::Field(build::Field(normalized, "body"), "body"), "stmts");
  // Statement 0 evaluates address_of(first), whose one argument is the map. It must be the very
  // variable in the new parameter list, or the body would refer to something the function does not
  // declare.
  Any first_use = build::Field(build::Field(Item(seq, 0), "value"), "args");
  EXPECT_EQ(Item(first_use, 0).as_obj(), Item(params, 3).as_obj());
}

// The kernel of a host function with one rank-2 map `t` over `a` whose
// kernel takes the map's address.
Any NormalizedKernel(Fixture& f) {
  // The check is non-fatal because googletest's ASSERT macros need a function returning void, so
  // after a refusal the caller still gets whatever the value entry holds.
  e2e::Outcome out = Normalize(f.Func({Alloca(f.t), Encode(f.t, 2, Data(f.a), Rank2(f.m))}));
  EXPECT_EQ(Refusal(out), "ok");
  return Entry(out.result, "value");
}

// The kernel is normalized first, since the map is reported as the trailing parameter that step
// adds: A and M hold indices 0 and 1, so `t` has 2.
TEST(ImplicitTensorMaps, AnalysisListsTheMapAndTheRegistryRequirement) {
  Fixture f;
  e2e::Outcome out = Frontend().Call("talvex_analyze_module", {build::Array({NormalizedKernel(f)}), e2e::EmptySchema()});
  json facts = json::parse(std::string(Item(e2e::Value(out), 0).as_str()))["kernels"][0];
  EXPECT_EQ(facts["semantic_requirements"], json::array({"raw_tensor_map_registry"}));
  ASSERT_EQ(facts["tensor_maps"].size(), 1u);
  const json& entry = facts["tensor_maps"][0];
  EXPECT_EQ(entry["name"], "t");
  EXPECT_EQ(entry["parameter_index"], 2);
  EXPECT_EQ(entry["base_buffer"], "A");
  EXPECT_EQ(entry["swizzle"], "128B");
  EXPECT_EQ(entry["global_shape"].size(), 2u);
  EXPECT_EQ(facts["unsupported"], json::array());
}

// The generated module of `kernels`, which must render and parse.
std::string Compile(std::vector<Any> kernels) {
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(3)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  e2e::Outcome out =
      Frontend().Call("talvex_compile_module", {build::Array(std::move(kernels)), e2e::EmptySchema(), flags});
  Any value = e2e::Value(out);
  // An empty string stands for no module, so the callers' text searches fail as ordinary
  // expectations.
  if (value.is_none()) return "";
  if (!Item(value, 4).is_none()) ADD_FAILURE() << Entry(Item(value, 4), "message").as_str();
  if (Item(value, 3).is_none()) return "";
  std::string source(Item(value, 3).as_str());
  // The syntax check depends on rustfmt being present; without it the text is returned unparsed.
  // `*errors` is evaluated only when the expectation fails, and so only when it holds a value.
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  return source;
}

TEST(ImplicitTensorMaps, TheModuleBuildsTheMapAndTakesItsAddress) {
  Fixture f;
  std::string source = Compile({NormalizedKernel(f)});
  // This prefix starts the names of the locals generated for the map. The fragments below are
  // matched character for character, indentation and line breaks included, so a change in
  // formatting alone breaks them.
  const std::string p = "implicit_tensor_map_0_tensor_map_0";
  for (const std::string& part : std::vector<std::string>{
           "        let " + p + "_base_byte_offset = i128::try_from(" + p + "_base_byte_offset_value).map_err(|_| {",
           "\"implicit TensorMap t.global_shape[1] is negative or too large: {}\",",
           "        let tensor_map_0 = extract_or_build_implicit_tensor_map(\n            inputs,\n            \"t\",\n"
           "            \"A\",\n            " + p + "_base_byte_offset,\n            \"float16\",\n"
           "            None,\n            None,\n            &[" + p + "_global_shape_0, " + p + "_global_shape_1],\n"
           "            &[" + p + "_global_strides_0],\n            &[" + p + "_box_shape_0, " + p + "_box_shape_1],\n"
           "            &[" + p + "_element_strides_0, " + p + "_element_strides_1],\n            None,\n"
           "            Some(\"128B\"),\n            Some(\"zero\"),\n            physical.global(),\n"
           "            allocation_ids,\n        )?;",
           "let tensor_map_parameter_address_0 = buffers.tensor_map_registry.parameter_address(\"t\")?;",
           "let tensor_map_parameter_address_bits_1 = (tensor_map_parameter_address_0).generic_addresses_u64(&ctx, "
           "ctx.active_mask())?;",
       }) {
    EXPECT_NE(source.find(part), std::string::npos) << part;
  }
}

TEST(ImplicitTensorMaps, NamesWithQuotesStayInsideTheirLiterals) {
  Fixture f;
  // Both members are replaced before NormalizedKernel reads them. Quotes in the names must come
  // out escaped in the Rust literals, while the braces stay single, as the string given to
  // parameter_address is a plain argument and not a format string.
  f.a = build::BufferVar("a\"b", "float16", {f.m, I32(64)}, "global");
  f.t = MapVar("t\"{x}");
  std::string source = Compile({NormalizedKernel(f)});
  EXPECT_NE(source.find("\"a\\\"b\""), std::string::npos);
  EXPECT_NE(source.find("parameter_address(\"t\\\"{x}\")"), std::string::npos);
}

}  // namespace
}  // namespace host_tensor_maps_test
