// TMA calls through the call dispatch of an emitter whose plan does not
// declare the raw tensor-map registry. Kernel analysis declares it for every
// kernel that could need it, so only a plan changed by hand reaches these
// refusals: a raw descriptor lookup, a descriptor replacement, a tensor-map
// fence and the address of a TensorMap parameter each fail with the
// registry text, having written only what comes before the check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "decode_values.h"
#include "emitter_values.h"
#include "host_values.h"

namespace raw_tma_test {

using emit_test::Emitter;
using emit_test::KernelPlan;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::OpCall;
using tvm_ffi::Any;

Any Text(std::string_view text) { return tvm_test::StringImm(text); }

// Parameters: map `A`, raw descriptor `desc` (a handle), `x` (int32); the
// kernel allocates the shared buffer `S`.
struct Names {
  Any map = frontend_test::TensorMapVar("A");
  Any desc = tvm_test::Var("desc", "handle");
  Any x = tvm_test::Var("x", "int32");
  Any shared = frontend_test::Buffer("S", "uint64", {I32(16)}, "shared");
  Any AddressOf(const Any& value) const { return OpCall("vura.address_of", {value}, "handle"); }
  Any SharedAddress() const { return AddressOf(frontend_test::Load(shared, {I32(0)})); }
};

// A call of `callee`: its operands, one literal per modifier slot, then the
// lane count of each variadic operand.
Any Ptx(std::string_view callee, std::vector<Any> operands, std::vector<std::string> modifiers,
        std::vector<std::string> counts = {}) {
  for (const std::string& m : modifiers) operands.push_back(Text(m));
  for (const std::string& c : counts) operands.push_back(Text(c));
  return OpCall(callee, std::move(operands));
}

class UndeclaredRegistry : public emit_test::EmitterTest {
 protected:
  struct Out {
    std::string status;
    std::vector<std::string> lines;
  };

  // Lowers `make`'s call (a statement, or an expression when `expression`)
  // in a kernel whose plan is told the registry is not declared.
  Out Lower(const std::function<Any(const Names&)>& make, bool expression) {
    const Names n;
    Any call = make(n);
    Any body = frontend_test::Seq({frontend_test::Alloc(n.shared), tvm_test::Evaluate(call)});
    KernelPlan& plan = Plan(frontend_test::Func({n.map, n.desc, n.x}, body));
    EXPECT_TRUE(plan.requires_tensor_map_registry);
    plan.requires_tensor_map_registry = false;
    Emitter& e = Make(plan);
    Out out;
    out.status = expression ? FailureText(e.emit_expr(call.as<tvm::ir::Expr>()))
                            : FailureText(e.emit_call(call.as<tvm::ir::Call>()));
    for (std::string_view line : e.written_lines()) out.lines.emplace_back(line.substr(line.find_first_not_of(' ')));
    return out;
  }
};

bool Begins(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

TEST_F(UndeclaredRegistry, EveryRegistryUseFailsWithTheRegistryText) {
  const std::string refusal = "Unsupported: raw TensorMap registry was not declared by the semantic manifest";
  struct Case {
    std::string name;
    std::function<Any(const Names&)> make;
    bool expression;
    std::vector<std::string> written;  // prefixes of the lines written before the check
  };
  const Case cases[] = {
      {"load through a raw descriptor",
       [](const Names& n) {
         return Ptx("vura.ptx.cp_async_bulk_tensor_g2s_cta", {n.SharedAddress(), n.desc, n.x, n.x, n.SharedAddress()},
                    {"2d", "", "", ""}, {"2", "0", "0"});
       },
       false,
       {"let raw_tma_shared_pointer_", "let raw_tma_mbarrier_pointer_", "let tma_descriptor_addresses_",
        "for tma_descriptor_lane_", "let tma_descriptor_mask_", "let ctx = ctx.with_active_mask(tma_descriptor_mask_"}},
      {"release fence", [](const Names&) { return Ptx("vura.ptx.fence_proxy_tensormap_release", {}, {"gpu"}); }, false,
       {}},
      {"dimension replacement",
       [](const Names& n) {
         return Ptx("vura.ptx.tensormap_replace_dim", {n.desc, tvm_test::IntImm("uint32", 64), I32(1)},
                    {"global", "b32"});
       },
       false, {}},
      {"address of a TensorMap parameter", [](const Names& n) { return n.AddressOf(n.map); }, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Out out = Lower(c.make, c.expression);
    EXPECT_EQ(out.status, refusal);
    for (const std::string& prefix : c.written) EXPECT_TRUE(Begins(out.lines, prefix)) << prefix;
    // Nothing past the check: no lookup, engine call or registry line.
    for (const std::string& line : out.lines) {
      EXPECT_EQ(line.find("tensor_map_registry"), std::string::npos) << line;
      EXPECT_EQ(line.find("v2::async_copy::"), std::string::npos) << line;
    }
    if (c.written.empty()) {
      EXPECT_TRUE(out.lines.empty()) << ::testing::PrintToString(out.lines);
    }
  }
}

}  // namespace raw_tma_test
