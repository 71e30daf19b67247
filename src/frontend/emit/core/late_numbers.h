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
#ifndef TALVEX_FRONTEND_EMIT_CORE_LATE_NUMBERS_H_
#define TALVEX_FRONTEND_EMIT_CORE_LATE_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/large_block.h"

namespace frontend::emit {

class LateNumbers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr char kNumberMark = '\xFE';  // a counter value
  static constexpr char kSiteMark = '\xFF';    // 2^63 plus a counter value
  static constexpr char kNameMark = '\xFD';    // a parameter name
  static constexpr size_t kMarkSize = 6;

  enum class Fate { kDiscarded, kAdopted, kMoved };

  // Whether numbers drawn now are written as marks.
  bool late() const noexcept { return undecided_ > 0; }
  // Whether any text may hold a mark.
  bool any_marks() const noexcept { return next_id_ > 0; }

  // A capture that may be moved in place opens: its record. The first one
  // starts the numbers of the marks at `counter`.
  uint32_t open_capture(int64_t counter);
  // The capture's fate. When no capture is undecided any more, every
  // number drawn since the first one opened is settled and `counter` is
  // set past them.
  void settle(uint32_t capture, Fate fate, int64_t& counter);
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
  // no capture is undecided, its number is `counter`, which advances.
  void name_again(uint32_t name, uint32_t opener, int64_t& counter);
  static std::string name_mark(uint32_t name);
  // The parameter name `code` is exactly, if it is one.
  static std::optional<uint32_t> name_of(std::string_view code);

  // Where the numbers drawn so far end, for a checkpoint; going back
  // forgets the numbers drawn after it.
  size_t position() const noexcept { return entries_.size(); }
  void truncate(size_t position);

  // `text` with every mark written out. A number not settled yet is
  // written as if no undecided capture were moved.
  std::string write_out(std::string_view text) const;
  // The same, in the text's own memory: a kernel's text is written out
  // without a second copy of it.
  void write_out_in_place(support::LargeString& text) const;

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

  static constexpr int64_t kUnsettled = -1;
  static constexpr int64_t kDiscarded = -2;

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
