#include "frontend/emit/module_text.h"

#include "ffi/error.h"

namespace frontend::emit {

namespace {

constexpr std::string_view kPlaceholderPrefix = "__TALVEX_";

std::string placeholder(std::string_view key) {
  std::string text(kPlaceholderPrefix);
  for (char c : key) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text + "__";
}

}  // namespace

std::string fill(std::string_view text, const FillPairs& pairs) {
  std::vector<std::string> placeholders;
  placeholders.reserve(pairs.size());
  for (const auto& [key, value] : pairs) placeholders.push_back(placeholder(key));
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t start = text.find(kPlaceholderPrefix, at);
    if (start == std::string_view::npos) break;
    out.append(text, at, start - at);
    size_t close = text.find("__", start + kPlaceholderPrefix.size());
    if (close == std::string_view::npos) {
      at = start;
      break;
    }
    std::string_view candidate = text.substr(start, close + 2 - start);
    size_t match = 0;
    while (match < placeholders.size() && placeholders[match] != candidate) ++match;
    if (match < placeholders.size()) {
      out += pairs[match].second;
    } else {
      out += candidate;
    }
    at = close + 2;
  }
  out.append(text, at);
  return out;
}

std::string remove_marked_region(std::string_view text, std::string_view name) {
  const std::string begin = "// " + std::string(name) + ":begin";
  const std::string end = "// " + std::string(name) + ":end";
  size_t i = text.find(begin);
  if (i == std::string_view::npos) throw tvm_ffi::Error("RuntimeError", "region begin");
  size_t j = text.find(end, i);
  if (j == std::string_view::npos) throw tvm_ffi::Error("RuntimeError", "region end");
  std::string out(text.substr(0, i));
  out.append(text.substr(j + end.size()));
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at);
  return out;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace frontend::emit
