// Tile primitives: thread-scope codes, the host's execution scopes,
// scope-id definitions, tile primitive calls, and the objects the passes
// hand to the host around them (dispatch contexts, kernel-launch
// attributes).
#ifndef TALVEX_TVM_VURA_TILE_PRIMITIVE_H_
#define TALVEX_TVM_VURA_TILE_PRIMITIVE_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/array.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/ir/call.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/stmt.h"

namespace tvm::vura {

// A level of the GPU thread hierarchy; codes 2 to 6 have names.
struct ScopeKind {
  int32_t code;
  // "cluster", "cta", "warpgroup", "warp" or "thread"; else the ValueError
  // "unknown ScopeKind value CODE".
  static std::string_view name(int32_t code);
};

// An inner scope inside an outer one; codes 0 to 9 have names.
struct ScopeBinding {
  int32_t code;
  // (outer, inner); else the ValueError "unknown ScopeBinding value CODE".
  static std::pair<std::string_view, std::string_view> name_pair(int32_t code);
};

// The host's execution scope, whose first field is its scope-kind code. Hosts
// register it under keys of their own, so any object is taken for one when
// the host's type information leaves room for the code (or gives no size).
class ExecScope : public tvm_ffi::ObjectRef {
 public:
  static ExecScope unchecked(tvm_ffi::ObjectRef ref) noexcept { return ExecScope(std::move(ref)); }
  // The code at byte 24, once the object is known to hold one (else the
  // conversion TypeError to ExecScope).
  int32_t kind() const;
  std::string_view name() const { return ScopeKind::name(kind()); }

 protected:
  explicit ExecScope(tvm_ffi::ObjectRef ref) noexcept : ObjectRef(std::move(ref)) {}
};

// Binds `vars` to the index of the inner group of `binding` in its outer
// group. Without extents the definition is deferred: its extent is worked
// out later from the kernel's other definitions.
struct ScopeIdDefObj {
  TALVEX_IR_PAYLOAD(ScopeIdDef)
  TVMFFIObject header;
  tvm_ffi::TypedArray<ir::PrimVar> vars;
  tvm_ffi::ObjectRef extents;  // Array of PrimExpr, null when deferred
  int32_t binding;
  tvm_ffi::ObjectRef preferred_extents;  // Array of PrimExpr, or null

  std::optional<tvm_ffi::TypedArray<ir::PrimExpr>> extent_array() const;
  std::optional<tvm_ffi::TypedArray<ir::PrimExpr>> preferred_extent_array() const;
};
TALVEX_IR_ASSERT_SIZE(ScopeIdDefObj, 56);
TALVEX_IR_ASSERT_FIELD(ScopeIdDefObj, vars, 24);
TALVEX_IR_ASSERT_FIELD(ScopeIdDefObj, extents, 32);
TALVEX_IR_ASSERT_FIELD(ScopeIdDefObj, binding, 40);
TALVEX_IR_ASSERT_FIELD(ScopeIdDefObj, preferred_extents, 48);

class ScopeIdDef : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(ScopeIdDef, tvm_ffi::ObjectRef)
  // Checks the binding code and the counts only: as many extents as
  // variables, or (deferred) one variable and no preferred extents.
  static ScopeIdDef new_(std::vector<ir::PrimVar> vars,
                         std::optional<std::vector<ir::PrimExpr>> extents, int32_t binding,
                         std::optional<std::vector<ir::PrimExpr>> preferred_extents);
  // The left-nested product of the extents, unfolded.
  ir::PrimExpr fused_extent() const;
};

// Built field by field by the passes.
struct ScopeIdDefStmtObj : StmtObj {
  TALVEX_IR_PAYLOAD(ScopeIdDefStmt)
  ScopeIdDef def;
};
TALVEX_IR_ASSERT_SIZE(ScopeIdDefStmtObj, 40);
TALVEX_IR_ASSERT_FIELD(ScopeIdDefStmtObj, def, 32);

class ScopeIdDefStmt : public Stmt {
  TALVEX_IR_HANDLE(ScopeIdDefStmt, Stmt)
};

struct TilePrimitiveCallObj : StmtObj {
  TALVEX_IR_PAYLOAD(TilePrimitiveCall)
  ir::Op op;  // its "VURaOpCategory" is "tile_primitive"
  tvm_ffi::Array args;
  tvm_ffi::ObjectRef workspace;  // the host's container, carried unchanged
  tvm_ffi::Map config;           // String to value
  tvm_ffi::Any dispatch;         // None, or the lowering variant's name
  ExecScope exec_scope;

  // The number of workspace buffers, once the container is known to be an
  // array (else the conversion TypeError to Array<Any>).
  int64_t workspace_count() const;
};
TALVEX_IR_ASSERT_SIZE(TilePrimitiveCallObj, 88);
TALVEX_IR_ASSERT_FIELD(TilePrimitiveCallObj, op, 32);
TALVEX_IR_ASSERT_FIELD(TilePrimitiveCallObj, args, 40);
TALVEX_IR_ASSERT_FIELD(TilePrimitiveCallObj, workspace, 48);
TALVEX_IR_ASSERT_FIELD(TilePrimitiveCallObj, config, 56);
TALVEX_IR_ASSERT_FIELD(TilePrimitiveCallObj, dispatch, 64);
TALVEX_IR_ASSERT_FIELD(TilePrimitiveCallObj, exec_scope, 80);

class TilePrimitiveCall : public Stmt {
  TALVEX_IR_HANDLE(TilePrimitiveCall, Stmt)
  // Only operators whose "VURaOpCategory" is "tile_primitive" (asked of the
  // host at every call); no other field is examined.
  static TilePrimitiveCall from_fields(ir::Op op, tvm_ffi::Array args, tvm_ffi::ObjectRef workspace,
                                       tvm_ffi::Map config, tvm_ffi::Any dispatch,
                                       ExecScope exec_scope, ir::OptionalRef<ir::Span> span);
  // Keeps everything but the operands and the configuration.
  static TilePrimitiveCall copy_with(const TilePrimitiveCall& call, tvm_ffi::Array args,
                                     tvm_ffi::Map config);
};

// Given to the host's tile-primitive dispatcher, which may update
// `outputs` and `carried`.
struct DispatchContextObj {
  TALVEX_IR_PAYLOAD(DispatchContext)
  TVMFFIObject header;
  tvm_ffi::ObjectRef target;  // "target.Target"
  ExecScope exec_scope;
  tvm_ffi::Map launch_vars;  // thread tag to "vura.IterVar"
  tvm_ffi::Map var_ranges;   // "ir.Var" to "ir.Range"
  uint8_t flag;
  tvm_ffi::Map outputs;
  tvm_ffi::ObjectRef carried;
  tvm_ffi::Map split_first;   // axis name to Array of PrimExpr
  tvm_ffi::Map split_second;
  tvm_ffi::String scope_name;
};
TALVEX_IR_ASSERT_SIZE(DispatchContextObj, 112);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, target, 24);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, exec_scope, 32);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, launch_vars, 40);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, var_ranges, 48);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, flag, 56);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, outputs, 64);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, carried, 72);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, split_first, 80);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, split_second, 88);
TALVEX_IR_ASSERT_FIELD(DispatchContextObj, scope_name, 96);

class DispatchContext : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(DispatchContext, tvm_ffi::ObjectRef)
};

// The attributes of a host-side call that launches a device kernel.
struct CallFFIKernelAttrObj {
  TALVEX_IR_PAYLOAD(CallFFIKernelAttr)
  TVMFFIObject header;
  tvm_ffi::ObjectRef launch_info;
};
TALVEX_IR_ASSERT_SIZE(CallFFIKernelAttrObj, 32);
TALVEX_IR_ASSERT_FIELD(CallFFIKernelAttrObj, launch_info, 24);

class CallFFIKernelAttr : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(CallFFIKernelAttr, tvm_ffi::ObjectRef)
};

}  // namespace tvm::vura

namespace tvm_ffi {

template <>
struct TypeTraits<tvm::vura::ExecScope> {
  static std::string type_str() { return "ExecScope"; }
  static bool check_any_strict(AnyView v);
  static tvm::vura::ExecScope copy_from_any_view_after_check(AnyView v) noexcept {
    return tvm::vura::ExecScope::unchecked(ObjectRef::borrow(v.object()));
  }
  static std::optional<tvm::vura::ExecScope> try_cast_from_any_view(AnyView) noexcept {
    return std::nullopt;
  }
};

}  // namespace tvm_ffi

#endif  // TALVEX_TVM_VURA_TILE_PRIMITIVE_H_
