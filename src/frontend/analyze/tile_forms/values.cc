/*
 * Turns loosely typed host values into plain C++ ones and charges a tile call's work to its
 * budget. The readers first reduce their argument with any_value, then accept the alternatives
 * their own rule admits and otherwise end in a refusal that quotes the value. They differ in how
 * far they go for an expression: static_int_any simplifies with the caller's analyzer,
 * literal_float with a new one, and the other readers take a literal node as it stands. Failures
 * from reducing, simplifying or printing are returned in place of the refusal.
 */
#include "frontend/analyze/tile_forms/values.h"

#include <algorithm>
#include <cmath>

#include "ffi/string.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/literal_text.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/literal.h"

namespace frontend::analyze::tile_forms::parse {
namespace {

using tvm::ir::Kind;

// False both for a null pointer, which AnyValue::object() gives when another alternative is held,
// and for a null reference, so callers pass v.object() without testing it first. The comparison is
// on the exact type index.
bool is_exactly(const tvm_ffi::ObjectRef* object, Kind kind) {
  return object != nullptr && *object && object->type_index() == tvm::ir::type_index(kind);
}

// The rejection of `value` with its plain text after `reason`.
Failure refusal_with_text(const AnyValue& value, std::string_view label, std::string_view reason) {
  // Printing can fail itself; that failure then replaces the refusal, because there is no text to
  // quote.
  Result<std::string> text = value.plain_text();
  if (!text.ok()) return std::move(text).failure();
  return tile_refusal(label, std::string(reason) + text.value());
}

// The 64-bit value of an "ir.IntImm"; the host ValueError beyond 64 bits.
Result<int64_t> imm_value(const tvm_ffi::ObjectRef& object) {
  // The cast is unchecked, so callers establish that the object is an IntImm before they come
  // here.
  return catch_host([&] { return tvm_compat::int_value(tvm::ir::IntImm::unchecked(object)); });
}

}  // namespace

// Shared prefix for refusals and budget messages; label "x" with reason "y" gives
// "TilePrimitiveCall(x): y".
Failure tile_refusal(std::string_view label, std::string_view reason) {
  return Failure::unsupported("TilePrimitiveCall(" + std::string(label) + "): " +
                              std::string(reason));
}

// An empty result means the work was charged and the caller may go on. The charge is made by this
// call, so calling it twice for the same work spends twice.
std::optional<Failure> spend_tile_work(CallBudget& budget, std::string_view label, std::string_view what,
                                       limits::Work work, std::initializer_list<int64_t> extents) {
  std::vector<int64_t> factors;
  // Clamping comes before the product, so two negative extents cannot multiply into a positive
  // charge: {-2, -3} is passed on as {0, 0}, not as 6.
  for (int64_t extent : extents) factors.push_back(std::max<int64_t>(extent, 0));
  std::optional<std::string> refused = budget.spend("TilePrimitiveCall(" + std::string(label) + "): " + std::string(what),
                                                    work, limits::checked_product(factors));
  if (!refused) return std::nullopt;
  return Failure::unsupported(*std::move(refused));
}

// The case numbers are positions in the variant's declaration, here and in plain_text, so
// reordering the alternatives means renumbering both switches. Index 5, the object, takes the
// default branch, which is why object() can be dereferenced there.
std::string AnyValue::type_name() const {
  switch (value.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 4: return "str";
    default: break;
  }
  std::optional<std::string_view> node_kind = kind(*object());
  return node_kind ? std::string(*node_kind) : "Object";
}

// Booleans print in lower case, unlike "None", and a string comes back without quotes, so the text
// alone does not tell the string "1" from the integer 1.
Result<std::string> AnyValue::plain_text() const {
  switch (value.index()) {
    case 0: return std::string("None");
    case 1: return std::string(std::get<bool>(value) ? "true" : "false");
    case 2: return std::to_string(std::get<int64_t>(value));
    case 3: return float_text(std::get<double>(value));
    case 4: return std::get<std::string>(value);
    default: return repr_text(*object());
  }
}

// NaN and the infinities are settled before the shortest-text routine is reached. A NaN loses its
// sign, an infinity keeps it.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return emit::shortest_float_text(value);
}

Result<AnyValue> any_value(tvm_ffi::AnyView value) {
  switch (value.type_index()) {
    case kTVMFFINone: return AnyValue{};
    case kTVMFFIInt: return AnyValue{value.as<int64_t>()};
    case kTVMFFIBool: return AnyValue{value.as<bool>()};
    case kTVMFFIFloat: return AnyValue{value.as<double>()};
    // Short strings stored inline and heap strings have separate type indices; both become the
    // same std::string alternative, so readers need not tell them apart.
    case kTVMFFISmallStr:
    case kTVMFFIStr: return AnyValue{value.as<tvm_ffi::String>().str()};
    default: break;
  }
  // Whatever has no case above is converted as an object, and catch_host turns a thrown conversion
  // error into a Failure.
  Result<tvm_ffi::ObjectRef> object = catch_host([&] { return value.as<tvm_ffi::ObjectRef>(); });
  if (!object.ok()) return std::move(object).failure();
  return AnyValue{std::move(object).value()};
}

// A float is refused even when it is whole: 4.0 does not become 4. What an expression reduces to
// depends on what the given analyzer knows, so the same expression may pass with one analyzer and
// be refused with another.
Result<int64_t> static_int_any(const tvm::analysis::Analyzer& analyzer, tvm_ffi::AnyView value,
                               std::string_view label) {
  Result<AnyValue> read = any_value(value);
  if (!read.ok()) return std::move(read).failure();
  const AnyValue& v = read.value();
  if (const int64_t* i = std::get_if<int64_t>(&v.value)) return *i;
  if (const bool* b = std::get_if<bool>(&v.value)) return *b ? 1 : 0;
  if (const tvm_ffi::ObjectRef* object = v.object()) {
    // Only expressions of primitive type reach the simplifier; other objects fall through to the
    // refusal.
    if (std::optional<tvm::ir::Type> type = expr_type(*object);
        type && is_object_of(*type, Kind::PrimType)) {
      Result<tvm::ir::PrimExpr> simple = catch_host(
          [&] { return analyzer.simplify(tvm::ir::Expr::unchecked(*object)); });
      if (!simple.ok()) return std::move(simple).failure();
      // A simplified form that is still symbolic also falls through, and the refusal then quotes
      // the original value, not the simplified one.
      if (std::optional<int64_t> literal = int_imm(simple.value())) return *literal;
    }
  }
  return refusal_with_text(v, label, "requires a static integer, got ");
}

// The integer's own dtype is not looked at: an IntImm of 2 reads as true and one of 0 as false,
// while a plain host 1 is refused.
Result<bool> literal_bool(tvm_ffi::AnyView value, std::string_view label) {
  Result<AnyValue> read = any_value(value);
  if (!read.ok()) return std::move(read).failure();
  const AnyValue& v = read.value();
  if (const bool* b = std::get_if<bool>(&v.value)) return *b;
  if (is_exactly(v.object(), Kind::IntImm)) {
    Result<int64_t> literal = imm_value(*v.object());
    if (!literal.ok()) return std::move(literal).failure();
    return literal.value() != 0;
  }
  return refusal_with_text(v, label, "expected a static bool, got ");
}

Result<int64_t> literal_int(tvm_ffi::AnyView value, std::string_view label) {
  Result<AnyValue> read = any_value(value);
  if (!read.ok()) return std::move(read).failure();
  const AnyValue& v = read.value();
  if (const int64_t* i = std::get_if<int64_t>(&v.value)) return *i;
  if (is_exactly(v.object(), Kind::IntImm)) return imm_value(*v.object());
  // Bool is a separate alternative and would be refused anyway; this branch makes the message name
  // the type, "got bool", rather than the value, "got true".
  if (std::holds_alternative<bool>(v.value)) {
    return tile_refusal(label, "expected a static integer, got bool");
  }
  return refusal_with_text(v, label, "expected a static integer, got ");
}

// Integers are converted with a cast, so magnitudes above 2^53 may round: 9007199254740993 becomes
// 9007199254740992.
Result<double> literal_float(tvm_ffi::AnyView value, std::string_view label) {
  Result<AnyValue> read = any_value(value);
  if (!read.ok()) return std::move(read).failure();
  const AnyValue& v = read.value();
  if (const double* f = std::get_if<double>(&v.value)) return *f;
  if (const int64_t* i = std::get_if<int64_t>(&v.value)) return static_cast<double>(*i);
  if (std::holds_alternative<bool>(v.value)) {
    return tile_refusal(label, "expected a static float, got bool");
  }
  if (const tvm_ffi::ObjectRef* object = v.object()) {
    if (std::optional<tvm::ir::Type> type = expr_type(*object);
        type && is_object_of(*type, Kind::PrimType)) {
      Result<tvm::ir::PrimExpr> simple = catch_host([&] {
        // A new analyzer holds no bindings from the caller, so constant arithmetic can fold here
        // but a variable the caller has bound stays symbolic and is refused.
        return tvm::analysis::Analyzer::new_().simplify(tvm::ir::Expr::unchecked(*object));
      });
      if (!simple.ok()) return std::move(simple).failure();
      const tvm_ffi::ObjectRef& literal = simple.value();
      if (literal.type_index() == tvm::ir::type_index(Kind::FloatImm)) {
        return tvm::ir::FloatImm::unchecked(literal)->value;
      }
      // An integer expression may fold to an IntImm, which is accepted and widened just as a plain
      // Int is above.
      if (literal.type_index() == tvm::ir::type_index(Kind::IntImm)) {
        Result<int64_t> integer = imm_value(literal);
        if (!integer.ok()) return std::move(integer).failure();
        return static_cast<double>(integer.value());
      }
    }
  }
  return refusal_with_text(v, label, "expected a static float, got ");
}

// Both accepted forms are returned as an owned copy, so the result does not depend on the lifetime
// of the host value.
Result<std::string> literal_string(tvm_ffi::AnyView value, std::string_view label) {
  Result<AnyValue> read = any_value(value);
  if (!read.ok()) return std::move(read).failure();
  const AnyValue& v = read.value();
  if (const std::string* s = std::get_if<std::string>(&v.value)) return *s;
  if (is_exactly(v.object(), Kind::StringImm)) {
    return tvm::ir::StringImm::unchecked(*v.object())->value.str();
  }
  return refusal_with_text(v, label, "expected a string, got ");
}

// Takes its argument by value, so a caller that moves its vector in avoids copying the texts.
std::vector<std::string> sorted_strings(std::vector<std::string> texts) {
  return sorted_unique(std::move(texts));
}

}  // namespace frontend::analyze::tile_forms::parse
