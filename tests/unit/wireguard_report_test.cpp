// Tests of the machine-readable peer report: `wg show wg0 dump` read and matched against the
// inventory, malformed dumps refused without quoting them, and the online threshold.
#include <gtest/gtest.h>

#include "wireguard/report.h"
#include "wireguard/tool_internal.h"
#include "wireguard_fake_tools.h"

namespace corvane::wireguard {
namespace {

// As `wg show wg0 dump` printed it for a hub with four peers (keys shortened where irrelevant).
constexpr const char* kDump =
    "cHJpdmF0ZS1rZXktb2YtdGhlLWh1Yi1uZXZlci1zaG93bj0="
    "\tSFVCcHViSFVCcHViSFVCcHViSFVCcHViSFVCcHViSFVCcHU=\t"
    "51820\toff\n"
    "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm9ydA=\t(none)\t192.0.2.11:51820\t"
    "10.10.1.1/32,10.0.1.0/24\t1765880000\t1596\t3428\t25\n"
    "cXVlbm5ldDUwcXVlbm5ldDUwcXVlbm5ldDUwcXVlbm5ldA=\t(none)\t[2001:db8::7]:40000\t"
    "10.10.50.1/32,10.0.50.0/24\t1765879000\t18446744073709551615\t0\toff\n"
    "YnJpbWxldDdicmltbGV0N2JyaW1sZXQ3YnJpbWxldDdicg=\t(none)\t(none)\t10.10.100.7/"
    "32\t0\t0\t0\toff\n"
    "c3RyYW5nZXJzdHJhbmdlcnN0cmFuZ2Vyc3RyYW5nZXJzdA=\t(none)\t198.51.100.4:1234\t(none)\t"
    "1765880100\t10\t20\toff\n";

// One member of each kind, with the keys and tunnel addresses of the first three peers in kDump.
// The fourth peer is left out on purpose, to be reported as unknown.
mesh::Mesh inventory() {
  mesh::Mesh m;
  mesh::Venue& v = m.venues.emplace_back();
  v.name = "north", v.address = "10.10.1.1/32";
  v.public_key = "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm9ydA=";
  mesh::Quennet& q = m.quennet.emplace_back();
  q.id = "50", q.address = "10.10.50.1/32";
  q.public_key = "cXVlbm5ldDUwcXVlbm5ldDUwcXVlbm5ldDUwcXVlbm5ldA=";
  mesh::Brimlet& b = m.brimlet.emplace_back();
  b.id = "7", b.address = "10.10.100.7/32";
  b.public_key = "YnJpbWxldDdicmltbGV0N2JyaW1sZXQ3YnJpbWxldDdicg=";
  return m;
}

TEST(ReportTest, CapturedDumpGivesExactFiguresMatchedToMembers) {
  auto peers = ReportFromDump(inventory(), kDump);
  ASSERT_TRUE(peers) << peers.error().Message();
  ASSERT_EQ(peers->size(), 4u);
  const PeerReport& north = (*peers)[0];
  // The comma-separated allowed IPs come back as a list, and the member's address without its /32.
  // Peers keep the order of the dump, with the interface line not counted as one.
  EXPECT_EQ(north, (PeerReport{.name = "north",
                               .type = "venue",
                               .address = "10.10.1.1",
                               .public_key = "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm9ydA=",
                               .endpoint = "192.0.2.11:51820",
                               .allowed_ips = {"10.10.1.1/32", "10.0.1.0/24"},
                               .latest_handshake = 1765880000,
                               .received_bytes = 1596,
                               .sent_bytes = 3428}));
  EXPECT_EQ((*peers)[1].name, "quennet-50");
  EXPECT_EQ((*peers)[1].endpoint, "[2001:db8::7]:40000");
  // This is 2^64 - 1, the largest value the field can hold; a signed or floating-point step on the
  // way would change it.
  EXPECT_EQ((*peers)[1].received_bytes, 18446744073709551615u);  // exact, however large
  const PeerReport& never = (*peers)[2];
  EXPECT_EQ(never.name, "brimlet-7");
  // The dump's "(none)" becomes an empty string, so callers need not know wg's word for it.
  EXPECT_EQ(never.endpoint, "");
  EXPECT_EQ(never.latest_handshake, 0u);
  const PeerReport& stranger = (*peers)[3];
  EXPECT_EQ(stranger.name, "");
  EXPECT_EQ(stranger.type, "unknown");
  EXPECT_EQ(stranger.address, "");
  EXPECT_TRUE(stranger.allowed_ips.empty());
}

TEST(ReportTest, OnlineMeansAHandshakeAtMostThreeMinutesOld) {
  PeerReport p{.latest_handshake = 1000};
  struct Case {
    int64_t now;
    std::optional<uint64_t> since;
    bool online;
  };
  // The limit is inclusive: 1180 - 1000 = 180 seconds is online, 181 is not. At 990 the difference
  // is -10 and must be held at 0; wrapped round as unsigned it would be a huge age and the peer
  // would look offline.
  const Case cases[] = {{1000, 0, true},
                        {1180, 180, true},
                        {1181, 181, false},
                        {990, 0, true},  // a handshake stamped after the clock: just now
                        {5000, 4000, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(p.SecondsSinceHandshake(c.now), c.since) << c.now;
    EXPECT_EQ(p.Online(c.now), c.online) << c.now;
  }
  PeerReport never;
  EXPECT_EQ(never.SecondsSinceHandshake(1000), std::nullopt);
  // Clock 0 is the telling case: a handshake of 0 taken as a real time would be 0 seconds old and
  // count as online.
  EXPECT_FALSE(never.Online(0));
}

TEST(ReportTest, MalformedDumpsFailNamingTheLineWithoutQuotingIt) {
  struct Case {
    std::string dump;
    std::string message;
  };
  // The first field of the interface line is the hub's private key, so SECRET stands where a
  // message must not quote from.
  const std::string iface = "SECRET\tpub\t51820\toff\n";
  const Case cases[] = {
      {"", "reading wg show dump: no interface line"},
      {"\n\n", "reading wg show dump: no interface line"},
      {"SECRET\tpub\t51820\n",
       "reading wg show dump: line 1: 3 tab-separated fields instead of the 4 of the interface "
       "line"},
      {"SECRET\tpub\tport\toff\n", "reading wg show dump: line 1: the listen port is not a number"},
      {iface + "k\t(none)\t(none)\t(none)\t0\t0\t0\n",
       "reading wg show dump: line 2: 7 tab-separated fields instead of the 8 of a peer line"},
      {iface + "k\ta\tb\tc\t0\t0\t0\toff\textra\tmore\n",
       "reading wg show dump: line 2: more than 8 tab-separated fields instead of the 8 of a peer "
       "line"},
      {iface + "\nk\t(none)\t(none)\t(none)\t-1\t0\t0\toff\n",
       "reading wg show dump: line 3: the latest handshake is not a number"},
      {iface + "k\t(none)\t(none)\t(none)\t0\t1e3\t0\toff\n",
       "reading wg show dump: line 2: the received byte count is not a number"},
      {iface + "k\t(none)\t(none)\t(none)\t0\t0\t18446744073709551616\toff\n",
       "reading wg show dump: line 2: the sent byte count is not a number"},
      // The human-readable report is not a dump.
      {"interface: wg0\n  public key: x\n",
       "reading wg show dump: line 1: 1 tab-separated "
       "fields instead of the 4 of the interface line"},
  };
  for (const Case& c : cases) {
    auto peers = ReportFromDump(inventory(), c.dump);
    ASSERT_FALSE(peers) << c.dump;
    EXPECT_EQ(peers.error().Message(), c.message);
    EXPECT_EQ(peers.error().Message().find("SECRET"), std::string::npos);
  }
}

TEST(ReportTest, ReportRunsTheDumpAndWrapsItsFailure) {
  FakeTools tools;
  const ToolRunner saved = runTool;
  runTool = tools.Runner();
  // No answer is set yet, so this run fails. The runner looks in tools.answers at the time of the
  // call, which is why adding the dump afterwards is enough for the second run.
  auto failed = Report(inventory());
  tools.answers["wg show wg0 dump"] = kDump;
  auto peers = Report(inventory());
  // Put back before the first ASSERT, so that a failing one cannot return with runTool still
  // pointing at the local tools.
  runTool = saved;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "wg show: exit status 1");
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 4u);
  EXPECT_EQ(tools.Lines(), (std::vector<std::string>{"wg show wg0 dump", "wg show wg0 dump"}));
  // The dump starts with the hub's private key, so its output has to be captured and not passed
  // through to the terminal or a log.
  EXPECT_EQ(tools.runs[0].output, base::Output::kCapture);
}

}  // namespace
}  // namespace corvane::wireguard
