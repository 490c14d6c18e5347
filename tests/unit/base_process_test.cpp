// Tests of the child-process helper's combined output, of output kept on failure and of the
// limit on captured output.
#include <gtest/gtest.h>

#include "base/process.h"

namespace corvane::base {
namespace {

// Runs real shell commands to pin how a child's two streams are captured, what survives a failure
// and when the size limit stops the child. RunProcess returns either the output or an error, while
// RunProcessInto fills a ProcessOutput the caller owns, so the tests that look at output after a
// failure use the latter. In combined mode both streams land in out and err stays empty.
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

  // A program that cannot be started is reported as an exec error with the system's text, not as
  // an exit status, and leaves the output empty.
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

// The limit is inclusive: exactly 1000 bytes pass here, while the 1001 bytes of a case in the next
// test are refused.
TEST(ProcessLimitTest, OutputUpToTheLimitIsKept) {
  ProcessRequest request{"head", {"-c", "1000", "/dev/zero"}, std::nullopt, Output::kCapture, 1000};
  auto r = RunProcess(request);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, std::string(1000, '\0'));
}

TEST(ProcessLimitTest, AFloodingChildIsStoppedWithAClearError) {
  // A flood on either stream, straight from the child or from one it started (which outlives
  // the child's own death unless its pipe closes), in each output mode.
  struct Case {
    const char* script;
    Output output;
  };
  // The last case goes one byte over and then sleeps, so a helper that waited for the child to end
  // by itself would hang for 1000 seconds.
  const Case cases[] = {
      {"yes", Output::kCapture},
      {"yes >&2", Output::kCapture},
      {"yes; exit 0", Output::kCapture},
      {"yes >&2; exit 0", Output::kCombined},
      {"head -c 1001 /dev/zero; exec sleep 1000", Output::kCapture},
  };
  for (const Case& c : cases) {
    ProcessOutput out;
    auto s = RunProcessInto({"sh", {"-c", c.script}, std::nullopt, c.output, 1000}, out);
    ASSERT_FALSE(s) << c.script;
    EXPECT_EQ(s.error().Message(), "output exceeds 1000 bytes") << c.script;
    // What was kept before the stop stays within the limit too, on each stream.
    EXPECT_LE(out.out.size(), 1000u) << c.script;
    EXPECT_LE(out.err.size(), 1000u) << c.script;
  }
}

TEST(ProcessLimitTest, TheDefaultLimitHoldsALargeReport) {
  auto r = RunProcess({"head", {"-c", "20000000", "/dev/zero"}, std::nullopt, Output::kCapture});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out.size(), 20000000u);
  // With no limit given, the default is 64 MiB: 64 * 1024 * 1024 = 67108864.
  auto flood = RunProcess({"yes", {}, std::nullopt, Output::kCapture});
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().Message(), "output exceeds 67108864 bytes");
}

}  // namespace
}  // namespace corvane::base
