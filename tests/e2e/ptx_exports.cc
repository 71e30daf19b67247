/*
 * Builds one-kernel modules over a fixed set of register operands, sends them to the frontend's
 * compile and analyze exports, and reduces each answer to one string a test can compare. A
 * Registers object hands out loads and scalars for the calls, then wraps the finished calls in a
 * kernel that declares those same nodes as parameters, so calls and kernel must come from the same
 * object. ExpectFamilies runs this path for a table of call groups and checks the module text.
 */
#include "ptx_exports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace e2e {
namespace {

using nlohmann::json;
namespace build = testhost::build;

const LoadedLibrary& Frontend() { return FrontendWithTestHost(); }

constexpr std::string_view kDtypes[] = {"bool",  "int16",  "uint16",  "float16", "int32",
                                        "uint32", "float32", "int64", "uint64",  "float64"};

}  // namespace

Registers::Registers() {
  for (std::string_view dtype : kDtypes) {
    buffers.emplace(dtype, build::BufferVar("r_" + std::string(dtype), dtype, {build::IntImm("int32", 8)}, "global"));
    scalars.emplace(dtype, build::Var("v_" + std::string(dtype), dtype));
  }
}

Any Registers::R(std::string_view dtype, int64_t i) const {
  return build::TensorLoad(buffers.find(dtype)->second, {build::IntImm("int32", i)});
}

Any Registers::V(std::string_view dtype) const { return scalars.find(dtype)->second; }

Any Registers::Kernel(std::vector<Any> calls) const {
  std::vector<Any> params;
  // Both maps iterate in key order, so the parameters follow the sorted dtype names (bool,
  // float16, float32, float64, ...) and not kDtypes, with the buffers before the scalars. They are
  // all declared whether or not a call uses them, so every kernel has the same signature.
  for (const auto& [dtype, buffer] : buffers) params.push_back(buffer);
  for (const auto& [dtype, scalar] : scalars) params.push_back(scalar);
  std::vector<Any> body;
  for (Any& call : calls) body.push_back(build::Evaluate(std::move(call)));
  return e2e::Kernel(params, build::Seq(std::move(body)));
}

Any S(std::string_view text) { return build::StringImm(text); }

Any Ptx(std::string_view callee, std::vector<Any> args) {
  return build::Call(callee, std::move(args), build::PrimType("void"));
}

std::string Compiled(const Any& kernel) {
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  Outcome out = Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags});
  // EXPECT with an explicit return stands in for ASSERT, which gtest allows only in functions
  // returning void.
  EXPECT_EQ(out.rc, 0) << out.kind() << ": " << out.message();
  if (out.rc != 0) return "";
  EXPECT_TRUE(Entry(out.result, "error").is_none());
  Any value = Entry(out.result, "value");
  const json manifest = json::parse(Item(value, 0).as_str());
  EXPECT_EQ(manifest["kernels"][0]["unsupported"], json::array());
  if (!Item(value, 4).is_none()) {
    ADD_FAILURE() << Entry(Item(value, 4), "message").as_str();
    return "";
  }
  if (Item(value, 3).is_none()) return "";
  return std::string(Item(value, 3).as_str());
}

std::string CompileFailure(const Any& kernel) {
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  Outcome out = Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags});
  if (out.rc != 0) return "raised: " + out.kind() + ": " + out.message();
  Any value = Entry(out.result, "value");
  if (!Item(value, 4).is_none()) return std::string(Entry(Item(value, 4), "message").as_str());
  const json reasons = json::parse(Item(value, 0).as_str())["kernels"][0]["unsupported"];
  if (reasons.empty()) return "compiled";
  // The first reason, without the "op#N:" of its node.
  std::string reason = reasons[0].get<std::string>();
  // Cutting at the first colon keeps the later ones: "op#3:Call(f): expected g" gives "Call(f):
  // expected g".
  return reason.starts_with("op#") ? reason.substr(reason.find(':') + 1) : reason;
}

std::string Analyzed(const Any& kernel) {
  Outcome out = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()});
  if (out.rc != 0) return "raised: " + out.kind() + ": " + out.message();
  Any error = Entry(out.result, "error");
  if (!error.is_none()) {
    return std::string(Entry(error, "kind").as_str()) + ": " + std::string(Entry(error, "target").as_str()) + " " +
           std::string(Entry(error, "message").as_str());
  }
  const json reasons = json::parse(Item(Entry(out.result, "value"), 0).as_str())["kernels"][0]["unsupported"];
  if (reasons.empty()) return "ok";
  // One reason, without the "op#N:" of its node.
  std::string reason = reasons.size() == 1 ? reasons[0].get<std::string>() : reasons.dump();
  // Several reasons arrive here as a dumped JSON array, which starts with a bracket, so they keep
  // their op ids.
  if (reason.starts_with("op#")) reason = reason.substr(reason.find(':') + 1);
  return "unsupported: " + reason;
}

void ExpectFamilies(const std::vector<Family>& families) {
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    Registers r;
    const std::string source = Compiled(r.Kernel(family.calls(r)));
    // A family without a module ends the whole function, so the families after it do not run.
    ASSERT_FALSE(source.empty());
    size_t at = 0;
    for (const std::string& fragment : family.in_order) {
      const size_t found = source.find(fragment, at);
      ASSERT_NE(found, std::string::npos) << fragment << "\nafter offset " << at << " of\n" << source;
      // The search resumes past the match, so a fragment listed twice must occur twice: "ab", "ab"
      // in "abcab" match at 0 and 3.
      at = found + fragment.size();
    }
    // The calls are built anew over the same registers, so the second compile starts from new call
    // nodes.
    EXPECT_EQ(Compiled(r.Kernel(family.calls(r))), source) << "two compiles differ";
    if (HaveRustfmt()) {
      std::optional<std::string> errors = RustParseErrors(source);
      EXPECT_FALSE(errors.has_value()) << *errors;
    }
  }
}

}  // namespace e2e
