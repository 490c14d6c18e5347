// Tests of the shared base: errors, quoting, paths, digests, child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "base/digest.h"
#include "base/error.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/tabwriter.h"

namespace corvane::base {
namespace {

// Each Wrap puts its context in front of the message and keeps the wrapped error as its cause, so
// the errno of the innermost error is still readable two levels up.
TEST(ErrorTest, WrapKeepsCauseAndErrno) {
  Error inner = SystemError("open /x/mesh.yaml", ENOENT);
  Error outer = Wrap("saving mesh", Wrap("writing mesh file", inner));
  // The system's text differs between C libraries, so it is asked for here instead of being
  // spelled out.
  EXPECT_EQ(outer.Message(), "saving mesh: writing mesh file: open /x/mesh.yaml: " +
                                 std::string(std::strerror(ENOENT)));
  EXPECT_EQ(outer.Errno(), ENOENT);
  // An ASSERT, because the next line dereferences this pointer. From outer, one step leads to
  // "writing mesh file" and the second to inner.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Message(), inner.Message());
  EXPECT_EQ(Error("plain").Errno(), 0);
}

TEST(DigestTest, KeyPinsAndTheirDigests) {
  // A 32-byte digest takes 43 base64 characters and one "=". The last character carries four data
  // bits and two that must be zero: E is 000100 and fits, while B is 000001 and sets a stray bit.
  const std::string digest = std::string(42, 'A') + "E=";
  EXPECT_TRUE(IsKeyPin("sha256//" + digest));
  // The standard test vector: SHA-256 of "abc".
  EXPECT_EQ(Sha256Base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_TRUE(IsKeyPin("sha256//" + Sha256Base64("abc")));
  // The list also covers a missing prefix, one slash too few, the wrong case, a digest one
  // character short, text after the padding and no digest at all.
  for (const std::string& bad :
       {digest, "sha256/" + digest, "SHA256//" + digest,
        "sha256//" + std::string(42, 'A') + "B=",  // stray bits
        "sha256//" + digest.substr(1), "sha256//" + digest + "A", std::string("sha256//")}) {
    EXPECT_FALSE(IsKeyPin(bad)) << bad;
  }
}

TEST(QuoteTest, GoStyle) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"venue one", R"("venue one")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {"bell\a\x01\x7f", R"("bell\a\x01\x7f")"},
      {"100%", R"("100%")"},
      {"Zürich 東京 🙂", R"("Zürich 東京 🙂")"},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\u00a0zw\u200b", R"("nbsp\u00a0zw\u200b")"},
      {"ls\u2028", R"("ls\u2028")"},
      {"\xc0\x80", R"("\xc0\x80")"},  // overlong encoding is not a character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

// Only what a terminal would take for an instruction gets a value quoted; any other text stays
// as it is, so that tables keep their bytes.
TEST(QuoteTest, PrintableQuotesOnlyWhatWouldSteerATerminal) {
  // Quotes and backslashes pass unchanged here although Quote would escape them. The Hebrew word
  // shows that right-to-left letters alone are no reason to quote; the direction marks in the next
  // list are.
  for (const char* plain : {"", "venue one", "say \"hi\"", "back\\slash", "Zürich 東京 🙂",
                            "nbsp\u00a0zw\u200b", "\u05e9\u05dc\u05d5\u05dd"}) {
    EXPECT_EQ(Printable(plain), plain);
  }
  // One such character is enough to have the whole value quoted, as with the line feed in
  // "two\nlines".
  const std::pair<std::string, std::string> quoted[] = {
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"two\nlines", R"("two\nlines")"},
      {"del\x7f", R"("del\x7f")"},
      {"csi\u009b2J", R"("csi\u009b2J")"},
      {"abc\u202edcba", R"("abc\u202edcba")"},
      {"iso\u2066late\u2069", R"("iso\u2066late\u2069")"},
      {"mark\u200f", R"("mark\u200f")"},
      {"arabic\u061c", R"("arabic\u061c")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& [in, want] : quoted) EXPECT_EQ(Printable(in), want) << in;
}

TEST(LogTest, ALineNeverCarriesAControlSequence) {
  testing::internal::CaptureStderr();
  LogLine("plain message");
  // The argument holds a real line feed. Quoting the finished message turns it into an escape, so
  // two calls give exactly two lines and a value cannot forge a log entry of its own.
  Logf("error adding request: name {}", "\x1b]0;owned\x07\u202e\nsecond line");
  const std::string log = testing::internal::GetCapturedStderr();
  const auto lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(lines, 2) << log;
  // The space before the message shows that something precedes it on the line, so the test looks
  // for the end of the line and not for the whole of it.
  EXPECT_TRUE(log.find(" plain message\n") != std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(R"( "error adding request: name \x1b]0;owned\a\u202e\nsecond line")"
                            "\n"))
      << log;
}

TEST(PathTest, CleanDirJoin) {
  // A ".." at the root is dropped, but one that climbs above the start of a relative path is kept:
  // "a/../.." first cancels a and then leaves "..".
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/../x", "/x"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"./mesh.yaml", "mesh.yaml"},
      {"/root/.corvane/", "/root/.corvane"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(DirName("mesh.yaml"), ".");
  EXPECT_EQ(DirName("/srv/net/site.yaml"), "/srv/net");
  EXPECT_EQ(DirName("/mesh.yaml"), "/");
  // The directory part comes to ".", and joining drops it, so the result has no leading "./".
  EXPECT_EQ(JoinPath(DirName("x/../m.yaml"), "requests.yaml"), "requests.yaml");
  EXPECT_EQ(JoinPath("/srv/net", "requests.yaml"), "/srv/net/requests.yaml");
}

TEST(StringsTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t key=\r\n"), "key=");
  EXPECT_EQ(TrimSpace("\n\n"), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

TEST(StringsTest, EqualFoldASCIIFoldsLettersOnly) {
  EXPECT_TRUE(EqualFoldASCII("[Interface]", "[INTERFACE]"));
  EXPECT_TRUE(EqualFoldASCII("100-Continue", "100-continue"));
  EXPECT_FALSE(EqualFoldASCII("[Peer]", "{Peer}"));  // '[' and '{' differ by the case bit
  // '@' is 0x40 and '`' is 0x60, again only the case bit apart. They lie just below 'A' and 'a',
  // so a letter range that starts one too early would fold them.
  EXPECT_FALSE(EqualFoldASCII("@", "`"));
  EXPECT_FALSE(EqualFoldASCII("Peer", "Peers"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));  // é and É: only ASCII folds
}

TEST(StringsTest, LinesAndFields) {
  using Views = std::vector<std::string_view>;
  auto lines = [](std::string_view text) {
    Views out;
    // The collected views point into the text passed in. They stay valid after the return because
    // the arguments below are string literals.
    for (std::string_view line : Lines(text)) out.push_back(line);
    return out;
  };
  EXPECT_EQ(lines(""), Views{});
  EXPECT_EQ(lines("a"), (Views{"a"}));
  EXPECT_EQ(lines("a\nb\n"), (Views{"a", "b"}));
  // A final line feed ends the last line and does not open an empty one, so this gives the same as
  // the text above it. Two line feeds alone are two empty lines.
  EXPECT_EQ(lines("a\nb"), (Views{"a", "b"}));
  EXPECT_EQ(lines("\n\n"), (Views{"", ""}));
  EXPECT_EQ(lines("a\r\n\nb"), (Views{"a\r", "", "b"}));  // only the line feed ends a line
  EXPECT_EQ(Fields(""), Views{});
  EXPECT_EQ(Fields(" \t "), Views{});
  // Any run of spaces and tabs separates fields, so the double space and the trailing one yield no
  // empty field.
  EXPECT_EQ(Fields("10.0.1.0/24 dev wg0\tproto  kernel "),
            (Views{"10.0.1.0/24", "dev", "wg0", "proto", "kernel"}));
}

TEST(StringsTest, HexDigitValue) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (size_t i = 0; i < digits.size(); ++i) {
    // Index 16 is 'A', worth 10, and index 21 is 'F', worth 15, hence the 6 taken off.
    EXPECT_EQ(HexDigitValue(digits[i]), static_cast<int>(i < 16 ? i : i - 6)) << digits[i];
  }
  // Most of these are the direct neighbours of the three ranges, such as '/' and ':' around the
  // digits, where a wrong bound would show.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

TEST(StringsTest, IsLowerHexTakesExactlyThatManyLowercaseDigits) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef", 16));
  EXPECT_TRUE(IsLowerHex("", 0));
  // One digit short, one too many, an uppercase digit, a letter past f and a trailing space.
  for (std::string_view s : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeF",
                             "0123456789abcdeg", "0123456789abcde "}) {
    EXPECT_FALSE(IsLowerHex(s, 16)) << s;
  }
}

// Each word is read back by a real shell as the one argument it stands for.
TEST(StringsTest, ShellQuotingRoundTrips) {
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellWord("https://hub:8443/api/v1/register"), "https://hub:8443/api/v1/register");
  EXPECT_EQ(ShellWord(""), "''");
  // The quoted string is closed, a quote escaped by a backslash follows, and a new quoted string
  // opens; the shell joins the three into one word.
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
  for (std::string_view word : {"plain", "", "a b", "it's", "'", "$HOME `id` \"x\"\\", "a\nb",
                                "*?[]{}~#&;|<>()!", "{\"peer_type\":\"venue\"}"}) {
    for (const std::string& quoted : {ShellQuote(word), ShellWord(word)}) {
      // The %s keeps the word from being read as a format and adds no line feed. Were "a b" split
      // into two arguments, printf would repeat the format and print "ab".
      auto run = RunProcess({"sh", {"-c", "printf %s " + quoted}, std::nullopt});
      ASSERT_TRUE(run) << run.error().Message();
      EXPECT_EQ(run->out, word) << quoted;
    }
  }
}

TEST(StringsTest, JoinCommaKeepsEveryItemInItsPlace) {
  EXPECT_EQ(JoinComma({}), "");
  EXPECT_EQ(JoinComma({"a"}), "a");
  EXPECT_EQ(JoinComma({"a", "b", "c"}), "a, b, c");
  // The separator depends on an item's position, not on whether anything has been written yet;
  // otherwise the empty first item would vanish.
  EXPECT_EQ(JoinComma({"", "b"}), ", b");
  EXPECT_EQ(JoinComma({"a", "", "c"}), "a, , c");
}

// A word holding anything stays one word: in POSIX shells nothing but a quote ends a single-quoted
// string, and in PowerShell the typographic single quotes end one too.
TEST(StringsTest, ShellAndPowerShellQuoting) {
  // In PowerShell each kind of single quote is doubled with itself. The typographic ones are
  // encoded as E2 80 and a third byte. The last row has a double quote that shares those two bytes
  // and then a text that ends after them, and neither may be doubled.
  for (auto [in, shell, powershell] :
       std::initializer_list<std::tuple<std::string_view, std::string_view, std::string_view>>{
           {"plain-7", "plain-7", "'plain-7'"},
           {"", "''", "''"},
           {"it's", "'it'\\''s'", "'it''s'"},
           {"$(id) `x` $env:PATH", "'$(id) `x` $env:PATH'", "'$(id) `x` $env:PATH'"},
           {"a’b ‘c‛", "'a’b ‘c‛'", "'a’’b ‘‘c‛‛'"},
           {"“ and a stray \xE2\x80", "'“ and a stray \xE2\x80'", "'“ and a stray \xE2\x80'"},
       }) {
    EXPECT_EQ(ShellWord(in), shell) << in;
    EXPECT_EQ(PowerShellString(in), powershell) << in;
  }
}

TEST(TabWriterTest, PadsToWidestCellInCharactersAndLeavesLastCellBare) {
  TabWriter table;
  table.AddRow({"NAME", "LOCATION", "KEY"});
  table.AddRow({"Zürich", "", "abc"});
  table.AddRow({"b", "東京都", ""});
  // Widths count characters, not bytes: "Zürich" has six, so with a gap of two the first column
  // takes 8. LOCATION makes the second 10, so the three-character name gets seven spaces even
  // before an empty last cell.
  EXPECT_EQ(table.Render(),
            "NAME    LOCATION  KEY\n"
            "Zürich            abc\n"
            "b       東京都       \n");
  // A byte that is not valid UTF-8 counts as one character. The literal is split because the b
  // would otherwise be read as part of the hex escape.
  EXPECT_EQ(CharCount("a\xff"
                      "b"),
            3u);
}

TEST(TabWriterTest, PrintWritesWhatRenderReturnsEvenWhenLong) {
  TabWriter table;
  table.AddRow({"ID", "NAME", "NOTE"});
  for (int i = 0; i < 5000; ++i) {
    table.AddRow({std::to_string(i), std::string(static_cast<size_t>(i % 17), 'n'), "Zürich"});
  }
  const std::string rendered = table.Render();
  // The longest id, 4999, gives a column of 4 + 2 = 6. i % 17 reaches 16, so the name column is 18
  // wide and NAME is followed by 14 spaces.
  EXPECT_EQ(rendered.substr(0, rendered.find('\n') + 1),
            "ID    NAME" + std::string(14, ' ') + "NOTE\n");
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  table.Print(file);
  // Writing began at 0, so the position is the number of bytes printed. The rewind is also
  // required between writing to a stream and reading from it.
  std::string printed(static_cast<size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  ASSERT_EQ(std::fread(printed.data(), 1, printed.size(), file), printed.size());
  std::fclose(file);
  EXPECT_EQ(printed, rendered);
}

TEST(ProcessTest, CapturesOutputAndFeedsInput) {
  auto r = RunProcess({"sh", {"-c", "cat; echo err >&2"}, "hello", Output::kCapture});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
}

TEST(ProcessTest, NoInputMeansEmptyStdin) {
  auto r = RunProcess({"sh", {"-c", "wc -c"}, std::nullopt, Output::kCapture});
  ASSERT_TRUE(r);
  // Some versions of wc pad the number with spaces, so it is trimmed before the comparison.
  EXPECT_EQ(TrimSpace(r->out), "0");
}

TEST(ProcessTest, LargeInputAndOutputBothWaysDoNotDeadlock) {
  // The child echoes 4 MiB to stdout and stderr while we are still writing its stdin.
  std::string input(4 << 20, 'x');
  // A pipe holds far less than 4 MiB. If all input were written before any output was read, tee
  // would block on its full output and we on its full input.
  auto r = RunProcess({"sh", {"-c", "tee /dev/stderr"}, input, Output::kCapture});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_EQ(r->err.size(), input.size());
}

TEST(ProcessTest, ChildThatIgnoresInputDoesNotKillUs) {
  std::string input(1 << 20, 'y');
  // true exits without reading, so writing 1 MiB meets a pipe without a reader. That normally
  // raises SIGPIPE, which ends a process by default. Here the run still succeeds, because the
  // child's exit status was 0.
  auto r = RunProcess({"true", {}, input, Output::kCapture});
  EXPECT_TRUE(r);
}

TEST(ProcessTest, Failures) {
  auto exit3 = RunProcess({"sh", {"-c", "exit 3"}, std::nullopt, Output::kCapture});
  ASSERT_FALSE(exit3);
  EXPECT_EQ(exit3.error().Message(), "exit status 3");

  // A bare name is looked up in $PATH, so the wording differs from that for a path, but the errno
  // is still ENOENT.
  auto missing = RunProcess({"corvane-no-such-tool", {}, std::nullopt, Output::kDiscard});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"corvane-no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  // $$ is the shell's own process id, so the child itself dies of the signal. It wrote nothing to
  // standard error, so the message has no suffix.
  auto killed = RunProcess({"sh", {"-c", "kill -KILL $$"}, std::nullopt, Output::kCapture});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "signal: SIGKILL");
}

TEST(ProcessTest, DiscardSendsOutputNowhere) {
  auto r = RunProcess({"sh", {"-c", "echo out; echo err >&2"}, std::nullopt, Output::kDiscard});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

}  // namespace
}  // namespace corvane::base
