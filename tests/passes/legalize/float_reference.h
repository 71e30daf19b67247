// The float formats written out from their definitions, a reference
// converter between them (decode to a double, exact for every source here;
// encode by rounding to nearest, ties to even), and an evaluator of the
// unsigned-integer IR that the legalisations build for a conversion. Shared
// by the tests of the converter and of compute legalisation.
#ifndef TALVEX_TESTS_PASSES_LEGALIZE_FLOAT_REFERENCE_H_
#define TALVEX_TESTS_PASSES_LEGALIZE_FLOAT_REFERENCE_H_

#include <cstdint>
#include <map>
#include <vector>

#include "legalize_fixtures.h"

namespace float_reference {

using legalize_test::Expr;

enum class Kind { kIeee, kFiniteTopNan, kUnsignedZero, kExponentOnly };
struct Format {
  const char* dtype;
  int bits, e, m, bias;
  Kind kind;
};
extern const Format kF16;
extern const Format kF32;
extern const Format kF64;
extern const Format kBF16;
extern const Format kFloat8[8];

// The value of a bit pattern, and the pattern of a value.
double Decode(const Format& f, uint64_t bits);
uint64_t Encode(const Format& f, double v);

// The conversion's IR compiled once into a list of operations over
// unsigned values (shared nodes once), then run for each input pattern.
// `input` is the node whose bits are given to each run: the converted
// variable, or any subexpression the caller evaluates itself.
class Program {
 public:
  Program(const Expr& root, const Expr& input);
  uint64_t Run(uint64_t input);
  size_t size() const { return ops_.size(); }

 private:
  enum class Code {
    kConst,
    kInput,
    kWrap,
    kAdd,
    kSub,
    kAnd,
    kOr,
    kShl,
    kShr,
    kEq,
    kLt,
    kGt,
    kBoth,
    kChoose
  };
  struct Op {
    Code code;
    int a = -1, b = -1, c = -1;
    int bits;
    uint64_t imm = 0;
  };

  int Emit(Op op);
  int Compile(const Expr& e);

  Expr input_;
  std::map<const TVMFFIObject*, int> done_;
  std::vector<Op> ops_;
  std::vector<uint64_t> values_;
  int result_ = -1;
};

}  // namespace float_reference

#endif  // TALVEX_TESTS_PASSES_LEGALIZE_FLOAT_REFERENCE_H_
