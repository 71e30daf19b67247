// Shared-block factoring over the tokens of the helper bodies. A candidate
// is normalised (see candidate_shape.h); candidates with equal normalised
// shapes form a group, and the first member of each group becomes the
// shared helper.
#include "frontend/emit/render/shared_blocks.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <unordered_map>

#include "frontend/emit/core/module_text.h"
#include "frontend/emit/render/candidate_shape.h"
#include "frontend/emit/render/split_modules.h"
#include "frontend/emit/render/text_tokens.h"
#include "frontend/name_set.h"

namespace frontend::emit::shared_blocks {
namespace {

// One member of a group: its helper and captured literals.
struct Body {
  size_t helper;
  std::vector<Pool> pools;
};

// Candidates of one shape, in helper order.
using Group = std::vector<Body>;

// A helper another may stand for: one kept out of line, called with the
// warp (a call without it is written otherwise).
bool shareable(const SplitHelper& helper) { return helper.inline_never && !helper.takes_no_warp; }

// What two candidates of one shape agree on besides their normalised
// hash: async flag, parameter types, number of tokens and the hash of the
// tokens that keep their text.
std::string outline(const SplitHelper& helper, const TokenOutline& tokens) {
  std::string key = std::to_string(tokens.tokens) + (helper.is_async ? "a" : "s") + std::to_string(tokens.kept);
  for (const SplitArgument& argument : helper.arguments) key += "," + argument.type;
  return key;
}

// A shape met among the candidates of one hash: its first candidate, and
// once a later candidate of the same hash had to be compared with it, its
// normalised shape and literals; its group once a second member joined.
struct Seen {
  size_t helper;
  std::optional<Shape> shape;
  std::vector<Pool> pools;
  std::optional<size_t> group;
};

// The byte outline of a candidate with its async flag and parameter types.
uint64_t rough_outline(const SplitHelper& helper, std::string_view body) {
  uint64_t h = byte_outline(body) ^ (helper.is_async ? 0x9e3779b97f4a7c15ULL : 0);
  for (const SplitArgument& argument : helper.arguments) {
    for (char c : argument.type) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    h = (h ^ 0x2c) * 0x100000001b3ULL;
  }
  return h;
}

// How many candidates have each rough outline: open addressing in one flat
// table of the call's own blocks, sized once for all candidates, so that
// counting them leaves nothing spread over the thread's heap.
class RoughCounts {
 public:
  explicit RoughCounts(size_t candidates) : slots_(std::bit_ceil(2 * candidates + 2)) {}
  void add(uint64_t rough) {
    Slot& slot = find(rough);
    slot.rough = rough;
    slot.used = true;
    ++slot.count;
  }
  size_t count(uint64_t rough) { return find(rough).count; }

 private:
  struct Slot {
    uint64_t rough = 0;
    size_t count = 0;
    bool used = false;
  };
  Slot& find(uint64_t rough) {
    const size_t mask = slots_.size() - 1;
    uint64_t at = rough * 0x9e3779b97f4a7c15ULL;
    for (at ^= at >> 29;; ++at) {
      Slot& slot = slots_[static_cast<size_t>(at) & mask];
      if (!slot.used || slot.rough == rough) return slot;
    }
  }
  support::LargeVector<Slot> slots_;
};

// The candidates grouped by shape in order of first occurrence; a candidate
// alike to no other is left out, since it forms no group. The first pass
// reads each candidate's bytes once for its rough outline, the second the
// tokens of those whose rough outline another has, for their outline,
// keeping nothing; a candidate is normalised only when another has the same
// outline, and normalised again only when an earlier one has the same hash
// (that one too, once), so a kernel whose helpers are all different reads
// the tokens of few and normalises none.
std::vector<Group> group_candidates(std::span<const SplitHelper> helpers, std::span<const std::string_view> bodies) {
  Normaliser current, earlier;
  support::LargeVector<uint64_t> rough_of(helpers.size());
  RoughCounts roughs(helpers.size());
  for (size_t index = 0; index < helpers.size(); ++index) {
    if (!shareable(helpers[index])) continue;
    rough_of[index] = rough_outline(helpers[index], bodies[index]);
    roughs.add(rough_of[index]);
  }
  const auto alone = [&](size_t index) { return !shareable(helpers[index]) || roughs.count(rough_of[index]) < 2; };
  support::LargeVector<std::string> outlines_of(helpers.size());
  NameMap<size_t> outlines;  // outline -> number of candidates
  for (size_t index = 0; index < helpers.size(); ++index) {
    if (alone(index)) continue;
    outlines_of[index] = outline(helpers[index], token_outline(bodies[index]));
    ++outlines[outlines_of[index]];
  }
  std::unordered_map<uint64_t, std::vector<Seen>> seen;  // shape hash -> shapes met
  std::vector<Group> groups;
  for (size_t index = 0; index < helpers.size(); ++index) {
    if (alone(index) || outlines[outlines_of[index]] < 2) continue;
    if (!current.normalise(helpers[index], bodies[index], false)) continue;
    std::vector<Seen>& alike = seen[current.hash()];
    if (alike.empty()) {
      alike.push_back(Seen{index, std::nullopt, {}, std::nullopt});
      continue;
    }
    auto match = std::find_if(alike.begin(), alike.end(), [&](Seen& shape) {
      if (!shape.shape) {
        earlier.normalise(helpers[shape.helper], bodies[shape.helper], false);
        shape.shape = earlier.shape();
        shape.pools = earlier.pools();
      }
      return current.same_shape(*shape.shape);
    });
    if (match == alike.end()) {
      alike.push_back(Seen{index, std::nullopt, {}, std::nullopt});
      continue;
    }
    if (!match->group) {
      match->group = groups.size();
      groups.push_back(Group{Body{match->helper, std::move(match->pools)}});
    }
    groups[*match->group].push_back(Body{index, current.pools()});
  }
  // A group was formed when its second member came; order them by the first.
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.front().helper < b.front().helper; });
  return groups;
}

// The shared helper of one group of two or more members; adds a call
// rewrite per member to `calls`.
HelperDefinition factor_group(std::span<const SplitHelper> helpers,
                              std::span<const std::string_view> bodies, Group& group, CallRewrites& calls) {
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
  Normaliser text_source;
  text_source.normalise(template_helper, bodies[representative.helper], true);
  std::string body = text_source.shared_text(slots);
  std::vector<std::pair<std::string, std::string>> params;
  for (size_t i = 0; i < template_helper.arguments.size(); ++i) {
    params.emplace_back(std::string(kLocalPrefix) + std::to_string(i), template_helper.arguments[i].type);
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
        params.emplace_back(std::string(kBlockPrefix).append(member.pools[p].name()),
                            std::string("&[").append(member.pools[p].type()).append("; ") +
                                std::to_string(varying.size()) + "]");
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

// The definitions of the output before any call is redirected: a kept
// helper's definition has no body of its own (it is the helper's text).
struct SharingPlan {
  support::LargeVector<HelperDefinition> definitions;
  support::LargeVector<bool> own_text;
  CallRewrites calls;
};

// Factors the helpers whose joined lines are `bodies`.
SharingPlan plan_sharing(std::span<const SplitHelper> helpers, std::span<const std::string_view> bodies) {
  size_t candidates = std::count_if(helpers.begin(), helpers.end(),
                                    [](const SplitHelper& h) { return shareable(h); });
  SharingPlan plan;
  support::LargeVector<HelperDefinition> shared;
  if (candidates >= 2) {
    for (Group& group : group_candidates(helpers, bodies)) {
      if (group.size() >= 2) shared.push_back(factor_group(helpers, bodies, group, plan.calls));
    }
  }
  for (size_t index = 0; index < helpers.size(); ++index) {
    if (plan.calls.contains(helpers[index].name)) continue;
    plan.definitions.push_back(HelperDefinition{index, std::nullopt, std::nullopt, {}});
    plan.own_text.push_back(true);
  }
  for (HelperDefinition& definition : shared) {
    plan.definitions.push_back(std::move(definition));
    plan.own_text.push_back(false);
  }
  return plan;
}

// The text of a planned body, or of the kernel body, with its calls
// redirected: the text itself when nothing was shared.
analyze::Result<std::string_view> redirected(std::string_view text, const CallRewrites& calls,
                                             support::LargeString& scratch) {
  if (calls.empty()) return text;
  analyze::Result<support::LargeString> rewritten = rewrite(text, calls);
  if (!rewritten) return std::move(rewritten).failure();
  scratch = std::move(rewritten).value();
  return std::string_view(scratch);
}

}  // namespace

analyze::Result<SharedSplits> share_split_helpers(std::span<const SplitHelper> helpers, support::LargeString body) {
  support::LargeVector<std::string_view> bodies;
  bodies.reserve(helpers.size());
  for (const SplitHelper& helper : helpers) bodies.push_back(helper.body());
  SharingPlan plan = plan_sharing(helpers, bodies);
  SharedSplits out;
  support::LargeString scratch;
  for (size_t i = 0; i < plan.definitions.size(); ++i) {
    HelperDefinition& definition = plan.definitions[i];
    const std::string_view text = plan.own_text[i] ? bodies[definition.helper] : std::string_view(definition.body);
    analyze::Result<std::string_view> written = redirected(text, plan.calls, scratch);
    if (!written) return std::move(written).failure();
    definition.body = std::string(written.value());
    out.definitions.push_back(std::move(definition));
  }
  analyze::Result<std::string_view> written = redirected(body, plan.calls, scratch);
  if (!written) return std::move(written).failure();
  out.body = plan.calls.empty() ? std::move(body) : std::move(scratch);
  return out;
}

analyze::Result<std::pair<support::LargeString, support::LargeString>> render_shared_splits(
    std::span<SplitHelper> helpers, support::HeldTexts& held, support::LargeString body,
    const std::string& warp_engine_type) {
  support::LargeVector<std::string_view> bodies;
  bodies.reserve(helpers.size());
  for (const SplitHelper& helper : helpers) bodies.push_back(helper.body());
  SharingPlan plan = plan_sharing(helpers, bodies);
  // The bodies of the helpers a shared helper replaces are done with.
  for (const SplitHelper& helper : helpers) {
    if (helper.held && plan.calls.contains(helper.name)) held.let_go(*helper.held);
  }
  support::LargeString modules;  // joined by blank lines, each written once rendered
  // Room for every module at once, so that the text never moves while it
  // grows: a module is its body, its rewritten future calls (longer by at
  // most half) and a few lines; with shared helpers, a body's redirected
  // calls may make it longer by half again. Twice that, so that the
  // kernel's module can be written around these modules in place. Pages
  // never written are never resident: the room costs address space only.
  const size_t growth = plan.calls.empty() ? 3 : 4;  // in halves
  size_t room = 0;
  for (size_t i = 0; i < plan.definitions.size(); ++i) {
    const HelperDefinition& definition = plan.definitions[i];
    room += (plan.own_text[i] ? bodies[definition.helper].size() : definition.body.size()) * growth / 2 + 4096;
  }
  modules.reserve(2 * room);
  // Each body is let go once its module is written, so that the bodies held
  // shrink as the modules grow.
  support::LargeString scratch;
  for (size_t i = 0; i < plan.definitions.size(); ++i) {
    HelperDefinition& definition = plan.definitions[i];
    const SplitHelper& helper = helpers[definition.helper];
    const std::string_view text = plan.own_text[i] ? bodies[definition.helper] : std::string_view(definition.body);
    analyze::Result<std::string_view> written = redirected(text, plan.calls, scratch);
    if (!written) return std::move(written).failure();
    if (i != 0) modules += "\n\n";
    append_module(modules, helper,
                  SplitModuleOptions{warp_engine_type, std::move(definition.name), std::move(definition.params),
                                     written.value(), false});
    if (plan.own_text[i] && helper.held) held.let_go(*helper.held);
    std::string().swap(definition.body);
  }
  analyze::Result<std::string_view> written = redirected(body, plan.calls, scratch);
  if (!written) return std::move(written).failure();
  if (!plan.calls.empty()) body = std::move(scratch);
  return std::pair{std::move(modules), render_split_future_calls(std::move(body))};
}

}  // namespace frontend::emit::shared_blocks
