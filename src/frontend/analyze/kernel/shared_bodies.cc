/*
 * Decides for one kernel at a time whether an earlier plan can stand in for a new analysis. The
 * constructor has to see the kernels of the call first, since it collects the body objects met
 * more than once; a kernel whose body is not among them goes straight to the full analysis. For
 * the others, planned_ leads from the body to positions in the caller's list of plans, so that
 * list must grow in call order and keep its entries where they are.
 */
#include "frontend/analyze/kernel/shared_bodies.h"

#include "ffi/map.h"
#include "ffi/string.h"
#include "frontend/analyze/base/util.h"
#include "support/bounds.h"

namespace frontend::analyze {
namespace {

using tvm::vura::stmt::PrimFunc;

constexpr std::string_view kNameAttribute = "global_symbol";

std::optional<tvm_ffi::String> string_of(tvm_ffi::AnyView value) {
  if (value.type_index() != kTVMFFIStr && value.type_index() != kTVMFFISmallStr) return std::nullopt;
  return value.try_as<tvm_ffi::String>();
}

// The same object, text, integer, boolean or float; any other value is
// taken to differ.
bool same_value(tvm_ffi::AnyView a, tvm_ffi::AnyView b) {
  // Text is settled before the type indices are compared, because a small string and a heap string
  // have different indices and equal texts would otherwise count as different.
  if (std::optional<tvm_ffi::String> text = string_of(a)) {
    std::optional<tvm_ffi::String> other = string_of(b);
    return other && text->view() == other->view();
  }
  if (a.type_index() != b.type_index()) return false;
  if (a.is_object()) return a.object() == b.object();
  switch (a.type_index()) {
    case kTVMFFINone:
      return true;
    case kTVMFFIInt:
    case kTVMFFIBool:
      return a.raw().v_int64 == b.raw().v_int64;
    case kTVMFFIFloat:
      return a.raw().v_float64 == b.raw().v_float64;
    default:
      return false;
  }
}

bool same_parameters(const PrimFunc& a, const PrimFunc& b) {
  if (same(a->params, b->params)) return true;
  if (a->params.size() != b->params.size()) return false;
  for (int64_t i = 0; i < a->params.size(); ++i) {
    if (!same(a->params[i], b->params[i])) return false;
  }
  return true;
}

// The same attributes, the kernel's name aside.
bool same_attributes(const PrimFunc& a, const PrimFunc& b) {
  if (same(a->attrs, b->attrs)) return true;
  const tvm_ffi::Map& mine = a->attrs->dict;
  const tvm_ffi::Map& theirs = b->attrs->dict;
  const tvm_ffi::String name(kNameAttribute);
  // A map that holds the name may be one entry larger than a map that lacks it: 3 entries with it
  // against 2 without gives 1 - 0 = 1, which agrees. Once the sizes agree, finding each of my
  // entries in theirs is enough, and theirs needs no pass of its own.
  const int64_t named = (mine.get(name) ? 1 : 0) - (theirs.get(name) ? 1 : 0);
  if (mine.size() - theirs.size() != named) return false;
  for (const tvm_ffi::Map::Entry& entry : mine.items()) {
    std::optional<tvm_ffi::String> key = string_of(entry.first);
    if (key && key->view() == kNameAttribute) continue;
    std::optional<tvm_ffi::Any> other = theirs.get(entry.first);
    if (!other || !same_value(entry.second, *other)) return false;
  }
  return true;
}

}  // namespace

SharedBodies::SharedBodies(const tvm_ffi::TypedArray<PrimFunc>& kernels) {
  IdSet seen;
  for (int64_t i = 0; i < kernels.size(); ++i) {
    const PrimFunc func = kernels[i];
    if (!func->body) continue;
    const tvm_ffi::ObjectRef body = *func->body.value();
    if (!seen.add(body)) shared_.add(body);
  }
}

Result<KernelPlan> SharedBodies::analyze(const Ctx& ctx, const PrimFunc& func, std::optional<std::string> refused,
                                         const std::vector<KernelPlan>& plans) {
  if (refused || !func->body || !shared_.contains(*func->body.value())) {
    return analyze_primfunc(ctx, func, std::move(refused));
  }
  const tvm_ffi::ObjectRef body = *func->body.value();
  if (const std::vector<Planned>* earlier = planned_.get(body)) {
    for (const Planned& planned : *earlier) {
      const KernelPlan& plan = plans[planned.plan];
      if (!same_parameters(plan.func, func) || !same_attributes(plan.func, func)) continue;
      if (planned.lines > ctx.budget.lines().left()) break;
      ctx.budget.lines().write(planned.lines);
      return analyze_primfunc_as(ctx, func, plan);
    }
  }
  // Both counters are read before the analysis, so the differences afterwards belong to this
  // kernel: 400 lines before and 460 after record 60.
  const uint64_t asked = ctx.budget.asked();
  const uint64_t written = ctx.budget.lines().written();
  Result<KernelPlan> plan = analyze_primfunc(ctx, func);
  if (!plan.ok() || !plan.value().supported || ctx.budget.asked() != asked) return plan;
  std::vector<Planned>* kept = planned_.get_mut(body);
  if (kept == nullptr) {
    planned_.insert(body, {});
    kept = planned_.get_mut(body);
  }
  // plans.size() is the position this plan takes when the caller appends it next. Once the body
  // has its full number of entries, the plan is still returned but not remembered.
  if (kept->size() < support::bounds::kPlansPerBody) kept->push_back(Planned{plans.size(), ctx.budget.lines().written() - written});
  return plan;
}

}  // namespace frontend::analyze
