/*
 * Turns source spans into JSON in two parallel ways: as a JSON value, and as compact text appended
 * to a caller's string. Both send a single span through the same validity check and walk a
 * sequential span member by member, dropping members that do not render. A change to the keys or
 * the rules of one form has to be made in the other as well, since callers may expect them to
 * agree.
 */
#include "frontend/analyze/base/spans.h"

#include "ffi/string.h"
#include "frontend/json.h"
#include "support/stack_guard.h"
#include "tvm/ir/expr.h"
#include "tvm/vura/stmt.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;

// The name of a source-name object: the string in its first field.
std::optional<std::string> source_name(const tvm_ffi::ObjectRef& name_object) {
  if (!name_object) return std::nullopt;
  // Reads the cell directly behind the object header, without reflection. This relies on the first
  // field being laid out there as a TVMFFIAny; a cell that holds no string, or an empty one, gives
  // no name.
  const auto* cell = reinterpret_cast<const TVMFFIAny*>(
      reinterpret_cast<const char*>(name_object.get()) + sizeof(TVMFFIObject));
  std::optional<tvm_ffi::String> name = tvm_ffi::AnyView(*cell).try_as<tvm_ffi::String>();
  if (!name || name->empty()) return std::nullopt;
  return name->str();
}

// A span with a source name and a position that runs forward from (1, 1) on.
struct RenderableSpan {
  // A reference, not a copy: the value must not outlive the span it was made from.
  const tvm::ir::SpanObj& span;
  std::string source_name;
};

std::optional<RenderableSpan> renderable_span(const tvm::ir::SpanObj& s) {
  std::optional<std::string> name = source_name(s.source_name);
  if (!name) return std::nullopt;
  if (s.line <= 0 || s.column <= 0 || s.end_line <= 0 || s.end_column <= 0) return std::nullopt;
  // The end may equal the start but not precede it: 3:5 to 3:5 and 3:5 to 4:1 pass, 3:5 to 3:4
  // does not.
  if (s.end_line < s.line || (s.end_line == s.line && s.end_column < s.column)) {
    return std::nullopt;
  }
  return RenderableSpan{s, *std::move(name)};
}

std::optional<nlohmann::json> single_span_json(const tvm::ir::SpanObj& span) {
  std::optional<RenderableSpan> r = renderable_span(span);
  if (!r) return std::nullopt;
  const tvm::ir::SpanObj& s = r->span;
  return nlohmann::json{{"column", s.column},       {"end_column", s.end_column},
                        {"end_line", s.end_line},   {"kind", "span"},
                        {"line", s.line},           {"source_name", std::move(r->source_name)}};
}

bool append_single_span(std::string& out, const tvm::ir::SpanObj& span) {
  std::optional<RenderableSpan> r = renderable_span(span);
  if (!r) return false;
  const tvm::ir::SpanObj& s = r->span;
  // The keys are written by hand in alphabetical order, the order in which nlohmann::json keeps
  // and dumps an object's keys, so both forms give the same text.
  out += "{\"column\":" + std::to_string(s.column);
  out += ",\"end_column\":" + std::to_string(s.end_column);
  out += ",\"end_line\":" + std::to_string(s.end_line);
  out += ",\"kind\":\"span\",\"line\":" + std::to_string(s.line);
  out += ",\"source_name\":";
  json::append_string(out, r->source_name);
  out += '}';
  return true;
}

}  // namespace

std::optional<nlohmann::json> span_json(const tvm_ffi::ObjectRef& span) {
  if (!span) return std::nullopt;
  if (is_kind(span.type_index(), Kind::SequentialSpan)) {
    nlohmann::json members = nlohmann::json::array();
    const auto& spans = tvm::ir::SequentialSpan::unchecked(span)->spans;
    for (int64_t i = 0; i < spans.size(); ++i) {
      // Sequences may nest, so each level of descent goes through the recursion guard.
      std::optional<nlohmann::json> member =
          support::guard_recursion([&] { return span_json(spans[i]); });
      if (member) members.push_back(*std::move(member));
    }
    if (members.empty()) return std::nullopt;
    return nlohmann::json{{"kind", "sequential"}, {"spans", std::move(members)}};
  }
  if (is_kind(span.type_index(), Kind::Span)) {
    return single_span_json(*tvm::ir::Span::unchecked(span).get());
  }
  return std::nullopt;
}

bool append_span_json(std::string& out, const tvm_ffi::ObjectRef& span) {
  if (!span) return false;
  if (is_kind(span.type_index(), Kind::SequentialSpan)) {
    const size_t start = out.size();
    out += "{\"kind\":\"sequential\",\"spans\":[";
    const size_t first = out.size();
    const auto& spans = tvm::ir::SequentialSpan::unchecked(span)->spans;
    for (int64_t i = 0; i < spans.size(); ++i) {
      const size_t before = out.size();
      // Text past `first` means that an earlier member was written, so a comma is due. If this
      // member then fails, shrinking to `before` takes the comma away too: members A,
      // unrenderable, B come out as A,B.
      if (before > first) out += ',';
      bool written = support::guard_recursion([&] { return append_span_json(out, spans[i]); });
      if (!written) out.resize(before);
    }
    // No member rendered, so the opening text is removed as well and `out` is back at its length
    // on entry. An enclosing sequence relies on this when it skips the member.
    if (out.size() == first) {
      out.resize(start);
      return false;
    }
    out += "]}";
    return true;
  }
  if (is_kind(span.type_index(), Kind::Span)) {
    return append_single_span(out, *tvm::ir::Span::unchecked(span).get());
  }
  return false;
}

// Only expressions and statements are looked into; a null node or one of another kind has no span
// here.
std::optional<tvm::ir::Span> node_span(const tvm_ffi::ObjectRef& node) {
  if (!node) return std::nullopt;
  if (is_kind(node.type_index(), Kind::Expr)) return tvm::ir::Expr::unchecked(node)->span.value();
  if (is_kind(node.type_index(), Kind::Stmt)) return tvm::vura::Stmt::unchecked(node)->span.value();
  return std::nullopt;
}

}  // namespace frontend::analyze
