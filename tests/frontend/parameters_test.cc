// Kernel parameter entries: buffer, scalar and pointer entries, specs and
// the reasons of parameters the engine cannot take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_values.h"
#include "frontend/analyze/kernel/parameters.h"
#include "host_values.h"
#include "kernel_values.h"
#include "tvm/vura/prim_func.h"

namespace parameters_test {
namespace {

using frontend_test::Any;
using frontend_test::I32;
namespace analyze = frontend::analyze;

// Runs the parameter analysis over kernel signatures and compares the resulting entries as JSON
// text. Buffers are collected by one call and scalars and pointers by a second, and both append to
// the same list of unsupported reasons, so the order of the calls shows in that list. A parameter
// the engine cannot take adds a reason and the call still succeeds, while one whose type fits no
// group fails the call.
class ParameterEntries : public frontend_test::KernelContext, public ::testing::Test {};

TEST_F(ParameterEntries, EntriesSpecsAndReasonsInParameterOrder) {
  Any n = tvm_test::Var("n", "int32");
  // Positions matter below: A 0, n 1, p 2, h 3, q 4, Z 5, E 6, f 7.
  std::vector<Any> params = {
      frontend_test::Buffer("A", "float32", {n, I32(4)}),
      n,
      tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("float32", "global")}, {"name", Any("p")}}),
      tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("handle", "global")}, {"name", Any("h")}}),
      tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("float32", "shared")}, {"name", Any("q")}}),
      frontend_test::Buffer("Z", "float32", {}),
      frontend_test::Buffer("E", "float8_e5m2", {I32(2)}, "shared"),
      tvm_test::Var("f", "float8_e4m3fn"),
  };
  auto func = frontend_test::Func(params, frontend_test::Nop()).as<tvm::vura::stmt::PrimFunc>();
  // The list starts with an entry to show that both calls append to it and do not clear it.
  std::vector<std::string> unsupported = {"earlier"};

  analyze::Result<analyze::BufferEntries> buffers = analyze::buffer_entries(ctx_, func, unsupported);
  ASSERT_TRUE(buffers.ok()) << frontend_test::FailureText(buffers);
  // Z and E are listed although each also gets a reason further down; being unsupported does not
  // remove an entry.
  EXPECT_EQ(buffers.value().names, (std::vector<std::string>{"A", "Z", "E"}));
  // Extents are written as strings, whether runtime (n) or literal (4), and a buffer without
  // dimensions gives an empty list.
  EXPECT_EQ(buffers.value().entries.dump(),
            R"([{"dtype":"float32","elem_offset":"0","layout":"None","name":"A","parameter":"A","scope":"global","shape":["n","4"]},)"
            R"({"dtype":"float32","elem_offset":"0","layout":"None","name":"Z","parameter":"Z","scope":"global","shape":[]},)"
            R"({"dtype":"float8_e5m2","elem_offset":"0","layout":"None","name":"E","parameter":"E","scope":"shared","shape":["2"]}])");

  auto scalars = analyze::scalar_and_pointer_entries(ctx_, func->params, unsupported);
  ASSERT_TRUE(scalars.ok()) << frontend_test::FailureText(scalars);
  // The index is the position in the whole signature with buffers counted, so f is 7 though it is
  // only the second scalar.
  EXPECT_EQ(scalars.value().scalars.dump(),
            R"([{"dtype":"int32","name":"n","parameter_index":1},)"
            R"({"dtype":"float8_e4m3fn","name":"f","parameter_index":7}])");
  // The handle pointer h at index 3 is left out here, and it gets no reason either. The shared
  // pointer q is listed and also refused.
  EXPECT_EQ(scalars.value().pointers.dump(),
            R"([{"dtype":"float32","name":"p","parameter_index":2,"storage_scope":"global"},)"
            R"({"dtype":"float32","name":"q","parameter_index":4,"storage_scope":"shared"}])");
  ASSERT_EQ(scalars.value().pointer_params.size(), 2u);
  EXPECT_EQ(scalars.value().pointer_params[1].parameter_index, 4u);
  ASSERT_EQ(scalars.value().scalar_params.size(), 2u);
  EXPECT_EQ(scalars.value().scalar_params[0].dtype, "int32");

  // Buffer reasons come first because that call ran first. Within the second call parameter order
  // holds, so q (4) precedes f (7).
  EXPECT_EQ(unsupported,
            (std::vector<std::string>{
                "earlier",
                "buffer:Z:requires a supported scalar parameter, got shape=[], dtype=float32",
                "buffer:E:requires a supported scalar parameter, got shape=[\"2\"], dtype=float8_e5m2",
                "pointer:q:requires a supported global scalar pointer, got dtype=float32, storage_scope=shared",
                "scalar:f:PrimFunc parameter dtype float8_e4m3fn is not supported",
            }));
}

TEST_F(ParameterEntries, ParameterOfAnotherTypeFails) {
  Any tuple = tvm_test::Node("ir.Var", {{"ty", tvm_test::Node("ir.TupleType", {{"fields", tvm_test::Array({})}})},
                                        {"name", Any("t")}});
  auto func = frontend_test::Func({tuple}, frontend_test::Nop()).as<tvm::vura::stmt::PrimFunc>();
  std::vector<std::string> unsupported;
  // A tuple is neither buffer, pointer nor primitive, and this ends the call with a failure
  // instead of adding a reason to the list.
  EXPECT_EQ(frontend_test::FailureText(analyze::scalar_and_pointer_entries(ctx_, func->params, unsupported)),
            "NotCovered: scalar parameter without a primitive type");
}

}  // namespace
}  // namespace parameters_test
