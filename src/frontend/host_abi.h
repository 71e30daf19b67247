// The host ABI contract of a module manifest: under which names the host
// binds every kernel parameter (one canonical name per slot, the local
// aliases a kernel knows it by, the buffer each implicit tensor map is built
// from), and the facts document that reports it or why there is none.
#ifndef TALVEX_FRONTEND_HOST_ABI_H_
#define TALVEX_FRONTEND_HOST_ABI_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi/map.h"
#include "ffi/string.h"

namespace frontend::host_abi {

struct Slot {
  std::string local_name;
  std::string canonical_name;
  std::vector<std::string> local_aliases;  // the local name, then a differing "parameter"
  std::optional<std::string> dtype;
  std::string_view kind;  // "buffer", "pointer", "scalar" or "tensor_map"
  size_t kernel_index;

  nlohmann::json json() const;
};

struct Contract {
  std::vector<Slot> slots;
  // (canonical name, canonical name of the host buffer or pointer it is built from)
  std::vector<std::pair<std::string, std::string>> implicit_tensor_maps;
  size_t kernel_count;
  // Every alias key to the canonical names it may denote, sorted, unique.
  std::map<std::string, std::vector<std::string>> alias_targets;
};

// The contract, or the message saying why a manifest makes none.
using ContractOutcome = std::variant<Contract, std::string>;

// Reads any JSON value leniently; never raises.
ContractOutcome contract(const nlohmann::json& manifest);
// {"alias_targets", "implicit_tensor_maps", "kernel_count", "slots"} or
// {"error": message}, compact.
std::string facts_json(const ContractOutcome& outcome);

// The export body: the service result whose value is the facts text of the
// manifest text; text that is no JSON is the raised ValueError
// "invalid module spec manifest: " + the reader's description.
tvm_ffi::Map host_abi_facts(tvm_ffi::String manifest_text);

}  // namespace frontend::host_abi

#endif  // TALVEX_FRONTEND_HOST_ABI_H_
