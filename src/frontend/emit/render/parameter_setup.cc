// The parameter sections of a kernel's prepare function. Names that come
// from the user's IR (bindings, dtypes, shape names) are written as Rust
// string literals, so no name can end a literal early.
#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/render/kernel_setup.h"
#include "frontend/quote.h"

namespace frontend::emit {

namespace {

// Indentation of a statement in the prepare function's body. kContinued breaks the line and goes
// one level deeper, for an argument of a call, so one entry of setup.lines may hold several lines
// of Rust.
constexpr std::string_view kStatement = "        ";
constexpr std::string_view kContinued = "\n            ";

std::string string_literal(std::string_view text) { return rust_string_literal(text); }

// The Rust type picks the function that is called: a scalar with code "n" and type "i32" becomes
// "let n = extract_scalar_i32(...)?;". The generated module therefore needs an extract_scalar
// function for each type a scalar can have. The trailing "?" makes a rejected input leave the
// prepare function at once.
void scalar_statements(const Emitter& e, KernelSetup& setup) {
  for (const ScalarCode& c : e.scalar_codes) {
    setup.lines.push_back(std::string(kStatement) + "let " + c.code + " = extract_scalar_" + c.rust_type + "(" +
                          std::string(kContinued) + "inputs," + std::string(kContinued) + string_literal(c.binding) + "," +
                          std::string(kContinued) + string_literal(c.dtype) + ",\n        )?;");
  }
}

// Besides binding and dtype the call takes the item size as a bare number, and it names "physical"
// and "allocation_ids", which must be in scope where these lines are placed.
void pointer_statements(const Emitter& e, KernelSetup& setup) {
  for (const PointerCode& c : e.pointer_codes) {
    setup.lines.push_back(std::string(kStatement) + "let " + c.code + " = extract_pointer(" + std::string(kContinued) +
                          "inputs," + std::string(kContinued) + string_literal(c.binding) + "," + std::string(kContinued) +
                          string_literal(c.dtype) + "," + std::string(kContinued) + std::to_string(c.itemsize) + "," +
                          std::string(kContinued) + "physical.global()," + std::string(kContinued) +
                          "allocation_ids,\n        )?;");
  }
}

// An extent may be readable from several inputs, so the call gets all its sources as pairs of
// binding and axis: "a" at axis 0 and "b" at axis 1 give &[("a", 0), ("b", 1)]. The separator
// depends on whether the text is still empty, so the first pair gets none.
void shape_statements(const Emitter& e, KernelSetup& setup) {
  for (const ShapeVarCode& c : e.shape_var_codes) {
    std::string sources;
    for (const auto& [binding, axis] : c.sources) {
      sources += (sources.empty() ? "(" : ", (") + string_literal(binding) + ", " + std::to_string(axis) + ")";
    }
    setup.lines.push_back(std::string(kStatement) + "let " + c.code + " = extract_shape_extent(" +
                          std::string(kContinued) + "inputs," + std::string(kContinued) + string_literal(c.name) + "," +
                          std::string(kContinued) + "&[" + sources + "],\n        )?;");
  }
  // A variable passed both as a scalar and through a shape has two locals, and the generated code
  // hands both to validate_shape_scalar. This loop comes after the extents are written because the
  // call names both locals. The match is on the variable, not on its name.
  for (const ScalarCode& scalar : e.scalar_codes) {
    auto shape = std::find_if(e.shape_var_codes.begin(), e.shape_var_codes.end(),
                              [&](const ShapeVarCode& c) { return analyze::same(c.var, scalar.var); });
    if (shape == e.shape_var_codes.end()) continue;
    setup.lines.push_back(std::string(kStatement) + "validate_shape_scalar(" + std::string(kContinued) +
                          string_literal(scalar.name) + "," + std::string(kContinued) + scalar.code + "," +
                          std::string(kContinued) + shape->code + ",\n        )?;");
  }
}

// Scalars first, so that a shape variable that is also a scalar parameter
// keeps the scalar's value.
void bind_host_values(const Emitter& e, KernelSetup& setup) {
  for (const ScalarCode& c : e.scalar_codes) {
    setup.host_bindings.set(c.var, RustValue::new_(c.code, c.rust_type, false));
  }
  for (const ShapeVarCode& c : e.shape_var_codes) {
    if (setup.host_bindings.contains(c.var)) continue;
    // The local holds a usize, so the bound expression casts it to the type the variable has in
    // the IR: an extent local "m" of an "i32" variable is bound as "m as i32".
    setup.host_bindings.set(c.var, RustValue::new_(c.code + " as " + c.rust_type, c.rust_type, false));
  }
}

// Gives each computed shape axis a usize local of its own. The name carries the buffer's position
// and the axis, so axis 1 of buffer 2 is "derived_shape_2_1" and no two can clash. The expressions
// are lowered against setup.host_bindings, so bind_host_values must have run.
Done derived_shape_integers(Emitter& e, KernelSetup& setup) {
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    const BufferCode& code = e.buffer_codes[i].second;
    for (size_t j = 0; j < code.shape.size(); ++j) {
      const auto* expr = std::get_if<tvm::ir::PrimExpr>(&code.shape[j]);
      // Only a computed expression gets a local here; an axis held as another alternative, or one
      // that is a plain variable, is passed over.
      if (!expr || analyze::as_var(*expr)) continue;
      const std::string& buffer_name = e.memory_plan->buffers[code.plan_index].name;
      Done appended =
          append_converted_host_integer(e, setup, "derived_shape_" + std::to_string(i) + "_" + std::to_string(j),
                                        *expr, buffer_name + ":shape[" + std::to_string(j) + "]", "usize");
      if (!appended.ok()) return appended;
    }
  }
  return done();
}

Done tensor_map_statements(Emitter& e, KernelSetup& setup) {
  const std::vector<raw_tma::TensorMapCode>& codes = e.families.tma.codes;
  // Codes and parameters are matched by position; the shorter length keeps index k in range for
  // both lists.
  const size_t pairs = std::min(codes.size(), e.plan.tensor_map_params.size());
  for (size_t k = 0; k < pairs; ++k) {
    const raw_tma::TensorMapCode& code = codes[k];
    // An implicit map is not extracted from the inputs by its key: its setup is built by
    // implicit_tensor_map_setup, which can fail, and that failure ends the loop.
    if (e.plan.tensor_map_params[k].implicit) {
      Done built = implicit_tensor_map_setup(e, setup, code);
      if (!built.ok()) return built;
      continue;
    }
    setup.lines.push_back(std::string(kStatement) + "let " + code.handle + " = extract_tensor_map(" +
                          std::string(kContinued) + "inputs," + std::string(kContinued) + string_literal(code.key) + "," +
                          std::string(kContinued) + "physical.global()," + std::string(kContinued) +
                          "allocation_ids,\n        )?;");
  }
  return done();
}

// Must follow tensor_map_statements, since the registry call clones the handles declared there.
// The same flag adds the "tensor_map_registry" field in render_kernel.cc, whose initializer names
// this local, so the two conditions have to stay alike.
void tensor_map_registry(const Emitter& e, KernelSetup& setup) {
  if (!e.families.tma.registry_declared) return;
  std::vector<std::string> names;
  for (const PointerCode& c : e.pointer_codes) names.push_back(c.binding);
  for (const auto& [buffer, code] : e.buffer_codes) {
    if (code.binding) names.push_back(*code.binding);
  }
  // std::unique drops only neighbours that are equal, so the names are sorted first: "b", "a", "b"
  // becomes "a", "b". The order then does not depend on whether a name came from a pointer or from
  // a buffer.
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  setup.lines.push_back("        let tensor_map_registry = extract_tensor_map_descriptor_registry(");
  setup.lines.push_back("            inputs, physical.global(), allocation_ids,");
  setup.lines.push_back("            &[");
  for (const std::string& name : names) setup.lines.push_back("                " + string_literal(name) + ",");
  setup.lines.push_back("            ],");
  setup.lines.push_back("            &[");
  for (const raw_tma::TensorMapCode& code : e.families.tma.codes) {
    // The handle is cloned because the local itself is still moved into the buffers struct
    // afterwards.
    setup.lines.push_back("                (" + string_literal(code.key) + ", " + code.handle + ".clone()),");
  }
  setup.lines.push_back("            ],");
  setup.lines.push_back("        )?;");
}

}  // namespace

// The order of the calls is the order of the "let" lines in the generated function, and a Rust
// line can name only locals above it. On failure the lines already pushed stay in setup, so the
// caller must give setup up.
Done parameter_setup(Emitter& e, KernelSetup& setup) {
  scalar_statements(e, setup);
  pointer_statements(e, setup);
  shape_statements(e, setup);
  bind_host_values(e, setup);
  Done derived = derived_shape_integers(e, setup);
  if (!derived.ok()) return derived;
  Done maps = tensor_map_statements(e, setup);
  if (!maps.ok()) return maps;
  tensor_map_registry(e, setup);
  return done();
}

// Writes two locals, the value in its own type and its conversion to the target. With name "d",
// target "usize" and an i64 value of -1, "d_value" is -1, try_from fails, and the prepare function
// returns a PyValueError that ends in "is negative or too large: -1".
Done append_converted_host_integer(Emitter& e, KernelSetup& setup, std::string_view name,
                                   const tvm::ir::Expr& expr, std::string_view label, std::string_view target) {
  Result<HostInteger> host = e.emit_host_integer(expr, setup.host_bindings, label);
  if (!host.ok()) return std::move(host).failure();
  // The lines the lowering needs go in first, because the value's code may name what they declare.
  for (std::string_view line : host.value().lines) setup.lines.push_back(std::string(kStatement).append(line));
  // The label comes from user names and is part of a format string: its
  // braces are doubled so that only the value's "{}" is a placeholder.
  std::string escaped_label;
  // A label "x{0}" becomes "x{{0}}", which format! prints as "x{0}" again.
  for (char c : label) {
    escaped_label += c;
    if (c == '{' || c == '}') escaped_label += c;
  }
  // The "{}" is added after the doubling, so it stays a placeholder; quoting as a Rust literal
  // comes last and covers the whole message.
  const std::string message = string_literal(escaped_label + " is negative or too large: {}");
  const std::string local(name);
  const RustValue& value = host.value().value;
  setup.lines.push_back(std::string(kStatement) + "let " + local + "_value: " + value.rust_type + " = " + value.code +
                        ";\n        let " + local + " = " + std::string(target) + "::try_from(" + local +
                        "_value).map_err(|_| {\n            PyValueError::new_err(format!(\n                " + message +
                        ",\n                " + local + "_value,\n            ))\n        })?;");
  return done();
}

}  // namespace frontend::emit
