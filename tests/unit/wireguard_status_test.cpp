// Tests of the peer status report: parsing `wg show` and matching keys.
#include <gtest/gtest.h>

#include "wg_show_example.h"
#include "wireguard/status.h"
#include "wireguard/status_internal.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {
namespace {

using test::addMember;
using test::exampleMesh;
using test::kReport;

// Checks the path from the text of `wg show` through parsed peers to status rows joined with mesh
// records by public key. The parser and the key map are tested directly, StatusFromOutput is given
// its text, and Status gets its text by running the tool. All tests share the runTool variable, so
// the fixture saves it before each test body and puts it back afterwards.
class StatusTest : public testing::Test {
 protected:
  // Runs even when an ASSERT leaves the body early, so a replacement that captured the body's
  // locals by reference does not reach the next test.
  void TearDown() override { runTool = saved_; }
  ToolRunner saved_ = runTool;
};

TEST_F(StatusTest, ParseSkipsWhatIsNotAPeerField) {
  struct Case {
    const char* text;
    std::vector<rawPeer> want;
  };
  // A transfer value counts only when its commas give exactly two parts: "1, 2, 3" sets neither
  // field, while "1 KiB received," gives a received part and an empty sent part.
  const Case cases[] = {
      {"", {}},
      {"interface: wg0\n  listening port: 51820\n", {}},
      // A label capitalised differently, or not at the start, does not open a peer.
      {"Peer: A\n  endpoint: 1.2.3.4:5\n", {}},
      {"the peer: A\n", {}},
      {"peer: A", {{.public_key = "A"}}},
      {"peer:A\r\n\tendpoint:   e:1  \n", {{.public_key = "A", .endpoint = "e:1"}}},
      // The last value of a label wins; unknown labels and blank lines change nothing.
      {"peer: A\nendpoint: x\nendpoint: y\npreshared key: (hidden)\n\n",
       {{.public_key = "A", .endpoint = "y"}}},
      {"peer: A\ntransfer: 1 KiB received\n", {{.public_key = "A"}}},
      {"peer: A\ntransfer: 1, 2, 3\n", {{.public_key = "A"}}},
      {"peer: A\ntransfer: 1 KiB received,\n",
       {{.public_key = "A", .transfer_rx = "1 KiB received"}}},
      {"peer: A\ntransfer: a , b \nallowed ips: (none)\npeer: A\n",
       {{.public_key = "A", .transfer_rx = "a", .transfer_tx = "b", .allowed_ips = "(none)"},
        {.public_key = "A"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseWgShow(c.text), c.want) << c.text;
}

TEST_F(StatusTest, RowsForUnusualBlocks) {
  mesh::Mesh m = exampleMesh();
  // Gives the bare "peer:" block below a record with an equally empty key that it could match.
  addMember(m.venues, "keyless", "10.10.4.1/32", "");
  auto rows = StatusFromOutput(m,
                               "peer: KEY-N\n"
                               "peer: NOBODY\n"
                               "peer:\n"
                               "peer: OTHER\nallowed ips: 10.10.3.1/32, 10.0.3.0/24\n"
                               "transfer: 1 KiB received,\n");
  ASSERT_TRUE(rows);
  const std::string off = "\u2014 (offline)";
  const std::vector<PeerStatus> want = {
      {"north", "venue", "10.10.3.1", "KEY-N", "", off, "0 / 0"},
      {"unknown", "unknown", "", "NOBODY", "", off, "0 / 0"},
      // An empty key matches no record, not even one without a key.
      {"unknown", "unknown", "", "", "", off, "0 / 0"},
      {"unknown", "unknown", "10.10.3.1/32, 10.0.3.0/24", "OTHER", "", off, "1 KiB received / "},
  };
  EXPECT_EQ(*rows, want);
}

TEST_F(StatusTest, LaterRecordWithTheSameKeyWins) {
  mesh::Mesh m;
  addMember(m.venues, "v1", "10.10.1.1/32", "K");
  addMember(m.venues, "v2", "10.10.2.1", "K");
  addMember(m.quennet, "50", "10.10.50.1/32", "Q");
  addMember(m.brimlet, "9", "10.10.100.9/32", "Q");
  auto keys = buildKeyMap(m);
  // Stops here on a wrong size, since operator[] below would insert an empty entry for a missing
  // key.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys["K"].name, "v2");
  EXPECT_EQ(keys["K"].address, "10.10.2.1");  // an address without "/" is taken whole
  EXPECT_EQ(keys["Q"].name, "brimlet-9");
  EXPECT_EQ(keys["Q"].peer_type, "brimlet");
  EXPECT_EQ(keys["Q"].address, "10.10.100.9");
}

TEST_F(StatusTest, GivenReportNeverRunsTheTool) {
  int runs = 0;
  runTool = [&](const base::ProcessRequest&) -> base::Result<base::ProcessOutput> {
    ++runs;
    return base::Fail("should not run");
  };
  // Text without a peer line is a success with no rows, not an error.
  auto rows = StatusFromOutput(exampleMesh(), "garbage\n");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(runs, 0);
}

TEST_F(StatusTest, StatusRunsWgShowAndWrapsItsFailure) {
  std::vector<base::ProcessRequest> seen;
  runTool = [&](const base::ProcessRequest& r) -> base::Result<base::ProcessOutput> {
    seen.push_back(r);
    return base::ProcessOutput{.out = kReport, .err = ""};
  };
  auto rows = Status(exampleMesh());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].program, "wg");
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"show", "wg0"}));
  EXPECT_EQ(seen[0].output, base::Output::kCapture);
  EXPECT_FALSE(seen[0].input.has_value());

  runTool = [](const base::ProcessRequest&) -> base::Result<base::ProcessOutput> {
    return base::Fail("exit status 1");
  };
  auto failed = Status(exampleMesh());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "wg show: exit status 1");
  // The prefix is added by wrapping: the cause keeps the runner's own message unchanged.
  ASSERT_NE(failed.error().Cause(), nullptr);
  EXPECT_EQ(failed.error().Cause()->Message(), "exit status 1");
}

TEST_F(StatusTest, MissingWgIsReportedWithTheSystemsReason) {
  // Copied into a string because setenv may invalidate the pointer from getenv. runTool is not
  // replaced here, so the real lookup in PATH is exercised.
  const std::string saved_path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  auto rows = Status(exampleMesh());
  // Restored before the assertions, as a failed ASSERT returns at once and would leave later tests
  // with the wrong PATH.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "wg show: exec: \"wg\": executable file not found in $PATH");
}

}  // namespace
}  // namespace corvane::wireguard
