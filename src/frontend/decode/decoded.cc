/*
 * Builds a Decoded record from a call expression and matches it to a registry row, and answers
 * smaller questions about a call's name, pointer operands and buffer. Decoded::new_ must succeed
 * first: it settles op_name, arguments, dtype and PTX payload, which entry then uses for its
 * lookup and for its refusal text. Two spellings of a name are in play: the registry lookup uses
 * the canonical or payload name, while the pointer and buffer queries compare the raw callee name.
 */
#include "frontend/decode/decoded.h"

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/emit/core/ptx_addr.h"
#include "frontend/emit/tma/raw_tma.h"

namespace frontend::decode {
namespace {

using tvm::ir::Kind;
using Pointer = PointerCall::Kind;

// In each row first_operand + operand_count is at most arity, which keeps pointer_call's indexing
// inside the argument list once the arity test has passed. A new row must keep to this.
struct PointerRow {
  std::string_view name;
  int64_t arity;
  bool exact;  // exactly `arity` arguments, else at least
  Pointer kind;
  int64_t first_operand;
  int64_t operand_count;
};

// By raw callee name, before canonicalisation.
constexpr PointerRow kPointerRows[] = {
    {"vura.address_of", 1, true, Pointer::kAddressOf, 0, 1},
    {"prim.if_then_else", 3, true, Pointer::kSelect, 1, 2},
    {"vura.tvm_access_ptr", 2, false, Pointer::kForward, 1, 1},
    {"vura.ptx.addr", 1, false, Pointer::kForward, 0, 1},
    {"vura.reinterpret", 1, false, Pointer::kForward, 0, 1},
    {"vura.ptr_byte_offset", 1, false, Pointer::kForward, 0, 1},
    {"vura.handle_add_byte_offset", 1, false, Pointer::kForward, 0, 1},
    {"vura.cuda.smem_addr_from_u64", 1, false, Pointer::kForward, 0, 1},
    {"vura.cuda.sm100_mbarrier_addr", 1, false, Pointer::kForward, 0, 1},
    {"vura.cuda.cvta_generic_to_shared", 1, false, Pointer::kForward, 0, 1},
};

constexpr std::string_view kVuraPrefix = "vura.";
constexpr std::string_view kCudaPrefix = "cuda_";

// Compares the exact type index, and a null reference gives false before its index is read. The
// unchecked cast in Decoded::new_ relies on this test.
bool is_call(const tvm_ffi::ObjectRef& expr) {
  return expr && expr.type_index() == tvm::ir::type_index(Kind::Call);
}

// A wrapper may stand only in an address operand that allows an immediate
// offset, and must be well formed.
Check check_address_wrappers(const analyze::Ctx& ctx, const DecodedPtx& ptx) {
  for (const PtxOperand& operand : ptx.operands) {
    for (const Lane& lane : operand.values) {
      // A sunk lane holds no expression, so there is nothing to inspect and nothing to
      // dereference.
      if (!lane) continue;
      Result<bool> wrapper = emit::ptx_addr::is_addr_call(*lane);
      if (!wrapper.ok()) return std::move(wrapper).failure();
      if (!wrapper.value()) continue;
      if (operand.kind != "addr" || !operand.allow_imm_offset) {
        return Failure::unsupported(ptx.op_name + ": operand '" + operand.name +
                                    "' does not support T.ptx.addr");
      }
      // The parts themselves are dropped; the split is run only so that an ill-formed wrapper
      // fails here, before the record is built.
      auto parts = emit::ptx_addr::ptx_addr_parts(ctx, *lane);
      if (!parts.ok()) return std::move(parts).failure();
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Decoded> Decoded::new_(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                              std::vector<tvm::ir::Var> tensor_map_params,
                              std::optional<int64_t> site) {
  if (!is_call(expr)) return Failure::host("ValueError", "call decoding expects a VURa Call");
  tvm::ir::Call call = tvm::ir::Call::unchecked(expr);
  Result<std::optional<std::string>> name = analyze::call_op_name(*call.get());
  if (!name.ok()) return std::move(name).failure();
  // A call whose callee is not an operator is reported as not covered, whereas an expression that
  // is no call at all is a host ValueError.
  if (!name.value()) return Failure::not_covered("call without an Op callee");

  Decoded d(tvm::ir::Expr::unchecked(expr), call);
  d.site = site;
  d.tensor_map_params = std::move(tensor_map_params);
  if (is_ptx_table_name(*name.value())) {
    Result<DecodedPtx> ptx = ctx.ptx_cache.ptx_decoded(expr);
    if (!ptx.ok()) return std::move(ptx).failure();
    if (Check refused = check_address_wrappers(ctx, ptx.value())) return *std::move(refused);
    // Copied before the next line moves the payload, name included, into the record.
    d.op_name = ptx.value().op_name;
    d.ptx = std::move(ptx).value();
  } else {
    d.op_name = canonical_op_name(*name.value());
  }
  const auto& args = call->args;
  d.args.reserve(static_cast<size_t>(args.size()));
  for (int64_t i = 0; i < args.size(); ++i) d.args.push_back(args[i]);
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  d.dtype = std::move(dtype).value();
  return d;
}

Result<const schema::OpRow*> Decoded::entry(const analyze::Ctx& ctx) const {
  // Asked before the registry, so the address of a TensorMap parameter gets the contextual row
  // even if op_name has a row of its own.
  Result<bool> tensor_map = emit::raw_tma::is_tensor_map_address_call(
      ctx, call, std::span<const tvm::ir::Var>(tensor_map_params));
  if (!tensor_map.ok()) return std::move(tensor_map).failure();
  if (tensor_map.value()) return &schema::tensor_map_address_row();

  if (const schema::OpRow* row = ctx.schema.op(op_name)) {
    if (row->support == schema::Support::rejected) {
      return Failure::unsupported(op_name + " is unsupported: " + std::string(row->reason));
    }
    return row;
  }
  // The refusal shows the raw callee name, not op_name, followed by the argument and result
  // dtypes. A call of vura.foo on int32 and float32 returning int32 starts "Call(vura.foo(int32,
  // float32)->int32): unregistered raw call".
  Result<std::optional<std::string>> name = analyze::call_op_name(*call.get());
  if (!name.ok()) return std::move(name).failure();
  std::string signature = "Call(" + name.value().value_or("") + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    Result<std::string> arg_dtype = analyze::dtype_of(args[i]);
    if (!arg_dtype.ok()) return std::move(arg_dtype).failure();
    if (i > 0) signature += ", ";
    signature += arg_dtype.value();
  }
  return Failure::unsupported(signature + ")->" + dtype +
                              "): unregistered raw call (no TalVex classifier registration)");
}

// Only the first underscore after "cuda" changes: "vura.cuda_a_b" becomes "vura.cuda.a_b".
// "vura.cuda_a.b" stays as it is because of its further dot, and "vura.cuda.a" is already
// canonical.
std::string canonical_op_name(std::string_view name) {
  if (!name.starts_with(kVuraPrefix)) return std::string(name);
  std::string_view rest = name.substr(kVuraPrefix.size());
  if (rest.find('.') != std::string_view::npos || !rest.starts_with(kCudaPrefix)) {
    return std::string(name);
  }
  return "vura.cuda." + std::string(rest.substr(kCudaPrefix.size()));
}

Result<std::optional<std::string>> call_name(const tvm_ffi::ObjectRef& expr) {
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok() || !name.value()) return name;
  return std::optional<std::string>(canonical_op_name(*name.value()));
}

// A name outside the table, or a listed one with the wrong number of arguments, gives kNotPointer
// and no failure, so callers must test the kind before reading operands. For "prim.if_then_else"
// on (c, a, b) the row starts at index 1 and takes two, giving kSelect with a and b; the condition
// is left out.
Result<PointerCall> pointer_call(const tvm::ir::Call& call) {
  Result<std::optional<std::string>> name = analyze::call_op_name(*call.get());
  if (!name.ok()) return std::move(name).failure();
  if (!name.value()) return PointerCall{};
  const int64_t n = call->args.size();
  for (const PointerRow& row : kPointerRows) {
    if (row.name != *name.value()) continue;
    // Rows that are not exact accept extra trailing arguments, such as the offset of a byte-offset
    // call, and do not report them.
    if (row.exact ? n != row.arity : n < row.arity) return PointerCall{};
    PointerCall out{row.kind, {}};
    for (int64_t i = 0; i < row.operand_count; ++i) {
      out.operands.push_back(call->args[row.first_operand + i]);
    }
    return out;
  }
  return PointerCall{};
}

Result<std::optional<tvm::vura::BufferVar>> projected_buffer(const tvm_ffi::ObjectRef& expr) {
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  // The name test also guards the unchecked cast below: only a call with an operator callee has a
  // name to match.
  if (!name.value() || *name.value() != "vura.buffer_data") {
    return std::optional<tvm::vura::BufferVar>();
  }
  const auto& args = tvm::ir::Call::unchecked(expr)->args;
  if (args.size() != 1) return std::optional<tvm::vura::BufferVar>();
  return analyze::as_buffer(args[0]);
}

}  // namespace frontend::decode
