// Constant folding of operations on literals, with each data type's rules:
// integers wrap to their width, `Div`/`Mod` truncate, `FloorDiv`/`FloorMod`
// floor, floats are computed in their own precision. Division by zero and
// shifts by an amount outside the width are left unfolded.
#ifndef TALVEX_TESTHOST_ANALYZER_FOLD_H_
#define TALVEX_TESTHOST_ANALYZER_FOLD_H_

#include <optional>

#include "analyzer/expr.h"

namespace testhost::analyzer {

// The literal that `kind` over literal operands gives in `result_type`, or
// nullptr when it does not fold (an operand is not a literal, the operation
// is undefined for these values, or the data type is not folded).
Expr Fold(ExprTable& table, Kind kind, DLDataType result_type, const std::vector<Expr>& ops);

// Integer operations on exact values, shared with evaluation. nullopt for an
// undefined operation (division by zero, shift out of range).
std::optional<i128> IntBinary(Kind kind, i128 a, i128 b, DLDataType operand_type);
i128 FloorDivide(i128 a, i128 b);
i128 FloorModulo(i128 a, i128 b);

// Rounds a double to the precision of a float data type.
double RoundToType(double v, DLDataType t);

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_FOLD_H_
