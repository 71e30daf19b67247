// Reading the PTX payload text the host's decoder writes for one call.
#include <limits>

#include <nlohmann/json.hpp>

#include "ffi/function.h"
#include "ffi/string.h"
#include "frontend/decode/ptx.h"
#include "frontend/json.h"
#include "frontend/quote.h"

namespace frontend::decode {
namespace {

using nlohmann::json;

constexpr std::string_view kDecoderName = "talvex.frontend.decode_ptx_call";

// Throws instead of returning a Result: the readers below are plain functions that stop at the
// first bad entry, and catch_host in decode_call turns the throw into the failure its caller sees.
[[noreturn]] void fail(std::string message) {
  throw tvm_ffi::Error("ValueError", std::move(message));
}

// A member of an object; null for a missing member or a non-object.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object`, so the parsed payload has to outlive what is read through
  // it.
  return it == object.end() ? nullptr : &*it;
}

// Takes a null pointer so that it can be chained onto member(). A value above the int64 range,
// such as 9223372036854775808, gives nothing instead of wrapping to a negative index; so do floats
// like 3.0, strings and booleans.
std::optional<int64_t> integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  // is_number_integer() also holds for unsigned values, so this test must come first; otherwise a
  // large unsigned value would skip the range check.
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

[[noreturn]] void missing(std::string_view key) {
  fail("PTX payload entry is missing " + frontend::quoted(key));
}

// A member of the wrong type is reported with the same "is missing" message as an absent one.
std::string required_string(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) missing(key);
  return value->get<std::string>();
}

bool required_bool(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) missing(key);
  return value->get<bool>();
}

int64_t required_integer(const json& object, std::string_view key) {
  std::optional<int64_t> value = integer(member(object, key));
  if (!value) missing(key);
  return *value;
}

// Both bounds are checked here because the index comes from the payload text, not from the call.
// Lanes filter out negative indices beforehand; the predicate does not, so a negative predicate
// index fails.
tvm::ir::Expr argument_at(const tvm::ir::Call& call, int64_t index) {
  if (index < 0) fail("PTX payload argument index is negative");
  if (index >= call->args.size()) fail("PTX payload argument index is out of range");
  return call->args[index];
}

std::vector<std::pair<std::string, std::string>> read_modifiers(const json& payload) {
  std::vector<std::pair<std::string, std::string>> out;
  const json* modifiers = member(payload, "modifiers");
  // An absent or non-array list counts as no modifiers, but one malformed entry inside an array
  // fails the whole payload. Elements of a slot after the second are ignored.
  if (modifiers == nullptr || !modifiers->is_array()) return out;
  for (const json& slot : *modifiers) {
    if (!slot.is_array() || slot.size() < 2 || !slot[0].is_string() || !slot[1].is_string()) {
      fail("PTX payload modifier is malformed");
    }
    out.emplace_back(slot[0].get<std::string>(), slot[1].get<std::string>());
  }
  return out;
}

PtxOperand read_operand(const json& entry, const tvm::ir::Call& call) {
  PtxOperand operand;
  if (const json* values = member(entry, "values"); values != nullptr && values->is_array()) {
    for (const json& item : *values) {
      std::optional<int64_t> index = integer(&item);
      if (!index) fail("PTX payload lane is malformed");
      // A negative index marks a lane without an expression and still takes its place, so
      // positions stay aligned with lanes: [2, -1, 0] becomes argument 2, an empty lane, argument
      // 0.
      operand.values.push_back(*index < 0 ? Lane() : Lane(argument_at(call, *index)));
    }
  }
  if (const json* dtypes = member(entry, "dtypes"); dtypes != nullptr && dtypes->is_array()) {
    for (const json& item : *dtypes) {
      if (item.is_string()) operand.dtypes.push_back(item.get<std::string>());
    }
  }
  operand.name = required_string(entry, "name");
  operand.kind = required_string(entry, "kind");
  operand.rw = required_string(entry, "rw");
  operand.lanes = required_integer(entry, "lanes");
  operand.allow_imm_offset = required_bool(entry, "allow_imm_offset");
  if (const json* type = member(entry, "operand_type"); type != nullptr && type->is_string()) {
    operand.operand_type = type->get<std::string>();
  }
  // An absent literal stays nullopt and so remains distinct from an empty one, whereas an absent
  // operand_type becomes the empty string.
  if (const json* literal = member(entry, "literal"); literal != nullptr && literal->is_string()) {
    operand.literal = literal->get<std::string>();
  }
  return operand;
}

PtxDecode read_payload(const json& payload, const tvm::ir::Call& call) {
  // Tested first because an error payload needs no other member than its op name. A null or
  // non-string "error" falls through to the normal reading.
  if (const json* error = member(payload, "error"); error != nullptr && error->is_string()) {
    return PtxDecode::Failed{error->get<std::string>(), required_string(payload, "op_name")};
  }
  DecodedPtx decoded;
  decoded.modifiers = read_modifiers(payload);
  if (const json* operands = member(payload, "operands");
      operands != nullptr && operands->is_array()) {
    for (const json& entry : *operands) decoded.operands.push_back(read_operand(entry, call));
  }
  if (std::optional<int64_t> predicate = integer(member(payload, "predicate"))) {
    decoded.predicate = argument_at(call, *predicate);
  }
  decoded.op_name = required_string(payload, "op_name");
  decoded.preserve_dst = required_bool(payload, "preserve_dst");
  decoded.result_type = required_string(payload, "result_type");
  return decoded;
}

}  // namespace

Result<PtxDecode> decode_call(const tvm::ir::Call& call) {
  return analyze::catch_host([&] {
    std::optional<tvm_ffi::Function> decoder = tvm_ffi::Function::get_global(kDecoderName);
    if (!decoder) {
      throw tvm_ffi::Error("RuntimeError", "Function " + std::string(kDecoderName) + " not found");
    }
    // The named string keeps the bytes alive while the parser reads them through text.view().
    tvm_ffi::String text = (*decoder)(call).as<tvm_ffi::String>();
    return read_payload(frontend::json::parse(text.view(), "PTX payload is not JSON: "), call);
  });
}

}  // namespace frontend::decode
