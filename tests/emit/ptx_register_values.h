// Kernels for the tests of the PTX register emitters: one local register
// buffer and one scalar parameter per carrier dtype, a body that evaluates
// one call, and the lines the emitter writes for it.
#ifndef TALVEX_TESTS_EMIT_PTX_REGISTER_VALUES_H_
#define TALVEX_TESTS_EMIT_PTX_REGISTER_VALUES_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "emitter_values.h"

namespace emit_test {

class PtxRegisters : public EmitterTest {
 public:
  struct Names {
    std::map<std::string, Any, std::less<>> vars, registers;
    Any pointer;  // a "handle" parameter, after the scalars
    // Element `index` of the register buffer of `dtype`, as an lvalue.
    Any Reg(std::string_view dtype, int64_t index = 0) const;
    Any Var(std::string_view dtype) const;
  };
  struct Out {
    std::string status;  // "ok" or the failure
    std::vector<std::string> lines;  // the call's site written "SITE"
  };
  // A call and the fragments its lines hold in order, or its one failure
  // ("Unsupported...", "Unmodeled...", "Host...").
  struct Case {
    std::string name;
    std::function<Any(const Names&)> call;
    std::vector<std::string> expected;
  };

 protected:
  // Lowers the call `make` builds as a statement.
  Out Lower(const std::function<Any(const Names&)>& make);
  // The failure of analysing the kernel of the call, or "ok".
  std::string Analyze(const std::function<Any(const Names&)>& make);
  // The failure of analysing the call's kernel, else of lowering it.
  std::string Failing(const std::function<Any(const Names&)>& make);
  void Check(const std::vector<Case>& cases);
  // An emitter over the kernel of `Names`, for calling conversions directly.
  Emitter& Registers(Names& names);
  Emitter* emitter_ = nullptr;
};

Any Str(std::string_view text);
// "vura.ptx." + callee over `args`, then one string literal per slot.
Any PtxCall(std::string_view callee, std::vector<Any> args, const std::vector<std::string_view>& slots);
bool IsFailure(std::string_view expected);
// The lines from the first that begins with `prefix` on.
std::vector<std::string> From(const std::vector<std::string>& lines, std::string_view prefix);
// Each fragment occurs in the lines (joined by newlines) after the one before.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& fragments);

}  // namespace emit_test

#endif  // TALVEX_TESTS_EMIT_PTX_REGISTER_VALUES_H_
