// Vector forms: contiguous ramps, vector buffer loads and shuffles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/vector.h"
#include "host_values.h"
#include "kernel_values.h"

namespace vector_forms_test {
namespace {

using frontend_test::Any;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Ramp;
namespace analyze = frontend::analyze;

// Reduces the result of each vector classifier to one line of text, so that accepted forms and
// refusals can be compared in the same way. The fixture's three helpers downcast an untyped value
// to the node the classifier takes, call it with the shared analysis context, and render either
// the chosen form or the failure. The load and shuffle cases run from tables, where a row gives a
// label, an input and the expected line.
class VectorForms : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  // Without an expected width the ramp is held only to the classifier's own rules; with one, its
  // lane count must match that width too.
  std::string RampForm(const Any& ramp, std::optional<int64_t> expected = std::nullopt) {
    auto r = analyze::classify_contiguous_ramp(ctx_, ramp.as<tvm::prim::Ramp>(), expected);
    return r.ok() ? "lanes " + std::to_string(r.value().lanes) : FailureText(r);
  }
  std::string LoadForm(const Any& load) {
    auto handle = load.as<tvm::ir::TensorLoad>();
    // The result of as_buffer is dereferenced unchecked, so the load passed in must be from a
    // variable that as_buffer accepts.
    auto r = analyze::classify_vector_buffer_load(ctx_, handle, *analyze::as_buffer(handle->buffer));
    if (!r.ok()) return FailureText(r);
    // Success has two outcomes: a vector dtype when the access is a vector one, and an empty
    // optional when it is an ordinary scalar load.
    return r.value() ? *r.value() : "scalar";
  }
  std::string ShuffleForm(const Any& shuffle) {
    auto r = analyze::classify_vector_extract(ctx_, shuffle.as<tvm::prim::Shuffle>());
    if (!r.ok()) return FailureText(r);
    // A successful shuffle is one of two alternatives. Taking a lane out of a vector is tried
    // first, and std::get below throws if the result holds anything but a construction.
    if (const auto* e = std::get_if<analyze::VectorExtract>(&r.value())) {
      return "extract " + e->source_dtype + "[" + std::to_string(e->lane) + "] " + e->element_dtype;
    }
    const auto& c = std::get<analyze::VectorConstruct>(r.value());
    return "construct " + c.dtype + " of " + std::to_string(c.sources.size()) + " " + c.element_dtype;
  }
};

TEST_F(VectorForms, ContiguousRamps) {
  Any n = tvm_test::Var("n", "int32");
  // The node is built field by field because its lane count is a variable here, where the other
  // ramps pass a plain number.
  Any symbolic = tvm_test::Node("prim.Ramp", {{"ty", tvm_test::PrimType("int32x4")},
                                              {"base", I32(0)}, {"stride", I32(1)}, {"lanes", n}});
  EXPECT_EQ(RampForm(Ramp(n, I32(1), 4)), "lanes 4");
  EXPECT_EQ(RampForm(Ramp(I32(0), I32(1), 2), 2), "lanes 2");
  // Matching the expected width does not rescue an unsupported lane count: 8 lanes against a width
  // of 8 still fail, on the rule that allows only 2 or 4.
  EXPECT_EQ(RampForm(Ramp(I32(0), I32(1), 8), 8), "Unsupported: Ramp lane count must be 2 or 4, got 8");
  EXPECT_EQ(RampForm(Ramp(I32(0), I32(1), 4), 2),
            "Unsupported: Ramp lane count 4 does not match vector width 2");
  EXPECT_EQ(RampForm(Ramp(I32(0), I32(2), 4)), "Unsupported: Ramp stride must be contiguous 1, got 2");
  // Base 0 and stride 1 would be contiguous, so the int64 operands alone cause this refusal.
  EXPECT_EQ(RampForm(Ramp(tvm_test::IntImm("int64", 0), tvm_test::IntImm("int64", 1), 4, "int64x4")),
            "Unsupported: Ramp base and stride must both use int32");
  EXPECT_EQ(RampForm(Ramp(I32(0), I32(1), 4, "int32x2")),
            "Unsupported: Ramp result must be int32x4, got \"int32x2\"");
  EXPECT_EQ(RampForm(symbolic), "Unsupported: Ramp.lanes must be a static integer, got n");
}

TEST_F(VectorForms, BufferLoads) {
  Any i = tvm_test::Var("i", "int32");
  Any scalars = frontend_test::Buffer("S", "float32", {I32(4), I32(16)});
  Any vectors = frontend_test::Buffer("V", "float32x4", {I32(16)});
  Any ints = frontend_test::Buffer("I", "int32", {I32(16)});
  auto load = [](Any buffer, std::vector<Any> indices, std::string_view dtype = "") {
    return frontend_test::Load(std::move(buffer), std::move(indices), dtype);
  };
  // Three rows share this text: a ramp on the wrong axis, a ramp on both axes, and no ramp at all.
  // A ramp on the final axis is therefore not enough if another axis has one as well.
  const std::string final_axis = "Unsupported: float32x4 vload requires exactly one Ramp on the final axis";
  struct Case {
    const char* name;
    Any load;
    std::string expected;
  };
  // The element type of the buffer decides which index is right. A float32x4 buffer already holds
  // whole vectors, so index i loads one and a ramp is refused, while a float32 buffer needs a
  // four-lane ramp on its last axis to gather a float32x4.
  const Case cases[] = {
      {"scalar load", load(scalars, {I32(0), i}), "scalar"},
      {"whole vector", load(vectors, {i}), "float32x4"},
      {"whole vector by ramp", load(vectors, {Ramp(i, I32(1), 4)}),
       "Unsupported: vector buffer float32x4 must use a scalar element index"},
      {"gather", load(scalars, {I32(0), Ramp(i, I32(1), 4)}, "float32x4"), "float32x4"},
      {"ramp on the first axis", load(scalars, {Ramp(i, I32(1), 4), I32(0)}, "float32x4"), final_axis},
      {"two ramps", load(scalars, {Ramp(i, I32(1), 4), Ramp(i, I32(1), 4)}, "float32x4"), final_axis},
      {"no ramp", load(scalars, {I32(0), i}, "float32x4"), final_axis},
      {"two lanes", load(scalars, {I32(0), Ramp(i, I32(1), 2)}, "float32x4"),
       "Unsupported: Ramp lane count 2 does not match vector width 4"},
      {"other elements", load(ints, {Ramp(i, I32(1), 4)}, "float32x4"),
       "Unsupported: float32x4 vload requires float32 elements, got int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadForm(c.load), c.expected);
  }
}

TEST_F(VectorForms, Shuffles) {
  auto var = [](std::string_view dtype) { return tvm_test::Var("v", dtype); };
  // Two separate scalar variables serve as sources, so the construction rows can tell selection in
  // order, 0 then 1, from the swapped 1 then 0.
  Any b0 = var("bfloat16"), b1 = var("bfloat16");
  struct Case {
    const char* name;
    Any shuffle;
    std::string expected;
  };
  // Rows with one source and one index are read as extraction, and those with two of each as
  // construction. Lane ranges are half open: index 2 of bfloat16x2 is the first one outside [0,
  // 2). The symbolic lane prints as v because the var helper gives that name to all its variables.
  const Case cases[] = {
      {"lane 1", frontend_test::ShuffleOf({var("float32x4")}, {I32(1)}, "float32"),
       "extract float32x4[1] float32"},
      {"lane out of range", frontend_test::ShuffleOf({var("bfloat16x2")}, {I32(2)}, "bfloat16"),
       "Unsupported: Shuffle index 2 is outside bfloat16x2 lane range [0, 2)"},
      {"packed only", frontend_test::ShuffleOf({var("float16x4")}, {I32(0)}, "float16"),
       "Unsupported: Shuffle source dtype \"float16x4\" has only a packed storage ABI"},
      {"wrong element", frontend_test::ShuffleOf({var("float32x4")}, {I32(0)}, "int32"),
       "Unsupported: Shuffle from float32x4 must return float32, got int32"},
      {"symbolic lane", frontend_test::ShuffleOf({var("float32x4")}, {var("int32")}, "float32"),
       "Unsupported: Shuffle index must be a static integer, got v"},
      {"extractable without ABI", frontend_test::ShuffleOf({var("uint64x2")}, {I32(0)}, "uint64"),
       "Host ValueError: extractable vector dtype uint64x2 has no vector ABI in the compile schema"},
      {"construct", frontend_test::ShuffleOf({b0, b1}, {I32(0), I32(1)}, "bfloat16x2"),
       "construct bfloat16x2 of 2 bfloat16"},
      {"construct out of order", frontend_test::ShuffleOf({b0, b1}, {I32(1), I32(0)}, "bfloat16x2"),
       "Unsupported: Shuffle construction of bfloat16x2 requires 2 scalar sources selected in order, "
       "got 2 sources and indices [\"1\", \"0\"]"},
      {"construct float32x2", frontend_test::ShuffleOf({var("float32"), var("float32")}, {I32(0), I32(1)}, "float32x2"),
       "Unsupported: Shuffle construction is implemented only for bfloat16x2 and uint32x2 forms"},
      {"construct from other elements", frontend_test::ShuffleOf({var("int32"), var("int32")}, {I32(0), I32(1)}, "uint32x2"),
       "Unsupported: Shuffle construction of uint32x2 requires uint32 sources, got [\"int32\", \"int32\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShuffleForm(c.shuffle), c.expected);
  }
}

}  // namespace
}  // namespace vector_forms_test
