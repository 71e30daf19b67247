// The set-up of a tensor map that a host prelude built: every integer of its
// record computed from the kernel's scalar arguments and converted to the
// type the engine takes, then the map obtained from the inputs (or built
// from the base buffer) through the engine's
// `extract_or_build_implicit_tensor_map`.
#include <algorithm>
#include <array>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/integer_validation.h"
#include "frontend/emit/render/kernel_setup.h"
#include "frontend/emit/tma/tensor_map_entries.h"
#include "frontend/quote.h"

namespace frontend::emit {
namespace {

// Turns one record of a host-built tensor map into Rust set-up text for a kernel. The record is
// looked up by name and its base buffer resolved; then its integers are rebuilt as expressions and
// checked against the kernel's scalar parameters, each taking a generated variable name. Only when
// the whole batch has passed are the conversions appended to the set-up, and the statement that
// passes those variables to the engine comes last. The first failure met on the way is returned to
// the caller.
constexpr std::array<std::string_view, 4> kLists = {"global_shape", "global_strides", "box_shape",
                                                    "element_strides"};

// One integer of the record: where it goes and how its failure reads.
struct RecordInteger {
  std::string variable;
  tvm::ir::Expr expr;
  std::string label;
  // A view, not a copy: it must point at text that outlives the record, as the literals "i128" and
  // "usize" do.
  std::string_view target;
};

// None for an absent or null field, else Some of the text (a string as
// is, any other value as its compact JSON).
std::string optional_text(const nlohmann::json& record, std::string_view field) {
  auto it = record.find(std::string(field));
  if (it == record.end() || it->is_null()) return "None";
  // Both forms end up as Rust string literals: the string "abc" gives Some("abc") and the number 3
  // gives Some("3").
  return "Some(" + rust_string_literal(it->is_string() ? it->get<std::string>() : it->dump()) + ")";
}

}  // namespace

Done implicit_tensor_map_setup(Emitter& e, KernelSetup& setup, const raw_tma::TensorMapCode& code) {
  const std::string& key = code.key;
  const auto& records = e.plan.implicit_tensor_maps;
  // Entries without a string name are passed over, and the first match wins when two share a name.
  auto record_it = std::find_if(records.begin(), records.end(), [&](const nlohmann::json& r) {
    auto name = r.find("name");
    return name != r.end() && name->is_string() && name->get_ref<const std::string&>() == code.name;
  });
  if (record_it == records.end()) {
    return Failure::unsupported("implicit TensorMap " + frontend::quoted(key) +
                                " is missing its host expression or ABI metadata");
  }
  const nlohmann::json& record = *record_it;
  const nlohmann::json& base_buffer = record["base_buffer"];
  Result<std::string> base = raw_tma::implicit_base_canonical_name(
      e.plan, e.kernel_index, e.kernel_count, base_buffer.is_string() ? base_buffer.get<std::string>() : "");
  if (!base.ok()) return std::move(base).failure();

  const std::vector<tvm::ir::Var> scalars = raw_tma::scalar_parameters(e.prim_func);
  // Tells the validation which variables an expression may read: those that are the same as one of
  // the kernel's scalar parameters.
  auto available = [&](const tvm_ffi::ObjectRef& var) {
    return std::any_of(scalars.begin(), scalars.end(), [&](const tvm::ir::Var& p) { return analyze::same(p, var); });
  };
  // Kernel index and handle keep the generated names of different maps apart: kernel 2 with handle
  // "m" gives "implicit_tensor_map_2_m", and element 1 of its global shape ends in
  // "_global_shape_1".
  const std::string prefix = "implicit_tensor_map_" + std::to_string(e.kernel_index) + "_" + code.handle;
  std::vector<RecordInteger> integers;
  // Yields nothing on success. An integer joins the list only after it has been both rebuilt and
  // validated, so the loop that appends conversions meets no unchecked expression.
  auto rebuild = [&](const nlohmann::json& value, const std::string& field, const std::string& variable,
                     std::string_view target) -> std::optional<Failure> {
    const std::string label = code.name + "." + field;
    Result<tvm::ir::Expr> expr = raw_tma::deserialize_integer_expr(e.prim_func, value, label);
    if (!expr.ok()) return std::move(expr).failure();
    if (auto failure = validate_integer_expression(expr.value(), available, "host TensorMap " + label)) return failure;
    integers.push_back({variable, std::move(expr).value(), "implicit TensorMap " + key + "." + field, target});
    return std::nullopt;
  };
  if (auto failure = rebuild(record["base_byte_offset"], "base_byte_offset", prefix + "_base_byte_offset", "i128")) {
    return std::move(*failure);
  }
  std::array<std::string, kLists.size()> list_texts;
  for (size_t l = 0; l < kLists.size(); ++l) {
    const std::string list(kLists[l]);
    const nlohmann::json& values = record[list];
    // A value that is not an array counts as empty, so the call receives "&[]" for that list.
    const size_t count = values.is_array() ? values.size() : 0;
    for (size_t i = 0; i < count; ++i) {
      const std::string variable = prefix + "_" + list + "_" + std::to_string(i);
      if (auto failure = rebuild(values[i], list + "[" + std::to_string(i) + "]", variable, "usize")) {
        return std::move(*failure);
      }
      list_texts[l] += (i == 0 ? "" : ", ") + variable;
    }
  }
  // Conversions follow the order of collection, base offset first, and precede the statement that
  // uses their variables.
  for (const RecordInteger& integer : integers) {
    Done appended = append_converted_host_integer(e, setup, integer.variable, integer.expr, integer.label, integer.target);
    if (!appended.ok()) return appended;
  }
  const nlohmann::json& dtype = record["dtype"];
  if (!dtype.is_string()) return Failure::unsupported("implicit TensorMap " + frontend::quoted(key) + " has no static dtype");

  const std::string arg = "\n            ";
  std::string statement = "        let " + code.handle + " = extract_or_build_implicit_tensor_map(" + arg + "inputs," +
                          arg + rust_string_literal(key) + "," + arg + rust_string_literal(base.value()) + "," + arg +
                          prefix + "_base_byte_offset," + arg + rust_string_literal(dtype.get<std::string>()) + "," +
                          arg + optional_text(record, "tma_dtype") + "," + arg +
                          optional_text(record, "fp4_shared_layout") + ",";
  // Arguments are positional: the order of `kLists` decides which slice lands in which parameter,
  // so reordering it changes the generated call.
  for (const std::string& list : list_texts) statement += arg + "&[" + list + "],";
  for (std::string_view field : {"interleave", "swizzle", "fill_mode"}) {
    statement += arg + optional_text(record, field) + ",";
  }
  statement += arg + "physical.global()," + arg + "allocation_ids,\n        )?;";
  setup.lines.push_back(std::move(statement));
  return done();
}

}  // namespace frontend::emit
