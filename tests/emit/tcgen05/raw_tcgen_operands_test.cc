// Raw tcgen05 operands: register conversions by source and target type,
// the tensor memory an operation anchors on, the shared-memory descriptor
// domains and their numbering, and the stateful call line.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/tcgen05/raw_tcgen_operands.h"
#include "host_values.h"

namespace emit_test {
namespace raw_tcgen_operands_test {
namespace {

namespace fe = frontend::emit;
using frontend_test::BufferOf;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::IterOf;
using frontend_test::TileOf;

// The address is what steers the anchor tests: an integer constant gives a view at a fixed place,
// a variable gives one known only at run time. Shape and layout stay the same, 128 lanes by 4
// columns, so views made here differ in nothing but name and address.
Any TmemView(std::string_view name, Any allocated_addr) {
  return BufferOf(name, {.shape = {I32(128), I32(4)}, .scope = "tmem",
                         .layout = TileOf({IterOf(128, 1, "TLane"), IterOf(4, 1, "TCol")}),
                         .allocated_addr = {allocated_addr}});
}

class RawTcgenOperands : public EmitterTest {};

// Equal types give a plain register wrap, a bool becomes a select between 1 and 0, an integer
// becomes a bool by comparing with 0, and other integer pairs go through a convert. A refused pair
// must fail without leaving a line behind.
TEST_F(RawTcgenOperands, RegistersBySourceAndTargetType) {
  struct Case {
    std::string source;
    std::string target;
    std::string expected;  // the line, or the failure
  };
  // The 5 matches the site number passed to the call below; the two must change together.
  const std::string site = "v2_context(ctx), v2::SiteId::new(5_u64), ";
  // A float source is refused for its own type, whereas an f32 target is refused as a conversion,
  // hence the two wordings.
  const Case cases[] = {
      {"u32", "u32", "let raw_tcgen_operand_0 = v2_register((x).clone());"},
      {"bool", "u32",
       "let raw_tcgen_operand_0 = v2::reg::selp::<v2::reg::variant::U32>(" + site +
           "(v2_register((x).clone()), v2::R::splat(1_u32), v2::R::splat(0_u32)))?;"},
      {"i32", "bool",
       "let raw_tcgen_operand_0 = v2::reg::setp::<v2::reg::variant::Setp<v2::reg::variant::I32, "
       "v2::reg::variant::Ne>>(" + site + "(v2_register((x).clone()), v2::R::splat(0_i32)))?;"},
      {"u32", "u64",
       "let raw_tcgen_operand_0 = v2::reg::cvt::<v2::reg::variant::Cvt<v2::reg::variant::U32, "
       "v2::reg::variant::U64>>(" + site + "v2_register((x).clone()))?;"},
      {"f32", "u32", "Unsupported: operand a lowered to f32, expected a scalar integer or bool"},
      {"bool", "f32", "Unsupported: operand a cannot convert bool to f32"},
      {"i64", "f32", "Unsupported: operand a cannot convert i64 to f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    // The expected name ends in 0 in every row, so each case has to start from an emitter that has
    // numbered no operand yet.
    Emitter& e = Plain();
    // The variable is int32 in all cases. The type given to the binding is what selects the
    // conversion.
    Any x = tvm_test::Var("x", "int32");
    e.bind(frontend_test::Obj(x), Varying("x", c.source));
    auto name = fe::raw_tcgen_v2_register(e, x.as<tvm::ir::Expr>(), c.target, "operand a", 5);
    if (!name.ok()) {
      EXPECT_EQ(FailureText(name), c.expected);
      // The refusal has to come before anything is written, or a failed operand would leave half
      // an operation in the output.
      EXPECT_TRUE(e.written_lines().empty());
      continue;
    }
    EXPECT_EQ(name.value(), "raw_tcgen_operand_0");
    ASSERT_EQ(e.written_lines().size(), 1u);
    // Skips the four characters ahead of the statement, which the table leaves out.
    EXPECT_EQ(e.written_lines()[0].substr(4), c.expected);
  }
}

// The marker is static only when each view has a constant address and the kernel does not manage
// tensor memory dynamically. One variable address turns the whole anchor dynamic, yet the first
// view, T, still names it.
TEST_F(RawTcgenOperands, TensorMemoryAnchors) {
  Any addr = tvm_test::Var("addr", "int32");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Any>> views;  // name, allocated address; one backing per name prefix
    bool implicit;
    bool dynamic;
    std::string expected;
  };
  const Case cases[] = {
      {"two views on one backing", {{"T", I32(0)}, {"U", I32(4)}}, false, false,
       "buffers.buffers[0] v2::tcgen05::variant::StaticTmem T"},
      {"a dynamic view among static ones", {{"T", I32(0)}, {"U", addr}}, false, false,
       "buffers.buffers[0] v2::tcgen05::variant::DynamicTmem T"},
      {"a kernel that allocates tensor memory", {{"T", I32(0)}}, false, true,
       "buffers.buffers[0] v2::tcgen05::variant::DynamicTmem T"},
      {"no view", {}, false, false, "Unsupported: raw TCGEN transfer requires a declared TMEM physical view"},
      {"implicit tensor memory", {}, true, false, "buffers.implicit_tmem v2::tcgen05::variant::DynamicTmem implicit_tmem"},
      {"implicit with a view", {{"T", I32(0)}}, true, false,
       "Unsupported: raw TCGEN cannot mix implicit TMEM with declared physical views"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Any> body;
    // All views of a case are declared on this one variable, so they share a backing and the
    // anchor is buffer 0 even with two views.
    Any base = tvm_test::Var("tmem_base", "handle");
    for (const auto& [name, at] : c.views) body.push_back(frontend_test::Decl(TmemView(name, at), base));
    // Keeps the body non-empty for the cases that declare no view.
    body.push_back(frontend_test::Nop());
    // The variable address is a kernel parameter, so the body does not use an undefined variable.
    KernelPlan& plan = Plan(frontend_test::Func({addr}, frontend_test::Seq(body)));
    ASSERT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
    Emitter& e = Make(plan);
    // Both flags are set by hand after the emitter is made and before the anchor is asked for,
    // which lets each case combine them freely with the declared views.
    e.requires_implicit_tmem = c.implicit;
    e.uses_dynamic_tmem_lifecycle = c.dynamic;
    auto anchor = fe::tmem_anchor(e);
    EXPECT_EQ(anchor.ok() ? anchor.value().anchor + " " + anchor.value().marker + " " + anchor.value().name
                          : FailureText(anchor),
              c.expected);
  }
}

// A domain is identified by the set of storage regions it covers. Asking again for the same set
// returns the existing domain, and a new set gets the next free number.
TEST_F(RawTcgenOperands, SharedDescriptorDomains) {
  Any low = frontend_test::Buffer("L", "float32", {I32(16)}, "shared");
  Any high = frontend_test::Buffer("H", "float32", {I32(32)}, "shared");
  Any twin = BufferOf("W", {.shape = {I32(16)}, .scope = "shared"});
  // Declaring W on the data pointer of L makes it an alias, so three buffers cover two regions.
  Any data = frontend_test::OpCall("vura.buffer_data", {low}, "handle");
  KernelPlan& plan = Plan(frontend_test::Func(
      {}, frontend_test::Seq({frontend_test::Alloc(high), frontend_test::Alloc(low), frontend_test::Decl(twin, data),
                              frontend_test::Nop()})));
  ASSERT_TRUE(plan.memory) << plan.facts["unsupported"].dump();
  Emitter& e = Make(plan);
  // Two uses over the same buffers share the first domain.
  for (int use = 0; use < 2; ++use) {
    auto domain = fe::raw_tcgen_shared_candidates(e);
    EXPECT_EQ(domain.ok() ? domain.value() : FailureText(domain), "(buffers.shared_descriptor_domain_0).clone()");
  }
  ASSERT_EQ(e.families.tcgen.domains.size(), 1u);
  // The twin of L names the same bytes: one candidate per region.
  EXPECT_EQ(e.families.tcgen.domains[0].storage_indices.size(), 2u);
  // A domain already recorded for other buffers keeps number 0.
  const auto key = e.families.tcgen.domains[0].storage_indices;
  // Swaps in a domain over an unrelated region, 99, under number 0. The lookup now finds no match
  // for the real key and must append number 1. The key was copied beforehand because this
  // assignment replaces the entry it came from.
  e.families.tcgen.domains = {{{99}, "shared_descriptor_domain_0"}};
  auto next = fe::raw_tcgen_shared_candidates(e);
  EXPECT_EQ(next.ok() ? next.value() : FailureText(next), "(buffers.shared_descriptor_domain_1).clone()");
  EXPECT_EQ(e.families.tcgen.domains.back().storage_indices, key);

  // With no shared buffer declared the request fails, and it must not record an empty domain on
  // the way.
  Emitter& none = Plain();
  EXPECT_EQ(FailureText(fe::raw_tcgen_shared_candidates(none)),
            "Unsupported: raw TCGEN descriptor requires a declared physical shared-memory backing");
  EXPECT_TRUE(none.families.tcgen.domains.empty());
}

TEST_F(RawTcgenOperands, StatefulCallsAndPointers) {
  Emitter& e = Plain();
  // With neither variant nor context given, the call has no type argument and falls back to the
  // default context.
  fe::emit_raw_tcgen_stateful(e, "mem::st", 7, "(dst, v2::R::splat(3_u32))", std::nullopt, std::nullopt);
  // A given variant becomes the type argument, and a given context expression is used word for
  // word in place of the default.
  fe::emit_raw_tcgen_stateful(e, "tcgen05::cp", 8, "(a)", "V", "v2_context(inner)");
  ASSERT_EQ(e.written_lines().size(), 2u);
  EXPECT_EQ(e.written_lines()[0].substr(4),
            "v2::mem::st(warp, v2_context(ctx), v2::SiteId::new(7_u64), (dst, v2::R::splat(3_u32)))?;");
  EXPECT_EQ(e.written_lines()[1].substr(4),
            "v2::tcgen05::cp::<V>(warp, v2_context(inner), v2::SiteId::new(8_u64), (a))?;");

  Any p = tvm_test::Var("p", "int32");
  e.bind(frontend_test::Obj(p), Varying("pv", "PhysicalPtr"));
  auto pointer = fe::raw_tcgen_physical_pointer(e, p.as<tvm::ir::Expr>(), "source");
  // The failure text of a successful result is "ok", so a mismatch here prints the actual reason.
  ASSERT_EQ(FailureText(pointer), "ok");
  EXPECT_EQ(pointer.value().code, "pv");
  // Binding the same variable again replaces the pointer with a float, which must be refused. The
  // exact wording is left open.
  e.bind(frontend_test::Obj(p), Varying("fv", "f32"));
  EXPECT_NE(FailureText(fe::raw_tcgen_physical_pointer(e, p.as<tvm::ir::Expr>(), "source")), "ok");
}

}  // namespace
}  // namespace raw_tcgen_operands_test
}  // namespace emit_test
