// Launch statement validation: the attribute keys and forms, and the loop
// kinds and annotations the engine models.
#include <gtest/gtest.h>

#include <string>

#include "decode_values.h"
#include "ffi/map.h"
#include "frontend/analyze/kernel/launch_validation.h"
#include "host_values.h"
#include "kernel_values.h"
#include "tvm/vura/loops.h"

namespace launch_validation_test {
namespace {

using frontend_test::Any;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;
namespace analyze = frontend::analyze;

// The message, "none", or the failure.
std::string Show(const analyze::Result<analyze::CheckMessage>& r) {
  // There are two levels: a failed result means the check itself could not finish, while a
  // successful one carries an optional message. An empty optional means that the statement was
  // accepted.
  if (!r.ok()) return FailureText(r);
  return r.value() ? *r.value() : "none";
}

// KernelContext supplies ctx_, and GoogleTest makes a new fixture for each test, so the context is
// not shared between tests.
class LaunchValidation : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  std::string Attr(Any node, std::string_view key, Any value) {
    // The statement is kept in a local because the validator receives a plain reference to the
    // node, which has to stay alive for the call.
    Any stmt = frontend_test::Attr(node, key, value, frontend_test::Nop());
    return Show(analyze::validate_attr_stmt(ctx_, *stmt.as<tvm::vura::AttrStmt>().get()));
  }
  // Variable, extent and body are fixed, so a different outcome can only come from the kind, the
  // annotations or the thread binding.
  std::string Loop(int32_t kind, tvm_ffi::Map annotations = tvm_ffi::Map(), Any binding = Any()) {
    Any loop = frontend_test::Loop(tvm_test::Var("i", "int32"), I32(4), frontend_test::Nop(), kind,
                                   Any(annotations), binding);
    return Show(analyze::validate_for(ctx_, *loop.as<tvm::vura::For>().get()));
  }
};

TEST_F(LaunchValidation, AttributeKeysAndForms) {
  // The first is an int32 literal node and the second a plain integer. The register case with
  // `plain_zero` shows that both forms count as the zero marker.
  const Any zero = I32(0), plain_zero = Any(int64_t{0});
  const Any thread_x = frontend_test::ThreadVar("threadIdx.x");
  // Shared by three cases: a variable of the wrong type, an extent that is not a literal, and a
  // literal 0.
  const std::string int32_iter =
      "AttrStmt(thread_extent) must bind an int32 IterVar to a positive IntImm";
  struct Case {
    const char* name;
    Any node;
    std::string key;
    Any value;
    std::string expected;
  };
  // The lower bounds differ by key: the shared memory size may be 0, but the register count and
  // the cluster bound must be at least 1. The device entry marker has to be a bool literal, so an
  // int32 1 is refused. The pool and block size keys accept a variable and -5 here, so neither
  // their node nor their value is restricted in these cases.
  const Case cases[] = {
      {"unknown key", zero, "pragma_auto_unroll_max_step", I32(4),
       "AttrStmt(attr_key=\"pragma_auto_unroll_max_step\") has unsupported numerical semantics"},
      {"thread x", thread_x, "thread_extent", I32(128), "none"},
      {"thread y", frontend_test::ThreadVar("threadIdx.y"), "thread_extent", I32(128),
       "AttrStmt(thread_extent) has unsupported thread tag \"threadIdx.y\""},
      {"no iter var", zero, "thread_extent", I32(128),
       "AttrStmt(thread_extent) has unsupported thread tag \"\""},
      {"int64 iter var", frontend_test::ThreadVar("threadIdx.x", "int64"), "thread_extent", I32(128),
       int32_iter},
      {"variable extent", thread_x, "thread_extent", tvm_test::Var("n", "int32"), int32_iter},
      {"zero extent", frontend_test::ThreadVar("blockIdx.x"), "thread_extent", I32(0), int32_iter},
      {"smem zero", zero, "vura.dyn_smem_bytes", I32(0), "none"},
      {"smem negative", zero, "vura.dyn_smem_bytes", I32(-1),
       "AttrStmt(vura.dyn_smem_bytes) must carry zero and a non-negative IntImm"},
      {"device entry", zero, "vura.device_entry", tvm_test::IntImm("bool", 1), "none"},
      {"device entry int32", zero, "vura.device_entry", I32(1),
       "AttrStmt(vura.device_entry) must carry the canonical zero/true markers"},
      {"registers plain zero node", plain_zero, "vura.max_registers", I32(64), "none"},
      {"registers zero", zero, "vura.max_registers", I32(0),
       "AttrStmt(vura.max_registers) must be a positive IntImm"},
      {"registers nonzero node", I32(1), "vura.max_registers", I32(64),
       "AttrStmt(vura.max_registers) must be a positive IntImm"},
      {"cluster bound", zero, "vura.launch_bounds_max_blocks_per_cluster", I32(0),
       "AttrStmt(vura.launch_bounds_max_blocks_per_cluster) must be a positive IntImm"},
      {"pool", thread_x, "vura.pool_max_bytes", tvm_test::Var("n", "int32"), "none"},
      {"block size", Any("anything"), "vura.required_block_size", I32(-5), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Attr(c.node, c.key, c.value), c.expected);
  }
}

TEST_F(LaunchValidation, LoopKindsAndAnnotations) {
  using tvm::vura::SERIAL;
  using tvm::vura::UNROLLED;
  // Makes a map with a single annotation, whose value keeps its kind: Any(true) and
  // Any(int64_t{1}) are told apart below.
  auto one = [](std::string_view key, Any value) { return tvm_ffi::Map({{Any(key), value}}); };
  // Zero and false both lead to this message, since neither is true nor a positive factor.
  const std::string pragma =
      "For(kind=SERIAL) annotation 'pragma_unroll' must be true or a positive integer factor";
  struct Case {
    const char* name;
    int32_t kind;
    tvm_ffi::Map annotations;
    std::string expected;
  };
  const Case cases[] = {
      {"plain serial", SERIAL, tvm_ffi::Map(), "none"},
      {"unroll factor", SERIAL, one("pragma_unroll", Any(int64_t{4})), "none"},
      {"unroll true", SERIAL, one("pragma_unroll", Any(true)), "none"},
      {"unroll zero", SERIAL, one("pragma_unroll", Any(int64_t{0})), pragma},
      {"unroll false", SERIAL, one("pragma_unroll", Any(false)), pragma},
      {"disable true", SERIAL, one("disable_unroll", Any(true)), "none"},
      {"disable one", SERIAL, one("disable_unroll", Any(int64_t{1})),
       "For(kind=SERIAL) annotation \"disable_unroll\" must be the boolean true"},
      {"both", SERIAL,
       tvm_ffi::Map({{Any("pragma_unroll"), Any(int64_t{2})}, {Any("disable_unroll"), Any(false)}}),
       "For(kind=SERIAL) cannot request and disable unrolling simultaneously"},
      {"unknown keys sorted", SERIAL,
       tvm_ffi::Map({{Any("zeta"), Any(int64_t{1})}, {Any("alpha"), Any(int64_t{1})},
                     {Any("pragma_unroll"), Any(int64_t{1})}}),
       "For(kind=SERIAL) has unsupported annotations [\"alpha\", \"zeta\"]"},
      {"unrolled plain", UNROLLED, tvm_ffi::Map(), "none"},
      {"unrolled annotated", UNROLLED, one("pragma_unroll", Any(int64_t{4})),
       "For(kind=UNROLLED) has unsupported annotations [\"pragma_unroll\"]"},
      {"vectorized", tvm::vura::VECTORIZED, tvm_ffi::Map(), "For(kind=VECTORIZED) is unsupported"},
      {"parallel", tvm::vura::PARALLEL, tvm_ffi::Map(), "For(kind=PARALLEL) is unsupported"},
      {"unknown kind", 7, tvm_ffi::Map(), "For(kind=7) is unsupported"},
      {"negative kind", -1, tvm_ffi::Map(), "For(kind=-1) is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Loop(c.kind, c.annotations), c.expected);
  }
  // A plain serial loop passes above, so the thread binding alone causes this rejection.
  EXPECT_EQ(Loop(SERIAL, tvm_ffi::Map(), frontend_test::ThreadVar("threadIdx.x")),
            "For(thread_binding=...) is unsupported");
}

}  // namespace
}  // namespace launch_validation_test
