// The test host's PTX decoder "talvex.frontend.decode_ptx_call": the
// payload of one PTX-table call, from the row of its operator in the form
// table, as JSON text. "testhost.SetPtxPayload" (operator name, text or
// None) makes it answer calls of that operator with the given text instead.
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "host_functions.h"
#include "ptx/ptx_forms.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;
namespace build = testhost::build;

// One operand of a form row, parsed afresh from its spec text for each decoded call, so Payload
// may overwrite `lanes` without touching the table. A lane is one call argument:
// "src:reg:r:2:float32" takes two. For a variadic operand `lanes` stays 0 until Payload has read
// the count from the call.
struct FormOperand {
  std::string name, kind, rw;
  int64_t lanes;
  std::vector<std::string> dtypes;
  bool allow_imm_offset = false;
  std::string register_type;  // "@slot": the value of that modifier slot
  std::optional<std::string> literal;
  bool variadic = false;  // lane count "*": given by a trailing literal
};

// A slot with a `fixed` value takes no call argument; one without takes a string literal from the
// call.
struct ModifierSlot {
  std::string name;
  std::optional<std::string> fixed;
};

// Empty parts are dropped, so "" gives no parts, which is how a row without operands or modifiers
// reads. An empty field inside an operand spec would therefore shift the later fields left.
std::vector<std::string> SplitSpec(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in{std::string(text)};
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// A count written in decimal digits alone ("4"; not "-1", "4x" or one past
// 64 bits).
std::optional<int64_t> DecimalCount(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, value);
  // from_chars itself accepts a minus sign and stops quietly at the first non-digit, hence the
  // tests on the front character and on `read.ptr`; overflow shows up in `read.ec`.
  if (text.empty() || text.front() == '-' || read.ec != std::errc() || read.ptr != end) return std::nullopt;
  return value;
}

// Reads "name:kind:rw:lanes:dtype|dtype", then options in any order; an option it does not know is
// ignored. A bad row throws, unlike a bad call, which gets an error payload.
FormOperand ParseOperand(const std::string& spec) {
  std::vector<std::string> f = SplitSpec(spec, ':');
  const bool variadic = f.size() >= 5 && f[3] == "*";
  // Fewer than five fields leave this empty, so the throw below also guards the access to f[4].
  const std::optional<int64_t> lanes = variadic ? 0 : f.size() >= 5 ? DecimalCount(f[3]) : std::nullopt;
  if (!lanes) throw Error("ValueError", "malformed PTX form operand `" + spec + "`");
  FormOperand operand{f[0], f[1], f[2], *lanes, SplitSpec(f[4], '|'), false, "", std::nullopt, variadic};
  // The first dtype is the default: "uint64|uint32" gives "uint64" unless a "t=" option replaces
  // it.
  operand.register_type = operand.dtypes.empty() ? "" : operand.dtypes.front();
  for (size_t i = 5; i < f.size(); ++i) {
    if (f[i] == "imm") operand.allow_imm_offset = true;
    if (f[i].starts_with("t=")) operand.register_type = f[i].substr(2);
    if (f[i].starts_with("lit=")) operand.literal = f[i].substr(4);
  }
  return operand;
}

// Splits at the first '=' only: "size=L2::128B" is slot `size` fixed to "L2::128B". "name=" would
// be fixed to the empty string, which still differs from having no fixed value.
ModifierSlot ParseSlot(const std::string& spec) {
  size_t eq = spec.find('=');
  if (eq == std::string::npos) return ModifierSlot{spec, std::nullopt};
  return ModifierSlot{spec.substr(0, eq), spec.substr(eq + 1)};
}

// Matches the callee, not the op name, since several callees can share one op name. The first
// matching row wins, and the pointer stays valid because the table is never destroyed.
const ptx::PtxFormRow* FindForm(std::string_view callee) {
  for (const ptx::PtxFormRow& row : ptx::PtxForms()) {
    if (callee == row.callee) return &row;
  }
  return nullptr;
}

// `mu` guards `payloads`, which is keyed by operator name.
struct Overrides {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> payloads;
};

Overrides& TheOverrides() {
  static auto* overrides = new Overrides();  // lives for the process
  return *overrides;
}

// Returns a copy, so the text stays usable after the lock is released even if the entry is
// replaced.
std::optional<std::string> OverrideFor(std::string_view callee) {
  Overrides& o = TheOverrides();
  std::lock_guard<std::mutex> lock(o.mu);
  auto it = o.payloads.find(callee);
  if (it == o.payloads.end()) return std::nullopt;
  return it->second;
}

Any Text(Any payload) { return ffi_host::CallGlobal("ffi.json.Stringify", {std::move(payload), Any()}); }

// Reports a call that does not fit its form as an ordinary JSON answer with `error` and `op_name`,
// so the caller gets text back rather than an exception.
Any ErrorPayload(const std::string& message, std::string_view op_name) {
  return Text(build::Map({{Any::Str("error"), Any::Str(message)}, {Any::Str("op_name"), Any::Str(op_name)}}));
}

Any Strings(const std::vector<std::string>& texts) {
  std::vector<Any> items;
  for (const std::string& t : texts) items.push_back(Any::Str(t));
  return build::Array(std::move(items));
}

// The order of the tests matters: the type key is read only from an object, and `value` only from
// a string literal.
bool IsStringImm(const Any& value, std::string_view text) {
  return value.is_object() && build::KeyOf(value) == "ir.StringImm" &&
         build::Field(value, "value").as_str() == text;
}

// The arguments of a call lie in this order: operand lanes, predicate if the row has one, one
// literal per slot that is not fixed, then the variadic lane counts. For "vura.ptx.atom" that is 3
// lanes at 0 to 2, the predicate at 3 and five modifiers at 4 to 8, 9 in all.
Any Payload(const ptx::PtxFormRow& row, const std::vector<Any>& args) {
  std::vector<FormOperand> operands;
  for (const std::string& spec : SplitSpec(row.operands, ' ')) operands.push_back(ParseOperand(spec));
  std::vector<ModifierSlot> slots;
  for (const std::string& spec : SplitSpec(row.modifiers, ' ')) slots.push_back(ParseSlot(spec));

  // The lane counts of variadic operands are the last arguments, one
  // decimal string literal each, in operand order.
  int64_t variadic = 0;
  for (const FormOperand& o : operands) variadic += o.variadic ? 1 : 0;
  int64_t counted = static_cast<int64_t>(args.size()) - variadic;
  // Must come before the loop, which would otherwise index `args` with a negative number.
  if (counted < 0) return ErrorPayload(std::string(row.callee) + " lacks its lane counts", row.op_name);
  for (FormOperand& o : operands) {
    if (!o.variadic) continue;
    const Any& count = args[counted++];
    if (!count.is_object() || build::KeyOf(count) != "ir.StringImm") {
      return ErrorPayload(std::string(row.callee) + " lane count of `" + o.name + "` is not a string literal",
                          row.op_name);
    }
    // No more lanes than there are arguments: a larger count cannot match
    // and would overflow the sum below.
    const Any value = build::Field(count, "value");
    const std::string_view text = value.as_str();
    const std::optional<int64_t> lanes = DecimalCount(text);
    if (!lanes || *lanes > static_cast<int64_t>(args.size())) {
      return ErrorPayload(std::string(row.callee) + " lane count of `" + o.name + "` must be a decimal number of at most " +
                              std::to_string(args.size()) + ", got \"" + std::string(text) + "\"",
                          row.op_name);
    }
    o.lanes = *lanes;
  }
  int64_t expected = variadic + (row.predicated ? 1 : 0);
  for (const FormOperand& o : operands) expected += o.lanes;
  for (const ModifierSlot& s : slots) expected += s.fixed ? 0 : 1;
  // Once this holds, the regions fill `args` exactly, so the unchecked indexing by `trailing` and
  // `next` below stays in range.
  if (static_cast<int64_t>(args.size()) != expected) {
    return ErrorPayload(std::string(row.callee) + " takes " + std::to_string(expected) +
                            " arguments, got " + std::to_string(args.size()),
                        row.op_name);
  }

  // The slot values come after every lane and the predicate.
  std::vector<std::pair<std::string, std::string>> values;
  // Index of the first modifier argument, counted back from the end: for "vura.ptx.atom" 9 - 0 - 5
  // = 4.
  int64_t trailing = expected - variadic;
  for (const ModifierSlot& s : slots) trailing -= s.fixed ? 0 : 1;
  for (const ModifierSlot& s : slots) {
    if (s.fixed) {
      values.emplace_back(s.name, *s.fixed);
      continue;
    }
    const Any& arg = args[trailing++];
    if (!arg.is_object() || build::KeyOf(arg) != "ir.StringImm") {
      return ErrorPayload(std::string(row.callee) + " modifier `" + s.name + "` is not a string literal",
                          row.op_name);
    }
    values.emplace_back(s.name, std::string(build::Field(arg, "value").as_str()));
  }
  // Resolves "@slot" against the modifier values, so it can run only after they are collected; a
  // slot name the row lacks gives an empty type.
  const auto register_type = [&](const FormOperand& o) {
    if (!o.register_type.starts_with("@")) return o.register_type;
    for (const auto& [slot, value] : values) {
      if (slot == o.register_type.substr(1)) return value;
    }
    return std::string();
  };

  int64_t next = 0;
  std::vector<Any> operand_entries;
  for (const FormOperand& o : operands) {
    std::vector<Any> values;
    for (int64_t lane = 0; lane < o.lanes; ++lane, ++next) {
      // Records the argument's index, not its value; the literal "_" marks an unused lane as -1
      // but still uses up its position. Four lanes with "_" third give [0, 1, -1, 3], and the next
      // operand starts at 4.
      values.push_back(Any::Int(IsStringImm(args[next], "_") ? -1 : next));
    }
    std::vector<std::pair<Any, Any>> entry = {
        {Any::Str("name"), Any::Str(o.name)},
        {Any::Str("kind"), Any::Str(o.kind)},
        {Any::Str("rw"), Any::Str(o.rw)},
        {Any::Str("lanes"), Any::Int(o.lanes)},
        {Any::Str("allow_imm_offset"), Any::Bool(o.allow_imm_offset)},
        {Any::Str("operand_type"), Any::Str(register_type(o))},
        {Any::Str("dtypes"), Strings(o.dtypes)},
        {Any::Str("values"), build::Array(std::move(values))},
    };
    // The key is present only when the row's spec has a "lit=" option.
    if (o.literal) entry.emplace_back(Any::Str("literal"), Any::Str(*o.literal));
    operand_entries.push_back(build::Map(std::move(entry)));
  }
  std::vector<std::pair<Any, Any>> payload = {
      {Any::Str("op_name"), Any::Str(row.op_name)},
      {Any::Str("preserve_dst"), Any::Bool(row.preserve_dst)},
      {Any::Str("result_type"), Any::Str(row.result_type)},
      {Any::Str("operands"), build::Array(std::move(operand_entries))},
  };
  // After the operand loop `next` is one past the last lane, which is where the predicate sits.
  if (row.predicated) payload.emplace_back(Any::Str("predicate"), Any::Int(next++));

  // Fixed slots are listed too, in row order, as [name, value] pairs: "vura.ptx.discard" gives
  // [["space", "global"], ["size", "L2::128B"]].
  std::vector<Any> modifiers;
  for (const auto& [slot, value] : values) modifiers.push_back(Strings({slot, value}));
  payload.emplace_back(Any::Str("modifiers"), build::Array(std::move(modifiers)));
  return Text(build::Map(std::move(payload)));
}

Any DecodePtxCall(Args args) {
  ffi_host::CheckArgCount(args, 1, "talvex.frontend.decode_ptx_call");
  Any call = ObjectArg(args, 0, "ir.Call");
  std::string callee(build::Field(build::Field(call, "op"), "name").as_str());
  // Comes before the form lookup, so an operator without a row can be given an answer too. The
  // text goes out unchanged and is not checked to be JSON.
  if (std::optional<std::string> text = OverrideFor(callee)) return Any::Str(*text);
  const ptx::PtxFormRow* row = FindForm(callee);
  if (row == nullptr) return ErrorPayload("no PTX form for " + callee, callee);
  Any call_args = build::Field(call, "args");
  std::vector<Any> items;
  for (int64_t i = 0; i < ffi_host::ArraySize(call_args.as_obj()); ++i) {
    items.push_back(Any::FromView(ffi_host::ArrayAt(call_args.as_obj(), i)));
  }
  return Payload(*row, items);
}

// None removes the override and brings back decoding from the form table. The operator name is not
// checked against the registered operators.
Any SetPtxPayload(Args args) {
  ffi_host::CheckArgCount(args, 2, "testhost.SetPtxPayload");
  std::string callee(Arg(args, 0).as_str());
  Any text = Arg(args, 1);
  Overrides& o = TheOverrides();
  std::lock_guard<std::mutex> lock(o.mu);
  if (text.is_none()) {
    o.payloads.erase(callee);
  } else {
    o.payloads[callee] = std::string(text.as_str());
  }
  return Any();
}

}  // namespace

// Registers an operator for each row's callee, so a new row needs no second entry elsewhere.
// "vura.ptx.addr" has no row: calls of it can be built, but decoding one gives an error payload
// unless an override is set.
void RegisterPtxDecoder() {
  std::vector<std::string> callees = {"vura.ptx.addr"};
  for (const ptx::PtxFormRow& row : ptx::PtxForms()) callees.emplace_back(row.callee);
  AddOperators(callees);
  InstallHostFunctions({{"talvex.frontend.decode_ptx_call", &DecodePtxCall},
                        {"testhost.SetPtxPayload", &SetPtxPayload}});
}

}  // namespace testhost
