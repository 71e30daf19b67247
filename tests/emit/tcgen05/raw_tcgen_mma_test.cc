// tcgen05 MMA calls lowered through the registry: the checks of the payload
// and their refusals, the operand collectors, the engine variant chosen per
// kind and scale, and the lines of the issue (registers in order, operand
// tuples, the run-time dispatch on the instruction descriptor, predicated
// regions); and the block-scaled writer called directly as the reviewed CUDA
// helpers call it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/tcgen05/raw_tcgen_mma.h"
#include "frontend/emit/tcgen05/raw_tcgen_mma_issue.h"
#include "host_values.h"

namespace raw_tcgen_mma_test {

namespace fe = frontend::emit;
using emit_test::Emitter;
using emit_test::KernelPlan;
using frontend_test::FailureText;
using frontend_test::I32;
using tvm_ffi::Any;

// The scalar operands a call can take, one kernel parameter each.
struct Operands {
  // The keys are payload operand names, while the variables inside may be named differently:
  // b_desc holds a variable called "b". Arguments, Params and Readable all go by the key. The
  // transparent comparator lets find take a string_view without building a string.
  std::map<std::string, Any, std::less<>> vars = {
      {"d_tmem", tvm_test::Var("d", "uint32")},        {"a_desc", tvm_test::Var("a_desc", "uint64")},
      {"a_tmem", tvm_test::Var("a_tmem", "int32")},    {"b_desc", tvm_test::Var("b", "uint64")},
      {"idesc", tvm_test::Var("idesc", "uint32")},     {"lane", tvm_test::Var("lane", "uint32")},
      {"enable_input_d", tvm_test::Var("acc", "bool")}, {"sp_meta_tmem", tvm_test::Var("sp", "uint32")},
      {"b_decompress_metadata", tvm_test::Var("lut", "uint32")}, {"zero_col_mask", tvm_test::Var("zero", "uint64")},
      {"sfa_tmem", tvm_test::Var("sfa", "uint32")},    {"sfb_tmem", tvm_test::Var("sfb", "uint32")},
      {"predicate", tvm_test::Var("p", "bool")},
  };
  // Parameters come out in the map's sorted key order, not the order written above: a_desc is 0,
  // a_tmem is 1, b_decompress_metadata is 2, b_desc is 3, d_tmem is 4. Readable numbers the keys
  // the same way to turn a scalar index back into a name, so both must walk the same map.
  std::vector<Any> Params() const {
    std::vector<Any> params;
    for (const auto& [name, var] : vars) params.push_back(var);
    return params;
  }
};

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One call: its callee, its modifier values in slot order, operands that
// replace the kernel's parameters, and its lane count where the form has lanes.
struct Call {
  std::string callee;
  std::vector<std::string> modifiers;
  // Keyed by payload operand name, and for lanes by the indexed form such as
  // "disable_output_lane[2]". An override changes only the call's argument; the kernel still
  // declares its usual parameters.
  std::map<std::string, Any, std::less<>> operands = {};
  // Read only for forms that carry disable-output lanes. Arguments ignores it for block-scaled and
  // weight-stationary names.
  size_t lanes = 4;
};

// The arguments in the order of the test host's forms: D, A, B (LUT-B:
// compressed B and metadata), sparse metadata, the instruction descriptor,
// scale factors, disable-output lanes, the accumulate flag, the zero-column
// mask, the predicate, then the modifiers.
std::vector<Any> Arguments(const Operands& o, const Call& c) {
  const std::string& op = c.callee;
  // An override is looked up under the exact name asked for, so a LUT-B call's B operand is
  // replaced through "b_compressed_desc", not "b_desc". Without an override that name falls back
  // to the b_desc parameter. Every other name asked for here must be a key of vars, because the
  // result of find is dereferenced unchecked.
  const auto operand = [&](std::string_view name) {
    auto given = c.operands.find(name);
    if (given != c.operands.end()) return given->second;
    return o.vars.find(name == "b_compressed_desc" ? "b_desc" : name)->second;
  };
  const bool block = Has(op, "block_scale");
  // The form is read off the callee name: "_ss" passes A as a 64-bit descriptor, and any other
  // name passes it as a tensor-memory address. A substring test is used because suffixes may
  // follow, as in "_ss_lanes8" or "_ss_collector_b".
  std::vector<Any> args = {operand("d_tmem"), operand(Has(op, "_ss") ? "a_desc" : "a_tmem")};
  if (Has(op, "lut_b")) {
    args.push_back(operand("b_compressed_desc"));
    args.push_back(operand("b_decompress_metadata"));
  } else {
    args.push_back(operand("b_desc"));
  }
  // This also matches the weight-stationary sparse names, where "_ws_sp_" contains "_sp_". The
  // metadata has to go in before the instruction descriptor.
  if (Has(op, "_sp_")) args.push_back(operand("sp_meta_tmem"));
  args.push_back(operand("idesc"));
  if (block) {
    args.push_back(operand("sfa_tmem"));
    args.push_back(operand("sfb_tmem"));
  } else if (!Has(op, "_ws_")) {
    // Unless overridden by index, all lanes receive the same "lane" parameter. That is why
    // expected tuples show the name repeated, while each lane still gets a register of its own.
    for (size_t i = 0; i < c.lanes; ++i) {
      const std::string name = "disable_output_lane[" + std::to_string(i) + "]";
      args.push_back(c.operands.count(name) ? c.operands.find(name)->second : o.vars.find("lane")->second);
    }
  }
  args.push_back(operand("enable_input_d"));
  if (op.ends_with("_mask")) args.push_back(operand("zero_col_mask"));
  if (op.ends_with("_pred")) args.push_back(operand("predicate"));
  // Modifiers are passed by position, so an optional collector that is not wanted is still given
  // as an empty string; leaving it out would shift or shorten the argument list.
  for (const std::string& m : c.modifiers) args.push_back(tvm_test::StringImm(m));
  return args;
}

// Stands in for the MMA handler during planning. It succeeds with no value and writes nothing, so
// a call that is meant to be refused still gets a plan and an operation id.
frontend::schema::HandlerResult Silenced(Emitter&, const frontend::decode::Decoded&) {
  return std::optional<emit_test::RustValue>();
}

// Shared fixture: Kernel builds a plan and emitter around one call, Lower runs the real handler on
// it, and Lines, Readable, CallLine and VariantOf reduce the written Rust to text a table can
// hold. Tests compare whole strings, so a change in spelling of the emitted code shows up here.
class RawTcgenMma : public emit_test::EmitterTest {
 protected:
  struct Out {
    std::string status;              // "ok" or the failure
    std::vector<std::string> lines;  // without the warp function's indentation, the site written "SITE"
  };

  // A kernel over a tensor-memory view T and a shared buffer S that
  // evaluates the call; `arch` names its CUDA architecture.
  Emitter& Kernel(const std::optional<Any>& call, std::optional<std::string> arch = std::nullopt) {
    // T gives the handler a tensor-memory view to find. The emitted calls refer to it as
    // buffers.buffers[1] under the name "T", and both Readable and the dispatch test match that
    // text exactly, so changing the name or the buffers of this kernel changes those strings too.
    Any tmem = frontend_test::BufferOf(
        "T", {.shape = {I32(128), I32(4)}, .scope = "tmem",
              .layout = frontend_test::TileOf({frontend_test::IterOf(128, 1, "TLane"), frontend_test::IterOf(4, 1, "TCol")}),
              .allocated_addr = {I32(0)}});
    // The shared buffer backs the descriptor operands: calls pass shared_descriptor_domain_0
    // beside the tensor memory.
    Any shared = frontend_test::Buffer("S", "float16", {I32(64)}, "shared");
    // Without a call the body evaluates a no-op, which leaves an emitter on which a test can run a
    // writer directly.
    Any body = frontend_test::Seq({frontend_test::Decl(tmem, tvm_test::Var("tmem_base", "handle")),
                                   frontend_test::Alloc(shared), call ? tvm_test::Evaluate(*call) : frontend_test::Nop()});
    // With no architecture the attribute is left out altogether rather than set to an empty value;
    // DescriptorLayoutsFollowTheArchitecture depends on that difference.
    tvm_ffi::Map attrs = arch ? tvm_ffi::Map({{Any("vura.cuda_arch"), Any(*arch)}}) : tvm_ffi::Map();
    // Analysis runs the handler too, and a raised or unmodeled refusal would
    // end it: the plan is made with the handler silenced.
    KernelPlan* plan = nullptr;
    {
      // The override lasts only for this block. It has to be gone before Lower calls emit_call, or
      // the silenced handler would answer there as well and no line would be written.
      const emit_test::HandlerOverride silenced(frontend::schema::HandlerId::raw_tcgen_emit_mma, &Silenced);
      plan = &Plan(frontend_test::Func(operands_.Params(), body, attrs));
    }
    // The site is the plan's operation id for the call. The fallback 7 must equal the id that
    // BlockScaledWriterCalledDirectly hands to the writer, otherwise Lines would leave the literal
    // site in place. Each Kernel call overwrites site_, so take the lines of one kernel before
    // building the next.
    site_ = "v2::SiteId::new(" + std::to_string(call ? OpId(*plan, *call) : 7) + "_u64)";
    return Make(*plan);
  }

  // The same call object goes into the kernel body and to emit_call, so the site written is the
  // one the plan assigned. Lines are collected after a failure too, which lets the tests check
  // that a refusal leaves nothing half written.
  Out Lower(const Call& c, std::optional<std::string> arch = std::nullopt) {
    Any call = frontend_test::OpCall(c.callee, Arguments(operands_, c));
    Emitter& e = Kernel(call, arch);
    Out out;
    out.status = FailureText(e.emit_call(call.as<tvm::ir::Call>()));
    out.lines = Lines(e);
    return out;
  }

  std::vector<std::string> Lines(const Emitter& e) const {
    std::vector<std::string> lines;
    for (std::string_view line : e.written_lines()) {
      // Drops the four spaces of the warp function's body and keeps deeper indentation, which the
      // region and dispatch tests compare. Each written line must have at least four characters,
      // since substr throws beyond the end.
      std::string text(line.substr(4));
      // Searching again from the start terminates because "SITE" does not contain the site
      // expression it replaces.
      for (size_t at = text.find(site_); at != std::string::npos; at = text.find(site_)) {
        text.replace(at, site_.size(), "SITE");
      }
      lines.push_back(text);
    }
    return lines;
  }

  // The operand each register binds, in order of the register lines, and
  // the last call's operand tuple with registers written as those operands,
  // the tensor memory as "TMEM" and the descriptor domain as "SMEM".
  struct Issue {
    std::vector<std::string> registers;
    std::string tuple;
  };
  // Follows each operand through two bindings: a kernel scalar is splatted into a broadcast_N, and
  // a raw_tcgen_operand_N is made from that broadcast. Resolving both gives expected values in
  // payload names, independent of how the temporaries are numbered. The input must come from
  // Lines, since the tuple is found by its "SITE" marker.
  Issue Readable(const std::vector<std::string>& lines) const {
    std::vector<std::string> parameters;
    for (const auto& [name, var] : operands_.vars) parameters.push_back(name);
    std::map<std::string, std::string> broadcasts, registers;
    Issue issue;
    for (const std::string& line : lines) {
      std::string text = line.substr(line.find_first_not_of(' '));
      const size_t scalar = text.find("WarpValue::splat(buffers.scalar_");
      if (text.starts_with("let broadcast_") && scalar != std::string::npos) {
        const size_t at = scalar + std::string_view("WarpValue::splat(buffers.scalar_").size();
        // The name runs from after "let " to the next space, and stoul stops at the first
        // character that is not a digit. A line binding broadcast_3 to buffers.scalar_4 therefore
        // records broadcast_3 as parameter 4, d_tmem. An index outside the parameters throws
        // through at.
        broadcasts[text.substr(4, text.find(' ', 4) - 4)] = parameters.at(std::stoul(text.substr(at)));
      }
      if (text.starts_with("let raw_tcgen_operand_")) {
        const std::string name = text.substr(4, text.find(' ', 4) - 4);
        for (const auto& [broadcast, parameter] : broadcasts) {
          // The parentheses are part of the match so that broadcast_1 is not found inside
          // broadcast_10.
          if (Has(text, "(" + broadcast + ")")) registers[name] = parameter;
        }
        // A register whose source is not a known broadcast is recorded as an empty string instead
        // of being dropped, so it still shows as a gap in the joined list and fails the
        // comparison.
        issue.registers.push_back(registers[name]);
      }
      if (Has(text, "v2::tcgen05::mma::<")) {
        // Takes everything after the site argument. A line ending in "SITE, (x, y))?;" first
        // becomes "(x, y))?;" and then, three characters shorter, "(x, y)". With several calls the
        // last one wins, so tests that need a single call check CallLine as well.
        issue.tuple = text.substr(text.find("SITE, ") + 6);
        issue.tuple = issue.tuple.substr(0, issue.tuple.size() - 3);  // ")?;"
      }
    }
    // Longest names first, so that operand_1 does not eat operand_10.
    for (auto it = registers.rbegin(); it != registers.rend(); ++it) {
      // Reverse map order is enough here: a name that is a prefix of another sorts before it, so
      // walking backwards reaches operand_10 before operand_1. The loop ends because payload names
      // contain no register name.
      for (size_t at = issue.tuple.find(it->first); at != std::string::npos; at = issue.tuple.find(it->first)) {
        issue.tuple.replace(at, it->first.size(), it->second);
      }
    }
    // Both replacements need the exact emitted text and are made once each. If the emitter spells
    // either argument differently, the long form stays in the tuple and the comparison shows it.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"v2_named_buffer::<v2::Tmem>((buffers.buffers[1]).clone(), \"T\")", "TMEM"},
                                   {"(buffers.shared_descriptor_domain_0).clone()", "SMEM"}}) {
      if (size_t at = issue.tuple.find(from); at != std::string::npos) issue.tuple.replace(at, from.size(), to);
    }
    return issue;
  }

  // The one "tcgen05::mma" line, or "" when there is not exactly one.
  static std::string CallLine(const Out& out) {
    std::string found;
    size_t count = 0;
    for (const std::string& line : out.lines) {
      if (Has(line, "v2::tcgen05::mma::<")) {
        found = line;
        ++count;
      }
    }
    // More than one call yields the same empty string as none, so a kind that dispatches at run
    // time can't pass a test that expects a single engine call.
    return count == 1 ? found : "";
  }

  // One set of variables serves as the kernel's parameters and as the call's arguments. They must
  // be the same objects for the emitter to resolve an argument to its parameter.
  Operands operands_;
  std::string site_;
};

constexpr std::string_view kV = "v2::tcgen05::variant::";

// The collector-wrapped variant of a call line: "MmaCollectors<...>".
std::string VariantOf(const std::string& line) {
  // The search starts at the wrapper's own name, which cuts its namespace prefix but keeps the
  // prefixes inside. The end marker is the bracket closing mma::<...>, so for "MmaCollectors<X, 0,
  // 0, 3>>(warp, " the result is "MmaCollectors<X, 0, 0, 3>" with its own bracket intact. An empty
  // or unrelated line gives "".
  const size_t start = line.find("MmaCollectors<");
  const size_t end = line.find(">(warp, ");
  if (start == std::string::npos || end == std::string::npos) return "";
  return line.substr(start, end - start);
}

// Accepted and refused calls share one table. "Unsupported" marks a payload that breaks a rule of
// the operation, while "Unmodeled call" marks a payload that passes those rules but has no
// matching engine variant. Messages for the "_lanes8" callee name the operation without that
// suffix.
TEST_F(RawTcgenMma, ChecksAndVariantSelection) {
  // The f16 kind has two candidates, chosen at run time, and this is the first one written. The
  // literal descriptor 0x490 is checked but does not narrow the list: masked with 0x1F80 it gives
  // 0x480, or 1152, which is the Bf16 arm, yet the first call expected is still Fp16.
  const std::string f16 = std::string(kV) + "MmaF16SsCta1<" + std::string(kV) + "Fp16, " + std::string(kV) + "Fp16, " +
                          std::string(kV) + "Scale<0>, " + std::string(kV) + "StaticTmem>";
  const std::string layout = std::string(kV) + "MatrixDescriptorSm100";
  const std::string tmem = std::string(kV) + "StaticTmem";
  struct Case {
    std::string name;
    Call call;
    std::string expected;  // the first call's variant, or the failure
  };
  // The three numbers after a variant are slot masks with A = 1, B = 2 and the weight-stationary
  // buffers b1 = 4, b2 = 8, b3 = 16. The first holds slots with fill, the second those with use or
  // lastuse, the third those released. Last use of A with a fill of B gives 2, 1, 1. An unnamed
  // slot counts as released, hence 0, 0, 3 by default.
  const Case cases[] = {
      {"dense f16", {"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::f16"}},
       "MmaCollectors<" + f16 + ", 0, 0, 3>"},
      {"eight lanes at CTA group 2",
       {"vura.ptx.tcgen05_mma_ss_lanes8", {"mma", "cta_group::2", "kind::tf32"}, {}, 8},
       "MmaCollectors<" + std::string(kV) + "MmaTf32SsCta2<" + std::string(kV) + "Scale<0>, " + tmem + ">, 0, 0, 3>"},
      {"eight lanes at CTA group 1",
       {"vura.ptx.tcgen05_mma_ss_lanes8", {"mma", "cta_group::1", "kind::f16"}, {}, 8},
       "Unsupported: vura.ptx.tcgen05_mma_ss cta_group=1 expects 4 disable-output masks, got 8"},
      {"four lanes at CTA group 2", {"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::2", "kind::f16"}},
       "Unsupported: vura.ptx.tcgen05_mma_ss cta_group=2 expects 8 disable-output masks, got 4"},
      {"another action", {"vura.ptx.tcgen05_mma_ss", {"cp", "cta_group::1", "kind::f16"}},
       "Unsupported: vura.ptx.tcgen05_mma_ss requires action='mma', got \"cp\""},
      {"a sunk disable-output lane",
       {"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::f16"}, {{"disable_output_lane[2]", tvm_test::StringImm("_")}}},
       "Host ValueError: vura.ptx.tcgen05_mma_ss.disable_output_lane[2] sunk lane has no dtype"},
      {"a 64-bit destination address",
       {"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::f16"}, {{"d_tmem", tvm_test::Var("d64", "uint64")}}},
       "Unsupported: vura.ptx.tcgen05_mma_ss.d_tmem must have dtype in [\"int32\", \"uint32\"], got uint64"},
      {"a literal descriptor with the reserved bit 6",
       {"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::f16"}, {{"idesc", tvm_test::IntImm("uint32", 0x50)}}},
       "Unsupported: vura.ptx.tcgen05_mma_ss instruction descriptor 0x00000050 sets unsupported dense "
       "reserved/sparse/saturate fields"},
      {"a literal descriptor of a modelled variant",
       {"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::f16"}, {{"idesc", tvm_test::IntImm("uint32", 0x490)}}},
       "MmaCollectors<" + f16 + ", 0, 0, 3>"},
      {"sparse i8", {"vura.ptx.tcgen05_mma_sp_collector_ab_ss", {"mma", "cta_group::1", "kind::i8", "", ""}},
       "Unmodeled call:vura.ptx.tcgen05_mma_sp_collector_ab_ss: sparse kind::i8 has no exact TalVex engine variant"},
      {"weight-stationary at CTA group 2", {"vura.ptx.tcgen05_mma_ws_ss", {"mma", "ws", "cta_group::2", "kind::tf32", ""}},
       "Unsupported: vura.ptx.tcgen05_mma_ws_ss requires cta_group=1"},
      {"weight-stationary without ws", {"vura.ptx.tcgen05_mma_ws_ss", {"mma", "", "cta_group::1", "kind::tf32", ""}},
       "Unsupported: vura.ptx.tcgen05_mma_ws_ss requires ws='ws', got \"\""},
      {"a 32-bit zero-column mask",
       {"vura.ptx.tcgen05_mma_ws_ti16_ss_mask", {"mma", "ws", "cta_group::1", "kind::ti16", ""},
        {{"zero_col_mask", tvm_test::Var("zero32", "uint32")}}},
       "Unsupported: vura.ptx.tcgen05_mma_ws_ti16_ss_mask.zero_col_mask must have dtype in [\"uint64\"], got uint32"},
      {"last use of A, fill of B",
       {"vura.ptx.tcgen05_mma_collector_ab_ss",
        {"mma", "cta_group::1", "kind::f16", "collector::a::lastuse", "collector::b::fill"}},
       "MmaCollectors<" + f16 + ", 2, 1, 1>"},
      {"slot b named for A",
       {"vura.ptx.tcgen05_mma_collector_ab_ss", {"mma", "cta_group::1", "kind::f16", "collector::b::use", ""}},
       "Unsupported: vura.ptx.tcgen05_mma_collector_ab_ss invalid collector slot \"b\""},
      {"an unknown collector action",
       {"vura.ptx.tcgen05_mma_collector_ab_ss", {"mma", "cta_group::1", "kind::f16", "collector::a::keep", ""}},
       "Unsupported: vura.ptx.tcgen05_mma_collector_ab_ss invalid collector action \"keep\""},
      {"a collector without action",
       {"vura.ptx.tcgen05_mma_collector_ab_ss", {"mma", "cta_group::1", "kind::f16", "collector::a", ""}},
       "Unsupported: vura.ptx.tcgen05_mma_collector_ab_ss malformed collector \"collector::a\""},
      {"weight-stationary B buffer 2",
       {"vura.ptx.tcgen05_mma_ws_ss", {"mma", "ws", "cta_group::1", "kind::tf32", "collector::b2::use"}},
       "MmaCollectors<" + std::string(kV) + "MmaTf32SsCta1Ws<" + std::string(kV) + "Scale<0>, " + tmem + ">, 0, 8, 0>"},
      {"weight-stationary B buffer 4",
       {"vura.ptx.tcgen05_mma_ws_ss", {"mma", "ws", "cta_group::1", "kind::tf32", "collector::b4::use"}},
       "Unsupported: vura.ptx.tcgen05_mma_ws_ss invalid collector slot \"b4\""},
      {"A shifted", {"vura.ptx.tcgen05_mma_ashift_collector_b_ts", {"mma", "cta_group::1", "kind::tf32", "ashift", ""}},
       "MmaCollectors<" + std::string(kV) + "MmaAshift<" + std::string(kV) + "MmaTf32TsCta1<" + std::string(kV) +
           "Scale<0>, " + tmem + ">>, 0, 0, 3>"},
      {"block-scaled mxf4nvf4 with four scales a vector",
       {"vura.ptx.tcgen05_mma_block_scale_ss", {"mma", "block_scale", "cta_group::1", "kind::mxf4nvf4", "scale_vec::4X"}},
       "MmaCollectors<" + std::string(kV) + "MmaBlockMxf4nvf4E2m1SsCta1<" + tmem + ", " + layout + ", true>, 0, 0, 3>"},
      {"block-scaled mxf8f6f4 with one scale a vector",
       {"vura.ptx.tcgen05_mma_block_scale_ss", {"mma", "block_scale", "cta_group::1", "kind::mxf8f6f4", "scale_vec::1X"}},
       "MmaCollectors<" + std::string(kV) + "MmaBlockMxf8f6f4E8m0SsCta1<" + tmem + ", " + layout + ">, 0, 0, 3>"},
      {"block-scaled mxf4 in blocks of 16",
       {"vura.ptx.tcgen05_mma_block_scale_block_ss", {"mma", "block_scale", "cta_group::1", "kind::mxf4", "block16"}},
       "Unmodeled call:vura.ptx.tcgen05_mma_block_scale_block_ss: vura.ptx.tcgen05_mma_block_scale_block_ss "
       "cta_group=1 kind::mxf4 block16 has no exact TalVex engine variant"},
      {"block-scaled LUT-B, always in blocks of 32",
       {"vura.ptx.tcgen05_mma_block_scale_lut_b_ts", {"mma", "block_scale", "cta_group::2", "kind::mxf4"}},
       "MmaCollectors<" + std::string(kV) + "MmaLutB<" + std::string(kV) + "MmaBlockMxf4E8m0TsCta2<" + tmem + ", " +
           layout + ">>, 0, 0, 3>"},
      {"block-scaled sparse",
       {"vura.ptx.tcgen05_mma_sp_block_scale_collector_ab_ss",
        {"mma", "block_scale", "cta_group::1", "kind::mxf4nvf4", "collector::a::fill", ""}},
       "MmaCollectors<" + std::string(kV) + "MmaSparseBlock<" + std::string(kV) + "MmaBlockMxf4nvf4Vec2SsCta1<" + tmem +
           ", " + layout + ">>, 1, 0, 2>"},
      {"block-scaled with another action",
       {"vura.ptx.tcgen05_mma_block_scale_ss", {"mma", "scale", "cta_group::1", "kind::mxf8f6f4", "scale_vec::1X"}},
       "Unsupported: vura.ptx.tcgen05_mma_block_scale_ss requires block_scale=\"block_scale\", got \"scale\""},
      {"block-scaled with a 64-bit scale address",
       {"vura.ptx.tcgen05_mma_block_scale_ss", {"mma", "block_scale", "cta_group::1", "kind::mxf8f6f4", "scale_vec::1X"},
        {{"sfb_tmem", tvm_test::Var("sfb64", "uint64")}}},
       "Unsupported: vura.ptx.tcgen05_mma_block_scale_ss.sfb_tmem must have dtype in [\"int32\", \"uint32\"], got uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Out out = Lower(c.call);
    // An unexpected refusal lands here too and is reported with its message against the expected
    // variant. An unexpected success falls through and fails on the variant instead.
    if (out.status != "ok") {
      EXPECT_EQ(out.status, c.expected);
      // A refusal has to come before the first write; otherwise register lines of an abandoned
      // call would remain in the function.
      EXPECT_EQ(out.lines, std::vector<std::string>{});
      continue;
    }
    // Only the first call is compared, because a kind with several candidates writes one call for
    // each.
    auto first = std::find_if(out.lines.begin(), out.lines.end(),
                              [](const std::string& l) { return Has(l, "v2::tcgen05::mma::<"); });
    // Stops the test before the iterator is dereferenced. It leaves the whole test, so later rows
    // are not run.
    ASSERT_NE(first, out.lines.end());
    EXPECT_EQ(VariantOf(*first), c.expected);
  }
}

// Every one of the 38 operations through its test-host form: dense names
// with a kind of one candidate (ti16 for the ti16 names, tf32 otherwise),
// block-scaled names with mxf8f6f4; the one engine call names the variant
// of the name's form, sparsity, weight-stationary suffix, effect and
// collectors.
TEST_F(RawTcgenMma, EveryOperationLowersThroughItsForm) {
  const std::string v(kV);
  const std::string tmem = v + "StaticTmem";
  const std::string layout = v + "MatrixDescriptorSm100";
  // The suffix goes between the CTA group and the type arguments: tf32("Ss", "Ws") gives
  // MmaTf32SsCta1Ws<Scale<0>, StaticTmem>, both arguments carrying the variant prefix.
  const auto tf32 = [&](std::string form, std::string suffix) {
    return v + "MmaTf32" + form + "Cta1" + suffix + "<" + v + "Scale<0>, " + tmem + ">";
  };
  const auto ti16 = [&](std::string form, std::string suffix) {
    return v + "MmaInteger" + form + "Cta1" + suffix + "<" + v + "Ti16, " + tmem + ">";
  };
  // Sparse variants take the element type as an argument instead of having it in the name, so tf32
  // and ti16 share this one builder.
  const auto sparse = [&](std::string form, std::string label, std::string element) {
    return v + "MmaSparse" + form + "Cta1" + label + "<" + element + ", " + tmem + ">";
  };
  // The two element types live in different namespaces: Tf32 comes from v2::reg::variant, Ti16
  // from the tcgen05 variants.
  const std::string sparse_tf32 = "v2::reg::variant::Tf32", sparse_ti16 = v + "Ti16";
  const auto block = [&](std::string form) { return v + "MmaBlockMxf8f6f4E8m0" + form + "Cta1<" + tmem + ", " + layout + ">"; };
  const auto wrap = [&](std::string wrapper, const std::string& inner) { return v + wrapper + "<" + inner + ">"; };
  // Takes the fill, read and release masks as text, in that order. Weight-stationary forms differ
  // from the rest: with no collector they release only B (0, 0, 2), and naming a buffer replaces
  // that, so b3::lastuse gives 0, 16, 16 and b2::use gives 0, 8, 0.
  const auto collected = [](const std::string& inner, std::string masks) { return "MmaCollectors<" + inner + ", " + masks + ">"; };
  const std::vector<std::string> tf32_mods = {"mma", "cta_group::1", "kind::tf32"};
  const std::vector<std::string> ti16_mods = {"mma", "cta_group::1", "kind::ti16"};
  // With this kind, scale_vec::1X, block32 and the forms with neither modifier all select the same
  // E8m0 variant, so a single builder covers every block-scaled row.
  const std::vector<std::string> block_mods = {"mma", "block_scale", "cta_group::1", "kind::mxf8f6f4"};
  // The base list is taken by value, so appending the form's extra modifiers leaves the shared
  // lists unchanged. An empty string appended here fills a collector slot that is not used.
  const auto with = [](std::vector<std::string> mods, std::vector<std::string> more) {
    mods.insert(mods.end(), more.begin(), more.end());
    return mods;
  };
  // The weight-stationary marker sits between the action and the CTA group, which is why these
  // lists are not built by extending the plain ones.
  const auto ws = [](std::string kind, std::string collector) {
    return std::vector<std::string>{"mma", "ws", "cta_group::1", kind, collector};
  };
  struct Case {
    Call call;
    std::string expected;  // the variant of the one engine call
  };
  const Case cases[] = {
      {{"vura.ptx.tcgen05_mma_ss", tf32_mods}, collected(tf32("Ss", ""), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_ts", tf32_mods}, collected(tf32("Ts", ""), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_ti16_ss", ti16_mods}, collected(ti16("Ss", ""), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_ti16_ts", ti16_mods}, collected(ti16("Ts", ""), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_ti16_ss_collector_b", with(ti16_mods, {"collector::b::use"})},
       collected(ti16("Ss", ""), "0, 2, 1")},
      {{"vura.ptx.tcgen05_mma_ti16_ts_collector_b", with(ti16_mods, {"collector::b::fill"})},
       collected(ti16("Ts", ""), "2, 0, 1")},
      {{"vura.ptx.tcgen05_mma_collector_ab_ss", with(tf32_mods, {"collector::a::fill", "collector::b::lastuse"})},
       collected(tf32("Ss", ""), "1, 2, 2")},
      {{"vura.ptx.tcgen05_mma_collector_ab_ts", with(tf32_mods, {"", ""})}, collected(tf32("Ts", ""), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_ashift_collector_b_ts", with(tf32_mods, {"ashift", ""})},
       collected(wrap("MmaAshift", tf32("Ts", "")), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_lut_b_ss", tf32_mods}, collected(wrap("MmaLutB", tf32("Ss", "")), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_lut_b_ts", tf32_mods}, collected(wrap("MmaLutB", tf32("Ts", "")), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_sp_collector_ab_ss", with(tf32_mods, {"", ""})},
       collected(sparse("Ss", "", sparse_tf32), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_sp_collector_ab_ts", with(tf32_mods, {"", "collector::b::use"})},
       collected(sparse("Ts", "", sparse_tf32), "0, 2, 1")},
      {{"vura.ptx.tcgen05_mma_sp_ashift_collector_b_ts", with(tf32_mods, {"ashift", ""})},
       collected(wrap("MmaAshift", sparse("Ts", "", sparse_tf32)), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_sp_ti16_ss", ti16_mods}, collected(sparse("Ss", "", sparse_ti16), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_sp_ti16_ts", ti16_mods}, collected(sparse("Ts", "", sparse_ti16), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_sp_ti16_ss_collector_b", with(ti16_mods, {"collector::b::lastuse"})},
       collected(sparse("Ss", "", sparse_ti16), "0, 2, 3")},
      {{"vura.ptx.tcgen05_mma_sp_ti16_ts_collector_b", with(ti16_mods, {""})},
       collected(sparse("Ts", "", sparse_ti16), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_ws_ss", ws("kind::tf32", "")}, collected(tf32("Ss", "Ws"), "0, 0, 2")},
      {{"vura.ptx.tcgen05_mma_ws_ts", ws("kind::tf32", "")}, collected(tf32("Ts", "Ws"), "0, 0, 2")},
      {{"vura.ptx.tcgen05_mma_ws_ti16_ss", ws("kind::ti16", "")}, collected(ti16("Ss", "Ws"), "0, 0, 2")},
      {{"vura.ptx.tcgen05_mma_ws_ti16_ts", ws("kind::ti16", "collector::b1::fill")},
       collected(ti16("Ts", "Ws"), "4, 0, 0")},
      {{"vura.ptx.tcgen05_mma_ws_ti16_ss_mask", ws("kind::ti16", "")}, collected(ti16("Ss", "Ws"), "0, 0, 2")},
      {{"vura.ptx.tcgen05_mma_ws_ti16_ts_mask", ws("kind::ti16", "collector::b3::lastuse")},
       collected(ti16("Ts", "Ws"), "0, 16, 16")},
      {{"vura.ptx.tcgen05_mma_ws_sp_ti16_ss", ws("kind::ti16", "")}, collected(sparse("Ss", "Ws", sparse_ti16), "0, 0, 2")},
      {{"vura.ptx.tcgen05_mma_ws_sp_ti16_ts", ws("kind::ti16", "")}, collected(sparse("Ts", "Ws", sparse_ti16), "0, 0, 2")},
      {{"vura.ptx.tcgen05_mma_ws_sp_ti16_ss_mask", ws("kind::ti16", "")},
       collected(sparse("Ss", "Ws", sparse_ti16), "0, 0, 2")},
      {{"vura.ptx.tcgen05_mma_ws_sp_ti16_ts_mask", ws("kind::ti16", "collector::b2::use")},
       collected(sparse("Ts", "Ws", sparse_ti16), "0, 8, 0")},
      {{"vura.ptx.tcgen05_mma_block_scale_ss", with(block_mods, {"scale_vec::1X"})}, collected(block("Ss"), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_block_scale_ts", with(block_mods, {"scale_vec::1X"})}, collected(block("Ts"), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_block_scale_block_ss", with(block_mods, {"block32"})}, collected(block("Ss"), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_block_scale_block_ts", with(block_mods, {"block32"})}, collected(block("Ts"), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_block_scale_collector_ab_ss", with(block_mods, {"", ""})},
       collected(block("Ss"), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_block_scale_collector_ab_ts", with(block_mods, {"collector::a::use", "collector::b::discard"})},
       collected(block("Ts"), "0, 1, 2")},
      {{"vura.ptx.tcgen05_mma_block_scale_lut_b_ss", block_mods}, collected(wrap("MmaLutB", block("Ss")), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_block_scale_lut_b_ts", block_mods}, collected(wrap("MmaLutB", block("Ts")), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_sp_block_scale_collector_ab_ss", with(block_mods, {"", ""})},
       collected(wrap("MmaSparseBlock", block("Ss")), "0, 0, 3")},
      {{"vura.ptx.tcgen05_mma_sp_block_scale_collector_ab_ts", with(block_mods, {"", ""})},
       collected(wrap("MmaSparseBlock", block("Ts")), "0, 0, 3")},
  };
  // Guards the size of the table when rows are added or removed. It does not notice a callee
  // listed twice.
  ASSERT_EQ(std::size(cases), 38u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.callee);
    const Out out = Lower(c.call);
    ASSERT_EQ(out.status, "ok");
    // CallLine returns "" unless there is exactly one engine call, so this also checks that none
    // of these kinds falls into run-time dispatch.
    EXPECT_EQ(VariantOf(CallLine(out)), c.expected);
  }
}

// Checks two orders that are independent of each other: the order in which registers are bound and
// the order in which the tuple passes them. LUT-B metadata, for instance, is bound last and then
// paired with a nested tuple of the core operands.
TEST_F(RawTcgenMma, RegistersAndOperandTuples) {
  struct Case {
    Call call;
    std::string registers;  // the operands bound, in order
    std::string tuple;
  };
  const std::string lanes = "[lane, lane, lane, lane]";
  // Plain forms place the descriptor right after B, whereas block-scaled forms put the two
  // scale-factor addresses in between.
  const std::string core = "TMEM, SMEM, d_tmem, a_desc, b_desc, idesc, enable_input_d";
  const std::string block_core = "TMEM, SMEM, d_tmem, a_tmem, b_desc, sfa_tmem, sfb_tmem, idesc, enable_input_d";
  // Operands the form lacks but the engine needs are written as constant splats and take no
  // register. A dense weight-stationary call has no lane array and gets a zero column mask; a
  // sparse one gets four zero lanes too. The predicate is not among the bound registers, since it
  // goes into the region's mask.
  const Case cases[] = {
      {{"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::tf32"}},
       "d_tmem a_desc b_desc idesc enable_input_d lane lane lane lane", "(" + core + ", " + lanes + ")"},
      // A predicated call takes the predicate as a lane mask of ones; its
      // lanes are narrowed by the region.
      {{"vura.ptx.tcgen05_mma_ss_pred", {"mma", "cta_group::1", "kind::tf32"}},
       "d_tmem a_desc b_desc idesc enable_input_d lane lane lane lane",
       "(" + core + ", " + lanes + ", v2::R::splat(1_u32))"},
      {{"vura.ptx.tcgen05_mma_ws_ss", {"mma", "ws", "cta_group::1", "kind::tf32", ""}},
       "d_tmem a_desc b_desc idesc enable_input_d", "(" + core + ", v2::R::splat(0_u64))"},
      {{"vura.ptx.tcgen05_mma_ws_ti16_ss_mask", {"mma", "ws", "cta_group::1", "kind::ti16", ""}},
       "d_tmem a_desc b_desc idesc enable_input_d zero_col_mask", "(" + core + ", zero_col_mask)"},
      {{"vura.ptx.tcgen05_mma_ws_sp_ti16_ss_mask", {"mma", "ws", "cta_group::1", "kind::ti16", ""}},
       "d_tmem a_desc b_desc idesc enable_input_d zero_col_mask sp_meta_tmem",
       "(" + core + ", [v2::R::splat(0_u32), v2::R::splat(0_u32), v2::R::splat(0_u32), v2::R::splat(0_u32)], " +
           "zero_col_mask, sp_meta_tmem)"},
      {{"vura.ptx.tcgen05_mma_sp_collector_ab_ts", {"mma", "cta_group::1", "kind::tf32", "", ""}},
       "d_tmem a_tmem b_desc idesc enable_input_d lane lane lane lane sp_meta_tmem",
       "(TMEM, SMEM, d_tmem, a_tmem, b_desc, idesc, enable_input_d, " + lanes + ", v2::R::splat(0_u64), sp_meta_tmem)"},
      {{"vura.ptx.tcgen05_mma_lut_b_ss", {"mma", "cta_group::1", "kind::tf32"}},
       "d_tmem a_desc b_desc idesc enable_input_d lane lane lane lane b_decompress_metadata",
       "((" + core + ", " + lanes + "), b_decompress_metadata)"},
      {{"vura.ptx.tcgen05_mma_block_scale_lut_b_ts", {"mma", "block_scale", "cta_group::1", "kind::mxf4"}},
       "d_tmem a_tmem b_desc sfa_tmem sfb_tmem idesc enable_input_d b_decompress_metadata",
       "((" + block_core + "), b_decompress_metadata)"},
      {{"vura.ptx.tcgen05_mma_sp_block_scale_collector_ab_ts",
        {"mma", "block_scale", "cta_group::1", "kind::mxf8f6f4", "", ""}},
       "d_tmem a_tmem b_desc sfa_tmem sfb_tmem idesc enable_input_d sp_meta_tmem",
       "((" + block_core + "), sp_meta_tmem)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.callee);
    const Out out = Lower(c.call);
    ASSERT_EQ(out.status, "ok");
    const Issue issue = Readable(out.lines);
    std::string registers;
    for (const std::string& r : issue.registers) registers += (registers.empty() ? "" : " ") + r;
    EXPECT_EQ(registers, c.registers);
    EXPECT_EQ(issue.tuple, c.tuple);
    // Readable keeps only the last call, so this makes sure the tuple just compared belongs to the
    // only one.
    ASSERT_NE(CallLine(out), "");
    // Only the predicated call opens a region, around all of its lines.
    const bool predicated = c.call.callee.ends_with("_pred");
    // Compared in both directions: a call without a predicate must not begin with a mask line
    // either.
    EXPECT_EQ(out.lines.front().starts_with("let tcgen_mma_mask_0 = "), predicated) << out.lines.front();
    if (predicated) {
      // An empty mask skips the whole call, register bindings included. Inside the region ctx is
      // shadowed by one with the narrowed mask, so the bindings and the call use the narrowed
      // lanes.
      EXPECT_EQ(out.lines[1], "if !tcgen_mma_mask_0.is_empty() {");
      EXPECT_EQ(out.lines[2], "    let mut ctx = ctx.with_active_mask(tcgen_mma_mask_0);");
      EXPECT_EQ(out.lines.back(), "}");
    }
  }
}

TEST_F(RawTcgenMma, RunTimeDispatchOnTheInstructionDescriptor) {
  const Out f16 = Lower({"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::f16"}});
  ASSERT_EQ(f16.status, "ok");
  // Registers 0 to 4 are destination, A, B, instruction descriptor and accumulate flag; 5 to 8 are
  // the four lanes. The match below therefore reads register 3.
  const std::string tuple = "(v2_named_buffer::<v2::Tmem>((buffers.buffers[1]).clone(), \"T\"), "
                            "(buffers.shared_descriptor_domain_0).clone(), raw_tcgen_operand_0, raw_tcgen_operand_1, "
                            "raw_tcgen_operand_2, raw_tcgen_operand_3, raw_tcgen_operand_4, [raw_tcgen_operand_5, "
                            "raw_tcgen_operand_6, raw_tcgen_operand_7, raw_tcgen_operand_8])";
  // Both element arguments take the same type, and the twelve leading spaces are the depth of an
  // arm inside the if and the match.
  const auto call = [&](std::string_view operands) {
    return "            v2::tcgen05::mma::<v2::tcgen05::variant::MmaCollectors<v2::tcgen05::variant::MmaF16SsCta1<"
           "v2::tcgen05::variant::" + std::string(operands) + ", v2::tcgen05::variant::" + std::string(operands) +
           ", v2::tcgen05::variant::Scale<0>, v2::tcgen05::variant::StaticTmem>, 0, 0, 3>>(warp, v2_context(ctx), "
           "SITE, " + tuple + ")?;";
  };
  // The mask 8064 is 0x1F80, bits 7 to 12, and 1152 is 0x480, bits 7 and 10. Only the first active
  // lane's descriptor is read; with no active lane nothing is issued and no error is raised. A
  // masked value without an arm returns an error at run time. The suffix 9 continues the numbering
  // after registers 0 to 8.
  const std::vector<std::string> expected = {
      "if let Some(tcgen_mma_dispatch_lane_9) = v2_context(ctx).active_mask().first_active() {",
      "    match raw_tcgen_operand_3[tcgen_mma_dispatch_lane_9] & 8064_u32 {",
      "        0_u32 => {",
      call("Fp16"),
      "        }",
      "        1152_u32 => {",
      call("Bf16"),
      "        }",
      "        _ => {",
      "            return Err(EngineError::message(\"vura.ptx.tcgen05_mma_ss instruction descriptor has no modeled "
      "engine variant\"));",
      "        }",
      "    }",
      "}",
  };
  // Without this check, stepping back from the end could pass the beginning of the vector. Only
  // the tail is compared, because the register bindings come first.
  ASSERT_GE(f16.lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(f16.lines.end() - expected.size(), f16.lines.end()), expected);

  struct Case {
    Call call;
    std::string mask;  // of the match; empty for a single call
    size_t calls;
  };
  // The dense f8f6f4 mask 8112 is 0x1FB0, which adds bits 4 and 5 to the 0x1F80 of the sparse
  // form; the dense form has 50 arms where the sparse one has 25. The kinds with an empty mask
  // have one candidate and are called directly.
  const Case cases[] = {
      {{"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::i8"}}, "", 1},
      {{"vura.ptx.tcgen05_mma_ti16_ts", {"mma", "cta_group::1", "kind::ti16"}}, "", 1},
      {{"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::tf32"}}, "", 1},
      {{"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::f8f6f4"}}, " & 8112_u32 {", 50},
      {{"vura.ptx.tcgen05_mma_sp_collector_ab_ss", {"mma", "cta_group::1", "kind::f8f6f4", "", ""}}, " & 8064_u32 {", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.callee + " " + c.call.modifiers[2]);
    const Out out = Lower(c.call);
    ASSERT_EQ(out.status, "ok");
    const auto count = [&](std::string_view part) {
      return std::count_if(out.lines.begin(), out.lines.end(), [&](const std::string& l) { return Has(l, part); });
    };
    EXPECT_EQ(count("v2::tcgen05::mma::<"), static_cast<long>(c.calls));
    EXPECT_EQ(count("if let Some("), c.mask.empty() ? 0 : 1);
    // One arm for each call plus the fallback: 51 for the dense kind and 26 for the sparse one.
    EXPECT_EQ(count(" => {"), c.mask.empty() ? 0 : static_cast<long>(c.calls) + 1);
    // Without a mask this looks for any "match " instead, so a needless dispatch around a single
    // call fails.
    EXPECT_EQ(count(c.mask.empty() ? "match " : c.mask), c.mask.empty() ? 0 : 1);
  }
}

// The architecture decides which descriptor layout marker goes into the variants. A missing
// architecture and an unknown one are refused with different messages, and neither refusal may
// leave lines behind.
TEST_F(RawTcgenMma, DescriptorLayoutsFollowTheArchitecture) {
  const std::string no_arch =
      "Unsupported: TCGEN descriptors require PrimFunc attribute \"vura.cuda_arch\" to select exact SM100/SM103/SM107 "
      "descriptor semantics";
  const std::string other_arch =
      "Unsupported: TCGEN descriptors have unsupported CUDA architecture \"sm_90a\"; expected one of sm_100a, sm_100f, "
      "sm_103a, sm_103f, sm_107a, sm_107f";
  struct Case {
    std::string name;
    Call call;
    std::optional<std::string> arch;
    std::string expected;  // the layout marker every call names, or the failure
  };
  const Call cta1{"vura.ptx.tcgen05_mma_ss", {"mma", "cta_group::1", "kind::f8f6f4"}};
  // The refusal without an architecture concerns this kind at CTA group 2. It is not general to
  // the group: ChecksAndVariantSelection lowers tf32 and a block-scaled LUT-B call at group 2 with
  // no architecture, the latter with the Sm100 layout.
  const Call cta2{"vura.ptx.tcgen05_mma_ss_lanes8", {"mma", "cta_group::2", "kind::f8f6f4"}, {}, 8};
  // Four scales a vector is chosen with care: this variant has a further argument, true, after the
  // layout, and the check below looks for the layout followed by a comma. With scale_vec::1X and
  // mxf8f6f4 the layout is the last argument and would not match.
  const Call block{"vura.ptx.tcgen05_mma_block_scale_ss",
                   {"mma", "block_scale", "cta_group::1", "kind::mxf4nvf4", "scale_vec::4X"}};
  const Case cases[] = {
      {"CTA group 1 without an architecture", cta1, std::nullopt, "MatrixDescriptorSm100"},
      {"CTA group 2 without an architecture", cta2, std::nullopt, no_arch},
      {"CTA group 2 on sm_103a", cta2, "sm_103a", "MatrixDescriptorSm103"},
      {"CTA group 1 on sm_90a", cta1, "sm_90a", other_arch},
      {"block-scaled on sm_107f", block, "sm_107f", "MatrixDescriptorSm107"},
      {"block-scaled on sm_90a", block, "sm_90a", other_arch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Out out = Lower(c.call, c.arch);
    if (out.status != "ok") {
      EXPECT_EQ(out.status, c.expected);
      EXPECT_EQ(out.lines, std::vector<std::string>{});
      continue;
    }
    size_t calls = 0;
    for (const std::string& line : out.lines) {
      if (!Has(line, "v2::tcgen05::mma::<")) continue;
      ++calls;
      // Each dispatch arm is checked, not just the first, since all of them have to carry the
      // layout of the same architecture.
      EXPECT_TRUE(Has(line, std::string(kV) + c.expected + ", ")) << line;
    }
    // Keeps the loop from passing when no engine call was written at all.
    EXPECT_GT(calls, 0u);
  }
}

// The reviewed CUDA helper for the MXF4 block-scaled MMA writes through the
// block-scaled writer with its own name, no predicate and its own site.
TEST_F(RawTcgenMma, BlockScaledWriterCalledDirectly) {
  const auto expr = [&](std::string_view name) { return operands_.vars.at(std::string(name)).as<tvm::ir::Expr>(); };
  // Describes an SS call: A is a descriptor, so its type is "u64". The variant carries an
  // <artifact-tmem-mode> placeholder that the writer fills in; the expected line has StaticTmem
  // and MatrixDescriptorSm100 in its place. The collectors become the masks 0, 0, 3 of the
  // wrapper.
  const auto parts = [&](std::optional<tvm::ir::Expr> predicate) {
    return frontend::emit::raw_tcgen::BlockScaledMmaParts{
        .d_tmem = expr("d_tmem"), .a = expr("a_desc"), .a_type = "u64", .b = expr("b_desc"),
        .sfa_tmem = expr("sfa_tmem"), .sfb_tmem = expr("sfb_tmem"), .idesc = expr("idesc"),
        .enable_input_d = expr("enable_input_d"), .predicate = std::move(predicate),
        .variant = "v2::tcgen05::variant::MmaBlockMxf4E8m0SsCta1<<artifact-tmem-mode>>",
        .sp_meta_tmem = std::nullopt, .b_decompress_metadata = std::nullopt, .collectors = {0, 0, 3}};
  };
  const std::string op = "tvm_builtin_tcgen05_mma_mxf4_block32_ss";
  // Ends at the opening bracket of the operand tuple, so it pins the variant, context and site,
  // while the operands are compared separately in readable form.
  const std::string line =
      "v2::tcgen05::mma::<v2::tcgen05::variant::MmaCollectors<v2::tcgen05::variant::MmaBlockMxf4E8m0SsCta1<"
      "v2::tcgen05::variant::StaticTmem, v2::tcgen05::variant::MatrixDescriptorSm100>, 0, 0, 3>>(warp, "
      "v2_context(ctx), SITE, (";

  Emitter& plain = Kernel(std::nullopt);
  // The last argument is the site id and has to match the fallback in Kernel, so that Lines turns
  // it into "SITE".
  ASSERT_EQ(FailureText(fe::emit_mma_block_scale_operands(plain, op, parts(std::nullopt), 7)), "ok");
  std::vector<std::string> lines = Lines(plain);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(line)) << lines.back();
  const Issue issue = Readable(lines);
  std::string registers;
  for (const std::string& r : issue.registers) registers += (registers.empty() ? "" : " ") + r;
  EXPECT_EQ(registers, "d_tmem a_desc b_desc sfa_tmem sfb_tmem idesc enable_input_d");
  EXPECT_EQ(issue.tuple, "(TMEM, SMEM, d_tmem, a_desc, b_desc, sfa_tmem, sfb_tmem, idesc, enable_input_d)");
  // Neither a predicate region nor a run-time dispatch may appear, as both would begin a line with
  // "if ".
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("if "); }), 0);

  // A second kernel starts the line list and the numbering of temporaries afresh, which is why the
  // mask below is again number 0.
  Emitter& predicated = Kernel(std::nullopt);
  ASSERT_EQ(FailureText(fe::emit_mma_block_scale_operands(predicated, op, parts(expr("predicate")), 7)), "ok");
  lines = Lines(predicated);
  // The direct writer has its own mask name, unlike the tcgen_mma_mask_0 of calls that go through
  // the registry.
  EXPECT_EQ(lines[1], "if !raw_tcgen_block_mma_issue_mask_0.is_empty() {");
  // The call is the last statement inside the region, one level deeper than without a predicate,
  // with the closing brace after it.
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("    " + line)) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "}");

  // A failing operand names the helper and the operand.
  Emitter& refused = Kernel(std::nullopt);
  auto bad = parts(std::nullopt);
  // The cast gets past the registry's dtype check, which a direct call does not go through, and is
  // caught by the writer after lowering. The message therefore speaks of the lowered type f32 and
  // not of a list of allowed dtypes.
  bad.sfa_tmem = frontend_test::CastTo("float32", operands_.vars.at("sfa_tmem")).as<tvm::ir::Expr>();
  EXPECT_EQ(FailureText(fe::emit_mma_block_scale_operands(refused, op, bad, 7)),
            "Unsupported: " + op + " SFA address lowered to f32, expected a scalar integer or bool");
}

}  // namespace raw_tcgen_mma_test
