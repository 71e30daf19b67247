// Parsing of the descriptor-building calls. The instruction descriptor is
// computed here, at compile time, from fields that must be static; the
// matrix descriptor depends on run-time addresses and is only recognised.
#include "frontend/emit/tcgen05/tcgen_descriptor_call.h"

#include <algorithm>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/tcgen05/tcgen_descriptor.h"
#include "frontend/quote.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"

namespace frontend::emit::tcgen_descriptor {
namespace {

using analyze::Failure;
using analyze::Result;

constexpr std::string_view kDenseOp = "vura.cuda.tcgen05_encode_instr_descriptor";
constexpr std::string_view kBlockOp = "vura.cuda.tcgen05_encode_instr_descriptor_block_scaled";
constexpr std::string_view kMatrixOp = "vura.cuda.tcgen05_encode_matrix_descriptor";

// Positions matter: dense_descriptor reads arguments 1 to 13 by index, relying on this list for
// their number and dtypes. A change here has to be mirrored there.
constexpr std::string_view kDenseSignature[] = {
    "handle", "", "", "", "int32", "int32", "int32", "bool", "bool", "int32", "bool", "bool", "bool", "bool",
};
// Five dtype strings follow the handle, then five int32 values, of which the first two, at indices
// 6 and 7, are not read as fields.
constexpr std::string_view kBlockSignature[] = {
    "handle", "", "", "", "", "", "int32", "int32", "int32", "int32", "int32",
    "bool", "bool", "int32", "bool", "bool", "bool",
};
// The second handle, at index 1, is the address that is tested for null.
constexpr std::string_view kMatrixSignature[] = {"handle", "handle", "int32", "int32", "int32"};

struct ArchLayout {
  std::string_view arch;
  std::string_view layout;
};
// The "a" and "f" variants of an architecture share one layout. The digits after "sm" in the
// layout name become the suffix of the engine's marker.
constexpr ArchLayout kArchLayouts[] = {
    {"sm_100a", "sm100"}, {"sm_100f", "sm100"}, {"sm_103a", "sm103"},
    {"sm_103f", "sm103"}, {"sm_107a", "sm107"}, {"sm_107f", "sm107"},
};

// A void value has the empty dtype name, as a string literal does.
Result<std::string> dtype_name(const tvm_ffi::ObjectRef& expr) {
  // Folds "void" into the empty name so that the signature tables and the void-return check can
  // both compare against a single spelling.
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (dtype.ok() && dtype.value() == "void") dtype.value().clear();
  return dtype;
}

// The simplified form of `expr`, which must be primitive.
Result<tvm::ir::PrimExpr> simplified(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr) {
  // The conversion comes before the simplifier, so an expression that is not primitive is reported
  // as a failure of its own and is not simplified.
  Result<tvm::ir::PrimExpr> prim = analyze::prim(expr);
  if (!prim.ok()) return prim;
  return analyze::catch_host([&] { return ctx.analyzer.simplify(prim.value()); });
}

// The value of an integer literal; a value beyond 64 signed bits is the
// host's ValueError.
Result<std::optional<int64_t>> literal_value(const tvm::ir::PrimExpr& expr) {
  // Three outcomes are kept apart: no value for an expression that is not an integer literal, the
  // value itself, or a failure when the value cannot be read. The kind test also justifies the
  // unchecked cast below.
  if (!analyze::is_object_of(expr, tvm::ir::Kind::IntImm)) return std::optional<int64_t>();
  return analyze::catch_host(
      [&] { return std::optional<int64_t>(tvm_compat::int_value(tvm::ir::IntImm::unchecked(expr))); });
}

// Reads the static fields of an instruction call in argument order; after
// the first failure nothing more is read.
class FieldReader {
 public:
  // Keeps a reference to the context and views of the arguments and prefix, so all of them must
  // outlive the reader. Indices are not checked; the signature must have been verified before.
  FieldReader(const analyze::Ctx& ctx, std::span<const tvm::ir::Expr> args, std::string_view prefix)
      : ctx_(ctx), args_(args), prefix_(prefix) {}

  std::string text(size_t i, std::string_view field) {
    // The label, such as "dense.d_dtype", names the field in the message when it is not static.
    return read<std::string>([&] { return analyze::static_string(args_[i], label(field)); });
  }
  int64_t integer(size_t i, std::string_view field) {
    return read<int64_t>(
        [&] { return static_int(ctx_, args_[i], label(field), "must specialize to a static integer"); });
  }
  bool flag(size_t i, std::string_view field) {
    return read<bool>([&] { return static_bool(ctx_, args_[i], label(field)); });
  }
  // Must be tested before any field that was read is used, because a failed read returns a default
  // value that looks like a real one.
  std::optional<Failure> failure;

 private:
  std::string label(std::string_view field) const { return std::string(prefix_) + "." + std::string(field); }
  template <class T, class Read>
  T read(Read&& reader) {
    // Keeps the first failure and skips later reads, so the error that is reported belongs to the
    // earliest bad argument in reading order.
    if (failure) return T();
    Result<T> value = reader();
    if (value.ok()) return std::move(value).value();
    failure = std::move(value).failure();
    return T();
  }

  const analyze::Ctx& ctx_;
  std::span<const tvm::ir::Expr> args_;
  std::string_view prefix_;
};

// Expects arguments that already match kDenseSignature. Reads them by position into the field
// struct and leaves all judgement of the values to the encoder.
Result<uint64_t> dense_descriptor(const analyze::Ctx& ctx, std::span<const tvm::ir::Expr> args) {
  FieldReader r(ctx, args, "dense");
  DenseInstrFields f;
  f.d_dtype = r.text(1, "d_dtype");
  f.a_dtype = r.text(2, "a_dtype");
  f.b_dtype = r.text(3, "b_dtype");
  f.m = r.integer(4, "M");
  f.n = r.integer(5, "N");
  f.k = r.integer(6, "K");
  f.transpose_a = r.flag(7, "trans_a");
  f.transpose_b = r.flag(8, "trans_b");
  f.cta_group = r.integer(9, "n_cta_groups");
  f.negate_a = r.flag(10, "neg_a");
  f.negate_b = r.flag(11, "neg_b");
  f.saturate_d = r.flag(12, "sat_d");
  f.sparse = r.flag(13, "is_sparse");
  // Without this test the encoder would see defaults, for instance M=0, and report an invalid
  // shape in place of the argument that is not static.
  if (r.failure) return std::move(*r.failure);
  return encode_dense_instr_descriptor_fields(f);
}

// Arguments 6 and 7 are checked for their dtype only.
Result<uint64_t> block_scaled_descriptor(const analyze::Ctx& ctx, std::span<const tvm::ir::Expr> args) {
  FieldReader r(ctx, args, "block");
  BlockScaledInstrFields f;
  f.d_dtype = r.text(1, "d_dtype");
  f.a_dtype = r.text(2, "a_dtype");
  f.b_dtype = r.text(3, "b_dtype");
  f.sfa_dtype = r.text(4, "sfa_dtype");
  f.sfb_dtype = r.text(5, "sfb_dtype");
  // Continues at index 8, past the two unread int32 arguments, so the indices from here on are two
  // more than a plain count of the fields would give.
  f.m = r.integer(8, "M");
  f.n = r.integer(9, "N");
  f.k = r.integer(10, "K");
  f.transpose_a = r.flag(11, "trans_a");
  f.transpose_b = r.flag(12, "trans_b");
  f.cta_group = r.integer(13, "n_cta_groups");
  f.negate_a = r.flag(14, "neg_a");
  f.negate_b = r.flag(15, "neg_b");
  f.sparse = r.flag(16, "is_sparse");
  if (r.failure) return std::move(*r.failure);
  return encode_block_scaled_instr_descriptor_fields(f);
}

}  // namespace

// Simplifies first, so an expression such as 64 * 2 is accepted as 128. A failure to simplify or
// to read the literal is passed on unchanged; the Unsupported message is kept for expressions that
// stay symbolic.
Result<int64_t> static_int(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr, std::string_view description,
                           std::string_view suffix) {
  Result<tvm::ir::PrimExpr> value = simplified(ctx, expr);
  if (!value.ok()) return std::move(value).failure();
  Result<std::optional<int64_t>> literal = literal_value(value.value());
  if (!literal.ok()) return std::move(literal).failure();
  if (literal.value()) return *literal.value();
  // Prints the simplified form, which shows what was left over after folding.
  Result<std::string> printed = analyze::repr_text(value.value());
  if (!printed.ok()) return std::move(printed).failure();
  return Failure::unsupported(std::string(description) + " " + std::string(suffix) + ", got " + printed.value());
}

Result<bool> static_bool(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr, std::string_view description) {
  Result<tvm::ir::PrimExpr> value = simplified(ctx, expr);
  if (!value.ok()) return std::move(value).failure();
  // An integer literal alone is not enough: an int32 1 is refused, since the dtype of the
  // simplified value has to be bool.
  if (analyze::prim_dtype_text(value.value()) == "bool") {
    Result<std::optional<int64_t>> literal = literal_value(value.value());
    if (!literal.ok()) return std::move(literal).failure();
    if (literal.value()) return *literal.value() != 0;
  }
  // Prints the expression as it was passed in, unlike static_int, which prints the simplified one.
  Result<std::string> printed = analyze::repr_text(expr);
  if (!printed.ok()) return std::move(printed).failure();
  return Failure::unsupported(std::string(description) + " must specialize to a static bool, got " +
                              printed.value());
}

// Answers false for whatever is not provably null, including an address known only at run time, so
// false does not mean that the handle is non-null.
Result<bool> null_handle(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr) {
  Result<std::optional<std::string>> op = analyze::call_op_name(expr);
  if (!op.ok()) return std::move(op).failure();
  if (op.value() != "vura.reinterpret") return false;
  const tvm::ir::Call call = tvm::ir::Call::unchecked(expr);
  if (call->args.size() != 1) return false;
  Result<int64_t> value = static_int(ctx, call->args[0], "null handle", "must be a static integer");
  if (value.ok()) return value.value() == 0;
  // An Unsupported failure means the operand is no static integer, which is an ordinary answer
  // here; other kinds of failure are real errors and must not be swallowed.
  if (value.failure().get_if<Failure::Unsupported>()) return false;
  return std::move(value).failure();
}

// Collects all the dtype names before comparing, so that the message can list the actual arguments
// next to the expected ones.
std::optional<Failure> require_signature(std::string_view op, std::span<const tvm::ir::Expr> args,
                                         std::span<const std::string_view> expected) {
  std::vector<std::string> actual;
  for (const tvm::ir::Expr& arg : args) {
    Result<std::string> dtype = dtype_name(arg);
    if (!dtype.ok()) return std::move(dtype).failure();
    actual.push_back(std::move(dtype).value());
  }
  // The form with both end iterators also compares the lengths, so a missing or extra argument is
  // refused. The index-based readers depend on that.
  if (std::equal(actual.begin(), actual.end(), expected.begin(), expected.end())) return std::nullopt;
  return Failure::unsupported(std::string(op) + " expects exact arguments " +
                              quoted_list(std::vector<std::string>(expected.begin(), expected.end())) +
                              ", got " + quoted_list(actual));
}

// Matches the operation name, then checks the void result and the signature, and only then looks
// into the arguments. An empty optional tells the caller that this is some other expression, while
// a failure means that it is a descriptor call which cannot be accepted.
Result<std::optional<TcgenDescriptorCall>> parse_tcgen_descriptor_call(const analyze::Ctx& ctx,
                                                                       const tvm_ffi::ObjectRef& expr) {
  Result<std::optional<std::string>> name = decode::call_name(expr);
  if (!name.ok()) return std::move(name).failure();
  // An expression without a call name becomes an empty string, which equals none of the three
  // operations and so ends in the empty result.
  const std::string op = name.value().value_or("");
  std::span<const std::string_view> signature;
  if (op == kDenseOp) {
    signature = kDenseSignature;
  } else if (op == kBlockOp) {
    signature = kBlockSignature;
  } else if (op == kMatrixOp) {
    signature = kMatrixSignature;
  } else {
    return std::optional<TcgenDescriptorCall>();
  }
  Result<std::string> dtype = dtype_name(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (!dtype.value().empty()) return Failure::unsupported(op + " must return void, got " + dtype.value());
  const tvm::ir::Call call = tvm::ir::Call::unchecked(expr);
  std::vector<tvm::ir::Expr> args;
  for (int64_t i = 0; i < call->args.size(); ++i) args.push_back(call->args[i]);
  // Has to precede the indexed accesses below, as neither args[1] nor the field readers check
  // bounds.
  if (auto failure = require_signature(op, args, signature)) return std::move(*failure);

  if (op == kMatrixOp) {
    // Evaluated before the arguments are moved into the result.
    Result<bool> null = null_handle(ctx, args[1]);
    if (!null.ok()) return std::move(null).failure();
    return std::optional<TcgenDescriptorCall>(MatrixDescriptorCall{std::move(args), null.value()});
  }
  // Illegal field values surface here as the encoder's failure, so an instruction descriptor that
  // reaches the result has passed all its checks.
  Result<uint64_t> descriptor = op == kDenseOp ? dense_descriptor(ctx, args) : block_scaled_descriptor(ctx, args);
  if (!descriptor.ok()) return std::move(descriptor).failure();
  return std::optional<TcgenDescriptorCall>(InstrDescriptorCall{descriptor.value(), std::move(args)});
}

// Treats a missing architecture as an error, in contrast to tcgen_descriptor_variant, which falls
// back to sm100.
Result<std::string> require_tcgen_descriptor_layout(const tvm::vura::stmt::PrimFunc& func) {
  Result<std::optional<std::string>> arch = analyze::cuda_arch(func);
  if (!arch.ok()) return std::move(arch).failure();
  if (!arch.value()) {
    return Failure::unsupported("TCGEN descriptors require PrimFunc attribute " + frontend::quoted("vura.cuda_arch") +
                                " to select exact SM100/SM103/SM107 descriptor semantics");
  }
  for (const ArchLayout& row : kArchLayouts) {
    if (row.arch == *arch.value()) return std::string(row.layout);
  }
  // Sorted so that the list in the message does not depend on the order of the table rows.
  std::vector<std::string_view> names;
  for (const ArchLayout& row : kArchLayouts) names.push_back(row.arch);
  std::sort(names.begin(), names.end());
  std::string expected;
  for (std::string_view n : names) expected += (expected.empty() ? "" : ", ") + std::string(n);
  return Failure::unsupported("TCGEN descriptors have unsupported CUDA architecture " + frontend::quoted(*arch.value()) +
                              "; expected one of " + expected);
}

// Defaults to sm100 only when the attribute is absent. An attribute that is present but names an
// unlisted architecture still fails through require_tcgen_descriptor_layout, so it cannot silently
// receive the sm100 layout.
Result<std::string> tcgen_descriptor_variant(const tvm::vura::stmt::PrimFunc& func) {
  Result<std::optional<std::string>> arch = analyze::cuda_arch(func);
  if (!arch.ok()) return std::move(arch).failure();
  std::string layout = "sm100";
  if (arch.value()) {
    Result<std::string> required = require_tcgen_descriptor_layout(func);
    if (!required.ok()) return required;
    layout = std::move(required).value();
  }
  // Drops the leading "sm" and puts "Sm" in its place: "sm103" gives "103" and so the marker
  // ending in MatrixDescriptorSm103. Layout names must keep that two-letter prefix.
  return "v2::tcgen05::variant::MatrixDescriptorSm" + layout.substr(2);
}

}  // namespace frontend::emit::tcgen_descriptor
