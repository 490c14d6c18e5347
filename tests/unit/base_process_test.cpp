// Tests of the child-process helper's combined output, of output kept on failure, of the
// child's own words in its error and of the limit on captured output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/process.h"

namespace corvane::base {
namespace {

// The shell writes to its two streams in turn. With kCombined all three lines land in out in the
// order they were written, and err stays empty. Two pipes read separately could not promise that
// order.
TEST(ProcessCombinedTest, BothStreamsInOneTextInOrder) {
  auto r = RunProcess(
      {"sh", {"-c", "echo one; echo two >&2; echo three"}, std::nullopt, Output::kCombined});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

// RunProcessInto returns a bare status and fills an output the caller owns, so what the child
// printed before failing can still be read. RunProcess gives back either the output or an error.
TEST(ProcessCombinedTest, OutputIsKeptWhenTheChildFails) {
  ProcessOutput out;
  auto s = RunProcessInto(
      {"sh", {"-c", "echo broken >&2; echo more; exit 4"}, std::nullopt, Output::kCombined}, out);
  ASSERT_FALSE(s);
  // The child wrote to standard error, yet the message is the bare status: in combined mode its
  // words are already in out.
  EXPECT_EQ(s.error().Message(), "exit status 4");
  EXPECT_EQ(out.out, "broken\nmore\n");

  // A path with a slash is not searched for in $PATH. The failure to start is reported with the
  // quoted path and the system's reason, and out stays empty.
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

TEST(ProcessReasonTest, AFailureCarriesTheFirstLineOfStandardError) {
  struct Case {
    const char* script;
    const char* message;
  };
  // In the second row two lines are blank once trimmed, so "spaced out" is the first with words,
  // and it loses its spaces and carriage return. The third row shows that standard output supplies
  // no reason, the fourth that death by a signal gets the same suffix as an exit status.
  const Case cases[] = {
      {"echo 'Unable to access interface: No such device' >&2; echo second >&2; exit 1",
       "exit status 1: Unable to access interface: No such device"},
      {"printf '\\n  \\r\\n  spaced out  \\r\\nnext\\n' >&2; exit 2", "exit status 2: spaced out"},
      {"echo only on stdout; exit 3", "exit status 3"},
      {"echo dying >&2; kill -KILL $$", "signal: SIGKILL: dying"},
  };
  for (const Case& c : cases) {
    auto r = RunProcess({"sh", {"-c", c.script}, std::nullopt});
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().Message(), c.message) << c.script;
  }
  // A tool read its own way.
  ProcessRequest last_line{.program = "sh",
                           .args = {"-c", "echo first >&2; echo last >&2; exit 1"},
                           .input = std::nullopt,
                           .reason = [](std::string_view err) {
                             // The callback gets "first\nlast\n". Dropping the final line feed
                             // makes rfind stop at index 5, so the text from index 6, "last", is
                             // returned. remove_suffix needs at least one byte in err.
                             err.remove_suffix(1);
                             return err.substr(err.rfind('\n') + 1);
                           }};
  EXPECT_EQ(RunProcess(last_line).error().Message(), "exit status 1: last");
}

TEST(ProcessReasonTest, PassedThroughStandardErrorIsShownWholeAndItsFirstLineKept) {
  // The child's standard error reaches ours as it comes: catch ours in a file for the run.
  char path[] = "/tmp/corvane-process-test-XXXXXX";
  // mkstemp writes the real name over the X characters, so path must be a writable array. The
  // unlink below uses the filled-in name.
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // Text still buffered must go out before descriptor 2 is switched, or it would end up in the
  // file and in the comparison.
  std::fflush(stderr);
  // dup2 closes what descriptor 2 referred to, so this copy is the way back to the real standard
  // error.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  auto r = RunProcess({"sh",
                       {"-c",
                        "echo out; echo 'RTNETLINK answers: File exists' >&2; echo more >&2; "
                        "exit 1"},
                       std::nullopt,
                       Output::kPassThrough});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string shown(4096, '\0');
  // The writes moved the file's offset, so pread names offset 0 itself. Its count cuts the
  // zero-filled buffer down to what was written.
  shown.resize(static_cast<size_t>(::pread(file, shown.data(), shown.size(), 0)));
  ::close(file);
  ::unlink(path);
  // The result is checked after descriptor 2 is restored, since a failing ASSERT returns at once
  // and would leave later tests writing to the file.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 1: RTNETLINK answers: File exists");
  EXPECT_EQ(shown, "RTNETLINK answers: File exists\nmore\n");
}

TEST(ProcessLimitTest, OutputUpToTheLimitIsKept) {
  // The limit is inclusive: 1000 bytes pass under a limit of 1000, while the 1001 bytes in the
  // next test fail.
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
  // The last row goes one byte over and then sleeps with its pipe still open, so the run has to
  // end when the limit is passed, without waiting for end of file.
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
    // The limit also bounds what is handed back on failure.
    EXPECT_LE(out.out.size(), 1000u) << c.script;
    EXPECT_LE(out.err.size(), 1000u) << c.script;
  }
}

// The default limit is 64 * 1024 * 1024 = 67108864 bytes, so 20000000 fit. yes does not end by
// itself; its run ends because the limit is reached.
TEST(ProcessLimitTest, TheDefaultLimitHoldsALargeReport) {
  auto r = RunProcess({"head", {"-c", "20000000", "/dev/zero"}, std::nullopt, Output::kCapture});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out.size(), 20000000u);
  auto flood = RunProcess({"yes", {}, std::nullopt, Output::kCapture});
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().Message(), "output exceeds 67108864 bytes");
}

}  // namespace
}  // namespace corvane::base
