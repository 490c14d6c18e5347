// Tests of the Prometheus text exposition writer.
#include <gtest/gtest.h>

#include "base/exposition.h"
#include "base/exposition_internal.h"

namespace corvane::base {
namespace {

// Builds a document with Family and Sample calls and compares the whole text from Finish, so call
// order, label order and line ends all count. The second test bypasses that class and feeds the
// two escaping helpers directly.
TEST(ExpositionTest, FamiliesAndSamples) {
  Exposition e;
  e.Family("corvane_members", "gauge", "Members in the inventory, by kind");
  e.Sample("corvane_members", {{"type", "venue"}}, 49);
  e.Sample("corvane_members", {{"type", "brimlet"}, {"site", "x"}}, 0);
  e.Family("corvane_requests_pending", "gauge", "Help with a \\ and a\nline break");
  // The largest 64-bit unsigned value has to print digit for digit, which a detour through double
  // would round. With no labels the braces go too.
  e.Sample("corvane_requests_pending", {}, 18446744073709551615u);
  EXPECT_EQ(e.Finish(),
            "# HELP corvane_members Members in the inventory, by kind\n"
            "# TYPE corvane_members gauge\n"
            "corvane_members{type=\"venue\"} 49\n"
            "corvane_members{type=\"brimlet\",site=\"x\"} 0\n"
            "# HELP corvane_requests_pending Help with a \\\\ and a\\nline break\n"
            "# TYPE corvane_requests_pending gauge\n"
            "corvane_requests_pending 18446744073709551615\n");
}

TEST(ExpositionTest, LabelValuesAreEscapedAsTheFormatRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the last row \xc3 would open a two-byte sequence but the string ends there, so both bad
  // bytes become U+FFFD, one each.
  const Case cases[] = {
      {"plain name", "plain name"},
      {"quote \" here", "quote \\\" here"},
      {"back\\slash", "back\\\\slash"},
      {"line\nbreak", "line\\nbreak"},
      {"tab\tand \r stay", "tab\tand \r stay"},
      {"Zürich — 東京", "Zürich — 東京"},
      {"bad \xff\xc3", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string help;
  // Help text stands unquoted on its line, so double quotes stay as they are.
  AppendHelpText(help, "a \"quoted\" \\ text\n");
  EXPECT_EQ(help, "a \"quoted\" \\\\ text\\n");
}

}  // namespace
}  // namespace corvane::base
