// JSON text: "ffi.json.Parse" and "ffi.json.Stringify".
#include "json.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <functional>
#include <cmath>
#include <limits>

#include "containers.h"

namespace ffirt {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;
using ffi_host::ObjPtr;

// Bounds the recursion of both directions so that hostile or runaway nesting
// fails with an error instead of exhausting the stack.
constexpr int kMaxDepth = 1000;

// ---------------------------------------------------------------- writer

struct NamedEscape {
  char byte;
  std::string_view text;
};
// The inverse of kSimpleEscapes, so text written with these escapes reads back to the same bytes.
// The slash is escaped too, although JSON also accepts it raw.
constexpr NamedEscape kNamedEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'/', "\\/"}, {'\b', "\\b"},
    {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"}, {'\t', "\\t"},
};

// Escape text of every byte; an empty entry means the byte is copied raw.
struct EscapeTable {
  char text[256][7] = {};
  constexpr EscapeTable() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 256; ++c) {
      // Bytes from 0x80 up take this branch too, so UTF-8 sequences are copied unchanged; DEL
      // (0x7f) is escaped although JSON does not demand it.
      if (c >= 0x20 && c != 0x7f) continue;
      const char u[7] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15], '\0'};
      for (int i = 0; i < 7; ++i) text[c][i] = u[i];
    }
    for (const NamedEscape& e : kNamedEscapes) {
      char* row = text[static_cast<unsigned char>(e.byte)];
      for (size_t i = 0; i < 7; ++i) row[i] = i < e.text.size() ? e.text[i] : '\0';
    }
  }
};
constexpr EscapeTable kEscapes;

// Being noreturn lets functions with a result, such as ParseValue and ParseHex4, end in a failure
// call without a return statement.
[[noreturn]] void ValueError(std::string message) { throw Error("ValueError", std::move(message)); }

// Appends the text of one value tree to a string owned by the caller. Errors are thrown midway, so
// whatever was appended before the error stays in that string.
class Writer {
 public:
  Writer(std::string& out, int indent) : indent_(indent), out_(out) {}

  void Write(const TVMFFIAny& v, int depth) {
    // The top value has the depth its caller passes and each container adds one. Starting from 0,
    // a scalar inside 1000 nested arrays is at depth 1000 and still passes; one level more throws.
    if (depth > kMaxDepth) ValueError("Cannot stringify a value nested more than 1000 deep");
    switch (v.type_index) {
      case kTVMFFINone:
        out_ += "null";
        return;
      case kTVMFFIBool:
        out_ += v.v_int64 != 0 ? "true" : "false";
        return;
      case kTVMFFIInt: {
        // The longest int64 text is 20 characters, sign included, so to_chars cannot run out of
        // room and its error code needs no check.
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof(buf), v.v_int64).ptr);
        return;
      }
      case kTVMFFIFloat:
        WriteFloat(v.v_float64);
        return;
      case kTVMFFISmallStr:
      case kTVMFFIStr:
      case kTVMFFIRawStr:
        WriteString(ffi_host::CellString(v));
        return;
      case kTVMFFIArray:
        ffi_host::GuardRecursion([&] { WriteSeq(v.v_obj, depth); });
        return;
      case kTVMFFIList:
        ffi_host::GuardRecursion([&] { WriteList(v.v_obj, depth); });
        return;
      case kTVMFFIMap:
        ffi_host::GuardRecursion([&] { WriteMap(v.v_obj, depth); });
        return;
      default:
        ValueError("Unsupported type");
    }
  }

 private:
  // Compact output has no line breaks at all, so indent 0 returns early. With indent 2, level 3
  // gives a newline and six spaces.
  void Newline(int level) {
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(level) * static_cast<size_t>(indent_), ' ');
  }

  void WriteFloat(double d) {
    // NaN and the infinities are not JSON numbers; they are written as the same words that
    // kLiterals accepts, so Parser can read them back.
    if (std::isnan(d)) {
      out_ += "NaN";
      return;
    }
    if (std::isinf(d)) {
      out_ += d < 0 ? "-Infinity" : "Infinity";
      return;
    }
    constexpr double kTwo53 = 9007199254740992.0;
    char buf[64];
    // Whole numbers below 2^53 in magnitude are written with one decimal, so 3.0 gives "3.0" and
    // parses back as a Float, not an Int. Other values get 17 significant digits, enough to
    // restore the exact double: 0.1 gives 0.10000000000000001.
    bool integral = std::fabs(d) < kTwo53 && d == std::trunc(d);
    std::to_chars_result r =
        integral ? std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 1)
                 : std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::general, 17);
    out_.append(buf, r.ptr);
  }

  void WriteString(std::string_view s) { JsonAppendString(out_, s); }

  void WriteSeq(TVMFFIObject* seq, int depth) {
    out_ += '[';
    int64_t n = ffi_host::ArraySize(seq);
    for (int64_t i = 0; i < n; ++i) {
      if (i != 0) out_ += ',';
      Newline(depth + 1);
      Write(ffi_host::ArrayAt(seq, i), depth + 1);
    }
    // Runs for an empty sequence as well, so with a nonzero indent the closing bracket of an empty
    // array stands on its own line.
    Newline(depth);
    out_ += ']';
  }

  // Only a List can reach itself (Arrays and Maps are immutable).
  void WriteList(TVMFFIObject* list, int depth) {
    // Only the Lists currently being written are compared, so one List appearing twice side by
    // side is accepted. A cycle that passes through an Array or Map is still found, because the
    // outer List stays open meanwhile.
    for (TVMFFIObject* open : open_lists_) {
      if (open == list) ValueError("Cannot stringify a List that contains itself");
    }
    open_lists_.push_back(list);
    WriteSeq(list, depth);
    open_lists_.pop_back();
  }

  void WriteMap(TVMFFIObject* map, int depth) {
    out_ += '{';
    bool first = true;
    for (uint64_t pos = MapFirst(map); pos != kNoPos; pos = MapNext(map, pos)) {
      const KVCell* kv = MapEntryAt(map, pos);
      // Checked before anything of the entry is written. Only these two string kinds count as
      // keys; a raw C string is accepted as a value in Write but not here.
      if (kv->key.type_index != kTVMFFISmallStr && kv->key.type_index != kTVMFFIStr) {
        ValueError("JSON object keys must be strings, got a key of type `" +
                   ffi_host::TypeName(kv->key) + "`");
      }
      if (!first) out_ += ',';
      first = false;
      Newline(depth + 1);
      WriteString(ffi_host::CellString(kv->key));
      out_ += indent_ == 0 ? ":" : ": ";
      Write(kv->value, depth + 1);
    }
    Newline(depth);
    out_ += '}';
  }

  int indent_;
  std::string& out_;
  // Lists on the path from the top value to the current one, outermost first. WriteList pushes
  // before descending and pops afterwards; on an error the entry stays, which does no harm because
  // each Writer serves a single call.
  std::vector<TVMFFIObject*> open_lists_;
};

// ---------------------------------------------------------------- parser

struct Literal {
  std::string_view word;
  Any (*make)();
};
// Matched by prefix in ParseValue. No word here is a prefix of another, so the order of the
// entries does not affect the result.
const Literal kLiterals[] = {
    {"null", [] { return Any(); }},
    {"true", [] { return Any::Bool(true); }},
    {"false", [] { return Any::Bool(false); }},
    {"NaN", [] { return Any::Float(std::numeric_limits<double>::quiet_NaN()); }},
    {"Infinity", [] { return Any::Float(std::numeric_limits<double>::infinity()); }},
    {"-Infinity", [] { return Any::Float(-std::numeric_limits<double>::infinity()); }},
};

struct SimpleEscape {
  char code;
  char byte;
};
constexpr SimpleEscape kSimpleEscapes[] = {
    {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
    {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
};

// Encodes one code point in one to four bytes: U+20AC becomes E2 82 AC. Surrogate values are not
// refused but take the three-byte branch, which ParseUnicodeEscape relies on. The largest value it
// passes is 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decimal text to double independently of the process locale.
double ParseDouble(const std::string& token) {
  // Created once on first use and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would stop at the dot of "1.5".
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(token.c_str(), nullptr, c_locale);
}

// Recursive descent over a borrowed view, with pos_ as the only moving state. Each Parse method
// starts with pos_ on the first character of its construct and leaves it just past the last one;
// the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Any ParseDocument() {
    SkipSpace();
    Any v = ParseValue(0);
    SkipSpace();
    // A complete value followed by anything but whitespace is an error. This also catches
    // leftovers of a partial match: "nullx" yields null and then fails here at char 4.
    if (pos_ != text_.size()) Fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] void Fail(std::string_view what, size_t at) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    ValueError(std::string(what) + ": line " + std::to_string(line) + " column " +
               std::to_string(at - line_start + 1) + " (char " + std::to_string(at) + ")");
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The NUL returned at the end matches none of the characters that callers compare with, so
  // truncated input falls into their ordinary error branches.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  Any ParseValue(int depth) {
    std::string_view rest = text_.substr(pos_);
    // Literals come before numbers because "-Infinity" starts with a minus sign, which ParseNumber
    // would otherwise take and reject.
    for (const Literal& lit : kLiterals) {
      if (rest.starts_with(lit.word)) {
        pos_ += lit.word.size();
        return lit.make();
      }
    }
    char c = Peek();
    if (c == '"') return Any::Str(ParseString());
    if (c == '-' || IsDigit(c)) return ParseNumber();
    if (c == '[' || c == '{') {
      // The top container arrives with depth 0, so 1000 nested containers are accepted and the
      // next opening bracket fails.
      if (depth >= kMaxDepth) Fail("Nesting deeper than 1000 levels", pos_);
      return ffi_host::GuardRecursion(
          [&] { return c == '[' ? ParseArray(depth + 1) : ParseObject(depth + 1); });
    }
    Fail("Expecting value", pos_);
  }

  // Items of the container whose opening bracket is at pos_, through `close`.
  void ParseItems(char close, const std::function<void()>& item) {
    ++pos_;
    SkipSpace();
    if (Peek() != close) {
      while (true) {
        // After a comma an item is mandatory, so a trailing comma as in "[1,]" ends in the item's
        // own error at the closing bracket.
        item();
        SkipSpace();
        if (Peek() == close) break;
        if (Peek() != ',') Fail("Expecting ',' delimiter", pos_);
        ++pos_;
        SkipSpace();
      }
    }
    ++pos_;
  }

  Any ParseArray(int depth) {
    std::vector<Any> items;
    ParseItems(']', [&] { items.push_back(ParseValue(depth)); });
    std::vector<TVMFFIAny> cells;
    cells.reserve(items.size());
    // The cells are raw copies that own nothing; `items` keeps the values alive until NewArray has
    // returned.
    for (const Any& item : items) cells.push_back(item.raw());
    return Any::Object(ObjPtr::Adopt(NewArray(cells)));
  }

  Any ParseObject(int depth) {
    std::vector<std::pair<Any, Any>> entries;
    ParseItems('}', [&] {
      if (Peek() != '"') Fail("Expecting property name enclosed in double quotes", pos_);
      Any key = Any::Str(ParseString());
      SkipSpace();
      if (Peek() != ':') Fail("Expecting ':' delimiter", pos_);
      ++pos_;
      SkipSpace();
      entries.emplace_back(std::move(key), ParseValue(depth));
    });
    std::vector<KVCell> pairs;
    // Reserving first means no push_back has to allocate, and possibly throw, once Release has
    // detached references from their owners. Repeated keys are not filtered here: BuildMap
    // receives all pairs in text order.
    pairs.reserve(entries.size());
    for (auto& [key, value] : entries) pairs.push_back({key.Release(), value.Release()});
    return Any::Object(ObjPtr::Adopt(BuildMap(kTVMFFIMap, pairs)));
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a shorter match leaves
  // the rest to the caller, which reports it.
  Any ParseNumber() {
    size_t start = pos_;
    auto digits_at = [&](size_t at) {
      size_t n = 0;
      while (at + n < text_.size() && IsDigit(text_[at + n])) ++n;
      return n;
    };
    size_t p = pos_;
    if (text_[p] == '-') ++p;
    size_t int_digits = digits_at(p);
    if (int_digits == 0) Fail("Expecting value", start);
    // A leading zero stands alone, so "012" ends after the 0 and the caller reports the "12" that
    // follows.
    p += text_[p] == '0' ? 1 : int_digits;
    bool is_float = false;
    // The dot is taken only with a digit behind it: "1." yields the Int 1 and leaves the dot to be
    // reported.
    if (p < text_.size() && text_[p] == '.' && digits_at(p + 1) > 0) {
      p += 1 + digits_at(p + 1);
      is_float = true;
    }
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      size_t q = p + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      // pos_ and p stay untouched until a digit is confirmed, so in "1e+" neither the e nor the
      // sign is consumed.
      if (size_t n = digits_at(q); n > 0) {
        p = q + n;
        is_float = true;
      }
    }
    pos_ = p;
    std::string_view token = text_.substr(start, p - start);
    if (!is_float) {
      int64_t value = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      // An integer beyond int64 fails with a range error and falls through to the double:
      // 9223372036854775808 becomes a Float near 9.22e18.
      if (ec == std::errc() && end == token.data() + token.size()) return Any::Int(value);
    }
    return Any::Float(ParseDouble(std::string(token)));
  }

  uint32_t ParseHex4(size_t at, size_t escape_at) const {
    // Requires four bytes left in the text; `escape_at` is the position of the backslash, so
    // errors point at the start of the escape.
    if (at + 4 > text_.size()) Fail("Invalid \\uXXXX escape", escape_at);
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = text_[i];
      uint32_t d;
      if (IsDigit(c)) {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        Fail("Invalid \\uXXXX escape", escape_at);
      }
      v = v * 16 + d;
    }
    return v;
  }

  // Decodes the \u escape at pos_ (the backslash) and what it pairs with.
  // A surrogate without its partner is kept as its own 3-byte sequence, so
  // that no text is lost.
  void ParseUnicodeEscape(std::string& out) {
    size_t escape_at = pos_;
    uint32_t cp = ParseHex4(pos_ + 2, escape_at);
    pos_ += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_).starts_with("\\u")) {
      uint32_t low = ParseHex4(pos_ + 2, pos_);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      }
    }
    AppendUtf8(out, cp);
  }

  std::string ParseString() {
    size_t start = pos_++;
    std::string out;
    while (true) {
      if (AtEnd()) Fail("Unterminated string starting at", start);
      char c = text_[pos_];
      if (c == '"') break;
      // The unsigned cast keeps UTF-8 bytes, negative where char is signed, from being taken for
      // control characters. Bytes from 0x80 up are copied without checking that they form valid
      // UTF-8.
      if (static_cast<unsigned char>(c) < 0x20) Fail("Invalid control character at", pos_);
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) Fail("Unterminated string starting at", start);
      char code = text_[pos_ + 1];
      if (code == 'u') {
        ParseUnicodeEscape(out);
        continue;
      }
      const SimpleEscape* found = nullptr;
      for (const SimpleEscape& e : kSimpleEscapes) {
        if (e.code == code) found = &e;
      }
      if (found == nullptr) Fail("Invalid \\escape", pos_);
      out += found->byte;
      pos_ += 2;
    }
    ++pos_;
    return out;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Indent widths that fit an int; a negative one would not describe any layout.
int CheckedIndent(int64_t indent) {
  if (indent < 0 || indent > std::numeric_limits<int>::max()) {
    ValueError("indent must be a non-negative int, got " + std::to_string(indent));
  }
  return static_cast<int>(indent);
}

// Maps the optional argument to a width: None means compact, and a Bool counts as its integer
// value, so true indents by one space.
int IndentArgument(const TVMFFIAny& v) {
  if (v.type_index == kTVMFFINone) return 0;
  if (v.type_index != kTVMFFIInt && v.type_index != kTVMFFIBool) {
    throw Error("TypeError", "Mismatched type on argument #1 when calling: `ffi.json.Stringify`");
  }
  return CheckedIndent(v.v_int64);
}

}  // namespace

Any JsonParse(std::string_view text) { return Parser(text).ParseDocument(); }

std::string JsonStringify(const Any& value, int indent) {
  std::string out;
  Writer(out, CheckedIndent(indent)).Write(value.raw(), 0);
  return out;
}

// Starts a new Writer, so Lists open in the enclosing document are unknown to it; `depth` still
// counts toward the nesting limit.
void JsonAppend(std::string& out, const TVMFFIAny& value, int depth) { Writer(out, 0).Write(value, depth); }

void JsonAppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const char* esc = kEscapes.text[static_cast<unsigned char>(s[i])];
    if (esc[0] == '\0') continue;
    // Flushes the unescaped bytes since the last escape in one append. For a"b this copies a, adds
    // the escaped quote and moves `run` to 2; the append after the loop copies b.
    out.append(s.data() + run, i - run);
    out += esc;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void RegisterJsonGlobals() {
  ffi_host::RegisterGlobal("ffi.json.Parse", [](Args args) {
    ffi_host::CheckArgCount(args, 1, "ffi.json.Parse");
    // This local holds the argument while JsonParse reads its text.
    Any text = Any::FromView(args[0]);
    if (!text.is_string()) {
      throw Error("TypeError", "Mismatched type on argument #0 when calling: `ffi.json.Parse`");
    }
    return JsonParse(text.as_str());
  });
  ffi_host::RegisterGlobal("ffi.json.Stringify", [](Args args) {
    ffi_host::CheckArgCount(args, 2, "ffi.json.Stringify");
    std::string text = JsonStringify(Any::FromView(args[0]), IndentArgument(args[1]));
    return Any::Object(ObjPtr::Adopt(NewStrObject(kTVMFFIStr, text)));
  });
}

}  // namespace ffirt
