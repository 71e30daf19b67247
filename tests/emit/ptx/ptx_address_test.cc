// The PTX address-space instructions through the call dispatch: the forms
// the handler accepts and refuses, and the lines of each conversion,
// query and mapping with their run-time guards.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "kernel_values.h"
#include "ptx_register_values.h"

namespace emit_test {
namespace ptx_address_test {

using frontend_test::OpCall;
using N = PtxRegisters::Names;
using PtxAddress = PtxRegisters;


// Each row holds a name, a lambda that builds one call, and the complete message the call must end
// with, so rewording a message in the handler breaks its row here. Many rows differ in one detail
// from a form that WriterLines lowers. With a uint64 register, a pointer and the slots to, global,
// u64, cvta is written out; changing only u64 to u32, or only the register to uint32, gives two of
// the refusals below. When adding a row, change one thing at a time, or another check may answer
// first.
TEST_F(PtxAddress, HandlerForms) {
  // A missing space slot has two outcomes. For cvta_generic it is a Host ValueError that names the
  // slot, while isspacep reads it as an empty name, which leaves the two blanks in "does not model
  // address space"; keep both blanks. The getctarank row passes the word "anything" as its space
  // and still gets the destination message, so the destination is refused whatever the space says.
  // The mapa rows mirror each other: plain mapa wants a handle and refuses a uint64 address, while
  // mapa_u64_raw wants the uint64 and refuses the handle.
  Check({
      {"cvta.to.local", [](const N& n) { return PtxCall("cvta", {n.Reg("uint64"), n.pointer}, {"to", "local", "u64"}); },
       {"Unsupported: vura.ptx.cvta requires a modeled cvta.to space and u64, got {'dir': \"to\", 'space': \"local\", "
        "'type': \"u64\"}"}},
      {"cvta.to.global.u32", [](const N& n) { return PtxCall("cvta", {n.Reg("uint64"), n.pointer}, {"to", "global", "u32"}); },
       {"Unsupported: vura.ptx.cvta requires a modeled cvta.to space and u64, got {'dir': \"to\", 'space': \"global\", "
        "'type': \"u32\"}"}},
      {"cvta into uint32", [](const N& n) { return PtxCall("cvta", {n.Reg("uint32"), n.pointer}, {"to", "global", "u64"}); },
       {"Unsupported: vura.ptx.cvta.d must be a uint64 TensorLoad lvalue"}},
      {"cvta into no element", [](const N& n) { return PtxCall("cvta", {n.Var("uint64"), n.pointer}, {"to", "global", "u64"}); },
       {"Unsupported: vura.ptx.cvta.d must be a uint64 TensorLoad lvalue"}},
      {"cvta of an integer", [](const N& n) { return PtxCall("cvta", {n.Reg("uint64"), n.Var("uint64")}, {"to", "global", "u64"}); },
       {"Unsupported: vura.ptx.cvta.ptr must have handle type"}},
      {"cvta_generic without a space slot",
       [](const N& n) { return PtxCall("cvta_generic_without_space", {n.Reg("uint64"), n.Var("uint32")}, {}); },
       {"Host ValueError: vura.ptx.cvta_generic has no modifier slot named \"space\""}},
      {"cvta_generic returning a value",
       [](const N& n) { return PtxCall("cvta_generic_returning", {n.Reg("uint64"), n.Var("uint32")}, {"shared"}); },
       {"Unsupported: vura.ptx.cvta_generic requires a void call"}},
      {"isspacep returning a value",
       [](const N& n) { return PtxCall("isspacep_returning", {n.Reg("uint32"), n.Var("uint64")}, {"global"}); },
       {"Unsupported: vura.ptx.isspacep requires a void call"}},
      {"cvta_generic of local", [](const N& n) { return PtxCall("cvta_generic", {n.Reg("uint64"), n.Var("uint32")}, {"local"}); },
       {"Unsupported: vura.ptx.cvta_generic does not model local address space"}},
      {"cvta_generic into uint32", [](const N& n) { return PtxCall("cvta_generic", {n.Reg("uint32"), n.Var("uint32")}, {"shared"}); },
       {"Unsupported: vura.ptx.cvta_generic.d must be a uint64 TensorLoad"}},
      {"isspacep without a space slot",
       [](const N& n) { return PtxCall("isspacep_without_space", {n.Reg("uint32"), n.Var("uint64")}, {}); },
       {"Unsupported: vura.ptx.isspacep does not model  address space"}},
      {"isspacep of param", [](const N& n) { return PtxCall("isspacep", {n.Reg("uint32"), n.Var("uint64")}, {"param"}); },
       {"Unsupported: vura.ptx.isspacep does not model param address space"}},
      {"getctarank into uint64", [](const N& n) { return PtxCall("getctarank", {n.Reg("uint64"), n.Var("uint32")}, {"anything"}); },
       {"Unsupported: vura.ptx.getctarank destination must be a uint32 TensorLoad"}},
      {"mapa_u32 without a space", [](const N& n) { return PtxCall("mapa_u32", {n.Reg("uint32"), n.Var("uint32"), n.Var("int32")}, {"", "u32"}); },
       {"Unsupported: vura.ptx.mapa_u32 requires space in ['shared::cluster'] and type u32"}},
      {"mapa of u32", [](const N& n) { return PtxCall("mapa", {n.Reg("uint32"), n.pointer, n.Var("int32")}, {"", "u32"}); },
       {"Unsupported: vura.ptx.mapa requires space in ['', 'shared::cluster'] and type u64"}},
      {"mapa of an integer address", [](const N& n) { return PtxCall("mapa", {n.Reg("uint64"), n.Var("uint64"), n.Var("int32")}, {"", "u64"}); },
       {"Unsupported: vura.ptx.mapa.a must have handle type"}},
      {"mapa_u64_raw of a pointer", [](const N& n) { return PtxCall("mapa_u64_raw", {n.Reg("uint64"), n.pointer, n.Var("int32")}, {"", "u64"}); },
       {"Unsupported: vura.ptx.mapa_u64_raw.a must have uint64 type"}},
      {"mapa of a float rank", [](const N& n) { return PtxCall("mapa_u64_raw", {n.Reg("uint64"), n.Var("uint64"), n.Var("float32")}, {"", "u64"}); },
       {"Unsupported: vura.ptx.mapa_u64_raw.b must be an integer CTA rank"}},
      // The handler takes a bool rank; the rank's lowering to i64 refuses it.
      {"mapa of a bool rank", [](const N& n) { return PtxCall("mapa_u64_raw", {n.Reg("uint64"), n.Var("uint64"), n.Var("bool")}, {"", "u64"}); },
       {"Unsupported: The signed index ABI requires an integer value"}},
  });
}

// The expectations here are fragments of the written lines, apart from two rows that end in a
// refusal: isspacep of a 32-bit address and getctarank of a float. The numbers in the temporaries
// are part of the expected text, so taking one more name in the writer can break a row whose logic
// is unchanged. They do not follow the order of the text: getctarank_shared_address_1 is written
// before address_query_0, which uses it.
TEST_F(PtxAddress, WriterLines) {
  // The guards must come before the conversions they protect. For a 64-bit getctarank, an active
  // lane holding 4294967301 is above u32::MAX and returns an error; without that test the later
  // "as u32" would keep only the low half and go on with address 5. The generic form likewise
  // tests is_none first, because unwrap_or(0_u32) would otherwise turn an address that does not
  // decode into 0. For mapa_u32 the rank test uses >=, so in a cluster of 4 CTAs ranks 0 to 3 pass
  // and rank 4 is an error.
  Check({
      {"cvta_generic of shared::cta",
       [](const N& n) { return PtxCall("cvta_generic", {n.Reg("uint64"), n.Var("uint32")}, {"shared::cta"}); },
       {"let cvta_address_0 = v2_register_out(v2::addr::cvta::<v2::addr::variant::Convert<v2::SharedCta, true>>(warp, "
        "v2_context(ctx), SITE, v2_register((broadcast_0).clone()))?);",
        "&(cvta_address_0))?;"}},
      {"cvta to global",
       [](const N& n) { return PtxCall("cvta", {n.Reg("uint64"), n.pointer}, {"to", "global", "u64"}); },
       {"v2::addr::cvta::<v2::addr::variant::Convert<v2::Global, false>>(warp, v2_context(ctx), SITE, "}},
      {"isspacep of a 32-bit address reads it as a shared address",
       [](const N& n) { return PtxCall("isspacep", {n.Reg("uint32"), n.Var("uint32")}, {"shared"}); },
       {"Unsupported: raw shared address requires a declared physical shared-memory view"}},
      {"isspacep of a generic address",
       [](const N& n) { return PtxCall("isspacep", {n.Reg("uint32"), n.Var("uint64")}, {"global"}); },
       {"physical_ptr_from_generic_addresses_u64",
        "v2::addr::isspacep::<v2::Global>(warp, v2_context(ctx), SITE, v2_address::<v2::Generic>((",
        "let address_query_0 = WarpValue::from_fn(|lane| u32::from(address_query_0[lane]));"}},
      {"getctarank of 64 bits guards the width",
       [](const N& n) { return PtxCall("getctarank", {n.Reg("uint32"), n.Var("uint64")}, {"shared::cluster"}); },
       {"if ctx.active_mask().into_iter().any(|lane| broadcast_0[lane] > u64::from(u32::MAX)) { return "
        "Err(EngineError::message(\"getctarank shared address exceeds 32 bits\")); }",
        "let getctarank_shared_address_1 = WarpValue::from_fn(|lane| broadcast_0[lane] as u32);",
        "let address_query_0 = WarpValue::from_fn(|lane| shared_address_cta_rank(getctarank_shared_address_1[lane]));"}},
      {"getctarank_generic decodes",
       [](const N& n) { return PtxCall("getctarank_generic", {n.Reg("uint32"), n.Var("uint64")}, {""}); },
       {"decode_generic_shared_address(broadcast_0[lane]).is_none()) { return Err(EngineError::message(\"getctarank "
        "requires a generic shared address\")); }",
        "WarpValue::from_fn(|lane| decode_generic_shared_address(broadcast_0[lane]).unwrap_or(0_u32));"}},
      {"getctarank of a float",
       [](const N& n) { return PtxCall("getctarank", {n.Reg("uint32"), n.Var("float32")}, {""}); },
       {"Unsupported: vura.ptx.getctarank source lowered to f32, expected u32 or u64"}},
      {"mapa_u32",
       [](const N& n) { return PtxCall("mapa_u32", {n.Reg("uint32"), n.Var("uint32"), n.Var("int32")}, {"shared::cluster", "u32"}); },
       {"rank >= ctx.topology().ctas_per_cluster())) { return Err(EngineError::message(\"mapa CTA rank is outside the "
        "active cluster\")); }",
        "let mapped_shared_u32_address_0 = WarpValue::from_fn(|lane| replace_shared_address_cta_rank(broadcast_"}},
      {"mapa u64 in the cluster space accepts raw shared addresses",
       [](const N& n) { return PtxCall("mapa_u64_shared", {n.Reg("uint64"), n.Var("uint64"), n.Var("int32")}, {"shared::cluster", "u64"}); },
       {"mapa.shared::cluster.u64 source is not a shared address",
        "let mapa_shared_u64_source_1 = WarpValue::from_fn(|lane| decode_generic_shared_address(",
        "let mapped_shared_u64_address_0 = WarpValue::from_fn(|lane| u64::from(replace_shared_address_cta_rank("
        "mapa_shared_u64_source_1[lane], "}},
      {"mapa of a pointer",
       [](const N& n) { return PtxCall("mapa", {n.Reg("uint64"), n.pointer, n.Var("int32")}, {"", "u64"}); },
       {"let mapa_generic_source_0 = (", ").generic_addresses_u64(&ctx, ctx.active_mask())?;",
        "mapa.u64 requires a generic shared address", ".unwrap_or(0_u64));"}},
      {"a predicated mapa finishes its destination after the region",
       [](const N& n) {
         // The bool after the rank is the predicate, and the slots stay the same as in the
         // unpredicated u64 form. The fragments follow the shape of the output: the mask, the
         // mapping inside the region, the brace that closes it, and only then the inactive and
         // undefined-zero lines. Those last two belong behind the brace because they complete the
         // destination for lanes the region did not write. Three of the temporaries are given
         // without their number, so this row does not depend on how many names were taken before
         // them.
         return PtxCall("mapa_pred", {n.Reg("uint64"), n.Var("uint64"), n.Var("int32"), n.Var("bool")}, {"", "u64"});
       },
       {"let ptx_address_mask_0 = ", "let mapped_shared_u64_address_", "}", "let instruction_inactive_",
        "let instruction_undefined_zero_"}},
  });
}

}  // namespace ptx_address_test
}  // namespace emit_test
