// A read-only walk that enters every object once: for collecting what a
// graph mentions (variables, node kinds) when it may share subgraphs.
#ifndef TALVEX_PASSES_DEFAULTS_WALK_ONCE_H_
#define TALVEX_PASSES_DEFAULTS_WALK_ONCE_H_

#include <type_traits>
#include <utility>

#include "ffi/any.h"

namespace passes::defaults {

// Answers whether to go into the value's children.
using WalkOnceVisit = bool (*)(void* context, tvm_ffi::AnyView value);

// Walks `root` pre-order (each object's children through the host's visit
// hook, else its reflected fields) calling `visit` for every value it
// reaches, except that an object reached along a second path is neither
// offered nor entered again. An error `visit` throws ends the walk and is
// thrown again.
void walk_once(tvm_ffi::AnyView root, WalkOnceVisit visit, void* context);

template <class F>
  requires std::is_invocable_r_v<bool, F&, tvm_ffi::AnyView>
void walk_once(tvm_ffi::AnyView root, F&& visit) {
  walk_once(
      root,
      [](void* context, tvm_ffi::AnyView value) -> bool {
        return (*static_cast<std::remove_reference_t<F>*>(context))(value);
      },
      static_cast<void*>(&visit));
}

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_WALK_ONCE_H_
