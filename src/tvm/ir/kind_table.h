// The host node kinds the library uses: one row per type key, in the order
// the type-index cells are laid out.
//
//   X(Name, namespace, "type key", depth)
//
// The payload of a row is tvm::<namespace>::<Name>Obj and its handle
// tvm::<namespace>::<Name>. Depth 1 or 2 marks the kinds the host derives
// further kinds from (tested by the subtype test at that depth); kFinal kinds
// are tested by equality of type indices alone.
#ifndef TALVEX_TVM_IR_KIND_TABLE_H_
#define TALVEX_TVM_IR_KIND_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

// One list of node kinds feeds everything below it, so names, keys and depths cannot drift apart.
// It is expanded three times, each time with a small macro passed as X that picks the columns it
// needs: into the enumerators of Kind, into the rows of kKindRows, and into forward declarations
// of the payload structs. The first two expansions share the row order, which is what lets a Kind
// value serve directly as an index into kKindRows. Notes between rows must be block comments,
// since a line comment would swallow the continued lines after it.
#define TALVEX_IR_KIND_TABLE(X)                                                   \
  /* base and service kinds */                                                    \
  X(Expr, ir, "ir.Expr", 1)                                                       \
  X(Type, ir, "ir.Type", 1)                                                       \
  X(BaseFunc, ir, "ir.BaseFunc", 2)                                               \
  X(Stmt, vura, "vura.Stmt", 1)                                                   \
  X(Analyzer, analysis, "sym.Analyzer", kFinal)                                   \
  X(ConstIntBound, analysis, "sym.ConstIntBound", kFinal)                         \
  X(ModularSet, analysis, "sym.ModularSet", kFinal)                               \
  X(IntSet, ir, "ir.IntSet", 1)                                                   \
  X(UniqueNameSupply, ir::unique_name_supply, "ir.UniqueNameSupply", kFinal)      \
  X(Target, target, "target.Target", kFinal)                                      \
  X(Pass, transform, "transform.Pass", 1)                                         \
  X(PassContext, transform, "transform.PassContext", kFinal)                      \
  X(RemoveNoOpConfig, transform::remove_no_op, "vura.transform.RemoveNoOpConfig", kFinal) \
  X(StmtSimplifyConfig, transform::stmt_simplify, "vura.transform.StmtSimplifyConfig", kFinal) \
  X(UnrollLoopConfig, transform::unroll_loop, "vura.transform.UnrollLoopConfig", kFinal) \
  /* literals, types, variables, spans */                                         \
  X(IntImm, ir, "ir.IntImm", kFinal)                                              \
  X(FloatImm, ir, "ir.FloatImm", kFinal)                                          \
  X(StringImm, ir, "ir.StringImm", kFinal)                                        \
  X(PrimType, ir, "ir.PrimType", kFinal)                                          \
  X(PointerType, ir, "ir.PointerType", kFinal)                                    \
  X(TupleType, ir, "ir.TupleType", kFinal)                                        \
  X(StringType, ir, "ir.StringType", kFinal)                                      \
  X(Var, ir, "ir.Var", 2)                                                         \
  X(GlobalVar, ir, "ir.GlobalVar", kFinal)                                        \
  X(OpaqueExpr, ir, "ir.OpaqueExpr", 2)                                           \
  X(Span, ir, "ir.Span", 1)                                                       \
  X(SequentialSpan, ir, "ir.SequentialSpan", kFinal)                              \
  /* calls, operators, ranges, tuples, reductions */                              \
  X(Call, ir, "ir.Call", kFinal)                                                  \
  X(Op, ir, "ir.Op", kFinal)                                                      \
  X(Range, ir, "ir.Range", kFinal)                                                \
  X(Tuple, ir, "ir.Tuple", kFinal)                                                \
  X(TupleGetItem, ir, "ir.TupleGetItem", kFinal)                                  \
  X(DictAttrs, ir, "ir.DictAttrs", kFinal)                                        \
  X(Reduce, te, "te.Reduce", kFinal)                                              \
  X(CommReducer, te, "te.CommReducer", kFinal)                                    \
  /* functions and modules */                                                     \
  X(PrimFunc, vura::stmt, "vura.PrimFunc", kFinal)                                \
  X(IRModule, ir, "ir.IRModule", kFinal)                                          \
  /* vector, cast, select and let expressions */                                  \
  X(Ramp, prim, "prim.Ramp", kFinal)                                              \
  X(Broadcast, prim, "prim.Broadcast", kFinal)                                    \
  X(Shuffle, prim, "prim.Shuffle", kFinal)                                        \
  X(Cast, prim, "prim.Cast", kFinal)                                              \
  X(Select, prim, "prim.Select", kFinal)                                          \
  X(Let, prim, "prim.Let", kFinal)                                                \
  /* arithmetic and comparisons */                                                \
  X(Add, prim, "prim.Add", kFinal)                                                \
  X(Sub, prim, "prim.Sub", kFinal)                                                \
  X(Mul, prim, "prim.Mul", kFinal)                                                \
  X(Div, prim, "prim.Div", kFinal)                                                \
  X(Mod, prim, "prim.Mod", kFinal)                                                \
  X(FloorDiv, prim, "prim.FloorDiv", kFinal)                                      \
  X(FloorMod, prim, "prim.FloorMod", kFinal)                                      \
  X(Min, prim, "prim.Min", kFinal)                                                \
  X(Max, prim, "prim.Max", kFinal)                                                \
  X(EQ, prim, "prim.EQ", kFinal)                                                  \
  X(NE, prim, "prim.NE", kFinal)                                                  \
  X(LT, prim, "prim.LT", kFinal)                                                  \
  X(LE, prim, "prim.LE", kFinal)                                                  \
  X(GT, prim, "prim.GT", kFinal)                                                  \
  X(GE, prim, "prim.GE", kFinal)                                                  \
  /* logical and bitwise operators */                                             \
  X(And, prim, "prim.And", kFinal)                                                \
  X(Or, prim, "prim.Or", kFinal)                                                  \
  X(Not, prim, "prim.Not", kFinal)                                                \
  X(BitwiseAnd, prim, "prim.BitwiseAnd", kFinal)                                  \
  X(BitwiseOr, prim, "prim.BitwiseOr", kFinal)                                    \
  X(BitwiseXor, prim, "prim.BitwiseXor", kFinal)                                  \
  X(BitwiseNot, prim, "prim.BitwiseNot", kFinal)                                  \
  X(LShift, prim, "prim.LShift", kFinal)                                          \
  X(RShift, prim, "prim.RShift", kFinal)                                          \
  /* statements and loops */                                                      \
  X(Bind, vura, "vura.Bind", kFinal)                                              \
  X(AttrStmt, vura, "vura.AttrStmt", kFinal)                                      \
  X(SeqStmt, vura, "vura.SeqStmt", kFinal)                                        \
  X(IfThenElse, vura, "vura.IfThenElse", kFinal)                                  \
  X(AssertStmt, vura, "vura.AssertStmt", kFinal)                                  \
  X(Evaluate, vura, "vura.Evaluate", kFinal)                                      \
  X(Return, vura, "vura.Return", kFinal)                                          \
  X(Break, vura, "vura.Break", kFinal)                                            \
  X(Continue, vura, "vura.Continue", kFinal)                                      \
  X(For, vura, "vura.For", kFinal)                                                \
  X(While, vura, "vura.While", kFinal)                                            \
  /* buffers */                                                                   \
  X(BufferType, vura, "vura.BufferType", kFinal)                                  \
  X(TensorMapType, vura, "vura.TensorMapType", kFinal)                            \
  X(BufferStore, vura, "vura.BufferStore", kFinal)                                \
  X(DeclBuffer, vura, "vura.DeclBuffer", kFinal)                                  \
  X(AllocBuffer, vura, "vura.AllocBuffer", kFinal)                                \
  X(TensorLoad, ir, "ir.TensorLoad", kFinal)                                      \
  X(TensorRegion, ir, "ir.TensorRegion", kFinal)                                  \
  /* layouts, axes, iterators, iteration variables */                             \
  X(Layout, vura, "vura.Layout", 1)                                               \
  X(ComposeLayout, vura, "vura.ComposeLayout", kFinal)                            \
  X(TileLayout, vura, "vura.TileLayout", kFinal)                                  \
  X(Axis, vura, "vura.Axis", kFinal)                                              \
  X(Iter, vura, "vura.Iter", kFinal)                                              \
  X(IterVar, vura, "vura.IterVar", kFinal)                                        \
  /* tile primitives */                                                           \
  X(ScopeIdDef, vura, "vura.ScopeIdDef", kFinal)                                  \
  X(ScopeIdDefStmt, vura, "vura.ScopeIdDefStmt", kFinal)                          \
  X(TilePrimitiveCall, vura, "vura.TilePrimitiveCall", kFinal)                    \
  X(DispatchContext, vura, "vura.DispatchContext", kFinal)                        \
  X(CallFFIKernelAttr, vura, "vura.CallFFIKernelAttr", kFinal)

namespace tvm::ir {

// Zero keeps final kinds apart from the real depths 1 and 2. The table mentions this name before
// it is declared, which works because a macro body is only looked up where it is expanded. An
// expansion that uses the depth column outside this namespace has to make the name visible there.
inline constexpr int kFinal = 0;

// Enumerators are numbered from 0 in row order: Expr is 0, Type 1, BaseFunc 2, IntImm 15 and
// CallFFIKernelAttr 95. Inserting or moving a row renumbers the kinds after it, so a number is
// meaningful only together with the table it was built from. The one-byte underlying type has room
// for 256 kinds.
enum class Kind : uint8_t {
// The namespace column is dropped here, so row names must be unique across the whole table: two
// kinds with the same name in different namespaces would be a duplicate enumerator and fail to
// compile.
#define TALVEX_IR_KIND_ENUM(name, ns, key, depth) name,
  TALVEX_IR_KIND_TABLE(TALVEX_IR_KIND_ENUM)
#undef TALVEX_IR_KIND_ENUM
};

// The part of a table row that is needed at run time. The key views a string literal, so it stays
// valid for the whole program and copies of a row are cheap.
struct KindRow {
  std::string_view key;
  int depth;  // kFinal, or the depth of a kind with subtypes
};

// The array takes its length from the table, and its position i describes the kind numbered i. Row
// 15, for example, holds "ir.IntImm" with depth kFinal, matching Kind::IntImm. Both expansions
// must therefore go through the unfiltered table; skipping a row in only one of them would shift
// every later lookup.
inline constexpr KindRow kKindRows[] = {
#define TALVEX_IR_KIND_ROW(name, ns, key, depth) {key, depth},
    TALVEX_IR_KIND_TABLE(TALVEX_IR_KIND_ROW)
#undef TALVEX_IR_KIND_ROW
};

// Valid kinds run from 0 to kKindCount - 1, so this is also the size for an array indexed by Kind.
inline constexpr size_t kKindCount = std::size(kKindRows);
// Adding or removing a row stops the build until this number is changed with it. Only the count is
// guarded: swapping two rows, or replacing one by another, still passes.
static_assert(kKindCount == 96);

// Direct indexing without a search or a range check, so `kind` must be one of the enumerators. A
// Kind cast from a number of 96 or more would index past the array. Being constexpr, the lookup
// can also be used in constant expressions.
constexpr const KindRow& kind_row(Kind kind) { return kKindRows[static_cast<size_t>(kind)]; }
// The text is exactly the table's string, namespace prefix included: Kind::For gives "vura.For",
// not "For". Since the view covers a whole literal, its data is also followed by a terminating
// zero.
constexpr std::string_view kind_key(Kind kind) { return kind_row(kind).key; }
// Gives 1 for Kind::Expr, 2 for Kind::Var and 0 for Kind::Call. The 0 means that equality of type
// indices settles the test, not that the kind has no parent: CallObj extends ExprObj and still has
// kFinal here.
constexpr int kind_depth(Kind kind) { return kind_row(kind).depth; }

}  // namespace tvm::ir

// Every payload type, so that any layer can name one without its layout.
#define TALVEX_IR_KIND_FORWARD(name, ns, key, depth) \
  namespace tvm::ns {                                \
  struct name##Obj;                                  \
  }
// Expanded at global scope because each row opens its own namespace under tvm, nested ones such as
// ir::unique_name_supply included. A payload must be defined in exactly the namespace its row
// gives; defined elsewhere, it would be a different type and the one declared here would stay
// incomplete. Incomplete types are enough for pointers and references, while reading a field needs
// the header that defines the struct. The depth column is ignored, so kFinal need not be visible
// here.
TALVEX_IR_KIND_TABLE(TALVEX_IR_KIND_FORWARD)
#undef TALVEX_IR_KIND_FORWARD

#endif  // TALVEX_TVM_IR_KIND_TABLE_H_
