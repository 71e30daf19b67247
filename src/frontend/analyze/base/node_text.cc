#include "frontend/analyze/base/node_text.h"

#include "extra/structural_map.h"
#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/pure/pure.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/stmt_nodes.h"
#include "support/memo_switch.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;

constexpr size_t kMaxTextChars = 1000;
constexpr std::string_view kCutMark = "...";
constexpr std::string_view kPlaceholderText = "T.evaluate(\"...\")";

// Statements shown by their header alone.
constexpr Kind kBodiedKinds[] = {Kind::AttrStmt, Kind::For, Kind::While, Kind::IfThenElse};

bool is_bodied(int32_t type_index) {
  for (Kind kind : kBodiedKinds) {
    if (type_index == tvm::ir::type_index(kind)) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `name(0x<hex digits>)`: what the host prints for an object it cannot
// print otherwise.
bool is_address_text(std::string_view text) {
  size_t open = text.find('(');
  if (open == 0 || open == std::string_view::npos) return false;
  std::string_view name = text.substr(0, open);
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '.' && c != '_') return false;
  }
  std::string_view rest = text.substr(open + 1);
  if (!rest.starts_with("0x") || !rest.ends_with(")")) return false;
  std::string_view digits = rest.substr(2, rest.size() - 3);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Cuts `text` to its first `kMaxTextChars` - 3 characters and "..." when it
// is longer than `kMaxTextChars` characters (Unicode scalar values); `was_cut`
// tells which.
void cut(std::string& text, bool* was_cut) {
  *was_cut = false;
  if (text.size() <= kMaxTextChars) return;  // no more characters than bytes
  size_t chars = 0;
  size_t keep = 0;  // bytes of the first kMaxTextChars - 3 characters
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == kMaxTextChars - kCutMark.size()) keep = i;
    if (++chars > kMaxTextChars) {
      *was_cut = true;
      text.resize(keep);
      text += kCutMark;
      return;
    }
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `text` without the white space around it, trimmed in its own buffer.
void trim_in_place(std::string& text) {
  const std::string_view kept = trim_whitespace(text);
  if (kept.size() == text.size()) return;
  const size_t start = static_cast<size_t>(kept.data() - text.data());
  text.resize(start + kept.size());
  text.erase(0, start);
}

// The node printed with every statement below it as the placeholder
// Evaluate("..."), shown as "...". Statements are replaced before the walk
// enters them, so the cost is that of the header alone.
Result<std::string> header_text(const tvm_ffi::ObjectRef& node) {
  Result<tvm_ffi::Any> mapped = catch_host([&] {
    tvm::vura::Evaluate placeholder =
        tvm::vura::Evaluate::with_span(tvm::ir::StringImm::new_(kCutMark), {});
    auto replace_below = [&](tvm::vura::Stmt stmt) -> tvm_ffi::Any {
      if (same(stmt, node)) return tvm_ffi::Any(std::move(stmt));
      return tvm_ffi::Any(placeholder);
    };
    return tvm_ffi::extra::structural_map(tvm_ffi::Any(node),
                                          tvm_ffi::extra::map_on<tvm::vura::Stmt>(replace_below),
                                          /*children_first=*/false);
  });
  if (!mapped.ok()) return std::move(mapped).failure();
  tvm_ffi::ObjectRef header = mapped.value().as<tvm_ffi::ObjectRef>();
  Result<std::string> printed = repr_text(header);
  if (!printed.ok()) return printed;
  std::string text(trim_whitespace(printed.value()));
  if (!same(header, node)) replace_all(text, kPlaceholderText, kCutMark);
  return text;
}

Result<std::string> short_text(const tvm_ffi::ObjectRef& node) {
  Result<std::optional<std::string>> source = emit::pure::source_text(node);
  if (!source.ok()) return std::move(source).failure();
  if (source.value()) return *std::move(source).value();
  Result<std::string> printed = repr_text(node);
  if (!printed.ok()) return printed;
  trim_in_place(printed.value());
  return printed;
}

// The node's text, and whether the cut shortened it.
Result<std::string> node_text(const tvm_ffi::ObjectRef& node, bool* was_cut) {
  *was_cut = false;
  if (node.type_index() == tvm::ir::type_index(Kind::SeqStmt)) {
    return "SeqStmt(" + std::to_string(tvm::vura::SeqStmt::unchecked(node)->stmts.size()) +
           " statements)";
  }
  Result<std::string> text = is_bodied(node.type_index()) ? header_text(node) : short_text(node);
  if (!text.ok()) return text;
  if (is_address_text(text.value())) {
    return Failure::not_covered("node text falls back to the address printer");
  }
  cut(text.value(), was_cut);
  return text;
}

}  // namespace

bool printed_whole(int32_t type_index) {
  // A kernel itself is no node of its own list.
  if (tvm::ir::is_kind(type_index, Kind::BaseFunc)) return false;
  if (tvm::ir::is_kind(type_index, Kind::Expr)) return true;
  return tvm::ir::is_kind(type_index, Kind::Stmt) && type_index != tvm::ir::type_index(Kind::SeqStmt) &&
         !is_bodied(type_index);
}

Result<std::string> node_text(const tvm_ffi::ObjectRef& node) {
  bool was_cut = false;
  return node_text(node, &was_cut);
}

Result<std::string> NodeTexts::text(const tvm_ffi::ObjectRef& node) {
  const std::string* kept = cut_.get(node);
  if (kept != nullptr && support::memos_on()) return *kept;
  bool was_cut = false;
  Result<std::string> text = node_text(node, &was_cut);
  if (text.ok() && was_cut && kept == nullptr) cut_.insert(node, text.value());
  return text;
}

}  // namespace frontend::analyze
