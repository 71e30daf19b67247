// The mutator of SSA conversion and its state: scopes, the renaming of
// redefined variables, and the rebuilt buffer variables. The entries are in
// convert_ssa.h; this header is shared by the files of the pass only.
//
//   convert_ssa.cc          entries, drivers, scopes and renaming
//   convert_ssa_nodes.cc    the node handlers and the override table
//   convert_ssa_buffers.cc  buffer types and tile layouts under the remaps
#ifndef TALVEX_PASSES_SSA_SSA_CONVERTER_H_
#define TALVEX_PASSES_SSA_SSA_CONVERTER_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/call.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::ssa {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using defaults::IdentityMap;
using vura::stmt::PrimFunc;

// A new variable standing for `var`: no span, the same type object and name
// (names are not made unique; identity tells the two apart).
ir::Var fresh_variable(const ir::Var& var);

class SsaConverter : public frame::Mutator {
 public:
  SsaConverter() : Mutator(kType) {}
  static const frame::MutatorType kType;

  // ---------------------------------------------------------------- drivers
  // The function with its redefinitions renamed: parameters and implicit
  // buffer variables first, then rebuilt buffer parameters, attributes and
  // the body, each in a mutation run of its own. The function itself when
  // nothing changed.
  PrimFunc convert_function(const PrimFunc& func);
  // `stmt` converted in one run inside a scope of its own.
  vura::Stmt convert_statement(vura::Stmt stmt);

  // ---------------------------------------------------------------- scopes and renaming
  // The variable a definition of `var` binds: `var` itself the first time,
  // a fresh variable in force until the innermost scope ends otherwise.
  ir::Var define_local(const ir::Var& var);
  void push_variable_remap(const ir::Var& old_var, ir::Var new_var);
  // The variable that stands for `var` here.
  ir::Var current_variable(const ir::Var& var) const;
  // `stmt` converted (under `kind`) inside a scope of its own.
  vura::Stmt mutate_scoped_statement(const vura::Stmt& stmt, uint32_t kind);

  // Enters a scope for its own life, and ends it on every way out.
  class Scope {
   public:
    explicit Scope(SsaConverter& converter) : converter_(converter) { converter_.enter_scope(); }
    ~Scope() { converter_.exit_scope(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SsaConverter& converter_;
  };

  // ---------------------------------------------------------------- node handlers
  ir::Expr mutate_variable(const ir::Var& var);
  vura::Stmt mutate_bind(vura::Bind bind, uint32_t kind);
  ir::Expr mutate_let(tvm::prim::Let let, uint32_t kind);
  vura::Stmt mutate_loop(vura::For loop, uint32_t kind);
  vura::Stmt mutate_while(vura::While loop, uint32_t kind);
  vura::Stmt mutate_conditional(vura::IfThenElse branch, uint32_t kind);
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);
  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind);
  vura::Stmt mutate_allocation(vura::AllocBuffer alloc, uint32_t kind);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind);

  // ---------------------------------------------------------------- buffers
  // Defines, at function level, the variables that the buffer parameters'
  // shapes, bare strides and bare element offsets introduce.
  void register_implicit_buffer_variables(const PrimFunc& func);
  // The parameter's variable for the output function, its type rebuilt
  // under the remaps in force.
  vura::BufferVar rebuild_buffer_parameter(const vura::BufferVar& param);
  // The buffer variable that stands for `buffer` here, rebuilt when its type
  // mentions a replaced variable.
  vura::BufferVar remap_buffer(const vura::BufferVar& buffer, uint32_t kind);

  // The version of the type's memo: conversions of shared expressions and
  // statements (branches, stores and loads too) are valid while the state
  // they read (definitions, remaps, rebuilt buffers) is unchanged.
  uint64_t state_version() const noexcept { return state_version_; }

 private:
  struct ScopeRecord {
    std::vector<ir::Var> remapped_variables;
    std::vector<ir::Var> remapped_buffers;
  };
  // A rebuilt buffer variable, with the variables its input type mentions
  // and what stood for each of them when it was built.
  struct BufferVersion {
    vura::BufferVar var;
    bool pure;  // the type's expressions hold no let and no load
    std::vector<std::pair<ir::Var, ir::Var>> inputs;
  };

  void enter_scope();
  void exit_scope() noexcept;
  void changed_state() noexcept { ++state_version_; }
  vura::BufferVar finish_buffer_remap(const vura::BufferVar& buffer,
                                      tvm_ffi::TypedArray<ir::PrimExpr> shape,
                                      tvm_ffi::TypedArray<ir::PrimExpr> strides,
                                      ir::PrimExpr elem_offset, tvm_ffi::ObjectRef layout);
  // The rebuilt variable in force for `buffer` when nothing its type
  // mentions has been renamed since it was built, else null.
  const vura::BufferVar* unchanged_version(const vura::BufferVar& buffer) const;
  BufferVersion version_of(const vura::BufferVar& buffer, vura::BufferVar rebuilt) const;
  ir::DictAttrs convert_attributes(const ir::DictAttrs& attrs);
  void end_function() noexcept;

  std::vector<ScopeRecord> scopes_;
  defaults::IdentitySet defined_variables_;
  IdentityMap<std::vector<ir::Var>> scoped_remaps_;
  IdentityMap<ir::Var> function_remaps_;
  IdentityMap<std::vector<BufferVersion>> buffer_versions_;
  uint64_t state_version_ = 0;
};

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_SSA_CONVERTER_H_
