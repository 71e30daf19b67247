// Reviewed CUDA helpers, destination-passing conversions and
// cluster-launch-control queries through the analyze and compile exports,
// loaded with dlopen and called as a TVM host does: which helper calls are
// recognised and which are refused (as the kernel's unsupported reasons),
// the tensor-map registry requirement they raise, and the lines they
// compile to in modules that parse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "ptx_exports.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace cuda_helper_exports_test {

using e2e::Analyzed;
using e2e::Item;
using e2e::S;
using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// The dtype is part of the node, so the indices, extents and buffer shapes built with this are
// int32 constants, while operands a helper wants as uint32 have to come from elsewhere, such as
// `u` or a Cast.
Any I32(int64_t v) { return build::IntImm("int32", v); }
Any Void() { return build::PrimType("void"); }
// Both parts of the type matter to recognition: the task-info cases differ only in whether the
// barrier pointer's scope is "shared.dyn" or "global", and that alone changes which reason is
// reported.
Any PointerType(std::string_view dtype, std::string_view scope) {
  return build::Node("ir.PointerType", {{"element_type", build::PrimType(dtype)}, {"storage_scope", Any::Str(scope)}});
}
// Keep the handle this returns and use it both in the kernel's parameter list and in the calls, as
// Vars does; a second call with the same name builds another variable.
Any PointerVar(std::string_view name, std::string_view dtype, std::string_view scope) {
  return build::Node("ir.Var", {{"name", Any::Str(name)}, {"ty", PointerType(dtype, scope)}});
}
// The load names an element and is not itself the operand. The pointer's dtype and scope come from
// the caller and are not read off the buffer, which is how Kernel gives an element of the "shared"
// buffer SB a "shared.dyn" pointer.
Any AddressOf(Any load, std::string_view dtype, std::string_view scope) {
  return build::Call("vura.address_of", {std::move(load)}, PointerType(dtype, scope));
}
// Needed to pass the int32 thread index as a shift, since shl_u32_clamp requires uint32 operands.
Any Cast(std::string_view dtype, Any value) {
  return build::Node("prim.Cast", {{"ty", build::PrimType(dtype)}, {"value", std::move(value)}});
}

// The reviewed sources the tests call with, as a kernel author writes them.
const std::string kShlBody =
    "__device__ __forceinline__ unsigned int shl_u32_clamp(unsigned int val, unsigned int shift) {\n"
    "  unsigned int r;\n"
    "  asm(\"shl.b32 %0, %1, %2;\" : \"=r\"(r) : \"r\"(val), \"r\"(shift));\n"
    "  return r;\n"
    "}\n";
// This helper has neither operands nor a result, so its signature is [] -> void; the signature
// cases break it once with an extra operand and once with a uint32 result.
const std::string kReleaseBody =
    "__device__ __forceinline__ void gdn_tensormap_release() {\n"
    "  asm volatile(\"fence.proxy.tensormap::generic.release.gpu;\" ::: \"memory\");\n"
    "}\n";
// This text and the morvanta one below hold the same fence but differ in function name, parameter
// name and a trailing newline escape in the assembly string. Recognition pairs the text with the
// called name: "tensor_map_acquire" takes this one and refuses the other.
const std::string kGdnAcquireBody =
    "__device__ __forceinline__ void gdn_tensormap_acquire(const void *desc) {\n"
    "  asm volatile(\"fence.proxy.tensormap::generic.acquire.gpu [%0], 128;\"\n"
    "               :: \"l\"(desc) : \"memory\");\n"
    "}\n";
const std::string kMorvantaAcquireBody =
    "__device__ __forceinline__ void morvanta_tensormap_acquire(const void *tmap_ptr) {\n"
    "  asm volatile(\n"
    "      \"fence.proxy.tensormap::generic.acquire.gpu [%0], 128;\\n\"\n"
    "      :: \"l\"(tmap_ptr) : \"memory\");\n"
    "}\n";
// The source for a descriptor field: "dim" takes a 32-bit value (unsigned int, b32, constraint r),
// and another field name takes a 64-bit one (unsigned long long, b64, constraint l). For ("dim",
// 2) the assembly ends in ".b32 [%0], 2, %1;". The ordinal is not range-checked, so a test can
// pair the body of 3 with the name of 4.
std::string ReplaceBody(std::string_view field, int ordinal) {
  const bool dim = field == "dim";
  const std::string n = std::to_string(ordinal);
  return "__device__ __forceinline__ void gdn_tensormap_replace_global_" + std::string(field) + "_" + n +
         "(void *desc, " + (dim ? "unsigned int" : "unsigned long long") +
         " value) {\n  asm volatile(\"tensormap.replace.tile.global_" + std::string(field) + ".global.b1024." +
         (dim ? "b32" : "b64") + " [%0], " + n + ", %1;\"\n  :: \"l\"(desc), \"" + (dim ? "r" : "l") +
         "\"(value) : \"memory\");\n}\n";
}

// One kernel's inputs and local storage.
struct Vars {
  // Receives the results: the shift tests store to G[0], and the query tests name elements of G as
  // destinations.
  Any g = build::BufferVar("G", "uint32", {I32(8)}, "global");
  Any f = build::BufferVar("F", "float32", {I32(8)}, "global");
  // Element 0 is the 128-bit response that the cluster-launch-control queries read.
  Any q = build::BufferVar("Q", "uint128", {I32(2)}, "global");
  Any desc = PointerVar("desc", "uint64", "global");
  Any dst = PointerVar("dst", "uint32", "global");
  Any src = PointerVar("src", "uint64", "global");
  Any smem = PointerVar("smem", "uint32", "shared.dyn");  // bound in the body
  Any x = build::Var("x", "float32");
  Any u = build::Var("u", "uint32");
  Any w = build::Var("w", "uint64");
  Any i = build::Var("i", "int32");
  // The only one of these scalars that differs between lanes, as Kernel makes it the launch's
  // thread index; x, u, w and i are parameters with one value for the whole warp.
  Any tid = build::Var("threadIdx.x", "int32");
  // Exactly the 64 elements the reductions ask for at least, so a pointer to its element 0 passes
  // the operand rules.
  Any acc = build::BufferVar("ACC", "float32", {I32(64)}, "local");
  // Half the length the reductions need; it gives the refusal that ends in "got 32".
  Any short_acc = build::BufferVar("SHORT", "float32", {I32(32)}, "local");
  Any wide = build::BufferVar("WIDE", "uint64", {I32(2)}, "local");
  Any shared = build::BufferVar("SB", "uint32", {I32(64)}, "shared");

  // Lays the call out as name, operands, source text: Helper("shl_u32_clamp", {u, u}, kShlBody,
  // "uint32") has four arguments and the result type uint32. Name, body and result go in as given,
  // so a case can pair ones that do not belong together. Calls that lack a body, or whose name or
  // body is no string, are built directly with build::Call instead.
  Any Helper(std::string_view name, std::vector<Any> operands, const std::string& body,
             std::string_view result = "void", std::string_view op = "vura.cuda.func_call") const {
    operands.insert(operands.begin(), S(name));
    operands.push_back(S(body));
    return build::Call(op, std::move(operands), build::PrimType(result));
  }
  // A nonzero `index` makes a pointer that does not start at the buffer's first element, which the
  // reductions refuse because the final index must be a static zero.
  Any Acc(const Any& buffer, int64_t index = 0) const {
    return AddressOf(build::TensorLoad(buffer, {I32(index)}), "float32", "local");
  }
  // The statements under a launch of 32 threads, after the local and
  // shared buffers and the binding of `smem` to an element of SB.
  Any Kernel(std::vector<Any> stmts) const {
    // The binding goes in front first and the allocations are then put in front of it, so SB is
    // allocated before its address is taken. The finished order is ACC, SHORT, WIDE, SB, the
    // binding of smem, then the caller's statements.
    stmts.insert(stmts.begin(), build::Bind(smem, AddressOf(build::TensorLoad(shared, {I32(0)}), "uint32", "shared.dyn")));
    for (const Any& buffer : {shared, wide, short_acc, acc}) {
      stmts.insert(stmts.begin(), build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}}));
    }
    // Wraps the same `tid` handle that statements use, which ties their thread index to this
    // launch.
    Any iter = build::Node("vura.IterVar",
                           {{"var", tid}, {"iter_type", Any::Int(1)}, {"thread_tag", Any::Str("threadIdx.x")}});
    Any body = build::Node("vura.AttrStmt", {{"node", iter},
                                             {"attr_key", Any::Str("thread_extent")},
                                             {"value", I32(32)},
                                             {"body", build::Seq(std::move(stmts))}});
    // The parameter list is the same for each kernel, whatever its statements use. A new input
    // field of Vars has to be added here too; tid, smem and the allocated buffers stay out because
    // the body itself defines them.
    return e2e::Kernel({g, f, q, desc, dst, src, x, u, w, i}, body);
  }
  // Evaluates the call and drops its result, so a helper that returns uint32 can be judged without
  // a store around it.
  Any Of(Any call) const { return Kernel({build::Evaluate(std::move(call))}); }
};

// The export's first result is a JSON text. The kernel is passed alone in its array, so its facts
// are entry 0 of "kernels".
json Facts(const Any& kernel) {
  e2e::Outcome out = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), e2e::EmptySchema()});
  return json::parse(std::string(Item(e2e::Value(out), 0).as_str()))["kernels"][0];
}

// The module's warp-function lines with site numbers made "SITE".
std::vector<std::string> Lines(const Any& kernel) {
  // For example, v2::SiteId::new(17_u64) becomes SITE, so expected lines do not depend on how many
  // sites come before them.
  static const std::regex site(R"(v2::SiteId::new\(\d+_u64\))");
  const std::string source = e2e::Compiled(kernel);
  // Returns before the parser runs. A test that expects a certain line then fails at its own
  // comparison, but one that only expects a line to be absent would hold, so pair such an
  // expectation with one for a line that must be there.
  if (source.empty()) return {};
  // Without rustfmt the syntax check is skipped and the line comparisons still run. With it, a
  // parse error is reported and the lines are returned all the same.
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  std::vector<std::string> lines;
  // Name counters stay in these lines; Marked is what replaces them.
  for (const std::string& line : e2e::WarpLines(source)) lines.push_back(std::regex_replace(line, site, "SITE"));
  return lines;
}

// The lines that hold `mark`, with name counters made "N".
std::vector<std::string> Marked(const std::vector<std::string>& lines, std::string_view mark) {
  // Matches digits that follow an underscore and end the word: load_12[lane] becomes load_N[lane],
  // while 4_usize, 0_u32 and fp16_bits keep their digits. Constants in the expected lines are
  // therefore still compared exactly.
  static const std::regex counter(R"(_\d+\b)");
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // The mark is looked for in the line before its counters are replaced, so a mark must not
    // contain "_N". Order and repeats are kept, which the tests that count lines or expect a line
    // several times rely on.
    if (line.find(mark) != std::string::npos) out.push_back(std::regex_replace(line, counter, "_N"));
  }
  return out;
}

// The quoted helper name goes between this text and kOpaque. The opaque reason belongs to names
// that are not recognised; a recognised name with a wrong body gets a reason that says which
// implementation was expected.
const std::string kHelper = "vura.cuda.func_call helper ";
const std::string kOpaque = " is unsupported; opaque CUDA helper bodies are not part of VURa semantics";

// The cases also pin the order of the checks. An unknown name is refused as opaque even when the
// body is missing too, and a reduction with a bad operand reports that operand although its empty
// body would not match either.
TEST(CudaHelperExports, RecognitionAcceptsReviewedHelpersAndRefusesTheRest) {
  Vars v;
  std::string spaced = kShlBody;  // the same source laid out differently
  for (std::string_view from : {"  ", "\n", " "}) {
    // Resuming at `at + 3` steps over the newline or space inside the text just inserted; a search
    // from `at` would find it again and never end. The passes also change the spaces within the
    // assembly string, and the inserted \xC2\xA0 is a UTF-8 no-break space, so that counts as
    // whitespace too.
    for (size_t at = spaced.find(from); at != std::string::npos; at = spaced.find(from, at + 3)) {
      spaced.replace(at, from.size(), from == "\n" ? "\r\n\t" : "\t \xC2\xA0");
    }
  }
  std::string changed = kShlBody;
  // The operand reference %2 becomes %3. The length and layout stay the same, so only a comparison
  // of the characters themselves can tell the two sources apart.
  changed[changed.find("%2") + 1] = '3';  // one character of the assembly string
  const Any u = v.u;
  struct Case {
    std::string name;
    Any call;
    // The whole result, either "ok" or "unsupported: " and the reason, so a change in a reason's
    // wording fails its case.
    std::string analyzed;
  };
  const Case cases[] = {
      // names, aliases and ordinals
      {"alias of the acquire", v.Helper("gdn_tensormap_acquire", {v.desc}, kGdnAcquireBody), "ok"},
      {"kind name, gdn source", v.Helper("tensor_map_acquire", {v.desc}, kGdnAcquireBody), "ok"},
      {"kind name, morvanta source", v.Helper("tensor_map_acquire", {v.desc}, kMorvantaAcquireBody),
       "unsupported: " + kHelper + "\"tensor_map_acquire\" body does not match the validated TensorMap acquire fence"},
      {"morvanta alias", v.Helper("morvanta_tensormap_acquire", {v.desc}, kMorvantaAcquireBody), "ok"},
      {"dimension 4", v.Helper("gdn_tensormap_replace_global_dim_4", {v.desc, u}, ReplaceBody("dim", 4)), "ok"},
      {"dimension 4 with the body of 3", v.Helper("gdn_tensormap_replace_global_dim_4", {v.desc, u}, ReplaceBody("dim", 3)),
       "unsupported: " + kHelper +
           "\"gdn_tensormap_replace_global_dim_4\" body does not match the validated TensorMap global-dimension 4 "
           "replacement"},
      {"dimension 5", v.Helper("gdn_tensormap_replace_global_dim_5", {v.desc, u}, ReplaceBody("dim", 4)),
       "unsupported: " + kHelper + "\"gdn_tensormap_replace_global_dim_5\"" + kOpaque},
      {"dimension 01", v.Helper("gdn_tensormap_replace_global_dim_01", {v.desc, u}, ReplaceBody("dim", 0)),
       "unsupported: " + kHelper + "\"gdn_tensormap_replace_global_dim_01\"" + kOpaque},
      {"stride 3", v.Helper("gdn_tensormap_replace_global_stride_3", {v.desc, v.w}, ReplaceBody("stride", 3)), "ok"},
      {"stride 4", v.Helper("gdn_tensormap_replace_global_stride_4", {v.desc, v.w}, ReplaceBody("stride", 3)),
       "unsupported: " + kHelper + "\"gdn_tensormap_replace_global_stride_4\"" + kOpaque},
      {"bare dimension kind name", v.Helper("tensor_map_replace_global_dim", {v.desc, u}, ReplaceBody("dim", 0)),
       "unsupported: " + kHelper + "\"tensor_map_replace_global_dim\"" + kOpaque},
      {"bare stride kind name", v.Helper("tensor_map_replace_global_stride", {v.desc, v.w}, ReplaceBody("stride", 0)),
       "unsupported: " + kHelper + "\"tensor_map_replace_global_stride\"" + kOpaque},
      {"unknown name", v.Helper("my_helper", {u}, kShlBody), "unsupported: " + kHelper + "\"my_helper\"" + kOpaque},
      {"name that is no string", build::Call("vura.cuda.func_call", {u, u, u, S(kShlBody)}, build::PrimType("uint32")),
       "unsupported: " + kHelper + "\"<non-static>\"" + kOpaque},
      // body
      {"known name without a body", build::Call("vura.cuda.func_call", {S("gdn_tensormap_release")}, Void()),
       "unsupported: " + kHelper + "\"gdn_tensormap_release\" is missing its source body"},
      {"unknown name without a body", build::Call("vura.cuda.func_call", {S("mystery")}, Void()),
       "unsupported: " + kHelper + "\"mystery\"" + kOpaque},
      {"body that is no string", build::Call("vura.cuda.func_call", {S("shl_u32_clamp"), u, u, u}, build::PrimType("uint32")),
       "unsupported: " + kHelper + "\"shl_u32_clamp\" body must be a static string"},
      {"reviewed body", v.Helper("shl_u32_clamp", {u, u}, kShlBody, "uint32"), "ok"},
      {"whitespace changes", v.Helper("shl_u32_clamp", {u, u}, spaced, "uint32"), "ok"},
      {"one character changed", v.Helper("shl_u32_clamp", {u, u}, changed, "uint32"),
       "unsupported: " + kHelper + "\"shl_u32_clamp\" body does not match the validated PTX clamping-shift implementation"},
      // signatures
      {"operand dtype", v.Helper("shl_u32_clamp", {u, v.x}, kShlBody, "uint32"),
       "unsupported: " + kHelper + "\"shl_u32_clamp\" requires [\"uint32\", \"uint32\"] -> uint32"},
      {"result dtype", v.Helper("shl_u32_clamp", {u, u}, kShlBody, "int32"),
       "unsupported: " + kHelper + "\"shl_u32_clamp\" requires [\"uint32\", \"uint32\"] -> uint32"},
      {"operand to a helper of none", v.Helper("gdn_tensormap_release", {u}, kReleaseBody),
       "unsupported: " + kHelper + "\"gdn_tensormap_release\" requires [] -> void"},
      {"result of a void helper", v.Helper("gdn_tensormap_release", {}, kReleaseBody, "uint32"),
       "unsupported: " + kHelper + "\"gdn_tensormap_release\" requires [] -> void"},
      // operand rules, checked before the signature and the body
      {"reduction over 32 elements", v.Helper("tvm_builtin_mqa_fp4_wrelu_reduce_64", {v.Acc(v.short_acc), v.Acc(v.acc)}, "", "float32"),
       "unsupported: " + kHelper +
           "\"tvm_builtin_mqa_fp4_wrelu_reduce_64\" accum requires at least 64 contiguous elements, got 32"},
      {"reduction from element 1", v.Helper("tvm_builtin_mqa_fp8_wrelu_reduce_64", {v.Acc(v.acc), v.Acc(v.acc, 1)}, "", "float32"),
       "unsupported: " + kHelper + "\"tvm_builtin_mqa_fp8_wrelu_reduce_64\" weights final array index must be a static zero"},
      {"reduction of one pointer", v.Helper("tvm_builtin_mqa_fp8_wrelu_reduce_64", {v.Acc(v.acc)}, "", "float32"),
       "unsupported: " + kHelper + "\"tvm_builtin_mqa_fp8_wrelu_reduce_64\" expects two pointer arguments"},
      {"reduction operands pass, body does not",
       v.Helper("tvm_builtin_mqa_fp8_wrelu_reduce_64", {v.Acc(v.acc), v.Acc(v.acc)}, "", "float32"),
       "unsupported: " + kHelper +
           "\"tvm_builtin_mqa_fp8_wrelu_reduce_64\" body does not match the validated 64-element packed weighted-ReLU "
           "reduction"},
      {"relu2 into a global pointer", v.Helper("vura_relu2_fma_f32x2", {v.src, v.w, v.w, v.w}, ""),
       "unsupported: " + kHelper + "\"vura_relu2_fma_f32x2\" destination must be address_of local uint64 storage"},
      {"task info through shared.dyn pointers",
       v.Helper("tvm_builtin_st_async_cluster_task_info", {v.smem, v.smem, u, u, u, u, u, u, u, u, u}, ""),
       "unsupported: " + kHelper +
           "\"tvm_builtin_st_async_cluster_task_info\" body does not match the validated remote 32-byte task-info "
           "store implementation"},
      {"task info through a global pointer",
       v.Helper("tvm_builtin_st_async_cluster_task_info", {v.smem, v.dst, u, u, u, u, u, u, u, u, u}, ""),
       "unsupported: " + kHelper +
           "\"tvm_builtin_st_async_cluster_task_info\" barrier must be a concrete buffer address"},
      {"task info with seven values",
       v.Helper("tvm_builtin_st_async_cluster_task_info", {v.smem, v.smem, u, u, u, u, u, u, u, u}, ""),
       "unsupported: " + kHelper +
           "\"tvm_builtin_st_async_cluster_task_info\" expects two pointers, a CTA rank, and eight uint32 values"},
      // the flat spelling reaches the helper handler but is not a helper call
      {"flat spelling", v.Helper("shl_u32_clamp", {u, u}, kShlBody, "uint32", "vura.cuda_func_call"),
       "unsupported: CUDA-helper lowerer received a non-helper call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call is the only statement its kernel adds to the common ones, so the reason can only
    // come from that call.
    EXPECT_EQ(Analyzed(v.Of(c.call)), c.analyzed);
  }
}

// A requirement is raised by a recognised tensor-map helper, not by its name alone: the release
// with the body "{ }" is refused and leaves the list empty. The shift needs no registry, and
// statements around a release neither hide nor repeat the requirement.
TEST(CudaHelperExports, TensorMapHelpersRequireTheRegistry) {
  Vars v;
  const Any release = v.Helper("gdn_tensormap_release", {}, kReleaseBody);
  const Any shl = build::BufferStore(v.g, v.Helper("shl_u32_clamp", {v.u, v.u}, kShlBody, "uint32"), {I32(0)});
  struct Case {
    std::string name;
    std::vector<Any> stmts;
    json requirements;
  };
  const Case cases[] = {
      {"shl only", {shl}, json::array()},
      {"one release among other statements", {shl, build::Evaluate(release), shl}, json::array({"raw_tensor_map_registry"})},
      {"a malformed release", {build::Evaluate(v.Helper("gdn_tensormap_release", {}, "{ }"))}, json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Facts(v.Kernel(c.stmts))["semantic_requirements"], c.requirements);
  }
  EXPECT_EQ(Marked(Lines(v.Of(release)), "tensor_map_registry"),
            std::vector<std::string>{"buffers.tensor_map_registry.release(warp, v2_context(ctx), SITE, MemoryScope::Gpu)?;"});
  // The helper's name is split into a field and an ordinal: gdn_tensormap_replace_global_dim_2
  // compiles to "global_dim" and Some(2_usize). The registry is cloned into the instruction, next
  // to the descriptor's global address.
  EXPECT_EQ(Marked(Lines(v.Of(v.Helper("gdn_tensormap_replace_global_dim_2", {v.desc, v.u}, ReplaceBody("dim", 2)))),
                   "tensormap_replace"),
            std::vector<std::string>{
                "v2::sync::tensormap_replace::<v2::sync::variant::TensorMapField<v2::Global>>(warp, v2_context(ctx), "
                "SITE, (v2_address::<v2::Global>(tensor_map_replace_descriptor_N), "
                "buffers.tensor_map_registry.clone(), \"global_dim\", Some(2_usize), "
                "v2_register((broadcast_N).clone())))?;"});
}

TEST(CudaHelperExports, PerLaneFormulasAreWrittenInPlaceUnlessAnOperandVaries) {
  Vars v;
  // Only the shift changes between the two kernels; the shifted value is the parameter `u` in
  // both.
  auto store = [&](Any shift) {
    return build::BufferStore(v.g, v.Helper("shl_u32_clamp", {v.u, std::move(shift)}, kShlBody, "uint32"), {I32(0)});
  };
  const std::vector<std::string> uniform = Lines(v.Kernel({store(v.u)}));
  EXPECT_TRUE(Marked(uniform, "let shl_u32_clamp").empty());
  // Shows that the formula was written out at its use, so the expectation above does not hold
  // merely because there were no lines.
  EXPECT_FALSE(Marked(uniform, "checked_shl(").empty());
  // With a varying shift the formula is bound to a name and computed for each lane: the scalar is
  // read as it is and the cast is indexed by lane. checked_shl gives None for shifts of 32 or
  // more, so 1 shifted by 31 is 0x80000000 and 1 shifted by 32 is 0, the clamping of shl.b32.
  EXPECT_EQ(Marked(Lines(v.Kernel({store(Cast("uint32", v.tid))})), "let shl_u32_clamp"),
            std::vector<std::string>{"let shl_u32_clamp_N = WarpValue::from_fn_copy(|lane| ((buffers.scalar_N)).checked_shl("
                                     "(cast_N)[lane]).unwrap_or(0_u32));"});
}

TEST(CudaHelperExports, DestinationPassingConversions) {
  Vars v;
  // The result defaults to void because these calls write through a pointer operand.
  auto dps = [&](std::string_view op, std::vector<Any> args, std::string_view result = "void") {
    return build::Call(op, std::move(args), build::PrimType(result));
  };
  struct Case {
    std::string name;
    Any call;
    std::string analyzed;
  };
  // The "with a result" row has the wrong float32 argument of the row before it, yet reports only
  // the result, so that is checked before the arguments. The last two rows are accepted: int32 and
  // uint64 ids both count as integers.
  const Case refusals[] = {
      {"float22half2 of a float32 value", dps("vura.cuda.float22half2", {v.dst, v.x}),
       "unsupported: Call(vura.cuda.float22half2): expected args [\"handle\", \"handle\"], got [\"handle\", \"float32\"]"},
      {"with a result", dps("vura.cuda.float22half2", {v.dst, v.x}, "float32"),
       "unsupported: Call(vura.cuda.float22half2): destination-passing call must be void"},
      {"float32 scale-factor id", dps("vura.cuda.runtime_instr_desc", {v.dst, v.x}),
       "unsupported: Call(vura.cuda.runtime_instr_desc): expected handle descriptor and integer sf_id, got "
       "[\"handle\", \"float32\"]"},
      {"third argument", dps("vura.cuda.runtime_instr_desc", {v.dst, v.u, v.u}),
       "unsupported: Call(vura.cuda.runtime_instr_desc): expected handle descriptor and integer sf_id, got "
       "[\"handle\", \"uint32\", \"uint32\"]"},
      {"int32 scale-factor id", dps("vura.cuda.runtime_instr_desc", {v.dst, v.i}), "ok"},
      {"uint64 scale-factor id", dps("vura.cuda.runtime_instr_desc", {v.dst, v.w}), "ok"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Analyzed(v.Of(c.call)), c.analyzed);
  }
  // Eight halves are converted two at a time: four rounds, each with a source pointer, a 32-bit
  // load, a conversion, a destination pointer and a 64-bit store.
  const std::vector<std::string> lines = Lines(v.Of(dps("vura.cuda.half8tofloat8", {v.src, v.dst})));
  EXPECT_EQ(Marked(lines, "with_byte_offset"),
            (std::vector<std::string>{
                "let convert_source_pointer_N = dps_pointer_N.with_byte_offset(&convert_source_offsets_N, 4_usize, ctx.active_mask())?;",
                "let convert_destination_pointer_N = dps_pointer_N.with_byte_offset(&convert_destination_offsets_N, 8_usize, ctx.active_mask())?;",
                "let convert_source_pointer_N = dps_pointer_N.with_byte_offset(&convert_source_offsets_N, 4_usize, ctx.active_mask())?;",
                "let convert_destination_pointer_N = dps_pointer_N.with_byte_offset(&convert_destination_offsets_N, 8_usize, ctx.active_mask())?;",
                "let convert_source_pointer_N = dps_pointer_N.with_byte_offset(&convert_source_offsets_N, 4_usize, ctx.active_mask())?;",
                "let convert_destination_pointer_N = dps_pointer_N.with_byte_offset(&convert_destination_offsets_N, 8_usize, ctx.active_mask())?;",
                "let convert_source_pointer_N = dps_pointer_N.with_byte_offset(&convert_source_offsets_N, 4_usize, ctx.active_mask())?;",
                "let convert_destination_pointer_N = dps_pointer_N.with_byte_offset(&convert_destination_offsets_N, 8_usize, ctx.active_mask())?;",
            }));
  // Collects the constant offsets in the order they are written, source before destination. Round
  // k reads at byte 4k and writes at byte 8k, so the last round has 12 and 24 and the accesses end
  // at bytes 16 and 32.
  std::vector<std::string> offsets;
  for (const std::string& line : lines) {
    if (line.find("_offsets_") != std::string::npos && line.find("WarpValue::splat(") != std::string::npos) {
      offsets.push_back(line.substr(line.find("splat(")));
    }
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"splat(0_i64);", "splat(0_i64);", "splat(4_i64);", "splat(8_i64);",
                                               "splat(8_i64);", "splat(16_i64);", "splat(12_i64);", "splat(24_i64);"}));
  // Together with the next two counts this leaves room for no memory instruction besides the four
  // loads and four stores.
  EXPECT_EQ(Marked(lines, "v2::mem::").size(), 8u);
  EXPECT_EQ(Marked(lines, "Ld<v2::reg::variant::U32, v2::Generic>").size(), 4u);
  EXPECT_EQ(Marked(lines, "St<v2::reg::variant::U64, v2::Generic>").size(), 4u);
  // The low half of the loaded word becomes the first float and the high half the second:
  // 0x40003C00 gives (1.0, 2.0).
  EXPECT_EQ(Marked(lines, "let convert_result"),
            std::vector<std::string>(4, "let convert_result_N = v2::R::from_fn(|lane| make_float2(cuda_fp16_bits_to_f32("
                                        "convert_loaded_N[lane] as u16), cuda_fp16_bits_to_f32((convert_loaded_N[lane] "
                                        ">> 16) as u16)));"));
}

// A query of the response Q[0] into G (coordinates) or a boolean-typed
// predicate register.
TEST(CudaHelperExports, ClusterLaunchControlQueries) {
  Vars v;
  const Any response = build::TensorLoad(v.q, {I32(0)});
  // A destination is written as a load of the element that is to receive the result; the compiled
  // kernel stores to it, which the v2::mem::st counts check.
  auto g = [&](int64_t i) { return build::TensorLoad(v.g, {I32(i)}); };
  auto first_ctaid = [&](std::string_view query) {
    return e2e::Ptx("vura.ptx.clusterlaunchcontrol_query_cancel_get_first_ctaid", {g(0), response, S(query)});
  };
  // Operands are the destinations, the response, then the number of destinations as a string. The
  // count is taken before the response is appended, so four lanes give "4" and not "5".
  auto v4 = [&](std::vector<Any> lanes) {
    const std::string count = std::to_string(lanes.size());
    lanes.push_back(response);
    lanes.push_back(S(count));
    return e2e::Ptx("vura.ptx.clusterlaunchcontrol_query_cancel_get_first_ctaid_v4", std::move(lanes));
  };
  // The response's carrier is the loaded uint128 value itself.
  const std::string first = "let clc_first_ctaid_N = WarpValue::from_fn_copy(|lane| (load_N[lane][0] & 0xffff_ffff_u64) as u32);";

  const std::vector<std::string> x = Lines(v.Of(first_ctaid("get_first_ctaid::x")));

  EXPECT_EQ(Marked(x, "let clc_first_ctaid"), std::vector<std::string>{first});
  EXPECT_TRUE(Marked(x, "clc_zero_coordinate").empty());
  EXPECT_EQ(Marked(x, "v2::mem::st").size(), 1u);
  EXPECT_EQ(Marked(x, "v2_register((clc_first_ctaid_").size(), 1u) << "the stored value is the low 32 bits";

  // The y coordinate is not read from the response; it is a constant zero for all lanes.
  const std::vector<std::string> y = Lines(v.Of(first_ctaid("get_first_ctaid::y")));
  EXPECT_EQ(Marked(y, "let clc_zero_coordinate"),
            std::vector<std::string>{"let clc_zero_coordinate_N = WarpValue::splat(0_u32);"});

  // "_" stands in for a destination that is not wanted. Lanes two and four are sunk here, so only
  // G[0], the first coordinate, and G[2], a zero, are stored.
  const std::vector<std::string> sunk = Lines(v.Of(v4({g(0), S("_"), g(2), S("_")})));
  EXPECT_EQ(Marked(sunk, "let clc_zero_coordinate").size(), 1u) << "one zero line for the third lane only";
  EXPECT_EQ(Marked(sunk, "v2::mem::st").size(), 2u);

  const std::string refusal =
      "unsupported: vura.ptx.clusterlaunchcontrol_query_cancel_get_first_ctaid_v4 requires v4 with its unspecified "
      "fourth result sunk";
  // Four real destinations are refused because the fourth is not sunk, and three because the count
  // is "3"; both give the same reason.
  EXPECT_EQ(Analyzed(v.Of(v4({g(0), g(1), g(2), g(3)}))), refusal);
  EXPECT_EQ(Analyzed(v.Of(v4({g(0), g(1), g(2)}))), refusal);

  const std::vector<std::string> canceled = Lines(v.Of(
      e2e::Ptx("vura.ptx.clusterlaunchcontrol_query_cancel_is_canceled", {g(1), response})));
  // The flag is derived from the first coordinate: 5 gives 1, and 0xffffffff gives 0.
  EXPECT_EQ(Marked(canceled, "let clc_is_canceled"),
            std::vector<std::string>{
                "let clc_is_canceled_N = WarpValue::from_fn_copy(|lane| u32::from(clc_first_ctaid_N[lane] != u32::MAX));"});
  // Under a guard the reads and the store happen in one region; the lanes
  // outside it get their predicate settled after the region closes.
  const std::vector<std::string> guarded = Lines(v.Of(e2e::Ptx("vura.ptx.clusterlaunchcontrol_query_cancel_is_canceled_pred",
                                                               {g(1), response, build::Binary("prim.LT", v.tid, I32(3))})));
  std::vector<std::string> shape;
  for (const std::string& line : guarded) {
    for (const char* mark : {"if !clc_query_mask", "let clc_is_canceled", "}", "let instruction_inactive"}) {
      // A brace counts only at the start of a line, where it closes a region; braces inside other
      // lines are passed over. The other marks count wherever they stand in the line.
      if (line.starts_with(mark) || (line.find(mark) != std::string::npos && std::string_view(mark) != "}")) {
        shape.push_back(mark);
      }
    }
  }
  // Equality fixes both the order and the number of marks. With the guard threadIdx.x < 3, lanes 0
  // to 2 run the query, and the line for the inactive lanes has to come after the closing brace.
  EXPECT_EQ(shape, (std::vector<std::string>{"if !clc_query_mask", "let clc_is_canceled", "}", "let instruction_inactive"}));
}

}  // namespace cuda_helper_exports_test
