// The PTX payload JSON the host's decoder writes for a call, read by the
// front end's decoder: any text is a payload, a decode error or a Host
// failure, and every accessor of a payload answers.
#include <string_view>
#include <utility>

#include "ffi/array.h"
#include "ffi/error.h"
#include "frontend/decode/ptx.h"
#include "fuzz_support.h"
#include "host_values.h"

namespace {

using tvm_ffi::Any;

// Used twice: as the op name inside MakeCall and as the name SetPtxPayload stores the fuzzed text
// under. The two must agree for the payload to reach the call being decoded.
constexpr std::string_view kCallee = "vura.ptx.bar_sync";

tvm::ir::Call MakeCall() {
  fuzz::InitTestHost();
  Any args = tvm_test::Array({tvm_test::Var("a", "uint32"), tvm_test::Var("b", "uint32"),
                              tvm_test::IntImm("uint64", 7)});
  Any call = tvm_test::Node("ir.Call", {{"ty", tvm_test::PrimType("uint32")},
                                        {"op", tvm_test::CallGlobal("ir.GetOp", {Any(kCallee)})},
                                        {"args", args},
                                        {"type_list", tvm_test::Array({})}});
  return call.as<tvm::ir::Call>();
}

// Looks up the names and slots the payload itself carries, so the lookups follow whatever text the
// fuzzer wrote. Results are discarded because a failed lookup is acceptable; what matters is that
// the accessor returns.
void Exercise(const frontend::decode::DecodedPtx& ptx) {
  for (const frontend::decode::PtxOperand& operand : ptx.operands) {
    (void)ptx.operand(operand.name);
    (void)ptx.scalar_operand(operand.name);
    (void)ptx.optional_scalar_operand(operand.name);
  }
  for (const auto& [slot, value] : ptx.modifiers) (void)ptx.modifier(slot);
  (void)ptx.cta_group(true, 1);
  if (auto policy = ptx.cache_policy_operand(); policy.ok()) {
    (void)ptx.require_cache_policy(policy.value(), !ptx.modifier_or_empty("cache").empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, on the first input, which also initializes the test host before SetPtxPayload is
  // called on it. Later inputs change the payload, not the call.
  static const tvm::ir::Call call = MakeCall();
  tvm_test::CallGlobal("testhost.SetPtxPayload", {Any(kCallee), Any(fuzz::Text(data, size))});
  frontend::analyze::Result<frontend::decode::PtxDecode> outcome = frontend::decode::decode_call(call);
  if (!outcome.ok()) {
    if (outcome.failure().get_if<frontend::analyze::Failure::Host>() == nullptr) {
      fuzz::Broken("a payload failed other than as a Host failure");
    }
    return 0;
  }
  // This second stage may fail too, and any kind of failure is accepted here.
  frontend::analyze::Result<frontend::decode::DecodedPtx> decoded = outcome.value().decoded();
  if (decoded.ok()) Exercise(decoded.value());
  return 0;
}
