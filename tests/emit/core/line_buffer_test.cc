// Lines held in one text: counting, reading, cutting and re-indenting them
// keeps each line whole, empty lines and lines with a break inside them too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/emit/core/line_buffer.h"

namespace emit_test {
namespace line_buffer_test {
namespace {

using frontend::emit::LineBuffer;
using Lines = std::vector<std::string>;

LineBuffer Sample() {
  LineBuffer lines;
  lines.push(4, {"let a", " = 1;"});
  lines.push_empty();
  lines.push("if x {\n    y\n}");
  lines.push(0, {"", ""});
  return lines;
}

TEST(LineBuffer, LinesReadBackAsWritten) {
  const LineBuffer lines = Sample();
  EXPECT_EQ(lines, (Lines{"    let a = 1;", "", "if x {\n    y\n}", ""}));
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines.text(), "    let a = 1;\n\nif x {\n    y\n}\n");
  EXPECT_EQ(LineBuffer().text(), "");
  EXPECT_EQ(LineBuffer{""}.text(), "");
}

TEST(LineBuffer, TruncateKeepsTheFirstLines) {
  const struct {
    size_t keep;
    Lines expected;
  } cases[] = {
      {5, {"    let a = 1;", "", "if x {\n    y\n}", ""}},
      {3, {"    let a = 1;", "", "if x {\n    y\n}"}},
      {2, {"    let a = 1;", ""}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    LineBuffer lines = Sample();
    lines.truncate(c.keep);
    EXPECT_EQ(lines, c.expected);
    lines.push("next");
    Lines more = c.expected;
    more.push_back("next");
    EXPECT_EQ(lines, more);
  }
}

TEST(LineBuffer, AppendIndentedLeavesEmptyLinesEmpty) {
  LineBuffer lines{"head"};
  lines.append_indented(Sample(), 2);
  EXPECT_EQ(lines, (Lines{"head", "      let a = 1;", "", "  if x {\n    y\n}", ""}));
}

// A line may be made of views of the buffer's own text, even when writing
// it makes the text move (under the sanitizers, a read of the moved text
// fails at once).
TEST(LineBuffer, LinesMayBeViewsOfTheBuffersOwnText) {
  const struct {
    const char* name;
    size_t first_length;  // the first line, before the text grows
  } cases[] = {{"within the inline text", 3}, {"beyond it", 40}, {"a large text", size_t{5} << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer lines;
    const std::string first(c.first_length, 'a');
    lines.push(first);
    lines.push(2, {lines[0], "+", lines[0]});
    EXPECT_EQ(lines, (Lines{first, "  " + first + "+" + first}));
    lines.append_indented(lines, 1);
    EXPECT_EQ(lines, (Lines{first, "  " + first + "+" + first, " " + first, "   " + first + "+" + first}));
  }
}

TEST(LineBuffer, TakeTextEmptiesTheBuffer) {
  LineBuffer lines = Sample();
  EXPECT_EQ(std::move(lines).take_text(), "    let a = 1;\n\nif x {\n    y\n}\n");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lines.text(), "");
}

}  // namespace
}  // namespace line_buffer_test
}  // namespace emit_test
