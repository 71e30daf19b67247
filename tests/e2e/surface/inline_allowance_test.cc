// What inlining private functions may add is counted against the call's
// allowance, not the module it would make: ordinary modules beside a small
// helper, through the pass export loaded with dlopen, are inlined whatever
// their size, as the library did before it counted what inlining makes
// (that count, of the whole module once inlined, refused each of these).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capped_child.h"
#include "frontend_host.h"
#include "ordinary_kernels.h"
#include "talvex_testhost/build.h"

namespace inline_allowance_test {
namespace {

using ffi_host::Any;

// Inlining adds the helper's two nodes and its binding, or nothing when no
// one calls it. The hashes are those of that library's answers.
TEST(InlineAllowance, ALargeModuleInlinesASmallHelper) {
  struct Case {
    int64_t kernels, stores;
    bool called;
    int64_t functions;  // in the answer
    int64_t hash;       // the answer's structural hash
  };
  const Case cases[] = {
      {1, 60000, true, 1, 3886871830697589802},
      {1, 60000, false, 2, -6164730399308733187},
      {100, 600, true, 100, 1921947438298371832},
  };
  // Linear work, about a second a case in a Release build; a child under a
  // cap, so that work per path fails the case instead of holding the suite.
  constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 240u : 30u, e2e::kSanitized ? 300u : 60u,
                                 e2e::kSanitized ? 0 : rlim_t{4} << 30};
  const e2e::LoadedLibrary& frontend = e2e::FrontendWithTestHost();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kernels) + " kernels of " + std::to_string(c.stores) + " stores" +
                 (c.called ? ", the helper called" : ""));
    const std::string why = e2e::InACappedChild(kCaps, [&]() -> std::string {
      const Any module = e2e::ordinary_kernels::ModuleWithHelper(c.kernels, c.stores, c.called);
      const e2e::Outcome out = frontend.Call("inline_private_functions", {module});
      if (out.rc != 0) return (out.kind() + ": " + out.message()).substr(0, 400);
      const int64_t functions = ffi_host::MapSize(testhost::build::Field(out.result, "functions").as_obj());
      const int64_t hash =
          ffi_host::CallGlobal("ffi.StructuralHash", {out.result, Any::Bool(false), Any::Bool(false)}).as_int();
      if (functions == c.functions && hash == c.hash) return "";
      return std::to_string(functions) + " functions, structural hash " + std::to_string(hash);
    });
    EXPECT_EQ(why, "");
  }
}

}  // namespace
}  // namespace inline_allowance_test
