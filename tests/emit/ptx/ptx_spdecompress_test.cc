// The PTX sparse conversions: the static shape slots, the handler's
// refusals, the proof that no two register operands share storage, and
// the lines of the engine call and its unpacked results.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/emit/ptx/ptx_spdecompress.h"
#include "host_values.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace ptx_spdecompress_test {

using frontend_test::Alloc;
using frontend_test::Buffer;
using frontend_test::Decl;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Load;
using frontend_test::OpCall;

// A kernel over one local register file R (uint32 x 8), its alias Q,
// a second file F (float32 x 8) and the parameters v (int32), s (uint32).
class PtxSparse : public EmitterTest {
 public:
  // The buffers and variables are public because the case lambdas reach them through a const
  // PtxSparse reference, which a derived test class could not do with protected members.
  Any r = Buffer("R", "uint32", {I32(8)}, "local");
  // Nothing here ties Q to R. It becomes a view of R through the Decl in Lower.
  Any q = Buffer("Q", "uint32", {I32(8)}, "local");
  Any f = Buffer("F", "float32", {I32(8)}, "local");
  Any v = tvm_test::Var("v", "int32");
  Any s = tvm_test::Var("s", "uint32");

  Any R(int64_t i) const { return Load(r, {I32(i)}); }
  Any Q(int64_t i) const { return Load(q, {I32(i)}); }

 protected:
  struct Out {
    std::string status;
    std::vector<std::string> lines;
  };
  // The call lowered after `before` (statements of the body).
  Out Lower(const Any& call, std::vector<Any> before = {}) {
    // Q is declared over the buffer_data handle of R once R is allocated, which makes Q(1) and
    // R(1) the same storage. The call is appended last, after the declarations and extra
    // statements it depends on.
    std::vector<Any> body = {Alloc(r), Alloc(f), Decl(q, OpCall("vura.buffer_data", {r}, "handle"))};
    for (Any& stmt : before) body.push_back(std::move(stmt));
    body.push_back(tvm_test::Evaluate(call));
    Any func = frontend_test::Func({v, s}, frontend_test::Seq(std::move(body)));
    Out out;
    // A call the analysis refuses fails there already.
    out.status = FailureText(frontend::analyze::analyze_primfunc(ctx_, func.as<tvm::vura::stmt::PrimFunc>()));
    // Planning needs an accepted function, so an analysis failure becomes the status and lines
    // stay empty.
    if (out.status != "ok") return out;
    Emitter& e = Make(Plan(func));
    out.status = FailureText(e.emit_call(Any(call).as<tvm::ir::Call>()));
    // Drops the first four characters of the line and copies the rest, so Out owns its text.
    // substr throws if a line is shorter than four characters.
    for (std::string_view line : e.written_lines()) out.lines.emplace_back(line.substr(4));
    return out;
  }
};

// With the default slots, four lanes stand for data[0], data[1], mdata[0] and cdata[0], in that
// order. The overlap messages further down use these names.
Any Decompress(std::vector<Any> lanes, std::vector<std::string_view> slots = {"b16", "b2", "sp::2:4", "x1"},
               std::string_view callee = "vura.ptx.spdecompress") {
  for (std::string_view slot : slots) lanes.push_back(Str(slot));
  return OpCall(callee, std::move(lanes));
}

TEST_F(PtxSparse, VariantsAndShapeSlots) {
  struct Case {
    std::vector<std::string_view> slots;
    std::string expected;  // a fragment of the call, or the failure
  };
  // The prefixes b, sp:: and x are optional, so 16, 2, 2:4 and 1 give the same variant as the
  // prefixed row. Zero and negative numbers are refused, as is a factor without exactly two parts.
  // The message quotes the other slots as written but the factor without its prefix, so sp::24 is
  // reported as 24.
  const Case cases[] = {
      {{"b16", "b2", "sp::2:4", "x1"}, "v2::reg::variant::SpDecompress<16, 2, 2, 4, 1>>("},
      {{"16", "2", "2:4", "1"}, "v2::reg::variant::SpDecompress<16, 2, 2, 4, 1>>("},
      {{"b", "b2", "sp::2:4", "x1"}, "Host ValueError: spdecompress elemsize modifier \"b\""},
      {{"b-", "b2", "sp::2:4", "x1"}, "Host ValueError: spdecompress elemsize modifier \"b-\""},
      {{"bx16", "b2", "sp::2:4", "x1"}, "Host ValueError: spdecompress elemsize modifier \"bx16\""},
      {{"b-8", "b2", "sp::2:4", "x1"}, "Host ValueError: spdecompress elemsize modifier \"b-8\""},
      {{"b16", "b0", "sp::2:4", "x1"}, "Host ValueError: spdecompress idxsize modifier \"b0\""},
      {{"b16", "b2", "sp::24", "x1"}, "Host ValueError: spdecompress spfactor modifier \"24\""},
      {{"b16", "b2", "sp::2:4:1", "x1"}, "Host ValueError: spdecompress spfactor modifier \"2:4:1\""},
      {{"b16", "b2", "sp::0:4", "x1"}, "Host ValueError: spdecompress spfactor modifier \"0:4\""},
      {{"b16", "b2", "sp::2:4", "x0"}, "Host ValueError: spdecompress num modifier \"x0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Out out = Lower(Decompress({R(0), R(1), R(2), R(3)}, c.slots));
    if (c.expected.starts_with("Host")) {
      EXPECT_EQ(out.status, c.expected);
      continue;
    }
    ASSERT_EQ(out.status, "ok");
    ExpectInOrder(out.lines, {c.expected});
  }
  // Compression takes the scalar s between the registers and the slots, and its variant carries
  // three numbers where SpDecompress carries five.
  Out compress = Lower(OpCall("vura.ptx.spcompress", {R(0), R(1), R(2), R(3), s, Str("b16"), Str("b2"), Str("sp::2:4"), Str("x1")}));
  ASSERT_EQ(compress.status, "ok");
  ExpectInOrder(compress.lines, {"v2::reg::spcompress::<v2::reg::variant::SpCompress<16, 2, 1>>("});
  // The factor is refused before num is read.
  Out without_num = Lower(Decompress({R(0), R(1), R(2), R(3)}, {"b16", "b2", "24"}, "vura.ptx.spdecompress_without_num"));
  EXPECT_EQ(without_num.status, "Host ValueError: spdecompress spfactor modifier \"24\"");
}

TEST_F(PtxSparse, DecompressionWritesItsLines) {
  // The fourteen lanes split into eight data registers, R(0) to R(7), then two metadata and four
  // compressed registers from F. The output therefore reaches metadata_1, compressed_3 and result
  // index 7.
  Out out = Lower(Decompress({R(0), R(1), R(2), R(3), R(4), R(5), R(6), R(7), Load(f, {I32(0)}), Load(f, {I32(1)}),
                              Load(f, {I32(2)}), Load(f, {I32(3)}), Load(f, {I32(4)}), Load(f, {I32(5)})},
                             {"b16", "b2", "sp::2:4", "x1"}, "vura.ptx.spdecompress_wide"));
  ASSERT_EQ(out.status, "ok");
  ExpectInOrder(out.lines,
                {"let spdecompress_metadata_0_", "let spdecompress_metadata_1_", "let spdecompress_compressed_0_",
                 "let spdecompress_compressed_3_",
                 "v2::reg::spdecompress::<v2::reg::variant::SpDecompress<16, 2, 2, 4, 1>>(v2_context(ctx), ",
                 "(vec![v2_register((spdecompress_metadata_0_", "]))?;",
                 ": Vec<_> = spdecompress_raw_", ".into_iter().map(v2_register_out).collect();",
                 "[0]", "[7]"});
}

TEST_F(PtxSparse, CompressionStoresMetadataThenCompressed) {
  // R(0) and R(1) are the data, R(2) receives the metadata and element 0 of F the compressed
  // value. Result 1 lands in a float32 register, so it has to pass through f32::from_bits.
  Out out = Lower(OpCall("vura.ptx.spcompress", {R(0), R(1), R(2), Load(f, {I32(0)}), s, Str("b16"), Str("b2"), Str("sp::2:4"), Str("x1")}));
  ASSERT_EQ(out.status, "ok");
  ExpectInOrder(out.lines, {"(vec![v2_register((", "v2_register((broadcast_", "let spdecompress_results_",
                            "[0]", "let spdecompress_result_1_", "f32::from_bits("});
}

TEST_F(PtxSparse, RegistersMustBeDistinctLoads) {
  struct Case {
    std::string name;
    std::function<Any(const PtxSparse&)> call;
    std::string expected;
  };
  // The lane position decides the name in the message: R(0) as first and last lane gives data[0]
  // against cdata[0]. Q(1) clashes with R(1) only once the alias is followed. The index v has no
  // known value and could be 0, so that load cannot be proven apart from data[0].
  const Case cases[] = {
      {"the same element as data and cdata", [](const PtxSparse& t) { return Decompress({t.R(0), t.R(1), t.R(2), t.R(0)}); },
       "Unsupported: vura.ptx.spdecompress has undefined register overlap between data[0] and cdata[0]"},
      {"a sunk metadata lane", [](const PtxSparse& t) { return Decompress({t.R(0), t.R(1), Str("_"), t.R(3)}); },
       "Unsupported: vura.ptx.spdecompress.mdata uses an unmodeled sink lane"},
      {"a register that is no load", [](const PtxSparse& t) { return Decompress({t.R(0), t.R(1), t.s, t.R(3)}); },
       "Unsupported: vura.ptx.spdecompress.mdata[0] must be a TensorLoad register"},
      {"an alias of the same element", [](const PtxSparse& t) { return Decompress({t.R(0), t.R(1), t.R(2), t.Q(1)}); },
       "Unsupported: PTX sparse conversion has undefined register overlap between data[1] and cdata[0] through aliased "
       "buffer views"},
      {"an element at an unknown index", [](const PtxSparse& t) { return Decompress({t.R(0), t.R(1), Load(t.r, {t.v}), t.R(3)}); },
       "Unsupported: PTX sparse conversion cannot prove disjoint physical register ranges between data[0] and mdata[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lower(c.call(*this)).status, c.expected);
  }
}

TEST_F(PtxSparse, CyclicBindsCannotBeResolved) {
  Any x = tvm_test::Var("x", "int32"), y = tvm_test::Var("y", "int32");
  // x needs y and y needs x, so following the binds never reaches a constant. The proof has to
  // notice the repeat and refuse.
  std::vector<Any> binds = {frontend_test::BindStmt(x, frontend_test::Bin("Add", y, I32(1))),
                            frontend_test::BindStmt(y, frontend_test::Bin("Add", x, I32(1)))};
  // The binds go in ahead of the call, whose mdata[0] register is indexed by x.
  Out out = Lower(Decompress({R(0), R(1), Load(r, {x}), R(3)}), binds);
  EXPECT_EQ(out.status, "Unsupported: compile-time expression proof encountered cyclic Bind definitions");
}

}  // namespace ptx_spdecompress_test
}  // namespace emit_test
