// Normalising one split helper for the shared-block factoring. The checks
// that reject a helper and the rules that rename or capture a token read
// the original token texts around it; the normalised form of each token is
// a role, which is hashed and compared in place of its text.
#include "frontend/emit/render/candidate_shape.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace frontend::emit::shared_blocks {
namespace {

// Tokens that open items or patterns a shared body could not keep.
constexpr std::array<std::string_view, 12> kRejectedWords = {
    "use", "mod", "enum", "impl", "type", "match", "union", "trait", "const", "struct", "static",
    "fn"};
constexpr size_t kLongestRejectedWord = 6;

// The two fixed helper parameters; they never get a canonical name.
constexpr std::array<std::string_view, 2> kContextNames = {"ctx", "warp"};

// The bit widths of the signed suffixes whose literals are captured only
// when they are below 2^(width - 1).
constexpr std::array<std::pair<std::string_view, int>, 4> kSignedWidths = {
    {{"i8", 8}, {"i16", 16}, {"i32", 32}, {"i64", 64}}};

// The tokens around a label literal at offset 0 that make it capturable;
// an empty text stands for any identifier.
constexpr std::array<std::pair<int, std::string_view>, 11> kNamedAddressLabel = {{
    {-10, "v2_named_address"}, {-9, "::"}, {-8, "<"}, {-7, "v2"}, {-6, "::"}, {-5, ""},
    {-4, ">"}, {-3, "("}, {-2, ""}, {-1, ","}, {1, ")"},
}};

// The pools a literal can be captured in: (name, type of its values). A
// typed integer goes to the pool named after its suffix.
struct PoolRow {
  std::string_view name;
  std::string_view type;
};
constexpr std::array<PoolRow, 12> kPoolRows = {{
    {"isize", "isize"},
    {"usize", "usize"},
    {"i8", "i8"},
    {"u8", "u8"},
    {"i16", "i16"},
    {"u16", "u16"},
    {"i32", "i32"},
    {"u32", "u32"},
    {"i64", "i64"},
    {"u64", "u64"},
    {"buffers", "usize"},  // buffer indices, written with a "_usize" suffix
    {"labels", "&'static str"},
}};
constexpr uint8_t kBuffersPool = 10;
constexpr uint8_t kLabelsPool = 11;

// Text equality written out: token texts are short, and a call to compare
// them cost more than comparing.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool starts(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same(text.substr(0, prefix.size()), prefix);
}

template <size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return same(text, word); });
}

uint8_t integer_pool(std::string_view suffix) {
  for (uint8_t row = 0; row < kBuffersPool; ++row) {
    if (kPoolRows[row].name == suffix) return row;
  }
  return kBuffersPool;  // not reached: `integer` admits only the suffixes above
}

void mix(uint64_t& h, uint64_t value) {
  h = (h ^ value) * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 29;
}

bool is_local_name(std::string_view text) {
  return starts(text, kLocalPrefix) && is_numeric_text(text.substr(kLocalPrefix.size()));
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_upper(std::string_view text) {
  return !text.empty() && property(decode(text, 0).code_point).upper;
}

// Unsigned literals are always captured; a signed one only below
// 2^(width - 1), so that no slot holds a value its type cannot.
bool fits_signed(const TypedInteger& typed) {
  auto row = std::find_if(kSignedWidths.begin(), kSignedWidths.end(),
                          [&](const auto& r) { return r.first == typed.suffix; });
  if (row == kSignedWidths.end()) return true;
  uint64_t limit = uint64_t{1} << (row->second - 1);
  uint64_t value = 0;
  for (size_t at = 0; at < typed.digits.size();) {
    Decoded c = decode(typed.digits, at);
    uint64_t digit = property(c.code_point).digit;
    if (value > (limit - 1 - digit) / 10) return false;
    value = value * 10 + digit;
    at = c.next;
  }
  return true;
}

bool is_anonymous_buffer(std::string_view text) {
  constexpr std::string_view kOpen = "\"anonymous_buffer_";
  if (!text.starts_with(kOpen) || !text.ends_with('"') || text.size() <= kOpen.size()) return false;
  std::string_view digits = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
  return is_numeric_text(digits);
}

void append_slot(std::string& out, std::string_view pool, size_t index) {
  out.append(kBlockPrefix).append(pool).append("[").append(std::to_string(index)).append("]");
}

// Whether a token with `text`, after a token with `previous`, keeps its
// text in the normalised form of every candidate it could stand in: a
// punctuation token always does, a number unless it may be a typed integer
// or a buffer index, a string unless it may be a captured label. The
// answer depends on the two texts alone, and a token that is renamed or
// captured never has a text that this calls kept.
bool kept_in_every_shape(std::string_view text, std::string_view previous) {
  auto first = static_cast<unsigned char>(text[0]);
  if (first >= 0x80 || first == '_' || is_ascii_alpha(static_cast<char>(first))) return false;
  if (first >= '0' && first <= '9') return text.find('_') == std::string_view::npos && !same(previous, "[");
  if (first == '"') return !is_anonymous_buffer(text) && !same(previous, ",");
  return true;
}

}  // namespace

TokenOutline token_outline(std::string_view text) {
  TokenOutline out;
  uint64_t h = 0;
  std::string_view previous;
  TokenReader reader(text);
  Token tok;
  while (reader.next(tok)) {
    ++out.tokens;
    // A one-byte token, most punctuation, stands for itself.
    if (kept_in_every_shape(tok.text, previous)) {
      mix(h, tok.text.size() == 1 ? static_cast<unsigned char>(tok.text[0]) : reader.hash(tok.text));
    } else {
      mix(h, 0);
    }
    previous = tok.text;
  }
  out.kept = h;
  return out;
}

namespace {

// What the byte outline does with a byte where no string or comment is
// open: the token reader's white space, a byte of a name or a number (every
// byte beyond ASCII too), the start of a string or a comment, or
// punctuation.
enum class ByteRole : uint8_t { kPunctuation, kSpace, kWord, kQuote, kSlash };

constexpr std::array<ByteRole, 256> kByteRoles = [] {
  std::array<ByteRole, 256> roles{};
  for (int c = 0; c < 256; ++c) {
    const CharClasses classes = c < 0x80 ? ascii_classes(c) : CharClasses{true};
    roles[static_cast<size_t>(c)] = classes.space   ? ByteRole::kSpace
                                    : classes.ident ? ByteRole::kWord
                                                    : ByteRole::kPunctuation;
  }
  roles['"'] = ByteRole::kQuote;
  roles['/'] = ByteRole::kSlash;
  return roles;
}();

// The bytes an outline keeps, eight to a word, each word mixed into the
// hash once full.
class KeptBytes {
 public:
  void push(unsigned char byte) {
    ++pushed_;
    word_ = (word_ << 8) | byte;
    if (++count_ == 8) {
      mix(hash_, word_);
      word_ = 0;
      count_ = 0;
    }
  }
  uint64_t pushed() const { return pushed_; }
  uint64_t hash() const {
    uint64_t h = hash_;
    mix(h, word_);
    mix(h, count_);
    return h;
  }

 private:
  uint64_t hash_ = 0;
  uint64_t word_ = 0;
  unsigned count_ = 0;
  uint64_t pushed_ = 0;
};

constexpr uint64_t kEightSpaces = 0x2020202020202020ULL;

// The bytes an outline keeps at most, from the start of the text.
constexpr uint64_t kOutlinedBytes = 512;

}  // namespace

uint64_t byte_outline(std::string_view text) {
  // Strings and comments end where the token reader ends them, an unclosed
  // one making its opening punctuation from then on, as there.
  const char* const p = text.data();
  const size_t n = text.size();
  KeptBytes kept;
  char previous = 0;  // the previous token when it is punctuation
  bool strings_unclosed = false;
  bool comments_unclosed = false;
  size_t i = 0;
  while (i < n && kept.pushed() < kOutlinedBytes) {
    const char c = p[i];
    switch (kByteRoles[static_cast<unsigned char>(c)]) {
      case ByteRole::kSpace: {
        // Indentation, most of the white space, is passed over a word at a time.
        ++i;
        uint64_t word;
        while (i + 8 <= n && (std::memcpy(&word, p + i, 8), word == kEightSpaces)) i += 8;
        continue;
      }
      case ByteRole::kWord: {
        const size_t start = i;
        bool digits = true;
        do {
          digits = digits && p[i] >= '0' && p[i] <= '9';
          ++i;
        } while (i < n && kByteRoles[static_cast<unsigned char>(p[i])] == ByteRole::kWord);
        // A run of digits alone is one number, kept unless it follows "[".
        if (digits && previous != '[') {
          kept.push(0);
          for (size_t k = start; k < i; ++k) kept.push(static_cast<unsigned char>(p[k]));
        }
        previous = 0;
        continue;
      }
      case ByteRole::kQuote:
        if (!strings_unclosed) {
          size_t j = i + 1;
          while (j < n && p[j] != '"') j += p[j] == '\\' ? 2 : 1;
          if (j < n) {
            i = j + 1;
            previous = 0;
            continue;
          }
          strings_unclosed = true;
        }
        break;
      case ByteRole::kSlash:
        if (i + 1 < n && p[i + 1] == '/') {
          const size_t end = text.find('\n', i + 2);
          i = end == std::string_view::npos ? n : end;
          continue;
        }
        if (i + 1 < n && p[i + 1] == '*' && !comments_unclosed) {
          const size_t close = text.find("*/", i + 2);
          if (close != std::string_view::npos) {
            i = close + 2;
            continue;
          }
          comments_unclosed = true;
        }
        break;
      case ByteRole::kPunctuation:
        break;
    }
    kept.push(static_cast<unsigned char>(c));
    previous = c;
    ++i;
  }
  return kept.hash();
}

std::string_view Pool::name() const { return kPoolRows[kind].name; }
std::string_view Pool::type() const { return kPoolRows[kind].type; }

// ---- ViewIndex: open addressing with linear probing.

size_t Normaliser::ViewIndex::slot_of(uint32_t tag, std::string_view key, uint64_t key_hash) const {
  const size_t mask = entries_.size() - 1;
  for (size_t at = key_hash & mask;; at = (at + 1) & mask) {
    const Entry& e = entries_[at];
    if (!e.used || (e.hash == key_hash && e.tag == tag && e.key == key)) return at;
  }
}

std::optional<uint32_t> Normaliser::ViewIndex::find(uint32_t tag, std::string_view key,
                                                    uint64_t key_hash) const {
  if (used_.empty()) return std::nullopt;
  const Entry& e = entries_[slot_of(tag, key, key_hash)];
  return e.used ? std::optional<uint32_t>(e.value) : std::nullopt;
}

std::pair<uint32_t, bool> Normaliser::ViewIndex::emplace(uint32_t tag, std::string_view key,
                                                         uint64_t key_hash, uint32_t value) {
  if ((used_.size() + 1) * 2 > entries_.size()) grow();
  size_t at = slot_of(tag, key, key_hash);
  Entry& e = entries_[at];
  if (e.used) return {e.value, false};
  e = Entry{key, key_hash, tag, value, true};
  used_.push_back(at);
  return {value, true};
}

void Normaliser::ViewIndex::grow() {
  std::vector<Entry> old(std::max<size_t>(16, entries_.size() * 2));
  old.swap(entries_);
  std::vector<size_t> old_used;
  old_used.swap(used_);
  used_.reserve(old_used.size());
  for (size_t at : old_used) {
    const Entry& e = old[at];
    size_t moved = slot_of(e.tag, e.key, e.hash);
    entries_[moved] = e;
    used_.push_back(moved);
  }
}

void Normaliser::ViewIndex::clear() {
  for (size_t at : used_) entries_[at].used = false;
  used_.clear();
}

// ---- Normaliser.

bool Normaliser::normalise(const SplitHelper& helper, std::string_view text, bool with_leading) {
  helper_ = &helper;
  leading_.clear();
  token_views(text, toks_, with_leading ? &leading_ : nullptr);
  renames_.clear();
  literals_.clear();
  pools_.clear();
  norms_.clear();
  for (size_t i = 0; i < helper.arguments.size(); ++i) {
    const std::string& name = helper.arguments[i].name;
    renames_.emplace(0, name, token_hash(name), static_cast<uint32_t>(i));
  }
  if (!walk() || names_format_argument()) return false;
  // Neighbours are read with their original texts, so roles are found only
  // once every binding is known.
  uint64_t h = helper.is_async ? 1 : 2;
  mix(h, toks_.size());
  norms_.reserve(toks_.size());
  for (size_t j = 0; j < toks_.size(); ++j) {
    const uint64_t text = toks_[j].hash;
    const NormTok norm = normalised(j, text);
    norms_.push_back(norm);
    mix(h, norm.role == TokRole::Kept ? text
                                      : (uint64_t{static_cast<uint8_t>(norm.role)} << 56) ^
                                            (uint64_t{norm.pool} << 48) ^ norm.index);
  }
  mix(h, helper.arguments.size());
  for (const SplitArgument& argument : helper.arguments) mix(h, token_hash(argument.type));
  for (const PoolScratch& pool : pools_) mix(h, (uint64_t{pool.kind} << 32) | pool.literals.size());
  hash_ = h;
  return true;
}

bool Normaliser::walk() {
  size_t generic_depth = 0;
  for (size_t j = 0; j < toks_.size(); ++j) {
    const TokView& tok = toks_[j];
    switch (tok.kind) {
      case TokKind::Ident:
        if (tok.text.size() <= kLongestRejectedWord && is_one_of(tok.text, kRejectedWords)) return false;
        if (starts(tok.text, kBlockPrefix) || is_local_name(tok.text)) return false;
        if ((same(tok.text, "r") || same(tok.text, "br")) && j + 1 < toks_.size() &&
            (same(toks_[j + 1].text, "#") || toks_[j + 1].kind == TokKind::Str)) {
          return false;  // a raw string or identifier, which the tokens do not show
        }
        if ((same(tok.text, "let") || same(tok.text, "for")) && !bind(j)) return false;
        break;
      case TokKind::Punct:
        if (same(tok.text, "<")) {
          std::string_view previous = j > 0 ? text_at(j - 1) : std::string_view();
          if (generic_depth > 0) {
            ++generic_depth;
          } else if (j > 0 && (same(previous, "::") || starts_upper(previous))) {
            generic_depth = 1;
          }
        } else if (same(tok.text, ">") && generic_depth > 0) {
          --generic_depth;
        }
        break;
      case TokKind::Number:
        // A literal in a generic argument or an array length must stay a
        // constant (only number tokens can be typed integers).
        if ((generic_depth > 0 || (j > 0 && same(text_at(j - 1), ";"))) && integer(tok.text)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

bool Normaliser::bind(size_t j) {
  size_t name = j + 1;
  if (same(text_at(name), "mut")) ++name;
  if (name + 1 >= toks_.size() || toks_[name].kind != TokKind::Ident) return false;
  std::string_view after = text_at(name + 1);
  bool bound = same(toks_[j].text, "let") ? (same(after, "=") || same(after, ":")) : same(after, "in");
  if (!bound) return false;
  std::string_view bound_name = toks_[name].text;
  if (!same(bound_name, "_") && !is_one_of(bound_name, kContextNames)) {
    renames_.emplace(0, bound_name, toks_[name].hash, static_cast<uint32_t>(renames_.size()));
  }
  return true;
}

// Whether a format string names a renamed variable implicitly ("{x}",
// "{x:?}"): renaming would break it.
bool Normaliser::names_format_argument() const {
  if (renames_.size() == 0) return false;
  for (const TokView& tok : toks_) {
    if (tok.kind != TokKind::Str) continue;
    std::string_view s = tok.text;
    for (size_t p = 0; p + 1 < s.size(); ++p) {
      if (s[p] != '{' || (p > 0 && s[p - 1] == '{')) continue;
      char first = s[p + 1];
      if (!is_ascii_alpha(first) && first != '_') continue;
      size_t end = ident_end(s, p + 2);
      if (end < s.size() && (s[end] == '}' || s[end] == ':' || s[end] == '!')) {
        std::string_view name = s.substr(p + 1, end - p - 1);
        if (renames_.find(0, name, token_hash(name))) return true;
      }
    }
  }
  return false;
}

NormTok Normaliser::normalised(size_t j, uint64_t hashed) {
  const TokView& tok = toks_[j];
  switch (tok.kind) {
    case TokKind::Ident: {
      if (j > 0 && (same(text_at(j - 1), "::") || same(text_at(j - 1), "."))) return {};
      if (same(text_at(j + 1), "::")) return {};
      if (std::optional<uint32_t> local = renames_.find(0, tok.text, hashed)) {
        return NormTok{TokRole::Local, 0, *local};
      }
      return {};
    }
    case TokKind::Number: {
      if (std::optional<TypedInteger> typed = integer(tok.text)) {
        if (!fits_signed(*typed)) return {};
        return capture(j, hashed, integer_pool(typed->suffix));
      }
      if (j >= 4 && same(text_at(j - 4), "buffers") && same(text_at(j - 3), ".") &&
          same(text_at(j - 2), "buffers") && same(text_at(j - 1), "[")) {
        return capture(j, hashed, kBuffersPool);
      }
      return {};
    }
    case TokKind::Str:
      if (is_anonymous_buffer(tok.text) || is_named_address_label(j)) return capture(j, hashed, kLabelsPool);
      return {};
    default:
      return {};
  }
}

NormTok Normaliser::capture(size_t j, uint64_t hashed, uint8_t kind) {
  auto pool =
      std::find_if(pools_.begin(), pools_.end(), [&](const PoolScratch& p) { return p.kind == kind; });
  if (pool == pools_.end()) pool = pools_.insert(pools_.end(), PoolScratch{kind, {}});
  std::string_view text = toks_[j].text;
  auto [position, added] =
      literals_.emplace(kind, text, hashed, static_cast<uint32_t>(pool->literals.size()));
  if (added) pool->literals.push_back(text);
  return NormTok{TokRole::Slot, static_cast<uint8_t>(pool - pools_.begin()), position};
}

bool Normaliser::is_named_address_label(size_t j) const {
  if (j < 10 || j + 1 >= toks_.size()) return false;
  return std::all_of(kNamedAddressLabel.begin(), kNamedAddressLabel.end(), [&](const auto& row) {
    const TokView& neighbour = toks_[j + row.first];
    return row.second.empty() ? neighbour.kind == TokKind::Ident : neighbour.text == row.second;
  });
}

std::string Normaliser::literal(size_t pool, size_t value) const {
  std::string text(pools_[pool].literals[value]);
  if (pools_[pool].kind == kBuffersPool) text += "_usize";
  return text;
}

bool Normaliser::same_shape(const Shape& other) const {
  const SplitHelper& a = *helper_;
  const SplitHelper& b = *other.helper;
  if (a.is_async != b.is_async || a.arguments.size() != b.arguments.size() ||
      pools_.size() != other.pools.size() || toks_.size() != other.tokens.size()) {
    return false;
  }
  for (size_t i = 0; i < a.arguments.size(); ++i) {
    if (a.arguments[i].type != b.arguments[i].type) return false;
  }
  for (size_t p = 0; p < pools_.size(); ++p) {
    if (pools_[p].kind != other.pools[p].first || pools_[p].literals.size() != other.pools[p].second) {
      return false;
    }
  }
  for (size_t j = 0; j < toks_.size(); ++j) {
    const Shape::Token& theirs = other.tokens[j];
    if (!(norms_[j] == theirs.norm)) return false;
    if (theirs.norm.role == TokRole::Kept && toks_[j].text != theirs.text) return false;
  }
  return true;
}

Shape Normaliser::shape() const {
  Shape out;
  out.helper = helper_;
  out.tokens.reserve(toks_.size());
  for (size_t j = 0; j < toks_.size(); ++j) out.tokens.push_back(Shape::Token{toks_[j].text, norms_[j]});
  for (const PoolScratch& pool : pools_) out.pools.emplace_back(pool.kind, pool.literals.size());
  return out;
}

std::vector<Pool> Normaliser::pools() const {
  std::vector<Pool> out;
  out.reserve(pools_.size());
  for (size_t p = 0; p < pools_.size(); ++p) {
    Pool pool{pools_[p].kind, {}};
    pool.values.reserve(pools_[p].literals.size());
    for (size_t v = 0; v < pools_[p].literals.size(); ++v) pool.values.push_back(literal(p, v));
    out.push_back(std::move(pool));
  }
  return out;
}

std::string Normaliser::shared_text(const Slots& slots) const {
  std::string out;
  for (size_t j = 0; j < toks_.size(); ++j) {
    if (j < leading_.size()) out += leading_[j];
    const NormTok& norm = norms_[j];
    switch (norm.role) {
      case TokRole::Kept:
        out += toks_[j].text;
        break;
      case TokRole::Local:
        out.append(kLocalPrefix).append(std::to_string(norm.index));
        break;
      case TokRole::Slot:
        if (std::optional<size_t> slot = slots[norm.pool][norm.index]) {
          append_slot(out, kPoolRows[pools_[norm.pool].kind].name, *slot);
        } else {
          out += literal(norm.pool, norm.index);
        }
        break;
    }
  }
  return out;
}

}  // namespace frontend::emit::shared_blocks
