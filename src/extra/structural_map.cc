// The closure-chain mapper: the driver of a `structural_map` run, in its
// children-first and node-first forms, each with a callback table of its own.
//
// The closure is a function of the node it is offered, so an object that
// several parents share is mapped once per run and definition-region kind
// (shared_results.h).
#include "extra/structural_map.h"

#include "extra/mutate_driver.h"
#include "extra/shared_results.h"
#include "extra/structural_mutate.h"

namespace tvm_ffi::extra {

bool KindTestMemo::remember(int32_t type_index, bool answer) {
  // Indices past this are rare enough to be tested each time.
  constexpr int32_t kLargestRemembered = 1 << 16;
  if (type_index >= 0 && type_index < kLargestRemembered) {
    const auto i = static_cast<size_t>(type_index);
    if (i >= answers_.size()) answers_.resize(i + 1, kUnknown);
    answers_[i] = answer ? 1 : 0;
  }
  return answer;
}

namespace detail {
namespace {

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
  // A chain takes objects only (MapChain): a plain value is never changed.
  return default_mutate_driver({&mapper, &dispatch_field<kChildrenFirst>, true}, value, kind, inplace);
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
  return mapper.shared.answer_once(value, kind, holders, [&] {
    return kChildrenFirst ? map_children_first(mapper, value, kind, inplace)
                          : map_node_first(mapper, value, kind, inplace);
  });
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

}  // namespace detail
}  // namespace tvm_ffi::extra
