// Tests of the member side's own pieces: the lines a refresh reports, the enrolment state kept
// between runs, and what the hub's answers are taken to mean.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "join/join_internal.h"
#include "join/state_internal.h"

namespace corvane::join {
namespace {

namespace fs = std::filesystem;

// Each case diffs the same `conf` against another text. The inserted "# new" case expects one
// added line and nothing removed, so the diff must realign after an insertion; a comparison by
// position would report each later line as changed.
TEST(JoinTest, TheLinesThatChangedInTheirOrder) {
  const std::string conf = "[Interface]\nAddress = A\n\n[Peer]\nEndpoint = h:1\nKeep = 25\n";
  struct Case {
    std::string after;
    std::vector<std::string> removed, added;
  };
  // An empty string in `removed` is a blank line: cutting the [Peer] section takes the separator
  // before it along, and that counts as a line of its own. In the last case the input is
  // `privatekey=SECRET`, so the masking has to recognise the key in lower case and without spaces
  // round the equals sign.
  const Case cases[] = {
      {conf, {}, {}},
      {"[Interface]\nAddress = A\n\n[Peer]\nEndpoint = h:2\nKeep = 25\n",
       {"Endpoint = h:1"},
       {"Endpoint = h:2"}},
      {"# new\n" + conf, {}, {"# new"}},
      {"[Interface]\nAddress = B\n\n[Peer]\nEndpoint = h:2\nKeep = 25\n",
       {"Address = A", "Endpoint = h:1"},
       {"Address = B", "Endpoint = h:2"}},
      {"[Interface]\nAddress = A\n", {"", "[Peer]", "Endpoint = h:1", "Keep = 25"}, {}},
      // A private key that changed is said to, never shown.
      {"[Interface]\nAddress = A\nprivatekey=SECRET\n\n[Peer]\nEndpoint = h:1\nKeep = 25\n",
       {},
       {"PrivateKey = (not shown)"}},
  };
  for (const Case& c : cases) {
    const detail::LineChanges d = detail::DiffLines(conf, c.after);
    EXPECT_EQ(d.removed, c.removed) << c.after;
    EXPECT_EQ(d.added, c.added) << c.after;
  }
}

// Gives a test a private directory on the real file system, made before the body and removed with
// its contents afterwards, even when an ASSERT ends the body early.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("corvane-join-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The steps build on each other: the load of an absent file must precede the first save, and the
// damaged file comes last because writing it destroys the saved enrolment.
TEST_F(StateTest, AnEnrolmentIsKeptOwnerOnlyAndReadBackWhole) {
  const std::string path = InterfaceStatePath(dir_.string(), "corvane0");
  EXPECT_EQ(path, (dir_ / "corvane0.yaml").string());
  auto none = LoadEnrollment(path);
  ASSERT_TRUE(none.has_value());
  // The outer result says whether reading worked, the inner optional whether there was an
  // enrolment. A missing file is thus a success with nothing in it, not an error.
  EXPECT_FALSE(none->has_value());

  // Some values are awkward in YAML: written without quotes, "007" could be read back as a number,
  // and the colon and space in "North: Quay" would look like a nested key. The comparison after
  // loading fails if either is altered.
  const Enrollment e{.machine_id = "m1",
                     .api_url = "https://hub:8443",
                     .pin = "sha256//x",
                     .peer_type = "venue",
                     .name = "007",
                     .location = "North: Quay",
                     .interface = "corvane0",
                     .private_key = "PRIV=",
                     .public_key = "PUB=",
                     .request = "req-0000000a",
                     .request_token = "tok",
                     .config_written = true,
                     .created_at = base::Now()};
  ASSERT_TRUE(SaveEnrollment(e, path).has_value());
  // An exact comparison of the permission bits, 0600: a group or other bit fails it just as a
  // missing owner bit does.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = LoadEnrollment(path);
  ASSERT_TRUE(back.has_value() && back->has_value()) << back.error().Message();
  EXPECT_EQ(**back, e);

  // The state files: enrolments of interfaces and of devices handed over, not a save's
  // temporary file or anything else.
  const std::string printed = PrintStatePath(dir_.string(), "https://hub:8443", "brimlet", "a/b");
  // The last argument holds a slash, which must not turn into a subdirectory, so the parent of the
  // path still has to be the state directory.
  EXPECT_EQ(fs::path(printed).parent_path(), dir_);
  EXPECT_TRUE(fs::path(printed).filename().string().starts_with("print-brimlet-"));
  // Two hubs must not share a state file for the same device, so the hub's URL has to change the
  // path.
  EXPECT_NE(printed, PrintStatePath(dir_.string(), "https://other:8443", "brimlet", "a/b"));
  ASSERT_TRUE(SaveEnrollment(e, printed).has_value());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the directory is listed.
  std::ofstream(dir_ / ".corvane0.yaml.tmp-1-2-3") << "x";
  std::ofstream(dir_ / "notes.txt") << "x";
  auto files = StateFiles(dir_.string());
  ASSERT_TRUE(files.has_value());
  // Vector equality also checks the order: corvane0.yaml comes before the print- file.
  EXPECT_EQ(*files, (std::vector<std::string>{path, printed}));
  // A missing directory must list as empty. The fallback {"x"} makes an error fail the comparison
  // instead of passing for an empty list.
  EXPECT_EQ(StateFiles((dir_ / "missing").string()).value_or(std::vector<std::string>{"x"}),
            std::vector<std::string>{});

  // Opening the stream truncates the enrolment saved earlier, and the bracket left open makes the
  // new content invalid YAML.
  std::ofstream(path) << "machine_id: [\n";
  auto damaged = LoadEnrollment(path);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().Message().starts_with("reading enrolment state " + path + ": "));
}

TEST(JoinTest, WhatTheHubsAnswersMostLikelyMean) {
  const Enrollment invited{.peer_type = "brimlet", .name = "7", .invitation = "inv-0000000b"};
  const Enrollment shared{.peer_type = "venue", .name = "mill"};
  // Wraps the message in the hub's JSON error form without escaping it, so a message with quotes
  // or control characters must arrive already JSON-escaped, as the raw string with \" below does.
  const auto refused = [](long status, std::string message, const Enrollment& e) {
    return detail::Refused(Answer{status, "{\"error\":\"" + message + "\"}\n"}, e).Message();
  };
  EXPECT_TRUE(refused(401, "invalid token", invited)
                  .starts_with("the hub does not take invitation inv-0000000b: most likely it "
                               "was used already"));
  // The same 401 and text as above, but this enrolment carries no invitation, so the blame moves
  // to the API token.
  EXPECT_TRUE(refused(401, "invalid token", shared)
                  .starts_with("the hub refused the API token (invalid token): --token-file "
                               "must hold"));
  EXPECT_TRUE(refused(409, R"(pending request already exists for venue \"mill\")", shared)
                  .starts_with("the hub refused the registration of venue \"mill\": pending "
                               "request already exists for venue \"mill\". If an earlier "
                               "`corvane join` filed it and lost the answer"));
  // Compared whole, unlike the 409 above: a 400 gets the hub's reason and no advice after it.
  EXPECT_EQ(refused(400, "location is required for venue registration", shared),
            "the hub refused the registration of venue \"mill\": location is required for venue "
            "registration");
  EXPECT_EQ(refused(429, "too many pending requests", shared),
            "the hub turns this machine away for now (too many pending requests): try again "
            "later");
  // An answer that is no JSON (a proxy's) is told by its first line.
  EXPECT_TRUE(detail::Refused(Answer{502, "Bad Gateway\n"}, shared)
                  .Message()
                  .starts_with("the hub's API answered 502 (Bad Gateway); the hub's log"));
  EXPECT_TRUE(detail::Refused(Answer{500, ""}, shared)
                  .Message()
                  .starts_with("the hub's API answered 500; the hub's log"));
  // What the server says reaches a terminal quoted when it holds its controls.
  EXPECT_EQ((Answer{502, "\x1b]0;owned\x07\n"}.Error()), "\"\\x1b]0;owned\\a\"");
  EXPECT_EQ(refused(400, "bad\\u001b[2J", shared),
            "the hub refused the registration of venue \"mill\": \"bad\\x1b[2J\"");
  EXPECT_EQ((Answer{200, std::string(300, 'x')}.Excerpt()), std::string(200, 'x'));
  EXPECT_FALSE(detail::Expired(invited, base::Now()).has_value());  // no token left to spend
  Enrollment waiting = invited;
  waiting.invitation_token = "t";
  // The expiry is taken just before the check and may equal its time, so an invitation has to
  // count as expired from that very second on. The 60 added below leave room for a slow run.
  waiting.invitation_expires_at = base::Now();
  EXPECT_TRUE(detail::Expired(waiting, base::Now()).has_value());
  waiting.invitation_expires_at.unix += 60;
  EXPECT_FALSE(detail::Expired(waiting, base::Now()).has_value());
  // `shared` sets no interface, so the command leaves the option out; a named one is spelled out.
  EXPECT_EQ(detail::ResetCommand(shared), "corvane join --reset");
  EXPECT_EQ(detail::ResetCommand(Enrollment{.interface = "wgb7"}),
            "corvane join --reset --interface wgb7");
}

}  // namespace
}  // namespace corvane::join
