/*
 * Builds the targets, functions, modules and statements that the host/device pass tests start
 * from, and reads the results back as text or as single values. Targets and modules are made
 * through the test host's global functions, the other nodes through the library's own
 * constructors. Results are read through Any: a path or an attribute key leads to a value, and
 * attributes are printed one per line so that tests can compare them as plain strings. Functions
 * keep the module's order throughout, which the expected strings rely on. The code holds no state
 * of its own.
 */
#include "host_device_fixtures.h"

#include <utility>

#include "ffi/array.h"
#include "ffi/string.h"
#include "ir_values.h"
#include "tvm/ir/call.h"
#include "tvm/target/target.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/iter_var.h"

namespace host_device_test {

Any Target(std::string_view description) {
  return tvm_test::CallGlobal("target.Target", {Any(description)});
}

Any Target(std::string_view description, std::string_view host) {
  return Any(Target(description).as<tvm::target::Target>().with_host(
      Target(host).as<tvm::target::Target>()));
}

PrimFunc With(const PrimFunc& func, const AttrList& attrs) {
  PrimFunc out = func;
  // `out` is replaced by a rebuilt function for each attribute, in list order, so the caller's
  // `func` stays as it was and can be compared with later.
  for (const auto& [key, value] : attrs) out = tvm::transform::utils::with_prim_func_attr(out, key, value);
  return out;
}

PrimFunc WithoutBody(const PrimFunc& func) {
  // All other fields are carried over, so the missing body is the only thing a pass can object to.
  return PrimFunc::from_complete_fields(func->span, func->ty, func->attrs, func->params, func->return_type,
                                        ir::OptionalRef<Stmt>());
}

namespace {

std::string ValueText(const Any& value) {
  if (auto text = value.try_as<tvm_ffi::String>()) return "\"" + text->str() + "\"";
  // The exact type index is compared here, so a bool prints as true or false and an integer mark
  // such as 0 prints as 0.
  if (value.type_index() == kTVMFFIBool) return value.as<bool>() ? "true" : "false";
  if (value.type_index() == kTVMFFIInt) return std::to_string(value.as<int64_t>());
  if (auto target = value.try_as<tvm::target::Target>()) {
    std::string text = target->kind_name().str();
    // A target with a host prints as "cuda/llvm" and one without as "cuda".
    if (std::optional<tvm::target::Target> host = target->host()) text += "/" + host->kind_name().str();
    return text;
  }
  if (auto items = value.try_as<tvm_ffi::Array>()) {
    std::string out;
    for (tvm_ffi::AnyView item : *items) out += (out.empty() ? "" : ", ") + ValueText(Any(item));
    return "[" + out + "]";
  }
  return Repr(value);
}

}  // namespace

std::string AttrsOf(const Any& func) {
  std::string out;
  for (const auto& [key, value] : func.as<PrimFunc>()->attrs->dict.items()) {
    // Each attribute ends with a newline, the last one too. Callers cut values out of the text by
    // searching for it.
    out += key.as<tvm_ffi::String>().str() + "=" + ValueText(value) + "\n";
  }
  return out;
}

Any AttrOf(const Any& func, std::string_view key) {
  // A missing key gives a null Any.
  return func.as<PrimFunc>()->attrs->dict.get(tvm_ffi::String(key)).value_or(Any());
}

// Follows a dotted path from a node: "body.stmts.0.var" reads the fields body and stmts, takes
// element 0 of that array and then reads its field var. An empty path returns the node itself.
Any At(const Any& node, std::string_view path) {
  Any value = node;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    // The search for a non-digit also finds nothing in an empty step, so without the first test
    // such a step would reach stoll, which throws on empty text.
    if (!step.empty() && step.find_first_not_of("0123456789") == std::string_view::npos) {
      value = Any(value.as<tvm_ffi::Array>()[std::stoll(std::string(step))]);
    } else {
      value = tvm_test::Field(value, step);
    }
  }
  return value;
}

ir::GlobalVar Global(std::string_view name) { return ir::GlobalVar::with_span(name, std::nullopt); }

ir::IRModule ModuleOf(std::vector<std::pair<ir::GlobalVar, PrimFunc>> functions) {
  std::vector<tvm_ffi::Map::Entry> entries;
  for (auto& [gvar, func] : functions) entries.emplace_back(Any(std::move(gvar)), Any(std::move(func)));
  return tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map::from(entries))})
      .as<ir::IRModule>();
}

std::vector<std::pair<std::string, Any>> NamedFunctions(const ir::IRModule& module) {
  std::vector<std::pair<std::string, Any>> out;
  for (tvm_ffi::Map::Entry& entry : module->functions.items()) {
    out.emplace_back(entry.first.as<ir::GlobalVar>()->name.str(), std::move(entry.second));
  }
  return out;
}

Any FunctionNamed(const ir::IRModule& module, std::string_view name) {
  for (auto& [found, func] : NamedFunctions(module)) {
    if (found == name) return func;
  }
  // Marks the test as failed but does not stop it, so the caller goes on with a null value.
  ADD_FAILURE() << "no function " << name;
  return Any();
}

Expr CallOf(const ir::GlobalVar& callee, std::vector<Expr> args, std::string_view dtype) {
  // Without a dtype the call gets the type of a default-built DataType. A call used as a value,
  // such as a loop bound, should name its type.
  ir::PrimType type = dtype.empty() ? ir::PrimType::from_dtype(tvm_ffi::DataType())
                                    : ir::PrimType::new_(dtype);
  return ir::Call::with_metadata(type, callee, std::move(args), tvm_ffi::ObjectRef(), {}, std::nullopt);
}

Stmt ThreadExtent(const ir::Var& var, std::string_view tag, int64_t extent, const Stmt& body) {
  return Attr(ThreadIterVar(var, extent, tag), "thread_extent", Int(extent), body);
}

Stmt ThreadExtent(const ir::Var& var, std::string_view tag, const Expr& extent, const Stmt& body) {
  // Builds the iteration variable by hand because the extent is an expression here. The same
  // expression serves as domain and attribute value, so the two agree.
  ir::Range dom = ir::Range::from_min_extent_with_span(Int(0), extent, std::nullopt);
  Any iter = Any(vura::IterVar::with_metadata(dom, var, vura::IterVarType{1}, tag, std::nullopt));
  return Attr(iter, "thread_extent", extent, body);
}

vura::BufferVar FloatBuffer(std::string_view name, std::vector<Expr> shape, std::string_view scope) {
  return tvm_lib::Buffer(name, "float32", std::move(shape), scope);
}

}  // namespace host_device_test
