// Host kinds of arithmetic analysis: the analyzer's payload (its handle and
// operations are in analyzer.h) and the two results the library reads at
// fixed offsets.
#ifndef TALVEX_TVM_ANALYSIS_KINDS_H_
#define TALVEX_TVM_ANALYSIS_KINDS_H_

#include <cstdint>

#include "tvm/ir/node.h"

namespace tvm::analysis {

// All the analyzer's state lives in the host object.
struct AnalyzerObj {
  TALVEX_IR_PAYLOAD(Analyzer)
  TVMFFIObject header;
};

// Every value of the analysed expression lies in [lower_bound, upper_bound].
struct ConstIntBoundObj {
  TALVEX_IR_PAYLOAD(ConstIntBound)
  TVMFFIObject header;
  int64_t lower_bound;
  int64_t upper_bound;
};
TALVEX_IR_ASSERT_SIZE(ConstIntBoundObj, 40);
TALVEX_IR_ASSERT_FIELD(ConstIntBoundObj, lower_bound, 24);
TALVEX_IR_ASSERT_FIELD(ConstIntBoundObj, upper_bound, 32);

class ConstIntBound : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(ConstIntBound, tvm_ffi::ObjectRef)
};

// Every value of the analysed expression is remainder + k * coefficient.
struct ModularSetObj {
  TALVEX_IR_PAYLOAD(ModularSet)
  TVMFFIObject header;
  int64_t coefficient;
  int64_t remainder;
};
TALVEX_IR_ASSERT_SIZE(ModularSetObj, 40);
TALVEX_IR_ASSERT_FIELD(ModularSetObj, coefficient, 24);
TALVEX_IR_ASSERT_FIELD(ModularSetObj, remainder, 32);

class ModularSet : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(ModularSet, tvm_ffi::ObjectRef)
};

}  // namespace tvm::analysis

#endif  // TALVEX_TVM_ANALYSIS_KINDS_H_
