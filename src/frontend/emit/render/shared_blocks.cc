// Shared-block factoring over the tokens of the helper bodies. A candidate
// is normalised (parameters and bindings get canonical names, capturable
// literals become pool slots); candidates with equal normalised shapes form
// a group, and the first member of each group becomes the shared helper.
#include "frontend/emit/render/shared_blocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "frontend/emit/core/module_text.h"
#include "frontend/emit/render/split_modules.h"
#include "frontend/emit/render/text_tokens.h"
#include "frontend/name_set.h"

namespace frontend::emit::shared_blocks {
namespace {

// Tokens that open items or patterns a shared body could not keep.
constexpr std::array<std::string_view, 12> kRejectedWords = {
    "use", "mod", "enum", "impl", "type", "match", "union", "trait", "const", "struct", "static",
    "fn"};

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

constexpr std::string_view kLocalPrefix = "talvex_local_";
constexpr std::string_view kBlockPrefix = "talvex_block_";

template <size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The literals of one kind that a candidate uses, in order of first use.
struct Pool {
  std::string name;
  std::string ty;
  std::vector<std::string> values;
  NameMap<size_t> positions;  // value -> index in `values`
};

// A token whose text is the `value`-th slot of pool `pool`.
struct Capture {
  size_t token;
  size_t pool;
  size_t value;
};

// One candidate after normalisation: what its group needs of it.
struct Body {
  size_t helper;
  // The normalised token texts, each after its length: equal keys mean
  // equal token sequences. White space and comments are not part of it.
  // Kept only for the first member of a group, the one compared with.
  std::string tokens_key;
  std::vector<Pool> pools;
  std::vector<std::string> locals;  // canonical parameter names, in order
};

// Per pool and value of a group's representative: the slot it takes in the
// shared helper's array, or nothing when every member has the same literal.
using Slots = std::vector<std::vector<std::optional<size_t>>>;

std::string slot_text(std::string_view pool, size_t index) {
  std::string number = std::to_string(index);
  std::string text;
  text.reserve(kBlockPrefix.size() + pool.size() + number.size() + 2);
  text.append(kBlockPrefix).append(pool).append("[").append(number).append("]");
  return text;
}

// Finds or appends the pool (name, ty) and in it the literal; the text of
// the literal's slot.
Capture pool_capture(std::vector<Pool>& pools, size_t token, std::string_view name,
                     std::string_view ty, std::string literal) {
  auto pool = std::find_if(pools.begin(), pools.end(),
                           [&](const Pool& p) { return p.name == name && p.ty == ty; });
  if (pool == pools.end()) pool = pools.insert(pools.end(), Pool{std::string(name), std::string(ty), {}, {}});
  auto [position, added] = pool->positions.try_emplace(literal, pool->values.size());
  if (added) pool->values.push_back(std::move(literal));
  return Capture{token, static_cast<size_t>(pool - pools.begin()), position->second};
}

bool is_local_name(std::string_view text) {
  return text.starts_with(kLocalPrefix) && is_numeric_text(text.substr(kLocalPrefix.size()));
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_upper(std::string_view text) {
  return !text.empty() && property(decode(text, 0).code_point).upper;
}

// Working storage reused from one candidate to the next.
struct Scratch {
  std::vector<TokView> toks;
  std::vector<std::pair<size_t, std::string>> replaced;  // (token, normalised text)
  std::vector<std::string_view> texts;  // views of the tokens or of `replaced`
  std::string tokens_key;  // of the last candidate normalised
};

// One helper on its way to normalisation. The tokens are views of the
// helper's text, which must outlive the candidate.
class Candidate {
 public:
  // `with_leading` keeps what stands between the tokens, for `shared_text`.
  Candidate(const SplitHelper& helper, size_t index, std::string_view text, bool with_leading,
            Scratch& scratch)
      : helper_(helper),
        toks_(scratch.toks),
        replaced_(scratch.replaced),
        normalised_texts_(scratch.texts),
        tokens_key_(scratch.tokens_key) {
    token_views(text, toks_, with_leading ? &leading_ : nullptr);
    replaced_.clear();
    normalised_texts_.clear();
    body_.helper = index;
  }

  // Normalises the helper; false when it cannot be shared.
  bool normalise() {
    for (size_t i = 0; i < helper_.arguments.size(); ++i) {
      std::string local = std::string(kLocalPrefix) + std::to_string(i);
      renames_.try_emplace(helper_.arguments[i].name, local);
      body_.locals.push_back(std::move(local));
    }
    if (!walk() || names_format_argument()) return false;
    // Neighbours are read with their original texts, so replacements wait.
    for (size_t j = 0; j < toks_.size(); ++j) {
      if (std::optional<std::string> text = normalised(j)) replaced_.emplace_back(j, std::move(*text));
    }
    for (const TokView& tok : toks_) normalised_texts_.push_back(tok.text);
    for (const auto& [j, text] : replaced_) normalised_texts_[j] = text;
    size_t key_size = 0;
    for (std::string_view text : normalised_texts_) key_size += sizeof(uint32_t) + text.size();
    // Written in place: two appends a token were a tenth of the normalising.
    tokens_key_.resize(key_size);
    char* out = tokens_key_.data();
    for (std::string_view text : normalised_texts_) {
      auto length = static_cast<uint32_t>(text.size());
      std::memcpy(out, &length, sizeof length);
      out += sizeof length;
      if (!text.empty()) std::memcpy(out, text.data(), text.size());
      out += text.size();
    }
    return true;
  }

  // The body for grouping; the literal lookup is no longer needed.
  Body take_body() && {
    for (Pool& pool : body_.pools) pool.positions = {};
    return std::move(body_);
  }

  // The body of the shared helper this candidate represents: its own white
  // space, comments as single spaces, each captured literal written back
  // or indexing its slot.
  std::string shared_text(const Slots& slots) const {
    std::vector<std::string_view> texts = normalised_texts_;
    std::vector<std::string> written;
    written.reserve(captures_.size());
    for (const Capture& capture : captures_) {
      const Pool& pool = body_.pools[capture.pool];
      std::optional<size_t> slot = slots[capture.pool][capture.value];
      written.push_back(slot ? slot_text(pool.name, *slot) : pool.values[capture.value]);
    }
    for (size_t c = 0; c < captures_.size(); ++c) texts[captures_[c].token] = written[c];
    std::string out;
    for (size_t j = 0; j < texts.size(); ++j) {
      if (j < leading_.size()) out += leading_[j];
      out += texts[j];
    }
    return out;
  }

 private:
  std::string_view text_at(size_t j) const {
    return j < toks_.size() ? toks_[j].text : std::string_view();
  }

  // The checks of the token walk; binds `let` and `for` names on the way.
  bool walk() {
    size_t generic_depth = 0;
    for (size_t j = 0; j < toks_.size(); ++j) {
      const TokView& tok = toks_[j];
      std::string_view previous = j > 0 ? text_at(j - 1) : std::string_view();
      if (tok.kind == TokKind::Ident && is_one_of(tok.text, kRejectedWords)) return false;
      if (tok.text == "<") {
        if (generic_depth > 0) {
          ++generic_depth;
        } else if (j > 0 && (previous == "::" || starts_upper(previous))) {
          generic_depth = 1;
        }
      } else if (tok.text == ">" && generic_depth > 0) {
        --generic_depth;
      }
      // A literal in a generic argument or an array length must stay a constant.
      if ((generic_depth > 0 || previous == ";") && integer(tok.text)) return false;
      if (tok.kind == TokKind::Ident &&
          (tok.text.starts_with(kBlockPrefix) || is_local_name(tok.text))) {
        return false;
      }
      if ((tok.text == "r" || tok.text == "br") && j + 1 < toks_.size() &&
          (toks_[j + 1].text == "#" || toks_[j + 1].kind == TokKind::Str)) {
        return false;  // a raw string or identifier, which the tokens do not show
      }
      if ((tok.text == "let" || tok.text == "for") && !bind(j)) return false;
    }
    return true;
  }

  bool bind(size_t j) {
    size_t name = j + 1;
    if (text_at(name) == "mut") ++name;
    if (name + 1 >= toks_.size() || toks_[name].kind != TokKind::Ident) return false;
    std::string_view after = text_at(name + 1);
    bool bound = toks_[j].text == "let" ? (after == "=" || after == ":") : after == "in";
    if (!bound) return false;
    std::string_view bound_name = toks_[name].text;
    if (bound_name != "_" && !is_one_of(bound_name, kContextNames) && !renames_.contains(bound_name)) {
      renames_.emplace(std::string(bound_name), std::string(kLocalPrefix) + std::to_string(renames_.size()));
    }
    return true;
  }

  // Whether a format string names a renamed variable implicitly ("{x}",
  // "{x:?}"): renaming would break it.
  bool names_format_argument() const {
    if (renames_.empty()) return false;
    for (const TokView& tok : toks_) {
      if (tok.kind != TokKind::Str) continue;
      std::string_view s = tok.text;
      for (size_t p = 0; p + 1 < s.size(); ++p) {
        if (s[p] != '{' || (p > 0 && s[p - 1] == '{')) continue;
        char first = s[p + 1];
        if (!is_ascii_alpha(first) && first != '_') continue;
        size_t end = ident_end(s, p + 2);
        if (end < s.size() && (s[end] == '}' || s[end] == ':' || s[end] == '!') &&
            renames_.contains(s.substr(p + 1, end - p - 1))) {
          return true;
        }
      }
    }
    return false;
  }

  // The normalised text of token j, when it changes.
  std::optional<std::string> normalised(size_t j) {
    const TokView& tok = toks_[j];
    switch (tok.kind) {
      case TokKind::Ident: {
        if (j > 0 && (text_at(j - 1) == "::" || text_at(j - 1) == ".")) return std::nullopt;
        if (text_at(j + 1) == "::") return std::nullopt;
        if (auto it = renames_.find(tok.text); it != renames_.end()) return it->second;
        return std::nullopt;
      }
      case TokKind::Number: {
        if (std::optional<TypedInteger> typed = integer(tok.text)) {
          if (!fits_signed(*typed)) return std::nullopt;
          return capture(j, typed->suffix, typed->suffix, std::string(tok.text));
        }
        if (j >= 4 && text_at(j - 4) == "buffers" && text_at(j - 3) == "." &&
            text_at(j - 2) == "buffers" && text_at(j - 1) == "[") {
          return capture(j, "buffers", "usize", std::string(tok.text) + "_usize");
        }
        return std::nullopt;
      }
      case TokKind::Str:
        if (is_anonymous_buffer(tok.text) || is_named_address_label(j)) {
          return capture(j, "labels", "&'static str", std::string(tok.text));
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // Captures the literal of token j; the text of its slot.
  std::string capture(size_t j, std::string_view pool, std::string_view ty, std::string literal) {
    captures_.push_back(pool_capture(body_.pools, j, pool, ty, std::move(literal)));
    return slot_text(pool, captures_.back().value);
  }

  // Unsigned literals are always captured; a signed one only below
  // 2^(width - 1), so that no slot holds a value its type cannot.
  static bool fits_signed(const TypedInteger& typed) {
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

  static bool is_anonymous_buffer(std::string_view text) {
    constexpr std::string_view kOpen = "\"anonymous_buffer_";
    if (!text.starts_with(kOpen) || !text.ends_with('"') || text.size() <= kOpen.size()) return false;
    std::string_view digits = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
    return is_numeric_text(digits);
  }

  bool is_named_address_label(size_t j) const {
    if (j < 10 || j + 1 >= toks_.size()) return false;
    return std::all_of(kNamedAddressLabel.begin(), kNamedAddressLabel.end(), [&](const auto& row) {
      const TokView& neighbour = toks_[j + row.first];
      return row.second.empty() ? neighbour.kind == TokKind::Ident : neighbour.text == row.second;
    });
  }

  const SplitHelper& helper_;
  std::vector<std::string> leading_;
  std::vector<TokView>& toks_;
  std::vector<std::pair<size_t, std::string>>& replaced_;
  std::vector<std::string_view>& normalised_texts_;
  std::string& tokens_key_;
  NameMap<std::string> renames_;
  Body body_;
  std::vector<Capture> captures_;
};

// Two candidates share a shape when their parameter types, pool kinds and
// sizes, normalised token texts and async flags agree; white space and
// comments do not count.
bool same_shape(const SplitHelper& a, const Body& a_body, const SplitHelper& b, const Body& b_body,
                std::string_view b_tokens_key) {
  if (a.is_async != b.is_async || a.arguments.size() != b.arguments.size() ||
      a_body.pools.size() != b_body.pools.size() || a_body.tokens_key != b_tokens_key) {
    return false;
  }
  for (size_t i = 0; i < a.arguments.size(); ++i) {
    if (a.arguments[i].type != b.arguments[i].type) return false;
  }
  for (size_t i = 0; i < a_body.pools.size(); ++i) {
    const Pool& x = a_body.pools[i];
    const Pool& y = b_body.pools[i];
    if (x.name != y.name || x.ty != y.ty || x.values.size() != y.values.size()) return false;
  }
  return true;
}

size_t shape_hash(const SplitHelper& helper, const Body& body, std::string_view tokens_key) {
  std::hash<std::string_view> text_hash;
  size_t h = text_hash(tokens_key) ^ std::hash<bool>{}(helper.is_async);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const SplitArgument& argument : helper.arguments) mix(text_hash(argument.type));
  for (const Pool& pool : body.pools) {
    mix(text_hash(pool.name));
    mix(text_hash(pool.ty));
    mix(pool.values.size());
  }
  return h;
}

// Candidates of one shape, in helper order.
using Group = std::vector<Body>;

// What two candidates of one shape agree on, found without normalising:
// the async flag, the parameter types and the number of tokens.
std::string outline(const SplitHelper& helper, std::string_view body) {
  std::string key = std::to_string(token_count(body)) + (helper.is_async ? "a" : "s");
  for (const SplitArgument& argument : helper.arguments) key += "," + argument.type;
  return key;
}

// The candidates that may share a shape with another. Normalising keeps a
// few times a body's size in token data, so a body alike to no other (the
// one helper holding most of a deep nest) is never normalised.
std::vector<bool> candidates_with_a_twin(std::span<const SplitHelper> helpers,
                                         const std::vector<std::string>& bodies) {
  std::vector<std::string> outlines(helpers.size());
  NameMap<size_t> counts;
  for (size_t index = 0; index < helpers.size(); ++index) {
    if (!helpers[index].inline_never) continue;
    outlines[index] = outline(helpers[index], bodies[index]);
    ++counts[outlines[index]];
  }
  std::vector<bool> twinned(helpers.size(), false);
  for (size_t index = 0; index < helpers.size(); ++index) {
    twinned[index] = helpers[index].inline_never && counts[outlines[index]] >= 2;
  }
  return twinned;
}

// The normalised candidates, grouped by shape in order of first occurrence;
// a candidate alike to no other is left out, since it forms no group. A
// first pass finds each candidate's shape hash and keeps nothing else, so
// only the candidates whose hash another shares are normalised again and
// kept: a kernel whose helpers are all different holds no candidate data.
std::vector<Group> group_candidates(std::span<const SplitHelper> helpers,
                                    const std::vector<std::string>& bodies) {
  Scratch scratch;
  const std::vector<bool> twinned = candidates_with_a_twin(helpers, bodies);
  std::vector<std::optional<size_t>> hashes(helpers.size());
  std::unordered_map<size_t, size_t> hash_counts;
  for (size_t index = 0; index < helpers.size(); ++index) {
    if (!twinned[index]) continue;
    Candidate candidate(helpers[index], index, bodies[index], false, scratch);
    if (!candidate.normalise()) continue;
    Body body = std::move(candidate).take_body();
    hashes[index] = shape_hash(helpers[index], body, scratch.tokens_key);
    ++hash_counts[*hashes[index]];
  }
  std::vector<Group> groups;
  std::unordered_multimap<size_t, size_t> by_hash;  // shape hash -> group index
  for (size_t index = 0; index < helpers.size(); ++index) {
    if (!hashes[index] || hash_counts[*hashes[index]] < 2) continue;
    const SplitHelper& helper = helpers[index];
    Candidate candidate(helper, index, bodies[index], false, scratch);
    candidate.normalise();
    Body body = std::move(candidate).take_body();
    const size_t hash = *hashes[index];
    auto [first, last] = by_hash.equal_range(hash);
    auto match = std::find_if(first, last, [&](const auto& entry) {
      const Body& head = groups[entry.second].front();
      return same_shape(helpers[head.helper], head, helper, body, scratch.tokens_key);
    });
    if (match != last) {
      groups[match->second].push_back(std::move(body));
    } else {
      body.tokens_key = scratch.tokens_key;
      by_hash.emplace(hash, groups.size());
      groups.push_back(Group{std::move(body)});
    }
  }
  return groups;
}

// The shared helper of one group of two or more members; adds a call
// rewrite per member to `calls`.
HelperDefinition factor_group(std::span<const SplitHelper> helpers,
                              const std::vector<std::string>& bodies, Group& group, CallRewrites& calls) {
  Body& representative = group.front();
  const SplitHelper& template_helper = helpers[representative.helper];
  std::string shared_name = template_helper.name + "_shared";
  Slots slots(representative.pools.size());
  for (size_t p = 0; p < representative.pools.size(); ++p) {
    const std::vector<std::string>& values = representative.pools[p].values;
    size_t varying = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      bool constant = std::all_of(group.begin(), group.end(),
                                  [&](const Body& member) { return member.pools[p].values[i] == values[i]; });
      slots[p].push_back(constant ? std::nullopt : std::optional<size_t>(varying++));
    }
  }
  // Only the representative's text is written; its tokens are read again,
  // with what stands between them, rather than kept for every candidate.
  Scratch scratch;
  Candidate text_source(template_helper, representative.helper, bodies[representative.helper], true,
                        scratch);
  text_source.normalise();
  std::string body = text_source.shared_text(slots);
  std::vector<std::pair<std::string, std::string>> params;
  for (size_t i = 0; i < std::min(representative.locals.size(), template_helper.arguments.size()); ++i) {
    params.emplace_back(representative.locals[i], template_helper.arguments[i].type);
  }
  for (Body& member : group) {
    CallRewrite call{shared_name, {}};
    for (size_t p = 0; p < member.pools.size(); ++p) {
      std::vector<std::string> varying;
      for (size_t i = 0; i < slots[p].size(); ++i) {
        if (slots[p][i]) varying.push_back(std::move(member.pools[p].values[i]));
      }
      if (varying.empty()) continue;
      if (&member == &representative) {
        params.emplace_back(std::string(kBlockPrefix) + member.pools[p].name,
                            "&[" + member.pools[p].ty + "; " + std::to_string(varying.size()) + "]");
      }
      call.extra_args.push_back("&[" + join(varying, ", ") + "]");
    }
    calls.emplace(helpers[member.helper].name, std::move(call));
  }
  return HelperDefinition{representative.helper, std::move(shared_name), std::move(params),
                          std::move(body)};
}

}  // namespace

namespace {

// Factors the helpers whose joined lines are `bodies`.
analyze::Result<SharedSplits> share_bodies(std::span<const SplitHelper> helpers, std::vector<std::string> bodies,
                                           std::string body) {
  size_t candidates = std::count_if(helpers.begin(), helpers.end(),
                                    [](const SplitHelper& h) { return h.inline_never; });
  CallRewrites calls;
  std::vector<HelperDefinition> shared;
  if (candidates >= 2) {
    for (Group& group : group_candidates(helpers, bodies)) {
      if (group.size() >= 2) shared.push_back(factor_group(helpers, bodies, group, calls));
    }
  }
  SharedSplits out;
  for (size_t index = 0; index < helpers.size(); ++index) {
    if (calls.contains(helpers[index].name)) continue;
    out.definitions.push_back(HelperDefinition{index, std::nullopt, std::nullopt, std::move(bodies[index])});
  }
  for (HelperDefinition& definition : shared) out.definitions.push_back(std::move(definition));
  if (calls.empty()) {
    out.body = std::move(body);
    return out;
  }
  for (HelperDefinition& definition : out.definitions) {
    analyze::Result<std::string> redirected = rewrite(definition.body, calls);
    if (!redirected) return std::move(redirected).failure();
    definition.body = std::move(redirected).value();
  }
  analyze::Result<std::string> redirected = rewrite(body, calls);
  if (!redirected) return std::move(redirected).failure();
  out.body = std::move(redirected).value();
  return out;
}

}  // namespace

analyze::Result<SharedSplits> share_split_helpers(std::span<const SplitHelper> helpers, std::string body) {
  std::vector<std::string> bodies;
  bodies.reserve(helpers.size());
  for (const SplitHelper& helper : helpers) bodies.push_back(join(helper.lines, "\n"));
  return share_bodies(helpers, std::move(bodies), std::move(body));
}

analyze::Result<std::pair<std::string, std::string>> render_shared_splits(
    std::span<SplitHelper> helpers, std::string body, const std::string& warp_engine_type) {
  // Each helper's lines are released once joined, so that the helpers' text
  // is held once rather than as lines and as bodies.
  std::vector<std::string> bodies;
  bodies.reserve(helpers.size());
  for (SplitHelper& helper : helpers) {
    bodies.push_back(join(helper.lines, "\n"));
    std::vector<std::string>().swap(helper.lines);
  }
  analyze::Result<SharedSplits> shared = share_bodies(helpers, std::move(bodies), std::move(body));
  if (!shared) return std::move(shared).failure();
  std::vector<HelperDefinition>& definitions = shared.value().definitions;
  std::string modules;  // joined by blank lines, each written once rendered
  for (HelperDefinition& definition : definitions) {
    if (&definition != &definitions.front()) modules += "\n\n";
    modules += render_module(helpers[definition.helper],
                             SplitModuleOptions{warp_engine_type, std::move(definition.name),
                                                std::move(definition.params), std::move(definition.body), false});
  }
  return std::pair{std::move(modules), render_split_future_calls(std::move(shared.value().body))};
}

}  // namespace frontend::emit::shared_blocks
