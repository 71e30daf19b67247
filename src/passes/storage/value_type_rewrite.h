// The parts of pointer value-type rewriting: the access analysis that
// decides each variable's element type, and the two mutators that carry the
// decisions out.
//
//   pointer_value_type_rewrite.cc  the driver, the choice of element types
//   access_checker.cc              the access analysis walk
//   vector_type_rewriter.cc        the rewrite of definitions and accesses,
//                                  then the substitution of the variables
#ifndef TALVEX_PASSES_STORAGE_VALUE_TYPE_REWRITE_H_
#define TALVEX_PASSES_STORAGE_VALUE_TYPE_REWRITE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ffi/dtype.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/memo.h"
#include "passes/frame/mutator.h"
#include "passes/storage/pointer_value_type_rewrite.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::storage {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::DataType;

// Lane counts are kept in 16 bits.
inline constexpr int64_t kMaxLanes = 65536;

// Where a variable was declared; the options say which sites may be re-typed.
enum class DeclarationSite : uint8_t {
  kBufferParam = 1,
  kPointerParam = 2,
  kAllocation = 4,
  kPointerBinding = 8,
  kDeclaration = 16,  // never re-typed itself
};

// What the analysis knows of one declared variable.
struct BufferInfo {
  std::vector<DataType> access_types;       // each once, in first-seen order
  std::vector<DataType> scalar_read_types;  // the same
  ir::Var var;
  DataType element_type;  // the declared one, until an access demotes or infers it
  ir::PrimExpr extent;    // the last extent of a buffer, 0 for a pointer
  DeclarationSite site;
};

struct AccessChecker {
  AccessChecker(tvm::analysis::Analyzer analyzer, const ValueTypeRewriteOptions& options);

  std::vector<BufferInfo> infos;  // in declaration order
  defaults::IdentityMap<size_t> info_index;
  defaults::IdentityMap<ir::Var> aliases;  // buffer -> the root its accesses count for
  tvm::analysis::Analyzer analyzer;
  ir::Op masked_load_op;
  ir::Op masked_store_op;
  ir::Op access_ptr_op;
  ir::Op address_of_op;
  ir::Op buffer_data_op;
  ValueTypeRewriteOptions options;
  frame::VisitMemo once;  // shared nodes walked
  // Counts the changes of what recording an access reads: declarations,
  // aliases, element types.
  uint64_t version = 0;

  void declare(const ir::Var& var, DataType element_type, ir::PrimExpr extent,
               DeclarationSite site);
  // A buffer variable, with its own root, at `site`.
  void declare_buffer(const vura::BufferVar& buffer, DeclarationSite site);
  // The variable of a let or bind, when it is a typed pointer.
  void declare_pointer_binding(const ir::Var& var);
  void record_access(DataType access_type, const ir::Var& var,
                     const std::vector<ir::PrimExpr>& indices, bool is_read);

  // Walks `body`, recording every access.
  void check(const vura::Stmt& body);
};

// The decision for one re-typed variable.
struct RewriteInfo {
  ir::Var new_var;
  DataType old_element_type;
  DataType new_element_type;
};
using RewriteRecords = defaults::IdentityMap<RewriteInfo>;

// The buffer, indices and, when the access reads one lane of a wider
// element, the lane.
struct RewrittenAccess {
  vura::BufferVar buffer;
  tvm_ffi::TypedArray<ir::PrimExpr> indices;
  std::optional<int64_t> lane;
};

struct VectorTypeRewriter : frame::Mutator {
  VectorTypeRewriter(const RewriteRecords& records, defaults::IdentityMap<ir::Var> aliases,
                     tvm::analysis::Analyzer analyzer, bool retype_accesses);
  static const frame::MutatorType kType;

  const RewriteRecords& records;
  defaults::IdentityMap<vura::BufferVar> buffer_cache;
  defaults::IdentityMap<ir::Var> aliases;
  tvm::analysis::Analyzer analyzer;
  ir::Op masked_load_op;
  ir::Op masked_store_op;
  ir::Op access_ptr_op;
  ir::Op buffer_data_op;
  bool retype_accesses;
  // The decisions do not change during the run: a shared node is rewritten
  // once (the type's memo).
  uint64_t state_version() const noexcept { return 0; }

  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  ir::Expr mutate_call(ir::Call call, uint32_t kind);
  vura::Stmt mutate_binding(vura::Bind bind, uint32_t kind);
  vura::Stmt mutate_allocation(vura::AllocBuffer alloc);
  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind);

  ir::Expr mutate_access_ptr(ir::Call call, uint32_t kind);

  // The variable every use of `buffer` takes from now on.
  vura::BufferVar remap_buffer(const vura::BufferVar& buffer);
  RewrittenAccess rewrite_access(const vura::BufferVar& buffer,
                                 tvm_ffi::TypedArray<ir::PrimExpr> indices);
  // The record that decides `var`'s accesses: its root's.
  const RewriteInfo* record_of(const ir::Var& var) const;
};

struct PointerVarSubstituter : frame::Mutator {
  explicit PointerVarSubstituter(defaults::IdentityMap<ir::Var> substitutions);
  static const frame::MutatorType kType;

  defaults::IdentityMap<ir::Var> substitutions;  // old variable -> re-typed one
  ir::Op buffer_data_op;
  // A shared node is rewritten once (the type's memo).
  uint64_t state_version() const noexcept { return 0; }

  ir::Expr mutate_variable(ir::Var var) { return variable(var); }
  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  ir::Expr mutate_call(ir::Call call, uint32_t kind);
  vura::Stmt mutate_allocation(vura::AllocBuffer alloc);
  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind);
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);

  ir::Var variable(const ir::Var& var) const;
  vura::BufferVar buffer(const vura::BufferVar& buffer) const;
};

// ---------------------------------------------------------------- shared helpers
// The pointee of a variable typed exactly as a pointer to a primitive type.
std::optional<DataType> pointer_element_type(const ir::Var& var);
void insert_unique_dtype(std::vector<DataType>& types, DataType type);
// `expr` divided by `factor` through the host's operator (1: `expr` itself).
ir::PrimExpr divide_by_factor(const ir::PrimExpr& expr, uint16_t factor);
// A "vura.type_annotation" call typed `type`.
ir::Call type_annotation(DataType type);
// The variable `expr` stands for: itself, or the buffer of a
// "vura.buffer_data" call of one argument (which must be a variable).
std::optional<ir::Var> get_buffer_data_var(const ir::Expr& expr, const ir::Op& buffer_data_op);
// `type` with `lanes` lanes.
DataType with_lanes(DataType type, int64_t lanes);
// new lanes / old lanes, which must divide ("rewritten vector lanes are not
// an integral multiple").
uint16_t lane_factor(const RewriteInfo& info);
// A buffer of `buffer`'s name over elements of `element` type, its last
// extent divided by `factor`, without a layout.
vura::BufferVar retyped_buffer(const vura::BufferVar& buffer, DataType element, uint16_t factor);

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_VALUE_TYPE_REWRITE_H_
