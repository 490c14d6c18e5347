// Tests of the child-process helper's combined output and of output kept on failure.
#include <gtest/gtest.h>

#include "base/process.h"

namespace corvane::base {
namespace {

TEST(ProcessCombinedTest, BothStreamsInOneTextInOrder) {
  auto r = RunProcess(
      {"sh", {"-c", "echo one; echo two >&2; echo three"}, std::nullopt, Output::kCombined});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

TEST(ProcessCombinedTest, OutputIsKeptWhenTheChildFails) {
  ProcessOutput out;
  auto s = RunProcessInto(
      {"sh", {"-c", "echo broken >&2; echo more; exit 4"}, std::nullopt, Output::kCombined}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "exit status 4");
  EXPECT_EQ(out.out, "broken\nmore\n");

  ProcessOutput missing;
  auto m = RunProcessInto(
      {"/nonexistent/corvane-update", {"version"}, std::nullopt, Output::kCombined}, missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "exec: \"/nonexistent/corvane-update\": No such file or directory");
  EXPECT_EQ(missing.out, "");
}

TEST(ProcessCombinedTest, StdinIsEmptyWithoutInput) {
  auto r = RunProcess({"sh", {"-c", "wc -c"}, std::nullopt, Output::kCombined});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "0\n");
}

}  // namespace
}  // namespace corvane::base
