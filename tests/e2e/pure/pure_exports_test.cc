// Every pure intrinsic as the host sees it: one kernel per handler with an
// accepted call, which the analyze export finds nothing to refuse in and
// the compile export lowers up to the module renderer, and one with a
// refused call, whose refusal the analyze export lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace pure_exports_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Int(int64_t value) { return build::IntImm("int32", value); }

// The operands of a call, by token: a dtype names a fresh parameter of it
// (without vector ABIs in the schema, none of a vector dtype);
// "'text" is a string literal, "#n" an int32 literal; "elem" reads a global
// float32 buffer, "local" a local one, "f4" a float4 one and "shared" a
// shared one, and "&elem", "&local", "&f4", "&shared" are their addresses.
class Operands {
 public:
  // Each buffer is larger than the one index Make loads from it: 3 of 64, 1 of 4, 5 of 64 and 0 of
  // 32. A smaller shape here has to keep that index in range.
  Operands()
      : global_(build::BufferVar("G", "float32", {Int(64)}, "global")),
        local_(build::BufferVar("L", "float32", {Int(4)}, "local")),
        f4_(build::BufferVar("F", "float4_e2m1fn", {Int(64)}, "global")),
        shared_(build::BufferVar("S", "float32", {Int(32)}, "shared")) {}

  // The one-character prefixes are tested first, then the four buffer names, and whatever is left
  // is taken as a dtype. Only that last case adds a parameter; literals, loads and addresses leave
  // the parameter list as it was. Two equal dtype tokens therefore give two different variables,
  // while two "elem" tokens read the same element of the same buffer.
  Any Make(const std::string& token) {
    if (token.starts_with("'")) return build::StringImm(token.substr(1));
    // The digits become a constant in the call, so a handler can check the value itself, as with
    // the "#3" that the CTA reduction refuses. In a refusal's text the literal still shows as its
    // dtype, int32.
    if (token.starts_with("#")) return Int(std::stoll(token.substr(1)));
    // The rest of the token goes through Make again, so "&shared" first builds the load of element
    // 0 and then wraps it in a call whose type is handle.
    if (token.starts_with("&")) return build::Call("vura.address_of", {Make(token.substr(1))}, build::PrimType("handle"));
    if (token == "elem") return build::TensorLoad(global_, {Int(3)});
    if (token == "local") return build::TensorLoad(local_, {Int(1)});
    if (token == "f4") return build::TensorLoad(f4_, {Int(5)});
    if (token == "shared") return build::TensorLoad(shared_, {Int(0)});
    // Numbering by the current parameter count keeps names unique within one Operands object:
    // tokens "uint32", "handle", "int32" on a new object become a0, a1 and a2. Calls built from
    // the same object go on counting, so they can share a kernel without a name clash.
    const std::string name = "a" + std::to_string(params_.size());
    // A handle parameter is a pointer to global float32 data.
    Any var = token != "handle"
                  ? build::Var(name, token)
                  : build::Node("ir.Var", {{"name", Any::Str(name)},
                                           {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("float32")},
                                                                                 {"storage_scope", Any::Str("global")}})}});
    // The same node goes into the call and into the list that Kernel declares, which ties the
    // operand to its parameter.
    params_.push_back(var);
    return var;
  }

  // The kernel evaluating `call`, with the buffers it may name.
  Any Kernel(const Any& call) { return Kernel(std::vector<Any>{call}); }
  // Build the calls before this runs, and from this same object: the parameter list is copied as
  // it stands, so a variable made later would be used in no declaration of this kernel. The
  // float32 and float4 global buffers follow the scalar parameters in each kernel, used or not.
  Any Kernel(const std::vector<Any>& calls) {
    std::vector<Any> params = params_;
    params.push_back(global_);
    params.push_back(f4_);
    std::vector<Any> evaluated;
    for (const Any& call : calls) evaluated.push_back(build::Evaluate(call));
    // The local and shared buffers are not parameters, so the body allocates them itself, ahead of
    // the statements that may load from them or take their address.
    Any allocations = build::Seq({build::Node("vura.AllocBuffer", {{"buffer", local_}, {"annotations", build::Map({})}}),
                                  build::Node("vura.AllocBuffer", {{"buffer", shared_}, {"annotations", build::Map({})}}),
                                  build::Seq(evaluated)});
    // The qualified name is needed because the member functions called Kernel hide the free
    // function here.
    return e2e::Kernel(params, allocations);
  }

 private:
  std::vector<Any> params_;
  Any global_, local_, f4_, shared_;
};

// One call written as text: the arguments are tokens for Operands::Make, so they may be literals
// or buffer loads as well as dtypes, while the result is a plain dtype name.
struct Signature {
  std::vector<std::string> arguments;
  // Empty means the call returns nothing; CallOf turns it into void.
  std::string result;
};

// Makes the operands from left to right, so parameter numbers follow argument positions. This adds
// to the object passed in, and the kernel for the call has to be built from that object too.
Any CallOf(const std::string& op, const Signature& sig, Operands& operands) {
  std::vector<Any> args;
  for (const std::string& token : sig.arguments) args.push_back(operands.Make(token));
  return build::Call(op, args, build::PrimType(sig.result.empty() ? "void" : sig.result));
}

// The analyze export's refusals of the one kernel, without their op ids.
std::vector<std::string> Findings(const Any& kernel) {
  // Each kernel is analyzed as a module of its own, which is why index 0 below is the right
  // manifest entry.
  e2e::Outcome out = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), e2e::EmptySchema()});
  EXPECT_EQ(out.rc, 0) << out.kind() << ": " << out.message();
  // The empty list returned here equals the answer for an accepted call, so it is the EXPECT above
  // that makes the test fail when the export raises.
  if (out.rc != 0) return {};
  // An error for the whole module comes back as a single "error: ..." entry. It matches neither an
  // empty list nor a row's refusal, so both comparisons fail and print the message.
  if (!Entry(out.result, "error").is_none()) return {"error: " + std::string(Entry(Entry(out.result, "error"), "message").as_str())};
  const json manifest = json::parse(Item(Entry(out.result, "value"), 0).as_str());
  std::vector<std::string> found;
  for (const std::string& text : manifest["kernels"][0]["unsupported"].get<std::vector<std::string>>()) {
    // Only the text up to the first colon goes, so the colon inside the refusal stays:
    // "op#2:Call(vura.f(int32)->int32): expected x" becomes "Call(vura.f(int32)->int32): expected
    // x". A text with no colon is kept whole, because npos + 1 wraps to 0.
    found.push_back(text.substr(text.find(':') + 1));
  }
  return found;
}

// Both signatures are applied to the same op, so a row shows what separates a call that is lowered
// from one that is refused.
struct Row {
  std::string op;
  Signature accepted;
  Signature refused;
  // The exact text after the op id. It prints the call by dtypes: a string literal leaves its
  // place empty, as in "mov_sreg(int32, )", an address shows as handle, and a void result leaves
  // nothing after the arrow.
  std::string refusal;
};

// One row per handler: a call it lowers and a call it refuses.
const std::vector<Row>& Rows() {
  // Built once, on the first call, and then shared by the tests that read it. A refused call may
  // differ from the accepted one in an operand dtype, the number of operands, the result dtype or
  // just a literal: the CTA reduction takes "#4" warps and refuses "#3", which is no power of two,
  // though the dtypes of both calls are the same. Where a handler has several checks, the refusal
  // names the one that the row is meant to reach, so a changed refused call usually needs a
  // changed text.
  static const std::vector<Row> rows = {
      // Math
      {"vura.exp", {{"float32"}, "float32"}, {{"float16"}, "float16"}, "Call(vura.exp(float16)->float16): expected vura.exp(float32)->float32"},
      {"vura.log", {{"float32"}, "float32"}, {{"float64"}, "float32"}, "Call(vura.log(float64)->float32): expected vura.log(float32)->float32"},
      {"vura.log1p", {{"float32"}, "float32"}, {{"float32"}, "float64"}, "Call(vura.log1p(float32)->float64): expected vura.log1p(float32)->float32"},
      {"prim.log2", {{"float32"}, "float32"}, {{"int32"}, "float32"}, "Call(prim.log2(int32)->float32): expected prim.log2(float32)->float32"},
      {"vura.fabs", {{"float32"}, "float32"}, {{"float32", "float32"}, "float32"}, "Call(vura.fabs(float32, float32)->float32): expected vura.fabs(float32)->float32"},
      {"vura.rsqrt", {{"float32"}, "float32"}, {{}, "float32"}, "Call(vura.rsqrt()->float32): expected vura.rsqrt(float32)->float32"},
      {"vura.sigmoid", {{"float32"}, "float32"}, {{"bfloat16"}, "float32"}, "Call(vura.sigmoid(bfloat16)->float32): expected vura.sigmoid(float32)->float32"},
      {"vura.cuda.fdividef", {{"float32", "float32"}, "float32"}, {{"float32"}, "float32"}, "Call(vura.cuda.fdividef(float32)->float32): expected vura.cuda.fdividef(float32, float32)->float32"},
      {"vura.fma", {{"float32", "float32", "float32"}, "float32"}, {{"float32", "float32"}, "float32"}, "Call(vura.fma(float32, float32)->float32): expected vura.fma(float32, float32, float32)->float32"},
      {"vura.cuda.fadd2_rn", {{"uint64", "uint64"}, "uint64"}, {{"float64", "uint64"}, "uint64"}, "Call(vura.cuda.fadd2_rn(float64, uint64)->uint64): expected vura.cuda.fadd2_rn(uint64, uint64)->uint64"},
      {"vura.cuda.fmul2_rn", {{"uint64", "uint64"}, "uint64"}, {{"uint64", "uint64"}, "int64"}, "Call(vura.cuda.fmul2_rn(uint64, uint64)->int64): expected vura.cuda.fmul2_rn(uint64, uint64)->uint64"},
      {"vura.cuda.hmax2", {{"uint32", "uint32"}, "uint32"}, {{"float32", "uint32"}, "uint32"}, "Call(vura.cuda.hmax2(float32, uint32)->uint32): expected vura.cuda.hmax2(uint32, uint32)->uint32"},
      {"vura.cuda.hmin2", {{"uint32", "uint32"}, "uint32"}, {{"uint32", "int32"}, "uint32"}, "Call(vura.cuda.hmin2(uint32, int32)->uint32): expected vura.cuda.hmin2(uint32, uint32)->uint32"},
      // Float packing and conversions
      {"vura.cuda.bfloat1622float2", {{"uint32"}, "uint64"}, {{"bfloat16"}, "uint64"}, "Call(vura.cuda.bfloat1622float2(bfloat16)->uint64): expected vura.cuda.bfloat1622float2(uint32)->uint64"},
      {"vura.cuda.bfloat162float", {{"bfloat16"}, "float32"}, {{"float16"}, "float32"}, "Call(vura.cuda.bfloat162float(float16)->float32): expected vura.cuda.bfloat162float(bfloat16)->float32"},
      {"vura.cuda.float22bfloat162_rn", {{"float32", "float32"}, "uint32"}, {{"float32", "float32"}, "bfloat16"}, "Call(vura.cuda.float22bfloat162_rn(float32, float32)->bfloat16): expected vura.cuda.float22bfloat162_rn(float32, float32)->uint32"},
      {"vura.cuda.float22bfloat162_rn_from_float2", {{"uint64"}, "uint32"}, {{"float64"}, "uint32"}, "Call(vura.cuda.float22bfloat162_rn_from_float2(float64)->uint32): expected vura.cuda.float22bfloat162_rn_from_float2(uint64)->uint32"},
      {"vura.cuda.float2_x", {{"uint64"}, "float32"}, {{"uint32"}, "float32"}, "Call(vura.cuda.float2_x(uint32)->float32): expected vura.cuda.float2_x(uint64)->float32"},
      {"vura.cuda.float2_y", {{"uint64"}, "float32"}, {{"uint64"}, "float64"}, "Call(vura.cuda.float2_y(uint64)->float64): expected vura.cuda.float2_y(uint64)->float32"},
      {"vura.cuda.float_as_uint", {{"float32"}, "uint32"}, {{"float16"}, "uint32"}, "Call(vura.cuda.float_as_uint(float16)->uint32): expected vura.cuda.float_as_uint(float32)->uint32"},
      {"vura.cuda.uint_as_float", {{"uint32"}, "float32"}, {{"int32"}, "float32"}, "Call(vura.cuda.uint_as_float(int32)->float32): expected vura.cuda.uint_as_float(uint32)->float32"},
      {"vura.cuda.half2float", {{"float16"}, "float32"}, {{"float32"}, "float32"}, "Call(vura.cuda.half2float(float32)->float32): expected vura.cuda.half2float(float16)->float32"},
      {"vura.cuda.make_float2", {{"float32", "float32"}, "uint64"}, {{"float32", "float32"}, "float64"}, "Call(vura.cuda.make_float2(float32, float32)->float64): expected vura.cuda.make_float2(float32, float32)->uint64"},
      {"vura.cuda.fp8x4_e4m3_from_float4", {{"float32", "float32", "float32", "float32"}, "uint32"}, {{"float32", "float32", "float32"}, "uint32"}, "Call(vura.cuda.fp8x4_e4m3_from_float4(float32, float32, float32)->uint32): expected vura.cuda.fp8x4_e4m3_from_float4(float32, float32, float32, float32)->uint32"},
      // Reinterpretation
      {"vura.reinterpret", {{"float32"}, "uint32"}, {{"int32"}, "int64"}, "Call(vura.reinterpret(int32)->int64): source and result must have identical bit widths"},
      // Bit counts and selection
      {"vura.popcount", {{"uint32"}, "uint32"}, {{"int32"}, "uint32"}, "Call(vura.popcount(int32)->uint32): expected vura.popcount(uint32)->uint32"},
      {"vura.cuda.ffs_u32", {{"uint32"}, "int32"}, {{"uint32"}, "uint32"}, "Call(vura.cuda.ffs_u32(uint32)->uint32): expected vura.cuda.ffs_u32(uint32)->int32"},
      {"prim.if_then_else", {{"bool", "float32", "float32"}, "float32"}, {{"int32", "float32", "float32"}, "float32"}, "Call(prim.if_then_else(int32, float32, float32)->float32): condition must be bool"},
      // Shuffles
      {"vura.cuda.__shfl_sync", {{"uint32", "int32", "int32", "int32"}, "int32"}, {{"bool", "int32", "int32", "int32"}, "int32"}, "Call(vura.cuda.__shfl_sync(bool, int32, int32, int32)->int32): mask must be an integer"},
      {"vura.cuda.__shfl_down_sync", {{"uint32", "float64", "int32", "int32"}, "float64"}, {{"uint32", "int32", "int32", "int32"}, "uint32"}, "Call(vura.cuda.__shfl_down_sync(uint32, int32, int32, int32)->uint32): value and result must use the same supported scalar dtype"},
      {"vura.cuda.__shfl_up_sync", {{"uint32", "int64", "int32", "int32"}, "int64"}, {{"uint32", "int32", "float32", "int32"}, "int32"}, "Call(vura.cuda.__shfl_up_sync(uint32, int32, float32, int32)->int32): selector and width must be integers"},
      {"vura.cuda.__shfl_xor_sync", {{"uint32", "uint16", "int32", "int32"}, "uint16"}, {{"uint32", "int32", "int32"}, "int32"}, "Call(vura.cuda.__shfl_xor_sync(uint32, int32, int32)->int32): expected mask, value, source selector, and width"},
      {"vura.tvm_warp_shuffle", {{"uint32", "uint64", "int32", "int32", "int32"}, "uint64"}, {{"uint32", "handle", "int32", "int32", "int32"}, "handle"}, "Call(vura.tvm_warp_shuffle(uint32, handle, int32, int32, int32)->handle): value and result must use the same supported scalar dtype"},
      {"vura.tvm_warp_shuffle_down", {{"uint32", "int8", "int32", "int32", "int32"}, "int8"}, {{"uint32", "int32", "int32", "int32", "float32"}, "int32"}, "Call(vura.tvm_warp_shuffle_down(uint32, int32, int32, int32, float32)->int32): selector, width, and warp size must be integers"},
      {"vura.tvm_warp_shuffle_up", {{"uint32", "bool", "int32", "int32", "int32"}, "bool"}, {{"float32", "int32", "int32", "int32", "int32"}, "int32"}, "Call(vura.tvm_warp_shuffle_up(float32, int32, int32, int32, int32)->int32): mask must be an integer"},
      {"vura.tvm_warp_shuffle_xor", {{"uint32", "float32", "int32", "int32", "int32"}, "float32"}, {{"uint32", "float32", "int32", "int32"}, "float32"}, "Call(vura.tvm_warp_shuffle_xor(uint32, float32, int32, int32)->float32): expected mask, value, source selector, width, and warp size"},
      // Votes, active masks and election
      {"vura.cuda.__activemask", {{}, "uint32"}, {{}, "int32"}, "Call(vura.cuda.__activemask()->int32): expected vura.cuda.__activemask()->uint32"},
      {"vura.tvm_warp_activemask", {{}, "uint32"}, {{"uint32"}, "uint32"}, "Call(vura.tvm_warp_activemask(uint32)->uint32): expected vura.tvm_warp_activemask()->uint32"},
      {"vura.cuda.any_sync", {{"uint32", "float32"}, "int32"}, {{"uint32", "bool"}, "uint32"}, "Call(vura.cuda.any_sync(uint32, bool)->uint32): expected mask and predicate returning int32"},
      {"vura.cuda.ballot_sync", {{"uint32", "bool"}, "uint32"}, {{"bool", "bool"}, "uint32"}, "Call(vura.cuda.ballot_sync(bool, bool)->uint32): mask must be integer and predicate must be scalar"},
      {"vura.cuda.elect_sync", {{}, "uint32"}, {{"uint32"}, "uint32"}, "Call(vura.cuda.elect_sync(uint32)->uint32): expected vura.cuda.elect_sync()->uint32"},
      {"vura.cuda.syncthreads_and", {{"bool"}, "int64"}, {{"bool"}, "int32"}, "Call(vura.cuda.syncthreads_and(bool)->int32): expected one predicate returning int64"},
      {"vura.cuda.syncthreads_or", {{"int32"}, "int64"}, {{"handle"}, "int64"}, "Call(vura.cuda.syncthreads_or(handle)->int64): predicate must be a scalar"},
      // Special registers, clocks, timers and markers
      {"vura.cuda.mov_sreg", {{"#32", "'%laneid"}, "int32"}, {{"#64", "'gridid"}, "int32"}, "Call(vura.cuda.mov_sreg(int32, )->int32): 64-bit fetch requires int64 result"},
      {"vura.cuda.thread_rank", {{}, "int32"}, {{}, "uint32"}, "Call(vura.cuda.thread_rank()->uint32): expected vura.cuda.thread_rank()->int32"},
      {"vura.cuda.clock64", {{}, "uint64"}, {{}, "int64"}, "Call(vura.cuda.clock64()->int64): expected vura.cuda.clock64()->uint64"},
      {"vura.timer_init_cuda", {{"handle", "handle", "handle", "int32", "int32"}, ""}, {{"handle", "handle", "handle", "int32"}, ""}, "Call(vura.timer_init_cuda(handle, handle, handle, int32)->): expected vura.timer_init_cuda(handle, handle, handle, int32, int32)->"},
      {"vura.timer_start_cuda", {{"int32", "handle", "handle", "handle", "int32", "bool"}, ""}, {{"int32", "handle", "handle", "handle", "int32", "int32"}, ""}, "Call(vura.timer_start_cuda(int32, handle, handle, handle, int32, int32)->): expected vura.timer_start_cuda(int32, handle, handle, handle, int32, bool)->"},
      {"vura.timer_end_cuda", {{"int32", "handle", "handle", "handle", "int32", "bool"}, ""}, {{"int32", "handle", "handle", "handle", "int32", "bool"}, "uint64"}, "Call(vura.timer_end_cuda(int32, handle, handle, handle, int32, bool)->uint64): expected vura.timer_end_cuda(int32, handle, handle, handle, int32, bool)->"},
      {"vura.timer_finalize_cuda", {{"handle", "handle", "handle", "int32", "bool"}, ""}, {{"handle", "handle", "int32", "bool"}, ""}, "Call(vura.timer_finalize_cuda(handle, handle, int32, bool)->): expected vura.timer_finalize_cuda(handle, handle, handle, int32, bool)->"},
      {"vura.cuda.quov_mark", {{"'phase"}, ""}, {{"uint32"}, ""}, "Call(vura.cuda.quov_mark(uint32)->): expected vura.cuda.quov_mark()->"},
      {"vura.cuda.quov_official_event", {{"int32", "'event"}, "uint32"}, {{"int32", "int32"}, "uint32"}, "Call(vura.cuda.quov_official_event(int32, int32)->uint32): expected vura.cuda.quov_official_event(int32, )->uint32"},
      {"vura.cuda.quov_range_end", {{"uint32"}, ""}, {{"int32"}, ""}, "Call(vura.cuda.quov_range_end(int32)->): expected vura.cuda.quov_range_end(uint32)->"},
      {"vura.cuda.quov_range_pop", {{}, ""}, {{}, "uint32"}, "Call(vura.cuda.quov_range_pop()->uint32): expected vura.cuda.quov_range_pop()->"},
      {"vura.cuda.quov_range_push", {{"'range"}, ""}, {{"'range"}, "uint32"}, "Call(vura.cuda.quov_range_push()->uint32): expected vura.cuda.quov_range_push()->"},
      {"vura.cuda.quov_range_start", {{"'range"}, "uint32"}, {{"'range"}, ""}, "Call(vura.cuda.quov_range_start()->): expected vura.cuda.quov_range_start()->uint32"},
      {"vura.cuda.quov_sentinel_token", {{"'token"}, "uint32"}, {{"'token", "'more"}, "uint32"}, "Call(vura.cuda.quov_sentinel_token(, )->uint32): expected vura.cuda.quov_sentinel_token()->uint32"},
      // Reductions
      {"vura.cuda.reduce_add_sync_u32", {{"uint32", "uint32"}, "uint32"}, {{"uint32", "int32"}, "uint32"}, "Call(vura.cuda.reduce_add_sync_u32(uint32, int32)->uint32): expected vura.cuda.reduce_add_sync_u32(uint32, uint32)->uint32"},
      {"vura.cuda.reduce_min_sync_u32", {{"uint32", "uint32"}, "uint32"}, {{"uint32", "uint32"}, "int32"}, "Call(vura.cuda.reduce_min_sync_u32(uint32, uint32)->int32): expected vura.cuda.reduce_min_sync_u32(uint32, uint32)->uint32"},
      {"vura.cuda.warp_reduce", {{"bfloat16", "'max", "#16"}, "bfloat16"}, {{"int32", "'prod", "#32"}, "int32"}, "Call(vura.cuda.warp_reduce(int32, , int32)->int32): operation must be sum, max, or min"},
      {"vura.cuda.cta_reduce", {{"float32", "'sum", "#4", "&shared"}, "float32"}, {{"float32", "'sum", "#3", "&shared"}, "float32"}, "Call(vura.cuda.cta_reduce(float32, , int32, handle)->float32): num_warps must be a power of two in [1, 32]"},
      // Addresses
      {"vura.address_of", {{"elem"}, "uint64"}, {{"int32"}, "handle"}, "Call(vura.address_of(int32)->handle): address_of requires a concrete TensorLoad"},
      {"vura.cuda.smem_addr_from_uint64", {{"uint64"}, "uint32"}, {{"uint32"}, "uint32"}, "Call(vura.cuda.smem_addr_from_uint64(uint32)->uint32): source address token must be handle or uint64"},
      {"vura.cuda.sm100_2sm_leader_smem_addr", {{"handle"}, "uint32"}, {{"handle"}, "uint64"}, "Call(vura.cuda.sm100_2sm_leader_smem_addr(handle)->uint64): expected one address token returning uint32"},
      {"vura.cuda.get_tmem_addr", {{"uint32", "int32", "uint32"}, "uint32"}, {{"uint32", "int32", "float32"}, "uint32"}, "Call(vura.cuda.get_tmem_addr(uint32, int32, float32)->uint32): column offset must be int32 or uint32"},
      {"vura.isnullptr", {{"handle"}, "bool"}, {{"uint64"}, "bool"}, "Call(vura.isnullptr(uint64)->bool): expected vura.isnullptr(handle)->bool"},
  };
  return rows;
}

TEST(PureExports, EveryHandlerLowersAndRefuses) {
  // The loop below checks only the rows it finds, so a row lost from the table would go unnoticed
  // without this count. Adding or removing a row means changing the number too.
  ASSERT_EQ(Rows().size(), 66u);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.op);
    Operands operands;
    // The whole list is compared, so one unexpected refusal fails the row. EXPECT lets the loop go
    // on, and the trace names the op that failed.
    EXPECT_EQ(Findings(operands.Kernel(CallOf(row.op, row.accepted, operands))), std::vector<std::string>{});
    // A second object keeps the accepted call's variables out of this kernel's parameters and
    // starts the names at a0 again.
    Operands refused;
    // Exactly one refusal is expected: a handler that reported a second reason for the same call
    // would fail here, even with the first text unchanged.
    EXPECT_EQ(Findings(refused.Kernel(CallOf(row.op, row.refused, refused))), std::vector<std::string>{row.refusal});
  }
}

// The accepted calls together in one kernel compile into a module that
// parses, with each family's engine calls in its warp function. The CTA
// reduction is left out: its scratch is a raw shared address, whose
// candidate tables the renderer does not write yet.
TEST(PureExports, AcceptedCallsCompile) {
  // All calls draw on this one object, because the single kernel has to declare the variables of
  // every call in it.
  Operands operands;
  std::vector<Any> calls;
  // Parameter names run on from row to row: the seven one-operand rows at the top take a0 to a6,
  // fdividef takes a7 and a8, and fma takes a9 to a11. Reordering the table therefore renames
  // parameters in the module.
  for (const Row& row : Rows()) {
    if (row.op != "vura.cuda.cta_reduce") calls.push_back(CallOf(row.op, row.accepted, operands));
  }
  // The thresholds are asked of the frontend itself, so the test holds no copy of them that could
  // fall out of step.
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  e2e::Outcome out =
      Frontend().Call("talvex_compile_module", {build::Array({operands.Kernel(calls)}), e2e::EmptySchema(), flags});
  // Failures can show at three levels, checked from the outside in: the export raises, the result
  // carries an error, or item 4 of the value holds the module's failure. Each check has to stop
  // the test, since the next one reads from what it has just confirmed.
  ASSERT_EQ(out.rc, 0) << out.kind() << ": " << out.message();
  ASSERT_TRUE(Entry(out.result, "error").is_none());
  Any value = Entry(out.result, "value");
  // The streamed message is evaluated only when the assertion fails, so the entry is read only
  // when item 4 is there.
  ASSERT_TRUE(Item(value, 4).is_none()) << Entry(Item(value, 4), "message").as_str();
  const std::string source(Item(value, 3).as_str());
  // Without rustfmt the syntax check is skipped and the fragments below are the only check on the
  // text.
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  // Each fragment is looked up from the start of the module, so their order here does not matter.
  // They stop before the operands, which keeps them independent of parameter numbering, but they
  // do spell out dtypes and variants. A change to the accepted calls in Rows can thus call for a
  // change here.
  for (const char* text : {
           "v2::reg::fma::<v2::reg::variant::F32Rn>(v2_context(ctx), ",
           "v2::warp::shfl_sync::<v2::warp::variant::Shfl<v2::reg::variant::U32, v2::warp::variant::Down>>(",
           "v2::warp::vote_sync::<v2::warp::variant::Ballot>(",
           "v2::warp::elect_sync(warp, v2_context(ctx), ",
           "v2::collective::cta_vote::<v2::collective::variant::Any>(",
           "v2::reg::cvt::<v2::reg::variant::Cvt<v2::reg::variant::U32, v2::reg::variant::I32>>(",
           "v2::reg::setp::<v2::reg::variant::Setp<v2::reg::variant::Bf16, v2::reg::variant::Gt>>(",
           "v2::warp::redux_sync::<v2::warp::variant::Redux<v2::reg::variant::U32, v2::warp::variant::Min>>(",
           ".generic_addresses_u64(&ctx, ctx.active_mask())?;",
           "get_tmem_addr(",
       }) {
    // Every missing fragment is reported in one run, by its own text and without the module
    // source.
    EXPECT_NE(source.find(text), std::string::npos) << text;
  }
}

// Pairs of one width whose bits no carrier models, and registers the
// engine does not model, fail the whole analysis as unmodeled, with the
// call as target.
TEST(PureExports, UnmodeledPayloads) {
  // This message holds no call signature, so one string serves both reinterpret cases. The two
  // literals join into a single text, which is compared in full.
  const std::string raw_payload =
      "raw payload reinterpret is not modeled for scalar low-precision/storage-only dtype; use an explicitly "
      "supported packed storage dtype";
  // The message is what the export reports in its error, not an entry of the manifest's
  // unsupported list as in Rows.
  struct Case {
    std::string op;
    Signature call;
    std::string message;
  };
  // These calls get past the checks that refuse the similar calls in Rows. float16 and bfloat16
  // are both 16 bits wide, so the width rule that stops int32 to int64 does not apply, and even a
  // cast of float8_e4m3fn to itself is unmodeled. The register read asks for 32 bits with an int32
  // result, which agree, so what remains is the register: "%clock64" is reported without its
  // percent sign.
  const Case cases[] = {
      {"vura.reinterpret", {{"float16"}, "bfloat16"}, raw_payload},
      {"vura.reinterpret", {{"float8_e4m3fn"}, "float8_e4m3fn"}, raw_payload},
      {"vura.cuda.mov_sreg", {{"#32", "'%clock64"}, "int32"},
       "Call(vura.cuda.mov_sreg(int32, )->int32): register \"clock64\" is not modeled at 32 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Operands operands;
    Any kernel = operands.Kernel(CallOf(c.op, c.call, operands));
    // The export is called directly because Findings keeps only the message of an error, while the
    // kind and the target are checked here as well.
    e2e::Outcome out = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), e2e::EmptySchema()});
    ASSERT_EQ(out.rc, 0) << out.kind() << ": " << out.message();
    Any failure = Entry(out.result, "error");
    // An unmodeled call still returns rc 0 and is told apart by this entry alone. The test stops
    // if it is none, since the checks below read its fields.
    ASSERT_FALSE(failure.is_none());
    EXPECT_EQ(Entry(failure, "kind").as_str(), "unmodeled");
    // The target is built from the op name, for example "call:vura.reinterpret", and carries no
    // operand dtypes.
    EXPECT_EQ(Entry(failure, "target").as_str(), "call:" + c.op);
    EXPECT_EQ(Entry(failure, "message").as_str(), c.message);
  }
}

}  // namespace
}  // namespace pure_exports_test
