// Variable lookup: outside split captures a read of the bindings; inside
// them, every capture the variable comes from outside of turns it into a
// parameter of its helper, under the name the helper sees it by.
#include <algorithm>
#include <array>
#include <string_view>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace {

// Names of the generated kernel context that no argument may take.
constexpr std::array<std::string_view, 14> kReservedNames = {
    "ctx",      "true",      "false",      "tcgen",        "buffers",      "physical",       "ordering",
    "services", "mbarriers", "rendezvous", "cta_reduce", "async_groups", "named_barriers", "cluster_barriers",
};
// Lane-uniform types that cross a helper boundary by value besides integers.
constexpr std::array<std::string_view, 4> kPassableUniformTypes = {"f32", "F32x4", "U64x2", "bool"};

bool passable_uniform(std::string_view rust_type) {
  return tables::is_integer_rust_type(rust_type) ||
         std::find(kPassableUniformTypes.begin(), kPassableUniformTypes.end(), rust_type) != kPassableUniformTypes.end();
}

bool is_reserved(std::string_view name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

bool is_taken(const SplitEffects& capture, std::string_view name) {
  return is_reserved(name) ||
         std::find(capture.reserved_names.begin(), capture.reserved_names.end(), name) !=
             capture.reserved_names.end() ||
         std::any_of(capture.arguments.begin(), capture.arguments.end(),
                     [&](const SplitArgument& a) { return a.name == name; });
}

void pin_givers(LateNumbers& late, const SplitEffects& capture, std::string_view name) {
  for (const SplitEffects::Giving& giving : capture.givings) {
    if (capture.arguments[giving.argument].name == name) late.pin(giving.opener);
  }
}

std::string variable_name(const tvm_ffi::ObjectRef& var) {
  std::optional<tvm::ir::Var> v = analyze::as_var(var);
  return frontend::quoted(v ? v->get()->name.str() : "");
}

// How an outer value crosses into the helper of `capture`: the parameter's
// type and the call-site value, or none (with the capture marked) when it
// cannot cross. Into a nested helper, which stands where its statements
// would, every value crosses: by reference where it may, else by value.
std::optional<std::pair<std::string, std::string>> crossing(SplitEffects& capture,
                                                            const RustValue& value,
                                                            const tvm_ffi::ObjectRef& var, bool identifier,
                                                            uint32_t opener) {
  std::string bare = identifier ? value.code : "(" + value.code + ")";
  if (value.mask) return std::pair{std::string("WarpMask"), value.code};
  if (value.rust_type == "PhysicalPtr") {
    if (!capture.by_reference || (capture.nested && !identifier)) {
      return std::pair{std::string("PhysicalPtr"), bare + ".clone()"};
    }
    if (identifier) return std::pair{std::string("&PhysicalPtr"), "&" + value.code};
    capture.record_failure("outer physical pointer " + variable_name(var) + " is not materialized", opener);
    return std::nullopt;
  }
  if (!value.varying) {
    if (passable_uniform(value.rust_type)) return std::pair{value.rust_type, value.code};
    if (capture.nested) return std::pair{value.rust_type, bare + ".clone()"};
    capture.record_failure("outer variable " + variable_name(var) + " has unsupported Rust type " +
                               value.rust_type,
                           opener);
    return std::nullopt;
  }
  std::string warp_type = "WarpValue<" + value.rust_type + ">";
  if (!capture.by_reference || (capture.nested && !identifier)) return std::pair{warp_type, bare + ".clone()"};
  if (identifier) return std::pair{"&" + warp_type, "&" + value.code};
  capture.record_failure("outer varying value " + variable_name(var) + " is not materialized", opener);
  return std::nullopt;
}

// Whether how the value crosses depends on its text being an identifier.
bool crossing_reads_identifier(const RustValue& value) {
  return !value.mask && (value.rust_type == "PhysicalPtr" || value.varying);
}

}  // namespace

bool Emitter::certainly_given(const OuterArgument& known) const {
  return std::any_of(known.openers.begin(), known.openers.end(), [&](uint32_t opener) { return late.kept(opener); });
}

void Emitter::give_again(SplitEffects& capture, const tvm_ffi::ObjectRef& var, const OuterArgument& known) {
  OuterArgument again = known;
  // Openings that lapsed never stand, so only the undecided ones are kept:
  // at most one per open capture, however often the value is given again.
  std::erase_if(again.openers, [&](uint32_t opener) { return late.lapsed(opener); });
  again.openers.push_back(late.opening());
  capture.givings.push_back(SplitEffects::Giving{known.argument, late.opening()});
  if (known.name != LateNumbers::kNone) late.name_again(known.name, late.opening());
  capture.argument_values.set(var, std::move(again));
}

bool refused_by_reference(const RustValue& value, bool identifier) {
  if (value.mask) return false;
  if (value.rust_type == "PhysicalPtr" || value.varying) return !identifier;
  return !passable_uniform(value.rust_type);
}

size_t Emitter::skip_known_captures(const tvm_ffi::ObjectRef& var, RustValue& value, size_t watch) {
  if (nested_open_ == 0) return 0;
  while (!unnested_captures_.empty() && unnested_captures_.back() >= split_stack.size()) unnested_captures_.pop_back();
  // The captures that take the value from outside are the innermost ones
  // (those opened inside its scope), and of those the outermost take it
  // already (a walk gives it to each in turn): the innermost capture that
  // has it from outside and takes it, or that has it from inside.
  size_t start = split_stack.size();
  while (start > 0 && split_stack[start - 1].outer_bindings.contains(var) &&
         split_stack[start - 1].argument_values.get(var) == nullptr) {
    --start;
  }
  if (start == 0) return 0;
  auto outer_at = [&](size_t i) { return split_stack[i].outer_bindings.contains(var); };
  if (outer_at(start - 1)) {
    for (size_t u : unnested_captures_) {
      if (u >= start) break;
      if (outer_at(u) && split_stack[u].argument_values.get(var) == nullptr) return 0;  // walked in full
    }
  }
  if (watch < start) {
    const OuterArgument* before = watch > 0 && outer_at(watch - 1) ? split_stack[watch - 1].argument_values.get(var)
                                                                  : nullptr;
    note_lookup(var, before != nullptr ? before->value : value);
  }
  if (!outer_at(start - 1)) return start;
  value = split_stack[start - 1].argument_values.get(var)->value;
  // A nested helper's every giving is a use, which stands; the other
  // captures give it again where the walk would.
  for (size_t u : unnested_captures_) {
    if (u >= start) break;
    SplitEffects& capture = split_stack[u];
    if (!outer_at(u)) continue;
    const OuterArgument known = *capture.argument_values.get(var);
    if (!certainly_given(known)) give_again(capture, var, known);
  }
  return start;
}

std::optional<RustValue> Emitter::lookup_variable(const tvm_ffi::ObjectRef& var) {
  const RustValue* bound = bindings_.get(var);
  if (bound == nullptr) return std::nullopt;
  RustValue value = *bound;
  // A capture opened in the innermost scope of the lowering would see the
  // value as the captures before it leave it.
  const size_t watch = place.watched_depth();
  for (size_t i = skip_known_captures(var, value, watch); i < split_stack.size(); ++i) {
    if (i == watch) note_lookup(var, value);
    SplitEffects& capture = split_stack[i];
    if (!capture.outer_bindings.contains(var)) continue;  // bound inside the capture
    if (const OuterArgument* known = capture.argument_values.get(var)) {
      value = known->value;
      // Giving it again replaces what `known` points to.
      if (!certainly_given(*known)) give_again(capture, var, *known);
      continue;
    }
    std::string name = value.code;
    bool identifier = true;
    // How a late parameter name is given: drawn, or through the name the
    // value arrives with.
    enum class LateName { kNone, kDrawn, kThrough } late_name = LateName::kNone;
    std::optional<uint32_t> incoming;
    if (!late.late()) {
      identifier = is_rust_identifier(name);
      if (!identifier || is_taken(capture, name)) {
        do {
          name = control_name("split_arg");
        } while (is_taken(capture, name));
      }
    } else if ((incoming = LateNumbers::name_of(value.code))) {
      // Named by a capture that may be moved: once every capture that
      // named it is, the value is its own text again and this capture names
      // it itself. A crossing that depends on the text keeps the names.
      if (crossing_reads_identifier(value) || !capture.by_reference) {
        late.pin_names(*incoming);
      } else {
        late_name = LateName::kThrough;
      }
    } else {
      identifier = is_rust_identifier(name);
      // A drawn name is never taken: its number is new.
      if (!identifier || is_taken(capture, name)) late_name = LateName::kDrawn;
      // Taken by an argument that the opening of a capture may yet give
      // back: that capture keeps it.
      if (identifier) pin_givers(late, capture, name);
    }
    std::optional<std::pair<std::string, std::string>> passed =
        crossing(capture, value, var, identifier, late.opening());
    if (!passed) {
      // The name drawn for it is never used.
      if (late_name == LateName::kDrawn) late.number(capture.late_capture, late.opening());
      continue;
    }
    uint32_t given = LateNumbers::kNone;
    if (late_name == LateName::kDrawn) given = late.name(capture.late_capture, value.code, late.opening());
    if (late_name == LateName::kThrough) given = late.name_through(capture.late_capture, *incoming, late.opening());
    if (given != LateNumbers::kNone) name = LateNumbers::name_mark(given);
    const size_t argument = capture.set_argument(
        SplitArgument{name, std::move(passed->first), std::move(passed->second), value.needs_statement},
        late.opening());
    // A late name stands for the text it names, in place; a name drawn
    // here is only a name.
    if (given == LateNumbers::kNone && name != value.code) value.nesting = 0;
    value.code = std::move(name);
    capture.argument_values.set(var, OuterArgument{value, argument, given, {late.opening()}});
  }
  if (watch == split_stack.size()) note_lookup(var, value);
  return value;
}

std::optional<RustValue> Emitter::saved_binding(const tvm_ffi::ObjectRef& var) const {
  if (const RustValue* bound = bindings_.get(var)) return *bound;
  return std::nullopt;
}

void Emitter::restore_binding(const tvm_ffi::ObjectRef& var, std::optional<RustValue> previous) {
  if (previous) {
    bindings_.set(var, std::move(*previous));
  } else {
    bindings_.remove(var);
  }
}

bool Emitter::bindings_changed_since(const Checkpoint& checkpoint) const {
  return !bindings_.equals(checkpoint.bindings);
}

ScopeSnapshot Emitter::scope_snapshot() const { return ScopeSnapshot(bindings_, scoped_buffers); }

void Emitter::restore_scope(ScopeSnapshot snapshot) {
  bindings_ = std::move(snapshot.bindings_);
  scoped_buffers = std::move(snapshot.scoped_buffers_);
}

}  // namespace frontend::emit
