#include "frontend/manifest.h"

#include "frontend/analyze/util.h"
#include "frontend/json.h"

namespace frontend {

ModuleManifest module_manifest(std::vector<analyze::KernelPlan> plans) {
  nlohmann::json kernels = nlohmann::json::array();
  std::vector<tvm_ffi::Any> node_lists;
  node_lists.reserve(plans.size());
  for (analyze::KernelPlan& plan : plans) {
    kernels.push_back(std::move(plan.facts));
    node_lists.emplace_back(std::move(plan.nodes));
  }
  plans.clear();
  nlohmann::json document = {{"kernels", std::move(kernels)}};
  host_abi::ContractOutcome contract = host_abi::contract(document);
  return {tvm_ffi::String(json::write(document, "module manifest")),
          tvm_ffi::Array::from(std::move(node_lists)), std::move(contract)};
}

tvm_ffi::Array buffer_parameters(const tvm::vura::stmt::PrimFunc& func) {
  std::vector<tvm_ffi::Any> buffers;
  const auto& params = func->params;
  for (int64_t i = 0; i < params.size(); ++i) {
    tvm_ffi::AnyView param = params.Array::operator[](i);
    if (!param.is_object()) continue;
    if (analyze::as_buffer(tvm_ffi::ObjectRef::borrow(param.object()))) buffers.emplace_back(param);
  }
  return tvm_ffi::Array::from(std::move(buffers));
}

}  // namespace frontend
