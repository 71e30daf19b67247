/*
 * Derives from a module manifest the host bindings its kernels expect, and reports them as JSON. A
 * first pass over the kernels turns each manifest entry into a slot with a unique canonical name;
 * a second ties tensor maps that name a base buffer to one buffer or pointer slot; a last step
 * maps aliases to canonical names and rejects ambiguity. The passes share one Builder and must run
 * in that order, since each reads what the earlier ones recorded. The first problem found ends the
 * work, and its message takes the place of the contract.
 */
#include "frontend/host_abi.h"

#include <algorithm>
#include <unordered_map>

#include "ffi/error.h"
#include "frontend/analyze/base/text.h"
#include "frontend/json.h"
#include "frontend/quote.h"
#include "frontend/service.h"
#include "frontend/tables.h"

namespace frontend::host_abi {
namespace {

// Ties an array key of a kernel's manifest entry to the slot kind it produces. With `reads_dtype`
// false the slot's dtype stays empty even if the entry carries one.
struct SlotKindRow {
  std::string_view manifest_key;
  std::string_view kind;
  bool reads_dtype;
};

// In the order slots are made within a kernel.
constexpr SlotKindRow kSlotKinds[] = {
    {"buffers", "buffer", true},
    {"pointers", "pointer", true},
    {"scalars", "scalar", true},
    {"tensor_maps", "tensor_map", false},
};

constexpr std::string_view kNoKernels = "TalVex host ABI requires at least one kernel";

// A quoted name in these messages writes NUL as \0.
std::string quoted_name(std::string_view text) {
  // Splits the text at each NUL, quotes the pieces separately and drops each piece's own outer
  // quotes before joining them. A three-character name of a, NUL, b comes out as "a\0b", and an
  // empty name as "".
  std::string out = "\"";
  size_t start = 0;
  while (true) {
    size_t nul = text.find('\0', start);
    // On the last piece `nul` is npos, and substr clamps the oversized count to the end of the
    // text.
    std::string part = frontend::quoted(text.substr(start, nul - start));
    out.append(part, 1, part.size() - 2);
    if (nul == std::string_view::npos) break;
    out += "\\0";
    start = nul + 1;
  }
  return out + "\"";
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_name(names[i]);
  }
  return out + "]";
}

// An absent key, a value that is not a string and an entry that is not an object all give nullopt,
// so callers treat a malformed member like a missing one.
std::optional<std::string> string_member(const nlohmann::json& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The array under `key`, or null when the value is none.
const nlohmann::json* array_member(const nlohmann::json& object, std::string_view key) {
  // The result points into `object` and is valid only while that value lives unchanged. A member
  // of another type counts as none.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

// Collects slots and the indexes needed to resolve names. Methods that can fail return a message,
// and nullopt means success; after a message the builder is abandoned.
class Builder {
 public:
  explicit Builder(size_t kernel_count) : kernel_count_(kernel_count) {}

  // The rule the generated module names its bindings by.
  std::string canonical(size_t kernel, std::string_view local) const {
    return tables::phase_binding_name(static_cast<int64_t>(kernel), local,
                                      static_cast<int64_t>(kernel_count_));
  }

  // The message of a canonical name already taken, if it is.
  std::optional<std::string> add(size_t kernel, const SlotKindRow& kind, const nlohmann::json& entry) {
    Slot slot;
    // An entry without a usable name is kept under the empty name, so two such entries of one
    // kernel collide below.
    slot.local_name = string_member(entry, "name").value_or("");
    slot.canonical_name = canonical(kernel, slot.local_name);
    slot.local_aliases.push_back(slot.local_name);
    std::optional<std::string> parameter = string_member(entry, "parameter");
    // The parameter name is a second alias only when it differs, so a slot never lists the same
    // alias twice.
    if (parameter && *parameter != slot.local_name) slot.local_aliases.push_back(*parameter);
    if (kind.reads_dtype) slot.dtype = string_member(entry, "dtype");
    slot.kind = kind.kind;
    slot.kernel_index = kernel;

    // Canonical names are unique across kinds and kernels, not just within one array. A buffer and
    // a scalar both named x in one kernel give "identifies both buffer and scalar slots".
    if (auto taken = index_.find(slot.canonical_name); taken != index_.end()) {
      const Slot& existing = contract_.slots[taken->second];
      std::string q = quoted_name(slot.canonical_name);
      if (existing.kind == slot.kind) {
        return "host binding " + q + " identifies multiple " + std::string(slot.kind) + " slots";
      }
      return "host binding " + q + " identifies both " + std::string(existing.kind) + " and " +
             std::string(slot.kind) + " slots";
    }
    for (const std::string& alias : slot.local_aliases) {
      // Slots of one kernel may share an alias: a buffer a with parameter p and a pointer p both
      // land under p. The clash is judged later, when the alias is used.
      kernel_aliases_[{kernel, alias}].push_back(slot.canonical_name);
    }
    // The size before the push is the new slot's position, so this has to precede push_back.
    index_.emplace(slot.canonical_name, contract_.slots.size());
    contract_.slots.push_back(std::move(slot));
    return std::nullopt;
  }

  // The message when the base names no single buffer or pointer slot.
  std::optional<std::string> add_implicit_tensor_map(size_t kernel, const std::string& name,
                                                     const std::string& base) {
    std::vector<std::string> bases;
    if (auto it = kernel_aliases_.find({kernel, base}); it != kernel_aliases_.end()) {
      for (const std::string& candidate : it->second) {
        // Scalars and tensor maps under the same alias are passed over, so they neither satisfy
        // the base nor make it ambiguous.
        std::string_view kind = contract_.slots[index_.at(candidate)].kind;
        if (kind == "buffer" || kind == "pointer") bases.push_back(candidate);
      }
    }
    // Sorting keeps the list in the message independent of the order in which slots were added.
    std::sort(bases.begin(), bases.end());
    if (bases.size() != 1) {
      return "implicit TensorMap " + quoted_name(name) + " base " + quoted_name(base) +
             " resolves to " + quoted_list(bases) + ", expected one host buffer";
    }
    contract_.implicit_tensor_maps.emplace_back(canonical(kernel, name), bases.front());
    return std::nullopt;
  }

  // The message of the first canonical name another slot's alias denotes.
  std::optional<std::string> resolve_aliases() {
    auto& targets = contract_.alias_targets;
    for (const Slot& slot : contract_.slots) {
      for (const std::string& alias : slot.local_aliases) {
        targets[canonical(slot.kernel_index, alias)].push_back(slot.canonical_name);
        // With several kernels the bare alias is a key too and may denote a slot in each: x used
        // by two kernels keeps both targets.
        if (kernel_count_ > 1) targets[alias].push_back(slot.canonical_name);
      }
    }
    // One slot can reach a key by more than one route; without removing repeats, the size check
    // below would take that for ambiguity.
    for (auto& [key, names] : targets) names = analyze::sorted_unique(std::move(names));
    for (const Slot& slot : contract_.slots) {
      auto it = targets.find(slot.canonical_name);
      std::vector<std::string> denoted = it == targets.end() ? std::vector<std::string>() : it->second;
      // Only canonical names must denote exactly their own slot. If buffer a has parameter b and
      // another slot of the kernel is named b, the canonical name of b denotes both and is
      // rejected.
      if (denoted.size() != 1 || denoted.front() != slot.canonical_name) {
        return "canonical host binding " + quoted_name(slot.canonical_name) +
               " is ambiguous across " + quoted_list(denoted);
      }
    }
    return std::nullopt;
  }

  // Callable only on an rvalue because it moves the contract out, leaving the builder spent.
  Contract finish() && {
    contract_.kernel_count = kernel_count_;
    return std::move(contract_);
  }

 private:
  size_t kernel_count_;
  Contract contract_;
  // Canonical name to position in `contract_.slots`; positions survive the vector's reallocation
  // where pointers would not.
  std::unordered_map<std::string, size_t> index_;
  std::map<std::pair<size_t, std::string>, std::vector<std::string>> kernel_aliases_;
};

}  // namespace

nlohmann::json Slot::json() const {
  return {{"canonical_name", canonical_name},
          {"dtype", dtype ? nlohmann::json(*dtype) : nlohmann::json(nullptr)},
          {"kernel_index", kernel_index},
          {"kind", kind},
          {"local_aliases", nlohmann::json(local_aliases)},
          {"local_name", local_name}};
}

ContractOutcome contract(const nlohmann::json& manifest) {
  const nlohmann::json* kernels = array_member(manifest, "kernels");
  // A missing, non-array or empty kernel list gets the same message.
  if (kernels == nullptr || kernels->empty()) return std::string(kNoKernels);
  Builder builder(kernels->size());
  for (size_t k = 0; k < kernels->size(); ++k) {
    for (const SlotKindRow& kind : kSlotKinds) {
      const nlohmann::json* entries = array_member((*kernels)[k], kind.manifest_key);
      if (entries == nullptr) continue;
      for (const nlohmann::json& entry : *entries) {
        if (std::optional<std::string> taken = builder.add(k, kind, entry)) return *taken;
      }
    }
  }
  // Runs after all slots exist, so a duplicate name in any kernel is reported before an unresolved
  // base in an earlier one.
  for (size_t k = 0; k < kernels->size(); ++k) {
    const nlohmann::json* maps = array_member((*kernels)[k], "tensor_maps");
    if (maps == nullptr) continue;
    for (const nlohmann::json& entry : *maps) {
      std::optional<std::string> base = string_member(entry, "base_buffer");
      // Without a base the tensor map remains just the slot made in the first pass.
      if (!base) continue;
      std::string name = string_member(entry, "name").value_or("");
      if (auto unresolved = builder.add_implicit_tensor_map(k, name, *base)) return *unresolved;
    }
  }
  if (std::optional<std::string> ambiguous = builder.resolve_aliases()) return *ambiguous;
  return std::move(builder).finish();
}

std::string facts_json(const ContractOutcome& outcome) {
  // A failed contract becomes an object with the single key "error", which readers must check
  // before looking for slots.
  if (const std::string* error = std::get_if<std::string>(&outcome)) {
    return frontend::json::write({{"error", *error}}, "host ABI facts");
  }
  const Contract& c = std::get<Contract>(outcome);
  // Starting from explicit empty containers makes an empty result print as {} or [] rather than
  // null.
  nlohmann::json targets = nlohmann::json::object();
  for (const auto& [key, names] : c.alias_targets) targets[key] = names;
  nlohmann::json maps = nlohmann::json::array();
  for (const auto& [name, base] : c.implicit_tensor_maps) {
    maps.push_back({{"base_canonical_name", base}, {"canonical_name", name}});
  }
  nlohmann::json slots = nlohmann::json::array();
  for (const Slot& slot : c.slots) slots.push_back(slot.json());
  return frontend::json::write({{"alias_targets", std::move(targets)},
                      {"implicit_tensor_maps", std::move(maps)},
                      {"kernel_count", c.kernel_count},
                      {"slots", std::move(slots)}},
                     "host ABI facts");
}

tvm_ffi::Map host_abi_facts(tvm_ffi::String manifest_text) {
  nlohmann::json manifest = json::parse(manifest_text.view(), "invalid module spec manifest: ");
  // Contract problems travel inside the returned JSON text rather than as a raised error.
  return service_result(tvm_ffi::Any(tvm_ffi::String(facts_json(contract(manifest)))));
}

}  // namespace frontend::host_abi
