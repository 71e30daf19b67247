/*
 * Builds a one-call kernel around a PTX call and returns what the emitter writes for it or why it
 * is refused. Check drives the cases: an expected text that reads like a failure is compared with
 * the outcome of analysis and then lowering, while other cases are lowered and their lines
 * searched for fragments in order. A case receives freshly built variables and register buffers
 * and makes its call from them, so parameters, allocations and call operands are the same nodes.
 * The emitter of the last lowering stays reachable through emitter_.
 */
#include "ptx_register_values.h"

#include <gtest/gtest.h>

#include "decode_values.h"
#include "frontend/analyze/kernel/frontend.h"
#include "host_values.h"
#include "kernel_values.h"

namespace emit_test {
namespace {

constexpr std::string_view kDtypes[] = {"bool",  "int8",   "uint8",   "int16",    "uint16",  "float16", "bfloat16",
                                        "int32", "uint32", "float32", "int64",    "uint64",  "float64"};

PtxRegisters::Names MakeNames() {
  PtxRegisters::Names n;
  for (std::string_view dtype : kDtypes) {
    const std::string name(dtype);
    n.vars.emplace(name, tvm_test::Var("v_" + name, dtype));
    n.registers.emplace(name, frontend_test::Buffer("r_" + name, dtype, {frontend_test::I32(4)}, "local"));
  }
  n.pointer = tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("uint8", "global")}, {"name", Any("v_ptr")}});
  return n;
}

// The allocations come first so that the register buffers are in scope for the call; map order
// gives them the same sequence in each kernel.
Any Body(const PtxRegisters::Names& n, Any last) {
  std::vector<Any> items;
  for (const auto& [dtype, buffer] : n.registers) items.push_back(frontend_test::Alloc(buffer));
  items.push_back(std::move(last));
  return frontend_test::Seq(std::move(items));
}

std::vector<Any> Params(const PtxRegisters::Names& n) {
  std::vector<Any> params;
  for (const auto& [dtype, var] : n.vars) params.push_back(var);
  params.push_back(n.pointer);
  return params;
}

}  // namespace

// The dtype must be one of kDtypes, since the lookup result is used without a check.
Any PtxRegisters::Names::Reg(std::string_view dtype, int64_t index) const {
  return frontend_test::Load(registers.find(dtype)->second, {frontend_test::I32(index)});
}

Any PtxRegisters::Names::Var(std::string_view dtype) const { return vars.find(dtype)->second; }

PtxRegisters::Out PtxRegisters::Lower(const std::function<Any(const Names&)>& make) {
  Names n = MakeNames();
  Any call = make(n);
  KernelPlan& plan = Plan(frontend_test::Func(Params(n), Body(n, tvm_test::Evaluate(call))));
  Emitter& e = Make(plan);
  emitter_ = &e;
  // OpId looks the call up in the plan, so the site number depends on the kernel; replacing it
  // with SITE keeps it out of the expected lines.
  const std::string site = "v2::SiteId::new(" + std::to_string(OpId(plan, call)) + "_u64)";
  Out out;
  out.status = frontend_test::FailureText(e.emit_call(Any(call).as<tvm::ir::Call>()));
  for (std::string_view line : e.written_lines()) {
    // The first four characters are the indent of a written line.
    std::string text(line.substr(4));
    for (size_t at = text.find(site); at != std::string::npos; at = text.find(site)) text.replace(at, site.size(), "SITE");
    out.lines.push_back(text);
  }
  return out;
}

std::string PtxRegisters::Analyze(const std::function<Any(const Names&)>& make) {
  Names n = MakeNames();
  Any func = frontend_test::Func(Params(n), Body(n, tvm_test::Evaluate(make(n))));
  return frontend_test::FailureText(
      frontend::analyze::analyze_primfunc(ctx_, func.as<tvm::vura::stmt::PrimFunc>()));
}

Emitter& PtxRegisters::Registers(Names& names) {
  names = MakeNames();
  Emitter& e = Make(Plan(frontend_test::Func(Params(names), Body(names, frontend_test::Nop()))));
  emitter_ = &e;
  return e;
}

// Lowering runs only if analysis reports ok, so an analysis failure hides a later one.
std::string PtxRegisters::Failing(const std::function<Any(const Names&)>& make) {
  const std::string analysed = Analyze(make);
  return analysed != "ok" ? analysed : Lower(make).status;
}

void PtxRegisters::Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (IsFailure(c.expected[0])) {
      EXPECT_EQ(Failing(c.call), c.expected[0]);
      continue;
    }
    Out out = Lower(c.call);
    // A failed assert leaves Check, so the cases after it do not run, whereas a wrong refusal text
    // lets the loop go on.
    ASSERT_EQ(out.status, "ok");
    ExpectInOrder(out.lines, c.expected);
  }
}

Any Str(std::string_view text) { return tvm_test::StringImm(text); }

Any PtxCall(std::string_view callee, std::vector<Any> args, const std::vector<std::string_view>& slots) {
  for (std::string_view slot : slots) args.push_back(Str(slot));
  return frontend_test::OpCall("vura.ptx." + std::string(callee), std::move(args));
}

bool IsFailure(std::string_view expected) {
  return expected.starts_with("Unsupported") || expected.starts_with("Unmodeled") || expected.starts_with("Host");
}

std::vector<std::string> From(const std::vector<std::string>& lines, std::string_view prefix) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return std::vector<std::string>(lines.begin() + i, lines.end());
  }
  return {};
}

void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& fragments) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  size_t at = 0;
  for (const std::string& fragment : fragments) {
    at = text.find(fragment, at);
    ASSERT_NE(at, std::string::npos) << fragment << "\n" << text;
  }
}

}  // namespace emit_test
