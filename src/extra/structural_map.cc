// The closure-chain mapper: the driver of a `structural_map` run, in its
// children-first and node-first forms, each with a callback table of its own.
//
// An object that several parents share (a DAG such as e(k+1) = e(k) + e(k))
// would be mapped once per path, 2^k times for that chain. The closure is a
// function of the node it is offered, so the mapper remembers what each
// shared object became under each definition-region kind and answers later
// occurrences from there. A record of the variable remap that changes a
// value can change what a later occurrence maps to: it starts a new
// generation, and answers remembered before it are not used again.
#include "extra/structural_map.h"

#include <unordered_map>

#include "extra/mutate_driver.h"
#include "extra/structural_mutate.h"

namespace tvm_ffi::extra::detail {
namespace {

// What shared objects became in this run, by object and kind.
class SharedResults {
 public:
  SharedResults() = default;
  SharedResults(const SharedResults&) = delete;
  SharedResults& operator=(const SharedResults&) = delete;
  ~SharedResults() {
    for (auto& [key, entry] : entries_) {
      if (entry.result.type_index >= kTVMFFIStaticObjectBegin) dec_ref(entry.result.v_obj);
    }
  }

  // The remembered answer (a new reference, or unchanged), or not handled.
  MutateResult find(const TVMFFIObject* object, uint32_t kind) const {
    auto found = entries_.find(Key{object, kind});
    if (found == entries_.end() || found->second.generation != generation_) {
      return MutateResult::not_handled();
    }
    const TVMFFIAny& result = found->second.result;
    if (result.type_index == kUnchangedMarker) return MutateResult::unchanged();
    return owned_from_raw(AnyView(result));
  }
  // Remembers a value or unchanged answer for `object` (errors are not kept).
  void remember(TVMFFIObject* object, uint32_t kind, const MutateResult& answer) {
    if (!answer.is_value() && !answer.is_unchanged()) return;
    TVMFFIAny result = answer.is_unchanged() ? MutateResult::unchanged().into_raw() : answer.raw();
    if (result.type_index >= kTVMFFIStaticObjectBegin) inc_ref(result.v_obj);
    Entry& entry = entries_[Key{object, kind}];
    if (entry.result.type_index >= kTVMFFIStaticObjectBegin) dec_ref(entry.result.v_obj);
    if (!entry.key) entry.key = ObjectRef::borrow(object);
    entry.result = result;
    entry.generation = generation_;
  }
  void start_generation() noexcept { ++generation_; }

 private:
  struct Key {
    const TVMFFIObject* object;
    uint32_t kind;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      uint64_t x = reinterpret_cast<uintptr_t>(k.object) ^ k.kind;
      x ^= x >> 33;
      x *= 0xff51afd7ed558ccdULL;
      x ^= x >> 33;
      return static_cast<size_t>(x);
    }
  };
  struct Entry {
    ObjectRef key;  // keeps the address taken
    TVMFFIAny result{};
    uint64_t generation = 0;
  };
  std::unordered_map<Key, Entry, KeyHash> entries_;
  uint64_t generation_ = 0;
};

// Lives on `structural_map`'s stack for the whole run and is never moved.
struct NativeMapper {
  void* chain;
  MapDispatchFn dispatch_map;
  StructuralVarRemap var_remap;
  SharedResults shared;
};

NativeMapper& mapper_of(void* state) noexcept { return *static_cast<NativeMapper*>(state); }

// The run's remap functions: the mapper's own remap.
MutateResult mapper_var_remap_get(void* state, AnyView key) {
  return mapper_of(state).var_remap.get(key);
}
ObjectRef mapper_var_remap_set(void* state, AnyView key, const TVMFFIAny& value) {
  NativeMapper& mapper = mapper_of(state);
  if (value.type_index != kUnchangedMarker) mapper.shared.start_generation();
  return mapper.var_remap.set(key, value);
}

template <bool kChildrenFirst>
MutateResult mapper_entry(void* state, AnyView value, uint32_t kind, bool inplace);

// A field value is held by the field and by the reader's slot: more holders
// than that mean the object may be met again along another path.
template <bool kChildrenFirst>
MutateResult field_entry(void* state, AnyView value, uint32_t kind, bool inplace);

// One field value: the mapper entry under the field's kind, never in place.
template <bool kChildrenFirst>
MutateResult dispatch_field(void* state, AnyView value, uint32_t kind) {
  return run_under_kind(state, value, kind, false, &field_entry<kChildrenFirst>);
}

template <bool kChildrenFirst>
MutateResult default_map_current_raw(NativeMapper& mapper, AnyView value, uint32_t kind,
                                     bool inplace) {
  return default_mutate_driver({&mapper, &dispatch_field<kChildrenFirst>}, value, kind, inplace);
}

// The closure sees the node with its children mapped; its answer is final.
MutateResult map_children_first(NativeMapper& mapper, AnyView value, uint32_t kind, bool inplace) {
  MutateResult rebuilt = default_map_current_raw<true>(mapper, value, kind, inplace);
  if (rebuilt.is_error()) return rebuilt;
  const AnyView offered = rebuilt.is_unchanged() ? value : rebuilt.view();
  MutateResult answer = mapper.dispatch_map(mapper.chain, offered);
  if (answer.is_not_handled() || answer.is_unchanged()) return rebuilt;
  if (answer.is_error()) return with_value_context(std::move(answer), offered);
  return answer;
}

// The closure sees the node first; the children of its answer are mapped.
MutateResult map_node_first(NativeMapper& mapper, AnyView value, uint32_t kind, bool inplace) {
  const bool permit = Permit::inplace_mode(inplace, value);
  MutateResult answer = mapper.dispatch_map(mapper.chain, value);
  if (answer.is_error()) return with_value_context(std::move(answer), value);
  if (answer.is_not_handled() || answer.is_unchanged() || identical(answer.raw(), value.raw())) {
    answer = MutateResult::unchanged();  // drops the closure's reference before any in-place test
    return default_map_current_raw<false>(mapper, value, kind, permit);
  }
  MutateResult mapped = default_map_current_raw<false>(mapper, answer.view(), kind, permit);
  return mapped.is_unchanged() ? std::move(answer) : std::move(mapped);
}

// An object's answer, through the remembered answers when more than
// `holders` strong references hold it.
template <bool kChildrenFirst>
MutateResult map_object(NativeMapper& mapper, AnyView value, uint32_t kind, bool inplace,
                        uint32_t holders) {
  TVMFFIObject* object = value.raw().v_obj;
  const bool shared = strong_count(object) > holders;
  if (shared) {
    MutateResult known = mapper.shared.find(object, kind);
    if (!known.is_not_handled()) return known;
  }
  MutateResult answer = kChildrenFirst ? map_children_first(mapper, value, kind, inplace)
                                       : map_node_first(mapper, value, kind, inplace);
  if (shared) mapper.shared.remember(object, kind, answer);
  return answer;
}

template <bool kChildrenFirst>
MutateResult field_entry(void* state, AnyView value, uint32_t kind, bool inplace) {
  if (!value.is_object() || is_null_object(value)) return mapper_entry<kChildrenFirst>(state, value, kind, inplace);
  return map_object<kChildrenFirst>(mapper_of(state), value, kind, inplace, 2);
}

template <bool kChildrenFirst>
MutateResult mapper_entry(void* state, AnyView value, uint32_t kind, bool inplace) {
  NativeMapper& mapper = mapper_of(state);
  if (!is_plain_index(value.type_index())) {
    if (is_null_object(value)) return owned_from_raw(value);  // its null-pointer refusal
    if (!value.is_object()) {
      return kChildrenFirst ? map_children_first(mapper, value, kind, inplace)
                            : map_node_first(mapper, value, kind, inplace);
    }
    return map_object<kChildrenFirst>(mapper, value, kind, inplace, 1);
  }
  MutateResult answer = mapper.dispatch_map(mapper.chain, value);
  if (answer.is_not_handled()) return MutateResult::value(Any::adopt(value.raw()));
  if (kChildrenFirst || !answer.is_value() || is_plain_index(answer.raw().type_index)) return answer;
  MutateResult mapped = default_map_current_raw<false>(mapper, answer.view(), kind, false);
  return mapped.is_unchanged() ? std::move(answer) : std::move(mapped);
}

}  // namespace

Any structural_map(Any root, void* chain, MapDispatchFn dispatch, bool children_first) {
  NativeMapper mapper{chain, dispatch, {}, {}};
  const MutatorCallbackTable* table =
      children_first ? &kMutatorTable<&mapper_entry<true>> : &kMutatorTable<&mapper_entry<false>>;
  return run_structural_mutator_with_context(std::move(root), &mapper, &mapper_var_remap_get,
                                             &mapper_var_remap_set, table);
}

}  // namespace tvm_ffi::extra::detail
