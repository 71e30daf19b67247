// Buffer addressing as the host sees it through the exports: stores through
// an owner-axis layout and through views declared over physical pointers
// compile to exact lines, and accesses or declarations that cannot be
// addressed are listed as refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace buffer_exports_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::EmptySchema;
using e2e::Item;
using e2e::Kernel;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Int(int64_t v) { return build::IntImm("int32", v); }

// Declares `buffer` as a view over `data`, which the tests give as a pointer variable or as a
// plain integer address.
Any Decl(Any buffer, Any data) { return build::Node("vura.DeclBuffer", {{"buffer", buffer}, {"data", data}}); }
Any Alloc(Any buffer) {
  return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
}
// The element type matters to the view tests: a view whose dtype differs from it has to set its
// own item size on the pointer.
Any PointerTo(std::string_view name, std::string_view dtype) {
  Any type = build::Node("ir.PointerType", {{"element_type", build::PrimType(dtype)}, {"storage_scope", Any::Str("global")}});
  return build::Node("ir.Var", {{"name", Any::Str(name)}, {"ty", type}});
}
// A float32 register buffer of 32 elements, one a lane.
Any LaneBuffer(std::string_view name) {
  // One iterator of extent 32 and stride 1 over the lane id makes coordinate i belong to lane i,
  // so an access at i = 5 concerns lane 5 alone.
  Any iter = build::Node("vura.Iter", {{"extent", Int(32)}, {"stride", Int(1)},
                                       {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str("laneid")})}});
  Any layout = ffi_host::CallGlobal("vura.TileLayout", {build::Array({iter}), build::Array({}), build::Map({})});
  Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType("float32")},
                                             {"scope", Any::Str("local")},
                                             {"shape", build::Array({Int(32)})},
                                             {"strides", build::Array({})},
                                             {"elem_offset", Int(0)},
                                             {"data_alignment", Any::Int(64)},
                                             {"offset_factor", Any::Int(1)},
                                             {"layout", layout},
                                             {"allocated_addr", build::Array({})}});
  return build::Node("ir.Var", {{"ty", type}, {"name", Any::Str(name)}});
}

// "vura.ptx.mbarrier_pending_count" stores the count of `token` into the
// element `destination` names.
Any PendingCount(Any destination, Any token) {
  return build::Evaluate(build::Call("vura.ptx.mbarrier_pending_count", {std::move(destination), std::move(token)},
                                     build::PrimType("void")));
}

// The unsupported reasons of the one kernel, without their op ids.
std::vector<std::string> Reasons(const Any& kernel) {
  // Runs only the analysis, without compiling, and reads the manifest it returns as JSON. An empty
  // list means the kernel was accepted.
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()});
  EXPECT_EQ(analyzed.rc, 0) << analyzed.message();
  // The placeholder matches no expected list, so the caller's comparison fails too, and no
  // manifest is parsed from a failed call.
  if (analyzed.rc != 0) return {"analyze failed"};
  const json manifest = json::parse(Item(Entry(analyzed.result, "value"), 0).as_str());
  std::vector<std::string> out;
  for (const json& reason : manifest["kernels"][0]["unsupported"]) {
    const std::string text = reason.get<std::string>();
    // Cuts after the first colon only, since the reason has colons of its own:
    // "op#3:buffer:A:expected" becomes "buffer:A:expected". A text with no colon is kept whole,
    // because npos + 1 wraps to 0.
    out.push_back(text.substr(text.find(':') + 1));
  }
  return out;
}

// The lines of the compiled module that address buffers: the candidate
// lists of raw addresses, owner masks, view bindings, raw pointers and
// stores. The module must parse.
e2e::Outcome Compile(const Any& kernel) {
  // The split thresholds are asked of the library itself, so the options follow whatever the
  // loaded build reports.
  Any options = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  return Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), options});
}

// Compiles the kernel and filters the generated source by line prefix, in source order. The tests
// compare the whole list, so an extra, missing or reordered addressing line fails them just as a
// changed one does.
std::vector<std::string> AddressingLines(const Any& kernel) {
  e2e::Outcome compiled = Compile(kernel);
  EXPECT_EQ(compiled.rc, 0) << compiled.message();
  Any value = Entry(compiled.result, "value");
  if (compiled.rc != 0) return {"compile failed"};
  // Item 4 of the value holds an error when the module was not generated. Its message is returned
  // as the only line, so the failed comparison shows why.
  if (!Item(value, 4).is_none()) return {std::string(Entry(Item(value, 4), "message").as_str())};
  const std::string source(Item(value, 3).as_str());
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    // The streamed operand is evaluated only when the check fails, which is exactly when `errors`
    // holds a value to dereference.
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  std::vector<std::string> lines;
  // From the kernel's prepare function on, past the module's helpers.
  for (size_t at = source.find("let mut persistent_buffers"), end = source.find('\n', at);
       at != std::string::npos && end != std::string::npos; at = end + 1, end = source.find('\n', at)) {
    std::string line = source.substr(at, end - at);
    // Indentation is dropped so that the prefixes match at any nesting depth. On a line of spaces
    // the search gives npos, the whole line is erased and no prefix matches.
    line.erase(0, line.find_first_not_of(' '));
    // Bindings that these prefixes do not cover, such as the broadcast_N names the expected lines
    // refer to, are left out of the result.
    for (const char* start : {"let layout_owner", "let pointer_view", "let raw_", "let mut raw_", "raw_generic_candidates.",
                              "v2::mem::st", "talvex_local_st"}) {
      if (line.starts_with(start)) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

// The index i picks a lane rather than an element offset: the expected lines turn it into an owner
// id, narrow the active mask to the lane with that id, and store under the narrowed mask. Without
// the mask every active lane would write its own register.
TEST(BufferExports, AnOwnerAxisLayoutStoresOnlyFromTheOwningLane) {
  Any lanes = LaneBuffer("R");
  Any i = build::Var("i", "int32"), x = build::Var("x", "float32");
  Any kernel = Kernel({i, x}, build::Seq({Alloc(lanes), build::BufferStore(lanes, x, {i})}));
  EXPECT_EQ(Reasons(kernel), std::vector<std::string>{});
  EXPECT_EQ(AddressingLines(kernel),
            (std::vector<std::string>{
                "let layout_owner_laneid_0 = (buffers.scalar_0) as i64;",
                "let layout_owner_mask_1 = (ctx.active_mask()) & WarpMask::from_predicate(|lane| "
                "(layout_owner_laneid_0) == (lane as i64));",
                "talvex_local_st_f32(warp, ctx.with_active_mask(layout_owner_mask_1), v2::SiteId::new(8_u64), "
                "&(buffers.buffers[0]), &(broadcast_1), 4_usize, \"R\", &(broadcast_0))?;",
            }));
}

// The layout applications the host makes while one call compiles the
// kernel.
int64_t LayoutApplications(const Any& kernel) {
  // Recording starts after the kernel has been built and spans a single Compile, so layout
  // applications made while building the nodes are not counted. The count is read before recording
  // stops.
  ffi_host::CallGlobal("testhost.StartRecording", {build::Array({Any::Str("vura.LayoutApplyWithShape")})});
  e2e::Outcome compiled = Compile(kernel);
  const int64_t calls = ffi_host::ArraySize(ffi_host::CallGlobal("testhost.RecordedCalls", {}).as_obj());
  ffi_host::CallGlobal("testhost.StopRecording", {});
  EXPECT_EQ(compiled.rc, 0) << compiled.message();
  return calls;
}

// Works with differences from a measured baseline, so it does not fix how many applications a
// single load and store pair needs.
TEST(BufferExports, EachAccessAsksTheHostForItsCoordinatesOncePerCall) {
  // Loads and stores through an owner-axis layout, whose element offset and
  // owner mask both come from the coordinates; the kernel is analysed and
  // lowered more than once within the call.
  Any lanes = LaneBuffer("R");
  Any a = build::BufferVar("A", "float32", {Int(64)}, "global");
  Any i = build::Var("i", "int32");
  // Each index adds one load from A and one store to R at the same coordinate, so an index not
  // seen before brings two accesses to resolve.
  auto kernel = [&](std::vector<Any> indices) {
    std::vector<Any> body = {Alloc(lanes)};
    for (const Any& index : indices) {
      body.push_back(build::BufferStore(lanes, build::TensorLoad(a, {index}), {index}));
    }
    return Kernel({a, i}, build::Seq(body));
  };
  // Every call builds a new expression node; only an index held in a variable, like `same` below,
  // is one shared object.
  auto shifted = [&](int64_t by) { return build::Binary("prim.Add", i, Int(by)); };
  const int64_t one = LayoutApplications(kernel({shifted(0)}));
  const Any same = shifted(0);
  // Four pairs over one shared index node must cost no more than a single pair, which shows that
  // coordinates are reused between accesses and between the passes over the kernel.
  EXPECT_EQ(LayoutApplications(kernel({same, same, same, same})), one);
  // One more application for each further access, R's and A's.
  EXPECT_EQ(LayoutApplications(kernel({shifted(0), shifted(1), shifted(2), shifted(3)})), one + 6);
}

// Covers the three kinds of data a view can be declared over here: a pointer of the view's own
// element type, a byte pointer and a 64-bit integer address. Each store must go through the view
// bound by its own declaration.
TEST(BufferExports, ViewsDeclaredOverPhysicalPointersAreBoundOnce) {
  Any floats = PointerTo("pf", "float32"), bytes = PointerTo("pb", "uint8");
  // The body never touches A, but as a buffer parameter it still appears in the expected candidate
  // list, as index 0 beside the two pointers' buffers. The integer address of U is resolved
  // against that list.
  Any a = build::BufferVar("A", "float32", {Int(8)}, "global");
  Any v = build::BufferVar("V", "float32", {Int(16)}, "global");
  Any w = build::BufferVar("W", "float32", {Int(4)}, "global");
  Any u = build::BufferVar("U", "int32", {Int(4)}, "global");
  Any address = build::Var("address", "uint64"), x = build::Var("x", "float32");
  // Each declaration comes before the store that uses its view; a store that finds no declared
  // view is refused.
  Any body = build::Seq({
      Decl(v, floats), build::BufferStore(v, x, {Int(3)}),
      Decl(w, bytes), build::BufferStore(w, x, {Int(1)}),
      Decl(u, address), build::BufferStore(u, Int(7), {Int(2)}),
  });
  Any kernel = Kernel({floats, bytes, a, address, x}, body);
  EXPECT_EQ(Reasons(kernel), std::vector<std::string>{});
  // Spells out one store line from the parts that vary. In the expected calls the value's
  // broadcast has a lower number than the index's, as in broadcast_0 stored at broadcast_1, so the
  // order in which operands are lowered is checked as well.
  const auto store = [](std::string_view carrier, int site, std::string_view view, std::string_view index,
                        std::string_view label, std::string_view value) {
    return "v2::mem::st::<v2::mem::variant::St<" + std::string(carrier) + ", v2::Generic>>(warp, "
           "v2_context(ctx.with_active_mask(ctx.active_mask())), v2::SiteId::new(" + std::to_string(site) +
           "_u64), (v2_buffer_address::<v2::Generic>(&" + std::string(view) + ", &(" + std::string(index) +
           "), 4_usize, \"" + std::string(label) + "\"), v2_register((" + std::string(value) + ").clone())))?;";
  };
  // A float32 pointer needs no item size of the view's; a byte pointer and
  // an integer address take the view's.
  EXPECT_EQ(AddressingLines(kernel),
            (std::vector<std::string>{
                "let mut raw_generic_candidates = select_runtime_buffers(&persistent_buffers, &[0_usize]);",
                "raw_generic_candidates.extend([pointer_0.buffer().clone(), pointer_1.buffer().clone()]);",
                "let pointer_view_0 = buffers.pointer_0.clone().runtime_view(&physical, (buffers.pointer_0.clone())"
                ".pointer_space_for_mask(ctx.active_mask())?, 0_usize, 64_usize, 4_usize, &ctx, ctx.active_mask())?;",
                store("v2::reg::variant::F32", 7, "pointer_view_0", "broadcast_1", "V", "broadcast_0"),
                "let pointer_view_1 = buffers.pointer_1.clone().with_pointee_itemsize(4_usize).runtime_view(&physical, "
                "(buffers.pointer_1.clone()).pointer_space_for_mask(ctx.active_mask())?, 0_usize, 16_usize, 4_usize, "
                "&ctx, ctx.active_mask())?;",
                store("v2::reg::variant::F32", 14, "pointer_view_1", "broadcast_3", "W", "broadcast_2"),
                "let raw_generic_pointer_2 = physical_ptr_from_view_addresses_u64(&physical, "
                "&buffers.raw_generic_candidates, &broadcast_4, &ctx, (ctx.active_mask()))?;",
                "let pointer_view_3 = raw_generic_pointer_2.with_pointee_itemsize(4_usize).runtime_view(&physical, "
                "(raw_generic_pointer_2).pointer_space_for_mask(ctx.active_mask())?, 0_usize, 16_usize, 4_usize, &ctx, "
                "ctx.active_mask())?;",
                store("v2::reg::variant::I32", 22, "pointer_view_3", "broadcast_6", "U", "broadcast_5"),
            }));
}

// Checks the analysis alone, with the full list of reasons for each body. The accepted first case
// shows that a buffer element may be named as a destination, so the refusal in the second comes
// from its index count.
TEST(BufferExports, AccessesAndDeclarationsThatCannotBeAddressedAreRefused) {
  Any a = build::BufferVar("A", "uint32", {Int(8)}, "global");
  Any v = build::BufferVar("V", "uint32", {Int(8)}, "global");
  Any token = build::Var("token", "uint64"), half = build::Var("half", "uint16");
  // `reasons` is the exact expected list without op ids, in the order reported; empty means
  // accepted.
  struct Case {
    std::string name;
    Any body;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"an explicit destination", PendingCount(build::TensorLoad(a, {Int(1)}), token), {}},
      {"an explicit destination with two indices", PendingCount(build::TensorLoad(a, {Int(1), Int(2)}), token),
       {"buffer:A:expected 1 indices, got 2"}},
      {"a store with no index", build::BufferStore(a, build::IntImm("uint32", 1), {}),
       {"buffer:A:expected 1 indices, got 0"}},
      {"a view over a 16-bit address", build::Seq({Decl(v, half), build::BufferStore(v, build::IntImm("uint32", 1), {Int(0)})}),
       // The store after the refused declaration finds no view.
       {"buffer:V:integer data address lowered to u16, expected u32 or u64",
        "buffer:V:dynamic DeclBuffer view is used before declaration"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases share one parameter list, though each body uses only part of it. V is left
    // out, since a body that uses it declares it.
    EXPECT_EQ(Reasons(Kernel({a, token, half}, c.body)), c.reasons);
  }
}

}  // namespace
}  // namespace buffer_exports_test
