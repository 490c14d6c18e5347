// Tests of the host's own ground: ip's JSON read, and the members' ranges that would take the
// hub's uplink, gateway, endpoint or routes.
#include <gtest/gtest.h>

#include "wireguard/host.h"
#include "wireguard/host_internal.h"
#include "wireguard/tool.h"
#include "wireguard_fake_tools.h"

namespace corvane::wireguard {
namespace {

using base::ParsePrefix;

// A hub with an uplink 192.168.77.0/24 (gateway .254, its own .2), a management network reached
// through a router, a point-to-point link, wg0, and a route planted by hand.
constexpr const char* kAddr = R"([
 {"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host"},
                             {"family":"inet6","local":"::1","prefixlen":128,"scope":"host"}]},
 {"ifname":"eth0","addr_info":[{"family":"inet","local":"192.168.77.2","prefixlen":24},
                               {"family":"inet6","local":"fd77::2","prefixlen":64},
                               {"family":"inet6","local":"fe80::1","prefixlen":64,"scope":"link"}]},
 {"ifname":"tun0","addr_info":[{"family":"inet","local":"172.20.0.1","address":"172.20.9.9",
                                "prefixlen":32}]},
 {"ifname":"wg0","addr_info":[{"family":"inet","local":"10.10.0.1","prefixlen":24}]},
 {"ifname":"eth1","addr_info":[]}
])";
constexpr const char* kRoutes4 = R"([
 {"dst":"default","gateway":"192.168.77.254","dev":"eth0","flags":[]},
 {"dst":"192.168.77.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.168.77.2"},
 {"dst":"172.31.0.0/16","gateway":"192.168.77.1","dev":"eth0"},
 {"dst":"10.10.0.0/24","dev":"wg0","protocol":"kernel","scope":"link"},
 {"dst":"10.0.1.0/24","dev":"wg0","scope":"link"},
 {"type":"unreachable","dst":"10.0.66.0/24","flags":[]},
 {"dst":"10.10.7.1","gateway":"192.168.77.1","dev":"eth0"},
 {"dst":"198.18.0.0/15","nexthops":[{"gateway":"192.168.77.1","dev":"eth0"},
                                    {"gateway":"192.168.77.3","dev":"eth0"}]}
])";
constexpr const char* kRoutes6 = R"([
 {"dst":"fd77::/64","dev":"eth0","protocol":"kernel","metric":256},
 {"dst":"default","gateway":"fe80::9","dev":"eth0","metric":1024}
])";

// Runs the real ReadHost against the three captured listings. The runner holds a pointer to the
// local tools, so the global runTool must be put back before this returns. A failed read is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// caller then gets an empty Host.
Host host() {
  FakeTools tools;
  tools.answers = {{"ip -j addr show", kAddr},
                   {"ip -j -4 route show table main", kRoutes4},
                   {"ip -j -6 route show table main", kRoutes6}};
  const ToolRunner saved = runTool;
  runTool = tools.Runner();
  auto read = ReadHost();
  runTool = saved;
  EXPECT_TRUE(read) << read.error().Message();
  return read.value_or(Host{});
}

TEST(HostTest, IpsJsonIsRead) {
  const Host h = host();
  // Two addresses on lo, three on eth0, two on tun0 and one on wg0; eth1 has an empty list and
  // adds none.
  ASSERT_EQ(h.addresses.size(), 8u);
  EXPECT_EQ(h.addresses[2], (HostAddress{*ParsePrefix("192.168.77.2/24"), "eth0"}));
  // A point-to-point address gives its own and its peer's.
  EXPECT_EQ(h.addresses[5], (HostAddress{*ParsePrefix("172.20.0.1/32"), "tun0"}));
  EXPECT_EQ(h.addresses[6], (HostAddress{*ParsePrefix("172.20.9.9/32"), "tun0"}));
  // Nine IPv4 routes come first, then the two IPv6 ones at indexes 9 and 10. ASSERT ends the test
  // on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(h.routes.size(), 11u);
  EXPECT_EQ(h.routes[0],
            (HostRoute{*ParsePrefix("0.0.0.0/0"), "unicast", "eth0", "192.168.77.254"}));
  EXPECT_EQ(h.routes[5], (HostRoute{*ParsePrefix("10.0.66.0/24"), "unreachable", "", ""}));
  EXPECT_EQ(h.routes[6].dst, *ParsePrefix("10.10.7.1/32"));
  // Each next hop of a route with several is one route.
  EXPECT_EQ(h.routes[8].gateway, "192.168.77.3");
  EXPECT_EQ(h.routes[10], (HostRoute{*ParsePrefix("::/0"), "unicast", "eth0", "fe80::9"}));

  // Text that is not a complete JSON array must be an error, not an empty list: with no routes to
  // compare, a clash with one would go unnoticed.
  for (const char* junk : {"", "{}", "[1,", "{\"dst\":1}"}) {
    EXPECT_FALSE(parseRoutes(junk, false)) << junk;
  }
  // Entries of another shape are passed over.
  EXPECT_TRUE(parseRoutes(R"([1, {"dst": 7}, {"dst": "x"}])", false)->empty());
  EXPECT_TRUE(
      parseAddresses(R"([{"addr_info": [{"local": "1.2.3.4", "prefixlen": "8"}]}])")->empty());
}

// One venue with a tunnel address that clashes with nothing in the captured host, so that what
// HostProblems finds depends on the LAN passed in. The keys stay unset, which is enough for
// HostProblems but not for CheckApply.
mesh::Mesh inventory(std::string lan) {
  mesh::Mesh m;
  m.hub.endpoint = "192.168.77.2";
  m.venues = {{"v", "V", "10.10.1.1/32", std::move(lan), "", "omada"}};
  return m;
}

std::string problem(const mesh::Mesh& m, const Host& h) {
  const auto problems = HostProblems(m, h, {*ParsePrefix("192.168.77.2/32")});
  if (problems.empty()) return "";
  EXPECT_EQ(problems.size(), 1u);
  return problems[0].field + ": " + mesh::Describe(problems[0]);
}

TEST(HostTest, AMembersLANMayNotTakeTheHostsOwnGround) {
  const Host h = host();
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.9.0/24", ""},
      {"172.30.0.0/16", ""},
      // Inside a network the hub reaches through a router: more specific, and meant so.
      {"172.31.5.0/24", ""},
      // A range wg0 already routes, as the apply keeps it.
      {"10.0.1.0/24", ""},
      {"192.168.77.0/24",
       "lan: venue \"v\": LAN 192.168.77.0/24 holds the hub's endpoint 192.168.77.2, which the "
       "members dial"},
      {"192.168.77.128/25",
       "lan: venue \"v\": LAN 192.168.77.128/25 holds this host's default gateway 192.168.77.254 "
       "(eth0)"},
      {"192.168.77.0/25",
       "lan: venue \"v\": LAN 192.168.77.0/25 holds the hub's endpoint 192.168.77.2, which the "
       "members dial"},
      {"192.168.77.64/26",
       "lan: venue \"v\": LAN 192.168.77.64/26 lies inside 192.168.77.0/24, the network of eth0 "
       "on this host"},
      {"192.168.0.0/16",
       "lan: venue \"v\": LAN 192.168.0.0/16 holds the hub's endpoint 192.168.77.2, which the "
       "members dial"},
      {"172.20.9.9/32",
       "lan: venue \"v\": LAN 172.20.9.9/32 holds 172.20.9.9, an address of this host (tun0)"},
      {"fd77::/48",
       "lan: venue \"v\": LAN fd77::/48 holds fd77::2, an address of this host (eth0)"},
      {"fd77:0:0:0:8000::/65",
       "lan: venue \"v\": LAN fd77::8000:0:0:0/65 lies inside fd77::/64, the network of eth0 on "
       "this host"},
      // Equal to a route the host has: `ip route add` would fail with "File exists".
      {"172.31.0.0/16",
       "lan: venue \"v\": LAN 172.31.0.0/16 is already routed on this host: 172.31.0.0/16 via "
       "192.168.77.1 dev eth0"},
      {"10.0.66.0/24",
       "lan: venue \"v\": LAN 10.0.66.0/24 is already routed on this host: unreachable "
       "10.0.66.0/24"},
  };
  for (const auto& [lan, want] : cases) EXPECT_EQ(problem(inventory(lan), h), want) << lan;

  // A disabled member reaches no route; a tunnel address planted elsewhere does.
  mesh::Mesh m = inventory("192.168.77.0/24");
  // Enabled, this LAN would be reported for holding the endpoint. As problem() accepts a single
  // entry, the match below also proves that the disabled venue adds nothing.
  m.venues[0].disabled = true;
  m.venues.push_back({"w", "W", "10.10.7.1/32", "10.0.7.0/24", "", "omada"});
  EXPECT_EQ(problem(m, h),
            "address: venue \"w\": tunnel address 10.10.7.1/32 is already routed on this host: "
            "10.10.7.1/32 via 192.168.77.1 dev eth0");
}

TEST(HostTest, TheTunnelNetworkMayNotBeTheUplinks) {
  Host h = host();
  h.addresses.push_back({*ParsePrefix("10.10.200.5/24"), "eth1"});
  const auto problems = HostProblems(inventory("10.0.9.0/24"), h, {});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(mesh::Describe(problems[0]),
            "hub: the tunnel network 10.10.0.0/16 overlaps 10.10.200.0/24, the network of eth1 on "
            "this host");
}

TEST(HostTest, CheckApplyReadsTheHostOnlyForASoundInventory) {
  FakeTools tools;
  tools.answers = {{"ip -j addr show", kAddr},
                   {"ip -j -4 route show table main", kRoutes4},
                   {"ip -j -6 route show table main", kRoutes6}};
  const ToolRunner saved_runner = runTool;
  const auto saved_resolve = resolveEndpoint;
  runTool = tools.Runner();
  std::vector<std::string> resolved;
  resolveEndpoint = [&](const std::string& name) {
    resolved.push_back(name);
    return std::vector<base::Prefix>{*ParsePrefix("192.168.77.2/32")};
  };
  mesh::Mesh m = inventory("192.168.77.0/24");
  m.hub = {"10.10.0.1/24",    51820, "192.168.77.2",
           "hub.example.net", "/k",  std::string(42, 'H') + "A="};
  // 42 characters, "A" and "=" make the 44 of a base64 key of 32 bytes. Both keys must pass, or
  // the inventory's own problems would end the check before the host is read.
  m.venues[0].public_key = std::string(42, 'V') + "A=";
  auto s = CheckApply(m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "the inventory has problems:\n  venue \"v\": LAN 192.168.77.0/24 holds the hub's "
            "endpoint 192.168.77.2, which the members dial");
  EXPECT_EQ(resolved, (std::vector<std::string>{"hub.example.net", "192.168.77.2"}));
  EXPECT_EQ(tools.Lines().size(), 3u);

  // The inventory's own problems first, without a look at the host.
  tools.runs.clear();
  // The LAN still clashes with the uplink here, so an error about the key and an empty run list
  // show that the host check was not reached.
  m.venues[0].public_key = "K";
  EXPECT_TRUE(CheckApply(m).error().Message().starts_with(
      "the inventory has problems:\n  venue \"v\": invalid public key"));
  EXPECT_TRUE(tools.runs.empty());

  m.venues[0].public_key = std::string(42, 'V') + "A=";
  m.venues[0].lan = "10.0.9.0/24";
  EXPECT_TRUE(CheckApply(m));
  // Without an answer the fake fails this one command. The same inventory passed just before, so
  // the check must fail outright rather than judge by the IPv4 routes alone.
  tools.answers.erase("ip -j -6 route show table main");
  EXPECT_EQ(CheckApply(m).error().Message(), "ip route show: exit status 1");
  runTool = saved_runner;
  resolveEndpoint = saved_resolve;
}

}  // namespace
}  // namespace corvane::wireguard
