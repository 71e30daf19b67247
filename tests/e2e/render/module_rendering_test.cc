// The generated module as the host receives it from the compile export:
// the entry points of each build kind, the names and texts of one and two
// kernels, the prepare-function setup of parameters and shared memory, and
// that every module parses as Rust.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace module_rendering_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;
using e2e::EmptySchema;
using e2e::Entry;
using e2e::Item;
using e2e::Kernel;

// Every export call in these tests goes through this one accessor, so they all run against
// whatever library instance FrontendWithTestHost returns.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// The tests fill this by position, as in {true, "racecheck"} or {false, "", thresholds}, so the
// order of the fields matters and a new one belongs at the end.
struct Build {
  bool analysis_capable = false;
  // The name is matched with its case: an analysis build given "RaceCheck" still gets the
  // synccheck entry point, and only "racecheck" selects the other one. A numeric build ignores it.
  std::string checker;  // none when empty
  // Split thresholds that differ from the defaults, by key.
  std::vector<std::pair<std::string, int64_t>> thresholds = {};
};

// The defaults of the thresholds export with `overrides` in place.
Any Thresholds(const std::vector<std::pair<std::string, int64_t>>& overrides) {
  // The defaults are read from the library rather than written here, so a test names only the
  // thresholds it changes and the others follow the library.
  Any defaults = Frontend().Call("talvex_split_thresholds", {}).result;
  if (overrides.empty()) return defaults;
  // With overrides the map is rebuilt from exactly these names. A threshold left out here would be
  // missing from the map sent to the compiler, and an override under a name not listed has no
  // effect.
  const char* keys[] = {"_ROOT_UNIFORM_IF_SPLIT_MIN_LINES", "_ROOT_SYNC_SPLIT_MIN_LINES",
                        "_ROOT_SYNC_SPLIT_TARGET_LINES", "_ROOT_ASYNC_SPLIT_MIN_LINES",
                        "_ROOT_ASYNC_SPLIT_TARGET_LINES", "_INNER_UNIFORM_IF_SPLIT_MIN_LINES",
                        "_INNER_ASYNC_SPLIT_MIN_LINES", "_INNER_VARYING_IF_SPLIT_MIN_LINES",
                        "_INNER_FOR_BODY_SPLIT_MIN_LINES", "_MAX_TRANSFER_SPLIT_FOR_EXTENT",
                        "_LARGE_TRANSFER_FOR_BODY_SPLIT_MIN_LINES", "_MAX_LARGE_TRANSFER_FOR_BODY_SPLIT_EXTENT",
                        "_INNER_ASYNC_SPLIT_TARGET_LINES", "_ANALYSIS_INNER_ASYNC_SPLIT_TARGET_LINES"};
  std::vector<std::pair<Any, Any>> entries;
  for (const char* key : keys) {
    Any value = Entry(defaults, key);
    for (const auto& [name, override_value] : overrides) {
      // The comparison is by text, since name is a std::string. The loop does not stop at a match,
      // so when a key is overridden twice the later value wins.
      if (name == key) value = Any::Int(override_value);
    }
    entries.emplace_back(Any::Str(key), value);
  }
  return build::Map(entries);
}

// The generated source of `kernels`, which must render.
std::string Compile(std::vector<Any> kernels, const Build& kind = {}) {
  // The thresholds are sent on every compile, changed or not, so a default build and a split build
  // differ only in the values of that map.
  std::vector<std::pair<Any, Any>> flags = {
      {Any::Str("talvex_abi_version"), Any::Int(3)},
      {Any::Str("split_thresholds"), Thresholds(kind.thresholds)},
      {Any::Str("analysis_capable"), Any::Bool(kind.analysis_capable)}};
  // The key is left out altogether when no checker is named, rather than sent with an empty
  // string.
  if (!kind.checker.empty()) flags.emplace_back(Any::Str("analysis_checker"), Any::Str(kind.checker));
  e2e::Outcome out =
      Frontend().Call("talvex_compile_module", {build::Array(std::move(kernels)), EmptySchema(), build::Map(flags)});
  // This has to be an EXPECT: gtest's ASSERT macros return without a value, which does not compile
  // in a function that returns a string.
  EXPECT_EQ(out.rc, 0) << out.kind() << ": " << out.message();
  Any value = Entry(out.result, "value");
  // A kernel that cannot be rendered still comes back with rc 0. The failure sits in item 4 of the
  // value and the source in item 3, so both rc and this item have to be checked.
  if (!Item(value, 4).is_none()) ADD_FAILURE() << "rendering failed: " << Entry(Item(value, 4), "message").as_str();
  // Without a source the caller gets an empty string, on which its checks for expected text fail,
  // instead of a string being read out of none.
  if (Item(value, 3).is_none()) return "";
  std::string source(Item(value, 3).as_str());
  // The parse check depends on rustfmt being installed. Without it the tests still compare text
  // but do not show that the module is valid Rust.
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    // Dereferencing errors here is sound because gtest evaluates the streamed message only when
    // the expectation fails, which is when the optional holds a value.
    EXPECT_FALSE(errors.has_value()) << *errors << "\n" << source;
  }
  return source;
}

// The match is exact, including indentation and line breaks, so a part that spans several lines
// also pins that those lines follow each other with nothing between them.
bool Has(const std::string& source, const std::string& part) { return source.find(part) != std::string::npos; }

// Placeholders other than the two the host fills.
size_t UnfilledPlaceholders(std::string source) {
  // The source is taken by value because the host's placeholders are cut out of it before
  // counting; the caller's string stays whole for its own checks and failure messages.
  for (const std::string host : {"__TALVEX_MODULE__", "__TALVEX_CACHE_KEY__"}) {
    for (size_t at = source.find(host); at != std::string::npos; at = source.find(host)) source.erase(at, host.size());
  }
  size_t n = 0;
  // The leading double underscore keeps ordinary identifiers out of the count: "const
  // TALVEX_ABI_VERSION" has a space before TALVEX and is not matched.
  for (size_t at = source.find("__TALVEX_"); at != std::string::npos; at = source.find("__TALVEX_", at + 1)) ++n;
  return n;
}

Any Void() { return build::PrimType("void"); }
// The smallest body that uses a parameter. It renders as three lines, an if on the negated
// condition, the return of an error and the closing brace, and the split tests count on that
// length.
Any Trap(Any condition) {
  return build::Evaluate(build::Call("vura.cuda.trap_when_assert_failed", {std::move(condition)}, Void()));
}
// The symbol given here is what the generated table of kernel names shows, and it also appears in
// rendering errors, as in "kernel:span:".
Any Named(std::string_view name, std::vector<Any> params, Any body) {
  return Kernel(std::move(params), std::move(body), {{Any::Str("global_symbol"), Any::Str(std::string(name))}});
}

TEST(ModuleRendering, EmptyModuleInEachBuild) {
  // The text runs from the first registration to the closing Ok(()), so it pins the order of the
  // three functions and that nothing is registered after them.
  const std::string numeric_exports =
      "    module.add_function(wrap_pyfunction!(metadata, module)?)?;\n"
      "    module.add_function(wrap_pyfunction!(run, module)?)?;\n"
      "    module.add_function(wrap_pyfunction!(advance_phase, module)?)?;\n    Ok(())";
  struct Case {
    Build kind;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Each row lists text that must and must not appear. Numeric builds register metadata, run and
  // advance_phase; analysis builds end with a single phase function, for synccheck unless the
  // checker is exactly "racecheck", and carry no run_impl.
  const std::vector<Case> cases = {
      {{false, ""}, {numeric_exports, "fn run_impl(", "talvex_local_ld_f32", "[0, 0)"},
       {"talvex-analysis-entrypoints", "native_synccheck_phase", "native_racecheck_phase"}},
      // The checker selects nothing in a numeric build.
      {{false, "racecheck"}, {numeric_exports}, {"native_racecheck_phase", "talvex-analysis-entrypoints"}},
      {{true, ""},
       {"    module.add_function(wrap_pyfunction!(native_synccheck_phase, module)?)?;\n    Ok(())",
        "// talvex-analysis-entrypoints:begin\n// talvex-synccheck-entrypoint:begin\n",
        "// talvex-synccheck-entrypoint:end\n\n\n// talvex-analysis-entrypoints:end"},
       {"fn run_impl(", "native_racecheck_phase", "talvex_local_ld_f32", "talvex-numeric-entrypoints"}},
      {{true, "RaceCheck"}, {"native_synccheck_phase"}, {"native_racecheck_phase"}},
      {{true, "racecheck"},
       {"    module.add_function(wrap_pyfunction!(native_racecheck_phase, module)?)?;\n    Ok(())",
        "with_complete_global_write_seed(py, |full_global_write_seed| {"},
       {"fn run_impl(", "native_synccheck_phase"}},
  };
  for (const Case& c : cases) {
    // The build kind is put in front of each failure, for example "1 racecheck", because all the
    // rows share the same expectations below.
    SCOPED_TRACE(std::to_string(c.kind.analysis_capable) + " " + c.kind.checker);
    std::string source = Compile({}, c.kind);
    // The match is anchored at the start because Rust accepts inner attributes such as
    // #![allow(warnings)] only ahead of the items of a file.
    EXPECT_TRUE(source.starts_with("#![allow(warnings)]\n#![feature(optimize_attribute)]\n\n"
                                   "// talvex-engine-imports:begin\nuse talvex_engine::artifact_support::*;\n"));
    // With no kernels both tables are empty: the names and the per-kernel triples that OneKernel
    // and TwoKernels expect to be filled.
    EXPECT_TRUE(Has(source, "        &[],\n        &[],\n    )\n}")) << source;
    EXPECT_TRUE(Has(source, "const TALVEX_ABI_VERSION: u32 = 3;"));
    EXPECT_TRUE(Has(source, "fn __TALVEX_MODULE__(module: &Bound<'_, PyModule>) -> PyResult<()> {"));
    EXPECT_TRUE(Has(source, "const CACHE_KEY: &str = \"__TALVEX_CACHE_KEY__\";"));
    // Together with the two checks above, this shows that the module name and the cache key are
    // the only placeholders left for the host.
    EXPECT_EQ(UnfilledPlaceholders(source), 0u) << source;
    for (const std::string& part : c.present) EXPECT_TRUE(Has(source, part)) << part;
    // An empty source would pass every one of these, so they mean something only next to the
    // checks for present text.
    for (const std::string& part : c.absent) EXPECT_FALSE(Has(source, part)) << part;
  }
}

// A kernel of one warp with a bool scalar `b`, an int32 scalar `n` and a
// float32 global buffer A of shape [n, 4].
struct ScalarKernel {
  // The variables are members so that the parameter list, the shape of A and the body all refer to
  // the same nodes. n must be declared before a, because members are initialised in order and a's
  // shape uses n.
  Any b = build::Var("b", "bool");
  Any n = build::Var("n", "int32");
  Any a = build::BufferVar("A", "float32", {n, build::IntImm("int32", 4)}, "global");

  // The parameter order b, n, A sets the generated numbering. Scalars and buffers are counted
  // separately, so b is scalar_0, n is scalar_1 and A is buffer_0.
  Any Make(std::string_view name) const {
    Any iter = build::Node("vura.IterVar", {{"var", build::Var("threadIdx.x", "int32")},
                                            {"iter_type", Any::Int(1)},
                                            {"thread_tag", Any::Str("threadIdx.x")}});
    // The attribute binds threadIdx.x over the whole body, which is why the rendered warp function
    // computes a per-lane thread index before it tests b.
    Any body = build::Node("vura.AttrStmt", {{"node", iter},
                                             {"attr_key", Any::Str("thread_extent")},
                                             {"value", build::IntImm("int32", 64)},
                                             {"body", Trap(b)}});
    return Named(name, {b, n, a}, body);
  }
};

TEST(ModuleRendering, OneKernel) {
  ScalarKernel k;
  std::string source = Compile({k.Make("scale")});
  // n shows up twice: as scalar_1, the i32 the host passes, and as shape_0, the usize extent of
  // A's first axis. The second axis is the constant 4 and needs no field.
  EXPECT_TRUE(Has(source, "#[derive(Clone)]\nstruct Kernel0Buffers {\n    buffers: Vec<RuntimeBuffer>,\n"
                          "    scalar_0: bool,\n    scalar_1: i32,\n    shape_0: usize,\n}"))
      << source;
  // One contiguous string pins the order of the steps: scalars are read first, then n is read
  // again as the extent of axis 0 of A and checked against the scalar, and only then is the buffer
  // extracted with the shape [shape_0, 4]. A mismatch between n and A's real extent is thus
  // reported before A is used.
  const std::string setup =
      "        .map_err(|error| PyRuntimeError::new_err(error.to_string()))?;\n"
      "        let scalar_0 = extract_scalar_bool(\n            inputs,\n            \"b\",\n            \"bool\",\n"
      "        )?;\n"
      "        let scalar_1 = extract_scalar_i32(\n            inputs,\n            \"n\",\n            \"int32\",\n"
      "        )?;\n"
      "        let shape_0 = extract_shape_extent(\n            inputs,\n            \"n\",\n"
      "            &[(\"A\", 0)],\n        )?;\n"
      "        validate_shape_scalar(\n            \"n\",\n            scalar_1,\n            shape_0,\n        )?;\n"
      "        let buffer_0 = runtime_buffer_global(extract_buffer(\n            inputs,\n            \"A\",\n"
      "            \"float32\",\n            4,\n            &[shape_0, 4],\n            0,\n            None,\n"
      "            physical.global(),\n            allocation_ids,\n        )?);\n"
      "        let mut persistent_buffers = Vec::with_capacity(1);\n"
      "        persistent_buffers.push(buffer_0);\n"
      "    physical.global().set_readonly_proxy_tracking(false)\n";
  EXPECT_TRUE(Has(source, setup)) << source;
  // The struct is returned in an Arc, which lets many warps share one set of buffers and scalars.
  EXPECT_TRUE(Has(source, "    Ok(Arc::new(Kernel0Buffers { buffers: persistent_buffers, scalar_0, scalar_1, "
                          "shape_0 }))\n}\n\n#[inline(never)]\n\nasync fn warp_main(\n"
                          "    warp: TalVexWarpEngine,\n"));
  // Every per-lane constructor becomes its copying form.
  EXPECT_TRUE(Has(source, "    let mut ctx = artifact_warp_context(warp);\n"
                          "    let direct_thread_idx_0 = WarpValue::from_fn_copy(|lane| (ctx.warp_id_in_cta() * "
                          "WARP_SIZE + lane) as i32);\n    if !(buffers.scalar_0) {\n"));
  EXPECT_TRUE(Has(source, "fn execute_kernel(\n"));
  EXPECT_TRUE(Has(source, "        execution_policy.with_setmaxnreg_calling_initial_count(None);\n"));
  EXPECT_TRUE(Has(source, "            TalVexModuleFuture(warp_main(\n"));
  // The two tables run in parallel, with one name and one triple per kernel, in the order the
  // kernels were passed.
  EXPECT_TRUE(Has(source, "        &[\"scale\"],\n        &[(1_usize, 1_usize, 2_usize)],\n"));
  EXPECT_TRUE(Has(source, "        let buffers = prepare_kernel_0_buffers(\n"));
  // The slot for the execute function's name must have been replaced; the next check shows the
  // name that takes its place.
  EXPECT_TRUE(Has(source, "            __TALVEX_EXECUTE_FUNCTION__") == false);
  EXPECT_TRUE(Has(source, "            || {\n                execute_kernel(\n"));

  // An analysis build: the same kernel with a synccheck warp engine, its
  // warp function optimised for size and no execute function.
  std::string analysis = Compile({k.Make("scale")}, {true, ""});
  // The optimize attribute is unstable in Rust, which is why each module starts by enabling the
  // optimize_attribute feature.
  EXPECT_TRUE(Has(analysis, "#[inline(never)]\n#[optimize(size)]\nasync fn warp_main(\n"
                            "    warp: SyncCheckWarpEngine,\n"));
  EXPECT_FALSE(Has(analysis, "fn execute_kernel("));
  EXPECT_TRUE(Has(analysis, "                    TalVexModuleFuture(warp_main(\n"));
  EXPECT_TRUE(Has(analysis, "            let fixed_trace_eligible = true;\n"));
  std::string race = Compile({k.Make("scale")}, {true, "racecheck"});
  EXPECT_TRUE(Has(race, "    warp: RaceCheckWarpEngine,\n"));
  // The body only tests b and never stores to A, so the list of written global allocations is
  // empty and the array literal has no elements.
  EXPECT_TRUE(Has(race, "                let global_write_allocations = [].map(|index: usize| match "
                        "&buffers.buffers[index] {\n"))
      << race;
}

TEST(ModuleRendering, TwoKernels) {
  // Both kernels use the parameter names b, n and A, so the generated inputs need a prefix to stay
  // apart: "k0:A" for the first kernel and "k1:A" for the second.
  ScalarKernel first, second;
  // The quote in the second name checks escaping. Written as it is, it would end the Rust string
  // literal early; the module must contain second\"kernel in each place the name is used.
  std::string source = Compile({first.Make("first"), second.Make("second\"kernel")});
  // With more than one kernel every generated function carries its kernel's index. The phases are
  // the kernel indices, so two kernels give the valid range [0, 2).
  for (const std::string part : {
           "struct Kernel0Buffers {", "struct Kernel1Buffers {", "fn prepare_kernel_0_buffers(",
           "fn prepare_kernel_1_buffers(", "async fn kernel_0_warp_main(", "async fn kernel_1_warp_main(",
           "fn execute_kernel_0(", "fn execute_kernel_1(", "            \"k1:b\",\n", "            \"k0:A\",\n",
           "            &[(\"k1:A\", 0)],\n", "        &[\"first\", \"second\\\"kernel\"],\n",
           "        &[(1_usize, 1_usize, 2_usize), (1_usize, 1_usize, 2_usize)],\n",
           "    if selected_phase.is_none() || selected_phase >= Some(1_usize) {\n",
           "            1_usize,\n            2_usize,\n            topology,\n", "            \"second\\\"kernel\",\n",
           "\"TalVex selected phase {phase_index} is outside [0, 2)\""}) {
    EXPECT_TRUE(Has(source, part)) << part;
  }
  // The indexed functions do not match this text, because "fn " is followed there by kernel_0_ or
  // kernel_1_ and not by warp_main.
  EXPECT_FALSE(Has(source, "fn warp_main("));
  EXPECT_FALSE(Has(source, "fn execute_kernel("));
  std::string analysis = Compile({first.Make("first"), second.Make("second")}, {true, ""});
  EXPECT_TRUE(Has(analysis, "        1_usize => {\n")) << analysis;
  EXPECT_TRUE(Has(analysis, "TalVexModuleFuture(kernel_1_warp_main(\n"));
  // The same input renders the same bytes.
  EXPECT_EQ(Compile({first.Make("first"), second.Make("second\"kernel")}), source);
}

// Shared allocations are placed one after the other at their alignment (64
// bytes here) in one CTA block; its handles are made cluster-local per
// cluster.
TEST(ModuleRendering, SharedMemoryBlock) {
  // small takes 100 bytes and tile 16 floats, or 64 bytes. small starts at 0, the next multiple of
  // 64 after 100 is 128, so tile starts there and the block ends at 128 + 64 = 192.
  Any small = build::BufferVar("small", "uint8", {build::IntImm("int32", 100)}, "shared");
  Any tile = build::BufferVar("tile", "float32", {build::IntImm("int32", 16)}, "shared");
  Any b = build::Var("b", "bool");
  std::vector<Any> body;
  // The order of the allocations fixes both the offsets and the numbering, so small becomes
  // buffer_0 and tile buffer_1.
  for (const Any& buffer : {small, tile}) {
    body.push_back(build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}}));
  }
  // The shared buffers are allocated in the body and are not parameters; b is the only one, and
  // the trap gives it a use.
  body.push_back(Trap(b));
  std::string source = Compile({Named("shared", {b}, build::Seq(body))});
  // In each runtime_buffer_shared call the start and the size of the buffer are its own, while 192
  // is the size of the whole block and is the same for both.
  for (const std::string part : {
           "        let talvex_cta_shared_backing = Arc::new(allocate_cta_shared(&physical, topology, 192)"
           ".map_err(|error| PyValueError::new_err(error.to_string()))?);\n",
           "        let buffer_0 = runtime_buffer_shared(\n            talvex_cta_shared_backing.clone(),\n"
           "            0,\n            100,\n            192,\n            0,\n        );\n",
           "        let buffer_1 = runtime_buffer_shared(\n            talvex_cta_shared_backing.clone(),\n"
           "            128,\n            64,\n            192,\n            128,\n        );\n",
           "        persistent_buffers.push(buffer_0);\n        persistent_buffers.push(buffer_1);\n",
           "impl Kernel0Buffers {\n    fn with_local_shared_handles(&self) -> Self {\n"
           "        let mut local = self.clone();\n"
           "        localize_shared_buffer_handles(local.buffers.iter_mut());\n        local\n    }\n}",
           "    let mut cluster_buffers = std::collections::BTreeMap::new();\n",
           "            let buffers = cluster_buffers\n"
           "            .entry(artifact_warp_context(&warp).cluster_id())\n"}) {
    EXPECT_TRUE(Has(source, part)) << part << "\n" << source;
  }
}


namespace more {

Any Alloc(const Any& buffer) {
  return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
}

// The rendering failure's message, or "" when the module rendered.
std::string RenderingFailure(Any kernel) {
  // Unlike Compile, this helper leaves out analysis_capable and expects that rendering may fail,
  // so it reports no test failure for it and returns the message to be compared.
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  e2e::Outcome out = Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags});
  // This holds for kernels that are refused as well, since a rendering failure is returned as data
  // and not as a failed call.
  EXPECT_EQ(out.rc, 0) << out.message();
  Any failure = Item(Entry(out.result, "value"), 4);
  return failure.is_none() ? "" : std::string(Entry(failure, "message").as_str());
}

// Warp-private buffers are slices of per-kind tables; consecutive storages
// of one kind whose slices follow each other are taken as one range.
TEST(ModuleRendering, PrivateBuffersAndPersistentRuns) {
  Any b = build::Var("b", "bool");
  // The scope names and the generated table names cross over: "local" buffers such as this one go
  // to the REGISTER tables, while "local_scalar" buffers go to the LOCAL tables.
  Any r0 = build::BufferVar("r0", "float32", {build::IntImm("int32", 4)}, "local");
  Any r1 = build::BufferVar("r1", "int32", {build::IntImm("int32", 2)}, "local");
  // The shared buffer stands between r1 and r2 to break the run of register buffers, so that two
  // separate ranges have to be generated.
  Any s = build::BufferVar("s", "float32", {build::IntImm("int32", 8)}, "shared");
  Any r2 = build::BufferVar("r2", "float32", {build::IntImm("int32", 1)}, "local");
  Any q = build::BufferVar("q", "int32", {build::IntImm("int32", 1)}, "local_scalar");
  // The allocations give five storages in order. r0 and r1 become register_buffers[0..2], s is
  // pushed by itself as buffer_2, named after its position among all five, r2 becomes
  // register_buffers[2..3] and q local_buffers[0..1].
  std::string source = Compile({Named("private", {b}, build::Seq({Alloc(r0), Alloc(r1), Alloc(s), Alloc(r2), Alloc(q), Trap(b)}))});
  // The lengths are in bytes at four bytes an element: 4, 2 and 1 elements give 16, 8 and 4. Each
  // descriptor is (backing, byte offset, byte length), and here every buffer has a backing of its
  // own, so all the offsets are 0.
  for (const std::string part : {
           "static KERNEL_0_LOCAL_BACKING_BYTE_LENGTHS: &[usize] = &[4_usize];\n"
           "static KERNEL_0_REGISTER_BACKING_BYTE_LENGTHS: &[usize] = &[16_usize, 8_usize, 4_usize];\n"
           "static KERNEL_0_LOCAL_BUFFER_DESCRIPTORS: &[(usize, usize, usize)] = &[(0_usize, 0_usize, 4_usize)];\n"
           "static KERNEL_0_REGISTER_BUFFER_DESCRIPTORS: &[(usize, usize, usize)] = &[(0_usize, 0_usize, 16_usize), "
           "(1_usize, 0_usize, 8_usize), (2_usize, 0_usize, 4_usize)];\n\n#[derive(Clone)]\nstruct Kernel0Buffers {",
           "        let mut register_backings =\n            Vec::with_capacity(KERNEL_0_REGISTER_BACKING_BYTE_LENGTHS.len());\n"
           "        for &byte_len in KERNEL_0_REGISTER_BACKING_BYTE_LENGTHS {\n            register_backings.push(\n"
           "                allocate_warp_private(physical.registers(), topology, byte_len)\n",
           "                allocate_warp_private(physical.local(), topology, byte_len)\n",
           "        let mut register_buffers = Vec::with_capacity(KERNEL_0_REGISTER_BUFFER_DESCRIPTORS.len());\n"
           "        for &(backing, byte_offset, byte_len) in KERNEL_0_REGISTER_BUFFER_DESCRIPTORS {\n"
           "            register_buffers.push(runtime_buffer_register(\n                register_backings[backing].clone(),\n",
           "        let mut persistent_buffers = Vec::with_capacity(5);\n"
           "        persistent_buffers.extend(register_buffers[0..2].iter().cloned());\n"
           "        persistent_buffers.push(buffer_2);\n"
           "        persistent_buffers.extend(register_buffers[2..3].iter().cloned());\n"
           "        persistent_buffers.extend(local_buffers[0..1].iter().cloned());\n"}) {
    EXPECT_TRUE(Has(source, part)) << part << "\n" << source;
  }
}

// The CTA shared block must fit the descriptor address space: 18 bits,
// or 19 bits (with 576 tensor-memory columns) on "sm_107a".
TEST(ModuleRendering, SharedSpanAgainstTheDescriptorAddressSpace) {
  Any b = build::Var("b", "bool");
  // Without an arch the attribute is left off the kernel, which checks the limit that applies when
  // no architecture is named. The pool is of bytes, so its extent is the size of the block.
  auto kernel = [&](int64_t bytes, std::optional<std::string> arch) {
    Any pool = build::BufferVar("pool", "uint8", {build::IntImm("int32", bytes)}, "shared");
    std::vector<std::pair<Any, Any>> attrs = {{Any::Str("global_symbol"), Any::Str("span")}};
    if (arch) attrs.emplace_back(Any::Str("vura.cuda_arch"), Any::Str(*arch));
    return Kernel({b}, build::Seq({Alloc(pool), Trap(b)}), attrs);
  };
  // 2 to the power 18 is 262144, so a block of exactly that size still fits; the limit is
  // inclusive.
  EXPECT_EQ(RenderingFailure(kernel(262144, std::nullopt)), "");
  // Sixteen bytes more are refused, and the message gives the kernel's symbol, the span and the
  // width in bits.
  EXPECT_EQ(RenderingFailure(kernel(262160, std::nullopt)),
            "kernel:span:shared-memory virtual address span 262160 exceeds the 18-bit descriptor address space");
  // The wider space doubles the limit to 524288 bytes, a size that the 18-bit case would refuse.
  EXPECT_EQ(RenderingFailure(kernel(524288, "sm_107a")), "");
  EXPECT_EQ(RenderingFailure(kernel(524304, "sm_107a")),
            "kernel:span:shared-memory virtual address span 524304 exceeds the 19-bit descriptor address space");
  // A small block is enough here, since the column capacity follows from the architecture and not
  // from the amount of shared memory.
  std::string source = Compile({kernel(64, "sm_107a")});
  EXPECT_TRUE(Has(source, "        let execution_policy = execution_policy.with_tmem_column_capacity(\n"
                          "            576,\n"));
}

// A shape axis that is neither static nor a variable is computed on the
// host side and converted with a checked conversion naming the axis.
TEST(ModuleRendering, DerivedShapeIntegers) {
  // Braces mark a placeholder in a Rust format string but mean nothing in a plain literal, so the
  // name checks that the generated input name keeps them as they are.
  Any n = build::Var("n{x}", "int32"), b = build::Var("b", "bool");
  // The extent is n * 4, so it cannot be looked up as a parameter and has to be computed from n
  // before the buffer is extracted.
  Any a = build::BufferVar("A", "float32", {build::Binary("prim.Mul", n, build::IntImm("int32", 4))}, "global");
  std::string source = Compile({Named("derived", {n, b, a}, Trap(b))});
  // The conversion to usize fails on a negative value instead of wrapping to a huge extent: n = -1
  // gives -4, and the host sees an error that names A:shape[0] and shows the value.
  EXPECT_TRUE(Has(source, "        let derived_shape_0_0 = usize::try_from(derived_shape_0_0_value).map_err(|_| {\n"
                          "            PyValueError::new_err(format!(\n"
                          "                \"A:shape[0] is negative or too large: {}\",\n"
                          "                derived_shape_0_0_value,\n            ))\n        })?;\n"))
      << source;
  EXPECT_TRUE(Has(source, "            &[derived_shape_0_0],\n"));
  EXPECT_TRUE(Has(source, "            \"n{x}\",\n"));
}

}  // namespace more

// With the split thresholds forced low, runs of the body and the body of a
// loop become helper modules, and the body calls them in their place.
TEST(ModuleRendering, SplitHelpersWithThresholdsForcedLow) {
  Any b = build::Var("b", "bool");
  Any i = build::Var("i", "int32");
  // Two traps of three lines each make a loop body of six lines, which just reaches the minimum of
  // 6 that the second case sets for splitting a loop body.
  Any loop = build::For(i, build::IntImm("int32", 0), build::IntImm("int32", 4), build::Seq({Trap(b), Trap(b)}));
  // Inside a helper the condition is a parameter, so the text tests split_arg_1 and not
  // buffers.scalar_0; the caller passes the scalar in.
  const std::string trap_1 =
      "    if !(split_arg_1) {\n        return Err(EngineError::message(\"GPU assertion condition failed\"));\n    }\n";
  struct Case {
    std::string name;
    Any body;
    std::vector<std::pair<std::string, int64_t>> thresholds;
    std::vector<std::string> parts;
  };
  // In "root runs" three traps make nine lines against a target of six, so the first helper takes
  // two traps and root_sync_1 the last one. In the loop case the helpers nest: the root helper
  // receives buffers.scalar_0 as split_arg_1 and hands it on to the loop body's helper. The async
  // helper is awaited through a future type imported under a name of its own, while the sync ones
  // are called directly.
  const Case cases[] = {
      {"root runs",
       build::Seq({Trap(b), Trap(b), Trap(b)}),
       {{"_ROOT_SYNC_SPLIT_MIN_LINES", 1}, {"_ROOT_SYNC_SPLIT_TARGET_LINES", 6}},
       {"mod talvex_split_kernel_0_root_sync_1 {\n    use super::*;\n    \n#[inline(never)]\n"
        "pub(super) fn kernel_0_root_sync_1(\n    mut ctx: WarpContext,\n    warp: &mut TalVexWarpEngine,\n"
        "    physical: PhysicalMemory,\n    buffers: Arc<Kernel0Buffers>,\n    services: KernelRuntimeServices,\n"
        "    split_arg_1: bool,\n) -> Result<WarpContext, EngineError> {\n" +
            trap_1 + "    Ok(ctx)\n}\n}\nuse talvex_split_kernel_0_root_sync_1::kernel_0_root_sync_1;",
        "    ctx = kernel_0_root_sync_0(\n        ctx,\n        warp,\n        physical.clone(),\n"
        "        buffers.clone(),\n        services.clone(),\n        buffers.scalar_0,\n    )?;\n"
        "    ctx = kernel_0_root_sync_1(\n"}},
      {"a loop body",
       build::Seq({loop, Trap(b)}),
       {{"_ROOT_ASYNC_SPLIT_MIN_LINES", 1}, {"_ROOT_ASYNC_SPLIT_TARGET_LINES", 1}, {"_INNER_FOR_BODY_SPLIT_MIN_LINES", 6}},
       {"#[inline(never)]\npub(super) fn kernel_0_inner_for_0(\n    mut ctx: WarpContext,\n"
        "    warp: &mut TalVexWarpEngine,\n    buffers: &Arc<Kernel0Buffers>,\n    split_arg_1: bool,\n"
        ") -> Result<WarpContext, EngineError> {\n" +
            trap_1 + trap_1 + "    Ok(ctx)\n}\n}\nuse talvex_split_kernel_0_inner_for_0::kernel_0_inner_for_0;",
        "            ctx = kernel_0_inner_for_0(\n                ctx,\n                warp,\n"
        "                &buffers,\n                split_arg_1,\n            )?;\n",
        "pub(super) async fn kernel_0_root_async_0(\n",
        "use talvex_split_kernel_0_root_async_0::TalVexModuleFuture as TalVexFuture_kernel_0_root_async_0;",
        "    ctx = TalVexFuture_kernel_0_root_async_0(kernel_0_root_async_0(\n        ctx,\n        warp,\n"
        "        &physical,\n        &buffers,\n        &services,\n        buffers.scalar_0,\n    )).await?;\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is compiled twice, here with the case's thresholds and below with the defaults, so
    // the thresholds alone account for the helpers.
    std::string source = Compile({Named("split", {b}, c.body)}, {false, "", c.thresholds});
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(source, part)) << part << "\n----\n" << source;
    // With the defaults nothing is split.
    EXPECT_FALSE(Has(Compile({Named("split", {b}, c.body)}), "talvex_split_"));
  }
}

// A literal that rounds beyond the largest f32 (the carrier of every float
// dtype but float64) is written as the infinity it rounds to, which Rust
// accepts where it refuses the digits; every other literal keeps its digits.
TEST(ModuleRendering, FloatLiteralsBeyondTheF32RangeAreInfinities) {
  struct Case {
    std::string dtype;
    // Held as a double for every dtype, so that values the f32 carrier cannot represent reach the
    // renderer unrounded.
    double value;
    std::string text;
  };
  // The largest f32 is about 3.40282347e38. The pair around the halfway point shows where the
  // change happens: the tie becomes infinity, while the double just below it rounds down to the
  // largest f32 and keeps its digits. 70000 is beyond float16 but fits an f32, so it keeps its
  // digits and the narrowing is left to the bit conversion. 1e300 stays because float64 has an f64
  // literal.
  const Case cases[] = {
      {"float32", 1e39, "f32::INFINITY"},
      {"float32", -1e39, "f32::NEG_INFINITY"},
      {"float32", 0x1.ffffffp127, "f32::INFINITY"},  // halfway to 2^128: the tie rounds to it
      {"float32", 0x1.fffffefffffffp127, "3.4028235677973362e38_f32"},
      {"float32", 3.4028234663852886e38, "3.4028234663852886e38_f32"},
      {"float16", 1e39, "fp16_bits_to_f32(f32_to_fp16_bits(f32::INFINITY))"},
      {"float16", 70000.0, "fp16_bits_to_f32(f32_to_fp16_bits(70000.0_f32))"},
      {"bfloat16", -1e39, "bf16_bits_to_f32(f32_to_bf16_bits(f32::NEG_INFINITY))"},
      {"float8_e4m3fn", 1e39, "float8_e4m3fn_bits_to_f32(f32_to_float8_e4m3fn_bits(f32::INFINITY))"},
      {"float8_e8m0fnu", 1e39, "float8_e8m0fnu_bits_to_f32(f32_to_float8_e8m0fnu_bits(f32::INFINITY))"},
      {"float64", 1e300, "1e300_f64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype + " " + c.text);
    Any x = build::BufferVar("X", c.dtype, {build::IntImm("int32", 4)}, "global");
    // A single store of the constant into element 0 puts the literal into the warp function
    // without any arithmetic around it.
    const std::string source =
        Compile({Kernel({x}, build::BufferStore(x, build::FloatImm(c.dtype, c.value), {build::IntImm("int32", 0)}))});
    EXPECT_TRUE(Has(source, c.text)) << source;
    // This catches the digits of 1e39 surviving anywhere else in the module; the values around the
    // f32 limit end in e38 and are covered by the check above.
    EXPECT_FALSE(Has(source, "e39_f32"));
  }
}

}  // namespace
}  // namespace module_rendering_test
