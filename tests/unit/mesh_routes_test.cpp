// Tests of the route rules: one LAN against an inventory, the slot-made LANs of the adds, and
// the whole inventory at once.
#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/routes.h"

namespace corvane::mesh {
namespace {

// Venue "a" in slot 1 with its slot LAN, venue "b" with a LAN of its own, an IPv6 venue, the
// quennet unit "50", and a brimlet unit whose address was moved out of the tunnel network by hand.
Mesh inventory() {
  Mesh m;
  m.hub.address = "10.10.0.1/24";
  EXPECT_TRUE(m.AddVenue("a", "A", "omada", ""));
  EXPECT_TRUE(m.AddVenue("b", "B", "omada", "192.168.40.0/24"));
  EXPECT_TRUE(m.AddVenue("v6", "V6", "linuxvm", "fd00:1::/48"));
  EXPECT_TRUE(m.AddQuennet("50"));
  EXPECT_TRUE(m.AddBrimlet("7"));
  m.brimlet.push_back({"x", "192.168.99.7/32", ""});
  return m;
}

TEST(RoutesTest, OneCheckForEveryLAN) {
  const Mesh m = inventory();
  const std::pair<std::string, std::string> cases[] = {
      {"172.16.0.0/16", ""},
      {"10.0.2.0/24", ""},
      {"192.168.41.0/24", ""},
      {"100.64.0.0/16", ""},
      {"fd00:2::/48", ""},
      {"notacidr",
       "LAN \"notacidr\" is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)"},
      {"", "LAN \"\" is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)"},
      {"10.0.1.0",
       "LAN \"10.0.1.0\" is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)"},
      {"10.0.1.0/24, 0.0.0.0/0",
       "LAN \"10.0.1.0/24, 0.0.0.0/0\" is not an IPv4 or IPv6 prefix "
       "in CIDR form (e.g. 172.16.0.0/16)"},
      {"10.0.1.5/24", "LAN 10.0.1.5/24 has host bits set; did you mean 10.0.1.0/24?"},
      {"fd00:2::1/48", "LAN fd00:2::1/48 has host bits set; did you mean fd00:2::/48?"},
      {"0.0.0.0/0", "LAN 0.0.0.0/0 is the whole internet, never a member's LAN"},
      {"::/0", "LAN ::/0 is the whole internet, never a member's LAN"},
      {"10.9.8.7/0", "LAN 10.9.8.7/0 is the whole internet, never a member's LAN"},
      {"10.10.0.0/16", "LAN 10.10.0.0/16 overlaps the tunnel network 10.10.0.0/16"},
      {"10.10.5.0/24", "LAN 10.10.5.0/24 overlaps the tunnel network 10.10.0.0/16"},
      {"10.0.0.0/8", "LAN 10.0.0.0/8 overlaps the tunnel network 10.10.0.0/16"},
      {"10.0.1.0/24", "LAN 10.0.1.0/24 overlaps the LAN of venue \"a\" (10.0.1.0/24)"},
      {"10.0.1.128/25", "LAN 10.0.1.128/25 overlaps the LAN of venue \"a\" (10.0.1.0/24)"},
      {"192.168.0.0/16", "LAN 192.168.0.0/16 overlaps the LAN of venue \"b\" (192.168.40.0/24)"},
      {"fd00::/16", "LAN fd00::/16 overlaps the LAN of venue \"v6\" (fd00:1::/48)"},
      {"10.0.50.0/24", "LAN 10.0.50.0/24 overlaps the LAN of quennet \"50\" (10.0.50.0/24)"},
      {"192.168.99.0/24",
       "LAN 192.168.99.0/24 overlaps the tunnel address of brimlet \"x\" (192.168.99.7/32)"},
  };
  for (const auto& [lan, want] : cases) {
    auto s = CheckNewLAN(m, Kind::kVenue, lan);
    EXPECT_EQ(s ? "" : s.error().Message(), want) << lan;
  }
}

// The ranges a LAN may name, by who chose it: the classes refused whatever the scope, the
// private ranges, and the spellings that `ip` (strtoul with base 0: octal, hex, missing octets)
// and `wg` (inet_pton) would read differently, all refused.
TEST(RoutesTest, WhoChoseALANDecidesTheRangesItMayName) {
  using enum LANScope;
  const std::string kCIDR = " is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16)";
  const std::string kPrivate =
      " is not in a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, "
      "fc00::/7)";
  const std::string kFlag = "; a public range needs --allow-public-lan";
  struct Case {
    std::string lan;
    LANScope scope;
    std::string want;
  };
  const Case cases[] = {
      // Private ranges: every scope, a registrant's no wider than /16 or /48.
      {"192.168.7.0/24", kRegistrant, ""},
      {"172.16.0.0/16", kRegistrant, ""},
      {"100.64.9.0/24", kRegistrant, ""},
      {"fd12:3456:789a::/48", kRegistrant, ""},
      {"172.16.0.0/12", kOperator, ""},
      {"172.16.0.0/15", kRegistrant,
       "LAN 172.16.0.0/15 is wider than /16, the widest a registration may ask for"},
      {"fd00::/47", kRegistrant,
       "LAN fd00::/47 is wider than /48, the widest a registration may ask for"},
      // Public ranges: the operator's, and only with the flag.
      {"8.8.8.0/24", kRegistrant, "LAN 8.8.8.0/24" + kPrivate},
      {"8.8.8.0/24", kOperator, "LAN 8.8.8.0/24" + kPrivate + kFlag},
      {"8.8.8.0/24", kPublic, ""},
      {"151.101.0.0/16", kPublic, ""},
      {"2606:4700::/32", kOperator, "LAN 2606:4700::/32" + kPrivate + kFlag},
      {"2606:4700::/32", kPublic, ""},
      {"172.32.0.0/16", kOperator, "LAN 172.32.0.0/16" + kPrivate + kFlag},
      // Refused everywhere, flag or not, and so is every range that holds one of them.
      {"127.0.0.0/8", kPublic,
       "LAN 127.0.0.0/8 overlaps 127.0.0.0/8, the loopback range, never a "
       "member's LAN"},
      {"169.254.169.0/24", kPublic,
       "LAN 169.254.169.0/24 overlaps 169.254.0.0/16, the link-local range, never a member's LAN"},
      {"224.0.0.0/24", kPublic,
       "LAN 224.0.0.0/24 overlaps 224.0.0.0/4, the multicast range, never a member's LAN"},
      {"0.0.0.0/8", kPublic,
       "LAN 0.0.0.0/8 overlaps 0.0.0.0/8, the unspecified range, never a member's LAN"},
      {"255.255.255.255/32", kPublic,
       "LAN 255.255.255.255/32 overlaps 240.0.0.0/4, the reserved range, never a member's LAN"},
      {"203.0.113.0/25", kPublic,
       "LAN 203.0.113.0/25 overlaps 203.0.113.0/24, a documentation range, never a member's LAN"},
      {"128.0.0.0/1", kPublic,
       "LAN 128.0.0.0/1 overlaps 169.254.0.0/16, the link-local range, never a member's LAN"},
      {"::1/128", kPublic,
       "LAN ::1/128 overlaps ::1/128, the loopback address, never a member's LAN"},
      {"::/1", kPublic, "LAN ::/1 overlaps ::/128, the unspecified address, never a member's LAN"},
      {"fe80::/64", kPublic,
       "LAN fe80::/64 overlaps fe80::/10, the link-local range, never a member's LAN"},
      {"ff02::/16", kPublic,
       "LAN ff02::/16 overlaps ff00::/8, the multicast range, never a member's LAN"},
      {"2001:db8:1::/48", kPublic,
       "LAN 2001:db8:1::/48 overlaps 2001:db8::/32, a documentation range, never a member's LAN"},
      // IPv6 spellings of IPv4 ranges.
      {"::ffff:10.0.7.0/120", kPublic,
       "LAN ::ffff:10.0.7.0/120 overlaps ::ffff:0:0/96, the IPv4-mapped range, never a member's "
       "LAN"},
      {"::10.0.7.0/120", kPublic,
       "LAN ::10.0.7.0/120 overlaps ::/8, the reserved range, never a member's LAN"},
      {"64:ff9b::a00:700/120", kPublic,
       "LAN 64:ff9b::a00:700/120 overlaps ::/8, the reserved range, never a member's LAN"},
      // Spellings that `ip` reads otherwise than `wg`, or that neither reads as written.
      {"010.0.7.0/24", kPublic, "LAN \"010.0.7.0/24\"" + kCIDR},
      {"10.0.07.0/24", kPublic, "LAN \"10.0.07.0/24\"" + kCIDR},
      {"0x0a.0.7.0/24", kPublic, "LAN \"0x0a.0.7.0/24\"" + kCIDR},
      {"10.7/16", kPublic, "LAN \"10.7/16\"" + kCIDR},
      {"167772160/8", kPublic, "LAN \"167772160/8\"" + kCIDR},
      {"10.0.7.0/024", kPublic, "LAN \"10.0.7.0/024\"" + kCIDR},
      {"10.0.7.0/+24", kPublic, "LAN \"10.0.7.0/+24\"" + kCIDR},
      {" 10.0.7.0/24", kPublic, "LAN \" 10.0.7.0/24\"" + kCIDR},
      {"10.0.7.0/24 ", kPublic, "LAN \"10.0.7.0/24 \"" + kCIDR},
      {"fd00::%eth0/64", kPublic, "LAN \"fd00::%eth0/64\"" + kCIDR},
  };
  for (const Case& c : cases) {
    auto s = CheckLANForm(c.lan, c.scope);
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.lan << " " << static_cast<int>(c.scope);
  }
  EXPECT_TRUE(IsPrivateLAN("192.168.7.0/24"));
  EXPECT_FALSE(IsPrivateLAN("8.8.8.0/24"));
  EXPECT_FALSE(IsPrivateLAN("172.0.0.0/8"));  // holds a private range, lies in none
  EXPECT_FALSE(IsPrivateLAN("notacidr"));
}

TEST(RoutesTest, APublicLANIsTakenOnlyWhenAllowedAndThenMarked) {
  Mesh m = inventory();
  auto refused = m.AddVenue("dns", "D", "omada", "8.8.8.0/24");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().ends_with("; a public range needs --allow-public-lan"));
  EXPECT_FALSE(m.AddVenue("dns", "D", "omada", "8.8.8.0/24", LANScope::kRegistrant));
  auto dns = m.AddVenue("dns", "D", "omada", "8.8.8.0/24", LANScope::kPublic);
  ASSERT_TRUE(dns);
  EXPECT_TRUE((*dns)->public_lan);
  // The flag alone marks nothing: a private LAN needs no mark.
  auto priv = m.AddVenue("priv", "P", "omada", "172.17.0.0/16", LANScope::kPublic);
  ASSERT_TRUE(priv);
  EXPECT_FALSE((*priv)->public_lan);
  EXPECT_EQ(StoredScope(m, *FindMember(m, Kind::kVenue, "dns")), LANScope::kPublic);
  EXPECT_EQ(StoredScope(m, *FindMember(m, Kind::kVenue, "priv")), LANScope::kOperator);

  // A change of LAN is marked anew: back to a private one, the mark goes.
  EXPECT_FALSE(m.SetVenueLAN("priv", "9.9.9.0/24"));
  ASSERT_TRUE(m.SetVenueLAN("priv", "9.9.9.0/24", LANScope::kPublic));
  EXPECT_TRUE(m.GetVenue("priv").value()->public_lan);
  ASSERT_TRUE(m.SetVenueLAN("dns", "172.18.0.0/16"));
  EXPECT_FALSE(m.GetVenue("dns").value()->public_lan);
}

TEST(RoutesTest, AChangedLANLeavesTheMemberItselfOut) {
  const Mesh m = inventory();
  const MemberRef a = *FindMember(m, Kind::kVenue, "a");
  EXPECT_EQ(a, (MemberRef{Kind::kVenue, 0}));
  EXPECT_TRUE(CheckChangedLAN(m, a, "10.0.1.0/24"));
  EXPECT_TRUE(CheckChangedLAN(m, a, "10.0.1.0/25"));
  auto s = CheckChangedLAN(m, a, "192.168.40.0/24");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "LAN 192.168.40.0/24 overlaps the LAN of venue \"b\" (192.168.40.0/24)");
  // Another venue's check still counts "a".
  EXPECT_FALSE(CheckChangedLAN(m, *FindMember(m, Kind::kVenue, "b"), "10.0.1.0/24"));
  EXPECT_FALSE(FindMember(m, Kind::kQuennet, "a"));
  EXPECT_EQ(FindMember(m, Kind::kBrimlet, "x"), (MemberRef{Kind::kBrimlet, 1}));
}

TEST(RoutesTest, AddsRefuseALANThatBreaksTheRulesAndChangeNothing) {
  Mesh m = inventory();
  const Mesh before = m;
  auto v = m.AddVenue("c", "C", "omada", "10.0.1.0/24");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "LAN 10.0.1.0/24 overlaps the LAN of venue \"a\" (10.0.1.0/24)");
  EXPECT_FALSE(m.AddVenue("c", "C", "omada", "0.0.0.0/0"));
  EXPECT_FALSE(m.AddVenue("c", "C", "omada", "notacidr"));
  EXPECT_EQ(m.venues, before.venues);
  // The duplicate name is still reported first.
  EXPECT_EQ(m.AddVenue("a", "A", "omada", "bad").error().Message(), "venue \"a\" already exists");
}

TEST(RoutesTest, ASlotLANThatWouldClashIsRefusedWithAHint) {
  Mesh m;
  ASSERT_TRUE(m.AddVenue("a", "A", "omada", ""));              // slot 1
  ASSERT_TRUE(m.AddVenue("b", "B", "omada", "10.0.3.0/24"));   // slot 2, slot 3's LAN
  ASSERT_TRUE(m.AddVenue("m", "M", "omada", "10.0.50.0/24"));  // slot 3, quennet slot 50's
  // Slot 3 is taken by "m", so the next venue gets slot 4; remove "m" to free slot 3.
  ASSERT_TRUE(m.RemoveVenue("m"));
  auto c = m.AddVenue("c", "C", "omada", "");
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().Message(),
      "LAN 10.0.3.0/24 overlaps the LAN of venue \"b\" (10.0.3.0/24); set another with --lan");
  EXPECT_TRUE(m.AddVenue("c", "C", "omada", "172.16.3.0/24"));  // slot 3 with a LAN of its own

  ASSERT_TRUE(m.AddVenue("m", "M", "omada", "10.0.50.0/24"));
  auto q = m.AddQuennet("q");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(),
            "LAN 10.0.50.0/24 overlaps the LAN of venue \"m\" (10.0.50.0/24); an id from 50 to 99 "
            "picks another slot");
  EXPECT_TRUE(m.quennet.empty());
  auto q51 = m.AddQuennet("51");
  ASSERT_TRUE(q51);
  EXPECT_EQ((*q51)->lan, "10.0.51.0/24");
}

TEST(RoutesTest, TheOverlapsOfAWholeInventoryAreFoundAtOnce) {
  // Tunnel addresses may lie anywhere as long as no LAN holds them.
  EXPECT_TRUE(CheckRoutes(inventory()).empty());

  // As edited by hand: every kind of overlap, each reported once, in the order of the members;
  // a LAN that breaks a rule of its own (a field problem, mesh/rules.h) counts for none.
  Mesh m;
  m.venues = {
      {"a", "", "10.10.1.1/32", "10.0.1.0/24", "", "omada"},
      {"b", "", "10.10.2.1/32", "10.0.1.0/24", "", "omada"},  // a's LAN
      {"c", "", "10.10.3.1/32", "0.0.0.0/0", "", "omada"},    // its own fault only
      {"d", "", "10.10.4.1/32", "notacidr", "", "omada"},     // its own fault only
      {"g", "", "10.10.7.1", "192.168.0.0/16", "", "omada"},  // holds h's and x's
      {"h", "", "10.10.8.1/32", "192.168.40.0/24", "", "omada"},
      {"i", "", "10.10.1.1/32", "172.16.9.0/24", "", "omada"},  // a's tunnel address
  };
  m.quennet = {{"50", "10.10.50.1/32", "10.0.1.0/24", ""}};  // a's LAN again
  m.brimlet = {{"7", "10.10.100.7/32", ""}, {"x", "192.168.99.7/32", ""}};
  std::vector<std::string> got;
  for (const Problem& p : CheckRoutes(m)) got.push_back(p.field + ": " + Describe(p));
  const std::vector<std::string> want = {
      "lan: venue \"b\": LAN 10.0.1.0/24 overlaps the LAN of venue \"a\" (10.0.1.0/24)",
      "lan: venue \"g\": LAN 192.168.0.0/16 overlaps the tunnel address of brimlet \"x\" "
      "(192.168.99.7/32)",
      "lan: venue \"h\": LAN 192.168.40.0/24 overlaps the LAN of venue \"g\" (192.168.0.0/16)",
      "address: venue \"i\": tunnel address 10.10.1.1/32 overlaps the tunnel address of venue "
      "\"a\" (10.10.1.1/32)",
      "lan: quennet \"50\": LAN 10.0.1.0/24 overlaps the LAN of venue \"a\" (10.0.1.0/24)",
      "lan: quennet \"50\": LAN 10.0.1.0/24 overlaps the LAN of venue \"b\" (10.0.1.0/24)",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace corvane::mesh
