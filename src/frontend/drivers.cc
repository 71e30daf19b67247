#include "frontend/drivers.h"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/kernel/shared_bodies.h"
#include "frontend/analyze/kernel/call_input.h"
#include "frontend/analyze/kernel/topology.h"
#include "frontend/compile_options.h"
#include "frontend/emit/render/module.h"
#include "frontend/json.h"
#include "frontend/manifest.h"
#include "frontend/schema.h"
#include "frontend/service.h"
#include "tvm/transform/prim_func_rebuild.h"
#ifdef TALVEX_CHECK_LOWERING_ONCE
#include "tvm/transform/utils.h"
#endif

namespace frontend {
namespace {

using analyze::Ctx;
using analyze::Failure;
using analyze::KernelPlan;
using analyze::Result;

// The plans of all kernels in order, or the failure of the first kernel
// whose analysis fails; the kernels after it are not analysed.
Result<std::vector<KernelPlan>> analyze_kernels(const Ctx& ctx, const Kernels& kernels) {
  std::vector<KernelPlan> plans;
  plans.reserve(static_cast<size_t>(kernels.size()));
  const analyze::CallInput input(kernels);
  ctx.budget.allow(input.objects(), input.occurrences());
  analyze::SharedBodies bodies(kernels);
  for (int64_t i = 0; i < kernels.size(); ++i) {
    const auto k = static_cast<size_t>(i);
    if (std::optional<Failure> failed = input.failure(k)) return *std::move(failed);
    const analyze::PrintBound bound(input.prints_too_much(k));
    Result<KernelPlan> plan = bodies.analyze(ctx, kernels[i], input.refusal(k), plans);
    if (!plan.ok()) return std::move(plan).failure();
    plans.push_back(std::move(plan).value());
  }
  return plans;
}

// [manifest text, node arrays, facts text] followed by `extra`.
tvm_ffi::Any module_value(ManifestText manifest, std::vector<KernelPlan> plans, std::vector<tvm_ffi::Any> extra) {
  std::vector<tvm_ffi::Any> items = {
      tvm_ffi::Any(std::move(manifest.text)), tvm_ffi::Any(node_lists(std::move(plans))),
      tvm_ffi::Any(tvm_ffi::String(host_abi::facts_json(manifest.contract)))};
  for (tvm_ffi::Any& item : extra) items.push_back(std::move(item));
  return tvm_ffi::Any(tvm_ffi::Array::from(std::move(items)));
}

// (source, rendering failure payload): one of them, or both None when some
// kernel is unsupported. A Host failure of the renderer is raised.
std::vector<tvm_ffi::Any> rendering(const Ctx& ctx, const std::vector<KernelPlan>& plans,
                                    const CompileOptions& options) {
  for (const KernelPlan& plan : plans) {
    if (!plan.supported) return {tvm_ffi::Any(), tvm_ffi::Any()};
  }
  Result<support::LargeString> source = emit::emit_rust_module(ctx, plans, options);
  if (source.ok()) return {tvm_ffi::Any(tvm_ffi::String::take(std::move(source).value())), tvm_ffi::Any()};
  return {tvm_ffi::Any(), payload_value(failure_payload(std::move(source).failure()))};
}

analyze::StaticValue launch_scalar(const tvm_ffi::Any& value) {
  switch (value.type_index()) {
    case kTVMFFIBool:
      return value.as<bool>();
    case kTVMFFIInt:
      return static_cast<__int128>(value.as<int64_t>());
    case kTVMFFIFloat:
      return value.as<double>();
    default:
      throw tvm_ffi::Error("ValueError", "launch scalar values must be bool, integer or float");
  }
}

// The kernels analysed under the schema, handed with their context to
// `then`; a failure of the context or of the analysis is the call's result.
template <class Then>
tvm_ffi::Map with_plans(Kernels kernels, CompileSchema compile_schema, Then&& then,
                        std::shared_ptr<analyze::tile_forms::CallProofs> proofs = nullptr) {
  schema::Schema schema = schema::Schema::parse(compile_schema);
  Result<Ctx> ctx = Ctx::new_(schema, std::move(proofs));
  if (!ctx.ok()) return service_result(std::move(ctx).failure());
  try {
    Result<std::vector<KernelPlan>> plans = analyze_kernels(ctx.value(), kernels);
    if (!plans.ok()) return service_result(std::move(plans).failure());
    return then(ctx.value(), std::move(plans).value());
  } catch (const analyze::LinesPastAllowance& past) {
    return service_result(Failure::unsupported(past.message));
  }
}

// A compile whose kernels are each lowered once, by the lowering that
// renders them: the module, when every kernel is supported and renders;
// nothing otherwise. A kernel that renders has nothing the diagnostic
// lowering would list, so the answer is the one the compile gives with it.
// Any other outcome (a finding, a failure, a refusal, an error) is left to
// that compile, made again from the start, which alone gives its findings
// their order and its failures their place.
std::optional<tvm_ffi::Map> compile_lowering_once(const Kernels& kernels, CompileSchema compile_schema,
                                                  const CompileOptions& options,
                                                  std::shared_ptr<analyze::tile_forms::CallProofs> proofs) {
  try {
    schema::Schema schema = schema::Schema::parse(compile_schema);
    Result<Ctx> ctx = Ctx::new_(schema, std::move(proofs));
    if (!ctx.ok()) return std::nullopt;
    ctx.value().lowers_once = true;
    Result<std::vector<KernelPlan>> plans = analyze_kernels(ctx.value(), kernels);
    if (!plans.ok()) return std::nullopt;
    for (const KernelPlan& plan : plans.value()) {
      if (!plan.supported) return std::nullopt;
    }
    ManifestText manifest = take_manifest_text(plans.value());
    std::vector<tvm_ffi::Any> rendered = rendering(ctx.value(), plans.value(), options);
    if (rendered[0].is_none()) return std::nullopt;
    return service_result(module_value(std::move(manifest), std::move(plans).value(), std::move(rendered)));
  } catch (...) {
    return std::nullopt;
  }
}

// The compile with the diagnostic lowering of every kernel in its analysis.
tvm_ffi::Map compile_lowering_twice(Kernels kernels, CompileSchema compile_schema, const CompileOptions& options,
                                    std::shared_ptr<analyze::tile_forms::CallProofs> proofs = nullptr) {
  return with_plans(kernels, compile_schema, [&](Ctx& ctx, std::vector<KernelPlan> plans) {
    // The manifest is written first, so that the source maps are gone while
    // the module is rendered; a manifest that cannot be written is raised
    // only after rendering, whose own errors come first.
    std::optional<ManifestText> manifest;
    std::exception_ptr manifest_error;
    try {
      manifest = take_manifest_text(plans);
    } catch (...) {
      manifest_error = std::current_exception();
    }
    std::vector<tvm_ffi::Any> rendered = rendering(ctx, plans, options);
    if (manifest_error) std::rethrow_exception(manifest_error);
    return service_result(module_value(std::move(*manifest), std::move(plans), std::move(rendered)));
  }, std::move(proofs));
}

}  // namespace

tvm_ffi::Map compile_module(Kernels kernels, CompileSchema compile_schema, CompileFlags flags) {
  CompileOptions options = CompileOptions::parse(flags);
  // The proofs the first analysis made answer the second's, which spends
  // their work units as it meets them.
  auto proofs = std::make_shared<analyze::tile_forms::CallProofs>();
  std::optional<tvm_ffi::Map> once = compile_lowering_once(kernels, compile_schema, options, proofs);
  if (!once) return compile_lowering_twice(kernels, compile_schema, options, std::move(proofs));
#ifdef TALVEX_CHECK_LOWERING_ONCE
  if (!tvm::transform::utils::structural_equal(tvm_ffi::AnyView(*once),
                                               tvm_ffi::AnyView(compile_lowering_twice(kernels, compile_schema,
                                                                                       options)))) {
    throw tvm_ffi::Error("RuntimeError", "lowering once changed the compile's answer");
  }
#endif
  return *std::move(once);
}

tvm_ffi::Map analyze_module(Kernels kernels, CompileSchema compile_schema) {
  return with_plans(kernels, compile_schema, [](Ctx&, std::vector<KernelPlan> plans) {
    ManifestText manifest = take_manifest_text(plans);
    return service_result(module_value(std::move(manifest), std::move(plans), {}));
  });
}

tvm_ffi::Map lowering_counts(Kernels kernels, CompileSchema compile_schema, CompileFlags flags) {
  CompileOptions options = CompileOptions::parse(flags);
  return with_plans(kernels, compile_schema, [&](Ctx& ctx, std::vector<KernelPlan> plans) {
    analyze::IdMap<uint64_t> counts;
    bool supported = true;
    for (const KernelPlan& plan : plans) supported = supported && plan.supported;
    if (supported) {
      Result<support::LargeString> source = emit::emit_rust_module(ctx, plans, options, &counts);
      if (!source.ok()) return service_result(std::move(source).failure());
    }
    std::vector<tvm_ffi::Map::Entry> entries;
    entries.reserve(counts.size());
    counts.for_each([&](const tvm_ffi::ObjectRef& stmt, const uint64_t& count) {
      entries.emplace_back(tvm_ffi::Any(stmt), tvm_ffi::Any(static_cast<int64_t>(count)));
    });
    return service_result(tvm_ffi::Any(tvm_ffi::Map::from(entries)));
  });
}

tvm_ffi::Map launch_topology(tvm::vura::stmt::PrimFunc kernel, CompileSchema compile_schema,
                             LaunchValues values) {
  schema::Schema schema = schema::Schema::parse(compile_schema);
  Result<Ctx> ctx = Ctx::new_(schema);
  if (!ctx.ok()) return service_result(std::move(ctx).failure());
  analyze::StaticValues bindings;
  for (const auto& [var, value] : values.items()) {
    bindings.insert(var.as<tvm_ffi::ObjectRef>(), launch_scalar(value));
  }
  if (!kernel->body) throw tvm::transform::utils::missing_body_error();
  const analyze::CallInput input(kernel);
  if (std::optional<Failure> failed = input.failure(0)) return service_result(*std::move(failed));
  const analyze::PrintBound bound(input.prints_too_much(0));
  Result<analyze::KernelLaunch> launch = analyze::extract_topology(
      ctx.value(), *kernel->body.value(), std::move(bindings), input.sharing_refusal(0).has_value());
  if (!launch.ok()) return service_result(std::move(launch).failure());
  std::string text = json::write(launch.value().topology.json(), "launch topology");
  return service_result(tvm_ffi::Any(tvm_ffi::String(text)));
}

}  // namespace frontend
