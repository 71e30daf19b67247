// The engine call text builders, by their exact output.
#include <gtest/gtest.h>

#include <string>

#include "frontend/emit/core/abi.h"

namespace abi_test {
namespace {

namespace abi = frontend::emit::abi;

TEST(EngineCallText, Builders) {
  struct Case {
    std::string name;
    // Filled while the table is built, so every builder has already run before the loop compares
    // the first row.
    std::string built;
    std::string expected;
  };
  // Paths gain a "v2::" prefix. In call, the fourth argument adds "?" and the fifth ".await", and
  // the await is written before the "?". A warp call passes warp, context and site ahead of its
  // own arguments; a lane call leaves out warp and ends in "?". A missing context becomes
  // v2_context(ctx), while a given one is used as it stands. Site 2^63 is above the int64 maximum,
  // so it must print as unsigned. Buffer names are escaped as string literals: A"x becomes "A\"x".
  // Dimensions are plain text with a suffix, so -2 prints as -2_usize, and an empty list prints
  // nothing.
  const Case cases[] = {
      {"call without generics or flags", abi::call("memory::load", {"a", "b"}, {}, false, false),
       "v2::memory::load(a, b)"},
      {"call with two generics, awaited and fallible", abi::call("x::y", {}, {"A", "B"}, true, true),
       "v2::x::y::<A, B>().await?"},
      {"call fallible only", abi::call("x", {"a"}, {}, true, false), "v2::x(a)?"},
      {"site 0", abi::site(0), "v2::SiteId::new(0_u64)"},
      {"site 2^63", abi::site(uint64_t{1} << 63), "v2::SiteId::new(9223372036854775808_u64)"},
      {"site of any text", abi::site_expr("n"), "v2::SiteId::new(n)"},
      {"context", abi::context("inner"), "v2_context(inner)"},
      {"warp call with the default context",
       abi::warp_call("collective::cta_vote", "S", {"op"}, "v2::collective::variant::All", std::nullopt, true, true),
       "v2::collective::cta_vote::<v2::collective::variant::All>(warp, v2_context(ctx), S, op).await?"},
      {"warp call with a context, neither flag",
       abi::warp_call("control::x", "S", {}, std::nullopt, "v2_context(c)", false, false),
       "v2::control::x(warp, v2_context(c), S)"},
      {"lane call of no arguments", abi::lane_call("reg::mov", "S", {}, std::nullopt),
       "v2::reg::mov(v2_context(ctx), S)?"},
      {"lane call with a context and generic", abi::lane_call_context("reg::add", "S", {"a"}, "T", "c"),
       "v2::reg::add::<T>(c, S, a)?"},
      {"buffer address", abi::buffer_address("v2::Global", "buffer_0", "idx", 4, "A\"x"),
       "v2_buffer_address::<v2::Global>(&buffer_0, &idx, 4_usize, \"A\\\"x\")"},
      {"cloned", abi::cloned("x"), "(x).clone()"},
      {"address", abi::address("u32", "x", std::nullopt), "v2_address::<u32>(x)"},
      {"named address", abi::address("u32", "x", "B"), "v2_named_address::<u32>(x, \"B\")"},
      {"register", abi::register_value("x"), "v2_register((x).clone())"},
      {"per lane", abi::per_lane("lane as u32"), "v2::R::from_fn(|lane| lane as u32)"},
      {"splat", abi::splat("1_u32"), "v2::R::splat(1_u32)"},
      {"physical pointer", abi::physical_ptr("s", "i", 4), "PhysicalPtr::new((s).clone(), (i).clone(), 4_usize)"},
      {"element ref", abi::element_ref("f32", "register", {"a", "0_usize"}),
       "v2::ElementRef::<f32>::register(a, 0_usize)"},
      {"named buffer", abi::named_buffer("f32", "buffer_1", "A"), "v2_named_buffer::<f32>((buffer_1).clone(), \"A\")"},
      {"dims", abi::dims({1, 128, -2}), "1_usize, 128_usize, -2_usize"},
      {"no dims", abi::dims({}), ""},
      {"table state", abi::table_state({2, 3}, "elems"), "(vec![2_usize, 3_usize], elems)"},
      {"empty table state", abi::empty_table_state({4}, "f32"),
       "(vec![4_usize], Vec::<v2::ElementRef<f32>>::new())"},
      {"mapped view", abi::mapped_view("view_0", "f32", "buffer_1", "A", "TalVexRegisterMap", "st"),
       "let view_0 = v2::MappedView::new(v2_named_buffer::<f32>((buffer_1).clone(), \"A\"), TalVexRegisterMap, st);"},
  };
  for (const Case& c : cases) {
    // The loop runs a single comparison for every row, so the name is what tells a reader which
    // builder failed.
    SCOPED_TRACE(c.name);
    // The whole text is compared, so a change in spacing, parentheses or a literal suffix fails
    // the row. Code that relies on the exact form of these calls has to change along with it.
    EXPECT_EQ(c.built, c.expected);
  }
}

}  // namespace
}  // namespace abi_test
