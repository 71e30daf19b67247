// Raw tcgen05 calls through the compile and analyze exports, loaded with
// dlopen and called as a TVM host does: control operations, descriptor
// stores, tensor-memory loads and stores and copies compile to their engine
// lines in a module that parses; refusals are unsupported entries of the
// analysed kernel, or the failure of the whole call for host errors and
// unmodeled forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"

namespace tcgen_exports_test {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::EmptySchema;
using e2e::Item;
using e2e::WarpLines;

// Compile and Refusals both go through this accessor, so every export call in these tests uses the
// library that FrontendWithTestHost returns.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// The value is an int64_t whatever the node's dtype, so a test can write literals at or past a
// limit, such as -1 for a mask or 65536 for a split offset, and leave the refusal to the export.
Any I32(int64_t v) { return build::IntImm("int32", v); }
Any U32(int64_t v) { return build::IntImm("uint32", v); }
Any S(std::string_view text) { return build::StringImm(text); }

// A PTX-table call: its operands, then one string per modifier slot.
Any Ptx(std::string_view callee, std::vector<Any> operands, const std::vector<std::string_view>& modifiers) {
  // Modifiers are appended after the operands in slot order, as string immediates. An empty string
  // still takes up its slot, which is how a case says that an optional modifier is absent without
  // shifting the ones behind it.
  for (std::string_view m : modifiers) operands.push_back(S(m));
  return build::Call(callee, std::move(operands), build::PrimType("void"));
}
// Unlike Ptx this adds no modifier strings: args are the whole operand list. The dtype defaults to
// "void" for calls run for their effect, while calls used as values pass their own, as
// shared_address does with "handle".
Any Op(std::string_view callee, std::vector<Any> args, std::string_view dtype = "void") {
  return build::Call(callee, std::move(args), build::PrimType(dtype));
}

// The kernel's values: `A` (uint32[8], global), `F` (float32[8], global),
// `Sm` (uint64[64], shared), `T` (a [128, 4] float32 tensor-memory view,
// declared only where a test asks), `desc` (a uint64 pointer), `x`
// (uint32), `c` (bool).
struct Names {
  Any a = build::BufferVar("A", "uint32", {I32(8)}, "global");
  Any f = build::BufferVar("F", "float32", {I32(8)}, "global");
  Any sm = build::BufferVar("Sm", "uint64", {I32(64)}, "shared");
  // Left unset here and filled by TcgenKernel only when its tmem argument is true, so a Make
  // callback must not use it in a kernel built without tmem.
  Any t;
  // A pointer variable rather than a buffer, because the descriptor encoders take the destination
  // itself as their first operand and not an element load.
  Any desc = build::Node("ir.Var", {{"name", Any::Str("desc")},
                                    {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("uint64")},
                                                                          {"storage_scope", Any::Str("global")}})}});
  Any x = build::Var("x", "uint32");
  Any c = build::Var("c", "bool");

  // Takes the address of element 0 of Sm as a handle. It is valid only after the allocation of Sm,
  // which TcgenKernel puts ahead of all the calls under test.
  Any shared_address() const { return Op("vura.address_of", {build::TensorLoad(sm, {I32(0)})}, "handle"); }
};

using Make = std::function<std::vector<Any>(const Names&)>;

// The kernel of `make`'s calls after the allocation of `Sm` (and the
// declaration of `T` when `tmem`), for an sm_100a device.
Any TcgenKernel(const Make& make, bool tmem) {
  // Each kernel gets its own set of variables. The nodes handed to make must be the ones declared
  // in the body and listed as parameters below, so both come from this one object.
  Names n;
  // The allocation comes first because the calls that follow take the address of Sm.
  std::vector<Any> body = {build::Node("vura.AllocBuffer", {{"buffer", n.sm}, {"annotations", build::Map({})}})};
  if (tmem) {
    // The view starts at the literal address 0. With no run-time allocation in the kernel, that
    // literal is what lets the load and store tests expect StaticTmem.
    n.t = e2e::TmemView("T", "float32", I32(0));
    body.push_back(build::Node("vura.DeclBuffer", {{"buffer", n.t}, {"data", build::Var("tmem_base", "handle")}}));
  }
  // The calls are statements, so each is wrapped in an Evaluate node, in the order make returned
  // them. Moving out of the elements is fine, as the returned vector is a temporary that lives for
  // the length of the loop.
  for (Any& call : make(n)) body.push_back(build::Evaluate(std::move(call)));
  // Sm and T are missing from the parameter list because the body itself allocates or declares
  // them.
  return e2e::Kernel({n.a, n.f, n.desc, n.x, n.c}, build::Seq(std::move(body)),
                     {{Any::Str("vura.cuda_arch"), Any::Str("sm_100a")}});
}

// The generated module of a kernel that must compile, checked to parse:
// numeric, or built for the race checker.
std::string Compile(const Any& kernel, bool racecheck = false) {
  // The split thresholds are asked of the loaded library instead of being written here, so the
  // compile call gets the values the library reports for itself.
  std::vector<std::pair<Any, Any>> options = {
      {Any::Str("talvex_abi_version"), Any::Int(1)},
      {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
      {Any::Str("analysis_capable"), Any::Bool(racecheck)}};
  // The checker is named only for the race-checker build; a numeric build passes analysis_capable
  // as false and leaves the key out altogether.
  if (racecheck) options.emplace_back(Any::Str("analysis_checker"), Any::Str("racecheck"));
  Any flags = build::Map(std::move(options));
  Any compiled = e2e::Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags}));
  // Item 4 of the result is none on success. On failure the findings of the same kernel are
  // printed, so the test log says why the kernel was refused.
  EXPECT_TRUE(Item(compiled, 4).is_none()) << testing::PrintToString(e2e::Findings(kernel));
  // EXPECT_TRUE does not stop the test, so an empty source is returned and the caller's own checks
  // then fail on it rather than reading item 3 of a failed result.
  if (!Item(compiled, 4).is_none()) return "";
  std::string source(Item(compiled, 3).as_str());
  // The syntax check runs only where rustfmt is available; elsewhere the text checks of the tests
  // still apply.
  if (e2e::HaveRustfmt()) {
    std::optional<std::string> errors = e2e::RustParseErrors(source);
    // The streamed message is evaluated only when the expectation fails, that is when errors holds
    // a value, so the dereference never meets an empty optional.
    EXPECT_FALSE(errors.has_value()) << *errors;
  }
  return source;
}

// The one line holding every text of `parts`; a test failure when there is
// not exactly one.
std::string LineWith(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    // Parts are plain substrings and may occur in any order or overlap, so a case must choose
    // texts that together fit one line of the whole kernel.
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; })) {
      found.push_back(line);
    }
  }
  // Zero matches and several matches both fail here, with the wanted parts and all the lines
  // printed.
  EXPECT_EQ(found.size(), 1u) << testing::PrintToString(parts) << "\n" << testing::PrintToString(lines);
  // The expectation above does not return, so this yields "" for no match and the first of several
  // matches, which lets the caller go on to its other cases.
  return found.empty() ? "" : found[0];
}

// The unsupported messages of a kernel through the analyze export, without
// their positions. A failure of the whole call comes back as
// "<kind>: <message>": a host error the export raises, or the result's
// error (an unmodeled form).
std::vector<std::string> Refusals(const Any& kernel) {
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()});
  // A raised host error has no manifest to read. It becomes a single entry such as "ValueError:
  // num digits overflow", so a test can compare it like any other refusal.
  if (analyzed.rc != 0) return {analyzed.kind() + ": " + analyzed.message()};
  // The call can succeed and still carry an error in its result. The kind is kept as a prefix, as
  // in "unmodeled: ...", which tells such a failure apart from an ordinary unsupported entry.
  if (const Any error = Entry(analyzed.result, "error"); !error.is_none()) {
    return {std::string(Entry(error, "kind").as_str()) + ": " + std::string(Entry(error, "message").as_str())};
  }
  std::vector<std::string> messages;
  const json manifest = json::parse(Item(Entry(analyzed.result, "value"), 0).as_str());
  for (const std::string& finding : manifest["kernels"][0]["unsupported"].get<std::vector<std::string>>()) {
    // Only the text up to the first colon is cut, so later colons survive, as in "unsupported
    // action wait::all". A finding without a colon is kept whole, since npos + 1 wraps to 0.
    messages.push_back(finding.substr(finding.find(':') + 1));
  }
  return messages;
}

// One call and the texts its one engine line holds; `operand` occurs
// `times` times in that line, and a predicated call's line closes its
// region.
struct LineCase {
  std::string name;
  std::function<Any(const Names&)> call;
  // Substrings that must all be found in one and the same line, and in no other line of the kernel
  // that holds every case of the table.
  std::vector<std::string> parts;
  // Left empty when the number of operands does not matter; times must then stay 0, because
  // ExpectLines counts line breaks in its place.
  std::string operand = "";
  size_t times = 0;
  // When set, the line must be directly followed by a closing brace and a mask test must stand
  // somewhere before it.
  bool predicated = false;
};

size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  // Counts matches that do not overlap, resuming after each one. The needle must not be empty: an
  // empty one matches at every position and the search would never move forward.
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Compiles one kernel of every case's call and finds each case's line.
void ExpectLines(const std::vector<LineCase>& cases, bool tmem) {
  // All cases share one kernel, so one refused call fails the entire table, and the parts of one
  // case must not also match the line of another.
  const std::vector<std::string> lines = WarpLines(Compile(TcgenKernel([&](const Names& n) {
    std::vector<Any> calls;
    for (const LineCase& c : cases) calls.push_back(c.call(n));
    return calls;
  }, tmem)));
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = LineWith(lines, c.parts);
    // An empty operand is replaced by a line break, which a single line does not contain, so the
    // count is 0 and equals the default times. It also keeps an empty needle out of Occurrences.
    EXPECT_EQ(Occurrences(line, c.operand.empty() ? "\n" : c.operand), c.times) << line;
    const auto at = std::find(lines.begin(), lines.end(), line);
    // LineWith returns "" when it finds nothing, and then there may be no position to look behind.
    if (c.predicated && at != lines.end()) {
      EXPECT_EQ(*(at + 1), "}");
      // This accepts a mask test anywhere before the line, not just directly above it. It stays
      // meaningful because each table holds no more than one predicated case.
      EXPECT_TRUE(std::any_of(lines.begin(), at, [](const std::string& l) {
        return l.starts_with("if !") && l.find("_mask_") != std::string::npos;
      }));
    }
  }
}

// One call and the refusal the analyze export lists for it.
struct RefusalCase {
  std::string name;
  std::function<Any(const Names&)> call;
  // Compared for equality, not as a substring. It includes the "ValueError: " or "unmodeled: "
  // prefix when the whole call fails.
  std::string refusal;
};

void ExpectRefusals(const std::vector<RefusalCase>& cases, bool tmem) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a kernel of its own, unlike in ExpectLines: a failure of the whole call
    // would hide the other refusals. Comparing with a list of one also proves that the call gives
    // no second finding.
    EXPECT_EQ(Refusals(TcgenKernel([&](const Names& n) { return std::vector<Any>{c.call(n)}; }, tmem)),
              std::vector<std::string>{c.refusal});
  }
}

// The text that follows the variant in an engine call. It stops before the site number, so the
// expected lines do not depend on how many sites come earlier in the kernel; cases pick up again
// at "_u64)".
const std::string kSite = "(warp, v2_context(ctx), v2::SiteId::new(";

std::vector<std::string_view> AllocModifiers(std::string_view group, std::string_view exclusive = "") {
  std::vector<std::string_view> m = {"alloc", "sync", "aligned", group, "shared::cta", "b32"};
  // The exclusive slot exists only in the exclusive forms, so an empty argument leaves it out
  // entirely. A test that wants the slot present but wrong has to pass something else, such as "
  // ".
  if (!exclusive.empty()) m.push_back(exclusive);
  return m;
}
std::vector<std::string_view> DeallocModifiers(std::string_view exclusive = "") {
  std::vector<std::string_view> m = {"dealloc", "sync", "aligned", "cta_group::1", "b32"};
  if (!exclusive.empty()) m.push_back(exclusive);
  return m;
}
// action completion cta_group space type, then the form's own slots.
std::vector<std::string_view> CommitModifiers(std::string_view space, std::vector<std::string_view> extra = {}) {
  // The space may be "", which is still passed as a slot of its own. The group is fixed at one
  // CTA, so a commit for two writes out its modifiers by hand.
  std::vector<std::string_view> m = {"commit", "mbarrier::arrive::one", "cta_group::1", space, "b64"};
  m.insert(m.end(), extra.begin(), extra.end());
  return m;
}

// Alloc, dealloc, relinquish and wait are expected to be awaited, while commit and fence end in a
// plain "?". The endings are part of the expected texts, so a change from one kind to the other is
// noticed.
TEST(TcgenExports, ControlOperationsWriteTheirEngineCalls) {
  // Stops in the middle of the generated name, before its numeric suffix, so the numbering of
  // temporaries is left open.
  const std::string shared = "(v2_address::<v2::Shared>((raw_shared_pointer_";
  ExpectLines({
      {"alloc, two CTAs", [](const Names& n) {
         // Literals land in the call directly: 64 columns become 64_usize and cta_group::2 becomes
         // 2_usize.
         return Ptx("vura.ptx.tcgen05_alloc", {n.shared_address(), U32(64)}, AllocModifiers("cta_group::2"));
       },
       {"v2::tcgen05::alloc::<v2::tcgen05::variant::Alloc>" + kSite, shared, ").clone()), 64_usize, 2_usize)).await?;"}},
      {"exclusive alloc of a run-time column count", [](const Names& n) {
         // A column count known only at run time cannot be checked while compiling, so the line
         // must carry a conversion that reports a negative count as an engine error.
         return Ptx("vura.ptx.tcgen05_alloc_exclusive", {n.shared_address(), n.x},
                    AllocModifiers("cta_group::1", "exclusive"));
       },
       {"v2::tcgen05::alloc::<v2::tcgen05::variant::Alloc<true>>" + kSite,
        ").clone()), usize::try_from(", ").map_err(|_| EngineError::message(\"tcgen05.alloc ncols must be nonnegative\"))?, "
        "1_usize)).await?;"}},
      {"dealloc", [](const Names& n) { return Ptx("vura.ptx.tcgen05_dealloc", {n.x, I32(32)}, DeallocModifiers()); },
       {"v2::tcgen05::dealloc::<v2::tcgen05::variant::Dealloc>" + kSite, "_u64), (v2::R::splat(u32::try_from(",
        ").map_err(|_| EngineError::message(\"tcgen05.dealloc address is outside uint32\"))?), 32_usize, 1_usize)).await?;"}},
      {"exclusive dealloc", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_dealloc_exclusive", {n.x, I32(32)}, DeallocModifiers("exclusive"));
       },
       {"v2::tcgen05::dealloc::<v2::tcgen05::variant::Dealloc<true>>" + kSite}},
      {"relinquish", [](const Names&) {
         return Ptx("vura.ptx.tcgen05_relinquish_alloc_permit", {}, {"relinquish_alloc_permit", "sync", "aligned", "cta_group::2"});
       },
       {"v2::tcgen05::relinquish_alloc_permit::<v2::tcgen05::variant::Relinquish>" + kSite, "_u64), 2_usize).await?;"}},
      {"commit", [](const Names& n) { return Ptx("vura.ptx.tcgen05_commit", {n.shared_address()}, CommitModifiers("")); },
       {"v2::tcgen05::commit::<v2::tcgen05::variant::Commit>" + kSite, shared, ").clone()), 1_u32))?;"}},
      {"multicast commit", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_commit_multicast", {n.shared_address(), n.x},
                    CommitModifiers("shared::cluster", {"multicast::cluster"}));
       },
       {"v2::tcgen05::commit::<v2::tcgen05::variant::CommitMulticast>" + kSite, ").clone()), v2_register((", "), 1_u32))?;"}},
      {"shared-A commit", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_commit_sync_restrict", {n.shared_address()},
                    CommitModifiers("", {"sync_restrict::shared::read::mma::a"}));
       },
       {"v2::tcgen05::commit::<v2::tcgen05::variant::CommitSharedA>" + kSite, ").clone()), 1_u32))?;"}},
      {"shared-A multicast commit with a literal mask", [](const Names& n) {
         // Even a literal mask is passed as a register operand. The case does not check the mask's
         // value, only the form of the operand.
         return Ptx("vura.ptx.tcgen05_commit_sync_restrict_multicast", {n.shared_address(), I32(3)},
                    CommitModifiers("", {"sync_restrict::shared::read::mma::a", "multicast::cluster::16b"}));
       },
       {"v2::tcgen05::commit::<v2::tcgen05::variant::CommitSharedAMulticast>" + kSite, ").clone()), v2_register((",
        "), 1_u32))?;"}},
      {"fence", [](const Names&) { return Ptx("vura.ptx.tcgen05_fence", {}, {"fence::before_thread_sync"}); },
       {"v2::tcgen05::fence::<v2::tcgen05::variant::FenceBeforeThreadSync>" + kSite, "_u64), ())?;"}},
      {"wait", [](const Names&) { return Ptx("vura.ptx.tcgen05_wait", {}, {"wait::st", "sync", "aligned"}); },
       {"v2::tcgen05::wait_st" + kSite, "_u64)).await?;"}},
      {"predicated commit", [](const Names& n) {
         // The predicate follows the regular operands. Two CTAs are used so that the line ends in
         // 2_u32: the plain commit above uses the same variant with 1_u32, and equal endings would
         // leave both cases with two matching lines.
         return Ptx("vura.ptx.tcgen05_commit_pred", {n.shared_address(), n.c},
                    {"commit", "mbarrier::arrive::one", "cta_group::2", "shared::cluster", "b64"});
       },
       {"v2::tcgen05::commit::<v2::tcgen05::variant::Commit>" + kSite, "), 2_u32))?;"}, "", 0, true},
  }, false);
}

TEST(TcgenExports, ControlRefusalsAreUnsupportedEntries) {
  ExpectRefusals({
      {"commit to a CTA-local barrier", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_commit", {n.shared_address()}, CommitModifiers("shared::cta"));
       },
       "vura.ptx.tcgen05_commit modifier \"space\" must be one of [\"\", \"shared::cluster\"], got \"shared::cta\""},
      {"negative literal mask", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_commit_multicast_width", {n.shared_address(), I32(-1)},
                    CommitModifiers("", {"multicast::cluster::16b"}));
       },
       "vura.ptx.tcgen05_commit_multicast_width mask must be nonnegative"},
      {"negative literal column count", [](const Names& n) {
         // The count is written as 1 - 2, so the refusal has to come from the value of a constant
         // expression and not just from a literal with a minus sign.
         return Ptx("vura.ptx.tcgen05_alloc", {n.shared_address(), build::Binary("prim.Sub", I32(1), I32(2))},
                    AllocModifiers("cta_group::1"));
       },
       "vura.ptx.tcgen05_alloc ncols must be nonnegative"},
      {"exclusive alloc without its modifier", [](const Names& n) {
         // A single blank keeps the slot in the call; an empty string would make AllocModifiers
         // drop it, and the case would then test a missing slot instead of a wrong value.
         return Ptx("vura.ptx.tcgen05_alloc_exclusive", {n.shared_address(), U32(32)}, AllocModifiers("cta_group::1", " "));
       },
       "vura.ptx.tcgen05_alloc_exclusive modifier \"exclusive\" must be one of [\"exclusive\"], got \" \""},
      {"three CTAs", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_alloc", {n.shared_address(), U32(32)}, AllocModifiers("cta_group::3"));
       },
       "vura.ptx.tcgen05_alloc cta_group must be 1 or 2, got 3"},
      {"wait action", [](const Names&) { return Ptx("vura.ptx.tcgen05_wait", {}, {"wait::all", "sync", "aligned"}); },
       "vura.ptx.tcgen05_wait has unsupported action wait::all"},
      {"fence action", [](const Names&) { return Ptx("vura.ptx.tcgen05_fence", {}, {"fence::proxy"}); },
       "vura.ptx.tcgen05_fence has unsupported action fence::proxy"},
  }, false);
}

Any Flag(bool value) { return build::IntImm("bool", value ? 1 : 0); }

// A dense instruction descriptor of kind f16 (f32 += f16 x bf16), M=128, N=256, K=16.
Any DenseDescriptor(const Any& destination) {
  // Everything after the destination is a literal, so the store test can expect one constant in
  // the generated line. Changing any of these operands may change that constant.
  return Op("vura.cuda.tcgen05_encode_instr_descriptor",
            {destination, S("float32"), S("float16"), S("bfloat16"), I32(128), I32(256), I32(16), Flag(false),
             Flag(false), I32(1), Flag(false), Flag(false), Flag(false), Flag(false)});
}
Any MatrixDescriptor(const Any& destination, const Any& address) {
  return Op("vura.cuda.tcgen05_encode_matrix_descriptor", {destination, address, I32(1), I32(64), I32(2)});
}

TEST(TcgenExports, DescriptorEncodesStoreTheirValue) {
  // The 64-bit store used for matrix descriptors. Instruction descriptors are expected to use the
  // U32 form, although the same uint64 pointer is their destination.
  const std::string store64 = "v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U64, v2::Generic>>" + kSite;
  ExpectLines({
      {"instruction descriptor", [](const Names& n) { return DenseDescriptor(n.desc); },
       {"v2::mem::st::<v2::mem::variant::St<v2::reg::variant::U32, v2::Generic>>" + kSite,
        "_u64), (raw_tcgen_instr_destination_", ", v2::R::splat(138413072_u32)))?;"}},
      {"matrix descriptor address", [](const Names& n) { return MatrixDescriptor(n.desc, n.shared_address()); },
       {"let raw_tcgen_shared_addresses_", " = v2::addr::cvta::<v2::addr::variant::GenericToSharedU32<false>>" + kSite,
        "_u64), v2_address::<v2::Generic>((raw_shared_pointer_"}},
      {"matrix descriptor of a null address", [](const Names& n) {
         // A literal zero cast to a handle. The expected line sets the shared addresses to 0
         // directly, in place of the generic-to-shared conversion of the previous case.
         return MatrixDescriptor(n.desc, Op("vura.reinterpret", {build::IntImm("int64", 0)}, "handle"));
       },
       {"let raw_tcgen_null_shared_addresses_", " = v2::R::splat(0_u32);"}},
  }, false);
  // This kernel holds just one matrix descriptor. The table above encodes two, so the lines
  // searched for below would occur twice there and LineWith would fail.
  const Any kernel = TcgenKernel([](const Names& n) { return std::vector<Any>{MatrixDescriptor(n.desc, n.shared_address())}; }, false);
  // The destination is recorded as written: the race checker's write seed names it.
  EXPECT_NE(Compile(kernel, true).find("match buffers.pointer_0.buffer() { RuntimeBuffer::Global(view) => writes.push("),
            std::string::npos);
  const std::vector<std::string> lines = WarpLines(Compile(kernel));
  LineWith(lines, {"let raw_tcgen_matrix_layout_", ": u64 = match ", "[lane] { 1 => 6, 2 => 4, 3 => 2, 4 => 1, _ => 0 };"});
  // The value is packed per lane. The low 14 bits hold the address divided by 16, so address
  // 0x1230 gives 0x123; two more 14-bit fields start at bits 16 and 32, bit 46 is set, and the
  // layout from the line above is combined in at the end.
  LineWith(lines, {"[lane] = u64::from((raw_tcgen_shared_addresses_", "[lane] >> 4) & 0x3fff_u32) | ((",
                   "[lane] as u64 & 0x3fff_u64) << 16) | ((", "[lane] as u64 & 0x3fff_u64) << 32) | (1_u64 << 46) | (raw_tcgen_matrix_layout_"});
  LineWith(lines, {store64, "_u64), (raw_tcgen_matrix_destination_", ", raw_tcgen_matrix_values_"});
}

// Load and store modifiers: action sync aligned shape num pack|unpack type.
std::vector<std::string_view> Ldst(std::string_view action, std::string_view shape, std::string_view num,
                                   std::string_view pack = "") {
  // An empty pack keeps its slot, so plain and packed forms pass seven modifiers alike.
  return {action, "sync", "aligned", shape, num, pack, "b32"};
}
// action sync aligned shape num red redop abs nan type.
std::vector<std::string_view> Reduce(std::string_view shape, std::string_view num, std::string_view redop,
                                     std::string_view abs, std::string_view type) {
  // The nan slot is fixed to "" here. A case that wants "NaN" lists its modifiers itself.
  return {"ld", "sync", "aligned", shape, num, "red", redop, abs, "", type};
}
// The same element load serves as a destination in a load call and as a value in a store call. The
// buffer has eight elements, so i runs from 0 to 7.
Any F(const Names& n, int64_t i) { return build::TensorLoad(n.f, {I32(i)}); }
Any A(const Names& n, int64_t i) { return build::TensorLoad(n.a, {I32(i)}); }

// Ends right before the shape name, so each case continues it with its own shape, count, pack
// flag, memory kind and any reduction.
const std::string kLd = "v2::tcgen05::ld::<v2::tcgen05::variant::Ld<v2::tcgen05::variant::";
const std::string kSt = "v2::tcgen05::st::<v2::tcgen05::variant::St<v2::tcgen05::variant::";
const std::string kTmemOperand = "(v2_named_buffer::<v2::Tmem>((buffers.buffers[";
// Appears once for each destination register of a load line, so counting it gives the number of
// registers the call writes.
const std::string kRegister = "v2_address::<v2::Register>((raw_tcgen_ld_register_";

TEST(TcgenExports, LoadsAndStoresWriteTheirEngineCalls) {
  ExpectLines({
      {"32x32b x4 into four float32 registers", [](const Names& n) {
         // The kernel declares T at a literal address and allocates nothing at run time, hence
         // StaticTmem. The same load is expected to be dynamic in
         // TensorMemoryFactsChooseTheAnchor.
         return Ptx("vura.ptx.tcgen05_ld", {F(n, 0), F(n, 1), F(n, 2), F(n, 3), U32(0)}, Ldst("ld", "32x32b", "x4"));
       },
       {kLd + "Shape32x32b, v2::tcgen05::variant::Num<4>, false, v2::tcgen05::variant::StaticTmem>>" + kSite,
        kTmemOperand, "]).clone(), \"T\"), raw_tcgen_operand_", ", v2::R::splat(0_i64), v2::R::splat(0_i64), vec![" + kRegister},
       kRegister, 4},
      {"predicated packed load", [](const Names& n) {
         // The destinations mix uint32 and float32 elements, as any 32-bit element will do. The
         // pack modifier shows up as the true flag, and the predicate comes after the address.
         return Ptx("vura.ptx.tcgen05_ld_pred", {A(n, 0), A(n, 1), F(n, 4), F(n, 5), n.x, n.c},
                    Ldst("ld", "16x64b", "x4", "pack::16b"));
       },
       {kLd + "Shape16x64b, v2::tcgen05::variant::Num<4>, true, v2::tcgen05::variant::StaticTmem>>" + kSite}, kRegister, 4,
       true},
      {"maximum of absolute f32 values", [](const Names& n) {
         // A reduction adds one register to those of the plain load: x2 gives two values and the
         // reduced one, three in all.
         return Ptx("vura.ptx.tcgen05_ld_red", {F(n, 0), F(n, 1), F(n, 2), U32(0)}, Reduce("32x32b", "x2", "max", "abs", "f32"));
       },
       {kLd + "Shape32x32b, v2::tcgen05::variant::Num<2>, false, v2::tcgen05::variant::StaticTmem, "
              "v2::tcgen05::variant::ReduceF32<true, true, false>>>" + kSite},
       kRegister, 3},
      {"split minimum of u32 values", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_ld_red_split", {A(n, 0), A(n, 1), A(n, 2), U32(0), I32(16)},
                    Reduce("16x32bx2", "x2", "min", "", "u32"));
       },
       {kLd + "Shape16x32bx2<16>, v2::tcgen05::variant::Num<2>, false, v2::tcgen05::variant::StaticTmem, "
              "v2::tcgen05::variant::ReduceU32<false>>>" + kSite},
       kRegister, 3},
      {"split load", [](const Names& n) {
         // 65535 is the largest split offset that fits in 16 bits; the refusal test uses 65536,
         // the next one up.
         return Ptx("vura.ptx.tcgen05_ld_split", {F(n, 6), F(n, 7), U32(0), I32(65535)}, Ldst("ld", "16x32bx2", "x2"));
       },
       {kLd + "Shape16x32bx2<65535>, v2::tcgen05::variant::Num<2>, false, v2::tcgen05::variant::StaticTmem>>" + kSite},
       kRegister, 2},
      {"2:4 compressed load", [](const Names& n) {
         // The x8 load takes five destinations: one uint32 word and four float32 words, half of
         // the eight because of the 2:4 compression. The reduced form below adds one more and
         // expects six.
         return Ptx("vura.ptx.tcgen05_ld_spcompress", {A(n, 3), F(n, 0), F(n, 1), F(n, 2), F(n, 3), U32(0)},
                    {"ld", "sync", "aligned", "32x32b", "x8", "", "", "b32"});
       },
       {kLd + "Shape32x32b, v2::tcgen05::variant::Num<8>, false, v2::tcgen05::variant::StaticTmem, "
              "v2::tcgen05::variant::Compress<false, false, v2::tcgen05::variant::NoReduction>>>" + kSite},
       kRegister, 5},
      {"2:4 compressed maximum", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_ld_red_spcompress", {A(n, 3), F(n, 0), F(n, 1), F(n, 2), F(n, 3), F(n, 4), U32(0)},
                    {"ld", "sync", "aligned", "32x32b", "x8", "max", "abs", "NaN", "f32"});
       },
       {kLd + "Shape32x32b, v2::tcgen05::variant::Num<8>, false, v2::tcgen05::variant::StaticTmem, "
              "v2::tcgen05::variant::Compress<true, true, v2::tcgen05::variant::ReduceF32<true, true, true>>>>" + kSite},
       kRegister, 6},
      {"unpacking store of mixed words", [](const Names& n) {
         // Stores take the address first and the values after it. The four values are a uint32
         // variable, a float32 element, a float32 literal and a uint32 element, so each source has
         // to reach the value list in its own way.
         return Ptx("vura.ptx.tcgen05_st", {I32(0), n.x, F(n, 1), build::FloatImm("float32", 1.5), A(n, 0)},
                    Ldst("st", "16x64b", "x4", "unpack::16b"));
       },
       {kSt + "Shape16x64b, v2::tcgen05::variant::Num<4>, true, v2::tcgen05::variant::StaticTmem>>" + kSite,
        ", vec![raw_tcgen_st_value_"},
       "raw_tcgen_st_value_", 4},
      {"split store", [](const Names& n) {
         // In a split store the offset stands between the address and the values, whereas a split
         // load has it last. Passing x twice still yields two value operands.
         return Ptx("vura.ptx.tcgen05_st_split", {U32(0), I32(0), n.x, n.x}, Ldst("st", "16x32bx2", "x2"));
       },
       {kSt + "Shape16x32bx2<0>, v2::tcgen05::variant::Num<2>, false, v2::tcgen05::variant::StaticTmem>>" + kSite},
       "raw_tcgen_st_value_", 2},
  }, true);
}

// The kernel's tensor-memory facts choose where a raw load reads: a kernel
// without a view of its own reads the implicit allocation, always
// dynamically; a kernel that allocates at run time reads its view
// dynamically although the view's address is a literal.
TEST(TcgenExports, TensorMemoryFactsChooseTheAnchor) {
  const auto load = [](const Names& n) {
    return Ptx("vura.ptx.tcgen05_ld", {F(n, 0), F(n, 1), F(n, 2), F(n, 3), U32(0)}, Ldst("ld", "32x32b", "x4"));
  };
  const std::string dynamic =
      kLd + "Shape32x32b, v2::tcgen05::variant::Num<4>, false, v2::tcgen05::variant::DynamicTmem>>" + kSite;
  // Without tmem no view is declared, so the load has to name implicit_tmem and not a buffer from
  // the list.
  ExpectLines({{"a load of implicit tensor memory", load,
                {dynamic, "(v2_named_buffer::<v2::Tmem>((buffers.implicit_tmem).clone(), \"implicit_tmem\"), "}}},
              false);
  // T is declared at the literal address 0, as in the static cases. The allocation is the only
  // added fact, so it alone accounts for the change to DynamicTmem.
  ExpectLines({{"a run-time allocation", [](const Names& n) {
                  return Ptx("vura.ptx.tcgen05_alloc", {n.shared_address(), U32(32)}, AllocModifiers("cta_group::1"));
                },
                {"v2::tcgen05::alloc::<v2::tcgen05::variant::Alloc>" + kSite}},
               {"a load of the declared view after it", load, {dynamic, kTmemOperand, "]).clone(), \"T\"), "}}},
              true);
}

TEST(TcgenExports, LoadAndStoreRefusalsAreUnsupportedEntries) {
  auto ld = [](std::string_view shape, std::string_view num) {
    // The shape and count are captured by value, because the returned callback runs after this
    // helper has ended. The views stay valid as they point at string literals.
    return [=](const Names& n) {
      return Ptx("vura.ptx.tcgen05_ld", {F(n, 0), F(n, 1), F(n, 2), F(n, 3), U32(0)}, Ldst("ld", shape, num));
    };
  };
  // The two overflow cases fail at different steps: x9223372036854775808 is one past the int64
  // maximum and cannot be read, while x9223372036854775807 can be read but overflows once
  // multiplied into a register count for 16x256b.
  ExpectRefusals({
      {"16x128b with seven registers", [](const Names& n) {
         // The 16x128b shape needs two registers per unit of num, so x4 expects eight and the
         // seven given here are refused.
         return Ptx("vura.ptx.tcgen05_ld_regs7", {F(n, 0), F(n, 1), F(n, 2), F(n, 3), F(n, 4), F(n, 5), F(n, 6), U32(0)},
                    Ldst("ld", "16x128b", "x4"));
       },
       "vura.ptx.tcgen05_ld shape=16x128b num=4 expects 8 registers, got 7"},
      {"num without x", ld("32x32b", "4"), "vura.ptx.tcgen05_ld has malformed num modifier \"4\""},
      {"x alone", ld("32x32b", "x"), "vura.ptx.tcgen05_ld has malformed num modifier \"x\""},
      {"num beyond 64 bits", ld("32x32b", "x9223372036854775808"), "ValueError: num digits overflow"},
      {"register count beyond 64 bits", ld("16x256b", "x9223372036854775807"), "ValueError: num digits overflow"},
      {"split shape on a plain load", ld("16x32bx2", "x4"),
       "vura.ptx.tcgen05_ld requires shape one of 16x64b/16x128b/16x256b/32x32b, got \"16x32bx2\""},
      {"unknown shape", ld("8x8b", "x4"), "vura.ptx.tcgen05_ld has unsupported shape \"8x8b\""},
      {"destination that is no load", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_ld", {n.x, F(n, 1), F(n, 2), F(n, 3), U32(0)}, Ldst("ld", "32x32b", "x4"));
       },
       "vura.ptx.tcgen05_ld.r[0] must be a 32-bit TensorLoad destination, got x"},
      {"sunk destination", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_ld", {F(n, 0), S("_"), F(n, 2), F(n, 3), U32(0)}, Ldst("ld", "32x32b", "x4"));
       },
       "vura.ptx.tcgen05_ld.r[1] must be a 32-bit TensorLoad destination, got PTX_SINK"},
      {"u32 reduction of absolute values", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_ld_red", {A(n, 0), A(n, 1), A(n, 2), U32(0)}, Reduce("32x32b", "x2", "max", "abs", "u32"));
       },
       "vura.ptx.tcgen05_ld_red has unsupported reduction modifiers"},
      {"reduction of one column", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_ld_red", {A(n, 0), A(n, 1), A(n, 2), U32(0)}, Reduce("32x32b", "x1", "max", "", "u32"));
       },
       "vura.ptx.tcgen05_ld_red requires x2 or larger and a reduction shape"},
      {"half-precision store value", [](const Names& n) {
         // The index in r[1] counts the values only: the address is operand 0, so the float16
         // literal in operand 2 is reported as r[1].
         return Ptx("vura.ptx.tcgen05_st", {U32(0), n.x, build::FloatImm("float16", 1.0), n.x, n.x}, Ldst("st", "32x32b", "x4"));
       },
       "vura.ptx.tcgen05_st.r[1] must be a 32-bit input value, got float16(1.0)"},
      {"sunk store value", [](const Names& n) {
         // A sink has no dtype to check against the 32-bit rule, so this raises a host error and
         // fails the whole call instead of listing an entry.
         return Ptx("vura.ptx.tcgen05_st", {U32(0), n.x, n.x, S("_"), n.x}, Ldst("st", "32x32b", "x4"));
       },
       "ValueError: vura.ptx.tcgen05_st.r[2] sunk lane has no dtype"},
      {"split offset beyond 16 bits", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_ld_split", {F(n, 6), F(n, 7), U32(0), I32(65536)}, Ldst("ld", "16x32bx2", "x2"));
       },
       "unmodeled: vura.ptx.tcgen05_ld_split requires a 16-bit nonnegative column split offset, got 65536"},
      {"negative split offset", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_st_split", {U32(0), I32(-1), n.x, n.x}, Ldst("st", "16x32bx2", "x2"));
       },
       "unmodeled: vura.ptx.tcgen05_st_split requires a 16-bit nonnegative column split offset, got -1"},
  }, true);
}

// action cta_group shape multicast dst_fmt src_fmt.
std::vector<std::string_view> Cp(std::string_view group, std::string_view shape, std::string_view multicast,
                                 std::string_view dst_fmt = "", std::string_view src_fmt = "") {
  // All six slots are passed each time; the two format slots are "" when the copy does not
  // decompress.
  return {"cp", group, shape, multicast, dst_fmt, src_fmt};
}
Any U64(int64_t v) { return build::IntImm("uint64", v); }

const std::string kCp = "v2::tcgen05::cp::<v2::tcgen05::variant::Cp<v2::tcgen05::variant::";

TEST(TcgenExports, CopiesWriteTheirEngineCalls) {
  ExpectLines({
      {"128x256b without decompression", [](const Names&) {
         return Ptx("vura.ptx.tcgen05_cp", {U32(0), U64(4096)}, Cp("cta_group::1", "128x256b", ""));
       },
       {kCp + "Cp128x256b, v2::tcgen05::variant::NoDecompress, 1, v2::tcgen05::variant::StaticTmem, "
              "v2::tcgen05::variant::MatrixDescriptorSm100>>" + kSite,
        kTmemOperand, "]).clone(), \"T\"), (buffers.shared_descriptor_domain_0).clone(), raw_tcgen_operand_",
        ", v2::R::splat(0_i64), v2::R::splat(0_i64)))?;"}},
      {"two CTAs widening 6-bit elements", [](const Names&) {
         // The group of two CTAs becomes the 2 after the decompression variant, and the pair of
         // formats selects DecompressB6.
         return Ptx("vura.ptx.tcgen05_cp", {U32(128), U64(8192)},
                    Cp("cta_group::2", "64x128b", "warpx2::01_23", "b8x16", "b6x16_p32"));
       },
       {kCp + "Cp64x128bWarpx2_01_23, v2::tcgen05::variant::DecompressB6, 2, "}},
      {"an int32 address converts", [](const Names&) {
         // This case looks for the conversion line and not for the copy itself. The other copies
         // use uint32 addresses, which need no conversion, so the line occurs once.
         return Ptx("vura.ptx.tcgen05_cp", {I32(64), U64(8192)}, Cp("cta_group::1", "128x128b", ""));
       },
       {"= v2::reg::cvt::<v2::reg::variant::Cvt<v2::reg::variant::I32, v2::reg::variant::U32>>(v2_context(ctx), "}},
      {"predicated copy widening 4-bit elements", [](const Names& n) {
         return Ptx("vura.ptx.tcgen05_cp_pred", {U32(0), U64(4096), n.c},
                    Cp("cta_group::1", "32x128b", "warpx4", "b8x16", "b4x16_p64"));
       },
       {kCp + "Cp32x128bWarpx4, v2::tcgen05::variant::DecompressB4, 1, "}, "", 0, true},
  }, true);
}

TEST(TcgenExports, CopyRefusals) {
  ExpectRefusals({
      {"multicast of a shape without one", [](const Names&) {
         // The shape is known and so is the multicast, but not the two together. This fails the
         // whole call, hence the "unmodeled: " prefix.
         return Ptx("vura.ptx.tcgen05_cp", {U32(0), U64(0)}, Cp("cta_group::1", "4x256b", "warpx4"));
       },
       "unmodeled: vura.ptx.tcgen05_cp shape=\"4x256b\" multicast=\"warpx4\" has no engine ABI"},
      {"half a decompression format", [](const Names&) {
         // The formats are accepted only as a pair, so a destination format without a source
         // format is refused.
         return Ptx("vura.ptx.tcgen05_cp", {U32(0), U64(0)}, Cp("cta_group::1", "128x128b", "", "b8x16", ""));
       },
       "unmodeled: vura.ptx.tcgen05_cp decompression format (\"b8x16\", \"\") has no engine ABI"},
      {"another action", [](const Names&) {
         // The modifiers are listed by hand because Cp always writes "cp" as the action.
         return Ptx("vura.ptx.tcgen05_cp", {U32(0), U64(0)}, {"mv", "cta_group::1", "128x128b", "", "", ""});
       },
       "vura.ptx.tcgen05_cp requires action='cp', got \"mv\""},
      {"a 64-bit TMEM address", [](const Names&) {
         // Only the tensor-memory address is wrong here; the second operand is uint64 in the
         // accepted copies as well.
         return Ptx("vura.ptx.tcgen05_cp", {U64(0), U64(0)}, Cp("cta_group::1", "128x128b", ""));
       },
       "vura.ptx.tcgen05_cp.taddr must have dtype in [\"int32\", \"uint32\"], got uint64"},
  }, true);
}

}  // namespace tcgen_exports_test
