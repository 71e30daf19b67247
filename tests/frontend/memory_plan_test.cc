// The memory plan over small kernels: owners and backings, pools and
// dynamic shared memory, alias ranges, tensor memory, pointer-derived views,
// and the plan's queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode_values.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/kernel/memory.h"
#include "frontend/ir_queries.h"
#include "host_values.h"
#include "kernel_values.h"

namespace memory_plan_test {
namespace {

using frontend::analyze::BufferBindings;
using frontend::analyze::BufferPlan;
using frontend::analyze::MemoryPlan;
using frontend::analyze::MemorySpace;
using frontend::analyze::Result;
using frontend_test::Alloc;
using frontend_test::Any;
using frontend_test::Attr;
using frontend_test::Buffer;
using frontend_test::BufferOf;
using frontend_test::Decl;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Load;
using frontend_test::Obj;
using frontend_test::Seq;
using frontend_test::Store;
using frontend_test::TileOf;
using frontend_test::IterOf;
using frontend_test::AxisOf;

// Builds small kernels out of host nodes, runs the memory planner on them and compares the outcome
// as text. Plan wraps parameters and statements in a function and feeds the planner; Text prints
// the finished plan or the failure, so accepted and refused kernels are checked the same way. Byte
// figures in the expected strings are element count times element size. A view is tied to its
// storage by the data value given to Decl, either DataOf an owner or a bare variable.
constexpr const char* kSpaceNames[] = {"global", "shared", "local_scalar", "local", "tmem"};

// Each call makes a new node, so what ties two uses to one storage is the buffer inside the call,
// not the call node.
Any DataOf(const Any& buffer) { return frontend_test::OpCall("vura.buffer_data", {buffer}, "handle"); }
Any Read(const Any& buffer) { return tvm_test::Evaluate(Load(buffer, {I32(0)})); }
// The store touches element 0 only, yet the planner judges the range of the whole view, so this is
// enough to trigger a bounds refusal.
Any Write(const Any& buffer) { return Store(buffer, tvm_test::FloatImm("float32", 1.0), {I32(0)}); }
// A float32 buffer of `elements` in `scope`.
Any F32(std::string_view name, int64_t elements, std::string_view scope) {
  return Buffer(name, "float32", {I32(elements)}, scope);
}

std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// Backings, then buffers, one line each.
std::string Describe(const MemoryPlan& plan) {
  std::string out;
  for (const auto& b : plan.backings) {
    // The enum's number picks the name, so kSpaceNames has to list the spaces in the order of the
    // MemorySpace values.
    out += b.name + " " + kSpaceNames[static_cast<int>(b.space)] + " cap=" + Opt(b.capacity_bytes);
    if (b.parameter_name) out += " param=" + *b.parameter_name;
    // Only the lane count is tested, so a plan has to set lanes and columns together.
    if (b.tmem_lanes) out += " lanes=" + std::to_string(*b.tmem_lanes) + " cols=" + std::to_string(*b.tmem_columns);
    out += "\n";
  }
  for (const auto& p : plan.buffers) {
    out += p.name + "@" + (p.backing ? std::to_string(*p.backing) : "ptr") + (p.parameter ? " param" : "") +
           (p.accessed ? "" : " unaccessed") + "\n";
  }
  return out;
}

class MemoryPlanning : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  Result<MemoryPlan> Plan(std::vector<Any> params, std::vector<Any> body) {
    Any func = frontend_test::Func(std::move(params), Seq(std::move(body)));
    auto f = tvm::vura::stmt::PrimFunc::unchecked(Obj(func));
    const tvm::vura::Stmt root = *f->body.value();
    // Statements, nodes and bindings all come from the same root, so the planner sees the same
    // node identities in all three.
    tvm_ffi::Array statements = frontend::walk_statements(root);
    tvm_ffi::Array nodes = frontend::post_order_nodes(root);
    return frontend::analyze::build_memory_plan(ctx_, f, statements, nodes, BufferBindings::build(statements));
  }
  std::string Text(std::vector<Any> params, std::vector<Any> body) {
    Result<MemoryPlan> plan = Plan(std::move(params), std::move(body));
    return plan.ok() ? Describe(plan.value()) : FailureText(plan);
  }
};

TEST_F(MemoryPlanning, OwnersAndBackings) {
  Any a = F32("A", 64, "global"), b = F32("B", 16, "global");
  // A spans 64 * 4 = 256 bytes. V starts at 48 * 4 = 192 and takes 64, so it ends exactly where A
  // ends.
  Any view = BufferOf("V", {.shape = {I32(16)}, .elem_offset = I32(48)});
  Any s = F32("S", 32, "shared"), r = F32("R", 4, "local");
  // A kernel without buffers gives a valid plan with nothing in it, not a refusal.
  EXPECT_EQ(Text({}, {frontend_test::Nop()}), "");
  // Parameters get their backings first, then allocations in statement order. Buffers are grouped
  // by backing, so V is printed right after A although S is allocated before V is declared.
  EXPECT_EQ(Text({a, b}, {Alloc(s), Decl(view, DataOf(a)), Alloc(r), Write(view), Write(s), Read(r)}),
            "backing_0 global cap=256 param=A\n"
            "backing_1 global cap=64 param=B\n"
            "backing_2 shared cap=128\n"
            "backing_3 local cap=16\n"
            "A@0 param\nV@0\nB@1 param\nS@2\nR@3\n");
  // The view's range is tested against its owner's.
  Any far = BufferOf("V", {.shape = {I32(16)}, .elem_offset = I32(56)});
  EXPECT_EQ(Text({a}, {Decl(far, DataOf(a)), Write(far)}),
            "Unsupported: buffer:V:byte range [224, 288) exceeds owner A range [0, 256)");
  Result<MemoryPlan> plan = Plan({a, b}, {Decl(view, DataOf(a))});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan.value().backings[0].alignment, 64);
  // Index 1 is V, because views follow their owner ahead of B. The offset is kept in elements, so
  // it is 48 and not 192.
  EXPECT_EQ(plan.value().buffers[1].layout.static_elem_offset, 48);
}

TEST_F(MemoryPlanning, Refusals) {
  Any a = F32("A", 8, "global"), b = F32("B", 8, "global"), s = F32("S", 8, "shared"), t = F32("T", 8, "shared");
  Any x = F32("X", 8, "shared"), g = F32("G", 8, "global"), local = F32("L", 8, "local"), p = F32("P", 8, "shared");
  Any param_view = F32("B", 8, "global");
  Any mixed = F32("M", 2, "local");
  Any tmem = BufferOf("T", {.shape = {I32(128), I32(4)}, .scope = "tmem", .allocated_addr = {I32(0)}});
  Any runtime = Buffer("D", "float32", {tvm_test::Var("n", "int32")}, "shared");
  struct Case {
    const char* name;
    std::vector<Any> params;
    std::vector<Any> body;
    std::string expected;
  };
  // Each row breaks one rule and expects the full text of its refusal. S takes 8 * 4 = 32 bytes,
  // so a pool limit of 16 is below its own size. In the conflict row the outer attribute says 64
  // and the inner one 32, and the message names them from the outside in.
  const Case cases[] = {
      {"two parameters, one storage", {a, param_view}, {Decl(param_view, DataOf(a))},
       "Unsupported: buffer:B:multiple parameters share one TIR data variable"},
      {"two allocations, one storage", {}, {Alloc(s), Decl(t, DataOf(s)), Alloc(t)},
       "Unsupported: buffer:T:multiple AllocBuffer nodes share one data variable"},
      {"parameter and allocation", {a}, {Decl(b, DataOf(a)), Alloc(b)},
       "Unsupported: buffer:B:data variable is both parameter and allocated"},
      {"no owner", {}, {Decl(t, DataOf(x))}, "Unsupported: buffer:T:DeclBuffer data variable has no parameter or AllocBuffer owner"},
      {"spaces crossed", {}, {Alloc(s), Decl(mixed, DataOf(s))},
       "Unsupported: buffer:S,M:views sharing one data variable cross memory spaces"},
      {"shared parameter", {p}, {}, "Unsupported: buffer:P:parameter scope must be global"},
      {"global allocation", {}, {Alloc(g)}, "Unsupported: buffer:G:internal global allocation is unsupported"},
      {"runtime-sized allocation", {}, {Alloc(runtime)}, "Unsupported: buffer:D:internal allocation has a runtime shape"},
      {"unknown scope", {}, {Alloc(F32("U", 8, "Shared"))}, "Unsupported: buffer:U:unsupported memory scope \"Shared\""},
      {"allocated tensor memory", {}, {Alloc(tmem)}, "Unsupported: buffer:T:TMEM must be declared, not allocated"},
      {"pool on a parameter", {a}, {Attr(DataOf(a), "vura.pool_max_bytes", I32(64), frontend_test::Nop())},
       "Unsupported: vura.pool_max_bytes requires an internal shared-memory allocation"},
      {"pool without an owner", {}, {Attr(DataOf(local), "vura.pool_max_bytes", I32(64), frontend_test::Nop())},
       "Unsupported: vura.pool_max_bytes refers to a data variable without an allocation owner"},
      {"pool conflicts", {}, {Alloc(s), Attr(DataOf(s), "vura.pool_max_bytes", I32(64), Attr(DataOf(s), "vura.pool_max_bytes", I32(32), frontend_test::Nop()))},
       "Unsupported: vura.pool_max_bytes has conflicting capacities 64 and 32"},
      {"pool below the owner", {}, {Alloc(s), Attr(DataOf(s), "vura.pool_max_bytes", I32(16), frontend_test::Nop())},
       "Unsupported: buffer:S:declared allocation exceeds vura.pool_max_bytes=16"},
      {"negative pool", {}, {Alloc(s), Attr(DataOf(s), "vura.pool_max_bytes", I32(-1), frontend_test::Nop())},
       "Unsupported: vura.pool_max_bytes cannot be negative"},
      {"dynamic size not a literal", {}, {Attr(Any(), "vura.dyn_smem_bytes", tvm_test::Var("n", "int32"), frontend_test::Nop())},
       "Unsupported: vura.dyn_smem_bytes must be a non-negative IntImm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.params, c.body), c.expected);
  }
}

TEST_F(MemoryPlanning, DynamicSharedPools) {
  // With extent 0 the pool has no size of its own; its capacity comes from the declared bytes or
  // else from the largest view.
  Any pool = Buffer("pool", "uint8", {I32(0)}, "shared.dyn");
  Any small = F32("V1", 64, "shared.dyn"), big = F32("V2", 256, "shared.dyn");
  auto kernel = [&](std::vector<Any> extra, Any use_of_big) {
    std::vector<Any> body = {Alloc(pool), Decl(small, DataOf(pool)), Decl(big, DataOf(pool)), use_of_big};
    body.insert(body.begin(), extra.begin(), extra.end());
    return body;
  };
  auto dyn = [](int64_t bytes) { return Attr(Any(), "vura.dyn_smem_bytes", I32(bytes), frontend_test::Nop()); };
  const std::string views = "pool@0\nV1@0\nV2@0\n";
  // With nothing declared the larger view decides: V2 needs 256 * 4 = 1024 bytes, V1 only 256.
  EXPECT_EQ(Text({}, kernel({}, Write(big))), "backing_0 shared cap=1024\n" + views);
  EXPECT_EQ(Text({}, kernel({dyn(4096)}, Write(big))), "backing_0 shared cap=4096\n" + views);
  // A declared size wins over the view span even when it is smaller, and then the written view V2
  // no longer fits: 1024 bytes against 512.
  EXPECT_EQ(Text({}, kernel({dyn(512)}, Write(big))),
            "Unsupported: buffer:V2:byte range [0, 1024) exceeds owner pool range [0, 512)");
  // Read only through loads: not rejected.
  EXPECT_EQ(Text({}, kernel({dyn(512)}, Read(big))), "backing_0 shared cap=512\n" + views);
  EXPECT_EQ(Text({}, kernel({dyn(1024), dyn(2048)}, Read(big))),
            "Unsupported: vura.dyn_smem_bytes has conflicting capacities 1024 and 2048");
  EXPECT_EQ(Text({}, kernel({dyn(1024), dyn(1024)}, Read(big))), "backing_0 shared cap=1024\n" + views);
  EXPECT_EQ(Text({}, {Alloc(pool)}),
            "Unsupported: buffer:pool:zero-extent shared pool owner has no positive static view span or declared "
            "pool capacity");
  // A pool attribute with no object is a host error.
  Result<MemoryPlan> odd = Plan({}, {Alloc(pool), Attr(Any(int64_t{1}), "vura.pool_max_bytes", I32(8), frontend_test::Nop())});
  // The integer 1 stands where a node is expected. The failure reads as a host error and not as an
  // Unsupported reason, which keeps a malformed input apart from a kernel that is refused.
  EXPECT_EQ(FailureText(odd), "Host ValueError: pool_max_bytes node is not an object");
}

TEST_F(MemoryPlanning, RuntimeSizedParameters) {
  Any n = tvm_test::Var("n", "int32"), m = tvm_test::Var("m", "int32");
  Any a = Buffer("A", "float32", {n}, "global");
  Any same_size = Buffer("V", "float32", {n}, "global");
  Any halves = Buffer("H", "float16", {m}, "global");
  // A runtime-sized owner accepts every view; its capacity stays runtime.
  EXPECT_EQ(Text({a}, {Decl(same_size, DataOf(a)), Decl(halves, DataOf(a)), Write(halves)}),
            "backing_0 global cap=- param=A\nA@0 param\nV@0\nH@0\n");
  // A static owner takes a runtime-sized view of its element size only.
  Any b = F32("B", 16, "global");
  // Both sides hold 4-byte elements, so the view is taken though n is unknown, and the capacity
  // stays B's 16 * 4 = 64.
  EXPECT_EQ(Text({b}, {Decl(same_size, DataOf(b)), Write(same_size)}), "backing_0 global cap=64 param=B\nB@0 param\nV@0\n");
  // H has 2-byte elements over B's 4-byte ones, and with m unknown its byte range cannot be
  // settled.
  EXPECT_EQ(Text({b}, {Decl(halves, DataOf(b)), Write(halves)}),
            "Unsupported: buffer:H:cannot prove alias bounds within runtime-sized owner B");
  // Bound through a Bind, the view is proved.
  EXPECT_EQ(Text({b}, {frontend_test::BindStmt(m, I32(32)), Decl(halves, DataOf(b)), Write(halves)}),
            "backing_0 global cap=64 param=B\nB@0 param\nH@0\n");
}

TEST_F(MemoryPlanning, TensorMemory) {
  auto tmem = [](std::string_view name, std::vector<Any> addr, Any offset_map_tcol = Any()) {
    std::vector<std::pair<Any, Any>> offset;
    if (!offset_map_tcol.is_none()) offset.emplace_back(AxisOf("TCol"), offset_map_tcol);
    return BufferOf(name, {.shape = {I32(128), I32(128)}, .scope = "tmem",
                           .layout = TileOf({IterOf(128, 1, "TLane"), IterOf(128, 1, "TCol")}, {}, offset),
                           .allocated_addr = std::move(addr)});
  };
  Any t = tmem("T", {I32(0)});
  // This is neither a parameter nor the data of a buffer; tensor memory views that name the same
  // variable share one backing.
  Any data = tvm_test::Var("tmem_base", "handle");
  EXPECT_EQ(Text({}, {Decl(t, data), Read(t)}), "backing_0 tmem cap=65536 lanes=128 cols=128\nT@0\n");
  Any runtime = tmem("R", {tvm_test::Var("addr", "int32")});
  // R's address is known only at run time, so the backing grows to the full 512 columns: 128 lanes
  // * 512 columns * 4 bytes = 262144, against 65536 for T alone.
  EXPECT_EQ(Text({}, {Decl(t, data), Decl(runtime, data)}),
            "backing_0 tmem cap=262144 lanes=128 cols=512\nT@0\nR@0\n");
  Any beyond = tmem("B", {I32(448)});
  // The span counts from column 0, not from the view's start: 448 + 128 = 576.
  EXPECT_EQ(Text({}, {Decl(beyond, data)}), "Unsupported: TMEM physical column span 576 is outside 1..512");
  // Adding the view's 128 columns to this address would overflow, and the expected outcome is a
  // refusal, not a wrapped number.
  Any last = tmem("X", {tvm_test::IntImm("int64", INT64_MAX)});
  EXPECT_EQ(Text({}, {Decl(last, data)}), "Unsupported: buffer:X:tensor-memory end exceeds the signed 64-bit range");
}

TEST_F(MemoryPlanning, PointerDerivedViews) {
  Any p = frontend_test::PointerVar("p", "float32");
  Any used = F32("U", 8, "global"), unused = F32("N", 8, "global");
  Any runtime = Buffer("D", "float32", {tvm_test::Var("n", "int32")}, "global");
  // The variable p has no owner, so no backing line is printed, only the two views. B in
  // OwnersAndBackings is untouched as well, yet its line carries no unaccessed mark.
  EXPECT_EQ(Text({}, {Decl(used, p), Decl(unused, p), Read(used)}), "U@ptr\nN@ptr unaccessed\n");
  EXPECT_EQ(Text({}, {Decl(runtime, p)}), "Unsupported: buffer:D:pointer-derived view has a runtime shape");
  Result<MemoryPlan> plan = Plan({}, {Decl(used, p)});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan.value().buffers[0].data_pointer->same_as(Obj(p)));
}

TEST_F(MemoryPlanning, ResolveAndGeometry) {
  Any a = F32("A", 8, "global");
  Any twin = F32("A", 8, "global");  // structurally equal, another variable
  Any shifted = BufferOf("S", {.shape = {I32(8)}, .elem_offset = I32(4)});
  Any wider = F32("W", 16, "global");
  Any n = tvm_test::Var("n", "int32");
  Any r1 = Buffer("R1", "float32", {n}, "global"), r2 = Buffer("R2", "float32", {n}, "global");
  Result<MemoryPlan> plan = Plan({a, shifted, wider, r1, r2}, {});
  ASSERT_TRUE(plan.ok()) << FailureText(plan);
  const MemoryPlan& p = plan.value();
  auto var = [](const Any& b) { return tvm::vura::BufferVar::unchecked(Obj(b)); };
  ASSERT_TRUE(p.resolve(var(a)).ok());
  EXPECT_EQ(p.resolve(var(a)).value()->name, "A");
  // Lookup goes by the variable's identity: an equal name, type and shape do not help twin, which
  // is not part of this kernel.
  EXPECT_EQ(FailureText(p.resolve(var(twin))), "Unsupported: buffer:A:has no declared physical view");
  // The indexes follow parameter order: A is 0, S is 1, W is 2, R1 is 3 and R2 is 4.
  auto changed = [&](size_t i, size_t j) {
    return BufferPlan::view_geometry_changed(p.buffers[i], p.buffers[j]).value();
  };
  EXPECT_FALSE(changed(0, 1));  // only the element offset differs
  EXPECT_TRUE(changed(0, 2));
  EXPECT_TRUE(changed(3, 4));  // runtime extents always differ
  // Even a buffer compared with itself counts as changed when its extent is a runtime value, so a
  // true answer does not prove that two views differ.
  EXPECT_TRUE(changed(3, 3));
}

TEST_F(MemoryPlanning, TensorMemoryWithoutAViewIsImplicit) {
  Any tcgen05 = tvm_test::Evaluate(frontend_test::OpCall("vura.cuda.tcgen05_encode_matrix_descriptor", {}, "uint64"));
  Any view = BufferOf("T", {.shape = {I32(128), I32(4)}, .scope = "tmem",
                            .layout = TileOf({IterOf(128, 1, "TLane"), IterOf(4, 1, "TCol")}),
                            .allocated_addr = {I32(0)}});
  Any refused = F32("G", 8, "global");
  auto implicit = [&](std::vector<Any> body) {
    Any func = frontend_test::Func({}, Seq(std::move(body)));
    auto plan = frontend::analyze::analyze_primfunc(ctx_, func.as<tvm::vura::stmt::PrimFunc>());
    EXPECT_TRUE(plan.ok()) << FailureText(plan);
    return plan.ok() && plan.value().facts["requires_implicit_tmem"].get<bool>();
  };
  EXPECT_TRUE(implicit({tcgen05}));
  // One declared tmem view is enough to turn the requirement off, although the kernel still calls
  // the tcgen05 operation.
  EXPECT_FALSE(implicit({Decl(view, tvm_test::Var("base", "handle")), tcgen05}));
  EXPECT_FALSE(implicit({frontend_test::Nop()}));
  // The global allocation is refused by the memory planner, yet the function analysis still
  // succeeds and reports false.
  EXPECT_FALSE(implicit({Alloc(refused), tcgen05}));  // no memory plan
}

TEST(MemorySpaces, ScopesMatchExactly) {
  using frontend::analyze::space_of;
  EXPECT_EQ(space_of("shared.dyn", "A").value(), MemorySpace::kShared);
  EXPECT_EQ(space_of("tmem.any", "A").value(), MemorySpace::kTmem);
  EXPECT_EQ(space_of("param", "A").value(), MemorySpace::kGlobal);
  // Nothing is trimmed: the leading space makes the name unknown and is kept in the message.
  EXPECT_EQ(FailureText(space_of(" global", "A")), "Unsupported: buffer:A:unsupported memory scope \" global\"");
}

}  // namespace
}  // namespace memory_plan_test
