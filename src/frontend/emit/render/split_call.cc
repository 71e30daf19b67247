// From a closed capture to a helper call: the helper's parameter list, the
// helper itself, and the lines that call it in place of the captured code.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/scaffold.h"

namespace frontend::emit {
namespace {

// (name, type) of the fixed context every helper receives first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kContextParameters = {{
    {"physical", "PhysicalMemory"},
    {"buffers", "Arc<Kernel#Buffers>"},
    {"services", "KernelRuntimeServices"},
}};

constexpr std::string_view kNestedFuture = "nested_helper_future";
// The `Send` bound is what the compiler checks when the nested future is boxed, and `'_` lets the
// boxed future borrow from the arguments of the call.
constexpr std::string_view kBoxedFutureType =
    "std::pin::Pin<Box<dyn std::future::Future<Output = Result<WarpContext, EngineError>> + Send + '_>>";

// Follows Unicode rather than ASCII: the mask covers the decimal, letter and other number
// categories, so a letter such as `é` or a digit of another script also continues a name.
bool is_identifier_char(UChar32 c) {
  return c == '_' || u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool has_parameter(const std::vector<SplitArgument>& parameters, std::string_view name) {
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const SplitArgument& p) { return p.name == name; });
}

// A parameter passed by reference, or a clone of a context value.
SplitArgument passed(std::string_view name, std::string type, bool by_reference) {
  // For a name `buffers` of type `T`, by reference gives type `&T` and value `&buffers`; otherwise
  // the type stays `T` and the value is `buffers.clone()`, which leaves the caller its own copy
  // for later calls.
  std::string n(name);
  if (by_reference) return SplitArgument{n, "&" + type, "&" + n, false};
  return SplitArgument{n, std::move(type), n + ".clone()", false};
}

}  // namespace

// An argument stands as long as at least one of its givings has an opener that was not moved. The
// result follows the order of those givings, not the order of `effects.arguments`.
std::vector<SplitArgument> Emitter::standing_arguments(const SplitEffects& effects) const {
  std::vector<SplitArgument> standing;
  std::vector<bool> placed(effects.arguments.size(), false);
  for (const SplitEffects::Giving& giving : effects.givings) {
    if (placed[giving.argument] || late.moved(giving.opener)) continue;
    placed[giving.argument] = true;
    standing.push_back(effects.arguments[giving.argument]);
  }
  return standing;
}

// A plain failure is final, while a failing opener counts only until it is moved, so the answer
// can change as `late` records moves.
bool Emitter::capture_failed(const SplitEffects& effects) const {
  return effects.failure || std::any_of(effects.failing_openers.begin(), effects.failing_openers.end(),
                                        [&](uint32_t opener) { return !late.moved(opener); });
}

// Builds the parameters in a fixed order: context, referenced runtime buffers, then standing
// arguments. Empty when the capture failed or two parameters would share a name.
std::optional<std::vector<SplitArgument>> Emitter::split_arguments(const SplitEffects& effects) const {
  if (capture_failed(effects)) return std::nullopt;
  std::vector<SplitArgument> parameters;
  for (const auto& [name, type] : kContextParameters) {
    std::string concrete(type);
    // With `kernel_index` 2, `Arc<Kernel#Buffers>` becomes `Arc<Kernel2Buffers>`; types without
    // the mark pass unchanged.
    if (size_t hole = concrete.find('#'); hole != std::string::npos) {
      concrete.replace(hole, 1, std::to_string(kernel_index));
    }
    parameters.push_back(passed(name, std::move(concrete), effects.by_reference));
  }
  for (const std::string& name : effects.reserved_names) {
    bool referenced = std::find(effects.runtime_buffers.begin(), effects.runtime_buffers.end(),
                                name) != effects.runtime_buffers.end();
    // A repeated buffer name is skipped here, since it would be the same parameter again.
    if (referenced && !has_parameter(parameters, name)) {
      parameters.push_back(passed(name, "RuntimeBuffer", effects.by_reference));
    }
  }
  for (const SplitArgument& argument : standing_arguments(effects)) {
    // A standing argument carries its own type and value, so a clash with an earlier name can't be
    // merged and the split is given up.
    if (has_parameter(parameters, argument.name)) return std::nullopt;
    parameters.push_back(argument);
  }
  return parameters;
}

// Consumes the capture: its lines move into the helper. One suspension in the body is enough to
// make the helper async.
SplitHelper CapturedSplitBody::into_helper(std::string name, std::vector<SplitArgument> arguments) && {
  bool is_async = effects.suspensions > 0;
  if (!is_async) {
    const std::string_view text = lines.text();
    // Drops `physical` and `services` from a synchronous helper whose text never names them. Only
    // plain borrows go; cloned values and `buffers` stay. `text` views `lines`, so this has to run
    // before the lines are moved out.
    std::erase_if(arguments, [&](const SplitArgument& a) {
      return (a.name == "physical" || a.name == "services") && a.type.starts_with("&") &&
             a.value == "&" + a.name && !contains_word(text, a.name);
    });
  }
  return SplitHelper{std::move(name), std::move(arguments), std::move(lines), is_async, true};
}

// Writes the call in place of the captured code. `argument_texts`, when given, replaces the
// arguments' own values position by position, so it must match `helper.arguments` as left after
// any were dropped.
void Emitter::emit_split_call(const SplitHelper& helper,
                              const std::vector<std::string>* argument_texts) {
  if (helper.is_async) {
    // Awaiting here suspends the code around it too, so each open capture counts it and
    // `into_helper` later makes those helpers async.
    for (SplitEffects& capture : split_stack) ++capture.suspensions;
  }
  std::vector<std::string> texts;
  if (argument_texts != nullptr) {
    texts = *argument_texts;
  } else {
    for (const SplitArgument& argument : helper.arguments) texts.push_back(argument.value);
  }
  if (texts.size() != helper.arguments.size()) {
    throw tvm_ffi::Error("RuntimeError", "split helper call argument count mismatch");
  }
  // An asynchronous nested helper's future is boxed as a future that is
  // `Send`: rustc proves that of the helper's own future alone, not of the
  // futures of every helper nested inside it.
  const bool boxed = helper.is_async && helper.nested;
  // This form passes neither `ctx` nor `warp` and assigns no result, so `ctx` keeps its value;
  // only an error is propagated.
  if (helper.takes_no_warp) {
    emit_line_of({helper.name, "("});
    ++indent;
    for (const std::string& text : texts) emit_line_of({text, ","});
    --indent;
    emit_line(")?;");
    return;
  }
  // Both `Box::pin(` here and `TalVexModuleFuture(` below open a second parenthesis, which the
  // closing lines must match: `));` when boxed, `)).await?;` when async, `)?;` otherwise.
  if (boxed) {
    emit_line_of({"let ", kNestedFuture, ": ", kBoxedFutureType, " = Box::pin(", helper.name, "("});
  } else {
    emit_line_of({"ctx = ", helper.is_async ? "TalVexModuleFuture(" : "", helper.name, "("});
  }
  ++indent;
  emit_line("ctx,");
  emit_line("warp,");
  for (const std::string& text : texts) emit_line_of({text, ","});
  --indent;
  if (boxed) {
    emit_line("));");
    emit_line_of({"ctx = ", kNestedFuture, ".await?;"});
  } else {
    emit_line(helper.is_async ? ")).await?;" : ")?;");
  }
}

// Held text takes precedence over the marked state, so a marked helper is readable once its text
// is held. The view borrows from that storage and must not outlive it.
std::string_view SplitHelper::body() const {
  if (held) return *held;
  if (marked) throw tvm_ffi::Error("RuntimeError", "split helper " + name + " read before it was written out");
  return lines.text();
}

// Counts from `start` to the end; a `start` at or past the end gives 0.
size_t nested_split_lines(std::span<const SplitHelper> helpers, size_t start) {
  size_t total = 0;
  for (size_t i = start; i < helpers.size(); ++i) total += helpers[i].line_count();
  return total;
}

// Looks for `word` as a whole identifier: `services` is found in `(services)` but not in
// `services_ref`.
bool contains_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  // Advancing by one byte instead of the word's length also tries overlapping occurrences after a
  // rejected one.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    int32_t before = static_cast<int32_t>(at);
    int32_t after = static_cast<int32_t>(at + word.size());
    UChar32 c = 0;
    bool joined_before = false;
    if (before > 0) {
      // Steps back one whole UTF-8 character, changing `before` but not `at`. Malformed bytes give
      // a negative `c`, which counts as a word boundary.
      U8_PREV(bytes, 0, before, c);
      joined_before = c >= 0 && is_identifier_char(c);
    }
    bool joined_after = false;
    if (after < length) {
      U8_NEXT(bytes, after, length, c);
      joined_after = c >= 0 && is_identifier_char(c);
    }
    if (!joined_before && !joined_after) return true;
  }
  return false;
}

// Accepts ASCII names only, unlike `contains_word`. The first character must be a letter or
// underscore, so a number mark can only follow it.
bool is_rust_identifier(std::string_view text) {
  if (text.empty()) return false;
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!ascii_letter(text[0]) && text[0] != '_') return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // A number not settled yet stands for digits.
    if (c == LateNumbers::kNumberMark && i + LateNumbers::kMarkSize <= text.size()) {
      // The loop's own `++i` steps over the last byte of the mark, hence one less than its size.
      i += LateNumbers::kMarkSize - 1;
      continue;
    }
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace frontend::emit
