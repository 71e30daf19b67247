// Numbers of the control counter whose value is not known when they are
// drawn. A capture that is declined and whose lines are kept as the lines
// lowered in its place (rather than lowered a second time) gives back what
// it drew for itself: the parameter names it gave outer values, which the
// lowering in place never draws, and every number drawn after them moves
// down. So while such a capture is undecided, numbers and the parameter
// names of its outer values are written into the text as marks, and they
// are settled once the last undecided capture has its fate; the texts are
// written out with their settled numbers when the kernel's body is done.
//
// A mark is a lead byte that never occurs in UTF-8 text followed by five
// bytes of its identity (seven bits each, the high bit set), so that marks
// survive being copied, joined and compared as text.
//
// The control counter lives here with them: every number a kernel's
// lowering draws for a name or a site comes from `control_name`,
// `synthetic_site` or the parameter names given here, so that one object
// holds what the numbers are and will be. The emitter owns one and hands it
// to the few places that draw numbers.
//
// The texts the emitter writes that may hold marks leave it only written
// out: the kernel body as a `MarkedText`, each split helper's body as a
// `MarkedView`, neither of which converts to a plain text but through
// `write_out`. The texts of values and helper arguments inside the emitter
// stay std::string (they live only there, and the helpers' arguments are
// written out with their bodies), and so do failure messages, written out
// as the lowering fails.
#ifndef TALVEX_FRONTEND_EMIT_CORE_LATE_NUMBERS_H_
#define TALVEX_FRONTEND_EMIT_CORE_LATE_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/emit/core/line_buffer.h"
#include "support/held_texts.h"
#include "support/large_block.h"

namespace frontend::emit {

// "<prefix>_<number>", written in one allocation at most.
std::string numbered_name(std::string_view prefix, int64_t number);

class LateNumbers;

// The text of lines that may hold marks, taken out of them: written out by
// `LateNumbers::write_out` alone.
class MarkedText {
 public:
  MarkedText() = default;
  explicit MarkedText(LineBuffer&& lines) : text_(std::move(lines).take_text()) {}

 private:
  friend class LateNumbers;
  support::LargeString text_;
};

// The same held in an emitter's held texts (a split helper's body).
class MarkedView {
 public:
  // The lines' text held in `texts`, marks and all.
  static MarkedView hold(support::HeldTexts& texts, const LineBuffer& lines) {
    return MarkedView(texts.hold(lines.text()));
  }
  // Lets go of the text as `HeldTexts::take_back` does: the newest text,
  // dropped to be written again.
  void take_back(support::HeldTexts& texts) const noexcept { texts.take_back(text_); }

 private:
  friend class LateNumbers;
  explicit MarkedView(std::string_view text) : text_(text) {}
  std::string_view text_;
};

class LateNumbers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr char kNumberMark = '\xFE';  // a counter value
  static constexpr char kSiteMark = '\xFF';    // 2^63 plus a counter value
  static constexpr char kNameMark = '\xFD';    // a parameter name
  static constexpr size_t kMarkSize = 6;

  enum class Fate { kDiscarded, kAdopted, kMoved };

  LateNumbers() = default;
  // Numbers that start at `counter` (a kernel's start at 0).
  explicit LateNumbers(int64_t counter) : counter_(counter) {}

  // "<prefix>_<n>" with the counter's next number, written as a mark while
  // a capture is undecided.
  std::string control_name(std::string_view prefix);
  // A site number outside every op id: 2^63 plus the counter's next
  // number, or a late site.
  uint64_t synthetic_site();
  // The number the next name drawn while no capture is undecided takes.
  int64_t counter() const noexcept { return counter_; }

  // Whether numbers drawn now are written as marks.
  bool late() const noexcept { return undecided_ > 0; }
  // Whether any text may hold a mark.
  bool any_marks() const noexcept { return next_id_ > 0; }

  // A capture that may be moved in place opens: its record. The first one
  // starts the numbers of the marks at the counter.
  uint32_t open_capture();
  // The capture's fate. When no capture is undecided any more, every
  // number drawn since the first one opened is settled and the counter is
  // set past them.
  void settle(uint32_t capture, Fate fate);
  // The capture whose opening looks up the outer values now (kNone: none):
  // `capture` opens until `end_opening` puts back what `begin_opening`
  // gave.
  uint32_t opening() const noexcept { return opening_; }
  uint32_t begin_opening(uint32_t capture) noexcept { return std::exchange(opening_, capture); }
  void end_opening(uint32_t outer) noexcept { opening_ = outer; }
  // The capture's lines depend on it being a capture: it is never moved.
  void pin(uint32_t capture);
  bool pinned(uint32_t capture) const { return capture == kNone || captures_[capture].pinned; }
  // Pins every capture a parameter name was given by, and every capture
  // whose opening gave it.
  void pin_names(uint32_t name);
  bool moved(uint32_t capture) const { return capture != kNone && captures_[capture].moved; }
  // Whether the capture may still be moved in place.
  bool may_move(uint32_t capture) const {
    return capture != kNone && !captures_[capture].settled && !captures_[capture].pinned;
  }
  // Whether what the capture's opening did stands for good: it was kept
  // (as a helper, or by being pinned).
  bool kept(uint32_t capture) const {
    if (capture == kNone) return true;
    const Capture& c = captures_[capture];
    return !c.moved && !c.discarded && (c.settled || c.pinned);
  }
  // Whether the capture was moved in place or given up: what its opening
  // did never stands.
  bool lapsed(uint32_t capture) const {
    return capture != kNone && (captures_[capture].moved || captures_[capture].discarded);
  }

  // A number drawn for the code, or for the parameter names of `capture`
  // while the capture `opener` opens (kNone: any other time): the mark of
  // its counter value. A number drawn for a capture or while one opens
  // lapses when that capture is moved.
  std::string number(uint32_t capture = kNone, uint32_t opener = kNone);
  // A site number that writes out as 2^63 plus a counter value.
  uint64_t site();
  static bool is_late_site(uint64_t site) noexcept;
  static std::string site_mark(uint64_t site);

  // The parameter name `capture` (kNone: one never moved) gives an outer
  // value whose text is `original`, drawn now while `opener` opens (kNone:
  // at a use): the original text again if the capture is moved. A value
  // that arrives named by `incoming` (another capture's parameter name)
  // keeps that name, unless every capture that named it is moved: then
  // this capture draws a name of its own (its number is drawn now, and
  // counts only then).
  uint32_t name(uint32_t capture, std::string original, uint32_t opener);
  uint32_t name_through(uint32_t capture, uint32_t incoming, uint32_t opener);
  // The same name given again, while `opener` opens or at a use, because
  // every earlier giving was made by the opening of a capture that may be
  // moved (its number counts only if all of those are) or that was: once
  // no capture is undecided, its number is the counter's next.
  void name_again(uint32_t name, uint32_t opener);
  static std::string name_mark(uint32_t name);
  // The parameter name `code` is exactly, if it is one.
  static std::optional<uint32_t> name_of(std::string_view code);

  // The bracket nesting of `text` as it reads where every capture that
  // named a value in it is moved: a parameter name nests as the text of
  // the value it stands for.
  size_t nesting_in_place(std::string_view text) const;

  // Where the numbers drawn so far end, for a checkpoint; going back sets
  // the counter back and forgets the numbers drawn after it.
  struct Position {
    int64_t counter;
    size_t entries;
  };
  Position position() const noexcept { return Position{counter_, entries_.size()}; }
  void truncate(Position position);

  // `text` with every mark written out. A number not settled yet is
  // written as if no undecided capture were moved.
  std::string write_out(std::string_view text) const;
  // The same, in the text's own memory: a kernel's text is written out
  // without a second copy of it.
  void write_out_in_place(support::LargeString& text) const;
  support::LargeString write_out(MarkedText text) const;
  // A held text written out into `texts`, where it is held anew in place of
  // the marked one (the same text when no text holds a mark).
  std::string_view write_out(MarkedView text, support::HeldTexts& texts) const;

 private:
  struct Entry {
    uint64_t id;
    uint32_t capture;  // the capture it is drawn for, or kNone
    uint32_t opener;   // the capture whose opening drew it, or kNone
    uint32_t name;     // the name it numbers, or kNone
    uint32_t giving;   // which giving of that name
  };
  struct Capture {
    bool moved = false;
    bool pinned = false;
    bool settled = false;
    bool discarded = false;
  };
  struct Giving {
    uint32_t opener;
    uint64_t entry;
  };
  struct Name {
    uint32_t capture;
    uint32_t incoming;  // kNone: the name of `original`
    std::string original;
    std::vector<Giving> givings;  // in order
  };

  uint64_t draw(uint32_t capture, uint32_t opener, uint32_t name, uint32_t giving);
  // A giving of `name` while `opener` opens; numbered from `counter` when
  // no capture is undecided.
  void give(uint32_t name, uint32_t opener, int64_t& counter);
  // A new name, given first while `opener` opens.
  uint32_t add_name(Name name, uint32_t opener);
  bool counts(const Entry& entry) const;
  // The first giving of the name not made by the opening of a moved
  // capture, or kNone.
  uint32_t standing_giving(uint32_t name) const;
  // Whether the name stands for the original text (every capture that
  // named the value was moved).
  bool is_original(uint32_t name) const;
  int64_t number_of(uint64_t id) const;
  void append_name(std::string& out, uint32_t name) const;
  void append_written(std::string& out, std::string_view text) const;
  // The identity of a mark of these numbers at `at` of `text`, if one is
  // there, and its written form.
  std::optional<uint64_t> known_mark(std::string_view text, size_t at) const;
  void append_mark(std::string& out, char lead, uint64_t id) const;
  // The nesting of the text the name stands for in place.
  size_t name_nesting(uint32_t name) const;

  static constexpr int64_t kUnsettled = -1;
  static constexpr int64_t kDiscarded = -2;

  int64_t counter_ = 0;
  uint32_t opening_ = kNone;
  uint32_t undecided_ = 0;
  int64_t base_ = 0;  // the counter when the first undecided capture opened
  uint64_t next_id_ = 0;
  support::LargeVector<Entry> entries_;  // drawn since then, in order
  support::LargeVector<int64_t> numbers_;  // by id; -1 until settled
  support::LargeVector<Capture> captures_;
  support::LargeVector<Name> names_;
};

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_LATE_NUMBERS_H_
