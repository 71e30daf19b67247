#include "frontend/analyze/kernel/parameters.h"

#include <optional>

#include "frontend/analyze/base/util.h"
#include "frontend/manifest.h"
#include "frontend/quote.h"

namespace frontend::analyze {
namespace {

Result<std::vector<std::string>> printed_shape(const tvm::vura::BufferTypeObj& type) {
  std::vector<std::string> shape;
  shape.reserve(static_cast<size_t>(type.shape.size()));
  for (int64_t i = 0; i < type.shape.size(); ++i) {
    Result<std::string> extent = repr_text(type.shape[i]);
    if (!extent.ok()) return std::move(extent).failure();
    shape.push_back(std::move(extent).value());
  }
  return shape;
}

Result<nlohmann::json> buffer_entry(const Ctx& ctx, const tvm::vura::BufferVar& buffer,
                                    std::vector<std::string>& unsupported) {
  const tvm::vura::BufferTypeObj& type = buffer.ty_in_place();
  std::string name = buffer_name(buffer);
  Result<std::vector<std::string>> shape = printed_shape(type);
  if (!shape.ok()) return std::move(shape).failure();
  std::string dtype = buffer_dtype(buffer);
  Result<std::string> elem_offset =
      type.elem_offset ? repr_text(type.elem_offset) : Result<std::string>("None");
  if (!elem_offset.ok()) return std::move(elem_offset).failure();
  Result<std::string> layout = repr_text(type.layout);
  if (!layout.ok()) return std::move(layout).failure();
  if (!ctx.schema.is_supported_buffer_dtype_name(dtype) || shape.value().empty()) {
    unsupported.push_back("buffer:" + name + ":requires a supported scalar parameter, got shape=" +
                          quoted_list(shape.value()) + ", dtype=" + dtype);
  }
  return nlohmann::json{{"parameter", name},
                        {"name", name},
                        {"shape", std::move(shape).value()},
                        {"dtype", dtype},
                        {"scope", buffer_scope(buffer)},
                        {"elem_offset", std::move(elem_offset).value()},
                        {"layout", std::move(layout).value()}};
}

nlohmann::json spec_entry(const ParameterSpec& spec) {
  return {{"name", spec.name}, {"dtype", spec.dtype}, {"parameter_index", spec.parameter_index}};
}

}  // namespace

Result<BufferEntries> buffer_entries(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                                     std::vector<std::string>& unsupported) {
  Result<tvm_ffi::Array> parameters = catch_host([&] { return buffer_parameters(func); });
  if (!parameters.ok()) return std::move(parameters).failure();
  BufferEntries out;
  for (const tvm_ffi::AnyView parameter : parameters.value()) {
    std::optional<tvm::vura::BufferVar> buffer =
        parameter.is_object() ? as_buffer(tvm_ffi::ObjectRef::borrow(parameter.object()))
                              : std::nullopt;
    if (!buffer) {
      return Failure::host("TypeError", "Cannot convert from type `" + parameter.type_name() +
                                            "` to `TypedVar<vura.BufferType>`");
    }
    out.names.push_back(buffer_name(*buffer));
    Result<nlohmann::json> entry = buffer_entry(ctx, *buffer, unsupported);
    if (!entry.ok()) return std::move(entry).failure();
    out.entries.push_back(std::move(entry).value());
  }
  return out;
}

Result<ScalarAndPointerEntries> scalar_and_pointer_entries(
    const Ctx& ctx, const tvm_ffi::TypedArray<tvm::ir::Var>& parameters,
    std::vector<std::string>& unsupported) {
  ScalarAndPointerEntries out;
  for (int64_t i = 0; i < parameters.size(); ++i) {
    tvm::ir::Var parameter = parameters[i];
    if (as_buffer(parameter)) continue;
    const tvm::ir::Type& type = parameter->ty;
    auto index = static_cast<size_t>(i);
    std::string name = parameter->name.str();
    if (tvm::ir::is_kind(type.type_index(), tvm::ir::Kind::PointerType)) {
      const auto& pointer = *tvm::ir::PointerType::unchecked(type).get();
      std::optional<tvm_ffi::DataType> element = prim_dtype(pointer.element_type);
      std::string dtype = element ? dtype_text(*element) : "";
      if (dtype.empty() || dtype == "handle") continue;  // opaque: no entry, no reason
      ParameterSpec spec{name, dtype, index};
      std::string scope = pointer.storage_scope.str();
      nlohmann::json entry = spec_entry(spec);
      entry["storage_scope"] = scope;
      out.pointers.push_back(std::move(entry));
      out.pointer_params.push_back(std::move(spec));
      if (!ctx.schema.is_supported_buffer_dtype_name(dtype) || scope != "global") {
        unsupported.push_back("pointer:" + name +
                              ":requires a supported global scalar pointer, got dtype=" + dtype +
                              ", storage_scope=" + scope);
      }
      continue;
    }
    std::optional<tvm_ffi::DataType> scalar = prim_dtype(type);
    if (!scalar) return Failure::not_covered("scalar parameter without a primitive type");
    ParameterSpec spec{name, dtype_text(*scalar), index};
    out.scalars.push_back(spec_entry(spec));
    if (!ctx.schema.scalar_dtypes.contains(spec.dtype)) {
      unsupported.push_back("scalar:" + name + ":PrimFunc parameter dtype " + spec.dtype +
                            " is not supported");
    }
    out.scalar_params.push_back(std::move(spec));
  }
  return out;
}

}  // namespace frontend::analyze
