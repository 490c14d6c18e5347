// Tests of the machine-readable outputs: status as JSON and as Prometheus metrics, the apply
// plan in words and as JSON, and the member lists as JSON.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/apply.h"
#include "cli/members.h"
#include "cli/status.h"

namespace corvane::cli {
namespace {

using wireguard::PeerReport;

// Status output gives handshake times in local time, so the fixture fixes the time zone for each
// test and puts the old one back. TZ belongs to the whole process, and a leftover value would
// reach later tests.
class OutputTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied before setenv, which may invalidate the pointer from getenv. The
    // optional keeps an unset TZ apart from one set to the empty string.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX counts offsets westward, so CET-1 is one hour ahead of UTC. The daylight saving rules
    // are spelled out in the string, which makes the result independent of an installed zone
    // database.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

// One peer has each field filled and a byte counter at the largest unsigned 64-bit value; one has
// never shaken hands and has no endpoint; one is a stranger without name or address.
std::vector<PeerReport> peers() {
  return {{.name = "north",
           .type = "venue",
           .address = "10.10.1.1",
           .public_key = "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm9ydA=",
           .endpoint = "192.0.2.11:51820",
           .allowed_ips = {"10.10.1.1/32", "10.0.1.0/24"},
           .latest_handshake = 1765880000,
           .received_bytes = 1596,
           .sent_bytes = 18446744073709551615u},
          {.name = "brimlet-7",
           .type = "brimlet",
           .address = "10.10.100.7",
           .public_key = "YnJpbWxldDdicmltbGV0N2JyaW1sZXQ3YnJpbWxldDdicg=",
           .allowed_ips = {"10.10.100.7/32"}},
          {.type = "unknown",
           .public_key = "c3RyYW5nZXI=",
           .endpoint = "198.51.100.4:1234",
           .latest_handshake = 1765879000,
           .received_bytes = 10,
           .sent_bytes = 20}};
}

// With now at 1765880042, the first handshake is 42 seconds old and counts as online, the third is
// 1042 seconds old and does not. Missing text and times become null, while counters stay 0 and an
// empty range list stays []. The largest counter must come out in full digits, neither negative
// nor rounded.
TEST_F(OutputTest, StatusJSON) {
  EXPECT_EQ(StatusJSON(peers(), 1765880042), R"([
  {
    "name": "north",
    "type": "venue",
    "address": "10.10.1.1",
    "public_key": "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm9ydA=",
    "endpoint": "192.0.2.11:51820",
    "allowed_ips": [
      "10.10.1.1/32",
      "10.0.1.0/24"
    ],
    "latest_handshake": "2025-12-16T11:13:20+01:00",
    "seconds_since_handshake": 42,
    "received_bytes": 1596,
    "sent_bytes": 18446744073709551615,
    "online": true
  },
  {
    "name": "brimlet-7",
    "type": "brimlet",
    "address": "10.10.100.7",
    "public_key": "YnJpbWxldDdicmltbGV0N2JyaW1sZXQ3YnJpbWxldDdicg=",
    "endpoint": null,
    "allowed_ips": [
      "10.10.100.7/32"
    ],
    "latest_handshake": null,
    "seconds_since_handshake": null,
    "received_bytes": 0,
    "sent_bytes": 0,
    "online": false
  },
  {
    "name": null,
    "type": "unknown",
    "address": null,
    "public_key": "c3RyYW5nZXI=",
    "endpoint": "198.51.100.4:1234",
    "allowed_ips": [],
    "latest_handshake": "2025-12-16T10:56:40+01:00",
    "seconds_since_handshake": 1042,
    "received_bytes": 10,
    "sent_bytes": 20,
    "online": false
  }
]
)");
  EXPECT_EQ(StatusJSON({}, 0), "[]\n");
}

TEST_F(OutputTest, StatusMetrics) {
  mesh::Mesh m;
  // Member counts come from the mesh, not from the peers: two venues are expected although the
  // peer list holds one.
  m.venues.resize(2);
  m.brimlet.resize(1);
  const std::string text = StatusMetrics(peers(), m, 3, 1765880042);
  const std::string north =
      R"({interface="wg0",public_key="bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm9ydA=",)"
      R"(allowed_ips="10.10.1.1/32,10.0.1.0/24",name="north",type="venue"})";
  // Lines are matched up to their line break, so a value with extra digits would fail. A peer
  // without a handshake has the sample 0 here, where the JSON has null, and a type without members
  // still gets its sample.
  for (const std::string& line : std::vector<std::string>{
           "# TYPE wireguard_sent_bytes_total counter\n",
           "wireguard_sent_bytes_total" + north + " 18446744073709551615\n",
           "wireguard_received_bytes_total" + north + " 1596\n",
           "# TYPE wireguard_latest_handshake_seconds gauge\n",
           "wireguard_latest_handshake_seconds" + north + " 1765880000\n",
           std::string(
               "wireguard_latest_handshake_seconds{interface=\"wg0\",public_key=\"YnJpbWxldDdi"
               "cmltbGV0N2JyaW1sZXQ3YnJpbWxldDdicg=\",allowed_ips=\"10.10.100.7/32\",name=\""
               "brimlet-7\",type=\"brimlet\"} 0\n"),
           "corvane_peer_online" + north + " 1\n",
           std::string("corvane_peer_online{interface=\"wg0\",public_key=\"c3RyYW5nZXI=\","
                       "allowed_ips=\"\",name=\"\",type=\"unknown\"} 0\n"),
           std::string("corvane_members{type=\"venue\"} 2\ncorvane_members{type=\"quennet\"} 0\n"
                       "corvane_members{type=\"brimlet\"} 1\n"),
           std::string("# TYPE corvane_requests_pending gauge\ncorvane_requests_pending 3\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  // Every family has its HELP and TYPE line, before its samples.
  for (const char* family : {"wireguard_sent_bytes_total", "wireguard_received_bytes_total",
                             "wireguard_latest_handshake_seconds", "corvane_peer_online",
                             "corvane_members", "corvane_requests_pending"}) {
    const size_t help = text.find(std::string("# HELP ") + family + " ");
    ASSERT_NE(help, std::string::npos) << family;
    // The line break before the name finds the first sample, as in HELP and TYPE lines the name
    // does not start the line.
    EXPECT_LT(help, text.find(std::string("\n") + family));
  }
}

TEST_F(OutputTest, OddNamesStayValidJSONAndExpositionText) {
  std::vector<PeerReport> odd = peers();
  // Holds what each format must escape (quotes, a backslash, a line break), valid multi-byte
  // characters that must pass unchanged, and the byte 0xFF, which is not UTF-8 and must become
  // U+FFFD in both outputs. Without that replacement the JSON parse below would throw.
  const std::string name = "Quay \"7\" \\ back\nslash \xE2\x80\x94 Z\xC3\xBCrich \xff";
  odd[0].name = name;
  auto parsed = nlohmann::json::parse(StatusJSON(odd, 0));
  EXPECT_EQ(parsed[0]["name"], "Quay \"7\" \\ back\nslash \xE2\x80\x94 Z\xC3\xBCrich \xEF\xBF\xBD");
  const std::string text = StatusMetrics(odd, mesh::Mesh{}, 0, 0);
  EXPECT_NE(text.find(R"(name="Quay \"7\" \\ back\nslash — Zürich �",type="venue"})"),
            std::string::npos)
      << text;
  // No raw line break inside a sample: every line is a comment or a sample.
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // An unescaped break in the name would leave a line starting with "slash", which matches none
    // of these prefixes.
    EXPECT_TRUE(line.starts_with("# ") || line.starts_with("wireguard_") ||
                line.starts_with("corvane_"))
        << line;
    start = end + 1;
  }
}

wireguard::ApplyPlan plan() {
  return {.addresses = {"10.10.0.1/24"},
          .listen_port = 51821,
          .settings = {{"listen_port", "51820", "51821", true}},
          .added = {{.name = "late",
                     .type = "venue",
                     .public_key = "KEY-L",
                     .allowed_ips = {"10.10.6.1/32", "10.0.6.0/24"}}},
          .removed = {{.type = "unknown", .public_key = "KEY-GONE", .allowed_ips = {}}},
          .changed = {{.name = "quennet-50",
                       .type = "quennet",
                       .public_key = "KEY-Q",
                       .allowed_ips = {"10.10.50.1/32"},
                       .live_allowed_ips = {"10.10.50.1/32", "10.0.50.0/24"}}},
          .unchanged = 4,
          .routes_added = {"10.10.6.1/32", "10.0.6.0/24"},
          .routes_removed = {"10.0.50.0/24"}};
}

// A peer without a name is shown by its public key and an empty range list as (none). Changes read
// from live to configured, so quennet-50 loses its second range.
TEST_F(OutputTest, PlanInWords) {
  EXPECT_EQ(PlanText(plan()),
            "wg0 is up: apply would write /etc/wireguard/wg0.conf and synchronise wg0 in place.\n"
            "Listen port: 51820 -> 51821, changed in place. Members reach the hub at the port "
            "their configuration names: give each its new configuration (`corvane venue config "
            "NAME`, and likewise for quennet and brimlet units).\n"
            "Peers to add (1):\n"
            "  venue  late  10.10.6.1/32, 10.0.6.0/24\n"
            "Peers to remove (1):\n"
            "  unknown  KEY-GONE  (none)\n"
            "Peers whose allowed ranges change (1):\n"
            "  quennet  quennet-50  10.10.50.1/32, 10.0.50.0/24 -> 10.10.50.1/32\n"
            "Routes to add through wg0 (2):\n"
            "  10.10.6.1/32\n"
            "  10.0.6.0/24\n"
            "Routes to remove from wg0 (1):\n"
            "  10.0.50.0/24\n"
            "Peers unchanged: 4.\n");
  // Sections without entries are left out, and with no change at all a single sentence replaces
  // them.
  EXPECT_EQ(PlanText({.unchanged = 3}),
            "wg0 is up: apply would write /etc/wireguard/wg0.conf and synchronise wg0 in place.\n"
            "Nothing would change: 3 peers as configured.\n");
  // When the interface has to be created, the address and port are named in the opening sentence.
  // With the settings cleared, the peer list must follow directly, without the paragraph on the
  // listen port.
  wireguard::ApplyPlan up = plan();
  up.bring_up = true;
  up.settings.clear();
  EXPECT_TRUE(PlanText(up).starts_with(
      "wg0 does not exist: apply would write /etc/wireguard/wg0.conf and bring wg0 up with "
      "`wg-quick up wg0` (address 10.10.0.1/24, listen port 51821).\nPeers to add (1):\n"));
}

TEST_F(OutputTest, PlanAsJSON) {
  auto j = nlohmann::json::parse(PlanJSON(plan()));
  EXPECT_EQ(j["interface"], "wg0");
  EXPECT_EQ(j["action"], "sync");
  EXPECT_EQ(j["changes"], true);
  EXPECT_EQ(j["listen_port"], 51821);
  // The plan holds both ports as text, but the JSON must give them as numbers so that a consumer
  // can compare them with listen_port.
  EXPECT_EQ(j["settings"][0], nlohmann::json({{"setting", "listen_port"},
                                              {"live", 51820},
                                              {"configured", 51821},
                                              {"applied_in_place", true}}));
  EXPECT_EQ(j["peers_added"][0]["name"], "late");
  EXPECT_TRUE(j["peers_removed"][0]["name"].is_null());
  EXPECT_EQ(j["peers_removed"][0]["public_key"], "KEY-GONE");
  EXPECT_EQ(j["peers_changed"][0]["live_allowed_ips"].size(), 2u);
  // Live ranges are given for changed peers, where they differ from the configured ones; an added
  // peer has none, so the key is absent, not empty.
  EXPECT_FALSE(j["peers_added"][0].contains("live_allowed_ips"));
  EXPECT_EQ(j["peers_unchanged"], 4);
  EXPECT_EQ(j["routes_removed"], nlohmann::json::array({"10.0.50.0/24"}));
  EXPECT_EQ(nlohmann::json::parse(PlanJSON({}))["changes"], false);
}

TEST_F(OutputTest, MemberListsAsJSONAndTables) {
  mesh::Mesh m;
  // The reference stays valid because no further venue is added; growing the vector could move its
  // elements.
  mesh::Venue& v = m.venues.emplace_back();
  v.name = "north", v.location = "North Quay", v.address = "10.10.1.1/32", v.lan = "10.0.1.0/24";
  v.public_key = "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm9ydA=", v.guard_type = "omada";
  EXPECT_EQ(MemberList("venue", m, Format::kJson), R"([
  {
    "name": "north",
    "location": "North Quay",
    "address": "10.10.1.1/32",
    "lan": "10.0.1.0/24",
    "public_key": "bm9ydGhub3J0aG5vcnRobm9ydGhub3J0aG5vcnRobm9ydA=",
    "guard_type": "omada"
  }
]
)");
  // Columns are as wide as their longest cell plus two spaces. The table cuts the key to 12
  // characters and "...", while the JSON above keeps it whole for use by programs.
  EXPECT_EQ(MemberList("venue", m, Format::kTable),
            "NAME   LOCATION    ADDRESS       LAN          GUARD  PUBLIC KEY\n"
            "north  North Quay  10.10.1.1/32  10.0.1.0/24  omada  bm9ydGhub3J0...\n");
  // An empty list stays parseable as [] in JSON, but is a sentence in the table format, where a
  // bare header would tell a reader little.
  EXPECT_EQ(MemberList("quennet", m, Format::kJson), "[]\n");
  EXPECT_EQ(MemberList("brimlet", m, Format::kTable), "No Tarnel Brimlet units configured.\n");
}

}  // namespace
}  // namespace corvane::cli
