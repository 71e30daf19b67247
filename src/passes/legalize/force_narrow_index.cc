// ForceNarrowIndexToInt32 makes a function's index arithmetic int32, for
// targets whose index registers are 32 bits wide, before code generation.
// It refuses functions whose buffers hold wide signed integers (it narrows
// indices, never data), then runs the normaliser in its default mode twice
// over the body: the first run finds which variables narrow, then the
// parameters are narrowed (scalars to int32, buffers to int32 shapes) and
// the second run rewrites the body against them.
#include <string>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/legalize/index_narrowing.h"
#include "passes/legalize/index_normalizer.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace passes::legalize {
namespace {

using tvm::vura::stmt::PrimFunc;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

void refuse_wide_buffer_parameters(const PrimFunc& func) {
  for (int64_t i = 0; i < func->params.size(); ++i) {
    auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(func->params[i]));
    if (!buffer) continue;
    const tvm_ffi::DataType element = buffer->ty_in_place().dtype->dtype;
    if (element.code() == kDLInt && element.bits() > 32) {
      throw tvm_ffi::Error("TypeError", "buffer parameter " + std::string((*buffer)->name.view()) +
                                            " has dtype " + element.str() +
                                            "; ForceNarrowIndexToInt32 only narrows indices");
    }
  }
}

bool is_signed_scalar(const ir::Var& var) {
  auto type = tvm_ffi::try_convert<ir::PrimType>(AnyView(var->ty));
  return type && (*type)->dtype.code() == kDLInt;
}

}  // namespace

PrimFunc force_narrow_index_to_int32_prim_func(PrimFunc func) {
  refuse_wide_buffer_parameters(func);
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  IndexDataTypeNormalizer normalizer;
  frame::run(normalizer, Any(body));
  normalizer.begin_another_run();
  std::vector<Any> params;
  {
    const FlagScope index(normalizer.index_context, true);
    for (int64_t i = 0; i < func->params.size(); ++i) {
      ir::Var param = func->params[i];
      if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(param))) {
        params.emplace_back(normalizer.buffer_remaps.mutate_definition(normalizer, *buffer, 0));
      } else if (is_signed_scalar(param)) {
        params.emplace_back(normalizer.rewrite_variable(param));
      } else {
        params.emplace_back(std::move(param));
      }
    }
  }
  auto new_body = tvm_ffi::convert<vura::Stmt>(frame::run(normalizer, Any(body)).view());
  tvm_ffi::TypedArray<ir::Var> new_params(tvm_ffi::Array::from(std::move(params)));
  if (defaults::array_same_as(new_params, func->params)) {
    return tvm::transform::utils::with_prim_func_body(func, std::move(new_body));
  }
  return PrimFunc::copy_with(func, std::move(new_params), std::move(new_body));
}

tvm::transform::Pass force_narrow_index_to_int32() {
  return tvm::transform::create_prim_func_pass("vura.NarrowDataType", [](PrimFunc func) {
    return force_narrow_index_to_int32_prim_func(std::move(func));
  });
}

}  // namespace passes::legalize
