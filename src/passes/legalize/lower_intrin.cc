// Intrinsic lowering ("vura.LowerIntrin") lowers the operators of one
// function for its compilation target, late in the host's device pipeline,
// once buffers are flat. One mutation run of the body with an
// `IntrinInjecter`:
//
//   - an operator call is offered to the lowering rules the host registers
//     as operator attributes named after the target's kind (K + ".fastmath"
//     ones first with fast math, K's own, K + ".aarch64" ones for an
//     aarch64 triple, then "default"), and replaced by the first answer
//     that is not the call itself;
//   - integer floor division and remainder become shifts, masks, truncating
//     forms or sign-correcting selects, by what the host's analyzer proves
//     at that point; a float sum with a product operand is offered to the
//     target's "vura.fma" rule;
//   - "vura.tvm_access_ptr" becomes "vura.address_of" of a one-dimensional
//     load, through an alias buffer declared ahead of the statement when
//     the memory is no such buffer;
//   - loops, thread extents, pure bindings, branches, selects and
//     assertions tell the analyzer what holds inside them.
#include "passes/legalize/lower_intrin.h"

#include <string>
#include <utility>

#include "ffi/error.h"
#include "ffi/map.h"
#include "passes/legalize/intrin_injecter.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace passes::legalize {
namespace {

using tvm::vura::stmt::PrimFunc;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

// The node kinds the injecter lowers itself, in the order tried; any other
// value takes the buffer-remapping default. A shared node is lowered once
// per state its answer depends on.
using I = IntrinInjecter;
constexpr frame::Override kIntrinInjecterOverrides[] = {
    frame::exact<&I::mutate_loop>,             // "vura.For"
    frame::exact<&I::mutate_conditional>,      // "vura.IfThenElse"
    frame::exact<&I::mutate_attribute>,        // "vura.AttrStmt"
    frame::exact<&I::mutate_bind>,             // "vura.Bind"
    frame::exact<&I::mutate_assertion>,        // "vura.AssertStmt"
    frame::exact<&I::mutate_let>,              // "prim.Let"
    frame::exact<&I::mutate_select>,           // "prim.Select"
    frame::exact<&I::mutate_call>,             // "ir.Call"
    frame::exact<&I::mutate_add>,              // "prim.Add"
    frame::exact<&I::mutate_floor_divide>,     // "prim.FloorDiv"
    frame::exact<&I::mutate_floor_remainder>,  // "prim.FloorMod"
    frame::exact<&I::mutate_maximum>,          // "prim.Max"
    frame::exact<&I::mutate_equal>,            // "prim.EQ"
    frame::exact<&I::mutate_not_equal>,        // "prim.NE"
    frame::subtype<&I::mutate_statement>,      // every other statement
};

frame::MutateResult lower_intrin_default(frame::Mutator& mutator, AnyView value, uint32_t kind) {
  auto& injecter = static_cast<IntrinInjecter&>(mutator);
  const IntrinInjecter::OperandScope operand(injecter, value);
  return injecter.buffer_remaps.mutate_default(mutator, value, kind);
}

// Which rule attribute names a target has, in lookup order.
enum class When : uint8_t { kFastMath, kAlways, kAarch64 };
struct RuleNameRow {
  When when;
  bool of_target;  // the target kind's name comes first
  const char* text;
};
constexpr RuleNameRow kRuleNames[] = {
    {When::kFastMath, true, ".fastmath.FLowerIntrinsic"},
    {When::kFastMath, true, ".fastmath.FLegalize"},
    {When::kAlways, true, ".FLowerIntrinsic"},
    {When::kAlways, true, ".FLegalize"},
    {When::kAarch64, true, ".aarch64.FLowerIntrinsic"},
    {When::kAarch64, true, ".aarch64.FLegalize"},
    {When::kAlways, false, "default.FLowerIntrinsic"},
    {When::kAlways, false, "default.FLegalize"},
};

std::vector<tvm_ffi::String> rule_attribute_names(const tvm::target::Target& target,
                                                  bool enable_fast_math) {
  const std::string kind(target.kind_name().view());
  std::optional<Any> triple = target.export_().get(AnyView(tvm_ffi::String("mtriple")));
  const bool aarch64 =
      triple && tvm_ffi::convert<tvm_ffi::String>(triple->view()).view().find("aarch64") !=
                    std::string_view::npos;
  std::vector<tvm_ffi::String> names;
  for (const RuleNameRow& row : kRuleNames) {
    if ((row.when == When::kFastMath && !enable_fast_math) ||
        (row.when == When::kAarch64 && !aarch64)) {
      continue;
    }
    names.emplace_back(row.of_target ? kind + row.text : std::string(row.text));
  }
  return names;
}

std::optional<tvm_ffi::Function> first_rule(const ir::Op& op,
                                            const std::vector<tvm_ffi::String>& names) {
  for (const tvm_ffi::String& name : names) {
    if (std::optional<tvm_ffi::Function> rule = operator_rule(op, name)) return rule;
  }
  return std::nullopt;
}

bool fast_math_of(const tvm::transform::PassContext& context) {
  std::optional<Any> value =
      context.config().get(AnyView(tvm_ffi::String("vura.enable_fast_math")));
  return value && tvm_ffi::convert<bool>(value->view());
}

}  // namespace

const frame::MutatorType IntrinInjecter::kType{kIntrinInjecterOverrides, &lower_intrin_default,
                                              frame::ValueRewrite::kInRun,
                                              frame::memo_by<&I::state_version>(frame::MemoKinds::kOutsideRegions)};

size_t IntrinStateHash::operator()(const IntrinState& state) const noexcept {
  uint64_t x = state.facts * 0x9e3779b97f4a7c15ULL;
  x ^= static_cast<uint64_t>(state.buffers) + 0x632be59bd9b4e019ULL + (x << 6) + (x >> 2);
  x ^= static_cast<uint64_t>(state.aliases) + 0x85ebca6bc2b2ae35ULL + (x << 6) + (x >> 2);
  return static_cast<size_t>(x);
}

uint64_t IntrinInjecter::state_version() {
  if (!replacements_.empty()) return frame::kNothingKept;
  const IntrinState state{facts_.current(), buffer_remaps.size(), access_ptr_aliases_.size()};
  return state_numbers_.try_emplace(state, state_numbers_.size()).first->second;
}

IntrinInjecter::IntrinInjecter(const tvm::target::Target& target, bool enable_fast_math)
    : Mutator(kType),
      rule_attributes_(rule_attribute_names(target, enable_fast_math)),
      fma_op_(ir::Op::get("vura.fma")),
      fma_rule_(first_rule(fma_op_, rule_attributes_)),
      analyzer_(tvm::analysis::Analyzer::new_()),
      tvm_access_ptr_op_(ir::Op::get("vura.tvm_access_ptr")),
      buffer_data_op_(ir::Op::get("vura.buffer_data")),
      address_of_op_(ir::Op::get("vura.address_of")),
      floor_op_(ir::Op::get("vura.floor")),
      likely_op_(ir::Op::get("prim.likely")),
      if_then_else_op_(ir::Op::get("prim.if_then_else")) {}

PrimFunc lower_intrin_prim_func_with_config(PrimFunc func, bool enable_fast_math) {
  std::optional<Any> target = func->attrs->dict.get(AnyView(tvm_ffi::String("target")));
  if (!target) throw tvm_ffi::Error("ValueError", "LowerIntrin requires the target attribute");
  auto target_object = tvm_ffi::convert<tvm::target::Target>(target->view());
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  IntrinInjecter injecter(target_object, enable_fast_math);
  // An assertion at the top level stays entered up to the end of the run.
  vura::Stmt lowered = injecter.with_constraints([&] {
    return tvm_ffi::convert<vura::Stmt>(frame::run(injecter, Any(std::move(body))).view());
  });
  return tvm::transform::utils::with_prim_func_body(func, std::move(lowered));
}

PrimFunc lower_intrin_prim_func(PrimFunc func) {
  return lower_intrin_prim_func_with_config(std::move(func), false);
}

tvm::transform::Pass lower_intrin() {
  return tvm::transform::create_prim_func_pass_with_module_context(
      "vura.LowerIntrin", 0, {}, false,
      [](PrimFunc func, tvm::ir::IRModule /*module*/, tvm::transform::PassContext context) {
        return lower_intrin_prim_func_with_config(std::move(func), fast_math_of(context));
      });
}

}  // namespace passes::legalize
