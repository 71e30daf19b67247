// Statements other than loops and buffer statements, and the normal form of
// statement lists: a sequence never holds another sequence or the no-op
// Evaluate(0), and never fewer than two statements.
#ifndef TALVEX_TVM_VURA_STMT_NODES_H_
#define TALVEX_TVM_VURA_STMT_NODES_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "ffi/string.h"
#include "support/address_set.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/stmt.h"

namespace tvm::vura {

// The value's type is structurally equal to the variable's.
struct BindObj : StmtObj {
  TALVEX_IR_PAYLOAD(Bind)
  ir::Var var;
  ir::Expr value;
};
TALVEX_IR_ASSERT_SIZE(BindObj, 48);
TALVEX_IR_ASSERT_FIELD(BindObj, var, 32);
TALVEX_IR_ASSERT_FIELD(BindObj, value, 40);

class Bind : public Stmt {
  TALVEX_IR_HANDLE(Bind, Stmt)
  // The host's "ffi.StructuralEqual" decides whether the types agree.
  static Bind with_span(ir::Var var, ir::Expr value, const ir::OptionalRef<ir::Span>& span);
};

struct AttrStmtObj : StmtObj {
  TALVEX_IR_PAYLOAD(AttrStmt)
  tvm_ffi::Any node;  // an object, an integer or any other value
  tvm_ffi::String attr_key;
  ir::Expr value;
  Stmt body;
};
TALVEX_IR_ASSERT_SIZE(AttrStmtObj, 80);
TALVEX_IR_ASSERT_FIELD(AttrStmtObj, node, 32);
TALVEX_IR_ASSERT_FIELD(AttrStmtObj, attr_key, 48);
TALVEX_IR_ASSERT_FIELD(AttrStmtObj, value, 64);
TALVEX_IR_ASSERT_FIELD(AttrStmtObj, body, 72);

class AttrStmt : public Stmt {
  TALVEX_IR_HANDLE(AttrStmt, Stmt)
  // `node` is an object, an integer or any value; nothing is checked.
  static AttrStmt with_span(tvm_ffi::Any node, std::string_view attr_key, ir::Expr value, Stmt body,
                            const ir::OptionalRef<ir::Span>& span);
  // Keeps `stmt`'s span.
  static AttrStmt copy_with(const AttrStmt& stmt, tvm_ffi::Any node, tvm_ffi::String attr_key,
                            ir::Expr value, Stmt body);
};

struct SeqStmtObj : StmtObj {
  TALVEX_IR_PAYLOAD(SeqStmt)
  tvm_ffi::TypedArray<Stmt> stmts;
};
TALVEX_IR_ASSERT_SIZE(SeqStmtObj, 40);
TALVEX_IR_ASSERT_FIELD(SeqStmtObj, stmts, 32);

class SeqStmt : public Stmt {
  TALVEX_IR_HANDLE(SeqStmt, Stmt)
  // Flattened first when a statement is itself a sequence (which also drops
  // every Evaluate(0)); then at least two statements must be left.
  static SeqStmt with_span(std::vector<Stmt> stmts, const ir::OptionalRef<ir::Span>& span);
  // `seq` itself when it is in normal form, else its normal form.
  static Stmt flatten(SeqStmt seq);
};

struct IfThenElseObj : StmtObj {
  TALVEX_IR_PAYLOAD(IfThenElse)
  ir::PrimExpr condition;  // any primitive data type
  Stmt then_branch;
  ir::OptionalRef<Stmt> else_branch;
};
TALVEX_IR_ASSERT_SIZE(IfThenElseObj, 56);
TALVEX_IR_ASSERT_FIELD(IfThenElseObj, condition, 32);
TALVEX_IR_ASSERT_FIELD(IfThenElseObj, then_branch, 40);
TALVEX_IR_ASSERT_FIELD(IfThenElseObj, else_branch, 48);

class IfThenElse : public Stmt {
  TALVEX_IR_HANDLE(IfThenElse, Stmt)
  static IfThenElse with_span(ir::Expr condition, Stmt then_branch,
                              std::optional<Stmt> else_branch,
                              const ir::OptionalRef<ir::Span>& span);
};

struct AssertStmtObj : StmtObj {
  TALVEX_IR_PAYLOAD(AssertStmt)
  ir::PrimExpr condition;  // of a boolean type code
  ir::StringImm error_kind;
  tvm_ffi::TypedArray<ir::StringImm> message_parts;
};
TALVEX_IR_ASSERT_SIZE(AssertStmtObj, 56);
TALVEX_IR_ASSERT_FIELD(AssertStmtObj, condition, 32);
TALVEX_IR_ASSERT_FIELD(AssertStmtObj, error_kind, 40);
TALVEX_IR_ASSERT_FIELD(AssertStmtObj, message_parts, 48);

class AssertStmt : public Stmt {
  TALVEX_IR_HANDLE(AssertStmt, Stmt)
  static AssertStmt with_metadata(ir::Expr condition, ir::StringImm error_kind,
                                  std::vector<ir::StringImm> message_parts,
                                  const ir::OptionalRef<ir::Span>& span);
  // One message part; no spans.
  static AssertStmt new_(ir::Expr condition, std::string_view error_kind,
                         std::string_view message);
};

struct EvaluateObj : StmtObj {
  TALVEX_IR_PAYLOAD(Evaluate)
  ir::Expr value;  // never a buffer variable
};
TALVEX_IR_ASSERT_SIZE(EvaluateObj, 40);
TALVEX_IR_ASSERT_FIELD(EvaluateObj, value, 32);

class Evaluate : public Stmt {
  TALVEX_IR_HANDLE(Evaluate, Stmt)
  static Evaluate with_span(ir::Expr value, const ir::OptionalRef<ir::Span>& span);
  static Evaluate new_(ir::Expr value);
  // The evaluation of the int32 literal `value`; from_i64(0) is the no-op.
  static Evaluate from_i64(int64_t value);
  static Evaluate from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Expr value);
};

// Read and rebuilt field by field by the passes only.
struct ReturnObj : StmtObj {
  TALVEX_IR_PAYLOAD(Return)
  ir::Expr value;
};
TALVEX_IR_ASSERT_SIZE(ReturnObj, 40);
TALVEX_IR_ASSERT_FIELD(ReturnObj, value, 32);

class Return : public Stmt {
  TALVEX_IR_HANDLE(Return, Stmt)
};

// Only their kind is tested; no field of theirs is relied on.
struct BreakObj : StmtObj {
  TALVEX_IR_PAYLOAD(Break)
};

class Break : public Stmt {
  TALVEX_IR_HANDLE(Break, Stmt)
};

struct ContinueObj : StmtObj {
  TALVEX_IR_PAYLOAD(Continue)
};

class Continue : public Stmt {
  TALVEX_IR_HANDLE(Continue, Stmt)
};

}  // namespace tvm::vura

namespace tvm::vura::stmt {

// While one is open on the thread, the last sequence put in normal form by
// Stmt::sequence_with_span is remembered, so that the next one built with it
// first among its statements, once nothing else holds it, takes its
// statement list over and appends to it instead of copying it (the list
// grows by doubling): a chain of sequences, each rebuilt over the one
// rebuilt just below it, is then put in normal form in time linear in its
// statements, not in their square. Opened around a rebuild of statements; a
// scope opened inside another leaves the outer one to remember. The
// sequence is remembered by address under a weak reference, which keeps the
// address from being reused (never the sequence alive, nor its count of
// holders up), with what its making learned of the statements it may share
// with other places.
class [[nodiscard]] MadeSequences {
 public:
  MadeSequences() noexcept;
  ~MadeSequences();
  MadeSequences(const MadeSequences&) = delete;
  MadeSequences& operator=(const MadeSequences&) = delete;

  struct Last {
    const TVMFFIObject* sequence = nullptr;  // a weak reference, or null
    // Of the sequence's first `registered` statements, each that may stand
    // in another place too (counted under a node net only).
    support::AddressSet spliced;
    size_t registered = 0;
  };

 private:
  Last last_;
  bool outermost_;
};

// Appends `stmt` to `out` in normal form: a sequence's statements in its
// place, depth-first, and no Evaluate(0).
void flatten_statement(Stmt stmt, std::vector<Stmt>& out);
// Each of `stmts` appended to `out` so, in order.
void flatten_statements(std::vector<Stmt> stmts, std::vector<Stmt>& out);

// An evaluation of an integer literal ("ir.IntImm" exactly, any data type)
// whose value is 0; a literal beyond 64 bits is not 0.
bool is_evaluate_zero(const Stmt& stmt);

}  // namespace tvm::vura::stmt

#endif  // TALVEX_TVM_VURA_STMT_NODES_H_
