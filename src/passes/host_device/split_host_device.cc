// The host/device split cuts every device region out of its host function
// into a kernel of its own. The host runs it after targets are bound and
// device scopes decorated, and before the packed calling convention.
//
// In a function whose target has a host, each outermost "thread_extent" or
// "device_scope" attribute becomes a region: it is wrapped in a "target"
// attribute naming the device target. Then every "target" region (also one
// the body held already) becomes a kernel: a new function whose parameters
// are the region's free variables (pointers and buffers first, each group
// by name; a buffer is passed as a pointer "<name>_ptr" and declared again
// inside the kernel), named after the function's "global_symbol" (else its
// name) followed by "_kernel", and a plain call of the kernel takes the
// region's place. Kernels for CPU-like devices (device types 1, 12 and 16)
// return an error code that the host asserts to be 0. Launch-bound
// attributes leave the kernel body; on CUDA they become kernel attributes.
// Kernels are added after all functions; the module is then converted to
// SSA form and the kernel calls lowered to launches (kernel_launch.cc).
#include "passes/host_device/split_host_device.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "ffi/function.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/substitute.h"
#include "passes/host_device/device_code.h"
#include "passes/host_device/functions.h"
#include "passes/ssa/convert_ssa.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/pass_frame.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm::target::Target;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

// ---------------------------------------------------------------- region marking
// Wraps each outermost "thread_extent" or "device_scope" nest outside a
// "target" region in a "target" region of the device target.
class DeviceRegionAnnotator : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  explicit DeviceRegionAnnotator(Target device_target)
      : Mutator(kType), device_target_(std::move(device_target)) {}

  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
    std::string_view key = attr->attr_key.view();
    if (key == "target") return attr;
    if (key != "thread_extent" && key != "device_scope") {
      return defaults::mutate_stmt_default(*this, std::move(attr), kind);
    }
    ir::OptionalRef<ir::Span> span = attr->span;
    return vura::AttrStmt::with_span(Any(device_target_), "target", ir::IntImm::new_("int32", 0),
                                     std::move(attr), span);
  }

 private:
  Target device_target_;
};

constexpr frame::Override kDeviceRegionAnnotatorOverrides[] = {
    frame::exact<&DeviceRegionAnnotator::mutate_attribute>,  // "vura.AttrStmt"
};
// A node's rewrite depends on the node alone: a shared one, a type or an
// array as well, is rewritten once.
const frame::MutatorType DeviceRegionAnnotator::kType{kDeviceRegionAnnotatorOverrides,
                                                      &statements_only_default,
                                                      frame::ValueRewrite::kInRun,
                                                      frame::kStateFree};

// ---------------------------------------------------------------- launch bounds
struct LaunchBoundRow {
  std::string_view key;
  bool exactly_one;  // the only valid value is 1; else any value from 1
};

// In the order a kernel's attributes list them.
constexpr LaunchBoundRow kLaunchBounds[] = {
    {"vura.launch_bounds_min_blocks_per_sm", false},
    {"vura.launch_bounds_max_blocks_per_cluster", false},
    {"vura.max_registers", false},
    {"vura.required_block_size", true},
};
enum LaunchBound { kMinBlocksPerSm, kMaxBlocksPerCluster, kMaxRegisters, kRequiredBlockSize };
constexpr size_t kLaunchBoundCount = std::size(kLaunchBounds);

using LaunchBoundValues = std::array<std::optional<int64_t>, kLaunchBoundCount>;

// Takes the launch-bound attributes out of a kernel body, keeping their
// values.
class LaunchBoundsExtractor : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  LaunchBoundsExtractor() : Mutator(kType) {}

  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
    const LaunchBoundRow* row =
        std::find_if(std::begin(kLaunchBounds), std::end(kLaunchBounds),
                     [&](const LaunchBoundRow& r) { return r.key == attr->attr_key.view(); });
    if (row == std::end(kLaunchBounds)) return defaults::mutate_stmt_default(*this, std::move(attr), kind);
    std::optional<int64_t> value = tvm::transform::utils::int_value(attr->value);
    if (!value) throw tvm_ffi::Error("ValueError", "launch bound expects an integer value");
    if (row->exactly_one ? *value != 1 : *value < 1) {
      throw tvm_ffi::Error("ValueError", "invalid launch-bound value");
    }
    std::optional<int64_t>& slot = values[static_cast<size_t>(row - std::begin(kLaunchBounds))];
    if (slot && *slot != *value) throw tvm_ffi::Error("ValueError", "conflicting launch-bound values");
    slot = value;
    return frame::mutate_to<vura::Stmt>(*this, AnyView(attr->body), kind);
  }

  LaunchBoundValues values;
};

constexpr frame::Override kLaunchBoundsExtractorOverrides[] = {
    frame::exact<&LaunchBoundsExtractor::mutate_attribute>,  // "vura.AttrStmt"
};
// A node's rewrite depends on the node alone, and meeting a bound again
// records the value it recorded before: a shared node, a type or an array
// as well, is rewritten once.
const frame::MutatorType LaunchBoundsExtractor::kType{kLaunchBoundsExtractorOverrides,
                                                      &statements_only_default,
                                                      frame::ValueRewrite::kInRun,
                                                      frame::kStateFree};

void check_launch_bound_combinations(const LaunchBoundValues& v) {
  if (v[kMaxBlocksPerCluster] && !v[kMinBlocksPerSm]) {
    throw tvm_ffi::Error("ValueError",
                         "vura.launch_bounds_max_blocks_per_cluster requires "
                         "vura.launch_bounds_min_blocks_per_sm");
  }
  if (v[kMaxRegisters] && (v[kMinBlocksPerSm] || v[kMaxBlocksPerCluster])) {
    throw tvm_ffi::Error("ValueError", "vura.max_registers cannot be combined with CUDA launch bounds");
  }
  if (v[kMaxRegisters] && v[kRequiredBlockSize]) {
    throw tvm_ffi::Error("ValueError",
                         "vura.required_block_size cannot be combined with maximum registers");
  }
}

// The body without its launch-bound attributes, and the bounds it declared
// as (key, value) in table order.
std::pair<vura::Stmt, std::vector<AttrUpdate>> extract_launch_bounds(vura::Stmt body) {
  LaunchBoundsExtractor extractor;
  Any stripped = frame::run(extractor, Any(std::move(body)));
  check_launch_bound_combinations(extractor.values);
  std::vector<AttrUpdate> bounds;
  for (size_t i = 0; i < kLaunchBoundCount; ++i) {
    if (extractor.values[i]) bounds.emplace_back(kLaunchBounds[i].key, Any(*extractor.values[i]));
  }
  return {tvm_ffi::convert<vura::Stmt>(stripped.view()), std::move(bounds)};
}

// ---------------------------------------------------------------- extraction
// The variables a region uses without defining them, in the host's order.
std::vector<ir::Var> free_variables(const vura::Stmt& body) {
  static tvm_ffi::GlobalFunction undefined_vars("vura.analysis.UndefinedVars");
  auto found = ir::call_host<tvm_ffi::Array>(undefined_vars, body, tvm_ffi::Array());
  std::vector<ir::Var> vars;
  vars.reserve(static_cast<size_t>(found.size()));
  for (AnyView var : found) vars.push_back(tvm_ffi::convert<ir::Var>(var));
  return vars;
}

bool is_address(const ir::Var& var) {
  const int32_t type_index = var->ty.type_index();
  return type_index == ir::PointerTypeObj::type_index() ||
         type_index == vura::BufferTypeObj::type_index();
}

// Pointers and buffers first, then the others, each group by name as bytes.
void sort_parameters(std::vector<ir::Var>& vars) {
  std::stable_sort(vars.begin(), vars.end(), [](const ir::Var& a, const ir::Var& b) {
    const bool a_address = is_address(a), b_address = is_address(b);
    if (a_address != b_address) return a_address;
    return a->name.view() < b->name.view();
  });
}

struct KernelSignature {
  std::vector<ir::Var> params;
  std::vector<ir::Expr> args;
  defaults::VarReplacements buffers;                      // host buffer -> kernel buffer
  std::vector<std::pair<vura::BufferVar, ir::Var>> decls;  // kernel buffer over its pointer
};

// One parameter and one argument per free variable: a buffer is passed as
// its data pointer and declared again in the kernel over a pointer
// parameter "<name>_ptr"; any other variable is passed as it is.
KernelSignature kernel_signature(const std::vector<ir::Var>& free_vars) {
  KernelSignature signature;
  for (const ir::Var& var : free_vars) {
    std::optional<vura::BufferVar> buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(var));
    if (!buffer) {
      signature.params.push_back(var);
      signature.args.push_back(var);
      continue;
    }
    vura::BufferType type = buffer->ty();
    vura::BufferVar inner = vura::buffer::with_type(*buffer, type);
    ir::Var pointer = ir::Var::with_optional_type_and_span(
        var->name.str() + "_ptr", ir::PointerType::new_(type->dtype, type->scope.view()),
        std::nullopt);
    signature.params.push_back(pointer);
    signature.args.push_back(vura::buffer::data(*buffer));
    signature.buffers.set(*buffer, inner);
    signature.decls.emplace_back(std::move(inner), std::move(pointer));
  }
  return signature;
}

// Device types whose kernels return an int32 error code: CPU, external
// devices and Hexagon.
bool returns_error_code(int32_t device_type) {
  return device_type == 1 || device_type == 12 || device_type == 16;
}

// The attributes a kernel copies from its host function when present.
constexpr std::string_view kInheritedAttrs[] = {"s_tir", "vura.kernel_launch_params",
                                                "num_inputs"};

// State of one pass run, shared by the functions of the module.
struct SplitRun {
  ir::unique_name_supply::UniqueNameSupply name_supply;
  std::vector<tvm_ffi::Map::Entry> device_funcs;
};

// Makes a kernel of each "target" region of one host function.
class HostDeviceSplitter : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  HostDeviceSplitter(std::string kernel_prefix, PrimFunc host_func, SplitRun& run)
      : Mutator(kType),
        kernel_prefix_(std::move(kernel_prefix)),
        host_func_(std::move(host_func)),
        run_(run) {}

  // A "target" region is extracted at each occurrence; any other attribute
  // is kept by the memo as every other node is.
  frame::MutateResult mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
    if (attr->attr_key.view() == "target") return frame::MutateResult::value(Any(extract_device_function(attr)));
    return frame::memo_answer(*this, AnyView(attr), kind, [&] {
      return frame::MutateResult::value(Any(defaults::mutate_stmt_default(*this, attr, kind)));
    });
  }

  // The version of the type's memo. Outside the regions a node's rewrite
  // depends on the node alone, unless it holds a region, whose every
  // occurrence becomes a kernel of its own: a shared node is rewritten once
  // while no kernel is made.
  uint64_t state_version() const noexcept { return run_.device_funcs.size(); }

 private:
  vura::Stmt extract_device_function(const vura::AttrStmt& region);
  PrimFunc make_kernel(const Target& device_target, KernelSignature& signature, vura::Stmt body,
                       bool error_code);
  vura::Stmt launch_statement(const ir::GlobalVar& kernel, std::vector<ir::Expr> args,
                              bool error_code);

  std::string kernel_prefix_;
  PrimFunc host_func_;
  SplitRun& run_;
};

constexpr frame::Override kHostDeviceSplitterOverrides[] = {
    frame::exact<&HostDeviceSplitter::mutate_attribute, frame::kEachMeeting>,  // "vura.AttrStmt"
};
const frame::MutatorType HostDeviceSplitter::kType{
    kHostDeviceSplitterOverrides, &statements_only_default, frame::ValueRewrite::kInRun,
    frame::every_object(frame::memo_by<&HostDeviceSplitter::state_version>())};

vura::Stmt HostDeviceSplitter::extract_device_function(const vura::AttrStmt& region) {
  Target device_target = tvm_ffi::convert<Target>(region->node.view()).without_host();
  const bool keep_host_order = device_target.kind_name().view() == "trn";
  std::vector<ir::Var> free_vars = free_variables(region->body);
  if (!keep_host_order) sort_parameters(free_vars);
  KernelSignature signature = kernel_signature(free_vars);
  vura::Stmt body = region->body;
  if (!signature.buffers.empty()) {
    body = tvm_ffi::convert<vura::Stmt>(defaults::substitute_vars(Any(body), signature.buffers).view());
  }
  const bool error_code = returns_error_code(device_target.device_type());
  PrimFunc kernel = make_kernel(device_target, signature, std::move(body), error_code);

  tvm_ffi::String name = run_.name_supply.fresh_name(kernel_prefix_, false, true);
  ir::GlobalVar kernel_var = ir::GlobalVar::with_span(name.view(), std::nullopt);
  run_.device_funcs.emplace_back(Any(kernel_var), Any(std::move(kernel)));
  return launch_statement(kernel_var, std::move(signature.args), error_code);
}

PrimFunc HostDeviceSplitter::make_kernel(const Target& device_target, KernelSignature& signature,
                                         vura::Stmt body, bool error_code) {
  // The declarations stand before the code, the last buffer's first.
  std::vector<vura::Stmt> statements;
  for (auto it = signature.decls.rbegin(); it != signature.decls.rend(); ++it) {
    statements.push_back(vura::DeclBuffer::with_span(it->first, it->second, std::nullopt));
  }
  statements.push_back(std::move(body));
  if (error_code) {
    statements.push_back(ir::make_node<vura::Return>(ir::OptionalRef<ir::Span>(),
                                                     ir::Expr(ir::IntImm::new_("int32", 0))));
  }
  auto [kernel_body, bounds] =
      extract_launch_bounds(vura::Stmt::sequence_with_span(std::move(statements), std::nullopt));

  std::vector<AttrUpdate> attrs = {{"target", Any(device_target)},
                                   {"vura.noalias", Any(true)},
                                   {"vura.is_global_func", Any(true)}};
  for (std::string_view key : kInheritedAttrs) {
    if (std::optional<Any> value = function_attr(host_func_, key)) attrs.emplace_back(key, *value);
  }
  if (device_target.kind_name().view() == "cuda") {
    for (AttrUpdate& bound : bounds) attrs.push_back(std::move(bound));
  }
  std::vector<tvm_ffi::Map::Entry> entries;
  for (auto& [key, value] : attrs) entries.emplace_back(Any(tvm_ffi::String(key)), std::move(value));
  ir::Type return_type = error_code ? ir::Type(ir::PrimType::new_("int32"))
                                    : ir::Type(ir::TupleType::empty());
  return PrimFunc::with_metadata(std::move(signature.params), std::move(kernel_body),
                                 std::move(return_type),
                                 ir::DictAttrs::from_dictionary(tvm_ffi::Map::from(entries)),
                                 std::nullopt);
}

// The host statement in the region's place: the call of the kernel, with
// its error code asserted to be 0 on CPU-like devices.
vura::Stmt HostDeviceSplitter::launch_statement(const ir::GlobalVar& kernel,
                                                std::vector<ir::Expr> args, bool error_code) {
  if (!error_code) {
    ir::Call call = ir::Call::with_metadata(ir::PrimType::from_dtype(tvm_ffi::DataType()), kernel,
                                            std::move(args), tvm_ffi::ObjectRef(), {}, std::nullopt);
    return vura::Evaluate::new_(std::move(call));
  }
  ir::Var code = ir::Var::new_("kernel_error_code", "int32");
  ir::Call call = ir::Call::with_metadata(ir::PrimType::new_("int32"), kernel, std::move(args),
                                          tvm_ffi::ObjectRef(), {}, std::nullopt);
  ir::Expr succeeded = tvm::prim::EQ::with_span(code, ir::IntImm::new_("int32", 0), std::nullopt);
  return vura::SeqStmt::with_span(
      {vura::Bind::with_span(code, std::move(call), std::nullopt),
       vura::AssertStmt::new_(std::move(succeeded), "RuntimeError", "Error executing compute kernel")},
      std::nullopt);
}

// ---------------------------------------------------------------- driver
// One host function: its regions marked when its target has a host, then
// extracted.
PrimFunc split_function(const ir::GlobalVar& gvar, PrimFunc func, SplitRun& run) {
  Target target = split_function_target(func);
  vura::Stmt body = function_body(func);
  if (std::optional<Target> host = target.host(); host) {
    DeviceRegionAnnotator annotator(target.without_host());
    auto marked = tvm_ffi::convert<vura::Stmt>(frame::run(annotator, Any(body)).view());
    if (!marked.same_as(body)) {
      body = std::move(marked);
      func = tvm::transform::utils::with_prim_func_body(func, body);
    }
  }
  std::optional<tvm_ffi::String> symbol = function_symbol(func);
  std::string prefix = (symbol ? symbol->str() : gvar->name.str()) + "_kernel";
  HostDeviceSplitter splitter(std::move(prefix), func, run);
  auto split = tvm_ffi::convert<vura::Stmt>(frame::run(splitter, Any(body)).view());
  if (split.same_as(body)) return func;
  return tvm::transform::utils::with_prim_func_body(func, std::move(split));
}

}  // namespace

Target split_function_target(const PrimFunc& func) {
  std::optional<Target> target = function_target_attr(func);
  if (!target) throw tvm_ffi::Error("ValueError", "SplitHostDevice requires the target attribute");
  return *std::move(target);
}

ir::IRModule split_host_device_module(ir::IRModule module) {
  SplitRun run{tvm::transform::utils::global_name_supply(module), {}};
  std::vector<tvm_ffi::Map::Entry> functions = module_functions(module);
  for (tvm_ffi::Map::Entry& entry : functions) {
    if (std::optional<PrimFunc> func = as_prim_func(entry.second)) {
      const auto gvar = entry.first.as<ir::GlobalVar>();
      entry.second = Any(tvm::transform::FunctionFrame(gvar, *func).run(
          [&] { return split_function(gvar, *std::move(func), run); }));
    }
  }
  for (tvm_ffi::Map::Entry& kernel : run.device_funcs) functions.push_back(std::move(kernel));
  ir::IRModule split = passes::ssa::convert_ssa_module(rebuild_module(module, functions));
  return lower_device_kernel_launches(std::move(split));
}

tvm::transform::Pass split_host_device_pass() {
  return tvm::transform::create_module_pass(
      "vura.SplitHostDevice",
      [](ir::IRModule module) { return split_host_device_module(std::move(module)); });
}

}  // namespace passes::host_device
