// Buffer flattening, loaded with dlopen and called as a host calls it, on
// the mixed nest of shared_inputs.h: loops, while loops and branches on a
// thread, 400 levels deep, around one body of stores into the 4 x 4 buffer
// that every level meets again. Each level's scopes are entered in the
// analyzer once, so each access's query costs what its indices read: the
// call takes milliseconds, where handing the host every enclosing range and
// predicate for each access took seconds (the square of the depth). The
// call runs in a child process under a processor-time cap far below that,
// and every access deep down comes back flat.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "capped_child.h"
#include "frontend_host.h"
#include "shared_inputs.h"

namespace mixed_nest_e2e_test {
namespace {

using ffi_host::Any;
using json = nlohmann::json;
using namespace e2e::shared_inputs;  // NOLINT: the rows, their inputs and calls

constexpr int64_t kLevels = 400;
// About 50 ms here (a few times that under a sanitizer); ten seconds when
// each access was handed the whole nest.
constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 4u : 2u, 60u, e2e::kSanitized ? 0 : rlim_t{2} << 30};

// "" when every store and load of the answer (as a JSON graph) accesses one
// element at a literal index, `store_at` for stores and `load_at` for
// loads; else the first that does not.
std::string EveryAccessFlat(const Any& answer, int64_t store_at, int64_t load_at) {
  const json graph = json::parse(std::string(ffi_host::CallGlobal("ffi.ToJSONGraphString", {answer, Any()}).as_str()));
  const json& nodes = graph.at("nodes");
  int64_t accesses = 0;
  for (const json& node : nodes) {
    const std::string type = node.at("type").get<std::string>();
    if (type != "vura.BufferStore" && type != "ir.TensorLoad") continue;
    ++accesses;
    const json& indices = nodes.at(node.at("data").at("indices").get<size_t>()).at("data");
    const int64_t expected = type == "vura.BufferStore" ? store_at : load_at;
    if (indices.size() == 1) {
      const json& index = nodes.at(indices.at(0).get<size_t>());
      if (index.at("type") == "ir.IntImm" &&
          nodes.at(index.at("data").at("value").get<size_t>()).at("data") == expected) {
        continue;
      }
    }
    return type + " with indices " + indices.dump();
  }
  return accesses == 0 ? "no accesses" : "";
}

TEST(MixedNest, FlatteningIsLinearInTheDepth) {
  e2e::FrontendWithTestHost();
  for (const char* name : {"flatten_buffer", "flatten_buffer_pass"}) {
    SCOPED_TRACE(name);
    const PassRow* row = nullptr;
    for (const PassRow& r : PassRows()) {
      if (std::string(r.export_name) == name) row = &r;
    }
    ASSERT_NE(row, nullptr);
    const Any input = Inputs(*row)(Part::kMixedNest, kLevels);
    EXPECT_EQ(e2e::InACappedChild(kCaps,
                                  [&] {
                                    const Answer answer = e2e::shared_inputs::Run(*row, input);
                                    if (!answer.ok) return "refused: " + answer.error;
                                    // A[0, 0] = A[1, 1] + c: elements 0 and 5.
                                    return EveryAccessFlat(answer.value, 0, 5);
                                  }),
              "");
  }
}

}  // namespace
}  // namespace mixed_nest_e2e_test
