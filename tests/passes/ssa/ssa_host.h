// The passes of src/passes/ssa/ as a host uses them: the library loaded with
// dlopen over the test host, its exports called through the safe-call
// convention and its pass objects run by the test host's pipeline runner;
// IR built and printed by the test host.
#ifndef TALVEX_TESTS_PASSES_SSA_SSA_HOST_H_
#define TALVEX_TESTS_PASSES_SSA_SSA_HOST_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace ssa_e2e {

using ffi_host::Any;
namespace build = testhost::build;

// The export `__tvm_ffi_<name>` called with `args`; its error is thrown as
// an ffi_host::Error of the same kind and message.
Any Export(const std::string& name, const std::vector<Any>& args);
// The pass object of `__tvm_ffi_<name>` run on `func` (a "vura.PrimFunc",
// run alone, or an "ir.IRModule") by the test host's runner with `config`
// as the pass context's configuration (None: empty). A function comes back
// as the rewritten function, also from a module-level or sequential pass.
Any RunPass(const std::string& name, const Any& func, const Any& config = Any(),
            const std::vector<Any>& pass_args = {});
// "Kind: message" of what `run` throws, "" when it throws nothing.
template <class F>
std::string ErrorOf(F&& run) {
  try {
    run();
  } catch (const ffi_host::Error& e) {
    return e.text();
  }
  return "";
}

// The host's script-like text of a node.
std::string Text(const Any& node);
bool Same(const Any& a, const Any& b);
Any FieldOf(const Any& node, std::string_view name);

// ---- IR
Any I32(int64_t value);
Any Bool(bool value);
Any Nop();  // Evaluate(0)
Any Add(Any a, Any b);
Any Sub(Any a, Any b);
Any Mul(Any a, Any b);
Any Lt(Any a, Any b);
Any Gt(Any a, Any b);
Any Eq(Any a, Any b);
Any Not(Any a);
Any Load(const Any& buffer, std::vector<Any> indices);
Any Store(const Any& buffer, Any value, std::vector<Any> indices);
// A call of the host operator `op` typed int32 (or `ty`).
Any CallOp(std::string_view op, std::vector<Any> args, Any ty = build::PrimType("int32"));
Any EvalCall(std::string_view op, std::vector<Any> args = {});
// kind: 0 serial, 2 vectorized.
Any Loop(const Any& var, Any min, Any extent, Any body, int64_t kind = 0);
Any If(Any condition, Any then_branch, Any else_branch = Any());
Any While(Any condition, Any body);
Any Assert(Any condition);
Any Attr(Any node, std::string_view key, Any value, Any body);
// An iteration variable over `var` tagged `tag`, as a thread attribute's node.
Any ThreadIter(const Any& var, std::string_view tag);
Any Seq(std::vector<Any> stmts);
Any Func(std::vector<Any> params, Any body);
// A module holding `func` under "main".
Any Module(const Any& func);
// The body of a function.
Any BodyOf(const Any& func);
// A map with string keys.
Any StrMap(std::vector<std::pair<std::string_view, Any>> entries);
// A configuration object of `key` with the named fields set.
Any ConfigNode(std::string_view key, std::initializer_list<std::pair<std::string_view, Any>> fields);

// Records the calls of the named host functions while it lives.
class Recording {
 public:
  explicit Recording(std::vector<std::string> names);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // The arguments of each recorded call, in order.
  std::vector<std::vector<Any>> calls() const;
};

}  // namespace ssa_e2e

#endif  // TALVEX_TESTS_PASSES_SSA_SSA_HOST_H_
