// What the emitter families answer kernel analysis before lowering: the
// kernel-wide scans, the tensor-map parameter walk and scan, implicit
// tensor-map records and the kernel facts' "tensor_maps" entries.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "frontend/emit/cuda_helpers/cuda_helper.h"
#include "frontend/emit/render/kernel_scans.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/emit/tma/tensor_map_entries.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/base/util.h"
#include "frontend/ir_queries.h"
#include "frontend/serialization.h"
#include "host_values.h"
#include "kernel_values.h"

namespace kernel_scans_test {
namespace {

using frontend_test::Any;
using frontend_test::FailureText;
using frontend_test::Obj;
using frontend_test::OpCall;
using tvm_test::StringImm;

// gtest constructs a new fixture for each test, so the variables below are new objects in each
// one. A test must use the same member in the expression and in the parameter list when it wants
// the two to refer to one variable.
class KernelScans : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  // Wraps each call in its own Evaluate statement and flattens the sequence, because the scans
  // read a post-order node list and not a function. The vector is taken by value since its
  // elements are moved out.
  tvm_ffi::Array Nodes(std::vector<Any> calls) {
    std::vector<Any> stmts;
    for (Any& call : calls) stmts.push_back(tvm_test::Evaluate(std::move(call)));
    return frontend::post_order_nodes(Obj(frontend_test::Seq(std::move(stmts))));
  }
  // The order given here matters: the tensor-map scan answers with indices into this list, so with
  // {raw, a_, b_} the map b_map is position 2.
  std::vector<tvm::ir::Var> Params(const std::vector<Any>& vars) {
    std::vector<tvm::ir::Var> params;
    for (const Any& v : vars) params.push_back(v.as<tvm::ir::Var>());
    return params;
  }
  // Fixes the result type to handle. The case that wants an address of another type has to build
  // its call by hand.
  Any AddressOf(const Any& var) { return OpCall("vura.address_of", {var}, "handle"); }

  Any a_ = frontend_test::TensorMapVar("a_map"), b_ = frontend_test::TensorMapVar("b_map");
  // Serves as the condition of selects and if_then_else. It has to be bool, as the walk finds
  // nothing behind an int32 condition.
  Any c_ = tvm_test::Var("c", "bool");
};

TEST_F(KernelScans, KernelWideAnswers) {
  Any x = tvm_test::Var("x", "uint32"), p = frontend_test::PointerVar("p", "uint64");
  namespace ch = frontend::emit::cuda_helper;
  // Text that is not the source of a registry helper. Paired with a registry helper's name, it
  // shows that the name alone does not ask for the registry.
  Any helper_body = StringImm("{ reviewed }");
  // Taken from the emitter instead of being spelled out, so the case keeps matching when the
  // canonical source changes.
  Any release_body = StringImm(ch::canonical_reviewed_source(ch::KnownCudaFuncKind::kTensorMapRelease, "", {}));
  // Used under both the dim 4 and the dim 5 name. The source for dimension 4 counts under the
  // first and not under the second, so name and body must agree.
  Any dim4_body = StringImm(ch::gdn_tensor_map_replace_global_dim_source(4));
  struct Case {
    std::string name;
    Any call;
    // Each row lists its expected answers in this order. An allocation sets both tcgen05 and
    // alloc, while a descriptor encoding sets tcgen05 alone.
    bool readonly, grid, tcgen05, alloc, registry;
  };
  // Most rows are near misses. A griddepcontrol that launches dependents is no dependency on an
  // earlier grid, and the release call spelled vura.cuda_func_call is not recognised even with the
  // canonical body.
  const Case cases[] = {
      {"read-only load", OpCall("vura.ptx.ld_proxy_readonly", {}, "uint32"), true, false, false, false, false},
      {"wait", OpCall("vura.ptx.griddepcontrol", {StringImm("wait")}), false, true, false, false, false},
      {"launch", OpCall("vura.ptx.griddepcontrol", {StringImm("launch_dependents")}), false, false, false, false, false},
      {"descriptor", OpCall("vura.cuda.tcgen05_encode_matrix_descriptor", {}, "uint64"), false, false, true, false, false},
      {"alloc", OpCall("vura.ptx.tcgen05_alloc", {}), false, false, true, true, false},
      {"release", OpCall("vura.cuda.func_call", {StringImm("gdn_tensormap_release"), release_body}), false, false, false, false, true},
      {"release of another body", OpCall("vura.cuda.func_call", {StringImm("gdn_tensormap_release"), helper_body}),
       false, false, false, false, false},
      {"release, flat spelling", OpCall("vura.cuda_func_call", {StringImm("gdn_tensormap_release"), release_body}),
       false, false, false, false, false},
      {"dim 4", OpCall("vura.cuda.func_call", {StringImm("gdn_tensormap_replace_global_dim_4"), p, x, dim4_body}),
       false, false, false, false, true},
      {"dim 5", OpCall("vura.cuda.func_call", {StringImm("gdn_tensormap_replace_global_dim_5"), p, x, dim4_body}),
       false, false, false, false, false},
      {"acquire of a uint32", OpCall("vura.cuda.func_call", {StringImm("gdn_tensormap_acquire"), x, helper_body}),
       false, false, false, false, false},
      {"no body", OpCall("vura.cuda.func_call", {StringImm("gdn_tensormap_release")}), false, false, false, false, false},
      {"other helper", OpCall("vura.cuda.func_call", {StringImm("shl_u32_clamp"), x, x, helper_body}, "uint32"),
       false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is built from one call, so a true answer can come from that call alone and the five
    // scans cannot influence each other through shared nodes.
    tvm_ffi::Array nodes = Nodes({c.call});
    EXPECT_EQ(frontend::emit::uses_readonly_proxy(nodes).value(), c.readonly);
    auto grid = frontend::emit::external_grid_dependency(ctx_, nodes);
    // This scan takes the kernel context and its failure text is worth showing, so it is checked
    // before value() is read.
    ASSERT_TRUE(grid.ok()) << FailureText(grid);
    EXPECT_EQ(grid.value(), c.grid);
    auto tmem = frontend::emit::scan_tmem_requirements(nodes).value();
    EXPECT_EQ(tmem.uses_tcgen05, c.tcgen05);
    EXPECT_EQ(tmem.allocates_tmem, c.alloc);
    EXPECT_EQ(frontend::emit::cuda_helper::requires_tensor_map_registry(nodes).value(), c.registry);
  }
}

TEST_F(KernelScans, TensorMapParametersThroughAddressesAndSelects) {
  Any other = frontend_test::TensorMapVar("other"), raw = tvm_test::Var("raw", "handle");
  Any int_condition = tvm_test::Var("i", "int32");
  // Builds the select form with c_ as its condition. The prim.if_then_else rows pass their
  // condition as an argument, which lets one of them use an int32.
  auto select = [&](Any then_value, Any else_value) { return frontend_test::SelectOf(c_, then_value, else_value); };
  struct Case {
    std::string name;
    Any expr;
    // Names in the order the walk finds them, not in parameter order: if_then_else(c, &b_map,
    // &a_map) gives b_map first although a_map is the first parameter. An empty list is a
    // successful answer.
    std::vector<std::string> found;
  };
  // A map reached through both branches is listed once. One raw branch empties the whole answer,
  // so a_map is not reported even though the other branch holds its address.
  const Case cases[] = {
      {"address", AddressOf(a_), {"a_map"}},
      {"select", select(AddressOf(a_), AddressOf(b_)), {"a_map", "b_map"}},
      {"select of one map", select(AddressOf(a_), AddressOf(a_)), {"a_map"}},
      {"select with a raw branch", select(AddressOf(a_), raw), {}},
      {"reinterpret", OpCall("vura.reinterpret", {AddressOf(b_)}, "uint64"), {"b_map"}},
      {"if_then_else", OpCall("prim.if_then_else", {c_, AddressOf(b_), AddressOf(a_)}, "handle"), {"b_map", "a_map"}},
      {"if_then_else on int32", OpCall("prim.if_then_else", {int_condition, AddressOf(b_), AddressOf(a_)}, "handle"), {}},
      {"not a parameter", AddressOf(other), {}},
      {"address as int32", OpCall("vura.address_of", {a_}, "int32"), {}},
  };
  // The variable named other is left out on purpose, which makes its address one that belongs to
  // no parameter.
  std::vector<tvm::ir::Var> params = Params({a_, b_});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = frontend::emit::raw_tma::tensor_map_parameters(ctx_, Obj(c.expr), params);
    ASSERT_TRUE(found.ok()) << FailureText(found);
    std::vector<std::string> names;
    for (const tvm::ir::Var& v : found.value()) names.push_back(v->name.str());
    EXPECT_EQ(names, c.found);
  }
}

TEST_F(KernelScans, TensorMapScanNeedsTheRegistryForAddressesAndRewrites) {
  Any raw = tvm_test::Var("raw", "uint64"), value = tvm_test::Var("v", "uint64");
  // The raw pointer takes index 0, so a_map is 1 and b_map is 2. This tells positions in the full
  // parameter list apart from positions among the tensor maps.
  std::vector<tvm::ir::Var> params = Params({raw, a_, b_});
  struct Case {
    std::string name;
    std::vector<Any> calls;
    // Positions may repeat. The rewrite of a_map contains a single address of it and yet gives {1,
    // 1}, so a consumer has to remove duplicates itself.
    std::vector<uint64_t> positions;
    // Separate from the positions: a rewrite through a raw pointer names no parameter but still
    // needs the registry.
    bool registry;
  };
  const Case cases[] = {
      {"none", {OpCall("vura.ptx.bar_sync", {frontend_test::I32(0)})}, {}, false},
      {"address", {AddressOf(b_)}, {2}, true},
      {"rewrite through a raw pointer", {OpCall("vura.ptx.testhost_tmap_rewrite", {raw, value})}, {}, true},
      {"rewrite of a map",
       {OpCall("vura.ptx.testhost_tmap_rewrite", {OpCall("vura.reinterpret", {AddressOf(a_)}, "uint64"), value})},
       {1, 1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = frontend::emit::raw_tma::scan_tensor_maps(ctx_, Nodes(c.calls), params);
    ASSERT_TRUE(scan.ok()) << FailureText(scan);
    EXPECT_EQ(scan.value().positions, c.positions);
    EXPECT_EQ(scan.value().needs_registry, c.registry);
  }
}

// The name is quoted here, but base is inserted as it stands, so a caller passes JSON: "B" with
// its quotes, or null. The malformed-record test searches this text for the shape and the
// fill_mode field, so their spelling must stay in step with it.
std::string Record(std::string_view name, std::string_view base) {
  return R"({"name":")" + std::string(name) + R"(","base_buffer":)" + std::string(base) +
         R"(,"base_byte_offset":"0","dtype":"float16","tma_dtype":"f16","fp4_shared_layout":null,)"
         R"("global_shape":["n"],"global_strides":[],"box_shape":["64"],"element_strides":["1"],)"
         R"("interleave":0,"swizzle":3,"l2_promotion":2,"fill_mode":0})";
}

TEST_F(KernelScans, ImplicitRecordsGiveTheTensorMapEntries) {
  // Only b_map has a record, which leaves a_map to show what an entry without metadata looks like.
  tvm_ffi::Map attrs({{Any("talvex.implicit_tensor_maps"), Any("[" + Record("b_map", R"("B")") + "]")}});
  Any func = frontend_test::Func({a_, b_}, frontend_test::Nop(), attrs);
  auto records = frontend::emit::raw_tma::implicit_tensor_map_metadata(func.as<tvm::vura::stmt::PrimFunc>());
  ASSERT_TRUE(records.ok()) << FailureText(records);
  ASSERT_EQ(records.value().size(), 1u);
  // Takes the positions as a scan may give them, unsorted and with a repeat. {1, 0, 1} becomes two
  // parameters in index order, a_map and then b_map.
  auto specs = frontend::emit::raw_tma::tensor_map_entries(records.value(), Params({a_, b_}), {1, 0, 1});
  ASSERT_EQ(specs.parameters.size(), 2u);
  EXPECT_EQ(specs.parameters[0].name, "a_map");
  EXPECT_FALSE(specs.parameters[0].implicit);
  EXPECT_TRUE(specs.parameters[1].implicit);
  // Without a record, the name, the parameter index and a zero byte offset are the fields that are
  // filled, and the rest are null. nlohmann::json sorts object keys, so the expected text is
  // alphabetical.
  EXPECT_EQ(specs.entries[0].dump(),
            R"({"base_buffer":null,"base_byte_offset":0,"box_shape":null,"dtype":null,"element_strides":null,)"
            R"("fill_mode":null,"fp4_shared_layout":null,"global_shape":null,"global_strides":null,)"
            R"("interleave":null,"l2_promotion":null,"name":"a_map","parameter_index":0,"swizzle":null,)"
            R"("tma_dtype":null})");
  // With a record, the entry carries the record's values and gains the index of the parameter
  // whose name matches.
  EXPECT_EQ(specs.entries[1]["base_buffer"], "B");
  EXPECT_EQ(specs.entries[1]["global_shape"], nlohmann::json::array({"n"}));
  EXPECT_EQ(specs.entries[1]["parameter_index"], 1);
}

TEST_F(KernelScans, MalformedImplicitRecordsAreRefused) {
  std::string bad_shape = Record("a", "null");
  // Replaces the five characters ["n"] by [1], which keeps the JSON valid and gives the shape a
  // number where a string is required.
  bad_shape.replace(bad_shape.find(R"(["n"])"), 5, "[1]");
  std::string missing = Record("a", "null");
  // Cuts 14 characters, the leading comma included. As fill_mode is the last field, the object
  // still parses and the failure is about the missing field, not about syntax.
  missing.replace(missing.find(R"(,"fill_mode":0)"), 14, "");
  struct Case {
    Any value;
    std::string failure;
  };
  const std::string prefix = "Unsupported: TalVex implicit TensorMap metadata ";
  // The rows go from the outside in: a value that is no string, text that does not parse, a wrong
  // outer type, wrong elements, wrong fields, a wrong field value. An empty list is valid.
  const Case cases[] = {
      {Any(int64_t{3}), prefix + "is malformed"},
      {Any("[{"), prefix + "is malformed"},
      {Any("{}"), prefix + "must be a list of objects"},
      {Any("[1]"), prefix + "must be a list of objects"},
      {Any("[" + missing + "]"), prefix + "has missing or unknown fields"},
      {Any("[" + bad_shape + "]"), prefix + "field global_shape must contain serialized TIR expressions"},
      {Any("[]"), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    Any func = frontend_test::Func({}, frontend_test::Nop(),
                                   tvm_ffi::Map({{Any("talvex.implicit_tensor_maps"), c.value}}));
    EXPECT_EQ(FailureText(frontend::emit::raw_tma::implicit_tensor_map_metadata(func.as<tvm::vura::stmt::PrimFunc>())),
              c.failure);
  }
}

TEST_F(KernelScans, SerializedIntegersReadBackOverTheScalarParameters) {
  // Three variables named n: n64 differs in dtype, while twin equals n in name and dtype and is
  // still another object.
  Any n = tvm_test::Var("n", "int32"), n64 = tvm_test::Var("n", "int64"), twin = tvm_test::Var("n", "int32");
  Any a = frontend_test::Buffer("A", "float16", {n});
  // The result is a JSON string that holds the serialized graph, not a JSON object. That is why
  // the plain "{" below counts as malformed TIR and not as a wrong type.
  auto graph = [](const Any& expr) {
    return nlohmann::json(frontend::serialization::semantic_ir_json(Obj(expr), Any("0.21")).str());
  };
  // Built on a new variable, not on n itself, so reading it back must find the parameter by name
  // and dtype.
  Any doubled = frontend_test::Bin("Mul", tvm_test::Var("n", "int32"), frontend_test::I32(2));
  const std::string subject = "Unsupported: host TensorMap t.global_shape[0] ";
  struct Case {
    std::string name;
    std::vector<Any> params;
    nlohmann::json value;
    std::string failure;
  };
  // The failures name JSON kinds in Python terms, such as NoneType for null. A scalar must match
  // exactly one parameter: none and two are both refused, and a buffer with the right name and
  // dtype does not count.
  const Case cases[] = {
      {"read back", {a, n, a_}, graph(doubled), "ok"},
      {"a number", {n}, nlohmann::json::parse("5"), subject + "must contain serialized TIR, got int"},
      {"a float", {n}, nlohmann::json::parse("5.0"), subject + "must contain serialized TIR, got float"},
      {"null", {n}, nullptr, subject + "must contain serialized TIR, got NoneType"},
      {"a list", {n}, nlohmann::json::array(), subject + "must contain serialized TIR, got list"},
      {"not a graph", {n}, "{", subject + "contains malformed serialized TIR"},
      {"other dtype", {n64}, graph(doubled),
       subject + R"(scalar "n" with dtype "int32" resolves to 0 PrimFunc parameters)"},
      {"two candidates", {n, twin}, graph(doubled),
       subject + R"(scalar "n" with dtype "int32" resolves to 2 PrimFunc parameters)"},
      {"a buffer is no scalar", {frontend_test::Buffer("n", "int32", {})}, graph(doubled),
       subject + R"(scalar "n" with dtype "int32" resolves to 0 PrimFunc parameters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any func = frontend_test::Func(c.params, frontend_test::Nop());
    auto expr = frontend::emit::raw_tma::deserialize_integer_expr(func.as<tvm::vura::stmt::PrimFunc>(), c.value,
                                                                  "t.global_shape[0]");
    EXPECT_EQ(FailureText(expr), c.failure);
    // Past this point only the successful row is left, and its parameter list contains n, so the
    // search below compares against the right object.
    if (!expr.ok()) continue;
    // The product of the parameter itself, not of the variable read back.
    auto nodes = frontend::post_order_nodes(expr.value());
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [&](tvm_ffi::AnyView node) {
      return frontend::analyze::same(tvm_ffi::ObjectRef::borrow(node.object()), Obj(n));
    }));
  }
}

TEST_F(KernelScans, ImplicitBasesResolveToOneAbiKey) {
  Any func = frontend_test::Func({}, frontend_test::Nop());
  frontend::analyze::KernelPlan plan(func.as<tvm::vura::stmt::PrimFunc>());
  // B is entered both here and among the pointer parameters, A and P in one list each, and C in
  // neither, which covers the ways a base can resolve.
  plan.buffer_names = {"A", "B"};
  plan.pointer_params.push_back({"B", "float16", 2});
  plan.pointer_params.push_back({"P", "float16", 3});
  struct Case {
    std::string base;
    // With a count of 1 the key is the bare base name. With a count of 2, index 1 puts k1: in
    // front, so equal names at different indices stay distinct.
    size_t index, count;
    std::string key;
  };
  const Case cases[] = {
      {"A", 0, 1, "A"},
      {"A", 1, 2, "k1:A"},
      {"P", 0, 1, "P"},
      {"B", 0, 1, "B"},  // a buffer and a pointer of one name are one host binding
      {"C", 0, 1, R"(Unsupported: implicit TensorMap base "C" resolves to 0 host buffers, expected one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto key = frontend::emit::raw_tma::implicit_base_canonical_name(plan, c.index, c.count, c.base);
    // Keys and failure texts share one expected column, so a lookup that wrongly succeeds shows up
    // as a plain difference in text.
    EXPECT_EQ(key.ok() ? key.value() : FailureText(key), c.key);
  }
}

}  // namespace
}  // namespace kernel_scans_test
