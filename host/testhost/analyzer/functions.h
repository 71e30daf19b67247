// The "sym." host functions of the test host's arithmetic analyzer, by
// family, and the node kinds it adds.
#ifndef TALVEX_TESTHOST_ANALYZER_FUNCTIONS_H_
#define TALVEX_TESTHOST_ANALYZER_FUNCTIONS_H_

#include <vector>

#include "host_functions.h"
#include "node_rows.h"

namespace testhost::analyzer {

// "sym.Analyzer" and the analyzer's queries and settings.
const std::vector<HostFunctionRow>& AnalyzerFunctions();
// Interval sets: "sym.intset_interval", "sym.IntervalSetGetMax", "sym.AnalyzerIntSet".
const std::vector<HostFunctionRow>& IntSetFunctions();
// "sym.DetectLinearEquation" and "sym.IterMapSimplify".
const std::vector<HostFunctionRow>& IndexFunctions();
// "ir.IntervalSet", the analyzer's integer sets.
const std::vector<NodeRow>& IntSetRows();

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_FUNCTIONS_H_
