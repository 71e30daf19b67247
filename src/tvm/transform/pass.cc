/*
 * Builds host pass objects through host functions named by string, and reads pass settings back by
 * reflection. A builder with a body first has the host make the pass information, then hands it
 * over together with the body; a sequence skips that step and passes the same values directly.
 * Each host function sits in a function-local static, so later calls reuse it.
 */
#include "tvm/transform/pass.h"

#include "ffi/array.h"
#include "ffi/string.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/reflection.h"

namespace tvm::transform {
namespace {

using tvm_ffi::GlobalFunction;

tvm_ffi::Array string_array(const std::vector<std::string>& items) {
  std::vector<tvm_ffi::Any> values;
  values.reserve(items.size());
  for (const std::string& item : items) values.emplace_back(tvm_ffi::String(item));
  return tvm_ffi::Array::from(std::move(values));
}

// The information must exist before the pass built from it; if its host call throws, the second
// call is never made.
Pass create_body_pass(const GlobalFunction& make_pass, tvm_ffi::Function body,
                      std::string_view name, int64_t opt_level,
                      const std::vector<std::string>& required, bool traceable) {
  tvm_ffi::Any info = create_pass_info(name, opt_level, required, traceable);
  return ir::call_host<Pass>(make_pass, body, info);
}

}  // namespace

tvm_ffi::Map PassContext::config() const {
  return ir::read_reflected_field(*this, "config").as<tvm_ffi::Map>();
}

bool config_bool(const tvm_ffi::ObjectRef& config, std::string_view field) {
  // The temporary Any lives until the full expression ends, so the view stays valid while the
  // plain value is converted out of it.
  return tvm_ffi::convert<bool>(ir::read_reflected_field(config, field).view());
}

int64_t config_int(const tvm_ffi::ObjectRef& config, std::string_view field) {
  return tvm_ffi::convert<int64_t>(ir::read_reflected_field(config, field).view());
}

tvm_ffi::Any create_pass_info(std::string_view name, int64_t opt_level,
                              const std::vector<std::string>& required, bool traceable) {
  static GlobalFunction pass_info("transform.PassInfo");
  // The host takes the level before the name, the reverse of this function's own parameters.
  return pass_info(opt_level, tvm_ffi::String(name), string_array(required), traceable);
}

Pass detail::create_prim_func_pass_object(tvm_ffi::Function body, std::string_view name,
                                          int64_t opt_level,
                                          const std::vector<std::string>& required,
                                          bool traceable) {
  static GlobalFunction make_pass("vura.transform.CreatePrimFuncPass");
  return create_body_pass(make_pass, std::move(body), name, opt_level, required, traceable);
}

Pass detail::create_module_pass_object(tvm_ffi::Function body, std::string_view name,
                                       int64_t opt_level,
                                       const std::vector<std::string>& required, bool traceable) {
  static GlobalFunction make_pass("transform.MakeModulePass");
  return create_body_pass(make_pass, std::move(body), name, opt_level, required, traceable);
}

Pass sequential(const std::vector<Pass>& passes, std::string_view name) {
  static GlobalFunction make_sequential("transform.Sequential");
  // Copies the handles in order, each Any holding its own reference, so the caller's vector is
  // left as it was.
  std::vector<tvm_ffi::Any> items(passes.begin(), passes.end());
  return ir::call_host<Pass>(make_sequential, tvm_ffi::Array::from(std::move(items)), int64_t{0},
                             tvm_ffi::String(name), tvm_ffi::Array(), false);
}

}  // namespace tvm::transform
