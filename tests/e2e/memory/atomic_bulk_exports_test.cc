// Atomics, bulk copies, copy groups, st.async and red.async through the
// analyze and compile exports, loaded with dlopen and called as a TVM host
// does: a kernel holding every form compiles to a module that parses, with
// its engine calls line for line (awaited only where the warp waits) and
// the race checker's write seed; refusals are the kernel's unsupported
// reasons, malformed payload texts are raised errors and texts outside
// what the engine models are the module's unmodeled error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace atomic_bulk_exports_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;
using e2e::EmptySchema;
using e2e::Entry;
using e2e::Findings;
using e2e::Item;
using e2e::Kernel;
using e2e::Value;

// Returns a reference, so the loaded library has to outlive the call; the compile and analyze
// calls made directly in these tests all go through it.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// Builds an int32 constant node. The tests use it for buffer extents, indices, copy sizes and
// group counts, so a count passed this way is known when the kernel is compiled, unlike one passed
// as `x`.
Any I32(int64_t v) { return build::IntImm("int32", v); }
Any S(std::string_view text) { return build::StringImm(text); }

// Builds a variable whose type is an `ir.PointerType`, with an element type and a storage scope
// but no shape. It stands for a raw address operand, and the compiled source spells it
// `buffers.pointer_N`, where a buffer variable is reached through an element load instead.
Any Pointer(std::string_view name, std::string_view dtype, std::string_view scope) {
  return build::Node("ir.Var", {{"name", Any::Str(name)},
                                {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType(dtype)},
                                                                      {"storage_scope", Any::Str(scope)}})}});
}

// `operands` followed by one string literal per modifier slot, evaluated.
Any Call(std::string_view callee, std::vector<Any> operands, std::initializer_list<const char*> modifiers) {
  // Modifiers go after the operands and are told apart by position, so an absent one is still
  // passed as an empty string. Dropping an empty string would shift the modifiers after it into
  // the wrong slots.
  for (const char* m : modifiers) operands.push_back(S(m));
  // The call has type void because these forms hand back their result through a destination
  // operand, such as `A[0]` for `atom_form`, and not as a value. Evaluate turns the expression
  // into a statement that can stand in a kernel body.
  return build::Evaluate(build::Call(callee, std::move(operands), build::PrimType("void")));
}

// The variables one kernel is built from. Variables are matched by node and not by name, so the
// parameter list, the allocation and the body must take them from the same Vars value.
struct Vars {
  Any g;     // uint32 pointer, global
  // Not a parameter: KernelOf allocates it inside the body. Its 16 elements of 8 bytes make 128
  // bytes, the size the copies in the first test pass.
  Any shared;  // uint64[16], shared
  // One address plays both roles, so a copy into shared memory that signals a barrier shows the
  // same address text twice in its expected line.
  Any s;       // the address of its first element: copy ends and mbarriers
  Any a;     // uint32[8], global
  Any h;     // uint16[8], global
  Any f;     // float32[8], global
  // Elements of 16 bytes give the b128 forms an operand of the full width; two of them supply the
  // compare and the new value of a b128 compare-and-swap.
  Any q;     // uint128[2], global
  Any x;     // uint32
  Any y;     // uint64
  // Builds an element load that serves two roles by position: as a leading destination operand of
  // an atomic it names the element to write, elsewhere it is a value to read.
  Any at(const Any& buffer, int64_t i) const { return build::TensorLoad(buffer, {I32(i)}); }
};

// Makes new nodes on every call, so kernels built from separate calls share no variables.
Vars MakeVars() {
  Any shared = build::BufferVar("S", "uint64", {I32(16)}, "shared");
  // Must be built on the same `shared` node that goes into the struct. KernelOf allocates that
  // node, and an address taken from another buffer variable would refer to memory the kernel does
  // not allocate.
  Any s = build::Call("vura.address_of", {build::TensorLoad(shared, {I32(0)})}, build::PrimType("handle"));
  return Vars{Pointer("g", "uint32", "global"), shared, s,
              build::BufferVar("A", "uint32", {I32(8)}, "global"), build::BufferVar("H", "uint16", {I32(8)}, "global"),
              build::BufferVar("F", "float32", {I32(8)}, "global"), build::BufferVar("Q", "uint128", {I32(2)}, "global"),
              build::Var("x", "uint32"), build::Var("y", "uint64")};
}

// Wraps the statements into a kernel with a fixed parameter order: the pointer first, then the
// buffers A, H, F, Q, then the two scalars. The race checker test depends on this order, since its
// expected text refers to A and H as buffers 0 and 1 and to `g` as `pointer_0`.
Any KernelOf(const Vars& v, std::vector<Any> body) {
  // The allocation goes in front of the statements because they may use the shared buffer or its
  // address.
  body.insert(body.begin(), build::Node("vura.AllocBuffer", {{"buffer", v.shared}, {"annotations", build::Map({})}}));
  return Kernel({v.g, v.a, v.h, v.f, v.q, v.x, v.y}, build::Seq(std::move(body)));
}

// The compiled module's source: numeric, or built for the race checker.
std::string Compile(const Any& kernel, bool racecheck) {
  // The thresholds are asked of the library and passed straight back, so the test holds no copy of
  // their values.
  std::vector<std::pair<Any, Any>> flags = {
      {Any::Str("talvex_abi_version"), Any::Int(2)},
      {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
      {Any::Str("analysis_capable"), Any::Bool(racecheck)}};
  // Added just for the race checker build: the numeric build leaves the key out altogether and
  // does not pass an empty name.
  if (racecheck) flags.emplace_back(Any::Str("analysis_checker"), Any::Str("racecheck"));
  Any options = build::Map(std::move(flags));
  Any value = Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), options}));
  // Slot 4 of the compiled value has to be none before slot 3 is read as source text. This is an
  // EXPECT because the ASSERT macros return without a value and cannot be used in a function that
  // returns a string.
  EXPECT_TRUE(Item(value, 4).is_none());
  return std::string(Item(value, 3).as_str());
}

// The lines of the warp function that issue an engine call of these
// families, with site numbers and name counters made "N".
std::vector<std::string> EngineLines(const std::string& source) {
  // Turns `v2::SiteId::new(12_u64)` into `SITE`, so that adding or moving a statement does not
  // change the expected text of the others.
  static const std::regex site(R"(v2::SiteId::new\(\d+_u64\))");
  // Matches an underscore followed by digits up to a word end: `broadcast_3` becomes
  // `broadcast_N`. Literals such as `0_i64` and `16_usize` stay as they are, because a letter
  // follows their underscore, so real operand values remain in the compared text.
  static const std::regex counter(R"(_\d+\b)");
  std::vector<std::string> lines;
  for (std::string& line : e2e::WarpLines(source)) {
    // The trailing `::` ties the match to a call or a path into the module.
    // `v2::mem::variant::Atom` inside a type argument does not match `v2::mem::atom::`, so a line
    // is not picked up merely for naming a variant.
    for (const char* call : {"v2::mem::atom::", "v2::mem::red::", "v2::async_copy::", "v2::mem::st_bulk::"}) {
      if (line.find(call) != std::string::npos) {
        line = std::regex_replace(std::regex_replace(line, site, "SITE"), counter, "_N");
        lines.push_back(line);
        // One match is enough. Without the break, a line that holds two of these prefixes would be
        // listed twice and put the list out of step with the expected one.
        break;
      }
    }
  }
  return lines;
}

// Expected text of an address operand: `Addr("v2::Shared", "raw_shared_pointer_N")` gives
// `v2_address::<v2::Shared>((raw_shared_pointer_N).clone())`. The pointer must be written as
// EngineLines leaves it, with `N` for its counter.
std::string Addr(std::string_view space, std::string_view pointer) {
  return "v2_address::<" + std::string(space) + ">((" + std::string(pointer) + ").clone())";
}
// Expected text of a value operand, the counterpart of Addr without a state space.
std::string Reg(std::string_view value) { return "v2_register((" + std::string(value) + ").clone())"; }
// Opens the argument list that the engine calls share and leaves its parenthesis open, so the
// caller appends the operands and the closing text. `SITE` is the placeholder EngineLines puts in.
std::string Warp(std::string_view context = "v2_context(ctx)") { return "(warp, " + std::string(context) + ", SITE, "; }

// Builds one kernel holding all the forms and compares its normalized engine calls with a list in
// statement order. The comparison is by position, so a new statement needs its expected line or
// lines at the same place in the list.
TEST(AtomicBulkExports, EveryFormCompilesToItsEngineCalls) {
  const Vars v = MakeVars();
  // Operand counts follow the modifiers. The f32 `v4` atomic takes four destinations, the address
  // and four sources, which uses all eight elements of F. The b16 compare-and-swap takes H[0] as
  // destination, H[1] as compare value and H[2] as new value. The bitbucket and `red` forms have
  // no destination and start at the address.
  std::vector<Any> body = {
      Call("vura.ptx.atom_form", {v.at(v.a, 0), v.g, v.x}, {"", "", "global", "add", "u32", ""}),
      Call("vura.ptx.atom_bitbucket", {v.g, v.x}, {"release", "sys", "", "max", "u32", ""}),
      Call("vura.ptx.red", {v.g, v.x}, {"", "", "global", "add", "u32", ""}),
      Call("vura.ptx.atom_cas", {v.at(v.h, 0), v.g, v.at(v.h, 1), v.at(v.h, 2)}, {"", "", "global", "b16"}),
      Call("vura.ptx.atom_cas_bitbucket", {v.g, v.at(v.q, 0), v.at(v.q, 1)}, {"acq_rel", "cluster", "", "b128"}),
      Call("vura.ptx.atom_vec_f32", {v.at(v.f, 0), v.at(v.f, 1), v.at(v.f, 2), v.at(v.f, 3), v.g, v.at(v.f, 4),
                                     v.at(v.f, 5), v.at(v.f, 6), v.at(v.f, 7)},
           {"", "", "global", "add", "f32", "v4", "", ""}),
      Call("vura.ptx.red_vec_half", {v.g, v.at(v.a, 0), v.at(v.a, 1), v.at(v.a, 2), v.at(v.a, 3)},
           {"", "", "", "max", "bf16x2", "v4", "noftz", ""}),
      Call("vura.ptx.cp_async_bulk_g2s_cta_report", {v.s, v.g, I32(128), v.s}, {"", "", "", "", "mbarrier::report::ff", ""}),
      Call("vura.ptx.cp_async_bulk_g2s_cta_form", {v.s, v.g, I32(128), v.s}, {"relaxed", "gpu", "b128", "", ""}),
      Call("vura.ptx.cp_async_bulk_g2s_cluster_multicast16", {v.s, v.g, I32(128), v.s, I32(3)},
           {"", "", "", "multicast::cluster", ""}),
      Call("vura.ptx.cp_reduce_async_bulk_s2c", {v.s, v.s, I32(128), v.s}, {"add", "u32", ""}),
      Call("vura.ptx.cp_async_bulk_s2g_masked", {v.g, v.s, I32(128), v.x}, {"", "", "", "cp_mask", ""}),
      Call("vura.ptx.cp_reduce_async_bulk_s2g", {v.g, v.s, I32(128)}, {"min", "s32", "cta", ""}),
      Call("vura.ptx.st_bulk", {v.g, v.y}, {"weak", ""}),
      Call("vura.ptx.cp_async_mbarrier_arrive", {v.s}, {"", ""}),
      Call("vura.ptx.cp_async_bulk_commit_group", {}, {"bulk", "commit_group"}),
      Call("vura.ptx.cp_async_bulk_wait_group", {I32(0)}, {"bulk", "wait_group", "read"}),
      Call("vura.ptx.cp_async_wait_all", {}, {"wait_all"}),
      Call("vura.ptx.st_async_vec", {v.s, v.x, v.x, v.s}, {"", "shared::cluster", "mbarrier::complete_tx::bytes", "v2", "b32"}),
      Call("vura.ptx.st_async", {v.s, v.at(v.q, 0), v.s}, {"weak", "", "mbarrier::complete_tx::bytes", "b128"}),
      Call("vura.ptx.red_async", {v.s, v.x, v.s}, {"inc", "u32"}),
      Call("vura.ptx.st_async_release", {v.g, v.x}, {"release", "gpu", "global", "", "b32"}),
      Call("vura.ptx.red_async_release", {v.g, v.y}, {"release", "sys", "", "mmio", "add", "u64"}),
  };
  // These two calls return a value, so they are bound to variables and not evaluated for a
  // destination. `old` is then the compare operand of the second call, which is why the expected
  // `atomic_cas_N` line reads `atomic_scalar_N`.
  Any old = build::Var("old", "uint32"), swapped = build::Var("swapped", "uint32");
  body.push_back(build::Bind(old, build::Call("vura.cuda.atomic_add", {v.g, v.x}, build::PrimType("uint32"))));
  body.push_back(build::Bind(swapped, build::Call("vura.cuda.atomic_cas", {v.g, old, v.x}, build::PrimType("uint32"))));
  // `v` stays usable here because KernelOf takes it by reference; just the statement list is
  // moved.
  const Any kernel = KernelOf(v, std::move(body));
  // Checked before compiling so that a refused form is reported with its reason, and not merely as
  // a missing line in the long comparison below.
  EXPECT_EQ(Findings(kernel), std::vector<std::string>{});

  const std::string source = Compile(kernel, false);
  // The parse check depends on rustfmt being present on the machine. Without it this block is
  // skipped, and the line comparison still runs.
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  // What an atomic gets when its semantics and scope slots are empty: relaxed ordering at GPU
  // scope. The reductions done by bulk copies differ, as an empty scope there comes out as `Sys`
  // in the expected `BulkS2cReduce` line.
  const std::string relaxed_gpu = "v2::mem::variant::Relaxed<v2::mem::variant::Gpu>";
  // Used where the space slot says `global`, and also where the form itself implies global memory:
  // the bulk copies to or from `g`, and the release forms, even `red_async_release` with its empty
  // space slot.
  const std::string g = Addr("v2::Global", "buffers.pointer_N.clone()");
  // The same pointer as `g`, but with an empty space slot on an atomic, a `red` or a bulk store.
  // The slot decides the address type, not the global scope in the pointer's own type.
  const std::string generic = Addr("v2::Generic", "buffers.pointer_N.clone()");
  const std::string s = Addr("v2::Shared", "raw_shared_pointer_N");
  // The constant 128 reaches the engine as a broadcast register and not as a literal. With
  // counters normalized it reads the same as the scalar `x`, so the separate name just marks which
  // operand is the size.
  const std::string size = Reg("broadcast_N");
  // Several parts are derived. Report pattern `ff` becomes 255, and a copy without one has 0.
  // `bf16x2` with `v4` gives 4 x 2 = 8 half lanes. A `b128` st.async payload is split into 128 /
  // 32 = 4 words, while `v2` of `b32` gives 2. In st.async and red.async the barrier, last in the
  // PTX operands, moves ahead of the data. `cp_async_wait_all` yields two lines, a commit and then
  // a wait for 0 pending groups, so the list is one longer than the body.
  EXPECT_EQ(EngineLines(source), (std::vector<std::string>{
      "let decoded_atomic_result_N = v2::mem::atom::<v2::mem::variant::Atom<v2::reg::variant::U32, v2::Global, "
      "v2::mem::variant::Add, " + relaxed_gpu + ">>" + Warp() + "(" + g + ", " + Reg("broadcast_N") + ")).await?;",
      "let decoded_atomic_result_N = v2::mem::atom::<v2::mem::variant::Atom<v2::reg::variant::U32, v2::Generic, "
      "v2::mem::variant::Maximum, v2::mem::variant::Release<v2::mem::variant::Sys>>>" + Warp() + "(" + generic + ", " +
          Reg("broadcast_N") + ")).await?;",
      "v2::mem::red::<v2::mem::variant::Red<v2::reg::variant::U32, v2::Global, v2::mem::variant::Add, " + relaxed_gpu +
          ">>" + Warp() + "(" + g + ", " + Reg("broadcast_N") + ")).await?;",
      "let decoded_atom_cas_result_N = v2::mem::atom::<v2::mem::variant::AtomCas<v2::reg::variant::U16, v2::Global, " +
          relaxed_gpu + ">>" + Warp() + "(" + g + ", " + Reg("load_N") + ", " + Reg("load_N") + ")).await?;",
      "let decoded_atom_cas_result_N = v2::mem::atom::<v2::mem::variant::AtomCas<v2::mem::variant::U64x2, v2::Generic, "
      "v2::mem::variant::AcqRel<v2::mem::variant::Cluster>>>" + Warp() + "(" +
          Addr("v2::Generic", "(buffers.pointer_N.clone()).with_pointee_itemsize(16_usize)") + ", " + Reg("load_N") +
          ", " + Reg("load_N") + ")).await?;",
      "let decoded_vector_atomic_result_N = v2::mem::atom::<v2::mem::variant::Atom<v2::mem::variant::F32x4, v2::Global, "
      "v2::mem::variant::Add, " + relaxed_gpu + ">>" + Warp() + "(" + Addr("v2::Global", "decoded_vector_atomic_pointer_N") +
          ", " + Reg("decoded_vector_atomic_operand_N") + ")).await?;",
      "v2::mem::red::<v2::mem::variant::Red<v2::mem::variant::HalfVector<v2::mem::variant::Bf16, 8>, v2::Generic, "
      "v2::mem::variant::Maximum, " + relaxed_gpu + ">>" + Warp() + "(" + Addr("v2::Generic", "decoded_vector_atomic_pointer_N") +
          ", " + Reg("decoded_vector_atomic_operand_N") + ")).await?;",
      "v2::async_copy::cp_async_bulk::<v2::async_copy::variant::BulkG2sCta<255>>" + Warp() + "(" + s + ", " + g + ", " +
          size + ", " + s + "))?;",
      "v2::async_copy::cp_async_bulk::<v2::async_copy::variant::BulkG2sCta<0, " + relaxed_gpu + ">>" + Warp() + "(" + s +
          ", " + g + ", " + size + ", " + s + "))?;",
      "v2::async_copy::cp_async_bulk::<v2::async_copy::variant::BulkG2sClusterMulticast>" + Warp() + "(" + s + ", " + g +
          ", " + size + ", " + s + ", " + Reg("broadcast_N") + "))?;",
      "v2::async_copy::cp_reduce_async_bulk::<v2::async_copy::variant::BulkS2cReduce<u32, v2::mem::variant::Add, "
      "v2::mem::variant::Sys>>" + Warp() + "(" + s + ", " + s + ", " + size + ", " + s + "))?;",
      "v2::async_copy::cp_async_bulk::<v2::async_copy::variant::BulkS2gMasked>" + Warp() + "(" + g + ", " + s + ", " +
          size + ", " + Reg("broadcast_N") + "))?;",
      "v2::async_copy::cp_reduce_async_bulk::<v2::async_copy::variant::BulkS2gReduce<v2::reg::variant::I32, "
      "v2::async_copy::variant::ReduceMin, v2::mem::variant::Cta>>" + Warp() + "(" + g + ", " + s + ", " + size + "))?;",
      "v2::mem::st_bulk::<v2::mem::variant::StBulkZeroGeneric>" + Warp() + "(" + generic + ", " + Reg("broadcast_N") + "))?;",
      "v2::async_copy::cp_async_mbarrier_arrive::<v2::async_copy::variant::CpAsyncMbarrierArrive>" + Warp() + s + ")?;",
      "v2::async_copy::cp_async_bulk_commit_group(warp, v2_context(ctx), SITE)?;",
      "v2::async_copy::cp_async_bulk_wait_group::<v2::async_copy::variant::BulkWaitGroupRead>" + Warp() + "0_i64).await?;",
      "v2::async_copy::cp_async_commit_group(warp, v2_context(ctx), SITE)?;",
      "v2::async_copy::cp_async_wait_group::<v2::async_copy::variant::CpAsyncWaitGroup>" + Warp() + "0_i64).await?;",
      "v2::async_copy::st_async::<v2::async_copy::variant::StAsyncClusterMappedCompleteTxBytes<2>>" + Warp() + "(" + s +
          ", " + s + ", [" + Reg("st_async_word_N") + ", " + Reg("st_async_word_N") + "]))?;",
      "v2::async_copy::st_async::<v2::async_copy::variant::StAsyncClusterMappedCompleteTxBytes<4>>" + Warp() + "(" + s +
          ", " + s + ", [" + Reg("st_async_word_N") + ", " + Reg("st_async_word_N") + ", " + Reg("st_async_word_N") +
          ", " + Reg("st_async_word_N") + "]))?;",
      "v2::async_copy::red_async::<v2::async_copy::variant::RedAsync<u32, v2::mem::variant::Increment>>" + Warp() + "(" +
          s + ", " + s + ", " + Reg("broadcast_N") + "))?;",
      "v2::async_copy::st_async::<v2::async_copy::variant::StRelease<v2::mem::variant::Gpu, 32, false>>" + Warp() + "(" +
          g + ", " + Reg("WarpValue::from_fn_copy(|lane| broadcast_N[lane] as u64)") + "))?;",
      "v2::async_copy::red_async::<v2::async_copy::variant::RedRelease<v2::mem::variant::Sys, 64, true>>" + Warp() + "(" +
          g + ", " + Reg("WarpValue::from_fn_copy(|lane| broadcast_N[lane] as u64)") + "))?;",
      "let atomic_scalar_N = v2::mem::atom::<v2::mem::variant::Atom<v2::reg::variant::U32, v2::Generic, "
      "v2::mem::variant::Add, " + relaxed_gpu + ">>" + Warp() + "(" + generic + ", " + Reg("broadcast_N") + ")).await?;",
      "let atomic_cas_N = v2::mem::atom::<v2::mem::variant::AtomCas<v2::reg::variant::U32, v2::Generic, " + relaxed_gpu +
          ">>" + Warp() + "(" + generic + ", " + Reg("atomic_scalar_N") + ", " + Reg("broadcast_N") + ")).await?;",
  }));
}

// Compiles for the race checker and compares the generated block that collects the allocations the
// kernel may write.
TEST(AtomicBulkExports, WritesSeedTheRaceChecker) {
  // Destinations in two global buffers, and writes through the pointer
  // parameter: an atomic, a shared-to-global copy and a release store.
  const Vars v = MakeVars();
  // A and H are written as the destinations of atomics, so they appear in the seed although
  // neither is the target of a memory instruction. F and Q are parameters too but are not written,
  // and the expected index list leaves them out.
  const Any kernel = KernelOf(v, {
      Call("vura.ptx.atom_form", {v.at(v.a, 0), v.g, v.x}, {"", "", "global", "add", "u32", ""}),
      Call("vura.ptx.atom_cas", {v.at(v.h, 0), v.g, v.at(v.h, 1), v.at(v.h, 2)}, {"", "", "global", "b16"}),
      Call("vura.ptx.cp_async_bulk_s2g_form", {v.g, v.s, I32(64)}, {"", "", "", "", ""}),
      Call("vura.ptx.st_async_release", {v.g, v.x}, {"release", "gpu", "global", "", "b32"}),
  });
  const std::string source = Compile(kernel, true);
  const size_t at = source.find("let global_write_allocations = ");
  // Has to stop the test here: `substr` throws when it is given `npos` as its start.
  ASSERT_NE(at, std::string::npos);
  // Cuts from the declaration through the closing `writes }`, whose 8 characters are the `+ 8`.
  // Earlier uses of the vector, such as `writes.push` and `let mut writes =`, do not match this
  // marker, so the search stops at the end of the block.
  const std::string seed = source.substr(at, source.find("writes }", at) + 8 - at);
  // The buffers are known to be global, so their indices are fixed in the text. What the pointer
  // refers to is settled at run time: a global view adds its own allocation, and anything else
  // adds the whole of `allocation_ids`. `pointer_0` is listed once although several statements
  // write through it.
  EXPECT_EQ(seed,
            "let global_write_allocations = { let mut writes = [0, 1].map(|index: usize| match &buffers.buffers[index] {\n"
            "                    RuntimeBuffer::Global(view) => view.allocation(),\n"
            "                    _ => unreachable!(\"statically global buffer\"),\n"
            "                }).to_vec(); match buffers.pointer_0.buffer() { RuntimeBuffer::Global(view) => "
            "writes.push(view.allocation()), _ => writes.extend_from_slice(&allocation_ids), }; writes }");
}

// A refusal belongs to the kernel: the call succeeds and the reason is found among the kernel's
// findings. The next test covers texts that fail the module as a whole.
TEST(AtomicBulkExports, RefusalsAreUnsupportedReasons) {
  // `make` builds the statement from the Vars it is given, so that the call uses the very nodes
  // KernelOf declares and allocates.
  struct Case {
    std::string name;
    std::function<Any(const Vars&)> make;
    std::string reason;
  };
  // Some rows sit next to an accepted call of the first test. The st.async row asks for `v2` of
  // `b128`, 2 x 16 = 32 bytes, where a single `b128` is accepted. The wait row passes `x` as its
  // count where a constant 0 is accepted. The ignored-byte row gives one count and leaves the
  // modifier slot empty.
  const Case cases[] = {
      {"add of a signed 64-bit value",
       [](const Vars& v) { return Call("vura.ptx.red", {v.g, v.y}, {"", "", "", "add", "s64", ""}); },
       "vura.ptx.red has unsupported add.s64 signature"},
      {"vector atomic in shared memory",
       [](const Vars& v) {
         // Four sources match `v4`, and a uint32 holds the two halves of `f16x2`, so the state
         // space is the part left to refuse.
         return Call("vura.ptx.red_vec_half", {v.g, v.x, v.x, v.x, v.x}, {"", "", "shared::cta", "add", "f16x2", "v4", "noftz", ""});
       },
       "vura.ptx.red_vec_half has unsupported state space \"shared::cta\""},
      {"CUDA add of a 64-bit signed value",
       [](const Vars& v) {
         // Result and value have the same type, so the refusal is about int64 itself and not about
         // a mismatch between the two.
         return build::Evaluate(build::Call("vura.cuda.atomic_add", {v.g, build::Var("z", "int64")}, build::PrimType("int64")));
       },
       "vura.cuda.atomic_add requires matching supported operands, got result=\"int64\", value=\"int64\""},
      {"report on a shared-to-cluster copy",
       [](const Vars& v) { return Call("vura.ptx.cp_async_bulk_s2c_report", {v.s, v.s, I32(64), v.s}, {"", "", "", "mbarrier::report::1"}); },
       "vura.ptx.cp_async_bulk_s2c cannot carry a report pattern in this copy form"},
      {"one ignored-byte count",
       [](const Vars& v) { return Call("vura.ptx.cp_async_bulk_g2s_cta_ignore_left", {v.s, v.g, I32(64), v.s, v.x}, {"", "", "", "", ""}); },
       "vura.ptx.cp_async_bulk_g2s_cta ignore_oob modifier and ignored-byte operands disagree"},
      {"wait for a count known at run time",
       [](const Vars& v) { return Call("vura.ptx.cp_async_wait_group", {v.x}, {"wait_group"}); },
       "vura.ptx.cp_async_wait_group.pending_group_count must be static"},
      {"st.async of 32 bytes",
       [](const Vars& v) { return Call("vura.ptx.st_async_vec", {v.s, v.at(v.q, 0), v.at(v.q, 1), v.s}, {"", "", "mbarrier::complete_tx::bytes", "v2", "b128"}); },
       "vura.ptx.st_async_vec requires a 4, 8, or 16-byte payload"},
      {"release store at CTA scope",
       [](const Vars& v) { return Call("vura.ptx.st_async_release", {v.g, v.x}, {"release", "cta", "global", "", "b32"}); },
       "vura.ptx.st_async_release requires global release.gpu/sys (MMIO: sys)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vars v = MakeVars();
    std::vector<std::string> reasons = Findings(KernelOf(v, {c.make(v)}));
    // Exactly one reason is required: none would make the access below invalid, and a second would
    // mean the row trips over something besides its subject. A failure here ends the whole test,
    // so the remaining rows do not run.
    ASSERT_EQ(reasons.size(), 1u);
    // Just the end is compared, so text in front of the reason does not matter; the full reason is
    // printed on failure.
    EXPECT_TRUE(reasons[0].ends_with(c.reason)) << reasons[0];
  }
}

// Covers texts that make the analyze call itself fail or report a module error, in contrast to the
// per-kernel reasons of the previous test.
TEST(AtomicBulkExports, MalformedOrUnmodeledPayloadTextsFailTheModule) {
  struct Case {
    std::string name;
    std::function<Any(const Vars&)> make;
    std::string error;  // kind: message
  };
  const Case cases[] = {
      {"report wider than 64 bits",
       [](const Vars& v) {
         // The digits are read as hexadecimal, as `ff` is read as 255 in the first test. The
         // leading 1 in front of the f digits takes the value past 64 bits.
         return Call("vura.ptx.cp_async_bulk_g2s_cta_report", {v.s, v.g, I32(64), v.s}, {"", "", "", "", "mbarrier::report::1ffffffffffffffff", ""});
       },
       "ValueError: invalid literal for int() with base 16: \"1ffffffffffffffff\""},
      {"reduction type without a register marker",
       [](const Vars& v) { return Call("vura.ptx.cp_reduce_async_bulk_s2g", {v.g, v.s, I32(64)}, {"add", "e4m3", "", ""}); },
       "ValueError: PTX type e4m3 has no register marker"},
      {"red.async of a 64-bit signed maximum",
       [](const Vars& v) { return Call("vura.ptx.red_async", {v.s, build::Var("z", "int64"), v.s}, {"max", "s64"}); },
       "ValueError: red.async has no scalar carrier for int64"},
      {"st.async type without a width",
       [](const Vars& v) { return Call("vura.ptx.st_async", {v.s, v.x, v.s}, {"", "", "mbarrier::complete_tx::bytes", "bx"}); },
       "ValueError: st.async type width"},
      {"reduction scope outside the model",
       [](const Vars& v) { return Call("vura.ptx.cp_reduce_async_bulk_s2g", {v.g, v.s, I32(64)}, {"add", "f32", "block", ""}); },
       "unmodeled: vura.ptx.cp_reduce_async_bulk_s2g reduction scope \"block\" is not modeled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vars v = MakeVars();
    // The export is called directly because both ways of failing have to be seen: a nonzero return
    // code, or a normal return whose result carries an error entry.
    e2e::Outcome out = Frontend().Call("talvex_analyze_module", {build::Array({KernelOf(v, {c.make(v)})}), EmptySchema()});
    // `returned` stands for a call that failed in neither way. It equals no expected text, so an
    // accepted payload shows up as a readable mismatch.
    std::string seen = out.rc != 0 ? out.kind() + ": " + out.message() : "returned";
    // The result is looked into just when the call returned normally. An error entry is put into
    // the same `kind: message` form as a raised error, so the table need not say which way a row
    // fails.
    if (out.rc == 0 && !Entry(out.result, "error").is_none()) {
      const Any error = Entry(out.result, "error");
      seen = std::string(Entry(error, "kind").as_str()) + ": " + std::string(Entry(error, "message").as_str());
    }
    EXPECT_EQ(seen, c.error);
  }
}

}  // namespace
}  // namespace atomic_bulk_exports_test
