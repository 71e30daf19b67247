/*
 * Checks single AttrStmt and For nodes against the forms the engine models and words the message
 * for one that does not fit. validate_attr_stmt first filters by the schema's keys, then picks a
 * dedicated check or a row of the zero-node table. validate_for filters by loop kind and thread
 * binding before it looks at the annotations, which are sorted first so that the message does not
 * depend on map order. A form that is not modelled comes back as a message inside a successful
 * Result, while a failing host call comes back as a Failure.
 */
#include "frontend/analyze/kernel/launch_validation.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ffi/map.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/topology.h"
#include "frontend/quote.h"

namespace frontend::analyze {
namespace {

// The attributes whose node must be zero and whose value an integer literal
// of at least `minimum`.
struct ZeroNodeRule {
  std::string_view key;
  int64_t minimum;
  std::string_view message;
};
constexpr ZeroNodeRule kZeroNodeRules[] = {
    {"vura.max_registers", 1, "AttrStmt(vura.max_registers) must be a positive IntImm"},
    {"vura.dyn_smem_bytes", 0,
     "AttrStmt(vura.dyn_smem_bytes) must carry zero and a non-negative IntImm"},
    {"vura.launch_bounds_min_blocks_per_sm", 1,
     "AttrStmt(vura.launch_bounds_min_blocks_per_sm) must be a positive IntImm"},
    {"vura.launch_bounds_max_blocks_per_cluster", 1,
     "AttrStmt(vura.launch_bounds_max_blocks_per_cluster) must be a positive IntImm"},
};

// Loop kinds by the host's number.
constexpr std::string_view kLoopKindNames[] = {"SERIAL", "PARALLEL", "VECTORIZED", "UNROLLED",
                                               "THREAD_BINDING"};

// An integer literal 0, or the plain integer 0.
bool is_zero_node(const tvm_ffi::Any& node) {
  // A plain boolean has its own type index, so false is not taken for 0 here. For an object
  // without a literal value int_imm yields an empty optional, which never equals 0.
  if (node.type_index() == kTVMFFIInt) return node.as<int64_t>() == 0;
  return node.is_object() && int_imm(node.as<tvm_ffi::ObjectRef>()) == 0;
}

Result<CheckMessage> thread_extent(const tvm::vura::AttrStmtObj& stmt) {
  std::optional<tvm::vura::IterVar> iter_var = iter_var_of(stmt.node);
  std::string tag;
  if (iter_var) {
    Result<std::string> read = catch_host([&] { return (*iter_var)->thread_tag().str(); });
    if (!read.ok()) return std::move(read).failure();
    tag = std::move(read).value();
  }
  // A node that is no IterVar leaves the tag empty and must end at this check, because the code
  // below dereferences iter_var without testing it again.
  if (!thread_tag_constraint(tag)) {
    return CheckMessage("AttrStmt(thread_extent) has unsupported thread tag " +
                        frontend::quoted(tag));
  }
  Result<tvm::ir::PrimVar> var = catch_host([&] { return (*iter_var)->var(); });
  if (!var.ok()) return std::move(var).failure();
  std::optional<int64_t> extent = int_imm(stmt.value);
  if (var.value().dtype().str() != "int32" || !extent || *extent < 1) {
    return CheckMessage("AttrStmt(thread_extent) must bind an int32 IterVar to a positive IntImm");
  }
  return CheckMessage();
}

Result<CheckMessage> device_entry(const tvm::vura::AttrStmtObj& stmt) {
  std::optional<int64_t> value = int_imm(stmt.value);
  Result<std::string> dtype = dtype_of(stmt.value);
  if (!dtype.ok()) return std::move(dtype).failure();
  // The dtype test tells true from an integer literal 1: an int32 literal 1 passes value == 1 and
  // is still refused.
  if (is_zero_node(stmt.node) && value == 1 && dtype.value() == "bool") return CheckMessage();
  return CheckMessage("AttrStmt(vura.device_entry) must carry the canonical zero/true markers");
}

using Annotation = std::pair<std::string, tvm_ffi::Any>;

// The annotations in byte order of their keys.
Result<std::vector<Annotation>> sorted_annotations(const tvm_ffi::Map& annotations) {
  return catch_host([&] {
    std::vector<Annotation> sorted;
    for (auto& [key, value] : annotations.items()) {
      sorted.emplace_back(key.as<tvm_ffi::String>().str(), std::move(value));
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Annotation& a, const Annotation& b) { return a.first < b.first; });
    return sorted;
  });
}

std::vector<std::string> keys_of(const std::vector<Annotation>& annotations) {
  std::vector<std::string> keys;
  keys.reserve(annotations.size());
  for (const Annotation& annotation : annotations) keys.push_back(annotation.first);
  return keys;
}

bool is_true(const tvm_ffi::Any& value) {
  return value.type_index() == kTVMFFIBool && value.as<bool>();
}

// "pragma_unroll" takes true or a positive factor, "disable_unroll" only
// true; the first annotation in key order that fails decides.
CheckMessage serial_annotations(const Ctx& ctx, const std::vector<Annotation>& annotations) {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : annotations) {
    if (!ctx.schema.loop_annotation_keys.contains(key)) unknown.push_back(key);
  }
  if (!unknown.empty()) {
    return "For(kind=SERIAL) has unsupported annotations " + quoted_list(unknown);
  }
  // Map keys are unique and the check above has shown that every one is in the schema, so equal
  // sizes mean that all schema keys are present. With the two unroll keys that is the
  // contradictory pair; a third schema key would change what this comparison means.
  if (annotations.size() == ctx.schema.loop_annotation_keys.size()) {
    return "For(kind=SERIAL) cannot request and disable unrolling simultaneously";
  }
  for (const auto& [key, value] : annotations) {
    if (key == "pragma_unroll") {
      // The boolean true has a different type index, so it is tested apart from the factor. A
      // factor of 0 fails, 1 passes.
      bool factor = value.type_index() == kTVMFFIInt && value.as<int64_t>() >= 1;
      if (!is_true(value) && !factor) {
        return "For(kind=SERIAL) annotation 'pragma_unroll' must be true or a positive integer "
               "factor";
      }
    } else if (!is_true(value)) {
      return "For(kind=SERIAL) annotation " + frontend::quoted(key) + " must be the boolean true";
    }
  }
  return std::nullopt;
}

}  // namespace

Result<CheckMessage> validate_attr_stmt(const Ctx& ctx, const tvm::vura::AttrStmtObj& stmt) {
  std::string_view key = stmt.attr_key.view();
  if (!ctx.schema.function_attr_keys.contains(key) && !ctx.schema.launch_attr_keys.contains(key)) {
    return CheckMessage("AttrStmt(attr_key=" + frontend::quoted(key) +
                        ") has unsupported numerical semantics");
  }
  if (key == "thread_extent") return thread_extent(stmt);
  if (key == "vura.device_entry") return device_entry(stmt);
  // The first row with the key decides. A value of 0 passes for "vura.dyn_smem_bytes", whose
  // minimum is 0, and fails for "vura.max_registers", whose minimum is 1.
  for (const ZeroNodeRule& rule : kZeroNodeRules) {
    if (rule.key != key) continue;
    std::optional<int64_t> value = int_imm(stmt.value);
    if (is_zero_node(stmt.node) && value && *value >= rule.minimum) return CheckMessage();
    return CheckMessage(std::string(rule.message));
  }
  // The remaining schema keys pass without a look at node or value. For "vura.pool_max_bytes" the
  // literal and the node are examined by read_pool in the memory plan.
  return CheckMessage();  // "vura.required_block_size", "vura.pool_max_bytes"
}

Result<CheckMessage> validate_for(const Ctx& ctx, const tvm::vura::ForObj& stmt) {
  if (stmt.kind != tvm::vura::SERIAL && stmt.kind != tvm::vura::UNROLLED) {
    // The range test guards the array index. Kind 1 is reported as PARALLEL, while a number
    // outside the table, such as 9, is printed as it is.
    bool named = stmt.kind >= 0 && stmt.kind < static_cast<int32_t>(std::size(kLoopKindNames));
    std::string name = named ? std::string(kLoopKindNames[stmt.kind]) : std::to_string(stmt.kind);
    return CheckMessage("For(kind=" + name + ") is unsupported");
  }
  if (stmt.thread_binding) return CheckMessage("For(thread_binding=...) is unsupported");
  Result<std::vector<Annotation>> annotations = sorted_annotations(stmt.annotations);
  if (!annotations.ok()) return std::move(annotations).failure();
  const std::vector<Annotation>& sorted = annotations.value();
  if (stmt.kind == tvm::vura::UNROLLED) {
    if (sorted.empty()) return CheckMessage();
    return CheckMessage("For(kind=UNROLLED) has unsupported annotations " +
                        quoted_list(keys_of(sorted)));
  }
  return serial_annotations(ctx, sorted);
}

}  // namespace frontend::analyze
