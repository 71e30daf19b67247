#include "tvm/transform/pass_frame.h"

#include <optional>
#include <string_view>
#include <vector>

#include "extra/structural_common.h"
#include "ffi/string.h"
#include "support/quote.h"
#include "tvm/ir/reflection.h"
#include "tvm/ir/type.h"
#include "tvm/ir/type_index.h"

namespace tvm::transform {
namespace {

using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::ObjectRef;

constexpr std::string_view kLinePrefix = "[native pass] ";
constexpr std::string_view kFunctionLine = "[native pass] in ";

// The field that names a node of a kind (an operator, a buffer variable, a
// variable it defines, a key), and for a binding the field of the bound
// value, whose type is told beside the variable's.
struct NamingRow {
  std::string_view type_key;
  std::string_view name_field;
  std::string_view value_field;  // empty: not a binding
};
constexpr NamingRow kNamingRows[] = {
    {"ir.Call", "op", ""},
    {"ir.TensorLoad", "buffer", ""},
    {"vura.BufferStore", "buffer", ""},
    {"vura.AllocBuffer", "buffer", ""},
    {"vura.DeclBuffer", "buffer", ""},
    {"vura.For", "loop_var", ""},
    {"vura.AttrStmt", "attr_key", ""},
    {"vura.Bind", "var", "value"},
    {"prim.Let", "var", "value"},
};

const NamingRow* naming_row(std::string_view type_key) {
  for (const NamingRow& row : kNamingRows) {
    if (row.type_key == type_key) return &row;
  }
  return nullptr;
}

std::optional<Any> field_of(AnyView node, std::string_view field) {
  if (!node.is_object()) return std::nullopt;
  try {
    return ir::read_reflected_field(ObjectRef::borrow(node.object()), field);
  } catch (const tvm_ffi::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> text_of(AnyView value) {
  std::optional<tvm_ffi::String> text = tvm_ffi::try_convert<tvm_ffi::String>(value);
  if (!text) return std::nullopt;
  return std::string(text->view());
}

// The name a value goes by: a text itself, or the "name" of a variable, a
// global variable or an operator.
std::optional<std::string> name_of(AnyView value) {
  if (std::optional<std::string> text = text_of(value)) return text;
  std::optional<Any> name = field_of(value, "name");
  return name ? text_of(name->view()) : std::nullopt;
}

// A primitive type by its data type, any other type by its kind.
std::string type_text(AnyView type) {
  if (type.type_index() == ir::type_index(ir::Kind::PrimType)) {
    return ir::PrimType::unchecked(ObjectRef::borrow(type.object()))->dtype.str();
  }
  return tvm_ffi::type_key(type.type_index());
}

std::optional<std::string> type_of(AnyView value) {
  if (!value.is_object() || !ir::is_kind(value.type_index(), ir::Kind::Expr)) return std::nullopt;
  std::optional<Any> type = field_of(value, "ty");
  if (!type || !type->is_object()) return std::nullopt;
  return type_text(type->view());
}

// `ir.Call "prim.vscale" (type ir.TupleType)`, `vura.Bind "x" (variable type
// handle, value type int32)`: the node's kind, its name, and the types of
// what it computes or binds.
std::string describe(AnyView node) {
  std::string key = tvm_ffi::type_key(node.type_index());
  const NamingRow* row = naming_row(key);
  std::optional<Any> named = row ? field_of(node, row->name_field) : std::nullopt;
  std::optional<std::string> name = named ? name_of(named->view()) : name_of(node);
  std::vector<std::string> details;
  if (std::optional<std::string> type = type_of(node)) details.push_back("type " + *type);
  if (row != nullptr && !row->value_field.empty()) {
    std::optional<std::string> variable = named ? type_of(named->view()) : std::nullopt;
    std::optional<Any> value = field_of(node, row->value_field);
    std::optional<std::string> value_type = value ? type_of(value->view()) : std::nullopt;
    if (variable) details.push_back("variable type " + *variable);
    if (value_type) details.push_back("value type " + *value_type);
  }
  std::string text = std::move(key);
  if (name) text += " " + support::quoted(*name);
  for (size_t i = 0; i < details.size(); ++i) text += (i == 0 ? " (" : ", ") + details[i];
  if (!details.empty()) text += ")";
  return text;
}

// "field `value`" or "field `args[1]`": where `parent` holds `child`, by
// identity, directly or as an element of an array field.
std::optional<std::string> field_holding(AnyView parent, AnyView child) {
  const TVMFFITypeInfo* info = parent.is_object() ? TVMFFIGetTypeInfo(parent.type_index()) : nullptr;
  if (info == nullptr || !child.is_object()) return std::nullopt;
  std::optional<std::string> found;
  tvm_ffi::extra::for_each_field_info(*info, [&](const TVMFFIFieldInfo& field) {
    const std::string_view name = tvm_ffi::extra::field_name(field);
    std::optional<Any> value = field_of(parent, name);
    if (!value || !value->is_object()) return true;
    if (value->object() == child.object()) {
      found = "field `" + std::string(name) + "`";
    } else if (value->type_index() == kTVMFFIArray) {
      const tvm_ffi::Array items = value->as<tvm_ffi::Array>();
      for (int64_t i = 0; i < items.size() && !found; ++i) {
        if (items[i].object() == child.object()) {
          found = "field `" + std::string(name) + "[" + std::to_string(i) + "]`";
        }
      }
    }
    return !found;
  });
  return found;
}

// The line naming the innermost node of the error's failing path, and where
// the node next to it holds it; empty without a path.
std::string node_line(const ObjectRef& error) {
  std::vector<Any> path = tvm_ffi::extra::failing_path(error, 2);
  if (path.empty()) return {};
  std::string line = std::string(kLinePrefix) + "stopped at " + describe(path[0].view());
  if (path.size() > 1) {
    if (std::optional<std::string> field = field_holding(path[1].view(), path[0].view())) {
      line += ", " + *field + " of " + tvm_ffi::type_key(path[1].type_index());
    }
  }
  return line + "\n";
}

std::string symbol_of(const vura::stmt::PrimFunc& func) {
  try {
    std::optional<Any> symbol = func->attrs->dict.get(tvm_ffi::String("global_symbol"));
    if (symbol) return text_of(symbol->view()).value_or("");
  } catch (const tvm_ffi::Error&) {
  }
  return {};
}

}  // namespace

FunctionFrame::FunctionFrame(const ir::GlobalVar& var, const vura::stmt::PrimFunc& func)
    : symbol_(symbol_of(func)) {
  if (symbol_.empty()) symbol_ = std::string(var->name.view());
  named_ = true;
}

FunctionFrame::FunctionFrame(const vura::stmt::PrimFunc& func) : symbol_(symbol_of(func)) {
  named_ = !symbol_.empty();
}

FunctionFrame::FunctionFrame(const vura::stmt::PrimFunc& func, const ir::IRModule& module)
    : FunctionFrame(func) {
  if (named_) return;
  func_ = static_cast<const tvm_ffi::ObjectRef&>(func).get();
  module_ = module;
}

std::string FunctionFrame::name() const {
  if (named_) return "function " + support::quoted(symbol_);
  if (module_) {
    try {
      for (const tvm_ffi::Map::Entry& entry : (*module_)->functions.items()) {
        if (entry.second.object() != func_) continue;
        if (std::optional<std::string> name = name_of(entry.first.view())) {
          return "function " + support::quoted(*name);
        }
      }
    } catch (const tvm_ffi::Error&) {
    }
  }
  return "a function without a global symbol";
}

tvm_ffi::Error FunctionFrame::located(const tvm_ffi::Error& e) const {
  if (e.backtrace().find(kFunctionLine) != std::string::npos) return e;
  try {
    ObjectRef error = tvm_ffi::extra::error_object_of(e);
    if (std::string line = node_line(error); !line.empty()) {
      error = tvm_ffi::extra::with_backtrace_line(std::move(error), line);
    }
    error = tvm_ffi::extra::with_backtrace_line(std::move(error),
                                                std::string(kFunctionLine) + name() + "\n");
    return tvm_ffi::Error::from_object(std::move(error));
  } catch (const tvm_ffi::Error&) {
    return e;  // a host that cannot make the error keeps it as it was
  }
}

}  // namespace tvm::transform
