// The children a plain walk of host IR follows, for the baselines the
// export benchmarks measure beside the exports: the elements of an array,
// the reflected fields of an object (fields flagged 0x8 left out).
#ifndef TALVEX_BENCH_PLAIN_WALK_H_
#define TALVEX_BENCH_PLAIN_WALK_H_

#include "tvm_ffi_rt/host.h"

namespace bench {

// Calls `visit` with each child of the object `value`, each valid only
// during the call.
template <class Visit>
void ForEachChild(const TVMFFIAny& value, Visit&& visit) {
  TVMFFIObject* obj = value.v_obj;
  if (value.type_index == kTVMFFIArray) {
    const int64_t size = ffi_host::ArraySize(obj);
    for (int64_t i = 0; i < size; ++i) visit(ffi_host::ArrayAt(obj, i));
    return;
  }
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(value.type_index);
  for (int32_t depth = 1; depth <= info->type_depth; ++depth) {
    const TVMFFITypeInfo* level = depth < info->type_depth ? info->type_ancestors[depth] : info;
    if (level == nullptr) continue;
    for (int32_t f = 0; f < level->num_fields; ++f) {
      const TVMFFIFieldInfo& field = level->fields[f];
      if ((field.flags & kTVMFFIFieldFlagBitMaskSEqHashIgnore) != 0) continue;
      TVMFFIAny slot{};
      ffi_host::Check(field.getter(reinterpret_cast<char*>(obj) + field.offset, &slot));
      const ffi_host::Any child = ffi_host::Any::Adopt(slot);
      visit(child.raw());
    }
  }
}

}  // namespace bench

#endif  // TALVEX_BENCH_PLAIN_WALK_H_
