// Tests of the update prompt's answer: the first word of one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/update_internal.h"

namespace corvane::cli {
namespace {

std::string answerTo(const std::string& input) {
  std::string copy = input;
  std::FILE* in = fmemopen(copy.data(), copy.size(), "r");
  if (copy.empty()) in = std::fopen("/dev/null", "r");
  std::string word = readAnswer(in);
  std::fclose(in);
  return word;
}

TEST(ReadAnswerTest, FirstWordOfOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"yes\n", "yes"},    {"y\n", "y"},       {"  \tyes please\n", "yes"},
      {"yes\r\n", "yes"},  {"yes", "yes"},  // the input ends without a line feed
      {"Y\n", "Y"},        {"\n", ""},         {"", ""},
      {"\nyes\n", ""},  // only the first line counts
      {"yesss\n", "yess"}, {"no yes\n", "no"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(answerTo(input), want) << input;
}

TEST(ReadAnswerTest, ReadsNoFurtherThanTheLine) {
  std::string input = "y and more\nnext\n";
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  EXPECT_EQ(readAnswer(in), "y");
  EXPECT_EQ(readAnswer(in), "next");
  std::fclose(in);
}

}  // namespace
}  // namespace corvane::cli
