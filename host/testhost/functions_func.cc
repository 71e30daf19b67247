// Native function types and purity.
//
// "relax.ShapeExpr", "relax.TensorType", "relax.AnyType" and
// "relax.FuncType" build nodes of kinds of the same keys that hold what they
// are given: a shape expression (typed by a "relax.ShapeType" of its rank),
// a tensor type (shape, element data type, rank: -1 takes the shape's rank),
// the type of any value, and a function type (parameter types, return type,
// purity).
//
// "s_tir.analysis.is_pure_function" (function, assert_on_error): a function
// is pure when nothing in its body writes memory or has an opaque effect:
// no "vura.BufferStore", no "vura.TilePrimitiveCall", and no call of an
// operator whose "TCallEffectKind" is 3 or more or not an integer (a call
// of an operator without the attribute counts as pure). An impure function
// gives false, or with `assert_on_error` the ValueError naming what made it
// impure.
#include <optional>
#include <string>
#include <unordered_set>

#include "analyzer/reflect.h"
#include "host_functions.h"
#include "node_rows.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

using build::Field;
using build::KeyOf;
using build::Node;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;
using enum FieldKind;

constexpr int64_t kOpaqueEffect = 3;

Any ShapeExpr(Args args) {
  CheckArgCount(args, 2, "relax.ShapeExpr");
  Any values = ObjectArg(args, 0, "ffi.Array");
  for (int64_t i = 0; i < ffi_host::ArraySize(values.as_obj()); ++i) {
    if (!Any::FromView(ffi_host::ArrayAt(values.as_obj(), i)).is_instance(ffi_host::TypeIndexOf("ir.Expr"))) {
      throw Error("TypeError", "relax.ShapeExpr values must be expressions");
    }
  }
  Any ty = Node("relax.ShapeType", {{"ndim", Any::Int(ffi_host::ArraySize(values.as_obj()))}});
  return Node("relax.ShapeExpr", {{"span", ObjectArg(args, 1, "ir.Span", true)}, {"ty", ty}, {"values", values}});
}

Any TensorType(Args args) {
  CheckArgCount(args, 5, "relax.TensorType");
  Any shape = ObjectArg(args, 0, "ir.Expr", true);
  Any dtype = Field(ObjectArg(args, 1, "ir.PrimType"), "dtype");
  int64_t ndim = Arg(args, 2).as_int();
  if (ndim == -1 && KeyOf(shape) == "relax.ShapeExpr") {
    ndim = ffi_host::ArraySize(Field(shape, "values").as_obj());
  }
  return Node("relax.TensorType", {{"span", ObjectArg(args, 4, "ir.Span", true)},
                                   {"shape", shape},
                                   {"dtype", dtype},
                                   {"ndim", Any::Int(ndim)},
                                   {"vdevice", Arg(args, 3)}});
}

Any AnyType(Args args) {
  CheckArgCount(args, 1, "relax.AnyType");
  return Node("relax.AnyType", {{"span", ObjectArg(args, 0, "ir.Span", true)}});
}

Any FuncType(Args args) {
  CheckArgCount(args, 4, "relax.FuncType");
  return Node("relax.FuncType", {{"span", ObjectArg(args, 3, "ir.Span", true)},
                                 {"params", ObjectArg(args, 0, "ffi.Array")},
                                 {"ret", ObjectArg(args, 1, "ir.Type")},
                                 {"purity", Any::Bool(Arg(args, 2).as_bool())}});
}

bool HasOpaqueEffect(const Any& call) {
  Any op = Field(call, "op");
  if (KeyOf(op) != "ir.Op") return false;
  Any effect = OpAttr(op, "TCallEffectKind");
  if (effect.is_none()) return false;
  return !(effect.is_int() || effect.is_bool()) || effect.as_int() >= kOpaqueEffect;
}

// The first impure thing under `value`, depth first.
class ImpurityFinder {
 public:
  std::optional<std::string> Find(const Any& value) {
    TVMFFIObject* obj = value.is_object() ? value.as_obj() : nullptr;
    if (obj == nullptr || !seen_.insert(obj).second) return std::nullopt;
    return ffi_host::GuardRecursion([&] { return FindIn(value, obj); });
  }

 private:
  std::optional<std::string> FindIn(const Any& value, TVMFFIObject* obj) {
    std::string_view key = KeyOf(value);
    if (key == "vura.BufferStore" || key == "vura.TilePrimitiveCall") return "a " + std::string(key);
    if (key == "ir.Call" && HasOpaqueEffect(value)) {
      return "a call of " + std::string(Field(Field(value, "op"), "name").as_str());
    }
    std::optional<std::string> found;
    if (key == "ffi.Array") {
      for (int64_t i = 0; i < ffi_host::ArraySize(obj) && !found; ++i) {
        found = Find(Any::FromView(ffi_host::ArrayAt(obj, i)));
      }
    } else if (key == "ffi.Map") {
      for (const auto& [k, v] : ffi_host::MapItems(obj)) {
        if (!found) found = Find(k);
        if (!found) found = Find(v);
      }
    } else {
      analyzer::ForEachField(obj, [&](std::string_view, Any field) {
        found = Find(field);
        return !found;
      });
    }
    return found;
  }

  std::unordered_set<TVMFFIObject*> seen_;
};

Any IsPureFunction(Args args) {
  CheckArgCount(args, 2, "s_tir.analysis.is_pure_function");
  Any func = ObjectArg(args, 0, "vura.PrimFunc");
  bool assert_on_error = Arg(args, 1).as_bool();
  std::optional<std::string> impurity = ImpurityFinder().Find(Field(func, "body"));
  if (impurity && assert_on_error) {
    throw Error("ValueError", "function is impure: its body holds " + *impurity);
  }
  return Any::Bool(!impurity);
}

}  // namespace

void RegisterFunctionTypes() {
  RegisterRows({
      {"relax.ShapeType", "ir.Type", 40, kTree, {{"ndim", 32, kI64}}},
      {"relax.ShapeExpr", "ir.Expr", 48, kTree, {{"values", 40, kRef, "Array<ir.Expr>"}}},
      {"relax.TensorType", "ir.Type", 64, kTree, {{"shape", 32, kOptRef, "ir.Expr"}, {"dtype", 40, kDType}, {"ndim", 48, kI64}, {"vdevice", 56, kOptRef, "ffi.Object"}}},
      {"relax.AnyType", "ir.Type", 32, kTree, {}},
      {"relax.FuncType", "ir.Type", 56, kTree, {{"params", 32, kRef, "Array<ir.Type>"}, {"ret", 40, kRef, "ir.Type"}, {"purity", 48, kBool}}},
  });
  InstallHostFunctions({
      {"relax.ShapeExpr", &ShapeExpr},
      {"relax.TensorType", &TensorType},
      {"relax.AnyType", &AnyType},
      {"relax.FuncType", &FuncType},
      {"s_tir.analysis.is_pure_function", &IsPureFunction},
  });
}

}  // namespace testhost
