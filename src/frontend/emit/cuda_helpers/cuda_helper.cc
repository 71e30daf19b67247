// Recognition of reviewed CUDA helper calls: the helper table (names,
// operand and result dtypes, the body description of refusals), the operand
// checks of the helpers that reach memory, and the kernel scan that asks
// whether a helper needs the tensor-map registry.
#include "frontend/emit/cuda_helpers/cuda_helper.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/decode/decoded.h"
#include "frontend/quote.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/type.h"

namespace frontend::emit::cuda_helper {

using analyze::Failure;

namespace cuda_helper_detail {

using tvm::ir::Kind;
using tvm::ir::is_kind;
using Kind8 = KnownCudaFuncKind;
using Dtypes = std::vector<std::string_view>;

// The nested spelling of the operator. The flat spelling is a different string and is turned down
// separately by the parser.
constexpr std::string_view kOp = "vura.cuda.func_call";
constexpr std::string_view kNonHelper = "CUDA-helper lowerer received a non-helper call";
// Two pointers followed by nine uint32 values, eleven operands in all. It must stay defined above
// kHelperRows, which copies it during initialization, and that runs in order of definition within
// this file.
const Dtypes kNine = {"handle", "handle", "uint32", "uint32", "uint32", "uint32",
                          "uint32", "uint32", "uint32", "uint32", "uint32"};

// One reviewed helper; "" as result for a helper that returns nothing.
struct HelperRow {
  std::string_view name;
  Dtypes operands;
  // Compared directly with what helper_dtype gives for the call, where "" also means no pointer or
  // primitive type.
  std::string_view result;
  // Completes the message "body does not match the ...". The dimension and stride rows end in a
  // space because the ordinal and the word "replacement" are appended to them.
  std::string_view description;
};

// The position of a row is the numeric value of its KnownCudaFuncKind, and lookups go both ways by
// that index. Adding, removing or moving a row therefore needs the same change in the enum;
// otherwise a name resolves to another helper's signature and rules.
const std::array<HelperRow, kKnownCudaFuncKinds> kHelperRows = {{
    {"combine_int_frac_ex2", {"float32", "float32"}, "float32", "validated bit-composition implementation"},
    {"morvanta_fmaf_rn", {"float32", "float32", "float32"}, "float32",
     "validated fused round-to-nearest float32 implementation"},
    {"morvanta_rsqrtf", {"float32"}, "float32", "validated float32 reciprocal-square-root implementation"},
    {"morvanta_tanh_approx", {"float32"}, "float32", "validated tanh.approx.f32 implementation"},
    {"tensor_map_acquire", {"handle"}, "", "validated TensorMap acquire fence"},
    {"tensor_map_release", {}, "", "validated TensorMap release fence"},
    {"tensor_map_replace_global_address", {"handle", "handle"}, "", "validated TensorMap global-address replacement"},
    {"tensor_map_replace_global_dim", {"handle", "uint32"}, "", "validated TensorMap global-dimension "},
    {"tensor_map_replace_global_stride", {"handle", "uint64"}, "", "validated TensorMap global-stride "},
    {"tvm_builtin_fma_scale_sub_f32x2", {"uint64", "uint64", "uint64"}, "uint64",
     "validated packed float32 FMA implementation"},
    {"gdn_cp_prefill_predicated_gamma", {"uint32", "uint32", "uint32"}, "float32",
     "validated predicated shared-load exp2 implementation"},
    {"gdn_lg2_approx_ftz", {"float32"}, "float32", "validated lg2.approx.ftz.f32 implementation"},
    {"tvm_builtin_opaque_sm_idx_u32", {"uint32"}, "uint32", "validated register-move identity implementation"},
    {"tvm_builtin_opaque_warp_id", {"int32"}, "int32", "validated register-move identity implementation"},
    {"tvm_builtin_tcgen05_mma_mxf4_block32_ss", {"uint32", "uint64", "uint64", "uint32", "uint32", "uint32", "uint32"},
     "", "validated CTA1 MXF4 block32 TCGEN05 MMA implementation"},
    {"shl_u32_clamp", {"uint32", "uint32"}, "uint32", "validated PTX clamping-shift implementation"},
    {"tvm_builtin_mqa_fp4_wrelu_reduce_64", {"handle", "handle"}, "float32",
     "validated 64-element packed weighted-ReLU reduction"},
    {"tvm_builtin_mqa_fp8_wrelu_reduce_64", {"handle", "handle"}, "float32",
     "validated 64-element packed weighted-ReLU reduction"},
    {"vura_prefetch_l2", {"handle"}, "", "validated L2 prefetch implementation"},
    {"vura_relu2_fma_f32x2", {"handle", "uint64", "uint64", "uint64"}, "",
     "validated packed two-lane weighted-ReLU FMA implementation"},
    {"tvm_builtin_smem_desc_add_16B_offset", {"uint64", "int32"}, "uint64",
     "validated low-32-bit wrapping descriptor offset"},
    {"smem_desc_make_lo_uniform", {"handle"}, "", "validated lane-zero low-32-bit descriptor broadcast"},
    {"tvm_builtin_st_async_cluster_task_info", kNine, "", "validated remote 32-byte task-info store implementation"},
}};

// The names that select a kind besides its own.
constexpr std::pair<std::string_view, Kind8> kAliases[] = {
    {"gdn_tensormap_acquire", Kind8::kTensorMapAcquire},
    {"gdn_tensormap_release", Kind8::kTensorMapRelease},
    {"gdn_tensormap_replace_global_address", Kind8::kTensorMapReplaceGlobalAddress},
    {"morvanta_tensormap_acquire", Kind8::kTensorMapAcquire},
};
// Names that carry an ordinal: prefix, kind, largest ordinal.
struct IndexedName {
  // Includes the trailing underscore, so that exactly one digit is left after it.
  std::string_view prefix;
  Kind8 kind;
  // Inclusive: a maximum of 4 admits five ordinals, 0 to 4.
  size_t maximum;
};
constexpr IndexedName kIndexedNames[] = {
    {"gdn_tensormap_replace_global_dim_", Kind8::kTensorMapReplaceGlobalDim, 4},
    {"gdn_tensormap_replace_global_stride_", Kind8::kTensorMapReplaceGlobalStride, 3},
};

// The operand rules of the helpers that read or write through pointers:
// the operand count and its message, then the checked operands by role.
using OperandCheck = Result<std::monostate> (*)(const tvm::ir::Expr&, std::string_view);
// The operand index counts from 0 after the name argument has been removed. The role text starts
// with a space because it is appended straight to the quoted helper name.
struct RoleCheck {
  size_t operand;
  std::string_view role;
  OperandCheck check;
};
// The count is tested before any check runs, and the checks index the operands without a bounds
// test of their own. Each operand index must therefore be below the count, and the count must
// agree with the helper's row in kHelperRows, or no call could pass both tests.
struct OperandRules {
  Kind8 kind;
  size_t count;
  std::string_view count_message;
  std::vector<RoleCheck> checks;
};
// Holds at most one entry for a kind. A helper without an entry is judged by its signature and
// body alone.
const OperandRules kOperandRules[] = {
    {Kind8::kMqaFp4WreluReduce64, 2, " expects two pointer arguments",
     {{0, " accum", &require_local_f32_array_address}, {1, " weights", &require_local_f32_array_address}}},
    {Kind8::kMqaFp8WreluReduce64, 2, " expects two pointer arguments",
     {{0, " accum", &require_local_f32_array_address}, {1, " weights", &require_local_f32_array_address}}},
    {Kind8::kRelu2FmaF32x2, 4, " expects a destination and three operands",
     {{0, " destination", &require_local_u64_address}}},
    {Kind8::kSmemDescMakeLoUniform, 1, " expects one destination", {{0, " destination", &require_local_u64_address}}},
    {Kind8::kStAsyncClusterTaskInfo, 11, " expects two pointers, a CTA rank, and eight uint32 values",
     {{0, " destination", &require_concrete_buffer_pointer}, {1, " barrier", &require_concrete_buffer_pointer}}},
};

// Produces the Unsupported kind of failure, which the kernel scan skips over. The rest of the
// message has to bring its own leading space.
Failure helper_failure(std::string_view shown, std::string_view rest) {
  return Failure::unsupported("vura.cuda.func_call helper " + std::string(shown) + std::string(rest));
}

std::optional<std::string> static_text(const tvm_ffi::ObjectRef& arg) {
  if (!arg || arg.type_index() != tvm::ir::type_index(Kind::StringImm)) return std::nullopt;
  return tvm::ir::StringImm::unchecked(arg)->value.str();
}

// The ordinal is set only for names matched through kIndexedNames and stays empty for aliases and
// plain names.
struct Resolved {
  Kind8 kind;
  std::optional<size_t> ordinal;
};

// Tries aliases, then indexed names, then the table's own names. For example,
// "gdn_tensormap_replace_global_stride_2" gives the stride kind with ordinal 2, while the same
// name ending in 4 exceeds the maximum, matches no table name either, and comes back empty.
std::optional<Resolved> resolve_name(std::string_view name) {
  for (const auto& [alias, kind] : kAliases) {
    if (name == alias) return Resolved{kind, std::nullopt};
  }
  for (const IndexedName& indexed : kIndexedNames) {
    if (std::optional<size_t> ordinal = parse_indexed(name, indexed.prefix, indexed.maximum)) {
      return Resolved{indexed.kind, ordinal};
    }
  }
  // The bare names of the dimension and stride replacements carry no
  // ordinal, which their lowering needs: they count as unknown names.
  std::optional<Kind8> kind = kind_from_value(name);
  if (!kind || *kind == Kind8::kTensorMapReplaceGlobalDim || *kind == Kind8::kTensorMapReplaceGlobalStride) {
    return std::nullopt;
  }
  return Resolved{*kind, std::nullopt};
}

// Spells an empty result as "void", so the message shows what the call should have looked like
// even for helpers that return nothing.
std::string signature_text(const HelperRow& row) {
  std::vector<std::string> operands(row.operands.begin(), row.operands.end());
  return " requires " + quoted_list(operands) + " -> " + std::string(row.result.empty() ? "void" : row.result);
}

// The operand counts are compared before the loop, which walks the row's dtypes and indexes the
// call's operands in step with them.
bool signature_matches(const HelperRow& row, const tvm::ir::Call& call, const std::vector<tvm::ir::Expr>& operands) {
  if (helper_dtype(call) != row.result || operands.size() != row.operands.size()) return false;
  size_t i = 0;
  for (std::string_view dtype : row.operands) {
    if (helper_dtype(operands[i++]) != dtype) return false;
  }
  return true;
}

// The buffer a load reads, when its buffer field is a buffer variable.
std::optional<tvm::vura::BufferVar> load_buffer(const tvm::ir::TensorLoad& load) {
  return analyze::as_buffer(load->buffer);
}

// A missing buffer answers false, so callers may pass the result of load_buffer on without testing
// it.
bool is_local_of(const std::optional<tvm::vura::BufferVar>& buffer, std::string_view dtype) {
  return buffer && analyze::buffer_scope(*buffer) == "local" && analyze::buffer_dtype(*buffer) == dtype;
}

}  // namespace cuda_helper_detail

// The inverse of kind_from_value. The index is not range-checked, so the argument must be one of
// the enumerators that have a row.
std::string_view kind_value(KnownCudaFuncKind kind) {
  return cuda_helper_detail::kHelperRows[static_cast<size_t>(kind)].name;
}

// Matches only the names in the table; aliases and names with an ordinal are unknown here and are
// handled by resolve_name.
std::optional<KnownCudaFuncKind> kind_from_value(std::string_view text) {
  for (size_t i = 0; i < kKnownCudaFuncKinds; ++i) {
    if (cuda_helper_detail::kHelperRows[i].name == text) return static_cast<KnownCudaFuncKind>(i);
  }
  return std::nullopt;
}

// Accepts the prefix plus a single digit, so "..._10" is refused by length and a maximum above 9
// would admit nothing more. The digit test precedes the subtraction, which keeps the cast to
// size_t from seeing a negative number.
std::optional<size_t> parse_indexed(std::string_view name, std::string_view prefix, size_t maximum) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 1) return std::nullopt;
  const char digit = name.back();
  if (digit < '0' || digit > '9' || static_cast<size_t>(digit - '0') > maximum) return std::nullopt;
  return static_cast<size_t>(digit - '0');
}

// An empty string covers both a missing type and a type that is neither pointer nor primitive. No
// operand column in the table holds "", so such an operand never matches.
std::string helper_dtype(const tvm_ffi::ObjectRef& object) {
  std::optional<tvm::ir::Type> ty = analyze::expr_type(object);
  if (!ty) return "";
  if (tvm::ir::is_kind(ty->type_index(), tvm::ir::Kind::PointerType)) return "handle";
  std::optional<tvm_ffi::DataType> dtype = analyze::prim_dtype(*ty);
  return dtype ? analyze::dtype_text(*dtype) : "";
}

// Has three outcomes: a failure when the operator name or the arguments cannot be read, an empty
// optional when the expression is not the address of a tensor load, and otherwise the load itself.
// Callers test for failure first and then word their own refusal for the empty case.
Result<std::optional<tvm::ir::TensorLoad>> address_of_load(const tvm_ffi::ObjectRef& expr) {
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  if (name.value() != "vura.address_of") return std::optional<tvm::ir::TensorLoad>();
  return analyze::catch_host([&]() -> std::optional<tvm::ir::TensorLoad> {
    // The cast is unchecked and relies on the operator name compared just above.
    const auto& args = tvm::ir::Call::unchecked(expr)->args;
    if (args.size() != 1) return std::nullopt;
    tvm_ffi::ObjectRef element = args[0];
    if (!element || element.type_index() != tvm::ir::type_index(tvm::ir::Kind::TensorLoad)) return std::nullopt;
    return tvm::ir::TensorLoad::unchecked(element);
  });
}

// Looks at the expression's type only, not at what it points into. A pointer to a non-primitive
// element still gives a pair, with "" as its dtype, so comparisons with a named dtype fail.
std::optional<std::pair<std::string, std::string>> pointer_scope_and_dtype(const tvm_ffi::ObjectRef& expr) {
  std::optional<tvm::ir::Type> ty = analyze::expr_type(expr);
  if (!ty || !tvm::ir::is_kind(ty->type_index(), tvm::ir::Kind::PointerType)) return std::nullopt;
  const auto* pointer = tvm::ir::PointerType::unchecked(*ty).get();
  std::optional<tvm_ffi::DataType> element = analyze::prim_dtype(pointer->element_type);
  return std::pair<std::string, std::string>{pointer->storage_scope.str(),
                                             element ? analyze::dtype_text(*element) : ""};
}

// Requires the operand to point at the start of a run of at least 64 float32 elements in local
// storage. The pointer type and the buffer's own declaration are checked separately, since each
// carries its own scope and dtype. Only the last dimension counts as the run: shape [2, 64] with
// indices [1, 0] passes, while shape [64, 2] with indices [0, 0] is refused with "got 2".
Result<std::monostate> require_local_f32_array_address(const tvm::ir::Expr& operand, std::string_view role) {
  using cuda_helper_detail::load_buffer;
  constexpr int64_t kMinimum = 64;
  auto refuse = [&](std::string rest) { return Failure::unsupported(std::string(role) + rest); };
  Result<std::optional<tvm::ir::TensorLoad>> load = address_of_load(operand);
  if (!load.ok()) return std::move(load).failure();
  if (!load.value()) return refuse(" must be address_of a local float32 array element");
  // An expression without a pointer type gives an empty optional, which compares unequal to the
  // pair and is refused as well.
  if (pointer_scope_and_dtype(operand) != std::pair<std::string, std::string>{"local", "float32"}) {
    return refuse(" must be a local float32 pointer");
  }
  std::optional<tvm::vura::BufferVar> buffer = load_buffer(*load.value());
  // Also rules out a missing buffer, which the dereference for the shape below depends on.
  if (!cuda_helper_detail::is_local_of(buffer, "float32")) return refuse(" must address local float32 storage");
  const auto& indices = (*load.value())->indices;
  const auto& shape = buffer->ty_in_place().shape;
  // The size test protects the lookup of the last index. An index that is not a constant compares
  // unequal to zero and so fails too.
  const bool zero_index = indices.size() != 0 && analyze::int_imm(indices[indices.size() - 1]) == int64_t{0};
  const std::optional<int64_t> extent = shape.size() == 0 ? std::nullopt : analyze::int_imm(shape[shape.size() - 1]);
  const int64_t count = extent.value_or(0);
  // A last dimension without a constant extent is refused under this same message, so the count
  // reported further down is always a real extent.
  if (!zero_index || !extent.has_value()) return refuse(" final array index must be a static zero");
  if (count < kMinimum) {
    return refuse(" requires at least " + std::to_string(kMinimum) + " contiguous elements, got " +
                  std::to_string(count));
  }
  return std::monostate();
}

// Checks scope and dtype on both the pointer and the buffer, but sets no rule on the index or the
// extent: any element of a local uint64 buffer will do.
Result<std::monostate> require_local_u64_address(const tvm::ir::Expr& operand, std::string_view role) {
  Result<std::optional<tvm::ir::TensorLoad>> load = address_of_load(operand);
  if (!load.ok()) return std::move(load).failure();
  if (!load.value()) return Failure::unsupported(std::string(role) + " must be address_of local uint64 storage");
  if (pointer_scope_and_dtype(operand) != std::pair<std::string, std::string>{"local", "uint64"} ||
      !cuda_helper_detail::is_local_of(cuda_helper_detail::load_buffer(*load.value()), "uint64")) {
    return Failure::unsupported(std::string(role) + " must be a local uint64 pointer");
  }
  return std::monostate();
}

Result<std::monostate> require_concrete_buffer_pointer(const tvm::ir::Expr& operand, std::string_view role) {
  std::optional<std::pair<std::string, std::string>> pointer = pointer_scope_and_dtype(operand);
  // Any scope that begins with "shared" passes on its pointer type alone, without a look at how
  // the address was formed. Other pointers must be the address of a tensor load, whatever scope or
  // dtype that load has.
  if (pointer && pointer->first.starts_with("shared")) return std::monostate();
  Result<std::optional<tvm::ir::TensorLoad>> load = address_of_load(operand);
  if (!load.ok()) return std::move(load).failure();
  if (!load.value()) return Failure::unsupported(std::string(role) + " must be a concrete buffer address");
  return std::monostate();
}

// Turns a call into its kind, ordinal and operands, or refuses it. The tests run from general to
// specific: operator, name, presence of a body, operand rules, signature, body text. Later steps
// rely on earlier ones, and the first that fails decides the message. Mismatches in the helper's
// form are Unsupported, which the kernel scan tolerates; a foreign operator is a host ValueError,
// which it does not.
Result<KnownCudaFuncCall> parse_known_cuda_func_call(const tvm_ffi::ObjectRef& expr) {
  using namespace cuda_helper_detail;
  Result<std::optional<std::string>> op = analyze::call_op_name(expr);
  if (!op.ok()) return std::move(op).failure();
  // The flat spelling reaches this handler through its canonical name; it
  // is refused with the kernel's other unsupported calls rather than
  // raised out of the whole compile.
  if (op.value() == "vura.cuda_func_call") return Failure::unsupported(std::string(kNonHelper));
  if (op.value() != kOp) return Failure::host("ValueError", std::string(kNonHelper));
  Result<std::vector<tvm::ir::Expr>> listed = analyze::catch_host([&] {
    const auto& args = tvm::ir::Call::unchecked(expr)->args;
    std::vector<tvm::ir::Expr> out;
    out.reserve(static_cast<size_t>(args.size()));
    for (int64_t i = 0; i < args.size(); ++i) out.push_back(args[i]);
    return out;
  });
  if (!listed.ok()) return std::move(listed).failure();
  const std::vector<tvm::ir::Expr>& args = listed.value();
  // A missing or non-static name becomes a placeholder that resolve_name does not know, so it is
  // refused just below with a readable name in the message.
  const std::string name = args.empty() ? "<non-static>" : static_text(args[0]).value_or("<non-static>");
  const std::string shown = frontend::quoted(name);
  std::optional<Resolved> resolved = resolve_name(name);
  if (!resolved) {
    return helper_failure(shown, " is unsupported; opaque CUDA helper bodies are not part of VURa semantics");
  }
  // With only a name present, the operand range below would end before it starts. Name plus body
  // is the smallest accepted form and gives zero operands, as tensor_map_release requires.
  if (args.size() < 2) return helper_failure(shown, " is missing its source body");
  std::optional<std::string> body = static_text(args.back());
  if (!body) return helper_failure(shown, " body must be a static string");
  std::vector<tvm::ir::Expr> operands(args.begin() + 1, args.end() - 1);
  const HelperRow& row = kHelperRows[static_cast<size_t>(resolved->kind)];
  // Runs before the signature comparison, so a helper that works through pointers gets the message
  // about its count or the operand's role in place of the general signature text.
  for (const OperandRules& rules : kOperandRules) {
    if (rules.kind != resolved->kind) continue;
    if (operands.size() != rules.count) return helper_failure(shown, rules.count_message);
    for (const RoleCheck& check : rules.checks) {
      // The index is within range because the operand count was matched against the rule just
      // before.
      Result<std::monostate> ok = check.check(operands[check.operand], "vura.cuda.func_call helper " + shown +
                                                                           std::string(check.role));
      if (!ok.ok()) return std::move(ok).failure();
    }
  }
  const auto call = tvm::ir::Call::unchecked(expr);
  if (!signature_matches(row, call, operands)) return helper_failure(shown, signature_text(row));
  const std::string& reviewed = canonical_reviewed_source(resolved->kind, name, resolved->ordinal);
  // The call's body goes through canonical_source before the comparison, and the result must equal
  // the reference text for this kind, name and ordinal exactly; a matching name and signature are
  // not enough.
  if (canonical_source(*body) != reviewed) {
    std::string description(row.description);
    // For ordinal 3 of the dimension helper the message ends in "validated TensorMap
    // global-dimension 3 replacement".
    if (resolved->ordinal) description += std::to_string(*resolved->ordinal) + " replacement";
    return helper_failure(shown, " body does not match the " + description);
  }
  // The name and the body are dropped from the operands, so operand 0 is the first real argument
  // of the helper.
  return KnownCudaFuncCall{resolved->kind, resolved->ordinal, std::move(operands)};
}

// Parses each helper call in full, so only a call that passes every test of the parser can answer
// true. The scan stops at the first tensor-map helper, and failures in later nodes then go
// unreported.
Result<bool> requires_tensor_map_registry(const tvm_ffi::Array& nodes) {
  using analyze::Failure;
  for (const tvm_ffi::AnyView node : nodes) {
    if (!tvm::ir::is_kind(node.type_index(), tvm::ir::Kind::Call)) continue;  // names no operator
    tvm_ffi::ObjectRef object = tvm_ffi::ObjectRef::borrow(node.object());
    Result<std::optional<std::string>> name = decode::call_name(object);
    if (!name.ok()) return std::move(name).failure();
    if (name.value() != cuda_helper_detail::kOp) continue;
    Result<KnownCudaFuncCall> call = parse_known_cuda_func_call(object);
    if (!call.ok()) {
      // An Unsupported call counts as not needing the registry and the scan goes on; any other
      // failure is passed to the caller.
      if (call.failure().get_if<Failure::Unsupported>()) continue;
      return std::move(call).failure();
    }
    const auto kind = static_cast<size_t>(call.value().kind);
    // Relies on the five tensor-map kinds being consecutive, from acquire through release, address
    // and dimension to stride. A kind inserted between them would be counted as one, and a
    // tensor-map kind added outside the range would be missed.
    if (kind >= static_cast<size_t>(KnownCudaFuncKind::kTensorMapAcquire) &&
        kind <= static_cast<size_t>(KnownCudaFuncKind::kTensorMapReplaceGlobalStride)) {
      return true;
    }
  }
  return false;
}

}  // namespace frontend::emit::cuda_helper
