#include "host_node.h"

#include <vector>

#include "ffi/function.h"

namespace bench {

tvm_ffi::Any Node(const char* key, std::initializer_list<std::pair<const char*, tvm_ffi::Any>> fields) {
  static tvm_ffi::GlobalFunction make("ffi.MakeObjectFromPackedArgs");
  std::vector<tvm_ffi::Any> packed{tvm_ffi::Any(key)};
  for (const auto& [name, value] : fields) {
    packed.emplace_back(name);
    packed.push_back(value);
  }
  std::vector<tvm_ffi::AnyView> views(packed.begin(), packed.end());
  return make.get().call(views);
}

}  // namespace bench
