// Buffer bindings: which storage a buffer variable names. A `DeclBuffer`
// declares a buffer over a data expression, which may project another
// buffer's data ("vura.buffer_data"); buffers share storage exactly when
// their storage keys are the same object. Also the one way the front end
// reads the operation a call names.
#ifndef TALVEX_FRONTEND_ANALYZE_LAYOUT_BUFFERS_H_
#define TALVEX_FRONTEND_ANALYZE_LAYOUT_BUFFERS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/array.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/base/id_map.h"
#include "tvm/ir/call.h"
#include "tvm/vura/buffer_type.h"

namespace frontend::analyze {

class BufferBindings {
 public:
  struct Declaration {
    tvm::vura::BufferVar buffer;
    tvm::ir::Expr data;
  };

  // The declarations of the kernel's statements, in statement order.
  static BufferBindings build(const tvm_ffi::Array& statements);

  // The storage `object` names: a buffer no declaration covers (a
  // parameter or allocated buffer) is its own key, a declared one follows
  // its data through projected buffers to the first data expression that
  // projects none; any other object is its own key. The later declaration
  // of a buffer declared twice decides. Keys are remembered for the
  // kernel; a cycle of declarations answers the buffer that closes it and
  // remembers nothing. Fails only when a call's operation name cannot be
  // read.
  Result<tvm_ffi::ObjectRef> storage_key(const tvm_ffi::ObjectRef& object) const;

  const std::vector<Declaration>& declarations() const noexcept { return declarations_; }
  // The latest declaration of `buffer`, none when it has none.
  const Declaration* declaration_of(const tvm_ffi::ObjectRef& buffer) const;

 private:
  std::vector<Declaration> declarations_;
  IdMap<size_t> last_declaration_;  // buffer -> position in declarations_
  mutable IdMap<tvm_ffi::ObjectRef> resolved_;
};

// The same object, or the same storage key.
Result<bool> same_buffer(const BufferBindings& bindings, const tvm_ffi::ObjectRef& first,
                         const tvm_ffi::ObjectRef& second);

// The callee's raw operation name (not canonicalised) when the callee is an
// "ir.Op", none when it is anything else; a name the host cannot deliver is
// a Host failure.
Result<std::optional<std::string>> call_op_name(const tvm::ir::CallObj& call);
// The same for an expression: none unless it is an "ir.Call".
Result<std::optional<std::string>> call_op_name(const tvm_ffi::ObjectRef& expr);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_LAYOUT_BUFFERS_H_
