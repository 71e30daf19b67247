#include "frontend/emit/core/late_numbers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ffi/error.h"

namespace frontend::emit {
namespace {

// Marks write out longer (sites, parameter names) or shorter (small
// numbers) than they are: written out in place, a text reads as written
// out into a copy, wherever the longer and the shorter ones fall.
TEST(LateNumbersWriteOut, InPlaceReadsAsACopy) {
  LateNumbers late(7);
  const uint32_t capture = late.open_capture();
  const std::string number = late.number();
  const std::string site = LateNumbers::site_mark(late.site());
  const std::string name = LateNumbers::name_mark(late.name(capture, "x", LateNumbers::kNone));
  late.settle(capture, LateNumbers::Fate::kAdopted);
  const std::string unknown = "\xFE\x80\x80\x80\x80\x81";  // a mark no number was drawn for

  const std::vector<std::string> texts = {
      "",
      "no marks",
      number,
      site + site + "tail",
      "head " + number + number + number + " " + site,
      site + " then " + number + number + number + number,
      name + " = " + number + "; " + site + name,
      unknown + site + "\xFE" + number,
  };
  for (const std::string& text : texts) {
    support::LargeString in_place(text);
    late.write_out_in_place(in_place);
    EXPECT_EQ(std::string_view(in_place), late.write_out(text));
  }
  support::LargeString sites(site + " " + number);
  late.write_out_in_place(sites);
  EXPECT_EQ(std::string_view(sites), "9223372036854775816 7");
}

// What a capture's fate makes of the numbers drawn while it was undecided:
// code numbers before and after it, a parameter name it gave an outer
// value, and a number drawn while its opening looked the values up.
TEST(LateNumbersSettle, EachNumberCountsAsItsCaptureFares) {
  struct Case {
    std::string name;
    LateNumbers::Fate fate;
    std::string written;
    std::optional<std::string> opened;  // none: it never counted
    int64_t counter;
  };
  const Case cases[] = {
      {"adopted", LateNumbers::Fate::kAdopted, "v_10 w_13 split_arg_12", "11", 14},
      {"given up", LateNumbers::Fate::kDiscarded, "v_10 w_13 split_arg_12", "11", 14},
      // Moved in place, the capture draws nothing: its parameter is the
      // value's own text again, and what its opening drew lapses.
      {"moved in place", LateNumbers::Fate::kMoved, "v_10 w_11 x", std::nullopt, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LateNumbers late(10);
    const uint32_t capture = late.open_capture();
    const std::string before = late.control_name("v");
    const std::string opened = late.number(LateNumbers::kNone, capture);
    const std::string name = LateNumbers::name_mark(late.name(capture, "x", LateNumbers::kNone));
    const std::string after = late.control_name("w");
    EXPECT_TRUE(late.late());
    late.settle(capture, c.fate);
    EXPECT_FALSE(late.late());
    EXPECT_EQ(late.write_out(before + " " + after + " " + name), c.written);
    if (c.opened) {
      EXPECT_EQ(late.write_out(opened), *c.opened);
    } else {
      EXPECT_THROW(late.write_out(opened), tvm_ffi::Error);
    }
    EXPECT_EQ(late.counter(), c.counter);
    EXPECT_EQ(late.control_name("u"), "u_" + std::to_string(c.counter));
    EXPECT_THROW(late.settle(capture, c.fate), tvm_ffi::Error);
  }
}

// An inner capture settled first numbers nothing yet; the numbers are
// settled, and the counter set past them, when the last undecided capture
// has its fate.
TEST(LateNumbersSettle, NumbersSettleWhenTheLastUndecidedCaptureDoes) {
  LateNumbers late;
  const uint32_t outer = late.open_capture();
  const std::string x = late.control_name("x");
  const uint32_t inner = late.open_capture();
  const std::string y = late.control_name("y");
  const std::string q = LateNumbers::name_mark(late.name(inner, "q", LateNumbers::kNone));
  late.settle(inner, LateNumbers::Fate::kMoved);
  EXPECT_TRUE(late.late());
  EXPECT_EQ(late.counter(), 0);
  const std::string w = late.control_name("w");
  late.settle(outer, LateNumbers::Fate::kAdopted);
  EXPECT_EQ(late.write_out(x + " " + y + " " + q + " " + w), "x_0 y_1 q w_2");
  EXPECT_EQ(late.counter(), 3);
}

// Going back to a checkpoint sets the counter back and forgets what was
// drawn after it: the numbers drawn again take the same values, and a mark
// of a forgotten one is refused.
TEST(LateNumbersSettle, TruncateForgetsWhatWasDrawnAfterThePosition) {
  LateNumbers late(5);
  EXPECT_EQ(late.control_name("a"), "a_5");
  const LateNumbers::Position start = late.position();
  const uint32_t capture = late.open_capture();
  const std::string kept = late.control_name("m");
  const LateNumbers::Position middle = late.position();
  const std::string forgotten = late.control_name("n");
  late.truncate(middle);
  const std::string again = late.control_name("n");
  late.settle(capture, LateNumbers::Fate::kAdopted);
  EXPECT_EQ(late.write_out(kept + " " + again), "m_6 n_7");
  EXPECT_THROW(late.write_out(forgotten), tvm_ffi::Error);
  late.truncate(start);
  EXPECT_EQ(late.control_name("b"), "b_6");
}

// A pinned capture is never moved; pinning a parameter name pins every
// capture that named the value on its way in and every capture whose
// opening gave the name.
TEST(LateNumbersPin, PinningANamePinsTheCapturesItCameThrough) {
  LateNumbers late;
  const uint32_t first = late.open_capture();
  const uint32_t second = late.open_capture();
  const uint32_t opener = late.open_capture();
  const uint32_t other = late.open_capture();
  EXPECT_TRUE(late.pinned(LateNumbers::kNone));
  EXPECT_TRUE(late.may_move(first));
  const uint32_t outer_name = late.name(first, "x", LateNumbers::kNone);
  const uint32_t inner_name = late.name_through(second, outer_name, opener);
  late.pin_names(inner_name);
  for (uint32_t capture : {first, second, opener}) {
    EXPECT_TRUE(late.pinned(capture));
    EXPECT_FALSE(late.may_move(capture));
    EXPECT_TRUE(late.kept(capture));  // what its opening did stands
  }
  EXPECT_TRUE(late.may_move(other));
  EXPECT_FALSE(late.kept(other));
  late.pin(other);
  EXPECT_FALSE(late.may_move(other));
}

}  // namespace
}  // namespace frontend::emit
