/*
 * Serves host queries about PTX calls, payload keys, split thresholds and the operation registry.
 * A call argument first passes the type traits at the end, which check it and wrap it as a
 * CallArgument, and ptx_call_parts then takes it apart. The registry query parses the schema
 * afresh on each call, writes its report as text and wraps that in a service result.
 */
#include "frontend/surface.h"

#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "ffi/error.h"
#include "frontend/emit/core/split_thresholds.h"
#include "frontend/json.h"
#include "frontend/schema.h"
#include "frontend/service.h"
#include "tvm/ir/literal.h"

namespace frontend {
namespace {

// The host receives these keys in the order written here, as it does the operand keys.
constexpr std::string_view kCallKeys[] = {
    "op_name", "modifiers", "predicate", "preserve_dst", "result_type", "operands", "error",
};
constexpr std::string_view kOperandKeys[] = {
    "name", "kind", "rw", "lanes", "allow_imm_offset", "literal", "operand_type", "dtypes", "values",
};

tvm_ffi::Any string_array(std::span<const std::string_view> texts) {
  std::vector<tvm_ffi::Any> items;
  for (std::string_view text : texts) items.emplace_back(tvm_ffi::String(text));
  return tvm_ffi::Any(tvm_ffi::Array::from(std::move(items)));
}

}  // namespace

tvm_ffi::Array ptx_call_parts(CallArgument argument, int64_t modifier_count) {
  if (modifier_count < 0) throw tvm_ffi::Error("ValueError", "invalid PTX modifier count");
  const tvm::ir::CallObj& call = *argument.call.get();
  const int64_t n = call.args.size();
  // One more than the count is taken; a count of n or more takes everything
  // (and count + 1 never has to be formed).
  const int64_t taken = modifier_count >= n ? n : modifier_count + 1;
  std::vector<tvm_ffi::Any> texts;
  texts.reserve(static_cast<size_t>(taken));
  // With 5 arguments and a count of 2, taken is 3 and the loop reads arguments 2, 3 and 4. The
  // start is never negative, because taken is at most n; without arguments the loop does not run.
  for (int64_t i = n - taken; i < n; ++i) {
    tvm_ffi::AnyView arg = call.args.begin()[i];
    if (tvm::ir::is_kind(arg.type_index(), tvm::ir::Kind::StringImm)) {
      auto literal = tvm::ir::StringImm::unchecked(tvm_ffi::ObjectRef::borrow(arg.object()));
      texts.emplace_back(literal->value);
    } else {
      // The null holds the place, so entry k of the texts still belongs to argument n - taken + k.
      texts.emplace_back(nullptr);
    }
  }
  // The null test comes first, so a missing callee ends in the same TypeError as one of another
  // kind. The unchecked cast below relies on this test.
  if (!call.op || !tvm::ir::is_kind(call.op.type_index(), tvm::ir::Kind::Op)) {
    throw tvm_ffi::Error("TypeError", "Cannot convert from type `" +
                                          tvm_ffi::AnyView(call.op).type_name() + "` to `ir.Op`");
  }
  tvm_ffi::String name = tvm::ir::Op::unchecked(call.op).name();
  return tvm_ffi::Array({tvm_ffi::Any(name), tvm_ffi::Any(call.args),
                         tvm_ffi::Any(tvm_ffi::Array::from(std::move(texts))),
                         tvm_ffi::Any(call.span.ref()), tvm_ffi::Any(call.ty)});
}

tvm_ffi::Map split_thresholds() { return emit::default_split_thresholds(); }

tvm_ffi::Map ptx_payload_schema() {
  return tvm_ffi::Map({{tvm_ffi::Any("call"), string_array(kCallKeys)},
                       {tvm_ffi::Any("operand"), string_array(kOperandKeys)}});
}

tvm_ffi::Map registry(CompileSchema compile_schema) {
  schema::Schema parsed = schema::Schema::parse(compile_schema);
  std::string report = json::write(parsed.registry_json(), "registry report");
  return service_result(tvm_ffi::Any(tvm_ffi::String(report)));
}

}  // namespace frontend

// is_object goes first, so the instance test is asked only about objects.
bool tvm_ffi::TypeTraits<frontend::CallArgument>::check_any_strict(AnyView v) {
  return v.is_object() &&
         tvm_ffi::is_instance(v.type_index(), tvm::ir::type_index(tvm::ir::Kind::Call));
}

// Makes no test of its own: the unchecked cast is valid only for a view that check_any_strict has
// accepted.
frontend::CallArgument tvm_ffi::TypeTraits<frontend::CallArgument>::copy_from_any_view_after_check(
    AnyView v) {
  return {tvm::ir::Call::unchecked(ObjectRef::borrow(v.object()))};
}
