/*
 * Hands out a kernel's numbers, and while a capture is undecided puts six-byte marks into the text
 * in their place. From open_capture on, draws leave counter_ alone and queue up in entries_; the
 * settle call that brings undecided_ back to zero walks that queue in draw order and numbers the
 * entries that still count. Writing out then replaces each known mark, following a name back
 * through moved captures where needed. Number and site marks index numbers_, name marks index
 * names_, and both arrays only grow, so an identity already copied into a text keeps its meaning.
 */
#include "frontend/emit/core/late_numbers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "ffi/error.h"
#include "frontend/emit/core/nesting.h"

namespace frontend::emit {
namespace {

// Bit 63 alone is a synthetic site with a known number; bits 63 and 62 together are a late one.
// The two stay apart as long as the counter is below 2^62.
constexpr uint64_t kLateSiteBits = (uint64_t{1} << 63) | (uint64_t{1} << 62);
// Five identity bytes of seven bits hold 35 bits; a larger identity would lose its top bits and
// read back as another one.
constexpr uint64_t kIdLimit = uint64_t{1} << 35;

// Writes the identity low bits first. Identity 300 is 2 * 128 + 44, so the bytes after the lead
// are AC 82 80 80 80.
std::string mark(char lead, uint64_t id) {
  if (id >= kIdLimit) throw tvm_ffi::Error("RuntimeError", "too many late numbers in one kernel");
  std::string text(LateNumbers::kMarkSize, lead);
  for (size_t i = 1; i < LateNumbers::kMarkSize; ++i) {
    text[i] = static_cast<char>(0x80 | ((id >> (7 * (i - 1))) & 0x7F));
  }
  return text;
}

bool is_lead(char c) {
  return c == LateNumbers::kNumberMark || c == LateNumbers::kSiteMark || c == LateNumbers::kNameMark;
}

// The first lead byte of a mark at or after `at`, or the text's size. The
// text is mostly ASCII: eight bytes at a time are skipped while none has
// its high bit set.
size_t next_lead(std::string_view text, size_t at) {
  const char* p = text.data();
  const size_t n = text.size();
  while (at + sizeof(uint64_t) <= n) {
    uint64_t word;
    // memcpy reads the word at any alignment.
    std::memcpy(&word, p + at, sizeof word);
    if ((word & 0x8080808080808080u) == 0) {
      at += sizeof word;
      continue;
    }
    // A high bit alone proves nothing, since other non-ASCII text and identity bytes have it too.
    // When no byte here is a lead, `at` ends just past the word and the word loop goes on from
    // there.
    for (const size_t end = at + sizeof word; at < end; ++at) {
      if (is_lead(p[at])) return at;
    }
  }
  for (; at < n; ++at) {
    if (is_lead(p[at])) return at;
  }
  return n;
}

// The identity of the mark at `at`, or none when the bytes there are no
// whole mark.
std::optional<uint64_t> mark_id(std::string_view text, size_t at) {
  if (at + LateNumbers::kMarkSize > text.size() || !is_lead(text[at])) return std::nullopt;
  uint64_t id = 0;
  for (size_t i = 1; i < LateNumbers::kMarkSize; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    // An identity byte always has its high bit, so plain ASCII within the next five bytes means
    // the lead was a stray byte.
    if ((byte & 0x80) == 0) return std::nullopt;
    id |= static_cast<uint64_t>(byte & 0x7F) << (7 * (i - 1));
  }
  return id;
}

void append_decimal(std::string& out, uint64_t value) {
  // 20 digits are the longest a 64-bit value takes, so to_chars cannot run out of room.
  char digits[24];
  char* end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

std::string numbered_name(std::string_view prefix, int64_t number) {
  char digits[24];
  char* end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  std::string name;
  name.reserve(prefix.size() + 1 + static_cast<size_t>(end - digits));
  name.append(prefix).append(1, '_').append(digits, static_cast<size_t>(end - digits));
  return name;
}

// With the counter at 7 and nothing undecided, prefix "x" gives "x_7" and leaves 8. While late,
// the counter stays put and the mark follows the underscore.
std::string LateNumbers::control_name(std::string_view prefix) {
  if (late()) return std::string(prefix).append(1, '_').append(number());
  return numbered_name(prefix, counter_++);
}

uint64_t LateNumbers::synthetic_site() {
  if (late()) return site();
  return (uint64_t{1} << 63) + static_cast<uint64_t>(counter_++);
}

uint32_t LateNumbers::open_capture() {
  // Only the first of several overlapping captures sets the base. The counter does not move while
  // one is undecided, so later ones would find the same value.
  if (undecided_++ == 0) base_ = counter_;
  captures_.emplace_back();
  return static_cast<uint32_t>(captures_.size() - 1);
}

// Only kMoved makes numbers lapse here. kDiscarded just sets a flag that `counts` does not look
// at; numbers drawn for a capture that is given up are dropped by `truncate`.
void LateNumbers::settle(uint32_t capture, Fate fate) {
  if (undecided_ == 0 || captures_[capture].settled) {
    throw tvm_ffi::Error("RuntimeError", "late number capture settled twice");
  }
  captures_[capture].settled = true;
  if (fate == Fate::kMoved) captures_[capture].moved = true;
  if (fate == Fate::kDiscarded) captures_[capture].discarded = true;
  if (--undecided_ > 0) return;
  int64_t next = base_;
  // With base 5 and three entries of which the second lapsed, the first gets 5, the third 6, and
  // the counter goes on at 7. The lapsed entry stays at kUnsettled, and asking for its number
  // later throws.
  for (const Entry& entry : entries_) {
    if (counts(entry)) numbers_[entry.id] = next++;
  }
  counter_ = next;
  entries_.clear();
}

void LateNumbers::pin(uint32_t capture) {
  if (capture != kNone) captures_[capture].pinned = true;
}

// Follows the chain of incoming names to its start, because moving a capture anywhere along it
// could change what the name writes out as.
void LateNumbers::pin_names(uint32_t name) {
  for (uint32_t n = name; n != kNone; n = names_[n].incoming) {
    pin(names_[n].capture);
    for (const Giving& giving : names_[n].givings) pin(giving.opener);
  }
}

// The identity is the index of the slot pushed onto numbers_, so the two must advance together;
// `give` does the same when it numbers at once.
uint64_t LateNumbers::draw(uint32_t capture, uint32_t opener, uint32_t name, uint32_t giving) {
  const uint64_t id = next_id_++;
  entries_.push_back(Entry{id, capture, opener, name, giving});
  numbers_.push_back(kUnsettled);
  return id;
}

std::string LateNumbers::number(uint32_t capture, uint32_t opener) {
  return mark(kNumberMark, draw(capture, opener, kNone, 0));
}

uint64_t LateNumbers::site() {
  const uint64_t id = draw(kNone, kNone, kNone, 0);
  // Checked here because a site leaves as an integer, without passing through `mark`. Identity 3
  // becomes 0xC000000000000003, and site_mark strips the two top bits again.
  if (id >= kIdLimit) throw tvm_ffi::Error("RuntimeError", "too many late numbers in one kernel");
  return kLateSiteBits | id;
}

bool LateNumbers::is_late_site(uint64_t site) noexcept { return (site & kLateSiteBits) == kLateSiteBits; }

std::string LateNumbers::site_mark(uint64_t site) { return mark(kSiteMark, site & ~kLateSiteBits); }

uint32_t LateNumbers::add_name(Name name, uint32_t opener) {
  const auto index = static_cast<uint32_t>(names_.size());
  // The name has to be in names_ before `give` runs, which looks it up by index.
  names_.push_back(std::move(name));
  int64_t unused = 0;
  give(index, opener, unused);
  return index;
}

uint32_t LateNumbers::name(uint32_t capture, std::string original, uint32_t opener) {
  return add_name(Name{capture, kNone, std::move(original), {}}, opener);
}

uint32_t LateNumbers::name_through(uint32_t capture, uint32_t incoming, uint32_t opener) {
  return add_name(Name{capture, incoming, std::string(), {}}, opener);
}

void LateNumbers::name_again(uint32_t name, uint32_t opener) { give(name, opener, counter_); }

void LateNumbers::give(uint32_t name, uint32_t opener, int64_t& counter) {
  // Taken before the push, so it is the position this giving will have; `counts` compares it with
  // the standing giving.
  const auto giving = static_cast<uint32_t>(names_[name].givings.size());
  uint64_t entry = 0;
  if (late()) {
    entry = draw(names_[name].capture, opener, name, giving);
  } else {
    // With nothing undecided the number is final at once. It skips entries_, so a later `settle`
    // does not renumber it.
    entry = next_id_++;
    numbers_.push_back(counter++);
  }
  names_[name].givings.push_back(Giving{opener, entry});
}

std::string LateNumbers::name_mark(uint32_t name) { return mark(kNameMark, name); }

std::optional<uint32_t> LateNumbers::name_of(std::string_view code) {
  // The size test makes this an exact match: a name mark inside a longer expression is not a name.
  if (code.size() != kMarkSize || code[0] != kNameMark) return std::nullopt;
  std::optional<uint64_t> id = mark_id(code, 0);
  if (!id) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

void LateNumbers::truncate(Position position) {
  counter_ = position.counter;
  // The slots stay in numbers_, marked kDiscarded, so identities are not reused and a leftover
  // mark throws instead of showing another draw's number.
  for (size_t i = position.entries; i < entries_.size(); ++i) numbers_[entries_[i].id] = kDiscarded;
  // `settle` may have emptied entries_ since the position was taken; resizing up to the old count
  // would add blank entries.
  if (position.entries < entries_.size()) entries_.resize(position.entries);
}

// An entry takes a number unless a capture it depends on was moved. A name's entry must also be
// the standing giving, so that a name given several times uses one number. Say capture 0's opening
// gave it first and a use gave it again: the second giving counts only if capture 0 is moved. A
// name with an incoming one counts only once every capture before it was moved.
bool LateNumbers::counts(const Entry& entry) const {
  if (moved(entry.capture) || moved(entry.opener)) return false;
  if (entry.name == kNone) return true;
  const Name& name = names_[entry.name];
  return standing_giving(entry.name) == entry.giving && (name.incoming == kNone || is_original(name.incoming));
}

uint32_t LateNumbers::standing_giving(uint32_t name) const {
  const std::vector<Giving>& givings = names_[name].givings;
  for (size_t i = 0; i < givings.size(); ++i) {
    // A giving of a lowering gone back from did not happen.
    if (!moved(givings[i].opener) && numbers_[givings[i].entry] != kDiscarded) return static_cast<uint32_t>(i);
  }
  return kNone;
}

// A name given under kNone can never be original, as `moved` is false for kNone.
bool LateNumbers::is_original(uint32_t name) const {
  for (uint32_t n = name; n != kNone; n = names_[n].incoming) {
    if (!moved(names_[n].capture)) return false;
  }
  return true;
}

int64_t LateNumbers::number_of(uint64_t id) const {
  if (numbers_[id] >= 0) return numbers_[id];
  if (numbers_[id] == kDiscarded) throw tvm_ffi::Error("RuntimeError", "late number of a discarded lowering");
  // Not settled yet: the value it takes if no undecided capture is moved.
  int64_t next = base_;
  // Replays the walk of `settle` without storing anything. With base 5 and one counting entry
  // ahead of this one, the answer is 6; it can still drop if a capture is moved later.
  for (const Entry& entry : entries_) {
    if (entry.id == id) return next;
    if (counts(entry)) ++next;
  }
  throw tvm_ffi::Error("RuntimeError", "late number of a discarded lowering");
}

void LateNumbers::append_name(std::string& out, uint32_t name) const {
  const Name& n = names_[name];
  // A moved capture's name vanishes: the value reads as it did before, by its earlier name or its
  // original text. That text may hold marks of its own, hence append_written.
  if (moved(n.capture)) {
    if (n.incoming != kNone) {
      append_name(out, n.incoming);
    } else {
      append_written(out, n.original);
    }
    return;
  }
  // This capture stands, but so does one earlier in the chain, and the earlier name wins.
  if (n.incoming != kNone && !is_original(n.incoming)) {
    append_name(out, n.incoming);
    return;
  }
  const uint32_t giving = standing_giving(name);
  if (giving == kNone) throw tvm_ffi::Error("RuntimeError", "late parameter name of a moved opening");
  out += "split_arg_";
  append_decimal(out, static_cast<uint64_t>(number_of(n.givings[giving].entry)));
}

std::optional<uint64_t> LateNumbers::known_mark(std::string_view text, size_t at) const {
  std::optional<uint64_t> id = mark_id(text, at);
  if (!id) return std::nullopt;
  // Name marks and the other two kinds count in separate identity spaces. Bytes shaped like a mark
  // whose identity was never handed out stay in the text unchanged.
  const bool known = text[at] == kNameMark ? *id < names_.size() : *id < numbers_.size();
  return known ? id : std::nullopt;
}

void LateNumbers::append_mark(std::string& out, char lead, uint64_t id) const {
  if (lead == kNameMark) {
    append_name(out, static_cast<uint32_t>(id));
    return;
  }
  const auto number = static_cast<uint64_t>(number_of(id));
  // A settled number 3 is written 9223372036854775811 for a site and 3 otherwise.
  append_decimal(out, lead == kSiteMark ? (uint64_t{1} << 63) + number : number);
}

size_t LateNumbers::nesting_in_place(std::string_view text) const {
  if (!any_marks()) return bracket_nesting(text);
  const auto at = [](const void* self, std::string_view t, size_t position) -> MarkReader::Mark {
    const auto& numbers = *static_cast<const LateNumbers*>(self);
    // Only name marks are reported to the reader, since the other marks write out as digits and
    // add no brackets.
    if (t[position] != kNameMark) return {};
    std::optional<uint64_t> id = numbers.known_mark(t, position);
    if (!id) return {};
    return {numbers.name_nesting(static_cast<uint32_t>(*id)), kMarkSize};
  };
  return bracket_nesting(text, MarkReader{this, at});
}

size_t LateNumbers::name_nesting(uint32_t name) const {
  const Name& n = names_[name];
  // Goes to the first name of the chain whatever the captures' fates are now, because the question
  // is how the text nests if all of them are moved. The original may hold name marks, so this and
  // nesting_in_place call each other.
  return n.incoming != kNone ? name_nesting(n.incoming) : nesting_in_place(n.original);
}

void LateNumbers::append_written(std::string& out, std::string_view text) const {
  size_t done = 0;
  for (size_t at = next_lead(text, 0); at < text.size(); at = next_lead(text, at + 1)) {
    std::optional<uint64_t> id = known_mark(text, at);
    if (!id) continue;
    out.append(text.substr(done, at - done));
    append_mark(out, text[at], *id);
    // Steps over the whole mark, because an identity byte can equal a lead: seven bits of 125 are
    // stored as FD, which is kNameMark.
    at += kMarkSize - 1;
    done = at + 1;
  }
  out.append(text.substr(done));
}

void LateNumbers::write_out_in_place(support::LargeString& text) const {
  // How far the written text runs ahead of the text read, at most, after
  // any mark: the text is first moved that far up, so that writing from
  // the start never overtakes what is still to be read.
  std::string written;
  int64_t ahead = 0;
  int64_t most = 0;
  bool any = false;
  const std::string_view read(text);
  for (size_t at = next_lead(read, 0); at < read.size(); at = next_lead(read, at + 1)) {
    std::optional<uint64_t> id = known_mark(read, at);
    if (!id) continue;
    written.clear();
    append_mark(written, text[at], *id);
    any = true;
    ahead += static_cast<int64_t>(written.size()) - static_cast<int64_t>(kMarkSize);
    // The peak counts, not the final sum. A mark written as one digit gives -5, a following one of
    // 19 digits brings it to 8, so the text moves up by 8; if marks only shrink, nothing moves.
    most = std::max(most, ahead);
    at += kMarkSize - 1;
  }
  if (!any) return;
  const size_t size = text.size();
  const auto shift = static_cast<size_t>(most);
  if (shift > 0) {
    text.resize(size + shift);
    std::memmove(text.data() + shift, text.data(), size);
  }
  // A new view is needed, as the resize may have moved the memory `read` points into.
  const std::string_view source(text.data(), size + shift);
  size_t write = 0;
  size_t done = shift;
  for (size_t at = next_lead(source, shift); at < source.size(); at = next_lead(source, at + 1)) {
    std::optional<uint64_t> id = known_mark(source, at);
    if (!id) continue;
    const char lead = source[at];
    written.clear();
    append_mark(written, lead, *id);
    // Source and target can overlap, which memmove allows and memcpy does not.
    std::memmove(text.data() + write, text.data() + done, at - done);
    write += at - done;
    std::memcpy(text.data() + write, written.data(), written.size());
    write += written.size();
    at += kMarkSize - 1;
    done = at + 1;
  }
  std::memmove(text.data() + write, text.data() + done, source.size() - done);
  write += source.size() - done;
  // Cuts off what the shift and the shorter numbers left behind the written text.
  text.resize(write);
}

support::LargeString LateNumbers::write_out(MarkedText text) const {
  if (any_marks()) write_out_in_place(text.text_);
  return std::move(text.text_);
}

std::string_view LateNumbers::write_out(MarkedView text, support::HeldTexts& texts) const {
  if (!any_marks()) return text.text_;
  // Writes into a string of its own first, because the marked view points into the memory that
  // let_go gives up.
  const std::string written = write_out(text.text_);
  texts.let_go(text.text_);
  return texts.hold(written);
}

std::string LateNumbers::write_out(std::string_view text) const {
  std::string out;
  // Only a first guess: numbers may be shorter than their marks, and original texts much longer.
  out.reserve(text.size());
  append_written(out, text);
  return out;
}

}  // namespace frontend::emit
