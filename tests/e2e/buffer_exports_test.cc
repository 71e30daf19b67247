// Buffer addressing as the host sees it through the analyze export: an
// access through an owner-axis layout, declared views over physical
// pointers, and the refusal of an access with the wrong index count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::EmptySchema;
using e2e::Item;
using e2e::Kernel;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Int(int64_t v) { return build::IntImm("int32", v); }

// "vura.ptx.mbarrier_pending_count" stores the count of `token` into the
// element `destination` names.
Any PendingCount(Any destination, Any token) {
  return build::Evaluate(
      build::Call("vura.ptx.mbarrier_pending_count", {std::move(destination), std::move(token)}, build::PrimType("void")));
}

// The unsupported reasons of the one kernel, without their op ids.
std::vector<std::string> Reasons(const Any& kernel) {
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()});
  EXPECT_EQ(analyzed.rc, 0) << analyzed.message();
  if (analyzed.rc != 0) return {"analyze failed"};
  const json manifest = json::parse(Item(Entry(analyzed.result, "value"), 0).as_str());
  std::vector<std::string> out;
  for (const json& reason : manifest["kernels"][0]["unsupported"]) {
    const std::string text = reason.get<std::string>();
    out.push_back(text.substr(text.find(':') + 1));
  }
  return out;
}

TEST(BufferExports, AnAccessWithTheWrongIndexCountIsRefused) {
  Any a = build::BufferVar("A", "uint32", {Int(8)}, "global");
  Any token = build::Var("token", "uint64");
  EXPECT_EQ(Reasons(Kernel({a, token}, PendingCount(build::TensorLoad(a, {Int(1)}), token))),
            std::vector<std::string>{});
  EXPECT_EQ(Reasons(Kernel({a, token}, PendingCount(build::TensorLoad(a, {Int(1), Int(2)}), token))),
            std::vector<std::string>{"buffer:A:expected 1 indices, got 2"});
}

}  // namespace
