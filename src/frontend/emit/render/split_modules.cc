/*
 * Builds Rust source text by plain string assembly and line matching, with no parsing. A helper is
 * wrapped in its own module and then brought into the enclosing scope by `use` lines. Calls that
 * wrap a helper in the generic future are redirected to that helper's own type. Both halves take
 * the type's name from one function, so the alias a module exports and the name a rewritten call
 * uses agree as long as the helper name does.
 */
#include "frontend/emit/render/split_modules.h"

#include "frontend/emit/core/module_text.h"

namespace frontend::emit {

namespace {

bool identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

// Matched byte for byte, so a line spaced differently keeps the generic future.
constexpr std::string_view kCall = "ctx = TalVexModuleFuture(";

// One body line with a helper call rewritten to the helper's future type.
void append_future_call_line(std::string_view line, support::LargeString& out) {
  size_t indent = 0;
  while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
  std::string_view rest = line.substr(indent);
  if (rest.substr(0, kCall.size()) == kCall) {
    size_t end = kCall.size();
    // The name must run straight into "(": a path such as `a::b(` stops at ':' and leaves the line
    // as it was.
    if (end < rest.size() && identifier_start(rest[end])) {
      while (end < rest.size() && identifier_char(rest[end])) ++end;
      if (end < rest.size() && rest[end] == '(') {
        // For `ctx = TalVexModuleFuture(f_1(ctx))` the prefix is 25 bytes and `end` stops at 28,
        // giving `f_1` and the output `ctx = TalVexFuture_f_1(f_1(ctx))`.
        std::string_view helper = rest.substr(kCall.size(), end - kCall.size());
        out.append(line.substr(0, indent));
        out += "ctx = " + split_future_type(helper) + "(";
        out.append(helper);
        out.append(rest.substr(end));
        return;
      }
    }
  }
  out.append(line);
}

}  // namespace

std::string split_future_type(std::string_view helper_name) {
  return "TalVexFuture_" + std::string(helper_name);
}

void append_split_future_calls(std::string_view text, support::LargeString& out) {
  if (text.find(kCall) == std::string_view::npos) {
    // Drops one break only, matching the loop below: "a\n\n" becomes "a\n" on either path.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    out.append(text);
    return;
  }
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    // The break goes before each line but the first, so none follows the last.
    if (!first) out += '\n';
    first = false;
    append_future_call_line(text.substr(at, end - at), out);
    at = end + 1;
  }
}

support::LargeString render_split_future_calls(support::LargeString text) {
  if (text.find(kCall) == support::LargeString::npos) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  support::LargeString out;
  out.reserve(text.size());
  append_split_future_calls(text, out);
  return out;
}

void append_module(support::LargeString& out, const SplitHelper& helper, SplitModuleOptions options) {
  const std::string name = options.name ? std::move(*options.name) : helper.name;
  const std::string module = "talvex_split_" + name;
  std::string future_line, future_use;
  if (helper.is_async) {
    future_line = "talvex_local_future!(pub(super));";
    // The leading line break lives here, so a helper that is not async ends its text at the first
    // `use` line.
    future_use = "\nuse " + module + "::TalVexModuleFuture as " + split_future_type(name) + ";";
  }
  std::string attributes;
  if (helper.inline_never) attributes += "#[inline(never)]\n";
  if (options.optimize_size) attributes += "#[optimize(size)]\n";
  std::string parameters;
  // A given but empty list means no extra parameters; it does not fall back to the arguments.
  if (options.parameters) {
    for (const auto& [parameter, type] : *options.parameters) parameters += "    " + parameter + ": " + type + ",\n";
  } else {
    for (const SplitArgument& argument : helper.arguments) {
      parameters += "    " + argument.name + ": " + argument.type + ",\n";
    }
  }
  // The body, most of the module, is written straight into `out`, its
  // awaited helper calls rewritten on the way.
  const std::string_view head[] = {"mod ", module, " {\n    use super::*;\n    ", future_line, "\n",
                                   attributes, "pub(super) ", helper.is_async ? "async " : "", "fn ", name,
                                   "(\n    mut ctx: WarpContext,\n    warp: &mut ", options.warp_engine_type,
                                   ",\n", parameters, ") -> Result<WarpContext, EngineError> {\n"};
  const std::string_view tail[] = {"\n    Ok(ctx)\n}", "\n}\nuse ", module, "::", name, ";", future_use};
  // This form declares neither `ctx` nor `warp`, returns `()`, and copies the body without
  // rewriting its calls.
  if (helper.takes_no_warp) {
    const std::string_view plain_head[] = {"mod ", module, " {\n    use super::*;\n    \n", attributes, "pub(super) fn ",
                                           name, "(\n", parameters, ") -> Result<(), EngineError> {\n"};
    for (std::string_view piece : plain_head) out += piece;
    out += options.body ? *options.body : helper.body();
    const std::string_view plain_tail[] = {"\n    Ok(())\n}\n}\nuse ", module, "::", name, ";"};
    for (std::string_view piece : plain_tail) out += piece;
    return;
  }
  for (std::string_view piece : head) out += piece;
  append_split_future_calls(options.body ? *options.body : helper.body(), out);
  for (std::string_view piece : tail) out += piece;
}

std::string render_module(const SplitHelper& helper, SplitModuleOptions options) {
  support::LargeString text;
  append_module(text, helper, std::move(options));
  return std::string(text);
}

}  // namespace frontend::emit
