/*
 * Pastes text fragments together into Rust source for engine calls and operand wrappers; the
 * fragments are neither parsed nor checked here. Plain calls go through `call`, which joins
 * argument lists, while warp and lane calls share `call_text`, which puts the fixed leading
 * arguments ahead of the operation's own. Larger builders nest smaller ones, so a mapped view
 * contains a named buffer, which contains a clone. The builders keep no state between calls, but
 * `site` asks `LateNumbers` whether a number must be written as a mark instead of digits.
 */
#include "frontend/emit/core/abi.h"

#include <charconv>
#include <initializer_list>
#include <iterator>

#include "frontend/emit/core/late_numbers.h"
#include "frontend/emit/core/value.h"
#include "frontend/tables.h"

namespace frontend::emit::abi {
namespace {

// An empty list gives empty text, and {"a", "b"} gives "a, b".
std::string joined(const Texts& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

// The text of a call of v2::`name` with the `leading` arguments (the warp,
// the context, the site) before the operation's own, written into one
// string: warp and lane calls are a few per statement.
std::string call_text(std::string_view name, std::initializer_list<std::string_view> leading,
                      const Texts& arguments, std::optional<std::string_view> generic, bool fallible,
                      bool suspending) {
  // An upper bound, so the appends below stay within one allocation. The fixed parts "v2::", "(",
  // ")", ".await" and "?" take 13 characters and the generic brackets need one more than the 3
  // counted, which makes 14 of the 16. Each argument adds 2 for its separator.
  size_t size = name.size() + 16 + (generic ? generic->size() + 3 : 0);
  for (std::string_view text : leading) size += text.size() + 2;
  for (const std::string& text : arguments) size += text.size() + 2;
  std::string text;
  text.reserve(size);
  text.append("v2::").append(name);
  if (generic) text.append("::<").append(*generic).append(">");
  text += '(';
  // Shared by both loops, so a comma also falls between the last leading argument and the first
  // own one, and none trails when `arguments` is empty.
  bool first = true;
  auto add = [&](std::string_view argument) {
    if (!first) text.append(", ");
    text.append(argument);
    first = false;
  };
  for (std::string_view argument : leading) add(argument);
  for (const std::string& argument : arguments) add(argument);
  text += ')';
  // The `?` has to apply to the awaited output, not to the future, so this order matters.
  if (suspending) text.append(".await");
  if (fallible) text += '?';
  return text;
}

// The same text as context("ctx"). It needs a `ctx` in scope wherever the call is pasted.
constexpr std::string_view kDefaultContext = "v2_context(ctx)";

}  // namespace

// For example, name "f", argument "a", generic "T" and both flags set give "v2::f::<T>(a).await?".
// Without generics the brackets are left out entirely.
std::string call(std::string_view name, const Texts& arguments, const Texts& generics, bool fallible,
                 bool suspending) {
  std::string text = "v2::" + std::string(name);
  if (!generics.empty()) text += "::<" + joined(generics) + ">";
  text += "(" + joined(arguments) + ")";
  if (suspending) text += ".await";
  if (fallible) text += "?";
  return text;
}

std::string site_expr(std::string_view text) { return concat({"v2::SiteId::new(", text, ")"}); }

std::string site(uint64_t number) {
  // A late number is written as its mark in the place of the digits; the text around it is the
  // same in both forms.
  if (LateNumbers::is_late_site(number)) return concat({"v2::SiteId::new(", LateNumbers::site_mark(number), "_u64)"});
  // The longest uint64_t has 20 digits, so the conversion cannot run out of room. to_chars writes
  // no terminator, hence the length taken from `end`.
  char digits[24];
  char* end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  return concat({"v2::SiteId::new(", std::string_view(digits, static_cast<size_t>(end - digits)), "_u64)"});
}

std::string context(std::string_view text) { return concat({"v2_context(", text, ")"}); }

// The flags come as suspending, then fallible, the reverse of `call` and `call_text`. Both are
// bool, so a swap compiles silently.
std::string warp_call(std::string_view name, std::string_view site, const Texts& arguments,
                      std::optional<std::string_view> generic, std::optional<std::string_view> context,
                      bool suspending, bool fallible) {
  return call_text(name, {"warp", context.value_or(kDefaultContext), site}, arguments, generic, fallible,
                   suspending);
}

std::string lane_call(std::string_view name, std::string_view site, const Texts& arguments,
                      std::optional<std::string_view> generic) {
  return lane_call_context(name, site, arguments, generic, std::nullopt);
}

std::string lane_call_context(std::string_view name, std::string_view site, const Texts& arguments,
                              std::optional<std::string_view> generic, std::optional<std::string_view> context) {
  return call_text(name, {context.value_or(kDefaultContext), site}, arguments, generic, true, false);
}

// Buffer and index are borrowed with "&", whereas `physical_ptr` clones both.
std::string buffer_address(std::string_view type, std::string_view buffer, std::string_view index,
                           int64_t item_size, std::string_view label) {
  char digits[24];
  char* end = std::to_chars(std::begin(digits), std::end(digits), item_size).ptr;
  return concat({"v2_buffer_address::<", type, ">(&", buffer, ", &", index, ", ",
                 std::string_view(digits, static_cast<size_t>(end - digits)), "_usize, ", tables::json_string(label),
                 ")"});
}

// The parentheses make the clone cover the whole expression: "a + b" becomes "(a + b).clone()",
// not a clone of b alone.
std::string cloned(std::string_view x) { return concat({"(", x, ").clone()"}); }

std::string address(std::string_view type, std::string_view x, std::optional<std::string_view> label) {
  // An absent label selects the unnamed form; a present but empty one still selects the named
  // form.
  if (!label) return "v2_address::<" + std::string(type) + ">(" + std::string(x) + ")";
  return "v2_named_address::<" + std::string(type) + ">(" + std::string(x) + ", " + tables::json_string(*label) +
         ")";
}

std::string register_value(std::string_view x) { return concat({"v2_register((", x, ").clone())"}); }

// `expression` may mention `lane`, the closure's parameter, to pick its value for each lane.
std::string per_lane(std::string_view expression) { return "v2::R::from_fn(|lane| " + std::string(expression) + ")"; }

std::string splat(std::string_view x) { return "v2::R::splat(" + std::string(x) + ")"; }

std::string physical_ptr(std::string_view storage, std::string_view index, int64_t item_size) {
  return "PhysicalPtr::new(" + cloned(storage) + ", " + cloned(index) + ", " + std::to_string(item_size) +
         "_usize)";
}

// The type argument sits in the middle of the path, so it is passed as part of the name and the
// generics list stays empty.
std::string element_ref(std::string_view element_type, std::string_view constructor, const Texts& arguments) {
  return call("ElementRef::<" + std::string(element_type) + ">::" + std::string(constructor), arguments, {}, false,
              false);
}

std::string named_buffer(std::string_view element_type, std::string_view buffer, std::string_view label) {
  return "v2_named_buffer::<" + std::string(element_type) + ">(" + cloned(buffer) + ", " +
         tables::json_string(label) + ")";
}

std::string dims(const std::vector<int64_t>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]) + "_usize";
  }
  return out;
}

std::string table_state(const std::vector<int64_t>& dimensions, std::string_view elements) {
  return "(vec![" + dims(dimensions) + "], " + std::string(elements) + ")";
}

// The element type is spelled out because an empty vector has no element to infer it from.
std::string empty_table_state(const std::vector<int64_t>& dimensions, std::string_view element_type) {
  return table_state(dimensions, "Vec::<v2::ElementRef<" + std::string(element_type) + ">>::new()");
}

// Unlike the other builders this returns a statement, with its semicolon. `map` and `state` are
// pasted in unchanged, while the buffer is cloned and stays usable afterwards.
std::string mapped_view(std::string_view name, std::string_view element_type, std::string_view buffer,
                        std::string_view label, std::string_view map, std::string_view state) {
  return "let " + std::string(name) + " = v2::MappedView::new(" + named_buffer(element_type, buffer, label) + ", " +
         std::string(map) + ", " + std::string(state) + ");";
}

}  // namespace frontend::emit::abi
