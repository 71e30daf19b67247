#include "frontend/emit/core/late_numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frontend::emit {
namespace {

// Marks write out longer (sites, parameter names) or shorter (small
// numbers) than they are: written out in place, a text reads as written
// out into a copy, wherever the longer and the shorter ones fall.
TEST(LateNumbersWriteOut, InPlaceReadsAsACopy) {
  LateNumbers late;
  const uint32_t capture = late.open_capture(7);
  const std::string number = late.number();
  const std::string site = LateNumbers::site_mark(late.site());
  const std::string name = LateNumbers::name_mark(late.name(capture, "x", LateNumbers::kNone));
  int64_t counter = 0;
  late.settle(capture, LateNumbers::Fate::kAdopted, counter);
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

}  // namespace
}  // namespace frontend::emit
